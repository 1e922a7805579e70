// Runs the receive loops of the peers in a NAT test from the test's thread:
// every pump drains each peer's Receive (which runs its plugins) and keeps
// what reaches the application in that peer's inbox, so a test can wait for
// one message and see what came before it.
#pragma once

#include "NatTestWire.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "PeerTestSupport.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace NatTest {

struct Received {
    unsigned char id = 0; // behind the timestamp, if any
    Bytes data;
    Kelvor::SystemAddress from;
    Kelvor::KelvorGUID guid;
    bool generatedLocally = false;
    unsigned int socketIndex = 0;
};

class Hub {
  public:
    void Watch(Kelvor::KelPeerInterface *peer) { inboxes[peer]; }
    void Forget(Kelvor::KelPeerInterface *peer) { inboxes.erase(peer); }

    void Pump() {
        KelvorTest::DrivePeers();
        for (auto &entry : inboxes) {
            for (Kelvor::Packet *packet = entry.first->Receive(); packet != nullptr; packet = entry.first->Receive()) {
                Received received;
                received.id = MessageId(packet);
                received.data.assign(packet->data, packet->data + packet->length);
                received.from = packet->systemAddress;
                received.guid = packet->guid;
                received.generatedLocally = packet->generatedLocally;
                received.socketIndex = packet->socketIndex;
                entry.second.push_back(received);
                entry.first->DeallocatePacket(packet);
            }
        }
    }

    // Pumps until the peer's application has a message with this id; takes
    // it and everything before it (their ids into *before). False after
    // timeoutMs, a bound only a failing test reaches.
    bool Await(Kelvor::KelPeerInterface *peer, unsigned char id, Received *out = nullptr,
               std::vector<unsigned char> *before = nullptr, unsigned int timeoutMs = 10000) {
        return AwaitIf(
            peer, [id](const Received &received) { return received.id == id; }, out, before, timeoutMs);
    }

    bool AwaitIf(Kelvor::KelPeerInterface *peer, const std::function<bool(const Received &)> &wanted,
                 Received *out = nullptr, std::vector<unsigned char> *before = nullptr,
                 unsigned int timeoutMs = 10000) {
        const Kelvor::TimeMS start = Kelvor::GetTimeMS();
        for (;;) {
            std::vector<Received> &inbox = inboxes[peer];
            for (size_t i = 0; i < inbox.size(); ++i) {
                if (!wanted(inbox[i])) continue;
                if (out != nullptr) *out = inbox[i];
                if (before != nullptr)
                    for (size_t j = 0; j < i; ++j) before->push_back(inbox[j].id);
                inbox.erase(inbox.begin(), inbox.begin() + static_cast<long>(i) + 1);
                return true;
            }
            if (Kelvor::ElapsedMS(Kelvor::GetTimeMS(), start) >= timeoutMs) return false;
            Pump();
            Kelvor::KelSleep(1);
        }
    }

    std::vector<Received> &Inbox(Kelvor::KelPeerInterface *peer) { return inboxes[peer]; }

  private:
    std::map<Kelvor::KelPeerInterface *, std::vector<Received>> inboxes;
};

// A message over the connection, as the NAT plugins send theirs.
inline void SendReliable(Kelvor::KelPeerInterface *from, const Kelvor::SystemAddress &to, const Bytes &bytes) {
    from->Send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), PRIORITY_HIGH,
               DELIVER_RELIABLE_ORDERED, 0, to, false);
}

inline bool Contains(const std::vector<unsigned char> &ids, unsigned char id) {
    for (unsigned char each : ids)
        if (each == id) return true;
    return false;
}

// Whether any of the ids is a punchthrough message.
inline bool AnyNatMessage(const std::vector<unsigned char> &ids) {
    for (unsigned char id : ids)
        if ((id >= ID_NAT_PUNCHTHROUGH_REQUEST && id <= ID_NAT_PUNCHTHROUGH_SUCCEEDED) ||
            id == ID_NAT_RESPOND_BOUND_ADDRESSES)
            return true;
    return false;
}

} // namespace NatTest
