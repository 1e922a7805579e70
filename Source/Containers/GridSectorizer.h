// A uniform two-dimensional grid that sorts opaque pointers into cells by the
// rectangle they cover, so that the entries near a query rectangle are found
// without looking at all of them. An entry is listed in every cell its
// rectangle touches; positions outside the world fall into the border cells.
// The grid stores pointers only and never frees or inspects them.
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"

class KELVOR_API GridSectorizer {
  public:
    GridSectorizer() = default;
    ~GridSectorizer();
    GridSectorizer(const GridSectorizer &) = delete;
    GridSectorizer &operator=(const GridSectorizer &) = delete;

    // Lays out the world from (minX, minY) to (maxX, maxY) in cells no larger
    // than maxCellWidth by maxCellHeight, dropping any earlier layout and its
    // entries. A world of zero width or height has one cell across that
    // dimension. False, and no layout at all, when a bound or size is not a
    // finite number, a maximum is not positive, a maximum is below its
    // minimum, or the cells would be too many to count with an int or to
    // allocate.
    bool Init(const float maxCellWidth, const float maxCellHeight, const float minX, const float minY,
              const float maxX, const float maxY);

    // Adds entry to every cell that the rectangle covers (nothing without a layout).
    void AddEntry(void *entry, const float minX, const float minY, const float maxX, const float maxY);

    // Fills intersectionList with the entries of the cells the rectangle
    // covers, columns in ascending order and rows within each column, once per
    // cell that holds them. Without a layout the list ends up empty.
    void GetEntries(DataStructures::List<void *> &intersectionList, const float minX, const float minY,
                    const float maxX, const float maxY);

    // Whether a move from the origin to the destination ends in another cell.
    // A NaN coordinate counts as a crossing; without a layout nothing is crossed.
    bool PositionCrossesCells(const float originX, const float originY, const float destinationX,
                              const float destinationY) const;

    // The column (row) of a coordinate, truncated toward zero; the clamped
    // forms limit it to the grid. Results are saturated to the int range and
    // a NaN coordinate gives 0.
    int WorldToCellX(const float input) const;
    int WorldToCellY(const float input) const;
    int WorldToCellXOffsetAndClamped(const float input) const;
    int WorldToCellYOffsetAndClamped(const float input) const;

    // Empties every cell, keeping the layout.
    void Clear();

    int GetCellWidthCount() const { return gridCellWidthCount; }
    int GetCellHeightCount() const { return gridCellHeightCount; }
    float GetCellWidth() const { return cellWidth; }
    float GetCellHeight() const { return cellHeight; }

  private:
    void FreeGrid();

    float cornerX = 0.0f, cornerY = 0.0f;
    float cellWidth = 0.0f, cellHeight = 0.0f;
    float invCellWidth = 0.0f, invCellHeight = 0.0f;
    float gridWidth = 0.0f, gridHeight = 0.0f;
    int gridCellWidthCount = 0, gridCellHeightCount = 0;

    // Column x, row y is element x + y * gridCellWidthCount; null without a layout.
    DataStructures::List<void *> *grid = nullptr;
};
