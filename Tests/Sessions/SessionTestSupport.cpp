/*
 * Runs real peers with session plugins in one process and drives them from the test's own thread.
 * Each constructed node enters a process-wide list, and PumpUntil loops over three steps:
 * DrivePeers, a pump of each listed node, then the test's condition. The other waiting helpers all
 * end up in that loop, so a node makes progress whichever helper is waiting. Pumping moves packets
 * into the node's received vector, which only grows. The counts and host changes are read from
 * that history, so a wait for a first packet is met at once by one that came earlier.
 */
#include "SessionTestSupport.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <algorithm>
#include <mutex>

namespace KelvorTest {

using namespace Kelvor;

namespace {

std::mutex nodesMutex;
std::vector<SessionNode *> nodes;

// Hands out a copy so that the mutex is free while nodes are pumped: a callback that builds or
// destroys a node takes the same non-recursive lock. The pointers are borrowed, so a node must
// outlive the pass that pumps it.
std::vector<SessionNode *> LiveNodes() {
    std::lock_guard<std::mutex> hold(nodesMutex);
    return nodes;
}

} // namespace

SessionNode::SessionNode(unsigned int plugins, std::unique_ptr<FullyConnectedMesh2> customMesh,
                         unsigned int maxConnections)
    : peer(CreatePeer()), port(0), running(false) {
    if (plugins & WITH_GRAPH) graph = std::make_unique<ConnectionGraph2>();
    // customMesh is used only when WITH_MESH is set; without that flag it is destroyed unused and
    // mesh stays null.
    if (plugins & WITH_MESH) mesh = customMesh ? std::move(customMesh) : std::make_unique<FullyConnectedMesh2>();
    if (plugins & WITH_READY) ready = std::make_unique<ReadyEvent>();
    if (graph) peer->AttachPlugin(graph.get());
    if (mesh) peer->AttachPlugin(mesh.get());
    if (ready) peer->AttachPlugin(ready.get());
    SocketDescriptor descriptor(0, "127.0.0.1");
    peer->SetMaximumIncomingConnections(static_cast<unsigned short>(maxConnections));
    running = peer->Startup(maxConnections, &descriptor, 1) == STARTUP_OK;
    if (running) port = peer->GetMyBoundAddress().GetPort();
    guid = peer->GetMyGUID();
    std::lock_guard<std::mutex> hold(nodesMutex);
    // Registered last, since from here on any PumpUntil may pump this node and needs its members
    // set.
    nodes.push_back(this);
}

// Leaves the list first so that no later pass pumps a dying node. The plugins are detached before
// the peer is destroyed, and their unique_ptrs free them only after this body.
SessionNode::~SessionNode() {
    {
        std::lock_guard<std::mutex> hold(nodesMutex);
        nodes.erase(std::remove(nodes.begin(), nodes.end(), this), nodes.end());
    }
    peer->Shutdown(0);
    if (ready) peer->DetachPlugin(ready.get());
    if (mesh) peer->DetachPlugin(mesh.get());
    if (graph) peer->DetachPlugin(graph.get());
    DestroyPeer(peer);
}

void SessionNode::Pump() {
    if (!running) return;
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        if (onPacket) onPacket(*this, packet);
        Received copy;
        // The bytes are copied because the packet goes back to the peer below, while tests read
        // the record much later.
        copy.data.assign(packet->data, packet->data + packet->length);
        copy.guid = packet->guid;
        copy.systemAddress = packet->systemAddress;
        copy.generatedLocally = packet->generatedLocally;
        received.push_back(copy);
        peer->DeallocatePacket(packet);
    }
}

void SessionNode::Leave(bool tellOthers) {
    peer->Shutdown(tellOthers ? 300 : 0);
    // Stops Pump from calling Receive on the stopped peer. The history, GUID and port stay
    // readable, so tests can still name a node that left.
    running = false;
}

std::vector<HostChange> SessionNode::HostChanges() const {
    std::vector<HostChange> changes;
    for (const Received &packet : received) {
        if (packet.Id() != ID_FCM2_NEW_HOST) continue;
        HostChange change;
        change.host = packet.guid;
        BitStream previous(const_cast<unsigned char *>(packet.data.data()), static_cast<unsigned int>(packet.data.size()),
                           false);
        previous.IgnoreBytes(1);
        previous.Read(change.previous);
        changes.push_back(change);
    }
    return changes;
}

// UNASSIGNED_KELVOR_GUID as from matches every sender.
size_t SessionNode::CountReceived(unsigned char id, KelvorGUID from) const {
    return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const Received &packet) {
        return packet.Id() == id && (from == UNASSIGNED_KELVOR_GUID || packet.guid == from);
    }));
}

// Needs a node made with WITH_MESH, as does Participants; mesh is null otherwise.
std::vector<KelvorGUID> SessionNode::HostOrder() const {
    DataStructures::List<KelvorGUID> order;
    mesh->GetHostOrder(order);
    return std::vector<KelvorGUID>(order.begin(), order.end());
}

std::vector<KelvorGUID> SessionNode::Participants() const {
    DataStructures::List<KelvorGUID> list;
    mesh->GetParticipantList(list);
    std::vector<KelvorGUID> sorted(list.begin(), list.end());
    // Sorted so that two nodes' lists compare equal whatever order each mesh keeps.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

bool PumpUntil(const std::function<bool()> &done, unsigned int timeoutMs) {
    const TimeMS start = GetTimeMS();
    for (;;) {
        DrivePeers();
        for (SessionNode *node : LiveNodes()) node->Pump();
        // Tested after a pass and before the clock, so even a timeout of 0 gives one pass, and a
        // condition met in the last pass counts.
        if (done()) return true;
        if (ElapsedMS(GetTimeMS(), start) >= timeoutMs) return false;
        KelSleep(1);
    }
}

void PumpFor(unsigned int milliseconds) {
    const TimeMS start = GetTimeMS();
    // The extra second lets the condition end the wait instead of the limit: 300 ms runs with a
    // limit of 1300.
    PumpUntil([&] { return ElapsedMS(GetTimeMS(), start) >= milliseconds; }, milliseconds + 1000);
}

bool WaitForReceived(SessionNode &node, unsigned char id, KelvorGUID from, unsigned int timeoutMs) {
    return PumpUntil([&] { return node.CountReceived(id, from) > 0; }, timeoutMs);
}

bool Connect(SessionNode &from, SessionNode &to, const char *password) {
    const int length = password == nullptr ? 0 : static_cast<int>(std::char_traits<char>::length(password));
    if (from.peer->Connect("127.0.0.1", to.Port(), password, length) != CONNECT_STARTED) return false;
    return PumpUntil([&] {
        return from.CountReceived(ID_CONNECTION_REQUEST_ACCEPTED, to.Guid()) > 0 &&
               to.CountReceived(ID_NEW_INCOMING_CONNECTION, from.Guid()) > 0;
    });
}

bool RoundTrip(SessionNode &from, SessionNode &to) {
    const unsigned char ping = ID_USER_PACKET_ENUM + 100, pong = ID_USER_PACKET_ENUM + 101;
    auto previous = to.onPacket;
    to.onPacket = [&, previous](SessionNode &self, Packet *packet) {
        if (previous) previous(self, packet);
        if (packet->data[0] == ping && packet->guid == from.Guid()) SendRaw(self.peer, Message(pong), from.Guid());
    };
    // Counted beforehand so that an earlier trip's answer does not satisfy this one: with one pong
    // on record, two are needed.
    const size_t before = from.CountReceived(pong, to.Guid());
    SendRaw(from.peer, Message(ping), to.Guid());
    const bool answered = PumpUntil([&] { return from.CountReceived(pong, to.Guid()) > before; });
    // Restored on time-out too, since the wrapper refers to variables of this call.
    to.onPacket = previous;
    return answered && from.peer->GetConnectionState(AddressOrGUID(to.Guid())) == LINK_CONNECTED;
}

std::vector<unsigned char> Message(unsigned char id, const std::function<void(BitStream &)> &write) {
    BitStream stream;
    stream.Write(static_cast<MessageID>(id));
    if (write) write(stream);
    return std::vector<unsigned char>(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed());
}

void SendRaw(KelPeerInterface *from, const std::vector<unsigned char> &message, KelvorGUID to) {
    from->Send(reinterpret_cast<const char *>(message.data()), static_cast<int>(message.size()), PRIORITY_HIGH,
               DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(to), false);
}

std::string GuidList(const std::vector<KelvorGUID> &guids) {
    std::string text;
    for (const KelvorGUID &guid : guids) text += (text.empty() ? "" : " ") + std::string(guid.ToString());
    return text;
}

} // namespace KelvorTest
