// Feeds every input to one of the session plugins (the first byte chooses
// the connection graph, the mesh or ready events) as a message from a
// connected system. Two polling peers are joined by an in-memory link, so
// the plugins' answers really travel; anything sent elsewhere (the mesh
// connecting to announced addresses) is dropped. The plugins must neither
// crash nor grow without bound, whatever arrives.
#include "BitStream.h"
#include "ConnectionGraph2.h"
#include "FullyConnectedMesh2.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeer.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "ReadyEvent.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using namespace Kelvor;

// One end of the link: what the other end sends to this address arrives here.
class LinkEnd : public SocketLayerOverride {
  public:
    LinkEnd(const SystemAddress &own) : address(own) {}

    int SendTo(const char *data, int length, const SystemAddress &to) override {
        if (other != nullptr && to == other->address && other->inbox.size() < 1024)
            other->inbox.emplace_back(data, data + length);
        return length;
    }
    int RecvFrom(char data[MAXIMUM_MTU_SIZE], SystemAddress *sender, bool) override {
        if (inbox.empty()) return 0;
        const std::vector<char> datagram = std::move(inbox.front());
        inbox.pop_front();
        const size_t length = datagram.size() < MAXIMUM_MTU_SIZE ? datagram.size() : MAXIMUM_MTU_SIZE;
        std::memcpy(data, datagram.data(), length);
        *sender = other->address;
        return static_cast<int>(length);
    }

    SystemAddress address;
    LinkEnd *other = nullptr;
    std::deque<std::vector<char>> inbox;
};

struct Side {
    KelPeer *peer = nullptr;
    LinkEnd *end = nullptr;
};

Side local, remote;
ConnectionGraph2 *graph = nullptr;
FullyConnectedMesh2 *mesh = nullptr;
ReadyEvent *ready = nullptr;
BitStream *updateStream = nullptr;
KelvorGUID remoteGuid;

Side StartSide(const char *ip, unsigned short port) {
    Side side;
    side.peer = KelNew<KelPeer>(_FILE_AND_LINE_);
    side.end = KelNew<LinkEnd>(_FILE_AND_LINE_, SystemAddress(ip, port));
    side.peer->SetPollingMode(true);
    side.peer->SetMaximumIncomingConnections(4);
    SocketDescriptor descriptor(0, "127.0.0.1");
    if (side.peer->Startup(8, &descriptor, 1) != STARTUP_OK) __builtin_trap();
    DataStructures::List<KelvorSocket2 *> sockets;
    side.peer->GetSockets(sockets);
    static_cast<KVS2_Windows *>(sockets[0])->SetSocketLayerOverride(side.end);
    return side;
}

void Drain(KelPeer *peer) {
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) peer->DeallocatePacket(packet);
}

void RunCycles(int count) {
    for (int i = 0; i < count; ++i) {
        local.peer->RunUpdateCycle(*updateStream);
        remote.peer->RunUpdateCycle(*updateStream);
        Drain(local.peer);
        Drain(remote.peer);
    }
}

// The local peer connected to the remote one, as a participant everywhere.
// An input may have closed the connection: the old one must finish closing
// (which the peers' clocks decide) before a new attempt can start, so the
// wait is bounded by time, generously, not by a count of cycles.
void EnsureConnected() {
    const AddressOrGUID remoteAddress(remote.end->address);
    if (local.peer->GetConnectionState(remoteAddress) == LINK_CONNECTED) return;
    const TimeMS start = GetTimeMS();
    for (;;) {
        const LinkState state = local.peer->GetConnectionState(remoteAddress);
        if (state == LINK_CONNECTED) break;
        if (state == LINK_CLOSED || state == LINK_NONE) local.peer->Connect("10.0.0.2", 2000, nullptr, 0);
        RunCycles(1);
        if (ElapsedMS(GetTimeMS(), start) > 30000) __builtin_trap();
        if (local.peer->GetConnectionState(remoteAddress) != LINK_CONNECTED) KelSleep(0);
    }
    RunCycles(2);
    for (int event = 0; event < 3; ++event) {
        ready->AddToWaitList(event, remoteGuid);
        ready->SetEvent(event, event != 1);
    }
}

void Start() {
    updateStream = KelNew<BitStream>(_FILE_AND_LINE_, static_cast<unsigned int>(MAXIMUM_MTU_SIZE));
    local = StartSide("10.0.0.1", 1000);
    remote = StartSide("10.0.0.2", 2000);
    local.end->other = remote.end;
    remote.end->other = local.end;
    remoteGuid = remote.peer->GetMyGUID();
    graph = KelNew<ConnectionGraph2>(_FILE_AND_LINE_);
    mesh = KelNew<FullyConnectedMesh2>(_FILE_AND_LINE_);
    ready = KelNew<ReadyEvent>(_FILE_AND_LINE_);
    local.peer->AttachPlugin(graph);
    local.peer->AttachPlugin(mesh);
    local.peer->AttachPlugin(ready);
    EnsureConnected();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (local.peer == nullptr) Start();
    if (size < 2) return 0;
    EnsureConnected();
    PluginInterface2 *plugins[] = {graph, mesh, ready};
    PluginInterface2 *plugin = plugins[data[0] % 3];
    Packet *packet = local.peer->AllocatePacket(static_cast<unsigned int>(size - 1));
    if (packet == nullptr) return 0;
    std::memcpy(packet->data, data + 1, size - 1);
    packet->systemAddress = local.peer->GetSystemAddressFromGuid(remoteGuid);
    packet->guid = remoteGuid;
    if (plugin->OnReceive(packet) != VERDICT_KEEP) local.peer->DeallocatePacket(packet);
    RunCycles(1);
    return 0;
}
