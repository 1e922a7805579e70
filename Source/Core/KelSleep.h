#pragma once

#include "KelvorExport.h"

namespace Kelvor {

// Blocks the calling thread for that many milliseconds; 0 yields the processor.
KELVOR_API void KelSleep(unsigned int milliseconds);

} // namespace Kelvor
