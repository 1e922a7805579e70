// KelvorRandomSync: every value drawn is the value at the instance's position
// in the seeded sequence, whatever positions arrive, late or out of order.
#include "BitStream.h"
#include "KelvorRandomSync.h"
#include "Rand.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

using Kelvor::BitStream;
using Kelvor::KelvorRandomSync;

namespace {

// The seeded sequence, drawn on demand.
class Sequence {
  public:
    explicit Sequence(uint32_t seed) {
        testing::internal::CaptureStdout(); // seeding prints the seed
        generator.SeedMT(seed);
        testing::internal::GetCapturedStdout();
    }
    uint32_t operator[](uint32_t index) {
        while (values.size() <= index) values.push_back(generator.RandomMT());
        return values[index];
    }

  private:
    Kelvor::KelvorRandom generator;
    std::vector<uint32_t> values;
};

// Seeding prints the seed; keep the test output readable.
void Seed(KelvorRandomSync &r, uint32_t seed) {
    testing::internal::CaptureStdout();
    r.SeedMT(seed);
    testing::internal::GetCapturedStdout();
}

bool SendCount(KelvorRandomSync &to, uint32_t count) {
    BitStream stream;
    stream.Write(count);
    return to.Deserialize(&stream);
}

TEST(KelvorRandomSync, ReplaysTheLastValuesForAPositionBehind) {
    Sequence sequence(1234);
    KelvorRandomSync r;
    Seed(r, 1234);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(r.RandomMT(), sequence[i]); // A B C D E
    ASSERT_TRUE(SendCount(r, 3));
    EXPECT_EQ(r.GetCallCount(), 3u);
    EXPECT_EQ(r.RandomMT(), sequence[3]); // D
    EXPECT_EQ(r.RandomMT(), sequence[4]); // E
    EXPECT_EQ(r.RandomMT(), sequence[5]); // a new value
    EXPECT_EQ(r.GetCallCount(), 6u);
    EXPECT_EQ(r.GetSeed(), 1234u);
}

TEST(KelvorRandomSync, PositionsBeyondTheHistoryAreDrawnAgainFromTheSeed) {
    Sequence sequence(99);
    KelvorRandomSync r;
    Seed(r, 99);
    for (uint32_t i = 0; i < 300; ++i) r.RandomMT();
    ASSERT_TRUE(SendCount(r, 10)); // 290 back: far beyond the 64 recorded values
    for (uint32_t i = 10; i < 400; ++i) ASSERT_EQ(r.RandomMT(), sequence[i]) << i;
}

// A pending replay used to survive a remote position level with or ahead of
// the local count, and the two sides drifted apart.
TEST(KelvorRandomSync, APendingReplayGivesWayToAPositionLevelOrAhead) {
    Sequence sequence(7);
    struct Case {
        uint32_t second;
    } cases[] = {{5}, {6}, {8}, {4}, {3}, {100}};
    for (const Case &c : cases) {
        KelvorRandomSync r;
        Seed(r, 7);
        for (uint32_t i = 0; i < 5; ++i) r.RandomMT();
        ASSERT_TRUE(SendCount(r, 3)); // replay of two pending
        ASSERT_TRUE(SendCount(r, c.second));
        EXPECT_EQ(r.GetCallCount(), c.second);
        EXPECT_EQ(r.RandomMT(), sequence[c.second]) << c.second;
        EXPECT_EQ(r.RandomMT(), sequence[c.second + 1]) << c.second;
    }
}

TEST(KelvorRandomSync, SkipAndSetCallCountMoveThePosition) {
    Sequence sequence(21);
    KelvorRandomSync r;
    Seed(r, 21);
    r.Skip(3);
    EXPECT_EQ(r.RandomMT(), sequence[3]);
    for (uint32_t i = 0; i < 10; ++i) r.RandomMT();
    r.SetCallCount(6); // replay
    r.Skip(2);         // taken from the replay
    EXPECT_EQ(r.GetCallCount(), 8u);
    EXPECT_EQ(r.RandomMT(), sequence[8]);
    r.Skip(200); // past the history: the values replayed later must still be right
    ASSERT_TRUE(SendCount(r, 180));
    EXPECT_EQ(r.RandomMT(), sequence[180]);
    r.SetCallCount(1);
    EXPECT_EQ(r.RandomMT(), sequence[1]);
    testing::internal::CaptureStdout();
    r.SeedMT(21, 50);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.RandomMT(), sequence[50]);
    const float f = r.FrandomMT();
    EXPECT_EQ(f, static_cast<float>(static_cast<double>(sequence[51]) / 4294967295.0));
}

TEST(KelvorRandomSync, ConstructionCarriesSeedAndPosition) {
    Sequence sequence(555);
    KelvorRandomSync a, b;
    Seed(a, 555);
    for (uint32_t i = 0; i < 40; ++i) a.RandomMT();
    BitStream stream;
    a.SerializeConstruction(&stream);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(b.DeserializeConstruction(&stream));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.GetSeed(), 555u);
    EXPECT_EQ(b.GetCallCount(), 40u);
    EXPECT_EQ(b.RandomMT(), a.RandomMT());
    EXPECT_EQ(b.RandomMT(), sequence[41]);
}

TEST(KelvorRandomSync, TruncatedOrExcessiveInputChangesNothing) {
    Sequence sequence(3);
    KelvorRandomSync r;
    Seed(r, 3);
    for (uint32_t i = 0; i < 10; ++i) r.RandomMT();

    BitStream seedOnly;
    seedOnly.Write(static_cast<uint32_t>(77));
    EXPECT_FALSE(r.DeserializeConstruction(&seedOnly));
    BitStream empty;
    EXPECT_FALSE(r.Deserialize(&empty));

    // Positions that would cost more draws than the limit are refused.
    r.SetMaxRemoteSkip(1000);
    EXPECT_FALSE(SendCount(r, 0xFFFFFFFFu));
    EXPECT_FALSE(SendCount(r, 10 + 1001));
    BitStream farConstruction;
    farConstruction.Write(static_cast<uint32_t>(3));
    farConstruction.Write(static_cast<uint32_t>(5000));
    EXPECT_FALSE(r.DeserializeConstruction(&farConstruction));

    EXPECT_EQ(r.GetSeed(), 3u);
    EXPECT_EQ(r.GetCallCount(), 10u);
    EXPECT_EQ(r.RandomMT(), sequence[10]);
    EXPECT_TRUE(SendCount(r, 11 + 1000)) << "exactly at the limit";
    EXPECT_EQ(r.RandomMT(), sequence[1011]);
    EXPECT_EQ(KelvorRandomSync().GetMaxRemoteSkip(), KelvorRandomSync::DEFAULT_MAX_REMOTE_SKIP);
}

// Two systems draw at their own pace and send each other their positions;
// messages arrive late, and out of order. Every value either side draws is
// the value at its position, and after taking a position both sides draw
// the same next value.
TEST(KelvorRandomSync, TwoInstancesStayEqualUnderRandomLagsAndCallOrders) {
    std::mt19937 random(59);
    for (int round = 0; round < 20; ++round) {
        const uint32_t seed = static_cast<uint32_t>(random());
        Sequence sequence(seed);
        KelvorRandomSync side[2];
        Seed(side[0], seed);
        for (int i = 0; i < static_cast<int>(random() % 100); ++i) side[0].RandomMT();
        {
            BitStream construction;
            side[0].SerializeConstruction(&construction);
            testing::internal::CaptureStdout();
            ASSERT_TRUE(side[1].DeserializeConstruction(&construction));
            testing::internal::GetCapturedStdout();
        }
        std::deque<uint32_t> inFlight[2]; // positions on their way to side i
        for (int step = 0; step < 3000; ++step) {
            const int who = static_cast<int>(random() % 2);
            switch (random() % 6) {
            case 0:
            case 1:
            case 2: {
                const int draws = 1 + static_cast<int>(random() % (random() % 10 == 0 ? 150 : 5));
                for (int i = 0; i < draws; ++i) {
                    const uint32_t position = side[who].GetCallCount();
                    ASSERT_EQ(side[who].RandomMT(), sequence[position]) << "round " << round << " step " << step;
                }
                break;
            }
            case 3: {
                BitStream stream;
                side[who].Serialize(&stream);
                uint32_t count = 0;
                ASSERT_TRUE(stream.Read(count));
                inFlight[1 - who].push_back(count);
                break;
            }
            case 4: {
                std::deque<uint32_t> &queue = inFlight[who];
                if (queue.empty()) break;
                // Mostly the oldest message, sometimes a later one overtakes it.
                const size_t at = random() % 4 == 0 ? random() % queue.size() : 0;
                const uint32_t count = queue[at];
                queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
                ASSERT_TRUE(SendCount(side[who], count));
                ASSERT_EQ(side[who].GetCallCount(), count);
                break;
            }
            case 5:
                if (random() % 4 == 0) side[who].Skip(static_cast<uint32_t>(random() % 80));
                break;
            }
        }
        // Bring both to the same position: from then on they draw alike.
        BitStream stream;
        side[0].Serialize(&stream);
        ASSERT_TRUE(side[1].Deserialize(&stream));
        for (int i = 0; i < 100; ++i) ASSERT_EQ(side[0].RandomMT(), side[1].RandomMT());
    }
}

} // namespace
