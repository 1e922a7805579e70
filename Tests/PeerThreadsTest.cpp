// A peer used from several threads at once: sends through the sockets while
// another thread restarts the peer, plugins detached while another thread
// is inside them, datagrams with a time-to-live of their own beside others,
// socket queries that time out, and the settings the update thread reads.
// The ThreadSanitizer leg runs these too; each also checks what it can see.
#include "GetTime.h"
#include "KelPeer.h"
#include "KelPlatform.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "PluginInterface2.h"
#include "WSAStartupSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;
using KelvorTest::PeerMode;
using KelvorTest::WaitUntil;

namespace {

const unsigned char ID_TEST_MESSAGE = ID_USER_PACKET_ENUM;

// Another thread sends through the peer's sockets, each call's result one
// of its own, while this one starts and stops the peer (which frees them).
TEST(PeerThreads, SocketUsersMeetRestartsSafely) {
    KelPeerInterface *peer = KelvorTest::CreatePeer(PeerMode::THREADED);
    KelvorTest::RawUdpSocket sink;
    std::atomic<bool> done{false};
    std::atomic<int> illegal{0}, sentWhileActive{0};
    std::thread user([&] {
        const char payload[] = {static_cast<char>(ID_TEST_MESSAGE), 1};
        while (!done) {
            const bool pinged = peer->Ping("127.0.0.1", sink.Port(), false);
            const bool outOfBand = peer->SendOutOfBand("127.0.0.1", sink.Port(), payload, 2);
            const int ttl = peer->SendTTL("127.0.0.1", sink.Port(), 5);
            const ConnectOutcome connect = peer->Connect("127.0.0.1", sink.Port(), nullptr, 0);
            if (ttl != -1 && ttl != 2) ++illegal;
            if (connect != CONNECT_STARTED && connect != CONNECT_BAD_ARGUMENT && connect != CONNECT_ALREADY_PENDING)
                ++illegal;
            if (pinged && outOfBand) ++sentWhileActive;
            peer->GetMyBoundAddress();
        }
    });
    for (int round = 0; round < 20; ++round) {
        SocketDescriptor loopback(0, "127.0.0.1");
        ASSERT_EQ(peer->Startup(4, &loopback, 1), STARTUP_OK);
        WaitUntil([&] { return sentWhileActive > round; }, 2000);
        peer->Shutdown(0);
    }
    done = true;
    user.join();
    EXPECT_EQ(illegal.load(), 0);
    EXPECT_GT(sentWhileActive.load(), 0);
    KelvorTest::DestroyPeer(peer);
}

// Stays inside OnReceive until the test has called DetachPlugin, and a
// little longer: a detach that returned meanwhile returned too early.
class SlowPlugin : public PluginInterface2 {
  public:
    ReceiveVerdict OnReceive(Packet *packet) override {
        if (packet->data[0] != ID_TEST_MESSAGE) return VERDICT_PASS_ON;
        entered = true;
        while (!detachCalled) KelSleep(1);
        KelSleep(30);
        returned = true;
        return VERDICT_PASS_ON;
    }
    void OnDetach() override { detachedAfterReturn = returned.load(); }
    std::atomic<bool> entered{false}, detachCalled{false}, returned{false}, detachedAfterReturn{false};
};

TEST(PeerThreads, DetachWaitsForACallInFlightOnAnotherThread) {
    LoopbackPeer peer(8, 8, PeerMode::THREADED);
    SlowPlugin *plugin = new SlowPlugin();
    peer->AttachPlugin(plugin);
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE)};
    peer->SendLoopback(message, 1);
    std::thread receiver([&] {
        for (Packet *p = peer->Receive(); p != nullptr || !plugin->returned; p = peer->Receive()) {
            if (p != nullptr) peer->DeallocatePacket(p);
            else KelSleep(1);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return plugin->entered.load(); }));
    plugin->detachCalled = true;
    peer->DetachPlugin(plugin);
    const bool returnedBeforeDetach = plugin->returned;
    const bool orderKept = plugin->detachedAfterReturn;
    receiver.join();
    delete plugin; // what an application does once DetachPlugin returned
    EXPECT_TRUE(returnedBeforeDetach) << "DetachPlugin returned while the plugin was in use";
    EXPECT_TRUE(orderKept) << "OnDetach came while OnReceive ran";
    // The peer calls no plugin that is gone.
    peer->SendLoopback(message, 1);
    Packet *after = KelvorTest::WaitForPacketId(peer.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(after, nullptr);
    peer->DeallocatePacket(after);
}

// A socket bound to 127.0.0.1 that reports the time-to-live of what it
// receives, where the platform can.
class TtlSink {
  public:
    TtlSink() {
        WSAStartupSingleton::AddRef();
        handle = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
        const SystemAddress local("127.0.0.1", 0);
        Platform::IPv4Endpoint endpoint{local.address.ip, 0};
        Platform::IPv4Endpoint bound{0, 0};
        reporting = handle != Platform::INVALID_SOCKET_HANDLE && Platform::SocketBind(handle, endpoint) &&
                    Platform::SocketSetNonBlocking(handle, true) && Platform::SocketLocalEndpoint(handle, &bound) &&
                    Platform::SocketSetReceiveTimeToLive(handle, true);
        Platform::SocketSetBufferSizes(handle, 4 << 20, 16384);
        SystemAddress port;
        port.SetPortNetworkOrder(bound.port);
        portHostOrder = port.GetPort();
    }
    ~TtlSink() {
        Platform::SocketClose(handle);
        WSAStartupSingleton::Deref();
    }
    // One waiting datagram's length and time-to-live; false when none waits.
    bool Take(int *length, int *ttl) {
        char buffer[1500];
        Platform::IPv4Endpoint from;
        *length = Platform::SocketReceiveFromWithTimeToLive(handle, buffer, sizeof(buffer), &from, ttl);
        return *length >= 0;
    }
    Platform::SocketHandle handle;
    bool reporting = false;
    unsigned short portHostOrder = 0;
};

// SendTTL's short time-to-live is its own datagram's: out-of-band messages
// another thread sends meanwhile through the same socket leave with the
// socket's own.
TEST(PeerThreads, ATimeToLiveOfItsOwnStaysWithItsDatagram) {
    TtlSink sink;
    if (!sink.reporting) GTEST_SKIP() << "the platform does not report received time-to-live";
    LoopbackPeer peer(8, 8, PeerMode::THREADED);
    const int rounds = 1500;
    std::atomic<bool> sending{true};
    int shortSeen = 0, othersSeen = 0, othersWithTheShortOne = 0;
    std::thread receiver([&] {
        int length = 0, ttl = 0;
        for (;;) {
            const bool more = sending;
            if (sink.Take(&length, &ttl)) {
                if (length == 2) {
                    if (ttl == 1) ++shortSeen;
                } else {
                    ++othersSeen;
                    if (ttl == 1) ++othersWithTheShortOne;
                }
            } else if (!more) {
                break; // the senders are done and nothing waits
            } else {
                KelSleep(0);
            }
        }
    });
    std::thread shortLived([&] {
        for (int i = 0; i < rounds; ++i) peer->SendTTL("127.0.0.1", sink.portHostOrder, 1);
    });
    const char payload[] = {static_cast<char>(ID_TEST_MESSAGE), 1, 2, 3};
    for (int i = 0; i < rounds; ++i) peer->SendOutOfBand("127.0.0.1", sink.portHostOrder, payload, sizeof(payload));
    shortLived.join();
    sending = false;
    receiver.join();
    if (shortSeen == 0) GTEST_SKIP() << "the platform reported no time-to-live";
    EXPECT_GT(othersSeen, 0);
    EXPECT_EQ(othersWithTheShortOne, 0) << "of " << othersSeen << " out-of-band datagrams";
}

// The update thread held back long enough that a socket query times out;
// its answer, when it comes, must not be taken for the next query's.
struct HeldBack {
    std::atomic<bool> hold{true}, holding{false};
};
void HoldUpdateThread(KelPeerInterface *, void *data) {
    HeldBack *held = static_cast<HeldBack *>(data);
    while (held->hold) {
        held->holding = true;
        KelSleep(1);
    }
    held->holding = false;
}

TEST(PeerThreads, ALateSocketQueryAnswerGoesToNoOtherCaller) {
    LoopbackPeer peer(8, 8, PeerMode::THREADED);
    HeldBack held;
    peer->SetUserUpdateThread(HoldUpdateThread, &held);
    // Once the update thread is held, ask for a socket nobody has: the
    // query times out, unanswered.
    ASSERT_TRUE(WaitUntil([&] { return held.holding.load(); }));
    EXPECT_EQ(peer->GetSocket(SystemAddress("127.0.0.1", 9)), nullptr);
    held.hold = false;
    DataStructures::List<KelvorSocket2 *> sockets;
    peer->GetSockets(sockets);
    EXPECT_EQ(sockets.Size(), 1u) << "the late, empty answer was taken";
    peer->SetUserUpdateThread(nullptr, nullptr);
}

// The update callback is always called with the data set together with it,
// while another thread keeps changing both.
struct CallbackData {
    std::atomic<int> calls{0}, mismatches{0};
};
CallbackData first, second;
void FirstCallback(KelPeerInterface *, void *data) {
    ++first.calls;
    if (data != &first) ++first.mismatches;
}
void SecondCallback(KelPeerInterface *, void *data) {
    ++second.calls;
    if (data != &second) ++second.mismatches;
}

TEST(PeerThreads, TheUpdateCallbackAndItsDataChangeTogether) {
    LoopbackPeer peer(8, 8, PeerMode::THREADED);
    peer->SetUpdateInterval(1);
    // Changes in bursts with a yield between them, so the update thread,
    // which gets the processor mostly there on a busy machine, meets either
    // setting; until both were called (30 s at most).
    const TimeMS start = GetTimeMS();
    for (int burst = 0; burst < 400 || ((first.calls == 0 || second.calls == 0) &&
                                         ElapsedMS(GetTimeMS(), start) < 30000);
         ++burst) {
        for (int i = 0; i < 50; ++i) {
            peer->SetUserUpdateThread(FirstCallback, &first);
            peer->SetUserUpdateThread(SecondCallback, &second);
        }
        if (burst % 2 == 0) peer->SetUserUpdateThread(FirstCallback, &first);
        KelSleep(0);
    }
    peer->SetUserUpdateThread(nullptr, nullptr);
    EXPECT_GT(first.calls.load(), 0);
    EXPECT_GT(second.calls.load(), 0);
    EXPECT_EQ(first.mismatches.load() + second.mismatches.load(), 0);
}

// Threads taking and giving back references to the socket library at once
// leave the count where it was.
TEST(PeerThreads, TheSocketLibraryCountSurvivesThreads) {
    WSAStartupSingleton::AddRef(); // held throughout: the library never stops meanwhile
    const int before = WSAStartupSingleton::GetRefCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) {
                WSAStartupSingleton::AddRef();
                WSAStartupSingleton::Deref();
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(WSAStartupSingleton::GetRefCount(), before);
    WSAStartupSingleton::Deref();
}


// The update thread sleeps until its tick unless a send asks for a wake
// (PRIORITY_IMMEDIATE) or a datagram arrives; it is signalled only while it
// sleeps, and takes every command queued since its last cycle at once. A
// scheduled message to an idle connection still leaves, and sends of every
// priority from several threads, racing the thread's sleeps and wake-ups,
// all arrive, each thread's in order on its own channel.
TEST(PeerThreads, SendsOfEveryPriorityFromSeveralThreadsAllArrive) {
    LoopbackPeer server(8, 8, PeerMode::THREADED);
    LoopbackPeer client(8, 8, PeerMode::THREADED);
    ASSERT_EQ(server.Outcome(), STARTUP_OK);
    ASSERT_EQ(client.Outcome(), STARTUP_OK);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const SystemAddress serverAddress("127.0.0.1", server.Port());

    const unsigned char lone[] = {ID_TEST_MESSAGE, 0xEE};
    ASSERT_NE(client->Send(reinterpret_cast<const char *>(lone), sizeof(lone), PRIORITY_HIGH, DELIVER_RELIABLE, 0,
                           serverAddress, false),
              0u);
    Packet *packet = KelvorTest::WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(packet, nullptr) << "a PRIORITY_HIGH message to an idle connection arrives";
    EXPECT_EQ(packet->length, sizeof(lone));
    server->DeallocatePacket(packet);

    const int senders = 4;
    const uint32_t perSender = 300;
    const PacketPriority priorities[] = {PRIORITY_IMMEDIATE, PRIORITY_HIGH, PRIORITY_MEDIUM, PRIORITY_LOW};
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < perSender; ++i) {
                unsigned char message[6] = {ID_TEST_MESSAGE, static_cast<unsigned char>(t)};
                std::memcpy(message + 2, &i, sizeof(i));
                // Each thread mixes the priorities; one of every four of its
                // messages wakes the update thread at once.
                const PacketPriority priority = priorities[(static_cast<uint32_t>(t) + i) % 4];
                client->Send(reinterpret_cast<const char *>(message), sizeof(message), priority,
                             DELIVER_RELIABLE_ORDERED, static_cast<char>(t), serverAddress, false);
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    // Priorities may reorder messages between channels, never within one.
    std::vector<uint32_t> next(senders, 0);
    uint32_t received = 0;
    bool inOrder = true;
    ASSERT_TRUE(WaitUntil([&] {
        for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) {
            if (p->length == 6 && p->data[0] == ID_TEST_MESSAGE && p->data[1] < senders) {
                uint32_t i;
                std::memcpy(&i, p->data + 2, sizeof(i));
                if (i != next[p->data[1]]) inOrder = false;
                next[p->data[1]] = i + 1;
                ++received;
            }
            server->DeallocatePacket(p);
        }
        return received >= senders * perSender;
    })) << received << " of " << senders * perSender;
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, senders * perSender) << "nothing arrives twice";
}

} // namespace
