/*
 * Hands the wait to the platform layer's millisecond sleep unchanged.
 */
#include "KelSleep.h"

#include "KelPlatform.h"

namespace Kelvor {

void KelSleep(unsigned int milliseconds) { Platform::SleepMilliseconds(milliseconds); }

} // namespace Kelvor
