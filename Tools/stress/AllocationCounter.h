// Counts the library's heap use through its allocation hooks. Each block's
// size is remembered by its address, so the bytes outstanding are exact;
// blocks the library took before the counter was installed are freed
// normally and left out of the figures.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KelvorStress {

struct AllocationFigures {
    uint64_t bytesOutstanding = 0;
    uint64_t blocksOutstanding = 0;
};

// Installs the counting hooks for the rest of the process. Call once, before
// the first peer is created.
void InstallAllocationCounter();
AllocationFigures CurrentAllocations();

// Blocks outstanding now by where they were taken ("DS_List.h:120").
struct OriginFigures {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};
typedef std::map<std::string, OriginFigures> OriginTable;
OriginTable OutstandingByOrigin();

// The origins that hold more now than in `then`, most added bytes first, as
// lines ("DS_List.h:120: +3 blocks, +96 B"), at most `limit`.
std::vector<std::string> GrowthByOrigin(const OriginTable &then, const OriginTable &now, size_t limit);

} // namespace KelvorStress
