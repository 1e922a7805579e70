// Two reliability layers joined by a VirtualNetwork on a virtual clock: what
// one side's layer sends, the other side's layer receives, after the
// network's seeded loss, duplication, reordering and delay. Each Step
// delivers what has arrived, runs one update on both sides and collects the
// messages they released, so a whole connection runs deterministically and
// far faster than real time.
#pragma once

#include "BitStream.h"
#include "DS_List.h"
#include "KelvorSocket2.h"
#include "ReliabilityLayer.h"
#include "VirtualNetwork.h"

#include <functional>
#include <memory>
#include <vector>

namespace KelvorTest {

class ReliabilityLink {
  public:
    static constexpr int A = 0;
    static constexpr int B = 1;
    static constexpr Kelvor::TimeUS DEFAULT_TICK = 10000;

    struct Message {
        std::vector<unsigned char> bytes;
        Kelvor::BitSize_t bits = 0;
        bool generatedLocally = false;
        Kelvor::TimeUS time = 0; // when the layer released it
    };

    // Both layers are reset for a new connection at start (microseconds).
    explicit ReliabilityLink(const LinkConditions &conditions, int mtuSize = 1492, Kelvor::TimeUS start = 1000000);
    ~ReliabilityLink();
    ReliabilityLink(const ReliabilityLink &) = delete;
    ReliabilityLink &operator=(const ReliabilityLink &) = delete;

    Kelvor::ReliabilityLayer &Layer(int side);
    VirtualNetwork &Network() { return network; }
    Kelvor::TimeUS Now() const { return now; }
    int MTU() const { return mtu; }
    // Starts every 24-bit counter of both layers at origin.
    void SetSequenceOrigin(Kelvor::uint24_t origin);

    // Queues a copy of the bytes on one side's layer.
    bool Send(int side, const void *data, unsigned int bytes, PacketReliability reliability,
              unsigned char channel = 0, PacketPriority priority = PRIORITY_HIGH, uint32_t receipt = 0);
    bool SendBits(int side, const void *data, Kelvor::BitSize_t bits, PacketReliability reliability,
                  unsigned char channel = 0, PacketPriority priority = PRIORITY_HIGH, uint32_t receipt = 0);
    // Hands the layer a block from kelMalloc_Ex without copying.
    bool SendOwned(int side, char *block, Kelvor::BitSize_t bits, PacketReliability reliability,
                   unsigned char channel = 0, PacketPriority priority = PRIORITY_HIGH, uint32_t receipt = 0);

    // Advances the clock by tick: delivers the datagrams that arrived, updates
    // both layers and collects what they released.
    void Step(Kelvor::TimeUS tick = DEFAULT_TICK);
    // Steps until done() holds (true) or limit virtual microseconds passed (false).
    bool RunUntil(const std::function<bool()> &done, Kelvor::TimeUS limit, Kelvor::TimeUS tick = DEFAULT_TICK);
    void RunFor(Kelvor::TimeUS duration, Kelvor::TimeUS tick = DEFAULT_TICK);

    // Runs one update of one side's layer at the given time (no delivery).
    void UpdateAt(int side, Kelvor::TimeUS time);

    // Gives a datagram to one side's layer as if the other side had sent it.
    void Inject(int side, const void *data, unsigned int length);
    void Inject(int side, const std::vector<char> &datagram) {
        Inject(side, datagram.data(), static_cast<unsigned int>(datagram.size()));
    }

    // Messages released by a side's layer, in order.
    std::vector<Message> &Received(int side);
    // How many messages a side's layer released in all.
    uint64_t ReceivedCount(int side) const;
    // With false, released messages are counted and freed but not kept
    // (benchmarks measure the layers, not the keeping).
    void KeepMessages(bool keep) { keepMessages = keep; }
    // Called with every datagram a side's layer sends, before the network sees it.
    std::function<void(int side, const char *data, int length)> onSend;
    // Called in Step just before a side's update, after the arrivals.
    std::function<void(int side)> beforeUpdate;

  private:
    class LinkSocket : public Kelvor::KelvorSocket2 {
      public:
        LinkSocket(ReliabilityLink *owner, int endpoint) : link(owner), side(endpoint) {}
        int Send(Kelvor::KVS2_SendParameters *parameters, const char *file, unsigned int line) override;

      private:
        ReliabilityLink *link;
        int side;
    };
    struct Endpoint {
        Endpoint(ReliabilityLink *link, int side) : socket(link, side) {}
        Kelvor::ReliabilityLayer layer;
        LinkSocket socket;
        Kelvor::SystemAddress remote;
        std::vector<Message> received;
        uint64_t receivedCount = 0;
    };

    void Collect(int side);

    VirtualNetwork network;
    int mtu;
    Kelvor::TimeUS now;
    Kelvor::TimeUS sendTime; // the time of the call that is sending
    bool keepMessages = true;
    std::unique_ptr<Endpoint> endpoints[2];
    Kelvor::BitStream scratch;
    DataStructures::List<Kelvor::ReliabilityLayerObserver *> plugins;
};

} // namespace KelvorTest
