/*
 * Checks KelString from the outside: the exact bytes of its serialized forms, the sharing of text
 * between copies, and the results of its formatting, editing, UTF-8, pattern, protocol and number
 * functions. The wire tests write a text to a BitStream, compare the bytes as hex and read the
 * same stream back. Sharing is observed through C_String: equal pointers mean that two strings use
 * one record. Larger sets of inputs stand in tables, and SCOPED_TRACE names the failing entry.
 * Table texts become strings through NonVariadic, because the ordinary constructor treats its text
 * as a printf format.
 */
#include "BitStream.h"
#include "KelString.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::Hex;

namespace {

// A partly used last byte is shown whole. The empty text's compressed form after 3 filler bits
// takes 11 bits and appears as two bytes, "fe 00".
std::string Bytes(const BitStream &bs) { return Hex(bs.GetData(), bs.GetNumberOfBytesUsed()); }

// Filler of 1 bits shows up in the expected bytes, as e0 for three bits or fe for seven, so a
// writer that ignored or overwrote the offset would be noticed.
void WriteOneBits(BitStream &bs, int count) {
    for (int i = 0; i < count; ++i) bs.Write1();
}

// A stream holding the first `bytes` bytes of another.
struct Prefix {
    // The bytes are copied into a vector of exactly the cut size, so the bytes cut off do not lie
    // behind the prefix, where a reader running too far would still find them.
    Prefix(const BitStream &full, unsigned int bytes) : data(full.GetData(), full.GetData() + bytes) {}
    // Each call gives a new stream that starts at the first bit, so one prefix can serve several
    // readers. The tests keep the Prefix alive while its streams are in use.
    BitStream Stream() { return BitStream(data.data(), static_cast<unsigned int>(data.size()), false); }
    std::vector<unsigned char> data;
};

// ---------------------------------------------------------------- serialized forms

// The wire bytes of both string forms, after `offset` 1 bits. Compressed
// lengths are compressed 32-bit values: 16 code bits cost 0 + 32 bits, 0
// costs 1111 0000.
struct WireCase {
    const char *text;
    // Offset 0 starts the text on a byte border, while 3 and 7 make its length field straddle
    // bytes.
    int offset;
    // A 16-bit length, high byte first, then padding to the next byte border, then the text. For
    // "abc" after three 1 bits, 111 and the length 3 fill 19 bits, padded to e0 00 60, and 61 62
    // 63 follow unshifted.
    const char *plain;
    // The count of code bits, then the codes, without padding between them. "e" at offset 0 has 33
    // bits for its count of 8 and then the 8 code bits: 41 bits in six bytes.
    const char *compressed;
};

const WireCase wireCases[] = {
    {"", 0, "00 00", "f0"},
    {"", 3, "e0 00 00", "fe 00"},
    {"", 7, "fe 00 00", "ff e0"},
    {"abc", 0, "00 03 61 62 63", "00 00 00 08 31 f4 00"},
    {"abc", 3, "e0 00 60 61 62 63", "e0 00 00 01 06 3e 80"},
    {"abc", 7, "fe 00 06 61 62 63", "fe 00 00 00 10 63 e8"},
    {"e", 0, "00 01 65", "00 00 00 04 05 00"},
    {"e", 7, "fe 00 02 65", "fe 00 00 00 08 0a"},
    {"hello world", 0, "00 0b 68 65 6c 6c 6f 20 77 6f 72 6c 64", "00 00 00 1c 60 4a 51 e9 8c c9 ca 80"},
    {"hello world", 3, "e0 01 60 68 65 6c 6c 6f 20 77 6f 72 6c 64", "e0 00 00 03 8c 09 4a 3d 31 99 39 50"},
};

TEST(KelStringWire, PlainAndCompressedFormsHaveExactBytesAndReadBack) {
    for (const WireCase &c : wireCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" at bit " + std::to_string(c.offset));
        // Building the string without formatting keeps the table's text as it stands.
        const KelString text = KelString::NonVariadic(c.text);

        BitStream plain;
        WriteOneBits(plain, c.offset);
        plain.Write(text);
        EXPECT_EQ(Bytes(plain), c.plain);

        BitStream compressed;
        WriteOneBits(compressed, c.offset);
        compressed.WriteCompressed(text);
        EXPECT_EQ(Bytes(compressed), c.compressed);

        // The static and char-buffer forms write and read the same bytes.
        BitStream plainStatic;
        WriteOneBits(plainStatic, c.offset);
        KelString::Serialize(c.text, &plainStatic);
        EXPECT_EQ(Bytes(plainStatic), c.plain);

        // Writing did not move the read position, so reading starts at the first bit and has to
        // skip the filler before it reaches the length.
        plain.IgnoreBits(static_cast<BitSize_t>(c.offset));
        // The old content matters for the empty cases: a read that reported success without
        // storing anything would leave "stale" behind.
        KelString readPlain("stale");
        ASSERT_TRUE(plain.Read(readPlain));
        EXPECT_STREQ(readPlain.C_String(), c.text);
        EXPECT_EQ(readPlain.IsEmpty(), c.text[0] == 0);
        // For the empty text at offset 3 the length ends at bit 19, and the reader still has to
        // move on to 24, as the writer did.
        EXPECT_EQ(plain.GetReadOffset() % 8, 0u) << "the plain form ends byte-aligned, even when empty";

        compressed.IgnoreBits(static_cast<BitSize_t>(c.offset));
        KelString readCompressed("stale");
        ASSERT_TRUE(compressed.ReadCompressed(readCompressed));
        EXPECT_STREQ(readCompressed.C_String(), c.text);

        // Read gets a bare pointer and no size, so the buffer must have the size the class
        // prescribes. Filling it with 'x' makes a missing terminator show up in the comparison.
        std::vector<char> buffer(KelString::DESERIALIZE_BUFFER_BYTES, 'x');
        plainStatic.IgnoreBits(static_cast<BitSize_t>(c.offset));
        ASSERT_TRUE(plainStatic.Read(buffer.data()));
        EXPECT_STREQ(buffer.data(), c.text);
    }
}

TEST(KelStringWire, CompressedFormWithLanguageIdentifier) {
    BitStream bs;
    KelString::NonVariadic("abc").SerializeCompressed(&bs, 0, true);
    // Language 0 as a compressed byte (1 0000), then the same form as without it.
    EXPECT_EQ(Bytes(bs), "80 00 00 00 41 8f a0");
    KelString read;
    // The reader must be told about the language identifier too. Nothing in the stream announces
    // it, and its five bits would otherwise be taken for the start of the length.
    ASSERT_TRUE(read.DeserializeCompressed(&bs, true));
    EXPECT_EQ(read, "abc");
}

TEST(KelStringWire, TruncatedStreamsFailAndLeaveTheStringEmpty) {
    for (const WireCase &c : wireCases) {
        SCOPED_TRACE(c.text);
        BitStream plain, compressed;
        KelString::Serialize(c.text, &plain);
        KelString::SerializeCompressed(c.text, &compressed);
        // Each shorter prefix is tried, from no bytes up to one less than the full form, so the
        // cut falls inside the length as well as inside the text.
        for (unsigned int cut = 0; cut < plain.GetNumberOfBytesUsed(); ++cut) {
            Prefix prefix(plain, cut);
            BitStream bs = prefix.Stream();
            KelString read("stale");
            EXPECT_FALSE(read.Deserialize(&bs)) << cut << " bytes";
            EXPECT_TRUE(read.IsEmpty());

            // The first stream has been partly read by now, so the char-buffer form gets a fresh
            // one over the same bytes.
            BitStream again = prefix.Stream();
            char buffer[KelString::DESERIALIZE_BUFFER_BYTES];
            buffer[0] = 'x';
            EXPECT_FALSE(KelString::Deserialize(buffer, &again));
            // On failure the buffer must hold the empty text, neither its old content nor the part
            // that did arrive.
            EXPECT_STREQ(buffer, "");
        }
        // Dropping the last byte must fail here too, because it holds at least one needed bit: "e"
        // takes 41 bits, and five bytes offer 40.
        for (unsigned int cut = 0; cut < compressed.GetNumberOfBytesUsed(); ++cut) {
            Prefix prefix(compressed, cut);
            BitStream bs = prefix.Stream();
            KelString read("stale");
            EXPECT_FALSE(read.DeserializeCompressed(&bs)) << cut << " bytes";
            EXPECT_TRUE(read.IsEmpty());
        }
    }
}

TEST(KelStringWire, BoundaryLengths) {
    // 112 bytes with the terminator fit a record, 113 need a heap block;
    // 65535 is the longest plain text.
    for (size_t length : {111u, 112u, 113u, 500u, 65535u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'q');
        BitStream bs;
        KelString::Serialize(text.c_str(), &bs);
        // The two extra bytes are the length field; the terminator is not sent.
        EXPECT_EQ(bs.GetNumberOfBytesUsed(), length + 2);
        KelString read;
        ASSERT_TRUE(read.Deserialize(&bs));
        EXPECT_EQ(read.GetLength(), length);
        EXPECT_EQ(std::string(read.C_String()), text);
    }
}

TEST(KelStringWire, PlainFormCutsTextsPast65535BytesInsteadOfWrappingTheLength) {
    std::string text(65536 + 10, 'a');
    // The marks stand on both sides of the limit: index 65534 is the last byte that may be sent
    // and 65535 the first that is dropped. The text has 65546 bytes, so a length that wrapped at
    // 65536 would come out as 10.
    text[65534] = 'y';
    text[65535] = 'z';
    BitStream bs;
    KelString::Serialize(text.c_str(), &bs);
    EXPECT_EQ(Hex(bs.GetData(), 2), "ff ff");
    EXPECT_EQ(bs.GetNumberOfBytesUsed(), 2u + 65535u);
    KelString read;
    ASSERT_TRUE(read.Deserialize(&bs));
    EXPECT_EQ(read.GetLength(), 65535u);
    EXPECT_EQ(read[65534], 'y');
    // No bytes of the cut part may follow in the stream, since the next reader would take them for
    // its own data.
    EXPECT_EQ(bs.GetNumberOfUnreadBits(), 0u);
}

TEST(KelStringWire, CompressedFormCarriesAtMost65534Bytes) {
    // 65534 bytes pass whole, while the longer texts lose 1 and 4466 bytes. The limit is one below
    // that of the plain form.
    for (size_t length : {65534u, 65535u, 70000u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'e');
        BitStream bs;
        KelString::SerializeCompressed(text.c_str(), &bs);
        KelString read;
        ASSERT_TRUE(read.DeserializeCompressed(&bs));
        EXPECT_EQ(read.GetLength(), 65534u);
    }
}

TEST(KelStringWire, ReadingZeroBytesGivesTheEmptyString) {
    // A length of 3 followed by three zero bytes: the text ends at once.
    unsigned char wire[] = {0x00, 0x03, 0x00, 0x00, 0x00};
    BitStream bs(wire, sizeof(wire), false);
    KelString read("stale");
    ASSERT_TRUE(read.Deserialize(&bs));
    EXPECT_TRUE(read.IsEmpty());
    // The text ended at the first zero byte, but all three announced bytes must be consumed, so
    // that whatever follows in a stream is read from the right place.
    EXPECT_EQ(bs.GetNumberOfUnreadBits(), 0u);
}

// ---------------------------------------------------------------- sharing

TEST(KelStringSharing, CopiesShareUntilOneIsModified) {
    KelString original("mixed Case");
    KelString copy(original);
    EXPECT_EQ(copy.C_String(), original.C_String()) << "one record for both";
    // A modifying method has to give the copy a record of its own before it writes, otherwise the
    // original would change with it.
    copy.ToUpper();
    EXPECT_STREQ(original.C_String(), "mixed Case");
    EXPECT_STREQ(copy.C_String(), "MIXED CASE");
    EXPECT_NE(copy.C_String(), original.C_String());

    KelString assigned;
    assigned = original;
    // Assignment shares the record just as the copy constructor does, and the append below must
    // separate the two again.
    EXPECT_EQ(assigned.C_String(), original.C_String());
    assigned += "!";
    EXPECT_STREQ(original.C_String(), "mixed Case");
    EXPECT_STREQ(assigned.C_String(), "mixed Case!");
}

TEST(KelStringSharing, EmptyStringsAndConcatenationShare) {
    KelString empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_STREQ(empty.C_String(), "");
    KelString text("abc");
    // Adding an empty string on either side must hand back the other operand's record instead of
    // building a new one, hence the comparison of pointers.
    EXPECT_EQ((empty + text).C_String(), text.C_String());
    EXPECT_EQ((text + empty).C_String(), text.C_String());
    EXPECT_STREQ((text + KelString("def")).C_String(), "abcdef");
    // Appending to an empty string takes over the other's record in the same way, without copying
    // text.
    empty += text;
    EXPECT_EQ(empty.C_String(), text.C_String());
    KelString fromNull = KelString::NonVariadic(nullptr);
    EXPECT_TRUE(fromNull.IsEmpty());
}

TEST(KelStringSharing, AppendingToItselfAndGrowingPastTheRecord) {
    KelString s("0123456789");
    // Source and target are the same string, so growing must keep the old text until it has been
    // copied. The length doubles from 10 over 20, 40, 80 and 160 to 320.
    for (int i = 0; i < 5; ++i) s += s; // 320 bytes: inline, then heap blocks
    EXPECT_EQ(s.GetLength(), 320u);
    EXPECT_EQ(std::string(s.C_String()).find_first_not_of("0123456789"), std::string::npos);
    KelString t("ab");
    // The argument points into the string's own text, at "b". It must still be readable if the
    // append moves that text to a larger block.
    t += t.C_String() + 1;
    EXPECT_STREQ(t.C_String(), "abb");

    KelString bytes("x");
    const char raw[] = {'1', 0, '2'};
    // The stored bytes are then x, 1, 0, 2 and a terminator: the length stops at 2, while index 3
    // holds the '2' and index 4 the final zero.
    bytes.AppendBytes(raw, sizeof(raw));
    EXPECT_EQ(bytes.GetLength(), 2u) << "the text ends at the zero byte";
    EXPECT_EQ(bytes.C_String()[3], '2') << "the bytes after it are kept";
    EXPECT_EQ(bytes.C_String()[4], 0);
}

TEST(KelStringSharing, FreeMemoryReleasesOnlyIdleRecords) {
    KelString kept("kept across FreeMemory");
    {
        // The inner block ends the life of these strings, so their records are idle when
        // FreeMemory runs, while the record of kept is still in use.
        std::vector<KelString> many;
        for (int i = 0; i < 300; ++i) many.push_back(KelString("idle %d", i)); // past one refill of 128
    }
    KelString::FreeMemory();
    EXPECT_STREQ(kept.C_String(), "kept across FreeMemory");
    // Strings made after the release must work as before, including an append to one that lived
    // through it.
    KelString after("made after %s", "FreeMemory");
    kept += after;
    EXPECT_STREQ(kept.C_String(), "kept across FreeMemorymade after FreeMemory");
}

// ---------------------------------------------------------------- formatting

TEST(KelStringFormat, FormatsArgumentsOfAnyLength) {
    EXPECT_STREQ(KelString("%d-%s", 7, "x").C_String(), "7-x");
    // At 600 characters the result is longer than a record holds inline, so formatting has to
    // measure the text and use a heap block.
    const std::string long600(600, 'L');
    KelString formatted("%s", long600.c_str());
    EXPECT_EQ(formatted.GetLength(), 600u);
    EXPECT_EQ(std::string(formatted.C_String()), long600);

    KelString s("old");
    // The result must be complete before the old text is given up, because the argument still
    // points into that text.
    s.Set("[%s]", s.C_String()); // its own text as an argument
    EXPECT_STREQ(s.C_String(), "[old]");
    // Empty and null formats (the unsigned form, which the compiler does not
    // check, is the one that can receive them).
    EXPECT_TRUE(KelString(reinterpret_cast<const unsigned char *>("")).IsEmpty());
    EXPECT_TRUE(KelString(static_cast<const unsigned char *>(nullptr)).IsEmpty());
}

TEST(KelStringFormat, TextFromElsewhereIsNeverAFormat) {
    // As a format this would read arguments that were not passed, and %n would even write through
    // one. NonVariadic, assignment and append must each take it as plain characters.
    const char *remote = "%s%n%x";
    EXPECT_STREQ(KelString::NonVariadic(remote).C_String(), remote);
    KelString assigned;
    assigned = remote;
    EXPECT_STREQ(assigned.C_String(), remote);
    KelString appended("a");
    appended += remote;
    EXPECT_STREQ(appended.C_String(), "a%s%n%x");
}

// ---------------------------------------------------------------- editing

TEST(KelStringEdit, CharacterAndRangeEditsStayInsideTheText) {
    KelString s("abc");
    s.SetChar(1, 'X');
    EXPECT_STREQ(s.C_String(), "aXc");
    s.SetChar(3, 'Y'); // the terminator
    s.SetChar(1000, 'Y');
    EXPECT_STREQ(s.C_String(), "aXc");
    // The string overload puts a whole text in the place of one character, so the length grows
    // from 3 to 5.
    s.SetChar(1, KelString("123"));
    EXPECT_STREQ(s.C_String(), "a123c");
    // A position past the end leaves the text alone, as it does for the single-character overload.
    s.SetChar(99, KelString("zz"));
    EXPECT_STREQ(s.C_String(), "a123c");

    // The arguments are start, count and character. Just two characters remain from index 3, so a
    // count of 100 is cut to 2.
    s.Replace(3, 100, '-');
    EXPECT_STREQ(s.C_String(), "a12--");
    // A start equal to the length is already outside the text, so nothing changes.
    s.Replace(5, 2, '!');
    // The largest values must be harmless too. Without a check of the start, 5 minus 0xFFFFFFFF
    // would wrap to 6 in 32-bit arithmetic and look like a valid count.
    s.Replace(0xFFFFFFFFu, 0xFFFFFFFFu, '!');
    EXPECT_STREQ(s.C_String(), "a12--");
    s.Replace(0, 0xFFFFFFFFu, 'z');
    EXPECT_STREQ(s.C_String(), "zzzzz");
    // Writing a zero at the front ends the text there, so the string must count as empty
    // afterwards.
    s.SetChar(0, static_cast<unsigned char>(0));
    EXPECT_TRUE(s.IsEmpty());
}

TEST(KelStringEdit, SubStrEraseTruncate) {
    KelString s("hello world");
    // The arguments are start and count, and a count beyond the end gives whatever is left.
    EXPECT_STREQ(s.SubStr(6, 100).C_String(), "world");
    EXPECT_STREQ(s.SubStr(0, 5).C_String(), "hello");
    // A start equal to the length of 11 gives an empty string instead of an error.
    EXPECT_TRUE(s.SubStr(11, 1).IsEmpty());
    EXPECT_TRUE(s.SubStr(2, 0).IsEmpty());
    // Erase limits its count in the same way, so 1000 removes the rest of the text.
    s.Erase(5, 1000);
    EXPECT_STREQ(s.C_String(), "hello");
    s.Erase(0, 1);
    EXPECT_STREQ(s.C_String(), "ello");
    // Both calls lie beyond the four remaining characters and must change nothing; Truncate does
    // not lengthen a text.
    s.Erase(9, 1);
    s.Truncate(10);
    EXPECT_STREQ(s.C_String(), "ello");
    s.Truncate(2);
    EXPECT_STREQ(s.C_String(), "el");
    s.Truncate(0);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(KelStringEdit, CutAtCharacters) {
    // The methods share one signature, so a member pointer lets one loop run them all.
    // TerminateAtFirstCharacter passes over a match at index 0 and cuts "/a/b" at the second
    // slash, while TerminateAtLastCharacter does cut "/ab" at its start. StartAfterLastCharacter
    // leaves "abc." alone, where nothing follows the match.
    struct Case {
        const char *text;
        void (KelString::*edit)(char);
        char c;
        const char *expected;
    } cases[] = {
        {"/a/b", &KelString::TerminateAtFirstCharacter, '/', "/a"},
        {"/a/b", &KelString::TerminateAtLastCharacter, '/', "/a"},
        {"/ab", &KelString::TerminateAtLastCharacter, '/', ""},
        {"ab", &KelString::TerminateAtLastCharacter, '/', "ab"},
        {"a.b.c", &KelString::StartAfterFirstCharacter, '.', "b.c"},
        {"a.b.c", &KelString::StartAfterLastCharacter, '.', "c"},
        {"abc.", &KelString::StartAfterLastCharacter, '.', "abc."},
        {"abc", &KelString::StartAfterFirstCharacter, '.', "abc"},
        {"a-b-c-", &KelString::RemoveCharacter, '-', "abc"},
        {"---", &KelString::RemoveCharacter, '-', ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        KelString s = KelString::NonVariadic(c.text);
        (s.*c.edit)(c.c);
        EXPECT_STREQ(s.C_String(), c.expected);
        // A text edited down to nothing must also report itself as empty, not merely start with a
        // zero byte.
        EXPECT_EQ(s.IsEmpty(), c.expected[0] == 0);
    }
    EXPECT_EQ(KelString("a-b-c-").GetCharacterCount('-'), 3u);
}

TEST(KelStringEdit, FindIsAFullSubstringSearch) {
    // At index 0 the search for "ab" matches one 'a' and then fails. It has to try again from
    // index 1, and skipping ahead past the partial match would miss the hit there.
    const KelString s("aab aab");
    EXPECT_EQ(s.Find("ab"), 1u);
    // The start position limits where the search begins, but the result still counts from the
    // beginning of the text.
    EXPECT_EQ(s.Find("ab", 2), 5u);
    // From index 6 just "b" is left, too short for a match.
    EXPECT_EQ(s.Find("ab", 6), KelString::NOT_FOUND);
    // An empty search text counts as not found, unlike in std::string::find, which would return 0.
    EXPECT_EQ(s.Find(""), KelString::NOT_FOUND);
    EXPECT_EQ(s.Find(nullptr), KelString::NOT_FOUND);
    EXPECT_EQ(s.Find("a", 100), KelString::NOT_FOUND);
}

TEST(KelStringEdit, CaseAndComparison) {
    KelString s("MiXeD 123");
    s.ToLower();
    EXPECT_STREQ(s.C_String(), "mixed 123");
    EXPECT_EQ(KelString("abc").StrICmp(KelString("ABC")), 0);
    // Ignoring case must not lose the order: 'c' still sorts before 'D'.
    EXPECT_LT(KelString("abc").StrICmp(KelString("ABD")), 0);
    EXPECT_LT(KelString("abc"), KelString("abd"));
    EXPECT_TRUE(KelString("abc") == "abc");
    // A null pointer compares equal to the empty string instead of being read.
    EXPECT_TRUE(KelString() == static_cast<const char *>(nullptr));
    // The texts differ in their fourth character, beyond the three that are compared.
    EXPECT_EQ(KelString("abcd").StrNCmp(KelString("abcx"), 3), 0);
    EXPECT_EQ(KelString::KelStringComp(KelString("b"), KelString("a")) > 0, true);
}

// ---------------------------------------------------------------- UTF-8 helpers

TEST(KelStringUtf8, CountsAndCutsWithoutPassingTheEnd) {
    // A character is counted from its lead byte, however many bytes it needs. One that the end
    // cuts short still counts once, so "a" followed by two of the euro sign's three bytes makes 2,
    // and the counter must stop at the terminator.
    struct Case {
        const char *text;
        size_t characters;
    } cases[] = {
        {"abc", 3},
        {"h\xC3\xA9", 2},            // é
        {"\xE2\x82\xAC!", 2},        // €
        {"\xF0\x9F\x98\x80", 1},     // a 4-byte character
        {"a\xF0", 2},                // a lead byte cut off by the end
        {"a\xE2\x82", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KelString::NonVariadic(c.text).GetLengthUTF8(), c.characters);
    }
    KelString s("h\xC3\xA9llo");
    // The limit counts characters, not bytes: two characters keep three bytes here, and the é is
    // not split.
    s.TruncateUTF8(2);
    EXPECT_STREQ(s.C_String(), "h\xC3\xA9");
    KelString cutOff("ab\xF0");
    // With fewer characters than the limit the text stays as it is, including its incomplete last
    // byte.
    cutOff.TruncateUTF8(5);
    EXPECT_STREQ(cutOff.C_String(), "ab\xF0");
    cutOff.TruncateUTF8(0);
    EXPECT_TRUE(cutOff.IsEmpty());
}

TEST(KelStringUtf8, WideConversions) {
    // The caller has to give the result back through DeallocWideChar.
    wchar_t *wide = KelString("h\xC3\xA9").ToWideChar();
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], L'h');
    // The two bytes C3 A9 must come out as the single code point U+00E9.
    EXPECT_EQ(wide[1], static_cast<wchar_t>(0xE9));
    EXPECT_EQ(wide[2], 0);
    KelString::DeallocWideChar(wide);

    // Null stands for a failed conversion. The empty string below gets a valid pointer instead, so
    // a caller can tell the two apart.
    EXPECT_EQ(KelString("\xC3").ToWideChar(), nullptr) << "invalid UTF-8";
    wchar_t *empty = KelString().ToWideChar();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    KelString::DeallocWideChar(empty); // the constant: ignored

    EXPECT_STREQ(KelString::FromWideChar_S(L"plain text").C_String(), "plain text");
    EXPECT_TRUE(KelString::FromWideChar_S(nullptr).IsEmpty());
}

// ---------------------------------------------------------------- checks and patterns

TEST(KelStringChecks, IPAddressPatterns) {
    // A '*' matches the rest of the address, but it needs at least one character there, so "10.0."
    // fails against "10.0.*". Without a star both texts must end together. Addresses of 16
    // characters are refused even for "*", since a dotted IPv4 address has at most 15.
    struct Case {
        const char *pattern;
        const char *ip;
        bool matches;
    } cases[] = {
        {"10.0.*", "10.0.5.1", true},
        {"10.0.*", "10.0", false},
        {"10.0.*", "10.0.", false},
        {"10.0.5.1", "10.0.5.1", true},
        {"10.0.5.1", "10.0.5.12", false},
        {"*", "1.2.3.4", true},
        {"*", "111.222.333.4444", false}, // 16 characters
        {"10.0.*", "", false},
        {"10.0.*", nullptr, false},
        {"", "1.2.3.4", false},
    };
    for (const Case &c : cases) {
        // The null address is replaced for the trace message, because appending a null pointer to
        // a std::string is undefined.
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + (c.ip ? c.ip : "(null)"));
        EXPECT_EQ(KelString::NonVariadic(c.pattern).IPAddressMatch(c.ip), c.matches);
    }
}

TEST(KelStringChecks, EmailAndPrintable) {
    EXPECT_TRUE(KelString("a@b.com").IsEmailAddress());
    EXPECT_TRUE(KelString("ab@c.de").IsEmailAddress());
    // The rejected forms each break one rule: a second @, a space, no dot after the @, and nothing
    // between the @ and the dot. The empty string fails as well.
    EXPECT_FALSE(KelString("a@@.com").IsEmailAddress());
    EXPECT_FALSE(KelString("a @.com").IsEmailAddress());
    EXPECT_FALSE(KelString("ab@cdef").IsEmailAddress());
    EXPECT_FALSE(KelString("a@.co").IsEmailAddress());
    EXPECT_FALSE(KelString().IsEmailAddress());

    // The tilde, 0x7E, is the last printable ASCII character. The 0x7F tested below is the first
    // one past it.
    EXPECT_FALSE(KelString("plain text ~").ContainsNonprintableExceptSpaces());
    EXPECT_TRUE(KelString("tab\there").ContainsNonprintableExceptSpaces());
    EXPECT_TRUE(KelString("del\x7f").ContainsNonprintableExceptSpaces());
    // Bytes above 0x7F count as nonprintable, so valid UTF-8 text outside ASCII is reported too.
    EXPECT_TRUE(KelString("h\xC3\xA9").ContainsNonprintableExceptSpaces());
}

// ---------------------------------------------------------------- text protocols

TEST(KelStringProtocols, URLEncodeAndDecode) {
    KelString s("a b/\n");
    EXPECT_STREQ(s.URLEncode().C_String(), "a%20b%2f%0a");
    EXPECT_STREQ(s.URLDecode().C_String(), "a b/\n");
    // Encoding writes lower-case hex digits, but decoding takes both cases: 2F and 2f are '/', and
    // 41 is 'A'. NonVariadic is needed because a '%' would start a conversion in the formatting
    // constructor.
    EXPECT_STREQ(KelString::NonVariadic("%2F%2f%41").URLDecode().C_String(), "//A");

    // A '%' without two characters after it stays as it is.
    EXPECT_STREQ(KelString::NonVariadic("50%").URLDecode().C_String(), "50%");
    EXPECT_STREQ(KelString::NonVariadic("a%4").URLDecode().C_String(), "a%4");
    EXPECT_STREQ(KelString::NonVariadic("%").URLDecode().C_String(), "%");
    // The decoded zero byte ends the text, so nothing is left of it.
    EXPECT_TRUE(KelString::NonVariadic("%00").URLDecode().IsEmpty());
}

TEST(KelStringProtocols, SplitURI) {
    struct Case {
        const char *uri, *header, *domain, *path;
    } cases[] = {
        {"https://host.example/p/q", "https://", "host.example", "/p/q"},
        {"http://www.h.example/x", "http://", "www.h.example", "/x"},
        {"www.h.example/x", "www.", "h.example", "/x"},
        {"h.example", "", "h.example", ""},
        {"https://h.example", "https://", "h.example", ""},
        {"/only/path", "", "", "/only/path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        // The outputs start non-empty, so a part missing from the URI has to be cleared and not
        // just left alone.
        KelString header("x"), domain("x"), path("x");
        KelString::NonVariadic(c.uri).SplitURI(header, domain, path);
        EXPECT_STREQ(header.C_String(), c.header);
        EXPECT_STREQ(domain.C_String(), c.domain);
        EXPECT_STREQ(path.C_String(), c.path);
    }
}

TEST(KelStringProtocols, HttpRequestTexts) {
    EXPECT_STREQ(KelString::FormatForGET("http://h.example/x").C_String(),
                 "GET /x HTTP/1.1\r\nHost: h.example\r\n\r\n");
    // An extra header goes in right after the request line and gets its own line break, so the
    // caller passes it without one.
    EXPECT_STREQ(KelString::FormatForGET("http://h.example/x", "A: b").C_String(),
                 "GET /x HTTP/1.1\r\nA: b\r\nHost: h.example\r\n\r\n");
    // A URL without a path gives no request at all, not one for "/".
    EXPECT_TRUE(KelString::FormatForGET("http://h.example").IsEmpty());
    EXPECT_STREQ(KelString::FormatForDELETE("http://h.example/x").C_String(),
                 "DELETE /x HTTP/1.1\r\nContent-Length: 0\r\nHost: h.example\r\nConnection: close\r\n\r\n");
    // The body has to come through unformatted: its "%s" stays, and the length of 6 counts those
    // two characters.
    EXPECT_STREQ(KelString::FormatForPOST("http://h.example/p", "text/plain", "body%s").C_String(),
                 "POST /p HTTP/1.1\r\nHost: h.example\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nbody%s");
    // An empty body still announces a Content-Length of 0.
    EXPECT_STREQ(KelString::FormatForPUT("https://h.example/p", "t", "", "X: 1").C_String(),
                 "PUT /p HTTP/1.1\r\nX: 1\r\nHost: h.example\r\nContent-Type: t\r\nContent-Length: 0\r\n\r\n");
}

TEST(KelStringProtocols, SQLEscapeAndFilePath) {
    KelString sql("it's \"q\" \\");
    // Four characters need escaping: the apostrophe, two double quotes and the backslash. Each
    // gains one backslash, so the length grows by 4.
    const size_t before = sql.GetLength();
    sql.SQLEscape();
    EXPECT_EQ(sql.GetLength(), before + 4);
    EXPECT_STREQ(sql.C_String(), "it\\'s \\\"q\\\" \\\\");

    // Slashes become backslashes and one is added at the end, unless the path already ends with
    // one as in the next check. An empty path stays empty, since adding the separator would turn
    // it into the root.
    EXPECT_STREQ(KelString("a/b").MakeFilePath().C_String(), "a\\b\\");
    EXPECT_STREQ(KelString("a/b\\").MakeFilePath().C_String(), "a\\b\\");
    EXPECT_TRUE(KelString().MakeFilePath().IsEmpty());
}

// ---------------------------------------------------------------- numbers

TEST(KelStringNumbers, HashSubstringAndRotatingBuffers) {
    // Each step multiplies the value so far by 65599 and adds the next byte: 97 for 'a', then 97 *
    // 65599 + 98 = 6363201.
    EXPECT_EQ(KelString::ToInteger("ab"), 97u * 65599u + 98u);
    EXPECT_EQ(KelString::ToInteger("\xFF"), 0xFFFFFFFFu) << "bytes count as signed";
    EXPECT_EQ(KelString::ToInteger(KelString()), 0u);

    // The arguments are start and number of digits, so reading 3 from index 2 takes "123" and
    // leaves the 4.
    EXPECT_EQ(KelString::ReadIntFromSubstring("ab1234cd", 2, 3), 123);
    EXPECT_EQ(KelString::ReadIntFromSubstring("ab12", 2, 10), 12);
    // A count of 32 is refused with 0 although the text holds five digits, while the count of 10
    // above merely stops at the end of the text.
    EXPECT_EQ(KelString::ReadIntFromSubstring("12345", 0, 32), 0);

    // The text lives in a shared buffer that later calls reuse, so a caller has to copy it to keep
    // it longer.
    const char *first = KelString::ToString(static_cast<int64_t>(-42));
    EXPECT_STREQ(first, "-42");
    // These 63 calls use up the other buffers and must leave the first one intact. They go through
    // the unsigned overload, which shares the ring with the signed one.
    for (int i = 1; i < 64; ++i) KelString::ToString(static_cast<uint64_t>(i));
    EXPECT_STREQ(first, "-42") << "64 buffers rotate";
    // This is the 65th call, so it comes round to the first buffer and overwrites the -42. The
    // value is the largest a uint64_t holds, 20 digits, the longest text the buffer must take.
    EXPECT_EQ(KelString::ToString(static_cast<uint64_t>(18446744073709551615ull)), first);
    EXPECT_STREQ(first, "18446744073709551615");
}

} // namespace
