// KelWString: a plain wide-character string. Every assignment makes a private
// copy; nothing is shared or locked.
//
// Serialized form (the same bytes on every platform): the length in UTF-16
// code units as an unsigned 16-bit value, then each unit as an unsigned
// 16-bit value, most significant byte first, at the current bit position
// without alignment. Where wchar_t holds UTF-32 (Linux), characters above
// U+FFFF travel as surrogate pairs and are joined again on reading; texts of
// more than 65535 units send their first 65535 (a pair is never split).
#pragma once

#include "KelvorExport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Kelvor {

class BitStream;
class KelString;

class KELVOR_API KelWString {
  public:
    // UTF-16 units of the serialized form, at most.
    static constexpr unsigned int MAX_SERIALIZED_UNITS = 65535;
    // Characters a caller buffer of the static Deserialize needs.
    static constexpr unsigned int DESERIALIZE_BUFFER_CHARS = 65536;

    KelWString();
    KelWString(const KelString &source);
    KelWString(const char *source);
    KelWString(const wchar_t *source);
    KelWString(const KelWString &rhs);
    ~KelWString();

    // Null or empty gives the empty string.
    KelWString &operator=(const wchar_t *source);
    KelWString &operator=(const KelWString &rhs);
    // Converted with the C library's multibyte conversion for the current
    // locale; an invalid sequence prints a notice and leaves the string empty.
    KelWString &operator=(const char *source);
    KelWString &operator=(const KelString &source);
    void Set(const wchar_t *source) { *this = source; }

    KelWString &operator+=(const KelWString &rhs);
    KelWString &operator+=(const wchar_t *source);

    bool operator==(const KelWString &rhs) const;
    bool operator!=(const KelWString &rhs) const { return !(*this == rhs); }
    bool operator<(const KelWString &rhs) const { return StrCmp(rhs) < 0; }
    bool operator<=(const KelWString &rhs) const { return StrCmp(rhs) <= 0; }
    bool operator>(const KelWString &rhs) const { return StrCmp(rhs) > 0; }
    bool operator>=(const KelWString &rhs) const { return StrCmp(rhs) >= 0; }
    int StrCmp(const KelWString &rhs) const;
    int StrICmp(const KelWString &rhs) const;

    bool IsEmpty() const { return length == 0; }
    size_t GetLength() const { return length; }
    // Never null: the empty string gives an empty text.
    const wchar_t *C_String() const;
    operator const wchar_t *() const { return C_String(); }
    void Clear();

    // The 65599 hash of KelString::ToInteger over the bytes of the characters.
    static uint32_t ToInteger(const KelWString &s);

    void Printf() const;
    void FPrintf(FILE *file) const;

    void Serialize(BitStream *bs) const;
    static void Serialize(const wchar_t *source, BitStream *bs);
    // Clears, then reads the serialized form. False (the string empty) when
    // the stream ends before all units are read.
    bool Deserialize(BitStream *bs);
    // Into a buffer of DESERIALIZE_BUFFER_CHARS characters; false with an
    // empty text there when the stream ends early.
    static bool Deserialize(wchar_t *buffer, BitStream *bs);

  private:
    // Copies count characters into a new array; false (empty) without memory.
    bool Assign(const wchar_t *source, size_t count);

    wchar_t *text; // null when empty
    size_t length; // in characters
};

} // namespace Kelvor
