// kelvor punch: connects to a facilitator (kelvor serve --facilitator) and
// opens a direct path to another of its clients through the NATs between
// them: to the one named with --to, or, without it, waits for another to
// punch to this one. With --connect the two then exchange echoed messages
// over the punched path, as kelvor connect does with a server.
#include "Commands.h"
#include "EchoMessage.h"
#include "Options.h"
#include "PathEcho.h"
#include "Printing.h"
#include "ServerConnection.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "NatPunchthroughClient.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const PUNCH_USAGE =
    "usage: kelvor punch HOST PORT [--to GUID] [--guid-file FILE] [--connect] [--count N] [--timeout MS]\n";

using Settings = PathCommandSettings;

const char *FailureName(unsigned char id) {
    switch (id) {
    case ID_NAT_PUNCHTHROUGH_FAILED: return "ID_NAT_PUNCHTHROUGH_FAILED";
    case ID_NAT_TARGET_NOT_CONNECTED: return "ID_NAT_TARGET_NOT_CONNECTED";
    case ID_NAT_TARGET_UNRESPONSIVE: return "ID_NAT_TARGET_UNRESPONSIVE";
    case ID_NAT_CONNECTION_TO_TARGET_LOST: return "ID_NAT_CONNECTION_TO_TARGET_LOST";
    case ID_NAT_ALREADY_IN_PROGRESS: return "ID_NAT_ALREADY_IN_PROGRESS";
    default: return nullptr;
    }
}

class Punch {
  public:
    Punch(KelPeerInterface *clientPeer, NatPunchthroughClient *clientPlugin, SystemAddress facilitatorAddress,
          const Settings &runSettings)
        : peer(clientPeer), plugin(clientPlugin), facilitator(facilitatorAddress), settings(runSettings),
          lastStrideState(clientPlugin->GetPortStrideState()) {}

    // Waits for the outcome of the punch, printing it; true with the
    // remote's address on success.
    bool AwaitOutcome(SystemAddress *remote);
    // Over the punched path: the side that asked connects and sends, the
    // other echoes. True when all went as it should.
    bool Exchange(const SystemAddress &remote);
    // Keeps answering the other side's punches a while: it may not have
    // heard this side's answer yet.
    void Linger();

  private:
    void NoteStride();
    // On the echoing side: notes incoming connections and echoes their
    // messages, from the start, since the other side may connect before this
    // one has heard the punch succeed. True when it handled the packet.
    bool Echo(const Packet *packet);
    bool EchoUntilDisconnected(const SystemAddress &remote);

    KelPeerInterface *peer;
    NatPunchthroughClient *plugin;
    SystemAddress facilitator;
    const Settings &settings;
    NatPunchthroughClient::PortStrideState lastStrideState;
    std::vector<SystemAddress> incoming;
    unsigned long long echoed = 0;
};

bool Punch::Echo(const Packet *packet) {
    if (settings.haveTarget || !settings.connect || packet->length == 0) return false;
    const unsigned char id = packet->data[0];
    if (id == ID_NEW_INCOMING_CONNECTION) {
        incoming.push_back(packet->systemAddress);
        return true;
    }
    bool known = false;
    for (const SystemAddress &address : incoming) known = known || address == packet->systemAddress;
    if (!known || id < ID_USER_PACKET_ENUM) return false;
    peer->Send(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length), PRIORITY_IMMEDIATE,
               DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress, false);
    ++echoed;
    return true;
}

// The measurement's end, once: what the client will predict from.
void Punch::NoteStride() {
    const NatPunchthroughClient::PortStrideState state = plugin->GetPortStrideState();
    if (state == lastStrideState) return;
    if (state == NatPunchthroughClient::HAS_PORT_STRIDE)
        Line("port stride %d", static_cast<int>(static_cast<int16_t>(plugin->GetPortStride())));
    else if (state == NatPunchthroughClient::INCAPABLE_PORT_STRIDE)
        Line("port stride unknown: the facilitator has one socket");
    else if (lastStrideState == NatPunchthroughClient::CALCULATING_PORT_STRIDE)
        Line("port stride unknown: no answer to the stride probe");
    lastStrideState = state;
}

bool Punch::AwaitOutcome(SystemAddress *remote) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < settings.timeoutMS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const SystemAddress from = packet->systemAddress;
            Echo(packet);
            peer->DeallocatePacket(packet);
            NoteStride();
            if (id == ID_NAT_PUNCHTHROUGH_SUCCEEDED) {
                Line("punch succeeded %s", AddressText(from).c_str());
                *remote = from;
                return true;
            }
            if (const char *failure = FailureName(id)) {
                Line("punch failed: %s", failure);
                return false;
            }
            if ((id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST) && from == facilitator) {
                Line("lost connection to facilitator %s", AddressText(from).c_str());
                return false;
            }
        }
        NoteStride();
        KelSleep(1);
    }
    if (settings.haveTarget) Line("punch failed: no outcome within %u ms", static_cast<unsigned>(settings.timeoutMS));
    else Line("no punch within %u ms", static_cast<unsigned>(settings.timeoutMS));
    return false;
}

void Punch::Linger() {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < NatPunchthroughClient::ANSWER_AFTER_SUCCESS_MS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive())
            peer->DeallocatePacket(packet);
        KelSleep(5);
    }
}

bool Punch::Exchange(const SystemAddress &remote) {
    if (!settings.haveTarget) return EchoUntilDisconnected(remote);
    return SendAndCheckEchoes(peer, remote, settings.count, settings.timeoutMS, "over the punched path");
}


bool Punch::EchoUntilDisconnected(const SystemAddress &remote) {
    const auto connected = [this, &remote] {
        for (const SystemAddress &address : incoming)
            if (address == remote) return true;
        return false;
    };
    bool announced = false;
    TimeMS lastProgress = GetTimeMS();
    unsigned long long echoedBefore = echoed;
    for (;;) {
        if (!announced && connected()) {
            Line("connection from %s over the punched path", AddressText(remote).c_str());
            announced = true;
        }
        if (echoed != echoedBefore) {
            echoedBefore = echoed;
            lastProgress = GetTimeMS();
        }
        if (ElapsedMS(GetTimeMS(), lastProgress) >= settings.timeoutMS) {
            Line(announced ? "nothing from %s for %u ms" : "no connection from %s within %u ms",
                 AddressText(remote).c_str(), static_cast<unsigned>(settings.timeoutMS));
            return false;
        }
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const bool ended = packet->systemAddress == remote &&
                               (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST);
            if (Echo(packet)) lastProgress = GetTimeMS();
            peer->DeallocatePacket(packet);
            if (ended) {
                Line("%s %s after echoing %llu messages",
                     id == ID_CONNECTION_LOST ? "lost connection to" : "disconnected by", AddressText(remote).c_str(),
                     echoed);
                return id == ID_DISCONNECTION_NOTIFICATION;
            }
        }
        KelSleep(1);
    }
}

} // namespace

int PunchCommand(const Arguments &arguments) {
    Settings settings;
    if (const int usage = ParsePathCommandSettings(arguments, "punch", PUNCH_USAGE, &settings)) return usage;

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    NatPunchthroughClient *plugin = NatPunchthroughClient::GetInstance();
    peer->AttachPlugin(plugin);
    int status = 1;
    if (StartClientPeer(peer, 4, 2, "punch")) {
        Line("guid %s", peer->GetMyGUID().ToString());
        const SystemAddress facilitator =
            ConnectToServer(peer, settings.host, settings.port, settings.timeoutMS, "facilitator");
        if (facilitator != UNASSIGNED_SYSTEM_ADDRESS) {
            const bool guidWritten = settings.guidFile.empty() || WriteGuidFile(settings.guidFile, peer->GetMyGUID());
            if (!guidWritten) std::fprintf(stderr, "kelvor punch: cannot write %s\n", settings.guidFile.c_str());
            Punch punch(peer, plugin, facilitator, settings);
            if (guidWritten) {
                if (settings.haveTarget) plugin->OpenNAT(settings.target, facilitator);
                else plugin->FindRouterPortStride(facilitator);
                SystemAddress remote;
                if (punch.AwaitOutcome(&remote)) {
                    status = 0;
                    if (settings.connect) status = punch.Exchange(remote) ? 0 : 1;
                    else punch.Linger();
                }
            }
        }
        peer->Shutdown(300);
    }
    peer->DetachPlugin(plugin);
    NatPunchthroughClient::DestroyInstance(plugin);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"punch", "HOST PORT [--to GUID] [--guid-file FILE] [--connect] [--count N]\n"
                                                 "        [--timeout MS]",
                                        "connect to a facilitator (kelvor serve --facilitator), print this\n"
                                        "peer's guid (also into FILE once connected) and punch through the\n"
                                        "NATs to the peer with that guid, or wait for another to punch to\n"
                                        "this one; prints 'punch succeeded IP:PORT' or 'punch failed: ...'.\n"
                                        "--connect then sends N (10) echoed messages over the punched path\n"
                                        "(the side with --to sends, the other echoes); without it, the\n"
                                        "command answers the other side 3 s more after a success, in case it\n"
                                        "has not heard this one. --timeout (20000) bounds each wait",
                                        PunchCommand, 50, nullptr});

} // namespace KelvorTool
