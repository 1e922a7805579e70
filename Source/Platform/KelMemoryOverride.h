// Replaceable allocation hooks. Every heap block the library takes goes through
// them, tagged with the source file and line that asked for it, so an
// application can route the library's memory into its own allocator or
// account for it.
#pragma once

#include "KelvorExport.h"

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#define _FILE_AND_LINE_ __FILE__, __LINE__

// Hook types.
typedef void *(*KelMallocFunction)(size_t size);
typedef void *(*KelReallocFunction)(void *p, size_t size);
typedef void (*KelFreeFunction)(void *p);
typedef void *(*KelMallocExFunction)(size_t size, const char *file, unsigned int line);
typedef void *(*KelReallocExFunction)(void *p, size_t size, const char *file, unsigned int line);
typedef void (*KelFreeExFunction)(void *p, const char *file, unsigned int line);
typedef void (*KelOutOfMemoryFunction)(const char *file, const long line);
// Page mapping of the optional fixed-size heap: stored and returned, never called.
typedef void *(*KelPageMapFunction)(size_t size);
typedef int (*KelPageUnmapFunction)(void *p, size_t size);

// The current hooks (process-wide).
extern KELVOR_API KelMallocFunction kelMalloc;
extern KELVOR_API KelReallocFunction kelRealloc;
extern KELVOR_API KelFreeFunction kelFree;
extern KELVOR_API KelMallocExFunction kelMalloc_Ex;
extern KELVOR_API KelReallocExFunction kelRealloc_Ex;
extern KELVOR_API KelFreeExFunction kelFree_Ex;
extern KELVOR_API KelOutOfMemoryFunction notifyOutOfMemory;

// Defaults: the C runtime's malloc, realloc and free; file and line are ignored.
KELVOR_API void *_KelMalloc(size_t size);
KELVOR_API void *_KelRealloc(void *p, size_t size);
KELVOR_API void _KelFree(void *p);
KELVOR_API void *_KelMalloc_Ex(size_t size, const char *file, unsigned int line);
KELVOR_API void *_KelRealloc_Ex(void *p, size_t size, const char *file, unsigned int line);
KELVOR_API void _KelFree_Ex(void *p, const char *file, unsigned int line);
KELVOR_API void DefaultOutOfMemoryHandler(const char *file, const long line);

KELVOR_API void SetMalloc(KelMallocFunction userFunction);
KELVOR_API void SetRealloc(KelReallocFunction userFunction);
KELVOR_API void SetFree(KelFreeFunction userFunction);
KELVOR_API void SetMalloc_Ex(KelMallocExFunction userFunction);
KELVOR_API void SetRealloc_Ex(KelReallocExFunction userFunction);
KELVOR_API void SetFree_Ex(KelFreeExFunction userFunction);
KELVOR_API void SetNotifyOutOfMemory(KelOutOfMemoryFunction userFunction);
KELVOR_API KelMallocFunction GetMalloc();
KELVOR_API KelReallocFunction GetRealloc();
KELVOR_API KelFreeFunction GetFree();
KELVOR_API KelMallocExFunction GetMalloc_Ex();
KELVOR_API KelReallocExFunction GetRealloc_Ex();
KELVOR_API KelFreeExFunction GetFree_Ex();

// The fixed-size heap is not part of this library: these do nothing.
KELVOR_API void UseKelvorFixedHeap(size_t initialCapacity, KelPageMapFunction map, KelPageMapFunction directMap,
                        KelPageUnmapFunction unmap);
KELVOR_API void FreeKelvorFixedHeap();
KELVOR_API void SetFixedHeapPageMapping(KelPageMapFunction map, KelPageMapFunction directMap, KelPageUnmapFunction unmap);
KELVOR_API void GetFixedHeapPageMapping(KelPageMapFunction *map, KelPageMapFunction *directMap, KelPageUnmapFunction *unmap);

namespace Kelvor {

// Object construction through the hooks. A failed allocation calls
// notifyOutOfMemory and yields null; the constructor is not run.
template <class T, class... Args>
T *KelNew(const char *file, unsigned int line, Args &&...args) {
    void *block = kelMalloc_Ex(sizeof(T), file, line);
    if (block == nullptr) {
        notifyOutOfMemory(file, static_cast<long>(line));
        return nullptr;
    }
    return new (block) T(std::forward<Args>(args)...);
}

template <class T>
void KelDelete(T *p, const char *file, unsigned int line) {
    if (p == nullptr) return;
    p->~T();
    kelFree_Ex(const_cast<typename std::remove_const<T>::type *>(p), file, line);
}

// Arrays keep their element count in a header ahead of the elements. The
// header has one fixed size everywhere: a size computed from
// alignof(std::max_align_t) differs between translation units on some
// compilers (it depends on which headers came first), and an array made in
// one unit must be freed by any other.
constexpr size_t KEL_ARRAY_HEADER_BYTES = 16;

template <class T>
T *KelNewArray(size_t count, const char *file, unsigned int line) {
    static_assert(alignof(T) <= KEL_ARRAY_HEADER_BYTES, "array elements need at most 16-byte alignment");
    const size_t header = KEL_ARRAY_HEADER_BYTES;
    if (count > (static_cast<size_t>(-1) - header) / sizeof(T)) {
        notifyOutOfMemory(file, static_cast<long>(line));
        return nullptr;
    }
    unsigned char *block = static_cast<unsigned char *>(kelMalloc_Ex(header + count * sizeof(T), file, line));
    if (block == nullptr) {
        notifyOutOfMemory(file, static_cast<long>(line));
        return nullptr;
    }
    *reinterpret_cast<size_t *>(block) = count;
    T *elements = reinterpret_cast<T *>(block + header);
    for (size_t i = 0; i < count; ++i) new (elements + i) T();
    return elements;
}

template <class T>
void KelDeleteArray(T *elements, const char *file, unsigned int line) {
    if (elements == nullptr) return;
    const size_t header = KEL_ARRAY_HEADER_BYTES;
    unsigned char *block = reinterpret_cast<unsigned char *>(elements) - header;
    const size_t count = *reinterpret_cast<size_t *>(block);
    for (size_t i = count; i > 0; --i) elements[i - 1].~T();
    kelFree_Ex(block, file, line);
}

// Standard-library allocator over the hooks, so std containers inside the
// library account their memory like everything else.
template <class T>
struct KelAllocator {
    typedef T value_type;

    KelAllocator() noexcept = default;
    template <class U>
    KelAllocator(const KelAllocator<U> &) noexcept {}

    T *allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void *p = kelMalloc_Ex(n * sizeof(T), __FILE__, __LINE__);
        if (p == nullptr) {
            notifyOutOfMemory(__FILE__, __LINE__);
            throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) noexcept { kelFree_Ex(p, __FILE__, __LINE__); }

    template <class U>
    bool operator==(const KelAllocator<U> &) const noexcept { return true; }
    template <class U>
    bool operator!=(const KelAllocator<U> &) const noexcept { return false; }
};

} // namespace Kelvor
