// Feeds every input to the forwarding plugins as a packet that reached a
// peer: its first byte picks the plugin (the proxy coordinator, server or
// client, the router or the relay), the sender among four systems, whether
// the packet claims to be made locally, and how far the clock moves on
// before the plugins' update; the rest is the packet. The peer is connected
// to a second one in the same process, which stands for the coordinator the
// proxy server is logged in to and the client asked, so the paths behind
// "from the system I asked" are reached too. The datagrams the plugins send
// through the peer's first socket are counted and dropped. The plugins must
// neither crash nor grow without bound, whatever arrives.
#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeer.h"
#include "MessageIdentifiers.h"
#include "PluginBench.h"
#include "RelayPlugin.h"
#include "Router2.h"
#include "UDPProxyClient.h"
#include "UDPProxyCommon.h"
#include "UDPProxyCoordinator.h"
#include "UDPProxyServer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace Kelvor;

TimeMS fuzzClock = 1000000;

class FuzzedCoordinator : public UDPProxyCoordinator {
  protected:
    TimeMS CurrentTime() const override { return fuzzClock; }
};

class FuzzedRouter : public Router2 {
  protected:
    TimeMS CurrentTime() const override { return fuzzClock; }
};

struct IgnoringHandler : UDPProxyClientResultHandler {
    void OnProxyReady(const char *, unsigned short, SystemAddress, SystemAddress, SystemAddress, KelvorGUID,
                      UDPProxyClient *) override {}
    void OnProxyReadyNotice(const char *, unsigned short, SystemAddress, SystemAddress, SystemAddress, KelvorGUID,
                            UDPProxyClient *) override {}
    void OnServerListEmpty(SystemAddress, SystemAddress, SystemAddress, KelvorGUID, UDPProxyClient *) override {}
    void OnTargetNotConnected(SystemAddress, SystemAddress, SystemAddress, KelvorGUID, UDPProxyClient *) override {}
    void OnServersExhausted(SystemAddress, SystemAddress, SystemAddress, KelvorGUID, UDPProxyClient *) override {}
    void OnAlreadyForwarding(const char *, unsigned short, SystemAddress, SystemAddress, SystemAddress, KelvorGUID,
                             UDPProxyClient *) override {}
};

struct Lab : KelvorFuzz::PluginBench {
    FuzzedCoordinator *coordinator = nullptr;
    UDPProxyServer *proxyServer = nullptr;
    UDPProxyClient *proxyClient = nullptr;
    IgnoringHandler *handler = nullptr;
    FuzzedRouter *router = nullptr;
    RelayPlugin *relay = nullptr;
};

Lab lab;

void Start() {
    lab.Start();
    const SystemAddress serverAddress = lab.senders[0];

    lab.coordinator = KelNew<FuzzedCoordinator>(_FILE_AND_LINE_);
    lab.coordinator->SetRemoteLoginPassword(KelString::NonVariadic("fuzz"));
    lab.proxyServer = KelNew<UDPProxyServer>(_FILE_AND_LINE_);
    lab.proxyClient = KelNew<UDPProxyClient>(_FILE_AND_LINE_);
    lab.handler = KelNew<IgnoringHandler>(_FILE_AND_LINE_);
    lab.proxyClient->SetResultHandler(lab.handler);
    lab.router = KelNew<FuzzedRouter>(_FILE_AND_LINE_);
    lab.router->SetMaximumForwardingRequests(8);
    lab.relay = KelNew<RelayPlugin>(_FILE_AND_LINE_);
    lab.relay->SetAcceptAddParticipantRequests(true);
    lab.peer->AttachPlugin(lab.router);
    lab.peer->AttachPlugin(lab.coordinator);
    lab.peer->AttachPlugin(lab.proxyServer);
    lab.peer->AttachPlugin(lab.proxyClient);
    lab.peer->AttachPlugin(lab.relay);

    // The proxy server is logged in to the stand-in coordinator, and the
    // client has asked it for a forwarding: their answers are taken.
    if (!lab.proxyServer->LoginToCoordinator(KelString::NonVariadic("fuzz"), serverAddress)) __builtin_trap();
    const unsigned char accepted[] = {ID_UDP_PROXY_GENERAL, UDPPROXY_LOGIN_ACCEPTED, 0, 0};
    lab.Deliver(lab.proxyServer, accepted, sizeof(accepted), 0, false);
    if (!lab.proxyServer->IsLoggedInTo(serverAddress)) __builtin_trap();
    lab.proxyClient->RequestForwarding(serverAddress, UNASSIGNED_SYSTEM_ADDRESS, lab.guids[1], 1000);
    lab.proxyClient->RequestForwarding(serverAddress, UNASSIGNED_SYSTEM_ADDRESS, lab.senders[2], 1000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (lab.peer == nullptr) Start();
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    if (size > MAXIMUM_MTU_SIZE) size = MAXIMUM_MTU_SIZE;

    PluginInterface2 *const plugins[8] = {lab.coordinator, lab.proxyServer, lab.proxyClient, lab.router,
                                          lab.relay,       lab.router,      lab.coordinator,  lab.relay};
    if (size > 0) lab.Deliver(plugins[selector & 7], data, size, (selector >> 3) & 3, (selector & 0x20) != 0);

    fuzzClock += static_cast<TimeMS>((selector >> 6) & 3) * 1100;
    lab.Cycle();
    // Whatever arrives, the tables stay within what the senders could hold.
    if (lab.coordinator->GetServerList().size() > 4 || lab.relay->GetParticipantCount() > 4 ||
        lab.router->GetConnectionRequestCount() > 64 || lab.proxyServer->GetForwarder().GetUsedForwardEntries() > 65)
        __builtin_trap();
    return 0;
}
