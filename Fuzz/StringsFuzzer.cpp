// Feeds every input to each string decoder: the plain and compressed
// KelString forms (into a string and into a caller buffer, with and without a
// language identifier), KelWString, the string table and the data
// compressor. The first byte picks where the stream starts inside its first
// byte, so every decoder also runs at unaligned offsets. Whatever a decoder
// accepts must re-encode and decode to the same value.
#include "BitStream.h"
#include "DataCompressor.h"
#include "KelMemoryOverride.h"
#include "KelString.h"
#include "KelWString.h"
#include "StringCompressor.h"
#include "StringTable.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

using namespace Kelvor;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// A read-only stream over the input, starting `skip` bits in.
struct Input {
    Input(const uint8_t *data, size_t size, unsigned int skip)
        : stream(const_cast<unsigned char *>(data), static_cast<unsigned int>(size), false) {
        stream.IgnoreBits(skip);
    }
    BitStream stream;
};

char buffer[KelString::DESERIALIZE_BUFFER_BYTES];
wchar_t wideBuffer[KelWString::DESERIALIZE_BUFFER_CHARS];

void PlainString(const uint8_t *data, size_t size, unsigned int skip) {
    Input in(data, size, skip);
    KelString text;
    if (text.Deserialize(&in.stream)) {
        BitStream again;
        text.Serialize(&again);
        KelString back;
        Require(back.Deserialize(&again) && back == text);
    } else {
        Require(text.IsEmpty());
    }
    Input raw(data, size, skip);
    if (KelString::Deserialize(buffer, &raw.stream)) Require(std::strcmp(buffer, text.C_String()) == 0);
}

void CompressedString(const uint8_t *data, size_t size, unsigned int skip, bool languageId) {
    Input in(data, size, skip);
    KelString text;
    if (text.DeserializeCompressed(&in.stream, languageId)) {
        BitStream again;
        text.SerializeCompressed(&again, 0, false);
        KelString back;
        Require(back.DeserializeCompressed(&again, false) && back == text);
    } else {
        Require(text.IsEmpty());
    }
    Input raw(data, size, skip);
    if (KelString::DeserializeCompressed(buffer, &raw.stream, languageId))
        Require(std::strcmp(buffer, text.C_String()) == 0);
}

void WideString(const uint8_t *data, size_t size, unsigned int skip) {
    Input in(data, size, skip);
    KelWString text;
    if (text.Deserialize(&in.stream)) {
        BitStream again;
        text.Serialize(&again);
        KelWString back;
        Require(back.Deserialize(&again) && back == text);
    } else {
        Require(text.IsEmpty());
    }
    Input raw(data, size, skip);
    if (KelWString::Deserialize(wideBuffer, &raw.stream)) Require(std::wcscmp(wideBuffer, text.C_String()) == 0);
}

void TableString(const uint8_t *data, size_t size, unsigned int skip) {
    Input in(data, size, skip);
    char text[256];
    const int maxChars = 1 + (size > 0 ? data[0] % 255 : 0);
    if (StringTable::Instance()->DecodeString(text, maxChars, &in.stream)) {
        Require(std::strlen(text) < static_cast<size_t>(maxChars));
    } else {
        Require(text[0] == 0);
    }
}

void Decompress(const uint8_t *data, size_t size, unsigned int skip) {
    Input in(data, size, skip);
    unsigned char *output = nullptr;
    const unsigned int length = DataCompressor::DecompressAndAllocate(&in.stream, &output);
    if (output == nullptr) return;
    Require(length <= size * 8);
    BitStream again;
    DataCompressor::Compress(output, length, &again);
    unsigned char *back = nullptr;
    Require(DataCompressor::DecompressAndAllocate(&again, &back) == length && back != nullptr &&
            std::memcmp(back, output, length) == 0);
    kelFree_Ex(back, _FILE_AND_LINE_);
    kelFree_Ex(output, _FILE_AND_LINE_);
}

void SetUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    static const char *const known[] = {"alpha", "beta", "gamma", "delta", "a somewhat longer entry"};
    for (const char *text : known) StringTable::Instance()->AddString(text, false);
    // A second language, so identifiers other than 0 reach a tree too.
    static const unsigned char sample[] = "0123456789abcdef0000111";
    StringCompressor::Instance()->GenerateTreeFromStrings(sample, sizeof(sample) - 1, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    SetUpOnce();
    if (size == 0) return 0;
    const unsigned int skip = data[0] & 7;
    ++data;
    --size;
    PlainString(data, size, skip);
    CompressedString(data, size, skip, false);
    CompressedString(data, size, skip, true);
    WideString(data, size, skip);
    TableString(data, size, skip);
    Decompress(data, size, skip);
    return 0;
}
