#include "DataCompressor.h"

#include <cstdint>

#include "BitStream.h"
#include "DS_HuffmanEncodingTree.h"
#include "KelMemoryOverride.h"

namespace Kelvor {

DataCompressor *DataCompressor::GetInstance() { return KelNew<DataCompressor>(_FILE_AND_LINE_); }

void DataCompressor::DestroyInstance(DataCompressor *instance) { KelDelete(instance, _FILE_AND_LINE_); }

void DataCompressor::Compress(const unsigned char *userData, unsigned int sizeInBytes, BitStream *output) {
    if (userData == nullptr) sizeInBytes = 0;
    unsigned int frequencies[HuffmanEncodingTree::LEAF_COUNT] = {};
    for (unsigned int i = 0; i < sizeInBytes; ++i) ++frequencies[userData[i]];

    HuffmanEncodingTree tree;
    if (!tree.GenerateFromFrequencyTable(frequencies)) return;

    output->WriteCompressed(sizeInBytes);
    for (unsigned int count : frequencies) output->WriteCompressed(count);
    output->AlignWriteToByteBoundary();

    // The bit count goes in front of the bits: write a placeholder, encode,
    // then go back and fill it in.
    const BitSize_t placeholder = output->GetWriteOffset();
    output->Write(static_cast<unsigned int>(0));
    tree.EncodeArray(userData, sizeInBytes, output);
    const BitSize_t end = output->GetWriteOffset();
    output->SetWriteOffset(placeholder);
    output->Write(static_cast<unsigned int>(end - placeholder - 32));
    output->SetWriteOffset(end);
}

unsigned int DataCompressor::DecompressAndAllocate(BitStream *input, unsigned char **output) {
    *output = nullptr;
    unsigned int size;
    if (!input->ReadCompressed(size)) return 0;
    unsigned int frequencies[HuffmanEncodingTree::LEAF_COUNT];
    uint64_t total = 0;
    for (unsigned int &count : frequencies) {
        if (!input->ReadCompressed(count)) return 0;
        total += count;
    }
    // The counts are those of the data itself: they add up to its size.
    if (total != size) return 0;
    input->AlignReadToByteBoundary();
    unsigned int bits;
    if (!input->Read(bits) || bits > input->GetNumberOfUnreadBits()) return 0;

    HuffmanEncodingTree tree;
    if (!tree.GenerateFromFrequencyTable(frequencies)) return 0;
    // No code is shorter than the shortest one: more bytes than that allows
    // cannot be in the stream.
    if (size > bits / tree.GetMinimumCodeLength()) return 0;

    // One byte at least, so that an empty array too yields a block to free.
    unsigned char *data = static_cast<unsigned char *>(kelMalloc_Ex(size == 0 ? 1 : size, _FILE_AND_LINE_));
    if (data == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return 0;
    }
    if (tree.DecodeArray(input, bits, size, data) != size) {
        kelFree_Ex(data, _FILE_AND_LINE_);
        return 0;
    }
    *output = data;
    return size;
}

} // namespace Kelvor
