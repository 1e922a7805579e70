// Fixed-size block allocation by pages. Every block carries, after room for
// the user's object, a pointer to its page, so Release finds the page without
// searching. Pages with at least one free block sit in the circular list of
// available pages, the others in the list of full pages. A page whose blocks
// are all free again is given back to the heap only when more than 3 pages
// (counting it) are available, so a pool that breathes around a steady size
// does not touch the heap.
//
// The pool hands out raw storage: it neither constructs nor destroys objects.
// Callers whose block type is not trivial construct it with placement new.
#pragma once

#include "KelMemoryOverride.h"

#include <cstddef>

namespace DataStructures {

template <class MemoryBlockType>
class MemoryPool {
  public:
    struct Page;
    struct MemoryWithPage {
        alignas(MemoryBlockType) unsigned char userMemory[sizeof(MemoryBlockType)];
        Page *parentPage;
    };
    struct Page {
        MemoryWithPage **availableStack;
        int availableStackSize;
        int blockCount;
        MemoryWithPage *block;
        Page *next;
        Page *prev;
    };

    MemoryPool() = default;
    ~MemoryPool() { Clear(_FILE_AND_LINE_); }
    MemoryPool(const MemoryPool &) = delete;
    MemoryPool &operator=(const MemoryPool &) = delete;

    // Bytes per page for pages made from now on.
    void SetPageSize(int size) { memoryPoolPageSize = size > 0 ? size : 1; }
    int GetMemoryPoolPageSize() const { return memoryPoolPageSize; }

    // Blocks in one page: page size / block size, and at least one, so a
    // record larger than the page still fits a page of its own.
    int BlocksPerPage() const {
        const int blocks = memoryPoolPageSize / static_cast<int>(sizeof(MemoryWithPage));
        return blocks > 0 ? blocks : 1;
    }

    // A free block, or null when memory could not be had.
    MemoryBlockType *Allocate(const char *file, unsigned int line) {
        if (availablePagesSize == 0) {
            Page *page = NewPage(file, line);
            if (page == nullptr) return nullptr;
            page->next = page->prev = page;
            availablePages = page;
            availablePagesSize = 1;
        }
        Page *page = availablePages;
        MemoryWithPage *block = page->availableStack[--page->availableStackSize];
        if (page->availableStackSize == 0) {
            MoveToFull(page);
        }
        return reinterpret_cast<MemoryBlockType *>(block->userMemory);
    }

    // Gives a block from this pool back; null is ignored.
    void Release(MemoryBlockType *m, const char *file, unsigned int line) {
        if (m == nullptr) return;
        MemoryWithPage *block = reinterpret_cast<MemoryWithPage *>(m);
        Page *page = block->parentPage;
        const bool wasFull = page->availableStackSize == 0;
        page->availableStack[page->availableStackSize++] = block;
        if (wasFull) MoveToAvailable(page);
        if (page->availableStackSize == page->blockCount && availablePagesSize > 3) {
            Unlink(page, availablePages, availablePagesSize);
            FreePage(page, file, line);
        }
    }

    // Frees every page; blocks still handed out become invalid.
    void Clear(const char *file, unsigned int line) {
        FreeList(availablePages, availablePagesSize, file, line);
        FreeList(unavailablePages, unavailablePagesSize, file, line);
    }

    int GetAvailablePagesSize() const { return availablePagesSize; }
    int GetUnavailablePagesSize() const { return unavailablePagesSize; }

  private:
    // One block of raw memory: the page record, its free stack, then its
    // blocks (all free).
    Page *NewPage(const char *file, unsigned int line) {
        const int blocks = BlocksPerPage();
        const size_t stackOffset = RoundUp(sizeof(Page), alignof(MemoryWithPage *));
        const size_t blockOffset =
            RoundUp(stackOffset + sizeof(MemoryWithPage *) * static_cast<size_t>(blocks), alignof(MemoryWithPage));
        const size_t bytes = blockOffset + sizeof(MemoryWithPage) * static_cast<size_t>(blocks);
        unsigned char *raw = static_cast<unsigned char *>(kelMalloc_Ex(bytes, file, line));
        if (raw == nullptr) {
            notifyOutOfMemory(file, static_cast<long>(line));
            return nullptr;
        }
        Page *page = new (raw) Page;
        page->availableStack = reinterpret_cast<MemoryWithPage **>(raw + stackOffset);
        page->block = reinterpret_cast<MemoryWithPage *>(raw + blockOffset);
        for (int i = 0; i < blocks; ++i) {
            MemoryWithPage *block = new (page->block + i) MemoryWithPage;
            block->parentPage = page;
            new (page->availableStack + i) MemoryWithPage *(block);
        }
        page->availableStackSize = blocks;
        page->blockCount = blocks;
        page->next = page->prev = nullptr;
        return page;
    }

    static size_t RoundUp(size_t n, size_t alignment) { return (n + alignment - 1) / alignment * alignment; }

    static void FreePage(Page *page, const char *file, unsigned int line) { kelFree_Ex(page, file, line); }

    static void Unlink(Page *page, Page *&listHead, int &listSize) {
        if (--listSize == 0) {
            listHead = nullptr;
            return;
        }
        page->prev->next = page->next;
        page->next->prev = page->prev;
        if (listHead == page) listHead = page->next;
    }

    // Appends at the end of a circular list (before its head).
    static void Append(Page *page, Page *&listHead, int &listSize) {
        if (listSize++ == 0) {
            listHead = page;
            page->next = page->prev = page;
            return;
        }
        page->next = listHead;
        page->prev = listHead->prev;
        listHead->prev->next = page;
        listHead->prev = page;
    }

    void MoveToFull(Page *page) {
        Unlink(page, availablePages, availablePagesSize);
        Append(page, unavailablePages, unavailablePagesSize);
    }

    void MoveToAvailable(Page *page) {
        Unlink(page, unavailablePages, unavailablePagesSize);
        Append(page, availablePages, availablePagesSize);
    }

    static void FreeList(Page *&listHead, int &listSize, const char *file, unsigned int line) {
        Page *page = listHead;
        for (int i = 0; i < listSize; ++i) {
            Page *next = page->next;
            FreePage(page, file, line);
            page = next;
        }
        listHead = nullptr;
        listSize = 0;
    }

    Page *availablePages = nullptr;
    Page *unavailablePages = nullptr;
    int availablePagesSize = 0;
    int unavailablePagesSize = 0;
    int memoryPoolPageSize = 16384;
};

} // namespace DataStructures
