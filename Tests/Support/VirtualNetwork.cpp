/*
 * Simulates delivery between endpoints without real sockets or waiting. Transmit decides whether a
 * datagram is lost or doubled, Schedule gives each copy its arrival time, and PopArrived hands
 * copies out, earliest first, once the caller's clock has reached them.
 */
#include "VirtualNetwork.h"

#include <algorithm>

namespace KelvorTest {

void VirtualNetwork::Block(int to, bool blocked) {
    auto it = std::find(blockedEndpoints.begin(), blockedEndpoints.end(), to);
    if (blocked && it == blockedEndpoints.end()) blockedEndpoints.push_back(to);
    if (!blocked && it != blockedEndpoints.end()) blockedEndpoints.erase(it);
}

void VirtualNetwork::Transmit(int from, int to, const char *data, int length, Kelvor::TimeUS now) {
    ++sent;
    // Every rule draws its numbers whether it applies or not, so that changing
    // one rate does not shift the decisions of the others.
    const bool lost = random.Chance(conditions.loss);
    const bool twice = random.Chance(conditions.duplicate);
    const bool blocked = std::find(blockedEndpoints.begin(), blockedEndpoints.end(), to) != blockedEndpoints.end();
    if (lost || blocked) {
        ++dropped;
        return;
    }
    Datagram datagram;
    datagram.from = from;
    datagram.to = to;
    datagram.bytes.assign(data, data + length);
    if (twice) {
        ++duplicated;
        // Each copy draws its own jitter and reordering, so the two can arrive apart. Both count
        // as delivered: one send can give sent 1, duplicated 1, delivered 2.
        Schedule(datagram, now);
    }
    Schedule(std::move(datagram), now);
}

void VirtualNetwork::Schedule(Datagram datagram, Kelvor::TimeUS now) {
    Kelvor::TimeUS delay = conditions.latency;
    const uint64_t jitter = random.Next();
    // The + 1 makes the limit itself possible: a jitter of 3 adds 0 to 3.
    if (conditions.jitter > 0) delay += jitter % (conditions.jitter + 1);
    if (random.Chance(conditions.reorder)) delay += conditions.reorderDelay;
    datagram.arrival = now + delay;
    // Numbers copies as they are scheduled, which settles the order of equal arrival times.
    datagram.order = nextOrder++;
    inFlight.push(std::move(datagram));
}

bool VirtualNetwork::PopArrived(Kelvor::TimeUS now, Datagram *out) {
    if (inFlight.empty() || inFlight.top().arrival > now) return false;
    *out = inFlight.top();
    inFlight.pop();
    ++delivered;
    return true;
}

} // namespace KelvorTest
