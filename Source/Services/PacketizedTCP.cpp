/*
 * Framing on top of the base class's raw stream. Receive first moves the base events into four
 * queues, creating or marking reassembly buffers on the way, then feeds raw packets to the buffer
 * of their connection. Finished packets gather in waitingPackets, and the plugins see them there
 * before the application does. Events have to be taken before data, because data without a buffer
 * is dropped. Sending needs no state: the prefix and the caller's blocks go to the base class in
 * one call.
 */
#include "PacketizedTCP.h"

#include "DS_Map.h"
#include "DS_Queue.h"
#include "KelMemoryOverride.h"
#include "PacketReassembler.h"

namespace Kelvor {

namespace {

// Connections are told apart by address and slot: two connections to one
// server:port must not share a buffer.
int CompareConnections(const SystemAddress &a, const SystemAddress &b) {
    if (a < b) return -1;
    if (b < a) return 1;
    // The slot decides only between equal addresses, which keeps the order total, as the map's
    // lookups need.
    if (a.systemIndex != b.systemIndex) return a.systemIndex < b.systemIndex ? -1 : 1;
    return 0;
}

// The map holds these by pointer and the state owns them: Add creates one, and Remove, RemoveLost
// or Clear frees it.
struct Connection {
    PacketReassembler reassembler;
    // Its lost event was taken; the data that came before the loss is
    // still queued, so the buffer stays until every received packet has
    // been looked at.
    bool lost = false;
};

// Packets wait here in arrival order, owned by this class until a plugin or the application takes
// them. Pushed-back packets join the same queue.
class WaitingPackets : public PacketReassembler::Output {
  public:
    void Deliver(Packet *packet) override { queue.Push(packet, _FILE_AND_LINE_); }
    DataStructures::Queue<Packet *> queue;
};

} // namespace

struct PacketizedTCPState {
    WaitingPackets waitingPackets;
    DataStructures::Map<SystemAddress, Connection *, CompareConnections> connections;
    DataStructures::Queue<SystemAddress> newIncomingQueue, lostQueue, failedQueue, completedQueue;
    uint32_t maximumMessageBytes = 0;

    // The buffer of the connection a packet came from. A packet pushed back by
    // the application names no slot: any connection with its address will do.
    Connection *Find(const SystemAddress &address) const {
        if (address.systemIndex != UNASSIGNED_PLAYER_INDEX) {
            if (!connections.Has(address)) return nullptr;
            return connections.Get(address);
        }
        for (unsigned int i = 0; i < connections.Size(); ++i)
            if (connections.GetKeyAtIndex(i) == address) return connections[i];
        return nullptr;
    }

    // An old entry with the same address and slot goes first, so a new connection cannot inherit
    // half a message. If the allocation fails, the connection has no buffer and Receive drops its
    // data.
    void Add(const SystemAddress &address) {
        if (address == UNASSIGNED_SYSTEM_ADDRESS) return;
        Remove(address);
        Connection *connection = KelNew<Connection>(_FILE_AND_LINE_);
        if (connection != nullptr) connections.Set(address, connection, _FILE_AND_LINE_);
    }

    // The buffer Find names: an address without a slot names the first
    // connection with it, the one the base class closes for it.
    void Remove(const SystemAddress &address) {
        for (unsigned int i = 0; i < connections.Size(); ++i) {
            const SystemAddress key = connections.GetKeyAtIndex(i);
            if (key != address) continue;
            if (address.systemIndex != UNASSIGNED_PLAYER_INDEX && key.systemIndex != address.systemIndex) continue;
            KelDelete(connections[i], _FILE_AND_LINE_);
            connections.RemoveAtIndex(i);
            return;
        }
    }

    void RemoveLost() {
        // From the end, so that a removal does not shift entries still to be visited.
        for (unsigned int i = connections.Size(); i > 0; --i) {
            if (!connections[i - 1]->lost) continue;
            KelDelete(connections[i - 1], _FILE_AND_LINE_);
            connections.RemoveAtIndex(i - 1);
        }
    }

    void Clear() {
        for (unsigned int i = 0; i < connections.Size(); ++i) KelDelete(connections[i], _FILE_AND_LINE_);
        connections.Clear(false, _FILE_AND_LINE_);
    }
};

// Every call makes a separate instance, which the caller gives back through DestroyInstance.
PacketizedTCP *PacketizedTCP::GetInstance() { return KelNew<PacketizedTCP>(_FILE_AND_LINE_); }

void PacketizedTCP::DestroyInstance(PacketizedTCP *instance) { KelDelete(instance, _FILE_AND_LINE_); }

PacketizedTCP::PacketizedTCP() : packetizedState(KelNew<PacketizedTCPState>(_FILE_AND_LINE_)) {}

PacketizedTCP::~PacketizedTCP() {
    // Before the state is freed, since Stop still has to empty its queues. The qualified name
    // states which Stop runs in a destructor.
    PacketizedTCP::Stop();
    KelDelete(packetizedState, _FILE_AND_LINE_);
}

void PacketizedTCP::Stop() {
    TCPInterface::Stop();
    if (packetizedState == nullptr) return;
    // Packets not yet returned by Receive still belong to this object, so they are freed here.
    DataStructures::Queue<Packet *> &waiting = packetizedState->waitingPackets.queue;
    while (!waiting.IsEmpty()) DeallocatePacket(waiting.Pop());
    packetizedState->Clear();
    packetizedState->newIncomingQueue.Clear(_FILE_AND_LINE_);
    packetizedState->lostQueue.Clear(_FILE_AND_LINE_);
    packetizedState->failedQueue.Clear(_FILE_AND_LINE_);
    packetizedState->completedQueue.Clear(_FILE_AND_LINE_);
}

void PacketizedTCP::SetMaxMessageSize(uint32_t bytes) {
    if (packetizedState != nullptr) packetizedState->maximumMessageBytes = bytes;
}

bool PacketizedTCP::Send(const char *data, unsigned int length, const SystemAddress &systemAddress,
                         bool broadcast) {
    // The qualified name bypasses virtual dispatch: an override of SendList in a derived class is
    // not entered from here.
    return PacketizedTCP::SendList(&data, &length, 1, systemAddress, broadcast);
}

bool PacketizedTCP::SendList(const char **data, const unsigned int *lengths, int numParameters,
                             const SystemAddress &systemAddress, bool broadcast) {
    if (!WasStarted() || data == nullptr || lengths == nullptr) return false;
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS && !broadcast) return false;
    if (numParameters <= 0 || numParameters > MAX_SEND_BLOCKS) return false;
    // Summed in 64 bits: even 511 blocks of 4294967295 bytes cannot wrap, so the check below sees
    // the true total.
    uint64_t total = 0;
    for (int i = 0; i < numParameters; ++i) total += lengths[i];
    if (total == 0 || total > 0xFFFFFFFFu) return false;

    const uint32_t length = static_cast<uint32_t>(total);
    // The shifts make the byte order independent of the host: 300 is sent as 0, 0, 1, 44.
    const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    const char *blocks[MAX_SEND_BLOCKS + 1];
    unsigned int blockLengths[MAX_SEND_BLOCKS + 1];
    blocks[0] = prefix;
    blockLengths[0] = sizeof(prefix);
    for (int i = 0; i < numParameters; ++i) {
        blocks[i + 1] = data[i];
        blockLengths[i + 1] = lengths[i];
    }
    // One base call queues prefix and blocks together.
    return TCPInterface::SendList(blocks, blockLengths, numParameters + 1, systemAddress, broadcast);
}

// Every pending event of the base class, in this order per round. A lost
// connection keeps its buffer until the data it sent before the loss has
// been reassembled.
void PacketizedTCP::PushNotificationsToQueues() {
    // A round takes at most one event of each kind, and the rounds end when one finds nothing. The
    // base class is named in each call because the overrides of these polls call this method,
    // which would recurse without end.
    PacketizedTCPState &s = *packetizedState;
    for (bool any = true; any;) {
        any = false;
        SystemAddress address = TCPInterface::HasNewIncomingConnection();
        if (address != UNASSIGNED_SYSTEM_ADDRESS) {
            s.newIncomingQueue.Push(address, _FILE_AND_LINE_);
            s.Add(address);
            any = true;
        }
        address = TCPInterface::HasFailedConnectionAttempt();
        if (address != UNASSIGNED_SYSTEM_ADDRESS) {
            // A failed attempt carries no data, so no buffer is made for it.
            s.failedQueue.Push(address, _FILE_AND_LINE_);
            any = true;
        }
        address = TCPInterface::HasLostConnection();
        if (address != UNASSIGNED_SYSTEM_ADDRESS) {
            s.lostQueue.Push(address, _FILE_AND_LINE_);
            // The entry may already be gone, for instance after CloseConnection, hence the check
            // before Get.
            if (s.connections.Has(address)) s.connections.Get(address)->lost = true;
            any = true;
        }
        address = TCPInterface::HasCompletedConnectionAttempt();
        if (address != UNASSIGNED_SYSTEM_ADDRESS) {
            s.completedQueue.Push(address, _FILE_AND_LINE_);
            s.Add(address);
            any = true;
        }
    }
}

// The caller must have checked that Find knows the address, and it keeps ownership of raw.
// Messages finished before an error stay in the waiting queue and are still returned.
void PacketizedTCP::Reassemble(Packet *raw) {
    PacketizedTCPState &s = *packetizedState;
    Connection *connection = s.Find(raw->systemAddress);
    const PacketReassembler::Result result = connection->reassembler.Add(
        reinterpret_cast<const char *>(raw->data), raw->length, raw->systemAddress, s.maximumMessageBytes,
        s.waitingPackets);
    // A connection already marked lost has had its event queued, so it is neither reported nor
    // closed a second time.
    if (result == PacketReassembler::REASSEMBLY_OK || connection->lost) return;
    // A sender whose stream cannot be followed loses its connection, and
    // only it.
    const SystemAddress address = raw->systemAddress;
    // This frees the object behind connection, which must not be used from here on.
    s.Remove(address);
    s.lostQueue.Push(address, _FILE_AND_LINE_);
    TCPInterface::CloseConnection(address);
}

// Plugins see a packet in list order until one stops it. A consumed packet is freed here; a kept
// one is not freed, since the plugin now holds it. Otherwise the packet becomes the caller's.
Packet *PacketizedTCP::ReturnOutgoingPacket() {
    DataStructures::Queue<Packet *> &waiting = packetizedState->waitingPackets.queue;
    while (!waiting.IsEmpty()) {
        Packet *packet = waiting.Pop();
        bool passed = true;
        for (unsigned int i = 0; i < plugins.Size() && passed; ++i) {
            const ReceiveVerdict verdict = plugins[i]->OnReceive(packet);
            if (verdict == VERDICT_CONSUME) DeallocatePacket(packet);
            passed = verdict != VERDICT_CONSUME && verdict != VERDICT_KEEP;
        }
        if (passed) return packet;
    }
    return nullptr;
}

Packet *PacketizedTCP::Receive() {
    if (packetizedState == nullptr) return nullptr;
    PacketizedTCPState &s = *packetizedState;
    PushNotificationsToQueues();
    // Plugins are updated on every call, even when no packet is waiting.
    for (unsigned int i = 0; i < plugins.Size(); ++i) plugins[i]->Update();
    Packet *packet = ReturnOutgoingPacket();
    if (packet != nullptr) return packet;

    // A read may hold only part of a message and add nothing to the queue, so reading goes on
    // until something waits or the base class has no more.
    while (s.waitingPackets.queue.IsEmpty()) {
        Packet *raw = ReceiveInt();
        if (raw == nullptr) {
            // Everything received so far has been looked at, including what
            // lost connections sent before they went.
            s.RemoveLost();
            break;
        }
        // Its connection's event may have come after the events were taken.
        if (s.Find(raw->systemAddress) == nullptr) PushNotificationsToQueues();
        if (s.Find(raw->systemAddress) == nullptr) {
            DeallocatePacket(raw);
        } else if (!raw->separateData) {
            // MakePacket sets separateData to false, so a message returned earlier and pushed back
            // takes this path and is not parsed as stream data again.
            s.waitingPackets.queue.Push(raw, _FILE_AND_LINE_); // pushed back: returned as it is
        } else {
            Reassemble(raw);
            DeallocatePacket(raw);
        }
    }
    // Null also comes back when plugins took everything just queued, even if the base class still
    // holds raw packets.
    return ReturnOutgoingPacket();
}

void PacketizedTCP::CloseConnection(SystemAddress systemAddress) {
    if (packetizedState != nullptr) packetizedState->Remove(systemAddress);
    TCPInterface::CloseConnection(systemAddress);
}

namespace {
// The unassigned address means that no event is queued, so callers can poll until they get it.
SystemAddress PopOrUnassigned(DataStructures::Queue<SystemAddress> &queue) {
    return queue.IsEmpty() ? UNASSIGNED_SYSTEM_ADDRESS : queue.Pop();
}
} // namespace

SystemAddress PacketizedTCP::HasCompletedConnectionAttempt() {
    // Taking every kind of event on each poll also creates the buffers in time, and events of the
    // other kinds wait in their own queues.
    PushNotificationsToQueues();
    return PopOrUnassigned(packetizedState->completedQueue);
}

SystemAddress PacketizedTCP::HasFailedConnectionAttempt() {
    PushNotificationsToQueues();
    return PopOrUnassigned(packetizedState->failedQueue);
}

SystemAddress PacketizedTCP::HasNewIncomingConnection() {
    PushNotificationsToQueues();
    return PopOrUnassigned(packetizedState->newIncomingQueue);
}

// The loss can be reported while messages from that connection are still to be returned by
// Receive.
SystemAddress PacketizedTCP::HasLostConnection() {
    PushNotificationsToQueues();
    return PopOrUnassigned(packetizedState->lostQueue);
}

} // namespace Kelvor
