/*
 * Keeps a sorted array of distinct strings and replaces a known string on the wire by its
 * position. AddString and EncodeString both search through LowerBound, which relies on the strcmp
 * order that AddString preserves. Strings without a usable position go through StringCompressor,
 * and one leading bit tells DecodeString which path to take. An insertion shifts the positions
 * after it, so both sides need identical contents before they exchange indices.
 */
#include "StringTable.h"

#include <cstring>
#include <new>

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "ReferenceCountedSingleton.h"
#include "StringCompressor.h"

namespace Kelvor {

namespace {

ReferenceCountedSingleton<StringTable> singleton;

} // namespace

int StrAndBoolComp(char *const &key, const StrAndBool &data) { return std::strcmp(key, data.str); }

StringTable *StringTable::Instance() { return singleton.Get(); }
void StringTable::AddReference() { singleton.AddReference(); }
void StringTable::RemoveReference() { singleton.RemoveReference(); }

StringTable *StringTable::Create() {
    void *block = kelMalloc_Ex(sizeof(StringTable), _FILE_AND_LINE_);
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return nullptr;
    }
    return new (block) StringTable();
}

void StringTable::Destroy(StringTable *table) {
    if (table == nullptr) return;
    table->~StringTable();
    kelFree_Ex(table, _FILE_AND_LINE_);
}

StringTable::~StringTable() {
    // Only private copies are freed; a text whose b is false still belongs to the caller who added
    // it.
    for (unsigned int i = 0; i < count; ++i)
        if (entries[i].b) kelFree_Ex(entries[i].str, _FILE_AND_LINE_);
    kelFree_Ex(entries, _FILE_AND_LINE_);
}

size_t StringTable::LowerBound(const char *str, bool &found) const {
    size_t low = 0;
    size_t high = count;
    // Entries before low sort below str, and those from high on do not. Searching "d" in "a", "c",
    // "e": "c" moves low to 2, "e" moves high to 2, and 2 is returned with found false.
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (std::strcmp(entries[middle].str, str) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    found = low < count && std::strcmp(entries[low].str, str) == 0;
    return low;
}

void StringTable::AddString(const char *str, bool copyString) {
    if (str == nullptr) return;
    bool found;
    const size_t index = LowerBound(str, found);
    if (found) return;
    if (count == capacity) {
        const unsigned int grown = capacity == 0 ? 16 : capacity * 2;
        // Growing and copying both come before the shift, so a failed allocation returns with the
        // stored strings and count unchanged.
        void *block = kelRealloc_Ex(entries, grown * sizeof(StrAndBool), _FILE_AND_LINE_);
        if (block == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return;
        }
        entries = static_cast<StrAndBool *>(block);
        capacity = grown;
    }

    StrAndBool entry;
    entry.b = copyString;
    if (copyString) {
        const size_t length = std::strlen(str);
        entry.str = static_cast<char *>(kelMalloc_Ex(length + 1, _FILE_AND_LINE_));
        if (entry.str == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return;
        }
        std::memcpy(entry.str, str, length + 1);
    } else {
        entry.str = const_cast<char *>(str);
    }
    // The ranges overlap, so this has to be memmove: inserting at index 2 of 5 entries moves 3 of
    // them up by one.
    std::memmove(entries + index + 1, entries + index, (count - index) * sizeof(StrAndBool));
    entries[index] = entry;
    ++count;
}

void StringTable::EncodeString(const char *input, int maxCharsToWrite, BitStream *output) {
    bool found = false;
    const size_t index = input == nullptr ? 0 : LowerBound(input, found);
    // An index past 255 would be cut to 8 bits and name another string.
    if (found && index < MAX_INDEXED_STRINGS) {
        output->Write1();
        output->Write(static_cast<unsigned char>(index));
        return;
    }
    // A null input also comes this way, since its search is skipped and found stays false.
    LogStringNotFound(input);
    output->Write0();
    StringCompressor *compressor = StringCompressor::Instance();
    if (compressor != nullptr) compressor->EncodeString(input, maxCharsToWrite, output, 0);
}

bool StringTable::DecodeString(char *output, int maxCharsToWrite, BitStream *input) {
    if (maxCharsToWrite <= 0 || output == nullptr) return false;
    output[0] = 0;
    if (input->GetNumberOfUnreadBits() == 0) return false;
    if (!input->ReadBit()) {
        StringCompressor *compressor = StringCompressor::Instance();
        return compressor != nullptr && compressor->DecodeString(output, maxCharsToWrite, input, 0);
    }
    unsigned char index;
    if (!input->Read(index) || index >= count) return false;
    // strncpy zero-fills the rest of output but adds no terminator to a text that fills it, hence
    // the next line: a limit of 4 turns "hello" into "hel".
    std::strncpy(output, entries[index].str, static_cast<size_t>(maxCharsToWrite));
    output[maxCharsToWrite - 1] = 0;
    return true;
}

void StringTable::LogStringNotFound(const char *strName) { (void)strName; }

} // namespace Kelvor
