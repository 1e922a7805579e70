// The seven byte counters of a connection (TrafficMetric): for each, a
// running total and the sum over the last second.
//
// Each counter keeps its last second as a queue of its own, oldest push
// first, and forgets entries from the front while the front one is older
// than a second: exactly the rule of a queue of (time, value) pairs per
// counter, whatever order the times come in. What differs is the size of an
// entry: 8 bytes, a 32-bit value and the time as a 32-bit offset from a
// base, where a pair of 64-bit numbers took 16. Pushes at one time join one
// entry; a value beyond 32 bits takes several entries of that time; a time
// the base cannot express is preceded by a marker entry setting a new base.
// Nothing is rounded or dropped.
#pragma once

#include "DS_Queue.h"
#include "KelvorStatistics.h"
#include "KelvorTime.h"

#include <cstdint>

namespace Kelvor {

class TrafficMetrics {
  public:
    void Reset();

    void Push(TrafficMetric metric, TimeUS now, uint64_t value) {
        Counter &counter = counters[metric];
        counter.lastSecond += value;
        // Pushes at the time of a counter's newest entry, the common case,
        // add to that entry.
        if (counter.tailTime == now) {
            uint32_t &tail = counter.entries.PeekTail().value;
            if (value <= UINT32_MAX - tail) {
                tail += static_cast<uint32_t>(value);
                return;
            }
        }
        PushEntries(counter, now, value);
    }

    // Forgets, counter by counter, the entries at the front older than one
    // second. Returns whether any sum changed.
    bool ClearExpired(TimeUS now);

    uint64_t GetLastSecond(TrafficMetric metric) const { return counters[metric].lastSecond; }
    // Every value pushed: those still in the last second and those gone from it.
    uint64_t GetTotal(TrafficMetric metric) const { return counters[metric].lastSecond + counters[metric].expired; }

  private:
    struct Entry {
        uint32_t offset; // microseconds after the base, or BASE_MARKER
        uint32_t value;  // for a marker: the new base, in whole seconds
    };
    // Everything a push reads and writes besides the entry itself, 64 bytes.
    struct Counter {
        DataStructures::Queue<Entry> entries;
        TimeUS tailTime = NO_ENTRY; // time of the newest entry, NO_ENTRY when the tail takes no more
        TimeUS headBase = 0;        // base of the entries up to the first marker
        TimeUS tailBase = 0;        // base of the entries after the last marker
        uint64_t lastSecond = 0;
        uint64_t expired = 0; // the total is kept as what expired, so a push adds to one sum
    };
    static const uint32_t BASE_MARKER = UINT32_MAX;
    // A new base lies this far before the time that needs it, so the small
    // steps back of datagrams stamped before the update that counts them
    // stay expressible.
    static const TimeUS BASE_SLACK = 60000000;
    // No push is ever made at this time (it is past any clock's range).
    static const TimeUS NO_ENTRY = ~static_cast<TimeUS>(0);

    static void PushEntries(Counter &counter, TimeUS now, uint64_t value);
    static TimeUS BaseFor(TimeUS time);
    static bool Expressible(const Counter &counter, TimeUS time) {
        return time >= counter.tailBase && time - counter.tailBase < BASE_MARKER;
    }

    Counter counters[TRAFFIC_METRIC_COUNT];
};

} // namespace Kelvor
