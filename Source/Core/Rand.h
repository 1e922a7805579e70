// The Mersenne Twister (MT19937) pseudo-random generator. Its sequence is
// fixed exactly, so two systems seeded alike draw the same numbers.
//
// The free functions share one process-wide state and are not thread-safe;
// KelvorRandom carries its own state.
#pragma once

#include "KelvorExport.h"

#include <cstdint>

namespace Kelvor {

// Seeds the process-wide generator. An even seed behaves like the next odd one.
KELVOR_API void seedMT(uint32_t seed);
// Regenerates the whole state and returns the next value; a generator that
// was never seeded seeds itself with 4357 first.
KELVOR_API uint32_t reloadMT();
KELVOR_API uint32_t randomMT();
// randomMT() / 2^32, as a float.
KELVOR_API float frandomMT();
// Fills bytes with random values, least significant byte of each value first.
// Draws bytes / 4 + 1 values: the last one supplies the bytes % 4 tail, and is
// drawn even when there is no tail.
KELVOR_API void fillBufferMT(void *buffer, unsigned int bytes);

// The generator state: 624 words, the cursor to the next word, the count of
// words left (-1 before the first seeding), and whether it was ever seeded
// (the count alone cannot tell once it reaches -1 again).
struct MersenneTwisterState {
    static const int WORDS = 624;
    uint32_t word[WORDS];
    int next;
    int left;
    bool seeded;
};

// The same generator with a state of its own.
class KELVOR_API KelvorRandom {
  public:
    KelvorRandom();

    static KelvorRandom *GetInstance();
    static void DestroyInstance(KelvorRandom *instance);

    // Seeds this generator and logs the seed ("%i\n"; on standard output
    // unless a log handler is set, see LogHandler.h).
    void SeedMT(uint32_t seed);
    uint32_t ReloadMT();
    uint32_t RandomMT();
    float FrandomMT();
    void FillBufferMT(void *buffer, unsigned int bytes);

  private:
    MersenneTwisterState state;
};

} // namespace Kelvor
