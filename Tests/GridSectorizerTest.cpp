// GridSectorizer: layouts, which cells an entry lands in, what a query
// returns and in which order, and moves that cross cells.
#include "GridSectorizer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// NaN and infinity exercise the conversion from float to cell index, where C++ leaves the result
// undefined for a value an int cannot hold.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// Carries the arguments of Init in parameter order. With init false the other fields are ignored
// and the grid stays as constructed.
struct Layout {
    bool init; // false: the grid is never laid out
    float maxCellWidth, maxCellHeight, minX, minY, maxX, maxY;
};
// 100 / 30 is 3.33, rounded up to 4 columns, and 100 / 4 gives 25, which stays under the maximum
// of 30. Cells therefore start at 0, 25, 50 and 75.
const Layout WORLD = {true, 30, 30, 0, 0, 100, 100}; // 4 x 4 cells of 25

// Both ends are inclusive, so a rectangle whose minimum equals its maximum is a point and still
// lands in a cell. The corners are passed on as written, even when reversed.
struct Rect {
    float minX, minY, maxX, maxY;
};

// id 0 clears the grid instead of adding.
struct Add {
    // Keep ids different from 99, which the test plants in the result list as stale content.
    int id;
    Rect rect;
};

struct Case {
    const char *name;
    Layout layout;
    // The result Init must return; it is not compared when layout.init is false.
    bool laidOut;
    int columns, rows;
    float cellWidth, cellHeight;
    // Applied in order, so a clearing step affects just the entries added before it.
    std::vector<Add> adds;
    Rect query;
    // An entry appears once for each cell it shares with the query, so duplicates are part of the
    // expectation.
    std::vector<int> expected; // entry ids in the order returned
};

// Makes a distinct pointer value out of a small number. It points at no object, so it may be
// stored and compared but not dereferenced.
void *Entry(int id) { return reinterpret_cast<void *>(static_cast<intptr_t>(id)); }

// Reaches past each world that gets laid out, so clamping turns it into the full range of cells.
// Divided by a cell size of 25 the bounds are 40 million, which still fits an int.
const Rect EVERYWHERE = {-1e9f, -1e9f, 1e9f, 1e9f};

// Each row builds a fresh grid, lays it out, adds entries and runs one query. For example, x from
// 20 to 30 covers columns 20 / 25 = 0 and 30 / 25 = 1, so that entry comes back twice. A world of
// zero width or height keeps the maximum cell size in that direction and gets one cell there.
TEST(GridSectorizer, LayoutsEntriesAndQueries) {
    const Case cases[] = {
        {"a world 100 wide with cells of at most 30 has 4 columns of 25", WORLD, true, 4, 4, 25, 25,
         {{1, {10, 10, 10, 10}}}, {0, 0, 24, 24}, {1}},
        {"left of the world lands in column 0 only", WORLD, true, 4, 4, 25, 25,
         {{1, {-50, 10, -20, 20}}}, {0, 0, 100, 24}, {1}},
        {"wider than the world lands in every column of its rows", WORLD, true, 4, 4, 25, 25,
         {{1, {-1000, 30, 1000, 30}}}, EVERYWHERE, {1, 1, 1, 1}},
        {"rows not covered are not returned", WORLD, true, 4, 4, 25, 25,
         {{1, {-1000, 30, 1000, 30}}}, {0, 0, 100, 10}, {}},
        {"an entry covering two cells is returned twice", WORLD, true, 4, 4, 25, 25,
         {{1, {20, 10, 30, 10}}}, EVERYWHERE, {1, 1}},
        {"columns ascending, rows within a column, cell order within a cell", WORLD, true, 4, 4, 25, 25,
         {{1, {30, 5, 30, 5}}, {2, {5, 30, 5, 30}}, {3, {5, 5, 5, 5}}, {4, {6, 6, 6, 6}}}, EVERYWHERE,
         {3, 4, 2, 1}},
        {"a query outside the world reads the border cells", WORLD, true, 4, 4, 25, 25,
         {{1, {99, 99, 99, 99}}, {2, {1, 1, 1, 1}}}, {500, 500, 600, 600}, {1}},
        {"the same pointer may be added twice to a cell", WORLD, true, 4, 4, 25, 25,
         {{1, {1, 1, 1, 1}}, {1, {2, 2, 2, 2}}}, {0, 0, 1, 1}, {1, 1}},
        {"a reversed rectangle covers nothing", WORLD, true, 4, 4, 25, 25,
         {{1, {60, 60, 10, 10}}}, EVERYWHERE, {}},
        {"NaN coordinates land in the first cell", WORLD, true, 4, 4, 25, 25,
         {{1, {NaN, NaN, NaN, NaN}}}, {0, 0, 1, 1}, {1}},
        {"coordinates beyond the int range land in the border cells", WORLD, true, 4, 4, 25, 25,
         {{1, {1e30f, -1e30f, 3e38f, -Inf}}, {2, {-Inf, Inf, -Inf, Inf}}}, {99, 0, 99, 0}, {1}},
        {"Clear empties the cells and keeps the layout", WORLD, true, 4, 4, 25, 25,
         {{1, {5, 5, 5, 5}}, {0, {}}, {2, {5, 5, 5, 5}}}, EVERYWHERE, {2}},
        {"the corner is subtracted", {true, 30, 30, 10, 10, 110, 110}, true, 4, 4, 25, 25,
         {{1, {30, 30, 30, 30}}}, {10, 10, 34, 34}, {1}},
        {"cells of exactly the world size", {true, 100, 50, 0, 0, 100, 100}, true, 1, 2, 100, 50,
         {{1, {50, 55, 50, 55}}}, {0, 60, 0, 60}, {1}},
        {"a world of zero width has one column", {true, 30, 30, 5, 0, 5, 100}, true, 1, 4, 30, 25,
         {{1, {5, 40, 5, 40}}}, {0, 30, 10, 40}, {1}},
        {"a world of no size has one cell", {true, 30, 30, 5, 5, 5, 5}, true, 1, 1, 30, 30,
         {{1, {-7, 3, 900, 9}}}, EVERYWHERE, {1}},
        {"a NaN cell size is refused", {true, NaN, 30, 0, 0, 100, 100}, false, 0, 0, 0, 0,
         {{1, {5, 5, 5, 5}}}, EVERYWHERE, {}},
        {"a NaN bound is refused", {true, 30, 30, 0, NaN, 100, 100}, false, 0, 0, 0, 0,
         {{1, {5, 5, 5, 5}}}, EVERYWHERE, {}},
        {"an infinite world is refused", {true, 30, 30, 0, 0, Inf, 100}, false, 0, 0, 0, 0,
         {{1, {5, 5, 5, 5}}}, EVERYWHERE, {}},
        {"a zero cell size is refused", {true, 0, 30, 0, 0, 100, 100}, false, 0, 0, 0, 0,
         {{1, {5, 5, 5, 5}}}, EVERYWHERE, {}},
        {"a maximum below its minimum is refused", {true, 30, 30, 100, 0, 0, 100}, false, 0, 0, 0, 0,
         {{1, {5, 5, 5, 5}}}, EVERYWHERE, {}},
        {"more cells than an int counts are refused", {true, 1e-30f, 1e-30f, 0, 0, 1e30f, 1e30f}, false, 0, 0, 0,
         0, {{1, {5, 5, 5, 5}}}, EVERYWHERE, {}},
        {"a grid never laid out holds nothing", {false, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0, 0,
         {{1, {5, 5, 5, 5}}, {0, {}}}, EVERYWHERE, {}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GridSectorizer grid;
        if (c.layout.init) {
            EXPECT_EQ(grid.Init(c.layout.maxCellWidth, c.layout.maxCellHeight, c.layout.minX, c.layout.minY,
                                c.layout.maxX, c.layout.maxY),
                      c.laidOut);
        }
        // A refused or missing layout must read as 0 columns and rows with cells of size 0, not as
        // leftovers of the rejected arguments.
        EXPECT_EQ(grid.GetCellWidthCount(), c.columns);
        EXPECT_EQ(grid.GetCellHeightCount(), c.rows);
        EXPECT_FLOAT_EQ(grid.GetCellWidth(), c.cellWidth);
        EXPECT_FLOAT_EQ(grid.GetCellHeight(), c.cellHeight);
        // Runs for grids without a layout too: adding and clearing must then be harmless and store
        // nothing.
        for (const Add &add : c.adds) {
            if (add.id == 0)
                grid.Clear();
            else
                grid.AddEntry(Entry(add.id), add.rect.minX, add.rect.minY, add.rect.maxX, add.rect.maxY);
        }
        DataStructures::List<void *> found;
        // If GetEntries appended instead of replacing, 99 would lead the ids and even the rows
        // expecting an empty result would fail.
        found.Insert(Entry(99), _FILE_AND_LINE_); // stale content must go
        grid.GetEntries(found, c.query.minX, c.query.minY, c.query.maxX, c.query.maxY);
        std::vector<int> ids;
        for (unsigned int i = 0; i < found.Size(); ++i)
            ids.push_back(static_cast<int>(reinterpret_cast<intptr_t>(found[i])));
        // Comparing whole vectors checks the order and the number of repeats along with the ids.
        EXPECT_EQ(ids, c.expected);
    }
}

// The expected answers rule out comparing truncated indices. From -1 to 1 both quotients truncate
// to 0, yet the world's edge is crossed; 1e30 and 2e30 would both saturate to the same int, yet
// they count as apart; and a NaN differs even from itself. In the offset world, 24 and 26 give 14
// / 25 and 16 / 25, the same cell, although they lie on two sides of 25.
TEST(GridSectorizer, PositionCrossesCellsComparesWholeCells) {
    struct Move {
        const char *name;
        Layout layout;
        float fromX, fromY, toX, toY;
        bool crosses;
    } moves[] = {
        {"inside one cell", WORLD, 1, 0, 2, 0, false},
        {"not moving", WORLD, 1, 1, 1, 1, false},
        {"across a column boundary", WORLD, 24, 0, 26, 0, true},
        {"across a row boundary", WORLD, 0, 24, 0, 26, true},
        {"across the world's edge", WORLD, -1, 5, 1, 5, true},
        {"from a NaN", WORLD, NaN, 0, NaN, 0, true},
        {"far outside, apart", WORLD, 1e30f, 0, 2e30f, 0, true},
        {"inside one cell of an offset world", {true, 30, 30, 10, 10, 110, 110}, 24, 20, 26, 20, false},
        {"never laid out", {false, 0, 0, 0, 0, 0, 0}, 1, 1, 300, 300, false},
    };
    for (const Move &m : moves) {
        GridSectorizer grid;
        // Without a layout there are no cells to cross, so even a move from 1 to 300 must report
        // false.
        if (m.layout.init)
            grid.Init(m.layout.maxCellWidth, m.layout.maxCellHeight, m.layout.minX, m.layout.minY, m.layout.maxX,
                      m.layout.maxY);
        EXPECT_EQ(grid.PositionCrossesCells(m.fromX, m.fromY, m.toX, m.toY), m.crosses) << m.name;
    }
}

// Covers the plain index functions, which may return cells outside the grid, and the clamped ones,
// which stay within 0 to 3 here.
TEST(GridSectorizer, CellIndicesTruncateSaturateAndClamp) {
    GridSectorizer grid;
    EXPECT_EQ(grid.WorldToCellX(5), 0) << "no layout";
    EXPECT_EQ(grid.WorldToCellXOffsetAndClamped(500), 0);
    ASSERT_TRUE(grid.Init(30, 30, 0, 0, 100, 100));
    // 60 / 25 is 2.4, which truncates to 2.
    EXPECT_EQ(grid.WorldToCellX(60), 2);
    EXPECT_EQ(grid.WorldToCellY(-30), -1);
    // -10 / 25 is -0.4, which becomes 0, where rounding down would give -1. A plain index of 0
    // thus does not prove that the position is inside the world.
    EXPECT_EQ(grid.WorldToCellX(-10), 0) << "truncated toward zero";
    EXPECT_EQ(grid.WorldToCellX(NaN), 0);
    // The quotient is far beyond the int range, so it has to be saturated before the conversion.
    EXPECT_EQ(grid.WorldToCellX(1e30f), INT_MAX);
    EXPECT_EQ(grid.WorldToCellY(-Inf), INT_MIN);
    EXPECT_EQ(grid.WorldToCellXOffsetAndClamped(1e30f), 3);
    EXPECT_EQ(grid.WorldToCellYOffsetAndClamped(-30), 0);
    // 99.9 / 25 is 3.996, still the last row.
    EXPECT_EQ(grid.WorldToCellYOffsetAndClamped(99.9f), 3);
    // Laying out again starts over.
    grid.AddEntry(Entry(1), 0, 0, 100, 100);
    // The entry covered all 16 old cells, so the empty result below shows that none of them
    // survived the second Init.
    ASSERT_TRUE(grid.Init(50, 50, 0, 0, 100, 100));
    DataStructures::List<void *> found;
    grid.GetEntries(found, 0, 0, 100, 100);
    EXPECT_EQ(found.Size(), 0u);
    EXPECT_EQ(grid.GetCellWidthCount(), 2);
}

} // namespace
