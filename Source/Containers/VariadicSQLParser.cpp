#include "VariadicSQLParser.h"

#include "KelMemoryOverride.h"

#include <cstdint>
#include <cstring>

namespace Kelvor {
namespace VariadicSQLParser {

namespace {

struct TypeMapping {
    char letter;
    const char *typeName;
};

const TypeMapping typeMappings[] = {{'i', "int"},     {'d', "int"},     {'s', "text"},
                                    {'b', "bool"},    {'f', "numeric"}, {'g', "double precision"},
                                    {'a', "bytea"}};
const unsigned int TYPE_MAPPING_COUNT = sizeof(typeMappings) / sizeof(typeMappings[0]);

char *NewBlock(size_t bytes) {
    char *block = static_cast<char *>(kelMalloc_Ex(bytes > 0 ? bytes : 1, _FILE_AND_LINE_));
    if (block == nullptr) notifyOutOfMemory(_FILE_AND_LINE_);
    return block;
}

// value's bytes, most significant first.
void WriteNetworkOrder(char *block, uint64_t value, unsigned int bytes) {
    for (unsigned int i = 0; i < bytes; ++i)
        block[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
}

// One argument as its block; the length is the block's meaningful bytes.
char *ExtractOne(va_list &arguments, char letter, int *length) {
    char *block = nullptr;
    switch (letter) {
    case 'i':
    case 'd': {
        const int value = va_arg(arguments, int);
        block = NewBlock(4);
        if (block != nullptr) WriteNetworkOrder(block, static_cast<uint32_t>(value), 4);
        *length = 4;
        break;
    }
    case 'b': {
        const int value = va_arg(arguments, int);
        block = NewBlock(1);
        if (block != nullptr) block[0] = value != 0 ? 1 : 0;
        *length = 1;
        break;
    }
    case 'f':
    case 'g': {
        const double value = va_arg(arguments, double);
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        block = NewBlock(8);
        if (block != nullptr) WriteNetworkOrder(block, bits, 8);
        *length = 8;
        break;
    }
    case 's': {
        const char *text = va_arg(arguments, const char *);
        if (text == nullptr) text = "";
        const size_t textLength = std::strlen(text);
        block = NewBlock(textLength + 1);
        if (block != nullptr) std::memcpy(block, text, textLength + 1);
        *length = static_cast<int>(textLength);
        break;
    }
    case 'a':
    default: {
        const char *data = va_arg(arguments, const char *);
        int dataLength = va_arg(arguments, int);
        if (data == nullptr || dataLength < 0) dataLength = 0;
        block = NewBlock(static_cast<size_t>(dataLength));
        if (block != nullptr && dataLength > 0) std::memcpy(block, data, static_cast<size_t>(dataLength));
        *length = dataLength;
        break;
    }
    }
    if (block == nullptr) *length = 0;
    return block;
}

} // namespace

void GetTypeMappingIndices(const char *format, DataStructures::List<IndexAndType> &indices) {
    indices.Clear(true, _FILE_AND_LINE_);
    if (format == nullptr) return;
    for (unsigned int i = 0; format[i] != '\0'; ++i) {
        if (format[i] != '%') continue;
        const char next = format[i + 1];
        if (next == '%') {
            ++i; // a literal percent sign
            continue;
        }
        for (unsigned int m = 0; m < TYPE_MAPPING_COUNT; ++m) {
            if (typeMappings[m].letter == next) {
                indices.Insert(IndexAndType{i, m}, _FILE_AND_LINE_);
                break;
            }
        }
    }
}

const char *GetTypeMappingAtIndex(int index) {
    if (index < 0 || static_cast<unsigned int>(index) >= TYPE_MAPPING_COUNT) return nullptr;
    return typeMappings[index].typeName;
}

void ExtractArguments(va_list arguments, const DataStructures::List<IndexAndType> &indices, char ***argumentBlocks,
                      int **argumentLengths) {
    *argumentBlocks = nullptr;
    *argumentLengths = nullptr;
    const unsigned int count = indices.Size();
    if (count == 0) return;
    char **blocks = static_cast<char **>(kelMalloc_Ex(sizeof(char *) * count, _FILE_AND_LINE_));
    int *lengths = static_cast<int *>(kelMalloc_Ex(sizeof(int) * count, _FILE_AND_LINE_));
    if (blocks == nullptr || lengths == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        if (blocks != nullptr) kelFree_Ex(blocks, _FILE_AND_LINE_);
        if (lengths != nullptr) kelFree_Ex(lengths, _FILE_AND_LINE_);
        return;
    }
    va_list walk;
    va_copy(walk, arguments);
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int mapping = indices[i].mappingIndex;
        const char letter = mapping < TYPE_MAPPING_COUNT ? typeMappings[mapping].letter : 'a';
        blocks[i] = ExtractOne(walk, letter, &lengths[i]);
    }
    va_end(walk);
    *argumentBlocks = blocks;
    *argumentLengths = lengths;
}

void FreeArguments(const DataStructures::List<IndexAndType> &indices, char **argumentBlocks, int *argumentLengths) {
    if (argumentBlocks != nullptr) {
        for (unsigned int i = 0; i < indices.Size(); ++i)
            if (argumentBlocks[i] != nullptr) kelFree_Ex(argumentBlocks[i], _FILE_AND_LINE_);
        kelFree_Ex(argumentBlocks, _FILE_AND_LINE_);
    }
    if (argumentLengths != nullptr) kelFree_Ex(argumentLengths, _FILE_AND_LINE_);
}

} // namespace VariadicSQLParser
} // namespace Kelvor
