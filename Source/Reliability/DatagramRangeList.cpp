#include "DatagramRangeList.h"

#include "KelMemoryOverride.h"

#include <algorithm>

namespace Kelvor {

namespace {

const uint32_t LAST_NUMBER = 0xFFFFFF;
const BitSize_t SINGLE_RANGE_BITS = 8 + 32;
const BitSize_t WIDE_RANGE_BITS = 8 + 32 + 32;
// The space every further range must leave: the count and the widest range.
const BitSize_t COUNT_BITS = 16;
const BitSize_t RANGE_RESERVE_BITS = 65;
const unsigned int MAXIMUM_COUNT = 0xFFFF;

BitSize_t AccountedBits(const DatagramRangeList::Node &range) {
    return range.minIndex == range.maxIndex ? SINGLE_RANGE_BITS : WIDE_RANGE_BITS;
}

} // namespace

RangeListWriter::RangeListWriter(BitStream *stream, BitSize_t limit) : out(stream), maxBits(limit) {
    out->AlignWriteToByteBoundary();
    countByte = out->GetNumberOfBitsUsed() / 8;
    out->Write(static_cast<unsigned short>(0));
}

void RangeListWriter::Write(const DatagramRangeList::Node &range) {
    const bool single = range.minIndex == range.maxIndex;
    out->Write(static_cast<unsigned char>(single ? 1 : 0));
    out->Write(range.minIndex);
    if (!single) out->Write(range.maxIndex);
    bitsWritten += AccountedBits(range);
    ++written;
}

bool RangeListWriter::Add(const DatagramRangeList::Node &range) {
    auto fits = [&](unsigned int ranges) {
        return !closed && written + ranges <= MAXIMUM_COUNT &&
               COUNT_BITS + bitsWritten + RANGE_RESERVE_BITS * ranges <= maxBits;
    };
    if (range.maxIndex != LAST_NUMBER) {
        if (!fits(1)) return false;
        Write(range);
        return true;
    }
    const bool split = range.minIndex != LAST_NUMBER;
    if (!fits(split ? 2 : 1)) return false;
    if (split) Write(DatagramRangeList::Node(range.minIndex, LAST_NUMBER - 1));
    Write(DatagramRangeList::Node(LAST_NUMBER, LAST_NUMBER));
    closed = true;
    return true;
}

BitSize_t RangeListWriter::Finish() {
    if (out->GetNumberOfBitsUsed() >= (countByte + 2) * 8) {
        out->GetData()[countByte] = static_cast<unsigned char>(written >> 8);
        out->GetData()[countByte + 1] = static_cast<unsigned char>(written);
    }
    return bitsWritten + COUNT_BITS;
}

BitSize_t SerializeRangeList(DatagramRangeList &list, BitStream *out, BitSize_t maxBits, bool clearSerialized) {
    RangeListWriter writer(out, maxBits);
    const unsigned int size = list.Size();
    unsigned int taken = 0;
    while (taken < size && writer.Add(list.ranges[taken])) ++taken;
    const BitSize_t bits = writer.Finish();
    if (clearSerialized && taken > 0) {
        for (unsigned int i = taken; i < size; ++i) list.ranges[i - taken] = list.ranges[i];
        list.ranges.RemoveFromEnd(taken);
    }
    return bits;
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

bool NormalizeRangeList(DatagramRangeList &list) {
    const unsigned int size = list.Size();
    if (size < 2) return true;
    DatagramRangeList::Node *sorted = KelNewArray<DatagramRangeList::Node>(size, _FILE_AND_LINE_);
    if (sorted == nullptr) return false;
    for (unsigned int i = 0; i < size; ++i) sorted[i] = list.ranges[i];
    std::sort(sorted, sorted + size, [](const DatagramRangeList::Node &a, const DatagramRangeList::Node &b) {
        return static_cast<uint32_t>(a.minIndex) < static_cast<uint32_t>(b.minIndex);
    });
    unsigned int kept = 0;
    for (unsigned int i = 1; i < size; ++i) {
        DatagramRangeList::Node &last = sorted[kept];
        const uint32_t lastMax = last.maxIndex;
        if (static_cast<uint32_t>(sorted[i].minIndex) <= lastMax + 1) {
            if (static_cast<uint32_t>(sorted[i].maxIndex) > lastMax) last.maxIndex = sorted[i].maxIndex;
        } else {
            sorted[++kept] = sorted[i];
        }
    }
    for (unsigned int i = 0; i <= kept; ++i) list.ranges[i] = sorted[i];
    list.ranges.RemoveFromEnd(size - kept - 1);
    KelDeleteArray(sorted, _FILE_AND_LINE_);
    return true;
}

} // namespace Kelvor
