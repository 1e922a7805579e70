// The time types of the library.
#pragma once

#include <cstdint>

namespace Kelvor {

typedef uint64_t Time;   // milliseconds; timestamps on the wire and most clocks
typedef uint32_t TimeMS; // milliseconds; durations given by the application
typedef uint64_t TimeUS; // microseconds; reliability-layer clocks

} // namespace Kelvor
