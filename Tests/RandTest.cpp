/*
 * Checks the generator against fixed values, against a second instance seeded alike, and against
 * what seeding prints. Most tests advance two generators side by side and compare their next
 * values, so a single draw too many or too few on one side shows up as a mismatch. The log handler
 * and the global generator are shared by the whole process: a test that sets the handler has to
 * put the default back, and the global tests seed before they draw.
 */
#include "LogHandler.h"
#include "Rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using Kelvor::KelvorRandom;
using namespace Kelvor;

namespace {

// The generator is taken by reference, so it stays advanced by count values and a later call goes
// on from there.
std::vector<uint32_t> Draw(KelvorRandom &generator, int count) {
    std::vector<uint32_t> values;
    for (int i = 0; i < count; ++i) values.push_back(generator.RandomMT());
    return values;
}

TEST(KelvorRandom, Seed4357GivesTheReferenceSequence) {
    KelvorRandom generator;
    generator.SeedMT(4357);
    EXPECT_EQ(Draw(generator, 3), (std::vector<uint32_t>{3510405877u, 4290933890u, 2191955339u}));
}

// The 1300 draws cross two reloads, since two states hold 1248 values.
TEST(KelvorRandom, EvenSeedBehavesLikeTheNextOddOne) {
    KelvorRandom even, odd;
    even.SeedMT(4356);
    odd.SeedMT(4357);
    // Past the first reload too (624 values per state).
    EXPECT_EQ(Draw(even, 1300), Draw(odd, 1300));
}

// Nothing seeds fresh before its first draw; 700 draws also take it past its first 624 values.
TEST(KelvorRandom, NeverSeededBehavesAsSeeded4357) {
    KelvorRandom seeded, fresh;
    seeded.SeedMT(4357);
    EXPECT_EQ(Draw(fresh, 700), Draw(seeded, 700));
}

// ReloadMT hands out the first value of the sequence itself, so the five draws after it compare
// the second to the sixth value.
TEST(KelvorRandom, ReloadOnANeverSeededInstanceSeedsItFirst) {
    KelvorRandom seeded, fresh;
    seeded.SeedMT(4357);
    EXPECT_EQ(fresh.ReloadMT(), seeded.RandomMT());
    EXPECT_EQ(Draw(fresh, 5), Draw(seeded, 5));
}

TEST(KelvorRandom, SeedPrintsTheSeed) {
    KelvorRandom generator;
    // The capture has to start before SeedMT, which prints during the call.
    testing::internal::CaptureStdout();
    generator.SeedMT(1234567);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1234567\n");
}

// The seed is one of the library's log messages: a handler set by the
// application receives it (level and text as printed) instead of standard
// output, and null brings the default back.
std::vector<std::pair<LogLevel, std::string>> logged;
void KeepLogged(LogLevel level, const char *text) { logged.emplace_back(level, text); }

TEST(LogHandler, AHandlerTakesTheMessagesAndNullRestoresTheDefault) {
    KelvorRandom generator;
    SetLogHandler(KeepLogged);
    EXPECT_EQ(GetLogHandler(), &KeepLogged);
    testing::internal::CaptureStdout();
    generator.SeedMT(42);
    // The handler gets the formatted text, of which 1023 of the 5000 characters arrive.
    LogMessage(LOG_LEVEL_ERROR, "%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The default comes back before the ASSERT below, which leaves the test when it fails and
    // would otherwise leave KeepLogged set for later tests.
    SetLogHandler(nullptr);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], std::make_pair(LOG_LEVEL_DEBUG, std::string("42\n")));
    EXPECT_EQ(logged[1].first, LOG_LEVEL_ERROR);
    EXPECT_EQ(logged[1].second, std::string(1023, 'x')) << "long messages are cut, never overrun";

    testing::internal::CaptureStdout();
    generator.SeedMT(43);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "43\n");
    EXPECT_EQ(logged.size(), 2u);
}

TEST(KelvorRandom, InstancesDoNotShareState) {
    KelvorRandom a, b;
    a.SeedMT(99);
    b.SeedMT(99);
    // With shared state this draw would move b on to its second value.
    a.RandomMT();
    KelvorRandom reference;
    reference.SeedMT(99);
    EXPECT_EQ(b.RandomMT(), reference.RandomMT());
}

TEST(KelvorRandom, FrandomIsTheValueOver2To32) {
    KelvorRandom generator, reference;
    generator.SeedMT(4357);
    reference.SeedMT(4357);
    for (int i = 0; i < 100; ++i) {
        const float value = generator.FrandomMT();
        // The division is done in double and then rounded to float, so the largest values round up
        // to exactly 1.0f; hence the upper bound below includes 1.
        EXPECT_EQ(value, static_cast<float>(reference.RandomMT() / 4294967296.0));
        EXPECT_GE(value, 0.0f);
        EXPECT_LE(value, 1.0f);
    }
}

// Which values a fill draws and where their bytes land.
struct FillCase {
    unsigned int bytes;
    // This is bytes / 4 + 1: 3 bytes take one value, 4 bytes take two.
    int valuesDrawn;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter.
void PrintTo(const FillCase &c, std::ostream *out) { *out << c.bytes << " bytes"; }


class FillBuffer : public testing::TestWithParam<FillCase> {};

TEST_P(FillBuffer, StoresValuesLeastSignificantByteFirstAndDrawsOneExtra) {
    const FillCase c = GetParam();
    KelvorRandom generator, reference;
    generator.SeedMT(4357);
    reference.SeedMT(4357);

    // The four extra 0xEE bytes are a guard zone that shows writes past the end.
    std::vector<unsigned char> buffer(c.bytes + 4, 0xEE);
    generator.FillBufferMT(buffer.data(), c.bytes);

    std::vector<unsigned char> expected;
    const std::vector<uint32_t> drawn = Draw(reference, c.valuesDrawn);
    for (uint32_t value : drawn)
        for (int b = 0; b < 4; ++b) expected.push_back(static_cast<unsigned char>(value >> (8 * b)));
    // Cuts off the unused bytes of the last values: 7 bytes use two values, 8 bytes drawn, one
    // dropped.
    expected.resize(c.bytes);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + c.bytes), expected);
    // Nothing is written past the requested bytes.
    for (size_t i = c.bytes; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
    // Both generators now stand at the same place.
    EXPECT_EQ(generator.RandomMT(), reference.RandomMT());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FillBuffer,
                         testing::Values(FillCase{0, 1}, FillCase{1, 1}, FillCase{3, 1}, FillCase{4, 2},
                                         FillCase{7, 2}, FillCase{8, 3}, FillCase{9, 3}));

TEST(GlobalRandom, SeededGlobalGeneratorMatchesAnInstance) {
    Kelvor::seedMT(4357);
    EXPECT_EQ(Kelvor::randomMT(), 3510405877u);
    EXPECT_EQ(Kelvor::randomMT(), 4290933890u);
    KelvorRandom reference;
    reference.SeedMT(4357);
    reference.RandomMT();
    reference.RandomMT();
    unsigned char bytes[8];
    Kelvor::fillBufferMT(bytes, sizeof(bytes));
    const uint32_t first = reference.RandomMT();
    EXPECT_EQ(bytes[0], static_cast<unsigned char>(first));
    EXPECT_EQ(bytes[3], static_cast<unsigned char>(first >> 24));
    // Eight bytes draw three values, so two more draws bring the reference level with the global
    // generator.
    reference.RandomMT();
    reference.RandomMT();
    EXPECT_EQ(Kelvor::randomMT(), reference.RandomMT());
}

TEST(GlobalRandom, ExplicitReloadStartsANewRound) {
    Kelvor::seedMT(7);
    KelvorRandom reference;
    reference.SeedMT(7);
    EXPECT_EQ(Kelvor::reloadMT(), reference.RandomMT());
    // The reload leaves 623 values of its round to be drawn.
    for (int i = 0; i < 623; ++i) ASSERT_EQ(Kelvor::randomMT(), reference.RandomMT()) << i;
    // The 625th value, the first one that needs another reload.
    EXPECT_EQ(Kelvor::randomMT(), reference.RandomMT());
}

} // namespace
