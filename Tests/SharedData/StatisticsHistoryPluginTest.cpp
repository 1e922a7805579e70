// StatisticsHistoryPlugin on a real peer: a connection becomes a tracked
// object with the eight statistics, it goes when the connection does, and a
// plugin left running holds a window of samples, not one per Receive.
#include "StatisticsHistoryPlugin.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;

namespace {

const unsigned int WAIT_MS = 30000;

class HistoryPluginTest : public ::testing::Test {
  protected:
    HistoryPluginTest() { server->AttachPlugin(&plugin); }
    ~HistoryPluginTest() override {
        server->Shutdown(0);
        server->DetachPlugin(&plugin);
    }

    void Drain() {
        KelvorTest::DrivePeers();
        for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) server->DeallocatePacket(p);
        for (Packet *p = client->Receive(); p != nullptr; p = client->Receive()) client->DeallocatePacket(p);
    }
    TimeAndValueQueue *Series(const char *key) {
        TimeAndValueQueue *series = nullptr;
        return plugin.history.GetHistoryForKey(client->GetMyGUID().value, KelString::NonVariadic(key), &series, GetTime()) == HISTORY_OK
                   ? series
                   : nullptr;
    }

    // Samples held now, looked at without the culling a query does.
    unsigned int SamplesHeld(const char *key) {
        const TrackedObject *object =
            plugin.history.GetObjectAtIndex(plugin.history.GetObjectIndex(client->GetMyGUID().value));
        if (object == nullptr) return 0;
        TimeAndValueQueue *const *series = const_cast<TrackedObject *>(object)->dataQueues.Peek(KelString::NonVariadic(key));
        return series != nullptr ? (*series)->values.Size() : 0;
    }

    StatisticsHistoryPlugin plugin;
    LoopbackPeer server;
    LoopbackPeer client;
};

TEST_F(HistoryPluginTest, TracksEachConnectionUntilItEnds) {
    plugin.SetTrackConnections(true, 9, true);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    ASSERT_EQ(plugin.history.GetObjectCount(), 1u);
    const TrackedObject *object = plugin.history.GetObjectAtIndex(0);
    EXPECT_EQ(object->trackedObjectData.objectId, client->GetMyGUID().value);
    EXPECT_EQ(object->trackedObjectData.objectType, 9);

    // Traffic from the client shows in the bytes the server received.
    const char message[] = {static_cast<char>(ID_USER_PACKET_ENUM), 1, 2, 3};
    const TimeMS start = GetTimeMS();
    TimeAndValueQueue *received = nullptr;
    while ((received == nullptr || received->GetLongTermHighest() <= 0) &&
           ElapsedMS(GetTimeMS(), start) < WAIT_MS) {
        client->Send(message, sizeof(message), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, server->GetMyGUID(), false);
        Drain();
        KelSleep(1);
        received = Series("KV_ACTUAL_BYTES_RECEIVED");
    }
    ASSERT_NE(received, nullptr);
    EXPECT_GT(received->GetLongTermHighest(), 0);

    DataStructures::List<KelString> keys;
    plugin.history.GetUniqueKeyList(keys);
    std::set<std::string> names;
    for (unsigned int i = 0; i < keys.Size(); ++i) names.insert(keys[i].C_String());
    std::set<std::string> expected;
    for (const char *key : StatisticsHistoryPlugin::TRACKED_STATISTIC_KEYS) expected.insert(key);
    EXPECT_EQ(names, expected);
    // Every key gets one sample per update.
    for (const char *key : StatisticsHistoryPlugin::TRACKED_STATISTIC_KEYS)
        EXPECT_EQ(Series(key)->longTermCount, received->longTermCount) << key;
    const TimeAndValueQueue *loss = Series("KV_packetlossLastSecond");
    EXPECT_GE(loss->GetLongTermLowest(), 0);
    EXPECT_LE(loss->GetLongTermHighest(), 1);
    EXPECT_GE(Series("KV_lastPing")->GetLongTermLowest(), 0);

    client->CloseConnection(server->GetMyGUID(), true);
    const TimeMS closing = GetTimeMS();
    while (plugin.history.GetObjectCount() > 0 && ElapsedMS(GetTimeMS(), closing) < WAIT_MS) {
        Drain();
        KelSleep(1);
    }
    EXPECT_EQ(plugin.history.GetObjectCount(), 0u);
}

TEST_F(HistoryPluginTest, MemoryStaysFlatWhileItRuns) {
    // A window of 0 ms keeps only the samples of the current millisecond.
    plugin.history.SetDefaultTimeToTrack(0);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const unsigned int RECEIVES = 100000;
    unsigned int largest = 0;
    for (unsigned int i = 0; i < RECEIVES; ++i) {
        Packet *packet = server->Receive();
        if (packet != nullptr) server->DeallocatePacket(packet);
        if (i % 1000 == 0) {
            KelvorTest::DrivePeers();
            const unsigned int held = SamplesHeld("KV_ACTUAL_BYTES_SENT");
            if (held > largest) largest = held;
        }
    }
    // Far fewer than one sample per Receive: no millisecond holds a tenth of them.
    EXPECT_LT(largest, RECEIVES / 10);
    EXPECT_LT(SamplesHeld("KV_packetlossLastSecond"), RECEIVES / 10);
    const TimeAndValueQueue *sent = Series("KV_ACTUAL_BYTES_SENT");
    ASSERT_NE(sent, nullptr);
    EXPECT_GE(sent->longTermCount, RECEIVES);
}

} // namespace
