#include "WSAStartupSingleton.h"

#include "KelPlatform.h"

#include <mutex>

namespace {

// Peers and TCP interfaces are made and destroyed on any thread; the count
// and the start-up or clean-up it decides on change together.
std::mutex &CountMutex() {
    static std::mutex mutex;
    return mutex;
}
int refCount = 0;

} // namespace

void WSAStartupSingleton::AddRef() {
    std::lock_guard<std::mutex> hold(CountMutex());
    if (++refCount == 1) Kelvor::Platform::SocketLibraryStartup();
}

void WSAStartupSingleton::Deref() {
    std::lock_guard<std::mutex> hold(CountMutex());
    if (refCount == 0) return;
    if (refCount == 1) {
        Kelvor::Platform::SocketLibraryCleanup();
        refCount = 0;
        return;
    }
    --refCount;
}

int WSAStartupSingleton::GetRefCount() {
    std::lock_guard<std::mutex> hold(CountMutex());
    return refCount;
}
