// Huffman compression of an arbitrary byte array with a tree built from the
// array itself; the tree's frequency table travels with the bits.
//
// Wire form: the size as a compressed unsigned 32-bit value, the 256 byte
// counts as compressed unsigned 32-bit values, align to a byte, the number of
// code bits as an unsigned 32-bit value (most significant byte first), then
// the code bits (padded to a whole byte).
#pragma once

#include "KelvorExport.h"

namespace Kelvor {

class BitStream;

class KELVOR_API DataCompressor {
  public:
    static DataCompressor *GetInstance();
    static void DestroyInstance(DataCompressor *instance);

    static void Compress(const unsigned char *userData, unsigned int sizeInBytes, BitStream *output);

    // Decodes into a new block from the allocation hooks (*output; the caller
    // frees it with kelFree_Ex) and returns its size. The input is checked,
    // not trusted: the counts must add up to the size, the code bits must be
    // in the stream and must decode to exactly size bytes, so nothing larger
    // than the input can describe is allocated. On failure *output is null
    // and the result 0; an empty array gives 0 and a zero-byte block.
    static unsigned int DecompressAndAllocate(BitStream *input, unsigned char **output);
};

} // namespace Kelvor
