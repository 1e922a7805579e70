// A process-wide object shared by reference count and also created on first
// use, so code that runs before any owner exists still finds it. The first
// reference (or use) creates it, the last reference removed deletes it, and
// whatever is left is deleted when the program ends. Every operation is safe
// on any thread.
//
// T provides static T *Create() and static void Destroy(T *).
#pragma once

#include <atomic>
#include <mutex>
#include <new>

namespace Kelvor {

template <class T>
class ReferenceCountedSingleton {
  public:
    // Constant-initialized, so it is usable from constructors of other
    // statics whatever their order.
    constexpr ReferenceCountedSingleton() = default;
    ~ReferenceCountedSingleton() {
        std::lock_guard<std::mutex> lock(Mutex());
        T::Destroy(instance.exchange(nullptr));
        referenceCount = 0;
    }
    ReferenceCountedSingleton(const ReferenceCountedSingleton &) = delete;
    ReferenceCountedSingleton &operator=(const ReferenceCountedSingleton &) = delete;

    // Null only when memory could not be had.
    T *Get() {
        T *existing = instance.load(std::memory_order_acquire);
        if (existing != nullptr) return existing;
        std::lock_guard<std::mutex> lock(Mutex());
        return CreateLocked();
    }

    void AddReference() {
        std::lock_guard<std::mutex> lock(Mutex());
        ++referenceCount;
        CreateLocked();
    }

    void RemoveReference() {
        std::lock_guard<std::mutex> lock(Mutex());
        if (referenceCount == 0) return;
        if (--referenceCount == 0) T::Destroy(instance.exchange(nullptr));
    }

  private:
    // Made on first use and never destroyed, so it outlives every static
    // that might still take or drop a reference at exit. (A std::mutex
    // member would not do: it is not constant-initialized everywhere.)
    static std::mutex &Mutex() {
        alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
        static std::mutex *mutex = new (storage) std::mutex();
        return *mutex;
    }

    T *CreateLocked() {
        T *existing = instance.load(std::memory_order_relaxed);
        if (existing == nullptr) {
            existing = T::Create();
            instance.store(existing, std::memory_order_release);
        }
        return existing;
    }

    std::atomic<T *> instance{nullptr};
    unsigned int referenceCount = 0;
};

} // namespace Kelvor
