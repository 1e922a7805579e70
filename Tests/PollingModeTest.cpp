// Polling mode beside the threaded peer: peers in different modes talk to
// each other; messages sent in one cycle share a datagram; sends from other
// threads and a Shutdown from another thread are safe. (Every other peer test
// program also runs with all its peers polling.)
#include "GetTime.h"
#include "InternalPacket.h"
#include "KelPeer.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "PluginInterface2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;
using KelvorTest::PeerMode;
using KelvorTest::WaitForPacketId;

namespace {

const unsigned char ID_TEST_MESSAGE = ID_USER_PACKET_ENUM;

std::vector<char> NumberedMessage(unsigned int i) {
    // Every fiftieth is split over several datagrams.
    std::vector<char> bytes(i % 50 == 0 ? 6000 : 20 + i % 7, static_cast<char>(i));
    bytes[0] = static_cast<char>(ID_TEST_MESSAGE);
    bytes[1] = static_cast<char>(i >> 8);
    bytes[2] = static_cast<char>(i);
    return bytes;
}

// Waits for count numbered messages and checks each against what was sent.
void ExpectNumberedMessages(KelPeerInterface *receiver, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        Packet *packet = WaitForPacketId(receiver, ID_TEST_MESSAGE);
        ASSERT_NE(packet, nullptr) << "message " << i << " did not arrive";
        const std::vector<char> expected = NumberedMessage(i);
        ASSERT_EQ(packet->length, expected.size()) << "message " << i;
        EXPECT_EQ(std::memcmp(packet->data, expected.data(), expected.size()), 0) << "message " << i;
        receiver->DeallocatePacket(packet);
    }
}

TEST(PollingMode, PeersInEitherModeExchangeEverythingAndCloseCleanly) {
    struct Case {
        PeerMode server, client;
    };
    const Case cases[] = {{PeerMode::THREADED, PeerMode::POLLING},
                          {PeerMode::POLLING, PeerMode::THREADED},
                          {PeerMode::POLLING, PeerMode::POLLING}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server == PeerMode::POLLING ? "polling server" : "threaded server");
        LoopbackPeer server(8, 8, c.server), client(8, 8, c.client);
        ASSERT_EQ(server.Outcome(), STARTUP_OK);
        ASSERT_EQ(client.Outcome(), STARTUP_OK);
        EXPECT_EQ(server->IsPollingMode(), c.server == PeerMode::POLLING);
        EXPECT_EQ(client->IsPollingMode(), c.client == PeerMode::POLLING);
        ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
        const SystemAddress serverAddress("127.0.0.1", server.Port()), clientAddress("127.0.0.1", client.Port());

        const unsigned int count = 300;
        for (unsigned int i = 0; i < count; ++i) {
            const std::vector<char> message = NumberedMessage(i);
            client->Send(message.data(), static_cast<int>(message.size()), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                         serverAddress, false);
            server->Send(message.data(), static_cast<int>(message.size()), PRIORITY_IMMEDIATE,
                         DELIVER_RELIABLE_ORDERED, 1, clientAddress, false);
        }
        ExpectNumberedMessages(server.Get(), count);
        ExpectNumberedMessages(client.Get(), count);

        client->CloseConnection(serverAddress, true);
        Packet *notice = WaitForPacketId(server.Get(), ID_DISCONNECTION_NOTIFICATION);
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->guid, client->GetMyGUID());
        server->DeallocatePacket(notice);
        notice = WaitForPacketId(client.Get(), ID_DISCONNECTION_NOTIFICATION);
        ASSERT_NE(notice, nullptr);
        client->DeallocatePacket(notice);
    }
}

TEST(PollingMode, TheSettingHoldsOnlyBeforeStartup) {
    LoopbackPeer peer(8, 8, PeerMode::THREADED);
    peer->SetPollingMode(true);
    EXPECT_FALSE(peer->IsPollingMode()); // ignored while the threads run
    peer->Shutdown(0);
    peer->SetPollingMode(true);
    EXPECT_TRUE(peer->IsPollingMode());
    BitStream updateStream;
    EXPECT_FALSE(peer->RunUpdateCycle(updateStream)); // stopped: nothing to run
    SocketDescriptor descriptor(0, "127.0.0.1");
    ASSERT_EQ(peer->Startup(8, &descriptor, 1), STARTUP_OK);
    EXPECT_TRUE(peer->RunUpdateCycle(updateStream));
}

// Remembers the datagram number each sent test message went out in.
class DatagramWatcher : public PluginInterface2 {
  public:
    bool UsesReliabilityLayer() const override { return true; }
    void OnInternalPacket(InternalPacket *packet, unsigned frameNumber, SystemAddress, TimeMS, int isSend) override {
        if (!isSend || packet->data == nullptr || packet->data[0] != ID_TEST_MESSAGE) return;
        std::lock_guard<std::mutex> hold(mutex);
        datagrams.push_back(frameNumber);
    }
    std::vector<unsigned int> Datagrams() {
        std::lock_guard<std::mutex> hold(mutex);
        return datagrams;
    }

  private:
    std::mutex mutex;
    std::vector<unsigned int> datagrams;
};

TEST(PollingMode, MessagesSentInOneCycleShareADatagram) {
    LoopbackPeer server(8, 8, PeerMode::THREADED), client(8, 8, PeerMode::POLLING);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const SystemAddress serverAddress("127.0.0.1", server.Port());
    // The handshake's messages acknowledged: the whole window is free.
    ASSERT_TRUE(KelvorTest::WaitUntil([&] {
        KelvorStatistics statistics;
        return client->GetStatistics(serverAddress, &statistics) != nullptr && statistics.unackedMessages == 0;
    }));
    DatagramWatcher watcher;
    client->AttachPlugin(&watcher);

    const unsigned int count = 10;
    for (unsigned int i = 0; i < count; ++i) {
        const char message[] = {static_cast<char>(ID_TEST_MESSAGE), static_cast<char>(i)};
        client->Send(message, 2, PRIORITY_IMMEDIATE, i % 2 ? DELIVER_RELIABLE_ORDERED : DELIVER_UNRELIABLE_SEQUENCED,
                     0, serverAddress, false);
    }
    BitStream updateStream;
    ASSERT_TRUE(client->RunUpdateCycle(updateStream));
    const std::vector<unsigned int> datagrams = watcher.Datagrams();
    ASSERT_EQ(datagrams.size(), count);
    EXPECT_EQ(std::set<unsigned int>(datagrams.begin(), datagrams.end()).size(), 1u);
    for (unsigned int i = 0; i < count; ++i) {
        Packet *packet = WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
        ASSERT_NE(packet, nullptr) << i;
        EXPECT_EQ(packet->data[1], i);
        server->DeallocatePacket(packet);
    }
    client->DetachPlugin(&watcher);
}

// Counts the pongs the peer put into datagrams that answer pings sent at or
// after a time (the time a pong echoes, bytes 1 to 8).
class PongCounter : public PluginInterface2 {
  public:
    bool UsesReliabilityLayer() const override { return true; }
    void OnInternalPacket(InternalPacket *packet, unsigned, SystemAddress, TimeMS, int isSend) override {
        if (!isSend || packet->data == nullptr || packet->payloadBits != 17 * 8 || packet->data[0] != ID_CONNECTED_PONG)
            return;
        Time echoed = 0;
        for (int i = 1; i <= 8; ++i) echoed = (echoed << 8) | packet->data[i];
        if (echoed >= earliest) ++count;
    }
    void CountFrom(Time pingTime) { earliest = pingTime; }
    unsigned int Count() const { return count.load(); }

  private:
    std::atomic<Time> earliest{0};
    std::atomic<unsigned int> count{0};
};

// A reply that a connection's message asks for (here the pong to a ping)
// leaves in the next cycle, not when the connection's turn comes (with a
// one-second update interval, up to a second later).
TEST(PollingMode, AReplyLeavesInTheNextCycleNotAtTheConnectionsTurn) {
    LoopbackPeer server(8, 8, PeerMode::POLLING), client(8, 8, PeerMode::POLLING);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const SystemAddress serverAddress("127.0.0.1", server.Port());
    // The client pings until its first pong; those pongs are not counted.
    ASSERT_TRUE(KelvorTest::WaitUntil([&] { return client->GetLastPing(serverAddress) != 65535; }));
    const Time handshakePings = GetTime();
    KelvorTest::WaitUntil([&] { return GetTime() > handshakePings; });
    server->SetUpdateInterval(1000);
    PongCounter pongs;
    server->AttachPlugin(&pongs);
    BitStream updateStream;
    for (int round = 0; round < 5; ++round) {
        const unsigned int before = pongs.Count();
        pongs.CountFrom(GetTime());
        client->Ping(serverAddress);
        ASSERT_TRUE(client->RunUpdateCycle(updateStream)); // the ping leaves
        ASSERT_TRUE(server->RunUpdateCycle(updateStream)); // it arrives and is answered
        ASSERT_TRUE(server->RunUpdateCycle(updateStream)); // the answer leaves
        EXPECT_EQ(pongs.Count(), before + 1) << "round " << round;
    }
    server->DetachPlugin(&pongs);
}

TEST(PollingMode, SendsFromOtherThreadsAreQueuedForTheNextCycle) {
    LoopbackPeer server(8, 8, PeerMode::THREADED), client(8, 8, PeerMode::POLLING);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const SystemAddress serverAddress("127.0.0.1", server.Port());
    // Two senders at once: this thread (which also runs the cycles) and another.
    const unsigned int count = 200;
    std::thread other([&] {
        for (unsigned int i = 0; i < count; ++i) {
            const std::vector<char> message = NumberedMessage(i);
            client->Send(message.data(), static_cast<int>(message.size()), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 1,
                         serverAddress, false);
        }
    });
    const char own[] = {static_cast<char>(ID_TEST_MESSAGE + 1)};
    for (unsigned int i = 0; i < count; ++i) {
        client->Send(own, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, serverAddress, false);
        KelvorTest::DrivePeers();
    }
    other.join();
    ExpectNumberedMessages(server.Get(), count);
}

// Datagrams that arrive while a cycle is busy with earlier ones: the filter
// below plays a storm, sending more to the peer for each datagram it sees.
// The socket's buffer holds about two hundred of these; the peer must empty
// it more often than that many arrive, keeping the rest in its backlog.
struct StormFilter {
    static constexpr unsigned int TOTAL = 3000;   // datagrams the storm sends
    static constexpr unsigned int PER_SEEN = 10;  // sent for each one seen
    static constexpr size_t SIZE = 1000;
    static KelvorTest::RawUdpSocket *sender;
    static unsigned short peerPort;
    static unsigned int sent, seen;

    static bool Filter(KVS2RecvStruct *record) {
        if (record->bytesRead != static_cast<int>(SIZE) || static_cast<unsigned char>(record->data[0]) != 0xAB)
            return true; // not the storm's
        ++seen;
        const std::vector<unsigned char> datagram(SIZE, 0xAB);
        for (unsigned int i = 0; i < PER_SEEN && sent < TOTAL; ++i, ++sent) sender->SendTo(datagram, peerPort);
        return false; // nothing for the peer to answer
    }
};
KelvorTest::RawUdpSocket *StormFilter::sender = nullptr;
unsigned short StormFilter::peerPort = 0;
unsigned int StormFilter::sent = 0, StormFilter::seen = 0;

TEST(PollingMode, DatagramsArrivingDuringACycleWaitInTheBacklogInsteadOfOverflowingTheSocket) {
    LoopbackPeer peer(8, 8, PeerMode::POLLING);
    ASSERT_EQ(peer.Outcome(), STARTUP_OK);
    KelvorTest::RawUdpSocket storm;
    StormFilter::sender = &storm;
    StormFilter::peerPort = peer.Port();
    StormFilter::sent = 1;
    StormFilter::seen = 0;
    peer->SetIncomingDatagramEventHandler(&StormFilter::Filter);
    ASSERT_TRUE(storm.SendTo(std::vector<unsigned char>(StormFilter::SIZE, 0xAB), peer.Port()));

    // A cycle handles at most a thousand or so; the next ones take the rest
    // from the backlog.
    BitStream updateStream;
    for (int cycle = 0; cycle < 1000 && StormFilter::seen < StormFilter::TOTAL; ++cycle) {
        ASSERT_TRUE(peer->RunUpdateCycle(updateStream));
        if (StormFilter::sent == StormFilter::TOTAL && StormFilter::seen < StormFilter::TOTAL) KelvorTest::Pause(1);
    }
    peer->SetIncomingDatagramEventHandler(nullptr);
    EXPECT_EQ(StormFilter::sent, StormFilter::TOTAL);
    EXPECT_EQ(StormFilter::seen, StormFilter::TOTAL);
}

TEST(PollingMode, ShutdownFromAnotherThreadEndsTheDrivingLoop) {
    LoopbackPeer server(8, 8, PeerMode::THREADED), client(8, 8, PeerMode::POLLING);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const SystemAddress serverAddress("127.0.0.1", server.Port());
    std::atomic<int> rounds{0};
    std::thread loop([&] {
        const char message[] = {static_cast<char>(ID_TEST_MESSAGE)};
        while (client->IsActive()) {
            client->Send(message, 1, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
            client->WaitForPacket(5);
            for (Packet *p = client->Receive(); p != nullptr; p = client->Receive()) client->DeallocatePacket(p);
            ++rounds;
        }
    });
    Packet *first = WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
    EXPECT_NE(first, nullptr);
    server->DeallocatePacket(first);
    client->Shutdown(0);
    loop.join();
    EXPECT_GT(rounds.load(), 0);
    EXPECT_FALSE(client->IsActive());
    BitStream updateStream;
    EXPECT_FALSE(client->RunUpdateCycle(updateStream));
    EXPECT_FALSE(client->WaitForPacket(0));
}

} // namespace
