/*
 * Runs two peers in one process, pumped from the calling thread, and passes bytes straight to a
 * plugin's OnReceive without going through either peer. Start has to come first: it creates the
 * peers and the update stream that Cycle uses, and fills the sender tables that Deliver reads.
 * Both peers share that one update stream, cycled one after the other.
 */
#include "PluginBench.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelSleep.h"
#include "KelvorSocket2.h"

#include <cstring>

namespace KelvorFuzz {

using namespace Kelvor;

namespace {

// socketCount may be 1 or 2, the size of the descriptor array. Port 0 lets the system pick a free
// port, so Start has to ask the server which one it got.
KelPeer *StartPeer(unsigned socketCount) {
    KelPeer *peer = KelNew<KelPeer>(_FILE_AND_LINE_);
    peer->SetPollingMode(true);
    peer->SetMaximumIncomingConnections(4);
    SocketDescriptor descriptors[2] = {SocketDescriptor(0, "127.0.0.1"), SocketDescriptor(0, "127.0.0.1")};
    if (peer->Startup(8, descriptors, socketCount) != STARTUP_OK) __builtin_trap();
    return peer;
}

void CycleOne(KelPeer *peer, BitStream &updateStream) {
    peer->RunUpdateCycle(updateStream);
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) peer->DeallocatePacket(packet);
}

} // namespace

void PluginBench::Start() {
    updateStream = KelNew<BitStream>(_FILE_AND_LINE_, static_cast<unsigned int>(MAXIMUM_MTU_SIZE));
    peer = StartPeer(2);
    server = StartPeer(1);
    transport = KelNew<DroppingTransport>(_FILE_AND_LINE_);
    DataStructures::List<KelvorSocket2 *> sockets;
    peer->GetSockets(sockets);
    static_cast<KVS2_Windows *>(sockets[0])->SetSocketLayerOverride(transport);

    // The connection to the stand-in server goes through the second socket.
    const unsigned short serverPort = server->GetMyBoundAddress().GetPort();
    if (peer->Connect("127.0.0.1", serverPort, nullptr, 0, nullptr, 1) != CONNECT_STARTED) __builtin_trap();
    const SystemAddress serverAddress("127.0.0.1", serverPort);
    const TimeMS start = GetTimeMS();
    // Connect only begins the handshake, and the server has to be cycled too for it to finish. The
    // wait is bounded at 10000 ms.
    while (peer->GetConnectionState(serverAddress) != LINK_CONNECTED) {
        Cycle();
        KelSleep(1);
        if (ElapsedMS(GetTimeMS(), start) > 10000) __builtin_trap();
    }

    senders[0] = serverAddress;
    guids[0] = server->GetMyGUID();
    // Senders 1 to 3 have no peer behind them: sender 2 is port 40002 with GUID 1002.
    for (int i = 1; i < SENDERS; ++i) {
        senders[i] = SystemAddress("127.0.0.1", static_cast<unsigned short>(40000 + i));
        guids[i] = KelvorGUID(1000 + static_cast<uint64_t>(i));
    }
}

void PluginBench::Cycle() {
    CycleOne(peer, *updateStream);
    CycleOne(server, *updateStream);
}

void PluginBench::Deliver(PluginInterface2 *plugin, const unsigned char *data, size_t size, int sender,
                          bool generatedLocally, unsigned char socketIndex) const {
    Packet packet;
    // The plugin gets a writable copy, cut to MAXIMUM_MTU_SIZE, that lasts only until this call
    // returns.
    unsigned char bytes[MAXIMUM_MTU_SIZE + 1];
    if (size > MAXIMUM_MTU_SIZE) size = MAXIMUM_MTU_SIZE;
    std::memcpy(bytes, data, size);
    packet.data = bytes;
    packet.length = static_cast<uint32_t>(size);
    packet.bitSize = static_cast<BitSize_t>(size) * 8;
    packet.separateData = false;
    packet.generatedLocally = generatedLocally;
    // sender must be from 0 to SENDERS - 1.
    packet.systemAddress = senders[sender];
    packet.guid = guids[sender];
    packet.socketIndex = socketIndex;
    plugin->OnReceive(&packet);
}

} // namespace KelvorFuzz
