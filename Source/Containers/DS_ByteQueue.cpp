/*
 * Keeps a byte stream in a ring buffer described by a read offset, a write offset and the
 * allocated length. WriteBytes grows and unwraps the storage before it copies, while ReadBytes and
 * the two offset methods move only the read side. They all rely on GetBytesWritten for the amount
 * held, and both offsets stay below the allocated length while there is storage.
 */
#include "DS_ByteQueue.h"

#include "KelMemoryOverride.h"

#include <cstdio>
#include <cstring>

namespace DataStructures {

ByteQueue::~ByteQueue() { Clear(_FILE_AND_LINE_); }

unsigned int ByteQueue::GetBytesWritten() const {
    if (writeOffset >= readOffset) return writeOffset - readOffset;
    return writeOffset + (lengthAllocated - readOffset);
}

bool ByteQueue::WriteBytes(const char *in, unsigned int length, const char *file, unsigned int line) {
    const unsigned int bytesWritten = GetBytesWritten();
    // The zero test comes first because 0 - 0 - 1 would wrap to a huge unsigned room. The 1 is the
    // byte that stays unused.
    if (lengthAllocated == 0 || length > lengthAllocated - bytesWritten - 1) {
        const unsigned int oldLength = lengthAllocated;
        unsigned long long wanted = static_cast<unsigned long long>(length) + oldLength + 1;
        if (wanted < 256) wanted = 256;
        // The sum is 64-bit, so a total that does not fit the 32-bit length is refused before
        // anything changes.
        if (oldLength + wanted > 0xFFFFFFFFull) return false;
        const unsigned int extra = static_cast<unsigned int>(wanted);
        // The result is held apart from data so that a failure leaves the old contents and offsets
        // usable.
        char *grown = static_cast<char *>(kelRealloc_Ex(data, oldLength + extra, file, line));
        if (grown == nullptr) {
            notifyOutOfMemory(file, static_cast<long>(line));
            return false;
        }
        data = grown;
        lengthAllocated = oldLength + extra;
        if (writeOffset < readOffset) {
            // The wrapped-around start of the contents follows the old end now.
            if (writeOffset <= extra) {
                // With old length 256, read offset 200 and write offset 50, the 50 wrapped bytes
                // move to 256 and the write offset becomes 200 + 106 = 306.
                std::memcpy(data + oldLength, data, writeOffset);
                writeOffset = readOffset + bytesWritten;
            } else {
                std::memcpy(data + oldLength, data, extra);
                std::memmove(data, data + extra, writeOffset - extra);
                writeOffset -= extra;
            }
        }
    }

    // A zero-length write returns before in is used, though on a queue without storage it has
    // already allocated 256 bytes.
    if (length == 0) return true;
    unsigned int firstPart = lengthAllocated - writeOffset;
    if (firstPart > length) firstPart = length;
    std::memcpy(data + writeOffset, in, firstPart);
    std::memcpy(data, in + firstPart, length - firstPart);
    writeOffset += length;
    // Filling up to the exact end puts the offset at 0, not at the allocated length.
    if (writeOffset >= lengthAllocated) writeOffset -= lengthAllocated;
    return true;
}

bool ByteQueue::ReadBytes(char *out, unsigned int maxLengthToRead, bool peek) {
    const unsigned int bytesWritten = GetBytesWritten();
    const unsigned int length = bytesWritten < maxLengthToRead ? bytesWritten : maxLengthToRead;
    if (length == 0) return false;
    unsigned int firstPart = lengthAllocated - readOffset;
    if (firstPart > length) firstPart = length;
    std::memcpy(out, data + readOffset, firstPart);
    std::memcpy(out + firstPart, data, length - firstPart);
    if (!peek) IncrementReadOffset(length);
    return true;
}

char *ByteQueue::PeekContiguousBytes(unsigned int *outLength) const {
    *outLength = writeOffset >= readOffset ? writeOffset - readOffset : lengthAllocated - readOffset;
    return data + readOffset;
}

void ByteQueue::Clear(const char *file, unsigned int line) {
    if (data != nullptr) kelFree_Ex(data, file, line);
    data = nullptr;
    readOffset = writeOffset = lengthAllocated = 0;
}

void ByteQueue::IncrementReadOffset(unsigned int length) {
    if (lengthAllocated == 0) return;
    const unsigned int held = GetBytesWritten();
    if (length > held) length = held;
    // The 64-bit sum cannot overflow before the modulo.
    readOffset = static_cast<unsigned int>((static_cast<unsigned long long>(readOffset) + length) % lengthAllocated);
}

void ByteQueue::DecrementReadOffset(unsigned int length) {
    if (lengthAllocated == 0) return;
    // Leaving out the unused byte stops the read offset from landing on the write offset, which
    // would make a full queue look empty.
    const unsigned int room = lengthAllocated - 1 - GetBytesWritten();
    if (length > room) length = room;
    // Stepping back past the start wraps: offset 10 less 30 in 256 bytes gives 10 + 226 = 236.
    readOffset = readOffset >= length ? readOffset - length : readOffset + (lengthAllocated - length);
}

void ByteQueue::Print() const {
    const unsigned int held = GetBytesWritten();
    unsigned int index = readOffset;
    for (unsigned int i = 0; i < held; ++i) {
        std::printf("%i ", static_cast<int>(static_cast<signed char>(data[index])));
        if (++index == lengthAllocated) index = 0;
    }
    std::printf("\n");
}

} // namespace DataStructures
