// A byte counter that knows its running total and its sum over the last
// second. Values pushed at the same time share one entry, so a burst of
// messages in one update costs one entry, not one per message.
#pragma once

#include "DS_Queue.h"
#include "KelvorTime.h"

#include <cstdint>

namespace Kelvor {

struct TimeAndValue2 {
    TimeUS time = 0;
    uint64_t value = 0;
};

class BPSTracker {
  public:
    void Reset() {
        total = 0;
        lastSecondSum = 0;
        entries.Clear(_FILE_AND_LINE_);
    }

    void Push1(TimeUS now, uint64_t value) {
        total += value;
        lastSecondSum += value;
        // The tail's time is kept here as well: comparing with it then costs
        // no visit to the queue's storage, which is cold between updates.
        if (!entries.IsEmpty() && tailTime == now) {
            entries.PeekTail().value += value;
            return;
        }
        TimeAndValue2 entry;
        entry.time = now;
        entry.value = value;
        if (!entries.Push(entry, _FILE_AND_LINE_)) {
            // Without room to remember the entry it can never expire: keep
            // the last-second sum honest instead.
            lastSecondSum -= value;
            return;
        }
        tailTime = now;
    }

    // Forgets every entry older than one second.
    void ClearExpired1(TimeUS now) {
        while (!entries.IsEmpty() && entries.Peek().time + 1000000 < now) lastSecondSum -= entries.Pop().value;
    }

    uint64_t GetBPS1(TimeUS) const { return lastSecondSum; }
    uint64_t GetBPS1Threadsafe(TimeUS) const { return lastSecondSum; }
    uint64_t GetTotal1() const { return total; }

  private:
    uint64_t total = 0;
    uint64_t lastSecondSum = 0;
    TimeUS tailTime = 0; // time of the newest entry while there is one
    DataStructures::Queue<TimeAndValue2> entries;
};

} // namespace Kelvor
