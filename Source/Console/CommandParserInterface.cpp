/*
 * Keeps a parser's commands in a list ordered by name without regard to case, and supplies the
 * answers and the line splitting that parsers and the console share. RegisterCommand fills the
 * list, GetRegisteredCommand searches it and SendCommandList prints it, all relying on the order
 * that CompareIgnoringCase defines. Texts are stored by pointer and tokens point into the caller's
 * line, so nothing here owns a string.
 */
#include "CommandParserInterface.h"

#include "KelMemoryOverride.h"
#include "TransportInterface.h"

#include <cstring>

namespace Kelvor {

int CommandParserInterface::CompareIgnoringCase(const char *a, const char *b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (;; ++a, ++b) {
        const int difference = lower(static_cast<unsigned char>(*a)) - lower(static_cast<unsigned char>(*b));
        // A zero difference at a's terminator means that b ended too, so neither string is read
        // past its end. "Help" against "helpme" matches four times, then gives 0 - 'm', a negative
        // result: the shorter name sorts first.
        if (difference != 0 || *a == '\0') return difference;
    }
}

// Insertion and lookup both go through this comparison, so "Quit" and "quit" are one key.
int RegisteredCommandComp(const char *const &key, const RegisteredCommand &data) {
    return CommandParserInterface::CompareIgnoringCase(key, data.command);
}

void CommandParserInterface::OnNewIncomingConnection(const SystemAddress &, TransportInterface *) {}

void CommandParserInterface::OnConnectionLost(const SystemAddress &, TransportInterface *) {}

void CommandParserInterface::OnTransportChange(TransportInterface *) {}

bool CommandParserInterface::GetRegisteredCommand(const char *command, RegisteredCommand *rc) {
    if (command == nullptr || rc == nullptr) return false;
    return registeredCommands.GetElementFromKey(command, *rc);
}

void CommandParserInterface::SendCommandList(TransportInterface *transport, const SystemAddress &systemAddress) {
    if (registeredCommands.Size() == 0) {
        transport->Send(systemAddress, "No registered commands\r\n");
        return;
    }
    for (unsigned int i = 0; i < registeredCommands.Size(); ++i) {
        if (i > 0) transport->Send(systemAddress, ", ");
        transport->Send(systemAddress, "%s", registeredCommands[i].command);
    }
    transport->Send(systemAddress, "\r\n");
}

void CommandParserInterface::RegisterCommand(unsigned char parameterCount, const char *command,
                                             const char *commandHelp) {
    if (command == nullptr) return;
    // A missing help text becomes "", so the places that print commandHelp with %s never get a
    // null pointer.
    const RegisteredCommand entry{command, commandHelp != nullptr ? commandHelp : "", parameterCount};
    registeredCommands.Insert(command, entry, false, _FILE_AND_LINE_);
}

void CommandParserInterface::ReturnResult(bool res, const char *command, TransportInterface *transport,
                                          const SystemAddress &systemAddress) {
    transport->Send(systemAddress, res ? "%s returned true.\r\n" : "%s returned false.\r\n", command);
}

void CommandParserInterface::ReturnResult(const char *res, const char *command, TransportInterface *transport,
                                          const SystemAddress &systemAddress) {
    transport->Send(systemAddress, "%s returned %s.\r\n", command, res != nullptr ? res : "");
}

void CommandParserInterface::ReturnResult(SystemAddress res, const char *command, TransportInterface *transport,
                                          const SystemAddress &systemAddress) {
    // One Send prints both addresses, so each needs its own buffer. The texts leave out the port;
    // only res has its port printed, separately.
    char user[SystemAddress::TEXT_SIZE], result[SystemAddress::TEXT_SIZE];
    systemAddress.ToString(false, user);
    res.ToString(false, result);
    transport->Send(systemAddress, "%s returned %s %s:%i\r\n", command, user, result, res.GetPort());
}

void CommandParserInterface::ReturnResult(int res, const char *command, TransportInterface *transport,
                                          const SystemAddress &systemAddress) {
    transport->Send(systemAddress, "%s returned %i.\r\n", command, res);
}

void CommandParserInterface::ReturnResult(const char *command, TransportInterface *transport,
                                          const SystemAddress &systemAddress) {
    transport->Send(systemAddress, "Successfully called %s.\r\n", command);
}

void CommandParserInterface::ParseConsoleString(char *str, char delineator, unsigned char delineatorToggle,
                                                unsigned *numParameters, char **parameterList,
                                                unsigned parameterListLength) {
    // The length is taken before any zero byte is written; the second pass needs it, since strlen
    // would then stop at the first separator.
    const size_t length = std::strlen(str);
    bool delimiting = true;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        // The toggle is tested first and is erased like a separator. With ' ' and '"', the line
        // say "a b" c yields the three tokens say, a b and c, while an empty pair of quotes yields
        // none.
        if (c == delineatorToggle) {
            str[i] = '\0';
            delimiting = !delimiting;
        } else if ((c == static_cast<unsigned char>(delineator) && delimiting) || c == '\r' || c == '\n') {
            str[i] = '\0';
        }
    }

    unsigned count = 0;
    for (size_t i = 0; i < length && count < parameterListLength;) {
        if (str[i] == '\0') {
            ++i;
            continue;
        }
        // The entries point into str, so they are valid only as long as that buffer is. Runs
        // beyond parameterListLength are dropped without notice.
        parameterList[count++] = str + i;
        while (i < length && str[i] != '\0') ++i;
    }
    parameterList[count] = nullptr;
    *numParameters = count;
}

} // namespace Kelvor
