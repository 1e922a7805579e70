// The sending half of the reliability layer, watched on the wire: priorities,
// splitting, the update cycle, unreliable timeouts, the 512-message window,
// receipts, NAKs, the connection timeout and the statistics. The remote side
// is played by hand: nothing is delivered unless a test injects it.
#include "DatagramBuilder.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const int A = ReliabilityLink::A;

// Layer A of a link whose network delivers nothing; every datagram A sends
// is kept, parsed.
class SendSide : public ::testing::Test {
  protected:
    // The callback is installed in the constructor body, when both link and sent exist. Blocking
    // both directions stops delivery but not onSend, so the tests can read what A put on the wire
    // while B never answers by itself. Datagrams from B are not kept.
    SendSide() : link(LinkConditions{}) {
        link.Network().Block(ReliabilityLink::A, true);
        link.Network().Block(ReliabilityLink::B, true);
        link.onSend = [this](int side, const char *data, int length) {
            if (side == A) sent.push_back(ParseDatagram(data, length));
        };
    }
    ReliabilityLayer &layer() { return link.Layer(A); }

    // Flattens the data datagrams in wire order, skipping ACKs and NAKs. A resent message appears
    // once per transmission, so the size of the result counts sends rather than distinct messages.
    std::vector<WireMessage> SentMessages() const {
        std::vector<WireMessage> all;
        for (const ParsedDatagram &d : sent)
            if (!d.header.isAck && !d.header.isNak) all.insert(all.end(), d.messages.begin(), d.messages.end());
        return all;
    }
    // Keeps send order, so an index into the result also says when a datagram left. Tests take the
    // size before a phase and use it later as the index of the first datagram of that phase.
    std::vector<uint32_t> DataDatagramNumbers() const {
        std::vector<uint32_t> numbers;
        for (const ParsedDatagram &d : sent)
            if (!d.header.isAck && !d.header.isNak) numbers.push_back(d.header.datagramNumber);
        return numbers;
    }
    // The datagram numbers that carried a message with this reliable number.
    std::vector<uint32_t> DatagramsCarrying(uint32_t messageNumber) const {
        // The IsReliable check comes first because only reliable messages are identified by this
        // number. The size of the result is the number of times the message was transmitted, and
        // element 0 is the datagram of its first transmission.
        std::vector<uint32_t> numbers;
        for (const ParsedDatagram &d : sent)
            for (const WireMessage &m : d.messages)
                if (IsReliable(m.reliability) && m.messageNumber == messageNumber) numbers.push_back(d.header.datagramNumber);
        return numbers;
    }
    // Local receipts arrive through the same queue as messages from the remote, so they are picked
    // out by their first byte. An empty message is skipped before that byte is read.
    std::vector<ReliabilityLink::Message> Receipts(unsigned char id) {
        std::vector<ReliabilityLink::Message> found;
        for (const auto &m : link.Received(A))
            if (!m.bytes.empty() && m.bytes[0] == id) found.push_back(m);
        return found;
    }
    // A receipt is one id byte followed by a four-byte serial, so the message must hold at least 5
    // bytes. The copy avoids an unaligned read, since the serial starts at offset 1.
    static uint32_t Serial(const ReliabilityLink::Message &m) {
        uint32_t serial = 0;
        std::memcpy(&serial, m.bytes.data() + 1, 4);
        return serial;
    }
    // A snapshot by value: take a new one after each Step or Inject, because an older copy does
    // not follow the layer.
    KelvorStatistics Stats() {
        KelvorStatistics stats;
        layer().GetStatistics(&stats);
        return stats;
    }

    ReliabilityLink link;
    // Grows through the whole test. A test that wants to look at sent[0] of a later phase has to
    // clear it first.
    std::vector<ParsedDatagram> sent;
};

// The messages are queued alternately, H L H L, so any grouping on the wire comes from the
// priority weights and not from the order of the calls.
TEST_F(SendSide, BusyPrioritiesShareTheSendingOpportunitiesByWeight) {
    for (unsigned char i = 0; i < 20; ++i) {
        const unsigned char high[] = {ID_USER_PACKET_ENUM, 'H', i};
        const unsigned char low[] = {ID_USER_PACKET_ENUM, 'L', i};
        link.Send(A, high, 3, DELIVER_UNRELIABLE, 0, PRIORITY_HIGH);
        link.Send(A, low, 3, DELIVER_UNRELIABLE, 0, PRIORITY_LOW);
    }
    link.Step();
    std::string order;
    for (const WireMessage &m : SentMessages()) order += static_cast<char>(m.payload[1]);
    // The 20 high messages leave as 6 + 7 + 7 with one low message after each of the first two
    // runs. Once no high ones are left, the remaining 18 low ones follow without a break. A change
    // to the weights or to how a priority enters the queue shifts these run lengths.
    EXPECT_EQ(order, "HHHHHH" "L" "HHHHHHH" "L" "HHHHHHH" "LLLLLLLLLLLLLLLLLL");
    // Within one priority, messages keep their order.
    int nextHigh = 0;
    for (const WireMessage &m : SentMessages()) {
        if (m.payload[1] == 'H') {
            // The macro evaluates its arguments once, so the increment here happens exactly once
            // per high message.
            EXPECT_EQ(m.payload[2], nextHigh++);
        }
    }
}

TEST_F(SendSide, AHighPriorityMessageGoesAheadOfQueuedLowOnes) {
    for (unsigned char i = 0; i < 10; ++i) {
        const unsigned char low[] = {ID_USER_PACKET_ENUM, 'L', i};
        link.Send(A, low, 3, DELIVER_UNRELIABLE, 0, PRIORITY_LOW);
    }
    const unsigned char high[] = {ID_USER_PACKET_ENUM, 'H', 0};
    link.Send(A, high, 3, DELIVER_UNRELIABLE, 0, PRIORITY_HIGH);
    link.Step();
    std::string order;
    for (const WireMessage &m : SentMessages()) order += static_cast<char>(m.payload[1]);
    // The high message was queued last, after ten low ones, and still leaves first: priority is
    // decided when messages are picked for sending, and nothing had been sent before this Step.
    EXPECT_EQ(order, "HLLLLLLLLLL");
}

TEST_F(SendSide, ALargeUnreliableMessageTravelsAsReliableParts) {
    std::vector<unsigned char> message(3000);
    // The pattern makes a swapped or shifted part visible. Part 1 starts at offset 1432 and 1432 *
    // 7 leaves 40 modulo 256, while part 2 starts at 2864 and begins with 80. A constant fill
    // would compare equal in any order.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i * 7);
    message[0] = ID_USER_PACKET_ENUM;
    ASSERT_TRUE(link.Send(A, message.data(), 3000, DELIVER_UNRELIABLE));
    // The window of a new connection (one datagram, 1464 bytes) lets two
    // parts out at once; the third follows the acknowledgement.
    link.Step();
    // Ranges are inclusive datagram numbers, not message numbers: this acknowledges datagrams 0
    // and 1, which carried one part each.
    link.Inject(A, AckDatagram({{0, 1}}));
    link.Step();

    const std::vector<WireMessage> parts = SentMessages();
    ASSERT_EQ(parts.size(), 3u);
    const unsigned int sizes[] = {1432, 1432, 136};
    std::vector<unsigned char> joined;
    for (uint32_t i = 0; i < 3; ++i) {
        // The message was queued as unreliable, but its parts are promoted: a single lost part
        // would make the other parts useless, so each has to be resendable.
        EXPECT_EQ(parts[i].reliability, DELIVER_RELIABLE);
        EXPECT_EQ(parts[i].splitCount, 3u);
        EXPECT_EQ(parts[i].splitIndex, i);
        EXPECT_EQ(parts[i].splitId, parts[0].splitId);
        EXPECT_EQ(parts[i].payload.size(), sizes[i]);
        // These are the first reliable messages of the connection, so the parts take numbers 0, 1
        // and 2. Each part uses up a number of its own; the whole message does not share one.
        EXPECT_EQ(parts[i].messageNumber, i);
        joined.insert(joined.end(), parts[i].payload.begin(), parts[i].payload.end());
    }
    EXPECT_EQ(joined, message);
}

TEST_F(SendSide, LargestUnsplitPayloadPerMtu) {
    struct Case {
        int mtu;
        unsigned int unsplit;
    };
    // The unsplit size is the MTU less 60 bytes, for example 576 - 60 = 516. An MTU of 9000 gives
    // the same 1432 as 1492 does, so the size is capped there instead of growing with the
    // argument.
    for (const Case &c : {Case{1492, 1432}, Case{1200, 1140}, Case{576, 516}, Case{9000, 1432}}) {
        SCOPED_TRACE(c.mtu);
        ReliabilityLayer layer;
        // The last argument is the current time in microseconds. The layer is used without a link
        // here, since only the sizes computed by Reset are read.
        layer.Reset(true, c.mtu, false, 1000);
        EXPECT_EQ(layer.GetMaxUnsplitPayloadBytes(), c.unsplit);
        EXPECT_EQ(layer.GetMaxDatagramSizeExcludingMessageHeaderBits(), (c.unsplit + 23) * 8);
    }
}

TEST_F(SendSide, AnUpdateAtTheSameTimeSendsNothingNotEvenAcknowledgements) {
    // Leaves an acknowledgement pending, so that the update below has both an ACK and a data
    // message it could send.
    link.Inject(A, DataDatagram(0, {Reliable(0, {ID_USER_PACKET_ENUM})}));
    const unsigned char data[] = {ID_USER_PACKET_ENUM, 1};
    link.Send(A, data, 2, DELIVER_RELIABLE);
    ASSERT_TRUE(layer().AreAcksWaiting());

    link.UpdateAt(A, link.Now()); // the time of the reset: no time has passed
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(layer().AreAcksWaiting());

    link.Step();
    // The ACK goes out in a datagram of its own ahead of the data, which is why the two are
    // checked by position.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].header.isAck);
    EXPECT_EQ(sent[0].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
    EXPECT_EQ(sent[1].messages.size(), 1u);
    EXPECT_FALSE(layer().AreAcksWaiting());
}

TEST_F(SendSide, InvalidArgumentsAreReplacedAndEmptyMessagesRefused) {
    const unsigned char data[] = {ID_USER_PACKET_ENUM, 1};
    EXPECT_FALSE(link.SendBits(A, data, 0, DELIVER_RELIABLE));
    // Reliability 9 and priority 7 lie outside their enums. The call still succeeds, and the
    // message goes out as DELIVER_RELIABLE, while a length of zero bits is the one argument here
    // that makes the call fail.
    EXPECT_TRUE(link.Send(A, data, 2, static_cast<PacketReliability>(9), 0, static_cast<PacketPriority>(7)));
    EXPECT_TRUE(link.Send(A, data, 2, DELIVER_RELIABLE_ORDERED, 40));
    link.Step();
    const std::vector<WireMessage> messages = SentMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].reliability, DELIVER_RELIABLE);
    EXPECT_EQ(messages[1].reliability, DELIVER_RELIABLE_ORDERED);
    // Channel 40 becomes channel 0, so the message shares the ordering of that channel.
    EXPECT_EQ(messages[1].channel, 0);
    EXPECT_EQ(layer().GetOutstandingRecordCount(), 2u) << "the two reliable messages await acknowledgement";
}

// The ordering and sequencing indices per channel: ordered messages count
// up, sequenced ones count up from 0 after each ordered one and carry the
// ordering index of the next ordered message.
TEST_F(SendSide, OrderingAndSequencingIndicesPerChannel) {
    const unsigned char data[] = {ID_USER_PACKET_ENUM};
    const PacketReliability modes[] = {DELIVER_UNRELIABLE_SEQUENCED, DELIVER_RELIABLE_SEQUENCED, DELIVER_RELIABLE_ORDERED,
                                       DELIVER_UNRELIABLE_SEQUENCED, DELIVER_RELIABLE_ORDERED_RECEIPTED,
                                       DELIVER_RELIABLE_SEQUENCED};
    for (PacketReliability mode : modes) link.Send(A, data, 1, mode, 3);
    link.Send(A, data, 1, DELIVER_RELIABLE_ORDERED, 4);
    link.Step();
    const std::vector<WireMessage> m = SentMessages();
    ASSERT_EQ(m.size(), 7u);
    // Read column by column for channel 3: two sequenced messages carry ordering 0 with sequencing
    // 0 and 1, then the ordered one takes ordering 0 itself. The next sequenced one moves to
    // ordering 1 and starts again at sequencing 0. The last message is on channel 4, which counts
    // from 0 independently.
    const uint32_t ordering[] = {0, 0, 0, 1, 1, 2, 0};
    const uint32_t sequencing[] = {0, 1, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < m.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].orderingIndex, ordering[i]);
        // For ordered messages the zeros in the sequencing table are only fillers and are not
        // compared.
        if (IsSequenced(m[i].reliability)) {
            EXPECT_EQ(m[i].sequencingIndex, sequencing[i]);
        }
        EXPECT_EQ(m[i].channel, i < 6 ? 3 : 4);
    }
}

// An unreliable message that waits behind a closed window longer than the
// unreliable timeout is discarded (it never reaches the wire) and leaves the
// send-buffer statistics when it comes to the front.
TEST_F(SendSide, UnreliableMessagesExpireWhileTheWindowIsClosed) {
    // The unreliable timeout set below is 1000 ms. A wait of 0.9 s stays under it and the marker
    // is sent; 1.6 s is past it and the marker is dropped.
    struct Case {
        TimeUS windowOpensAfter;
        bool sent;
    };
    for (const Case &c : {Case{900000, true}, Case{1600000, false}}) {
        SCOPED_TRACE(c.windowOpensAfter);
        ReliabilityLink l(LinkConditions{});
        l.Network().Block(A, true);
        l.Network().Block(ReliabilityLink::B, true);
        std::vector<ParsedDatagram> out;
        l.onSend = [&](int side, const char *data, int length) {
            if (side == A) out.push_back(ParseDatagram(data, length));
        };
        l.Layer(A).SetUnreliableTimeout(1000);
        std::vector<unsigned char> big(1000, 1);
        big[0] = ID_USER_PACKET_ENUM;
        l.Send(A, big.data(), 1000, DELIVER_RELIABLE);
        l.Send(A, big.data(), 1000, DELIVER_RELIABLE);
        l.Step(); // both go out; 2012 bytes outstanding close the 1464-byte window
        const unsigned char marker[] = {ID_USER_PACKET_ENUM, 'U'};
        // Medium priority gives the marker a counter of its own in the statistics, apart from the
        // two large messages.
        l.Send(A, marker, 2, DELIVER_UNRELIABLE, 0, PRIORITY_MEDIUM);
        const TimeUS queuedAt = l.Now();
        l.Step();
        KelvorStatistics stats;
        EXPECT_EQ(l.Layer(A).GetStatistics(&stats)->queuedMessagesByPriority[PRIORITY_MEDIUM], 1u);

        l.RunUntil([&] { return l.Now() >= queuedAt + c.windowOpensAfter; }, 10000000);
        // Still counted in both cases, even at 1.6 s: nothing removes an expired message while it
        // waits in the queue. The timeout is applied only when the message reaches the front with
        // room to send.
        EXPECT_EQ(l.Layer(A).GetStatistics(&stats)->queuedMessagesByPriority[PRIORITY_MEDIUM], 1u);
        // Acknowledging the first of the two datagrams takes about half of the 2012 bytes off,
        // which leaves less than 1464 outstanding and opens the window again.
        l.Inject(A, AckDatagram({{0, 0}}));
        l.Step();
        EXPECT_EQ(l.Layer(A).GetStatistics(&stats)->queuedMessagesByPriority[PRIORITY_MEDIUM], 0u);
        // Reads the copy filled by the GetStatistics call in the line above. The byte counter must
        // drop together with the message counter, whether the message was sent or discarded.
        EXPECT_EQ(stats.queuedBytesByPriority[PRIORITY_MEDIUM], 0.0);
        bool markerSent = false;
        // The large messages are 1000 bytes long, so the length and the letter identify the
        // marker.
        for (const ParsedDatagram &d : out)
            for (const WireMessage &m : d.messages) markerSent |= m.payload.size() == 2 && m.payload[1] == 'U';
        EXPECT_EQ(markerSent, c.sent);
    }
}

// With 512 reliable messages unacknowledged, the resend slot of the next
// number is taken: nothing new leaves even with room in the window, while
// resends go on; an acknowledgement lets new messages out again.
TEST_F(SendSide, FiveHundredTwelveUnacknowledgedMessagesStopNewData) {
    // Open the window first: acknowledged datagrams while data waits.
    std::vector<unsigned char> big(1400, 2);
    big[0] = ID_USER_PACKET_ENUM;
    for (int i = 0; i < 30; ++i) link.Send(A, big.data(), 1400, DELIVER_RELIABLE);
    for (int step = 0; step < 40 && layer().IsOutgoingDataWaiting(); ++step) {
        link.Step();
        // Acknowledges every data datagram sent so far, including those acknowledged in earlier
        // rounds; the repeats have nothing left to release. The loop is bounded at 40 steps so
        // that a stalled layer fails the assertion below instead of hanging.
        for (uint32_t n : DataDatagramNumbers()) link.Inject(A, AckDatagram({{n, n}}));
    }
    ASSERT_FALSE(layer().IsOutgoingDataWaiting());
    const size_t warmUpDatagrams = DataDatagramNumbers().size();

    const unsigned char data[] = {ID_USER_PACKET_ENUM};
    for (int i = 0; i < 1200; ++i) link.Send(A, data, 1, DELIVER_RELIABLE);
    link.Step();
    // Used as an index into DataDatagramNumbers(): it points at the first datagram sent after the
    // warm-up, which carried the oldest of the 512 outstanding messages.
    size_t acked = warmUpDatagrams;
    ASSERT_EQ(layer().GetResendListDataSize(), 512u);
    ASSERT_TRUE(layer().IsOutgoingDataWaiting());
    const KelvorStatistics before = Stats();
    // A one-byte reliable message takes 7 bytes in a datagram, so 512 of them need 3584 bytes.
    // With a window larger than that, only the full resend array can be stopping new data.
    EXPECT_GT(link.Layer(A).GetCongestionManager().GetCwnd(), 512.0 * 7)
        << "the window is not what holds the messages back";

    link.RunFor(3000000); // past the retransmission timeout
    const KelvorStatistics after = Stats();
    // First transmissions and resends are counted separately. The sent total must stand still for
    // the whole 3 s while the resent total grows.
    EXPECT_EQ(after.lifetimeTotals[USER_MESSAGE_BYTES_SENT], before.lifetimeTotals[USER_MESSAGE_BYTES_SENT]);
    EXPECT_GT(after.lifetimeTotals[USER_MESSAGE_BYTES_RESENT], before.lifetimeTotals[USER_MESSAGE_BYTES_RESENT]);
    EXPECT_EQ(layer().GetResendListDataSize(), 512u);
    EXPECT_EQ(after.unackedMessages, 512u);

    const std::vector<uint32_t> numbers = DataDatagramNumbers();
    // The warm-up used numbers 0 to 29, so 30 to 541 are outstanding and 542 comes next. It needs
    // the slot of 30, as the two differ by 512. Message 30 travelled in this datagram, so a
    // datagram of later messages would not do.
    link.Inject(A, AckDatagram({{numbers[acked], numbers[acked]}}));
    link.Step();
    EXPECT_GT(Stats().lifetimeTotals[USER_MESSAGE_BYTES_SENT], after.lifetimeTotals[USER_MESSAGE_BYTES_SENT]);
}

TEST_F(SendSide, UnreliableReceiptYieldsExactlyOneAckedOrLoss) {
    struct Case {
        const char *name;
        TimeUS ackAfter; // 0: never
        unsigned char expected;
    };
    // The third case acknowledges after the loss has already been reported. The late ACK must not
    // produce a second receipt that contradicts the first.
    const Case cases[] = {
        {"acknowledged in time", 50000, ID_SND_RECEIPT_ACKED},
        {"never acknowledged", 0, ID_SND_RECEIPT_LOSS},
        {"acknowledged after the give-up time", 2500000, ID_SND_RECEIPT_LOSS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReliabilityLink l(LinkConditions{});
        l.Network().Block(A, true);
        l.Network().Block(ReliabilityLink::B, true);
        const unsigned char data[] = {ID_USER_PACKET_ENUM, 5};
        l.Send(A, data, 2, DELIVER_UNRELIABLE_RECEIPTED, 0, PRIORITY_HIGH, 0xC0FFEE);
        l.Step();
        if (c.ackAfter) {
            l.RunFor(c.ackAfter);
            l.Inject(A, AckDatagram({{0, 0}}));
        }
        // Runs well beyond the give-up time in every case, so that a second receipt would have
        // arrived before the count is checked.
        l.RunFor(5000000);
        std::vector<ReliabilityLink::Message> receipts;
        for (const auto &m : l.Received(A)) receipts.push_back(m);
        ASSERT_EQ(receipts.size(), 1u);
        EXPECT_EQ(receipts[0].bytes[0], c.expected);
        // 8 bits of id and 32 bits of serial.
        EXPECT_EQ(receipts[0].bits, 40u);
        EXPECT_TRUE(receipts[0].generatedLocally);
        EXPECT_EQ(Serial(receipts[0]), 0xC0FFEEu);
    }
}

// A split message is delivered only when all its parts are; its receipt
// waits for the last acknowledgement, whichever part that is.
TEST_F(SendSide, SplitReceiptFollowsTheAcknowledgementOfEveryPart) {
    std::vector<unsigned char> message(4000, 9);
    message[0] = ID_USER_PACKET_ENUM;
    // 4000 bytes make parts of 1432, 1432 and 1136 bytes with message numbers 0, 1 and 2. The
    // first Step sends only parts 0 and 1, and part 2 needs the acknowledgement that follows.
    link.Send(A, message.data(), 4000, DELIVER_RELIABLE_RECEIPTED, 0, PRIORITY_HIGH, 77);
    link.Step();
    link.Inject(A, AckDatagram({{0, 0}})); // part 0; the window grows
    link.Step();
    ASSERT_EQ(DatagramsCarrying(2).size(), 1u);
    // The parts are acknowledged in the order 0, 2, 1. A receipt tied to the last part, and not to
    // the number of parts still open, would come out here too early.
    link.Inject(A, AckDatagram({{DatagramsCarrying(2)[0], DatagramsCarrying(2)[0]}})); // the last part
    EXPECT_TRUE(Receipts(ID_SND_RECEIPT_ACKED).empty()) << "part 1 is still unacknowledged";
    link.Inject(A, AckDatagram({{DatagramsCarrying(1)[0], DatagramsCarrying(1)[0]}}));
    ASSERT_EQ(Receipts(ID_SND_RECEIPT_ACKED).size(), 1u);
    EXPECT_EQ(Serial(Receipts(ID_SND_RECEIPT_ACKED)[0]), 77u);
    EXPECT_EQ(layer().GetResendListDataSize(), 0u);
}

// A NAK names datagrams; only the messages those datagrams carried are
// resent at once, not later messages that took over their resend slots.
TEST_F(SendSide, NakBringsForwardOnlyTheMessageItNames) {
    const unsigned char data[] = {ID_USER_PACKET_ENUM};
    // At 7 bytes per message, 207 of them fill 1449 bytes of a datagram. The first two datagrams
    // take 414 messages and the other 286 stay queued.
    for (int i = 0; i < 700; ++i) link.Send(A, data, 1, DELIVER_RELIABLE);
    link.Step(); // datagram 0: messages 0..206, datagram 1: 207..413
    ASSERT_EQ(DatagramsCarrying(5), std::vector<uint32_t>{0});
    link.Inject(A, NakDatagram({{0, 0}}));
    link.Step(); // messages 0..206 again, in datagram 2
    ASSERT_EQ(DatagramsCarrying(5), (std::vector<uint32_t>{0, 2}));
    // Datagram 0 is never acknowledged, so its record still lists 0..206;
    // their slots go to 512..718 once the copies in datagram 2 are acknowledged.
    link.Inject(A, AckDatagram({{1, 2}}));
    link.Step();
    // 517 is 5 + 512 and so sits in the slot that message 5 had. A lookup by slot alone would take
    // it for a message of datagram 0; the message number has to be compared too.
    ASSERT_EQ(DatagramsCarrying(517).size(), 1u);
    const uint32_t datagramOf517 = DatagramsCarrying(517)[0];
    const uint64_t resentBefore = Stats().lifetimeTotals[USER_MESSAGE_BYTES_RESENT];

    link.Inject(A, NakDatagram({{0, 0}}));
    link.Step();
    EXPECT_EQ(Stats().lifetimeTotals[USER_MESSAGE_BYTES_RESENT], resentBefore)
        << "the messages datagram 0 carried were acknowledged";
    EXPECT_EQ(DatagramsCarrying(517).size(), 1u);

    // The counterpart of the check above: when the NAK names the datagram that really carried 517,
    // the resend must happen in the next Step without waiting for a timeout.
    link.Inject(A, NakDatagram({{datagramOf517, datagramOf517}}));
    link.Step();
    EXPECT_EQ(DatagramsCarrying(517).size(), 2u) << "the named message goes again at once";
    EXPECT_GT(Stats().lifetimeTotals[USER_MESSAGE_BYTES_RESENT], resentBefore);
}

TEST_F(SendSide, HostileAckAndNakRangesCostOnlyWhatIsInFlight) {
    const unsigned char data[] = {ID_USER_PACKET_ENUM};
    link.Send(A, data, 1, DELIVER_RELIABLE);
    link.Step();
    // 200 ranges over all 2^24 numbers each: walked as the one datagram in flight.
    std::vector<std::pair<uint32_t, uint32_t>> everything(200, {0, 0xFFFFFE});
    link.Inject(A, NakDatagram(everything));
    link.Step();
    EXPECT_EQ(Stats().lifetimeTotals[USER_MESSAGE_BYTES_RESENT], 1u) << "resent once, at the NAK";
    link.Inject(A, NakDatagram({{0, 0xFFFFFF}}));
    // The message has been sent twice by now. The range covers both datagrams, and the message is
    // released once.
    link.Inject(A, AckDatagram(everything));
    EXPECT_EQ(layer().GetResendListDataSize(), 0u);
    EXPECT_FALSE(layer().IsDeadConnection());
}

// A datagram counts as lost once however often NAKs name it, in one NAK or
// in many: repeated ranges neither inflate the loss estimate (which would
// shrink the window for nothing) nor cost more than the datagrams in flight.
TEST(SendSideNaks, EachDatagramInFlightIsCountedLostOnce) {
    typedef std::vector<std::pair<uint32_t, uint32_t>> Ranges;
    const Ranges everything = {{0, 0xFFFFFF}};
    Ranges overlapping;
    // The ranges start at 0 to 6 and end at different numbers, so no two are equal. With datagrams
    // 0 and 1 in flight, a range starting at 0 names both, one starting at 1 names only the
    // second, and the others name neither.
    for (uint32_t i = 0; i < 208; ++i) overlapping.push_back({i % 7, 0xFFFFFE - i});
    struct Case {
        const char *name;
        std::vector<Ranges> naks;
    };
    const Case cases[] = {
        {"one range over everything", {everything}},
        {"208 ranges over everything", {Ranges(208, {0, 0xFFFFFF})}},
        {"208 overlapping ranges", {overlapping}},
        {"every number alone, twice", {Ranges{{0, 0}, {1, 1}, {0, 0}, {1, 1}}, {{0, 1}}}},
        {"the same NAK five times", {everything, everything, everything, everything, everything}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReliabilityLink link(LinkConditions{});
        link.Network().Block(ReliabilityLink::A, true);
        link.Network().Block(ReliabilityLink::B, true);
        uint32_t datagrams = 0;
        link.onSend = [&](int side, const char *data, int length) {
            if (side == A && ParseDatagram(data, length).messages.size() > 0) ++datagrams;
        };
        const std::vector<unsigned char> message(1000, ID_USER_PACKET_ENUM);
        // Two messages of 1000 bytes cannot share a datagram of 1464 bytes, so each gets its own
        // and the expected loss count is exactly 2.
        for (int i = 0; i < 2; ++i) link.Send(A, message.data(), 1000, DELIVER_RELIABLE);
        link.Step();
        ASSERT_EQ(datagrams, 2u) << "one message per datagram, both in flight";
        const CCKelvorSlidingWindow &congestion = link.Layer(A).GetCongestionManager();
        const uint32_t before = congestion.GetUncountedLosses();
        // No Step runs between the NAKs, so nothing is resent under a new number that could be
        // counted as a further loss.
        for (const Ranges &nak : c.naks) link.Inject(A, NakDatagram(nak));
        EXPECT_EQ(congestion.GetUncountedLosses() - before, 2u);
    }
}

// Datagram 0xFFFFFF is acknowledged like any other; the ACK this layer
// writes keeps that number in a range of its own at the end.
TEST_F(SendSide, DatagramNumberFFFFFFIsAcknowledged) {
    link.SetSequenceOrigin(0xFFFFFF);
    const unsigned char data[] = {ID_USER_PACKET_ENUM};
    link.Send(A, data, 1, DELIVER_RELIABLE);
    link.Step();
    ASSERT_EQ(DataDatagramNumbers(), std::vector<uint32_t>{0xFFFFFF});
    link.Inject(A, AckDatagram({{0xFFFFFF, 0xFFFFFF}}));
    EXPECT_EQ(layer().GetResendListDataSize(), 0u);

    link.Inject(A, DataDatagram(0xFFFFFE, {Unreliable({ID_USER_PACKET_ENUM})}));
    link.Inject(A, DataDatagram(0xFFFFFF, {Unreliable({ID_USER_PACKET_ENUM})}));
    // Drops the datagram sent earlier, so that sent[0] is the ACK written by the next Step.
    sent.clear();
    link.Step();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].header.isAck);
    EXPECT_EQ(sent[0].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0xFFFFFE, 0xFFFFFE}, {0xFFFFFF, 0xFFFFFF}}));
}

TEST_F(SendSide, TheConnectionDiesOnlyWhenMessagesAwaitAcknowledgementTooLong) {
    layer().SetTimeoutTime(3000);
    link.RunFor(5000000);
    EXPECT_FALSE(layer().IsDeadConnection()) << "idle: nothing awaits acknowledgement";

    const unsigned char data[] = {ID_USER_PACKET_ENUM};
    link.Send(A, data, 1, DELIVER_RELIABLE);
    // Restarts the timeout from this moment. The idle 5 s above are already longer than the 3 s
    // limit, so without hearing from the remote the waiting message could be judged by that old
    // arrival time.
    link.Inject(A, DataDatagram(0, {Unreliable({ID_USER_PACKET_ENUM})})); // heard from the remote now
    link.RunFor(2900000);
    EXPECT_FALSE(layer().IsDeadConnection());
    // 2.9 s and 0.2 s make 3.1 s since the last arrival, just past the 3000 ms limit.
    link.RunFor(200000);
    EXPECT_TRUE(layer().IsDeadConnection());
}

TEST(ReliabilityLayerTimeout, SurvivesTheWrapOfThirtyTwoBitMilliseconds) {
    struct Case {
        const char *name;
        uint64_t arrivalMs;
        uint64_t nowMs;
        bool timedOut;
    };
    // Milliseconds in 32 bits start again at 0 after 2^32, about 49.7 days.
    const uint64_t wrap = 0x100000000ull;
    // The elapsed time has to be taken modulo 2^32 and read as signed. From wrap - 500 to a
    // truncated clock of 10000 is 10500 ms, a timeout; to 9000 it is 9500 ms, none. From 50000
    // back to 40000 is -10000, which as an unsigned number would look like weeks of silence.
    const Case cases[] = {
        {"plain", 1000, 20000, true},
        {"plain, within the timeout", 1000, 10999, false},
        {"across the wrap, 64-bit clock", wrap - 500, wrap + 9000, false},
        {"across the wrap, 64-bit clock, timed out", wrap - 500, wrap + 10000, true},
        {"across the wrap, clock truncated to 32 bits", wrap - 500, 10000, true},
        {"across the wrap, truncated clock, within the timeout", wrap - 500, 9000, false},
        {"arrival 10 s in the future", 50000, 40000, false},
        {"arrival in the future across the wrap", 100, wrap - 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReliabilityLayer layer;
        // Reset takes microseconds while AckTimeout takes milliseconds, hence the factor of 1000.
        // Reset also sets the arrival time that AckTimeout measures from.
        layer.Reset(true, 1492, false, c.arrivalMs * 1000);
        EXPECT_EQ(layer.GetTimeoutTime(), DEFAULT_CONNECTION_TIMEOUT_MS);
        EXPECT_EQ(layer.AckTimeout(c.nowMs), c.timedOut);
    }
}

TEST_F(SendSide, StatisticsFollowQueueSendAcknowledgeAndResend) {
    std::vector<unsigned char> data(250, 3);
    data[0] = ID_USER_PACKET_ENUM;
    for (int i = 0; i < 4; ++i) link.Send(A, data.data(), 250, DELIVER_RELIABLE, 0, PRIORITY_LOW);
    link.Step();
    KelvorStatistics stats = Stats();
    EXPECT_EQ(stats.lifetimeTotals[USER_MESSAGE_BYTES_PUSHED], 1000u);
    EXPECT_EQ(stats.lifetimeTotals[USER_MESSAGE_BYTES_SENT], 1000u);
    EXPECT_EQ(stats.queuedMessagesByPriority[PRIORITY_LOW], 0u);
    EXPECT_EQ(stats.unackedMessages, 4u);
    EXPECT_EQ(stats.unackedBytes, 1000u);
    // This total also counts headers, so it exceeds the 1000 bytes of user data.
    EXPECT_GT(stats.lifetimeTotals[ACTUAL_BYTES_SENT], 1000u);
    EXPECT_EQ(stats.lossRateLifetime, 0.0f);

    link.RunFor(2100000); // one retransmission timeout: all four go again
    stats = Stats();
    EXPECT_EQ(stats.lifetimeTotals[USER_MESSAGE_BYTES_RESENT], 1000u);
    // 1000 bytes resent out of 2000 transmitted. A second timeout within the 2.1 s would have
    // raised both this rate and the resent total.
    EXPECT_FLOAT_EQ(stats.lossRateLifetime, 0.5f);

    link.Inject(A, AckDatagram({{0, 5}}));
    stats = Stats();
    EXPECT_EQ(stats.unackedMessages, 0u);
    EXPECT_EQ(stats.unackedBytes, 0u);
    EXPECT_FALSE(layer().IsOutgoingDataWaiting());
}

TEST_F(SendSide, ResetFreesEverythingAndStartsNumberingAgain) {
    std::vector<unsigned char> big(5000, 1);
    big[0] = ID_USER_PACKET_ENUM;
    // Each message splits into four parts (three of 1432 bytes and one of 704). The window lets
    // only a few of the 80 out, so Reset meets both messages awaiting acknowledgement and messages
    // still queued.
    for (int i = 0; i < 20; ++i) link.Send(A, big.data(), 5000, DELIVER_RELIABLE_ORDERED);
    // Datagram 3 arrives first, with 0 to 2 missing before it, so the receiving half has state to
    // drop as well.
    link.Inject(A, DataDatagram(3, {Ordered(4, 2, {ID_USER_PACKET_ENUM})}));
    link.Step();
    EXPECT_GT(layer().GetOutstandingRecordCount(), 0u);

    layer().Reset(false, 1492, false, link.Now());
    EXPECT_EQ(layer().GetOutstandingRecordCount(), 0u);
    layer().Reset(false, 1492, false, link.Now()); // twice is harmless
    layer().Reset(true, 1492, false, link.Now());
    EXPECT_FALSE(layer().IsOutgoingDataWaiting());
    EXPECT_FALSE(layer().AreAcksWaiting());
    sent.clear();
    link.Send(A, big.data(), 10, DELIVER_RELIABLE_ORDERED);
    link.Step();
    ASSERT_EQ(SentMessages().size(), 1u);
    // Reliable numbers, ordering indices and datagram numbers all restart at 0. Any one of them
    // carried over from before the Reset would show here, as the earlier messages had already used
    // low numbers.
    EXPECT_EQ(SentMessages()[0].messageNumber, 0u);
    EXPECT_EQ(SentMessages()[0].orderingIndex, 0u);
    EXPECT_EQ(DataDatagramNumbers(), std::vector<uint32_t>{0});
}

} // namespace
