// The process-wide reference count of socket-library users. The first
// reference starts the platform's socket library, the last one shuts it down.
#pragma once

#include "KelvorExport.h"

class KELVOR_API WSAStartupSingleton {
  public:
    static void AddRef();
    static void Deref();
    static int GetRefCount();
};
