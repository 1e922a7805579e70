// A List kept sorted by a comparison function. The comparison is called with a
// key and an element and returns a negative number, 0 or a positive number as
// the key sorts before, equal to or after the element. Lookups are a binary
// search whose probe sequence is fixed (the first probe is at size / 2), so
// that with equal elements present every caller finds the same one.
#pragma once

#include "DS_List.h"

namespace DataStructures {

template <class key_type, class data_type>
int defaultOrderedListComparison(const key_type &a, const data_type &b) {
    if (a < b) return -1;
    if (a == b) return 0;
    return 1;
}

template <class key_type, class data_type,
          int (*default_comparison_function)(const key_type &, const data_type &) =
              defaultOrderedListComparison<key_type, data_type>>
class OrderedList {
  public:
    typedef int (*Comparison)(const key_type &, const data_type &);

    // Whether an element with that key is held.
    bool HasData(const key_type &key, Comparison cf = default_comparison_function) const {
        bool exists = false;
        GetIndexFromKey(key, &exists, cf);
        return exists;
    }

    // The index of an element equal to the key (*objectExists true), or the
    // insertion point: the index of the first element that sorts after the
    // key (*objectExists false).
    unsigned int GetIndexFromKey(const key_type &key, bool *objectExists,
                                 Comparison cf = default_comparison_function) const {
        const unsigned int size = orderedList.Size();
        if (size == 0) {
            *objectExists = false;
            return 0;
        }
        unsigned int lowerBound = 0;
        unsigned int upperBound = size - 1;
        unsigned int index = size / 2;
        for (;;) {
            const int res = cf(key, orderedList[index]);
            if (res == 0) {
                *objectExists = true;
                return index;
            }
            // index always lies within [lowerBound, upperBound], so the search
            // is exhausted exactly when the probe sat on the bound it would
            // move past; testing that first keeps the bounds from wrapping.
            if (res < 0) {
                if (index == lowerBound) break;
                upperBound = index - 1;
            } else {
                lowerBound = index + 1;
                if (index == upperBound) break;
            }
            index = lowerBound + (upperBound - lowerBound) / 2;
        }
        *objectExists = false;
        return lowerBound;
    }

    // Copies the element with that key out; false when absent.
    bool GetElementFromKey(const key_type &key, data_type &element,
                           Comparison cf = default_comparison_function) const {
        bool exists = false;
        const unsigned int index = GetIndexFromKey(key, &exists, cf);
        if (exists) element = orderedList[index];
        return exists;
    }

    // Inserts data at its sorted place and returns the index. An element with
    // the same key already held refuses the insertion: MAX_UNSIGNED_LONG, and
    // the list is unchanged (also when the storage could not grow).
    unsigned int Insert(const key_type &key, const data_type &data, bool assertOnDuplicate, const char *file,
                        unsigned int line, Comparison cf = default_comparison_function) {
        (void)assertOnDuplicate;
        bool exists = false;
        const unsigned int index = GetIndexFromKey(key, &exists, cf);
        if (exists) return MAX_UNSIGNED_LONG;
        if (!orderedList.Insert(data, index, file, line)) return MAX_UNSIGNED_LONG;
        return index;
    }

    // Removes the element with that key and returns its index; 0 when absent.
    unsigned int Remove(const key_type &key, Comparison cf = default_comparison_function) {
        bool exists = false;
        const unsigned int index = GetIndexFromKey(key, &exists, cf);
        if (!exists) return 0;
        orderedList.RemoveAtIndex(index);
        return index;
    }
    unsigned int RemoveIfExists(const key_type &key, Comparison cf = default_comparison_function) {
        return Remove(key, cf);
    }

    // No search and no check: the caller keeps the order.
    bool InsertAtIndex(const data_type &data, unsigned int index, const char *file, unsigned int line) {
        return orderedList.Insert(data, index, file, line);
    }
    bool InsertAtEnd(const data_type &data, const char *file, unsigned int line) {
        return orderedList.Insert(data, file, line);
    }

    void RemoveAtIndex(unsigned int index) { orderedList.RemoveAtIndex(index); }
    void RemoveFromEnd(unsigned int num = 1) { orderedList.RemoveFromEnd(num); }
    void Clear(bool doNotDeallocateSmallBlocks, const char *file, unsigned int line) {
        orderedList.Clear(doNotDeallocateSmallBlocks, file, line);
    }

    data_type &operator[](unsigned int position) const { return orderedList[position]; }
    unsigned int Size() const { return orderedList.Size(); }

  protected:
    List<data_type> orderedList;
};

} // namespace DataStructures
