// The copy of a connection's statistics that other threads read while the
// thread running the connection goes on changing its own.
//
// One writer, any number of readers, no lock: a sequence number, odd while
// the copy is being written, and the copy itself as atomic words. A reader
// that overlapped a write sees the number move and reads again, so it only
// ever returns a copy published whole. Publishing costs the writer the
// stores of the copy and no lock or wake-up.
#pragma once

#include "KelSleep.h"
#include "KelvorStatistics.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Kelvor {

class PublishedStatistics {
  public:
    PublishedStatistics() {
        KelvorStatistics empty;
        std::memset(&empty, 0, sizeof(empty));
        Publish(empty);
    }

    // Only ever called by one thread at a time.
    void Publish(const KelvorStatistics &statistics) {
        uint64_t words[WORD_COUNT];
        std::memcpy(words, &statistics, sizeof(statistics));
        const uint32_t start = sequence.load(std::memory_order_relaxed);
        sequence.store(start + 1, std::memory_order_relaxed);
        // Release stores: none is seen before the odd number above.
        for (unsigned int i = 0; i < WORD_COUNT; ++i) copy[i].store(words[i], std::memory_order_release);
        sequence.store(start + 2, std::memory_order_release);
    }

    void Read(KelvorStatistics *out) const {
        uint64_t words[WORD_COUNT];
        for (unsigned int attempt = 0;; ++attempt) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            if ((before & 1) == 0) {
                // Acquire loads: a word of a newer copy makes the second look
                // at the number see that copy's odd number or later.
                for (unsigned int i = 0; i < WORD_COUNT; ++i) words[i] = copy[i].load(std::memory_order_acquire);
                if (sequence.load(std::memory_order_relaxed) == before) break;
            }
            // The writer was preempted mid-copy: let it finish.
            if (attempt >= 64) KelSleep(0);
        }
        std::memcpy(out, words, sizeof(*out));
    }

  private:
    static_assert(sizeof(KelvorStatistics) % sizeof(uint64_t) == 0, "the copy is kept in whole words");
    static constexpr unsigned int WORD_COUNT = sizeof(KelvorStatistics) / sizeof(uint64_t);

    std::atomic<uint32_t> sequence{0};
    std::atomic<uint64_t> copy[WORD_COUNT];
};

} // namespace Kelvor
