#include "KelvorRandomSync.h"

#include "BitStream.h"

namespace Kelvor {

KelvorRandomSync::KelvorRandomSync()
    : seed(0xFFFFFFFFu), callCount(0), replayCount(0), maxRemoteSkip(DEFAULT_MAX_REMOTE_SKIP) {
    // An unseeded generator seeds itself on its first draw; the copy does the same.
    seededGenerator = generator;
}

KelvorRandomSync::~KelvorRandomSync() = default;

void KelvorRandomSync::SerializeConstruction(BitStream *out) {
    out->Write(seed);
    out->Write(GetCallCount());
}

bool KelvorRandomSync::DeserializeConstruction(BitStream *in) {
    uint32_t remoteSeed = 0;
    uint32_t remoteCount = 0;
    if (!in->Read(remoteSeed)) return false;
    if (!in->Read(remoteCount)) return false;
    if (remoteCount > maxRemoteSkip) return false;
    SeedMT(remoteSeed, remoteCount);
    return true;
}

void KelvorRandomSync::Serialize(BitStream *out) { out->Write(GetCallCount()); }

bool KelvorRandomSync::Deserialize(BitStream *in) {
    uint32_t remoteCount = 0;
    if (!in->Read(remoteCount)) return false;
    return MoveTo(remoteCount, maxRemoteSkip);
}

void KelvorRandomSync::SeedMT(uint32_t newSeed) {
    seed = newSeed;
    generator.SeedMT(newSeed);
    seededGenerator = generator;
    callCount = 0;
    replayCount = 0;
    EmptyHistory();
}

void KelvorRandomSync::SeedMT(uint32_t newSeed, uint32_t skipValues) {
    SeedMT(newSeed);
    Skip(skipValues);
}

uint32_t KelvorRandomSync::RandomMT() {
    if (replayCount > 0) return history[history.Size() - replayCount--];
    const uint32_t value = generator.RandomMT();
    Record(value);
    ++callCount;
    return value;
}

float KelvorRandomSync::FrandomMT() { return static_cast<float>(static_cast<double>(RandomMT()) / 4294967295.0); }

void KelvorRandomSync::Skip(uint32_t count) { MoveTo(GetCallCount() + count, 0xFFFFFFFFu); }

void KelvorRandomSync::SetCallCount(uint32_t count) { MoveTo(count, 0xFFFFFFFFu); }

bool KelvorRandomSync::MoveTo(uint32_t target, uint32_t maxDraws) {
    if (target <= callCount && callCount - target <= history.Size()) {
        replayCount = callCount - target;
        return true;
    }
    if (target > callCount) {
        if (target - callCount > maxDraws) return false;
        replayCount = 0;
        DrawAhead(target - callCount);
        return true;
    }
    // Further back than the history reaches: draw the sequence again.
    if (target > maxDraws) return false;
    generator = seededGenerator;
    callCount = 0;
    replayCount = 0;
    EmptyHistory();
    DrawAhead(target);
    return true;
}

void KelvorRandomSync::DrawAhead(uint32_t count) {
    uint32_t unrecorded = 0;
    if (count > HISTORY_SIZE) {
        unrecorded = count - HISTORY_SIZE;
        EmptyHistory();
    }
    for (uint32_t i = 0; i < unrecorded; ++i) generator.RandomMT();
    for (uint32_t i = unrecorded; i < count; ++i) Record(generator.RandomMT());
    callCount += count;
}

void KelvorRandomSync::Record(uint32_t value) {
    // The history must end with the latest draw: without room for it, an
    // empty history is the consistent one.
    if (!history.Push(value, _FILE_AND_LINE_)) EmptyHistory();
    while (history.Size() > HISTORY_SIZE) history.Pop();
}

// Keeps the storage: the history refills to the same size.
void KelvorRandomSync::EmptyHistory() {
    while (!history.IsEmpty()) history.Pop();
}

} // namespace Kelvor
