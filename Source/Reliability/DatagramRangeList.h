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

// Writes one range list range by range, for lists of any shape: the count
// goes first but is known last, so it is patched by Finish.
//
// Some peers refuse every range whose maxIndex is 0xFFFFFF and ignore the
// rest of the datagram after it. A range [n, 0xFFFFFF] with n below it is
// therefore written as [n, 0xFFFFFE] followed by the single number 0xFFFFFF,
// and nothing is written after that number: those peers lose only the
// acknowledgement of datagram 0xFFFFFF itself.
class RangeListWriter {
  public:
    // Writes the count's placeholder (after aligning to a byte).
    RangeListWriter(BitStream *out, BitSize_t maxBits);
    // Writes the whole range when it still fits in maxBits; false (and
    // nothing written) when it does not, or when 0xFFFFFF ended the list.
    bool Add(const DatagramRangeList::Node &range);
    // Patches the count; returns the bits accounted for (the count and the
    // ranges, each number counted as 32 bits, the accounting every
    // implementation of the protocol uses to decide how many ranges fit).
    BitSize_t Finish();

  private:
    void Write(const DatagramRangeList::Node &range);

    BitStream *out;
    BitSize_t maxBits;
    unsigned int countByte;
    unsigned int written = 0;
    BitSize_t bitsWritten = 0;
    bool closed = false;
};

// Writes as many leading ranges as fit in maxBits and returns the bits it
// accounted for (the count and the ranges). With clearSerialized the written
// ranges leave the list.
BitSize_t SerializeRangeList(DatagramRangeList &list, BitStream *out, BitSize_t maxBits, bool clearSerialized);

// Clears the list and reads one range list, keeping the ranges in wire order.
// False when a range is cut off or its explicit maxIndex is below its
// minIndex. A missing count is an empty list. At most as many ranges are kept
// as the unread bytes can hold, so hostile counts cost nothing.
bool DeserializeRangeList(DatagramRangeList &list, BitStream *in);

// Sorts a list read in wire order and joins ranges that overlap or touch, so
// that every number it names is named once: a remote system may repeat a
// range as often as a datagram holds, and each repetition would otherwise
// cost as much as the first. False only when no memory could be had (the
// list is then as it was).
bool NormalizeRangeList(DatagramRangeList &list);

} // namespace Kelvor
