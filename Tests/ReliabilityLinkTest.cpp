// Two reliability layers over the seeded virtual network: every delivery
// mode under loss, duplication and reordering, across the 24-bit wrap, a
// 100 MB message across 5% loss, and an outage long enough to push the
// datagram numbers out of the receiver's window.
#include "GetTime.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLink.h"
#include "SuperFastHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// The loops over 0 and 1, the arrays indexed by side and the `1 - side` in Take need these two to
// be 0 and 1, with A the smaller for the loop that runs from A to B.
const int A = ReliabilityLink::A;
const int B = ReliabilityLink::B;
const unsigned char U = ID_USER_PACKET_ENUM;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature is called in an #if nested under its own defined() test, because a preprocessor
// without it cannot parse the call, even after a && that is already false.
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

// KELVOR_LINK_SEEDS overrides how many seeds each condition of the property
// table runs; sanitizer builds run fewer by default.
unsigned int SeedCount() {
    if (const char *text = std::getenv("KELVOR_LINK_SEEDS")) {
        const int n = std::atoi(text);
        // atoi gives 0 for text that is no number, so an unusable, zero or negative setting falls
        // through to the default count.
        if (n > 0) return static_cast<unsigned int>(n);
    }
    return SANITIZED ? 2 : 5;
}

// ---------------------------------------------------------------- messages with checkable contents

// Messages of 16 bytes or more carry their identity: the sender, a serial,
// the mode, the channel and the sender's count of ordered and sequenced
// messages on that channel; the rest is a pattern of the serial. Shorter
// messages go reliable ordered on a channel of their own and are told apart
// by their order.
const unsigned char TINY_CHANNEL = 31;
const size_t IDENTIFIED_BYTES = 16;

// The record of one accepted Send. SendOne fills in the upper fields, Take counts deliveries and
// receipts in the lower ones, and CheckOutcome judges the totals. The serial is the record's index
// in Exchange::sent plus one.
struct SentMessage {
    int side;
    uint32_t serial;
    PacketReliability mode;
    unsigned char channel;
    uint32_t channelCount;
    std::vector<unsigned char> bytes;
    int deliveries = 0;
    TimeUS deliveredAt = 0;
    int acked = 0, lost = 0;
    TimeUS ackedAt = 0;
};

// memcpy because the fields sit at odd or unaligned offsets, such as 1 and 2. The bytes stay in
// host order, which is enough as both ends run in one process.
void Put32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Rebuilds the same bytes from serial and size alone, so a receiver can check contents without a
// stored copy. Each byte is the top eight bits of a 32-bit generator that wraps on overflow. The
// size must be at least 1, because byte 0 is overwritten with the message identifier.
std::vector<unsigned char> Pattern(uint32_t serial, size_t size) {
    std::vector<unsigned char> bytes(size);
    uint32_t x = serial * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<unsigned char>(x >> 24);
    }
    bytes[0] = U;
    return bytes;
}

bool IsReceipted(PacketReliability m) {
    return m == DELIVER_UNRELIABLE_RECEIPTED || m == DELIVER_RELIABLE_RECEIPTED ||
           m == DELIVER_RELIABLE_ORDERED_RECEIPTED;
}

// A send may raise the mode of a message that is split.
bool MustArrive(const SentMessage &m, unsigned int maxUnsplit) {
    // A message of exactly maxUnsplit bytes still counts as unsplit; one byte more and even the
    // unreliable modes are required to arrive.
    const bool split = m.bytes.size() > maxUnsplit;
    switch (m.mode) {
    case DELIVER_RELIABLE:
    case DELIVER_RELIABLE_ORDERED:
    case DELIVER_RELIABLE_RECEIPTED:
    case DELIVER_RELIABLE_ORDERED_RECEIPTED: return true;
    case DELIVER_UNRELIABLE:
    case DELIVER_UNRELIABLE_RECEIPTED: return split;
    default: return false; // sequenced: older ones may be dropped
    }
}

// Sends, runs and checks one exchange in both directions.
class Exchange {
  public:
    // A sequenceOrigin of 0 leaves the layers at their own starting number. The traffic generator
    // is seeded from `seed`, apart from conditions.seed, so the same messages can be played over
    // different network conditions.
    Exchange(const LinkConditions &conditions, uint32_t seed, unsigned int messagesPerSide,
             uint32_t sequenceOrigin = 0, int mtu = 1492)
        : link(conditions, mtu), random(seed * 7919 + 3), perSide(messagesPerSide) {
        if (sequenceOrigin) link.SetSequenceOrigin(sequenceOrigin);
    }

    // Out of 100 draws about 10 are too short for the identity header, 55 are small, 23 run up to
    // 1400 bytes, 8 up to 6000 and 4 up to 20000. The last band always exceeds a 1492-byte
    // datagram and so exercises splitting.
    size_t RandomSize() {
        const uint64_t r = random.Between(0, 99);
        if (r < 10) return random.Between(1, IDENTIFIED_BYTES - 1);
        if (r < 65) return random.Between(IDENTIFIED_BYTES, 200);
        if (r < 88) return random.Between(201, 1400);
        if (r < 96) return random.Between(1401, 6000);
        return random.Between(6001, 20000);
    }

    // Draws a message, sends it and records what Take should see. An ASSERT that fails here leaves
    // only this function, and the refused message is then not added to `sent`.
    void SendOne(int side) {
        SentMessage m;
        m.side = side;
        // Both sides share one serial count. It starts at 1, so that serial - 1 indexes `sent` and
        // 0 stays free as the receipt number of messages that ask for no receipt.
        m.serial = static_cast<uint32_t>(sent.size()) + 1;
        const size_t size = RandomSize();
        if (size < IDENTIFIED_BYTES) {
            m.mode = DELIVER_RELIABLE_ORDERED;
            m.channel = TINY_CHANNEL;
        } else {
            m.mode = static_cast<PacketReliability>(random.Between(0, DELIVER_MODE_COUNT - 1));
            // Channels 0 to 3 keep identified messages off TINY_CHANNEL, where arrival order is
            // the sole way to tell messages apart.
            m.channel = static_cast<unsigned char>(random.Between(0, 3));
        }
        // Ordered and sequenced messages on a channel draw from the same counter, so Take can
        // check their order against each other as well. Other modes carry 0, which is not checked
        // for order.
        const bool channelled = IsOrdered(m.mode) || IsSequenced(m.mode);
        m.channelCount = channelled ? channelCounts[side][m.channel]++ : 0;
        m.bytes = Pattern(m.serial, size);
        // Header layout: byte 0 identifier, 1 side, 2 to 5 serial, 6 mode, 7 channel, 8 to 11
        // channel count. Bytes 12 to 15 keep the pattern, so the header fits the 16-byte minimum.
        if (size >= IDENTIFIED_BYTES) {
            m.bytes[1] = static_cast<unsigned char>(side);
            Put32(&m.bytes[2], m.serial);
            m.bytes[6] = static_cast<unsigned char>(m.mode);
            m.bytes[7] = m.channel;
            Put32(&m.bytes[8], m.channelCount);
        }
        const PacketPriority priority = static_cast<PacketPriority>(random.Between(0, 3));
        ASSERT_TRUE(link.Send(side, m.bytes.data(), static_cast<unsigned int>(size), m.mode, m.channel, priority,
                              IsReceipted(m.mode) ? m.serial : 0));
        // Kept in send order, since Take pairs the nth tiny arrival with the nth entry here.
        if (size < IDENTIFIED_BYTES) tiny[side].push_back(m.serial);
        sent.push_back(std::move(m));
    }

    // Used as the stop condition of Run. It absorbs first so that the receipt counts are current,
    // then wants no outgoing data on either side, a receipt for each message that asked for one,
    // and an idle network.
    bool Finished() {
        Absorb();
        for (int side = 0; side < 2; ++side)
            if (link.Layer(side).IsOutgoingDataWaiting()) return false;
        for (const SentMessage &m : sent)
            if (IsReceipted(m.mode) && m.acked + m.lost == 0) return false;
        return link.Network().Idle();
    }

    // Feeds the messages in over the first 100 steps, then lets the link run until Finished or
    // until the limit, by default 600 seconds of the link's own clock.
    void Run(TimeUS limit = 600000000) {
        for (unsigned int tick = 0; tick < 100; ++tick) {
            // Spreads perSide evenly and gives the remainder to the first ticks. With 150, ticks 0
            // to 49 send 2 messages per side and ticks 50 to 99 send 1, which makes 150.
            for (unsigned int k = 0; k < perSide / 100 + (tick < perSide % 100 ? 1 : 0); ++k) {
                SendOne(A);
                SendOne(B);
            }
            link.Step();
        }
        finished = link.RunUntil([this] { return Finished(); }, limit);
        Absorb();
    }

    // Takes in what the layers released since the last call.
    void Absorb() {
        for (int side = 0; side < 2; ++side) {
            std::vector<ReliabilityLink::Message> &received = link.Received(side);
            // absorbed[side] is a cursor into a list that keeps growing. Clearing Received during
            // an exchange would leave the cursor too far ahead, and new messages would be skipped.
            for (; absorbed[side] < received.size(); ++absorbed[side]) Take(side, received[absorbed[side]]);
        }
    }

    // Checks one released message against its record. `side` is the receiver: a locally generated
    // receipt speaks of that side's own message, while anything else must come from the opposite
    // side.
    void Take(int side, const ReliabilityLink::Message &message) {
        const std::vector<unsigned char> &b = message.bytes;
        ASSERT_FALSE(b.empty());
        if (message.generatedLocally) {
            ASSERT_TRUE(b[0] == ID_SND_RECEIPT_ACKED || b[0] == ID_SND_RECEIPT_LOSS) << int(b[0]);
            ASSERT_EQ(b.size(), 5u);
            // A receipt is one identifier byte and the four-byte number given to Send, which
            // SendOne set to the serial. The range check below must come before the serial is used
            // as an index.
            const uint32_t serial = Get32(&b[1]);
            ASSERT_TRUE(serial >= 1 && serial <= sent.size());
            SentMessage &m = sent[serial - 1];
            ASSERT_EQ(m.side, side) << "a receipt for the other side's message";
            ASSERT_TRUE(IsReceipted(m.mode));
            if (b[0] == ID_SND_RECEIPT_ACKED) {
                ++m.acked;
                m.ackedAt = message.time;
            } else {
                ++m.lost;
            }
            return;
        }
        ASSERT_EQ(b[0], U) << "nothing but application messages from the network";
        const int from = 1 - side;
        SentMessage *m = nullptr;
        if (b.size() < IDENTIFIED_BYTES) {
            ASSERT_LT(tinyDelivered[from], tiny[from].size());
            // A tiny message has no serial to read, so it is taken to be the next one in send
            // order; the byte comparison below then fails if a different one arrived.
            m = &sent[tiny[from][tinyDelivered[from]++] - 1];
        } else {
            ASSERT_EQ(b[1], from);
            const uint32_t serial = Get32(&b[2]);
            ASSERT_TRUE(serial >= 1 && serial <= sent.size());
            m = &sent[serial - 1];
        }
        ASSERT_EQ(m->side, from);
        // Comparing the whole message also covers the mode, channel and count in the header, so
        // those need no checks of their own.
        ASSERT_EQ(b, m->bytes) << "serial " << m->serial << " arrives byte for byte";
        ++m->deliveries;
        m->deliveredAt = message.time;
        ASSERT_EQ(m->deliveries, 1) << "serial " << m->serial << " mode " << m->mode << " delivered twice";
        if (IsOrdered(m->mode) || IsSequenced(m->mode)) {
            auto last = lastChannelCount[from].find(m->channel);
            if (last != lastChannelCount[from].end()) {
                // Greater rather than exactly one more, because sequenced messages may be dropped
                // and leave gaps. Counts 0, 1, 4 pass; 4 followed by 3 fails.
                ASSERT_GT(m->channelCount, last->second)
                    << "channel " << int(m->channel) << ": serial " << m->serial << " after a later message";
            }
            lastChannelCount[from][m->channel] = m->channelCount;
        }
    }

    // Judges the exchange once it has settled: Take has already checked what arrived, and this
    // looks for what is missing or was wrongly reported.
    void CheckOutcome() {
        ASSERT_TRUE(finished) << "the exchange did not settle";
        // Layer A's limit is applied to the messages of both sides.
        const unsigned int maxUnsplit = link.Layer(A).GetMaxUnsplitPayloadBytes();
        for (const SentMessage &m : sent) {
            SCOPED_TRACE("serial " + std::to_string(m.serial) + " mode " + std::to_string(m.mode) + " size " +
                         std::to_string(m.bytes.size()));
            const bool mustArrive = MustArrive(m, maxUnsplit);
            EXPECT_TRUE(!mustArrive || m.deliveries == 1) << "delivered " << m.deliveries << " times";
            if (!IsReceipted(m.mode)) continue;
            // Together with the checks below this ties receipt to outcome: a loss receipt is
            // accepted only for a message that was allowed to go missing.
            EXPECT_EQ(m.acked + m.lost, 1) << "exactly one receipt";
            if (m.acked) {
                EXPECT_EQ(m.deliveries, 1) << "acknowledged only what arrived";
                // Ordered modes are exempt: such a message can reach the other side and be
                // acknowledged while it is still held back behind an earlier one.
                EXPECT_TRUE(IsOrdered(m.mode) || m.deliveredAt <= m.ackedAt) << "acknowledged before it arrived";
            }
            EXPECT_TRUE(!mustArrive || m.acked == 1) << "a reliable message ends acknowledged";
        }
        for (int side = 0; side < 2; ++side) {
            EXPECT_EQ(tinyDelivered[side], tiny[side].size());
            EXPECT_FALSE(link.Layer(side).IsDeadConnection());
            // Bytes still buffered here would belong to a split message that never became
            // complete.
            EXPECT_EQ(link.Layer(side).GetSplitBytesBuffered(), 0u);
        }
    }

    ReliabilityLink link;
    SeededRandom random;
    unsigned int perSide;
    std::vector<SentMessage> sent;
    std::vector<uint32_t> tiny[2];
    size_t tinyDelivered[2] = {0, 0};
    // One counter for each of 32 channels, which makes TINY_CHANNEL, 31, the last valid index.
    uint32_t channelCounts[2][32] = {};
    // A missing entry means nothing has been delivered on that channel yet, which a plain 0 could
    // not express because 0 is also the first count.
    std::map<unsigned char, uint32_t> lastChannelCount[2];
    size_t absorbed[2] = {0, 0};
    bool finished = false;
};

// ---------------------------------------------------------------- the property table

TEST(ReliabilityLink, EveryModeUnderLossDuplicationAndReordering) {
    const double losses[] = {0, 0.05, 0.20, 0.40};
    const double duplications[] = {0, 0.05};
    const double reorderings[] = {0, 0.10};
    const unsigned int seeds = SeedCount();
    for (double loss : losses)
        for (double duplicate : duplications)
            for (double reorder : reorderings)
                for (unsigned int seed = 1; seed <= seeds; ++seed) {
                    SCOPED_TRACE("loss " + std::to_string(loss) + " duplicate " + std::to_string(duplicate) +
                                 " reorder " + std::to_string(reorder) + " seed " + std::to_string(seed));
                    LinkConditions conditions;
                    conditions.loss = loss;
                    conditions.duplicate = duplicate;
                    conditions.reorder = reorder;
                    conditions.jitter = 5000;
                    // Mixes the condition into the network seed so that the 16 conditions differ
                    // even for the same seed number. Seed 1 with loss 0.05, duplicate 0.05 and
                    // reorder 0.10 gives 1000003 + 155 + 35 + 10 = 1000203.
                    conditions.seed = seed * 1000003 + static_cast<uint64_t>(loss * 100) * 31 +
                                      static_cast<uint64_t>(duplicate * 100) * 7 + static_cast<uint64_t>(reorder * 100);
                    Exchange exchange(conditions, seed, 150);
                    exchange.Run();
                    exchange.CheckOutcome();
                    // An ASSERT in Run or CheckOutcome returns only from the function it stands
                    // in, so the table has to ask here whether to stop.
                    if (::testing::Test::HasFatalFailure()) return;
                }
}

TEST(ReliabilityLink, SmallMtuAndHeavyLossStillDeliver) {
    LinkConditions conditions;
    conditions.loss = 0.3;
    conditions.duplicate = 0.05;
    conditions.reorder = 0.2;
    conditions.seed = 99;
    // The 0 keeps the usual starting number, and the 576-byte MTU makes many more of the random
    // sizes split than the default does.
    Exchange exchange(conditions, 5, 120, 0, 576);
    exchange.Run();
    exchange.CheckOutcome();
}

// ---------------------------------------------------------------- the 24-bit wrap

TEST(ReliabilityLink, CountersCrossTheWrapWithNothingLostOrDuplicated) {
    struct Case {
        const char *name;
        uint32_t origin;
        double loss;
    };
    // Origins close enough to 0xFFFFFF for 400 messages per side to cross it. From 0xFFFFFF - 40
    // the 41st step reaches 2^24, which a 24-bit counter holds as 0.
    const Case cases[] = {
        {"just below the wrap, no loss", 0xFFFFFF - 40, 0},
        {"just below the wrap, 10% loss", 0xFFFFFF - 300, 0.10},
        {"on 0xFFFFFF, 30% loss", 0xFFFFFF, 0.30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkConditions conditions;
        conditions.loss = c.loss;
        conditions.duplicate = 0.05;
        conditions.reorder = 0.1;
        conditions.seed = 17;
        Exchange exchange(conditions, 3, 400, c.origin);
        exchange.Run();
        exchange.CheckOutcome();
        // A counter that has not wrapped is at or above its origin, so a smaller value proves the
        // crossing took place.
        EXPECT_LT(static_cast<uint32_t>(exchange.link.Layer(A).GetCongestionManager().GetNextDatagramSequenceNumber()),
                  c.origin) << "the datagram numbers wrapped";
    }
}

// ---------------------------------------------------------------- a 100 MB message

TEST(ReliabilityLink, HundredMegabytesAcrossFivePercentLoss) {
    const unsigned int bytes = 100u * 1024 * 1024;
    // Allocated with the library's own allocator because SendOwned below takes the block over; the
    // test neither frees it nor touches it afterwards.
    char *block = static_cast<char *>(kelMalloc_Ex(bytes, _FILE_AND_LINE_));
    ASSERT_NE(block, nullptr);
    // An xorshift generator, which must start from a nonzero state or it would yield nothing but
    // zeros. The size is a multiple of 8, so the loop fills the block to its last byte.
    uint64_t x = 88172645463325252ull;
    for (unsigned int i = 0; i + 8 <= bytes; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block + i, &x, 8);
    }
    block[0] = static_cast<char>(U);
    // Taken before the send, while the block still belongs to the test, and after byte 0 has its
    // final value.
    const uint32_t hash = SuperFastHash(block, static_cast<int>(bytes));

    LinkConditions conditions;
    conditions.loss = 0.05;
    conditions.seed = 2024;
    ReliabilityLink link(conditions);
    // The length is given in bits: 104857600 x 8 = 838860800, which still fits in 32 bits.
    ASSERT_TRUE(link.SendOwned(A, block, bytes * 8, DELIVER_RELIABLE_ORDERED_RECEIPTED, 0, PRIORITY_HIGH, 4242));

    TimeUS deliveredAt = 0, receiptAt = 0;
    bool delivered = false;
    const bool done = link.RunUntil(
        [&] {
            // Notes the time when B first holds the message, while the run goes on until A holds
            // its receipt. If the receipt came first, `delivered` would still be false when the
            // run ends.
            if (!delivered && !link.Received(B).empty()) {
                delivered = true;
                deliveredAt = link.Now();
            }
            return !link.Received(A).empty();
        },
        3600000000ull);
    ASSERT_TRUE(done);
    receiptAt = link.Now();
    ASSERT_EQ(link.Received(B).size(), 1u);
    const ReliabilityLink::Message &message = link.Received(B)[0];
    ASSERT_EQ(message.bits, bytes * 8);
    EXPECT_EQ(SuperFastHash(reinterpret_cast<const char *>(message.bytes.data()), static_cast<int>(bytes)), hash);
    // Gives back the 100 MB copy. `message` refers into this list and must not be used from here
    // on.
    link.Received(B).clear();

    ASSERT_EQ(link.Received(A).size(), 1u);
    EXPECT_EQ(link.Received(A)[0].bytes[0], ID_SND_RECEIPT_ACKED);
    EXPECT_EQ(Get32(&link.Received(A)[0].bytes[1]), 4242u);
    EXPECT_TRUE(delivered);
    EXPECT_LE(deliveredAt, receiptAt) << "the receipt comes only after delivery";
    KelvorStatistics stats;
    link.Layer(A).GetStatistics(&stats);
    // Proves that the loss really hit this transfer and that resending repaired it.
    EXPECT_GT(stats.lifetimeTotals[USER_MESSAGE_BYTES_RESENT], 0u);
    EXPECT_EQ(link.Layer(A).GetOutstandingRecordCount(), 0u);
    EXPECT_EQ(link.Layer(B).GetSplitBytesBuffered(), 0u);
}

// Every part of a split message fills a datagram, so the unacknowledged
// messages are the datagrams in flight: never more than the send window
// allows, and the default window grows well past a small one.
TEST(ReliabilityLink, TheMaximumSendWindowCapsTheDatagramsInFlight) {
    for (unsigned int window : {8u, CCKelvorSlidingWindow::MAXIMUM_WINDOW_DATAGRAMS}) {
        SCOPED_TRACE("window " + std::to_string(window));
        ReliabilityLink link(LinkConditions{});
        link.Layer(A).SetMaximumSendWindow(window);
        std::vector<unsigned char> message(1 << 20, 7);
        message[0] = U;
        link.Send(A, message.data(), static_cast<unsigned int>(message.size()), DELIVER_RELIABLE_ORDERED);
        uint32_t most = 0;
        const bool delivered = link.RunUntil(
            [&] {
                KelvorStatistics stats;
                link.Layer(A).GetStatistics(&stats);
                // Keeps the highest count seen over the whole run, sampled each time the stop
                // condition is evaluated.
                most = std::max(most, stats.unackedMessages);
                return !link.Received(B).empty();
            },
            60000000);
        ASSERT_TRUE(delivered);
        EXPECT_EQ(link.Received(B)[0].bytes, message);
        // The budget lets a datagram start while any byte of it is left.
        if (window == 8) {
            // The lower bound shows that the window was really filled; the upper one allows 8
            // datagrams plus one that started on the last of the byte budget.
            EXPECT_GE(most, 8u);
            EXPECT_LE(most, 9u);
        } else {
            // Far above the 9 allowed in the other case, so the low peak there comes from the
            // setting and not from the link.
            EXPECT_GT(most, 64u);
        }
    }
}

// ---------------------------------------------------------------- a long outage

// While the receiver hears nothing, the sender keeps numbering datagrams; a
// jump of more than 50000 is refused at first, then followed once the
// datagrams after it agree, and the connection carries on.
TEST(ReliabilityLink, AnOutageLongerThanTheDatagramWindowIsSurvived) {
    LinkConditions conditions;
    ReliabilityLink link(conditions);
    const unsigned char hello[] = {U, 1, 2, 3};
    link.Send(A, hello, 4, DELIVER_RELIABLE_ORDERED);
    link.RunFor(200000);
    ASSERT_EQ(link.Received(B).size(), 1u);

    // A's datagrams stop reaching B; B's unreliable traffic still reaches A,
    // so neither side has anything unacknowledged that could time out.
    link.Network().Block(B, true);
    std::vector<unsigned char> noise(1000, 5);
    noise[0] = U;
    const uint32_t before = link.Layer(A).GetCongestionManager().GetNextDatagramSequenceNumber();
    // Counts datagram numbers, not messages, and goes on to 60000 to pass the 50000 limit clearly.
    // The subtraction is in 32 bits, so the 24-bit number must not wrap during the loop, or the
    // loop would end early.
    while (static_cast<uint32_t>(link.Layer(A).GetCongestionManager().GetNextDatagramSequenceNumber()) - before < 60000) {
        link.Send(A, noise.data(), 1000, DELIVER_UNRELIABLE);
        link.Send(B, noise.data(), 10, DELIVER_UNRELIABLE);
        link.Step();
    }
    link.Network().Block(B, false);
    // Drops the greeting and the noise, so that indexes 0 to 4 below are the five messages sent
    // after the outage.
    link.Received(B).clear();
    link.Received(A).clear();
    for (unsigned char i = 0; i < 5; ++i) {
        const unsigned char after[] = {U, 9, i};
        link.Send(A, after, 3, DELIVER_RELIABLE_ORDERED);
    }
    // Also waits until A has nothing left to send, so the test covers the acknowledgements as well
    // as the arrival at B.
    ASSERT_TRUE(link.RunUntil([&] { return link.Received(B).size() >= 5 && !link.Layer(A).IsOutgoingDataWaiting(); },
                              60000000));
    for (unsigned char i = 0; i < 5; ++i) EXPECT_EQ(link.Received(B)[i].bytes, (std::vector<unsigned char>{U, 9, i}));
    EXPECT_FALSE(link.Layer(A).IsDeadConnection());
    EXPECT_FALSE(link.Layer(B).IsDeadConnection());
}


// A peer skips a connection's update until GetNextUpdateTime; an update
// before that time must find nothing to do: no datagram sent (ACK, resend,
// new data) and no time-out noticed. Traffic comes and goes in bursts over a
// link that loses, delays and reorders, then the link goes dead.
TEST(ReliabilityLink, AnUpdateBeforeItsNextUpdateTimeHasNothingToDo) {
    struct Case {
        const char *name;
        double loss;
        TimeUS jitter;
        double reorder;
    };
    const Case cases[] = {{"clean", 0, 0, 0}, {"lossy", 0.1, 5000, 0.1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkConditions conditions;
        conditions.loss = c.loss;
        conditions.jitter = c.jitter;
        conditions.reorder = c.reorder;
        conditions.seed = 7;
        ReliabilityLink link(conditions);
        link.Layer(A).SetTimeoutTime(3000);
        link.Layer(B).SetTimeoutTime(3000);
        // Nothing below reads Received; the test looks only at when datagrams are sent and when a
        // layer is declared dead.
        link.KeepMessages(false);

        bool quiet[2] = {false, false};
        bool deadBefore[2] = {false, false};
        unsigned int quietUpdates = 0, busyUpdates = 0, violations = 0, capExceeded = 0;
        // Runs before a side's update and records whether that update comes early. onSend and
        // `step` then count anything that happens in an early update as a violation.
        link.beforeUpdate = [&](int side) {
            ReliabilityLayer &layer = link.Layer(side);
            const TimeUS due = layer.GetNextUpdateTime(link.Now());
            quiet[side] = !TimeHasCome(link.Now(), due);
            // The difference is taken only when the due time lies ahead of now, so it cannot wrap.
            // It also bounds how far ahead a layer may place its next update: 100001 microseconds
            // at most.
            if (quiet[side] && due - link.Now() > 100001) ++capExceeded;
            deadBefore[side] = layer.IsDeadConnection();
            ++(quiet[side] ? quietUpdates : busyUpdates);
        };
        link.onSend = [&](int side, const char *, int) {
            if (quiet[side]) ++violations;
        };
        auto step = [&] {
            link.Step(1000);
            for (int side = A; side <= B; ++side) {
                // Only a death that was not there before the update counts, so a connection that
                // is already dead does not add a violation at each step.
                if (quiet[side] && link.Layer(side).IsDeadConnection() && !deadBefore[side]) ++violations;
                // Cleared after the step so that an old flag is not held against a datagram sent
                // between steps.
                quiet[side] = false;
            }
        };

        SeededRandom random(11);
        const PacketReliability modes[] = {DELIVER_UNRELIABLE, DELIVER_UNRELIABLE_SEQUENCED, DELIVER_RELIABLE,
                                           DELIVER_RELIABLE_ORDERED, DELIVER_UNRELIABLE_RECEIPTED,
                                           DELIVER_RELIABLE_ORDERED_RECEIPTED};
        std::vector<unsigned char> payload(3000, 7);
        payload[0] = U;
        // Each burst is 200 steps with a send in about three of ten, then 400 steps without new
        // data, so both busy and quiet stretches occur in all 8 rounds.
        for (int burst = 0; burst < 8; ++burst) {
            for (int i = 0; i < 200; ++i) {
                if (random.Chance(0.3)) {
                    const int side = static_cast<int>(random.Between(A, B));
                    const unsigned int bytes = static_cast<unsigned int>(random.Between(2, payload.size()));
                    link.Send(side, payload.data(), bytes, modes[random.Between(0, 5)], 0, PRIORITY_HIGH,
                              static_cast<uint32_t>(i + 1));
                }
                step();
            }
            for (int i = 0; i < 400; ++i) step(); // quiet: ACKs, resends, then nothing
        }
        // The link goes dead with something unacknowledged: the time-out must be
        // noticed in an update at or after the due time, not skipped.
        link.Network().Block(B, true);
        link.Network().Block(A, true);
        link.Send(A, payload.data(), 100, DELIVER_RELIABLE);
        // 5000 steps of 1000 microseconds give the layer five seconds to notice; the loop ends as
        // soon as it does.
        for (int i = 0; i < 5000 && !link.Layer(A).IsDeadConnection(); ++i) step();
        EXPECT_TRUE(link.Layer(A).IsDeadConnection());
        EXPECT_EQ(violations, 0u);
        EXPECT_EQ(capExceeded, 0u);
        EXPECT_GT(quietUpdates, 1000u) << busyUpdates << " busy"; // the skipping is exercised
    }
}

} // namespace

// ---------------------------------------------------------------- memory that runs out

namespace {

// The three hooks below share these counters. liveBlocks is the number of blocks handed out and
// not yet freed; a failEvery of 0 turns the failures off.
size_t liveBlocks = 0;
unsigned long allocationCount = 0;
unsigned long failEvery = 0;

void *FailingMalloc(size_t size, const char *, unsigned int) {
    // The count advances only while failures are on, because the && stops at a zero failEvery.
    // With 5, requests 5, 10, 15 and so on are refused, counted over malloc and realloc together.
    if (failEvery != 0 && ++allocationCount % failEvery == 0) return nullptr;
    void *p = std::malloc(size);
    if (p != nullptr) ++liveBlocks;
    return p;
}
void *FailingRealloc(void *p, size_t size, const char *, unsigned int) {
    // A refused realloc leaves the old block valid and still owned by the caller, as the standard
    // function does, so liveBlocks stays as it was.
    if (failEvery != 0 && ++allocationCount % failEvery == 0) return nullptr;
    void *q = std::realloc(p, size);
    // Resizing a block keeps the count; only a null p, where realloc acts as malloc, adds one.
    if (p == nullptr && q != nullptr) ++liveBlocks;
    return q;
}
void CountingFree(void *p, const char *, unsigned int) {
    if (p != nullptr) --liveBlocks;
    std::free(p);
}

} // namespace

// Allocations that fail now and then may cost messages, but never the
// process: no crash, nothing freed twice, and everything given back at the end.
TEST(ReliabilityLink, FailingAllocationsNeitherCrashNorLeak) {
    for (unsigned long every : {5ul, 17ul, 61ul, 251ul}) {
        SCOPED_TRACE(every);
        // The hooks go in before the link is built and come out after the inner scope has
        // destroyed it, so its blocks are allocated and freed through the same set and the count
        // can return to zero.
        SetMalloc_Ex(FailingMalloc);
        SetRealloc_Ex(FailingRealloc);
        SetFree_Ex(CountingFree);
        liveBlocks = 0;
        allocationCount = 0;
        {
            LinkConditions conditions;
            conditions.loss = 0.1;
            conditions.seed = every;
            ReliabilityLink link(conditions);
            // Switched on only after the link is built, so its constructor runs with memory
            // available.
            failEvery = every;
            SeededRandom random(every);
            for (int i = 0; i < 300; ++i) {
                // At least 5 bytes, so that the identifier and the four-byte serial written over
                // bytes 1 to 4 fit.
                std::vector<unsigned char> m = Pattern(static_cast<uint32_t>(i) + 1, random.Between(5, 4000));
                Put32(&m[1], static_cast<uint32_t>(i) + 1);
                // The result is ignored on purpose, as a send may be refused when an allocation
                // fails. The index alternates the sides and cycles through the modes and four
                // channels.
                link.Send(static_cast<int>(i % 2), m.data(), static_cast<unsigned int>(m.size()),
                          static_cast<PacketReliability>(i % DELIVER_MODE_COUNT), static_cast<unsigned char>(i % 4),
                          PRIORITY_HIGH, static_cast<uint32_t>(i) + 1);
                link.Step();
            }
            link.RunFor(5000000);
            // After five more seconds with failures the memory recovers, and the link gets 30
            // seconds to settle before its messages are checked.
            failEvery = 0;
            link.RunFor(30000000);
            // What arrived arrived whole.
            for (int side = 0; side < 2; ++side) {
                for (const ReliabilityLink::Message &m : link.Received(side)) {
                    if (m.generatedLocally) continue;
                    // Guards the reads below, which take the serial from bytes 1 to 4.
                    if (m.bytes.size() < 5) {
                        ADD_FAILURE() << "a message shorter than any sent";
                        continue;
                    }
                    // Rebuilds the expected contents from the serial found in the message, in the
                    // same two steps the sender used.
                    std::vector<unsigned char> expected = Pattern(Get32(&m.bytes[1]), m.bytes.size());
                    Put32(&expected[1], Get32(&m.bytes[1]));
                    EXPECT_EQ(m.bytes, expected);
                }
            }
        }
        SetMalloc_Ex(_KelMalloc_Ex);
        SetRealloc_Ex(_KelRealloc_Ex);
        SetFree_Ex(_KelFree_Ex);
        // Checked after the link and its buffers are gone. The count is unsigned, so one free too
        // many would wrap it to a huge value and fail here as well.
        EXPECT_EQ(liveBlocks, 0u);
    }
}
