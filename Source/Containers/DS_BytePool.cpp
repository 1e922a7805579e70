/*
 * Routes each byte request to a fixed-size pool or the heap and marks the block so that it can
 * find its way back. Allocate writes the mark through Tagged or directly, and Release steps back
 * one byte and switches on it, so the numbers in both must agree.
 */
#include "DS_BytePool.h"

namespace DataStructures {

namespace {

const unsigned char TAG_HEAP = 255;

template <class Block>
unsigned char *Tagged(Block *block, unsigned char tag) {
    // A failed pool allocation stays null here instead of becoming a pointer one past null.
    if (block == nullptr) return nullptr;
    block->bytes[0] = tag;
    return block->bytes + 1;
}

} // namespace

BytePool::BytePool() { SetPageSize(32768); }

BytePool::~BytePool() = default;

void BytePool::SetPageSize(int size) {
    pool128.SetPageSize(size);
    pool512.SetPageSize(size);
    pool2048.SetPageSize(size);
    pool8192.SetPageSize(size);
}

unsigned char *BytePool::Allocate(int bytesWanted, const char *file, unsigned int line) {
    // Each limit is one below the block size because the tag takes a byte: a request for 128 needs
    // 129 and gets a 512-byte block.
    if (bytesWanted <= 127) return Tagged(pool128.Allocate(file, line), 0);
    if (bytesWanted <= 511) return Tagged(pool512.Allocate(file, line), 1);
    if (bytesWanted <= 2047) return Tagged(pool2048.Allocate(file, line), 2);
    if (bytesWanted <= 8191) return Tagged(pool8192.Allocate(file, line), 3);
    // Widening before adding the tag byte keeps the largest int from overflowing.
    unsigned char *block =
        static_cast<unsigned char *>(kelMalloc_Ex(static_cast<size_t>(bytesWanted) + 1, file, line));
    if (block == nullptr) {
        notifyOutOfMemory(file, static_cast<long>(line));
        return nullptr;
    }
    block[0] = TAG_HEAP;
    return block + 1;
}

void BytePool::Release(unsigned char *data, const char *file, unsigned int line) {
    if (data == nullptr) return;
    unsigned char *block = data - 1;
    switch (block[0]) {
    case 0:
        pool128.Release(reinterpret_cast<Block128 *>(block), file, line);
        break;
    case 1:
        pool512.Release(reinterpret_cast<Block512 *>(block), file, line);
        break;
    case 2:
        pool2048.Release(reinterpret_cast<Block2048 *>(block), file, line);
        break;
    case 3:
        pool8192.Release(reinterpret_cast<Block8192 *>(block), file, line);
        break;
    default:
        kelFree_Ex(block, file, line);
        break;
    }
}

void BytePool::Clear(const char *, unsigned int) {}

} // namespace DataStructures
