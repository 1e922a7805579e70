// KelString: the library's narrow-character string. A value type whose copies
// share one reference-counted record and copy the text only when one of them
// is modified (copy on write). Records are recycled through a process-wide
// free list, so making and dropping strings rarely touches the heap: texts of
// up to 112 bytes (terminator included) live inside the record.
//
// Threads: distinct strings that share a record may be used on different
// threads (reference counts are atomic, the free list is locked); one string
// object must not be used by two threads at once.
//
// Serialized forms (the wire format):
//   plain       length L as an unsigned 16-bit value at the current bit
//               position, then align to a byte, then the L bytes. Texts
//               longer than 65535 bytes send their first 65535 bytes.
//   compressed  [language identifier as a compressed unsigned 8-bit value,
//               when asked for], then the StringCompressor form (Huffman code
//               bits of at most 65534 bytes).
#pragma once

#include "KelvorExport.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "KelPrintfFormat.h"

namespace Kelvor {

class BitStream;

class KELVOR_API KelString {
  public:
    // Bytes a record holds without a heap block, terminator included.
    static constexpr unsigned int INLINE_BYTES = 112;
    // Longest text of the plain form (its length field has 16 bits).
    static constexpr unsigned int MAX_PLAIN_LENGTH = 65535;
    // Bytes a caller buffer of the static Deserialize forms must have.
    static constexpr unsigned int DESERIALIZE_BUFFER_BYTES = 65536;
    // Characters of the compressed form, terminator included.
    static constexpr int MAX_COMPRESSED_CHARS = 65535;
    // Find's result when nothing was found.
    static constexpr unsigned int NOT_FOUND = 0xFFFFFFFFu;

    // ------------------------------------------------------------ construction

    KelString();
    KelString(char c);
    KelString(unsigned char c);
    // printf-style. The format must be the program's own text: remote text
    // goes through NonVariadic or assignment, never here. A null or empty
    // format gives the empty string.
    KelString(const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);
    KelString(const unsigned char *format, ...);
    KelString(const KelString &rhs);
    ~KelString();

    // The text as it stands, '%' included.
    static KelString NonVariadic(const char *text);

    KelString &operator=(const KelString &rhs);
    KelString &operator=(const char *text);
    KelString &operator=(char *text) { return *this = static_cast<const char *>(text); }
    KelString &operator=(const unsigned char *text) { return *this = reinterpret_cast<const char *>(text); }
    KelString &operator=(unsigned char *text) { return *this = reinterpret_cast<const char *>(text); }
    KelString &operator=(char c);

    // Clears, then formats (printf-style) into a new record.
    void Set(const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);

    void Clear();

    // ------------------------------------------------------------ access

    const char *C_String() const;
    operator const char *() const { return C_String(); }
    size_t GetLength() const;
    bool IsEmpty() const;
    // The byte at index, no bounds check. A template so that any integer
    // index picks this over the built-in subscript of the const char *
    // conversion.
    template <class Index>
    char operator[](Index index) const {
        return C_String()[index];
    }

    // ------------------------------------------------------------ concatenation

    KelString &operator+=(const KelString &rhs);
    KelString &operator+=(const char *text);
    KelString &operator+=(char *text) { return *this += static_cast<const char *>(text); }
    KelString &operator+=(const unsigned char *text) { return *this += reinterpret_cast<const char *>(text); }
    KelString &operator+=(unsigned char *text) { return *this += reinterpret_cast<const char *>(text); }
    KelString &operator+=(char c);
    KelString &operator+=(unsigned char c) { return *this += static_cast<char>(c); }
    // Appends count raw bytes (zeros included) and keeps a terminator after them.
    void AppendBytes(const char *bytes, unsigned int count);

    // ------------------------------------------------------------ comparison

    bool operator==(const KelString &rhs) const;
    bool operator==(const char *text) const;
    bool operator==(char *text) const { return *this == static_cast<const char *>(text); }
    bool operator!=(const KelString &rhs) const { return !(*this == rhs); }
    bool operator!=(const char *text) const { return !(*this == text); }
    bool operator!=(char *text) const { return !(*this == text); }
    bool operator<(const KelString &rhs) const { return StrCmp(rhs) < 0; }
    bool operator<=(const KelString &rhs) const { return StrCmp(rhs) <= 0; }
    bool operator>(const KelString &rhs) const { return StrCmp(rhs) > 0; }
    bool operator>=(const KelString &rhs) const { return StrCmp(rhs) >= 0; }

    int StrCmp(const KelString &rhs) const;
    int StrNCmp(const KelString &rhs, size_t count) const;
    // Ignores the case of 'A'-'Z' / 'a'-'z'.
    int StrICmp(const KelString &rhs) const;
    // The comparator of ordered containers of strings.
    static int KelStringComp(const KelString &key, const KelString &data) { return key.StrCmp(data); }

    // ------------------------------------------------------------ editing

    // ASCII letters only; other bytes stay. Return the text.
    const char *ToLower();
    const char *ToUpper();
    static unsigned char ToLower(unsigned char c);
    static unsigned char ToUpper(unsigned char c);

    // Byte index becomes c; an index at or past the end changes nothing.
    void SetChar(unsigned int index, unsigned char c);
    // Byte index is replaced by the whole of s; an index at or past the end
    // changes nothing.
    void SetChar(unsigned int index, const KelString &s);
    // Bytes index .. index + count - 1 become c, clipped at the end.
    void Replace(unsigned int index, unsigned int count, unsigned char c);
    // Keeps the first length bytes.
    void Truncate(unsigned int length);
    // Keeps the first characters (UTF-8, counted as GetLengthUTF8 does).
    void TruncateUTF8(unsigned int characters);
    // min(count, length - index) bytes from index; empty when index is at or
    // past the end or count is 0.
    KelString SubStr(unsigned int index, unsigned int count) const;
    // Removes count bytes from index, clipped at the end.
    void Erase(unsigned int index, unsigned int count);

    // Cut at the last occurrence of c (empty when that is byte 0).
    void TerminateAtLastCharacter(char c);
    // Cut at the first occurrence of c that is not byte 0.
    void TerminateAtFirstCharacter(char c);
    // Keep only the bytes after the last / first occurrence of c; unchanged
    // when c does not occur or is the last byte.
    void StartAfterLastCharacter(char c);
    void StartAfterFirstCharacter(char c);
    // Occurrences of c.
    unsigned int GetCharacterCount(char c) const;
    // Removes every c (c = 0 does nothing).
    void RemoveCharacter(char c);

    // Position of the first occurrence of text at or after position, else
    // NOT_FOUND (also for a null or empty text, or a position at or past the end).
    unsigned int Find(const char *text, unsigned int position = 0) const;

    // ------------------------------------------------------------ checks

    // Characters of UTF-8 text: a byte below 0x80 is one, a lead byte with
    // high nibble 0xE starts 3 bytes, 0xF 4, any other 2. A sequence cut off
    // by the end still counts as one character.
    size_t GetLengthUTF8() const;
    // Any byte below 32 or equal to 127, or from 0x80 up.
    bool ContainsNonprintableExceptSpaces() const;
    bool IsEmailAddress() const;
    // This string is an address pattern: ip matches when it equals the
    // pattern, or starts with the text before a '*' of the pattern and goes on
    // past it. Addresses that are null, empty or 16 bytes or longer never match.
    bool IPAddressMatch(const char *ip) const;

    // ------------------------------------------------------------ text protocols

    // Every byte other than '0'-'9', 'A'-'Z', 'a'-'z' becomes '%' and two
    // lower-case hex digits.
    KelString &URLEncode();
    // '%' and the two characters after it become one byte; a '%' with fewer
    // than two characters after it stays as it is.
    KelString &URLDecode();
    // "http://" / "https://" / "www." header, domain up to the first '/',
    // path from that '/'; missing parts are empty.
    void SplitURI(KelString &header, KelString &domain, KelString &path) const;
    // HTTP/1.1 request texts; empty when the uri lacks a domain or a path.
    static KelString FormatForGET(const char *uri, const char *extraHeaders = nullptr);
    static KelString FormatForDELETE(const char *uri, const char *extraHeaders = nullptr);
    static KelString FormatForPOST(const char *uri, const char *contentType, const char *body,
                                   const char *extraHeaders = nullptr);
    static KelString FormatForPUT(const char *uri, const char *contentType, const char *body,
                                  const char *extraHeaders = nullptr);
    // A backslash before every ', " and \.
    KelString &SQLEscape();
    // '/' becomes '\', and a non-empty text ends in '\'.
    KelString &MakeFilePath();

    // ------------------------------------------------------------ wide characters

    // The text read as UTF-8, as a new wide array (free it with
    // DeallocWideChar). An empty text gives a constant empty array, which
    // DeallocWideChar ignores; invalid UTF-8 gives null.
    wchar_t *ToWideChar() const;
    static void DeallocWideChar(wchar_t *wide);
    // The wide text in the platform's narrow character set (the ANSI code
    // page on Windows, UTF-8 elsewhere).
    void FromWideChar(const wchar_t *wide);
    static KelString FromWideChar_S(const wchar_t *wide);

    // ------------------------------------------------------------ numbers

    // h = h * 65599 + c over the bytes, each a signed 8-bit value.
    static uint32_t ToInteger(const char *text);
    static uint32_t ToInteger(const KelString &s) { return ToInteger(s.C_String()); }
    // The decimal value of count bytes from position (stopping at the end of
    // the text); 0 when count is 32 or more.
    static int ReadIntFromSubstring(const char *text, size_t position, size_t count);
    // Decimal text in one of 64 rotating buffers: the 65th call reuses the
    // buffer of the first. Not for use on several threads.
    static const char *ToString(int64_t value);
    static const char *ToString(uint64_t value);

    // ------------------------------------------------------------ output

    void Printf() const;
    void FPrintf(FILE *file) const;

    // ------------------------------------------------------------ serialization

    void Serialize(BitStream *bs) const;
    static void Serialize(const char *text, BitStream *bs);
    // Clears, then reads the plain form. False (the string empty) when the
    // stream ends early.
    bool Deserialize(BitStream *bs);
    // Into a buffer of DESERIALIZE_BUFFER_BYTES bytes; false with an empty
    // text there when the stream ends early.
    static bool Deserialize(char *buffer, BitStream *bs);

    void SerializeCompressed(BitStream *bs, unsigned char languageId = 0, bool writeLanguageId = false) const;
    static void SerializeCompressed(const char *text, BitStream *bs, unsigned char languageId = 0,
                                    bool writeLanguageId = false);
    bool DeserializeCompressed(BitStream *bs, bool readLanguageId = false);
    // Into a buffer of MAX_COMPRESSED_CHARS bytes.
    static bool DeserializeCompressed(char *buffer, BitStream *bs, bool readLanguageId = false);

    // ------------------------------------------------------------ memory

    // 112 for sizes up to 112, else twice the size (room to grow).
    static size_t GetSizeToAllocate(size_t bytes) { return bytes <= INLINE_BYTES ? INLINE_BYTES : bytes * 2; }
    // Frees every idle record of the free list.
    static void FreeMemory();

    struct SharedString;

  private:
    // Points at a new private record of at least bytes bytes, text empty;
    // false (the string empty) when memory could not be had.
    bool Allocate(size_t bytes);
    // Drops this string's reference and points at the empty record.
    void Free();
    // Makes the record private before a modification; false when the string
    // is empty or memory for the copy could not be had (nothing may be
    // written then).
    bool Clone();
    // Grows a private record to hold at least bytes bytes.
    bool Realloc(size_t bytes);
    // Copies length bytes into a new private record (the string empty for 0).
    void Assign(const char *text, size_t length);
    void VSet(const char *format, va_list arguments) KELVOR_PRINTF_FORMAT(2, 0);
    // Clears the string when its text has become empty, so IsEmpty holds.
    void ClearIfTextEmpty();
    char *MutableText();
    // Appends count bytes that do not lie in this string's own record.
    void AppendRaw(const char *bytes, size_t count);
    bool PointsIntoText(const char *p) const;

    SharedString *sharedString;

    friend KelString operator+(const KelString &lhs, const KelString &rhs);
};

KELVOR_API KelString operator+(const KelString &lhs, const KelString &rhs);

} // namespace Kelvor
