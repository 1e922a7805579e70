// Tables without a peer: columns and rows, queries, sorting, printing, the
// serialized forms with their limits (hostile input must fail cleanly and
// build nothing beyond its budget), and the SQL argument parser.
#include "DS_Table.h"
#include "TableSerializer.h"
#include "VariadicSQLParser.h"

#include "BitStream.h"
#include "StringCompressor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace DataStructures;
using Kelvor::BitStream;
using Kelvor::TableSerializer;

namespace {

// Walks the linked leaf pages of the row tree, which hold the IDs in ascending order. The result
// is sorted by ID however the rows were inserted, so expected lists are written in that order.
std::vector<unsigned int> RowIds(const Table &table) {
    std::vector<unsigned int> ids;
    for (TableRowPage *leaf = table.GetListHead(); leaf != nullptr; leaf = leaf->next)
        for (int i = 0; i < leaf->size; ++i) ids.push_back(leaf->keys[i]);
    return ids;
}

// Columns "score" (numeric), "name" (text), "blob" (binary), "ptr" (pointer).
// Row i has score scores[i] (empty when NAN), name names[i] (empty when null).
struct Fixture {
    Table table;
    // Each row's ID equals its position in scores, which lets the tests name rows by number. The
    // names list may be shorter than the scores, and the remaining name cells stay empty.
    Fixture(const std::vector<double> &scores, const std::vector<const char *> &names) {
        table.AddColumn("score", COLUMN_NUMERIC);
        table.AddColumn("name", COLUMN_STRING);
        table.AddColumn("blob", COLUMN_BINARY);
        table.AddColumn("ptr", COLUMN_POINTER);
        for (unsigned int i = 0; i < scores.size(); ++i) {
            Row *row = table.AddRow(i);
            if (!std::isnan(scores[i])) row->cells[0]->Set(scores[i]);
            if (i < names.size() && names[i] != nullptr) row->cells[1]->Set(names[i]);
            // The zero in the middle means that a block treated as a terminated string would lose
            // its last byte. The first byte differs from row to row, so exactly one row matches a
            // given block.
            const char block[3] = {static_cast<char>(i), 0, static_cast<char>(0xFF)};
            row->cells[2]->Set(block, 3);
            // These addresses are never dereferenced. They only have to grow with the row number,
            // so that ordering filters on pointers have a known result.
            row->cells[3]->SetPtr(reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + i)));
        }
    }
};

// NaN marks a score cell to be left unset. It does not compare equal to itself, so the fixture has
// to detect it with isnan rather than ==.
const double EMPTY = std::nan("");

TEST(Table, ColumnsAndRows) {
    Table table;
    // A column without a name is refused and takes up no index, so the first valid column below
    // still gets 0.
    EXPECT_EQ(table.AddColumn("", COLUMN_NUMERIC), TABLE_NO_COLUMN);
    EXPECT_EQ(table.AddColumn(nullptr, COLUMN_NUMERIC), TABLE_NO_COLUMN);
    EXPECT_EQ(table.AddColumn("a", COLUMN_NUMERIC), 0u);
    ASSERT_NE(table.AddRow(5), nullptr);
    // A row ID can be used once: the second attempt returns null instead of the existing row.
    EXPECT_EQ(table.AddRow(5), nullptr);
    table.GetRowByID(5)->cells[0]->Set(7);

    // A column added later gives each existing row an empty cell.
    EXPECT_EQ(table.AddColumn("b", COLUMN_STRING), 1u);
    ASSERT_EQ(table.GetRowByID(5)->cells.Size(), 2u);
    EXPECT_TRUE(table.GetRowByID(5)->cells[1]->empty);
    EXPECT_TRUE(table.UpdateCell(5, 1, "x"));
    // A missing row and a missing column are both reported as false, and neither is created by the
    // update.
    EXPECT_FALSE(table.UpdateCell(6, 1, "x"));
    EXPECT_FALSE(table.UpdateCell(5, 2, "x"));

    // Removing column 0 moves "b" and its cells down to index 0, so column indices held from
    // before are stale. The second call is out of range and must leave the remaining column alone.
    table.RemoveColumn(0);
    table.RemoveColumn(9);
    ASSERT_EQ(table.GetColumnCount(), 1u);
    EXPECT_STREQ(table.ColumnName(0), "b");
    EXPECT_EQ(table.ColumnIndex("a"), TABLE_NO_COLUMN);
    EXPECT_STREQ(table.GetRowByID(5)->cells[0]->bytes, "x");
    // An index without a column also yields COLUMN_NUMERIC, so the type alone does not tell a
    // caller whether the column exists.
    EXPECT_EQ(table.GetColumnType(7), COLUMN_NUMERIC);

    // Assignment copies columns and rows, the texts included.
    Table copy;
    copy = table;
    // Clearing the source before reading the copy shows that the copy has its own rows and text,
    // not pointers into the source. Clear drops the columns along with the rows.
    table.Clear();
    ASSERT_EQ(copy.GetRowCount(), 1u);
    EXPECT_STREQ(copy.GetRowByID(5)->cells[0]->bytes, "x");
    EXPECT_EQ(table.GetColumnCount(), 0u);
}

TEST(Table, AvailableRowId) {
    // The result is the first gap above the lowest ID in use, not the smallest free number: 5 and
    // 6 give 7 although 0 is free. An empty table gives 0. Insertion order has no influence, since
    // 3 followed by 1 gives 2.
    const struct {
        std::vector<unsigned int> ids;
        unsigned int expected;
    } cases[] = {
        {{}, 0}, {{0, 1, 3}, 2}, {{5, 6}, 7}, {{0}, 1}, {{3, 1}, 2}, {{7, 8, 9, 10, 12}, 11},
    };
    for (const auto &c : cases) {
        Table table;
        table.AddColumn("a", COLUMN_NUMERIC);
        for (unsigned int id : c.ids) table.AddRow(id);
        EXPECT_EQ(table.GetAvailableRowId(), c.expected) << c.ids.size() << " rows";
    }
}

TEST(Table, RowByIndexCountsAcrossLeaves) {
    Table table;
    table.AddColumn("a", COLUMN_NUMERIC);
    // Descending inserts leave the tree's leaves unevenly filled.
    for (unsigned int i = 40; i-- > 0;) table.AddRow(i * 3);
    // The row at index i has the ID 3 * i, so index and ID cannot be mistaken for each other:
    // index 20 must report 60.
    unsigned int id = 0;
    ASSERT_NE(table.GetRowByIndex(20, &id), nullptr);
    EXPECT_EQ(id, 60u);
    for (unsigned int i = 0; i < 40; ++i) {
        // Looking a row up by index and by ID must lead to the same Row object, not merely to
        // equal contents.
        ASSERT_EQ(table.GetRowByIndex(i, &id), table.GetRowByID(i * 3));
        EXPECT_EQ(id, i * 3);
    }
    // Forty rows end at index 39, so 40 is the first index out of range and gives null.
    EXPECT_EQ(table.GetRowByIndex(40, &id), nullptr);
    EXPECT_TRUE(table.UpdateCellByIndex(39, 0, 4));
    int value = 0;
    EXPECT_TRUE(table.GetCellValueByIndex(39, 0, &value));
    EXPECT_EQ(value, 4);
    EXPECT_FALSE(table.GetCellValueByIndex(40, 0, &value));
}

TEST(Table, Filters) {
    // Rows 0..4: scores 5, 15, empty, 20, 12; names "a", null, "c", "d", empty.
    Fixture f({5, 15, EMPTY, 20, 12}, {"a", nullptr, "c", "d", nullptr});
    f.table.GetRowByID(1)->cells[1]->Set(static_cast<const char *>(nullptr)); // a text cell without text
    // The block equals row 3's and the pointer equals row 2's, so an equality or ordering filter
    // splits the rows at a known place. The short block is the first two bytes of row 3's and
    // differs from it only in length.
    Cell ten, c, blob, shortBlob, pointer;
    ten.Set(10);
    c.Set("c");
    const char block[3] = {3, 0, static_cast<char>(0xFF)};
    blob.Set(block, 3);
    shortBlob.Set(block, 2);
    pointer.SetPtr(reinterpret_cast<void *>(static_cast<uintptr_t>(0x1002)));

    // A row must pass every filter in its list. A comparison rejects an empty cell, which is why
    // row 2 is missing from the score results and row 4 from the text ones. A filter without a
    // value lets the non-empty cells through. The u suffix on the column numbers matters for 0: a
    // plain 0 would also convert to a null column name and make the constructor call ambiguous.
    const struct {
        const char *what;
        std::vector<FilterQuery> filters;
        std::vector<unsigned int> expected;
    } cases[] = {
        {"greater on numbers and not empty on text", {FilterQuery(0u, &ten, FILTER_GREATER), FilterQuery(1u, nullptr, FILTER_NOT_EMPTY)}, {1, 3}},
        {"by column name", {FilterQuery("score", &ten, FILTER_LESS_OR_EQUAL)}, {0}},
        {"empty cells", {FilterQuery(0u, nullptr, FILTER_IS_EMPTY)}, {2}},
        {"an unknown column only passes is-empty", {FilterQuery(9u, &ten, FILTER_IS_EMPTY)}, {0, 1, 2, 3, 4}},
        {"an unknown column fails the rest", {FilterQuery("nope", &ten, FILTER_NOT_EMPTY)}, {}},
        {"text order; a missing text skips the filter", {FilterQuery(1u, &c, FILTER_GREATER_OR_EQUAL)}, {1, 2, 3}},
        {"text inequality", {FilterQuery(1u, &c, FILTER_NOT_EQUAL)}, {0, 1, 3}},
        {"blocks equal", {FilterQuery(2u, &blob, FILTER_EQUAL)}, {3}},
        {"blocks of another length differ", {FilterQuery(2u, &shortBlob, FILTER_NOT_EQUAL)}, {0, 1, 2, 3, 4}},
        {"blocks have no order", {FilterQuery(2u, &blob, FILTER_LESS)}, {0, 1, 2, 3, 4}},
        {"pointers", {FilterQuery(3u, &pointer, FILTER_GREATER)}, {3, 4}},
        {"no value to compare with", {FilterQuery(0u, nullptr, FILTER_EQUAL)}, {0, 1, 3, 4}},
    };
    for (const auto &test : cases) {
        Table result;
        // A null column list and a null row list, each with a count of 0, select the whole table.
        f.table.QueryTable(nullptr, 0, test.filters.data(), static_cast<unsigned int>(test.filters.size()), nullptr,
                           0, &result);
        EXPECT_EQ(RowIds(result), test.expected) << test.what;
        EXPECT_EQ(result.GetColumnCount(), 4u) << test.what;
    }

    // A column subset (out-of-range indices skipped) and candidate rows in
    // the order given; the copies keep their IDs and values.
    const unsigned int subset[] = {1, 7, 0};
    // Row 9 does not exist and is passed over. Rows 4, 1 and 3 have scores 12, 15 and 20, all
    // above 10. Row 0 is not a candidate and is never considered.
    const unsigned int candidates[] = {4, 9, 1, 3};
    const FilterQuery greater(0u, &ten, FILTER_GREATER);
    Table result;
    f.table.QueryTable(subset, 3, &greater, 1, candidates, 4, &result);
    ASSERT_EQ(result.GetColumnCount(), 2u);
    EXPECT_STREQ(result.ColumnName(0), "name");
    EXPECT_EQ(result.GetColumnType(1), COLUMN_NUMERIC);
    EXPECT_EQ(RowIds(result), (std::vector<unsigned int>{1, 3, 4}));
    EXPECT_EQ(result.GetRowByID(3)->cells[1]->number, 20);
    EXPECT_STREQ(result.GetRowByID(3)->cells[0]->bytes, "d");
}

// SortTable fills a buffer of row pointers that the caller must size to the row count. Each
// pointer is turned back into an ID by comparing it with the rows 0 to n - 1, which works because
// Fixture numbers its rows that way. A slot left null adds no ID and a repeated row shows up
// twice, so a sort that lost a row would not match the expected list.
std::vector<unsigned int> SortedIds(const Fixture &f, const std::vector<SortQuery> &keys) {
    std::vector<Row *> out(f.table.GetRowCount());
    f.table.SortTable(keys.data(), static_cast<unsigned int>(keys.size()), out.data());
    std::vector<unsigned int> ids;
    for (Row *row : out)
        for (unsigned int id = 0; id < f.table.GetRowCount(); ++id)
            if (f.table.GetRowByID(id) == row) ids.push_back(id);
    return ids;
}

TEST(Table, SortKeepsEveryRow) {
    Fixture f({3, EMPTY, 7, 3, EMPTY, 7, 1}, {"b", "a", "a", "c", "b", "b", "z"});
    // Empty cells go last in both directions, and they tie with each other, so the next key still
    // orders them: in the two-key descending case row 4, "b", comes before row 1, "a". With text
    // first, rows 1 and 2 share "a" and row 2 leads, because row 1 has no score.
    const struct {
        const char *what;
        std::vector<SortQuery> keys;
        std::vector<unsigned int> expected;
    } cases[] = {
        {"descending, ties in ID order, empty cells last", {{0, SORT_DESCENDING}}, {2, 5, 0, 3, 6, 1, 4}},
        {"ascending, empty cells still last", {{0, SORT_ASCENDING}}, {6, 0, 3, 2, 5, 1, 4}},
        {"a second key breaks ties", {{0, SORT_DESCENDING}, {1, SORT_DESCENDING}}, {5, 2, 3, 0, 6, 4, 1}},
        {"text first", {{1, SORT_ASCENDING}, {0, SORT_ASCENDING}}, {2, 1, 0, 5, 4, 3, 6}},
        {"blocks, pointers and unknown columns are ignored", {{2, SORT_ASCENDING}, {3, SORT_DESCENDING}, {9, SORT_ASCENDING}}, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const auto &test : cases) EXPECT_EQ(SortedIds(f, test.keys), test.expected) << test.what;
}

TEST(Table, Printing) {
    Fixture f({2.5}, {"hello"});
    char out[64];
    f.table.PrintColumnHeaders(out, sizeof(out), ',');
    EXPECT_STREQ(out, "score,name,blob,ptr");
    // 11 characters: the delimiter after "name" fits, "blob" does not.
    f.table.PrintColumnHeaders(out, 12, ',');
    EXPECT_STREQ(out, "score,name,");
    // A size of 1 leaves room for the terminator alone, so the result is an empty string.
    f.table.PrintColumnHeaders(out, 1, ',');
    EXPECT_STREQ(out, "");

    // The block cell prints no content, so "hello" and the pointer are separated by two delimiters
    // around an empty field. With the flag set to true one more delimiter is written for the
    // block, giving three.
    f.table.PrintRow(out, sizeof(out), ';', false, f.table.GetRowByID(0));
    char pointer[32];
    // The text that %p produces depends on the platform's C library, so the expected text is made
    // with the same format instead of being written out.
    std::snprintf(pointer, sizeof(pointer), "%p", f.table.GetRowByID(0)->cells[3]->pointer);
    EXPECT_EQ(std::string(out), std::string("2.500000;hello;;") + pointer);
    f.table.PrintRow(out, sizeof(out), ';', true, f.table.GetRowByID(0));
    EXPECT_EQ(std::string(out), std::string("2.500000;hello;;;") + pointer);
    // Five characters and the terminator fill the buffer. A value that does not fit is cut in the
    // middle, not left out.
    f.table.PrintRow(out, 6, ';', false, f.table.GetRowByID(0));
    EXPECT_STREQ(out, "2.500");

    // This row has no cells while the table has four columns. PrintRow writes a message in place
    // of the row instead of reading cells that do not exist.
    Row narrow;
    f.table.PrintRow(out, sizeof(out), ';', false, &narrow);
    EXPECT_STREQ(out, "Cell width does not match column width.\n");
}

TEST(Table, CellCopiesAndBoundedReads) {
    Cell text;
    text.Set("sixteen letters!");
    Cell copy(text);
    // Changing the source after the copy shows that the two cells do not share their bytes.
    text.Set("other");
    EXPECT_STREQ(copy.bytes, "sixteen letters!");
    // For text, number holds the length with its terminator: 16 characters and 1.
    EXPECT_EQ(copy.number, 17);

    char small[8];
    // When the text does not fit, Get returns false but still leaves a terminated prefix: seven
    // characters and the terminator in eight bytes.
    EXPECT_FALSE(copy.Get(small, sizeof(small)));
    EXPECT_STREQ(small, "sixteen");
    char large[32];
    EXPECT_TRUE(copy.Get(large, sizeof(large)));
    EXPECT_STREQ(large, "sixteen letters!");

    // A block without a terminator taken into a text column is cut at its end.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    Cell block;
    block.Set(unterminated, 4);
    Cell asText;
    // Four bytes come in without a terminator, so the length passed in number has to bound the
    // copy, and the cell must add the terminator itself.
    asText.SetByType(block.number, block.bytes, nullptr, COLUMN_STRING);
    EXPECT_STREQ(asText.bytes, "abcd");
    EXPECT_STREQ(block.ToString(COLUMN_BINARY).C_String(), "<Binary>");
    asText.Clear();
    EXPECT_TRUE(asText.empty);
    EXPECT_STREQ(asText.ToString(COLUMN_STRING).C_String(), "");
}

// ---------------------------------------------------------------- serialization

Table RoundTrip(const Table &table) {
    BitStream stream;
    TableSerializer::SerializeTable(&table, &stream);
    Table copy;
    EXPECT_TRUE(TableSerializer::DeserializeTable(&stream, &copy));
    // No bits may be left over. A reader that stopped early or skipped a field could still build a
    // plausible table, and values sent after it in the same stream would then be misread.
    EXPECT_EQ(stream.GetNumberOfUnreadBits(), 0u);
    return copy;
}

TEST(TableSerializer, EveryCellTypeRoundTrips) {
    const std::string longText(65535, 'q');
    const std::string name40(40, 'n');
    Table table;
    table.AddColumn(name40.c_str(), COLUMN_NUMERIC);
    table.AddColumn("text", COLUMN_STRING);
    table.AddColumn("block", COLUMN_BINARY);
    table.AddColumn("pointer", COLUMN_POINTER);
    Row *full = table.AddRow(7);
    full->cells[0]->Set(-1.25e300);
    full->cells[1]->Set(longText.c_str());
    // The zeros at the start and end would be lost if the block's size were taken from a
    // terminator, so the stored length has to travel with the bytes.
    const char bytes[5] = {0, 1, 2, static_cast<char>(0xFE), 0};
    full->cells[2]->Set(bytes, 5);
    full->cells[3]->SetPtr(reinterpret_cast<void *>(static_cast<uintptr_t>(0xDEADBEEF)));
    // Row 3 is added after row 7 but comes first in the copy, because rows are kept by ID.
    Row *sparse = table.AddRow(3); // all empty but the text "" and an empty block
    sparse->cells[1]->Set("");
    sparse->cells[2]->Set(bytes, 0);

    const Table copy = RoundTrip(table);
    ASSERT_EQ(copy.GetColumnCount(), 4u);
    EXPECT_EQ(std::string(copy.ColumnName(0)), name40);
    EXPECT_EQ(copy.GetColumnType(3), COLUMN_POINTER);
    ASSERT_EQ(RowIds(copy), (std::vector<unsigned int>{3, 7}));
    const Row *row = copy.GetRowByID(7);
    // The comparison is exact, so the number has to arrive bit for bit and not by way of rounded
    // text.
    EXPECT_EQ(row->cells[0]->number, -1.25e300);
    EXPECT_EQ(std::string(row->cells[1]->bytes), longText);
    ASSERT_EQ(row->cells[2]->number, 5);
    EXPECT_EQ(std::memcmp(row->cells[2]->bytes, bytes, 5), 0);
    // A pointer crosses the stream as a plain number. The receiver gets the same value back, which
    // says nothing about whether the address means anything there.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(row->cells[3]->pointer), 0xDEADBEEFu);
    const Row *empty = copy.GetRowByID(3);
    EXPECT_TRUE(empty->cells[0]->empty);
    // An empty text must come back as a real string: a null pointer would not compare equal to "".
    EXPECT_STREQ(empty->cells[1]->bytes, "");
    // A block of length 0 is a value and stays distinct from a cell that was never set, so the
    // flag for an empty cell and the length must be kept apart.
    EXPECT_FALSE(empty->cells[2]->empty);
    EXPECT_EQ(empty->cells[2]->number, 0);
    EXPECT_TRUE(empty->cells[3]->empty);
}

TEST(TableSerializer, SkipListsLeaveColumnsOut) {
    Fixture f({1, 2}, {"a", "b"});
    List<int> skip;
    // Skipping columns 0 and 2 leaves "name" and "ptr", which are numbered afresh as 0 and 1 when
    // the columns are read back.
    skip.Insert(0, _FILE_AND_LINE_);
    skip.Insert(2, _FILE_AND_LINE_);
    BitStream stream;
    TableSerializer::SerializeColumns(&f.table, &stream, skip);
    Table columns;
    ASSERT_TRUE(TableSerializer::DeserializeColumns(&stream, &columns));
    ASSERT_EQ(columns.GetColumnCount(), 2u);
    EXPECT_STREQ(columns.ColumnName(0), "name");
    EXPECT_STREQ(columns.ColumnName(1), "ptr");

    // A row written with the writer's column indices: the reader must know them all.
    BitStream row;
    // The row carries cells for columns 1 and 3 under those original numbers, unlike the column
    // list above, which closes the gaps.
    TableSerializer::SerializeRow(f.table.GetRowByID(1), 1, f.table.GetColumns(), &row, skip);
    Table reader;
    reader.AddColumn("score", COLUMN_NUMERIC);
    reader.AddColumn("name", COLUMN_STRING);
    ASSERT_FALSE(TableSerializer::DeserializeRow(&row, &reader)); // column 3 is not known here
    // A row that fails part-way must not stay in the table with some of its cells filled.
    EXPECT_EQ(reader.GetRowCount(), 0u);
}

// A byte-exact image of a table message, for the hostile cases.
std::vector<unsigned char> TableMessage(unsigned int columns, unsigned int rows, unsigned int cellsPerRow = 0) {
    // The layout is the column count, a name and a type byte for each column, the row count, then
    // an ID and a cell count for each row. No cells are ever written, so a cellsPerRow above 0
    // announces data that is not there.
    BitStream stream;
    stream.Write(columns);
    for (unsigned int c = 0; c < columns; ++c) {
        Kelvor::StringCompressor::Instance()->EncodeString("c", 64, &stream);
        stream.Write(static_cast<unsigned char>(COLUMN_BINARY));
    }
    stream.Write(rows);
    for (unsigned int r = 0; r < rows; ++r) {
        stream.Write(r);
        stream.Write(cellsPerRow);
    }
    // The bytes are copied out because the stream and its buffer end with this function. A last
    // byte that is only partly used is included whole.
    return std::vector<unsigned char>(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed());
}

TEST(TableSerializer, HostileTablesFailBeforeBuilding) {
    // 10000 columns and 100000 rows claimed by a message of 60 kB: 10^9 cells.
    std::vector<unsigned char> huge = TableMessage(10000, 100000);
    // Cutting the message keeps its claimed counts while leaving out most of the rows they
    // announce.
    huge.resize(60000);
    Table table;
    EXPECT_FALSE(TableSerializer::DeserializeTable(huge.data(), static_cast<unsigned int>(huge.size()), &table));
    EXPECT_EQ(table.GetRowCount(), 0u);
    // The same shape within a budget the caller sets is read in full.
    std::vector<unsigned char> fits = TableMessage(3, 5);
    // The budget counts columns times rows, even though these rows hold no cells: 3 * 5 = 15
    // passes with a budget of 15 and fails with 14.
    EXPECT_TRUE(TableSerializer::DeserializeTable(fits.data(), static_cast<unsigned int>(fits.size()), &table, 15));
    EXPECT_EQ(table.GetRowCount(), 5u);
    EXPECT_FALSE(TableSerializer::DeserializeTable(fits.data(), static_cast<unsigned int>(fits.size()), &table, 14));

    // The first two cases each raise one count just above its limit and keep the other small, so
    // that the count itself is what gets refused. The third has acceptable counts, but its only
    // row claims about four billion cells.
    const struct {
        const char *what;
        std::vector<unsigned char> message;
    } cases[] = {
        {"too many columns", TableMessage(10001, 0)},
        {"too many rows", TableMessage(1, 100001)},
        {"more cells than the stream holds", TableMessage(1, 1, 0xFFFFFFFFu)},
    };
    for (const auto &c : cases) {
        // The cases are const and the reader is given a pointer to writable bytes, so each message
        // is copied first.
        std::vector<unsigned char> message = c.message;
        EXPECT_FALSE(TableSerializer::DeserializeTable(message.data(), static_cast<unsigned int>(message.size()), &table))
            << c.what;
    }

    // A block cell claiming more than is left, and one above the limit.
    for (unsigned int length : {100u, TableSerializer::MAX_BINARY_CELL_BYTES + 1}) {
        BitStream stream;
        // The false bit marks the cell as not empty, so the reader goes on to the length. Only
        // eight bytes follow it, fewer than either length claims.
        stream.Write(false);
        stream.Write(length);
        stream.WriteAlignedBytes(reinterpret_cast<const unsigned char *>("abcdefgh"), 8);
        Cell cell;
        EXPECT_FALSE(TableSerializer::DeserializeCell(&stream, &cell, COLUMN_BINARY)) << length;
        // The bytes stay null, which shows that a rejected length leaves no block behind in the
        // cell.
        EXPECT_EQ(cell.bytes, nullptr);
    }
}

TEST(TableSerializer, EveryTruncationFailsCleanly) {
    Fixture f({1.5, EMPTY, 3}, {"first", "second", nullptr});
    BitStream whole;
    TableSerializer::SerializeTable(&f.table, &whole);
    const unsigned int bits = whole.GetNumberOfBitsUsed();
    // The loop stops short of the full length, because the complete message is valid and would be
    // read successfully.
    for (unsigned int cut = 0; cut < bits; ++cut) {
        BitStream part(whole.GetData(), whole.GetNumberOfBytesUsed(), false);
        // The stream is first built from whole bytes, and this then limits what can be read to
        // exactly cut bits. That way a message can also end inside a byte or in the middle of a
        // field.
        part.SetWriteOffset(cut);
        Table table;
        ASSERT_FALSE(TableSerializer::DeserializeTable(&part, &table)) << "cut at bit " << cut;
    }
}

TEST(TableSerializer, FilterQueryLists) {
    Cell number, text;
    number.Set(42);
    text.Set("needle");
    // The three queries cover the different forms: a column given by index, a column given by
    // name, and a query without a value to compare with.
    FilterQuery queries[3] = {FilterQuery(2u, &number, FILTER_LESS), FilterQuery("name", &text, FILTER_EQUAL),
                              FilterQuery(1u, nullptr, FILTER_IS_EMPTY)};
    BitStream stream;
    TableSerializer::SerializeFilterQueryList(&stream, queries, 3, 3);
    const unsigned int bits = stream.GetNumberOfBitsUsed();

    FilterQuery *read = nullptr;
    unsigned int count = 0;
    // At most 10 queries are accepted, and room for 2 more is allocated behind those read. The
    // count reports only the 3 from the stream, so a caller that fills in the extra ones has to
    // keep track of them itself.
    ASSERT_TRUE(TableSerializer::DeserializeFilterQueryList(&stream, &read, &count, 10, 2));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(read[0].columnIndex, 2u);
    EXPECT_EQ(read[0].op, FILTER_LESS);
    EXPECT_EQ(read[0].value->number, 42);
    EXPECT_STREQ(read[1].column, "name");
    EXPECT_STREQ(read[1].value->bytes, "needle");
    EXPECT_EQ(read[1].value->number, 7); // the bytes' length
    // The query was written without a value but is read back with an empty cell, so the receiver
    // finds a cell object here and not a null pointer.
    EXPECT_TRUE(read[2].value->empty);
    EXPECT_EQ(read[3].value, nullptr); // the two extra queries have no cells
    // The list and the cells belong to the caller after a successful read and are released here,
    // using the count that came with them.
    TableSerializer::DeallocateQueryList(read, count);

    // The limit cuts the list; truncated lists fail with nothing allocated.
    stream.ResetReadPointer();
    // Reaching the limit is not a failure: the first query is returned and the other two are left
    // unread.
    ASSERT_TRUE(TableSerializer::DeserializeFilterQueryList(&stream, &read, &count, 1));
    EXPECT_EQ(count, 1u);
    TableSerializer::DeallocateQueryList(read, count);
    for (unsigned int cut = 0; cut < bits; ++cut) {
        BitStream part(stream.GetData(), stream.GetNumberOfBytesUsed(), false);
        part.SetWriteOffset(cut);
        EXPECT_FALSE(TableSerializer::DeserializeFilterQueryList(&part, &read, &count, 10)) << "cut at bit " << cut;
        // The pointer still held the address of the list just freed, so a failed read has to reset
        // it to null. Otherwise the deallocation that follows would free the old list again.
        EXPECT_EQ(read, nullptr);
        TableSerializer::DeallocateQueryList(read, count);
    }

    // No list: only the extra queries, or nothing at all.
    BitStream none;
    TableSerializer::SerializeFilterQueryList(&none, nullptr, 0, 0);
    ASSERT_TRUE(TableSerializer::DeserializeFilterQueryList(&none, &read, &count, 10));
    // With no extra queries requested either, no array is allocated at all, and a caller must
    // expect null together with a successful result.
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(count, 0u);
}

// ---------------------------------------------------------------- SQL arguments

struct Extracted {
    // One entry per argument, as hexadecimal bytes separated by spaces, so that a mismatch can be
    // read in the failure message.
    std::vector<std::string> hex;
    std::vector<int> lengths;
};

Extracted Extract(const char *format, ...) {
    List<Kelvor::VariadicSQLParser::IndexAndType> indices;
    // The format has to be parsed first: the types found here decide how each variadic argument is
    // read and how many there are. The arguments passed must match the letters, since reading one
    // as the wrong type is undefined behaviour.
    Kelvor::VariadicSQLParser::GetTypeMappingIndices(format, indices);
    char **blocks = nullptr;
    int *lengths = nullptr;
    va_list arguments;
    va_start(arguments, format);
    Kelvor::VariadicSQLParser::ExtractArguments(arguments, indices, &blocks, &lengths);
    va_end(arguments);
    Extracted result;
    for (unsigned int i = 0; i < indices.Size(); ++i) {
        // A text block holds its terminator beyond its length.
        const bool text = indices[i].mappingIndex == 2;
        result.hex.push_back(KelvorTest::Hex(blocks[i], static_cast<size_t>(lengths[i]) + (text ? 1 : 0)));
        result.lengths.push_back(lengths[i]);
    }
    // ExtractArguments allocates the blocks and the lengths. They are released only now, after
    // their contents have been copied into the result.
    Kelvor::VariadicSQLParser::FreeArguments(indices, blocks, lengths);
    return result;
}

TEST(VariadicSQLParser, ArgumentBytesForEachLetter) {
    // Integers are stored with the highest byte first, so 1 becomes 00 00 00 01. The text's length
    // is 2 and leaves out the terminator, although the block contains it.
    const Extracted pair = Extract("%i %s", 1, "ab");
    EXPECT_EQ(pair.hex, (std::vector<std::string>{"00 00 00 01", "61 62 00"}));
    EXPECT_EQ(pair.lengths, (std::vector<int>{4, 2}));

    // The letter a takes two arguments, a pointer and a length, so five letters use six arguments
    // here. A boolean becomes one byte holding 0 or 1, so 7 is stored as 01. The doubles are their
    // IEEE 754 bytes, highest first: -2.5 is -1.25 * 2, which gives c0 04 and then zeros.
    const Extracted all = Extract("x=%d b=%b f=%f g=%g a=%a", -2, 7, 1.0, -2.5, "\x01\x02\x03", 3);
    EXPECT_EQ(all.hex, (std::vector<std::string>{"ff ff ff fe", "01", "3f f0 00 00 00 00 00 00",
                                                   "c0 04 00 00 00 00 00 00", "01 02 03"}));
    EXPECT_EQ(all.lengths, (std::vector<int>{4, 1, 8, 8, 3}));
    EXPECT_EQ(Extract("%b", 0).hex, std::vector<std::string>{"00"});

    // "%%" is a percent sign: the letter after it takes no argument.
    const Extracted escaped = Extract("100%% sure, %%s %s", "t");
    EXPECT_EQ(escaped.hex, std::vector<std::string>{"74 00"});
    // An unknown letter and a percent sign at the very end of the format both take no argument, so
    // calling this with none is correct.
    EXPECT_TRUE(Extract("%x %").hex.empty());
}

TEST(VariadicSQLParser, TypeMappings) {
    List<Kelvor::VariadicSQLParser::IndexAndType> indices;
    Kelvor::VariadicSQLParser::GetTypeMappingIndices("a %%i %a, %g", indices);
    ASSERT_EQ(indices.Size(), 2u);
    // The position is that of the percent sign, not the letter: in "a %%i %a, %g" the escaped pair
    // takes 2 and 3, and the two arguments start at 6 and 10.
    EXPECT_EQ(indices[0].position, 6u);
    EXPECT_STREQ(Kelvor::VariadicSQLParser::GetTypeMappingAtIndex(static_cast<int>(indices[0].mappingIndex)), "bytea");
    EXPECT_EQ(indices[1].position, 10u);
    EXPECT_STREQ(Kelvor::VariadicSQLParser::GetTypeMappingAtIndex(static_cast<int>(indices[1].mappingIndex)),
                 "double precision");
    // An index without a mapping gives null, so the result has to be checked before it is used as
    // text.
    EXPECT_EQ(Kelvor::VariadicSQLParser::GetTypeMappingAtIndex(7), nullptr);
}

} // namespace
