/*
 * Routes heap requests through a set of replaceable, process-wide function pointers that start out
 * on the C runtime. Setters overwrite one pointer each and getters return what is current, with no
 * locking and no null check. The plain and _Ex families are separate, so replacing one leaves the
 * other on its old allocator. A block has to be released by the family and allocator that made it,
 * so hooks belong in place before the first allocation.
 */
#include "KelMemoryOverride.h"

#include <cstdlib>

void *_KelMalloc(size_t size) { return std::malloc(size); }
void *_KelRealloc(void *p, size_t size) { return std::realloc(p, size); }
void _KelFree(void *p) { std::free(p); }

void *_KelMalloc_Ex(size_t size, const char *, unsigned int) { return std::malloc(size); }
void *_KelRealloc_Ex(void *p, size_t size, const char *, unsigned int) { return std::realloc(p, size); }
void _KelFree_Ex(void *p, const char *, unsigned int) { std::free(p); }

// Does nothing, so by default a failed allocation shows only in the null or exception its caller
// gets.
void DefaultOutOfMemoryHandler(const char *, const long) {}

// Initialised with plain function addresses, so the hooks already work while constructors of
// static objects run.
KelMallocFunction kelMalloc = _KelMalloc;
KelReallocFunction kelRealloc = _KelRealloc;
KelFreeFunction kelFree = _KelFree;
KelMallocExFunction kelMalloc_Ex = _KelMalloc_Ex;
KelReallocExFunction kelRealloc_Ex = _KelRealloc_Ex;
KelFreeExFunction kelFree_Ex = _KelFree_Ex;
KelOutOfMemoryFunction notifyOutOfMemory = DefaultOutOfMemoryHandler;

namespace {
KelPageMapFunction fixedHeapMap = nullptr;
KelPageMapFunction fixedHeapDirectMap = nullptr;
KelPageUnmapFunction fixedHeapUnmap = nullptr;
} // namespace

void SetMalloc(KelMallocFunction userFunction) { kelMalloc = userFunction; }
void SetRealloc(KelReallocFunction userFunction) { kelRealloc = userFunction; }
void SetFree(KelFreeFunction userFunction) { kelFree = userFunction; }
void SetMalloc_Ex(KelMallocExFunction userFunction) { kelMalloc_Ex = userFunction; }
void SetRealloc_Ex(KelReallocExFunction userFunction) { kelRealloc_Ex = userFunction; }
void SetFree_Ex(KelFreeExFunction userFunction) { kelFree_Ex = userFunction; }
void SetNotifyOutOfMemory(KelOutOfMemoryFunction userFunction) { notifyOutOfMemory = userFunction; }

KelMallocFunction GetMalloc() { return kelMalloc; }
KelReallocFunction GetRealloc() { return kelRealloc; }
KelFreeFunction GetFree() { return kelFree; }
KelMallocExFunction GetMalloc_Ex() { return kelMalloc_Ex; }
KelReallocExFunction GetRealloc_Ex() { return kelRealloc_Ex; }
KelFreeExFunction GetFree_Ex() { return kelFree_Ex; }

void UseKelvorFixedHeap(size_t, KelPageMapFunction, KelPageMapFunction, KelPageUnmapFunction) {}

void FreeKelvorFixedHeap() {}

// The three pointers are only kept for GetFixedHeapPageMapping; no allocation here consults them.
void SetFixedHeapPageMapping(KelPageMapFunction map, KelPageMapFunction directMap, KelPageUnmapFunction unmap) {
    fixedHeapMap = map;
    fixedHeapDirectMap = directMap;
    fixedHeapUnmap = unmap;
}

void GetFixedHeapPageMapping(KelPageMapFunction *map, KelPageMapFunction *directMap, KelPageUnmapFunction *unmap) {
    // Each output is optional: a null argument skips that one value.
    if (map) *map = fixedHeapMap;
    if (directMap) *directMap = fixedHeapDirectMap;
    if (unmap) *unmap = fixedHeapUnmap;
}
