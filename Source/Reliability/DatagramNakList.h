// The datagram numbers a connection reports missing (in NAKs), oldest
// first. Numbers are added as gaps are seen, in increasing order on the
// circle of 24-bit numbers, so a queue of ranges takes each one at its end
// and gives the oldest from its front, both at constant cost, across the
// wrap as anywhere else.
//
// The list is bounded by what a report can still achieve: the sender keeps
// only its last DATAGRAM_HISTORY_LENGTH or so datagrams for acknowledgement,
// so a number further behind the newest one seen than REPORT_WINDOW names a
// datagram it has already given up, and is dropped. A flood of gapped
// datagrams therefore leaves at most REPORT_WINDOW / 2 ranges, a few NAK
// datagrams' worth.
#pragma once

#include "DS_Queue.h"
#include "DatagramRangeList.h"

namespace Kelvor {

class DatagramNakList {
  public:
    static constexpr uint32_t REPORT_WINDOW = 1024;

    // Records one missing number. A number not after the newest recorded one
    // is already in the list or was never missing, and is ignored.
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
};

} // namespace Kelvor
