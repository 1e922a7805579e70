// kelvor proxy: a client of a UDP proxy coordinator (kelvor serve
// --coordinator). With --to it asks for a forwarding to the client with
// that guid through one of the coordinator's proxy servers; without it, it
// waits to be the target of one. With --connect the two then exchange
// echoed messages through the proxy, as kelvor punch does over a punched path.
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
#include "UDPProxyClient.h"
#include "UDPProxyCommon.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const PROXY_USAGE =
    "usage: kelvor proxy HOST PORT [--to GUID] [--guid-file FILE] [--connect] [--count N] [--timeout MS]\n";

// How long an unused forwarding lives at the proxy server.
const unsigned int FORWARDING_IDLE_MS = 30000;

using Settings = PathCommandSettings;

// The coordinator's answer, once it comes.
struct Outcome : UDPProxyClientResultHandler {
    int what = -1;
    std::string ip;
    unsigned short port = 0;
    void Set(int answer, const char *text, unsigned short number) {
        if (what >= 0) return;
        what = answer;
        ip = text != nullptr ? text : "";
        port = number;
    }
    void OnProxyReady(const char *proxyIp, unsigned short proxyPort, SystemAddress, SystemAddress, SystemAddress, KelvorGUID,
                      UDPProxyClient *) override {
        Set(UDPPROXY_READY, proxyIp, proxyPort);
    }
    void OnProxyReadyNotice(const char *proxyIp, unsigned short proxyPort, SystemAddress, SystemAddress, SystemAddress, KelvorGUID,
                            UDPProxyClient *) override {
        Set(UDPPROXY_READY_NOTICE, proxyIp, proxyPort);
    }
    void OnServerListEmpty(SystemAddress, SystemAddress, SystemAddress, KelvorGUID, UDPProxyClient *) override {
        Set(UDPPROXY_SERVER_LIST_EMPTY, nullptr, 0);
    }
    void OnTargetNotConnected(SystemAddress, SystemAddress, SystemAddress, KelvorGUID, UDPProxyClient *) override {
        Set(UDPPROXY_TARGET_NOT_CONNECTED, nullptr, 0);
    }
    void OnServersExhausted(SystemAddress, SystemAddress, SystemAddress, KelvorGUID, UDPProxyClient *) override {
        Set(UDPPROXY_SERVERS_EXHAUSTED, nullptr, 0);
    }
    void OnAlreadyForwarding(const char *proxyIp, unsigned short proxyPort, SystemAddress, SystemAddress, SystemAddress, KelvorGUID,
                             UDPProxyClient *) override {
        Set(UDPPROXY_ALREADY_FORWARDING, proxyIp, proxyPort);
    }
};

class Proxy {
  public:
    Proxy(KelPeerInterface *clientPeer, const Outcome &answer, SystemAddress coordinatorAddress, const Settings &run)
        : peer(clientPeer), outcome(answer), coordinator(coordinatorAddress), settings(run) {}

    // Waits for the coordinator's answer; true with the proxy's address once ready.
    bool AwaitOutcome(SystemAddress *proxy);
    bool EchoUntilDisconnected();

  private:
    // The waiting side echoes from the start: the other may connect before
    // this one has handled the notice.
    bool Echo(const Packet *packet);

    KelPeerInterface *peer;
    const Outcome &outcome;
    SystemAddress coordinator;
    const Settings &settings;
    std::vector<SystemAddress> incoming;
    unsigned long long echoed = 0;
};

bool Proxy::Echo(const Packet *packet) {
    if (settings.haveTarget || packet->length == 0) return false;
    const unsigned char id = packet->data[0];
    if (id == ID_NEW_INCOMING_CONNECTION) {
        incoming.push_back(packet->systemAddress);
        Line("connection from %s through the proxy", AddressText(packet->systemAddress).c_str());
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

bool Proxy::AwaitOutcome(SystemAddress *proxy) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < settings.timeoutMS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const bool lost = packet->systemAddress == coordinator &&
                              (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST);
            Echo(packet);
            peer->DeallocatePacket(packet);
            if (lost) {
                Line("lost connection to coordinator %s", AddressText(coordinator).c_str());
                return false;
            }
        }
        if (outcome.what == UDPPROXY_READY || outcome.what == UDPPROXY_READY_NOTICE) {
            SystemAddress address;
            if (!address.FromStringExplicitPort(outcome.ip.c_str(), outcome.port)) {
                Line("proxy failed: the coordinator named an address that does not resolve");
                return false;
            }
            Line("proxy ready %s", AddressText(address).c_str());
            *proxy = address;
            return true;
        }
        if (outcome.what >= 0) {
            Line("proxy failed: %s", UDPProxyMessageName(outcome.what));
            return false;
        }
        KelSleep(1);
    }
    if (settings.haveTarget) Line("proxy failed: no answer within %u ms", static_cast<unsigned>(settings.timeoutMS));
    else Line("no proxy within %u ms", static_cast<unsigned>(settings.timeoutMS));
    return false;
}

bool Proxy::EchoUntilDisconnected() {
    TimeMS lastProgress = GetTimeMS();
    for (;;) {
        if (ElapsedMS(GetTimeMS(), lastProgress) >= settings.timeoutMS) {
            Line(incoming.empty() ? "no connection through the proxy within %u ms" : "nothing for %u ms",
                 static_cast<unsigned>(settings.timeoutMS));
            return false;
        }
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            bool fromIncoming = false;
            for (const SystemAddress &address : incoming) fromIncoming = fromIncoming || address == packet->systemAddress;
            const SystemAddress from = packet->systemAddress;
            if (Echo(packet)) lastProgress = GetTimeMS();
            peer->DeallocatePacket(packet);
            if (fromIncoming && (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST)) {
                Line("%s %s after echoing %llu messages",
                     id == ID_CONNECTION_LOST ? "lost connection to" : "disconnected by", AddressText(from).c_str(),
                     echoed);
                return id == ID_DISCONNECTION_NOTIFICATION;
            }
        }
        KelSleep(1);
    }
}

} // namespace

int ProxyCommand(const Arguments &arguments) {
    Settings settings;
    if (const int usage = ParsePathCommandSettings(arguments, "proxy", PROXY_USAGE, &settings)) return usage;

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    UDPProxyClient *plugin = UDPProxyClient::GetInstance();
    Outcome outcome;
    plugin->SetResultHandler(&outcome);
    peer->AttachPlugin(plugin);
    int status = 1;
    if (StartClientPeer(peer, 4, 2, "proxy")) {
        Line("guid %s", peer->GetMyGUID().ToString());
        const SystemAddress coordinator =
            ConnectToServer(peer, settings.host, settings.port, settings.timeoutMS, "coordinator");
        if (coordinator != UNASSIGNED_SYSTEM_ADDRESS) {
            const bool guidWritten = settings.guidFile.empty() || WriteGuidFile(settings.guidFile, peer->GetMyGUID());
            if (!guidWritten) std::fprintf(stderr, "kelvor proxy: cannot write %s\n", settings.guidFile.c_str());
            const bool asked = !settings.haveTarget ||
                               plugin->RequestForwarding(coordinator, UNASSIGNED_SYSTEM_ADDRESS, settings.target,
                                                         FORWARDING_IDLE_MS);
            Proxy proxy(peer, outcome, coordinator, settings);
            SystemAddress proxyAddress;
            if (guidWritten && asked && proxy.AwaitOutcome(&proxyAddress)) {
                status = 0;
                if (settings.connect) {
                    const bool echoed =
                        settings.haveTarget
                            ? SendAndCheckEchoes(peer, proxyAddress, settings.count, settings.timeoutMS, "through the proxy")
                            : proxy.EchoUntilDisconnected();
                    status = echoed ? 0 : 1;
                }
            }
        }
        peer->Shutdown(300);
    }
    peer->DetachPlugin(plugin);
    UDPProxyClient::DestroyInstance(plugin);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"proxy", "HOST PORT [--to GUID] [--guid-file FILE] [--connect] [--count N]\n"
                                                 "        [--timeout MS]",
                                        "connect to a UDP proxy coordinator (kelvor serve --coordinator),\n"
                                        "print this peer's guid (also into FILE once connected) and ask for a\n"
                                        "forwarding through a proxy server to the peer with that guid, or wait\n"
                                        "to be the target of one; prints 'proxy ready IP:PORT' or 'proxy\n"
                                        "failed: ...'. --connect then sends N (10) echoed messages through the\n"
                                        "proxy (the side with --to sends, the other echoes). --timeout (20000)\n"
                                        "bounds each wait",
                                        ProxyCommand, 51, nullptr});

} // namespace KelvorTool
