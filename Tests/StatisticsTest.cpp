// Connection statistics: counters after a known exchange, the sums over
// connections, the queries' failures and the text forms.
#include "GetTime.h"
#include "KelPeer.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "StatisticsToString.h"
#include "TrafficMetrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;

namespace {

// The first identifier of the user range, so that waiting for it does not match one of the
// library's own messages.
const unsigned char ID_TEST_MESSAGE = ID_USER_PACKET_ENUM;

// Zeroes the record first, so that a failed query yields zeros instead of indeterminate values.
// The check is an EXPECT because ASSERT macros return without a value and so cannot stand in a
// function that returns one.
KelvorStatistics Statistics(KelPeerInterface *peer, const SystemAddress &address) {
    KelvorStatistics record;
    std::memset(&record, 0, sizeof(record));
    EXPECT_NE(peer->GetStatistics(address, &record), nullptr);
    return record;
}

// The seven counters share one queue of compact entries; each must keep the
// sums a queue of its own would: every value pushed, and over the last
// second the values (in push order) up to the first whose time + 1 s is not
// yet below the last expiry time. Values beyond 32 bits, times that step
// back (as datagrams stamped before the update that counts them) and jumps
// beyond what an entry's 32-bit time offset can express are all exact.
TEST(Statistics, TrafficMetricsKeepEachCountersSumsAsAQueueOfItsOwn) {
    // The reference the counters are checked against: total only ever grows until the test ends,
    // while entries shrinks from the front when time expires. LastSecond adds up all that is still
    // queued, so between expiries it can include values older than a second.
    struct Model {
        uint64_t total = 0;
        std::deque<std::pair<TimeUS, uint64_t>> entries;
        uint64_t LastSecond() const {
            uint64_t sum = 0;
            for (const auto &entry : entries) sum += entry.second;
            return sum;
        }
    };
    Model models[TRAFFIC_METRIC_COUNT];
    TrafficMetrics metrics;
    // The fixed seed gives the same sequence on every run, so the step number in a failure message
    // can be reached again.
    std::mt19937_64 random(3);
    TimeUS now = 5000000;
    for (int step = 0; step < 20000; ++step) {
        // Several pushes often share a time, as in one update.
        if (random() % 3 == 0) now += random() % 40000;
        // The clock steps back by just under 2 s at most, which can exceed the one-second window.
        // The minimum stops it at zero instead of letting the subtraction wrap: at 500000 with a
        // draw of 1200000, now becomes 0.
        if (random() % 300 == 0) now -= std::min<TimeUS>(now, random() % 2000000);
        if (random() % 2000 == 0) now -= std::min<TimeUS>(now, 90000000);
        // 2^32 microseconds are about 71.6 minutes, so one such step alone is more than a 32-bit
        // offset holds.
        if (random() % 1000 == 0) now += (1ull << 32) + random() % 3000000;
        // About one step in fifty expires instead of pushing, which lets entries pile up in
        // between.
        if (random() % 50 == 0) {
            metrics.ClearExpired(now);
            // Expiry stops at the first entry that is still young enough, even when older ones
            // wait behind it. With entries at 9.0 s and then 7.5 s, expiring at 9.2 s removes
            // neither, since the front one lasts until 10.0 s. The comparison is strict, so an
            // entry exactly one second old stays.
            for (Model &model : models)
                while (!model.entries.empty() && model.entries.front().first + 1000000 < now) model.entries.pop_front();
        } else {
            const TrafficMetric metric = static_cast<TrafficMetric>(random() % TRAFFIC_METRIC_COUNT);
            // About one value in a hundred is drawn from below 2^34, which can pass 32 bits; the
            // others stay below 1500.
            const uint64_t value = random() % 100 == 0 ? random() % (1ull << 34) : random() % 1500;
            metrics.Push(metric, now, value);
            models[metric].total += value;
            models[metric].entries.emplace_back(now, value);
        }
        // Compares all counters after each step, not just the one pushed, because in a shared
        // queue an operation on one could disturb the sums of another. ASSERT ends the test at the
        // first difference, which is the step that matters.
        for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) {
            const TrafficMetric metric = static_cast<TrafficMetric>(i);
            ASSERT_EQ(metrics.GetTotal(metric), models[i].total) << "step " << step << " metric " << i;
            ASSERT_EQ(metrics.GetLastSecond(metric), models[i].LastSecond()) << "step " << step << " metric " << i;
        }
    }
    metrics.Reset();
    for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) {
        EXPECT_EQ(metrics.GetTotal(static_cast<TrafficMetric>(i)), 0u);
        EXPECT_EQ(metrics.GetLastSecond(static_cast<TrafficMetric>(i)), 0u);
    }
}

// Measures differences between two snapshots on each side, so whatever the connection counted
// before the first message drops out of the comparison.
TEST(Statistics, CountersFollowAKnownExchange) {
    LoopbackPeer server, client;
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    // Each peer knows the connection by the other's address: the client is asked about the
    // server's port, the server about the client's.
    const SystemAddress serverAddress("127.0.0.1", server.Port()), clientAddress("127.0.0.1", client.Port());
    KelvorTest::Pause(200); // let the first pings settle
    const KelvorStatistics sentBefore = Statistics(client.Get(), serverAddress);
    const KelvorStatistics receivedBefore = Statistics(server.Get(), clientAddress);

    const int count = 50, size = 300;
    std::string message(size, 'm');
    // The identifier is the first of the 300 bytes, not an extra one, so it counts as payload.
    message[0] = static_cast<char>(ID_TEST_MESSAGE);
    for (int i = 0; i < count; ++i)
        client->Send(message.data(), size, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
    // Waiting for all 50 messages makes sure the server has processed them before its counters are
    // read. Each packet goes back to the peer that handed it out.
    for (int i = 0; i < count; ++i) {
        Packet *packet = KelvorTest::WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
        ASSERT_NE(packet, nullptr);
        server->DeallocatePacket(packet);
    }
    KelvorTest::Pause(100); // acknowledgements travel back

    const KelvorStatistics sent = Statistics(client.Get(), serverAddress);
    const KelvorStatistics received = Statistics(server.Get(), clientAddress);
    // 50 messages of 300 bytes make 15000; the cast comes first so that the product is computed in
    // 64 bits.
    const uint64_t payload = static_cast<uint64_t>(count) * size;
    // The later record must come first, as the totals are unsigned and a reversed difference would
    // wrap to a huge number.
    auto delta = [](const KelvorStatistics &after, const KelvorStatistics &before, TrafficMetric metric) {
        return after.lifetimeTotals[metric] - before.lifetimeTotals[metric];
    };
    // Internal messages (pings) may add a few bytes, never fewer.
    EXPECT_GE(delta(sent, sentBefore, USER_MESSAGE_BYTES_PUSHED), payload);
    // The upper bound of 15064 would catch a payload counted twice, which the lower bound alone
    // would let through.
    EXPECT_LE(delta(sent, sentBefore, USER_MESSAGE_BYTES_PUSHED), payload + 64);
    EXPECT_GE(delta(sent, sentBefore, USER_MESSAGE_BYTES_SENT), payload);
    EXPECT_GE(delta(received, receivedBefore, USER_MESSAGE_BYTES_RECEIVED_PROCESSED), payload);
    EXPECT_LE(delta(received, receivedBefore, USER_MESSAGE_BYTES_RECEIVED_PROCESSED), payload + 64);
    // Strictly greater, because the actual bytes also include the headers that carry the payload.
    EXPECT_GT(delta(sent, sentBefore, ACTUAL_BYTES_SENT), payload);
    EXPECT_GT(delta(received, receivedBefore, ACTUAL_BYTES_RECEIVED), payload);
    // Depends on the pause above: a message whose acknowledgement is still travelling would be
    // counted here.
    EXPECT_EQ(sent.unackedMessages, 0u);
}

// Takes the server through no connection, one, two, one again after a close, and none after
// shutdown. The unassigned address asks for the sum over the connections, a real address for a
// single one.
TEST(Statistics, QueriesFailForSystemsWithoutAConnection) {
    LoopbackPeer server, first, second;
    KelvorStatistics record;
    // No connection at all: the sum over every connection is no sum, and
    // the caller's record is not left as it was.
    std::memset(&record, 0xAB, sizeof(record));
    EXPECT_EQ(server->GetStatistics(UNASSIGNED_SYSTEM_ADDRESS, &record), nullptr);
    KelvorStatistics zero;
    // Clearing by memset zeroes padding too, which the bytewise comparison below needs.
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof(record)), 0);

    ASSERT_TRUE(KelvorTest::ConnectPeers(first.Get(), server.Get(), server.Port()));
    // The address is well formed, but no peer in this test is connected from port 9.
    EXPECT_EQ(server->GetStatistics(SystemAddress("127.0.0.1", 9), &record), nullptr);
    // Slot indices run from 0 to the maximum less one, so this is the first index out of range.
    EXPECT_FALSE(server->GetStatistics(server->GetMaximumNumberOfPeers(), &record));
    // A null record must make the query fail even while a connection exists.
    EXPECT_FALSE(server->GetStatistics(0u, nullptr));

    // One connection: the sum is that connection's record.
    const SystemAddress firstAddress("127.0.0.1", first.Port());
    KelvorStatistics one, all;
    ASSERT_NE(server->GetStatistics(firstAddress, &one), nullptr);
    ASSERT_NE(server->GetStatistics(UNASSIGNED_SYSTEM_ADDRESS, &all), nullptr);
    // Compares the start time because it stays fixed for a connection, whereas byte counters may
    // move between the two queries.
    EXPECT_EQ(one.countersStartTime, all.countersStartTime);

    ASSERT_TRUE(KelvorTest::ConnectPeers(second.Get(), server.Get(), server.Port()));
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    DataStructures::List<KelvorStatistics> records;
    server->GetStatisticsList(addresses, guids, records);
    ASSERT_EQ(addresses.Size(), 2u);
    ASSERT_EQ(records.Size(), 2u);
    ASSERT_NE(server->GetStatistics(UNASSIGNED_SYSTEM_ADDRESS, &all), nullptr);
    // Counters only grow, and the sum was taken after the list.
    EXPECT_GE(all.lifetimeTotals[ACTUAL_BYTES_RECEIVED],
              records[0].lifetimeTotals[ACTUAL_BYTES_RECEIVED] + records[1].lifetimeTotals[ACTUAL_BYTES_RECEIVED]);

    // The close sends a notification, and waiting for it on the server ensures the connection is
    // gone there before the query. The second client stays connected, so the failure below
    // concerns this one address and not an empty server.
    first->CloseConnection(SystemAddress("127.0.0.1", server.Port()), true);
    Packet *gone = KelvorTest::WaitForPacketId(server.Get(), ID_DISCONNECTION_NOTIFICATION);
    ASSERT_NE(gone, nullptr);
    server->DeallocatePacket(gone);
    EXPECT_EQ(server->GetStatistics(firstAddress, &record), nullptr);
    // Drops the remaining connection, after which the sum has nothing to add up and fails as it
    // did at the start.
    server->Shutdown(0);
    EXPECT_EQ(server->GetStatistics(UNASSIGNED_SYSTEM_ADDRESS, &record), nullptr);
}

// A polling peer's connections publish no copies of their statistics: a
// reader on another thread takes the cycle lock and reads them live. The
// reader must never see a counter shrink, the totals must add up, and
// (under ThreadSanitizer) no read may race the cycles and sends of the
// test's thread.
TEST(Statistics, PollingPeersAreReadLiveFromAnotherThreadWhileTheirCyclesRun) {
    LoopbackPeer server(8, 8, KelvorTest::PeerMode::POLLING), client(8, 8, KelvorTest::PeerMode::POLLING);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const SystemAddress serverAddress("127.0.0.1", server.Port());

    // Shared between the two threads, hence atomic. The reader only sets a flag, and the test's
    // own thread makes the assertions after the join.
    std::atomic<bool> done{false}, readerFailed{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        // Starting from zero lets the first successful read pass, whatever the counters already
        // hold.
        uint64_t lastPushed = 0, lastReceived = 0;
        while (!done) {
            KelvorStatistics record;
            // The null check comes first, so the record is examined only after a query has filled
            // it.
            if (client->GetStatistics(serverAddress, &record) == nullptr ||
                record.lifetimeTotals[USER_MESSAGE_BYTES_PUSHED] < lastPushed ||
                record.lifetimeTotals[ACTUAL_BYTES_RECEIVED] < lastReceived) {
                readerFailed = true;
                return;
            }
            lastPushed = record.lifetimeTotals[USER_MESSAGE_BYTES_PUSHED];
            lastReceived = record.lifetimeTotals[ACTUAL_BYTES_RECEIVED];
            ++reads;
        }
    });

    const int count = 200, size = 100;
    std::string message(size, 'p');
    message[0] = static_cast<char>(ID_TEST_MESSAGE);
    const uint64_t before = Statistics(client.Get(), serverAddress).lifetimeTotals[USER_MESSAGE_BYTES_PUSHED];
    // One cycle per send interleaves queueing and sending with the reader's queries, instead of
    // queueing all 200 messages before any cycle runs.
    for (int i = 0; i < count; ++i) {
        client->Send(message.data(), size, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
        KelvorTest::DrivePeers();
    }
    for (int i = 0; i < count; ++i) {
        Packet *packet = KelvorTest::WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
        ASSERT_NE(packet, nullptr);
        server->DeallocatePacket(packet);
    }
    // Until the reader has had its turn, however loaded the machine.
    KelvorTest::WaitUntil([&] { return reads >= 100 || readerFailed; });
    // Must precede the join, as a reader that has seen no failure loops until this flag is set.
    done = true;
    reader.join();
    EXPECT_FALSE(readerFailed);
    // Proves that the reader really did its work; without a minimum, a thread that was never
    // scheduled would pass unnoticed.
    EXPECT_GE(reads.load(), 100);
    // Internal messages (pings) may add a few bytes, never fewer.
    const uint64_t pushed = Statistics(client.Get(), serverAddress).lifetimeTotals[USER_MESSAGE_BYTES_PUSHED] - before;
    // 200 messages of 100 bytes make 20000, so the accepted range is 20000 to 20064.
    EXPECT_GE(pushed, static_cast<uint64_t>(count) * size);
    EXPECT_LE(pushed, static_cast<uint64_t>(count) * size + 64);
}

// The values are chosen so that the derived figures come out round: 1500 bytes sent are 50% of the
// 3000 limit and 25% of the 6000 cap, and a loss rate of 0.2 prints as 20.0%.
KelvorStatistics SampleRecord() {
    KelvorStatistics s;
    std::memset(&s, 0, sizeof(s));
    s.lastSecondValues[USER_MESSAGE_BYTES_SENT] = 1000;
    s.lastSecondValues[USER_MESSAGE_BYTES_RESENT] = 250;
    s.lastSecondValues[ACTUAL_BYTES_SENT] = 1500;
    s.lastSecondValues[ACTUAL_BYTES_RECEIVED] = 700;
    // Needs more than 32 bits, so a truncated conversion would show in the text.
    s.lifetimeTotals[ACTUAL_BYTES_SENT] = 123456789012ull;
    s.lossRateLastSecond = 0.2f;
    s.lossRateLifetime = 0.05f;
    s.congestionLimitBytesPerSecond = 3000;
    s.bandwidthCapBytesPerSecond = 6000;
    // A single nonzero priority reveals the order of the list, which must print as 0,3,0,0.
    s.queuedMessagesByPriority[1] = 3;
    s.unackedMessages = 4;
    // Starting the counters now makes the elapsed time print as 0 seconds, provided the text is
    // made within the first second.
    s.countersStartTime = GetTimeUS();
    return s;
}

TEST(StatisticsText, EveryVerbosityHoldsItsLines) {
    const KelvorStatistics s = SampleRecord();
    char text[4096];
    struct Case {
        int verbosity;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The absent strings mark what a lower verbosity leaves out. The last case shows that -1
    // includes the resend buffer line, which verbosity 1 lacks.
    const Case cases[] = {
        {0,
         {"Bytes per second sent     1500\n", "Bytes per second received 700\n", "Current packetloss        20.0%\n"},
         {"Send capacity", "Send limit", "Total"}},
        {1,
         {"Total actual bytes sent            123456789012\n", "Average packetloss                 5.0%\n",
          "Send capacity                    3000 bytes per second (50%)\n", "Send limit                       6000 (25%)\n"},
         {"resend buffer"}},
        {2,
         {"Message bytes per second resent      250\n", "Message bytes per second returned\t  0\n",
          "Messages in send buffer, by priority 0,3,0,0\n", "Messages in resend buffer            4\n",
          "Elapsed connection time in seconds   0\n"},
         {}},
        {-1, {"Messages in resend buffer            4\n"}, {}},
    };
    for (const Case &c : cases) {
        // The returned length excludes the terminator, so a value below the buffer's size means
        // that the text was not cut.
        const size_t needed = StatisticsToString(&s, text, sizeof(text), c.verbosity);
        ASSERT_LT(needed, sizeof(text));
        EXPECT_EQ(std::strlen(text), needed);
        const std::string rendered(text);
        for (const std::string &line : c.present)
            EXPECT_NE(rendered.find(line), std::string::npos) << "verbosity " << c.verbosity << " lacks " << line;
        for (const std::string &line : c.absent)
            EXPECT_EQ(rendered.find(line), std::string::npos) << "verbosity " << c.verbosity << " has " << line;
    }
    // A null record gives a fixed message in place of the statistics.
    StatisticsToString(nullptr, text, sizeof(text), 1);
    EXPECT_STREQ(text, "stats is a NULL pointer in statsToString\n");
}

TEST(StatisticsText, SmallBuffersAreCutNotOverrun) {
    const KelvorStatistics s = SampleRecord();
    char full[4096];
    const size_t needed = StatisticsToString(&s, full, sizeof(full), 2);
    // The sizes cover no room at all, room for the terminator only, a cut after 16 characters, one
    // byte too few, and an exact fit with the terminator.
    for (const size_t size : {size_t(0), size_t(1), size_t(17), needed, needed + 1}) {
        // The 16 extra bytes are a guard zone: each must still be '#' after the call.
        std::string buffer(size + 16, '#');
        const size_t reported = StatisticsToString(&s, &buffer[0], size, 2);
        // The full length is reported however small the buffer is, so a caller can learn from a
        // cut result how much room it needs.
        EXPECT_EQ(reported, needed);
        for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "wrote past " << size;
        // A buffer of size zero gets not even a terminator, and size - 1 would wrap around.
        if (size > 0) {
            // The terminator sits at the cut or at the text's end, whichever comes first: at index
            // 16 for size 17, at index needed for size needed + 1.
            EXPECT_EQ(buffer[std::min(size - 1, needed)], '\0');
            EXPECT_EQ(std::string(buffer.c_str()), std::string(full, std::min(size - 1, needed)));
        }
    }
}

} // namespace
