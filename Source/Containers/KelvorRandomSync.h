// A pseudo-random generator that two systems keep in step over the network.
// One side sends its seed and position once (SerializeConstruction) and from
// then on only its position (Serialize); the other side replays recent values
// or draws ahead so that both continue the same sequence.
//
// The position is the index, in the seeded sequence, of the value the next
// call returns. A received position behind the local one is reached by
// replaying the last 64 values, or, further back, by drawing the sequence
// again from the seed; one ahead by drawing the values in between. Moves that
// a remote system asks for are refused when they would cost more draws than
// the configured limit, so a hostile count cannot pin the processor.
#pragma once

#include "KelvorExport.h"

#include "DS_Queue.h"
#include "Rand.h"

#include <cstdint>

namespace Kelvor {

class BitStream;

class KELVOR_API KelvorRandomSync {
  public:
    static constexpr unsigned int HISTORY_SIZE = 64;
    static constexpr uint32_t DEFAULT_MAX_REMOTE_SKIP = 1u << 22;

    KelvorRandomSync();
    virtual ~KelvorRandomSync();

    // Seed, then position.
    virtual void SerializeConstruction(BitStream *out);
    // Reads a seed and a position and, when both are read and the position
    // is within the limit, seeds and draws up to it. False, and nothing
    // changed, otherwise.
    virtual bool DeserializeConstruction(BitStream *in);
    // The position.
    virtual void Serialize(BitStream *out);
    // Reads a remote position and moves to it. False, and nothing changed,
    // when it cannot be read or moving there costs more draws than the limit.
    virtual bool Deserialize(BitStream *in);

    // Seeds the generator; the position becomes 0 and the history is emptied
    // (its values belong to another sequence).
    void SeedMT(uint32_t seed);
    // Seeds, then skips skipValues values.
    void SeedMT(uint32_t seed, uint32_t skipValues);

    // The value at the position; the position advances by one.
    uint32_t RandomMT();
    // RandomMT() / 4294967295.0, as a float.
    float FrandomMT();
    // Advances the position by count values without returning them.
    void Skip(uint32_t count);

    // The last seed; all bits set before the first seeding.
    uint32_t GetSeed() const { return seed; }
    // The position: values of the sequence consumed since seeding.
    uint32_t GetCallCount() const { return callCount - replayCount; }
    // Moves to a position, replaying, drawing again from the seed or drawing
    // ahead as needed.
    void SetCallCount(uint32_t count);

    // Most draws a received position may cost (DEFAULT_MAX_REMOTE_SKIP to
    // begin with).
    void SetMaxRemoteSkip(uint32_t draws) { maxRemoteSkip = draws; }
    uint32_t GetMaxRemoteSkip() const { return maxRemoteSkip; }

  private:
    // Moves the position to target unless that would cost more than
    // maxDraws draws; true when moved.
    bool MoveTo(uint32_t target, uint32_t maxDraws);
    // Draws count values from the generator, recording the last of them.
    void DrawAhead(uint32_t count);
    void Record(uint32_t value);
    void EmptyHistory();

    KelvorRandom generator;
    uint32_t seed;
    // Values drawn from the generator since seeding; the last
    // history.Size() of them are recorded, oldest first.
    uint32_t callCount;
    // How many recorded values the next calls return before fresh ones; never
    // more than the history holds.
    uint32_t replayCount;
    DataStructures::Queue<uint32_t> history;
    // The generator as it was right after seeding, to draw the sequence again.
    KelvorRandom seededGenerator;
    uint32_t maxRemoteSkip;
};

} // namespace Kelvor
