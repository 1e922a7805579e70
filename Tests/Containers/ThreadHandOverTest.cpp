// The queues shared between threads, under load: every element arrives once,
// and each producer's elements arrive in the order it sent them. Run under
// ThreadSanitizer these also check the hand-over for data races.
#include "DS_ThreadsafeAllocatingQueue.h"
#include "KelSleep.h"
#include "SingleProducerConsumer.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using DataStructures::SingleProducerConsumer;
using DataStructures::ThreadsafeAllocatingQueue;

namespace {

// The check is derived from the sequence, so a sample read before it was completely written, or
// after its slot was reused halfway, would show a mismatch.
struct Sample {
    uint32_t sequence;
    uint32_t check;
};

// Unsigned multiplication wraps by definition, and as the factor is odd, different sequences give
// different checks.
uint32_t CheckOf(uint32_t sequence) { return sequence * 2654435761u; }

TEST(SingleProducerConsumer, HandsEveryElementOverInOrder) {
    SingleProducerConsumer<Sample> queue;
    const uint32_t count = 200000;
    std::thread producer([&queue] {
        for (uint32_t i = 0; i < count; ++i) {
            // The slot must be filled between WriteLock and WriteUnlock, because the unlock is
            // what hands it to the consumer.
            Sample *slot = queue.WriteLock();
            ASSERT_NE(slot, nullptr);
            slot->sequence = i;
            slot->check = CheckOf(i);
            queue.WriteUnlock();
            if (i % 4096 == 0) std::this_thread::yield();
        }
    });

    uint32_t expected = 0;
    uint32_t spins = 0;
    std::vector<Sample *> held;
    while (expected < count) {
        // Sometimes hold several elements before releasing the oldest, so
        // the producer has to grow the ring around locked nodes.
        const size_t batch = (spins++ % 7) + 1;
        while (held.size() < batch) {
            Sample *s = queue.ReadLock();
            if (s == nullptr) break;
            held.push_back(s);
        }
        if (held.empty()) {
            std::this_thread::yield();
            continue;
        }
        // ReadUnlock releases the oldest locked sample, so the samples are checked in the order
        // they were locked. Each is read before its unlock, since the producer may reuse the slot
        // afterwards.
        for (Sample *s : held) {
            ASSERT_EQ(s->sequence, expected);
            ASSERT_EQ(s->check, CheckOf(expected));
            ++expected;
            queue.ReadUnlock();
        }
        held.clear();
    }
    producer.join();
    EXPECT_EQ(queue.ReadLock(), nullptr);
    EXPECT_EQ(queue.WriteCount(), count);
}

struct Message {
    uint32_t producer = 0;
    uint32_t sequence = 0;
    std::string text; // not trivial: construction and destruction must happen
};

TEST(ThreadsafeAllocatingQueue, SeveralProducersOneConsumerLoseNothing) {
    ThreadsafeAllocatingQueue<Message> queue;
    const uint32_t producers = 4;
    const uint32_t perProducer = 20000;
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&queue, p] {
            for (uint32_t i = 0; i < perProducer; ++i) {
                // A message passes from the producer that allocates it to the queue with Push, and
                // then to the consumer, which deallocates it after its last use.
                Message *m = queue.Allocate(_FILE_AND_LINE_);
                ASSERT_NE(m, nullptr);
                m->producer = p;
                m->sequence = i;
                m->text = std::to_string(i);
                ASSERT_TRUE(queue.Push(m, _FILE_AND_LINE_));
            }
        });
    }

    std::vector<uint32_t> next(producers, 0);
    uint32_t received = 0;
    uint32_t polls = 0;
    while (received < producers * perProducer) {
        // Both ways of popping take turns, and null from either means try again. An exact answer
        // from PopInaccurate is expected only after the producers have ended.
        Message *m = (polls++ % 2) ? queue.PopInaccurate() : queue.Pop();
        if (m == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_LT(m->producer, producers);
        ASSERT_EQ(m->sequence, next[m->producer]) << "producer " << m->producer;
        ASSERT_EQ(m->text, std::to_string(m->sequence));
        ++next[m->producer];
        ++received;
        queue.Deallocate(m, _FILE_AND_LINE_);
    }
    for (std::thread &t : threads) t.join();
    for (uint32_t p = 0; p < producers; ++p) EXPECT_EQ(next[p], perProducer);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.PopInaccurate(), nullptr);
}

TEST(ThreadsafeAllocatingQueue, ClearDestroysWhatIsStillQueued) {
    ThreadsafeAllocatingQueue<Message> queue;
    for (uint32_t i = 0; i < 100; ++i) {
        Message *m = queue.Allocate(_FILE_AND_LINE_);
        m->text.assign(100, 'x'); // a heap block a leak checker would report
        queue.Push(m, _FILE_AND_LINE_);
    }
    EXPECT_EQ(queue.Size(), 100u);
    queue.Clear(_FILE_AND_LINE_);
    EXPECT_TRUE(queue.IsEmpty());
    Message *m = queue.Allocate(_FILE_AND_LINE_);
    ASSERT_NE(m, nullptr) << "usable after Clear";
    queue.Deallocate(m, _FILE_AND_LINE_);
}

// ------------------------------------------------------------------ ThreadPool

std::atomic<int> initialised{0};
std::atomic<int> released{0};

// The address of the counter serves as recognisable per-thread data, so Square and DeinitWorker
// can check that they get what this function returned.
void *InitWorker() {
    initialised.fetch_add(1);
    return &initialised;
}
void DeinitWorker(void *data) {
    EXPECT_EQ(data, &initialised);
    released.fetch_add(1);
}

int Square(int input, bool *returnOutput, void *perThreadData) {
    EXPECT_EQ(perThreadData, &initialised);
    *returnOutput = input % 3 != 0; // results only when asked for
    return input * input;
}

TEST(ThreadPool, RunsEveryInputAndQueuesTheResultsAskedFor) {
    ThreadPool<int, int> pool;
    initialised = released = 0;
    ASSERT_TRUE(pool.StartThreads(4, 0, InitWorker, DeinitWorker));
    EXPECT_FALSE(pool.StartThreads(2, 0)) << "already running";
    // The count is exact right after the call, so StartThreads must not return before every worker
    // has been set up.
    EXPECT_EQ(initialised.load(), 4);
    const int inputs = 3000;
    // The squares of the inputs not divisible by three add up to about 6 billion, more than a
    // 32-bit int holds, though each single square still fits.
    long long expectedSum = 0;
    int expectedCount = 0;
    for (int i = 0; i < inputs; ++i) {
        ASSERT_TRUE(pool.AddInput(Square, i));
        // The same rule as in Square: 2000 of the 3000 inputs give a result.
        if (i % 3 != 0) {
            expectedSum += static_cast<long long>(i) * i;
            ++expectedCount;
        }
    }
    long long sum = 0;
    int count = 0;
    // Four workers may finish in any order, so the sum and number of the results are compared, not
    // their sequence.
    while (count < expectedCount) {
        if (!pool.HasOutputFast()) {
            Kelvor::KelSleep(0);
            continue;
        }
        // The fast check decides whether to sleep; HasOutput has to agree before GetOutput takes a
        // result.
        if (!pool.HasOutput()) continue;
        sum += pool.GetOutput();
        ++count;
    }
    EXPECT_EQ(sum, expectedSum);
    pool.StopThreads();
    EXPECT_EQ(released.load(), 4);
    EXPECT_FALSE(pool.WasStarted());
    EXPECT_FALSE(pool.HasOutput());

    // Input queued while stopped waits for the next start.
    pool.AddInput(Square, 2);
    EXPECT_TRUE(pool.HasInputFast());
    // Size and element are read under the lock so that the input queue can't change between the
    // two calls.
    pool.LockInput();
    EXPECT_EQ(pool.InputSize(), 1u);
    EXPECT_EQ(pool.GetInputAtIndex(0), 2);
    pool.UnlockInput();
    // The waiting input 2 isn't divisible by three, so the new worker must deliver its square.
    ASSERT_TRUE(pool.StartThreads(1, 0, InitWorker, DeinitWorker));
    while (!pool.HasOutput()) Kelvor::KelSleep(1);
    EXPECT_EQ(pool.GetOutput(), 4);
    pool.StopThreads();
}

} // namespace
