/*
 * Holds wide text as a private heap array with its length, and converts it to and from UTF-16
 * units in a BitStream. An empty string keeps a null pointer and length 0, and C_String puts a
 * static empty text in its place. Plain copies go through Assign, while appending, multibyte
 * conversion and decoding fill a new array first and then store it. Writing measures the text with
 * CharactersThatFit and encodes it with ToUtf16; reading checks the count with ReadUnitCount
 * before ReadUnits decodes.
 */
#include "KelWString.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "LogHandler.h"
#include "KelString.h"

namespace Kelvor {

namespace {

const wchar_t emptyWideText[1] = {0};

const uint32_t HIGH_SURROGATE_FIRST = 0xD800;
const uint32_t LOW_SURROGATE_FIRST = 0xDC00;
const uint32_t SURROGATE_END = 0xE000;
const uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= HIGH_SURROGATE_FIRST && unit < LOW_SURROGATE_FIRST; }
bool IsLowSurrogate(uint32_t unit) { return unit >= LOW_SURROGATE_FIRST && unit < SURROGATE_END; }

// A character as UTF-16: one unit, or a surrogate pair for code points above
// U+FFFF where wchar_t can hold them. Returns the number of units.
unsigned int ToUtf16(wchar_t c, uint16_t units[2]) {
    const uint32_t value = static_cast<uint32_t>(c);
    if (value <= 0xFFFF) {
        units[0] = static_cast<uint16_t>(value);
        return 1;
    }
    // UTF-16 has no form for values above U+10FFFF, so one replacement character is sent instead.
    if (value > 0x10FFFF) {
        units[0] = static_cast<uint16_t>(REPLACEMENT_CHARACTER);
        return 1;
    }
    // The 20 bits left after the subtraction are split into two halves of ten. U+1F600 has the
    // offset 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    const uint32_t offset = value - 0x10000;
    units[0] = static_cast<uint16_t>(HIGH_SURROGATE_FIRST + (offset >> 10));
    units[1] = static_cast<uint16_t>(LOW_SURROGATE_FIRST + (offset & 0x3FF));
    return 2;
}

// How many characters of text fit in MAX_SERIALIZED_UNITS units, and their units.
size_t CharactersThatFit(const wchar_t *text, size_t length, unsigned int &units) {
    units = 0;
    size_t characters = 0;
    while (characters < length) {
        uint16_t pair[2];
        unsigned int needed = ToUtf16(text[characters], pair);
        // Where wchar_t is UTF-16 already, a pair is two characters: keep them together.
        const bool pairOfCharacters = sizeof(wchar_t) == 2 && IsHighSurrogate(pair[0]) && characters + 1 < length &&
                                      IsLowSurrogate(static_cast<uint32_t>(text[characters + 1]));
        if (pairOfCharacters) needed = 2;
        // With 65534 units used, a pair would make 65536, so the text is cut there and one unit of
        // room stays unused.
        if (units + needed > KelWString::MAX_SERIALIZED_UNITS) break;
        units += needed;
        characters += pairOfCharacters ? 2 : 1;
    }
    return characters;
}

// Reads count units into out (count + 1 characters), joining surrogate pairs
// where wchar_t holds UTF-32, and terminates them.
void ReadUnits(BitStream *bs, unsigned int count, wchar_t *out) {
    size_t stored = 0;
    uint16_t pending = 0; // a high surrogate waiting for its partner
    bool havePending = false;
    for (unsigned int i = 0; i < count; ++i) {
        uint16_t unit = 0;
        bs->Read(unit); // the caller checked that all units are there
        if (sizeof(wchar_t) == 4) {
            if (havePending && IsLowSurrogate(unit)) {
                // Reverses the split in ToUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                const uint32_t value = 0x10000 + ((pending - HIGH_SURROGATE_FIRST) << 10) + (unit - LOW_SURROGATE_FIRST);
                out[stored++] = static_cast<wchar_t>(value);
                havePending = false;
                continue;
            }
            // The held unit is stored before the current one is examined, because the current one
            // may itself be a high surrogate that has to wait.
            if (havePending) out[stored++] = static_cast<wchar_t>(pending); // a lone surrogate stays as it came
            havePending = IsHighSurrogate(unit);
            if (havePending) {
                pending = unit;
                continue;
            }
        }
        out[stored++] = static_cast<wchar_t>(unit);
    }
    // A high surrogate in the last position is still held when the loop ends and would otherwise
    // be lost.
    if (havePending) out[stored++] = static_cast<wchar_t>(pending);
    // Joining pairs only shortens the text, so stored is at most count and the terminator fits in
    // the extra character.
    out[stored] = 0;
}

// The unit count of the serialized form, when all its units are in the stream.
bool ReadUnitCount(BitStream *bs, unsigned int &count) {
    uint16_t units;
    if (!bs->Read(units)) return false;
    count = units;
    // ReadUnits does not check its reads, so the whole length is tested here: a count of 3 needs
    // 48 unread bits. The count field stays consumed when this test fails.
    return bs->GetNumberOfUnreadBits() >= 16u * count;
}

} // namespace

KelWString::KelWString() : text(nullptr), length(0) {}
// The default constructor runs first because the assignment operators release the old text, so the
// pointer must already be null by then.
KelWString::KelWString(const KelString &source) : KelWString() { *this = source; }
KelWString::KelWString(const char *source) : KelWString() { *this = source; }
KelWString::KelWString(const wchar_t *source) : KelWString() { *this = source; }
KelWString::KelWString(const KelWString &rhs) : KelWString() { *this = rhs; }
KelWString::~KelWString() { Clear(); }

void KelWString::Clear() {
    KelDeleteArray(text, _FILE_AND_LINE_);
    text = nullptr;
    length = 0;
}

// When memory runs out the old text is released as well, so the string ends up empty. A null
// source is allowed only with a count of 0.
bool KelWString::Assign(const wchar_t *source, size_t count) {
    wchar_t *copy = count == 0 ? nullptr : KelNewArray<wchar_t>(count + 1, _FILE_AND_LINE_);
    if (copy != nullptr) {
        std::wmemcpy(copy, source, count);
        copy[count] = 0;
    }
    // Released last: source may be this string's own text.
    Clear();
    text = copy;
    length = copy == nullptr ? 0 : count;
    return copy != nullptr || count == 0;
}

KelWString &KelWString::operator=(const wchar_t *source) {
    Assign(source, source == nullptr ? 0 : std::wcslen(source));
    return *this;
}

KelWString &KelWString::operator=(const KelWString &rhs) {
    if (&rhs != this) Assign(rhs.C_String(), rhs.length);
    return *this;
}

KelWString &KelWString::operator=(const char *source) {
    Clear();
    if (source == nullptr || source[0] == 0) return *this;
    // With a null destination, mbstowcs only counts: it returns the number of wide characters
    // without the terminator, or (size_t)-1 for an invalid sequence.
    const size_t needed = std::mbstowcs(nullptr, source, 0);
    if (needed == static_cast<size_t>(-1)) {
        LogMessage(LOG_LEVEL_WARNING, "Couldn't convert string--invalid multibyte character.\n");
        return *this;
    }
    wchar_t *converted = KelNewArray<wchar_t>(needed + 1, _FILE_AND_LINE_);
    if (converted == nullptr) return *this;
    std::mbstowcs(converted, source, needed + 1);
    converted[needed] = 0;
    text = converted;
    length = needed;
    return *this;
}

KelWString &KelWString::operator=(const KelString &source) { return *this = source.C_String(); }

KelWString &KelWString::operator+=(const wchar_t *source) {
    if (source == nullptr || source[0] == 0) return *this;
    const size_t added = std::wcslen(source);
    // The old array is released only after both copies, so source may point into this string's own
    // text. When memory runs out the string keeps its old text, whereas an assignment leaves it
    // empty.
    wchar_t *joined = KelNewArray<wchar_t>(length + added + 1, _FILE_AND_LINE_);
    if (joined == nullptr) return *this;
    std::wmemcpy(joined, C_String(), length);
    std::wmemcpy(joined + length, source, added + 1);
    KelDeleteArray(text, _FILE_AND_LINE_);
    text = joined;
    length += added;
    return *this;
}

KelWString &KelWString::operator+=(const KelWString &rhs) {
    if (rhs.IsEmpty()) return *this;
    if (&rhs == this) {
        const KelWString copy(rhs);
        return *this += copy.C_String();
    }
    return *this += rhs.C_String();
}

bool KelWString::operator==(const KelWString &rhs) const {
    return length == rhs.length && std::wcscmp(C_String(), rhs.C_String()) == 0;
}

int KelWString::StrCmp(const KelWString &rhs) const { return std::wcscmp(C_String(), rhs.C_String()); }

// Compares lowercase forms in the C library's current locale. For "AB" against "abc", two pairs
// match, then the terminator meets 'c' and the result is -1.
int KelWString::StrICmp(const KelWString &rhs) const {
    const wchar_t *a = C_String();
    const wchar_t *b = rhs.C_String();
    for (;; ++a, ++b) {
        const std::wint_t x = std::towlower(static_cast<std::wint_t>(*a));
        const std::wint_t y = std::towlower(static_cast<std::wint_t>(*b));
        if (x != y) return x < y ? -1 : 1;
        if (*a == 0) return 0;
    }
}

const wchar_t *KelWString::C_String() const { return text == nullptr ? emptyWideText : text; }

uint32_t KelWString::ToInteger(const KelWString &s) {
    uint32_t hash = 0;
    const char *bytes = reinterpret_cast<const char *>(s.C_String());
    // Bytes are added as signed values, so 0xFF counts as -1 modulo 2^32. The size and byte order
    // of wchar_t shape the result, so hashes from different platforms need not agree.
    for (size_t i = 0; i < s.length * sizeof(wchar_t); ++i)
        hash = hash * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    return hash;
}

void KelWString::Printf() const { std::printf("%ls", C_String()); }

void KelWString::FPrintf(FILE *file) const {
    if (file != nullptr) std::fprintf(file, "%ls", C_String());
}

void KelWString::Serialize(BitStream *bs) const { Serialize(C_String(), bs); }

void KelWString::Serialize(const wchar_t *source, BitStream *bs) {
    const size_t sourceLength = source == nullptr ? 0 : std::wcslen(source);
    unsigned int units;
    // The count goes out ahead of the units, so the text has to be measured before anything is
    // written. A null source has length 0 and sends just a zero count.
    const size_t characters = CharactersThatFit(source, sourceLength, units);
    bs->Write(static_cast<uint16_t>(units));
    for (size_t i = 0; i < characters; ++i) {
        uint16_t pair[2];
        const unsigned int count = ToUtf16(source[i], pair);
        for (unsigned int u = 0; u < count; ++u) bs->Write(pair[u]);
    }
}

bool KelWString::Deserialize(BitStream *bs) {
    Clear();
    unsigned int count;
    if (!ReadUnitCount(bs, count)) return false;
    if (count == 0) return true;
    wchar_t *decoded = KelNewArray<wchar_t>(count + 1, _FILE_AND_LINE_);
    if (decoded == nullptr) {
        // Skips the units that cannot be stored, so the next field in the stream is still read
        // from its proper position.
        bs->IgnoreBits(16u * count);
        return false;
    }
    ReadUnits(bs, count, decoded);
    // A zero unit ends the text, as it does for every other wide string.
    length = std::wcslen(decoded);
    // A first unit of zero makes the text empty, and the array is dropped to keep text null for
    // empty strings.
    if (length == 0)
        KelDeleteArray(decoded, _FILE_AND_LINE_);
    else
        text = decoded;
    return true;
}

bool KelWString::Deserialize(wchar_t *buffer, BitStream *bs) {
    // Emptied first, so an early return leaves a valid text. ReadUnits writes at most 65535 + 1 =
    // 65536 characters, which is why the buffer must hold DESERIALIZE_BUFFER_CHARS.
    buffer[0] = 0;
    unsigned int count;
    if (!ReadUnitCount(bs, count)) return false;
    ReadUnits(bs, count, buffer);
    return true;
}

} // namespace Kelvor
