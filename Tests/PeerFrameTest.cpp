// The peer frame: Startup outcomes, Shutdown and restart, threads and
// sockets released, queries answered by the update thread.
#include "BitStream.h"
#include "KelPeer.h"
#include "KelPlatform.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "WSAStartupSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <memory>
#include <vector>
#include <thread>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;

namespace {

// Holds a peer that has been created but not started, for tests that call Startup themselves. The
// destructor also runs when a fatal check leaves a test early, so the peer is given back on that
// path too.
struct PeerHolder {
    PeerHolder() : peer(KelvorTest::CreatePeer()) {}
    ~PeerHolder() { KelvorTest::DestroyPeer(peer); }
    KelPeerInterface *operator->() const { return peer; }
    KelPeerInterface *peer;
};

// A port that was free a moment ago.
unsigned short FreePort() {
    // The probe holds the port until it is destroyed on return. After that the port is free but
    // not reserved, so callers should bind it soon.
    auto probe = std::make_unique<KelvorTest::RawUdpSocket>();
    return probe->Port();
}

// Whether this system lets a socket bind an address that is none of the
// host's (Wine does): the bind outcome then cannot tell.
bool SystemBindsForeignAddresses() {
    // No peer need be running at this point, so the function takes its own reference on the socket
    // library, which Windows needs before any socket call, and gives it back after the socket is
    // closed.
    WSAStartupSingleton::AddRef();
    const Platform::SocketHandle socket = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
    const SystemAddress foreign("192.0.2.1", 0);
    // Port 0 takes port conflicts out of the picture, leaving the address as the thing being
    // tested.
    const bool bound = Platform::SocketBind(socket, Platform::IPv4Endpoint{foreign.address.ip, 0});
    Platform::SocketClose(socket);
    WSAStartupSingleton::Deref();
    return bound;
}

TEST(PeerStartup, OutcomesForBadArguments) {
    // One peer goes through all the failures in turn. Each failed Startup has to leave it fit for
    // the next try, which the successful one at the end confirms.
    PeerHolder peer;
    SocketDescriptor loopback(0, "127.0.0.1");
    SocketDescriptor ipv6(0, "127.0.0.1");
    ipv6.family = 23;
    // 300 does not fit in one part of an IPv4 address, so this host cannot be read as one.
    SocketDescriptor badHost(0, "127.0.0.300");
    SocketDescriptor foreignHost(0, "192.0.2.1"); // documentation addresses, no host's own

    EXPECT_EQ(peer->Startup(4, nullptr, 1), STARTUP_BAD_SOCKET_LIST);
    EXPECT_EQ(peer->Startup(4, &loopback, 0), STARTUP_BAD_SOCKET_LIST);
    EXPECT_EQ(peer->Startup(0, &loopback, 1), STARTUP_BAD_CONNECTION_LIMIT);
    EXPECT_EQ(peer->Startup(4, &ipv6, 1), STARTUP_FAMILY_UNSUPPORTED);
    EXPECT_EQ(peer->Startup(4, &badHost, 1), STARTUP_BAD_SOCKET_ADDRESS);
    // Where the system accepts a foreign address, Startup would succeed, and the checks after it
    // would find an active peer.
    if (!SystemBindsForeignAddresses()) {
        EXPECT_EQ(peer->Startup(4, &foreignHost, 1), STARTUP_BAD_SOCKET_ADDRESS);
    }
    EXPECT_FALSE(peer->IsActive());

    ASSERT_EQ(peer->Startup(4, &loopback, 1), STARTUP_OK);
    EXPECT_TRUE(peer->IsActive());
    // A second Startup is refused while the peer runs, even with the same arguments; Shutdown has
    // to come first.
    EXPECT_EQ(peer->Startup(4, &loopback, 1), STARTUP_ALREADY_ACTIVE);
}

TEST(PeerStartup, PortInUseReleasesEverySocketBoundSoFar) {
    LoopbackPeer taken;
    ASSERT_EQ(taken.Outcome(), STARTUP_OK);
    const unsigned short first = FreePort();
    // With 0 the system would choose the port, and the comparison at the end would say nothing
    // about the first socket having been released.
    ASSERT_NE(first, 0);

    PeerHolder peer;
    // The order matters: the free port comes first, so one socket is already bound when the second
    // descriptor fails on the port that is in use.
    SocketDescriptor descriptors[2] = {SocketDescriptor(first, "127.0.0.1"), SocketDescriptor(taken.Port(), "127.0.0.1")};
    EXPECT_EQ(peer->Startup(4, descriptors, 2), STARTUP_PORT_IN_USE);
    EXPECT_FALSE(peer->IsActive());

    // The first socket was released: its port binds again.
    ASSERT_EQ(peer->Startup(4, descriptors, 1), STARTUP_OK);
    EXPECT_EQ(peer->GetMyBoundAddress().GetPort(), first);
}

TEST(PeerStartup, BoundToAllInterfacesReportsLoopbackAndClampsIncomingSlots) {
    PeerHolder peer;
    // No host means all interfaces. The port is left to the system.
    SocketDescriptor any(0, nullptr);
    // Set before Startup, when there is no connection limit to hold it against yet. Startup with 8
    // peers then brings the 50 down to 8.
    peer->SetMaximumIncomingConnections(50);
    ASSERT_EQ(peer->Startup(8, &any, 1), STARTUP_OK);
    const SystemAddress bound = peer->GetMyBoundAddress();
    // The address is reported as loopback and not as the wildcard, so it can be connected to from
    // the same host.
    EXPECT_STREQ(bound.ToString(false), "127.0.0.1");
    EXPECT_NE(bound.GetPort(), 0);
    EXPECT_EQ(peer->GetMaximumIncomingConnections(), 8u);
    EXPECT_EQ(peer->GetMaximumNumberOfPeers(), 8u);
}

TEST(PeerStartup, SeveralSocketsAreIndexedInDescriptorOrder) {
    PeerHolder peer;
    // The two descriptors are equal, but port 0 lets the system pick a different port for each.
    SocketDescriptor descriptors[2] = {SocketDescriptor(0, "127.0.0.1"), SocketDescriptor(0, "127.0.0.1")};
    ASSERT_EQ(peer->Startup(4, descriptors, 2), STARTUP_OK);
    DataStructures::List<KelvorSocket2 *> sockets;
    peer->GetSockets(sockets);
    ASSERT_EQ(sockets.Size(), 2u);
    EXPECT_EQ(sockets[0]->GetUserConnectionSocketIndex(), 0u);
    EXPECT_EQ(sockets[1]->GetUserConnectionSocketIndex(), 1u);
    EXPECT_NE(sockets[0]->GetBoundAddress(), sockets[1]->GetBoundAddress());
    EXPECT_EQ(peer->GetMyBoundAddress(1), sockets[1]->GetBoundAddress());
    // What GetSockets filled in is handed back here, which also empties the list. The sockets are
    // therefore compared before this call and not after it.
    peer->ReleaseSockets(sockets);
    EXPECT_EQ(sockets.Size(), 0u);
}

// A joined thread can stay listed by the system for a moment after it
// ended: poll the count until it reaches the expected value (or time runs out).
int SettledThreadCount(int expected) {
    if (KelvorTest::CountThreads() < 0) return -1; // not countable here: nothing to wait for
    // The result of the wait is dropped on purpose: the count returned below then shows in the
    // failure message how many threads there really were.
    KelvorTest::WaitUntil([expected] { return KelvorTest::CountThreads() == expected; });
    return KelvorTest::CountThreads();
}

TEST(PeerShutdown, RestartsAndReturnsThreadsAndDescriptors) {
    // Sanitizers start a helper thread of their own with the first thread
    // the process creates; let that happen before counting.
    std::thread([] {}).join();
    // Waits for threads left over from earlier tests to go. If the count does not come down to 1,
    // the number found is still the baseline for the rounds below.
    const int threadsBefore = SettledThreadCount(1);
    const int descriptorsBefore = KelvorTest::CountOpenDescriptors();
    // An update thread and one receive thread per socket, or none at all.
    const int peerThreads = KelvorTest::PollingFromEnvironment() ? 0 : 3;
    {
        PeerHolder peer;
        SocketDescriptor descriptors[2] = {SocketDescriptor(0, "127.0.0.1"), SocketDescriptor(0, "127.0.0.1")};
        // Each round is held against the same baseline, so a thread or descriptor lost in one
        // cycle shows up at once and cannot hide in a moving count.
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(peer->Startup(4, descriptors, 2), STARTUP_OK) << "round " << round;
            EXPECT_TRUE(peer->IsActive());
            if (threadsBefore >= 0) {
                EXPECT_EQ(SettledThreadCount(threadsBefore + peerThreads), threadsBefore + peerThreads);
            }
            peer->Shutdown(0);
            EXPECT_FALSE(peer->IsActive());
            EXPECT_EQ(peer->GetMaximumNumberOfPeers(), 0u);
            if (threadsBefore >= 0) {
                EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore);
            }
            if (descriptorsBefore >= 0) {
                // Read once, without polling: the sockets have to be closed by the time Shutdown
                // returns, whereas an ended thread may linger in the system's list.
                EXPECT_EQ(KelvorTest::CountOpenDescriptors(), descriptorsBefore);
            }
        }
    }
    // The skip comes last, so that starting and stopping three times is still tested where nothing
    // can be counted.
    if (threadsBefore < 0) GTEST_SKIP() << "thread and descriptor counts are not available on this platform";
}

TEST(PeerShutdown, ReceiveOnAnInactivePeerReturnsNull) {
    PeerHolder peer;
    EXPECT_EQ(peer->Receive(), nullptr);
    peer->Shutdown(0); // shutting down a peer that never started is harmless
    EXPECT_EQ(peer->Receive(), nullptr);
}

TEST(PeerShutdown, PacketsHeldByTheApplicationStayValid) {
    LoopbackPeer server;
    LoopbackPeer client;
    ASSERT_EQ(server.Outcome(), STARTUP_OK);
    ASSERT_EQ(client.Outcome(), STARTUP_OK);
    server->SetOfflinePingResponse("still here", 10);
    ASSERT_TRUE(client->Ping("127.0.0.1", server.Port(), false));
    Packet *pong = KelvorTest::WaitForPacketId(client.Get(), ID_UNCONNECTED_PONG);
    ASSERT_NE(pong, nullptr);

    // The pong is still held here. Its memory must not go away with the sockets and threads that
    // delivered it.
    client->Shutdown(0);
    // Five bytes come before the response and its ten characters follow, which is why the text is
    // read from data + 5.
    ASSERT_EQ(pong->length, 15u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pong->data + 5), 10), "still here");
    // A packet can still be given back after Shutdown, through the peer that handed it out.
    client->DeallocatePacket(pong);
}

TEST(PeerQueries, GetSocketAnswersNullForUnknownTargetsAndWhenStopped) {
    PeerHolder peer;
    EXPECT_EQ(peer->GetSocket(SystemAddress("127.0.0.1", 9)), nullptr); // not started: null at once
    SocketDescriptor loopback(0, "127.0.0.1");
    ASSERT_EQ(peer->Startup(4, &loopback, 1), STARTUP_OK);
    // The peer is running now, so the null comes from a lookup that found no such connection and
    // not from the peer being stopped.
    EXPECT_EQ(peer->GetSocket(SystemAddress("127.0.0.1", 9)), nullptr);
    peer->Shutdown(0);
    EXPECT_EQ(peer->GetSocket(SystemAddress("127.0.0.1", 9)), nullptr);
    EXPECT_EQ(peer->GetMyBoundAddress(), UNASSIGNED_SYSTEM_ADDRESS);
}

// Queries and Shutdown made from the update thread must not wait for the
// update thread.
struct UpdateThreadCalls {
    // Written on the update thread and read by the test while that thread is still running, hence
    // the atomics.
    std::atomic<int> rounds{0};
    std::atomic<unsigned int> socketsSeen{0};
    std::atomic<bool> shutdownReturned{false};
};

void CallBackIntoPeer(KelPeerInterface *peer, void *data) {
    UpdateThreadCalls *calls = static_cast<UpdateThreadCalls *>(data);
    // rounds++ gives the value before the increment, so the calls below are made once, in the
    // third round, when the peer has been through two full updates. Later rounds just count on.
    if (calls->rounds++ != 2) return;
    DataStructures::List<KelvorSocket2 *> sockets;
    peer->GetSockets(sockets);
    calls->socketsSeen = sockets.Size();
    // The answer does not matter here, only that the call returns.
    peer->GetSocket(SystemAddress("127.0.0.1", 9));
    peer->Shutdown(0);
    // Set last, so it shows that all three calls came back. The test waits for it before it reads
    // socketsSeen.
    calls->shutdownReturned = true;
}

TEST(PeerQueries, UpdateThreadCallbacksNeverDeadlock) {
    PeerHolder peer;
    UpdateThreadCalls calls;
    // Registered before Startup, so the callback is in place from the first update.
    peer->SetUserUpdateThread(CallBackIntoPeer, &calls);
    SocketDescriptor loopback(0, "127.0.0.1");
    ASSERT_EQ(peer->Startup(4, &loopback, 1), STARTUP_OK);
    ASSERT_TRUE(KelvorTest::WaitUntil([&] { return calls.shutdownReturned.load(); }));
    EXPECT_EQ(calls.socketsSeen.load(), 1u);
    EXPECT_TRUE(peer->IsActive()); // Shutdown from the update thread is refused
    // From this thread the shutdown is carried out. It also ends the callbacks before calls goes
    // out of scope, which happens ahead of peer.
    peer->Shutdown(0);
    EXPECT_FALSE(peer->IsActive());
}

TEST(PeerGuid, DistinctAndStableAcrossRestart) {
    PeerHolder a;
    PeerHolder b;
    EXPECT_NE(a->GetMyGUID(), b->GetMyGUID());
    EXPECT_NE(a->GetMyGUID(), UNASSIGNED_KELVOR_GUID);
    // The GUID can be read before Startup and must be the same after a full cycle: it belongs to
    // the peer object and not to one run.
    const KelvorGUID before = a->GetMyGUID();
    SocketDescriptor loopback(0, "127.0.0.1");
    ASSERT_EQ(a->Startup(4, &loopback, 1), STARTUP_OK);
    a->Shutdown(0);
    EXPECT_EQ(a->GetMyGUID(), before);
}

TEST(PeerGuid, PeersMadeInStepOnSeveralThreadsGetDistinctGuids) {
    // Threads make peers at the same moments, as processes started together do.
    const int threads = 16, perThread = 8;
    // Sized in advance so that each thread writes to its own stretch, thread 3 to entries 24 to
    // 31, and no lock is needed.
    std::vector<uint64_t> values(threads * perThread);
    std::vector<std::thread> makers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; values is shared by
        // reference.
        makers.emplace_back([&values, t] {
            for (int i = 0; i < perThread; ++i) values[t * perThread + i] = KelPeerInterface::Get64BitUniqueRandomNumber();
        });
    }
    for (std::thread &maker : makers) maker.join();
    // Sorting puts equal numbers side by side, so comparing neighbours covers all 128 values.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
    // The unassigned value is reserved for no GUID, so a generated one may not equal it.
    EXPECT_EQ(std::count(values.begin(), values.end(), UNASSIGNED_KELVOR_GUID.value), 0);
}

TEST(PeerLocalAddresses, ListIsSortedAndKnowsLoopback) {
    PeerHolder peer;
    const unsigned int count = peer->GetNumberOfAddresses();
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, 10u);
    for (unsigned int i = 0; i + 1 < count; ++i) {
        SystemAddress left(peer->GetLocalIP(i)), right(peer->GetLocalIP(i + 1));
        // A strict comparison, so it also rules out the same address being listed twice.
        EXPECT_TRUE(left < right) << left.ToString(false) << " " << right.ToString(false);
    }
    EXPECT_TRUE(peer->IsLocalIP("127.0.0.1"));
    // A host name is accepted as well as an address in numbers, so the name has to be resolved
    // before it is compared.
    EXPECT_TRUE(peer->IsLocalIP("localhost"));
    EXPECT_TRUE(peer->IsLocalIP(peer->GetLocalIP(0)));
    EXPECT_FALSE(peer->IsLocalIP(""));
    EXPECT_FALSE(peer->IsLocalIP(nullptr));
}

} // namespace
