// A lock-free hand-over between exactly one producer thread and one consumer
// thread: a ring of nodes that grows when the producer catches up with the
// consumer. The producer fills a node between WriteLock and WriteUnlock; the
// consumer reads it between ReadLock and ReadUnlock.
//
// The ready-to-read flag of a node is the hand-over: the producer sets it
// (release) only after the element is filled, the consumer tests it (acquire)
// before reading the element and clears it (release) only when done with it.
#pragma once

#include "KelMemoryOverride.h"

#include <atomic>

namespace DataStructures {

template <class SingleProducerConsumerType>
class SingleProducerConsumer {
    struct DataPlusPtr {
        SingleProducerConsumerType object{};
        std::atomic<bool> readyToRead{false};
        DataPlusPtr *next = nullptr;
    };

  public:
    SingleProducerConsumer() {
        DataPlusPtr *first = Kelvor::KelNew<DataPlusPtr>(_FILE_AND_LINE_);
        if (first == nullptr) return;
        first->next = first;
        DataPlusPtr *last = first;
        for (int i = 1; i < INITIAL_NODES; ++i) {
            DataPlusPtr *node = Kelvor::KelNew<DataPlusPtr>(_FILE_AND_LINE_);
            if (node == nullptr) break;
            node->next = first;
            last->next = node;
            last = node;
        }
        readAheadPointer = writeAheadPointer = first;
        readPointer.store(first, std::memory_order_relaxed);
        writePointer.store(first, std::memory_order_relaxed);
    }

    // Frees the nodes (not what their elements point to). No thread may use
    // the queue any more.
    ~SingleProducerConsumer() {
        DataPlusPtr *start = readPointer.load(std::memory_order_acquire);
        if (start == nullptr) return;
        DataPlusPtr *node = start->next;
        while (node != start) {
            DataPlusPtr *next = node->next;
            Kelvor::KelDelete(node, _FILE_AND_LINE_);
            node = next;
        }
        Kelvor::KelDelete(start, _FILE_AND_LINE_);
    }

    SingleProducerConsumer(const SingleProducerConsumer &) = delete;
    SingleProducerConsumer &operator=(const SingleProducerConsumer &) = delete;

    // Producer: the element to fill next, or null when memory could not be
    // had. The ring grows when the next node is still the consumer's.
    SingleProducerConsumerType *WriteLock() {
        if (writeAheadPointer == nullptr) return nullptr;
        DataPlusPtr *following = writeAheadPointer->next;
        if (following == readPointer.load(std::memory_order_acquire) ||
            following->readyToRead.load(std::memory_order_acquire)) {
            DataPlusPtr *fresh = Kelvor::KelNew<DataPlusPtr>(_FILE_AND_LINE_);
            if (fresh == nullptr) return nullptr;
            fresh->next = following;
            writeAheadPointer->next = fresh;
        }
        DataPlusPtr *locked = writeAheadPointer;
        writeAheadPointer = writeAheadPointer->next;
        return &locked->object;
    }

    // Producer: the oldest locked element is filled; hand it over.
    void WriteUnlock() {
        DataPlusPtr *written = writePointer.load(std::memory_order_relaxed);
        DataPlusPtr *following = written->next;
        written->readyToRead.store(true, std::memory_order_release);
        writePointer.store(following, std::memory_order_release);
        writeCount.fetch_add(1, std::memory_order_relaxed);
    }

    // Consumer: the next filled element, or null when none is ready.
    SingleProducerConsumerType *ReadLock() {
        if (readAheadPointer == nullptr || readAheadPointer == writePointer.load(std::memory_order_acquire) ||
            !readAheadPointer->readyToRead.load(std::memory_order_acquire))
            return nullptr;
        DataPlusPtr *locked = readAheadPointer;
        readAheadPointer = readAheadPointer->next;
        return &locked->object;
    }

    // Consumer: done with the element of the oldest read-locked node, which
    // the producer may now reuse.
    void ReadUnlock() {
        DataPlusPtr *done = readPointer.load(std::memory_order_relaxed);
        DataPlusPtr *following = done->next;
        done->readyToRead.store(false, std::memory_order_release);
        readPointer.store(following, std::memory_order_release);
    }

    // Elements handed over so far.
    unsigned int WriteCount() const { return writeCount.load(std::memory_order_relaxed); }

  private:
    static const int INITIAL_NODES = 8;

    // Consumer only.
    DataPlusPtr *readAheadPointer = nullptr;
    // Producer only.
    DataPlusPtr *writeAheadPointer = nullptr;
    // Written by one side, read by the other.
    std::atomic<DataPlusPtr *> readPointer{nullptr};
    std::atomic<DataPlusPtr *> writePointer{nullptr};
    std::atomic<unsigned int> writeCount{0};
};

} // namespace DataStructures
