// A sorted list of disjoint inclusive number ranges with at least one missing
// number between neighbours, sorted by their first number with plain unsigned
// comparison (so numbers just after a wrap form ranges in front of those just
// before it). Inserting one number extends or joins neighbouring ranges.
//
// The wire form of the list belongs with the datagram formats that carry it.
#pragma once

#include "DS_OrderedList.h"

namespace DataStructures {

template <class range_type>
struct RangeNode {
    RangeNode() = default;
    RangeNode(range_type min, range_type max) : minIndex(min), maxIndex(max) {}
    range_type minIndex{};
    range_type maxIndex{};
};

template <class range_type>
int RangeNodeComp(const range_type &a, const RangeNode<range_type> &b) {
    if (a < b.minIndex) return -1;
    if (a == b.minIndex) return 0;
    return 1;
}

template <class range_type>
class RangeList {
  public:
    typedef RangeNode<range_type> Node;

    // Adds one number. False only when memory for a new range could not be had.
    bool Insert(range_type index, const char *file, unsigned int line) {
        const unsigned int size = ranges.Size();
        if (size == 0) return ranges.InsertAtEnd(Node(index, index), file, line);

        bool startsHere = false;
        const unsigned int found = ranges.GetIndexFromKey(index, &startsHere);
        if (startsHere) return true;

        if (found == size) {
            // At or after the start of the last range.
            Node &last = ranges[size - 1];
            if (!(last.maxIndex < index)) return true;
            if (index == last.maxIndex + 1) {
                last.maxIndex = index;
                return true;
            }
            return ranges.InsertAtEnd(Node(index, index), file, line);
        }

        // index lies before the range found (it starts after index) and,
        // when there is one, at or after the start of the range before it.
        Node &after = ranges[found];
        if (found > 0) {
            Node &before = ranges[found - 1];
            if (!(before.maxIndex < index)) return true;
            if (index == before.maxIndex + 1) {
                before.maxIndex = index;
                if (after.minIndex == before.maxIndex + 1) {
                    before.maxIndex = after.maxIndex;
                    ranges.RemoveAtIndex(found);
                }
                return true;
            }
        }
        if (index + 1 == after.minIndex) {
            after.minIndex = index;
            if (found > 0 && ranges[found - 1].maxIndex + 1 == after.minIndex) {
                ranges[found - 1].maxIndex = after.maxIndex;
                ranges.RemoveAtIndex(found);
            }
            return true;
        }
        return ranges.InsertAtIndex(Node(index, index), found, file, line);
    }
    bool Insert(range_type index) { return Insert(index, _FILE_AND_LINE_); }

    void Clear() { ranges.Clear(true, _FILE_AND_LINE_); }

    // Number of ranges.
    unsigned int Size() const { return ranges.Size(); }

    // Number of numbers in all ranges.
    unsigned int RangeSum() const {
        unsigned int sum = 0;
        for (unsigned int i = 0; i < ranges.Size(); ++i)
            sum += static_cast<unsigned int>(ranges[i].maxIndex - ranges[i].minIndex) + 1;
        return sum;
    }

    OrderedList<range_type, Node, RangeNodeComp<range_type>> ranges;
};

} // namespace DataStructures
