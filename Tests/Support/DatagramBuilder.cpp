/*
 * Turns plain descriptions of messages and number ranges into the bytes of one datagram, and reads
 * such bytes back into the same descriptions. A data datagram is a header followed by its
 * messages, while ACK and NAK share one range writer and differ only in two header flags. Parsing
 * reads the header first and lets those flags decide whether ranges or messages follow. No state
 * is kept between calls.
 */
#include "DatagramBuilder.h"

#include "BitStream.h"
#include "DatagramRangeList.h"
#include "MessageHeaderFormat.h"

using namespace Kelvor;

namespace KelvorTest {

WireMessage Reliable(uint32_t number, std::vector<unsigned char> payload) {
    WireMessage m;
    m.reliability = DELIVER_RELIABLE;
    m.messageNumber = number;
    m.payload = std::move(payload);
    return m;
}

// Builds on Reliable, then replaces the reliability it set; the message number stays, since
// ordered messages are reliable ones too.
WireMessage Ordered(uint32_t number, uint32_t orderingIndex, std::vector<unsigned char> payload, unsigned char channel) {
    WireMessage m = Reliable(number, std::move(payload));
    m.reliability = DELIVER_RELIABLE_ORDERED;
    m.orderingIndex = orderingIndex;
    m.channel = channel;
    return m;
}

// The caller picks the reliability, and it must be set after Ordered has filled in its own. All
// three numbers are stored whatever the choice.
WireMessage Sequenced(PacketReliability reliability, uint32_t number, uint32_t orderingIndex, uint32_t sequencingIndex,
                      std::vector<unsigned char> payload, unsigned char channel) {
    WireMessage m = Ordered(number, orderingIndex, std::move(payload), channel);
    m.reliability = reliability;
    m.sequencingIndex = sequencingIndex;
    return m;
}

WireMessage Unreliable(std::vector<unsigned char> payload) {
    WireMessage m;
    m.payload = std::move(payload);
    return m;
}

namespace {

std::vector<char> Bytes(const BitStream &bs) {
    const char *data = reinterpret_cast<const char *>(bs.GetData());
    return std::vector<char>(data, data + bs.GetNumberOfBytesUsed());
}

// After the aligned header comes a 16-bit count, then for each range a flag byte and one or two
// 24-bit numbers. The range {5, 5} is written as flag 1 and 5, the range {7, 9} as flag 0, 7 and
// 9.
std::vector<char> RangeDatagram(bool ack, const std::vector<std::pair<uint32_t, uint32_t>> &ranges) {
    BitStream bs;
    DatagramHeaderFormat header;
    header.isAck = ack;
    header.isNak = !ack;
    header.Serialize(&bs);
    // Written as given (not merged), so tests can send any list.
    bs.AlignWriteToByteBoundary();
    bs.Write(static_cast<unsigned short>(ranges.size()));
    for (const auto &range : ranges) {
        const bool single = range.first == range.second;
        bs.Write(static_cast<unsigned char>(single ? 1 : 0));
        bs.Write(uint24_t(range.first));
        if (!single) bs.Write(uint24_t(range.second));
    }
    return Bytes(bs);
}

} // namespace

std::vector<char> DataDatagram(uint32_t datagramNumber, const std::vector<WireMessage> &messages, bool continuousSend,
                               bool needsBAndAS) {
    BitStream bs;
    DatagramHeaderFormat header;
    header.datagramNumber = datagramNumber;
    header.continuousSend = continuousSend;
    header.needsBAndAS = needsBAndAS;
    header.Serialize(&bs);
    for (const WireMessage &m : messages) {
        InternalPacket p;
        p.reliability = m.reliability;
        p.messageNumber = m.messageNumber;
        p.orderingIndex = m.orderingIndex;
        p.sequencingIndex = m.sequencingIndex;
        p.orderingChannel = m.channel;
        p.splitCount = m.splitCount;
        p.splitIndex = m.splitIndex;
        p.splitId = m.splitId;
        // An explicit bit count wins over the payload size, so a message can end inside a byte.
        // With bits 0, a payload of 3 bytes gives 24.
        p.payloadBits = m.bits ? m.bits : static_cast<BitSize_t>(m.payload.size() * 8);
        // Points into the message's own payload without copying; the cast is there only because
        // the field is not const.
        p.data = const_cast<unsigned char *>(m.payload.data());
        WriteMessage(&bs, &p);
    }
    return Bytes(bs);
}

std::vector<char> AckDatagram(const std::vector<std::pair<uint32_t, uint32_t>> &ranges) {
    return RangeDatagram(true, ranges);
}

std::vector<char> NakDatagram(const std::vector<std::pair<uint32_t, uint32_t>> &ranges) {
    return RangeDatagram(false, ranges);
}

std::vector<char> Concat(std::vector<char> a, const std::vector<unsigned char> &tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// Each early return leaves valid false but keeps what was read up to then, so a test can still
// look at the header and the earlier messages.
ParsedDatagram ParseDatagram(const char *data, int length) {
    ParsedDatagram parsed;
    BitStream bs(reinterpret_cast<unsigned char *>(const_cast<char *>(data)), static_cast<unsigned int>(length), false);
    if (!parsed.header.Deserialize(&bs)) return parsed;
    if (parsed.header.isAck || parsed.header.isNak) {
        DatagramRangeList list;
        if (!DeserializeRangeList(list, &bs)) return parsed;
        for (unsigned int i = 0; i < list.Size(); ++i)
            parsed.ranges.emplace_back(static_cast<uint32_t>(list.ranges[i].minIndex),
                                       static_cast<uint32_t>(list.ranges[i].maxIndex));
        parsed.valid = true;
        return parsed;
    }
    for (;;) {
        InternalPacket p;
        // Any result other than MESSAGE_HEADER_OK ends the list, and the datagram still counts as
        // valid.
        if (ReadMessageHeader(&bs, &p) != MESSAGE_HEADER_OK) break;
        WireMessage m;
        m.reliability = p.reliability;
        m.messageNumber = p.messageNumber;
        m.orderingIndex = p.orderingIndex;
        m.sequencingIndex = p.sequencingIndex;
        m.channel = p.orderingChannel;
        m.splitCount = p.splitCount;
        m.splitIndex = p.splitIndex;
        m.splitId = p.splitId;
        // Filled in from the datagram, so a message built with bits 0 does not compare equal to
        // its parsed form in this field.
        m.bits = p.payloadBits;
        m.payload.resize(p.PayloadBytes());
        // A payload shorter than its header says makes the datagram invalid, and the incomplete
        // message is not added.
        if (!bs.ReadAlignedBytes(m.payload.data(), p.PayloadBytes())) return parsed;
        parsed.messages.push_back(std::move(m));
    }
    parsed.valid = true;
    return parsed;
}

} // namespace KelvorTest
