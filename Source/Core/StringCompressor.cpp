/*
 * Turns text into Huffman code bits and back, using one of 256 tree slots picked by the language
 * byte; a null slot means the language has no tree. The constructor fills slot 0 from the English
 * table, and GenerateTreeFromStrings fills or replaces any slot. Encoding puts a bit count in
 * front of the codes, and both decoders check that count through ReadBitLength before they touch
 * the codes.
 */
#include "StringCompressor.h"

#include <cstring>
#include <new>

#include "BitStream.h"
#include "DS_HuffmanEncodingTree.h"
#include "KelMemoryOverride.h"
#include "KelString.h"
#include "ReferenceCountedSingleton.h"

namespace Kelvor {

// clang-format off
const unsigned int englishCharacterFrequencies[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 722, 0, 0, 2, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    11084, 58, 63, 1, 0, 31, 0, 317, 64, 64, 44, 0, 695, 62, 980, 266,
    69, 67, 56, 7, 73, 3, 14, 2, 69, 1, 167, 9, 1, 2, 25, 94,
    0, 195, 139, 34, 96, 48, 103, 56, 125, 653, 21, 5, 23, 64, 85, 44,
    34, 7, 92, 76, 147, 12, 14, 57, 15, 39, 15, 1, 1, 1, 2, 3,
    0, 3611, 845, 1077, 1884, 5870, 841, 1057, 2501, 3212, 164, 531, 2019, 1330, 3056, 4037,
    848, 47, 2586, 2919, 4771, 1707, 535, 1106, 152, 1243, 100, 0, 2, 0, 10, 0,
    // 128-255: 0
};
// clang-format on

namespace {

ReferenceCountedSingleton<StringCompressor> singleton;

// Texts decoded into a KelString that fit this go through the stack.
const unsigned int STACK_DECODE_BYTES = 512;

} // namespace

StringCompressor *StringCompressor::Instance() { return singleton.Get(); }
void StringCompressor::AddReference() { singleton.AddReference(); }
void StringCompressor::RemoveReference() { singleton.RemoveReference(); }

StringCompressor *StringCompressor::Create() {
    void *block = kelMalloc_Ex(sizeof(StringCompressor), _FILE_AND_LINE_);
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return nullptr;
    }
    // Placement new on a kelMalloc_Ex block is why Destroy runs the destructor by hand and then
    // calls kelFree_Ex; a plain delete would not match this allocation.
    return new (block) StringCompressor();
}

void StringCompressor::Destroy(StringCompressor *compressor) {
    if (compressor == nullptr) return;
    compressor->~StringCompressor();
    kelFree_Ex(compressor, _FILE_AND_LINE_);
}

StringCompressor::StringCompressor() {
    // The slots are nulled first because RemoveTree deletes whatever pointer a slot holds.
    for (HuffmanEncodingTree *&tree : trees) tree = nullptr;
    HuffmanEncodingTree *english = KelNew<HuffmanEncodingTree>(_FILE_AND_LINE_);
    // If the English tree cannot be built, slot 0 stays null and language 0 encodes nothing.
    if (english != nullptr && english->GenerateFromFrequencyTable(englishCharacterFrequencies))
        trees[0] = english;
    else
        KelDelete(english, _FILE_AND_LINE_);
}

StringCompressor::~StringCompressor() {
    // The counter is wider than a byte because an unsigned char would wrap from 255 to 0 and the
    // loop would never end.
    for (unsigned int language = 0; language < 256; ++language) RemoveTree(static_cast<unsigned char>(language));
}

void StringCompressor::RemoveTree(unsigned char languageId) {
    KelDelete(trees[languageId], _FILE_AND_LINE_);
    trees[languageId] = nullptr;
}

void StringCompressor::GenerateTreeFromStrings(const unsigned char *input, unsigned int inputLength,
                                               unsigned char languageId) {
    // The old tree goes first, so an empty sample or a later failure leaves the language without a
    // tree rather than with the previous one.
    RemoveTree(languageId);
    if (input == nullptr || inputLength == 0) return;

    unsigned int frequencies[256] = {};
    for (unsigned int i = 0; i < inputLength; ++i) ++frequencies[input[i]];

    HuffmanEncodingTree *tree = KelNew<HuffmanEncodingTree>(_FILE_AND_LINE_);
    if (tree == nullptr) return;
    if (!tree->GenerateFromFrequencyTable(frequencies)) {
        KelDelete(tree, _FILE_AND_LINE_);
        return;
    }
    trees[languageId] = tree;
}

void StringCompressor::EncodeString(const char *input, int maxCharsToWrite, BitStream *output,
                                    unsigned char languageId) {
    const HuffmanEncodingTree *tree = trees[languageId];
    if (tree == nullptr || output == nullptr) return;
    if (input == nullptr) {
        output->WriteCompressed(static_cast<unsigned int>(0));
        return;
    }

    size_t length = std::strlen(input);
    // One byte of the limit is reserved for the terminator that the decoder adds: with a limit of
    // 5, "hello" is cut to "hell", while "hey" goes out whole.
    if (maxCharsToWrite > 0 && length >= static_cast<size_t>(maxCharsToWrite))
        length = static_cast<size_t>(maxCharsToWrite) - 1;

    // The code bits cannot outgrow a BitStream's 32-bit bit count; so much
    // text is cut where its codes would still fit.
    BitStream encoded;
    tree->EncodeArray(reinterpret_cast<const unsigned char *>(input),
                      length > 0xFFFFFFFFu / 256 ? 0xFFFFFFFFu / 256 : static_cast<unsigned int>(length), &encoded);
    // The count must precede the codes but is known only after encoding, which is why the codes go
    // to a temporary stream first.
    output->WriteCompressed(static_cast<unsigned int>(encoded.GetNumberOfBitsUsed()));
    output->Write(&encoded, encoded.GetNumberOfBitsUsed());
}

void StringCompressor::EncodeString(const KelString &input, int maxCharsToWrite, BitStream *output,
                                    unsigned char languageId) {
    EncodeString(input.C_String(), maxCharsToWrite, output, languageId);
}

bool StringCompressor::ReadBitLength(BitStream *input, unsigned int &bits) {
    // The comparison runs after the count itself was consumed, so it measures only the bits that
    // follow; a larger count is rejected before any code is read.
    return input->ReadCompressed(bits) && bits <= input->GetNumberOfUnreadBits();
}

bool StringCompressor::DecodeString(char *output, int maxCharsToWrite, BitStream *input,
                                    unsigned char languageId) {
    const HuffmanEncodingTree *tree = trees[languageId];
    if (tree == nullptr || maxCharsToWrite <= 0 || output == nullptr || input == nullptr) return false;
    output[0] = 0;

    unsigned int bits;
    if (!ReadBitLength(input, bits)) return false;
    const unsigned int capacity = static_cast<unsigned int>(maxCharsToWrite);
    const unsigned int decoded =
        tree->DecodeArray(input, bits, capacity, reinterpret_cast<unsigned char *>(output));
    // A decoded count that reaches capacity still puts the terminator on the last byte of output,
    // never beyond it.
    output[decoded < capacity ? decoded : capacity - 1] = 0;
    return true;
}

bool StringCompressor::DecodeString(KelString &output, int maxCharsToWrite, BitStream *input,
                                    unsigned char languageId) {
    output.Clear();
    if (maxCharsToWrite < 1) return true;
    const HuffmanEncodingTree *tree = trees[languageId];
    if (tree == nullptr || input == nullptr) return false;

    unsigned int bits;
    if (!ReadBitLength(input, bits)) return false;

    // Every code has at least the minimum length, which bounds the text the
    // bits can hold: a short string needs no buffer of maxCharsToWrite bytes.
    const unsigned int mostDecodable = bits / tree->GetMinimumCodeLength();
    // With 40 bits and a minimum length of 3, at most 13 bytes can come out, so 14 are enough with
    // the terminator; a limit of 10 would give 10 instead.
    const unsigned int capacity = mostDecodable < static_cast<unsigned int>(maxCharsToWrite)
                                      ? mostDecodable + 1
                                      : static_cast<unsigned int>(maxCharsToWrite);
    char stackBuffer[STACK_DECODE_BYTES];
    char *buffer = stackBuffer;
    if (capacity > STACK_DECODE_BYTES) {
        buffer = static_cast<char *>(kelMalloc_Ex(capacity, _FILE_AND_LINE_));
        if (buffer == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            // Skips the codes so that the next read from the stream starts after this string,
            // although nothing was decoded.
            input->IgnoreBits(bits);
            return false;
        }
    }
    const unsigned int decoded = tree->DecodeArray(input, bits, capacity, reinterpret_cast<unsigned char *>(buffer));
    buffer[decoded < capacity ? decoded : capacity - 1] = 0;
    output = buffer;
    if (buffer != stackBuffer) kelFree_Ex(buffer, _FILE_AND_LINE_);
    return true;
}

} // namespace Kelvor
