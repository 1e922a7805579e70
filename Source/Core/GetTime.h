// The library's clock: a monotonic microsecond counter with an arbitrary
// origin, and comparisons of times that may wrap.
#pragma once

#include "KelvorExport.h"

#include "KelvorTime.h"

namespace Kelvor {

KELVOR_API TimeUS GetTimeUS();
KELVOR_API Time GetTime();     // GetTimeUS() / 1000
KELVOR_API TimeMS GetTimeMS(); // GetTimeUS() / 1000, truncated to 32 bits

// Wrap-aware order of 64-bit times: a is before b when b - a, taken modulo
// 2^64, is below 2^63 - 1.
KELVOR_API bool LessThan(Time a, Time b);
KELVOR_API bool GreaterThan(Time a, Time b);
// now has reached time, in the same order (inline for per-datagram paths).
inline bool TimeHasCome(TimeUS now, TimeUS time) {
    return static_cast<uint64_t>(now - time) < 0x7FFFFFFFFFFFFFFFull;
}
// The earlier of two times, in the same order.
inline TimeUS EarlierTime(TimeUS a, TimeUS b) { return TimeHasCome(a, b) ? b : a; }

// The same for 32-bit millisecond times, which wrap after 49.7 days (the
// Linux clock starts at boot): a is before b when b - a, modulo 2^32, is
// below 2^31.
KELVOR_API bool LessThanMS(TimeMS a, TimeMS b);
KELVOR_API bool GreaterThanMS(TimeMS a, TimeMS b);
// Milliseconds from then to now, modulo 2^32 (always the elapsed time as long
// as less than 49.7 days passed).
inline TimeMS ElapsedMS(TimeMS now, TimeMS then) { return static_cast<TimeMS>(now - then); }

} // namespace Kelvor
