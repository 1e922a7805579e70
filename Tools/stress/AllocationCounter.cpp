/*
 * Wraps malloc, realloc and free so that each block taken through the library's hooks is entered
 * in a table by address, with its size and origin, while running totals follow along. The hook
 * functions lead into TakeBlock, ResizeBlock or CountedFree, which change table and totals under
 * one mutex, so readers see the two in step. InstallAllocationCounter creates the table and has to
 * run before OutstandingByOrigin, which uses it unchecked. GrowthByOrigin only compares two tables
 * it is given and takes no lock.
 */
#include "AllocationCounter.h"

#include "KelMemoryOverride.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

namespace KelvorStress {

namespace {

struct Block {
    size_t size;
    const char *file; // the caller's __FILE__, a string literal; null from the plain hooks
    unsigned int line;
};

// The table uses the C++ runtime's own allocator, not the hooks, so counting
// never recurses.
std::mutex countMutex;
// Null until InstallAllocationCounter runs, which also makes it the mark of whether the counter is
// installed.
std::unordered_map<void *, Block> *blockSizes = nullptr;
// The sum over blockSizes, kept up to date step by step so that CurrentAllocations need not walk
// the table. Change both under the same hold of countMutex.
AllocationFigures figures;

// Expects no entry for this address: an old one would be overwritten while its size stayed in the
// totals. CountedFree keeps to this by removing the entry before the address can be reused.
void Record(void *block, size_t size, const char *file, unsigned int line) {
    std::lock_guard<std::mutex> hold(countMutex);
    (*blockSizes)[block] = Block{size, file, line};
    figures.bytesOutstanding += size;
    ++figures.blocksOutstanding;
}

void Forget(void *block) {
    std::lock_guard<std::mutex> hold(countMutex);
    const auto found = blockSizes->find(block);
    if (found == blockSizes->end()) return; // taken before the counter was installed
    figures.bytesOutstanding -= found->second.size;
    --figures.blocksOutstanding;
    blockSizes->erase(found);
}

void *TakeBlock(size_t size, const char *file, unsigned int line) {
    void *block = std::malloc(size);
    if (block != nullptr) Record(block, size, file, line);
    return block;
}

void CountedFree(void *block) {
    if (block == nullptr) return;
    // Must come before free: afterwards another thread could get the same address from malloc and
    // record it, and Forget would then erase the new owner's entry.
    Forget(block);
    std::free(block);
}

void *ResizeBlock(void *block, size_t size, const char *file, unsigned int line) {
    // The null and zero cases are settled before the lock is taken, because TakeBlock and
    // CountedFree lock countMutex themselves and a std::mutex cannot be locked twice by one
    // thread.
    if (block == nullptr) return TakeBlock(size, file, line);
    if (size == 0) {
        CountedFree(block);
        return nullptr;
    }
    // Under the lock throughout: once realloc has released the old address,
    // another thread may be handed it and record it as its own.
    std::lock_guard<std::mutex> hold(countMutex);
    const auto found = blockSizes->find(block);
    const bool counted = found != blockSizes->end();
    const size_t oldSize = counted ? found->second.size : 0;
    void *moved = std::realloc(block, size);
    if (moved == nullptr) return nullptr; // the old block stays, and so does its record
    // The old entry goes before the new one is written, as realloc may return the same address.
    // Growing a counted block from 100 to 160 bytes takes off 100 and adds 160, with the block
    // count unchanged. A block that was not in the table enters it here at its full new size.
    if (counted) {
        blockSizes->erase(found);
        figures.bytesOutstanding -= oldSize;
        --figures.blocksOutstanding;
    }
    (*blockSizes)[moved] = Block{size, file, line};
    figures.bytesOutstanding += size;
    ++figures.blocksOutstanding;
    return moved;
}

void *CountedMalloc(size_t size) { return TakeBlock(size, nullptr, 0); }
void *CountedRealloc(void *block, size_t size) { return ResizeBlock(block, size, nullptr, 0); }
void *CountedMallocEx(size_t size, const char *file, unsigned int line) { return TakeBlock(size, file, line); }
// The place of release is ignored; the table is about where blocks were taken.
void CountedFreeEx(void *block, const char *, unsigned int) { CountedFree(block); }
void *CountedReallocEx(void *block, size_t size, const char *file, unsigned int line) {
    return ResizeBlock(block, size, file, line);
}

// The file's last path component: origins read better without the build's folders.
const char *BaseName(const char *file) {
    if (file == nullptr) return "(no origin)";
    const char *base = file;
    // Accepts both kinds of separator, so "a/b\c.h" gives "c.h". The result points into the
    // caller's string.
    for (const char *c = file; *c != 0; ++c)
        if (*c == '/' || *c == '\\') base = c + 1;
    return base;
}

} // namespace

void InstallAllocationCounter() {
    {
        std::lock_guard<std::mutex> hold(countMutex);
        if (blockSizes != nullptr) return;
        // Never freed: blocks counted here may be released during exit.
        blockSizes = new std::unordered_map<void *, Block>();
    }
    // The table has to exist before the first hook is set, since Record and Forget use it without
    // a null check.
    SetMalloc(CountedMalloc);
    SetFree(CountedFree);
    SetRealloc(CountedRealloc);
    SetMalloc_Ex(CountedMallocEx);
    SetFree_Ex(CountedFreeEx);
    SetRealloc_Ex(CountedReallocEx);
}

AllocationFigures CurrentAllocations() {
    std::lock_guard<std::mutex> hold(countMutex);
    return figures;
}


OriginTable OutstandingByOrigin() {
    OriginTable origins;
    std::lock_guard<std::mutex> hold(countMutex);
    for (const auto &entry : *blockSizes) {
        const std::string where = std::string(BaseName(entry.second.file)) + ":" + std::to_string(entry.second.line);
        OriginFigures &origin = origins[where];
        ++origin.blocks;
        origin.bytes += entry.second.size;
    }
    return origins;
}

std::vector<std::string> GrowthByOrigin(const OriginTable &then, const OriginTable &now, size_t limit) {
    std::vector<std::pair<std::string, OriginFigures>> grown;
    for (const auto &entry : now) {
        const auto before = then.find(entry.first);
        OriginFigures added = entry.second;
        if (before != then.end()) {
            // Bytes alone decide: an origin with more blocks but no more bytes is left out.
            if (entry.second.bytes <= before->second.bytes) continue;
            added.bytes -= before->second.bytes;
            const uint64_t blocksThen = before->second.blocks;
            // Bytes can grow while the count falls. Going from 3 blocks of 96 B in total to 1
            // block of 200 B gives +0 blocks and +104 B, where the plain unsigned difference would
            // wrap around.
            added.blocks = entry.second.blocks >= blocksThen ? entry.second.blocks - blocksThen : 0;
        }
        grown.push_back({entry.first, added});
    }
    std::sort(grown.begin(), grown.end(),
              [](const std::pair<std::string, OriginFigures> &a, const std::pair<std::string, OriginFigures> &b) {
                  return a.second.bytes > b.second.bytes;
              });
    std::vector<std::string> lines;
    for (size_t i = 0; i < grown.size() && i < limit; ++i)
        lines.push_back(grown[i].first + ": +" + std::to_string(grown[i].second.blocks) + " blocks, +" +
                        std::to_string(grown[i].second.bytes) + " B");
    return lines;
}

} // namespace KelvorStress
