#include "TableSerializer.h"

#include "KelMemoryOverride.h"
#include "KelString.h"
#include "StringCompressor.h"

#include <cstdint>
#include <cstring>

namespace Kelvor {

using DataStructures::Cell;
using DataStructures::ColumnDescriptor;
using DataStructures::ColumnType;
using DataStructures::FilterQuery;
using DataStructures::List;
using DataStructures::Row;
using DataStructures::Table;
using DataStructures::TableRowPage;

namespace {

// Texts of cells: up to 65535 bytes, so the compressor is given room for
// that many and the terminator.
const int CELL_TEXT_CAPACITY = 65536;
const int COLUMN_NAME_CAPACITY = static_cast<int>(DataStructures::TABLE_MAX_COLUMN_NAME_LENGTH);

bool Skipped(const List<int> *skip, unsigned int column) {
    return skip != nullptr && skip->GetIndexOf(static_cast<int>(column)) != static_cast<unsigned int>(-1);
}

void WriteColumns(const Table *in, BitStream *out, const List<int> *skip) {
    const List<ColumnDescriptor> &columns = in->GetColumns();
    unsigned int written = 0;
    for (unsigned int i = 0; i < columns.Size(); ++i)
        if (!Skipped(skip, i)) ++written;
    out->Write(written);
    for (unsigned int i = 0; i < columns.Size(); ++i) {
        if (Skipped(skip, i)) continue;
        StringCompressor::Instance()->EncodeString(columns[i].name, COLUMN_NAME_CAPACITY, out);
        out->Write(static_cast<unsigned char>(columns[i].type));
    }
}

void WriteRow(const Row *in, unsigned int rowId, const List<ColumnDescriptor> &columns, BitStream *out,
              const List<int> *skip) {
    const unsigned int cellCount = in->cells.Size() < columns.Size() ? in->cells.Size() : columns.Size();
    unsigned int written = 0;
    for (unsigned int i = 0; i < cellCount; ++i)
        if (!Skipped(skip, i)) ++written;
    out->Write(rowId);
    out->Write(written);
    for (unsigned int i = 0; i < cellCount; ++i) {
        if (Skipped(skip, i)) continue;
        out->Write(i);
        TableSerializer::SerializeCell(out, in->cells[i], columns[i].type);
    }
}

uint32_t PointerOnWire(const void *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

void *PointerFromWire(uint32_t value) { return reinterpret_cast<void *>(static_cast<uintptr_t>(value)); }

unsigned int ValueLength(const Cell *cell) {
    if (cell->bytes == nullptr || !(cell->number > 0)) return 0;
    return cell->number >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<unsigned int>(cell->number);
}

} // namespace

// ---------------------------------------------------------------- tables

void TableSerializer::SerializeTable(const Table *in, BitStream *out) {
    SerializeColumns(in, out);
    out->Write(in->GetRowCount());
    for (TableRowPage *leaf = in->GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i) SerializeRow(leaf->data[i], leaf->keys[i], in->GetColumns(), out);
}

bool TableSerializer::DeserializeTable(BitStream *in, Table *out, unsigned int cellBudget) {
    if (!DeserializeColumns(in, out)) return false;
    unsigned int rowCount = 0;
    if (!in->Read(rowCount) || rowCount > MAX_ROWS) return false;
    // Every row gets a cell per column, whatever its own cell count says.
    if (static_cast<uint64_t>(rowCount) * out->GetColumnCount() > cellBudget) return false;
    for (unsigned int i = 0; i < rowCount; ++i)
        if (!DeserializeRow(in, out)) return false;
    return true;
}

bool TableSerializer::DeserializeTable(unsigned char *data, unsigned int length, Table *out, unsigned int cellBudget) {
    if (data == nullptr && length > 0) return false;
    BitStream in(data, length, false);
    return DeserializeTable(&in, out, cellBudget);
}

// ---------------------------------------------------------------- columns

void TableSerializer::SerializeColumns(const Table *in, BitStream *out) { WriteColumns(in, out, nullptr); }

void TableSerializer::SerializeColumns(const Table *in, BitStream *out, const List<int> &skipColumnIndices) {
    WriteColumns(in, out, &skipColumnIndices);
}

bool TableSerializer::DeserializeColumns(BitStream *in, Table *out) {
    unsigned int count = 0;
    if (!in->Read(count) || count > MAX_COLUMNS) return false;
    out->Clear();
    char name[DataStructures::TABLE_MAX_COLUMN_NAME_LENGTH];
    for (unsigned int i = 0; i < count; ++i) {
        unsigned char type = 0;
        if (!StringCompressor::Instance()->DecodeString(name, COLUMN_NAME_CAPACITY, in)) return false;
        if (!in->Read(type) || type > DataStructures::COLUMN_POINTER) return false;
        if (out->AddColumn(name, static_cast<ColumnType>(type)) == DataStructures::TABLE_NO_COLUMN) return false;
    }
    return true;
}

// ---------------------------------------------------------------- rows

void TableSerializer::SerializeRow(const Row *in, unsigned int rowId, const List<ColumnDescriptor> &columns,
                                   BitStream *out) {
    WriteRow(in, rowId, columns, out, nullptr);
}

void TableSerializer::SerializeRow(const Row *in, unsigned int rowId, const List<ColumnDescriptor> &columns,
                                   BitStream *out, const List<int> &skipColumnIndices) {
    WriteRow(in, rowId, columns, out, &skipColumnIndices);
}

bool TableSerializer::DeserializeRow(BitStream *in, Table *out) {
    unsigned int rowId = 0, cellCount = 0;
    if (!in->Read(rowId) || out->GetRowByID(rowId) != nullptr) return false;
    if (!in->Read(cellCount)) return false;
    Row *row = out->AddRow(rowId);
    if (row == nullptr) return false;
    // The loop is bounded by the stream: each cell takes at least 33 bits.
    for (unsigned int i = 0; i < cellCount; ++i) {
        unsigned int column = 0;
        if (!in->Read(column) || column >= out->GetColumnCount() ||
            !DeserializeCell(in, row->cells[column], out->GetColumnType(column))) {
            out->RemoveRow(rowId);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- cells

void TableSerializer::SerializeCell(BitStream *out, const Cell *cell, ColumnType columnType) {
    out->Write(cell->empty);
    if (cell->empty) return;
    switch (columnType) {
    case DataStructures::COLUMN_NUMERIC:
        out->Write(cell->number);
        break;
    case DataStructures::COLUMN_STRING:
        StringCompressor::Instance()->EncodeString(cell->bytes, CELL_TEXT_CAPACITY, out);
        break;
    case DataStructures::COLUMN_POINTER:
        out->Write(PointerOnWire(cell->pointer));
        break;
    case DataStructures::COLUMN_BINARY:
    default: {
        // The bytes start at a byte boundary, also when there are none.
        const unsigned int length = ValueLength(cell);
        out->Write(length);
        out->AlignWriteToByteBoundary();
        if (length > 0) out->WriteAlignedBytes(reinterpret_cast<const unsigned char *>(cell->bytes), length);
        break;
    }
    }
}

bool TableSerializer::DeserializeCell(BitStream *in, Cell *cell, ColumnType columnType) {
    cell->Clear();
    bool empty = true;
    if (!in->Read(empty)) return false;
    if (empty) return true;
    switch (columnType) {
    case DataStructures::COLUMN_NUMERIC: {
        double value = 0;
        if (!in->Read(value)) return false;
        cell->Set(value);
        return true;
    }
    case DataStructures::COLUMN_STRING: {
        KelString text;
        if (!StringCompressor::Instance()->DecodeString(text, CELL_TEXT_CAPACITY, in)) return false;
        cell->Set(text.C_String());
        return true;
    }
    case DataStructures::COLUMN_POINTER: {
        uint32_t value = 0;
        if (!in->Read(value)) return false;
        cell->SetPtr(PointerFromWire(value));
        return true;
    }
    case DataStructures::COLUMN_BINARY:
    default: {
        unsigned int length = 0;
        if (!in->Read(length) || length > MAX_BINARY_CELL_BYTES) return false;
        in->AlignReadToByteBoundary();
        if (length > in->GetNumberOfUnreadBits() / 8) return false;
        if (length == 0) {
            cell->Set(static_cast<const char *>(nullptr), 0);
            return true;
        }
        char *block = static_cast<char *>(kelMalloc_Ex(length, _FILE_AND_LINE_));
        if (block == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return false;
        }
        if (!in->ReadAlignedBytes(reinterpret_cast<unsigned char *>(block), length)) {
            kelFree_Ex(block, _FILE_AND_LINE_);
            return false;
        }
        cell->bytes = block;
        cell->number = static_cast<double>(length);
        cell->empty = false;
        return true;
    }
    }
}

// ---------------------------------------------------------------- filters

void TableSerializer::SerializeFilterQuery(BitStream *out, const FilterQuery *query) {
    StringCompressor::Instance()->EncodeString(query->column, COLUMN_NAME_CAPACITY, out);
    out->WriteCompressed(query->columnIndex);
    out->Write(static_cast<unsigned char>(query->op));
    const Cell *value = query->value;
    const bool empty = value == nullptr || value->empty;
    out->Write(empty);
    if (empty) return;
    out->Write(value->number);
    out->WriteAlignedBytesSafe(value->bytes, ValueLength(value), MAX_FILTER_VALUE_BYTES);
    out->Write(PointerOnWire(value->pointer));
}

bool TableSerializer::DeserializeFilterQuery(BitStream *in, FilterQuery *query) {
    if (query == nullptr || query->value == nullptr) return false;
    Cell *value = query->value;
    value->Clear();
    unsigned char op = 0;
    bool empty = true;
    if (!StringCompressor::Instance()->DecodeString(query->column, COLUMN_NAME_CAPACITY, in)) return false;
    if (!in->ReadCompressed(query->columnIndex) || !in->Read(op) || !in->Read(empty)) return false;
    if (op > DataStructures::FILTER_NOT_EMPTY) return false;
    query->op = static_cast<DataStructures::FilterQueryType>(op);
    if (empty) return true;
    double number = 0;
    char *block = nullptr;
    unsigned int length = 0;
    uint32_t pointer = 0;
    if (!in->Read(number) || !in->ReadAlignedBytesSafeAlloc(&block, length, MAX_FILTER_VALUE_BYTES)) return false;
    if (!in->Read(pointer)) {
        if (block != nullptr) kelFree_Ex(block, _FILE_AND_LINE_);
        return false;
    }
    value->empty = false;
    value->number = block != nullptr ? static_cast<double>(length) : number;
    value->bytes = block;
    value->pointer = PointerFromWire(pointer);
    return true;
}

void TableSerializer::SerializeFilterQueryList(BitStream *out, const FilterQuery *queries, unsigned int queryCount,
                                               unsigned int /*queryLimit*/) {
    const bool present = queries != nullptr && queryCount > 0;
    out->Write(present);
    if (!present) return;
    out->WriteCompressed(queryCount);
    for (unsigned int i = 0; i < queryCount; ++i) SerializeFilterQuery(out, &queries[i]);
}

bool TableSerializer::DeserializeFilterQueryList(BitStream *in, FilterQuery **queries, unsigned int *queryCount,
                                                 unsigned int queryLimit, int extraQueries) {
    *queries = nullptr;
    *queryCount = 0;
    const unsigned int extra = extraQueries > 0 ? static_cast<unsigned int>(extraQueries) : 0;
    bool present = false;
    if (!in->Read(present)) return false;
    unsigned int count = 0;
    if (present) {
        if (!in->ReadCompressed(count)) return false;
        if (count > queryLimit) count = queryLimit;
        // Each query takes at least its operation byte: a count the stream
        // cannot hold fails before anything is allocated.
        if (count > in->GetNumberOfUnreadBits() / 8) return false;
    }
    if (count + static_cast<uint64_t>(extra) == 0) return true;
    if (count + static_cast<uint64_t>(extra) > 0xFFFFFFFFu) return false;
    FilterQuery *array = KelNewArray<FilterQuery>(count + extra, _FILE_AND_LINE_);
    if (array == nullptr) return false;
    for (unsigned int i = 0; i < count; ++i) {
        array[i].value = KelNew<Cell>(_FILE_AND_LINE_);
        if (array[i].value == nullptr || !DeserializeFilterQuery(in, &array[i])) {
            DeallocateQueryList(array, i + 1);
            return false;
        }
    }
    *queries = array;
    *queryCount = count;
    return true;
}

void TableSerializer::DeallocateQueryList(FilterQuery *queries, unsigned int queryCount) {
    if (queries == nullptr) return;
    for (unsigned int i = 0; i < queryCount; ++i) KelDelete(queries[i].value, _FILE_AND_LINE_);
    KelDeleteArray(queries, _FILE_AND_LINE_);
}

} // namespace Kelvor
