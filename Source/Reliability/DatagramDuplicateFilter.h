// Remembers which of the last 4096 data datagram numbers (counting back from
// the latest) have arrived, so a datagram the network delivered twice is
// recognised. Reliable messages carry numbers of their own and sequenced
// ones indices, but a plain unreliable message has nothing else that could
// keep it from being delivered twice.
#pragma once

#include "CCKelvorSlidingWindow.h"

#include <cstdint>
#include <cstring>

namespace Kelvor {

class DatagramDuplicateFilter {
  public:
    static constexpr uint32_t WINDOW = 4096;

    enum Verdict {
        FIRST_ARRIVAL,
        REPEATED, // arrived before
        TOO_OLD   // further back than the window: unknown
    };

    DatagramDuplicateFilter() { Reset(); }

    void Reset() {
        anySeen = false;
        latest = 0;
        std::memset(seen, 0, sizeof(seen));
    }

    Verdict Check(DatagramSequenceNumberType number) {
        const uint32_t n = number;
        if (!anySeen) {
            anySeen = true;
            latest = n;
            Mark(n);
            return FIRST_ARRIVAL;
        }
        const uint32_t ahead = (n - latest) & uint24_t::MASK;
        if (ahead == 0) return REPEATED;
        if (ahead <= 0x7FFFFF) {
            // Later than anything so far: forget what falls out of the window.
            if (ahead >= WINDOW) {
                std::memset(seen, 0, sizeof(seen));
            } else {
                for (uint32_t k = 1; k <= ahead; ++k) Clear((latest + k) & uint24_t::MASK);
            }
            latest = n;
            Mark(n);
            return FIRST_ARRIVAL;
        }
        const uint32_t behind = (latest - n) & uint24_t::MASK;
        if (behind >= WINDOW) return TOO_OLD;
        if (IsMarked(n)) return REPEATED;
        Mark(n);
        return FIRST_ARRIVAL;
    }

  private:
    void Mark(uint32_t n) { seen[(n % WINDOW) / 64] |= 1ull << (n % 64); }
    void Clear(uint32_t n) { seen[(n % WINDOW) / 64] &= ~(1ull << (n % 64)); }
    bool IsMarked(uint32_t n) const { return (seen[(n % WINDOW) / 64] >> (n % 64)) & 1; }

    bool anySeen;
    uint32_t latest;
    uint64_t seen[WINDOW / 64];
};

} // namespace Kelvor
