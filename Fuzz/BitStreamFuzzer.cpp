// Fuzzes the BitStream decoders and the address and GUID text parsers.
//
// Input layout: byte 0 = number of program bytes P, byte 1 = flags (bit 0:
// the stream copies its input), then P program bytes, then the stream's
// content. Each program step picks a read (with parameters from the
// following program bytes) and runs it on the stream, checking after every
// step that
//   - the read offset never passes the write offset, and reads do not move
//     the write offset;
//   - a failed plain read leaves the read offset where it was;
//   - a value that decoded re-encodes to exactly the bits it was read from
//     (for the canonical encodings) or at least to the same value;
//   - no allocation exceeds what the input could justify.
// The whole input is also parsed as address and GUID text.
#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "PacketPriority.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Kelvor;

namespace {

// ---------------------------------------------------------------- allocation watch

size_t largestAllocation = 0;

void *WatchedMalloc(size_t size, const char *, unsigned int) {
    if (size > largestAllocation) largestAllocation = size;
    return std::malloc(size);
}
void *WatchedRealloc(void *p, size_t size, const char *, unsigned int) {
    if (size > largestAllocation) largestAllocation = size;
    return std::realloc(p, size);
}
void WatchedFree(void *p, const char *, unsigned int) { std::free(p); }

void Check(bool condition) {
    if (!condition) std::abort();
}

// ---------------------------------------------------------------- program bytes

class Program {
  public:
    Program(const uint8_t *bytes, size_t length) : bytes_(bytes), length_(length) {}
    bool Done() const { return next_ >= length_; }
    uint8_t Byte() { return next_ < length_ ? bytes_[next_++] : 0; }
    uint32_t Word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
        return value;
    }

  private:
    const uint8_t *bytes_;
    size_t length_;
    size_t next_ = 0;
};

// ---------------------------------------------------------------- invariants

bool SameBits(const BitStream &a, BitSize_t aStart, const BitStream &b, BitSize_t bStart, BitSize_t count) {
    for (BitSize_t i = 0; i < count; ++i) {
        const BitSize_t x = aStart + i, y = bStart + i;
        const bool bitA = (a.GetData()[x >> 3] & (0x80 >> (x & 7))) != 0;
        const bool bitB = (b.GetData()[y >> 3] & (0x80 >> (y & 7))) != 0;
        if (bitA != bitB) return false;
    }
    return true;
}

// A plain typed read: on success the value written again must give back the
// very bits consumed; on failure the read offset must not have moved.
template <class T>
void CanonicalRead(BitStream &bs) {
    const BitSize_t before = bs.GetReadOffset();
    T value{};
    if (!bs.Read(value)) {
        Check(bs.GetReadOffset() == before);
        return;
    }
    const BitSize_t consumed = bs.GetReadOffset() - before;
    BitStream echo;
    echo.Write(value);
    Check(echo.GetNumberOfBitsUsed() == consumed);
    Check(SameBits(bs, before, echo, 0, consumed));
}

// Encodings with more than one spelling of a value: it must at least survive
// a write and a read.
template <class T>
void CompressedRead(BitStream &bs) {
    T value{};
    if (!bs.ReadCompressed(value)) return;
    BitStream echo;
    echo.WriteCompressed(value);
    T again{};
    Check(echo.ReadCompressed(again) && again == value);
}

void SystemAddressRead(BitStream &bs) {
    const BitSize_t before = bs.GetReadOffset();
    SystemAddress address;
    if (!bs.Read(address)) return;
    const BitSize_t consumed = bs.GetReadOffset() - before;
    Check(consumed == 8 * SystemAddress::size());
    BitStream echo;
    echo.Write(address);
    Check(SameBits(bs, before, echo, 0, consumed));
}

void Uint24Read(BitStream &bs) {
    uint24_t value;
    if (!bs.Read(value)) return;
    Check(value.val <= 0xFFFFFF);
    const BitSize_t end = bs.GetReadOffset();
    BitStream echo;
    echo.Write(value);
    Check(SameBits(bs, end - 24, echo, 0, 24));
}

// ---------------------------------------------------------------- one program step

void Step(Program &program, BitStream &bs, BitStream &sink) {
    unsigned char buffer[256];
    switch (program.Byte() % 36) {
    case 0: bs.ReadBit(); break;
    case 1: CanonicalRead<bool>(bs); break;
    case 2: CanonicalRead<unsigned char>(bs); break;
    case 3: CanonicalRead<char>(bs); break;
    case 4: CanonicalRead<unsigned short>(bs); break;
    case 5: CanonicalRead<short>(bs); break;
    case 6: CanonicalRead<unsigned int>(bs); break;
    case 7: CanonicalRead<int>(bs); break;
    case 8: CanonicalRead<unsigned long long>(bs); break;
    case 9: CanonicalRead<long long>(bs); break;
    case 10: CanonicalRead<float>(bs); break;
    case 11: CanonicalRead<double>(bs); break;
    case 12: CanonicalRead<KelvorGUID>(bs); break;
    case 13: SystemAddressRead(bs); break;
    case 14: Uint24Read(bs); break;
    case 15: CompressedRead<unsigned char>(bs); break;
    case 16: CompressedRead<unsigned short>(bs); break;
    case 17: CompressedRead<unsigned int>(bs); break;
    case 18: CompressedRead<unsigned long long>(bs); break;
    case 19: CompressedRead<int>(bs); break;
    case 20: {
        const unsigned int bits = 8u * (1 + program.Byte() % 32);
        bs.ReadCompressed(buffer, bits, (program.Byte() & 1) != 0);
        break;
    }
    case 21: {
        const BitSize_t bits = program.Byte() % 65;
        bs.ReadBits(buffer, bits, (program.Byte() & 1) != 0);
        break;
    }
    case 22: bs.Read(reinterpret_cast<char *>(buffer), program.Byte() % 33); break;
    case 23: bs.ReadAlignedBytes(buffer, program.Byte() % 33); break;
    case 24: {
        unsigned int length = 0;
        const unsigned int maximum = program.Byte();
        if (bs.ReadAlignedBytesSafe(reinterpret_cast<char *>(buffer), length, maximum)) Check(length <= maximum);
        break;
    }
    case 25: {
        char *block = nullptr;
        int length = 0;
        const int maximum = static_cast<int>(program.Word());
        const BitSize_t unreadBefore = bs.GetNumberOfUnreadBits();
        if (bs.ReadAlignedBytesSafeAlloc(&block, length, maximum)) {
            Check(length >= 0 && (maximum < 0 || length <= maximum));
            Check(static_cast<BitSize_t>(length) * 8 <= unreadBefore);
            Check((length == 0) == (block == nullptr));
        } else {
            Check(block == nullptr);
        }
        if (block != nullptr) kelFree_Ex(block, _FILE_AND_LINE_);
        break;
    }
    case 26: bs.ReadAlignedVar8(reinterpret_cast<char *>(buffer)); break;
    case 27: bs.ReadAlignedVar16(reinterpret_cast<char *>(buffer)); break;
    case 28: bs.ReadAlignedVar32(reinterpret_cast<char *>(buffer)); break;
    case 29: {
        float x = 0;
        if (bs.ReadFloat16(x, -100.0f, 100.0f)) Check(x >= -100.0f && x <= 100.0f);
        break;
    }
    case 30: {
        const BitSize_t bits = program.Word();
        const BitSize_t unread = bs.GetNumberOfUnreadBits();
        const BitSize_t sinkBefore = sink.GetNumberOfBitsUsed();
        if (bs.Read(&sink, bits))
            Check(sink.GetNumberOfBitsUsed() == sinkBefore + bits);
        else
            Check(bits > unread && sink.GetNumberOfBitsUsed() == sinkBefore);
        break;
    }
    case 31: bs.IgnoreBits(program.Byte()); break;
    case 32: bs.AlignReadToByteBoundary(); break;
    case 33: {
        PacketReliability reliability = DELIVER_RELIABLE;
        bs.ReadCasted<unsigned char>(reliability);
        break;
    }
    case 34: {
        // Writes into the stream under test: over caller memory this is the
        // path that must move the content instead of writing past it.
        const uint32_t value = program.Word();
        const BitSize_t used = bs.GetNumberOfBitsUsed();
        bs.Write(value);
        bs.WriteCompressed(value);
        Check(bs.GetNumberOfBitsUsed() > used);
        break;
    }
    case 35: {
        char bits[BitStream::PRINT_BITS_TEXT_SIZE];
        bs.PrintBits(bits);
        std::vector<char> hex(3 * static_cast<size_t>(bs.GetNumberOfBytesUsed()) + 1);
        bs.PrintHex(hex.data());
        break;
    }
    }
}

// ---------------------------------------------------------------- text parsers

bool StartsWithLocalhost(const char *text) {
    static const char name[] = "localhost";
    for (size_t i = 0; i < sizeof(name) - 1; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// "localhost" as the whole name: nothing after it, or a delimiter and then
// nothing or the port. Any other name (a longer one too) is resolved.
bool IsExactlyLocalhost(const char *text) {
    if (!StartsWithLocalhost(text)) return false;
    const char next = text[9];
    if (next == 0) return true;
    const bool nameCharacter = (next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') ||
                               (next >= 'A' && next <= 'Z') || next == '.' || next == '-' || next == '_';
    return !nameCharacter && (text[10] == 0 || (text[10] >= '0' && text[10] <= '9'));
}

void ParseText(const uint8_t *data, size_t size) {
    char text[64];
    const size_t length = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    std::memcpy(text, data, length);
    text[length] = 0;

    // Host names would go to the resolver: only numeric text and "localhost" are parsed.
    if (!NonNumericHostString(text) || IsExactlyLocalhost(text)) {
        SystemAddress address("9.9.9.9", 5000);
        if (address.FromString(text)) {
            // The text form parses back to the same address ("UNASSIGNED_..."
            // is a name, so the unassigned address is not parsed again).
            if (address != UNASSIGNED_SYSTEM_ADDRESS) {
                SystemAddress again;
                Check(again.FromString(address.ToString(true)) && again == address);
            }
        } else {
            Check(address == UNASSIGNED_SYSTEM_ADDRESS);
        }
        SystemAddress explicitPort;
        if (explicitPort.FromStringExplicitPort(text, 1234)) Check(explicitPort.GetPort() == 1234);
    }

    KelvorGUID guid;
    Check(guid.FromString(text));
    KelvorGUID again;
    Check(again.FromString(guid.ToString()) && (again == guid || guid == UNASSIGNED_KELVOR_GUID));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    SetMalloc_Ex(WatchedMalloc);
    SetRealloc_Ex(WatchedRealloc);
    SetFree_Ex(WatchedFree);
    largestAllocation = 0;

    ParseText(data, size);
    if (size < 2) return 0;

    const size_t programLength = data[0] < size - 2 ? data[0] : size - 2;
    const bool copy = (data[1] & 1) != 0;
    Program program(data + 2, programLength);
    const size_t contentLength = size - 2 - programLength;

    // The content in a block of exactly its size, so that AddressSanitizer
    // reports any access past it.
    unsigned char *content = static_cast<unsigned char *>(std::malloc(contentLength ? contentLength : 1));
    if (contentLength) std::memcpy(content, data + 2 + programLength, contentLength);
    {
        BitStream bs(content, static_cast<unsigned int>(contentLength), copy);
        BitStream sink;
        while (!program.Done()) {
            const BitSize_t used = bs.GetNumberOfBitsUsed();
            Step(program, bs, sink);
            Check(bs.GetReadOffset() <= bs.GetNumberOfBitsUsed());
            Check(bs.GetNumberOfBitsUsed() >= used); // reads never move the write offset back
        }
        // Every block is justified by the input: content and sink grow by
        // doubling what they hold, the program's writes add 8 bytes a step.
        const size_t bound = 2 * (contentLength + 8 * programLength) + BitStream::INLINE_STORAGE_BYTES;
        Check(largestAllocation <= bound);
    }
    std::free(content);
    return 0;
}
