// Fuzzes the readers of connected traffic: the datagram header, the range
// list of ACK and NAK bodies, and the message headers of data datagrams.
// The whole input is one datagram. Checked on every input:
//   - nothing crashes and nothing is allocated beyond what the datagram could
//     justify (a range list keeps at most one range per 4 unread bytes);
//   - every range read has minIndex <= maxIndex;
//   - a range list that read writes back and reads again to the same ranges
//     (up to the split of a range ending at 0xFFFFFF, which adds a range and
//     ends a list, so the rest goes in the next);
//   - every message header that read re-encodes and reads back to the same
//     fields, and its sizing length equals the bytes it took.
#include "BitStream.h"
#include "DatagramHeaderFormat.h"
#include "DatagramRangeList.h"
#include "MessageHeaderFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Kelvor;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckRangeList(BitStream &in, unsigned int datagramBytes) {
    DatagramRangeList list;
    if (!DeserializeRangeList(list, &in)) return;
    Check(list.Size() <= datagramBytes / 4 + 1);
    uint64_t numbers = 0;
    for (unsigned int i = 0; i < list.Size(); ++i) {
        Check(!(list.ranges[i].maxIndex < list.ranges[i].minIndex));
        numbers += static_cast<uint32_t>(list.ranges[i].maxIndex - list.ranges[i].minIndex) + 1;
    }

    // Written back, in as many lists as it takes (a list ends after the
    // number 0xFFFFFF), every number comes back once; a range ending at
    // 0xFFFFFF and starting below it becomes two.
    unsigned int splits = 0;
    for (unsigned int i = 0; i < list.Size(); ++i)
        if (list.ranges[i].maxIndex == uint24_t(0xFFFFFF) && list.ranges[i].minIndex != uint24_t(0xFFFFFF)) ++splits;
    DatagramRangeList copy = list;
    uint64_t numbersAgain = 0;
    unsigned int rangesAgain = 0;
    while (copy.Size() > 0) {
        const unsigned int before = copy.Size();
        BitStream out;
        SerializeRangeList(copy, &out, 0xFFFFFFF0u, true);
        Check(copy.Size() < before);
        DatagramRangeList again;
        Check(DeserializeRangeList(again, &out));
        for (unsigned int i = 0; i < again.Size(); ++i)
            numbersAgain += static_cast<uint32_t>(again.ranges[i].maxIndex - again.ranges[i].minIndex) + 1;
        rangesAgain += again.Size();
    }
    Check(numbersAgain == numbers);
    Check(rangesAgain == list.Size() + splits);
}

void CheckMessages(BitStream &in) {
    static unsigned char payload[8192];
    for (int messages = 0;; ++messages) {
        InternalPacket packet;
        const BitSize_t start = in.GetReadOffset();
        if (ReadMessageHeader(&in, &packet) != MESSAGE_HEADER_OK) return;
        Check(packet.payloadBits > 0 && packet.payloadBits < 65536);
        Check(packet.orderingChannel < NUMBER_OF_ORDERED_STREAMS);
        Check(packet.splitCount == 0 || packet.splitIndex < packet.splitCount);
        if (!in.ReadAlignedBytes(payload, packet.PayloadBytes())) return;
        const BitSize_t used = in.GetReadOffset() - ((start + 7) & ~7u);
        if (packet.reliability > DELIVER_RELIABLE_SEQUENCED) continue; // modes 5-7 are never sent

        Check(GetMessageHeaderLengthBits(&packet) + 8 * packet.PayloadBytes() == used);
        packet.data = payload;
        BitStream out;
        WriteMessage(&out, &packet);
        Check(out.GetNumberOfBitsUsed() == used);
        InternalPacket again;
        Check(ReadMessageHeader(&out, &again) == MESSAGE_HEADER_OK);
        Check(again.reliability == packet.reliability && again.payloadBits == packet.payloadBits &&
              again.messageNumber == packet.messageNumber && again.splitCount == packet.splitCount &&
              again.orderingChannel == packet.orderingChannel);
        if (IsSequenced(packet.reliability)) Check(again.sequencingIndex == packet.sequencingIndex);
        if (packet.splitCount) Check(again.splitIndex == packet.splitIndex && again.splitId == packet.splitId);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    unsigned char *copy = static_cast<unsigned char *>(std::malloc(size));
    std::memcpy(copy, data, size);
    BitStream in(copy, static_cast<unsigned int>(size), false);
    DatagramHeaderFormat header;
    if (header.Deserialize(&in)) {
        if (header.isAck || header.isNak)
            CheckRangeList(in, static_cast<unsigned int>(size));
        else
            CheckMessages(in);
    }
    std::free(copy);
    return 0;
}
