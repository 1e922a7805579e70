// The bytes of connected traffic: datagram headers, range lists, message
// headers and the layer's own messages, each against fixed byte vectors and
// read back; truncated and hostile input must be refused cleanly.
#include "BitStream.h"
#include "DatagramHeaderFormat.h"
#include "DatagramNumberQueue.h"
#include "DatagramRangeList.h"
#include "LocalMessageFormat.h"
#include "MessageHeaderFormat.h"
#include "MessageIdentifiers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::Hex;

namespace {

// Covers the stream from its first byte, whatever has been read so far, as lowercase pairs
// separated by spaces.
std::string Bytes(const BitStream &bs) { return Hex(bs.GetData(), bs.GetNumberOfBytesUsed()); }

// Steps three characters at a time, two digits and a separator, so the text must have exactly one
// character between pairs. The last pair needs no separator after it, and an empty text gives an
// empty vector.
std::vector<unsigned char> FromHex(const std::string &text) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 2 <= text.size(); i += 3)
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A stream reading the given bytes (copied, so the vector may go away).
struct Reader {
    explicit Reader(const std::vector<unsigned char> &bytes)
        : copy(bytes), stream(copy.empty() ? nullptr : copy.data(), static_cast<unsigned int>(copy.size()), false) {}
    // Must stay declared before stream: members are initialized in declaration order, and the
    // stream's initializer takes its pointer and size from this vector.
    std::vector<unsigned char> copy;
    BitStream stream;
};

// Builds a list from inclusive ranges by inserting the numbers one at a time, so neighbouring
// ranges join as they would in use. The loop ends only when n equals the second number, so the
// first must not be larger than the second.
DatagramRangeList Ranges(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
    DatagramRangeList list;
    for (const auto &r : ranges)
        for (uint32_t n = r.first;; ++n) {
            list.Insert(n);
            if (n == r.second) break;
        }
    return list;
}

// Writes ranges in list order with both ends in decimal, so a single number appears twice: 2 alone
// gives "2-2". The split of numbers into ranges is therefore part of what the tests compare.
std::string RangesText(const DatagramRangeList &list) {
    std::string text;
    for (unsigned int i = 0; i < list.Size(); ++i) {
        if (i) text += ' ';
        text += std::to_string(static_cast<uint32_t>(list.ranges[i].minIndex)) + "-" +
                std::to_string(static_cast<uint32_t>(list.ranges[i].maxIndex));
    }
    return text;
}

// The room for ranges in the largest datagram, 1455 bytes or 11640 bits, which the short lists
// below do not fill.
const BitSize_t ACK_BODY_BITS = MaxDatagramPayloadBytes(1492) * 8;

// ---------------------------------------------------------------- datagram headers

TEST(DatagramHeader, EveryKindHasItsFirstByteAndReadsBack) {
    struct Case {
        const char *name;
        DatagramHeaderFormat header;
        const char *bytes;
    };
    // Builds a data header: isAck and isNak keep their defaults, which mark neither kind.
    auto data = [](uint32_t number, bool continuous, bool needs, bool pair) {
        DatagramHeaderFormat h;
        h.datagramNumber = number;
        h.continuousSend = continuous;
        h.needsBAndAS = needs;
        h.isPair = pair;
        return h;
    };
    DatagramHeaderFormat ack;
    ack.isAck = true;
    DatagramHeaderFormat ackWithAS = ack;
    ackWithAS.hasBAndAS = true;
    ackWithAS.AS = 1.5f;
    DatagramHeaderFormat nak;
    nak.isNak = true;
    // The first byte holds the kind and the flags: 80 is data, c0 an ACK and a0 a NAK; on data, 10
    // adds the pair flag, 08 continuous send and 04 needsBAndAS, and on an ACK 20 announces AS.
    // The datagram number follows in three bytes, lowest first, so 258 becomes 02 01 00, while AS
    // is a float with its highest byte first, 1.5 being 3f c0 00 00.
    const Case cases[] = {
        {"first data datagram, slow start", data(0, false, true, false), "84 00 00 00"},
        {"continuous send", data(0x123456, true, false, false), "88 56 34 12"},
        {"both flags", data(0xFFFFFF, true, true, false), "8c ff ff ff"},
        {"pair flag", data(1, false, false, true), "90 01 00 00"},
        {"plain data", data(258, false, false, false), "80 02 01 00"},
        {"ACK without AS", ack, "c0"},
        {"ACK with AS", ackWithAS, "e0 3f c0 00 00"},
        {"NAK", nak, "a0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitStream out;
        c.header.Serialize(&out);
        EXPECT_EQ(Bytes(out), c.bytes);

        DatagramHeaderFormat read;
        ASSERT_TRUE(read.Deserialize(&out));
        EXPECT_TRUE(read.isValid);
        EXPECT_EQ(read.isAck, c.header.isAck);
        EXPECT_EQ(read.isNak, c.header.isNak);
        // Only the fields that this kind of header carries are compared; the others do not travel.
        if (c.header.isAck) {
            EXPECT_EQ(read.hasBAndAS, c.header.hasBAndAS);
            if (c.header.hasBAndAS) {
                EXPECT_EQ(read.AS, c.header.AS);
            }
        } else if (!c.header.isNak) {
            EXPECT_EQ(read.datagramNumber, c.header.datagramNumber);
            EXPECT_EQ(read.isPair, c.header.isPair);
            EXPECT_EQ(read.continuousSend, c.header.continuousSend);
            EXPECT_EQ(read.needsBAndAS, c.header.needsBAndAS);
        }
        // Reading must consume exactly what was written, because a range list or messages follow
        // the header in the same stream.
        EXPECT_EQ(out.GetNumberOfUnreadBits(), 0u);
    }
}

TEST(DatagramHeader, TruncatedOrOfflineHeadersAreRefused) {
    struct Case {
        const char *name;
        const char *bytes;
    };
    // In 7f the top bit is clear, which marks the datagram as not belonging to connected traffic,
    // however many bytes follow. The other cases have a correct first byte and end before the
    // fields it announces.
    const Case cases[] = {
        {"offline message (first bit 0)", "7f 00 00 00"},
        {"data without its number", "84"},
        {"data with half its number", "80 01 02"},
        {"ACK announcing AS without it", "e0"},
        {"ACK with a cut-off AS", "e0 3f c0 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(FromHex(c.bytes));
        DatagramHeaderFormat header;
        EXPECT_FALSE(header.Deserialize(&r.stream));
    }
    BitStream empty;
    DatagramHeaderFormat header;
    EXPECT_FALSE(header.Deserialize(&empty));
    // A failed read also leaves isValid false, so the flag agrees with the return value.
    EXPECT_FALSE(header.isValid);
}

// ---------------------------------------------------------------- range lists

TEST(RangeListInsert, JoinsNeighboursAndKeepsNumbersAfterTheWrapInFront) {
    DatagramRangeList list;
    // The 6 arrives last and touches both single ranges, so three inserts end as one range.
    for (uint32_t n : {5u, 7u, 6u}) list.Insert(n);
    EXPECT_EQ(RangesText(list), "5-7");
    for (uint32_t n : {1u, 3u, 2u}) list.Insert(n);
    EXPECT_EQ(RangesText(list), "1-3 5-7");
    // Fills the only gap, so two ranges become one.
    list.Insert(4);
    EXPECT_EQ(RangesText(list), "1-7");
    // A number inside a range is already held and changes nothing.
    list.Insert(6);
    EXPECT_EQ(RangesText(list), "1-7");

    // The list sorts by plain value, not by age: 0 and 1 come after 0xFFFFFF in time but stand
    // before it, and the ranges on the two sides of the wrap are not joined.
    DatagramRangeList wrap;
    for (uint32_t n : {0xFFFFFEu, 0xFFFFFFu, 0u, 1u}) wrap.Insert(n);
    EXPECT_EQ(RangesText(wrap), "0-1 16777214-16777215");
}

TEST(RangeListWire, GoldenVectorsAndReadBack) {
    struct Case {
        const char *name;
        DatagramRangeList list;
        const char *bytes;
    };
    // A list is a 16-bit count, highest byte first, then the ranges. Each range starts with a byte
    // that is 01 when both ends are equal, followed by the lower end in three bytes, lowest first,
    // and by the upper end only if that byte was 00. So 3 to 7 takes seven bytes, 00 03 00 00 07
    // 00 00, and 9 alone takes four, 01 09 00 00.
    const Case cases[] = {
        {"datagrams 3 to 7 and 9", Ranges({{3, 7}, {9, 9}}), "00 02 00 03 00 00 07 00 00 01 09 00 00"},
        {"datagram 1000 alone", Ranges({{1000, 1000}}), "00 01 01 e8 03 00"},
        {"empty", Ranges({}), "00 00"},
        {"one wide range", Ranges({{0x010203, 0x0A0B0C}}), "00 01 00 03 02 01 0c 0b 0a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SerializeRangeList takes a list it may change, so it works on a copy and the case stays
        // intact for the comparison below.
        DatagramRangeList list = c.list;
        BitStream out;
        SerializeRangeList(list, &out, ACK_BODY_BITS, false);
        EXPECT_EQ(Bytes(out), c.bytes);

        DatagramRangeList read;
        ASSERT_TRUE(DeserializeRangeList(read, &out));
        EXPECT_EQ(RangesText(read), RangesText(c.list));
    }
}

TEST(RangeListWire, AckAndNakDatagramsMatchTheProtocol) {
    DatagramHeaderFormat ack;
    ack.isAck = true;
    BitStream ackOut;
    ack.Serialize(&ackOut);
    DatagramRangeList acks = Ranges({{3, 7}, {9, 9}});
    // The list starts right after the one-byte header. Passing true removes the ranges that were
    // written, so the list is empty afterwards.
    SerializeRangeList(acks, &ackOut, ACK_BODY_BITS, true);
    EXPECT_EQ(Bytes(ackOut), "c0 00 02 00 03 00 00 07 00 00 01 09 00 00");
    EXPECT_EQ(acks.Size(), 0u);

    DatagramHeaderFormat nak;
    nak.isNak = true;
    BitStream nakOut;
    nak.Serialize(&nakOut);
    DatagramRangeList naks = Ranges({{1000, 1000}});
    SerializeRangeList(naks, &nakOut, ACK_BODY_BITS, true);
    EXPECT_EQ(Bytes(nakOut), "a0 00 01 01 e8 03 00");

    DatagramHeaderFormat withAS;
    withAS.isAck = withAS.hasBAndAS = true;
    withAS.AS = 1.5f;
    BitStream asOut;
    withAS.Serialize(&asOut);
    DatagramRangeList one = Ranges({{2, 2}});
    SerializeRangeList(one, &asOut, ACK_BODY_BITS, true);
    EXPECT_EQ(Bytes(asOut), "e0 3f c0 00 00 00 01 01 02 00 00");
    DatagramHeaderFormat read;
    // The header has to be read first: its flag tells whether the four bytes of AS come before the
    // count, and reading it leaves the stream at the range list.
    ASSERT_TRUE(read.Deserialize(&asOut));
    DatagramRangeList readRanges;
    ASSERT_TRUE(DeserializeRangeList(readRanges, &asOut));
    EXPECT_EQ(RangesText(readRanges), "2-2");
}

// Peers that refuse a range ending at 0xFFFFFF ignore the rest of the ACK, so
// that number always goes last and alone.
TEST(RangeListWire, TheLastNumberTravelsAsASingleFinalRange) {
    // Two ranges go in and three come out: 0xFFFFFD to 0xFFFFFF is split into 0xFFFFFD to 0xFFFFFE
    // and 0xFFFFFF by itself, so the count on the wire is 3.
    DatagramRangeList list = Ranges({{1, 2}, {0xFFFFFD, 0xFFFFFF}});
    BitStream out;
    SerializeRangeList(list, &out, ACK_BODY_BITS, true);
    EXPECT_EQ(Bytes(out), "00 03 00 01 00 00 02 00 00 00 fd ff ff fe ff ff 01 ff ff ff");
    DatagramRangeList read;
    ASSERT_TRUE(DeserializeRangeList(read, &out));
    // Reading does not join the two parts again; the list keeps the ranges as they travelled.
    EXPECT_EQ(RangesText(read), "1-2 16777213-16777214 16777215-16777215");

    // With nothing before it in its range there is nothing to split off, so only the single range
    // is written.
    DatagramRangeList alone = Ranges({{0xFFFFFF, 0xFFFFFF}});
    BitStream aloneOut;
    SerializeRangeList(alone, &aloneOut, ACK_BODY_BITS, true);
    EXPECT_EQ(Bytes(aloneOut), "00 01 01 ff ff ff");
}

// Ranges as a remote system may send them (any order, repeated,
// overlapping) become sorted disjoint ranges naming each number once.
TEST(RangeListWire, NormalizingSortsAndJoinsRanges) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> wire;
        const char *normalized;
    };
    // In the touching case 1-2 and 3-4 share no number but leave no gap, so they join, and once
    // sorted 5 and 6 extend them to 1-6. In the nested case the end must stay at 100 although
    // later ranges end at 4 and 60.
    const Case cases[] = {
        {"empty", {}, ""},
        {"one", {{5, 9}}, "5-9"},
        {"unsorted", {{20, 20}, {1, 3}, {10, 12}}, "1-3 10-12 20-20"},
        {"repeated", {{0, 0xFFFFFE}, {0, 0xFFFFFE}, {0, 0xFFFFFE}}, "0-16777214"},
        {"overlapping", {{5, 10}, {1, 6}, {9, 30}, {40, 41}}, "1-30 40-41"},
        {"touching", {{1, 2}, {3, 4}, {6, 6}, {5, 5}}, "1-6"},
        {"nested", {{0, 100}, {3, 4}, {50, 60}}, "0-100"},
        {"up to the last number", {{0xFFFFFF, 0xFFFFFF}, {0xFFFFF0, 0xFFFFFE}}, "16777200-16777215"},
    };
    for (const Case &c : cases) {
        DatagramRangeList list;
        // The nodes are appended directly, because Insert would sort and join them and leave
        // NormalizeRangeList nothing to do.
        for (const auto &range : c.wire)
            list.ranges.InsertAtEnd(DatagramRangeList::Node(range.first, range.second), _FILE_AND_LINE_);
        ASSERT_TRUE(NormalizeRangeList(list)) << c.name;
        EXPECT_EQ(RangesText(list), c.normalized) << c.name;
    }
}

// Numbers queue up in arrival order across the wrap, a late one in a range
// of its own; the datagram that reaches 0xFFFFFF ends there (it splits off
// the last number and stops, as for any range list), and the rest go in
// the next one.
TEST(RangeListWire, TheNumberQueueCrossesTheWrapInArrivalOrder) {
    DatagramNumberQueue numbers;
    for (uint32_t n : {0xFFFFFDu, 0xFFFFFEu, 0xFFFFFFu, 0u, 1u, 3u}) numbers.Add(n);
    numbers.Add(3);        // the newest again: held already
    numbers.Add(0xFFFFFE); // a repeat: named again, as a datagram that came twice is acknowledged twice
    numbers.Add(0xFFFFF0); // late
    // The five ranges are 0xFFFFFD to 0xFFFFFF, 0 to 1, 3, the repeated 0xFFFFFE and the late
    // 0xFFFFF0.
    EXPECT_EQ(numbers.Size(), 5u);
    BitStream first;
    numbers.Serialize(&first, ACK_BODY_BITS);
    // The first range leaves as two, the last number by itself, and the datagram ends there with
    // plenty of room left.
    EXPECT_EQ(Bytes(first), "00 02 00 fd ff ff fe ff ff 01 ff ff ff");
    BitStream second;
    numbers.Serialize(&second, ACK_BODY_BITS);
    // The remaining four ranges keep their arrival order, so 0xFFFFFE and 0xFFFFF0 come after 3
    // instead of being sorted.
    EXPECT_EQ(Bytes(second), "00 04 00 00 00 00 01 00 00 01 03 00 00 01 fe ff ff 01 f0 ff ff");
    EXPECT_TRUE(numbers.IsEmpty());
}

// Late and repeated numbers cannot grow the queue without bound: numbers
// far behind the newest are out of reach, and the oldest ranges give way.
TEST(RangeListWire, TheNumberQueueIsBounded) {
    DatagramNumberQueue numbers;
    for (uint32_t n = 0; n < 100000; ++n) numbers.Add((n * 7919u) & 0xFFFFFF); // scattered
    EXPECT_LE(numbers.Size(), DatagramNumberQueue::MAXIMUM_RANGES);
    DatagramNumberQueue repeats;
    repeats.Add(5000);
    // Both numbers lie behind 5000 but within reach of it, so they are accepted as repeats;
    // without a limit on the ranges, the alternation would make the queue grow with the traffic
    // and not with the count of distinct numbers.
    for (uint32_t n = 0; n < 100000; ++n) repeats.Add(4000 + (n % 2)); // two late numbers, over and over
    EXPECT_LE(repeats.Size(), DatagramNumberQueue::MAXIMUM_RANGES);
    repeats.Add(3000); // more than the window behind the newest
    // Every round appends its list to this one stream, so the lists lie one behind another and are
    // read back in turn below.
    BitStream out;
    while (!repeats.IsEmpty()) repeats.Serialize(&out, ACK_BODY_BITS);
    DatagramRangeList read;
    Reader reader(std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed()));
    bool sawOutOfReach = false;
    // A list begins with its 16-bit count, so fewer unread bits than that mean there is no further
    // list.
    while (reader.stream.GetNumberOfUnreadBits() >= 16) {
        ASSERT_TRUE(DeserializeRangeList(read, &reader.stream));
        for (unsigned int i = 0; i < read.Size(); ++i) sawOutOfReach |= read.ranges[i].minIndex == uint24_t(3000);
    }
    EXPECT_FALSE(sawOutOfReach);
}

TEST(RangeListWire, RangesThatDoNotFitWaitForTheNextDatagram) {
    DatagramRangeList list;
    // Only even numbers go in, so no two are neighbours and nothing joins.
    for (uint32_t n = 0; n < 1000; n += 2) list.Insert(n); // 500 single ranges
    // An MTU of 576 leaves 539 bytes, while 500 single ranges at four bytes each need about 2000,
    // so several datagrams are required.
    const BitSize_t maxBits = MaxDatagramPayloadBytes(576) * 8;
    unsigned int total = 0;
    int datagrams = 0;
    while (list.Size() > 0) {
        BitStream out;
        // Taken before the call, which removes what it writes; the difference in size is later
        // compared with the number of ranges read back.
        const unsigned int sizeBefore = list.Size();
        const BitSize_t accounted = SerializeRangeList(list, &out, maxBits, true);
        EXPECT_LE(accounted, maxBits);
        EXPECT_LE(out.GetNumberOfBitsUsed(), maxBits);
        DatagramRangeList read;
        ASSERT_TRUE(DeserializeRangeList(read, &out));
        // Each datagram has to carry something, or the loop would go round without the list
        // getting shorter.
        ASSERT_GT(read.Size(), 0u);
        // The range at position k holds the number 2k, so after total ranges the next datagram
        // must begin with 2 * total. A range lost or sent twice between datagrams would shift
        // this.
        EXPECT_EQ(static_cast<uint32_t>(read.ranges[0].minIndex), 2 * total);
        EXPECT_EQ(sizeBefore - list.Size(), read.Size());
        total += read.Size();
        ++datagrams;
    }
    EXPECT_EQ(total, 500u);
    EXPECT_GT(datagrams, 1);
}

TEST(RangeListWire, MalformedListsAreRefused) {
    struct Case {
        const char *name;
        const char *bytes;
        bool ok;
        const char *ranges;
    };
    // A missing count is accepted as an empty list, but a count that promises more than the stream
    // holds is an error. The last case keeps a range ending at 0xFFFFFF in one piece, although
    // SerializeRangeList would not write it that way.
    const Case cases[] = {
        {"maxIndex below minIndex", "00 01 00 05 00 00 04 00 00", false, ""},
        {"range cut off in minIndex", "00 01 01 05 00", false, ""},
        {"range cut off in maxIndex", "00 01 00 05 00 00 09", false, ""},
        {"count promises more than follows", "00 02 01 05 00 00", false, ""},
        {"hostile count with no ranges", "ff ff", false, ""},
        {"no count at all", "", true, ""},
        {"maxIndex 0xFFFFFF reads (the layer decides)", "00 01 00 fe ff ff ff ff ff", true, "16777214-16777215"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(FromHex(c.bytes));
        DatagramRangeList list;
        EXPECT_EQ(DeserializeRangeList(list, &r.stream), c.ok);
        if (c.ok) {
            EXPECT_EQ(RangesText(list), c.ranges);
        }
        // The list must not be sized by the promised count: ff ff announces 65535 ranges and
        // brings none.
        EXPECT_LE(list.ranges.Size(), 2u);
    }
}

// ---------------------------------------------------------------- message headers

struct MessageCase {
    const char *name;
    PacketReliability reliability;
    uint32_t messageNumber, orderingIndex, sequencingIndex;
    unsigned char channel;
    // A splitCount of 0 means the message is not split; the split fields are then absent from the
    // bytes.
    uint32_t splitCount, splitIndex;
    uint16_t splitId;
    // Counted in bits, and the payload takes whole bytes: 12 bits occupy two.
    BitSize_t payloadBits;
    const char *bytes;
};

// Only sets the pointer to the caller's payload, so that buffer has to outlive the packet.
InternalPacket MakePacket(const MessageCase &c, unsigned char *payload) {
    InternalPacket p;
    p.reliability = c.reliability;
    p.messageNumber = c.messageNumber;
    p.orderingIndex = c.orderingIndex;
    p.sequencingIndex = c.sequencingIndex;
    p.orderingChannel = c.channel;
    p.splitCount = c.splitCount;
    p.splitIndex = c.splitIndex;
    p.splitId = c.splitId;
    p.payloadBits = c.payloadBits;
    p.data = payload;
    return p;
}

TEST(MessageHeader, EveryReliabilityWithAndWithoutSplitFields) {
    unsigned char payload[2] = {0x41, 0xF0};
    // The top three bits of the first byte give the reliability and 10 marks a split message, so
    // 50 is a split reliable one. Then come the payload length in bits, highest byte first, and,
    // where they apply, message number, sequencing index and ordering index, three bytes each with
    // the lowest first, and the channel. Split count, id and index close the header, highest byte
    // first: 00 00 00 03, 01 02 and 00 00 00 01 stand for part 1 of 3 with id 0x0102.
    const MessageCase cases[] = {
        {"reliable ordered, first message", DELIVER_RELIABLE_ORDERED, 0, 0, 0, 0, 0, 0, 0, 8,
         "60 00 08 00 00 00 00 00 00 00 41"},
        {"unreliable", DELIVER_UNRELIABLE, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 8, "00 00 08 41"},
        {"unreliable sequenced", DELIVER_UNRELIABLE_SEQUENCED, 0xFFFFFF, 0x0A0B0C, 0x010203, 7, 0, 0, 0, 8,
         "20 00 08 03 02 01 0c 0b 0a 07 41"},
        {"reliable", DELIVER_RELIABLE, 0x123456, 0, 0, 0, 0, 0, 0, 8, "40 00 08 56 34 12 41"},
        {"reliable ordered", DELIVER_RELIABLE_ORDERED, 0x000102, 0x000304, 0, 31, 0, 0, 0, 8,
         "60 00 08 02 01 00 04 03 00 1f 41"},
        {"reliable sequenced", DELIVER_RELIABLE_SEQUENCED, 1, 2, 3, 4, 0, 0, 0, 8,
         "80 00 08 01 00 00 03 00 00 02 00 00 04 41"},
        {"unreliable receipted travels as unreliable", DELIVER_UNRELIABLE_RECEIPTED, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 8,
         "00 00 08 41"},
        {"reliable receipted travels as reliable", DELIVER_RELIABLE_RECEIPTED, 9, 0, 0, 0, 0, 0, 0, 8,
         "40 00 08 09 00 00 41"},
        {"reliable ordered receipted travels as reliable ordered", DELIVER_RELIABLE_ORDERED_RECEIPTED, 9, 5, 0, 2,
         0, 0, 0, 8, "60 00 08 09 00 00 05 00 00 02 41"},
        {"split reliable", DELIVER_RELIABLE, 7, 0, 0, 0, 3, 1, 0x0102, 8,
         "50 00 08 07 00 00 00 00 00 03 01 02 00 00 00 01 41"},
        {"split reliable sequenced: the largest header", DELIVER_RELIABLE_SEQUENCED, 1, 2, 3, 4, 0x01020304,
         0x01020303, 0xA0B0, 8, "90 00 08 01 00 00 03 00 00 02 00 00 04 01 02 03 04 a0 b0 01 02 03 03 41"},
        {"split reliable ordered", DELIVER_RELIABLE_ORDERED, 1, 2, 0, 3, 2, 0, 5, 8,
         "70 00 08 01 00 00 02 00 00 03 00 00 00 02 00 05 00 00 00 00 41"},
        {"12 bits carry two payload bytes", DELIVER_UNRELIABLE, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 12, "00 00 0c 41 f0"},
    };
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.name);
        const InternalPacket packet = MakePacket(c, payload);
        BitStream out;
        const BitSize_t written = WriteMessage(&out, &packet);
        EXPECT_EQ(Bytes(out), c.bytes);
        EXPECT_EQ(written, out.GetNumberOfBitsUsed());
        // The computed length has to match the written one exactly, since it decides what fits
        // into a datagram. For the 12-bit message that is 24 header bits plus two whole bytes, 40
        // in all.
        EXPECT_EQ(GetMessageHeaderLengthBits(&packet) + 8 * packet.PayloadBytes(), written)
            << "the sizing length is what the header occupies";

        InternalPacket read;
        ASSERT_EQ(ReadMessageHeader(&out, &read), MESSAGE_HEADER_OK);
        // The receipted kinds are written as their plain counterparts, so the reader cannot tell
        // that the sender asked for a receipt.
        EXPECT_EQ(read.reliability, TransmittedReliability(c.reliability));
        EXPECT_EQ(read.payloadBits, c.payloadBits);
        // Unreliable messages carry no number, and the reader has to set the unassigned value
        // itself.
        EXPECT_EQ(read.messageNumber, IsReliable(c.reliability) ? c.messageNumber : UNASSIGNED_MESSAGE_NUMBER);
        if (IsSequenced(c.reliability)) {
            EXPECT_EQ(read.sequencingIndex, c.sequencingIndex);
        }
        // Sequenced messages carry the ordering index and channel too, in addition to their
        // sequencing index.
        if (IsSequenced(c.reliability) || IsOrdered(c.reliability)) {
            EXPECT_EQ(read.orderingIndex, c.orderingIndex);
            EXPECT_EQ(read.orderingChannel, c.channel);
        }
        EXPECT_EQ(read.splitCount, c.splitCount);
        if (c.splitCount) {
            EXPECT_EQ(read.splitIndex, c.splitIndex);
            EXPECT_EQ(read.splitId, c.splitId);
        }
        unsigned char readPayload[2] = {};
        // ReadMessageHeader must leave the stream at the first payload byte, or these bytes would
        // not match.
        ASSERT_TRUE(out.ReadAlignedBytes(readPayload, read.PayloadBytes()));
        EXPECT_EQ(0, std::memcmp(readPayload, payload, read.PayloadBytes()));
    }
}

TEST(MessageHeader, SizesPerMtu) {
    struct Case {
        int mtu;
        unsigned int datagramPayload, unsplit;
    };
    // The datagram payload is the MTU less 37 bytes, and the unsplit payload is a further 23 bytes
    // less, the size of the largest message header: 1492 gives 1455 and then 1432.
    const Case cases[] = {
        {1492, 1455, 1432}, {1200, 1163, 1140}, {576, 539, 516},
        // Outside 576..1492 the layer clamps: a larger datagram could not
        // express a part's length in the 16-bit length field.
        {9000, 1455, 1432}, {100, 539, 516},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mtu);
        EXPECT_EQ(MaxDatagramPayloadBytes(c.mtu), c.datagramPayload);
        EXPECT_EQ(MaxUnsplitPayloadBytes(c.mtu), c.unsplit);
        // The length field counts bits, so the limit is 65535: 1455 bytes are 11640 bits, whereas
        // 9000 bytes would be 72000.
        EXPECT_LT(c.datagramPayload * 8, 65536u);
    }
    InternalPacket largest;
    largest.reliability = DELIVER_RELIABLE_SEQUENCED;
    // Any count other than 0 adds the split fields; together with the sequenced kind, which
    // carries both indices, this gives the longest header.
    largest.splitCount = 2;
    EXPECT_EQ(GetMessageHeaderLengthBits(&largest), MAX_MESSAGE_HEADER_BITS);
    EXPECT_EQ(DatagramHeaderFormat::GetDataHeaderByteLength(), 9u);
}

TEST(MessageHeader, HostileOrCutOffHeadersAreRefused) {
    struct Case {
        const char *name;
        const char *bytes;
        MessageHeaderReadResult result;
    };
    // Channels run from 0 to 31, so 20, which is 32, is the first one refused. A split index must
    // be below its count, which also rules out a count of 0. A remainder shorter than 32 bits ends
    // the datagram quietly and is not an error, even if its first bytes look like a header.
    const Case cases[] = {
        {"channel 32", "60 00 08 00 00 00 00 00 00 20 41", MESSAGE_HEADER_INVALID},
        {"channel 255", "20 00 08 00 00 00 00 00 00 ff 41", MESSAGE_HEADER_INVALID},
        {"zero length", "40 00 00 01 00 00 41", MESSAGE_HEADER_INVALID},
        {"split index equal to count", "50 00 08 07 00 00 00 00 00 03 01 02 00 00 00 03 41", MESSAGE_HEADER_INVALID},
        {"split count 0", "50 00 08 07 00 00 00 00 00 00 01 02 00 00 00 00 41", MESSAGE_HEADER_INVALID},
        {"cut off in the split fields", "50 00 08 07 00 00 00 00 00 03 01 02", MESSAGE_HEADER_INVALID},
        {"cut off in the ordering index", "60 00 08 02 01 00 04 03", MESSAGE_HEADER_INVALID},
        {"fewer than 32 bits: end of datagram", "40 00 08", MESSAGE_HEADER_END},
        {"nothing left", "", MESSAGE_HEADER_END},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(FromHex(c.bytes));
        InternalPacket packet;
        EXPECT_EQ(ReadMessageHeader(&r.stream, &packet), c.result);
    }
}

TEST(MessageHeader, EveryPrefixOfAValidMessageIsRefusedOrEndsTheDatagram) {
    const std::vector<unsigned char> whole = FromHex("90 00 08 01 00 00 03 00 00 02 00 00 04 01 02 03 04 a0 b0 01 02 03 03 41");
    for (size_t length = 0; length + 1 < whole.size(); ++length) {
        SCOPED_TRACE(length);
        Reader r(std::vector<unsigned char>(whole.begin(), whole.begin() + static_cast<long>(length)));
        InternalPacket packet;
        const MessageHeaderReadResult result = ReadMessageHeader(&r.stream, &packet);
        if (result == MESSAGE_HEADER_OK) {
            // The header is whole; the payload then cannot be read.
            unsigned char payload;
            EXPECT_FALSE(r.stream.ReadAlignedBytes(&payload, 1));
        } else {
            // Four bytes are the 32 bits below which the reader sees the end of the datagram; from
            // there on, a header that breaks off is invalid.
            EXPECT_EQ(result, length < 4 ? MESSAGE_HEADER_END : MESSAGE_HEADER_INVALID);
        }
    }
}

// ---------------------------------------------------------------- the layer's own messages

TEST(LocalMessages, ReceiptAndProgressLayouts) {
    unsigned char receipt[SEND_RECEIPT_MESSAGE_BYTES];
    WriteSendReceiptMessage(receipt, ID_SND_RECEIPT_ACKED, 0x01020304);
    EXPECT_EQ(receipt[0], ID_SND_RECEIPT_ACKED);
    uint32_t serial = 0;
    // The serial starts at offset 1, right after the id, and is copied out because it is not
    // aligned there.
    std::memcpy(&serial, receipt + 1, 4);
    EXPECT_EQ(serial, 0x01020304u) << "host byte order";

    const unsigned char part0[3] = {7, 8, 9};
    // The header is 13 bytes, the id and three 32-bit fields, and the data of the first part
    // follows it.
    unsigned char progress[SPLIT_PROGRESS_HEADER_BYTES + 3];
    WriteSplitProgressMessage(progress, 4, 10, part0, 3);
    uint32_t fields[3];
    std::memcpy(fields, progress + 1, 12);
    EXPECT_EQ(progress[0], ID_DOWNLOAD_PROGRESS);
    // The fields keep the order of the call: 4, 10, and then the length of the part, 3.
    EXPECT_EQ(fields[0], 4u);
    EXPECT_EQ(fields[1], 10u);
    EXPECT_EQ(fields[2], 3u);
    EXPECT_EQ(Hex(progress + 13, 3), "07 08 09");

    // The ids of messages that the layer makes itself must be recognized, while those from
    // ID_USER_PACKET_ENUM belong to the application and must not be.
    EXPECT_TRUE(IsLocallyMadeMessageId(ID_SND_RECEIPT_ACKED));
    EXPECT_TRUE(IsLocallyMadeMessageId(ID_SND_RECEIPT_LOSS));
    EXPECT_TRUE(IsLocallyMadeMessageId(ID_DOWNLOAD_PROGRESS));
    EXPECT_FALSE(IsLocallyMadeMessageId(ID_USER_PACKET_ENUM));
}

} // namespace
