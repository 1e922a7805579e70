#include "GridSectorizer.h"

#include <climits>
#include <cmath>

namespace {

// The integer part of a float, saturated to the int range; NaN gives 0.
int TruncateSaturated(float value) {
    if (!(value == value)) return 0;
    if (value >= 2147483648.0f) return INT_MAX;
    if (value <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(value);
}

int Clamp(int value, int count) {
    if (value < 0 || count <= 0) return 0;
    if (value >= count) return count - 1;
    return value;
}

// Cells across one dimension of extent size with cells of at most maxCell;
// 0 when they cannot be counted with an int.
int CellCount(float size, float maxCell) {
    if (size == 0.0f) return 1;
    const float cells = std::ceil(size / maxCell);
    if (!(cells >= 1.0f) || cells >= 2147483648.0f) return 0;
    return static_cast<int>(cells);
}

bool Finite(float value) { return std::isfinite(value); }

} // namespace

GridSectorizer::~GridSectorizer() { FreeGrid(); }

void GridSectorizer::FreeGrid() {
    Kelvor::KelDeleteArray(grid, _FILE_AND_LINE_);
    grid = nullptr;
    gridCellWidthCount = gridCellHeightCount = 0;
}

bool GridSectorizer::Init(const float maxCellWidth, const float maxCellHeight, const float minX, const float minY,
                          const float maxX, const float maxY) {
    FreeGrid();
    cornerX = cornerY = cellWidth = cellHeight = invCellWidth = invCellHeight = gridWidth = gridHeight = 0.0f;
    if (!Finite(maxCellWidth) || !Finite(maxCellHeight) || !Finite(minX) || !Finite(minY) || !Finite(maxX) ||
        !Finite(maxY))
        return false;
    if (!(maxCellWidth > 0.0f) || !(maxCellHeight > 0.0f) || maxX < minX || maxY < minY) return false;
    const float width = maxX - minX;
    const float height = maxY - minY;
    if (!Finite(width) || !Finite(height)) return false;

    const int columns = CellCount(width, maxCellWidth);
    const int rows = CellCount(height, maxCellHeight);
    if (columns == 0 || rows == 0 || columns > INT_MAX / rows) return false;

    grid = Kelvor::KelNewArray<DataStructures::List<void *>>(static_cast<size_t>(columns) * rows, _FILE_AND_LINE_);
    if (grid == nullptr) return false;

    cornerX = minX;
    cornerY = minY;
    gridWidth = width;
    gridHeight = height;
    gridCellWidthCount = columns;
    gridCellHeightCount = rows;
    // A zero extent keeps one cell of the maximum size, so the reciprocals stay finite.
    cellWidth = width == 0.0f ? maxCellWidth : width / static_cast<float>(columns);
    cellHeight = height == 0.0f ? maxCellHeight : height / static_cast<float>(rows);
    invCellWidth = 1.0f / cellWidth;
    invCellHeight = 1.0f / cellHeight;
    return true;
}

void GridSectorizer::AddEntry(void *entry, const float minX, const float minY, const float maxX, const float maxY) {
    if (grid == nullptr) return;
    const int xStart = WorldToCellXOffsetAndClamped(minX);
    const int yStart = WorldToCellYOffsetAndClamped(minY);
    const int xEnd = WorldToCellXOffsetAndClamped(maxX);
    const int yEnd = WorldToCellYOffsetAndClamped(maxY);
    for (int x = xStart; x <= xEnd; ++x)
        for (int y = yStart; y <= yEnd; ++y) grid[x + y * gridCellWidthCount].Insert(entry, _FILE_AND_LINE_);
}

void GridSectorizer::GetEntries(DataStructures::List<void *> &intersectionList, const float minX, const float minY,
                                const float maxX, const float maxY) {
    intersectionList.Clear(true, _FILE_AND_LINE_);
    if (grid == nullptr) return;
    const int xStart = WorldToCellXOffsetAndClamped(minX);
    const int yStart = WorldToCellYOffsetAndClamped(minY);
    const int xEnd = WorldToCellXOffsetAndClamped(maxX);
    const int yEnd = WorldToCellYOffsetAndClamped(maxY);
    for (int x = xStart; x <= xEnd; ++x) {
        for (int y = yStart; y <= yEnd; ++y) {
            const DataStructures::List<void *> &cell = grid[x + y * gridCellWidthCount];
            for (unsigned int i = 0; i < cell.Size(); ++i) intersectionList.Insert(cell[i], _FILE_AND_LINE_);
        }
    }
}

bool GridSectorizer::PositionCrossesCells(const float originX, const float originY, const float destinationX,
                                          const float destinationY) const {
    if (grid == nullptr) return false;
    // Whole cell indices, compared as floats: no conversion can overflow and
    // a NaN compares unequal to everything.
    const float originColumn = std::floor((originX - cornerX) * invCellWidth);
    const float destinationColumn = std::floor((destinationX - cornerX) * invCellWidth);
    const float originRow = std::floor((originY - cornerY) * invCellHeight);
    const float destinationRow = std::floor((destinationY - cornerY) * invCellHeight);
    return !(originColumn == destinationColumn) || !(originRow == destinationRow);
}

int GridSectorizer::WorldToCellX(const float input) const { return TruncateSaturated((input - cornerX) * invCellWidth); }

int GridSectorizer::WorldToCellY(const float input) const {
    return TruncateSaturated((input - cornerY) * invCellHeight);
}

int GridSectorizer::WorldToCellXOffsetAndClamped(const float input) const {
    return Clamp(WorldToCellX(input), gridCellWidthCount);
}

int GridSectorizer::WorldToCellYOffsetAndClamped(const float input) const {
    return Clamp(WorldToCellY(input), gridCellHeightCount);
}

void GridSectorizer::Clear() {
    if (grid == nullptr) return;
    const int cells = gridCellWidthCount * gridCellHeightCount;
    for (int i = 0; i < cells; ++i) grid[i].Clear(true, _FILE_AND_LINE_);
}
