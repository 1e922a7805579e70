// The wire form of a range list of datagram numbers, the body of ACK and NAK
// datagrams:
//   align to a byte; count of ranges (16 bits, most significant byte first);
//   per range: one byte, 1 when the range is a single number; minIndex (3
//   bytes, least significant first); maxIndex (3 bytes) only when the byte
//   was 0. A range takes 4 or 7 bytes.
#pragma once

#include "BitStream.h"
#include "CCKelvorSlidingWindow.h"
#include "DS_RangeList.h"

namespace Kelvor {

typedef DataStructures::RangeList<DatagramSequenceNumberType> DatagramRangeList;

// Writes as many leading ranges as fit in maxBits and returns the bits it
// accounted for (the count and the ranges). With clearSerialized the written
// ranges leave the list.
//
// Some peers refuse every range whose maxIndex is 0xFFFFFF and ignore the
// rest of the datagram after it. Such a range is always the list's last (the
// list is sorted by minIndex), and a range [n, 0xFFFFFF] with n below it is
// written as [n, 0xFFFFFE] followed by the single number 0xFFFFFF, so those
// peers lose only the acknowledgement of datagram 0xFFFFFF itself.
BitSize_t SerializeRangeList(DatagramRangeList &list, BitStream *out, BitSize_t maxBits, bool clearSerialized);

// Clears the list and reads one range list, keeping the ranges in wire order.
// False when a range is cut off or its explicit maxIndex is below its
// minIndex. A missing count is an empty list. At most as many ranges are kept
// as the unread bytes can hold, so hostile counts cost nothing.
bool DeserializeRangeList(DatagramRangeList &list, BitStream *in);

} // namespace Kelvor
