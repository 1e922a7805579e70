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
        for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) totals[i] = lastSecondSums[i] = 0;
        entries.Clear(_FILE_AND_LINE_);
        changed = true;
    }

    void Push(TrafficMetric metric, TimeUS now, uint64_t value) {
        totals[metric] += value;
        lastSecondSums[metric] += value;
        changed = true;
        // The tail's time is kept here as well: comparing with it then costs
        // no visit to the queue's storage, which is cold between updates.
        if (!entries.IsEmpty() && tailTime == now) {
            entries.PeekTail().values[metric] += value;
            return;
        }
        Entry entry;
        entry.time = now;
        entry.values[metric] = value;
        if (!entries.Push(entry, _FILE_AND_LINE_)) {
            // Without room to remember the value it could never expire: keep
            // the last-second sum honest instead.
            lastSecondSums[metric] -= value;
            return;
        }
        tailTime = now;
    }

    // Forgets every entry older than one second.
    void ClearExpired(TimeUS now) {
        while (!entries.IsEmpty() && entries.Peek().time + 1000000 < now) {
            const Entry expired = entries.Pop();
            for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) lastSecondSums[i] -= expired.values[i];
            changed = true;
        }
    }

    // Whether a sum changed since the last call.
    bool TakeChanged() {
        const bool was = changed;
        changed = false;
        return was;
    }

    uint64_t GetLastSecond(TrafficMetric metric) const { return lastSecondSums[metric]; }
    uint64_t GetTotal(TrafficMetric metric) const { return totals[metric]; }

  private:
    struct Entry {
        TimeUS time = 0;
        uint64_t values[TRAFFIC_METRIC_COUNT] = {};
    };

    uint64_t totals[TRAFFIC_METRIC_COUNT] = {};
    uint64_t lastSecondSums[TRAFFIC_METRIC_COUNT] = {};
    TimeUS tailTime = 0; // time of the newest entry while there is one
    bool changed = true;
    DataStructures::Queue<Entry> entries;
};

} // namespace Kelvor
