/*
 * Checks BitStream from the outside: a test writes values, compares the exact bytes or bits as
 * text, then reads them back through the same stream or one built over its bytes. Many cases
 * repeat after a few leading zero bits, because a value that starts inside a byte has to be
 * shifted. The truncation test takes its reads from one table, AllReadKinds, and cuts each
 * encoding at every shorter length. The memory tests run in a fixture that swaps the library's
 * allocator for counting functions, which share file-level counters and a switch that makes
 * requests fail. The expected strings fix the wire format, so changing one means peers built
 * before and after would no longer agree.
 */
#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "PacketPriority.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::Hex;

namespace {

// The last byte is shown whole even if only partly used, so stray bits after the write offset
// would show up here: three 1 bits print as "e0".
std::string Bytes(const BitStream &bs) { return Hex(bs.GetData(), bs.GetNumberOfBytesUsed()); }

// The first `bits` bits of the stream as '0'/'1'.
std::string Bits(const BitStream &bs, BitSize_t bits) {
    std::string text;
    // Bit i sits in byte i / 8, counted from the most significant end: i = 10 gives byte 1 and
    // mask 0x20. There is no bounds check, so callers must ask for no more bits than the stream
    // holds.
    for (BitSize_t i = 0; i < bits; ++i) text += (bs.GetData()[i >> 3] & (0x80 >> (i & 7))) ? '1' : '0';
    return text;
}

// Moves the write offset so the value under test starts inside a byte. A count of 0 leaves the
// stream aligned, and the reader must skip the same count with IgnoreBits.
void WriteZeroBits(BitStream &bs, int count) {
    for (int i = 0; i < count; ++i) bs.Write0();
}

// ---------------------------------------------------------------- allocation accounting

int allocations = 0;
// Counted apart from allocations because resizing replaces one live block with another, so it must
// not disturb the comparison of allocations with frees.
int reallocations = 0;
int frees = 0;
// While set, requests for memory return null but frees still work. It lives at file level because
// the allocator hooks are plain functions with no object to hold it.
bool failAllocations = false;

void *CountingMalloc(size_t size, const char *, unsigned int) {
    // A refused request returns before the counter, so the counts cover only requests passed on to
    // the C library.
    if (failAllocations) return nullptr;
    ++allocations;
    return std::malloc(size);
}
void *CountingRealloc(void *p, size_t size, const char *, unsigned int) {
    // Refusing without touching p keeps the realloc contract: the old block stays valid and still
    // belongs to the caller. FailedGrowthWritesNothing depends on this when it reads its content
    // back.
    if (failAllocations) return nullptr;
    ++reallocations;
    return std::realloc(p, size);
}
void CountingFree(void *p, const char *, unsigned int) {
    // Freeing null is legal and releases nothing; counting it would make frees exceed allocations
    // in the tests that expect the two to match.
    if (p) ++frees;
    std::free(p);
}

// Routes the library's memory through counters (and optionally makes every
// request fail) for the duration of a test.
class BitStreamMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        // The previous functions must be read before the counting ones are installed, or TearDown
        // would put the counting functions back and they would stay for later tests.
        savedMalloc = GetMalloc_Ex();
        savedRealloc = GetRealloc_Ex();
        savedFree = GetFree_Ex();
        SetMalloc_Ex(CountingMalloc);
        SetRealloc_Ex(CountingRealloc);
        SetFree_Ex(CountingFree);
        // The counters are shared by the tests in this process, so each test has to start from
        // zero for its exact counts to hold.
        allocations = reallocations = frees = 0;
        failAllocations = false;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT has left the test body early, so a test
        // that stopped with the switch on cannot starve the ones after it.
        failAllocations = false;
        SetMalloc_Ex(savedMalloc);
        SetRealloc_Ex(savedRealloc);
        SetFree_Ex(savedFree);
    }
    KelMallocExFunction savedMalloc = nullptr;
    KelReallocExFunction savedRealloc = nullptr;
    KelFreeExFunction savedFree = nullptr;
};

// ---------------------------------------------------------------- bits

TEST(BitStreamBits, SingleBitsFillBytesFromTheMostSignificantBit) {
    BitStream bs;
    bs.Write1();
    EXPECT_EQ("80", Bytes(bs));
    EXPECT_EQ(1u, bs.GetNumberOfBytesUsed());
    const unsigned char seven = 0x2A; // 0101010, right-aligned
    // The low seven bits 0101010 follow the 1 already written, giving 10101010, or 0xAA, and
    // filling the byte exactly.
    bs.WriteBits(&seven, 7, true);
    EXPECT_EQ("aa", Bytes(bs));
    EXPECT_EQ(8u, bs.GetNumberOfBitsUsed());

    bool bit = false;
    // The loop ends only because reading a bool fails at the end of the content; the offset check
    // below shows that the failed read did not move past it.
    std::string read;
    while (bs.Read(bit)) read += bit ? '1' : '0';
    EXPECT_EQ("10101010", read);
    EXPECT_EQ(bs.GetNumberOfBitsUsed(), bs.GetReadOffset());
}

TEST(BitStreamBits, PartialBytesLeftOrRightAligned) {
    BitStream bs;
    const unsigned char source = 0xB7; // 1011 0111
    // The source is the same both times and only the alignment flag differs: true takes the low
    // bits 111, false the high bits 101. Together they give 11110100, or f4, with two unused zero
    // bits.
    bs.WriteBits(&source, 3, true);    // low bits 111
    bs.WriteBits(&source, 3, false);   // high bits 101
    EXPECT_EQ("111101", Bits(bs, 6));
    EXPECT_EQ("f4", Bytes(bs)) << "bits after the write offset stay zero";

    // Starts as all ones, so bits the read should have cleared would be visible in the result.
    unsigned char out = 0xFF;
    ASSERT_TRUE(bs.ReadBits(&out, 3, true));
    EXPECT_EQ(0x07, out);
    ASSERT_TRUE(bs.ReadBits(&out, 3, false));
    EXPECT_EQ(0xA0, out) << "left-aligned read keeps only the bits read";
}

TEST(BitStreamBits, ZeroBitAndZeroByteReads) {
    BitStream bs;
    bs.Write(0x12345678u);
    unsigned char out[4];
    // Two different rules for asking for nothing: ReadBits with 0 bits fails, while Read with 0
    // bytes succeeds if the read offset is on a byte boundary. After one bit is skipped the second
    // also fails, and the offset stays at 1.
    EXPECT_FALSE(bs.ReadBits(out, 0));
    EXPECT_TRUE(bs.Read(reinterpret_cast<char *>(out), 0)) << "0 bytes at a byte boundary";
    bs.IgnoreBits(1);
    EXPECT_FALSE(bs.Read(reinterpret_cast<char *>(out), 0)) << "0 bytes inside a byte";
    EXPECT_EQ(1u, bs.GetReadOffset());
}

TEST(BitStreamBits, UnalignedByteRunsRoundTrip) {
    const char text[] = "hello, world";
    for (int offset = 0; offset < 8; ++offset) {
        BitStream bs;
        WriteZeroBits(bs, offset);
        // sizeof counts the terminating zero, so 13 bytes travel and the string comparison after
        // the read has its terminator.
        bs.Write(text, sizeof(text));
        bs.IgnoreBits(static_cast<BitSize_t>(offset));
        char out[sizeof(text)] = {};
        ASSERT_TRUE(bs.Read(out, sizeof(out))) << offset;
        EXPECT_STREQ(text, out) << offset;
        EXPECT_EQ(0u, bs.GetNumberOfUnreadBits());
    }
}

// ---------------------------------------------------------------- typed values

TEST(BitStreamTyped, NetworkOrderAtAnyBitOffset) {
    BitStream aligned;
    aligned.Write(0x12345678u);
    EXPECT_EQ("12 34 56 78", Bytes(aligned));

    BitStream offset3;
    WriteZeroBits(offset3, 3);
    offset3.Write(0x12345678u);
    // Three zero bits push the value right: 0x12 becomes 000 00010, which is 02, and its last bits
    // 010 join 00110 from 0x34 to make 46. The final byte holds only the last three bits of 0x78,
    // which are zero.
    EXPECT_EQ("02 46 8a cf 00", Bytes(offset3));
    offset3.IgnoreBits(3);
    unsigned int value = 0;
    ASSERT_TRUE(offset3.Read(value));
    EXPECT_EQ(0x12345678u, value);
}

// Pins the wire form by type. Most go most significant byte first, but uint24_t goes lowest byte
// first (56 34 12). An address is the version byte 4, the four address bytes inverted (1 becomes
// fe), then the port 1f 90. WriteCasted keeps only the low bits: 70000 - 65536 = 4464, or 0x1170.
// A bool takes one bit, so true shows as 80.
TEST(BitStreamTyped, EncodingsOfEachType) {
    struct Case {
        std::function<void(BitStream &)> write;
        const char *bytes;
    };
    // Local enum with four distinct bytes, so both the width and the byte order of a written enum
    // can be seen.
    enum Colour { RED = 0x01020304 };
    const Case cases[] = {
        {[](BitStream &bs) { bs.Write(static_cast<char>('A')); }, "41"},
        {[](BitStream &bs) { bs.Write(static_cast<signed char>(-2)); }, "fe"},
        {[](BitStream &bs) { bs.Write(static_cast<unsigned char>(0x9C)); }, "9c"},
        {[](BitStream &bs) { bs.Write(static_cast<short>(-2)); }, "ff fe"},
        {[](BitStream &bs) { bs.Write(static_cast<unsigned short>(0x1234)); }, "12 34"},
        {[](BitStream &bs) { bs.Write(-2); }, "ff ff ff fe"},
        {[](BitStream &bs) { bs.Write(0x0102030405060708ll); }, "01 02 03 04 05 06 07 08"},
        {[](BitStream &bs) { bs.Write(0xF102030405060708ull); }, "f1 02 03 04 05 06 07 08"},
        {[](BitStream &bs) { bs.Write(static_cast<uint64_t>(0x0A0B0C0D01020304ull)); }, "0a 0b 0c 0d 01 02 03 04"},
        {[](BitStream &bs) { bs.Write(static_cast<int64_t>(-1)); }, "ff ff ff ff ff ff ff ff"},
        {[](BitStream &bs) { bs.Write(1.0f); }, "3f 80 00 00"},
        {[](BitStream &bs) { bs.Write(-2.5); }, "c0 04 00 00 00 00 00 00"},
        {[](BitStream &bs) { bs.Write(RED); }, "01 02 03 04"},
        {[](BitStream &bs) { bs.Write(KelvorGUID(0x1122334455667788ull)); }, "11 22 33 44 55 66 77 88"},
        {[](BitStream &bs) { bs.Write(uint24_t(0x123456)); }, "56 34 12"},
        {[](BitStream &bs) { bs.Write(SystemAddress("1.2.3.4", 0x1F90)); }, "04 fe fd fc fb 1f 90"},
        {[](BitStream &bs) { bs.WriteCasted<unsigned char>(DELIVER_RELIABLE_ORDERED); }, "03"},
        {[](BitStream &bs) { bs.WriteCasted<unsigned short>(70000); }, "11 70"},
        {[](BitStream &bs) { bs.Write(true); }, "80"},
    };
    int index = 0;
    for (const Case &c : cases) {
        BitStream bs;
        c.write(bs);
        EXPECT_EQ(c.bytes, Bytes(bs)) << "case " << index++;
    }
}

// T needs value initialisation and ==. A failed ASSERT leaves only this helper, so the calling
// test still goes on to its next value.
template <class T>
void ExpectRoundTripAtEveryOffset(const T &value) {
    // Offsets 0 to 7 are all the positions a value can have inside a byte; 8 would be the same as
    // 0.
    for (int offset = 0; offset < 8; ++offset) {
        BitStream bs;
        WriteZeroBits(bs, offset);
        bs.Write(value);
        bs.Write1(); // a trailer proves the read consumed exactly its own bits
        // Skips only the zero bits written above. Padding a type adds for itself, as uint24_t
        // does, must be skipped by its own Read.
        bs.IgnoreBits(static_cast<BitSize_t>(offset));
        // Value-initialised, so for a value such as false the comparison passes even if nothing
        // was read; the trailer bit is what catches that.
        T out{};
        ASSERT_TRUE(bs.Read(out)) << "offset " << offset;
        EXPECT_TRUE(out == value) << "offset " << offset;
        bool trailer = false;
        ASSERT_TRUE(bs.Read(trailer));
        EXPECT_TRUE(trailer);
    }
}

// Favours extremes and mixed bit patterns: the smallest signed values set the sign bit, and values
// such as 0xFEDCBA9876543210 have a different byte in each place, so a lost sign or swapped bytes
// would show.
TEST(BitStreamTyped, EveryTypeRoundTripsAtEveryBitOffset) {
    ExpectRoundTripAtEveryOffset(true);
    ExpectRoundTripAtEveryOffset(false);
    ExpectRoundTripAtEveryOffset(static_cast<char>(-100));
    ExpectRoundTripAtEveryOffset(static_cast<signed char>(-128));
    ExpectRoundTripAtEveryOffset(static_cast<unsigned char>(255));
    ExpectRoundTripAtEveryOffset(std::numeric_limits<short>::min());
    ExpectRoundTripAtEveryOffset(static_cast<unsigned short>(0xBEEF));
    ExpectRoundTripAtEveryOffset(std::numeric_limits<int>::min());
    ExpectRoundTripAtEveryOffset(0xDEADBEEFu);
    ExpectRoundTripAtEveryOffset(std::numeric_limits<long long>::min());
    ExpectRoundTripAtEveryOffset(0xFEDCBA9876543210ull);
    ExpectRoundTripAtEveryOffset(static_cast<uint64_t>(0x0123456789ABCDEFull));
    ExpectRoundTripAtEveryOffset(-1.5e-20f);
    ExpectRoundTripAtEveryOffset(3.141592653589793);
    ExpectRoundTripAtEveryOffset(KelvorGUID(0xFFFFFFFFFFFFFFFEull));
    ExpectRoundTripAtEveryOffset(uint24_t(0xABCDEF));
    ExpectRoundTripAtEveryOffset(SystemAddress("192.168.1.254", 65535));
    ExpectRoundTripAtEveryOffset(DELIVER_RELIABLE_SEQUENCED);
}

TEST(BitStreamTyped, Uint24PadsToAByteBoundaryFirst) {
    BitStream bs;
    const unsigned char three = 0x5; // 101
    bs.WriteBits(&three, 3, true);
    bs.Write(uint24_t(0x123456));
    // The bits 101 are padded with five zeros to a0 before the three counter bytes, so 3 + 5 + 24
    // = 32 bits are used.
    EXPECT_EQ("a0 56 34 12", Bytes(bs));
    EXPECT_EQ(32u, bs.GetNumberOfBitsUsed());

    unsigned char prefix = 0;
    ASSERT_TRUE(bs.ReadBits(&prefix, 3, true));
    uint24_t value;
    // The read offset is 3 here; Read has to skip the same five padding bits the writer added, or
    // the value would come out shifted.
    ASSERT_TRUE(bs.Read(value));
    EXPECT_EQ(0x123456u, value.val);
}

TEST(BitStreamTyped, SystemAddressReadChecksVersionAndKeepsSystemIndex) {
    BitStream bs;
    bs.Write(SystemAddress("1.2.3.4", 0x1F90));
    SystemAddress read;
    // Set to a value that is not on the wire, so it shows that Read fills the address and port but
    // leaves this local index alone.
    read.systemIndex = 42;
    ASSERT_TRUE(bs.Read(read));
    EXPECT_STREQ("1.2.3.4|8080", read.ToString(true));
    EXPECT_EQ(0x1F90, read.hostOrderPort);
    EXPECT_EQ(42, read.systemIndex);

    // The six bytes after the version are the same as in a valid address, so the version 6 is the
    // only reason to refuse. The failed read still moves the offset by one byte, so a caller
    // cannot assume it was restored.
    unsigned char wrongVersion[7] = {6, 0xFE, 0xFD, 0xFC, 0xFB, 0x1F, 0x90};
    BitStream v6(wrongVersion, sizeof(wrongVersion), false);
    EXPECT_FALSE(v6.Read(read));
    EXPECT_EQ(8u, v6.GetReadOffset()) << "only the version byte is consumed";
}

TEST(BitStreamTyped, GuidReadLeavesSystemIndex) {
    BitStream bs;
    KelvorGUID sent(5);
    // The two sides use different indexes, 3 and 9: only the 64-bit value is sent, and the reader
    // keeps its own index.
    sent.systemIndex = 3;
    bs.Write(sent);
    EXPECT_EQ(64u, bs.GetNumberOfBitsUsed());
    KelvorGUID read;
    read.systemIndex = 9;
    ASSERT_TRUE(bs.Read(read));
    EXPECT_EQ(5u, read.value);
    EXPECT_EQ(9, read.systemIndex);
}

TEST(BitStreamTyped, CastedAndSerialize) {
    BitStream bs;
    bs.WriteCasted<unsigned char>(PRIORITY_LOW);
    // Casting -1 to unsigned short gives 0xFFFF, so it reads back into the wider int as 65535 and
    // not as -1.
    bs.WriteCasted<unsigned short>(-1);
    unsigned int value = 0xABCDu;
    // The first argument picks the direction: true writes the value, false reads into it. One call
    // can therefore serve both sides and keep their field order the same.
    EXPECT_TRUE(bs.Serialize(true, value));
    EXPECT_EQ("03 ff ff 00 00 ab cd", Bytes(bs));

    PacketPriority priority = PRIORITY_HIGH;
    ASSERT_TRUE(bs.ReadCasted<unsigned char>(priority));
    EXPECT_EQ(PRIORITY_LOW, priority);
    int wide = 0;
    ASSERT_TRUE(bs.ReadCasted<unsigned short>(wide));
    EXPECT_EQ(0xFFFF, wide);
    unsigned int back = 0;
    EXPECT_TRUE(bs.Serialize(false, back));
    EXPECT_EQ(0xABCDu, back);
    EXPECT_FALSE(bs.Serialize(false, back)) << "nothing left";
    // With the stream used up the read must fail before it assigns, so priority still holds the
    // value from the earlier read.
    EXPECT_FALSE(bs.ReadCasted<unsigned char>(priority));
    EXPECT_EQ(PRIORITY_LOW, priority);
}

// ---------------------------------------------------------------- compressed integers

struct CompressedCase {
    // Also becomes part of the GoogleTest test name, so it must be unique among the cases and use
    // only letters, digits and underscores.
    const char *name;
    std::function<void(BitStream &)> write;
    std::function<bool(BitStream &)> readBack; // reads and compares with what was written
    // Exact encoded size, without the zero bits the test puts in front. The pattern may be shorter
    // than this when its first bits are enough.
    BitSize_t bits;
    const char *pattern; // the leading bits on the wire
};

// GoogleTest finds this by argument type and uses it to print a failing parameter; otherwise it
// would dump the bytes of the struct.
void PrintTo(const CompressedCase &c, std::ostream *out) { *out << c.name; }

class BitStreamCompressed : public ::testing::TestWithParam<CompressedCase> {};

// Builds the read half of a case. The expected value is captured by value because the function is
// stored in the parameter list and runs long after this call has returned.
template <class T>
std::function<bool(BitStream &)> ReadsCompressed(T expected) {
    return [expected](BitStream &bs) {
        T value{};
        return bs.ReadCompressed(value) && value == expected;
    };
}

TEST_P(BitStreamCompressed, BitsOnTheWireAndReadBack) {
    const CompressedCase &c = GetParam();
    // Runs offset 0 and then 5, so each encoding is checked once aligned and once starting inside
    // a byte.
    for (int offset = 0; offset < 8; offset += 5) {
        BitStream bs;
        WriteZeroBits(bs, offset);
        c.write(bs);
        ASSERT_EQ(c.bits + offset, bs.GetNumberOfBitsUsed()) << "offset " << offset;
        // Bits counts from the start of the stream, so the pattern lines up only when no zero bits
        // come first.
        if (offset == 0) {
            EXPECT_EQ(c.pattern, Bits(bs, static_cast<BitSize_t>(std::strlen(c.pattern))));
        }
        bs.IgnoreBits(static_cast<BitSize_t>(offset));
        EXPECT_TRUE(c.readBack(bs)) << "offset " << offset;
        EXPECT_EQ(0u, bs.GetNumberOfUnreadBits()) << "offset " << offset;
    }
}

// The value -6 with its lowest byte first, the order the raw byte form of WriteCompressed expects
// here.
const unsigned char MINUS_SIX_LITTLE_ENDIAN[4] = {0xFA, 0xFF, 0xFF, 0xFF};

// Starting at the last byte in network order, each zero byte costs a single 1 bit. A 0 bit stops
// this and the remaining bytes follow whole: 0x00010000 is 11, 0, 00, 01, or 2 + 1 + 16 = 19 bits.
// If only the first byte remains, a 1 and its low nibble replace it when its high nibble is zero,
// so 0x05000000 takes 8 bits. Small values gain nothing: 1 takes 33 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitStreamCompressed,
    ::testing::Values(
        CompressedCase{"uint_0", [](BitStream &bs) { bs.WriteCompressed(0u); }, ReadsCompressed(0u), 8, "11110000"},
        CompressedCase{"uint_0x05000000", [](BitStream &bs) { bs.WriteCompressed(0x05000000u); },
                       ReadsCompressed(0x05000000u), 8, "11110101"},
        CompressedCase{"uint_0x00010000", [](BitStream &bs) { bs.WriteCompressed(0x00010000u); },
                       ReadsCompressed(0x00010000u), 19, "110" "00000000" "00000001"},
        CompressedCase{"uint_1", [](BitStream &bs) { bs.WriteCompressed(1u); }, ReadsCompressed(1u), 33,
                       "0" "00000000" "00000000" "00000000" "00000001"},
        CompressedCase{"uint_0x80000000", [](BitStream &bs) { bs.WriteCompressed(0x80000000u); },
                       ReadsCompressed(0x80000000u), 12, "1110" "10000000"},
        CompressedCase{"uchar_5", [](BitStream &bs) { bs.WriteCompressed(static_cast<unsigned char>(5)); },
                       ReadsCompressed(static_cast<unsigned char>(5)), 5, "10101"},
        CompressedCase{"uchar_200", [](BitStream &bs) { bs.WriteCompressed(static_cast<unsigned char>(200)); },
                       ReadsCompressed(static_cast<unsigned char>(200)), 9, "011001000"},
        CompressedCase{"ushort_0x0300", [](BitStream &bs) { bs.WriteCompressed(static_cast<unsigned short>(0x0300)); },
                       ReadsCompressed(static_cast<unsigned short>(0x0300)), 6, "110011"},
        CompressedCase{"uint64_max", [](BitStream &bs) { bs.WriteCompressed(~0ull); }, ReadsCompressed(~0ull), 65,
                       "0" "11111111"},
        CompressedCase{"int_minus_1", [](BitStream &bs) { bs.WriteCompressed(-1); }, ReadsCompressed(-1), 33,
                       "0" "11111111"},
        // The byte-array form with signed data: 0xFF bytes are the ones skipped,
        // and a first byte with high nibble 0xF goes as its low nibble.
        CompressedCase{"signed_bytes",
                       [](BitStream &bs) { bs.WriteCompressed(MINUS_SIX_LITTLE_ENDIAN, 32, false); },
                       [](BitStream &bs) {
                           // Zeroed rather than filled with 0xFF, so the comparison proves that
                           // the read put the skipped 0xFF bytes back.
                           unsigned char out[4] = {};
                           return bs.ReadCompressed(out, 32, false) && std::memcmp(out, MINUS_SIX_LITTLE_ENDIAN, 4) == 0;
                       },
                       8, "11111010"}),
    [](const ::testing::TestParamInfo<CompressedCase> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- floats in a range

TEST(BitStreamFloat16, EndsClampingAndRoundTrip) {
    struct Case {
        float x;
        const char *bytes;
    };
    // The range maps to 0 to 65535 and values outside it go to the nearer end. Zero lies at
    // 32767.5, which is stored as 32767, or 7f ff. NaN is neither below nor above a bound, so its
    // result has to be settled separately; it goes out as the minimum.
    const Case writes[] = {{-10.0f, "00 00"}, {10.0f, "ff ff"}, {-50.0f, "00 00"}, {50.0f, "ff ff"},
                           {0.0f, "7f ff"},   {std::nanf(""), "00 00"}};
    for (const Case &c : writes) {
        BitStream bs;
        bs.WriteFloat16(c.x, -10.0f, 10.0f);
        EXPECT_EQ(c.bytes, Bytes(bs)) << c.x;
    }

    // The two end codes must decode to exactly -10 and 10, hence the strict comparisons.
    unsigned char ends[4] = {0x00, 0x00, 0xFF, 0xFF};
    BitStream read(ends, sizeof(ends), false);
    float x = 0;
    ASSERT_TRUE(read.ReadFloat16(x, -10.0f, 10.0f));
    EXPECT_EQ(-10.0f, x);
    ASSERT_TRUE(read.ReadFloat16(x, -10.0f, 10.0f));
    EXPECT_EQ(10.0f, x);
    x = 1.0f;
    // The four bytes are used up, so the read fails and x keeps the 1.0 set just above.
    EXPECT_FALSE(read.ReadFloat16(x, -10.0f, 10.0f));
    EXPECT_EQ(1.0f, x);

    BitStream bs;
    float value = 3.3f;
    EXPECT_TRUE(bs.SerializeFloat16(true, value, 0.0f, 100.0f));
    float back = 0;
    EXPECT_TRUE(bs.SerializeFloat16(false, back, 0.0f, 100.0f));
    // The tolerance is one step of the 16-bit scale, about 0.0015 for a range of 100; the value
    // cannot be expected back exactly.
    EXPECT_NEAR(3.3f, back, 100.0f / 65535.0f);
}

// ---------------------------------------------------------------- aligned and length-prefixed bytes

// A length-prefixed field longer than the reader's maximum gives its first
// bytes and is skipped whole, so the field after it reads as written; a
// field cut short fails and leaves the stream where it was.
TEST(BitStreamAligned, SafeBytesClampToTheReadersMaximumAndSkipTheRest) {
    const char payload[] = "0123456789";
    struct Case {
        const char *name;
        unsigned int length, writerMaximum, readerMaximum;
        bool ok;
        const char *bytes; // what the reader got
    };
    // In the last case the prefix says 10 while the writer's maximum lets only 3 bytes through.
    // With the 4-byte field behind them just 7 bytes remain, so the read must fail rather than
    // take the next field as payload.
    const Case cases[] = {
        {"shorter than the maximum", 4, 100, 16, true, "0123"},
        {"longer than the maximum", 10, 100, 4, true, "0123"},
        {"a maximum of nothing", 10, 100, 0, true, ""},
        {"empty", 0, 100, 16, true, ""},
        {"cut short by its writer", 10, 3, 16, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers run through the same cases, one filling a buffer and one allocating, so
        // their rules cannot drift apart unnoticed.
        for (const bool alloc : {false, true}) {
            BitStream bs;
            bs.Write1(); // the field starts at the next byte boundary
            bs.WriteAlignedBytesSafe(payload, c.length, c.writerMaximum);
            // A known value after the field: it reads correctly only if the reader skipped the
            // whole field, including bytes beyond its own maximum.
            bs.Write(static_cast<uint32_t>(0xCAFEBABE));
            // Leaves the read offset at 1, so the reader itself has to move to the byte boundary
            // where the length starts.
            bs.IgnoreBits(1);
            const BitSize_t before = bs.GetReadOffset();
            // An arbitrary starting value that no case produces, so a failed read that wrote the
            // length anyway would be seen.
            unsigned int length = 77;
            char out[16] = {};
            char *block = nullptr;
            const bool ok = alloc ? bs.ReadAlignedBytesSafeAlloc(&block, length, c.readerMaximum)
                                  : bs.ReadAlignedBytesSafe(out, length, c.readerMaximum);
            ASSERT_EQ(ok, c.ok);
            if (!ok) {
                EXPECT_EQ(bs.GetReadOffset(), before) << "a failed read moves nothing";
                EXPECT_EQ(length, 77u);
                EXPECT_EQ(block, nullptr);
                continue;
            }
            // An empty field can leave block null, and a std::string must not be built from a null
            // pointer, so an empty literal stands in.
            EXPECT_EQ(std::string(alloc ? (block ? block : "") : out, length), c.bytes);
            uint32_t next = 0;
            ASSERT_TRUE(bs.Read(next));
            EXPECT_EQ(next, 0xCAFEBABEu) << "the field after it";
            kelFree_Ex(block, _FILE_AND_LINE_);
        }
    }

    BitStream empty;
    // A null source with length 5 is written as an empty field, not read from. The byte f0 is
    // 11110000, the same as uint_0 in the compressed cases.
    empty.WriteAlignedBytesSafe(nullptr, 5, 5);
    EXPECT_EQ("f0", Bytes(empty)) << "a compressed 0";

    BitStream negativeMax;
    negativeMax.WriteAlignedBytesSafe(payload, 10, 10);
    char out[16];
    int signedLength = -1;
    // This overload takes signed lengths. Converted straight to unsigned, -5 would become a huge
    // maximum and let the read run over the 16-byte buffer, so it has to count as 0.
    EXPECT_TRUE(negativeMax.ReadAlignedBytesSafe(out, signedLength, -5)) << "a negative maximum reads nothing";
    EXPECT_EQ(0, signedLength);
}

TEST(BitStreamAligned, AlignedBytesAndVars) {
    BitStream bs;
    bs.Write1();
    const unsigned char bytes[2] = {0xAB, 0xCD};
    bs.WriteAlignedBytes(bytes, 2);
    const uint16_t v16 = 0x1234;
    const uint32_t v32 = 0x89ABCDEF;
    // Takes only the first byte of the array. The Var16 and Var32 forms read host-order memory and
    // send it in network order, while WriteAlignedBytes above copies its bytes as they stand.
    bs.WriteAlignedVar8(reinterpret_cast<const char *>(bytes));
    bs.WriteAlignedVar16(reinterpret_cast<const char *>(&v16));
    bs.WriteAlignedVar32(reinterpret_cast<const char *>(&v32));
    EXPECT_EQ("80 ab cd ab 12 34 89 ab cd ef", Bytes(bs));

    bs.IgnoreBits(1);
    unsigned char outBytes[2] = {};
    ASSERT_TRUE(bs.ReadAlignedBytes(outBytes, 2));
    EXPECT_EQ("ab cd", Hex(outBytes, 2));
    char o8 = 0;
    uint16_t o16 = 0;
    uint32_t o32 = 0;
    ASSERT_TRUE(bs.ReadAlignedVar8(&o8));
    ASSERT_TRUE(bs.ReadAlignedVar16(reinterpret_cast<char *>(&o16)));
    ASSERT_TRUE(bs.ReadAlignedVar32(reinterpret_cast<char *>(&o32)));
    EXPECT_EQ(static_cast<char>(0xAB), o8);
    EXPECT_EQ(v16, o16);
    EXPECT_EQ(v32, o32);
    // Unlike Read with 0 bytes, which succeeds at a byte boundary, the aligned form returns false
    // when asked for nothing here.
    EXPECT_FALSE(bs.ReadAlignedBytes(outBytes, 0));
    EXPECT_FALSE(bs.ReadAlignedVar8(&o8));
}

TEST(BitStreamAligned, PaddingAndAlignment) {
    BitStream bs;
    bs.Write1();
    bs.Write1();
    bs.Write1();
    // Three bits are used, so padding fills the rest of the first byte and three more bytes. The
    // length is a minimum in bytes, which is why the later call with 2 changes nothing.
    bs.PadWithZeroToByteLength(4);
    EXPECT_EQ("e0 00 00 00", Bytes(bs));
    EXPECT_EQ(32u, bs.GetNumberOfBitsUsed());
    bs.PadWithZeroToByteLength(2);
    EXPECT_EQ(32u, bs.GetNumberOfBitsUsed()) << "never shrinks";

    bs.IgnoreBits(3);
    bs.AlignReadToByteBoundary();
    EXPECT_EQ(8u, bs.GetReadOffset());
    // This makes 33 bits, which aligning takes to 40; a second call on the boundary must not add
    // another byte.
    bs.Write1();
    bs.AlignWriteToByteBoundary();
    EXPECT_EQ(40u, bs.GetNumberOfBitsUsed());
    bs.AlignWriteToByteBoundary();
    EXPECT_EQ(40u, bs.GetNumberOfBitsUsed());
}

// ---------------------------------------------------------------- streams into streams

TEST(BitStreamStreams, CopyBitsBetweenStreamsAlignedAndNot) {
    // The offsets cover both streams aligned, one of them shifted, equal shifts and different
    // shifts, since the source bits may need moving to a new position in the target.
    for (int sourceOffset = 0; sourceOffset < 3; ++sourceOffset) {
        for (int targetOffset = 0; targetOffset < 3; ++targetOffset) {
            BitStream source;
            WriteZeroBits(source, sourceOffset);
            source.Write(0xCAFEBABEu);
            source.Write(static_cast<unsigned char>(0x5A));
            source.IgnoreBits(static_cast<BitSize_t>(sourceOffset));

            BitStream target;
            WriteZeroBits(target, targetOffset);
            // Also moves the source's read offset by 36, which leaves the last 4 of its 40 bits
            // for the next call. The byte 0x5A is thus split into 5 and A across two copies, and
            // must come back whole.
            target.Write(&source, 36); // 4 whole bytes and a nibble
            EXPECT_EQ(36u + targetOffset, target.GetNumberOfBitsUsed());
            EXPECT_TRUE(source.Read(target)) << "the rest";
            EXPECT_EQ(0u, source.GetNumberOfUnreadBits());

            target.IgnoreBits(static_cast<BitSize_t>(targetOffset));
            unsigned int word = 0;
            unsigned char byte = 0;
            ASSERT_TRUE(target.Read(word));
            ASSERT_TRUE(target.Read(byte));
            EXPECT_EQ(0xCAFEBABEu, word) << sourceOffset << "/" << targetOffset;
            EXPECT_EQ(0x5A, byte) << sourceOffset << "/" << targetOffset;
        }
    }
}

TEST(BitStreamStreams, CountsAreBoundedByTheSource) {
    BitStream source;
    source.Write(static_cast<unsigned short>(0xFFFF));
    BitStream target;
    // Read with a count is all or nothing: 17 bits out of 16 copies none and leaves the source
    // where it was. Write on the target copies what there is, so asking for 1000 gives 16.
    EXPECT_FALSE(source.Read(&target, 17));
    EXPECT_EQ(0u, target.GetNumberOfBitsUsed());
    target.Write(&source, 1000); // stops where the source ends
    EXPECT_EQ(16u, target.GetNumberOfBitsUsed());
    EXPECT_EQ(16u, source.GetReadOffset());

    BitStream self;
    self.Write("ab", 2);
    // The count has to be fixed before writing starts, because each bit appended is also a new
    // unread bit of the same stream. Growth may move the buffer as well, so an early pointer to
    // the source could go stale.
    self.Write(self); // appends its own unread bits
    EXPECT_EQ("61 62 61 62", Bytes(self));
}

// ---------------------------------------------------------------- hostile input

// One read of each kind, with the write that produces what it expects.
struct ReadKind {
    // Printed with the offset and the cut length, so a failure points to one read.
    const char *name;
    std::function<void(BitStream &)> write;
    // Returns the result of the read. Some kinds also report a test failure of their own if a
    // failed read left something behind, such as a changed value, a block or copied bits.
    std::function<bool(BitStream &)> read;
};

template <class T>
ReadKind Typed(const char *name, T value) {
    return {name, [value](BitStream &bs) { bs.Write(value); },
            [](BitStream &bs) {
                // A failed plain read leaves its destination as it was.
                T out{};
                // Kept as a copy rather than assumed to be zero, so types whose default is not
                // zero are compared correctly.
                const T before = out;
                const bool ok = bs.Read(out);
                if (!ok && !(out == before)) ADD_FAILURE() << "failed read changed its destination";
                return ok;
            }};
}

// Reports only success or failure; unlike Typed, it does not check what a failed read left in the
// destination.
template <class T>
ReadKind Compressed(const char *name, T value) {
    return {name, [value](BitStream &bs) { bs.WriteCompressed(value); },
            [](BitStream &bs) {
                T out{};
                return bs.ReadCompressed(out);
            }};
}

// An entry belongs here only if its read needs the last bit of its encoding. One that ended in
// unused padding would still read after that bit was cut, and the truncation test would fail.
std::vector<ReadKind> AllReadKinds() {
    enum Shade { DARK = 0x0A0B0C0D };
    return {
        Typed("bool", true),
        Typed("char", 'x'),
        Typed("signed_char", static_cast<signed char>(-3)),
        Typed("unsigned_char", static_cast<unsigned char>(0xA5)),
        Typed("short", static_cast<short>(-300)),
        Typed("unsigned_short", static_cast<unsigned short>(0xA5A5)),
        Typed("int", -123456),
        Typed("unsigned_int", 0xA5A5A5A5u),
        Typed("long_long", -1234567890123ll),
        Typed("unsigned_long_long", 0xA5A5A5A5A5A5A5A5ull),
        Typed("float", 2.5f),
        Typed("double", -0.125),
        Typed("enum", DARK),
        Typed("guid", KelvorGUID(0x0102030405060708ull)),
        Typed("uint24", uint24_t(0xA5A5A5)),
        {"system_address", [](BitStream &bs) { bs.Write(SystemAddress("10.9.8.7", 4242)); },
         [](BitStream &bs) {
             SystemAddress out;
             return bs.Read(out);
         }},
        Compressed("compressed_uchar", static_cast<unsigned char>(200)),
        Compressed("compressed_ushort", static_cast<unsigned short>(0x0102)),
        Compressed("compressed_uint_0", 0u),
        Compressed("compressed_uint_1", 1u),
        Compressed("compressed_uint_0x00010000", 0x00010000u),
        Compressed("compressed_ull", 0x0100000000000000ull),
        {"float16", [](BitStream &bs) { bs.WriteFloat16(0.25f, 0.0f, 1.0f); },
         [](BitStream &bs) {
             float x = 0;
             return bs.ReadFloat16(x, 0.0f, 1.0f);
         }},
        {"bits_13", [](BitStream &bs) { const unsigned char b[2] = {0xFF, 0x1F}; bs.WriteBits(b, 13); },
         [](BitStream &bs) {
             // Thirteen bits are one whole byte and the low five bits of the next, so cuts fall
             // both on and inside a byte.
             unsigned char b[2];
             return bs.ReadBits(b, 13);
         }},
        {"bytes_5", [](BitStream &bs) { bs.Write("hello", 5); },
         [](BitStream &bs) {
             char b[5];
             return bs.Read(b, 5);
         }},
        {"aligned_bytes_3", [](BitStream &bs) { const unsigned char b[3] = {1, 2, 3}; bs.WriteAlignedBytes(b, 3); },
         [](BitStream &bs) {
             unsigned char b[3];
             return bs.ReadAlignedBytes(b, 3);
         }},
        {"aligned_var16", [](BitStream &bs) { const uint16_t v = 0xA5A5; bs.WriteAlignedVar16(reinterpret_cast<const char *>(&v)); },
         [](BitStream &bs) {
             char b[2];
             return bs.ReadAlignedVar16(b);
         }},
        {"aligned_var32", [](BitStream &bs) { const uint32_t v = 0xA5A5A5A5; bs.WriteAlignedVar32(reinterpret_cast<const char *>(&v)); },
         [](BitStream &bs) {
             char b[4];
             return bs.ReadAlignedVar32(b);
         }},
        {"safe_bytes", [](BitStream &bs) { bs.WriteAlignedBytesSafe("abcdef", 6, 6); },
         [](BitStream &bs) {
             char b[6];
             unsigned int length = 0;
             return bs.ReadAlignedBytesSafe(b, length, 6);
         }},
        {"safe_alloc", [](BitStream &bs) { bs.WriteAlignedBytesSafe("abcdef", 6, 6); },
         [](BitStream &bs) {
             // Must start as null, or the check for a block left after a failure would have
             // nothing to compare with.
             char *block = nullptr;
             unsigned int length = 0;
             const bool ok = bs.ReadAlignedBytesSafeAlloc(&block, length, 6);
             if (!ok && block != nullptr) ADD_FAILURE() << "a failed read left a block";
             kelFree_Ex(block, _FILE_AND_LINE_);
             return ok;
         }},
        {"stream_20", [](BitStream &bs) { const unsigned char b[3] = {0xA5, 0xA5, 0x05}; bs.WriteBits(b, 20); },
         [](BitStream &bs) {
             BitStream out;
             const bool ok = bs.Read(&out, 20);
             if (!ok && out.GetNumberOfBitsUsed() != 0) ADD_FAILURE() << "a failed stream read copied bits";
             return ok;
         }},
    };
}

// Byte runs written and read at every bit offset equal the same bits
// written and read one at a time.
TEST(BitStreamBits, ByteRunsAtEveryOffsetMatchBitByBitWrites) {
    // A fixed seed gives the same bytes on each run, so a reported offset and length can be
    // reproduced.
    unsigned int seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after very few
        // steps.
        return static_cast<unsigned char>(seed >> 16);
    };
    for (unsigned int offset = 0; offset < 8; ++offset) {
        for (unsigned int length = 1; length <= 40; ++length) {
            std::vector<unsigned char> run(length);
            for (unsigned char &byte : run) byte = next();
            const unsigned char prefix = next();

            BitStream fast, reference;
            // The leading bits vary instead of being zero, so a run that overwrites the bits
            // before it in the shared byte is noticed.
            for (unsigned int b = 0; b < offset; ++b) {
                const bool bit = ((prefix >> b) & 1) != 0;
                fast.Write(bit);
                reference.Write(bit);
            }
            fast.WriteBits(run.data(), length * 8);
            // The reference writes one bit at a time, most significant first: i = 10 is byte 1,
            // shifted right by 5. It has no shortcut for whole bytes, so it shows what the fast
            // path must produce.
            for (unsigned int i = 0; i < length * 8; ++i) reference.Write(((run[i / 8] >> (7 - i % 8)) & 1) != 0);
            fast.Write1(); // a bit after the run must not disturb it
            reference.Write1();
            ASSERT_EQ(fast.GetNumberOfBitsUsed(), reference.GetNumberOfBitsUsed());
            ASSERT_EQ(KelvorTest::Hex(fast.GetData(), fast.GetNumberOfBytesUsed()),
                      KelvorTest::Hex(reference.GetData(), reference.GetNumberOfBytesUsed()))
                << "offset " << offset << ", " << length << " bytes";

            std::vector<unsigned char> back(length);
            // Reads back only from the fast stream; the comparison above has already shown that
            // both hold the same bytes.
            fast.IgnoreBits(offset);
            ASSERT_TRUE(fast.ReadBits(back.data(), length * 8));
            EXPECT_EQ(back, run) << "offset " << offset << ", " << length << " bytes";
            bool last = false;
            ASSERT_TRUE(fast.Read(last));
            EXPECT_TRUE(last);
        }
    }
}

TEST(BitStreamHostile, EveryReadFailsCleanlyOnEveryTruncation) {
    for (const ReadKind &kind : AllReadKinds()) {
        // Offset 3 makes the aligned reads skip padding, so some cuts fall inside that padding,
        // before the data begins.
        for (int offset : {0, 3}) {
            BitStream full;
            WriteZeroBits(full, offset);
            kind.write(full);
            const BitSize_t total = full.GetNumberOfBitsUsed();

            {   // the complete encoding reads
                BitStream whole(full.GetData(), full.GetNumberOfBytesUsed(), true);
                // The constructor counts whole bytes, so an encoding of 11 bits would appear as
                // 16. Setting the write offset back leaves only the bits really written.
                whole.SetWriteOffset(total);
                whole.IgnoreBits(static_cast<BitSize_t>(offset));
                EXPECT_TRUE(kind.read(whole)) << kind.name << " offset " << offset;
            }
            // Starts with nothing of the encoding present and stops one bit short of the whole.
            for (BitSize_t length = static_cast<BitSize_t>(offset); length < total; ++length) {
                BitStream truncated(full.GetData(), full.GetNumberOfBytesUsed(), true);
                // Only the write offset shrinks; the cut bytes are still in the buffer. A read
                // that ignored the offset would find correct data and succeed, which the test
                // reports.
                truncated.SetWriteOffset(length);
                truncated.IgnoreBits(static_cast<BitSize_t>(offset));
                EXPECT_FALSE(kind.read(truncated)) << kind.name << " offset " << offset << " cut at " << length;
                // A failed read may leave the offset part of the way through, but never beyond the
                // content.
                EXPECT_LE(truncated.GetReadOffset(), truncated.GetNumberOfBitsUsed())
                    << kind.name << " offset " << offset << " cut at " << length;
            }
        }
    }
}

TEST(BitStreamHostile, ReadOffsetPastTheEnd) {
    unsigned char two[2] = {0xFF, 0xFF};
    BitStream bs(two, sizeof(two), false);
    bs.IgnoreBytes(1000);
    EXPECT_EQ(16u, bs.GetReadOffset()) << "skipping stops at the end";
    // In 32-bit arithmetic 16 + 0xFFFFFFFF wraps round to 15, so the limit has to be tested
    // against the bits left, not against that sum.
    bs.IgnoreBits(0xFFFFFFFFu);
    EXPECT_EQ(16u, bs.GetReadOffset());

    bs.SetReadOffset(1000); // unchecked on purpose; every read must still be safe
    // The read offset is beyond the write offset; a plain unsigned subtraction would give a huge
    // count instead of 0.
    EXPECT_EQ(0u, bs.GetNumberOfUnreadBits());
    EXPECT_FALSE(bs.ReadBit());
    EXPECT_EQ(1000u, bs.GetReadOffset());
    unsigned int value = 0;
    EXPECT_FALSE(bs.Read(value));
    unsigned char bytes[4];
    EXPECT_FALSE(bs.ReadAlignedBytes(bytes, 1));
    EXPECT_FALSE(bs.ReadBits(bytes, 1));
    uint24_t counter;
    EXPECT_FALSE(bs.Read(counter));

    // Bit 15 is the last of 16: it reads once, and the next read fails with the offset still at
    // 16.
    bs.SetReadOffset(15);
    EXPECT_TRUE(bs.ReadBit());
    EXPECT_FALSE(bs.ReadBit()) << "the bit after the last one is not there";
    EXPECT_EQ(16u, bs.GetReadOffset());
}

TEST(BitStreamHostile, AlignedReadsNeverAlignPastTheContent) {
    BitStream bs;
    const unsigned char b[2] = {0xFF, 0xE0};
    bs.WriteBits(b, 11, false); // 11 bits: aligning from bit 9 would land at 16
    bs.IgnoreBits(9);
    uint24_t counter;
    // Both aligned reads have to check the aligned position, 16, against the 11 bits present
    // before they move anything; that is why the offset is still 9 afterwards.
    EXPECT_FALSE(bs.Read(counter));
    unsigned char out[1];
    EXPECT_FALSE(bs.ReadAlignedBytes(out, 1));
    EXPECT_EQ(9u, bs.GetReadOffset());
    // Called on its own, aligning stops at the end of the content, at 11, instead of at the next
    // boundary, so the read offset never passes the write offset.
    bs.AlignReadToByteBoundary();
    EXPECT_EQ(11u, bs.GetReadOffset());
}

// ---------------------------------------------------------------- memory

TEST_F(BitStreamMemory, InlineStorageUpTo255CopiedBytesHeapFrom256) {
    std::vector<unsigned char> source(256, 0x5C);
    {
        // The inline storage is 2048 bits, or 256 bytes, yet a copied block of 256 already goes to
        // the heap. Written content, as the next test shows, may fill all 256 bytes first.
        BitStream inlineCopy(source.data(), 255, true);
        EXPECT_EQ(0, allocations);
        EXPECT_NE(source.data(), inlineCopy.GetData());
        EXPECT_EQ(2048u, inlineCopy.GetNumberOfBitsAllocated());
        EXPECT_EQ(255u * 8, inlineCopy.GetNumberOfBitsUsed());
    }
    {
        BitStream heapCopy(source.data(), 256, true);
        EXPECT_EQ(1, allocations);
        EXPECT_EQ(256u * 8, heapCopy.GetNumberOfBitsAllocated());
        EXPECT_EQ(0, std::memcmp(source.data(), heapCopy.GetData(), 256));
    }
    // Checked after both scopes have closed: the inline stream frees nothing and the other frees
    // its single block.
    EXPECT_EQ(1, frees);
}

TEST_F(BitStreamMemory, MessagesUpTo256BytesNeedNoHeap) {
    BitStream bs;
    for (int i = 0; i < 256; ++i) bs.Write(static_cast<unsigned char>(i));
    EXPECT_EQ(0, allocations + reallocations);
    // The 256 bytes fill all 2048 bits, so this one bit is the first that does not fit.
    bs.Write1();
    EXPECT_EQ(1, allocations);
    EXPECT_EQ(4098u, bs.GetNumberOfBitsAllocated()) << "twice the 2049 bits needed";
}

TEST_F(BitStreamMemory, GrowingPastTheInlineStorageKeepsTheContent) {
    BitStream bs;
    bs.Write1(); // everything after sits at an odd bit offset
    // The multiplier is odd, so in 32 bits the thousand values all differ and a lost or repeated
    // word would be seen after a move to a larger block.
    for (unsigned int i = 0; i < 1000; ++i) bs.Write(i * 2654435761u);
    EXPECT_GT(bs.GetNumberOfBitsUsed(), 2048u);
    // At least one, not an exact number, because later growth may resize the same block and be
    // counted as a reallocation.
    EXPECT_GE(allocations, 1);
    bool first = false;
    ASSERT_TRUE(bs.Read(first));
    EXPECT_TRUE(first);
    for (unsigned int i = 0; i < 1000; ++i) {
        unsigned int value = 0;
        ASSERT_TRUE(bs.Read(value)) << i;
        ASSERT_EQ(i * 2654435761u, value) << i;
    }
}

TEST_F(BitStreamMemory, LargeGrowthAddsAtMostOneMebibitOfHeadroom) {
    std::vector<char> big(131073, 0x11); // 1048584 bits
    BitStream bs;
    bs.Write(big.data(), static_cast<unsigned int>(big.size()));
    // The content is 8 bits over one mebibit. Doubling would give 2097168; the cap adds 1048576
    // instead, giving 2097160.
    EXPECT_EQ(1048584u + 1048576u, bs.GetNumberOfBitsAllocated());

    // Writing the large block above has already allocated, so the next checks compare against this
    // count and not zero.
    const int before = allocations;
    BitStream sized(1000);
    EXPECT_EQ(8000u, sized.GetNumberOfBitsAllocated());
    EXPECT_EQ(before + 1, allocations) << "the sized stream takes its block up front";
    BitStream small(100);
    EXPECT_EQ(2048u, small.GetNumberOfBitsAllocated());
    EXPECT_EQ(before + 1, allocations) << "up to 256 bytes stay inline";
}

TEST_F(BitStreamMemory, StreamFromZeroBytesCanBeWritten) {
    unsigned char nothing[1] = {0};
    for (bool copy : {true, false}) {
        // With copy false the stream is given caller memory of length zero. It must not write
        // there, so the first write has to move to the stream's own storage and leave the byte
        // alone.
        BitStream bs(nothing, 0, copy);
        EXPECT_EQ(0u, bs.GetNumberOfBitsUsed());
        unsigned int value = 0;
        EXPECT_FALSE(bs.Read(value));
        bs.Write(0xA1B2C3D4u);
        EXPECT_EQ("a1 b2 c3 d4", Bytes(bs)) << "copy " << copy;
        ASSERT_TRUE(bs.Read(value));
        EXPECT_EQ(0xA1B2C3D4u, value);
    }
    EXPECT_EQ(0, nothing[0]);
    EXPECT_EQ(0, allocations) << "small content goes to the inline storage";
}

TEST_F(BitStreamMemory, CallerMemoryIsWrittenInPlaceButNeverPastItsEnd) {
    // Exactly four bytes of heap, so AddressSanitizer sees any write past them.
    unsigned char *caller = static_cast<unsigned char *>(std::malloc(4));
    // A recognisable fill, so bytes the stream did not write still show as ee.
    std::memset(caller, 0xEE, 4);
    {
        BitStream bs(caller, 4, false);
        // A stream over existing memory starts with its write offset at the end of it; going back
        // to 0 makes the next write overwrite the first two bytes.
        bs.SetWriteOffset(0);
        bs.Write(static_cast<unsigned short>(0x0102));
        EXPECT_EQ(caller, bs.GetData()) << "fits: written in place";
        EXPECT_EQ("01 02 ee ee", Hex(caller, 4));

        // Moves the offset without writing, so the two ee bytes now count as content and must be
        // carried along when the stream leaves this memory.
        bs.SetWriteOffset(32);
        bs.Write(0x0A0B0C0Du); // would pass the caller's end
        EXPECT_NE(caller, bs.GetData()) << "the content moved to the stream's own memory";
        EXPECT_EQ("01 02 ee ee 0a 0b 0c 0d", Bytes(bs));
        EXPECT_EQ("01 02 ee ee", Hex(caller, 4));

        // With the 8 bytes already held this makes 608, more than the 256 bytes of inline storage.
        std::vector<unsigned char> big(600, 0x33);
        bs.Write(big.data(), 600); // and on to the heap
        EXPECT_EQ(4u + 4u + 600u, bs.GetNumberOfBytesUsed());
        EXPECT_EQ("01 02 ee ee 0a 0b 0c 0d 33", Hex(bs.GetData(), 9));
    }
    // The caller's block came straight from malloc and was not counted, so equal counts mean the
    // stream released just what it had allocated. The caller still has to free its own block.
    EXPECT_EQ(allocations, frees);
    std::free(caller);
}

TEST_F(BitStreamMemory, FailedGrowthWritesNothing) {
    BitStream bs;
    std::vector<unsigned char> fill(256, 0x77);
    // Fills the inline storage exactly, so from here even a single bit needs new memory.
    bs.Write(fill.data(), 256);
    failAllocations = true;
    bs.Write(0x12345678u);
    // One bit is dropped as well. Writes return nothing here, so the unchanged bit count is what
    // reveals the loss.
    bs.Write1();
    EXPECT_EQ(2048u, bs.GetNumberOfBitsUsed()) << "the writes that needed memory were dropped";
    EXPECT_EQ(2048u, bs.GetNumberOfBitsAllocated());
    failAllocations = false;

    bs.Write(0x12345678u); // to the heap
    std::vector<unsigned char> more(1000, 0x44);
    failAllocations = true;
    // The content is now on the heap, so this growth has to enlarge an existing block. On failure
    // the old block must be kept: giving it up first would lose the 2080 bits already written.
    bs.Write(more.data(), 1000);
    EXPECT_EQ(2048u + 32u, bs.GetNumberOfBitsUsed());
    failAllocations = false;
    bs.IgnoreBytes(256);
    unsigned int value = 0;
    ASSERT_TRUE(bs.Read(value));
    EXPECT_EQ(0x12345678u, value) << "the content survived the failed resize";
}

TEST_F(BitStreamMemory, SafeAllocAllocatesOnlyWhatTheMessageHolds) {
    BitStream hostile;
    // The prefix claims 2147483647 bytes and the maximum passed below does not reduce it. Only
    // comparing it with the bytes actually left stops a huge allocation before it is made.
    hostile.WriteCompressed(0x7FFFFFFFu); // a length with nothing behind it
    char *block = static_cast<char *>(kelMalloc_Ex(8, _FILE_AND_LINE_));
    unsigned int length = 0;
    // The block just made was counted too, so the counters restart here; the single free that
    // follows is that block.
    allocations = frees = 0;
    EXPECT_FALSE(hostile.ReadAlignedBytesSafeAlloc(&block, length, 0xFFFFFFFFu));
    EXPECT_EQ(nullptr, block) << "the old block is released and not replaced";
    EXPECT_EQ(0, allocations);
    EXPECT_EQ(1, frees);

    BitStream honest;
    honest.WriteAlignedBytesSafe("abcdef", 6, 6);
    int signedLength = 0;
    // The message holds 6 bytes and the reader accepts 4, so the length is reduced and one block
    // is made. The string below is built with its length, so it does not rely on a terminator.
    ASSERT_TRUE(honest.ReadAlignedBytesSafeAlloc(&block, signedLength, 4));
    EXPECT_EQ(4, signedLength);
    EXPECT_EQ(1, allocations);
    EXPECT_EQ(std::string("abcd"), std::string(block, 4));
    kelFree_Ex(block, _FILE_AND_LINE_);

    BitStream zero;
    zero.WriteAlignedBytesSafe("", 0, 0);
    block = nullptr;
    // An empty message is a success with no block, so callers must look at the return value and
    // not at the pointer to tell it from a failure.
    EXPECT_TRUE(zero.ReadAlignedBytesSafeAlloc(&block, length, 10));
    EXPECT_EQ(nullptr, block);
}

TEST_F(BitStreamMemory, OwnershipOperations) {
    unsigned char caller[3] = {1, 2, 3};
    BitStream bs(caller, 3, false);
    // Makes the stream take its own copy of borrowed memory, so the change to the caller's array
    // afterwards does not reach it.
    bs.AssertCopyData();
    EXPECT_NE(caller, bs.GetData());
    caller[0] = 9;
    EXPECT_EQ("01 02 03", Bytes(bs));

    unsigned char *copy = nullptr;
    // Returns the size in bits, 3 * 8 = 24, and hands over a block that the caller must release
    // with kelFree_Ex.
    EXPECT_EQ(24u, bs.CopyData(&copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ("01 02 03", Hex(copy, 3));
    kelFree_Ex(copy, _FILE_AND_LINE_);

    BitStream empty;
    // Any non-null address will do, as it is never followed; it shows that copying an empty stream
    // sets the pointer to null instead of leaving it.
    copy = reinterpret_cast<unsigned char *>(&empty);
    EXPECT_EQ(0u, empty.CopyData(&copy));
    EXPECT_EQ(nullptr, copy);

    bs.SetData(caller); // the stream's own block is released here
    // The stream points at an array on the stack that it does not own, so its destructor must
    // leave it alone.
    EXPECT_EQ(caller, bs.GetData());
    EXPECT_EQ(allocations, frees);

    BitStream *made = BitStream::GetInstance();
    ASSERT_NE(nullptr, made);
    made->Write(1.0);
    // A stream from GetInstance goes back through DestroyInstance, and the counts must balance
    // again afterwards.
    BitStream::DestroyInstance(made);
    EXPECT_EQ(allocations, frees);
}

// ---------------------------------------------------------------- diagnostics and helpers

TEST(BitStreamDiagnostics, PrintBitsAndHex) {
    BitStream bs;
    char text[BitStream::PRINT_BITS_TEXT_SIZE];
    bs.PrintBits(text);
    EXPECT_STREQ("No bits\n", text);
    bs.PrintHex(text);
    EXPECT_STREQ("", text);

    bs.Write(static_cast<unsigned char>(0xAA));
    bs.Write1();
    bs.Write0();
    bs.PrintBits(text);
    // Bytes are separated by spaces and the last group shows only the two bits used. PrintHex
    // prints that same byte whole, so its unused bits appear as zeros in 80.
    EXPECT_STREQ("10101010 10 \n", text);
    bs.PrintHex(text);
    EXPECT_STREQ("aa 80 ", text);

    BitStream large;
    std::vector<unsigned char> fill(300, 0xFF);
    large.Write(fill.data(), 300);
    large.PrintBits(text);
    // Each byte takes 8 digits and a space. After 222 bytes the text is 1998 long, so one more is
    // started and ends at 2007; the line end makes 2008. The buffer must leave room for this
    // overshoot and the terminator.
    EXPECT_EQ(223u * 9 + 1, std::strlen(text)) << "no byte is started after 2000 characters";
}

TEST(BitStreamHelpers, LeadingZeroesAndByteOrder) {
    EXPECT_EQ(8, BitStream::NumberOfLeadingZeroes(static_cast<uint8_t>(0)));
    EXPECT_EQ(0, BitStream::NumberOfLeadingZeroes(static_cast<uint8_t>(0x80)));
    EXPECT_EQ(7, BitStream::NumberOfLeadingZeroes(static_cast<int8_t>(1)));
    // Signed values are counted by their bit pattern: -1 is all ones and has no leading zero. A
    // value of zero gives the full width of its type.
    EXPECT_EQ(0, BitStream::NumberOfLeadingZeroes(static_cast<int16_t>(-1)));
    EXPECT_EQ(3, BitStream::NumberOfLeadingZeroes(static_cast<uint16_t>(0x1FFF)));
    EXPECT_EQ(32, BitStream::NumberOfLeadingZeroes(static_cast<uint32_t>(0)));
    EXPECT_EQ(31, BitStream::NumberOfLeadingZeroes(static_cast<int32_t>(1)));
    EXPECT_EQ(64, BitStream::NumberOfLeadingZeroes(static_cast<uint64_t>(0)));
    // Only bit 32 is set, so the answer needs the upper half of the value: 64 - 33 = 31.
    EXPECT_EQ(31, BitStream::NumberOfLeadingZeroes(static_cast<uint64_t>(0x100000000ull)));
    EXPECT_EQ(63, BitStream::NumberOfLeadingZeroes(static_cast<int64_t>(1)));

    const unsigned char forward[4] = {1, 2, 3, 4};
    unsigned char backward[4];
    BitStream::ReverseBytes(forward, backward, 4);
    EXPECT_EQ("04 03 02 01", Hex(backward, 4));
    // Reverses only the first three bytes, 04 03 02, and leaves the fourth where it is.
    BitStream::ReverseBytesInPlace(backward, 3);
    EXPECT_EQ("02 03 04 01", Hex(backward, 4));

    const uint16_t probe = 1;
    unsigned char stored[2];
    // The first stored byte of the number 1 is zero only on a big-endian host, which gives an
    // answer independent of the library's own.
    std::memcpy(stored, &probe, 2);
    EXPECT_EQ(stored[0] == 0, BitStream::IsBigEndian());
    EXPECT_NE(BitStream::IsNetworkOrder(), BitStream::DoEndianSwap());

    BitStream bs;
    bs.Write("\x01\x02\x03\x04", 4);
    // Takes a byte offset and a length: 02 03 04 is reversed on a little-endian host and left
    // alone on one already in network order, so the expected text depends on the host.
    bs.EndianSwapBytes(1, 3);
    EXPECT_EQ(BitStream::DoEndianSwap() ? "01 04 03 02" : "01 02 03 04", Bytes(bs));
    // Offset 2 plus 10 bytes goes beyond the 4 present, so nothing is swapped, not even the part
    // that lies inside.
    bs.EndianSwapBytes(2, 10); // outside the content: ignored
    EXPECT_EQ(BitStream::DoEndianSwap() ? "01 04 03 02" : "01 02 03 04", Bytes(bs));
}

} // namespace
