// Feeds every input to the NAT plugins as a packet that reached a peer: its
// first byte picks the plugin (the punchthrough facilitator or client, the
// type detection client or server), the sender among four systems, whether
// the packet claims to be made locally, and how far the clock moves on
// before the plugins' update; the rest is the packet. The peer is connected
// to a second one in the same process, which stands for the facilitator and
// detection server, so the clients' paths behind "from the server I asked"
// are reached too. Nothing leaves for the network: the datagrams the plugins
// send through the peer's first socket are counted and dropped. The plugins
// must neither crash nor grow without bound, whatever arrives.
#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeer.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "NatPunchthroughClient.h"
#include "NatPunchthroughServer.h"
#include "NatTypeDetectionClient.h"
#include "NatTypeDetectionServer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace Kelvor;

Time fuzzClock = 1000000;

class FuzzedServer : public NatPunchthroughServer {
  protected:
    Time CurrentTime() const override { return fuzzClock; }
};

class FuzzedClient : public NatPunchthroughClient {
  protected:
    Time CurrentTime() const override { return fuzzClock; }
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
    FuzzedServer *facilitator = nullptr;
    FuzzedClient *client = nullptr;
    NatTypeDetectionClient *detectionClient = nullptr;
    NatTypeDetectionServer *detectionServer = nullptr;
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

void Start() {
    lab.updateStream = KelNew<BitStream>(_FILE_AND_LINE_, static_cast<unsigned int>(MAXIMUM_MTU_SIZE));
    lab.peer = StartPeer(2);
    lab.server = StartPeer(1);
    lab.transport = KelNew<DroppingTransport>(_FILE_AND_LINE_);
    DataStructures::List<KelvorSocket2 *> sockets;
    lab.peer->GetSockets(sockets);
    static_cast<KVS2_Windows *>(sockets[0])->SetSocketLayerOverride(lab.transport);

    // The connection to the stand-in server goes through the second socket.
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

    lab.facilitator = KelNew<FuzzedServer>(_FILE_AND_LINE_);
    lab.client = KelNew<FuzzedClient>(_FILE_AND_LINE_);
    lab.client->GetPunchthroughConfiguration()->retryOnceOnFailure = true;
    lab.detectionClient = KelNew<NatTypeDetectionClient>(_FILE_AND_LINE_);
    lab.detectionServer = KelNew<NatTypeDetectionServer>(_FILE_AND_LINE_);
    lab.peer->AttachPlugin(lab.facilitator);
    lab.peer->AttachPlugin(lab.client);
    lab.peer->AttachPlugin(lab.detectionClient);
    lab.peer->AttachPlugin(lab.detectionServer);
    if (!lab.detectionServer->Startup("127.0.0.1", "127.0.0.1", "127.0.0.1")) __builtin_trap();

    lab.senders[0] = serverAddress;
    lab.guids[0] = lab.server->GetMyGUID();
    for (int i = 1; i < 4; ++i) {
        lab.senders[i] = SystemAddress("127.0.0.1", static_cast<unsigned short>(40000 + i));
        lab.guids[i] = KelvorGUID(1000 + static_cast<uint64_t>(i));
    }
    // Every sender is a user of the facilitator.
    for (int i = 0; i < 4; ++i) lab.facilitator->OnNewConnection(lab.senders[i], lab.guids[i], true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (lab.peer == nullptr) Start();
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    if (size > MAXIMUM_MTU_SIZE) size = MAXIMUM_MTU_SIZE;

    if (!lab.detectionClient->IsInProgress()) lab.detectionClient->DetectNATType(lab.senders[0]);

    PluginInterface2 *const plugins[4] = {lab.facilitator, lab.client, lab.detectionClient, lab.detectionServer};
    const int sender = (selector >> 3) & 3;
    Packet packet;
    unsigned char bytes[MAXIMUM_MTU_SIZE + 1];
    std::memcpy(bytes, data, size);
    packet.data = bytes;
    packet.length = static_cast<uint32_t>(size);
    packet.bitSize = static_cast<BitSize_t>(size) * 8;
    packet.separateData = false;
    packet.generatedLocally = (selector & 4) != 0;
    packet.systemAddress = lab.senders[sender];
    packet.guid = lab.guids[sender];
    packet.socketIndex = (selector >> 7) & 1;
    if (size > 0) plugins[selector & 3]->OnReceive(&packet);

    fuzzClock += static_cast<Time>((selector >> 5) & 3) * 700;
    Cycle(lab.peer);
    Cycle(lab.server);
    return 0;
}
