#include "BitStream.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "KelMemoryOverride.h"
#include "KelString.h"

namespace Kelvor {

namespace {

const BitSize_t MAX_BITS = 0xFFFFFFFFu;
// Growth doubles the needed size, but adds at most this much headroom.
const uint64_t MAX_GROWTH_HEADROOM_BITS = 1048576;

inline uint64_t BytesToBits(uint64_t bytes) { return bytes * 8; }
inline size_t BitsToBytes(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

} // namespace

// ---------------------------------------------------------------- construction and ownership

BitStream *BitStream::GetInstance() { return KelNew<BitStream>(_FILE_AND_LINE_); }

void BitStream::DestroyInstance(BitStream *bitStream) { KelDelete(bitStream, _FILE_AND_LINE_); }

BitStream::BitStream()
    : numberOfBitsUsed(0), numberOfBitsAllocated(INLINE_STORAGE_BITS), readOffset(0), data(inlineStorage),
      copyData(true) {}

BitStream::BitStream(unsigned int initialBytesToAllocate) : BitStream() {
    if (initialBytesToAllocate <= INLINE_STORAGE_BYTES || BytesToBits(initialBytesToAllocate) > MAX_BITS) return;
    unsigned char *block = static_cast<unsigned char *>(kelMalloc_Ex(initialBytesToAllocate, _FILE_AND_LINE_));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return; // inline storage; later writes grow as usual
    }
    data = block;
    numberOfBitsAllocated = static_cast<BitSize_t>(BytesToBits(initialBytesToAllocate));
}

BitStream::BitStream(unsigned char *source, unsigned int lengthInBytes, bool copy) : BitStream() {
    if (source == nullptr) lengthInBytes = 0;
    // Content beyond what a bit count can address is out of reach anyway.
    if (BytesToBits(lengthInBytes) > MAX_BITS) lengthInBytes = MAX_BITS / 8;
    const BitSize_t bits = static_cast<BitSize_t>(BytesToBits(lengthInBytes));

    if (!copy) {
        data = source;
        copyData = false;
        numberOfBitsUsed = numberOfBitsAllocated = bits;
        return;
    }
    if (lengthInBytes == 0) {
        data = nullptr;
        numberOfBitsAllocated = 0;
        return;
    }
    if (lengthInBytes < INLINE_STORAGE_BYTES) {
        std::memcpy(inlineStorage, source, lengthInBytes);
        numberOfBitsUsed = bits;
        return;
    }
    unsigned char *block = static_cast<unsigned char *>(kelMalloc_Ex(lengthInBytes, _FILE_AND_LINE_));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return; // an empty stream: every read fails
    }
    std::memcpy(block, source, lengthInBytes);
    data = block;
    numberOfBitsUsed = numberOfBitsAllocated = bits;
}

BitStream::~BitStream() {
    if (OwnsHeapBlock()) kelFree_Ex(data, _FILE_AND_LINE_);
}

void BitStream::SetData(unsigned char *p) {
    if (OwnsHeapBlock()) {
        const size_t size = BitsToBytes(numberOfBitsAllocated);
        const std::less<const unsigned char *> before;
        const bool inside = !before(p, data) && before(p, data + size);
        if (!inside) kelFree_Ex(data, _FILE_AND_LINE_);
    }
    data = p;
    copyData = false;
}

BitSize_t BitStream::CopyData(unsigned char **out) const {
    *out = nullptr;
    if (numberOfBitsUsed == 0 || data == nullptr) return 0;
    const size_t bytes = GetNumberOfBytesUsed();
    unsigned char *block = static_cast<unsigned char *>(kelMalloc_Ex(bytes, _FILE_AND_LINE_));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return 0;
    }
    std::memcpy(block, data, bytes);
    *out = block;
    return numberOfBitsUsed;
}

void BitStream::AssertCopyData() {
    if (copyData) return;
    const size_t bytes = BitsToBytes(numberOfBitsAllocated);
    if (bytes == 0) {
        data = nullptr;
        copyData = true;
        return;
    }
    unsigned char *block = static_cast<unsigned char *>(kelMalloc_Ex(bytes, _FILE_AND_LINE_));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return; // keeps using the caller's memory
    }
    if (data != nullptr)
        std::memcpy(block, data, bytes);
    else
        std::memset(block, 0, bytes);
    data = block;
    copyData = true;
}

void BitStream::IgnoreBits(BitSize_t bits) {
    const uint64_t target = static_cast<uint64_t>(readOffset) + bits;
    if (target <= numberOfBitsUsed)
        readOffset = static_cast<BitSize_t>(target);
    else if (readOffset < numberOfBitsUsed)
        readOffset = numberOfBitsUsed;
}

void BitStream::IgnoreBytes(unsigned int bytes) {
    const uint64_t bits = BytesToBits(bytes);
    IgnoreBits(bits > MAX_BITS ? MAX_BITS : static_cast<BitSize_t>(bits));
}

void BitStream::AlignReadToByteBoundary() {
    const uint64_t aligned = (static_cast<uint64_t>(readOffset) + 7) & ~static_cast<uint64_t>(7);
    if (aligned <= numberOfBitsUsed)
        readOffset = static_cast<BitSize_t>(aligned);
    else if (readOffset < numberOfBitsUsed)
        readOffset = numberOfBitsUsed;
}

void BitStream::PadWithZeroToByteLength(unsigned int bytes) {
    if (GetNumberOfBytesUsed() >= bytes) return;
    AlignWriteToByteBoundary();
    const unsigned int padding = bytes - GetNumberOfBytesUsed();
    if (!AddBitsAndReallocate(static_cast<BitSize_t>(BytesToBits(padding)))) return;
    std::memset(data + (numberOfBitsUsed >> 3), 0, padding);
    numberOfBitsUsed += static_cast<BitSize_t>(BytesToBits(padding));
}

bool BitStream::AddBitsAndReallocate(BitSize_t bits) {
    const uint64_t needed = static_cast<uint64_t>(numberOfBitsUsed) + bits;
    if (needed == 0) return true;
    if (needed > MAX_BITS) return false; // a bit count could not describe the content

    const bool haveRoom = data != nullptr && numberOfBitsAllocated > 0 &&
                          (numberOfBitsAllocated - 1) / 8 >= (needed - 1) / 8;
    if (haveRoom) return true;

    uint64_t newCapacity = needed > MAX_GROWTH_HEADROOM_BITS ? needed + MAX_GROWTH_HEADROOM_BITS : 2 * needed;
    if (newCapacity > MAX_BITS) newCapacity = MAX_BITS;

    if (OwnsHeapBlock()) {
        void *grown = kelRealloc_Ex(data, BitsToBytes(newCapacity), _FILE_AND_LINE_);
        if (grown == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return false; // the old block is still intact
        }
        data = static_cast<unsigned char *>(grown);
        numberOfBitsAllocated = static_cast<BitSize_t>(newCapacity);
        return true;
    }
    // Inline storage, no buffer yet, or caller memory that must not be
    // written past its end: the content moves to memory of the stream's own.
    return MoveToOwnBlock(newCapacity);
}

bool BitStream::MoveToOwnBlock(uint64_t newCapacityBits) {
    const size_t newBytes = BitsToBytes(newCapacityBits);
    size_t keep = 0;
    if (data != nullptr) {
        keep = BitsToBytes(numberOfBitsAllocated);
        if (keep > GetNumberOfBytesUsed()) keep = GetNumberOfBytesUsed();
    }

    if (newBytes <= INLINE_STORAGE_BYTES) {
        if (keep > 0 && data != inlineStorage) std::memmove(inlineStorage, data, keep);
        data = inlineStorage;
        copyData = true;
        numberOfBitsAllocated = INLINE_STORAGE_BITS;
        return true;
    }

    unsigned char *block = static_cast<unsigned char *>(kelMalloc_Ex(newBytes, _FILE_AND_LINE_));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    if (keep > 0) std::memcpy(block, data, keep);
    data = block;
    copyData = true;
    numberOfBitsAllocated = static_cast<BitSize_t>(newCapacityBits);
    return true;
}

// ---------------------------------------------------------------- bits and raw bytes

void BitStream::Write0() {
    if (!AddBitsAndReallocate(1)) return;
    if ((numberOfBitsUsed & 7) == 0) data[numberOfBitsUsed >> 3] = 0;
    ++numberOfBitsUsed;
}

void BitStream::Write1() {
    if (!AddBitsAndReallocate(1)) return;
    const BitSize_t offset = numberOfBitsUsed & 7;
    if (offset == 0)
        data[numberOfBitsUsed >> 3] = 0x80;
    else
        data[numberOfBitsUsed >> 3] |= static_cast<unsigned char>(0x80 >> offset);
    ++numberOfBitsUsed;
}

bool BitStream::ReadBit() {
    if (BitsUnread() == 0) return false;
    const bool bit = (data[readOffset >> 3] & (0x80 >> (readOffset & 7))) != 0;
    ++readOffset;
    return bit;
}

void BitStream::WriteBits(const unsigned char *src, BitSize_t bits, bool rightAlignedBits) {
    if (bits == 0 || src == nullptr) return;
    if (!AddBitsAndReallocate(bits)) return;

    if ((numberOfBitsUsed & 7) == 0 && (bits & 7) == 0) {
        std::memcpy(data + (numberOfBitsUsed >> 3), src, bits >> 3);
        numberOfBitsUsed += bits;
        return;
    }

    // Whole bytes at an unaligned offset: each lands in two destination
    // bytes, ORed into the first (which may hold earlier bits) and assigned
    // to the second.
    const BitSize_t offset = numberOfBitsUsed & 7;
    if (offset != 0 && bits >= 8) {
        const BitSize_t wholeBytes = bits >> 3;
        unsigned char *dst = data + (numberOfBitsUsed >> 3);
        const unsigned int back = 8 - offset;
        unsigned int carry = dst[0];
        for (BitSize_t i = 0; i < wholeBytes; ++i) {
            const unsigned int byte = src[i];
            dst[i] = static_cast<unsigned char>(carry | (byte >> offset));
            carry = (byte << back) & 0xFFu;
        }
        dst[wholeBytes] = static_cast<unsigned char>(carry);
        src += wholeBytes;
        numberOfBitsUsed += wholeBytes << 3;
        bits &= 7;
    }

    while (bits > 0) {
        unsigned char byte = *src++;
        if (bits < 8) {
            // Keep only the bits being written, so nothing past the write
            // offset is disturbed.
            if (rightAlignedBits) byte = static_cast<unsigned char>(byte << (8 - bits));
            byte = static_cast<unsigned char>(byte & (0xFF << (8 - bits)));
        }
        const BitSize_t at = numberOfBitsUsed & 7;
        unsigned char *dst = data + (numberOfBitsUsed >> 3);
        if (at == 0) {
            dst[0] = byte;
        } else {
            dst[0] = static_cast<unsigned char>(dst[0] | (byte >> at));
            if (8 - at < bits) dst[1] = static_cast<unsigned char>(byte << (8 - at));
        }
        const BitSize_t step = bits >= 8 ? 8 : bits;
        numberOfBitsUsed += step;
        bits -= step;
    }
}

bool BitStream::ReadBits(unsigned char *dst, BitSize_t bits, bool alignBitsToRight) {
    if (bits == 0 || bits > BitsUnread() || dst == nullptr) return false;

    if ((readOffset & 7) == 0 && (bits & 7) == 0) {
        std::memcpy(dst, data + (readOffset >> 3), bits >> 3);
        readOffset += bits;
        return true;
    }

    std::memset(dst, 0, BitsToBytes(bits));
    // Whole bytes at an unaligned offset: each is made of the tail of one
    // stream byte and the head of the next, which lies within the content.
    if ((readOffset & 7) != 0 && bits >= 8) {
        const BitSize_t offset = readOffset & 7;
        const BitSize_t wholeBytes = bits >> 3;
        const unsigned char *src = data + (readOffset >> 3);
        const unsigned int back = 8 - offset;
        for (BitSize_t i = 0; i < wholeBytes; ++i)
            dst[i] = static_cast<unsigned char>((src[i] << offset) | (src[i + 1] >> back));
        dst += wholeBytes;
        readOffset += wholeBytes << 3;
        bits &= 7;
    }
    while (bits > 0) {
        const BitSize_t offset = readOffset & 7;
        const unsigned char *src = data + (readOffset >> 3);
        unsigned int byte = static_cast<unsigned char>(src[0] << offset);
        if (offset != 0 && 8 - offset < bits) byte |= src[1] >> (8 - offset);
        if (bits < 8) {
            byte &= (0xFFu << (8 - bits)) & 0xFFu; // drop the stream's bits after the ones read
            if (alignBitsToRight) byte >>= 8 - bits;
            *dst = static_cast<unsigned char>(byte);
            readOffset += bits;
            break;
        }
        *dst++ = static_cast<unsigned char>(byte);
        readOffset += 8;
        bits -= 8;
    }
    return true;
}

void BitStream::Write(const char *src, unsigned int bytes) {
    if (bytes == 0 || src == nullptr) return;
    const uint64_t bits = BytesToBits(bytes);
    if (bits > MAX_BITS) return;
    if ((numberOfBitsUsed & 7) == 0) {
        if (!AddBitsAndReallocate(static_cast<BitSize_t>(bits))) return;
        std::memcpy(data + (numberOfBitsUsed >> 3), src, bytes);
        numberOfBitsUsed += static_cast<BitSize_t>(bits);
    } else {
        WriteBits(reinterpret_cast<const unsigned char *>(src), static_cast<BitSize_t>(bits), true);
    }
}

bool BitStream::Read(char *dst, unsigned int bytes) {
    const uint64_t bits = BytesToBits(bytes);
    if (bits > BitsUnread()) return false;
    if ((readOffset & 7) != 0) return ReadBits(reinterpret_cast<unsigned char *>(dst), static_cast<BitSize_t>(bits), true);
    if (bytes == 0) return true;
    if (dst == nullptr) return false;
    std::memcpy(dst, data + (readOffset >> 3), bytes);
    readOffset += static_cast<BitSize_t>(bits);
    return true;
}

void BitStream::WriteAlignedBytes(const unsigned char *src, unsigned int bytes) {
    AlignWriteToByteBoundary();
    Write(reinterpret_cast<const char *>(src), bytes);
}

// Aligns the read offset for an aligned read; false (the offset unchanged)
// when the next byte boundary lies past the content.
bool BitStream::AlignReadForAlignedRead() {
    const uint64_t aligned = (static_cast<uint64_t>(readOffset) + 7) & ~static_cast<uint64_t>(7);
    if (aligned > numberOfBitsUsed) return false;
    readOffset = static_cast<BitSize_t>(aligned);
    return true;
}

bool BitStream::ReadAlignedBytes(unsigned char *dst, unsigned int bytes) {
    if (bytes == 0 || dst == nullptr) return false;
    if (!AlignReadForAlignedRead()) return false;
    if (BytesToBits(bytes) > BitsUnread()) return false;
    std::memcpy(dst, data + (readOffset >> 3), bytes);
    readOffset += static_cast<BitSize_t>(BytesToBits(bytes));
    return true;
}

void BitStream::WriteAlignedBytesSafe(const char *src, unsigned int inputLength, unsigned int maxBytesToWrite) {
    if (src == nullptr || inputLength == 0) {
        WriteCompressed(static_cast<unsigned int>(0));
        return;
    }
    WriteCompressed(inputLength);
    WriteAlignedBytes(reinterpret_cast<const unsigned char *>(src),
                      inputLength < maxBytesToWrite ? inputLength : maxBytesToWrite);
}

// Reads a length-prefixed field's length and checks that the whole field
// is there: its bytes start at the next byte boundary. On success the read
// offset is at the first byte; *kept is the length clamped to maxBytes.
bool BitStream::ReadSafeFieldLength(unsigned int *stored, unsigned int maxBytes, unsigned int *kept) {
    if (!ReadCompressed(*stored)) return false;
    *kept = *stored > maxBytes ? maxBytes : *stored;
    if (*stored == 0) return true;
    const BitSize_t afterAlign = readOffset & 7 ? readOffset + (8 - (readOffset & 7)) : readOffset;
    if (afterAlign > numberOfBitsUsed ||
        static_cast<uint64_t>(*stored) * 8 > static_cast<uint64_t>(numberOfBitsUsed - afterAlign))
        return false;
    readOffset = afterAlign;
    return true;
}

bool BitStream::ReadAlignedBytesSafe(char *dst, unsigned int &length, unsigned int maxBytesToRead) {
    const BitSize_t start = readOffset;
    unsigned int stored = 0, kept = 0;
    if (!ReadSafeFieldLength(&stored, maxBytesToRead, &kept)) {
        readOffset = start;
        return false;
    }
    if (kept > 0) std::memcpy(dst, data + readOffset / 8, kept);
    // The bytes beyond the reader's maximum are skipped, so the next field
    // is read where it was written.
    readOffset += static_cast<BitSize_t>(stored) * 8;
    length = kept;
    return true;
}

bool BitStream::ReadAlignedBytesSafe(char *dst, int &length, int maxBytesToRead) {
    unsigned int unsignedLength = 0;
    const bool ok = ReadAlignedBytesSafe(dst, unsignedLength, maxBytesToRead > 0 ? static_cast<unsigned int>(maxBytesToRead) : 0u);
    if (ok) length = static_cast<int>(unsignedLength); // clamped to maxBytesToRead, so it fits
    return ok;
}

bool BitStream::ReadAlignedBytesSafeAlloc(char **dst, unsigned int &length, unsigned int maxBytesToRead) {
    if (dst == nullptr) return false;
    if (*dst != nullptr) kelFree_Ex(*dst, _FILE_AND_LINE_);
    *dst = nullptr;
    // A length the rest of the message cannot hold is refused before
    // anything is allocated: a hostile length must not cost memory.
    const BitSize_t start = readOffset;
    unsigned int stored = 0, kept = 0;
    if (!ReadSafeFieldLength(&stored, maxBytesToRead, &kept)) {
        readOffset = start;
        return false;
    }
    if (kept > 0) {
        char *block = static_cast<char *>(kelMalloc_Ex(kept, _FILE_AND_LINE_));
        if (block == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            readOffset = start;
            return false;
        }
        std::memcpy(block, data + readOffset / 8, kept);
        *dst = block;
    }
    readOffset += static_cast<BitSize_t>(stored) * 8;
    length = kept;
    return true;
}

bool BitStream::ReadAlignedBytesSafeAlloc(char **dst, int &length, int maxBytesToRead) {
    unsigned int unsignedLength = 0;
    const bool ok =
        ReadAlignedBytesSafeAlloc(dst, unsignedLength, maxBytesToRead > 0 ? static_cast<unsigned int>(maxBytesToRead) : 0u);
    if (ok) length = static_cast<int>(unsignedLength);
    return ok;
}

void BitStream::WriteAlignedVar8(const char *src) {
    Write(src, 1);
}

void BitStream::WriteAlignedVar16(const char *src) {
    uint16_t value;
    std::memcpy(&value, src, sizeof(value));
    WriteNetworkOrder(value, 2);
}

void BitStream::WriteAlignedVar32(const char *src) {
    uint32_t value;
    std::memcpy(&value, src, sizeof(value));
    WriteNetworkOrder(value, 4);
}

bool BitStream::ReadAlignedVar8(char *dst) { return Read(dst, 1); }

bool BitStream::ReadAlignedVar16(char *dst) {
    uint64_t value = 0;
    if (!ReadNetworkOrder(value, 2)) return false;
    const uint16_t narrow = static_cast<uint16_t>(value);
    std::memcpy(dst, &narrow, sizeof(narrow));
    return true;
}

bool BitStream::ReadAlignedVar32(char *dst) {
    uint64_t value = 0;
    if (!ReadNetworkOrder(value, 4)) return false;
    const uint32_t narrow = static_cast<uint32_t>(value);
    std::memcpy(dst, &narrow, sizeof(narrow));
    return true;
}

void BitStream::EndianSwapBytes(int byteOffset, int length) {
    if (!DoEndianSwap() || byteOffset < 0 || length <= 0) return;
    const uint64_t end = static_cast<uint64_t>(byteOffset) + static_cast<uint64_t>(length);
    if (end > GetNumberOfBytesUsed()) return; // outside the content
    ReverseBytesInPlace(data + byteOffset, static_cast<unsigned int>(length));
}

// ---------------------------------------------------------------- streams into streams

void BitStream::AppendBitsFrom(BitStream *in, BitSize_t bits) {
    if ((in->readOffset & 7) == 0 && (numberOfBitsUsed & 7) == 0) {
        const BitSize_t wholeBytes = bits >> 3;
        if (wholeBytes > 0) {
            // memmove: the source may be this very stream.
            std::memmove(data + (numberOfBitsUsed >> 3), in->data + (in->readOffset >> 3), wholeBytes);
            in->readOffset += wholeBytes * 8;
            numberOfBitsUsed += wholeBytes * 8;
            bits -= wholeBytes * 8;
        }
    }
    for (; bits > 0 && in->BitsUnread() > 0; --bits) {
        const bool bit = (in->data[in->readOffset >> 3] & (0x80 >> (in->readOffset & 7))) != 0;
        ++in->readOffset;
        const BitSize_t offset = numberOfBitsUsed & 7;
        unsigned char &byte = data[numberOfBitsUsed >> 3];
        if (offset == 0)
            byte = bit ? 0x80 : 0x00;
        else if (bit)
            byte = static_cast<unsigned char>(byte | (0x80 >> offset));
        ++numberOfBitsUsed;
    }
}

void BitStream::Write(BitStream *in, BitSize_t bits) {
    if (in == nullptr) return;
    if (bits > in->BitsUnread()) bits = in->BitsUnread();
    if (bits == 0 || !AddBitsAndReallocate(bits)) return;
    AppendBitsFrom(in, bits);
}

void BitStream::Write(BitStream *in) {
    if (in != nullptr) Write(in, in->BitsUnread());
}

bool BitStream::Read(BitStream *out, BitSize_t bits) {
    if (out == nullptr || bits > BitsUnread()) return false;
    out->Write(this, bits);
    return true;
}

bool BitStream::Read(BitStream *out) {
    if (out == nullptr) return false;
    out->Write(this, BitsUnread());
    return true;
}

// ---------------------------------------------------------------- integers in network order

void BitStream::WriteNetworkOrder(uint64_t value, unsigned int bytes) {
    unsigned char wire[8];
    for (unsigned int i = 0; i < bytes; ++i) wire[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    WriteBits(wire, bytes * 8, true);
}

bool BitStream::ReadNetworkOrder(uint64_t &value, unsigned int bytes) {
    unsigned char wire[8];
    if (!ReadBits(wire, bytes * 8, true)) return false;
    uint64_t result = 0;
    for (unsigned int i = 0; i < bytes; ++i) result = (result << 8) | wire[i];
    value = result;
    return true;
}

template <>
void BitStream::Write(const bool &value) {
    if (value)
        Write1();
    else
        Write0();
}

template <>
bool BitStream::Read(bool &value) {
    if (BitsUnread() == 0) return false;
    value = ReadBit();
    return true;
}

template <>
void BitStream::Write(const unsigned char &value) {
    WriteBits(&value, 8, true);
}

template <>
bool BitStream::Read(unsigned char &value) {
    return ReadBits(&value, 8, true);
}

template <>
void BitStream::Write(const char &value) {
    Write(static_cast<unsigned char>(value));
}

template <>
bool BitStream::Read(char &value) {
    unsigned char raw;
    if (!Read(raw)) return false;
    value = static_cast<char>(raw);
    return true;
}

template <>
void BitStream::Write(const signed char &value) {
    Write(static_cast<unsigned char>(value));
}

template <>
bool BitStream::Read(signed char &value) {
    unsigned char raw;
    if (!Read(raw)) return false;
    value = static_cast<signed char>(raw);
    return true;
}

// The fixed-width integers and floats: their value (or IEEE-754 bit
// pattern), most significant byte first.
#define KELVOR_NETWORK_ORDER_INTEGER(TYPE, UNSIGNED)                                                                 \
    template <>                                                                                                    \
    void BitStream::Write(const TYPE &value) {                                                                     \
        WriteNetworkOrder(static_cast<UNSIGNED>(value), sizeof(TYPE));                                             \
    }                                                                                                              \
    template <>                                                                                                    \
    bool BitStream::Read(TYPE &value) {                                                                            \
        uint64_t raw = 0;                                                                                          \
        if (!ReadNetworkOrder(raw, sizeof(TYPE))) return false;                                                    \
        value = static_cast<TYPE>(static_cast<UNSIGNED>(raw));                                                     \
        return true;                                                                                               \
    }

KELVOR_NETWORK_ORDER_INTEGER(short, unsigned short)
KELVOR_NETWORK_ORDER_INTEGER(unsigned short, unsigned short)
KELVOR_NETWORK_ORDER_INTEGER(int, unsigned int)
KELVOR_NETWORK_ORDER_INTEGER(unsigned int, unsigned int)
KELVOR_NETWORK_ORDER_INTEGER(long long, unsigned long long)
KELVOR_NETWORK_ORDER_INTEGER(unsigned long long, unsigned long long)
#undef KELVOR_NETWORK_ORDER_INTEGER

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE-754 single and double precision");

template <>
void BitStream::Write(const float &value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    WriteNetworkOrder(bits, 4);
}

template <>
bool BitStream::Read(float &value) {
    uint64_t raw = 0;
    if (!ReadNetworkOrder(raw, 4)) return false;
    const uint32_t bits = static_cast<uint32_t>(raw);
    std::memcpy(&value, &bits, sizeof(value));
    return true;
}

template <>
void BitStream::Write(const double &value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    WriteNetworkOrder(bits, 8);
}

template <>
bool BitStream::Read(double &value) {
    uint64_t bits = 0;
    if (!ReadNetworkOrder(bits, 8)) return false;
    std::memcpy(&value, &bits, sizeof(value));
    return true;
}

// ---------------------------------------------------------------- library types

template <>
void BitStream::Write(const KelvorGUID &value) {
    WriteNetworkOrder(value.value, 8);
}

template <>
bool BitStream::Read(KelvorGUID &value) {
    uint64_t raw = 0;
    if (!ReadNetworkOrder(raw, 8)) return false;
    value.value = raw; // systemIndex is local bookkeeping and stays
    return true;
}

// Version byte, then the address bytes inverted (so that routers rewriting
// addresses in payloads do not recognise it), then the port; no alignment.
template <>
void BitStream::Write(const SystemAddress &value) {
    const unsigned char version = 4;
    Write(version);
    unsigned char address[4];
    std::memcpy(address, &value.address.ip, 4);
    for (unsigned char &octet : address) octet = static_cast<unsigned char>(~octet);
    WriteBits(address, 32, true);
    unsigned char port[2];
    std::memcpy(port, &value.address.port, 2);
    WriteBits(port, 16, true);
}

template <>
bool BitStream::Read(SystemAddress &value) {
    unsigned char version = 0;
    if (!Read(version) || version != 4) return false;
    unsigned char address[4];
    if (!ReadBits(address, 32, true)) return false;
    for (unsigned char &octet : address) octet = static_cast<unsigned char>(~octet);
    value.address.family = IPv4SocketAddress::FAMILY_IPV4;
    std::memcpy(&value.address.ip, address, 4);
    uint16_t port;
    if (!ReadBits(reinterpret_cast<unsigned char *>(&port), 16, true)) return false;
    value.SetPortNetworkOrder(port);
    return true;
}

// Byte-aligned, least significant byte first, unlike every other integer.
template <>
void BitStream::Write(const uint24_t &value) {
    AlignWriteToByteBoundary();
    const unsigned char bytes[3] = {static_cast<unsigned char>(value.val), static_cast<unsigned char>(value.val >> 8),
                                    static_cast<unsigned char>(value.val >> 16)};
    Write(reinterpret_cast<const char *>(bytes), 3);
}

template <>
bool BitStream::Read(uint24_t &value) {
    if (!AlignReadForAlignedRead()) return false;
    unsigned char bytes[3];
    if (!ReadBits(bytes, 24, true)) return false;
    value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
            (static_cast<uint32_t>(bytes[2]) << 16);
    return true;
}

// ---------------------------------------------------------------- compressed integers

void BitStream::WriteCompressed(const unsigned char *bytes, unsigned int bits, bool unsignedData) {
    if (bytes == nullptr || bits < 8) return;
    const unsigned char match = unsignedData ? 0x00 : 0xFF;
    for (unsigned int i = bits / 8 - 1; i > 0; --i) {
        if (bytes[i] == match) {
            Write1();
            continue;
        }
        Write0();
        WriteBits(bytes, (i + 1) * 8, true);
        return;
    }
    const unsigned char highNibble = bytes[0] & 0xF0;
    if ((unsignedData && highNibble == 0x00) || (!unsignedData && highNibble == 0xF0)) {
        Write1();
        WriteBits(bytes, 4, true);
    } else {
        Write0();
        WriteBits(bytes, 8, true);
    }
}

bool BitStream::ReadCompressed(unsigned char *bytes, unsigned int bits, bool unsignedData) {
    if (bytes == nullptr || bits < 8) return false;
    const unsigned char match = unsignedData ? 0x00 : 0xFF;
    for (unsigned int i = bits / 8 - 1; i > 0; --i) {
        if (BitsUnread() == 0) return false;
        if (!ReadBit()) return ReadBits(bytes, (i + 1) * 8, true);
        bytes[i] = match;
    }
    if (BitsUnread() == 0) return false;
    if (ReadBit()) {
        if (!ReadBits(bytes, 4, true)) return false;
        if (!unsignedData) bytes[0] |= 0xF0;
        return true;
    }
    return ReadBits(bytes, 8, true);
}

void BitStream::WriteCompressedNetworkOrder(uint64_t value, unsigned int bytes) {
    unsigned char wire[8];
    for (unsigned int i = 0; i < bytes; ++i) wire[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    WriteCompressed(wire, bytes * 8, true);
}

bool BitStream::ReadCompressedNetworkOrder(uint64_t &value, unsigned int bytes) {
    unsigned char wire[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (!ReadCompressed(wire, bytes * 8, true)) return false;
    uint64_t result = 0;
    for (unsigned int i = 0; i < bytes; ++i) result = (result << 8) | wire[i];
    value = result;
    return true;
}

#define KELVOR_COMPRESSED_INTEGER(TYPE, UNSIGNED)                                                                    \
    template <>                                                                                                    \
    void BitStream::WriteCompressed(const TYPE &value) {                                                           \
        WriteCompressedNetworkOrder(static_cast<UNSIGNED>(value), sizeof(TYPE));                                   \
    }                                                                                                              \
    template <>                                                                                                    \
    bool BitStream::ReadCompressed(TYPE &value) {                                                                  \
        uint64_t raw = 0;                                                                                          \
        if (!ReadCompressedNetworkOrder(raw, sizeof(TYPE))) return false;                                          \
        value = static_cast<TYPE>(static_cast<UNSIGNED>(raw));                                                     \
        return true;                                                                                               \
    }

KELVOR_COMPRESSED_INTEGER(unsigned char, unsigned char)
KELVOR_COMPRESSED_INTEGER(unsigned short, unsigned short)
KELVOR_COMPRESSED_INTEGER(unsigned int, unsigned int)
KELVOR_COMPRESSED_INTEGER(unsigned long long, unsigned long long)
KELVOR_COMPRESSED_INTEGER(signed char, unsigned char)
KELVOR_COMPRESSED_INTEGER(short, unsigned short)
KELVOR_COMPRESSED_INTEGER(int, unsigned int)
KELVOR_COMPRESSED_INTEGER(long long, unsigned long long)
#undef KELVOR_COMPRESSED_INTEGER

// ---------------------------------------------------------------- floats in a range

void BitStream::WriteFloat16(float x, float floatMin, float floatMax) {
    float scaled = (x - floatMin) * 65535.0f / (floatMax - floatMin);
    // NaN (from NaN input or an empty range) fails both tests and becomes 0;
    // the integer conversion below is only defined inside the range.
    if (!(scaled >= 0.0f)) scaled = 0.0f;
    if (scaled > 65535.0f) scaled = 65535.0f;
    Write(static_cast<unsigned short>(scaled));
}

bool BitStream::ReadFloat16(float &x, float floatMin, float floatMax) {
    unsigned short step;
    if (!Read(step)) return false;
    float value = floatMin + (static_cast<float>(step) / 65535.0f) * (floatMax - floatMin);
    if (value < floatMin)
        value = floatMin;
    else if (value > floatMax)
        value = floatMax;
    x = value;
    return true;
}

// ---------------------------------------------------------------- diagnostics

void BitStream::PrintBits(char *out) const {
    if (numberOfBitsUsed == 0) {
        std::strcpy(out, "No bits\n");
        return;
    }
    const BitSize_t lastByte = (numberOfBitsUsed - 1) >> 3;
    size_t length = 0;
    for (BitSize_t byte = 0; byte <= lastByte && length < 2000; ++byte) {
        const int usedBits = byte == lastByte ? static_cast<int>(((numberOfBitsUsed - 1) & 7) + 1) : 8;
        for (int bit = 0; bit < usedBits; ++bit) out[length++] = (data[byte] & (0x80 >> bit)) ? '1' : '0';
        out[length++] = ' ';
    }
    out[length++] = '\n';
    out[length] = 0;
}

void BitStream::PrintBits() const {
    char text[PRINT_BITS_TEXT_SIZE];
    PrintBits(text);
    std::printf("%s", text);
}

void BitStream::PrintHex(char *out) const {
    static const char digits[] = "0123456789abcdef";
    const BitSize_t bytes = GetNumberOfBytesUsed();
    for (BitSize_t i = 0; i < bytes; ++i) {
        out[3 * i] = digits[data[i] >> 4];
        out[3 * i + 1] = digits[data[i] & 15];
        out[3 * i + 2] = ' ';
    }
    out[3 * static_cast<size_t>(bytes)] = 0;
}

void BitStream::PrintHex() const {
    // Byte by byte: a stream of any length prints without a buffer of its own.
    const BitSize_t bytes = GetNumberOfBytesUsed();
    for (BitSize_t i = 0; i < bytes; ++i) std::printf("%02x ", data[i]);
}

// ---------------------------------------------------------------- byte order helpers

void BitStream::ReverseBytes(const unsigned char *src, unsigned char *dst, unsigned int length) {
    for (unsigned int i = 0; i < length; ++i) dst[i] = src[length - 1 - i];
}

void BitStream::ReverseBytesInPlace(unsigned char *bytes, unsigned int length) {
    for (unsigned int i = 0; i < length / 2; ++i) {
        const unsigned char swap = bytes[i];
        bytes[i] = bytes[length - 1 - i];
        bytes[length - 1 - i] = swap;
    }
}

bool BitStream::IsNetworkOrder() {
    // 12345 in network order stores its high byte first; a host that stores
    // the plain value the same way is big-endian.
    static const bool networkOrder = [] {
        const uint16_t value = 12345;
        unsigned char stored[2];
        std::memcpy(stored, &value, 2);
        return stored[0] == (12345 >> 8);
    }();
    return networkOrder;
}

int BitStream::NumberOfLeadingZeroes(uint8_t x) { return NumberOfLeadingZeroes(static_cast<uint32_t>(x)) - 24; }

int BitStream::NumberOfLeadingZeroes(uint16_t x) { return NumberOfLeadingZeroes(static_cast<uint32_t>(x)) - 16; }

int BitStream::NumberOfLeadingZeroes(uint32_t x) {
    int zeroes = 32;
    while (x != 0) {
        x >>= 1;
        --zeroes;
    }
    return zeroes;
}

int BitStream::NumberOfLeadingZeroes(uint64_t x) {
    const uint32_t high = static_cast<uint32_t>(x >> 32);
    if (high != 0) return NumberOfLeadingZeroes(high);
    return 32 + NumberOfLeadingZeroes(static_cast<uint32_t>(x));
}

// ---------------------------------------------------------------- strings

void BitStream::Write(const KelString &value) { value.Serialize(this); }

bool BitStream::Read(KelString &value) { return value.Deserialize(this); }

bool BitStream::Read(char *dst) { return dst != nullptr && KelString::Deserialize(dst, this); }

void BitStream::WriteCompressed(const KelString &value) { value.SerializeCompressed(this, 0, false); }

void BitStream::WriteCompressed(const char *value) { KelString::SerializeCompressed(value, this, 0, false); }

bool BitStream::ReadCompressed(KelString &value) { return value.DeserializeCompressed(this, false); }

bool BitStream::ReadCompressed(char *dst) {
    return dst != nullptr && KelString::DeserializeCompressed(dst, this, false);
}

} // namespace Kelvor
