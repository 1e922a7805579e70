// Size-classed byte blocks. Requests up to 8191 bytes come from four memory
// pools of 128-, 512-, 2048- and 8192-byte blocks; larger ones are heap blocks.
// The first byte of every block is a tag naming where it came from (0 to 3
// for the pools, 255 for the heap) and the caller gets the address after it,
// so Release needs nothing but the pointer.
#pragma once

#include "KelvorExport.h"

#include "DS_MemoryPool.h"

namespace DataStructures {

class KELVOR_API BytePool {
  public:
    BytePool();
    ~BytePool();
    BytePool(const BytePool &) = delete;
    BytePool &operator=(const BytePool &) = delete;

    // Page size of all four pools (32768 bytes to begin with).
    void SetPageSize(int size);

    // At least bytesWanted bytes, or null when memory could not be had.
    unsigned char *Allocate(int bytesWanted, const char *file, unsigned int line);

    // Gives back a block from Allocate; null is ignored.
    void Release(unsigned char *data, const char *file, unsigned int line);

    // Pools keep their pages until the byte pool is destroyed: nothing to do.
    void Clear(const char *file, unsigned int line);

  private:
    struct Block128 {
        unsigned char bytes[128];
    };
    struct Block512 {
        unsigned char bytes[512];
    };
    struct Block2048 {
        unsigned char bytes[2048];
    };
    struct Block8192 {
        unsigned char bytes[8192];
    };

    MemoryPool<Block128> pool128;
    MemoryPool<Block512> pool512;
    MemoryPool<Block2048> pool2048;
    MemoryPool<Block8192> pool8192;
};

} // namespace DataStructures
