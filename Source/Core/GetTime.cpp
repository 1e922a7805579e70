/*
 * Reads the platform's monotonic microsecond clock, divides it for coarser units, and orders times
 * by their wrapped unsigned difference.
 */
#include "GetTime.h"

#include "KelPlatform.h"

namespace Kelvor {

TimeUS GetTimeUS() { return Platform::MonotonicMicroseconds(); }
Time GetTime() { return GetTimeUS() / 1000; }
TimeMS GetTimeMS() { return static_cast<TimeMS>(GetTimeUS() / 1000); }

bool LessThan(Time a, Time b) {
    const Time half = (static_cast<Time>(1) << 63) - 1;
    // With a = 2^64 - 1 and b = 1, b - a wraps to 2, so a is before b.
    return a != b && b - a < half;
}

bool GreaterThan(Time a, Time b) {
    const Time half = (static_cast<Time>(1) << 63) - 1;
    return a != b && b - a > half;
}

bool LessThanMS(TimeMS a, TimeMS b) { return a != b && static_cast<TimeMS>(b - a) < 0x80000000u; }
bool GreaterThanMS(TimeMS a, TimeMS b) { return LessThanMS(b, a); }

} // namespace Kelvor
