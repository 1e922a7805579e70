/// \file
/// BitStream: the growable bit buffer through which every message is written
/// and read. Its encodings are the wire format:
///   - bit order: the first bit of the stream is the most significant bit of byte 0;
///   - multi-byte integers, floats and doubles: most significant byte first, at
///     any bit offset;
///   - uint24_t: byte-aligned, least significant byte first;
///   - SystemAddress: 7 bytes (version 4, the inverted address, the port);
///   - KelvorGUID: its 64-bit value;
///   - compressed integers and 16-bit range floats (see WriteCompressed and
///     WriteFloat16).
///
/// Reads never pass the write offset: a read that does not fit the unread bits
/// returns false, and plain typed reads then leave their destination
/// unchanged. Input from the network is assumed hostile: no read allocates
/// more than the unread bytes could fill.
///
/// Memory: content up to 256 bytes lives in inline storage; larger content
/// moves to a heap block taken through the allocation hooks. A stream over
/// caller memory (copyData false) reads and writes that memory in place while
/// the content fits its length; a write that would grow it first copies the
/// content into a block of the stream's own, so caller memory is never
/// written past its end. A write that cannot get memory writes nothing.
#pragma once

#include "KelvorExport.h"

#include <cstdint>
#include <type_traits>

#include "KelvorTypes.h"
#include "uint24_t.h"

namespace Kelvor {

class KelString;

/// A growable buffer of bits that messages are written into and read from.
class KELVOR_API BitStream {
  public:
    /// Content up to this many bytes needs no heap block.
    static constexpr unsigned int INLINE_STORAGE_BYTES = 256;
    /// INLINE_STORAGE_BYTES in bits.
    static constexpr BitSize_t INLINE_STORAGE_BITS = INLINE_STORAGE_BYTES * 8;
    /// Characters PrintBits(out) may write, NUL included.
    static constexpr unsigned int PRINT_BITS_TEXT_SIZE = 2010;

    // ------------------------------------------------------------ construction and ownership

    /// A new empty stream made on the library's side (free it with DestroyInstance).
    static BitStream *GetInstance();
    /// Frees a stream from GetInstance.
    static void DestroyInstance(BitStream *bitStream);

    /// Empty, in inline storage.
    BitStream();
    /// Empty; more than 256 bytes asks for a heap block of that size up front.
    explicit BitStream(unsigned int initialBytesToAllocate);
    /// Content = the given bytes. copyData false uses the caller's memory as it
    /// is (nothing copied, nothing freed); true copies them (below 256 bytes
    /// into inline storage, else into a heap block of exactly that size).
    BitStream(unsigned char *data, unsigned int lengthInBytes, bool copyData);
    /// Frees the heap block the stream owns.
    ~BitStream();

    BitStream(const BitStream &) = delete;
    BitStream &operator=(const BitStream &) = delete;

    /// Empties the stream (both offsets to 0); the memory stays.
    void Reset() { numberOfBitsUsed = readOffset = 0; }
    /// Reads from the start again.
    void ResetReadPointer() { readOffset = 0; }
    /// Writes from the start again (the content is overwritten).
    void ResetWritePointer() { numberOfBitsUsed = 0; }

    ///@{
    /// Plain accessors of the read and write offsets, in bits: no checks.
    /// Reads stay safe whatever the read offset is.
    void SetReadOffset(BitSize_t bits) { readOffset = bits; }
    void SetWriteOffset(BitSize_t bits) { numberOfBitsUsed = bits; }
    BitSize_t GetReadOffset() const { return readOffset; }
    BitSize_t GetWriteOffset() const { return numberOfBitsUsed; }
    ///@}

    /// The bits written (the write offset).
    BitSize_t GetNumberOfBitsUsed() const { return numberOfBitsUsed; }
    /// The bytes the written bits occupy, a last partial byte included.
    BitSize_t GetNumberOfBytesUsed() const { return (numberOfBitsUsed >> 3) + ((numberOfBitsUsed & 7) != 0); }
    /// Write offset minus read offset; 0 when the read offset was moved past the end.
    BitSize_t GetNumberOfUnreadBits() const { return readOffset < numberOfBitsUsed ? numberOfBitsUsed - readOffset : 0; }
    /// The capacity in bits.
    BitSize_t GetNumberOfBitsAllocated() const { return numberOfBitsAllocated; }
    /// The caller answers for a capacity larger than the memory behind it.
    void SetNumberOfBitsAllocated(BitSize_t bits) { numberOfBitsAllocated = bits; }

    /// The buffer (its first GetNumberOfBytesUsed bytes hold the content).
    unsigned char *GetData() const { return data; }
    /// The buffer becomes p, not owned; offsets and capacity stay. A heap block
    /// the stream owned is released unless p points into it.
    void SetData(unsigned char *p);
    /// Copies the content into a new block from the allocation hooks (the
    /// caller frees it with kelFree_Ex) and returns the number of bits used.
    /// An empty stream or a failed allocation gives null and 0.
    BitSize_t CopyData(unsigned char **out) const;
    /// Makes the stream own its buffer: caller memory is copied into a heap block.
    void AssertCopyData();
    /// Does nothing (kept for callers that mark where a stream should be empty).
    void AssertStreamEmpty() {}

    ///@{
    /// Skip unread bits. The read offset stops at the write offset.
    void IgnoreBits(BitSize_t bits);
    void IgnoreBytes(unsigned int bytes);
    ///@}
    /// Rounds the write offset up to a whole byte (the skipped bits are left as they are).
    void AlignWriteToByteBoundary() { numberOfBitsUsed += (8 - (numberOfBitsUsed & 7)) & 7; }
    /// Rounds the read offset up to a whole byte, stopping at the write offset.
    void AlignReadToByteBoundary();
    /// Aligns the write offset and appends zero bytes until `bytes` are used.
    void PadWithZeroToByteLength(unsigned int bytes);

    /// Makes room for bits more bits after the write offset. False when the
    /// memory cannot be had (nothing changes then).
    bool AddBitsAndReallocate(BitSize_t bits);

    // ------------------------------------------------------------ bits and raw bytes

    /// Appends a 0 bit.
    void Write0();
    /// Appends a 1 bit.
    void Write1();
    /// The next bit; false (without advancing) when no bit is unread.
    bool ReadBit();

    /// Appends bits from src. For a last partial byte, rightAlignedBits takes
    /// its low-order bits, otherwise its high-order bits.
    void WriteBits(const unsigned char *src, BitSize_t bits, bool rightAlignedBits = true);
    /// Reads bits into dst ((bits + 7) / 8 bytes). A last partial byte gets its
    /// bits in the low-order positions with alignBitsToRight, else the
    /// high-order ones. False for 0 bits or when fewer bits are unread; dst is
    /// untouched then.
    bool ReadBits(unsigned char *dst, BitSize_t bits, bool alignBitsToRight = true);

    ///@{
    /// Appends bytes at the write offset, at any bit position.
    void Write(const char *src, unsigned int bytes);
    void Write(const unsigned char *src, unsigned int bytes) { Write(reinterpret_cast<const char *>(src), bytes); }
    ///@}
    ///@{
    /// Reads bytes at the read offset. 0 bytes succeeds at a byte boundary and fails inside a byte.
    bool Read(char *dst, unsigned int bytes);
    bool Read(unsigned char *dst, unsigned int bytes) { return Read(reinterpret_cast<char *>(dst), bytes); }
    ///@}

    /// Aligns the write offset to a byte, then appends the bytes.
    void WriteAlignedBytes(const unsigned char *src, unsigned int bytes);
    /// Aligns the read offset to a byte, then reads the bytes; false when fewer are unread.
    bool ReadAlignedBytes(unsigned char *dst, unsigned int bytes);

    /// inputLength as a compressed 32-bit value, then min(inputLength,
    /// maxBytesToWrite) bytes, byte-aligned. Null or empty input writes length 0.
    void WriteAlignedBytesSafe(const char *src, unsigned int inputLength, unsigned int maxBytesToWrite);
    ///@{
    /// Reads the length, then the field's first min(length, maxBytesToRead)
    /// aligned bytes (that count is stored back in length) and skips the
    /// rest, so the next field is read where it was written. Length 0 is
    /// success. A field the unread bytes cannot hold whole fails and leaves
    /// the stream and length as they were.
    bool ReadAlignedBytesSafe(char *dst, unsigned int &length, unsigned int maxBytesToRead);
    bool ReadAlignedBytesSafe(char *dst, int &length, int maxBytesToRead);
    ///@}
    ///@{
    /// As ReadAlignedBytesSafe into a block from the allocation hooks (freed
    /// with kelFree_Ex). *dst is released and nulled first; length 0 leaves it
    /// null. A field that the unread bytes cannot hold fails before anything
    /// is allocated.
    bool ReadAlignedBytesSafeAlloc(char **dst, unsigned int &length, unsigned int maxBytesToRead);
    bool ReadAlignedBytesSafeAlloc(char **dst, int &length, int maxBytesToRead);
    ///@}

    ///@{
    /// 1, 2 or 4 bytes of a value in host memory, written most significant byte
    /// first. Meant for byte boundaries (copied there), elsewhere they go bit by bit.
    void WriteAlignedVar8(const char *src);
    void WriteAlignedVar16(const char *src);
    void WriteAlignedVar32(const char *src);
    bool ReadAlignedVar8(char *dst);
    bool ReadAlignedVar16(char *dst);
    bool ReadAlignedVar32(char *dst);
    ///@}

    /// Reverses length content bytes from byteOffset on a little-endian host.
    void EndianSwapBytes(int byteOffset, int length);

    // ------------------------------------------------------------ streams into streams

    ///@{
    /// Appends bits taken from in at its read offset (all its unread bits
    /// when no count is given), advancing it; stops when in runs out.
    void Write(BitStream *in, BitSize_t bits);
    void Write(BitStream &in, BitSize_t bits) { Write(&in, bits); }
    void Write(BitStream *in);
    void Write(BitStream &in) { Write(&in); }
    ///@}
    ///@{
    /// Appends bits of this stream to out; false when fewer are unread.
    bool Read(BitStream *out, BitSize_t bits);
    bool Read(BitStream &out, BitSize_t bits) { return Read(&out, bits); }
    ///@}
    ///@{
    /// Appends all unread bits to out.
    bool Read(BitStream *out);
    bool Read(BitStream &out) { return Read(&out); }
    ///@}

    // ------------------------------------------------------------ typed values

    /// Serializable types: bool (1 bit); char, signed char, unsigned char (8
    /// bits); short, unsigned short, int, unsigned int, long long, unsigned
    /// long long, int64_t, uint64_t, float, double (network order);
    /// KelvorGUID, SystemAddress, uint24_t; and enumerations, as their
    /// underlying integer type. Anything else fails to compile; `long` is
    /// refused where it is not the 64-bit type because its width differs
    /// between platforms.
    template <class T>
    void Write(const T &value);
    /// Reads a value of a serializable type (see Write); false, with value
    /// unchanged, when too few bits are unread.
    template <class T>
    bool Read(T &value);

    /// Converts to the wire type and writes it.
    template <class WireType, class ValueType>
    void WriteCasted(const ValueType &value) {
        Write(static_cast<WireType>(value));
    }
    /// Reads the wire type and converts it.
    template <class WireType, class ValueType>
    bool ReadCasted(ValueType &value) {
        WireType wire;
        if (!Read(wire)) return false;
        value = static_cast<ValueType>(wire);
        return true;
    }

    /// Writing: Write(value) and true. Reading: the result of Read(value).
    template <class T>
    bool Serialize(bool writeToBitstream, T &value) {
        if (writeToBitstream) {
            Write(value);
            return true;
        }
        return Read(value);
    }

    /// Compressed integers: of the value's bytes, most significant first, the
    /// trailing zero bytes cost one bit each; see the byte-array form.
    /// Defined for the unsigned and signed 8-, 16-, 32- and 64-bit integers.
    template <class T>
    void WriteCompressed(const T &value);
    /// Reads a compressed integer (see WriteCompressed).
    template <class T>
    bool ReadCompressed(T &value);

    /// The byte-array compressed form over bits / 8 bytes, examined from the
    /// last towards the first: each byte equal to 0x00 (unsignedData) or 0xFF
    /// costs a 1 bit; the first other one ends compression with a 0 bit and
    /// the bytes up to it in full. The first byte then costs 1 + 4 bits when
    /// its high nibble is 0x0 (0xF), else 1 + 8 bits.
    void WriteCompressed(const unsigned char *bytes, unsigned int bits, bool unsignedData);
    /// Reads the byte-array compressed form into bits / 8 bytes.
    bool ReadCompressed(unsigned char *bytes, unsigned int bits, bool unsignedData);

    /// A float in [floatMin, floatMax] as 16 bits: 65535 steps over the range,
    /// clamped at both ends.
    void WriteFloat16(float x, float floatMin, float floatMax);
    /// Reads a 16-bit range float written with the same range.
    bool ReadFloat16(float &x, float floatMin, float floatMax);
    /// WriteFloat16 when writing, ReadFloat16 when reading.
    bool SerializeFloat16(bool writeToBitstream, float &x, float floatMin, float floatMax) {
        if (writeToBitstream) {
            WriteFloat16(x, floatMin, floatMax);
            return true;
        }
        return ReadFloat16(x, floatMin, floatMax);
    }

    // ------------------------------------------------------------ strings

    /// The plain string form of KelString: a 16-bit length, align, the bytes.
    void Write(const KelString &value);
    /// Reads the plain string form.
    bool Read(KelString &value);
    /// The plain form into a caller buffer of KelString::DESERIALIZE_BUFFER_BYTES
    /// (65536) bytes; an empty text there on failure.
    bool Read(char *dst);
    /// Read(char *) into unsigned bytes.
    bool Read(unsigned char *dst) { return Read(reinterpret_cast<char *>(dst)); }
    ///@{
    /// The compressed string form of KelString, language 0, no language identifier.
    void WriteCompressed(const KelString &value);
    void WriteCompressed(const char *value);
    void WriteCompressed(char *value) { WriteCompressed(static_cast<const char *>(value)); }
    ///@}
    /// Reads the compressed string form.
    bool ReadCompressed(KelString &value);
    /// Into a caller buffer of KelString::MAX_COMPRESSED_CHARS (65535) bytes.
    bool ReadCompressed(char *dst);

    // ------------------------------------------------------------ diagnostics

    /// The used bits as '1'/'0', a space after each byte, then "\n"; "No bits\n"
    /// when empty. Stops starting new bytes after 2000 characters, so out
    /// needs PRINT_BITS_TEXT_SIZE characters.
    void PrintBits(char *out) const;
    /// PrintBits to standard output.
    void PrintBits() const;
    /// Each used byte as "%02x "; out needs 3 characters per byte plus the NUL.
    void PrintHex(char *out) const;
    /// PrintHex to standard output.
    void PrintHex() const;

    // ------------------------------------------------------------ byte order helpers

    /// Copies length bytes from src to dst in reverse order.
    static void ReverseBytes(const unsigned char *src, unsigned char *dst, unsigned int length);
    /// Reverses length bytes in place.
    static void ReverseBytesInPlace(unsigned char *data, unsigned int length);
    /// Whether the host stores integers most significant byte first.
    static bool IsNetworkOrder();
    /// The same as IsNetworkOrder.
    static bool IsBigEndian() { return IsNetworkOrder(); }
    /// Whether host values must be byte-swapped for the wire.
    static bool DoEndianSwap() { return !IsNetworkOrder(); }

    ///@{
    /// Leading zero bits of x in its own width (the full width for 0).
    static int NumberOfLeadingZeroes(uint8_t x);
    static int NumberOfLeadingZeroes(uint16_t x);
    static int NumberOfLeadingZeroes(uint32_t x);
    static int NumberOfLeadingZeroes(uint64_t x);
    static int NumberOfLeadingZeroes(int8_t x) { return NumberOfLeadingZeroes(static_cast<uint8_t>(x)); }
    static int NumberOfLeadingZeroes(int16_t x) { return NumberOfLeadingZeroes(static_cast<uint16_t>(x)); }
    static int NumberOfLeadingZeroes(int32_t x) { return NumberOfLeadingZeroes(static_cast<uint32_t>(x)); }
    static int NumberOfLeadingZeroes(int64_t x) { return NumberOfLeadingZeroes(static_cast<uint64_t>(x)); }
    ///@}

  private:
    template <class T>
    struct Unserializable : std::false_type {};

    // The 64-bit fixed-width types, which are `long` on some platforms and
    // `long long` on others; both go as 8 bytes.
    template <class T>
    static constexpr bool IsFixedWidth64() {
        return std::is_same<T, int64_t>::value || std::is_same<T, uint64_t>::value;
    }
    template <class T>
    using LongLongOf = typename std::conditional<std::is_signed<T>::value, long long, unsigned long long>::type;

    // The length of a field written by WriteAlignedBytesSafe, checked to be
    // whole in the unread bits; leaves the read offset at its first byte.
    bool ReadSafeFieldLength(unsigned int *stored, unsigned int maxBytes, unsigned int *kept);

    // Writes and reads of an unsigned integer of `bytes` bytes, most
    // significant byte first.
    void WriteNetworkOrder(uint64_t value, unsigned int bytes);
    bool ReadNetworkOrder(uint64_t &value, unsigned int bytes);
    void WriteCompressedNetworkOrder(uint64_t value, unsigned int bytes);
    bool ReadCompressedNetworkOrder(uint64_t &value, unsigned int bytes);

    BitSize_t BitsUnread() const { return GetNumberOfUnreadBits(); }
    bool OwnsHeapBlock() const { return copyData && data != nullptr && data != inlineStorage; }
    bool MoveToOwnBlock(uint64_t newCapacityBits);
    bool AlignReadForAlignedRead();
    void AppendBitsFrom(BitStream *in, BitSize_t bits);

    BitSize_t numberOfBitsUsed;
    BitSize_t numberOfBitsAllocated;
    BitSize_t readOffset;
    unsigned char *data;
    bool copyData;
    unsigned char inlineStorage[INLINE_STORAGE_BYTES];
};

/// \cond IMPLEMENTATION
// ---------------------------------------------------------------- typed values

template <class T>
void BitStream::Write(const T &value) {
    if constexpr (std::is_enum<T>::value) {
        Write(static_cast<typename std::underlying_type<T>::type>(value));
    } else if constexpr (IsFixedWidth64<T>()) {
        Write(static_cast<LongLongOf<T>>(value));
    } else {
        static_assert(Unserializable<T>::value, "BitStream has no wire form for this type");
    }
}

template <class T>
bool BitStream::Read(T &value) {
    if constexpr (std::is_enum<T>::value) {
        typename std::underlying_type<T>::type raw;
        if (!Read(raw)) return false;
        value = static_cast<T>(raw);
        return true;
    } else if constexpr (IsFixedWidth64<T>()) {
        LongLongOf<T> raw;
        if (!Read(raw)) return false;
        value = static_cast<T>(raw);
        return true;
    } else {
        static_assert(Unserializable<T>::value, "BitStream has no wire form for this type");
        return false;
    }
}

template <class T>
void BitStream::WriteCompressed(const T &value) {
    if constexpr (IsFixedWidth64<T>()) {
        WriteCompressed(static_cast<LongLongOf<T>>(value));
    } else {
        static_assert(Unserializable<T>::value, "BitStream has no compressed form for this type");
    }
}

template <class T>
bool BitStream::ReadCompressed(T &value) {
    if constexpr (IsFixedWidth64<T>()) {
        LongLongOf<T> raw;
        if (!ReadCompressed(raw)) return false;
        value = static_cast<T>(raw);
        return true;
    } else {
        static_assert(Unserializable<T>::value, "BitStream has no compressed form for this type");
        return false;
    }
}

template <> KELVOR_API void BitStream::Write(const bool &value);
template <> KELVOR_API void BitStream::Write(const char &value);
template <> KELVOR_API void BitStream::Write(const signed char &value);
template <> KELVOR_API void BitStream::Write(const unsigned char &value);
template <> KELVOR_API void BitStream::Write(const short &value);
template <> KELVOR_API void BitStream::Write(const unsigned short &value);
template <> KELVOR_API void BitStream::Write(const int &value);
template <> KELVOR_API void BitStream::Write(const unsigned int &value);
template <> KELVOR_API void BitStream::Write(const long long &value);
template <> KELVOR_API void BitStream::Write(const unsigned long long &value);
template <> KELVOR_API void BitStream::Write(const float &value);
template <> KELVOR_API void BitStream::Write(const double &value);
template <> KELVOR_API void BitStream::Write(const KelvorGUID &value);
template <> KELVOR_API void BitStream::Write(const SystemAddress &value);
template <> KELVOR_API void BitStream::Write(const uint24_t &value);

template <> KELVOR_API bool BitStream::Read(bool &value);
template <> KELVOR_API bool BitStream::Read(char &value);
template <> KELVOR_API bool BitStream::Read(signed char &value);
template <> KELVOR_API bool BitStream::Read(unsigned char &value);
template <> KELVOR_API bool BitStream::Read(short &value);
template <> KELVOR_API bool BitStream::Read(unsigned short &value);
template <> KELVOR_API bool BitStream::Read(int &value);
template <> KELVOR_API bool BitStream::Read(unsigned int &value);
template <> KELVOR_API bool BitStream::Read(long long &value);
template <> KELVOR_API bool BitStream::Read(unsigned long long &value);
template <> KELVOR_API bool BitStream::Read(float &value);
template <> KELVOR_API bool BitStream::Read(double &value);
template <> KELVOR_API bool BitStream::Read(KelvorGUID &value);
template <> KELVOR_API bool BitStream::Read(SystemAddress &value);
template <> KELVOR_API bool BitStream::Read(uint24_t &value);

template <> KELVOR_API void BitStream::WriteCompressed(const unsigned char &value);
template <> KELVOR_API void BitStream::WriteCompressed(const unsigned short &value);
template <> KELVOR_API void BitStream::WriteCompressed(const unsigned int &value);
template <> KELVOR_API void BitStream::WriteCompressed(const unsigned long long &value);
template <> KELVOR_API void BitStream::WriteCompressed(const signed char &value);
template <> KELVOR_API void BitStream::WriteCompressed(const short &value);
template <> KELVOR_API void BitStream::WriteCompressed(const int &value);
template <> KELVOR_API void BitStream::WriteCompressed(const long long &value);

template <> KELVOR_API bool BitStream::ReadCompressed(unsigned char &value);
template <> KELVOR_API bool BitStream::ReadCompressed(unsigned short &value);
template <> KELVOR_API bool BitStream::ReadCompressed(unsigned int &value);
template <> KELVOR_API bool BitStream::ReadCompressed(unsigned long long &value);
template <> KELVOR_API bool BitStream::ReadCompressed(signed char &value);
template <> KELVOR_API bool BitStream::ReadCompressed(short &value);
template <> KELVOR_API bool BitStream::ReadCompressed(int &value);
template <> KELVOR_API bool BitStream::ReadCompressed(long long &value);

/// \endcond

} // namespace Kelvor
