/*
 * Passes thread starting, joining and the default priority on to Platform, and turns its success
 * flag into 0 or 1.
 */
#include "KelThread.h"

#include "KelPlatform.h"

namespace Kelvor {

int KelThread::Create(KelThreadFunction startFunction, void *argument, int priority) {
    return Platform::StartThread(startFunction, argument, priority, false, nullptr) ? 0 : 1;
}

int KelThread::CreateJoinable(KelThreadFunction startFunction, void *argument, int priority, Handle *handle) {
    // Null from the start, so *handle is null if a failed start stores nothing here.
    Platform::Thread *thread = nullptr;
    const bool started = Platform::StartThread(startFunction, argument, priority, true, &thread);
    *handle = reinterpret_cast<Handle>(thread);
    return started ? 0 : 1;
}

void KelThread::Join(Handle handle) { Platform::JoinThread(reinterpret_cast<Platform::Thread *>(handle)); }

int KelThread::NormalPriority() { return Platform::NormalThreadPriority(); }

} // namespace Kelvor
