#include "DatagramNakList.h"

namespace Kelvor {

namespace {

const uint32_t LAST_NUMBER = 0xFFFFFF;

// How far a is behind b on the circle of 24-bit numbers.
uint32_t Behind(DatagramSequenceNumberType a, DatagramSequenceNumberType b) {
    return (static_cast<uint32_t>(b) - static_cast<uint32_t>(a)) & LAST_NUMBER;
}

} // namespace

void DatagramNakList::Add(DatagramSequenceNumberType number) {
    if (!ranges.IsEmpty()) {
        DatagramRangeList::Node &newest = ranges.PeekTail();
        if (!CCKelvorSlidingWindow::GreaterThan(number, newest.maxIndex)) return;
        // A range never crosses the wrap: the wire form has no such range.
        if (static_cast<uint32_t>(newest.maxIndex) != LAST_NUMBER && number == newest.maxIndex + 1) {
            newest.maxIndex = number;
            DropNumbersOutOfReach();
            return;
        }
    }
    if (!ranges.Push(DatagramRangeList::Node(number, number), _FILE_AND_LINE_)) return;
    DropNumbersOutOfReach();
}

void DatagramNakList::DropNumbersOutOfReach() {
    const DatagramSequenceNumberType newest = ranges.PeekTail().maxIndex;
    while (Behind(ranges.Peek().maxIndex, newest) > REPORT_WINDOW) ranges.Pop();
    DatagramRangeList::Node &oldest = ranges.Peek();
    // The range does not cross the wrap and its end is within reach, so the
    // first number within reach lies inside it.
    if (Behind(oldest.minIndex, newest) > REPORT_WINDOW) oldest.minIndex = newest - REPORT_WINDOW;
}

void DatagramNakList::Clear() { ranges.Clear(_FILE_AND_LINE_); }

BitSize_t DatagramNakList::Serialize(BitStream *out, BitSize_t maxBits) {
    RangeListWriter writer(out, maxBits);
    while (!ranges.IsEmpty() && writer.Add(ranges.Peek())) ranges.Pop();
    return writer.Finish();
}

} // namespace Kelvor
