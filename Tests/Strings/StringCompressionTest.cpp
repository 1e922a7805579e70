/*
 * Tests the ways text and byte arrays are packed into a BitStream: the Huffman tree, the string
 * compressor that keeps such trees by language, the string table that replaces known texts with an
 * index, and the data compressor that sends its byte counts along. Codes and bytes are spelled out
 * where both ends must agree on them bit for bit. The string compressor and the table are shared
 * by the whole process, so tests that change them use a language number or texts of their own.
 */
#include "BitStream.h"
#include "DS_HuffmanEncodingTree.h"
#include "DataCompressor.h"
#include "KelMemoryOverride.h"
#include "KelString.h"
#include "StringCompressor.h"
#include "StringTable.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::Hex;

namespace {

std::string Bytes(const BitStream &bs) { return Hex(bs.GetData(), bs.GetNumberOfBytesUsed()); }

// Lists a code in the order it is sent. Bits are stored from the top of each byte down, so bit 9
// is found in byte 1 under the mask 0x40.
std::string CodeOf(const HuffmanEncodingTree &tree, unsigned char value) {
    std::string bits;
    for (unsigned int i = 0; i < tree.GetCodeLength(value); ++i)
        bits += (tree.GetCode(value)[i >> 3] & (0x80 >> (i & 7))) ? '1' : '0';
    return bits;
}

// ---------------------------------------------------------------- Huffman tree

TEST(HuffmanEncodingTree, LanguageZeroCodes) {
    HuffmanEncodingTree tree;
    ASSERT_TRUE(tree.GenerateFromFrequencyTable(englishCharacterFrequencies));
    struct Case {
        unsigned char value;
        const char *code;
    } cases[] = {
        {' ', "111"},    {'e', "000"},    {'a', "0110"},   {'t', "1011"},
        {'b', "001111"}, {'c', "101000"}, {'\n', "001101"},
        // Byte 0 sits among the many weight-1 leaves, where the order of
        // equal weights decides the code: the tie-break is on the wire.
        {0, "0101011110001101"},
    };
    for (const Case &c : cases) EXPECT_EQ(CodeOf(tree, c.value), c.code) << "byte " << int(c.value);

    // Finds the extremes by looking at all 256 codes, so that the tree's own minimum can be
    // compared with a measured one.
    unsigned int shortest = 99, longest = 0;
    for (unsigned int v = 0; v < 256; ++v) {
        shortest = std::min<unsigned int>(shortest, tree.GetCodeLength(static_cast<unsigned char>(v)));
        longest = std::max<unsigned int>(longest, tree.GetCodeLength(static_cast<unsigned char>(v)));
    }
    EXPECT_EQ(shortest, 3u);
    EXPECT_EQ(longest, 16u);
    EXPECT_EQ(tree.GetMinimumCodeLength(), 3u);
}

TEST(HuffmanEncodingTree, EqualWeightsFollowTheTieBreak) {
    // All 256 weights equal: a balanced tree of 8 levels. A node goes before
    // the equal weights already waiting, so each level reverses the order of
    // the one below and the codes alternate: code(v) = v XOR 01010101. Putting
    // equal weights after each other instead would give code(v) = v.
    const unsigned int zeros[256] = {};
    HuffmanEncodingTree tree;
    ASSERT_TRUE(tree.GenerateFromFrequencyTable(zeros));
    for (unsigned int v = 0; v < 256; ++v) {
        std::string expected;
        // Bit 7 comes first because CodeOf lists the first code bit first. Byte 0 is expected as
        // 01010101 and byte 0x55 as eight zeros.
        for (int bit = 7; bit >= 0; --bit) expected += ((v ^ 0x55u) >> bit) & 1 ? '1' : '0';
        ASSERT_EQ(CodeOf(tree, static_cast<unsigned char>(v)), expected) << "byte " << v;
    }
}

TEST(HuffmanEncodingTree, PaddingIsAPrefixThatDecodesToNothing) {
    HuffmanEncodingTree tree;
    ASSERT_TRUE(tree.GenerateFromFrequencyTable(englishCharacterFrequencies));
    BitStream bs;
    const unsigned char e = 'e';
    tree.EncodeArray(&e, 1, &bs);
    // 000 for 'e', then the first 5 bits of byte 0's code.
    EXPECT_EQ(Bytes(bs), "0a");
    unsigned char out[4] = {};
    // All 8 bits are offered, padding included. No code is the beginning of another, so the 01010
    // left after 'e' cannot complete a character, and the result stays at one byte.
    EXPECT_EQ(tree.DecodeArray(&bs, 8, sizeof(out), out), 1u);
    EXPECT_EQ(out[0], 'e');

    BitStream decoded;
    tree.DecodeArray(bs.GetData(), 8, &decoded);
    EXPECT_EQ(Bytes(decoded), "65");
}

// ---------------------------------------------------------------- string compressor

TEST(StringCompressor, WorksWithoutAnyReference) {
    // No peer exists in this program: the compressor is made on first use.
    ASSERT_NE(StringCompressor::Instance(), nullptr);
    BitStream bs;
    bs.WriteCompressed("no peer yet");
    KelString read;
    ASSERT_TRUE(bs.ReadCompressed(read));
    EXPECT_EQ(read, "no peer yet");
}

TEST(StringCompressor, LimitsAndNullInput) {
    StringCompressor *compressor = StringCompressor::Instance();
    BitStream bs;
    // The limit includes the terminator, so 5 lets four characters through. The 0 used further
    // down means no limit.
    compressor->EncodeString("abcdefgh", 5, &bs);
    char out[16];
    ASSERT_TRUE(compressor->DecodeString(out, sizeof(out), &bs));
    EXPECT_STREQ(out, "abcd");

    BitStream full;
    compressor->EncodeString("abcdefgh", 0, &full);
    // The output size includes the terminator as well, but here the stream holds all eight
    // characters. The surplus must still be read, or whatever follows in the stream would be read
    // from the wrong place.
    ASSERT_TRUE(compressor->DecodeString(out, 5, &full));
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(full.GetNumberOfUnreadBits(), 0u) << "the whole text is consumed even when cut";

    BitStream null;
    compressor->EncodeString(static_cast<const char *>(nullptr), 0, &null);
    // A null pointer is sent as an empty text. The byte f0 is the same compressed 0 that the empty
    // array test below expects for its size and counts.
    EXPECT_EQ(Bytes(null), "f0");
    out[0] = 'x';
    ASSERT_TRUE(compressor->DecodeString(out, sizeof(out), &null));
    EXPECT_STREQ(out, "");

    BitStream unused;
    compressor->EncodeString("abc", 0, &unused);
    // With no room even for a terminator the call fails before it reads, so the same stream could
    // still be decoded into a real buffer.
    EXPECT_FALSE(compressor->DecodeString(out, 0, &unused));
    EXPECT_EQ(unused.GetReadOffset(), 0u);
}

TEST(StringCompressor, LanguagesWithAndWithoutTrees) {
    StringCompressor *compressor = StringCompressor::Instance();
    const unsigned char language = 77;
    BitStream nothing;
    compressor->EncodeString("abc", 0, &nothing, language);
    // Without a tree for the language nothing is written, not even a length, so a reader finds no
    // text to decode.
    EXPECT_EQ(nothing.GetNumberOfBitsUsed(), 0u);

    BitStream zero;
    compressor->EncodeString("abc", 0, &zero, 0);
    char out[16];
    EXPECT_FALSE(compressor->DecodeString(out, sizeof(out), &zero, language));
    EXPECT_EQ(zero.GetReadOffset(), 0u) << "the stream is left untouched";

    const char sample[] = "zzzzzzzzzzzzqqqq";
    // The length leaves out the terminator, so byte 0 does not count as part of the sample. From
    // here on both encoding and decoding find a tree under this language.
    compressor->GenerateTreeFromStrings(reinterpret_cast<const unsigned char *>(sample), sizeof(sample) - 1,
                                        language);
    BitStream custom;
    compressor->EncodeString("zzqz", 0, &custom, language);
    KelString read;
    ASSERT_TRUE(compressor->DecodeString(read, 100, &custom, language));
    EXPECT_EQ(read, "zzqz");

    // An empty sample removes the tree. The compressor outlives this test, so a tree left behind
    // would break the first expectation if the test ran again in the same process.
    compressor->GenerateTreeFromStrings(nullptr, 0, language);
    EXPECT_EQ(compressor->GetTree(language), nullptr);
}

TEST(StringCompressor, TruncatedInputFailsWithAnEmptyText) {
    BitStream full;
    StringCompressor::Instance()->EncodeString("a longer text to cut", 0, &full);
    for (unsigned int cut = 0; cut < full.GetNumberOfBytesUsed(); ++cut) {
        BitStream bs(full.GetData(), cut, false);
        char out[64];
        // Without this mark, a buffer that was never touched could pass for one that was emptied.
        out[0] = 'x';
        EXPECT_FALSE(StringCompressor::Instance()->DecodeString(out, sizeof(out), &bs)) << cut;
        EXPECT_STREQ(out, "");
    }
}

// ---------------------------------------------------------------- string table

// The table is one per process: each test uses texts of its own.
TEST(StringTable, KnownStringsGoByIndexOthersCompressed) {
    StringTable *table = StringTable::Instance();
    table->AddString("table-known", true);
    table->AddString("table-known", true); // again: no change
    // Taken after both additions and compared at the end: encoding or decoding must not add an
    // entry, even for a text the table does not know.
    const unsigned int count = table->GetStringCount();

    BitStream byIndex;
    table->EncodeString("table-known", 64, &byIndex);
    // One flag bit, set to 1, and an index of 8 bits.
    EXPECT_EQ(byIndex.GetNumberOfBitsUsed(), 9u);
    char out[64];
    ASSERT_TRUE(table->DecodeString(out, sizeof(out), &byIndex));
    EXPECT_STREQ(out, "table-known");

    BitStream compressed;
    table->EncodeString("table-unknown", 64, &compressed);
    EXPECT_EQ(compressed.GetData()[0] & 0x80, 0) << "flag 0";
    ASSERT_TRUE(table->DecodeString(out, sizeof(out), &compressed));
    EXPECT_STREQ(out, "table-unknown");

    char small[6];
    BitStream cut;
    table->EncodeString("table-known", 64, &cut);
    ASSERT_TRUE(table->DecodeString(small, sizeof(small), &cut));
    EXPECT_STREQ(small, "table");
    EXPECT_EQ(table->GetStringCount(), count);
}

TEST(StringTable, BadIndicesAndTruncatedTextsFail) {
    StringTable *table = StringTable::Instance();
    table->AddString("table-bad-index", true);
    char out[64];

    BitStream outside;
    outside.Write1();
    // The count is the first index past the end. Once the table has 256 entries or more, no 8-bit
    // index lies outside it, so the check below is skipped.
    outside.Write(static_cast<unsigned char>(table->GetStringCount() < 256 ? table->GetStringCount() : 255));
    if (table->GetStringCount() < 256) {
        EXPECT_FALSE(table->DecodeString(out, sizeof(out), &outside));
    }

    BitStream empty;
    EXPECT_FALSE(table->DecodeString(out, sizeof(out), &empty));

    BitStream full;
    table->EncodeString("not in the table at all", 64, &full);
    // The flag still arrives and selects the compressed form. Only the end of the text is missing,
    // so the failure has to be passed on from the text decoder.
    BitStream truncated(full.GetData(), full.GetNumberOfBytesUsed() - 1, false);
    out[0] = 'x';
    EXPECT_FALSE(table->DecodeString(out, sizeof(out), &truncated)) << "a failed decode is reported";
    EXPECT_STREQ(out, "");
}

// An index has 8 bits. If entry 299 were sent by index anyway, it would arrive as 299 - 256 = 43
// and decode to a different text without any error.
TEST(StringTable, EntriesPast255AreSentCompressedNotAsAnotherIndex) {
    StringTable *table = StringTable::Instance();
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        char text[32];
        // Three digits make the sorted order equal the numeric one. The buffer lasts for one round
        // only, so the table needs its own copy for the lookups after the loop.
        std::snprintf(text, sizeof(text), "zz-many-%03d", i);
        texts.push_back(text);
        table->AddString(text, true);
    }
    ASSERT_GT(table->GetStringCount(), 256u);
    // The last texts in sorted order sit past index 255.
    for (const char *text : {"zz-many-000", "zz-many-299"}) {
        SCOPED_TRACE(text);
        BitStream bs;
        table->EncodeString(text, 64, &bs);
        char out[64];
        ASSERT_TRUE(table->DecodeString(out, sizeof(out), &bs));
        EXPECT_STREQ(out, text);
    }
    // At least 299 entries sort before this text, so its index is certain to be past 255. The
    // first text may fall on either side, depending on what else is in the table.
    BitStream last;
    table->EncodeString("zz-many-299", 64, &last);
    EXPECT_GT(last.GetNumberOfBitsUsed(), 9u) << "compressed, not by index";
}

// ---------------------------------------------------------------- data compressor

TEST(DataCompressor, EmptyArray) {
    BitStream bs;
    DataCompressor::Compress(nullptr, 0, &bs);
    // The size and 256 counts of 0 (each 1111 0000), then an aligned 32-bit 0.
    std::string expected;
    for (int i = 0; i < 257; ++i) expected += "f0 ";
    expected += "00 00 00 00";
    EXPECT_EQ(Bytes(bs), expected);

    unsigned char *out = nullptr;
    // The size 0 is returned for an empty array and for a failure alike. The pointer tells them
    // apart: a block here, null in the failure tests below.
    EXPECT_EQ(DataCompressor::DecompressAndAllocate(&bs, &out), 0u);
    EXPECT_NE(out, nullptr) << "an empty block, still to be freed";
    kelFree_Ex(out, _FILE_AND_LINE_);
}

TEST(DataCompressor, RoundTripsAndContinuesAfterTheData) {
    std::vector<unsigned char> data;
    // The square is divisible by 7 only when i is, so every seventh byte is the low byte of i and
    // the rest are 'a', 'b' or 'c'. All 256 values occur with very uneven counts, which gives
    // codes of different lengths.
    for (int i = 0; i < 5000; ++i) data.push_back(static_cast<unsigned char>((i * i) % 7 == 0 ? i : 'a' + i % 3));
    BitStream bs;
    bs.Write1(); // not aligned to begin with
    DataCompressor::Compress(data.data(), static_cast<unsigned int>(data.size()), &bs);
    // Reads back correctly only if decompression stops exactly after its last code bit.
    bs.Write(static_cast<unsigned int>(0xC0FFEE));

    bs.ReadBit();
    unsigned char *out = nullptr;
    ASSERT_EQ(DataCompressor::DecompressAndAllocate(&bs, &out), data.size());
    EXPECT_EQ(std::memcmp(out, data.data(), data.size()), 0);
    kelFree_Ex(out, _FILE_AND_LINE_);
    unsigned int trailer = 0;
    ASSERT_TRUE(bs.Read(trailer));
    EXPECT_EQ(trailer, 0xC0FFEEu);
}

// Records the largest block asked of the allocation hooks.
class LargestAllocation : public ::testing::Test {
  protected:
    void SetUp() override {
        largest = 0;
        previous = GetMalloc_Ex();
        SetMalloc_Ex(&Record);
    }
    // Runs after a failed assertion too, so the recording hook does not stay in place for later
    // tests.
    void TearDown() override { SetMalloc_Ex(previous); }
    static void *Record(size_t size, const char *file, unsigned int line) {
        if (size > largest) largest = size;
        return _KelMalloc_Ex(size, file, line);
    }
    // Static because Record is installed as a plain function pointer and has no fixture object to
    // write to.
    static size_t largest;
    KelMallocExFunction previous = nullptr;
};
size_t LargestAllocation::largest = 0;

TEST_F(LargestAllocation, DecompressionDoesNotTrustSizesOrBitCounts) {
    const char text[] = "some data, some more data";
    const unsigned int size = sizeof(text) - 1;
    unsigned int counts[256] = {};
    for (unsigned int i = 0; i < size; ++i) ++counts[static_cast<unsigned char>(text[i])];

    // Each row falsifies one aspect of a valid header. In the third, the counts add up to 25 +
    // (0x7FFFFFFF - 25), exactly the claimed size, so comparing the two cannot expose it.
    struct Forgery {
        const char *what;
        unsigned int size;
        int countDelta;    // added to the count of 'a'
        unsigned int bits; // 0: the real bit count
    } forgeries[] = {
        {"a size the counts do not add up to", size + 1, 0, 0},
        {"counts that do not add up to the size", size, 1, 0},
        {"a huge size with matching counts", 0x7FFFFFFFu, static_cast<int>(0x7FFFFFFFu - size), 0},
        {"more bits than the stream holds", size, 0, 100000},
    };
    for (const Forgery &f : forgeries) {
        SCOPED_TRACE(f.what);
        BitStream real;
        DataCompressor::Compress(reinterpret_cast<const unsigned char *>(text), size, &real);
        // Rebuild the header around the real code bits.
        BitStream forged;
        forged.WriteCompressed(f.size);
        for (unsigned int v = 0; v < 256; ++v)
            forged.WriteCompressed(counts[v] + (v == 'a' ? static_cast<unsigned int>(f.countDelta) : 0u));
        forged.AlignWriteToByteBoundary();
        unsigned int ignored;
        // Skips the size and the 256 counts, then the alignment and the bit count. The order
        // mirrors Compress, and it leaves only the code bits unread for the final Write to append.
        for (unsigned int v = 0; v < 257; ++v) real.ReadCompressed(ignored);
        real.AlignReadToByteBoundary();
        unsigned int bits = 0;
        ASSERT_TRUE(real.Read(bits));
        forged.Write(f.bits == 0 ? bits : f.bits);
        forged.Write(&real);

        largest = 0;
        // Any non-null address will do: the null expected afterwards then proves that the call set
        // the pointer itself.
        unsigned char *out = reinterpret_cast<unsigned char *>(&largest);
        EXPECT_EQ(DataCompressor::DecompressAndAllocate(&forged, &out), 0u);
        EXPECT_EQ(out, nullptr);
        // The limit leaves room for small working blocks, while the size in the third row would
        // ask for about 2 GB.
        EXPECT_LE(largest, 64u * 1024u) << "no block sized by the forged header";
    }
}

TEST(DataCompressor, TruncatedStreamsFail) {
    const unsigned char data[] = "truncate me, truncate me";
    BitStream full;
    DataCompressor::Compress(data, sizeof(data), &full);
    // The cuts pass through the counts, the bit count and the code bits. Each must return null, so
    // there is no block to free.
    for (unsigned int cut = 0; cut < full.GetNumberOfBytesUsed(); ++cut) {
        BitStream bs(full.GetData(), cut, false);
        unsigned char *out = nullptr;
        EXPECT_EQ(DataCompressor::DecompressAndAllocate(&bs, &out), 0u) << cut;
        EXPECT_EQ(out, nullptr);
    }
}

} // namespace
