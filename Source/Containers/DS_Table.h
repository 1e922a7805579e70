// Table: a small in-memory table of application data. Columns are named and
// typed; rows are identified by an unsigned 32-bit row ID and always kept in
// ascending ID order (a B+ tree of order 16). Tables can be filtered into a
// result table, sorted on several keys, printed as delimited text, and sent
// between systems with TableSerializer.
#pragma once

#include "KelvorExport.h"

#include "DS_BPlusTree.h"
#include "DS_List.h"
#include "KelString.h"

#include <cstddef>

namespace DataStructures {

// Column names hold at most this many bytes, terminator included.
const unsigned int TABLE_MAX_COLUMN_NAME_LENGTH = 64;
// What the column functions return for "no such column".
const unsigned int TABLE_NO_COLUMN = 0xFFFFFFFFu;

enum ColumnType {
    COLUMN_NUMERIC = 0, // a double
    COLUMN_STRING = 1,  // zero-terminated text
    COLUMN_BINARY = 2,  // a byte block and its length
    COLUMN_POINTER = 3  // an opaque pointer value
};

// One value. A cell does not know its column's type: the table tells it
// which form to take or give.
struct KELVOR_API Cell {
    Cell();
    // SetByType of the arguments.
    Cell(double numericValue, char *charValue, void *ptr, ColumnType type);
    ~Cell();
    // Copies every field and duplicates the byte block.
    Cell(const Cell &other);
    Cell &operator=(const Cell &other);

    void Set(double value);
    void Set(int value);
    void Set(unsigned int value);
    // A copy of the text and its terminator; number = its length + 1. A null
    // text leaves bytes null and number 0 (the cell is still not empty).
    void Set(const char *text);
    // A copy of the block; number = its length.
    void Set(const char *data, int length);
    void SetPtr(void *p);
    // The Set matching the type: the number, the text, the block of `number`
    // bytes, or the pointer.
    void SetByType(double numericValue, char *charValue, void *ptr, ColumnType type);

    void Get(int *out) const;
    void Get(double *out) const;
    // Copies the text into out, which must be large enough for it; prefer
    // the bounded form below for text of unknown length.
    void Get(char *out) const;
    // Copies at most capacity - 1 bytes of the text and a terminator; false
    // when the text was cut (or capacity is 0, when nothing is written).
    bool Get(char *out, size_t capacity) const;
    // Copies `number` bytes (a binary cell's block) and stores that count.
    void Get(char *out, int *length) const;

    // Frees the byte block; the cell is empty afterwards.
    void Clear();
    // "" for an empty cell; numbers as "%f", text as itself, binary blocks as
    // "<Binary>", pointers as "%p".
    Kelvor::KelString ToString(ColumnType type) const;
    // With bytes: binary when number is not 0, else string; else pointer
    // when one is set; else numeric.
    ColumnType EstimateColumnType() const;

    bool empty;
    double number; // the value; for text its length plus the terminator; for a block its length
    char *bytes;   // owned copy of the text or block, or null
    void *pointer;

  private:
    void CopyFrom(const Cell &other);
};

struct KELVOR_API ColumnDescriptor {
    ColumnDescriptor();
    ColumnDescriptor(const char *columnName, ColumnType columnType);

    char name[TABLE_MAX_COLUMN_NAME_LENGTH];
    ColumnType type;
};

// One row: a cell per column, in column order. The row owns its cells.
struct KELVOR_API Row {
    Row() = default;
    ~Row();
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;

    // Clear, then set; nothing when the column is out of range.
    void UpdateCell(unsigned int columnIndex, double value);
    void UpdateCell(unsigned int columnIndex, const char *text);
    void UpdateCell(unsigned int columnIndex, int byteLength, const char *data);

    List<Cell *> cells;
};

enum FilterQueryType {
    FILTER_EQUAL = 0,
    FILTER_NOT_EQUAL = 1,
    FILTER_GREATER = 2,
    FILTER_GREATER_OR_EQUAL = 3,
    FILTER_LESS = 4,
    FILTER_LESS_OR_EQUAL = 5,
    FILTER_IS_EMPTY = 6,
    FILTER_NOT_EMPTY = 7
};

// One condition of a query: the column (by name when `column` is not empty,
// else by index), the operation, and the value compared with (not owned).
struct KELVOR_API FilterQuery {
    FilterQuery();
    FilterQuery(unsigned int index, Cell *cell, FilterQueryType operation);
    FilterQuery(const char *columnName, Cell *cell, FilterQueryType operation);

    char column[TABLE_MAX_COLUMN_NAME_LENGTH];
    unsigned int columnIndex;
    Cell *value;
    FilterQueryType op;
};

enum SortQueryType { SORT_ASCENDING = 0, SORT_DESCENDING = 1 };

struct SortQuery {
    unsigned int columnIndex;
    SortQueryType order;
};

const int TABLE_ROW_TREE_ORDER = 16;
typedef BPlusTree<unsigned int, Row *, TABLE_ROW_TREE_ORDER> TableRows;
typedef Page<unsigned int, Row *, TABLE_ROW_TREE_ORDER> TableRowPage;

class KELVOR_API Table {
  public:
    Table();
    ~Table();
    // A copy of the other's columns and rows (rebuilt by column type).
    Table(const Table &other);
    Table &operator=(const Table &other);

    // ------------------------------------------------------------ columns

    // Appends a column (names are cut to 63 bytes) and gives every existing
    // row an empty cell for it; returns its index, TABLE_NO_COLUMN for an
    // empty or null name.
    unsigned int AddColumn(const char *columnName, ColumnType columnType);
    // Out of range: nothing.
    void RemoveColumn(unsigned int columnIndex);
    // The column of exactly that name, or TABLE_NO_COLUMN.
    unsigned int ColumnIndex(const char *columnName) const;
    // Null when out of range.
    const char *ColumnName(unsigned int index) const;
    // COLUMN_NUMERIC when out of range.
    ColumnType GetColumnType(unsigned int index) const;
    unsigned int GetColumnCount() const { return columns.Size(); }
    const List<ColumnDescriptor> &GetColumns() const { return columns; }

    // ------------------------------------------------------------ rows

    // A row of empty cells; null when the ID exists.
    Row *AddRow(unsigned int rowId);
    // Cell i is SetByType of value i with column i's type; a missing or
    // empty value gives an empty cell. Null when the ID exists.
    Row *AddRow(unsigned int rowId, const List<Cell> &initialValues);
    // As above for pointers (null is an empty cell). copyCells keeps each
    // value exactly as it is instead of rebuilding it for the column's type.
    Row *AddRow(unsigned int rowId, const List<Cell *> &initialValues, bool copyCells = false);
    // Cell i is source's cell sourceColumns[i] rebuilt for this table's
    // column i type (empty stays empty). Null when the ID exists.
    Row *AddRowColumns(unsigned int rowId, const Row *source, const List<unsigned int> &sourceColumns);
    bool RemoveRow(unsigned int rowId);
    // Removes every row whose ID the other table has.
    void RemoveRows(const Table *other);

    // Clear and set one cell; false when the row does not exist or the
    // column is out of range.
    bool UpdateCell(unsigned int rowId, unsigned int columnIndex, int value);
    bool UpdateCell(unsigned int rowId, unsigned int columnIndex, const char *text);
    bool UpdateCell(unsigned int rowId, unsigned int columnIndex, int byteLength, const char *data);
    // The same for the row at that position in ID order.
    bool UpdateCellByIndex(unsigned int rowIndex, unsigned int columnIndex, int value);
    bool UpdateCellByIndex(unsigned int rowIndex, unsigned int columnIndex, const char *text);
    bool UpdateCellByIndex(unsigned int rowIndex, unsigned int columnIndex, int byteLength, const char *data);
    // Reads a cell of the row at that position; false when there is none.
    bool GetCellValueByIndex(unsigned int rowIndex, unsigned int columnIndex, int *out) const;
    bool GetCellValueByIndex(unsigned int rowIndex, unsigned int columnIndex, char *out) const;
    bool GetCellValueByIndex(unsigned int rowIndex, unsigned int columnIndex, char *out, int *outLength) const;

    // Null when absent.
    Row *GetRowByID(unsigned int rowId) const;
    // The row at that position in ID order (its ID in *rowId when not null).
    Row *GetRowByIndex(unsigned int rowIndex, unsigned int *rowId) const;
    unsigned int GetRowCount() const { return rowCount; }
    const TableRows &GetRows() const { return rows; }
    // First leaf of the row tree, for walking the rows in ID order.
    TableRowPage *GetListHead() const { return rows.GetListHead(); }
    // 0 for an empty table; else the first unused ID above the smallest one.
    unsigned int GetAvailableRowId() const;

    // Deletes every row and every column.
    void Clear();

    // ------------------------------------------------------------ queries and output

    // Fills result (cleared first) with the rows that pass every filter,
    // projected to columnSubset (all columns when it is null or empty). With
    // rowIds only those rows are candidates, in the order given.
    void QueryTable(const unsigned int *columnSubset, unsigned int numColumns, const FilterQuery *filters,
                    unsigned int numFilters, const unsigned int *rowIds, unsigned int numRowIds, Table *result) const;
    // Writes every row into out (room for GetRowCount() pointers) ordered by
    // the usable keys (in range, numeric or string columns): empty cells
    // after the others, rows equal on every key in ID order. Without a
    // usable key the rows come in ID order.
    void SortTable(const SortQuery *keys, unsigned int numKeys, Row **out) const;
    // The column names separated by the delimiter, as many as fit into
    // capacity - 1 characters.
    void PrintColumnHeaders(char *out, int capacity, char delimiter) const;
    // One row as delimited text, cut at capacity - 1 characters.
    void PrintRow(char *out, int capacity, char delimiter, bool markBinary, const Row *row) const;

  private:
    void CopyFrom(const Table &other);
    Row *InsertEmptyRow(unsigned int rowId);
    Cell *CellAt(unsigned int rowId, unsigned int columnIndex) const;
    Cell *CellAtIndex(unsigned int rowIndex, unsigned int columnIndex) const;
    static void DeleteRow(Row *row);

    List<ColumnDescriptor> columns;
    TableRows rows;
    unsigned int rowCount = 0;
};

} // namespace DataStructures
