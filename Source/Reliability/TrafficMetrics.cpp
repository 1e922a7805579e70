#include "TrafficMetrics.h"

namespace Kelvor {

void TrafficMetrics::Reset() {
    for (Counter &counter : counters) {
        counter.entries.Clear(_FILE_AND_LINE_);
        counter.tailTime = NO_ENTRY;
        counter.headBase = counter.tailBase = 0;
        counter.lastSecond = counter.expired = 0;
    }
}

// Whole seconds, so that a marker's 32 bits hold it (for 136 years).
TimeUS TrafficMetrics::BaseFor(TimeUS time) {
    const TimeUS base = time > BASE_SLACK ? time - BASE_SLACK : 0;
    return base - base % 1000000;
}

namespace {
const int FIRST_ENTRY_PLACES = 4;
}

void TrafficMetrics::PushEntries(Counter &counter, TimeUS now, uint64_t value) {
    // Without room to remember a value it could never expire: what is not
    // stored counts as expired at once, so the total still has it.
    auto drop = [&counter](uint64_t left) {
        counter.lastSecond -= left;
        counter.expired += left;
    };
    // An idle connection pushes a few entries a second: its first ring is
    // small, and a busy connection's doubles as it fills.
    if (counter.entries.AllocationSize() == 0) counter.entries.ClearAndForceAllocation(FIRST_ENTRY_PLACES, _FILE_AND_LINE_);
    if (counter.entries.IsEmpty()) {
        counter.headBase = counter.tailBase = BaseFor(now);
    } else if (!Expressible(counter, now)) {
        const TimeUS base = BaseFor(now);
        Entry marker;
        marker.offset = BASE_MARKER;
        marker.value = static_cast<uint32_t>(base / 1000000);
        counter.tailTime = NO_ENTRY; // the tail is the marker, which nothing may join
        if (!counter.entries.Push(marker, _FILE_AND_LINE_)) return drop(value);
        counter.tailBase = base;
    }
    // A value beyond 32 bits takes several entries of the same time; they
    // leave together, as one entry of that value would.
    do {
        Entry entry;
        entry.offset = static_cast<uint32_t>(now - counter.tailBase);
        entry.value = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
        if (!counter.entries.Push(entry, _FILE_AND_LINE_)) return drop(value);
        counter.tailTime = now;
        value -= entry.value;
    } while (value > 0);
}

bool TrafficMetrics::ClearExpired(TimeUS now) {
    bool changed = false;
    for (Counter &counter : counters) {
        while (!counter.entries.IsEmpty()) {
            const Entry &front = counter.entries.Peek();
            if (front.offset == BASE_MARKER) {
                counter.headBase = static_cast<TimeUS>(front.value) * 1000000;
                counter.entries.Pop();
                continue;
            }
            if (counter.headBase + front.offset + 1000000 >= now) break;
            counter.lastSecond -= front.value;
            counter.expired += front.value;
            counter.entries.Pop();
            changed = true;
        }
        if (counter.entries.IsEmpty()) counter.tailTime = NO_ENTRY;
    }
    return changed;
}

} // namespace Kelvor
