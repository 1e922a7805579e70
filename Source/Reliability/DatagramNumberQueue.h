// Datagram numbers a connection is to acknowledge, or to report missing,
// oldest first, as ranges. Numbers are added as datagrams arrive and gaps
// are seen, nearly always in increasing order on the circle of 24-bit
// numbers, so a queue of ranges takes each one at its end (extending the
// last range when it follows it) and gives the oldest from its front, both
// at constant cost, across the wrap as anywhere else. A number out of order
// (a late or repeated datagram) starts a range of its own.
//
// The queue is bounded by what a report can still achieve: the sender
// keeps only its last DATAGRAM_HISTORY_LENGTH or so datagrams, so a number
// further behind the newest one added than REPORT_WINDOW names a datagram
// it has already given up, and is dropped; and at most MAXIMUM_RANGES
// ranges are held, the oldest going first. A flood of gapped, late or
// repeated datagrams therefore leaves a few datagrams' worth of ranges.
#pragma once

#include "DS_Queue.h"
#include "DatagramRangeList.h"

namespace Kelvor {

class DatagramNumberQueue {
  public:
    static constexpr uint32_t REPORT_WINDOW = 1024;
    static constexpr unsigned int MAXIMUM_RANGES = REPORT_WINDOW;

    void Add(DatagramSequenceNumberType number);
    bool IsEmpty() const { return ranges.IsEmpty(); }
    // Ranges held.
    unsigned int Size() const { return ranges.Size(); }
    void Clear();
    // Writes the oldest ranges that fit in maxBits in the wire form of a
    // range list and removes them; returns the bits accounted for.
    BitSize_t Serialize(BitStream *out, BitSize_t maxBits);

  private:
    void DropNumbersOutOfReach();

    DataStructures::Queue<DatagramRangeList::Node> ranges;
    DatagramSequenceNumberType newest;
};

} // namespace Kelvor
