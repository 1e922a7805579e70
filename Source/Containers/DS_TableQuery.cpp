// Table queries, sorting and text output.
#include "DS_Table.h"

#include "KelMemoryOverride.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace DataStructures {

namespace {

// ---------------------------------------------------------------- filters

enum FilterOutcome { FILTER_FAILS, FILTER_HOLDS, FILTER_SKIPPED };

FilterOutcome FromBool(bool holds) { return holds ? FILTER_HOLDS : FILTER_FAILS; }

// c compared with v by the operation; order is <0, 0 or >0 as c is below,
// equal to or above v.
FilterOutcome Compare(int order, FilterQueryType op) {
    // Evaluate settles the two emptiness operations before calling this, so the default is reached
    // only by a value outside the listed operations. It gives FILTER_SKIPPED, which QueryTable
    // treats as passing.
    switch (op) {
    case FILTER_EQUAL:
        return FromBool(order == 0);
    case FILTER_NOT_EQUAL:
        return FromBool(order != 0);
    case FILTER_GREATER:
        return FromBool(order > 0);
    case FILTER_GREATER_OR_EQUAL:
        return FromBool(order >= 0);
    case FILTER_LESS:
        return FromBool(order < 0);
    case FILTER_LESS_OR_EQUAL:
        return FromBool(order <= 0);
    default:
        return FILTER_SKIPPED;
    }
}

// Kept apart from Compare because a NaN is neither below, equal to nor above another number. With
// the direct operators a NaN cell passes only FILTER_NOT_EQUAL.
FilterOutcome CompareNumbers(double c, double v, FilterQueryType op) {
    switch (op) {
    case FILTER_EQUAL:
        return FromBool(c == v);
    case FILTER_NOT_EQUAL:
        return FromBool(c != v);
    case FILTER_GREATER:
        return FromBool(c > v);
    case FILTER_GREATER_OR_EQUAL:
        return FromBool(c >= v);
    case FILTER_LESS:
        return FromBool(c < v);
    case FILTER_LESS_OR_EQUAL:
        return FromBool(c <= v);
    default:
        return FILTER_SKIPPED;
    }
}

// The negated test also turns a negative or NaN number into length 0, so the cast below only sees
// positive values.
size_t BlockLength(const Cell &cell) {
    if (cell.bytes == nullptr || !(cell.number > 0)) return 0;
    return static_cast<size_t>(cell.number);
}

// One filter on one cell. valid is false for a column index out of range.
FilterOutcome Evaluate(const Cell *c, bool valid, ColumnType type, const FilterQuery &filter) {
    // The order matters: c is null when valid is false, so valid must be tested first. A missing
    // column behaves like an empty cell, so it passes FILTER_IS_EMPTY and fails each other
    // operation, FILTER_NOT_EQUAL included.
    if (!valid || c->empty) return FromBool(filter.op == FILTER_IS_EMPTY);
    if (filter.op == FILTER_NOT_EMPTY) return FILTER_HOLDS;
    if (filter.op == FILTER_IS_EMPTY) return FILTER_FAILS;
    const Cell *v = filter.value;
    // Nothing to compare with: the filter neither holds nor fails.
    if (v == nullptr) return FILTER_SKIPPED;
    // The column's type, not the filter's value, decides which field is read on both sides. A
    // value set from the text "abc" has number 4, so against a numeric column it compares as 4.
    switch (type) {
    case COLUMN_NUMERIC:
        return CompareNumbers(c->number, v->number, filter.op);
    case COLUMN_STRING:
        if (c->bytes == nullptr || v->bytes == nullptr) return FILTER_SKIPPED;
        // This is byte order, not numeric or language order: "10" sorts below "9".
        return Compare(std::strcmp(c->bytes, v->bytes), filter.op);
    case COLUMN_POINTER: {
        // Compared as integers because the relational operators give no dependable order for
        // pointers to unrelated objects.
        const uintptr_t cp = reinterpret_cast<uintptr_t>(c->pointer), vp = reinterpret_cast<uintptr_t>(v->pointer);
        return Compare(cp < vp ? -1 : (cp > vp ? 1 : 0), filter.op);
    }
    case COLUMN_BINARY:
    default: {
        // Blocks have no order: only equality is defined.
        if (filter.op != FILTER_EQUAL && filter.op != FILTER_NOT_EQUAL) return FILTER_SKIPPED;
        const size_t cl = BlockLength(*c), vl = BlockLength(*v);
        // Lengths are compared first, so memcmp never reads past the shorter block. Two blocks of
        // length 0 are equal without calling memcmp, whose pointers could be null then.
        const bool equal = cl == vl && (cl == 0 || std::memcmp(c->bytes, v->bytes, cl) == 0);
        return FromBool(filter.op == FILTER_EQUAL ? equal : !equal);
    }
    }
}

// ---------------------------------------------------------------- sorting

struct UsableKey {
    unsigned int column;
    bool numeric;
    bool descending;
};

// The ordering of two rows on the usable keys; rows equal on every key keep
// their incoming (ID) order through the stable sort.
class RowOrder {
  public:
    // Keeps only the pointer, so the key array must outlive the sort.
    RowOrder(const UsableKey *sortKeys, unsigned int count) : keys(sortKeys), keyCount(count) {}

    // The first key that differs decides, and later keys only break ties. Equal rows must give
    // false in both directions, as the standard sort requires. Both rows need a cell at each key's
    // column.
    bool operator()(const Row *a, const Row *b) const {
        for (unsigned int k = 0; k < keyCount; ++k) {
            const int order = CompareOn(keys[k], a->cells[keys[k].column], b->cells[keys[k].column]);
            if (order != 0) return order < 0;
        }
        return false;
    }

  private:
    // <0 when a comes first.
    static int CompareOn(const UsableKey &key, const Cell *a, const Cell *b) {
        // Returns before the descending flip below, so empty cells come last in both directions.
        // Two empty cells tie and leave the decision to the next key.
        if (a->empty || b->empty) return a->empty == b->empty ? 0 : (a->empty ? 1 : -1);
        int order;
        if (key.numeric) {
            order = a->number < b->number ? -1 : (b->number < a->number ? 1 : 0);
        } else {
            order = std::strcmp(a->bytes != nullptr ? a->bytes : "", b->bytes != nullptr ? b->bytes : "");
        }
        return key.descending ? -order : order;
    }

    const UsableKey *keys;
    unsigned int keyCount;
};

// ---------------------------------------------------------------- printing

// Appends to a caller buffer, keeping room for the terminator.
class BoundedText {
  public:
    // The limit leaves out the terminator: capacity 8 gives limit 7. With capacity 0 or less
    // nothing is ever written, not even the terminator.
    BoundedText(char *buffer, int capacity) : out(buffer), limit(capacity > 0 ? static_cast<size_t>(capacity) - 1 : 0) {
        if (capacity > 0) out[0] = '\0';
        writable = capacity > 0;
    }

    bool Fits(size_t length) const { return used + length <= limit; }
    // Appends as much as fits.
    void Append(const char *text, size_t length) {
        if (!writable) return;
        // Cannot wrap, since used never exceeds limit. With limit 7 and 5 bytes used, appending 4
        // bytes copies 2 and puts the terminator at out[7].
        const size_t room = limit - used;
        const size_t copied = length < room ? length : room;
        std::memcpy(out + used, text, copied);
        used += copied;
        out[used] = '\0';
    }
    void Append(const char *text) { Append(text, std::strlen(text)); }
    void Append(char c) { Append(&c, 1); }

  private:
    char *out;
    size_t limit;
    size_t used = 0;
    bool writable;
};

const size_t MAX_PRINTED_TEXT = 510;

// Length of a text, looking at no more than limit bytes.
size_t TextLength(const char *text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != '\0') ++length;
    return length;
}

} // namespace

void Table::QueryTable(const unsigned int *columnSubset, unsigned int numColumns, const FilterQuery *filters,
                       unsigned int numFilters, const unsigned int *rowIds, unsigned int numRowIds,
                       Table *result) const {
    // Clearing this table as its own result would delete the rows about to be read. For the same
    // reason a filter's value must not point at a cell owned by result.
    if (result == nullptr || result == this) return;
    result->Clear();
    List<unsigned int> resultColumns;
    // Out-of-range entries are dropped and the given order is kept: with three columns, the subset
    // 2, 7, 0 yields columns 2 and 0. If nothing remains, result stays without columns and rows.
    if (columnSubset != nullptr && numColumns > 0) {
        for (unsigned int i = 0; i < numColumns; ++i)
            if (columnSubset[i] < columns.Size()) resultColumns.Insert(columnSubset[i], _FILE_AND_LINE_);
    } else {
        for (unsigned int i = 0; i < columns.Size(); ++i) resultColumns.Insert(i, _FILE_AND_LINE_);
    }
    if (resultColumns.Size() == 0) return;
    for (unsigned int i = 0; i < resultColumns.Size(); ++i)
        result->AddColumn(columns[resultColumns[i]].name, columns[resultColumns[i]].type);

    // Each filter's column, resolved once; TABLE_NO_COLUMN marks an invalid one.
    List<unsigned int> filterColumns;
    if (filters == nullptr) numFilters = 0;
    for (unsigned int f = 0; f < numFilters; ++f) {
        // A name that is not found comes back as TABLE_NO_COLUMN, which the range check below also
        // catches. Indexes refer to this table's columns, not to the projected ones.
        unsigned int index = filters[f].column[0] != '\0' ? ColumnIndex(filters[f].column) : filters[f].columnIndex;
        if (index >= columns.Size()) index = TABLE_NO_COLUMN;
        filterColumns.Insert(index, _FILE_AND_LINE_);
    }

    auto offer = [&](unsigned int rowId, const Row *row) {
        for (unsigned int f = 0; f < numFilters; ++f) {
            const unsigned int column = filterColumns[f];
            const bool valid = column != TABLE_NO_COLUMN && column < row->cells.Size();
            const FilterOutcome outcome =
                Evaluate(valid ? row->cells[column] : nullptr, valid, valid ? columns[column].type : COLUMN_NUMERIC,
                         filters[f]);
            // Filters combine as a logical AND, and a skipped one does not reject the row. Without
            // filters every candidate passes.
            if (outcome == FILTER_FAILS) return;
        }
        // A row ID listed twice in rowIds is added once, because AddRowColumns refuses an existing
        // ID. The result keeps its rows in ID order whatever order they are offered in.
        result->AddRowColumns(rowId, row, resultColumns);
    };

    // A null or zero-length list means all rows, not none.
    if (rowIds != nullptr && numRowIds > 0) {
        for (unsigned int i = 0; i < numRowIds; ++i) {
            const Row *row = GetRowByID(rowIds[i]);
            if (row != nullptr) offer(rowIds[i], row);
        }
        return;
    }
    for (TableRowPage *leaf = GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i) offer(leaf->keys[i], leaf->data[i]);
}

void Table::SortTable(const SortQuery *keys, unsigned int numKeys, Row **out) const {
    if (out == nullptr) return;
    // Filling out in ID order first is what gives ties their ID order, and it is already the final
    // answer when no key is usable.
    unsigned int written = 0;
    for (TableRowPage *leaf = GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i) out[written++] = leaf->data[i];

    // Blocks and pointers have no meaningful order: their keys are ignored.
    List<UsableKey> usable;
    for (unsigned int k = 0; keys != nullptr && k < numKeys; ++k) {
        const unsigned int column = keys[k].columnIndex;
        if (column >= columns.Size()) continue;
        const ColumnType type = columns[column].type;
        if (type != COLUMN_NUMERIC && type != COLUMN_STRING) continue;
        usable.Insert(UsableKey{column, type == COLUMN_NUMERIC, keys[k].order == SORT_DESCENDING}, _FILE_AND_LINE_);
    }
    if (usable.Size() == 0) return;
    std::stable_sort(out, out + written, RowOrder(usable.begin(), usable.Size()));
}

void Table::PrintColumnHeaders(char *out, int capacity, char delimiter) const {
    if (out == nullptr || capacity <= 0) return;
    BoundedText text(out, capacity);
    for (unsigned int i = 0; i < columns.Size(); ++i) {
        if (i > 0) {
            if (!text.Fits(1)) return;
            text.Append(delimiter);
        }
        const size_t length = std::strlen(columns[i].name);
        // Names are written whole or not at all, but the delimiter before a name that does not fit
        // stays. With capacity 7, the columns id and name print as "id,".
        if (!text.Fits(length)) return;
        text.Append(columns[i].name, length);
    }
}

void Table::PrintRow(char *out, int capacity, char delimiter, bool markBinary, const Row *row) const {
    if (out == nullptr || capacity <= 0) return;
    BoundedText text(out, capacity);
    if (row == nullptr || row->cells.Size() != columns.Size()) {
        text.Append("Cell width does not match column width.\n");
        return;
    }
    // Large enough for any double: the longest "%f" result is a sign, 309 digits, a point and 6
    // decimals.
    char number[512];
    for (unsigned int i = 0; i < columns.Size(); ++i) {
        const Cell *cell = row->cells[i];
        if (!cell->empty) {
            switch (columns[i].type) {
            case COLUMN_NUMERIC:
                std::snprintf(number, sizeof(number), "%f", cell->number);
                text.Append(number);
                break;
            case COLUMN_STRING:
                if (cell->bytes != nullptr) text.Append(cell->bytes, TextLength(cell->bytes, MAX_PRINTED_TEXT));
                break;
            case COLUMN_POINTER:
                std::snprintf(number, sizeof(number), "%p", cell->pointer);
                text.Append(number);
                break;
            case COLUMN_BINARY:
            default:
                if (markBinary) text.Append(delimiter);
                break;
            }
        }
        // Written after empty cells too, so positions stay aligned: 1.5, an empty cell and "x"
        // print as "1.500000,,x" with a comma.
        if (i + 1 < columns.Size()) text.Append(delimiter);
    }
}

} // namespace DataStructures
