// What the forwarding tests share: a set of loopback peers whose Receive
// loops the test drives together (plugins work inside Receive), keeping the
// packets that reach each application, and a bounded wait on a condition.
#pragma once

#include "BitStream.h"
#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <functional>
#include <memory>
#include <vector>

namespace KelvorTest {

typedef std::vector<unsigned char> Bytes;

// One peer of a test and what reached its application.
struct Node {
    explicit Node(unsigned int maxConnections = 8) : peer(maxConnections, static_cast<unsigned short>(maxConnections)) {}
    LoopbackPeer peer;
    struct Received {
        Bytes data;
        Kelvor::SystemAddress from;
        Kelvor::KelvorGUID guid;
        bool generatedLocally;
    };
    std::vector<Received> inbox;

    Kelvor::KelPeerInterface *operator->() const { return peer.Get(); }
    Kelvor::SystemAddress Address() const { return peer.Address(); }
    Kelvor::KelvorGUID Guid() const { return peer->GetMyGUID(); }
    // How many packets reached the application with this first byte (and
    // second byte, when not -1).
    size_t Count(unsigned char id, int subId = -1) const {
        size_t count = 0;
        for (const Received &received : inbox)
            if (!received.data.empty() && received.data[0] == id &&
                (subId < 0 || (received.data.size() > 1 && received.data[1] == subId)))
                ++count;
        return count;
    }
    const Received *Last(unsigned char id) const {
        for (auto it = inbox.rbegin(); it != inbox.rend(); ++it)
            if (!it->data.empty() && it->data[0] == id) return &*it;
        return nullptr;
    }
};

// Runs every node's Receive until done() holds or timeoutMs passes; the
// result of done() at the end. The limit only bounds a failing test.
inline bool PumpUntil(const std::vector<Node *> &nodes, const std::function<bool()> &done,
                      unsigned int timeoutMs = 30000) {
    const Kelvor::TimeMS start = Kelvor::GetTimeMS();
    for (;;) {
        for (Node *node : nodes) {
            for (Kelvor::Packet *packet = node->peer->Receive(); packet != nullptr; packet = node->peer->Receive()) {
                node->inbox.push_back(Node::Received{Bytes(packet->data, packet->data + packet->length),
                                                     packet->systemAddress, packet->guid, packet->generatedLocally});
                node->peer->DeallocatePacket(packet);
            }
        }
        if (done()) return true;
        if (Kelvor::ElapsedMS(Kelvor::GetTimeMS(), start) > timeoutMs) return false;
        DrivePeers();
        Kelvor::KelSleep(1);
    }
}

// Connects a to b and waits until both sides know.
inline bool Connect(const std::vector<Node *> &nodes, Node &a, Node &b) {
    if (a->Connect("127.0.0.1", b.peer.Port(), nullptr, 0) != Kelvor::CONNECT_STARTED) return false;
    return PumpUntil(nodes, [&] {
        return a->GetConnectionState(b.Address()) == Kelvor::LINK_CONNECTED &&
               b->GetConnectionState(a->GetMyGUID()) == Kelvor::LINK_CONNECTED;
    });
}

} // namespace KelvorTest
