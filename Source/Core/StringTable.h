// A process-wide table of well-known strings. A string in the table is sent
// as a 1 bit and its one-byte index in the sorted table; any other string as
// a 0 bit and its compressed form (StringCompressor, language 0). Both sides
// must hold the same table.
#pragma once

#include "KelvorExport.h"

#include <cstddef>

namespace Kelvor {

class BitStream;
template <class T>
class ReferenceCountedSingleton;

struct StrAndBool {
    char *str;
    bool b; // the table owns a copy of the text
};

// strcmp order of the texts.
KELVOR_API int StrAndBoolComp(char *const &key, const StrAndBool &data);

class KELVOR_API StringTable {
  public:
    // Indices go on the wire as 8 bits: only this many entries (the first
    // in sorted order) can be sent by index; later ones go compressed.
    static constexpr unsigned int MAX_INDEXED_STRINGS = 256;

    // Created on first use; references as for StringCompressor. Safe on any thread.
    static StringTable *Instance();
    static void AddReference();
    static void RemoveReference();

    // Inserts str (a private copy when copyString, else the caller's pointer,
    // which must stay valid). A text already present leaves the table as it
    // was. Not to be called while another thread encodes or decodes.
    void AddString(const char *str, bool copyString);

    void EncodeString(const char *input, int maxCharsToWrite, BitStream *output);
    // False when maxCharsToWrite <= 0, the stream ends early, an index is not
    // in the table, or the compressed text cannot be decoded; output holds
    // an empty text then.
    bool DecodeString(char *output, int maxCharsToWrite, BitStream *input);

    // Called for every string sent without an index; a hook for debugging.
    void LogStringNotFound(const char *strName);

    unsigned int GetStringCount() const { return count; }

  private:
    StringTable() : entries(nullptr), count(0), capacity(0) {}
    ~StringTable();
    StringTable(const StringTable &) = delete;
    StringTable &operator=(const StringTable &) = delete;

    static StringTable *Create();
    static void Destroy(StringTable *table);
    friend class ReferenceCountedSingleton<StringTable>;

    // Index of the first entry not ordered before str; found tells whether it is str.
    size_t LowerBound(const char *str, bool &found) const;

    // Sorted by StrAndBoolComp.
    StrAndBool *entries;
    unsigned int count;
    unsigned int capacity;
};

} // namespace Kelvor
