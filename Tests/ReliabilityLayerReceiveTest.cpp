// The receiving half of the reliability layer, fed datagrams built by hand:
// duplicate detection, ordering and sequencing, reassembly of split messages
// (and the limits that keep a hostile sender from exhausting memory), the
// checks on malformed datagrams, and the messages the layer makes itself.
#include "DatagramBuilder.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const int A = ReliabilityLink::A;
// First payload byte of ordinary test messages. It is not one of the layer's own identifiers, so
// the receiver does not filter it out.
const unsigned char U = ID_USER_PACKET_ENUM;

// Layer A of a link that delivers nothing: datagrams reach it only by Inject.
class ReceiveSide : public ::testing::Test {
  protected:
    // The network delivers nothing, but onSend still sees what the layer sends, so tests can
    // inspect its ACKs and NAKs in sent without a remote system answering.
    ReceiveSide() : link(LinkConditions{}) {
        link.Network().Block(ReliabilityLink::A, true);
        link.Network().Block(ReliabilityLink::B, true);
        link.onSend = [this](int side, const char *data, int length) {
            if (side == A) sent.push_back(ParseDatagram(data, length));
        };
    }
    ReliabilityLayer &layer() { return link.Layer(A); }
    void Inject(const std::vector<char> &datagram) { link.Inject(A, datagram); }
    // Sends each message in a datagram of its own, numbered on.
    void InjectEach(const std::vector<WireMessage> &messages) {
        // Rising datagram numbers leave no gaps, so a repeated message here tests message numbers
        // and not datagram numbers. Tests that call Inject with numbers of their own do not
        // advance this counter.
        for (const WireMessage &m : messages) Inject(DataDatagram(nextDatagram++, {m}));
    }
    // The second payload byte of every message delivered so far.
    std::vector<int> Tags() {
        // Progress messages and receipts made by the layer are left out, and a payload of one byte
        // shows up as -1 instead of being read past its end.
        std::vector<int> tags;
        for (const auto &m : link.Received(A))
            if (!m.generatedLocally) tags.push_back(m.bytes.size() > 1 ? m.bytes[1] : -1);
        return tags;
    }
    // No notification is given as an empty text, so tests can compare without checking for null.
    std::string LastNotification(bool *isError = nullptr) {
        const char *text = layer().GetLastNotification(isError);
        return text ? text : "";
    }
    KelvorStatistics Stats() {
        KelvorStatistics stats;
        layer().GetStatistics(&stats);
        return stats;
    }

    ReliabilityLink link;
    std::vector<ParsedDatagram> sent;
    uint32_t nextDatagram = 0;
};

TEST_F(ReceiveSide, DuplicatesAreDroppedAndStaleNumbersNotified) {
    // Number 2 leaves a hole at 1 that the third message fills. Reliable alone promises no order,
    // so delivery follows arrival.
    InjectEach({Reliable(0, {U, 0}), Reliable(2, {U, 2}), Reliable(1, {U, 1})});
    EXPECT_EQ(Tags(), (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(LastNotification(), "");

    InjectEach({Reliable(2, {U, 2})});
    // Starts with the opposite of the expected value, so the check below also proves that the call
    // wrote it.
    bool isError = true;
    EXPECT_EQ(LastNotification(&isError), "holeCount > typeRange/(DatagramSequenceNumberType) 2");
    EXPECT_FALSE(isError);
    EXPECT_EQ(Tags().size(), 3u);

    // A duplicate inside the window of holes is dropped without a word.
    InjectEach({Reliable(5, {U, 5}), Reliable(5, {U, 5}), Reliable(4, {U, 4}), Reliable(3, {U, 3})});
    EXPECT_EQ(Tags(), (std::vector<int>{0, 2, 1, 5, 4, 3}));
    // Only payload bytes count: two duplicates of 2 bytes are ignored, and six delivered messages
    // of 2 bytes make 12.
    EXPECT_EQ(Stats().lifetimeTotals[USER_MESSAGE_BYTES_RECEIVED_IGNORED], 4u);
    EXPECT_EQ(Stats().lifetimeTotals[USER_MESSAGE_BYTES_RECEIVED_PROCESSED], 12u);
}

TEST_F(ReceiveSide, ReliableNumbersFarAheadAreRefusedBeyondOneMillion) {
    // Number 0 is still expected, so accepting this one would open 1000001 holes. The limit
    // itself, 1000000, is accepted below, and a refusal costs the message but not the connection.
    InjectEach({Reliable(1000001, {U, 1})});
    bool isError = false;
    EXPECT_EQ(LastNotification(&isError), "holeCount > 1000000");
    EXPECT_TRUE(isError);
    EXPECT_TRUE(Tags().empty());
    InjectEach({Reliable(1000000, {U, 2})});
    EXPECT_EQ(Tags(), std::vector<int>{2});
    EXPECT_FALSE(layer().IsDeadConnection());
    // Everything up to it still arrives exactly once.
    InjectEach({Reliable(0, {U, 3}), Reliable(1000000, {U, 4})});
    EXPECT_EQ(Tags(), (std::vector<int>{2, 3}));
}

TEST_F(ReceiveSide, OrderedMessagesWaitForTheirPredecessors) {
    // The first argument is the message number, which follows arrival here, and the second is the
    // ordering index, which decides delivery.
    InjectEach({Ordered(0, 2, {U, 2}), Ordered(1, 1, {U, 1})});
    EXPECT_TRUE(Tags().empty());
    EXPECT_GT(layer().GetOutOfOrderBytesBuffered(), 0u);
    // The missing index 0 releases the whole run behind it, and the bytes held for the run are
    // given back.
    InjectEach({Ordered(2, 0, {U, 0})});
    EXPECT_EQ(Tags(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(layer().GetOutOfOrderBytesBuffered(), 0u);
    // Channels are independent.
    InjectEach({Ordered(3, 1, {U, 11}, 5), Ordered(4, 3, {U, 3}), Ordered(5, 0, {U, 10}, 5)});
    // Message 3 on the first channel goes out at once although channel 5 is still waiting. There,
    // 11 has index 1 and is held until 10 arrives with index 0.
    EXPECT_EQ(Tags(), (std::vector<int>{0, 1, 2, 3, 10, 11}));
}

TEST_F(ReceiveSide, SequencedMessagesNeverGoBackwards) {
    struct Case {
        const char *name;
        PacketReliability mode;
        std::vector<uint32_t> sequencing;
        std::vector<int> delivered;
    };
    // An index equal to the last one delivered is dropped just like an older one. Across the wrap,
    // 0 counts as newer than 0xFFFFFF, so the late second 0xFFFFFF is the stale one.
    const Case cases[] = {
        {"reliable sequenced 5, 3, 6", DELIVER_RELIABLE_SEQUENCED, {5, 3, 6}, {5, 6}},
        {"unreliable sequenced 5, 3, 6", DELIVER_UNRELIABLE_SEQUENCED, {5, 3, 6}, {5, 6}},
        {"unreliable sequenced twice the same", DELIVER_UNRELIABLE_SEQUENCED, {1, 1, 2}, {1, 2}},
        {"across the 24-bit wrap", DELIVER_UNRELIABLE_SEQUENCED, {0xFFFFFE, 0xFFFFFF, 0, 0xFFFFFF, 1}, {0xFE, 0xFF, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A link of its own for each case, because the highest sequencing index seen would
        // otherwise carry over into the next one.
        ReliabilityLink l(LinkConditions{});
        // Starts the numbering just below the wrap. Without this, the first message number would
        // lie far from the expected 0 and be refused before sequencing is reached.
        if (c.sequencing[0] == 0xFFFFFE) l.SetSequenceOrigin(0xFFFFFE);
        uint32_t number = c.sequencing[0] == 0xFFFFFE ? 0xFFFFFE : 0, datagram = number;
        for (uint32_t s : c.sequencing) {
            // Stays the same for all messages of a case: sequenced messages carry the index of the
            // ordered message they wait for or precede, and no ordered message is sent here.
            const uint32_t orderingIndex = c.sequencing[0] == 0xFFFFFE ? 0xFFFFFE : 0;
            // The tag is the low byte of the sequencing index, so 0xFFFFFE appears as 0xFE in the
            // expected list.
            l.Inject(A, DataDatagram(datagram++, {Sequenced(c.mode, number++, orderingIndex, s,
                                                            {U, static_cast<unsigned char>(s)})}));
        }
        std::vector<int> tags;
        for (const auto &m : l.Received(A)) tags.push_back(m.bytes[1]);
        EXPECT_EQ(tags, c.delivered);
    }
}

// Messages of one channel that wait for an ordered message are released in
// the order they were sent: the sequenced messages of each ordering index,
// then its ordered message. Large sequencing indices must not overtake the
// ordered message behind them, and a copy held twice goes out once.
TEST_F(ReceiveSide, HeldSequencedMessagesLeaveInSendOrderAndOnce) {
    // Nothing with ordering index 0 is among these, so all of them have to wait. Within ordering
    // index 1 the sequencing indices are 1048581 and 5242880, which puts 20 before 21.
    const WireMessage held[] = {
        Sequenced(DELIVER_UNRELIABLE_SEQUENCED, 0, 1, (1u << 20) + 5, {U, 20}),
        Sequenced(DELIVER_UNRELIABLE_SEQUENCED, 0, 1, (1u << 20) + 5, {U, 20}), // a duplicated datagram
        Sequenced(DELIVER_UNRELIABLE_SEQUENCED, 0, 1, 0x500000, {U, 21}),
        Ordered(1, 1, {U, 1}),
        Sequenced(DELIVER_RELIABLE_SEQUENCED, 2, 2, 3, {U, 30}),
        Ordered(3, 2, {U, 2}),
        Ordered(4, 3, {U, 3}),
    };
    for (const WireMessage &m : held) InjectEach({m});
    EXPECT_TRUE(Tags().empty());
    InjectEach({Ordered(5, 0, {U, 0})});
    // Index 0 goes first, then for each following index its sequenced messages and its ordered
    // one: 20, 21 and 1, then 30 and 2, then 3. Tag 20 was held twice and appears once.
    EXPECT_EQ(Tags(), (std::vector<int>{0, 20, 21, 1, 30, 2, 3}));

    // After the ordered message 3, sequencing starts again from 0.
    InjectEach({Sequenced(DELIVER_UNRELIABLE_SEQUENCED, 0, 4, 0, {U, 40}), Ordered(6, 4, {U, 4}),
                Sequenced(DELIVER_UNRELIABLE_SEQUENCED, 0, 5, 0, {U, 50})});
    // Each delivered ordered message resets the sequencing, so index 0 is accepted for 40 and
    // again for 50. Compared with the earlier 3 it would otherwise be too old.
    EXPECT_EQ(Tags(), (std::vector<int>{0, 20, 21, 1, 30, 2, 3, 40, 4, 50}));
    EXPECT_EQ(layer().GetOutOfOrderBytesBuffered(), 0u);
}

TEST_F(ReceiveSide, OutOfOrderMessagesAreBoundedPerChannel) {
    // The byte limit is set out of reach, so that only the count of 100 per channel can take
    // effect.
    layer().SetOutOfOrderLimits(100, 1u << 30);
    // Starts at index 1: with 0 missing, every message is held and the hundredth just fills the
    // channel.
    for (uint32_t i = 1; i <= 100; ++i) InjectEach({Ordered(i, i, {U, 1})});
    EXPECT_FALSE(layer().IsDeadConnection());
    InjectEach({Ordered(101, 101, {U, 1}, 1)}); // another channel has room
    EXPECT_FALSE(layer().IsDeadConnection());
    InjectEach({Ordered(102, 102, {U, 1})});
    EXPECT_TRUE(layer().IsDeadConnection());
    EXPECT_EQ(LastNotification(), "too many messages waiting on an ordering channel");
    // Taken after the connection has died, to show that later input leaves the number of records
    // unchanged.
    const unsigned int held = layer().GetOutstandingRecordCount();
    InjectEach({Ordered(103, 103, {U, 1})});
    EXPECT_EQ(layer().GetOutstandingRecordCount(), held) << "a dead connection takes nothing more in";

    ReliabilityLink bytes(LinkConditions{});
    // Each held message is charged its payload plus its InternalPacket record, so there is room
    // for 50 messages of 1000 bytes.
    bytes.Layer(A).SetOutOfOrderLimits(100000, 50 * (1000 + sizeof(InternalPacket)));
    std::vector<unsigned char> payload(1000, 1);
    // Spread over 32 channels to show that the byte limit covers all of them together, unlike the
    // count. No channel receives its index 0, so nothing is released.
    for (uint32_t i = 1; i <= 51; ++i) bytes.Inject(A, DataDatagram(i, {Ordered(i, i, payload, i % 32)}));
    EXPECT_TRUE(bytes.Layer(A).IsDeadConnection());
    // The message that would go over the limit is not stored, so the total stays within it even as
    // the connection dies.
    EXPECT_LE(bytes.Layer(A).GetOutOfOrderBytesBuffered(), 50 * (1000 + sizeof(InternalPacket)));
}

// Sequenced messages behind one lost ordered message: beyond the channel's
// limit the newest are dropped, the connection lives on, and those held go
// out in order once the ordered message arrives. Ordered messages beyond
// the limit still end the connection (above).
TEST(ReceiveSideSequenced, ABacklogBehindALostOrderedMessageIsDroppedNotFatal) {
    for (const PacketReliability mode : {DELIVER_UNRELIABLE_SEQUENCED, DELIVER_RELIABLE_SEQUENCED}) {
        SCOPED_TRACE(mode == DELIVER_UNRELIABLE_SEQUENCED ? "unreliable sequenced" : "reliable sequenced");
        ReliabilityLink link(LinkConditions{});
        link.Network().Block(ReliabilityLink::A, true);
        link.Network().Block(ReliabilityLink::B, true);
        ReliabilityLayer &layer = link.Layer(A);
        layer.SetOutOfOrderLimits(100, 1u << 30);
        // Ordered message 0 (reliable number 0) is lost; everything after
        // it waits for it.
        uint32_t datagram = 1, number = 1;
        for (uint32_t sequence = 0; sequence < 150; ++sequence) {
            const uint32_t reliableNumber = mode == DELIVER_RELIABLE_SEQUENCED ? number++ : 0;
            link.Inject(A, DataDatagram(datagram++, {Sequenced(mode, reliableNumber, 1, sequence,
                                                              {U, static_cast<unsigned char>(sequence)})}));
        }
        EXPECT_FALSE(layer.IsDeadConnection());
        link.Inject(A, DataDatagram(0, {Ordered(0, 0, {U, 255})}));
        link.Step();
        std::vector<int> delivered;
        for (const auto &m : link.Received(A))
            if (!m.generatedLocally) delivered.push_back(m.bytes[1]);
        ASSERT_EQ(delivered.size(), 101u);
        EXPECT_EQ(delivered[0], 255);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(delivered[i + 1], i);
        EXPECT_EQ(layer.GetOutOfOrderBytesBuffered(), 0u);
        EXPECT_FALSE(layer.IsDeadConnection());
    }
}

TEST_F(ReceiveSide, EveryDataDatagramIsAcknowledgedEvenWithoutReliableMessages) {
    Inject(DataDatagram(0, {Unreliable({U, 1})}));
    Inject(DataDatagram(1, {Sequenced(DELIVER_UNRELIABLE_SEQUENCED, 0, 0, 0, {U, 2})}));
    EXPECT_TRUE(layer().AreAcksWaiting());
    // Injecting only notes the datagram numbers; the ACK leaves with the next update, which is how
    // both fit into the single range 0-1.
    link.Step();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].header.isAck);
    EXPECT_EQ(sent[0].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
    EXPECT_FALSE(layer().AreAcksWaiting());
}

TEST_F(ReceiveSide, SkippedDatagramsAreReportedInANak) {
    Inject(DataDatagram(0, {Unreliable({U, 1})}));
    Inject(DataDatagram(4, {Unreliable({U, 2})}));
    Inject(DataDatagram(2, {Unreliable({U, 3})})); // late: not reported again
    link.Step();
    std::vector<std::pair<uint32_t, uint32_t>> nak;
    for (const ParsedDatagram &d : sent)
        if (d.header.isNak) nak = d.ranges;
    // Number 2 is still in the range although it arrived before the NAK was sent: a late arrival
    // neither removes what is already noted nor adds anything.
    EXPECT_EQ(nak, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}}));
}

// Every other datagram lost, four thousand times, across the 24-bit wrap:
// the holes the sender can still act on (those at most DatagramNumberQueue::
// REPORT_WINDOW behind the newest) are all reported in the next update,
// older ones are dropped, and nothing is left for later updates to send.
TEST_F(ReceiveSide, AFloodOfGapsIsReportedInOneUpdateWithinReach) {
    const uint32_t origin = 0xFFFFFF - 2000;
    link.SetSequenceOrigin(origin);
    uint32_t number = origin;
    for (int i = 0; i < 4000; ++i, number = (number + 2) & 0xFFFFFF) Inject(DataDatagram(number, {Unreliable({U, 1})}));
    const uint32_t newestHole = (number - 3) & 0xFFFFFF;

    link.Step();
    std::set<uint32_t> reported;
    for (const ParsedDatagram &d : sent)
        if (d.header.isNak)
            for (const auto &range : d.ranges)
                for (uint32_t n = range.first; n <= range.second; ++n) reported.insert(n);
    std::set<uint32_t> expected;
    for (uint32_t behind = 0; behind <= DatagramNumberQueue::REPORT_WINDOW; behind += 2)
        expected.insert((newestHole - behind) & 0xFFFFFF);
    EXPECT_EQ(reported, expected);

    sent.clear();
    link.Step();
    for (const ParsedDatagram &d : sent) EXPECT_FALSE(d.header.isNak) << "a backlog of NAKs was left";
}

// A jump of more than 50000 datagram numbers is refused (neither read nor
// acknowledged), unless three datagrams in a row agree on the new position.
TEST_F(ReceiveSide, ImplausibleDatagramJumpsAreRefusedUntilTheyAgree) {
    Inject(DataDatagram(0, {Unreliable({U, 1})}));
    // Sends the ACK for datagram 0, so that AreAcksWaiting below speaks only about the refused
    // datagram.
    link.Step();
    sent.clear();
    Inject(DataDatagram(100000, {Unreliable({U, 2})}));
    EXPECT_EQ(LastNotification(), "congestionManager.OnGotPacket failed");
    EXPECT_FALSE(layer().AreAcksWaiting());
    Inject(DataDatagram(100001, {Unreliable({U, 3})}));
    // Two datagrams that agree are not enough: 100001 is dropped like the first.
    EXPECT_EQ(Tags(), std::vector<int>{1});
    Inject(DataDatagram(100002, {Unreliable({U, 4})}));
    // The third in a row moves the expected position and is delivered itself. The two refused
    // before it are not brought back, so 2 and 3 stay missing.
    EXPECT_EQ(Tags(), (std::vector<int>{1, 4}));
    Inject(DataDatagram(100003, {Unreliable({U, 5})}));
    EXPECT_EQ(Tags(), (std::vector<int>{1, 4, 5}));
    link.Step();
    for (const ParsedDatagram &d : sent) EXPECT_FALSE(d.header.isNak) << "the jump itself is not reported as loss";
}

TEST_F(ReceiveSide, ShortAndOfflineDatagramsAreIgnored) {
    layer().SetTimeoutTime(1000);
    // Time runs in microseconds here, so this is 5 seconds of silence against a timeout of 1000
    // ms. The clock then stands still, and only a datagram that counts can turn AckTimeout false.
    link.RunFor(5000000);
    const Time nowMs = link.Now() / 1000;
    ASSERT_TRUE(layer().AckTimeout(nowMs));
    // The first byte is that of a valid data header, so the refusal can only come from the length.
    const char two[] = {'\x84', 0};
    link.Inject(A, two, 2);
    bool isError = false;
    EXPECT_EQ(LastNotification(&isError), "length <= 2 || buffer == 0");
    EXPECT_TRUE(isError);
    EXPECT_TRUE(layer().AckTimeout(nowMs)) << "2 bytes do not count as hearing from the remote";
    link.Inject(A, nullptr, 10);
    EXPECT_TRUE(layer().AckTimeout(nowMs));

    // The first bit of 0x1C is 0, which marks an offline message. It is not read or acknowledged,
    // but at 3 bytes it is long enough to show that the remote is alive.
    const char offline[] = {0x1C, 1, 2};
    link.Inject(A, offline, 3);
    EXPECT_EQ(LastNotification(), "dhf.isValid==false");
    EXPECT_FALSE(layer().AckTimeout(nowMs)) << "any datagram over 2 bytes keeps the connection alive";
    EXPECT_FALSE(layer().AreAcksWaiting());

    // Cut-off data headers and ACKs are refused the same way.
    for (const std::vector<char> &bad : {std::vector<char>{'\x80', 1, 2}, std::vector<char>{'\xE0', 0x3F, 0}}) {
        // The first ends inside its datagram number, the second inside the AS value that its flag
        // announces.
        Inject(bad);
        EXPECT_EQ(LastNotification(), "dhf.isValid==false");
    }
    EXPECT_TRUE(Tags().empty());
}

TEST_F(ReceiveSide, AMalformedMessageEndsItsDatagramButEarlierOnesStay) {
    struct Case {
        const char *name;
        std::vector<unsigned char> tail;
    };
    // Each tail fails in its own way. In the cut-off payload, 0x0040 announces 64 bits, or 8
    // bytes, while 3 follow; the two bytes of garbage are below the 32 bits a message needs and
    // simply end the datagram.
    const Case cases[] = {
        {"channel 32", {0x60, 0x00, 0x08, 9, 0, 0, 0, 0, 0, 32, U}},
        {"zero length", {0x40, 0x00, 0x00, 9, 0, 0, U}},
        {"split index equal to the count", {0x50, 0x00, 0x08, 9, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 2, U}},
        {"payload cut off", {0x00, 0x00, 0x40, U, 1, 2}},
        {"garbage shorter than a header", {0xFF, 0xFF}},
    };
    uint32_t datagram = 0, number = 0;
    int tag = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Tags().size();
        const unsigned char t1 = static_cast<unsigned char>(++tag), t2 = static_cast<unsigned char>(++tag);
        // The tail is appended behind two whole messages, which were already taken in by the time
        // the reader meets it.
        Inject(Concat(DataDatagram(datagram++, {Reliable(number, {U, t1}), Unreliable({U, t2})}), c.tail));
        number++;
        EXPECT_EQ(Tags().size(), before + 2);
        EXPECT_FALSE(layer().IsDeadConnection());
    }
    // A datagram that holds only the malformed message, so the notification checked next can come
    // from nothing else in it.
    Inject(Concat(DataDatagram(datagram++, {}), {0x40, 0x00, 0x00, 9, 0, 0, U}));
    EXPECT_EQ(LastNotification(), "CreateInternalPacketFromBitStream failed");
    // A message of 12 bits carries two payload bytes.
    WireMessage twelve = Unreliable({U, 0xF0});
    twelve.bits = 12;
    Inject(DataDatagram(datagram++, {twelve}));
    ASSERT_EQ(link.Received(A).back().bits, 12u);
    EXPECT_EQ(link.Received(A).back().bytes, (std::vector<unsigned char>{U, 0xF0}));
}

// The layer's own messages cannot be forged by the remote system.
TEST_F(ReceiveSide, ReceiptAndProgressIdentifiersFromTheNetworkAreDropped) {
    InjectEach({Reliable(0, {ID_SND_RECEIPT_ACKED, 1, 0, 0, 0}), Unreliable({ID_SND_RECEIPT_LOSS, 1, 0, 0, 0}),
                Ordered(1, 0, {ID_DOWNLOAD_PROGRESS, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Reliable(2, {U, 7})});
    EXPECT_EQ(Tags(), std::vector<int>{7});
    // Counts everything received, including messages flagged as made locally, which Tags() would
    // hide.
    EXPECT_EQ(link.Received(A).size(), 1u);
    // Ordering went on past the dropped one.
    InjectEach({Ordered(3, 1, {U, 8})});
    // The dropped message had used up ordering index 0. Had it been discarded before ordering,
    // index 1 would wait forever.
    EXPECT_EQ(Tags(), (std::vector<int>{7, 8}));
}

// ---------------------------------------------------------------- split messages

std::vector<WireMessage> Parts(uint16_t splitId, const std::vector<std::vector<unsigned char>> &payloads,
                               uint32_t firstNumber, PacketReliability mode = DELIVER_RELIABLE) {
    std::vector<WireMessage> parts;
    for (uint32_t i = 0; i < payloads.size(); ++i) {
        // Each part is a message of its own to the layer, with its own number, so a split message
        // uses up as many numbers as it has parts.
        WireMessage m = Reliable(firstNumber + i, payloads[i]);
        m.reliability = mode;
        m.splitCount = static_cast<uint32_t>(payloads.size());
        m.splitIndex = i;
        m.splitId = splitId;
        parts.push_back(m);
    }
    return parts;
}

TEST_F(ReceiveSide, SplitPartsInEveryArrivalOrderJoinOnce) {
    const std::vector<std::vector<unsigned char>> payloads = {{U, 1, 2}, {3, 4}, {5}};
    // Has to start sorted: std::next_permutation returns false after the last arrangement, so only
    // a sorted start visits all six.
    std::vector<int> order = {0, 1, 2};
    uint32_t number = 0;
    uint16_t splitId = 0;
    do {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
        const std::vector<WireMessage> parts = Parts(splitId++, payloads, number);
        number += 3;
        const size_t before = link.Received(A).size();
        for (size_t k = 0; k < order.size(); ++k) {
            InjectEach({parts[order[k]]});
            if (k == 0) InjectEach({parts[order[k]]}); // a part that arrives twice
            // Only the third different part completes the message; the repeated first one must not
            // be counted towards it.
            EXPECT_EQ(link.Received(A).size(), before + (k == 2 ? 1 : 0));
        }
        EXPECT_EQ(link.Received(A).back().bytes, (std::vector<unsigned char>{U, 1, 2, 3, 4, 5}));
        EXPECT_EQ(link.Received(A).back().bits, 48u);
        // Joining has to return everything that was charged for the parts, or a long connection
        // would slowly reach its limit.
        EXPECT_EQ(layer().GetSplitBytesBuffered(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_FALSE(layer().IsDeadConnection());
    // The completed message is acknowledged at once, without waiting for an update.
    EXPECT_FALSE(layer().AreAcksWaiting());
}

TEST_F(ReceiveSide, UnreliableDuplicatedSplitPartIsDroppedByIndex) {
    std::vector<WireMessage> parts = Parts(9, {{U, 1}, {2}}, 0, DELIVER_UNRELIABLE);
    // Unreliable parts have no message number to recognise a copy by, so the split index has to do
    // it. Counting the copy as a second part would complete the message without part 1.
    InjectEach({parts[0], parts[0], parts[1]});
    ASSERT_EQ(link.Received(A).size(), 1u);
    EXPECT_EQ(link.Received(A)[0].bytes, (std::vector<unsigned char>{U, 1, 2}));
}

TEST_F(ReceiveSide, AFinalPartialByteIsKeptAndAnEarlierOneIsAViolation) {
    std::vector<WireMessage> parts = Parts(1, {{U, 1}, {0xA0}}, 0);
    parts[1].bits = 3;
    InjectEach(parts);
    ASSERT_EQ(link.Received(A).size(), 1u);
    // 16 bits from the first part and 3 from the last, which fill only the top of the third byte.
    EXPECT_EQ(link.Received(A)[0].bits, 19u);
    EXPECT_EQ(link.Received(A)[0].bytes, (std::vector<unsigned char>{U, 1, 0xA0}));

    std::vector<WireMessage> bad = Parts(2, {{U, 1}, {2}}, 2);
    // 12 bits would make the next part begin in the middle of a byte. Whole bytes are joined, so
    // only the last part may end with a partial one.
    bad[0].bits = 12;
    InjectEach({bad[0]});
    EXPECT_TRUE(layer().IsDeadConnection());
    EXPECT_EQ(LastNotification(), "split part with a partial byte before the last part");
}

// Parts must describe one message; a remote system that sends otherwise, or
// more than the limits allow, loses the connection and never the receiver's
// memory.
TEST_F(ReceiveSide, HostileSplitMessagesAreBounded) {
    struct Case {
        const char *name;
        std::function<std::vector<WireMessage>()> parts;
        const char *notification;
    };
    auto twoParts = [](uint32_t count0, uint32_t count1) {
        std::vector<WireMessage> p = Parts(4, {{U, 1}, {2}}, 0);
        p[0].splitCount = count0;
        p[1].splitCount = count1;
        return p;
    };
    const Case cases[] = {
        {"inconsistent counts", [&] { return twoParts(3, 2); }, "split message parts disagree"},
        {"inconsistent reliability",
         [] {
             // Three parts, so the second does not complete the message and the disagreement is
             // what ends the connection.
             std::vector<WireMessage> p = Parts(4, {{U, 1}, {2}, {3}}, 0);
             p[1].reliability = DELIVER_RELIABLE_ORDERED;
             return p;
         },
         "split message parts disagree"},
        {"inconsistent ordering index",
         [] {
             std::vector<WireMessage> p = Parts(4, {{U, 1}, {2}, {3}}, 0, DELIVER_RELIABLE_ORDERED);
             p[1].orderingIndex = 1;
             return p;
         },
         "split message parts disagree"},
        {"a part count of 0xFFFFFFFF",
         [] {
             std::vector<WireMessage> p = Parts(4, {{U, 1}}, 0);
             p[0].splitCount = 0xFFFFFFFF;
             // Just below the count, so the header itself is valid and the refusal has to come
             // from the limit on parts.
             p[0].splitIndex = 0xFFFFFFFE;
             return p;
         },
         "split message announces too many parts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReliabilityLink l(LinkConditions{});
        uint32_t datagram = 0;
        for (const WireMessage &m : c.parts()) l.Inject(A, DataDatagram(datagram++, {m}));
        EXPECT_TRUE(l.Layer(A).IsDeadConnection());
        const char *text = l.Layer(A).GetLastNotification();
        EXPECT_STREQ(text ? text : "", c.notification);
        EXPECT_TRUE(l.Received(A).empty());
        // The announced count must not decide how much is set aside, even for the message that is
        // refused.
        EXPECT_LT(l.Layer(A).GetSplitBytesBuffered(), 4096u);
    }
}

TEST_F(ReceiveSide, AFloodOfSplitMessagesIsCapped) {
    layer().SetSplitMessageLimits(1u << 30, 64);
    uint32_t number = 0;
    // Sends only the first of two parts, so each split message stays unfinished and keeps its
    // record.
    for (uint16_t id = 0; id < 64; ++id) InjectEach({Parts(id, {{U, 1}, {2}}, number++)[0]});
    EXPECT_FALSE(layer().IsDeadConnection());
    EXPECT_EQ(layer().GetOutstandingRecordCount(), 64u);
    InjectEach({Parts(64, {{U, 1}, {2}}, number++)[0]});
    EXPECT_TRUE(layer().IsDeadConnection());
    EXPECT_EQ(LastNotification(), "too many split messages in progress");
    // Still 64: the message that goes over the limit ends the connection without getting a record.
    EXPECT_EQ(layer().GetOutstandingRecordCount(), 64u);

    // Bytes: parts far apart on their indices charge the room they make.
    ReliabilityLink bytes(LinkConditions{});
    bytes.Layer(A).SetSplitMessageLimits(16u << 20, 100000);
    uint32_t datagram = 0;
    for (uint16_t id = 0; id < 100 && !bytes.Layer(A).IsDeadConnection(); ++id) {
        WireMessage part = Parts(id, {{U, 1}}, datagram)[0];
        part.splitCount = MAXIMUM_SPLIT_PART_COUNT;
        // The highest index allowed makes one small part need room for all the slots before it.
        // The loop stops once the connection is dead, so datagram counts how many such parts it
        // took. Reaching 16 MiB in at most four means that each is charged more than 4 MiB on
        // average, far above its 2 payload bytes.
        part.splitIndex = MAXIMUM_SPLIT_PART_COUNT - 1;
        bytes.Inject(A, DataDatagram(datagram++, {part}));
    }
    EXPECT_TRUE(bytes.Layer(A).IsDeadConnection());
    EXPECT_EQ(std::string(bytes.Layer(A).GetLastNotification()), "split messages exceed the buffer limit");
    EXPECT_LE(bytes.Layer(A).GetSplitBytesBuffered(), 16u << 20);
    EXPECT_LT(datagram, 5u) << "each such part costs its 2^20-slot index";
}

// Connections that share a budget (a peer's) hold no more split bytes
// together than it allows, whatever each one's own bound; the connection
// whose part would exceed it is dropped, and one that goes gives back what
// it held.
TEST(ReceiveSideSplitBudget, ConnectionsShareOneBound) {
    const std::vector<unsigned char> payload(1000, 7);
    const uint64_t partCost = payload.size() + sizeof(InternalPacket);
    // Room for three parts and their index arrays, not for four parts.
    SplitMessageBudget budget(3 * partCost + 3 * 16 * sizeof(InternalPacket *));
    ReliabilityLink first(LinkConditions{}), second(LinkConditions{}), third(LinkConditions{});
    for (ReliabilityLink *link : {&first, &second, &third}) link->Layer(A).SetSplitMessageBudget(&budget);

    // Two parts of a three-part message on the first connection, one on the second.
    first.Inject(A, DataDatagram(0, {Parts(1, {payload, payload, payload}, 0)[0]}));
    first.Inject(A, DataDatagram(1, {Parts(1, {payload, payload, payload}, 0)[1]}));
    second.Inject(A, DataDatagram(0, {Parts(1, {payload, payload}, 0)[0]}));
    EXPECT_FALSE(first.Layer(A).IsDeadConnection());
    EXPECT_FALSE(second.Layer(A).IsDeadConnection());
    EXPECT_EQ(budget.Used(), first.Layer(A).GetSplitBytesBuffered() + second.Layer(A).GetSplitBytesBuffered());

    third.Inject(A, DataDatagram(0, {Parts(1, {payload, payload}, 0)[0]}));
    EXPECT_TRUE(third.Layer(A).IsDeadConnection());
    EXPECT_EQ(std::string(third.Layer(A).GetLastNotification()), "split messages exceed the peer's buffer limit");

    // The first connection goes: its parts are given back, and a new
    // connection may buffer again.
    first.Layer(A).Reset(false, 1492, false);
    third.Layer(A).Reset(true, 1492, false);
    EXPECT_EQ(budget.Used(), second.Layer(A).GetSplitBytesBuffered());
    third.Inject(A, DataDatagram(0, {Parts(1, {payload, payload}, 0)[0]}));
    EXPECT_FALSE(third.Layer(A).IsDeadConnection());
    // A message that completes gives its bytes back too.
    second.Inject(A, DataDatagram(1, {Parts(1, {payload, payload}, 0)[1]}));
    EXPECT_EQ(budget.Used(), third.Layer(A).GetSplitBytesBuffered());
}

TEST_F(ReceiveSide, ProgressMessagesCarryTheCountsAndTheFirstPart) {
    layer().SetSplitMessageProgressInterval(2);
    const std::vector<WireMessage> parts = Parts(3, {{U, 9, 9}, {1}, {2}, {3}, {4}}, 0);
    // Two parts held would be due for a progress message at an interval of 2, but it has to carry
    // part 0, which is missing.
    InjectEach({parts[1], parts[2]}); // part 0 not held yet: no progress
    EXPECT_TRUE(link.Received(A).empty());
    // Part 0 makes three held, which is not a multiple of 2; part 3 makes four, so exactly one
    // progress message appears.
    InjectEach({parts[0], parts[3]}); // 4 held
    ASSERT_EQ(link.Received(A).size(), 1u);
    const ReliabilityLink::Message &progress = link.Received(A)[0];
    EXPECT_TRUE(progress.generatedLocally);
    ASSERT_EQ(progress.bytes.size(), 13u + 3u);
    uint32_t fields[3];
    std::memcpy(fields, progress.bytes.data() + 1, 12);
    EXPECT_EQ(progress.bytes[0], ID_DOWNLOAD_PROGRESS);
    EXPECT_EQ(fields[0], 4u);
    EXPECT_EQ(fields[1], 5u);
    EXPECT_EQ(fields[2], 3u);
    EXPECT_EQ(std::vector<unsigned char>(progress.bytes.begin() + 13, progress.bytes.end()),
              (std::vector<unsigned char>{U, 9, 9}));
    // The fifth part completes the message, which is delivered in index order although part 0
    // arrived third.
    InjectEach({parts[4]}); // completion: the message, no progress
    ASSERT_EQ(link.Received(A).size(), 2u);
    EXPECT_FALSE(link.Received(A)[1].generatedLocally);
    EXPECT_EQ(link.Received(A)[1].bytes, (std::vector<unsigned char>{U, 9, 9, 1, 2, 3, 4}));
}

} // namespace
