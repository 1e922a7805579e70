/*
 * Turns keys, queries, rows and results into their BitStream forms and back, and supplies the
 * default memory for decoded rows. The larger forms are built from the smaller: a result writes
 * its query and then its rows, and both of those write their keys through CloudKey. Each decoder
 * reads the fields in the order its encoder writes them and returns false at the first read that
 * fails. Row memory comes from the CloudAllocator passed in, so rows must be freed through that
 * same allocator.
 */
#include "CloudCommon.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"

namespace Kelvor {

namespace {

const unsigned int MAX_LIST_COUNT = 65535;

} // namespace

// ---------------------------------------------------------------- keys and queries

void CloudKey::Serialize(BitStream *out) const {
    out->Write(primary);
    out->Write(secondary);
}

bool CloudKey::Deserialize(BitStream *in) { return in->Read(primary) && in->Read(secondary); }

// Only the sign of StrCmp is used. The secondaries are compared, not subtracted: for 0 against
// 4294967295 an unsigned difference would wrap to 1 and reverse the order.
int CloudKeyComp(const CloudKey &key, const CloudKey &data) {
    const int order = key.primary.StrCmp(data.primary);
    if (order != 0) return order < 0 ? -1 : 1;
    if (key.secondary != data.secondary) return key.secondary < data.secondary ? -1 : 1;
    return 0;
}

void SerializeCloudKeys(BitStream *out, const DataStructures::List<CloudKey> &keys) {
    const unsigned int count = keys.Size() < MAX_LIST_COUNT ? keys.Size() : MAX_LIST_COUNT;
    // The count is clamped before this cast: 65536 keys would otherwise be announced as 0, with
    // keys following.
    out->Write(static_cast<uint16_t>(count));
    for (unsigned int i = 0; i < count; ++i) keys[i].Serialize(out);
}

// Keys are appended to the list, and those read before a failure stay in it.
bool DeserializeCloudKeys(BitStream *in, DataStructures::List<CloudKey> &keys) {
    uint16_t count = 0;
    if (!in->Read(count)) return false;
    // Each key is read whole before it is kept: the list grows only with
    // what the message really holds.
    for (unsigned int i = 0; i < count; ++i) {
        CloudKey key;
        if (!key.Deserialize(in)) return false;
        keys.Insert(key, _FILE_AND_LINE_);
    }
    return true;
}

// Both zero flags go first, so a zero costs one bit: firstRow 0 and maxRows 10 give the bits 1, 0
// and subscribe, then only the value 10 before the keys.
void CloudQuery::Serialize(BitStream *out) const {
    out->Write(firstRow == 0);
    out->Write(maxRows == 0);
    out->Write(subscribe);
    if (firstRow != 0) out->Write(firstRow);
    if (maxRows != 0) out->Write(maxRows);
    SerializeCloudKeys(out, keys);
}

bool CloudQuery::Deserialize(BitStream *in) {
    bool firstRowIsZero = true, maxRowsIsZero = true;
    if (!in->Read(firstRowIsZero) || !in->Read(maxRowsIsZero) || !in->Read(subscribe)) return false;
    if (!firstRowIsZero && !in->Read(firstRow)) return false;
    if (!maxRowsIsZero && !in->Read(maxRows)) return false;
    return DeserializeCloudKeys(in, keys);
}

void SerializeSpecificSystems(BitStream *out, const DataStructures::List<KelvorGUID> &systems) {
    const unsigned int count = systems.Size() < MAX_LIST_COUNT ? systems.Size() : MAX_LIST_COUNT;
    out->Write(static_cast<uint16_t>(count));
    for (unsigned int i = 0; i < count; ++i) out->Write(systems[i]);
}

bool DeserializeSpecificSystems(BitStream *in, DataStructures::List<KelvorGUID> &systems) {
    uint16_t count = 0;
    if (!in->Read(count)) return false;
    // A GUID takes 64 bits, so a count of 3 with 128 bits left (room for 2) is refused before
    // anything is inserted.
    if (count > in->GetNumberOfUnreadBits() / 64) return false;
    for (unsigned int i = 0; i < count; ++i) {
        KelvorGUID guid;
        if (!in->Read(guid)) return false;
        systems.Insert(guid, _FILE_AND_LINE_);
    }
    return true;
}

// ---------------------------------------------------------------- rows and results

void CloudQueryRow::Serialize(BitStream *out) const {
    key.Serialize(out);
    out->Write(serverAddress);
    out->Write(clientAddress);
    out->Write(serverGuid);
    out->Write(clientGuid);
    // The bytes start at a byte boundary, also when there are none.
    const uint32_t written = data != nullptr ? length : 0;
    out->Write(written);
    out->AlignWriteToByteBoundary();
    if (written > 0) out->WriteAlignedBytes(data, written);
}

bool CloudQueryRow::Deserialize(BitStream *in, CloudAllocator *allocator) {
    // Reset before any read can fail, because DeserializeRows looks at data to decide whether a
    // failed row has a block to free.
    data = nullptr;
    length = 0;
    uint32_t bytes = 0;
    if (!key.Deserialize(in) || !in->Read(serverAddress) || !in->Read(clientAddress) || !in->Read(serverGuid) ||
        !in->Read(clientGuid) || !in->Read(bytes))
        return false;
    // The encoder aligns even for an empty value, so this must come before the early return or the
    // next row would be read from the wrong bit.
    in->AlignReadToByteBoundary();
    if (bytes == 0) return true;
    if (bytes > in->GetNumberOfUnreadBits() / 8) return false;
    unsigned char *block = static_cast<unsigned char *>(allocator->AllocateRowData(bytes));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    if (!in->ReadAlignedBytes(block, bytes)) {
        allocator->DeallocateRowData(block);
        return false;
    }
    // The row takes ownership only once the block is completely filled; on a failed read the block
    // is already freed and data is still null.
    data = block;
    length = bytes;
    return true;
}

// Every pointer in rows must be non-null here, unlike in DeallocateRows, which skips null slots.
void CloudQueryResult::SerializeRows(BitStream *out, const DataStructures::List<CloudQueryRow *> &rows) {
    out->Write(static_cast<uint32_t>(rows.Size()));
    for (unsigned int i = 0; i < rows.Size(); ++i) rows[i]->Serialize(out);
}

bool CloudQueryResult::DeserializeRows(BitStream *in, DataStructures::List<CloudQueryRow *> &rows,
                                       CloudAllocator *allocator) {
    uint32_t count = 0;
    if (!in->Read(count)) return false;
    // The loop is bounded by the stream: every row takes more than 300 bits.
    for (uint32_t i = 0; i < count; ++i) {
        CloudQueryRow *row = allocator->AllocateCloudQueryRow();
        if (row == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return false;
        }
        // A row that fails to decode or to be inserted is in no list, so it is freed here, its
        // data first because the row holds the only pointer to it.
        if (!row->Deserialize(in, allocator) || !rows.Insert(row, _FILE_AND_LINE_)) {
            if (row->data != nullptr) allocator->DeallocateRowData(row->data);
            allocator->DeallocateCloudQueryRow(row);
            return false;
        }
    }
    return true;
}

void CloudQueryResult::Serialize(BitStream *out) const {
    query.Serialize(out);
    out->Write(subscribe);
    SerializeRows(out, rows);
}

bool CloudQueryResult::Deserialize(BitStream *in, CloudAllocator *allocator) {
    return query.Deserialize(in) && in->Read(subscribe) && DeserializeRows(in, rows, allocator);
}

// ---------------------------------------------------------------- allocator

CloudQueryRow *CloudAllocator::AllocateCloudQueryRow() { return KelNew<CloudQueryRow>(_FILE_AND_LINE_); }

void CloudAllocator::DeallocateCloudQueryRow(CloudQueryRow *row) { KelDelete(row, _FILE_AND_LINE_); }

void *CloudAllocator::AllocateRowData(unsigned int bytes) { return kelMalloc_Ex(bytes, _FILE_AND_LINE_); }

void CloudAllocator::DeallocateRowData(void *data) {
    if (data != nullptr) kelFree_Ex(data, _FILE_AND_LINE_);
}

void CloudAllocator::DeallocateRows(DataStructures::List<CloudQueryRow *> &rows) {
    for (unsigned int i = 0; i < rows.Size(); ++i) {
        if (rows[i] == nullptr) continue;
        if (rows[i]->data != nullptr) DeallocateRowData(rows[i]->data);
        DeallocateCloudQueryRow(rows[i]);
    }
    rows.Clear(false, _FILE_AND_LINE_);
}

} // namespace Kelvor
