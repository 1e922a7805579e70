// The benchmark endpoint over a Kelvor peer, driven one of the two
// documented ways. Threaded (the default): the peer's own update and receive
// threads, sends with PRIORITY_IMMEDIATE so the update thread puts them on
// the wire at once (or PRIORITY_HIGH, which waits for the update thread's
// tick), the application taking packets with Receive and sleeping in
// WaitForPacket while none waits. Polling (recommended for low latency):
// no threads; WaitForPacket runs the update cycles while it waits, sends go
// straight into the connection's reliability layer, and Flush runs one cycle
// to put everything sent since the last one on the wire together.
#include "BenchHost.h"

#include "BitStream.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

namespace KelvorBench {

namespace {

using namespace Kelvor;

const char ORDERED_CHANNEL = 0;
const char SEQUENCED_CHANNEL = 1;
class KelvorHost : public BenchHost {
  public:
    ~KelvorHost() override { Stop(); }

    bool Start(unsigned short port, unsigned int maxConnections, const Tuning &tuning) override {
        peer = KelPeerInterface::GetInstance();
        polling = tuning.polling;
        peer->SetPollingMode(polling);
        if (tuning.lowLatency) peer->UseLowLatencyProfile();
        priority = tuning.high ? PRIORITY_HIGH : PRIORITY_IMMEDIATE;
        SocketDescriptor socket(port, "127.0.0.1");
        if (peer->Startup(maxConnections, &socket, 1) != STARTUP_OK) return false;
        // Clients accept too; nobody connects to them.
        peer->SetMaximumIncomingConnections(static_cast<unsigned short>(maxConnections));
        // Every client is on this host, one address, and they join at once.
        peer->SetUnverifiedConnectionLimit(maxConnections);
        return true;
    }

    unsigned short Port() const override { return peer->GetMyBoundAddress(0).GetPort(); }

    bool Connect(unsigned short port) override {
        return peer->Connect("127.0.0.1", port, nullptr, 0) == CONNECT_STARTED;
    }

    void Send(int connection, const unsigned char *data, size_t length, Delivery delivery) override {
        const bool ordered = delivery == Delivery::RELIABLE_ORDERED;
        peer->Send(reinterpret_cast<const char *>(data), static_cast<int>(length), priority,
                   ordered ? DELIVER_RELIABLE_ORDERED : DELIVER_UNRELIABLE_SEQUENCED,
                   ordered ? ORDERED_CHANNEL : SEQUENCED_CHANNEL, targets[static_cast<size_t>(connection)], false);
    }

    void Flush() override {
        if (polling) peer->RunUpdateCycle(updateStream);
    }

    bool Poll(BenchEvent *event, int timeoutMS) override {
        Release();
        // Without threads, even a look that must not wait runs one cycle.
        bool waited = timeoutMS <= 0 && !polling;
        for (;;) {
            while ((held = peer->Receive()) != nullptr) {
                if (Translate(held, event)) return true;
                Release();
            }
            if (waited) return false;
            peer->WaitForPacket(static_cast<unsigned int>(timeoutMS > 0 ? timeoutMS : 0));
            waited = true;
        }
    }

    void Disconnect(int connection) override {
        peer->CloseConnection(targets[static_cast<size_t>(connection)], true);
    }

    void Stop() override {
        if (peer == nullptr) return;
        Release();
        peer->Shutdown(0);
        KelPeerInterface::DestroyInstance(peer);
        peer = nullptr;
    }

  private:
    void Release() {
        if (held != nullptr) peer->DeallocatePacket(held);
        held = nullptr;
    }

    // Packets from a connection carry the index of its slot, which finds the
    // connection without a search (ENet's side reads its peer's data field).
    int ConnectionOf(const Packet *packet, bool create) {
        const size_t slot = packet->guid.systemIndex;
        if (slot < bySlot.size() && bySlot[slot].guid == packet->guid.value) return bySlot[slot].id;
        const auto found = ids.find(packet->guid.value);
        if (found != ids.end()) return found->second;
        if (!create) return -1;
        const int id = static_cast<int>(targets.size());
        ids.emplace(packet->guid.value, id);
        targets.push_back(AddressOrGUID(packet->guid));
        if (slot != UNASSIGNED_PLAYER_INDEX) {
            if (slot >= bySlot.size()) bySlot.resize(slot + 1);
            bySlot[slot] = SlotEntry{packet->guid.value, id};
        }
        return id;
    }

    bool Translate(const Packet *packet, BenchEvent *event) {
        if (packet->length == 0) return false;
        const unsigned char id = packet->data[0];
        *event = BenchEvent();
        if (id == ID_NEW_INCOMING_CONNECTION || id == ID_CONNECTION_REQUEST_ACCEPTED) {
            event->kind = BenchEvent::CONNECTED;
            event->connection = ConnectionOf(packet, true);
            return true;
        }
        // A late answer to a repeated connection request, once connected:
        // nothing happened to the connection.
        if (id == ID_ALREADY_CONNECTED && ConnectionOf(packet, false) >= 0) return false;
        if (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST || id == ID_CONNECTION_ATTEMPT_FAILED ||
            id == ID_NO_FREE_INCOMING_CONNECTIONS || id == ID_CONNECTION_BANNED ||
            id == ID_INCOMPATIBLE_PROTOCOL_VERSION || id == ID_ALREADY_CONNECTED) {
            event->kind = BenchEvent::DISCONNECTED;
            event->connection = ConnectionOf(packet, false);
            // Clients saying goodbye are expected; anything else is worth a line.
            if (id != ID_DISCONNECTION_NOTIFICATION)
                std::fprintf(stderr, "kelvor-bench: Kelvor reports message %u from %s\n", id,
                             packet->systemAddress.ToString(true));
            return true;
        }
        if (id < ID_USER_PACKET_ENUM) return false;
        event->kind = BenchEvent::MESSAGE;
        event->connection = ConnectionOf(packet, false);
        event->data = packet->data;
        event->length = packet->length;
        return event->connection >= 0;
    }

    KelPeerInterface *peer = nullptr;
    bool polling = false;
    PacketPriority priority = PRIORITY_IMMEDIATE;
    BitStream updateStream;
    Packet *held = nullptr;
    struct SlotEntry {
        uint64_t guid = KelvorGUID::UNASSIGNED_VALUE;
        int id = -1;
    };
    std::vector<SlotEntry> bySlot;
    std::unordered_map<uint64_t, int> ids;
    std::vector<AddressOrGUID> targets;
};

} // namespace

std::unique_ptr<BenchHost> MakeKelvorHost() { return std::unique_ptr<BenchHost>(new KelvorHost()); }

} // namespace KelvorBench
