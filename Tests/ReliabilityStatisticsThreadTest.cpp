// GetStatistics may be called from any thread while the update thread runs
// the layer: the copy it returns is always one the update thread published
// whole.
#include "MessageIdentifiers.h"
#include "PublishedStatistics.h"
#include "ReliabilityLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

TEST(ReliabilityStatistics, ReadFromAnotherThreadWhileTheLayerWorks) {
    LinkConditions conditions;
    conditions.loss = 0.1;
    ReliabilityLink link(conditions);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    bool consistent = true;

    std::thread reader([&] {
        uint64_t lastPushed = 0, lastSent = 0;
        while (!done.load()) {
            KelvorStatistics stats;
            link.Layer(ReliabilityLink::A).GetStatistics(&stats);
            const uint64_t pushed = stats.lifetimeTotals[USER_MESSAGE_BYTES_PUSHED];
            const uint64_t sent = stats.lifetimeTotals[USER_MESSAGE_BYTES_SENT];
            // Totals only grow, and nothing is sent that was not pushed.
            if (pushed < lastPushed || sent < lastSent || sent > pushed) consistent = false;
            if (stats.lossRateLifetime < 0 || stats.lossRateLifetime > 1) consistent = false;
            lastPushed = pushed;
            lastSent = sent;
            reads.fetch_add(1);
        }
    });

    std::vector<unsigned char> message(300, 1);
    message[0] = ID_USER_PACKET_ENUM;
    for (int i = 0; i < 2000; ++i) {
        link.Send(ReliabilityLink::A, message.data(), 300, DELIVER_RELIABLE_ORDERED);
        link.Step();
    }
    link.RunUntil([&] { return !link.Layer(ReliabilityLink::A).IsOutgoingDataWaiting(); }, 60000000);
    while (reads.load() < 100) std::this_thread::yield();
    done.store(true);
    reader.join();

    EXPECT_TRUE(consistent);
    EXPECT_EQ(link.Received(ReliabilityLink::B).size(), 2000u);
    KelvorStatistics stats;
    link.Layer(ReliabilityLink::A).GetStatistics(&stats);
    EXPECT_EQ(stats.lifetimeTotals[USER_MESSAGE_BYTES_PUSHED], 600000u);
    EXPECT_EQ(stats.lifetimeTotals[USER_MESSAGE_BYTES_SENT], 600000u);
}

// The lock-free copy under a writer that publishes as fast as it can: every
// copy a reader gets must be one that was published, never a mix of two.
// Each published copy has every byte equal to its serial.
TEST(ReliabilityStatistics, PublishedCopiesAreNeverTorn) {
    PublishedStatistics published;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> distinct{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            unsigned char last = 0;
            while (!done.load()) {
                KelvorStatistics copy;
                published.Read(&copy);
                const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&copy);
                for (size_t i = 1; i < sizeof(copy); ++i)
                    if (bytes[i] != bytes[0]) {
                        torn.fetch_add(1);
                        break;
                    }
                if (bytes[0] != last) distinct.fetch_add(1);
                last = bytes[0];
            }
        });
    }
    // Publishes until the readers have seen the copy change often enough
    // (on a loaded machine the threads may take turns instead of overlapping
    // for a while), or 10 s have passed.
    KelvorStatistics source;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (unsigned int serial = 1; distinct.load() < 200 || serial < 2000; ++serial) {
        std::memset(&source, static_cast<int>(serial & 0xFF), sizeof(source));
        published.Publish(source);
        // A real writer pauses between publications (one per update of the
        // connection); without any pause a slow reader could retry forever.
        if ((serial & 15) == 0) std::this_thread::yield();
        if ((serial & 1023) == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
    done.store(true);
    for (std::thread &reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(distinct.load(), 200); // the readers did overlap the writer
}

} // namespace
