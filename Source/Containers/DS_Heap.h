// A binary heap in a List: parent of i is (i - 1) / 2, children 2i + 1 and
// 2i + 2. A node is better than another when its weight is smaller (minimum
// heap) or larger (maximum heap); comparisons are strict, so a node equal to
// its parent stays below it and, between equal children, sifting descends
// through the right one. Callers rely on these tie rules for the order in
// which equal weights come out.
//
// PushSeries appends an already ordered run of weights without sifting: the
// caller promises that, after StartSeries, the weights come from best to worst.
#pragma once

#include "DS_List.h"

#include <utility>

namespace DataStructures {

template <class weight_type, class data_type, bool isMaxHeap>
class Heap {
  public:
    struct HeapNode {
        HeapNode() = default;
        HeapNode(const weight_type &w, const data_type &d) : weight(w), data(d) {}
        weight_type weight{};
        data_type data{};
    };

    // Appends and sifts up while the node is better than its parent.
    bool Push(const weight_type &weight, const data_type &data, const char *file, unsigned int line) {
        if (!heap.Insert(HeapNode(weight, data), file, line)) return false;
        SiftUp(heap.Size() - 1);
        return true;
    }

    // Starts a run of PushSeries calls.
    void StartSeries() { optimizeNextSeriesPush = false; }

    // Once a run has been found to need no sifting, its further weights are
    // appended as they come. Before that, the new weight is compared with
    // every node from the parent of the next place to the last: when one of
    // them is worse, this is an ordinary Push; when none is, the weight is
    // appended and the rest of the run follows without comparison.
    bool PushSeries(const weight_type &weight, const data_type &data, const char *file, unsigned int line) {
        if (!optimizeNextSeriesPush) {
            const unsigned int size = heap.Size();
            for (unsigned int i = size == 0 ? 0 : (size - 1) / 2; i < size; ++i)
                if (Better(weight, heap[i].weight)) return Push(weight, data, file, line);
        }
        if (!heap.Insert(HeapNode(weight, data), file, line)) return false;
        optimizeNextSeriesPush = true;
        return true;
    }

    // Removes the node at startingIndex (0: the best) and returns its data; a
    // default value when there is no such node.
    data_type Pop(unsigned int startingIndex) {
        const unsigned int size = heap.Size();
        if (startingIndex >= size) return data_type();
        data_type taken = std::move(heap[startingIndex].data);
        const unsigned int last = size - 1;
        if (startingIndex != last) heap[startingIndex] = std::move(heap[last]);
        heap.RemoveFromEnd(1);
        if (startingIndex < heap.Size()) {
            // The moved node came from another subtree: it may belong above
            // this place (only possible when the place is not the root).
            if (SiftDown(startingIndex) == startingIndex) SiftUp(startingIndex);
        }
        return taken;
    }

    data_type &Peek(unsigned int startingIndex = 0) const { return heap[startingIndex].data; }
    weight_type PeekWeight(unsigned int startingIndex = 0) const { return heap[startingIndex].weight; }
    data_type &operator[](unsigned int position) const { return heap[position].data; }
    unsigned int Size() const { return heap.Size(); }

    void Clear(bool doNotDeallocateSmallBlocks, const char *file, unsigned int line) {
        heap.Clear(doNotDeallocateSmallBlocks, file, line);
    }

  private:
    static bool Better(const weight_type &a, const weight_type &b) { return isMaxHeap ? b < a : a < b; }

    static unsigned int Parent(unsigned int i) { return (i - 1) / 2; }

    void Swap(unsigned int a, unsigned int b) {
        HeapNode temp = std::move(heap[a]);
        heap[a] = std::move(heap[b]);
        heap[b] = std::move(temp);
    }

    void SiftUp(unsigned int index) {
        while (index > 0 && Better(heap[index].weight, heap[Parent(index)].weight)) {
            Swap(index, Parent(index));
            index = Parent(index);
        }
    }

    // Returns where the node came to rest.
    unsigned int SiftDown(unsigned int index) {
        const unsigned int size = heap.Size();
        for (;;) {
            const unsigned int left = 2 * index + 1;
            const unsigned int right = left + 1;
            if (left >= size) return index;
            if (right >= size) {
                if (Better(heap[left].weight, heap[index].weight)) {
                    Swap(left, index);
                    return left;
                }
                return index;
            }
            const bool leftBetter = Better(heap[left].weight, heap[index].weight);
            const bool rightBetter = Better(heap[right].weight, heap[index].weight);
            if (!leftBetter && !rightBetter) return index;
            const unsigned int child = Better(heap[left].weight, heap[right].weight) ? left : right;
            Swap(child, index);
            index = child;
        }
    }

    List<HeapNode> heap;
    bool optimizeNextSeriesPush = false;
};

} // namespace DataStructures
