#include "DatagramNumberQueue.h"

namespace Kelvor {

namespace {

const uint32_t LAST_NUMBER = 0xFFFFFF;

// How far a is behind b on the circle of 24-bit numbers.
uint32_t Behind(DatagramSequenceNumberType a, DatagramSequenceNumberType b) {
    return (static_cast<uint32_t>(b) - static_cast<uint32_t>(a)) & LAST_NUMBER;
}

} // namespace

void DatagramNumberQueue::Add(DatagramSequenceNumberType number) {
    if (!ranges.IsEmpty()) {
        DatagramRangeList::Node &last = ranges.PeekTail();
        const uint32_t n = number, low = last.minIndex, high = last.maxIndex;
        if (n >= low && n <= high) return; // held already
        if (CCKelvorSlidingWindow::GreaterThan(number, newest)) {
            newest = number;
        } else if (Behind(number, newest) > REPORT_WINDOW) {
            return; // out of reach already
        }
        // A range never crosses the wrap: the wire form has no such range.
        if (high != LAST_NUMBER && n == high + 1) {
            last.maxIndex = number;
            DropNumbersOutOfReach();
            return;
        }
    } else {
        newest = number;
    }
    if (ranges.Size() >= MAXIMUM_RANGES) ranges.Pop();
    // Most connections hold a range or two at a time: a small first ring.
    if (ranges.AllocationSize() == 0) ranges.ClearAndForceAllocation(4, _FILE_AND_LINE_);
    if (!ranges.Push(DatagramRangeList::Node(number, number), _FILE_AND_LINE_)) return;
    DropNumbersOutOfReach();
}

void DatagramNumberQueue::DropNumbersOutOfReach() {
    while (!ranges.IsEmpty() && Behind(ranges.Peek().maxIndex, newest) > REPORT_WINDOW) ranges.Pop();
    if (ranges.IsEmpty()) return;
    DatagramRangeList::Node &oldest = ranges.Peek();
    // The range does not cross the wrap and its end is within reach, so the
    // first number within reach lies inside it.
    if (Behind(oldest.minIndex, newest) > REPORT_WINDOW) oldest.minIndex = newest - REPORT_WINDOW;
}

void DatagramNumberQueue::Clear() { ranges.Clear(_FILE_AND_LINE_); }

BitSize_t DatagramNumberQueue::Serialize(BitStream *out, BitSize_t maxBits) {
    RangeListWriter writer(out, maxBits);
    while (!ranges.IsEmpty() && writer.Add(ranges.Peek())) ranges.Pop();
    return writer.Finish();
}

} // namespace Kelvor
