/*
 * Stores a table in memory as typed columns and rows keyed by an unsigned id. The rows sit in a
 * tree whose leaf pages are chained, and whole-table work such as copying, adding a column or
 * clearing walks that chain. A row owns one heap cell per column, in column order, so column
 * changes are carried into each row. Values enter through the cell setters, which keep a private
 * copy of text and binary data but only the address for pointers. Columns have to exist before
 * rows are filled, since values beyond the last column are dropped.
 */
#include "DS_Table.h"

#include "KelMemoryOverride.h"

#include <cstring>

namespace DataStructures {

namespace {

// A heap copy of length bytes through the allocation hooks; null for none.
char *CopyBytes(const char *source, size_t length) {
    // Null comes back both for nothing to copy and for failed memory, so the setters test the
    // result and store a number of 0 with it.
    if (source == nullptr || length == 0) return nullptr;
    char *copy = static_cast<char *>(kelMalloc_Ex(length, _FILE_AND_LINE_));
    if (copy == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return nullptr;
    }
    std::memcpy(copy, source, length);
    return copy;
}

void CopyName(char *destination, const char *name) {
    std::strncpy(destination, name != nullptr ? name : "", TABLE_MAX_COLUMN_NAME_LENGTH - 1);
    // strncpy writes no terminator when the name fills the space it is given, so the last byte is
    // set by hand. Longer names are cut to TABLE_MAX_COLUMN_NAME_LENGTH - 1 characters.
    destination[TABLE_MAX_COLUMN_NAME_LENGTH - 1] = '\0';
}

// The bytes a cell's block holds, from its `number` field.
size_t BlockLength(const Cell &cell) {
    // Written as a negated test so that NaN, which fails every comparison, also counts as no bytes
    // and never reaches the cast below.
    if (cell.bytes == nullptr || !(cell.number > 0)) return 0;
    return cell.number >= 2147483647.0 ? 2147483647u : static_cast<size_t>(cell.number);
}

} // namespace

// ---------------------------------------------------------------- Cell

Cell::Cell() : empty(true), number(0), bytes(nullptr), pointer(nullptr) {}

// Delegating to the default constructor first matters: the setters call Clear, which would
// otherwise free an uninitialised bytes pointer.
Cell::Cell(double numericValue, char *charValue, void *ptr, ColumnType type) : Cell() {
    SetByType(numericValue, charValue, ptr, type);
}

Cell::~Cell() { Clear(); }

Cell::Cell(const Cell &other) : Cell() { CopyFrom(other); }

Cell &Cell::operator=(const Cell &other) {
    // Without this test, self-assignment would free the block in Clear and then copy from a cell
    // that is already empty.
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

// Overwrites bytes without freeing it, so call it only on a new or cleared cell. The block is
// duplicated, while pointer is shared with the source and never freed by either cell.
void Cell::CopyFrom(const Cell &other) {
    empty = other.empty;
    number = other.number;
    pointer = other.pointer;
    bytes = CopyBytes(other.bytes, BlockLength(other));
}

// Frees only the cell's own block. What pointer refers to stays with whoever supplied it.
void Cell::Clear() {
    if (bytes != nullptr) kelFree_Ex(bytes, _FILE_AND_LINE_);
    bytes = nullptr;
    number = 0;
    pointer = nullptr;
    empty = true;
}

void Cell::Set(double value) {
    Clear();
    number = value;
    empty = false;
}

void Cell::Set(int value) { Set(static_cast<double>(value)); }

void Cell::Set(unsigned int value) { Set(static_cast<double>(value)); }

// number becomes the block size including the terminator: "abc" stores 4 bytes and a number of 4.
// Null text leaves no block and a number of 0, yet the cell no longer counts as empty.
void Cell::Set(const char *text) {
    // Copied before clearing: text may be this cell's own block.
    const size_t length = text != nullptr ? std::strlen(text) + 1 : 0;
    char *copy = CopyBytes(text, length);
    Clear();
    bytes = copy;
    number = copy != nullptr ? static_cast<double>(length) : 0;
    empty = false;
}

void Cell::Set(const char *data, int length) {
    // The copy is made before Clear here too, since data may point into this cell's own block. A
    // length of zero or less stores no block.
    char *copy = length > 0 ? CopyBytes(data, static_cast<size_t>(length)) : nullptr;
    Clear();
    bytes = copy;
    number = copy != nullptr ? static_cast<double>(length) : 0;
    empty = false;
}

void Cell::SetPtr(void *p) {
    Clear();
    pointer = p;
    empty = false;
}

// Keeps only the part of the value that the column type uses. A text cell with number 4 written as
// COLUMN_NUMERIC becomes the plain number 4 and loses its text. For text and binary, numericValue
// is the length of charValue in bytes.
void Cell::SetByType(double numericValue, char *charValue, void *ptr, ColumnType type) {
    switch (type) {
    case COLUMN_NUMERIC:
        Set(numericValue);
        break;
    case COLUMN_STRING: {
        if (charValue == nullptr) {
            Set(static_cast<const char *>(nullptr));
            break;
        }
        // A text cell's number counts its terminator; a block taken as text
        // is cut at its end even when it holds no terminator.
        size_t limit = numericValue >= 1 ? static_cast<size_t>(numericValue) : 0;
        if (numericValue >= 2147483647.0) limit = 2147483647u;
        // The search stays within limit because the block may hold no terminator. With one inside,
        // Set copies up to it: the bytes a, b, 0 with a limit of 3 are stored as "ab" with number
        // 3. Without one, a, b, c with a limit of 3 go into a new block of 4 bytes and number
        // becomes 4.
        const void *terminator = limit > 0 ? std::memchr(charValue, 0, limit) : nullptr;
        if (terminator != nullptr || limit == 0) {
            Set(static_cast<const char *>(limit == 0 ? "" : charValue));
        } else {
            char *text = static_cast<char *>(kelMalloc_Ex(limit + 1, _FILE_AND_LINE_));
            if (text == nullptr) {
                notifyOutOfMemory(_FILE_AND_LINE_);
                Set(static_cast<const char *>(nullptr));
                break;
            }
            std::memcpy(text, charValue, limit);
            text[limit] = '\0';
            // Clearing waits until the bytes are copied, as charValue may be this cell's own
            // block. The new block is then adopted directly instead of being copied again by Set.
            Clear();
            bytes = text;
            number = static_cast<double>(limit + 1);
            empty = false;
        }
        break;
    }
    case COLUMN_BINARY: {
        // The bound is applied before the cast, because converting a double outside the range of
        // int is undefined. Negative numbers and NaN give 0.
        const int length = numericValue > 0 ? (numericValue >= 2147483647.0 ? 2147483647 : static_cast<int>(numericValue)) : 0;
        Set(charValue, length);
        break;
    }
    case COLUMN_POINTER:
    default:
        SetPtr(ptr);
        break;
    }
}

// The cast drops the fraction towards zero, so 3.9 reads as 3 and -3.9 as -3. The number must fit
// an int.
void Cell::Get(int *out) const { *out = static_cast<int>(number); }

void Cell::Get(double *out) const { *out = number; }

// The caller provides room for the whole text and its terminator, and the block has to be
// terminated text, since the copy stops only at a zero byte.
void Cell::Get(char *out) const {
    if (bytes == nullptr) {
        out[0] = '\0';
        return;
    }
    std::strcpy(out, bytes);
}

// Writes a terminated string whenever capacity is not 0, and returns false if it had to cut.
// "hello" with a capacity of 4 gives "hel" and false. The block must be terminated text.
bool Cell::Get(char *out, size_t capacity) const {
    if (capacity == 0) return false;
    const char *text = bytes != nullptr ? bytes : "";
    const size_t length = std::strlen(text);
    const size_t copied = length < capacity ? length : capacity - 1;
    std::memcpy(out, text, copied);
    out[copied] = '\0';
    return copied == length;
}

// For a text cell the length includes the terminator. Without a block the length is 0 and out is
// left untouched.
void Cell::Get(char *out, int *length) const {
    const size_t count = BlockLength(*this);
    if (count > 0) std::memcpy(out, bytes, count);
    *length = static_cast<int>(count);
}

Kelvor::KelString Cell::ToString(ColumnType type) const {
    if (empty) return Kelvor::KelString();
    switch (type) {
    case COLUMN_NUMERIC:
        return Kelvor::KelString("%f", number);
    case COLUMN_STRING:
        // Stored text is kept out of the format argument that the numeric case uses, where a
        // percent sign in the data would be read as a conversion.
        return Kelvor::KelString::NonVariadic(bytes != nullptr ? bytes : "");
    case COLUMN_BINARY:
        return Kelvor::KelString::NonVariadic("<Binary>");
    case COLUMN_POINTER:
    default:
        return Kelvor::KelString("%p", pointer);
    }
}

ColumnType Cell::EstimateColumnType() const {
    if (bytes != nullptr) return number != 0 ? COLUMN_BINARY : COLUMN_STRING;
    if (pointer != nullptr) return COLUMN_POINTER;
    return COLUMN_NUMERIC;
}

// ---------------------------------------------------------------- descriptors, rows, queries

ColumnDescriptor::ColumnDescriptor() : type(COLUMN_NUMERIC) { name[0] = '\0'; }

ColumnDescriptor::ColumnDescriptor(const char *columnName, ColumnType columnType) : type(columnType) {
    CopyName(name, columnName);
}

// The list holds plain pointers, so the cells have to be deleted one by one here. Cell pointers
// obtained from the row are invalid afterwards.
Row::~Row() {
    for (unsigned int i = 0; i < cells.Size(); ++i) Kelvor::KelDelete(cells[i], _FILE_AND_LINE_);
}

// An index past the last cell is ignored without any sign to the caller, unlike Table::UpdateCell,
// which returns false.
void Row::UpdateCell(unsigned int columnIndex, double value) {
    if (columnIndex < cells.Size()) cells[columnIndex]->Set(value);
}

void Row::UpdateCell(unsigned int columnIndex, const char *text) {
    if (columnIndex < cells.Size()) cells[columnIndex]->Set(text);
}

void Row::UpdateCell(unsigned int columnIndex, int byteLength, const char *data) {
    if (columnIndex < cells.Size()) cells[columnIndex]->Set(data, byteLength);
}

FilterQuery::FilterQuery() : columnIndex(0), value(nullptr), op(FILTER_EQUAL) { column[0] = '\0'; }

// Only the cell's address is stored, so the cell must stay alive for as long as the query is used.
FilterQuery::FilterQuery(unsigned int index, Cell *cell, FilterQueryType operation)
    : columnIndex(index), value(cell), op(operation) {
    column[0] = '\0';
}

FilterQuery::FilterQuery(const char *columnName, Cell *cell, FilterQueryType operation)
    : columnIndex(0), value(cell), op(operation) {
    CopyName(column, columnName);
}

// ---------------------------------------------------------------- Table: copies

Table::Table() = default;

Table::~Table() { Clear(); }

Table::Table(const Table &other) { CopyFrom(other); }

Table &Table::operator=(const Table &other) {
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

void Table::CopyFrom(const Table &other) {
    // Columns come first because each added row gets its cells from the column list. Passing false
    // to AddRow makes every value go through SetByType, so the copy holds values in the form of
    // their column's type.
    for (unsigned int i = 0; i < other.columns.Size(); ++i) AddColumn(other.columns[i].name, other.columns[i].type);
    for (TableRowPage *leaf = other.GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i) AddRow(leaf->keys[i], leaf->data[i]->cells, false);
}

// ---------------------------------------------------------------- Table: columns

unsigned int Table::AddColumn(const char *columnName, ColumnType columnType) {
    if (columnName == nullptr || columnName[0] == '\0') return TABLE_NO_COLUMN;
    // Duplicate names are not refused. Each existing row then gets an empty cell at its end, which
    // keeps cell i matched to column i.
    if (!columns.Insert(ColumnDescriptor(columnName, columnType), _FILE_AND_LINE_)) return TABLE_NO_COLUMN;
    for (TableRowPage *leaf = GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i)
            leaf->data[i]->cells.Insert(Kelvor::KelNew<Cell>(_FILE_AND_LINE_), _FILE_AND_LINE_);
    return columns.Size() - 1;
}

// Later columns and their cells move down by one, so indices above the removed one that a caller
// has kept must be looked up again.
void Table::RemoveColumn(unsigned int columnIndex) {
    if (columnIndex >= columns.Size()) return;
    columns.RemoveAtIndex(columnIndex);
    for (TableRowPage *leaf = GetListHead(); leaf != nullptr; leaf = leaf->next) {
        for (int i = 0; i < leaf->size; ++i) {
            List<Cell *> &cells = leaf->data[i]->cells;
            if (columnIndex >= cells.Size()) continue;
            Kelvor::KelDelete(cells[columnIndex], _FILE_AND_LINE_);
            cells.RemoveAtIndex(columnIndex);
        }
    }
}

// Compares case-sensitively and returns the first match, so a second column of the same name can
// be reached only by index. The comparison is with the stored name, which may have been cut.
unsigned int Table::ColumnIndex(const char *columnName) const {
    if (columnName == nullptr) return TABLE_NO_COLUMN;
    for (unsigned int i = 0; i < columns.Size(); ++i)
        if (std::strcmp(columnName, columns[i].name) == 0) return i;
    return TABLE_NO_COLUMN;
}

const char *Table::ColumnName(unsigned int index) const {
    return index < columns.Size() ? columns[index].name : nullptr;
}

ColumnType Table::GetColumnType(unsigned int index) const {
    // An index out of range also reads as COLUMN_NUMERIC, so callers that need to tell the
    // difference check the index first.
    return index < columns.Size() ? columns[index].type : COLUMN_NUMERIC;
}

// ---------------------------------------------------------------- Table: rows

void Table::DeleteRow(Row *row) { Kelvor::KelDelete(row, _FILE_AND_LINE_); }

// Builds the row with one empty cell per column and puts it into the tree last, so each failure on
// the way only has to delete the row. Null means that the id is taken or that memory or the tree
// insertion failed.
Row *Table::InsertEmptyRow(unsigned int rowId) {
    Row *probe = nullptr;
    if (rows.Get(rowId, probe)) return nullptr;
    Row *row = Kelvor::KelNew<Row>(_FILE_AND_LINE_);
    if (row == nullptr) return nullptr;
    if (!row->cells.Preallocate(columns.Size(), _FILE_AND_LINE_)) {
        DeleteRow(row);
        return nullptr;
    }
    for (unsigned int i = 0; i < columns.Size(); ++i) {
        Cell *cell = Kelvor::KelNew<Cell>(_FILE_AND_LINE_);
        if (cell == nullptr) {
            DeleteRow(row);
            return nullptr;
        }
        row->cells.Insert(cell, _FILE_AND_LINE_);
    }
    if (!rows.Insert(rowId, row)) {
        DeleteRow(row);
        return nullptr;
    }
    ++rowCount;
    return row;
}

Row *Table::AddRow(unsigned int rowId) { return InsertEmptyRow(rowId); }

Row *Table::AddRow(unsigned int rowId, const List<Cell> &initialValues) {
    Row *row = InsertEmptyRow(rowId);
    if (row == nullptr) return nullptr;
    // Surplus values are ignored, and columns without a value keep their empty cells.
    for (unsigned int i = 0; i < columns.Size() && i < initialValues.Size(); ++i) {
        const Cell &value = initialValues[i];
        if (!value.empty) row->cells[i]->SetByType(value.number, value.bytes, value.pointer, columns[i].type);
    }
    return row;
}

Row *Table::AddRow(unsigned int rowId, const List<Cell *> &initialValues, bool copyCells) {
    Row *row = InsertEmptyRow(rowId);
    if (row == nullptr) return nullptr;
    for (unsigned int i = 0; i < columns.Size() && i < initialValues.Size(); ++i) {
        const Cell *value = initialValues[i];
        if (value == nullptr || value->empty) continue;
        // copyCells keeps every field of the source cell as it is, whatever the column's type.
        // Otherwise SetByType keeps just what the type needs. Either way the new row has its own
        // copy of the bytes.
        if (copyCells) *row->cells[i] = *value;
        else row->cells[i]->SetByType(value->number, value->bytes, value->pointer, columns[i].type);
    }
    return row;
}

// Entry i of sourceColumns names the source cell for column i here: the list 2, 0 fills column 0
// from source cell 2 and column 1 from source cell 0. A null source gives a row of empty cells, as
// does any entry out of range for its column.
Row *Table::AddRowColumns(unsigned int rowId, const Row *source, const List<unsigned int> &sourceColumns) {
    Row *row = InsertEmptyRow(rowId);
    if (row == nullptr || source == nullptr) return row;
    for (unsigned int i = 0; i < columns.Size() && i < sourceColumns.Size(); ++i) {
        const unsigned int from = sourceColumns[i];
        if (from >= source->cells.Size()) continue;
        const Cell *value = source->cells[from];
        if (!value->empty) row->cells[i]->SetByType(value->number, value->bytes, value->pointer, columns[i].type);
    }
    return row;
}

bool Table::RemoveRow(unsigned int rowId) {
    Row *row = nullptr;
    if (!rows.Delete(rowId, row)) return false;
    --rowCount;
    // The tree entry is gone by now and Delete has handed back the pointer, so this is the last
    // use of the row. Row and cell pointers held by callers become invalid.
    DeleteRow(row);
    return true;
}

void Table::RemoveRows(const Table *other) {
    // Removing a table's rows from itself would alter the leaves while they are being walked, so
    // that case goes to Clear, which drops the columns as well.
    if (other == nullptr || other == this) {
        if (other == this) Clear();
        return;
    }
    for (TableRowPage *leaf = other->GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i) RemoveRow(leaf->keys[i]);
}

Cell *Table::CellAt(unsigned int rowId, unsigned int columnIndex) const {
    Row *row = GetRowByID(rowId);
    if (row == nullptr || columnIndex >= row->cells.Size()) return nullptr;
    return row->cells[columnIndex];
}

// rowIndex is a position in leaf order, not a row id, and it shifts when rows in front are added
// or removed.
Cell *Table::CellAtIndex(unsigned int rowIndex, unsigned int columnIndex) const {
    Row *row = GetRowByIndex(rowIndex, nullptr);
    if (row == nullptr || columnIndex >= row->cells.Size()) return nullptr;
    return row->cells[columnIndex];
}

bool Table::UpdateCell(unsigned int rowId, unsigned int columnIndex, int value) {
    Cell *cell = CellAt(rowId, columnIndex);
    if (cell == nullptr) return false;
    // The column's type is not consulted: the cell takes the form of the value given, here a
    // number, and loses any text it held.
    cell->Set(value);
    return true;
}

bool Table::UpdateCell(unsigned int rowId, unsigned int columnIndex, const char *text) {
    Cell *cell = CellAt(rowId, columnIndex);
    if (cell == nullptr) return false;
    cell->Set(text);
    return true;
}

bool Table::UpdateCell(unsigned int rowId, unsigned int columnIndex, int byteLength, const char *data) {
    Cell *cell = CellAt(rowId, columnIndex);
    if (cell == nullptr) return false;
    // The order of arguments is reversed here, since Cell::Set takes the data before its length.
    cell->Set(data, byteLength);
    return true;
}

bool Table::UpdateCellByIndex(unsigned int rowIndex, unsigned int columnIndex, int value) {
    Cell *cell = CellAtIndex(rowIndex, columnIndex);
    if (cell == nullptr) return false;
    cell->Set(value);
    return true;
}

bool Table::UpdateCellByIndex(unsigned int rowIndex, unsigned int columnIndex, const char *text) {
    Cell *cell = CellAtIndex(rowIndex, columnIndex);
    if (cell == nullptr) return false;
    cell->Set(text);
    return true;
}

bool Table::UpdateCellByIndex(unsigned int rowIndex, unsigned int columnIndex, int byteLength, const char *data) {
    Cell *cell = CellAtIndex(rowIndex, columnIndex);
    if (cell == nullptr) return false;
    cell->Set(data, byteLength);
    return true;
}

// On false, out has not been written.
bool Table::GetCellValueByIndex(unsigned int rowIndex, unsigned int columnIndex, int *out) const {
    const Cell *cell = CellAtIndex(rowIndex, columnIndex);
    if (cell == nullptr) return false;
    cell->Get(out);
    return true;
}

bool Table::GetCellValueByIndex(unsigned int rowIndex, unsigned int columnIndex, char *out) const {
    const Cell *cell = CellAtIndex(rowIndex, columnIndex);
    if (cell == nullptr) return false;
    cell->Get(out);
    return true;
}

bool Table::GetCellValueByIndex(unsigned int rowIndex, unsigned int columnIndex, char *out, int *outLength) const {
    const Cell *cell = CellAtIndex(rowIndex, columnIndex);
    if (cell == nullptr) return false;
    cell->Get(out, outLength);
    return true;
}

Row *Table::GetRowByID(unsigned int rowId) const {
    Row *row = nullptr;
    return rows.Get(rowId, row) ? row : nullptr;
}

// Skips whole leaves by their size, so the cost grows with the number of leaves. With leaves of 3
// and 4 rows, index 5 becomes 2 after the first leaf and picks the third row of the second. rowId
// is set only when a row is found.
Row *Table::GetRowByIndex(unsigned int rowIndex, unsigned int *rowId) const {
    for (TableRowPage *leaf = GetListHead(); leaf != nullptr; leaf = leaf->next) {
        const unsigned int size = static_cast<unsigned int>(leaf->size);
        if (rowIndex < size) {
            if (rowId != nullptr) *rowId = leaf->keys[rowIndex];
            return leaf->data[rowIndex];
        }
        rowIndex -= size;
    }
    return nullptr;
}

// Finds the first gap above the smallest id, relying on ids rising along the leaves: 5, 6, 8 gives
// 7, and 5, 6 also gives 7. Ids below the smallest are not offered. The id is not reserved, so a
// second call before a row is added returns the same one.
unsigned int Table::GetAvailableRowId() const {
    TableRowPage *leaf = GetListHead();
    if (leaf == nullptr) return 0;
    unsigned int expected = leaf->keys[0] + 1;
    bool first = true;
    for (; leaf != nullptr; leaf = leaf->next) {
        for (int i = 0; i < leaf->size; ++i) {
            if (first) {
                first = false;
                continue;
            }
            if (leaf->keys[i] != expected) return expected;
            ++expected;
        }
    }
    return expected;
}

void Table::Clear() {
    // Rows are deleted before the tree is cleared, because the leaves hold the pointers needed to
    // reach them.
    for (TableRowPage *leaf = GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i) DeleteRow(leaf->data[i]);
    rows.Clear();
    rowCount = 0;
    columns.Clear(false, _FILE_AND_LINE_);
}

} // namespace DataStructures
