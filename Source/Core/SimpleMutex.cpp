#include "SimpleMutex.h"

#include "KelMemoryOverride.h"
#include "KelPlatform.h"

#include <cstdlib>

namespace Kelvor {

SimpleMutex::SimpleMutex() : mutex(Platform::MutexCreate()) {
    // A library that cannot create a mutex cannot keep its threads apart.
    if (mutex == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        std::abort();
    }
}

SimpleMutex::~SimpleMutex() { Platform::MutexDestroy(mutex); }

void SimpleMutex::Lock() { Platform::MutexLock(mutex); }

void SimpleMutex::Unlock() { Platform::MutexUnlock(mutex); }

} // namespace Kelvor
