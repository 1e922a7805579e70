// TableSerializer: the bit-stream form of tables, their columns, rows and
// cells, and of filter queries, so tables and queries can travel between
// systems. Texts go compressed (StringCompressor, language 0).
//
//   table    columns, row count (u32), each row in ID order
//   columns  count (u32), then per column its name (at most 63 bytes) and type (u8)
//   row      row ID (u32), cell count (u32), then per cell the writer's
//            column index (u32) and the cell
//   cell     empty (1 bit); when not empty: a double, a text of at most
//            65535 bytes, a pointer value (4 bytes), or a block length (u32)
//            and its bytes from the next byte boundary
//   filter   column name, column index (compressed u32), operation (u8),
//            value empty (1 bit); when not empty the value's number
//            (double), bytes (compressed length, aligned bytes), pointer (4 bytes)
//
// Pointer cells carry 4 bytes: on a 64-bit host only the low 32 bits of the
// pointer travel. A received pointer is an opaque number; nothing here ever
// dereferences one, and an application must not either.
//
// Reading assumes hostile input: every count and length is checked against
// its limit and against the unread bits before anything is built, and a
// decode stops with false at the first inconsistency.
#pragma once

#include "KelvorExport.h"

#include "BitStream.h"
#include "DS_List.h"
#include "DS_Table.h"

namespace Kelvor {

class KELVOR_API TableSerializer {
  public:
    static constexpr unsigned int MAX_COLUMNS = 10000;
    static constexpr unsigned int MAX_ROWS = 100000;
    static constexpr unsigned int MAX_BINARY_CELL_BYTES = 10000000;
    static constexpr unsigned int MAX_FILTER_VALUE_BYTES = 10000000;
    // The cells a table decode may build (rows times columns) by default: a
    // small message of many empty rows cannot make the receiver build more.
    static constexpr unsigned int DEFAULT_CELL_BUDGET = 16u * 1024u * 1024u;

    static void SerializeTable(const DataStructures::Table *in, BitStream *out);
    // Fails on bad columns, a row count that cannot be read or exceeds
    // MAX_ROWS, rows times columns above cellBudget, or any bad row. What was
    // read so far stays in the table.
    static bool DeserializeTable(BitStream *in, DataStructures::Table *out,
                                 unsigned int cellBudget = DEFAULT_CELL_BUDGET);
    static bool DeserializeTable(unsigned char *data, unsigned int length, DataStructures::Table *out,
                                 unsigned int cellBudget = DEFAULT_CELL_BUDGET);

    static void SerializeColumns(const DataStructures::Table *in, BitStream *out);
    static void SerializeColumns(const DataStructures::Table *in, BitStream *out,
                                 const DataStructures::List<int> &skipColumnIndices);
    // Clears the table and reads its columns; fails on a count above
    // MAX_COLUMNS, an empty name or an unknown type.
    static bool DeserializeColumns(BitStream *in, DataStructures::Table *out);

    static void SerializeRow(const DataStructures::Row *in, unsigned int rowId,
                             const DataStructures::List<DataStructures::ColumnDescriptor> &columns, BitStream *out);
    static void SerializeRow(const DataStructures::Row *in, unsigned int rowId,
                             const DataStructures::List<DataStructures::ColumnDescriptor> &columns, BitStream *out,
                             const DataStructures::List<int> &skipColumnIndices);
    // Adds the row; fails (and leaves no row) when the ID cannot be read or
    // exists, a column index is out of range, or a cell fails.
    static bool DeserializeRow(BitStream *in, DataStructures::Table *out);

    static void SerializeCell(BitStream *out, const DataStructures::Cell *cell, DataStructures::ColumnType columnType);
    // Clears the cell, then reads it.
    static bool DeserializeCell(BitStream *in, DataStructures::Cell *cell, DataStructures::ColumnType columnType);

    static void SerializeFilterQuery(BitStream *out, const DataStructures::FilterQuery *query);
    // query->value must point to a cell, which receives the value.
    static bool DeserializeFilterQuery(BitStream *in, DataStructures::FilterQuery *query);
    // queryLimit is not applied when writing.
    static void SerializeFilterQueryList(BitStream *out, const DataStructures::FilterQuery *queries,
                                         unsigned int queryCount, unsigned int queryLimit);
    // Reads at most queryLimit queries into a new array with extraQueries
    // more at its end (each read query with a new cell); without queries
    // only the extra ones are made (null when there are none) and the count
    // is 0. On failure nothing is left allocated: *queries is null and the
    // count 0. Free the array with DeallocateQueryList.
    static bool DeserializeFilterQueryList(BitStream *in, DataStructures::FilterQuery **queries,
                                           unsigned int *queryCount, unsigned int queryLimit, int extraQueries = 0);
    // Deletes the cells of the first queryCount queries and the array.
    static void DeallocateQueryList(DataStructures::FilterQuery *queries, unsigned int queryCount);
};

} // namespace Kelvor
