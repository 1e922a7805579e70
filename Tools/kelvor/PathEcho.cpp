#include "PathEcho.h"

#include "EchoMessage.h"
#include "Printing.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const size_t LARGEST_ECHO = 2000;
const TimeMS DISCONNECT_WAIT_MS = 5000;

const long long MAX_COUNT = 1000000;

} // namespace

int ParsePathCommandSettings(const Arguments &arguments, const char *command, const char *usage,
                             PathCommandSettings *settings) {
    Options options(arguments, {"to", "guid-file", "count", "timeout"}, {"connect"});
    long long port = 0, count = 0, timeout = 0;
    std::string problem;
    if (!options.Ok()) problem = options.Error();
    else if (options.Positional().size() != 2) problem = "needs HOST and PORT";
    else if (!Options::ParseNumber(options.Positional()[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (!options.Number("count", 1, MAX_COUNT, 10, &count) || !options.Number("timeout", 1, 3600000, 20000, &timeout))
        problem = options.Error();
    else if (options.Has("to") && !ParseDecimalGuid(options.Text("to", ""), &settings->target))
        problem = std::string("--to takes a GUID in decimal, as kelvor ") + command + " prints it";
    else if (options.Has("count") && !options.Has("connect")) problem = "--count needs --connect";
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor %s: %s\n%s", command, problem.c_str(), usage);
        return 2;
    }
    settings->host = options.Positional()[0];
    settings->port = static_cast<unsigned short>(port);
    settings->haveTarget = options.Has("to");
    settings->guidFile = options.Text("guid-file", "");
    settings->connect = options.Has("connect");
    settings->count = static_cast<uint32_t>(count);
    settings->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

bool ParseDecimalGuid(const std::string &text, KelvorGUID *guid) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *guid = KelvorGUID(value);
    return *guid != UNASSIGNED_KELVOR_GUID;
}

bool WriteGuidFile(const std::string &path, const KelvorGUID &guid) {
    const std::string partial = path + ".partial";
    FILE *file = std::fopen(partial.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fprintf(file, "%s\n", guid.ToString()) > 0;
    if (std::fclose(file) != 0 || !written) return false;
    std::remove(path.c_str());
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

bool SendAndCheckEchoes(KelPeerInterface *peer, const SystemAddress &remote, uint32_t count, TimeMS timeoutMS,
                        const char *pathWords) {
    char host[SystemAddress::TEXT_SIZE];
    remote.ToString(false, host);
    if (peer->Connect(host, remote.GetPort(), nullptr, 0) != CONNECT_STARTED) {
        Line("cannot connect to %s", AddressText(remote).c_str());
        return false;
    }
    const MessageSizes sizes(1, LARGEST_ECHO);
    std::vector<unsigned char> message;
    uint32_t sent = 0, received = 0;
    bool connected = false, intact = true;
    TimeMS lastProgress = GetTimeMS();
    while (received < count) {
        if (ElapsedMS(GetTimeMS(), lastProgress) >= timeoutMS) {
            if (connected) Line("no echo for %u ms", static_cast<unsigned>(timeoutMS));
            else Line("no connection %s within %u ms", pathWords, static_cast<unsigned>(timeoutMS));
            return false;
        }
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const bool fromRemote = packet->systemAddress == remote;
            if (fromRemote && id == ID_CONNECTION_REQUEST_ACCEPTED) {
                connected = true;
                lastProgress = GetTimeMS();
                Line("connected to %s %s", AddressText(remote).c_str(), pathWords);
            } else if (fromRemote && id >= ID_USER_PACKET_ENUM && received < sent) {
                const std::string problem = CheckEchoMessage(received, sizes.SizeOf(received), packet->data, packet->length);
                if (!problem.empty()) {
                    Line("message %u came back wrong: %s", received, problem.c_str());
                    intact = false;
                }
                ++received;
                lastProgress = GetTimeMS();
            } else if (fromRemote && (RefusalText(id) != nullptr || id == ID_CONNECTION_LOST ||
                                      id == ID_DISCONNECTION_NOTIFICATION)) {
                Line("the connection to %s ended: %s", AddressText(remote).c_str(),
                     RefusalText(id) != nullptr ? RefusalText(id) : "lost");
                peer->DeallocatePacket(packet);
                return false;
            }
            peer->DeallocatePacket(packet);
        }
        // One message in flight at a time: each echo is checked before the next goes.
        if (connected && sent == received && sent < count) {
            BuildEchoMessage(sent, sizes.SizeOf(sent), message);
            peer->Send(reinterpret_cast<const char *>(message.data()), static_cast<int>(message.size()),
                       PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, remote, false);
            ++sent;
        }
        KelSleep(1);
    }
    Line("%u of %u messages came back%s", received, count, intact ? " intact and in order" : ", some wrong");
    peer->CloseConnection(remote, true);
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < DISCONNECT_WAIT_MS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const bool done = packet->length > 0 && (packet->data[0] == ID_DISCONNECTION_NOTIFICATION ||
                                                     packet->data[0] == ID_CONNECTION_LOST);
            peer->DeallocatePacket(packet);
            if (done) {
                Line("disconnected from %s", AddressText(remote).c_str());
                return intact;
            }
        }
        KelSleep(1);
    }
    Line("no confirmation of the disconnection from %s", AddressText(remote).c_str());
    return false;
}

} // namespace KelvorTool
