#include "EpochTimeToString.h"

#include "SimpleMutex.h"

#include <ctime>

namespace Kelvor {

namespace {

const int RING_SIZE = 4;
const int BUFFER_BYTES = 64;

thread_local char ring[RING_SIZE][BUFFER_BYTES];
thread_local int lastUsed = 0;

// localtime returns a static record on some C runtimes; our own callers at
// least do not race on it.
SimpleMutex &LocalTimeMutex() {
    static SimpleMutex mutex;
    return mutex;
}

} // namespace

char *EpochTimeToString(int64_t seconds) {
    lastUsed = (lastUsed + 1) % RING_SIZE;
    char *text = ring[lastUsed];
    text[0] = 0;
    const std::time_t t = static_cast<std::time_t>(seconds);
    SimpleMutexLock lock(LocalTimeMutex());
    const std::tm *local = std::localtime(&t);
    if (local == nullptr) return text;
    // "%c" is the caller's wish: the locale's full date and time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    if (std::strftime(text, BUFFER_BYTES, "%c.", local) == 0) text[0] = 0;
#pragma GCC diagnostic pop
    return text;
}

} // namespace Kelvor
