// kelvor chat: a user of a relay server (kelvor serve --relay). Registers a
// name, optionally joins a group, then sends each line read from standard
// input: "@NAME text" to that user, "/list" for the groups, anything else to
// the group. Prints what the server relays, one line each. Ends at the end
// of its input.
#include "Commands.h"
#include "Options.h"
#include "Printing.h"
#include "ServerConnection.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "RelayPlugin.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const CHAT_USAGE = "usage: kelvor chat HOST PORT --name NAME [--group G] [--timeout MS]\n";

struct Settings {
    std::string host, name, group;
    unsigned short port = 0;
    TimeMS timeoutMS = 20000;
};

int ParseSettings(const Arguments &arguments, Settings *settings) {
    Options options(arguments, {"name", "group", "timeout"});
    long long port = 0, timeout = 0;
    std::string problem;
    if (!options.Ok()) problem = options.Error();
    else if (options.Positional().size() != 2) problem = "needs HOST and PORT";
    else if (!Options::ParseNumber(options.Positional()[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (!options.Has("name") || options.Text("name", "").empty()) problem = "--name is required";
    else if (options.Text("name", "").size() > RelayPlugin::MAX_NAME_LENGTH ||
             options.Text("group", "").size() > RelayPlugin::MAX_NAME_LENGTH)
        problem = "names and groups have at most 255 characters";
    else if (options.Has("group") && options.Text("group", "").empty()) problem = "--group needs a name";
    else if (!options.Number("timeout", 1, 3600000, 20000, &timeout)) problem = options.Error();
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor chat: %s\n%s", problem.c_str(), CHAT_USAGE);
        return 2;
    }
    settings->host = options.Positional()[0];
    settings->port = static_cast<unsigned short>(port);
    settings->name = options.Text("name", "");
    settings->group = options.Text("group", "");
    settings->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

// Standard input, read on a thread of its own so that the loop never blocks.
// The reader may still wait for a line when the command ends, so the object
// is made once and never destroyed.
class InputLines {
  public:
    static InputLines &Get() {
        static InputLines *lines = new InputLines();
        return *lines;
    }
    // The next line, if one came; *ended once the input is over and taken.
    bool Next(std::string *line, bool *ended) {
        std::lock_guard<std::mutex> hold(mutex);
        *ended = lines.empty() && finished;
        if (lines.empty()) return false;
        *line = lines.front();
        lines.pop_front();
        return true;
    }

  private:
    void Read() {
        char buffer[4096];
        std::string line;
        while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
            line += buffer;
            if (line.empty() || line.back() != '\n') continue;
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::lock_guard<std::mutex> hold(mutex);
            lines.push_back(line);
            line.clear();
        }
        std::lock_guard<std::mutex> hold(mutex);
        if (!line.empty()) lines.push_back(line);
        finished = true;
    }

    InputLines() { std::thread([this] { Read(); }).detach(); }

    std::mutex mutex;
    std::deque<std::string> lines;
    bool finished = false;
};

std::string Shown(const KelString &text) {
    return Printable(reinterpret_cast<const unsigned char *>(text.C_String()), text.GetLength());
}

std::string Shown(const std::string &text) {
    return Printable(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

class Chat {
  public:
    Chat(KelPeerInterface *chatPeer, RelayPlugin *chatRelay, SystemAddress serverAddress, KelvorGUID serverGuid,
         const Settings &run)
        : peer(chatPeer), relay(chatRelay), server(serverAddress), serverId(serverGuid), settings(run) {}

    // Sends a request and waits for one of the answers; the sub-identifier, -1 on none.
    int Await(int first, int last);
    // Relays lines and prints messages until the input ends (true) or the server goes (false).
    bool Run();

  private:
    void Send(const std::string &line);
    // Prints what the server sent; the sub-identifier, or -1 for anything else.
    int Handle(const Packet *packet);

    KelPeerInterface *peer;
    RelayPlugin *relay;
    SystemAddress server;
    KelvorGUID serverId;
    const Settings &settings;
    bool lost = false;
};

int Chat::Handle(const Packet *packet) {
    const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
    // Only the server speaks for the relay: nobody else is relayed.
    if (packet->systemAddress != server) return -1;
    if (id == ID_CONNECTION_LOST || id == ID_DISCONNECTION_NOTIFICATION) {
        Line("lost connection to relay server %s", AddressText(server).c_str());
        lost = true;
        return -1;
    }
    if (id != ID_RELAY_PLUGIN || packet->length < 2) return -1;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    const int subId = packet->data[1];
    KelString name, text;
    unsigned short count = 0;
    switch (subId) {
    case RELAY_REGISTER_ACCEPTED: Line("registered %s", Shown(settings.name).c_str()); break;
    case RELAY_REGISTER_REFUSED:
    case RELAY_REGISTER_NOT_CONNECTED:
    case RELAY_REGISTER_NAME_TAKEN: Line("register failed: %s", RelayPluginMessageName(subId)); break;
    case RELAY_JOIN_GROUP_REFUSED: Line("join failed: %s", RelayPluginMessageName(subId)); break;
    case RELAY_JOIN_GROUP_ACCEPTED: {
        std::string names;
        if (!in.Read(count)) return -1;
        for (unsigned short i = 0; i < count && in.ReadCompressed(name); ++i)
            names += (i > 0 ? ", " : "") + Shown(name);
        Line("joined %s: %s", Shown(settings.group).c_str(), names.c_str());
        break;
    }
    case RELAY_MEMBER_JOINED:
    case RELAY_MEMBER_LEFT:
        if (!in.ReadCompressed(name)) return -1;
        Line("%c%s", subId == RELAY_MEMBER_JOINED ? '+' : '-', Shown(name).c_str());
        break;
    case RELAY_GROUP_MESSAGE:
    case RELAY_MESSAGE_FROM_PARTICIPANT:
        if (!in.ReadCompressed(name)) return -1;
        in.AlignReadToByteBoundary();
        if (!in.Read(text)) return -1;
        if (subId == RELAY_GROUP_MESSAGE) Line("<%s> %s", Shown(name).c_str(), Shown(text).c_str());
        else Line("[%s] %s", Shown(name).c_str(), Shown(text).c_str());
        break;
    case RELAY_GROUP_LIST:
        if (!in.Read(count)) return -1;
        for (unsigned short i = 0; i < count; ++i) {
            unsigned short members = 0;
            if (!in.ReadCompressed(name) || !in.Read(members)) return -1;
            Line("group %s %u", Shown(name).c_str(), members);
        }
        if (count == 0) Line("no groups");
        break;
    default: return -1;
    }
    return subId;
}

int Chat::Await(int first, int last) {
    const TimeMS start = GetTimeMS();
    while (!lost && ElapsedMS(GetTimeMS(), start) < settings.timeoutMS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const int subId = Handle(packet);
            peer->DeallocatePacket(packet);
            if (subId >= first && subId <= last) return subId;
        }
        KelSleep(1);
    }
    if (!lost) Line("no answer from the relay server within %u ms", static_cast<unsigned>(settings.timeoutMS));
    return -1;
}

void Chat::Send(const std::string &line) {
    BitStream payload;
    if (line == "/list") {
        relay->GetGroupList(serverId);
    } else if (line.size() > 1 && line[0] == '@') {
        const size_t space = line.find(' ');
        const std::string to = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
        payload.Write(KelString::NonVariadic(space == std::string::npos ? "" : line.c_str() + space + 1));
        relay->SendToParticipant(serverId, KelString::NonVariadic(to.c_str()), &payload, PRIORITY_HIGH,
                                 DELIVER_RELIABLE_ORDERED, 0);
    } else {
        payload.Write(KelString::NonVariadic(line.c_str()));
        relay->SendGroupMessage(serverId, &payload, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0);
    }
}

bool Chat::Run() {
    InputLines &input = InputLines::Get();
    for (;;) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            Handle(packet);
            peer->DeallocatePacket(packet);
        }
        if (lost) return false;
        std::string line;
        bool ended = false;
        while (input.Next(&line, &ended)) Send(line);
        if (ended) return true;
        KelSleep(2);
    }
}

} // namespace

int ChatCommand(const Arguments &arguments) {
    Settings settings;
    if (const int usage = ParseSettings(arguments, &settings)) return usage;

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    RelayPlugin *relay = RelayPlugin::GetInstance();
    peer->AttachPlugin(relay);
    int status = 1;
    if (StartClientPeer(peer, 2, 0, "chat")) {
        const SystemAddress server = ConnectToServer(peer, settings.host, settings.port, settings.timeoutMS, "relay server");
        if (server != UNASSIGNED_SYSTEM_ADDRESS) {
            Chat chat(peer, relay, server, peer->GetGuidFromSystemAddress(server), settings);
            relay->AddParticipantRequestFromClient(KelString::NonVariadic(settings.name.c_str()),
                                                   peer->GetGuidFromSystemAddress(server));
            bool ready = chat.Await(RELAY_REGISTER_REFUSED, RELAY_REGISTER_ACCEPTED) == RELAY_REGISTER_ACCEPTED;
            if (ready && !settings.group.empty()) {
                relay->JoinGroupRequest(peer->GetGuidFromSystemAddress(server),
                                        KelString::NonVariadic(settings.group.c_str()));
                ready = chat.Await(RELAY_JOIN_GROUP_ACCEPTED, RELAY_JOIN_GROUP_REFUSED) == RELAY_JOIN_GROUP_ACCEPTED;
            }
            if (ready) status = chat.Run() ? 0 : 1;
        }
        // The disconnection notice follows the last messages on their channel.
        peer->Shutdown(1000);
    }
    peer->DetachPlugin(relay);
    RelayPlugin::DestroyInstance(relay);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"chat", "HOST PORT --name NAME [--group G] [--timeout MS]",
                                        "chat through a relay server (kelvor serve --relay): register NAME\n"
                                        "('registered NAME' or 'register failed: ...'), join group G, then\n"
                                        "send each line of standard input to the group, '@NAME text' to one\n"
                                        "user, '/list' to list the groups. Prints '+NAME' and '-NAME' as\n"
                                        "members come and go, '<NAME> text' from the group, '[NAME] text'\n"
                                        "from one user and 'group G COUNT' per group; ends with its input",
                                        ChatCommand, 53, nullptr});

} // namespace KelvorTool
