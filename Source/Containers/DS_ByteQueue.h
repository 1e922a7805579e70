// A circular byte buffer. One byte of the storage always stays unused, so
// that equal read and write offsets mean empty: a queue of allocated length L
// holds at most L - 1 bytes. Growth keeps the contents in place and, when they
// had wrapped, moves the wrapped-around part behind the old end.
#pragma once

#include "KelvorExport.h"

namespace DataStructures {

class KELVOR_API ByteQueue {
  public:
    ByteQueue() = default;
    ~ByteQueue();
    ByteQueue(const ByteQueue &) = delete;
    ByteQueue &operator=(const ByteQueue &) = delete;

    // Appends length bytes, growing first when they do not fit. False (and
    // nothing written) when memory could not be had.
    bool WriteBytes(const char *in, unsigned int length, const char *file, unsigned int line);

    // Copies min(maxLengthToRead, bytes held) bytes out; the read offset moves
    // past them unless peek. False when nothing was copied.
    bool ReadBytes(char *out, unsigned int maxLengthToRead, bool peek);

    // The bytes at the read offset that lie in one piece: *outLength of them,
    // up to the write offset or, when the contents wrap, the end of storage.
    char *PeekContiguousBytes(unsigned int *outLength) const;

    // Frees the storage; the queue is as new.
    void Clear(const char *file, unsigned int line);

    unsigned int GetBytesWritten() const;

    // Marks bytes as read (at most the bytes held) or as unread again (at
    // most the room left); nothing happens without storage.
    void IncrementReadOffset(unsigned int length);
    void DecrementReadOffset(unsigned int length);

    unsigned int GetAllocatedLength() const { return lengthAllocated; }

    // Every held byte, in order, as a signed decimal and a blank, then a new line.
    void Print() const;

  private:
    char *data = nullptr;
    unsigned int readOffset = 0;
    unsigned int writeOffset = 0;
    unsigned int lengthAllocated = 0;
};

} // namespace DataStructures
