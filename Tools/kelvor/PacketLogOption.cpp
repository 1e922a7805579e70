#include "PacketLogOption.h"

#include "Options.h"

#include "MessageIdentifiers.h"
#include "PacketFileLogger.h"
#include "PacketLogger.h"

namespace KelvorTool {

using namespace Kelvor;

PacketLog::~PacketLog() {
    if (logger != nullptr) PacketLogger::DestroyInstance(logger);
}

bool PacketLog::Open(const std::string &prefix, std::string *error) {
    if (prefix == "-") {
        logger = PacketLogger::GetInstance();
        logger->LogHeader();
        return true;
    }
    PacketFileLogger *file = PacketFileLogger::GetInstance();
    if (!file->StartLog(prefix.c_str())) {
        *error = std::string("cannot write the packet log ") + file->GetFileName();
        PacketFileLogger::DestroyInstance(file);
        return false;
    }
    fileName = file->GetFileName();
    logger = file;
    return true;
}

void PacketLog::Attach(KelPeerInterface *peer) {
    if (logger != nullptr) peer->AttachPlugin(logger);
}

void PacketLog::Detach(KelPeerInterface *peer) {
    if (logger != nullptr) peer->DetachPlugin(logger);
}

std::string PacketLog::Where() const {
    return fileName.empty() ? "packet log on standard output" : "packet log: " + fileName;
}

bool ConnectDiagnostics::Take(Arguments *arguments, std::string *error) {
    static_assert(ID_USER_PACKET_ENUM == 134, "connect sends application messages by default");
    Arguments rest;
    for (size_t i = 0; i < arguments->size(); ++i) {
        const std::string &argument = (*arguments)[i];
        if (argument != "--id" && argument != "--packet-log") {
            rest.push_back(argument);
            continue;
        }
        if (i + 1 >= arguments->size()) {
            *error = "option " + argument + " needs a value";
            return false;
        }
        const std::string &value = (*arguments)[++i];
        long long id = 0;
        if (argument == "--packet-log") {
            if (value.empty()) {
                *error = "--packet-log needs a file name prefix, or - for standard output";
                return false;
            }
            packetLogPrefix = value;
        } else if (!Options::ParseNumber(value, 0, 255, &id)) {
            *error = "--id must be a message identifier from 0 to 255";
            return false;
        } else {
            messageId = static_cast<unsigned char>(id);
        }
    }
    arguments->swap(rest);
    return true;
}

void PrintConnectDiagnosticsHelp(FILE *to) {
    std::fprintf(to, "  --id BYTE: the first byte of the messages (default 134; the server\n"
                     "  echoes 134 and up); --packet-log PREFIX: every datagram and message as\n"
                     "  a CSV line in PREFIX_<clock>.csv (- for standard output)\n");
}

} // namespace KelvorTool
