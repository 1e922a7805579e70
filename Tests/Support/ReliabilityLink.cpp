/*
 * Drives two reliability layers against each other on a virtual clock. A layer sends through its
 * LinkSocket, which puts the datagram into the virtual network; Step takes out what has arrived,
 * gives it to the other layer, updates both and collects the released messages. Two times are
 * kept: now is the clock, and sendTime is the moment stamped on outgoing datagrams, so each entry
 * point sets it before calling a layer.
 */
#include "ReliabilityLink.h"

#include "KelMemoryOverride.h"

#include <cstring>

using namespace Kelvor;

namespace KelvorTest {

// Reports the full length even if the network drops the datagram, so the layer learns of a loss
// only through its own protocol.
int ReliabilityLink::LinkSocket::Send(KVS2_SendParameters *parameters, const char *, unsigned int) {
    if (link->onSend) link->onSend(side, parameters->data, parameters->length);
    link->network.Transmit(side, 1 - side, parameters->data, parameters->length, link->sendTime);
    return parameters->length;
}

ReliabilityLink::ReliabilityLink(const LinkConditions &conditions, int mtuSize, TimeUS start)
    : network(conditions), mtu(mtuSize), now(start), sendTime(start) {
    for (int side = 0; side < 2; ++side) {
        endpoints[side].reset(new Endpoint(this, side));
        // Each side's remote address stands for the other side: side 0 gets port 40001 and side 1
        // gets 40000. LinkSocket opens nothing, so these are only labels.
        endpoints[side]->remote = SystemAddress("127.0.0.1", static_cast<unsigned short>(40000 + (1 - side)));
        endpoints[side]->layer.Reset(true, mtu, false, start);
    }
}

ReliabilityLink::~ReliabilityLink() = default;

ReliabilityLayer &ReliabilityLink::Layer(int side) { return endpoints[side]->layer; }

std::vector<ReliabilityLink::Message> &ReliabilityLink::Received(int side) { return endpoints[side]->received; }

uint64_t ReliabilityLink::ReceivedCount(int side) const { return endpoints[side]->receivedCount; }

void ReliabilityLink::SetSequenceOrigin(uint24_t origin) {
    for (auto &endpoint : endpoints) endpoint->layer.SetSequenceOrigin(origin);
}

bool ReliabilityLink::Send(int side, const void *data, unsigned int bytes, PacketReliability reliability,
                           unsigned char channel, PacketPriority priority, uint32_t receipt) {
    return SendBits(side, data, bytes * 8, reliability, channel, priority, receipt);
}

bool ReliabilityLink::SendBits(int side, const void *data, BitSize_t bits, PacketReliability reliability,
                               unsigned char channel, PacketPriority priority, uint32_t receipt) {
    sendTime = now;
    // The true asks the layer to copy the data, so the caller keeps its buffer.
    return endpoints[side]->layer.Send(static_cast<char *>(const_cast<void *>(data)), bits, priority, reliability,
                                       channel, true, mtu, now, receipt);
}

bool ReliabilityLink::SendOwned(int side, char *block, BitSize_t bits, PacketReliability reliability,
                                unsigned char channel, PacketPriority priority, uint32_t receipt) {
    sendTime = now;
    // The false hands the block over instead of copying it, so the caller must not use or free it
    // afterwards.
    return endpoints[side]->layer.Send(block, bits, priority, reliability, channel, false, mtu, now, receipt);
}

// Goes around the virtual network, so there is no loss or delay and its counters do not change.
// Replies do pass through it, and released messages can be read at once without a Step.
void ReliabilityLink::Inject(int side, const void *data, unsigned int length) {
    Endpoint &endpoint = *endpoints[side];
    sendTime = now;
    endpoint.layer.HandleSocketReceiveFromConnectedPlayer(static_cast<const char *>(data), length, endpoint.remote,
                                                          plugins, mtu, &endpoint.socket, nullptr, now, scratch);
    Collect(side);
}

// The clock itself does not move: only sendings carry the given time, while collected messages are
// still stamped with now.
void ReliabilityLink::UpdateAt(int side, TimeUS time) {
    Endpoint &endpoint = *endpoints[side];
    sendTime = time;
    endpoint.layer.Update(&endpoint.socket, endpoint.remote, mtu, time, 0, plugins, nullptr, scratch);
    Collect(side);
}

void ReliabilityLink::Step(TimeUS tick) {
    now += tick;
    Datagram datagram;
    while (network.PopArrived(now, &datagram)) {
        Endpoint &endpoint = *endpoints[datagram.to];
        // A reply leaves when its cause arrived, not at the end of the tick. If a step ends at
        // 1010000 and a datagram arrived at 1004000, a reply with a latency of 3000 arrives at
        // 1007000 and is still delivered by this loop.
        sendTime = datagram.arrival;
        endpoint.layer.HandleSocketReceiveFromConnectedPlayer(
            datagram.bytes.data(), static_cast<unsigned int>(datagram.bytes.size()), endpoint.remote, plugins, mtu,
            &endpoint.socket, nullptr, datagram.arrival, scratch);
    }
    sendTime = now;
    for (int side = A; side <= B; ++side) {
        if (beforeUpdate) beforeUpdate(side);
        Endpoint &endpoint = *endpoints[side];
        endpoint.layer.Update(&endpoint.socket, endpoint.remote, mtu, now, 0, plugins, nullptr, scratch);
    }
    Collect(A);
    Collect(B);
}

bool ReliabilityLink::RunUntil(const std::function<bool()> &done, TimeUS limit, TimeUS tick) {
    const TimeUS end = now + limit;
    // The condition is tested before the limit, so it also counts when it comes true on the last
    // step. Steps are whole: a limit of 25000 with a tick of 10000 ends after 30000. The tick must
    // be above zero, or the clock would never reach the end.
    while (!done()) {
        if (now >= end) return false;
        Step(tick);
    }
    return true;
}

void ReliabilityLink::RunFor(TimeUS duration, TimeUS tick) {
    const TimeUS end = now + duration;
    while (now < end) Step(tick);
}

// Empties the layer until Receive gives 0 bits. Each block belongs to this method from then on and
// is freed on both paths.
void ReliabilityLink::Collect(int side) {
    Endpoint &endpoint = *endpoints[side];
    unsigned char *data = nullptr;
    bool local = false;
    for (BitSize_t bits; (bits = endpoint.layer.Receive(&data, &local)) > 0;) {
        ++endpoint.receivedCount;
        if (!keepMessages) {
            kelFree_Ex(data, _FILE_AND_LINE_);
            continue;
        }
        Message message;
        message.bits = bits;
        // Rounds up to whole bytes: 13 bits take 2.
        message.bytes.assign(data, data + (bits + 7) / 8);
        message.generatedLocally = local;
        message.time = now;
        endpoint.received.push_back(std::move(message));
        kelFree_Ex(data, _FILE_AND_LINE_);
    }
}

} // namespace KelvorTest
