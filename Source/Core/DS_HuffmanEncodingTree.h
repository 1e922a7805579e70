// A byte-oriented Huffman code over all 256 byte values. Sender and receiver
// build the tree from the same frequency table, so the construction (including
// the order in which equal weights are merged) is part of the wire format and
// must never change.
#pragma once

#include "KelvorExport.h"

#include <cstdint>

namespace Kelvor {

class BitStream;

struct HuffmanEncodingTreeNode {
    unsigned char value; // meaningful in leaves only
    uint32_t weight;
    HuffmanEncodingTreeNode *left;
    HuffmanEncodingTreeNode *right;
    HuffmanEncodingTreeNode *parent;
};

class KELVOR_API HuffmanEncodingTree {
  public:
    static constexpr unsigned int LEAF_COUNT = 256;
    static constexpr unsigned int NODE_COUNT = 2 * LEAF_COUNT - 1;

    HuffmanEncodingTree();
    ~HuffmanEncodingTree();
    HuffmanEncodingTree(const HuffmanEncodingTree &) = delete;
    HuffmanEncodingTree &operator=(const HuffmanEncodingTree &) = delete;

    // Replaces any previous tree. A frequency of 0 counts as 1, so every byte
    // value gets a code. False (and no tree) when memory could not be had.
    bool GenerateFromFrequencyTable(const unsigned int frequencies[LEAF_COUNT]);

    // Appends the codes of the bytes, then pads to a byte boundary with a
    // proper prefix of a longer code, which never decodes to a value.
    void EncodeArray(const unsigned char *input, unsigned int sizeInBytes, BitStream *output) const;

    // Reads sizeInBits bits (no more than the stream holds), storing decoded
    // values while fewer than maxCharsToWrite were stored. Returns the number
    // of values decoded, which may exceed maxCharsToWrite; a trailing partial
    // code is ignored.
    unsigned int DecodeArray(BitStream *input, unsigned int sizeInBits, unsigned int maxCharsToWrite,
                             unsigned char *output) const;
    // The same walk over sizeInBits bits of a byte array, appending each value
    // to output as 8 bits.
    void DecodeArray(const unsigned char *input, unsigned int sizeInBits, BitStream *output) const;

    void FreeMemory();

    bool HasTree() const { return root != nullptr; }
    // The code of a byte value: bitLength bits, first bit in the most
    // significant bit of encoding[0]. Empty without a tree.
    unsigned short GetCodeLength(unsigned char value) const { return encodingTable[value].bitLength; }
    const unsigned char *GetCode(unsigned char value) const { return encodingTable[value].encoding; }
    // The shortest code's length (0 without a tree): a bound on how many
    // values a number of bits can decode to.
    unsigned int GetMinimumCodeLength() const { return minimumCodeLength; }

  private:
    // Longest possible code: a tree of 256 leaves is at most 255 levels deep.
    static constexpr unsigned int MAX_CODE_BYTES = (LEAF_COUNT - 1 + 7) / 8;

    struct CharacterEncoding {
        unsigned char encoding[MAX_CODE_BYTES];
        unsigned short bitLength;
    };

    void BuildEncodingTable();

    HuffmanEncodingTreeNode *root;
    HuffmanEncodingTreeNode *nodes; // all NODE_COUNT nodes in one block
    unsigned int minimumCodeLength;
    CharacterEncoding encodingTable[LEAF_COUNT];
};

} // namespace Kelvor
