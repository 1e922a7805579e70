#include "Base64Encoder.h"
#include "EpochTimeToString.h"
#include "FormatString.h"
#include "Gets.h"
#include "Itoa.h"
#include "KelMemoryOverride.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kelvor::Base64Encoding;

// Encodes through the form that fills a caller's buffer and returns the text with its line breaks.
// Twice the input plus 6 holds everything written: one byte gives 4 characters, a line break and
// the terminator, 7 bytes in a block of 8.
std::string Encode(const std::string &input) {
    // The non-zero fill means the terminator has to come from the encoder, so the strlen check
    // compares the returned count with what was really written.
    std::vector<char> output(input.size() * 2 + 6, '\x7f');
    const int written = Base64Encoding(reinterpret_cast<const unsigned char *>(input.data()),
                                       static_cast<int>(input.size()), output.data());
    EXPECT_EQ(written, static_cast<int>(std::strlen(output.data())));
    return std::string(output.data(), static_cast<size_t>(written));
}

// An independent decoder: drops line breaks, then reverses the alphabet.
std::string Decode(const std::string &encoded) {
    const std::string map = Kelvor::Base64Map();
    std::string bits;
    for (char c : encoded) {
        if (c == '\r' || c == '\n' || c == '=') continue;
        const size_t value = map.find(c);
        EXPECT_NE(value, std::string::npos) << "unexpected character " << static_cast<int>(c);
        for (int b = 5; b >= 0; --b) bits.push_back(((value >> b) & 1) ? '1' : '0');
    }
    std::string out;
    // Takes whole bytes only, which drops the filler bits. "Zg==" gives 12 bits: the first eight
    // are 'f' and the other four are discarded.
    for (size_t i = 0; i + 8 <= bits.size(); i += 8) out.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
}

TEST(Base64, MapIsTheStandardAlphabet) {
    EXPECT_STREQ(Kelvor::Base64Map(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

struct Base64Case {
    std::string input;
    std::string encoded;
};

// gtest calls this overload to describe a failing parameter; hex keeps bytes such as ff fe 00
// readable.
void PrintTo(const Base64Case &c, std::ostream *out) {
    *out << c.input.size() << " bytes " << KelvorTest::Hex(c.input.data(), c.input.size());
}


class Base64Vectors : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Vectors, EncodesWithATrailingLineBreak) { EXPECT_EQ(Encode(GetParam().input), GetParam().encoded); }

// The last case passes its length explicitly because the zero byte would otherwise cut the string
// short. Its 24 bits split into 63, 63, 56 and 0, which the alphabet maps to "//4A".
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         testing::Values(Base64Case{"", "\r\n"}, Base64Case{"f", "Zg==\r\n"},
                                         Base64Case{"fo", "Zm8=\r\n"}, Base64Case{"foo", "Zm9v\r\n"},
                                         Base64Case{"foob", "Zm9vYg==\r\n"}, Base64Case{"fooba", "Zm9vYmE=\r\n"},
                                         Base64Case{"foobar", "Zm9vYmFy\r\n"},
                                         Base64Case{std::string("\xff\xfe\x00", 3), "//4A\r\n"}));

TEST(Base64, OneByteWritesTwoCharactersPaddingAndLineBreak) {
    const unsigned char byte = 0;
    // Six characters and the terminator take 7 of these 8 bytes.
    char output[8];
    EXPECT_EQ(Base64Encoding(&byte, 1, output), 6);
    EXPECT_STREQ(output, "AA==\r\n");
}

// Line breaks fall after every 76 data characters (57 input bytes).
struct LineCase {
    size_t inputBytes;
    // Counts padding and every line break, but not the terminator.
    int expectedLength;
    const char *expectedEnd;
};

void PrintTo(const LineCase &c, std::ostream *out) { *out << c.inputBytes << " bytes"; }


class Base64Lines : public testing::TestWithParam<LineCase> {};

TEST_P(Base64Lines, BreaksAfterEvery76DataCharacters) {
    std::string input;
    // An odd multiplier runs through all 256 byte values before repeating, so a lost or swapped
    // group shows up in the round trip.
    for (size_t i = 0; i < GetParam().inputBytes; ++i) input.push_back(static_cast<char>(i * 37 + 11));
    const std::string encoded = Encode(input);
    EXPECT_EQ(static_cast<int>(encoded.size()), GetParam().expectedLength);
    const std::string end = GetParam().expectedEnd;
    ASSERT_GE(encoded.size(), end.size());
    EXPECT_EQ(encoded.substr(encoded.size() - end.size()), end);
    // Every line but the last holds exactly 76 characters.
    size_t lineStart = 0;
    for (size_t breakAt = encoded.find("\r\n"); breakAt != std::string::npos;
         breakAt = encoded.find("\r\n", lineStart)) {
        // The break that ends the text is left out, since the line before it may be short. For 57
        // bytes the breaks sit at 76 and 78: the first is checked, the second closes an empty last
        // line.
        if (breakAt + 2 < encoded.size()) {
            EXPECT_EQ(breakAt - lineStart, 76u) << "line at " << lineStart;
        }
        lineStart = breakAt + 2;
    }
    EXPECT_EQ(Decode(encoded), input);
}

// 56 bytes fill 76 characters with a padded group and get only the closing break: 78. 57 bytes
// fill the line without padding and get a full-line break as well: 80. 1000 bytes give 1336
// characters, 17 full-line breaks and the closing one: 1336 + 34 + 2 = 1372.
INSTANTIATE_TEST_SUITE_P(Lengths, Base64Lines,
                         testing::Values(LineCase{56, 78, "=\r\n"}, LineCase{57, 80, "\r\n\r\n"},
                                         LineCase{58, 84, "==\r\n"}, LineCase{114, 158, "\r\n\r\n"},
                                         LineCase{1000, 1372, "==\r\n"}));

TEST(Base64, RoundTripsEveryLength) {
    std::string input;
    for (int length = 0; length < 200; ++length) {
        EXPECT_EQ(Decode(Encode(input)), input) << length;
        // Growing after the check covers lengths 0 to 199, and so every remainder modulo 3 and the
        // line boundaries at 57, 114 and 171 bytes.
        input.push_back(static_cast<char>(length * 91 + 3));
    }
}

TEST(Base64, AllocatingFormFitsTheEncodingInTheStatedBlock) {
    const std::string input(300, 'q');
    char *allocated = nullptr;
    const int written =
        Base64Encoding(reinterpret_cast<const unsigned char *>(input.data()), static_cast<int>(input.size()), &allocated);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, static_cast<size_t>(written)), Encode(input));
    // 300 bytes become 400 characters, five full-line breaks and the closing one: 412, against a
    // limit of 606.
    EXPECT_LT(written, static_cast<int>(input.size() * 2 + 6));
    // The caller owns the block and must release it.
    kelFree_Ex(allocated, _FILE_AND_LINE_);
}

// The one-line form is the line form without a single line break, at the
// lengths around each break and padding: 57 bytes end a line exactly, so
// the line form there ends with two breaks.
TEST(Base64, OneLineFormHasNoLineBreakAtAnyLength) {
    for (size_t length : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 300u}) {
        std::string input;
        for (size_t i = 0; i < length; ++i) input.push_back(static_cast<char>(i * 37 + 11));
        std::vector<char> output(4 * ((length + 2) / 3) + 1, '\x7f');
        const int written = Kelvor::Base64EncodingOneLine(reinterpret_cast<const unsigned char *>(input.data()),
                                                          static_cast<int>(length), output.data());
        std::string withoutBreaks = Encode(input);
        withoutBreaks.erase(std::remove(withoutBreaks.begin(), withoutBreaks.end(), '\r'), withoutBreaks.end());
        withoutBreaks.erase(std::remove(withoutBreaks.begin(), withoutBreaks.end(), '\n'), withoutBreaks.end());
        EXPECT_EQ(written, static_cast<int>(output.size()) - 1) << length;
        EXPECT_EQ(std::string(output.data()), withoutBreaks) << length;
    }
}

// Matches the allocation hook's signature and fails every request.
void *RefuseAll(size_t, const char *, unsigned int) { return nullptr; }

TEST(Base64, AllocatingFormReportsAFailedAllocation) {
    const KelMallocExFunction previous = GetMalloc_Ex();
    SetMalloc_Ex(RefuseAll);
    // Starts non-null, so a null pointer afterwards proves that the encoder wrote it.
    char *allocated = reinterpret_cast<char *>(&allocated);
    const int written = Base64Encoding(reinterpret_cast<const unsigned char *>("abc"), 3, &allocated);
    // Put back before the checks, so that nothing after the call under test allocates through the
    // refusing hook.
    SetMalloc_Ex(previous);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(allocated, nullptr);
}

struct ItoaCase {
    int value;
    int base;
    const char *text;
};

void PrintTo(const ItoaCase &c, std::ostream *out) { *out << c.value << " in base " << c.base; }


class ItoaTable : public testing::TestWithParam<ItoaCase> {};

TEST_P(ItoaTable, WritesDigits) {
    char result[40];
    // With no zero bytes in the buffer beforehand, the terminator must come from Itoa, even for
    // the cases that expect empty text.
    std::memset(result, 'z', sizeof(result));
    EXPECT_EQ(Kelvor::Itoa(GetParam().value, result, GetParam().base), result);
    EXPECT_STREQ(result, GetParam().text);
}

// Only base 10 writes a minus sign; other bases print the magnitude, so -255 in base 16 is "ff".
// Bases outside 2 to 16 give empty text. INT_MIN is included because its magnitude does not fit in
// an int.
INSTANTIATE_TEST_SUITE_P(Values, ItoaTable,
                         testing::Values(ItoaCase{0, 10, "0"}, ItoaCase{7, 10, "7"}, ItoaCase{-255, 16, "ff"},
                                         ItoaCase{-255, 10, "-255"}, ItoaCase{255, 2, "11111111"},
                                         ItoaCase{35, 16, "23"}, ItoaCase{-8, 8, "10"}, ItoaCase{7, 1, ""},
                                         ItoaCase{7, 17, ""}, ItoaCase{7, 0, ""}, ItoaCase{7, -10, ""},
                                         ItoaCase{INT_MAX, 10, "2147483647"},
                                         ItoaCase{INT_MIN, 10, "-2147483648"},
                                         ItoaCase{INT_MIN, 16, "80000000"},
                                         ItoaCase{INT_MIN, 2, "10000000000000000000000000000000"}));

TEST(FormatString, KeepsTheLastFourResults) {
    char *results[4];
    for (int i = 0; i < 4; ++i) results[i] = Kelvor::FormatString("call %d of %s", i, "four");
    // Compared only after all four calls, so a result overwritten by a later call would be
    // noticed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string(results[i]), "call " + std::to_string(i) + " of four");
    // The fifth call reuses the first buffer.
    EXPECT_EQ(Kelvor::FormatString("fifth"), results[0]);
}

TEST(FormatString, Formats64BitAndSizeArgumentsOnEveryPlatform) {
    EXPECT_STREQ(Kelvor::FormatString("%" PRIu64 " %lld %zu", static_cast<uint64_t>(18446744073709551615ull), -5LL,
                                      static_cast<size_t>(7)),
                 "18446744073709551615 -5 7");
}

TEST(FormatString, CutsAt8095Characters) {
    const std::string longText(9000, 'x');
    const char *result = Kelvor::FormatString("%s", longText.c_str());
    EXPECT_EQ(std::strlen(result), 8095u);
}

TEST(FormatString, ThreadSafeFormCutsAt511Characters) {
    // FormatStringTS is given no buffer size. It writes up to 511 characters and a terminator, so
    // callers must provide 512 bytes; the untouched fill at index 512 shows that it stops there.
    std::vector<char> buffer(1024, '\x7f');
    const std::string longText(600, 'y');
    EXPECT_EQ(Kelvor::FormatStringTS(buffer.data(), "%s", longText.c_str()), buffer.data());
    EXPECT_EQ(std::strlen(buffer.data()), 511u);
    EXPECT_EQ(buffer[512], '\x7f');
    EXPECT_STREQ(Kelvor::FormatStringTS(buffer.data(), "%u-%s", 42u, "x"), "42-x");
}

TEST(FormatString, ThreadsFormatWithoutSharingBuffers) {
    auto work = [](int id, bool *allMatched) {
        *allMatched = true;
        for (int i = 0; i < 2000; ++i) {
            const char *text = Kelvor::FormatString("%d:%d", id, i);
            // The text is copied and checked before this thread's next call. A buffer shared
            // between threads would let another id or counter appear here.
            if (std::string(text) != std::to_string(id) + ":" + std::to_string(i)) *allMatched = false;
        }
    };
    bool matched[4] = {false, false, false, false};
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(work, id, &matched[id]);
    // Joining first makes it valid to read the flags, which the threads write through pointers
    // into this frame.
    for (std::thread &t : threads) t.join();
    for (bool m : matched) EXPECT_TRUE(m);
}

TEST(EpochTimeToString, FormatsLocalTimeWithATrailingPeriod) {
    // One year after the epoch. The text depends on the machine's time zone, so only its shape is
    // checked and that a different time gives a different text.
    const std::string text = Kelvor::EpochTimeToString(86400 * 365);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '.');
    EXPECT_NE(text, std::string(Kelvor::EpochTimeToString(86400 * 365 * 30)));
}

TEST(EpochTimeToString, RotatesThroughFourBuffers) {
    char *first = Kelvor::EpochTimeToString(0);
    const std::string firstText = first;
    char *others[3];
    // Three more calls use up the other buffers, so the first text must still be intact; the call
    // after them returns to the first buffer.
    for (int i = 0; i < 3; ++i) others[i] = Kelvor::EpochTimeToString(1000000000 + i * 100000);
    EXPECT_EQ(std::string(first), firstText);
    for (char *other : others) EXPECT_NE(other, first);
    EXPECT_EQ(Kelvor::EpochTimeToString(0), first);
}

TEST(EpochTimeToString, UnconvertibleTimeGivesEmptyText) {
    // The year of this time is far too large for the int in the C library's tm structure, so the
    // conversion fails.
    EXPECT_STREQ(Kelvor::EpochTimeToString(INT64_MAX), "");
}

TEST(Gets, ReadsLinesAndStripsLineBreaks) {
    const char *path = "kelvor_gets_input.txt";
    // Binary mode here and in freopen keeps the C runtime from translating "\r\n" on Windows, so
    // Gets itself has to strip it.
    std::FILE *file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("first line\nwindows line\r\n\nonly\rabcdefghijkl\n", file);
    std::fclose(file);
    ASSERT_NE(std::freopen(path, "rb", stdin), nullptr);

    char buffer[8];
    char big[64];
    EXPECT_STREQ(Kelvor::Gets(big, sizeof(big)), "first line");
    EXPECT_STREQ(Kelvor::Gets(big, sizeof(big)), "windows line");
    // An empty line returns the same text as the end of input below; the text alone does not tell
    // them apart.
    EXPECT_STREQ(Kelvor::Gets(big, sizeof(big)), "");
    // A lone "\r" is no line end for the C runtime: the line runs on to "\n".
    EXPECT_STREQ(Kelvor::Gets(big, sizeof(big)), "only\rabcdefghijkl");
    // At the end of input the buffer is emptied, not left as it was.
    std::strcpy(buffer, "stale");
    EXPECT_STREQ(Kelvor::Gets(buffer, sizeof(buffer)), "");
    std::fclose(stdin);
    std::remove(path);
}

TEST(Gets, CutsALongLineToTheBuffer) {
    const char *path = "kelvor_gets_long.txt";
    std::FILE *file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("abcdefghij\n", file);
    std::fclose(file);
    ASSERT_NE(std::freopen(path, "rb", stdin), nullptr);
    char buffer[5];
    // Five bytes hold four characters and the terminator. The rest of the line stays in the
    // stream, so the next call continues with "efgh" instead of skipping to a new line.
    EXPECT_STREQ(Kelvor::Gets(buffer, sizeof(buffer)), "abcd");
    EXPECT_STREQ(Kelvor::Gets(buffer, sizeof(buffer)), "efgh");
    std::fclose(stdin);
    std::remove(path);
}

} // namespace
