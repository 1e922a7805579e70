/*
 * Produces the same 32-bit sequence for the same seed. The free functions pass one global state
 * and the class methods pass their own, to the same internal functions. Seeding fills the word
 * array but marks it as used up, so the next draw goes through Reload, which renews all words at
 * once. Later draws temper stored words one by one until the count runs out.
 */
#include "Rand.h"

#include "KelMemoryOverride.h"
#include "LogHandler.h"

namespace Kelvor {

namespace {

const int TWIST_OFFSET = 397;
const uint32_t MATRIX = 0x9908B0DFu;
const uint32_t DEFAULT_SEED = 4357u;

void Seed(MersenneTwisterState &s, uint32_t seed) {
    // Forcing the seed odd keeps each word odd, because the multiplier is odd too, so no word can
    // become zero.
    uint32_t x = seed | 1u;
    s.word[0] = x;
    for (int i = 1; i < MersenneTwisterState::WORDS; ++i) {
        x *= 69069u;
        s.word[i] = x;
    }
    s.next = 0;
    // With nothing left, the first Random call takes the count to -1 and reloads, so the raw seed
    // words are never returned.
    s.left = 0;
    s.seeded = true;
}

uint32_t Temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    return y ^ (y >> 18);
}

uint32_t Reload(MersenneTwisterState &s) {
    // A count below -1 means randomMT ran on a never-seeded state; the flag
    // also covers reloadMT called directly before any seeding, which would
    // otherwise twist an all-zero state and yield zeros forever.
    if (s.left < -1 || !s.seeded) Seed(s, DEFAULT_SEED);
    // Word 0 is returned by this call, which leaves 623 for Random, starting at index 1.
    s.left = MersenneTwisterState::WORDS - 1;
    s.next = 1;
    // In place and in ascending order, so the last words read the first
    // ones already renewed.
    const int n = MersenneTwisterState::WORDS;
    for (int k = 0; k < n; ++k) {
        const uint32_t following = s.word[(k + 1) % n];
        const uint32_t mixed = (s.word[k] & 0x80000000u) | (following & 0x7FFFFFFFu);
        // The index wraps from k = 227 on, since (227 + 397) % 624 is 0.
        s.word[k] = s.word[(k + TWIST_OFFSET) % n] ^ (mixed >> 1) ^ ((following & 1u) ? MATRIX : 0u);
    }
    return Temper(s.word[0]);
}

uint32_t Random(MersenneTwisterState &s) {
    if (--s.left < 0) return Reload(s);
    return Temper(s.word[s.next++]);
}

// Rounding to float can reach 1.0: a draw of 0xFFFFFFFF gives exactly that, so the range includes
// both ends.
float Frandom(MersenneTwisterState &s) { return static_cast<float>(static_cast<double>(Random(s)) / 4294967296.0); }

void FillBuffer(MersenneTwisterState &s, void *buffer, unsigned int bytes) {
    unsigned char *out = static_cast<unsigned char *>(buffer);
    unsigned int offset = 0;
    // Subtracting cannot wrap, since offset grows by 4 only while more than 3 bytes remain.
    while (bytes - offset > 3) {
        const uint32_t value = Random(s);
        for (int b = 0; b < 4; ++b) out[offset + b] = static_cast<unsigned char>(value >> (8 * b));
        offset += 4;
    }
    const uint32_t value = Random(s);
    for (unsigned int b = 0; b < bytes % 4; ++b) out[offset + b] = static_cast<unsigned char>(value >> (8 * b));
}

void MarkUnseeded(MersenneTwisterState &s) {
    for (int i = 0; i < MersenneTwisterState::WORDS; ++i) s.word[i] = 0;
    s.next = 0;
    // The first draw lowers this to -2, which Reload takes as never seeded.
    s.left = -1;
    s.seeded = false;
}

// Constant-initialised, so it is ready before any static constructor runs.
MersenneTwisterState globalState = {{0}, 0, -1, false};

MersenneTwisterState &GlobalState() { return globalState; }

} // namespace

void seedMT(uint32_t seed) { Seed(GlobalState(), seed); }
uint32_t reloadMT() { return Reload(GlobalState()); }
uint32_t randomMT() { return Random(GlobalState()); }
float frandomMT() { return Frandom(GlobalState()); }
void fillBufferMT(void *buffer, unsigned int bytes) { FillBuffer(GlobalState(), buffer, bytes); }

KelvorRandom::KelvorRandom() { MarkUnseeded(state); }

KelvorRandom *KelvorRandom::GetInstance() { return KelNew<KelvorRandom>(_FILE_AND_LINE_); }
void KelvorRandom::DestroyInstance(KelvorRandom *instance) { KelDelete(instance, _FILE_AND_LINE_); }

void KelvorRandom::SeedMT(uint32_t seed) {
    LogMessage(LOG_LEVEL_DEBUG, "%i\n", static_cast<int>(seed));
    Seed(state, seed);
}

uint32_t KelvorRandom::ReloadMT() { return Reload(state); }
uint32_t KelvorRandom::RandomMT() { return Random(state); }
float KelvorRandom::FrandomMT() { return Frandom(state); }
void KelvorRandom::FillBufferMT(void *buffer, unsigned int bytes) { FillBuffer(state, buffer, bytes); }

} // namespace Kelvor
