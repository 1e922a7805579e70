#include "DS_HuffmanEncodingTree.h"

#include <cstring>

#include "BitStream.h"
#include "KelMemoryOverride.h"

namespace Kelvor {

namespace {

// The nodes still to be merged, in ascending weight. A node goes before the
// first one whose weight is greater than or equal to its own, so among equal
// weights the one inserted last comes first. This order decides the codes.
class WeightOrderedList {
  public:
    void Insert(HuffmanEncodingTreeNode *node) {
        unsigned int position = 0;
        while (position < count && items[position]->weight < node->weight) ++position;
        std::memmove(items + position + 1, items + position, (count - position) * sizeof(items[0]));
        items[position] = node;
        ++count;
    }
    HuffmanEncodingTreeNode *PopFirst() {
        HuffmanEncodingTreeNode *first = items[0];
        --count;
        std::memmove(items, items + 1, count * sizeof(items[0]));
        return first;
    }
    bool IsEmpty() const { return count == 0; }

  private:
    HuffmanEncodingTreeNode *items[HuffmanEncodingTree::LEAF_COUNT];
    unsigned int count = 0;
};

bool BitAt(const unsigned char *bytes, unsigned int bit) { return (bytes[bit >> 3] & (0x80u >> (bit & 7))) != 0; }

} // namespace

HuffmanEncodingTree::HuffmanEncodingTree() : root(nullptr), nodes(nullptr), minimumCodeLength(0) {
    std::memset(encodingTable, 0, sizeof(encodingTable));
}

HuffmanEncodingTree::~HuffmanEncodingTree() { FreeMemory(); }

void HuffmanEncodingTree::FreeMemory() {
    KelDeleteArray(nodes, _FILE_AND_LINE_);
    nodes = nullptr;
    root = nullptr;
    minimumCodeLength = 0;
    std::memset(encodingTable, 0, sizeof(encodingTable));
}

bool HuffmanEncodingTree::GenerateFromFrequencyTable(const unsigned int frequencies[LEAF_COUNT]) {
    FreeMemory();
    nodes = KelNewArray<HuffmanEncodingTreeNode>(NODE_COUNT, _FILE_AND_LINE_);
    if (nodes == nullptr) return false;

    WeightOrderedList pending;
    for (unsigned int value = 0; value < LEAF_COUNT; ++value) {
        HuffmanEncodingTreeNode *leaf = &nodes[value];
        leaf->value = static_cast<unsigned char>(value);
        leaf->weight = frequencies[value] == 0 ? 1 : frequencies[value];
        leaf->left = leaf->right = leaf->parent = nullptr;
        pending.Insert(leaf);
    }

    unsigned int nextNode = LEAF_COUNT;
    for (;;) {
        HuffmanEncodingTreeNode *a = pending.PopFirst();
        HuffmanEncodingTreeNode *b = pending.PopFirst();
        HuffmanEncodingTreeNode *merged = &nodes[nextNode++];
        merged->value = 0;
        merged->weight = a->weight + b->weight; // 32-bit arithmetic on both sides of the wire
        merged->left = a;
        merged->right = b;
        merged->parent = nullptr;
        a->parent = b->parent = merged;
        if (pending.IsEmpty()) {
            root = merged;
            break;
        }
        pending.Insert(merged);
    }

    BuildEncodingTable();
    return true;
}

void HuffmanEncodingTree::BuildEncodingTable() {
    minimumCodeLength = LEAF_COUNT;
    for (unsigned int value = 0; value < LEAF_COUNT; ++value) {
        // Walk up from the leaf, collecting the path in reverse.
        bool reversed[LEAF_COUNT];
        unsigned int length = 0;
        for (const HuffmanEncodingTreeNode *node = &nodes[value]; node->parent != nullptr; node = node->parent)
            reversed[length++] = node->parent->right == node;

        CharacterEncoding &code = encodingTable[value];
        std::memset(code.encoding, 0, sizeof(code.encoding));
        for (unsigned int bit = 0; bit < length; ++bit)
            if (reversed[length - 1 - bit]) code.encoding[bit >> 3] |= static_cast<unsigned char>(0x80u >> (bit & 7));
        code.bitLength = static_cast<unsigned short>(length);
        if (length < minimumCodeLength) minimumCodeLength = length;
    }
}

void HuffmanEncodingTree::EncodeArray(const unsigned char *input, unsigned int sizeInBytes, BitStream *output) const {
    if (root == nullptr || output == nullptr) return;
    for (unsigned int i = 0; i < sizeInBytes; ++i) {
        const CharacterEncoding &code = encodingTable[input[i]];
        output->WriteBits(code.encoding, code.bitLength, false);
    }

    // Pad with the start of a code longer than the gap: a proper prefix of a
    // code never reaches a leaf, so the receiver decodes nothing from it.
    const unsigned int used = output->GetNumberOfBitsUsed() & 7;
    if (used == 0) return;
    const unsigned int remaining = 8 - used;
    for (unsigned int value = 0; value < LEAF_COUNT; ++value) {
        if (encodingTable[value].bitLength > remaining) {
            output->WriteBits(encodingTable[value].encoding, remaining, false);
            return;
        }
    }
}

unsigned int HuffmanEncodingTree::DecodeArray(BitStream *input, unsigned int sizeInBits, unsigned int maxCharsToWrite,
                                              unsigned char *output) const {
    if (root == nullptr || input == nullptr) return 0;
    if (sizeInBits > input->GetNumberOfUnreadBits()) sizeInBits = input->GetNumberOfUnreadBits();

    const unsigned char *data = input->GetData();
    const BitSize_t start = input->GetReadOffset();
    unsigned int decoded = 0;
    const HuffmanEncodingTreeNode *node = root;
    for (unsigned int i = 0; i < sizeInBits; ++i) {
        node = BitAt(data, start + i) ? node->right : node->left;
        if (node->left == nullptr) { // leaves have no children
            if (decoded < maxCharsToWrite) output[decoded] = node->value;
            ++decoded;
            node = root;
        }
    }
    input->SetReadOffset(start + sizeInBits);
    return decoded;
}

void HuffmanEncodingTree::DecodeArray(const unsigned char *input, unsigned int sizeInBits, BitStream *output) const {
    if (root == nullptr || input == nullptr || output == nullptr) return;
    const HuffmanEncodingTreeNode *node = root;
    for (unsigned int i = 0; i < sizeInBits; ++i) {
        node = BitAt(input, i) ? node->right : node->left;
        if (node->left == nullptr) {
            output->Write(node->value);
            node = root;
        }
    }
}

} // namespace Kelvor
