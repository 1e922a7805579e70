// A hand-over queue between threads that also allocates the structures it
// carries: a MemoryPool of them under one mutex and a Queue of pointers under
// another. Neither lock is ever held while the other is taken.
#pragma once

#include "DS_MemoryPool.h"
#include "DS_Queue.h"
#include "SimpleMutex.h"

#include <atomic>
#include <new>

namespace DataStructures {

template <class structureType>
class ThreadsafeAllocatingQueue {
  public:
    ThreadsafeAllocatingQueue() = default;
    ~ThreadsafeAllocatingQueue() { Clear(_FILE_AND_LINE_); }
    ThreadsafeAllocatingQueue(const ThreadsafeAllocatingQueue &) = delete;
    ThreadsafeAllocatingQueue &operator=(const ThreadsafeAllocatingQueue &) = delete;

    // A default-constructed structure from the pool, or null when memory
    // could not be had.
    structureType *Allocate(const char *file, unsigned int line) {
        structureType *block;
        {
            Kelvor::SimpleMutexLock lock(memoryPoolMutex);
            block = memoryPool.Allocate(file, line);
        }
        if (block == nullptr) return nullptr;
        return new (block) structureType;
    }

    // Destroys the structure and gives its block back to the pool.
    void Deallocate(structureType *s, const char *file, unsigned int line) {
        if (s == nullptr) return;
        s->~structureType();
        Kelvor::SimpleMutexLock lock(memoryPoolMutex);
        memoryPool.Release(s, file, line);
    }

    // Appends; false when the queue could not grow.
    bool Push(structureType *s, const char *file, unsigned int line) {
        Kelvor::SimpleMutexLock lock(queueMutex);
        if (!queue.Push(s, file, line)) return false;
        queuedCount.store(queue.Size(), std::memory_order_release);
        return true;
    }

    // The oldest pointer, removed; null when empty.
    structureType *Pop() {
        Kelvor::SimpleMutexLock lock(queueMutex);
        return PopLocked();
    }

    // As Pop, but an empty queue is answered from a counter without taking
    // the lock: cheap for a consumer that polls a mostly empty queue.
    structureType *PopInaccurate() {
        if (queuedCount.load(std::memory_order_acquire) == 0) return nullptr;
        return Pop();
    }

    bool IsEmpty() {
        Kelvor::SimpleMutexLock lock(queueMutex);
        return queue.IsEmpty();
    }

    unsigned int Size() {
        Kelvor::SimpleMutexLock lock(queueMutex);
        return queue.Size();
    }

    // Destroys every queued structure and frees the pool. Structures handed
    // out and not queued become invalid: only call it when no other thread
    // uses the queue.
    void Clear(const char *file, unsigned int line) {
        for (structureType *s = Pop(); s != nullptr; s = Pop()) Deallocate(s, file, line);
        {
            Kelvor::SimpleMutexLock lock(queueMutex);
            queue.Clear(file, line);
        }
        Kelvor::SimpleMutexLock lock(memoryPoolMutex);
        memoryPool.Clear(file, line);
    }

    void SetPageSize(int size) {
        Kelvor::SimpleMutexLock lock(memoryPoolMutex);
        memoryPool.SetPageSize(size);
    }

  private:
    structureType *PopLocked() {
        if (queue.IsEmpty()) return nullptr;
        structureType *s = queue.Pop();
        queuedCount.store(queue.Size(), std::memory_order_release);
        return s;
    }

    Kelvor::SimpleMutex memoryPoolMutex;
    MemoryPool<structureType> memoryPool;
    Kelvor::SimpleMutex queueMutex;
    Queue<structureType *> queue;
    std::atomic<unsigned int> queuedCount{0};
};

} // namespace DataStructures
