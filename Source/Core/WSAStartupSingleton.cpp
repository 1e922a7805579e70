#include "WSAStartupSingleton.h"

#include "KelPlatform.h"

namespace {
int refCount = 0;
}

void WSAStartupSingleton::AddRef() {
    if (++refCount == 1) Kelvor::Platform::SocketLibraryStartup();
}

void WSAStartupSingleton::Deref() {
    if (refCount == 0) return;
    if (refCount == 1) {
        Kelvor::Platform::SocketLibraryCleanup();
        refCount = 0;
        return;
    }
    --refCount;
}

int WSAStartupSingleton::GetRefCount() { return refCount; }
