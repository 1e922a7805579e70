// The seven byte counters of a connection (TrafficMetric): for each, a
// running total and the sum over the last second.
//
// The last second is a queue of time-stamped entries, one queue for all
// seven counters: everything pushed at one time shares one entry, so a
// datagram and the messages in it cost a single 64-byte entry, one cache
// line, where a queue per counter touched a line of each counter's storage.
// Each counter's sums are exactly those of a queue of its own.
#pragma once

#include "DS_Queue.h"
#include "KelvorStatistics.h"
#include "KelvorTime.h"

#include <cstdint>

namespace Kelvor {

class TrafficMetrics {
  public:
    void Reset() {
        for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) lastSecondSums[i] = expiredSums[i] = 0;
        entries.Clear(_FILE_AND_LINE_);
        tailTime = NO_ENTRY;
        changed = true;
    }

    void Push(TrafficMetric metric, TimeUS now, uint64_t value) {
        lastSecondSums[metric] += value;
        changed = true;
        // The tail's time is kept beside the sums: a push at the time of the
        // newest entry, the common case, touches the sums' cache line and
        // that entry, not the queue's storage to compare times.
        if (tailTime == now) {
            entries.PeekTail().values[metric] += value;
            return;
        }
        Entry entry;
        entry.time = now;
        entry.values[metric] = value;
        if (!entries.Push(entry, _FILE_AND_LINE_)) {
            // Without room to remember the value it could never expire: count
            // it as expired at once, so the total still has it.
            lastSecondSums[metric] -= value;
            expiredSums[metric] += value;
            return;
        }
        tailTime = now;
    }

    // Forgets every entry older than one second.
    void ClearExpired(TimeUS now) {
        while (!entries.IsEmpty() && entries.Peek().time + 1000000 < now) {
            const Entry expired = entries.Pop();
            for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) {
                lastSecondSums[i] -= expired.values[i];
                expiredSums[i] += expired.values[i];
            }
            changed = true;
        }
        if (entries.IsEmpty()) tailTime = NO_ENTRY;
    }

    // Whether a sum changed since the last call.
    bool TakeChanged() {
        const bool was = changed;
        changed = false;
        return was;
    }

    uint64_t GetLastSecond(TrafficMetric metric) const { return lastSecondSums[metric]; }
    // Every value pushed: those still in the last second and those gone from it.
    uint64_t GetTotal(TrafficMetric metric) const { return lastSecondSums[metric] + expiredSums[metric]; }

  private:
    struct Entry {
        TimeUS time = 0;
        uint64_t values[TRAFFIC_METRIC_COUNT] = {};
    };
    // No push is ever made at this time (it is past any clock's range), so a
    // push never joins an entry that is not there.
    static const TimeUS NO_ENTRY = ~static_cast<TimeUS>(0);

    // What every push touches, 64 bytes: the last-second sums and the time of
    // the newest entry. The totals are kept as what expired, added only at
    // expiry.
    uint64_t lastSecondSums[TRAFFIC_METRIC_COUNT] = {};
    TimeUS tailTime = NO_ENTRY; // time of the newest entry, NO_ENTRY while there is none
    DataStructures::Queue<Entry> entries;
    bool changed = true;
    uint64_t expiredSums[TRAFFIC_METRIC_COUNT] = {};
};

} // namespace Kelvor
