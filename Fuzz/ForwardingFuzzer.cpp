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
#include "KelSleep.h"
#include "MessageIdentifiers.h"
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

// Stands for the network behind the peer's first socket.
class DroppingTransport : public SocketLayerOverride {
  public:
    int SendTo(const char *, int length, const SystemAddress &) override {
        ++sent;
        return length;
    }
    int RecvFrom(char[MAXIMUM_MTU_SIZE], SystemAddress *, bool) override { return 0; }
    unsigned long sent = 0;
};

struct Lab {
    KelPeer *peer = nullptr;
    KelPeer *server = nullptr;
    DroppingTransport *transport = nullptr;
    BitStream *updateStream = nullptr;
    FuzzedCoordinator *coordinator = nullptr;
    UDPProxyServer *proxyServer = nullptr;
    UDPProxyClient *proxyClient = nullptr;
    IgnoringHandler *handler = nullptr;
    FuzzedRouter *router = nullptr;
    RelayPlugin *relay = nullptr;
    SystemAddress senders[4];
    KelvorGUID guids[4];
};

Lab lab;

void Cycle(KelPeer *peer) {
    peer->RunUpdateCycle(*lab.updateStream);
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) peer->DeallocatePacket(packet);
}

KelPeer *StartPeer(unsigned socketCount) {
    KelPeer *peer = KelNew<KelPeer>(_FILE_AND_LINE_);
    peer->SetPollingMode(true);
    peer->SetMaximumIncomingConnections(4);
    SocketDescriptor descriptors[2] = {SocketDescriptor(0, "127.0.0.1"), SocketDescriptor(0, "127.0.0.1")};
    if (peer->Startup(8, descriptors, socketCount) != STARTUP_OK) __builtin_trap();
    return peer;
}

// Hands a packet to one plugin as if it had arrived from sender.
void Deliver(PluginInterface2 *plugin, const unsigned char *data, size_t size, int sender, bool generatedLocally) {
    Packet packet;
    unsigned char bytes[MAXIMUM_MTU_SIZE + 1];
    std::memcpy(bytes, data, size);
    packet.data = bytes;
    packet.length = static_cast<uint32_t>(size);
    packet.bitSize = static_cast<BitSize_t>(size) * 8;
    packet.separateData = false;
    packet.generatedLocally = generatedLocally;
    packet.systemAddress = lab.senders[sender];
    packet.guid = lab.guids[sender];
    packet.socketIndex = 0;
    plugin->OnReceive(&packet);
}

void Start() {
    lab.updateStream = KelNew<BitStream>(_FILE_AND_LINE_, static_cast<unsigned int>(MAXIMUM_MTU_SIZE));
    lab.peer = StartPeer(2);
    lab.server = StartPeer(1);
    lab.transport = KelNew<DroppingTransport>(_FILE_AND_LINE_);
    DataStructures::List<KelvorSocket2 *> sockets;
    lab.peer->GetSockets(sockets);
    static_cast<KVS2_Windows *>(sockets[0])->SetSocketLayerOverride(lab.transport);

    // The connection to the stand-in coordinator goes through the second socket.
    const unsigned short serverPort = lab.server->GetMyBoundAddress().GetPort();
    if (lab.peer->Connect("127.0.0.1", serverPort, nullptr, 0, nullptr, 1) != CONNECT_STARTED) __builtin_trap();
    const SystemAddress serverAddress("127.0.0.1", serverPort);
    const TimeMS start = GetTimeMS();
    while (lab.peer->GetConnectionState(serverAddress) != LINK_CONNECTED) {
        Cycle(lab.peer);
        Cycle(lab.server);
        KelSleep(1);
        if (ElapsedMS(GetTimeMS(), start) > 10000) __builtin_trap();
    }

    lab.senders[0] = serverAddress;
    lab.guids[0] = lab.server->GetMyGUID();
    for (int i = 1; i < 4; ++i) {
        lab.senders[i] = SystemAddress("127.0.0.1", static_cast<unsigned short>(40000 + i));
        lab.guids[i] = KelvorGUID(1000 + static_cast<uint64_t>(i));
    }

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
    Deliver(lab.proxyServer, accepted, sizeof(accepted), 0, false);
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
    if (size > 0) Deliver(plugins[selector & 7], data, size, (selector >> 3) & 3, (selector & 0x20) != 0);

    fuzzClock += static_cast<TimeMS>((selector >> 6) & 3) * 1100;
    Cycle(lab.peer);
    Cycle(lab.server);
    // Whatever arrives, the tables stay within what the senders could hold.
    if (lab.coordinator->GetServerList().size() > 4 || lab.relay->GetParticipantCount() > 4 ||
        lab.router->GetConnectionRequestCount() > 64 || lab.proxyServer->GetForwarder().GetUsedForwardEntries() > 65)
        __builtin_trap();
    return 0;
}
