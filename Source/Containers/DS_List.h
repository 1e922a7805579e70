// A growable array. Storage comes from the allocation hooks, tagged with the
// caller's file and line; it grows to 16 places first and then doubles, and
// small storage survives Clear so per-update work lists do not reallocate
// every cycle.
#pragma once

#include "KelMemoryOverride.h"

#include <utility>

namespace DataStructures {

// The index that names no element.
const unsigned int MAX_UNSIGNED_LONG = 0xFFFFFFFFu;

template <class list_type>
class List {
  public:
    List() = default;
    ~List() { FreeStorage(); }

    List(const List &other) { CopyFrom(other); }
    List &operator=(const List &other) {
        if (this != &other) {
            FreeStorage();
            CopyFrom(other);
        }
        return *this;
    }

    list_type &operator[](unsigned int position) const { return listArray[position]; }
    list_type &Get(unsigned int position) const { return listArray[position]; }

    // Appends; false only when the storage could not grow (nothing changed).
    bool Push(const list_type &input, const char *file, unsigned int line) { return Insert(input, file, line); }
    bool Insert(const list_type &input, const char *file, unsigned int line) {
        if (listSize == allocationSize && !Grow(file, line)) return false;
        listArray[listSize++] = input;
        return true;
    }

    // Inserts at position, moving the elements from there up by one. A
    // position past the end appends.
    bool Insert(const list_type &input, unsigned int position, const char *file, unsigned int line) {
        if (position > listSize) position = listSize;
        if (listSize == allocationSize && !Grow(file, line)) return false;
        for (unsigned int i = listSize; i != position; --i) listArray[i] = std::move(listArray[i - 1]);
        listArray[position] = input;
        ++listSize;
        return true;
    }

    // Overwrites position; beyond the end the list first grows to exactly
    // position + 1 elements, the new places below position taking filler.
    bool Replace(const list_type &input, const list_type &filler, unsigned int position, const char *file,
                 unsigned int line) {
        if (position < listSize) {
            listArray[position] = input;
            return true;
        }
        if (position == MAX_UNSIGNED_LONG) return false;
        if (allocationSize <= position && !Reallocate(position + 1, file, line)) return false;
        for (unsigned int i = listSize; i < position; ++i) listArray[i] = filler;
        listArray[position] = input;
        listSize = position + 1;
        return true;
    }

    // Overwrites the last element (nothing when empty).
    void Replace(const list_type &input) {
        if (listSize > 0) listArray[listSize - 1] = input;
    }

    // Removes one element keeping the order of the others.
    void RemoveAtIndex(unsigned int position) {
        if (position >= listSize) return;
        for (unsigned int i = position + 1; i < listSize; ++i) listArray[i - 1] = std::move(listArray[i]);
        --listSize;
    }

    // Removes one element by moving the last one into its place.
    void RemoveAtIndexFast(unsigned int position) {
        if (position >= listSize) return;
        --listSize;
        if (position != listSize) listArray[position] = std::move(listArray[listSize]);
    }

    void RemoveFromEnd(unsigned int num = 1) { listSize = num >= listSize ? 0 : listSize - num; }

    // The last element, removed; a default value when empty.
    list_type Pop() {
        if (listSize == 0) return list_type();
        return std::move(listArray[--listSize]);
    }

    // The last element (the list must not be empty).
    list_type &Peek() const { return listArray[listSize - 1]; }

    // First index holding an element equal to input, or MAX_UNSIGNED_LONG.
    unsigned int GetIndexOf(const list_type &input) const {
        for (unsigned int i = 0; i < listSize; ++i)
            if (listArray[i] == input) return i;
        return MAX_UNSIGNED_LONG;
    }

    unsigned int Size() const { return listSize; }
    unsigned int AllocationSize() const { return allocationSize; }

    // Empties the list. Storage of up to 512 places is kept for reuse when
    // doNotDeallocateSmallBlocks is set.
    void Clear(bool doNotDeallocateSmallBlocks, const char *file, unsigned int line) {
        (void)file;
        (void)line;
        if (allocationSize > 512 || !doNotDeallocateSmallBlocks) FreeStorage();
        listSize = 0;
    }

    // Makes room for at least countNeeded elements: from the current capacity
    // (16 when none) double until it is enough.
    bool Preallocate(unsigned int countNeeded, const char *file, unsigned int line) {
        unsigned int capacity = allocationSize == 0 ? 16 : allocationSize;
        while (capacity < countNeeded) {
            if (capacity > MAX_UNSIGNED_LONG / 2) {
                capacity = countNeeded;
                break;
            }
            capacity *= 2;
        }
        if (capacity <= allocationSize) return true;
        return Reallocate(capacity, file, line);
    }

    // Shrinks the storage to exactly the element count.
    void Compress(const char *file, unsigned int line) {
        if (listSize == allocationSize) return;
        if (listSize == 0) {
            FreeStorage();
            return;
        }
        Reallocate(listSize, file, line);
    }

    list_type *begin() const { return listArray; }
    list_type *end() const { return listArray + listSize; }

  private:
    // Full storage: 16 places at first, then twice as many.
    bool Grow(const char *file, unsigned int line) {
        if (allocationSize == 0) return Reallocate(16, file, line);
        if (allocationSize == MAX_UNSIGNED_LONG) return false;
        return Reallocate(allocationSize > MAX_UNSIGNED_LONG / 2 ? MAX_UNSIGNED_LONG : allocationSize * 2, file, line);
    }

    // Moves the elements into new storage of the given capacity.
    bool Reallocate(unsigned int capacity, const char *file, unsigned int line) {
        if (capacity < listSize || capacity == 0) return false;
        list_type *fresh = Kelvor::KelNewArray<list_type>(capacity, file, line);
        if (fresh == nullptr) return false;
        for (unsigned int i = 0; i < listSize; ++i) fresh[i] = std::move(listArray[i]);
        Kelvor::KelDeleteArray(listArray, file, line);
        listArray = fresh;
        allocationSize = capacity;
        return true;
    }

    void FreeStorage() {
        Kelvor::KelDeleteArray(listArray, _FILE_AND_LINE_);
        listArray = nullptr;
        allocationSize = 0;
        listSize = 0;
    }

    void CopyFrom(const List &other) {
        if (other.listSize == 0) return;
        listArray = Kelvor::KelNewArray<list_type>(other.listSize, _FILE_AND_LINE_);
        if (listArray == nullptr) return;
        for (unsigned int i = 0; i < other.listSize; ++i) listArray[i] = other.listArray[i];
        allocationSize = listSize = other.listSize;
    }

    list_type *listArray = nullptr;
    unsigned int listSize = 0;
    unsigned int allocationSize = 0;
};

} // namespace DataStructures
