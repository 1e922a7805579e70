#include "DatagramRangeList.h"

namespace Kelvor {

namespace {

const uint32_t LAST_NUMBER = 0xFFFFFF;
// What a range is accounted as: the flag byte and minIndex, plus maxIndex
// when wide, each number counted as 32 bits although it takes 24. This is the
// accounting every implementation of the protocol uses to decide how many
// ranges an ACK carries; it only ever errs on the short side.
const BitSize_t SINGLE_RANGE_BITS = 8 + 32;
const BitSize_t WIDE_RANGE_BITS = 8 + 32 + 32;
// The space every further range must leave: the count and the widest range.
const BitSize_t COUNT_BITS = 16;
const BitSize_t RANGE_RESERVE_BITS = 65;

void WriteRange(BitStream &out, const DatagramRangeList::Node &range) {
    const bool single = range.minIndex == range.maxIndex;
    out.Write(static_cast<unsigned char>(single ? 1 : 0));
    out.Write(range.minIndex);
    if (!single) out.Write(range.maxIndex);
}

// See the header: a range ending at 0xFFFFFF but starting below it becomes
// two, so peers that refuse 0xFFFFFF keep the rest of it.
void SplitOffLastNumber(DatagramRangeList &list) {
    const unsigned int size = list.Size();
    if (size == 0) return;
    DatagramRangeList::Node &last = list.ranges[size - 1];
    if (last.maxIndex != LAST_NUMBER || last.minIndex == LAST_NUMBER) return;
    last.maxIndex = LAST_NUMBER - 1;
    if (!list.ranges.InsertAtEnd(DatagramRangeList::Node(LAST_NUMBER, LAST_NUMBER), _FILE_AND_LINE_))
        last.maxIndex = LAST_NUMBER; // no room to split: send it whole
}

} // namespace

BitSize_t SerializeRangeList(DatagramRangeList &list, BitStream *out, BitSize_t maxBits, bool clearSerialized) {
    SplitOffLastNumber(list);
    // The count goes first but is known last: write a placeholder and patch
    // it (the stream is byte-aligned there).
    out->AlignWriteToByteBoundary();
    const unsigned int countByte = out->GetNumberOfBitsUsed() / 8;
    out->Write(static_cast<unsigned short>(0));

    BitSize_t bitsWritten = 0;
    unsigned int written = 0;
    const unsigned int size = list.Size();
    while (written < size && COUNT_BITS + bitsWritten + RANGE_RESERVE_BITS <= maxBits && written < 0xFFFF) {
        const DatagramRangeList::Node &range = list.ranges[written];
        WriteRange(*out, range);
        bitsWritten += range.minIndex == range.maxIndex ? SINGLE_RANGE_BITS : WIDE_RANGE_BITS;
        ++written;
    }
    bitsWritten += COUNT_BITS;
    if (out->GetNumberOfBitsUsed() >= (countByte + 2) * 8) {
        out->GetData()[countByte] = static_cast<unsigned char>(written >> 8);
        out->GetData()[countByte + 1] = static_cast<unsigned char>(written);
    }

    if (clearSerialized && written > 0) {
        for (unsigned int i = written; i < size; ++i) list.ranges[i - written] = list.ranges[i];
        list.ranges.RemoveFromEnd(written);
    }
    return bitsWritten;
}

bool DeserializeRangeList(DatagramRangeList &list, BitStream *in) {
    list.Clear();
    in->AlignReadToByteBoundary();
    unsigned short count = 0;
    if (!in->Read(count)) return true; // no count: an empty list
    for (unsigned short i = 0; i < count; ++i) {
        unsigned char single = 0;
        DatagramRangeList::Node range;
        if (!in->Read(single) || !in->Read(range.minIndex)) return false;
        if (single == 0) {
            if (!in->Read(range.maxIndex)) return false;
            if (range.maxIndex < range.minIndex) return false;
        } else {
            range.maxIndex = range.minIndex;
        }
        if (!list.ranges.InsertAtEnd(range, _FILE_AND_LINE_)) return false;
    }
    return true;
}

} // namespace Kelvor
