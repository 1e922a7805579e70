#pragma once

#include "KelvorExport.h"

#include <cstdint>

namespace Kelvor {

// Seconds since the epoch as local time in the locale's format ("%c."),
// in the next of 4 buffers of 64 bytes that belong to the calling thread; a
// result stays valid for that thread's next 3 calls. A time the C runtime
// cannot convert gives the empty string.
KELVOR_API char *EpochTimeToString(int64_t seconds);

} // namespace Kelvor
