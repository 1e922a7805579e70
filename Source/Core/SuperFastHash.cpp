#include "SuperFastHash.h"

#include "KelMemoryOverride.h"

namespace Kelvor {

namespace {

const int INCREMENTAL_READ_BLOCK = 65536;

// Two bytes as a little-endian 16-bit word, independent of the host's order.
inline uint32_t Get16Bits(const unsigned char *p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

// A byte taken as a signed char and sign-extended to 32 bits, as the hash
// defines its tails.
inline uint32_t SignedByte(unsigned char b) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(b))); }

} // namespace

uint32_t SuperFastHashIncremental(const char *data, int length, unsigned int lastHash) {
    if (length <= 0 || data == nullptr) return 0;

    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    uint32_t hash = lastHash;
    const int remainder = length & 3;

    for (int groups = length >> 2; groups > 0; --groups, p += 4) {
        hash += Get16Bits(p);
        const uint32_t tmp = (Get16Bits(p + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        hash += hash >> 11;
    }

    switch (remainder) {
    case 3:
        hash += Get16Bits(p);
        hash ^= hash << 16;
        hash ^= SignedByte(p[2]) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += Get16Bits(p);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += SignedByte(p[0]);
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    default:
        break;
    }

    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

uint32_t SuperFastHash(const char *data, int length) {
    if (length <= 0 || data == nullptr) return 0;
    uint32_t hash = static_cast<uint32_t>(length);
    int offset = 0;
    while (length - offset >= INCREMENTAL_READ_BLOCK) {
        hash = SuperFastHashIncremental(data + offset, INCREMENTAL_READ_BLOCK, hash);
        offset += INCREMENTAL_READ_BLOCK;
    }
    if (length - offset > 0) hash = SuperFastHashIncremental(data + offset, length - offset, hash);
    return hash;
}

uint32_t SuperFastHashFilePtr(FILE *fp) {
    if (fp == nullptr) return 0;
    if (std::fseek(fp, 0, SEEK_END) != 0) return 0;
    const long size = std::ftell(fp);
    if (size < 0 || std::fseek(fp, 0, SEEK_SET) != 0) return 0;

    // The total length seeds the hash exactly as in SuperFastHash.
    uint64_t remaining = static_cast<uint64_t>(size);
    uint32_t hash = static_cast<uint32_t>(remaining);
    char *block = static_cast<char *>(kelMalloc_Ex(INCREMENTAL_READ_BLOCK, _FILE_AND_LINE_));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return 0;
    }
    while (remaining > 0) {
        const size_t chunk = remaining >= static_cast<uint64_t>(INCREMENTAL_READ_BLOCK)
                                 ? static_cast<size_t>(INCREMENTAL_READ_BLOCK)
                                 : static_cast<size_t>(remaining);
        // A short read means the file changed or failed under us; hashing a
        // partly filled block would give a value that matches no content.
        if (std::fread(block, 1, chunk, fp) != chunk) {
            hash = 0;
            break;
        }
        hash = SuperFastHashIncremental(block, static_cast<int>(chunk), hash);
        remaining -= chunk;
    }
    kelFree_Ex(block, _FILE_AND_LINE_);
    return hash;
}

uint32_t SuperFastHashFile(const char *filename) {
    if (filename == nullptr) return 0;
    FILE *fp = std::fopen(filename, "rb");
    if (fp == nullptr) return 0;
    const uint32_t hash = SuperFastHashFilePtr(fp);
    std::fclose(fp);
    return hash;
}

} // namespace Kelvor
