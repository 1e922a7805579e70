// A recursive mutex: the thread that holds it may lock it again; every Lock
// is paired with one Unlock.
#pragma once

#include "KelvorExport.h"

namespace Kelvor {

namespace Platform {
struct Mutex;
}

class KELVOR_API SimpleMutex {
  public:
    SimpleMutex();
    ~SimpleMutex();
    SimpleMutex(const SimpleMutex &) = delete;
    SimpleMutex &operator=(const SimpleMutex &) = delete;

    void Lock();
    void Unlock();

  private:
    Platform::Mutex *mutex;
};

// Holds a SimpleMutex for the lifetime of a scope.
class KELVOR_API SimpleMutexLock {
  public:
    explicit SimpleMutexLock(SimpleMutex &m) : mutex(m) { mutex.Lock(); }
    ~SimpleMutexLock() { mutex.Unlock(); }
    SimpleMutexLock(const SimpleMutexLock &) = delete;
    SimpleMutexLock &operator=(const SimpleMutexLock &) = delete;

  private:
    SimpleMutex &mutex;
};

} // namespace Kelvor
