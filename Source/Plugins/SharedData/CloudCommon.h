// The data shared by CloudClient and CloudServer: two-part keys, queries,
// rows and results, their wire forms, and the allocator through which
// decoders obtain rows and row data.
//
// Wire forms (BitStream encodings):
//   key     primary (plain KelString form), secondary (u32)
//   query   1 bit firstRow is 0, 1 bit maxRows is 0, 1 bit subscribe,
//           firstRow (u32) unless 0, maxRows (u32) unless 0, key count (u16), keys
//   row     key, serverAddress, clientAddress, serverGuid, clientGuid,
//           length (u32), then the bytes from the next byte boundary
//   result  query, 1 bit subscribe, row count (u32), rows
//   specific systems   count (u16), that many GUIDs
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"
#include "KelString.h"
#include "KelvorTypes.h"

#include <cstdint>

namespace Kelvor {

class BitStream;
class CloudAllocator;

struct KELVOR_API CloudKey {
    CloudKey() : secondary(0) {}
    CloudKey(const KelString &primaryKey, uint32_t secondaryKey) : primary(primaryKey), secondary(secondaryKey) {}

    void Serialize(BitStream *out) const;
    bool Deserialize(BitStream *in);

    bool operator==(const CloudKey &other) const { return secondary == other.secondary && primary == other.primary; }

    KelString primary;
    uint32_t secondary;
};

// By primary (string order), then by secondary: -1, 0 or 1.
KELVOR_API int CloudKeyComp(const CloudKey &key, const CloudKey &data);

struct KELVOR_API CloudQuery {
    CloudQuery() : firstRow(0), maxRows(0), subscribe(false) {}

    void Serialize(BitStream *out) const;
    // A field flagged 0 on the wire keeps its value.
    bool Deserialize(BitStream *in);

    DataStructures::List<CloudKey> keys;
    uint32_t firstRow; // 0 = from the first row
    uint32_t maxRows;  // 0 = no limit
    bool subscribe;    // also subscribe to the keys
};

// One client's value under one key, with who holds it and where.
struct KELVOR_API CloudQueryRow {
    CloudQueryRow() : data(nullptr), length(0) {}

    void Serialize(BitStream *out) const;
    // Reads a row; its data comes from the allocator (null for length 0). A
    // length the stream cannot hold fails before anything is allocated, as
    // does an allocation that fails (after the out-of-memory hook).
    bool Deserialize(BitStream *in, CloudAllocator *allocator);

    CloudKey key;
    unsigned char *data;
    uint32_t length;
    SystemAddress serverAddress; // the server that holds the row, as its uploader reaches it
    SystemAddress clientAddress; // the uploader, as that server sees it
    KelvorGUID serverGuid;
    KelvorGUID clientGuid;
};

struct KELVOR_API CloudQueryResult {
    CloudQueryResult() : subscribe(false) {}

    void Serialize(BitStream *out) const;
    // The rows are added to `rows`. False on truncation or a failed
    // allocation; the rows read up to there stay in `rows` either way, for
    // the caller to free.
    bool Deserialize(BitStream *in, CloudAllocator *allocator);

    // Row count (u32) and rows, the tail of the result form.
    static void SerializeRows(BitStream *out, const DataStructures::List<CloudQueryRow *> &rows);
    static bool DeserializeRows(BitStream *in, DataStructures::List<CloudQueryRow *> &rows, CloudAllocator *allocator);

    CloudQuery query;
    DataStructures::List<CloudQueryRow *> rows;
    bool subscribe;
};

// Where decoders get rows and row data; override it to pool them. The
// defaults go through the library's allocation hooks.
class KELVOR_API CloudAllocator {
  public:
    virtual ~CloudAllocator() = default;
    virtual CloudQueryRow *AllocateCloudQueryRow();
    virtual void DeallocateCloudQueryRow(CloudQueryRow *row);
    virtual void *AllocateRowData(unsigned int bytes);
    virtual void DeallocateRowData(void *data);

    // Frees each row's data and each row, and empties the list.
    void DeallocateRows(DataStructures::List<CloudQueryRow *> &rows);
};

// The specific-systems form.
KELVOR_API void SerializeSpecificSystems(BitStream *out, const DataStructures::List<KelvorGUID> &systems);
KELVOR_API bool DeserializeSpecificSystems(BitStream *in, DataStructures::List<KelvorGUID> &systems);
// Count (u16) and keys; more than 65535 keys send their first 65535.
KELVOR_API void SerializeCloudKeys(BitStream *out, const DataStructures::List<CloudKey> &keys);
KELVOR_API bool DeserializeCloudKeys(BitStream *in, DataStructures::List<CloudKey> &keys);

} // namespace Kelvor
