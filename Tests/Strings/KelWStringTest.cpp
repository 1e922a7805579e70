/*
 * Checks how wide text is written to and read from a BitStream, and how the string behaves as a
 * value. The wire tests build their text from code points, so one expected byte dump holds whether
 * wchar_t has 16 or 32 bits. They send it through the member and the static Serialize and read it
 * back with the matching Deserialize. Other tests feed in shortened and overlong input, then
 * copies, appends and null pointers.
 */
#include "BitStream.h"
#include "KelString.h"
#include "KelWString.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::Hex;

namespace {

// Dumps whole bytes: a last byte that is only partly filled is counted too, and its unused bits
// show as zeros in the expected text.
std::string Bytes(const BitStream &bs) { return Hex(bs.GetData(), bs.GetNumberOfBytesUsed()); }

// Wide text from code points, in the platform's own wchar_t encoding
// (UTF-16 where wchar_t has 16 bits, UTF-32 elsewhere).
std::wstring Wide(const std::vector<uint32_t> &codePoints) {
    std::wstring text;
    for (uint32_t c : codePoints) {
        // Splits the value above 0xFFFF into a pair. For 0x1F600 the offset is 0xF600: its upper
        // bits give 0xD800 + 0x3D = 0xD83D, its low ten bits 0xDC00 + 0x200 = 0xDE00.
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            text += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            text += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            text += static_cast<wchar_t>(c);
        }
    }
    return text;
}

// The same bytes on Linux and Windows: UTF-16 units, most significant byte first.
struct WideCase {
    std::vector<uint32_t> codePoints;
    const char *bytes;
};

TEST(KelWStringWire, BmpAndNonBmpCharactersHaveTheSameBytesEverywhere) {
    // Each dump opens with a 16-bit count of UTF-16 units, not characters, so 'a', U+10FFFF, 'b'
    // count as 4. The last row sets the largest single unit beside the smallest pair.
    const WideCase cases[] = {
        {{}, "00 00"},
        {{'h', 0xE9}, "00 02 00 68 00 e9"},
        {{0x20AC}, "00 01 20 ac"},
        {{0x1F600}, "00 02 d8 3d de 00"},
        {{'a', 0x10FFFF, 'b'}, "00 04 00 61 db ff df ff 00 62"},
        {{0xFFFF, 0x10000}, "00 03 ff ff d8 00 dc 00"},
    };
    for (const WideCase &c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::wstring text = Wide(c.codePoints);
        const KelWString wide(text.c_str());
        BitStream bs;
        wide.Serialize(&bs);
        EXPECT_EQ(Bytes(bs), c.bytes);

        BitStream viaStatic;
        KelWString::Serialize(text.c_str(), &viaStatic);
        EXPECT_EQ(Bytes(viaStatic), c.bytes);

        // Starts with text so that the empty case proves the old content is replaced.
        KelWString read(L"stale");
        ASSERT_TRUE(read.Deserialize(&bs));
        EXPECT_EQ(std::wstring(read.C_String()), text);
        EXPECT_EQ(read.GetLength(), text.size());

        // The static Deserialize is given no buffer size, so the caller must provide this many
        // elements. The filler shows up if the terminator is not written.
        std::vector<wchar_t> buffer(KelWString::DESERIALIZE_BUFFER_CHARS, L'x');
        ASSERT_TRUE(KelWString::Deserialize(buffer.data(), &viaStatic));
        EXPECT_EQ(std::wstring(buffer.data()), text);
    }
}

TEST(KelWStringWire, UnalignedAndLoneSurrogates) {
    BitStream bs;
    bs.Write1();
    KelWString::Serialize(L"h", &bs);
    // The leading bit shifts everything by one place, so 33 bits spread over 5 bytes.
    EXPECT_EQ(Bytes(bs), "80 00 80 34 00") << "no alignment: 1, then 0x0001, then 0x0068";

    // A lone surrogate is no character, but it arrives as it was sent.
    unsigned char lone[] = {0x00, 0x02, 0xD8, 0x3D, 0x00, 0x41};
    BitStream in(lone, sizeof(lone), false);
    KelWString read;
    ASSERT_TRUE(read.Deserialize(&in));
    ASSERT_EQ(read.GetLength(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(read.C_String()[0]), 0xD83Du);
    EXPECT_EQ(read.C_String()[1], L'A');
    BitStream out;
    read.Serialize(&out);
    EXPECT_EQ(Hex(out.GetData(), out.GetNumberOfBytesUsed()), Hex(lone, sizeof(lone)));
}

TEST(KelWStringWire, ShortStreamsFailAndLeaveTheStringEmpty) {
    BitStream full;
    KelWString::Serialize(Wide({'a', 0x1F600, 'b'}).c_str(), &full);
    // The full stream has 10 bytes, a count and four units. The cuts end inside the count, inside
    // a unit and, at 6, between the halves of the pair.
    for (unsigned int cut = 0; cut < full.GetNumberOfBytesUsed(); ++cut) {
        BitStream bs(full.GetData(), cut, false);
        KelWString read(L"stale");
        EXPECT_FALSE(read.Deserialize(&bs)) << cut << " bytes";
        EXPECT_TRUE(read.IsEmpty());

        BitStream again(full.GetData(), cut, false);
        std::vector<wchar_t> buffer(KelWString::DESERIALIZE_BUFFER_CHARS, L'x');
        EXPECT_FALSE(KelWString::Deserialize(buffer.data(), &again));
        EXPECT_EQ(buffer[0], 0);
    }
}

TEST(KelWStringWire, LongTextsAreCutWithoutSplittingAPair) {
    // 32768 characters above U+FFFF need 65536 units: one pair too many.
    const std::wstring text = Wide(std::vector<uint32_t>(32768, 0x1F600));
    BitStream bs;
    KelWString::Serialize(text.c_str(), &bs);
    // A 16-bit count allows 65535 units, but that would end on half a pair. So 32767 pairs are
    // sent: 65534 units, or 0xFFFE.
    EXPECT_EQ(Hex(bs.GetData(), 2), "ff fe");
    KelWString read;
    ASSERT_TRUE(read.Deserialize(&bs));
    EXPECT_EQ(std::wstring(read.C_String()), Wide(std::vector<uint32_t>(32767, 0x1F600)));

    const std::wstring bmp(70000, L'x');
    BitStream plain;
    KelWString::Serialize(bmp.c_str(), &plain);
    EXPECT_EQ(Hex(plain.GetData(), 2), "ff ff");
    ASSERT_TRUE(read.Deserialize(&plain));
    EXPECT_EQ(read.GetLength(), 65535u);
}

TEST(KelWString, AssignmentComparisonAndAppend) {
    KelWString a(L"abc");
    KelWString b(a);
    EXPECT_TRUE(a == b);
    EXPECT_NE(a.C_String(), b.C_String()) << "copies are private";
    b += L"d";
    EXPECT_TRUE(a < b);
    EXPECT_EQ(std::wstring(b.C_String()), L"abcd");
    // The appended text is the string's own buffer, which must stay readable while the string
    // grows.
    b += b;
    EXPECT_EQ(std::wstring(b.C_String()), L"abcdabcd");
    EXPECT_EQ(KelWString(L"ABC").StrICmp(KelWString(L"abc")), 0);

    KelWString narrow("plain ascii");
    EXPECT_EQ(std::wstring(narrow.C_String()), L"plain ascii");
    KelWString fromKelString(KelString("k"));
    EXPECT_EQ(std::wstring(fromKelString.C_String()), L"k");

    KelWString empty(static_cast<const wchar_t *>(nullptr));
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_STREQ(empty.C_String(), L"");
    empty += static_cast<const wchar_t *>(nullptr);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(KelWString::ToInteger(empty), 0u);
    EXPECT_NE(KelWString::ToInteger(a), KelWString::ToInteger(b));
}

} // namespace
