/*
 * Checks SHA-1 digests, their text reports, file hashing, HMAC-SHA1 and a small checksum against
 * fixed values. A message goes through Update and Final, and the digest is then turned into
 * lower-case hex so that it can be compared with a literal. Final has to run before a digest is
 * read, and Reset before the same object hashes something new. Where no literal is at hand, a
 * one-shot hash of the same bytes serves as the reference. The tables drive parameterised tests,
 * whose PrintTo functions keep failure messages short.
 */
#include "CheckSum.h"
#include "SHA1.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Lower-case hex without separators, as digests are usually published.
std::string CompactHex(const unsigned char *digest) {
    // The shared helper separates the bytes with spaces; removing them leaves 40 digits for the 20
    // bytes.
    std::string hex = KelvorTest::Hex(digest, CSHA1::HASH_LENGTH);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

// Valid only after Final, since before that the object holds no finished digest.
std::string Digest(const CSHA1 &sha) { return CompactHex(sha.GetHash()); }

// Hashes the message with a single Update, which makes it the reference for the piecewise and file
// tests.
std::string Sha1Hex(const std::string &message) {
    CSHA1 sha;
    sha.Update(reinterpret_cast<const unsigned char *>(message.data()), static_cast<unsigned int>(message.size()));
    sha.Final();
    return Digest(sha);
}

struct Sha1Case {
    std::string message;
    const char *digest;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside the type.
// Printing four characters at most keeps the million-byte message out of the log.
void PrintTo(const Sha1Case &c, std::ostream *out) {
    *out << c.message.size() << " bytes " << c.message.substr(0, 4);
}


class Sha1Vectors : public testing::TestWithParam<Sha1Case> {};

// One side is a std::string, so the text is compared and not the pointers.
TEST_P(Sha1Vectors, MatchesTheStandardDigest) { EXPECT_EQ(Sha1Hex(GetParam().message), GetParam().digest); }

// Padding adds one byte and an 8-byte length. 55 + 1 + 8 is exactly one block of 64, 56 spills
// into a second block, and 64 fills a block so that the padding gets one of its own.
INSTANTIATE_TEST_SUITE_P(
    Fips, Sha1Vectors,
    testing::Values(Sha1Case{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                    Sha1Case{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                    Sha1Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                    Sha1Case{std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
                    // Lengths around the padding boundary (55, 56 and 64 bytes).
                    Sha1Case{std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
                    Sha1Case{std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
                    Sha1Case{std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"}));

TEST(CSHA1, PiecewiseUpdatesEqualOneUpdate) {
    const std::string message(1000, 'x');
    CSHA1 sha;
    // Pieces that straddle block boundaries in different ways.
    const unsigned int pieces[] = {1, 62, 3, 64, 129, 741};
    // The running totals are 1, 63, 66, 130, 259 and 1000: the third piece crosses the first block
    // boundary, and the later ones start in the middle of a block.
    unsigned int offset = 0;
    for (unsigned int piece : pieces) {
        sha.Update(reinterpret_cast<const unsigned char *>(message.data()) + offset, piece);
        offset += piece;
    }
    // Guards the table: if the pieces no longer add up to the message, the digests would differ
    // for a reason unrelated to the hash.
    ASSERT_EQ(offset, message.size());
    sha.Final();
    EXPECT_EQ(Digest(sha), Sha1Hex(message));
}

// Hashing and finishing other data first leaves used state behind, which Reset has to remove
// completely for the known digest to appear.
TEST(CSHA1, ResetStartsANewHash) {
    CSHA1 sha;
    sha.Update(reinterpret_cast<const unsigned char *>("garbage"), 7);
    sha.Final();
    sha.Reset();
    sha.Update(reinterpret_cast<const unsigned char *>("abc"), 3);
    sha.Final();
    EXPECT_EQ(Digest(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CSHA1, GetHashCopiesTheDigestAndRefusesNull) {
    CSHA1 sha;
    sha.Update(reinterpret_cast<const unsigned char *>("abc"), 3);
    sha.Final();
    unsigned char out[CSHA1::HASH_LENGTH];
    ASSERT_TRUE(sha.GetHash(out));
    EXPECT_EQ(std::memcmp(out, sha.GetHash(), sizeof(out)), 0);
    EXPECT_FALSE(sha.GetHash(nullptr));
}

// For a refused type the text is not compared, so it is left empty.
struct ReportCase {
    unsigned char type;
    bool accepted;
    const char *text;
};

// Without the cast the stream would print the type as a character.
void PrintTo(const ReportCase &c, std::ostream *out) { *out << "type " << static_cast<int>(c.type); }


class ReportHash : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportHash, FormatsTheDigest) {
    CSHA1 sha;
    sha.Update(reinterpret_cast<const unsigned char *>("abc"), 3);
    sha.Final();
    // Has to hold the longest format: 20 decimal numbers of up to three digits, 19 spaces and the
    // terminating zero, 80 characters in all.
    char text[CSHA1::REPORT_LENGTH];
    std::strcpy(text, "untouched");
    EXPECT_EQ(sha.ReportHash(text, GetParam().type), GetParam().accepted);
    // The marker text shows that a refused type leaves the string as it was, while an accepted one
    // replaces it instead of appending.
    std::string stl = "untouched";
    EXPECT_EQ(sha.ReportHashStl(stl, GetParam().type), GetParam().accepted);
    if (GetParam().accepted) {
        EXPECT_STREQ(text, GetParam().text);
        EXPECT_EQ(stl, GetParam().text);
    } else {
        EXPECT_EQ(stl, "untouched");
    }
}

// The formats show the same digest, so its first byte reads A9 in hex and 169 in decimal. Types 3
// and 255 must be refused.
INSTANTIATE_TEST_SUITE_P(
    Types, ReportHash,
    testing::Values(ReportCase{CSHA1::REPORT_HEX, true,
                               "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D"},
                    ReportCase{CSHA1::REPORT_HEX_SHORT, true, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
                    ReportCase{CSHA1::REPORT_DIGIT, true,
                               "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157"},
                    ReportCase{3, false, ""}, ReportCase{255, false, ""}));

TEST(CSHA1, ReportHashRefusesANullText) {
    CSHA1 sha;
    // Finishing an empty message gives a valid digest, so the null pointer is the sole reason for
    // the refusal.
    sha.Final();
    EXPECT_FALSE(sha.ReportHash(nullptr, CSHA1::REPORT_HEX));
}

TEST(CSHA1, HashFileMatchesHashingTheContents) {
    const char *path = "kelvor_sha1_test_file.bin";
    std::string contents;
    // Since 7 is odd, the pattern runs through all 256 byte values, zeros and line ends included.
    // This is why the file is opened in binary mode.
    for (int i = 0; i < 600000; ++i) contents.push_back(static_cast<char>(i * 7));
    std::FILE *file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(contents.data(), 1, contents.size(), file), contents.size());
    // Closing flushes the buffered bytes, so that HashFile sees the complete content.
    std::fclose(file);

    CSHA1 sha;
    // HashFile just feeds the content in, as Update does; Final is still needed afterwards.
    EXPECT_TRUE(sha.HashFile(path));
    sha.Final();
    EXPECT_EQ(Digest(sha), Sha1Hex(contents));
    std::remove(path);
}

TEST(CSHA1, HashFileFailsForNullOrMissingPaths) {
    CSHA1 sha;
    EXPECT_FALSE(sha.HashFile(nullptr));
    EXPECT_FALSE(sha.HashFile("kelvor_no_such_file.bin"));
}

std::string Bytes(size_t count, unsigned char value) { return std::string(count, static_cast<char>(value)); }

// Both ends are included. The counter is an int because an unsigned char would wrap after 255 and
// never end a loop up to that value.
std::string Sequence(unsigned char first, unsigned char last) {
    std::string s;
    for (int c = first; c <= last; ++c) s.push_back(static_cast<char>(c));
    return s;
}

// HMAC is a static function that writes the digest into the caller's buffer, so no hash object or
// Final call is involved.
std::string Hmac(const std::string &key, const std::string &text) {
    unsigned char digest[CSHA1::HASH_LENGTH];
    CSHA1::HMAC(reinterpret_cast<const unsigned char *>(key.data()), static_cast<unsigned int>(key.size()),
                reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned int>(text.size()),
                digest);
    return CompactHex(digest);
}

struct HmacCase {
    std::string key;
    std::string text;
    const char *digest;
};

// Prints sizes instead of contents, because several keys and texts are not printable.
void PrintTo(const HmacCase &c, std::ostream *out) {
    *out << c.key.size() << "-byte key, " << c.text.size() << "-byte text";
}


class HmacVectors : public testing::TestWithParam<HmacCase> {};

TEST_P(HmacVectors, MatchesTheReferenceDigest) {
    EXPECT_EQ(Hmac(GetParam().key, GetParam().text), GetParam().digest);
}

// The published HMAC-SHA1 test cases whose keys fit one block.
INSTANTIATE_TEST_SUITE_P(
    Rfc2202, HmacVectors,
    testing::Values(HmacCase{Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
                    HmacCase{"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
                    HmacCase{Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
                    HmacCase{Sequence(0x01, 0x19), Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
                    HmacCase{Bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"}));

// Standard HMAC first hashes a key longer than a block. Here the key is cut instead, so a 100-byte
// key and its first 64 bytes give the same digest, and changing that would alter the digests of
// long keys.
TEST(CSHA1Hmac, KeyLongerThanABlockIsCutToItsFirst64Bytes) {
    // The bytes 0 to 99 are all different, so cutting at another position would change the digest.
    const std::string longKey = Sequence(0, 99);
    const std::string cutKey = longKey.substr(0, 64);
    EXPECT_EQ(Hmac(longKey, "message"), Hmac(cutKey, "message"));
    // And that is the standard HMAC of the cut key.
    EXPECT_EQ(Hmac(cutKey, "message"), "437e7c82521bb99a2bebd62addf020eadacac8be");
}

TEST(CheckSum, KnownValues) {
    Kelvor::CheckSum empty;
    EXPECT_EQ(empty.Get(), 0u);

    Kelvor::CheckSum abc;
    abc.Add(reinterpret_cast<const unsigned char *>("abc"), 3);
    EXPECT_EQ(abc.Get(), 413u);

    Kelvor::CheckSum digits;
    digits.Add(reinterpret_cast<const unsigned char *>("123456789"), 9);
    EXPECT_EQ(digits.Get(), 1103u);

    // The order of bytes matters.
    Kelvor::CheckSum cba;
    // The plain byte sum is 97 + 98 + 99 = 294 in either order, so 413 and 432 show that a byte's
    // contribution depends on its position.
    cba.Add(reinterpret_cast<const unsigned char *>("cba"), 3);
    EXPECT_EQ(cba.Get(), 432u);
}

TEST(CheckSum, MultiByteValuesAddLeastSignificantByteFirst) {
    const unsigned char bytes[] = {0x78, 0x56, 0x34, 0x12};
    Kelvor::CheckSum asBytes, asInt, asShorts;
    asBytes.Add(bytes, 4);
    // 0x12345678 has to go in as 78 56 34 12, whatever the byte order of the host.
    asInt.Add(static_cast<unsigned int>(0x12345678u));
    // The low half goes first, giving 78 56 and then 34 12, the same sequence as the int.
    asShorts.Add(static_cast<unsigned short>(0x5678));
    asShorts.Add(static_cast<unsigned short>(0x1234));
    EXPECT_EQ(asBytes.Get(), 605u);
    EXPECT_EQ(asInt.Get(), 605u);
    EXPECT_EQ(asShorts.Get(), 605u);
}

TEST(CheckSum, ClearStartsOver) {
    Kelvor::CheckSum sum;
    sum.Add(static_cast<unsigned int>(0xDEADBEEFu));
    // Position affects the sum, so Clear has to restore the internal state as well as the total;
    // otherwise "abc" would not give the 413 of a fresh object.
    sum.Clear();
    sum.Add(reinterpret_cast<const unsigned char *>("abc"), 3);
    EXPECT_EQ(sum.Get(), 413u);
}

} // namespace
