// Huffman compression of short texts with a tree chosen by a one-byte
// language identifier. Language 0 is built in from a fixed table of English
// character frequencies, so two systems can exchange compressed text without
// any set-up; other languages are trees the application builds from sample
// text (on both sides alike).
//
// Wire form of a compressed string: the number of code bits as a compressed
// unsigned 32-bit value, then those bits (always a whole number of bytes; no
// terminator is encoded).
#pragma once

#include "KelvorExport.h"

namespace Kelvor {

class BitStream;
class HuffmanEncodingTree;
class KelString;
template <class T>
class ReferenceCountedSingleton;

// Weights of the byte values in English text, indexed by byte value: the
// frequency table of language 0.
extern KELVOR_API const unsigned int englishCharacterFrequencies[256];

class KELVOR_API StringCompressor {
  public:
    // The process-wide compressor, created on first use (callers need not
    // hold a reference to compress). A reference keeps it alive: the pointer
    // stays valid until the last reference is removed.
    static StringCompressor *Instance();
    // The first reference creates the compressor, the last one deletes it; a
    // remove without references does nothing. Safe on any thread.
    static void AddReference();
    static void RemoveReference();

    // Builds the tree for languageId from the byte counts of input, replacing
    // the one held for it; an empty input removes the language. Not to be
    // called while another thread encodes or decodes.
    void GenerateTreeFromStrings(const unsigned char *input, unsigned int inputLength, unsigned char languageId);

    // Writes the first n bytes of input: all of them when maxCharsToWrite <= 0
    // or the text is shorter than maxCharsToWrite, else maxCharsToWrite - 1.
    // A null input is written as an empty text. Nothing at all is written for
    // a language without a tree.
    void EncodeString(const char *input, int maxCharsToWrite, BitStream *output, unsigned char languageId = 0);
    void EncodeString(const KelString &input, int maxCharsToWrite, BitStream *output, unsigned char languageId = 0);

    // Reads a compressed string into output (maxCharsToWrite bytes), cut to
    // maxCharsToWrite - 1 bytes and terminated. False, with output empty, for
    // a language without a tree, maxCharsToWrite <= 0, or a stream that ends
    // before the encoded bits do.
    bool DecodeString(char *output, int maxCharsToWrite, BitStream *input, unsigned char languageId = 0);
    // The same into a string; maxCharsToWrite < 1 clears it and succeeds. A
    // failed decode leaves the string empty.
    bool DecodeString(KelString &output, int maxCharsToWrite, BitStream *input, unsigned char languageId = 0);

    // The tree of a language, null when it has none.
    const HuffmanEncodingTree *GetTree(unsigned char languageId) const { return trees[languageId]; }

  private:
    StringCompressor();
    ~StringCompressor();
    StringCompressor(const StringCompressor &) = delete;
    StringCompressor &operator=(const StringCompressor &) = delete;

    static StringCompressor *Create();
    static void Destroy(StringCompressor *compressor);
    friend class ReferenceCountedSingleton<StringCompressor>;

    // Reads the bit length and checks that the stream holds that many bits.
    static bool ReadBitLength(BitStream *input, unsigned int &bits);
    void RemoveTree(unsigned char languageId);

    HuffmanEncodingTree *trees[256];
};

} // namespace Kelvor
