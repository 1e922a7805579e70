#pragma once

namespace Kelvor {

// Blocks the calling thread for that many milliseconds; 0 yields the processor.
void KelSleep(unsigned int milliseconds);

} // namespace Kelvor
