// kelvor console: a user of a remote console over the peer (kelvor serve
// --console-peer). Connects, types the password from a file when the console
// asks for one, sends each line of standard input as a command and prints
// what the console answers. Ends when the console says "Goodbye!" (after
// quit), or once the input is over and the console has gone quiet.
#include "Commands.h"
#include "InputLines.h"
#include "Options.h"
#include "PasswordFile.h"
#include "Printing.h"
#include "ServerConnection.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const CONSOLE_USAGE = "usage: kelvor console HOST PORT [--password-file F] [--timeout MS]\n";

// What the console server sends, each text in a message of its own.
const char *const PASSWORD_PROMPT = "Password: ";
const char *const WELCOME = "Connected to remote command console.";
const char *const GOODBYE = "Goodbye!\r\n";

// Once the input is over, answers still coming are waited for until the
// console has been quiet this long.
const TimeMS QUIET_MS = 1000;
const unsigned int LONGEST_LINE = 2047;

struct Settings {
    std::string host;
    unsigned short port = 0;
    std::string password;
    bool hasPassword = false;
    TimeMS timeoutMS = 10000;
};

int ParseSettings(const Arguments &arguments, Settings *settings) {
    Options options(arguments, {"password-file", "timeout"});
    long long port = 0, timeout = 0;
    std::string problem;
    if (!options.Ok()) problem = options.Error();
    else if (options.Positional().size() != 2) problem = "needs HOST and PORT";
    else if (!Options::ParseNumber(options.Positional()[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (!options.Number("timeout", 1, 3600000, 10000, &timeout)) problem = options.Error();
    else if (options.Has("password-file"))
        settings->hasPassword = ReadPasswordFile(options.Text("password-file", ""), &settings->password, &problem);
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor console: %s\n%s", problem.c_str(), CONSOLE_USAGE);
        return 2;
    }
    settings->host = options.Positional()[0];
    settings->port = static_cast<unsigned short>(port);
    settings->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

class ConsoleSession {
  public:
    ConsoleSession(KelPeerInterface *consolePeer, SystemAddress consoleAddress, const Settings &run)
        : peer(consolePeer), server(consoleAddress), settings(run) {}

    // The exit status: 0 after "Goodbye!" or a quiet end of the input.
    int Run();

  private:
    // Takes what arrived; false once the session is over (status set).
    bool Receive();
    void OnText(const char *text, size_t length);
    void SendLine(const std::string &line);
    bool Finish(int exitStatus) {
        status = exitStatus;
        return false;
    }

    KelPeerInterface *peer;
    SystemAddress server;
    const Settings &settings;
    bool welcomed = false;
    bool passwordSent = false;
    bool over = false;
    int status = 1;
    TimeMS lastActivity = GetTimeMS();
};

int ConsoleSession::Run() {
    InputLines &input = InputLines::Get();
    const TimeMS start = GetTimeMS();
    for (;;) {
        if (!Receive() || over) return status;
        const TimeMS now = GetTimeMS();
        if (!welcomed) {
            if (ElapsedMS(now, start) >= settings.timeoutMS) {
                Line("no welcome from the console within %u ms", static_cast<unsigned>(settings.timeoutMS));
                return 1;
            }
            KelSleep(2);
            continue;
        }
        std::string line;
        bool ended = false;
        while (input.Next(&line, &ended)) SendLine(line);
        // Read the clock again: a line just sent is later than now.
        if (ended && ElapsedMS(GetTimeMS(), lastActivity) >= QUIET_MS) return 0;
        KelSleep(2);
    }
}

bool ConsoleSession::Receive() {
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
        const bool fromServer = packet->systemAddress == server;
        if (fromServer && id == ID_TRANSPORT_STRING && packet->length > 1) {
            // The text ends at its zero byte, or with the message.
            const char *text = reinterpret_cast<const char *>(packet->data + 1);
            OnText(text, strnlen(text, packet->length - 1));
        } else if (fromServer && (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST)) {
            if (!over) {
                Line(id == ID_DISCONNECTION_NOTIFICATION ? "disconnected by %s" : "lost connection to %s",
                     AddressText(server).c_str());
                over = true;
                status = 1;
            }
        }
        peer->DeallocatePacket(packet);
        if (over) return false;
    }
    return true;
}

void ConsoleSession::OnText(const char *text, size_t length) {
    lastActivity = GetTimeMS();
    std::string shown(text, length);
    for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at)) shown.erase(at, 1);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);

    if (!welcomed && std::strncmp(text, WELCOME, std::strlen(WELCOME)) == 0) welcomed = true;
    if (!welcomed && !passwordSent && length == std::strlen(PASSWORD_PROMPT) &&
        std::memcmp(text, PASSWORD_PROMPT, length) == 0) {
        std::fputc('\n', stdout);
        if (!settings.hasPassword) {
            Line("the console asks for a password: give it with --password-file F");
            over = true;
            status = 1;
            return;
        }
        SendLine(settings.password);
        passwordSent = true;
    }
    if (length == std::strlen(GOODBYE) && std::memcmp(text, GOODBYE, length) == 0) {
        over = true;
        status = 0;
    }
}

void ConsoleSession::SendLine(const std::string &line) {
    const unsigned int length = line.size() < LONGEST_LINE ? static_cast<unsigned int>(line.size()) : LONGEST_LINE;
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TRANSPORT_STRING));
    message.Write(line.data(), length);
    message.Write(static_cast<unsigned char>(0));
    peer->Send(&message, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, server, false);
    lastActivity = GetTimeMS();
}

} // namespace

int ConsoleCommand(const Arguments &arguments) {
    Settings settings;
    const int usage = ParseSettings(arguments, &settings);
    if (usage != 0) return usage;

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    int status = 1;
    if (StartClientPeer(peer, 1, 0, "console")) {
        const SystemAddress server = ConnectToServer(peer, settings.host, settings.port, settings.timeoutMS, "console");
        if (server != UNASSIGNED_SYSTEM_ADDRESS) {
            ConsoleSession session(peer, server, settings);
            status = session.Run();
        }
        // The last lines and the disconnection notice leave before the peer stops.
        peer->Shutdown(500);
    }
    for (char &c : settings.password) c = '\0';
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"console", "HOST PORT [--password-file F] [--timeout MS]",
                                        "a user of a remote console over the peer (kelvor serve --console-peer):\n"
                                        "sends each input line as a command and prints the answers; types the\n"
                                        "password on F's first line when asked; ends after quit (exit 0), or\n"
                                        "once the input is over and the console is quiet",
                                        ConsoleCommand, 57, nullptr});

} // namespace KelvorTool
