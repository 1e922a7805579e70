// NAT type detection over loopback: the server's probe sockets on
// 127.0.0.2 to 127.0.0.4, real clients, and plain peers that speak either
// side by hand.
#include "NatHub.h"
#include "NatTestWire.h"

#include "NatTypeDetectionClient.h"
#include "NatTypeDetectionCommon.h"
#include "NatTypeDetectionServer.h"

#include "BitStream.h"
#include "KelString.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace NatTest;
using KelvorTest::LoopbackPeer;
using KelvorTest::RawUdpSocket;

namespace {

TEST(NatTypeTexts, CanConnectAndNames) {
    struct Pair {
        int type1, type2;
        bool canConnect;
    };
    const Pair pairs[] = {
        {NAT_TYPE_PORT_RESTRICTED, NAT_TYPE_SYMMETRIC, false}, {NAT_TYPE_SYMMETRIC, NAT_TYPE_PORT_RESTRICTED, false},
        {NAT_TYPE_SYMMETRIC, NAT_TYPE_SYMMETRIC, false},       {NAT_TYPE_SYMMETRIC, NAT_TYPE_ADDRESS_RESTRICTED, true},
        {NAT_TYPE_SUPPORTS_UPNP, NAT_TYPE_SYMMETRIC, true},    {NAT_TYPE_NONE, NAT_TYPE_SYMMETRIC, true},
        {NAT_TYPE_PORT_RESTRICTED, NAT_TYPE_PORT_RESTRICTED, true},
        // Outside the table: never.
        {NAT_TYPE_COUNT, NAT_TYPE_NONE, false}, {NAT_TYPE_NONE, 9, false}, {-1, NAT_TYPE_NONE, false},
    };
    for (const Pair &pair : pairs)
        EXPECT_EQ(CanConnect(static_cast<NATTypeDetectionResult>(pair.type1),
                             static_cast<NATTypeDetectionResult>(pair.type2)),
                  pair.canConnect)
            << pair.type1 << " with " << pair.type2;
    for (int other = NAT_TYPE_NONE; other < NAT_TYPE_COUNT; ++other)
        for (int unknown : {NAT_TYPE_UNKNOWN, NAT_TYPE_IN_PROGRESS}) {
            EXPECT_FALSE(CanConnect(static_cast<NATTypeDetectionResult>(unknown),
                                    static_cast<NATTypeDetectionResult>(other)));
            EXPECT_FALSE(CanConnect(static_cast<NATTypeDetectionResult>(other),
                                    static_cast<NATTypeDetectionResult>(unknown)));
        }

    EXPECT_STREQ(NATTypeDetectionResultToString(NAT_TYPE_PORT_RESTRICTED), "Port restricted");
    EXPECT_STREQ(NATTypeDetectionResultToStringFriendly(NAT_TYPE_ADDRESS_RESTRICTED), "Relaxed");
    EXPECT_STREQ(NATTypeDetectionResultToStringFriendly(NAT_TYPE_SYMMETRIC), "Strict");
    EXPECT_STREQ(NATTypeDetectionResultToString(NAT_TYPE_COUNT), "NAT_TYPE_COUNT");
    EXPECT_STREQ(NATTypeDetectionResultToString(static_cast<NATTypeDetectionResult>(9)),
                 "Error, unknown enum in NATTypeDetectionResult");
    EXPECT_STREQ(NATTypeDetectionResultToStringFriendly(static_cast<NATTypeDetectionResult>(-1)),
                 "Error, unknown enum in NATTypeDetectionResult");
}

const char *const FULL_CONE_IP = "127.0.0.2";
const char *const PORT_TEST_IP = "127.0.0.3";
const char *const NONE_TEST_IP = "127.0.0.4";

Bytes StartRequest(uint16_t testPort) {
    BitStream request;
    request.Write(static_cast<MessageID>(ID_NAT_TYPE_DETECTION_REQUEST));
    request.Write(true);
    request.Write(testPort);
    return Bytes(request.GetData(), request.GetData() + request.GetNumberOfBytesUsed());
}

// A started detection server on 127.0.0.1, and whoever talks to it.
class NatDetection : public ::testing::Test {
  protected:
    NatDetection() {
        server->AttachPlugin(&plugin);
        hub.Watch(server.Get());
    }
    ~NatDetection() override { server->DetachPlugin(&plugin); }

    std::unique_ptr<LoopbackPeer> Connected() {
        std::unique_ptr<LoopbackPeer> peer(new LoopbackPeer());
        EXPECT_TRUE(KelvorTest::ConnectPeers(peer->Get(), server.Get(), server.Port()));
        hub.Watch(peer->Get());
        return peer;
    }

    // The result a client's application gets (its value, or -1 when none came).
    int AwaitResult(KelPeerInterface *peer, Received *result = nullptr) {
        Received received;
        if (!hub.Await(peer, ID_NAT_TYPE_DETECTION_RESULT, &received) || received.data.size() < 2) return -1;
        if (result != nullptr) *result = received;
        return received.data[1];
    }

    LoopbackPeer server;
    NatTypeDetectionServer plugin;
    Hub hub;
};

TEST_F(NatDetection, AnUntranslatedHostIsOpen) {
    ASSERT_TRUE(plugin.Startup(FULL_CONE_IP, PORT_TEST_IP, NONE_TEST_IP));
    std::unique_ptr<LoopbackPeer> peer = Connected();
    NatTypeDetectionClient client;
    WireRecorder recorder;
    (*peer)->AttachPlugin(&recorder);
    (*peer)->AttachPlugin(&client);
    // Twice in a row: the first detection stopped the server's probes, so
    // the second starts from the first probe again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        client.DetectNATType(server.Address());
        client.DetectNATType(server.Address()); // one runs already: nothing more is sent
        EXPECT_TRUE(client.IsInProgress());
        Received result;
        EXPECT_EQ(AwaitResult(peer->Get(), &result), NAT_TYPE_NONE);
        EXPECT_EQ(result.data.size(), 3u);
        EXPECT_TRUE(result.generatedLocally);
        EXPECT_EQ(result.from, server.Address());
        EXPECT_EQ(result.guid, server->GetMyGUID());
        EXPECT_FALSE(client.IsInProgress());
    }
    // Each run sent one start and, once it had its answer, one stop. The
    // last stop leaves with the peer's next cycle.
    int starts = 0, stops = 0;
    const TimeMS start = GetTimeMS();
    while (stops < 2 && ElapsedMS(GetTimeMS(), start) < 10000) {
        hub.Pump();
        starts = stops = 0;
        for (const WireRecorder::Sent &message : recorder.Messages()) {
            if (message.bytes.size() < 2 || message.bytes[0] != ID_NAT_TYPE_DETECTION_REQUEST) continue;
            ++((message.bytes[1] & 0x80) != 0 ? starts : stops);
        }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(stops, 2);
    (*peer)->DetachPlugin(&client);
    (*peer)->DetachPlugin(&recorder);
}

// When no probe gets through, the client's own flow to the port-test socket
// tells: from the port it is connected from (port restricted) or another
// (symmetric). A probe cut short or in the name of no client under test
// tells nothing, and after the last step the verdict is symmetric.
TEST_F(NatDetection, ThePortProbeDecidesWhenNothingElseArrives) {
    ASSERT_TRUE(plugin.Startup(FULL_CONE_IP, PORT_TEST_IP, NONE_TEST_IP));
    RawUdpSocket otherSocket, deaf;
    struct Case {
        const char *what;
        std::function<void(KelPeerInterface *, const SystemAddress &)> probe;
        int expected;
    };
    const auto fromPeer = [](KelPeerInterface *peer, const SystemAddress &to, const Bytes &datagram) {
        DataStructures::List<KelvorSocket2 *> sockets;
        peer->GetSockets(sockets);
        KVS2_SendParameters send;
        send.data = reinterpret_cast<char *>(const_cast<unsigned char *>(datagram.data()));
        send.length = static_cast<int>(datagram.size());
        send.systemAddress = to;
        sockets[0]->Send(&send, _FILE_AND_LINE_);
    };
    const auto portProbe = [](const KelvorGUID &guid) {
        Bytes probe{3};
        AppendGuid(probe, guid);
        return probe;
    };
    const Case cases[] = {
        {"from the connected port",
         [&](KelPeerInterface *peer, const SystemAddress &to) { fromPeer(peer, to, portProbe(peer->GetMyGUID())); },
         NAT_TYPE_PORT_RESTRICTED},
        {"from another port",
         [&](KelPeerInterface *peer, const SystemAddress &to) { otherSocket.SendTo(portProbe(peer->GetMyGUID()), to); },
         NAT_TYPE_SYMMETRIC},
        {"cut short",
         [&](KelPeerInterface *peer, const SystemAddress &to) {
             Bytes probe = portProbe(peer->GetMyGUID());
             probe.pop_back();
             fromPeer(peer, to, probe);
         },
         NAT_TYPE_SYMMETRIC},
        {"for nobody under test",
         [&](KelPeerInterface *peer, const SystemAddress &to) { fromPeer(peer, to, portProbe(KelvorGUID(5))); },
         NAT_TYPE_SYMMETRIC},
    };
    // The clients are tested side by side; each answers every port test
    // order the way its case says, until its result comes.
    std::vector<std::unique_ptr<LoopbackPeer>> clients;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        clients.push_back(Connected());
        SendReliable(clients.back()->Get(), server.Address(), StartRequest(deaf.Port()));
    }
    std::vector<int> results(clients.size(), -1);
    const TimeMS start = GetTimeMS();
    for (size_t done = 0; done < clients.size() && ElapsedMS(GetTimeMS(), start) < 30000;) {
        hub.Pump();
        for (size_t i = 0; i < clients.size(); ++i) {
            std::vector<Received> &inbox = hub.Inbox(clients[i]->Get());
            for (const Received &received : inbox) {
                if (received.id == ID_NAT_TYPE_DETECTION_RESULT && received.data.size() == 2) {
                    results[i] = received.data[1];
                    ++done;
                } else if (received.id == ID_NAT_TYPE_DETECTION_REQUEST) {
                    BitStream order(const_cast<unsigned char *>(received.data.data()),
                                    static_cast<unsigned int>(received.data.size()), false);
                    order.IgnoreBytes(1);
                    KelString host;
                    uint16_t port = 0;
                    ASSERT_TRUE(order.Read(host) && order.Read(port));
                    EXPECT_STREQ(host.C_String(), PORT_TEST_IP);
                    cases[i].probe(clients[i]->Get(), SystemAddress(host.C_String(), port));
                }
            }
            inbox.clear();
        }
        KelSleep(1);
    }
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(results[i], cases[i].expected) << cases[i].what;
}

TEST_F(NatDetection, AServerWithoutItsSocketsAnswersUnknown) {
    // No address at all: the full-cone socket cannot be bound. (An address
    // of another host would do on Linux and Windows, but Wine binds that to
    // every interface.)
    EXPECT_FALSE(plugin.Startup("300.1.1.1", PORT_TEST_IP, NONE_TEST_IP));
    std::unique_ptr<LoopbackPeer> peer = Connected();
    NatTypeDetectionClient client;
    (*peer)->AttachPlugin(&client);
    client.DetectNATType(server.Address());
    EXPECT_EQ(AwaitResult(peer->Get()), NAT_TYPE_UNKNOWN);
    EXPECT_FALSE(client.IsInProgress());
    (*peer)->DetachPlugin(&client);
}

// The client under test, with a plain peer in the server's place.
TEST(NatDetectionClient, TakesOnlyTheServersWord) {
    LoopbackPeer peer, server, other;
    NatTypeDetectionClient client;
    peer->AttachPlugin(&client);
    Hub hub;
    for (KelPeerInterface *each : {peer.Get(), server.Get(), other.Get()}) hub.Watch(each);
    ASSERT_TRUE(KelvorTest::ConnectPeers(peer.Get(), server.Get(), server.Port()));
    ASSERT_TRUE(KelvorTest::ConnectPeers(other.Get(), peer.Get(), peer.Port()));
    RawUdpSocket stranger("127.0.0.2"), named, unnamed;

    // Whatever a sender sent before this note has been handled when it arrives.
    unsigned char marker = 0;
    const auto settle = [&](KelPeerInterface *from) {
        const Bytes note{ID_USER_PACKET_ENUM, ++marker};
        SendReliable(from, peer.Address(), note);
        std::vector<unsigned char> before;
        EXPECT_TRUE(hub.AwaitIf(peer.Get(), [&](const Received &r) { return r.data == note; }, nullptr, &before));
        return before;
    };
    const auto settleRaw = [&](RawUdpSocket &from) {
        const Bytes note{99, ++marker};
        from.SendTo(OutOfBand(KelvorGUID(1), note), peer.Port());
        std::vector<unsigned char> before;
        EXPECT_TRUE(hub.AwaitIf(
            peer.Get(), [&](const Received &r) { return r.data.size() == 3 && r.data[1] == 99 && r.data[2] == marker; },
            nullptr, &before));
        return before;
    };
    const auto typeProbe = [](unsigned char type) { return Bytes{ID_NAT_TYPE_PROBE, type}; };
    const auto result = [](unsigned char value) { return Bytes{ID_NAT_TYPE_DETECTION_RESULT, value}; };
    const auto portTestOrder = [](const char *host, uint16_t port) {
        BitStream order;
        order.Write(static_cast<MessageID>(ID_NAT_TYPE_DETECTION_REQUEST));
        order.Write(KelString("%s", host));
        order.Write(port);
        return Bytes(order.GetData(), order.GetData() + order.GetNumberOfBytesUsed());
    };

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        client.DetectNATType(server.Address());
        Received request;
        ASSERT_TRUE(hub.Await(server.Get(), ID_NAT_TYPE_DETECTION_REQUEST, &request));
        EXPECT_EQ(request.data.size(), 4u);

        // Probes in another's name or of a kind never sent out of band,
        // results out of range or from another system: nothing.
        ASSERT_TRUE(stranger.SendTo(OutOfBand(KelvorGUID(7), typeProbe(NAT_TYPE_FULL_CONE)), peer.Port()));
        std::vector<unsigned char> before = settleRaw(stranger);
        const Bytes badType = typeProbe(NAT_TYPE_PORT_RESTRICTED);
        server->SendOutOfBand("127.0.0.1", peer.Port(), reinterpret_cast<const char *>(badType.data()),
                              static_cast<unsigned int>(badType.size()));
        SendReliable(server.Get(), peer.Address(), result(NAT_TYPE_IN_PROGRESS));
        SendReliable(other.Get(), peer.Address(), result(NAT_TYPE_SYMMETRIC));
        // A port test order may name only a numeric address and a port.
        SendReliable(server.Get(), peer.Address(), portTestOrder("localhost", unnamed.Port()));
        SendReliable(server.Get(), peer.Address(), portTestOrder("127.0.0.1", 0));
        SendReliable(server.Get(), peer.Address(), portTestOrder("127.0.0.1", named.Port()));
        for (const std::vector<unsigned char> &more : {settle(other.Get()), settle(server.Get())})
            before.insert(before.end(), more.begin(), more.end());
        EXPECT_TRUE(client.IsInProgress());
        EXPECT_FALSE(Contains(before, ID_NAT_TYPE_DETECTION_RESULT));
        Bytes probe;
        const TimeMS start = GetTimeMS();
        while (probe.empty() && ElapsedMS(GetTimeMS(), start) < 10000) probe = named.Receive(1);
        Bytes expected{3};
        AppendGuid(expected, peer->GetMyGUID());
        EXPECT_EQ(probe, expected);
        // Sent from the same socket before the good one, it would be here.
        EXPECT_TRUE(unnamed.Receive(0).empty());

        // The server's verdict ends the first run, a probe of its own the
        // second; either way the application hears of it once.
        if (run == 0) {
            SendReliable(server.Get(), peer.Address(), result(NAT_TYPE_SYMMETRIC));
        } else {
            const Bytes good = typeProbe(NAT_TYPE_ADDRESS_RESTRICTED);
            server->SendOutOfBand("127.0.0.1", peer.Port(), reinterpret_cast<const char *>(good.data()),
                                  static_cast<unsigned int>(good.size()));
        }
        Received outcome;
        ASSERT_TRUE(hub.Await(peer.Get(), ID_NAT_TYPE_DETECTION_RESULT, &outcome));
        EXPECT_EQ(outcome.data, (Bytes{ID_NAT_TYPE_DETECTION_RESULT, static_cast<unsigned char>(
                                                                          run == 0 ? NAT_TYPE_SYMMETRIC
                                                                                   : NAT_TYPE_ADDRESS_RESTRICTED),
                                       0}));
        EXPECT_TRUE(outcome.generatedLocally);
        EXPECT_EQ(outcome.guid, server->GetMyGUID());
        EXPECT_FALSE(client.IsInProgress());
        EXPECT_FALSE(Contains(settle(server.Get()), ID_NAT_TYPE_DETECTION_RESULT));
        // Only a result the client found itself stops the server's probes
        // (after the first run, the next request is the second's start).
        if (run == 1) {
            ASSERT_TRUE(hub.Await(server.Get(), ID_NAT_TYPE_DETECTION_REQUEST, &request));
            EXPECT_EQ(request.data, (Bytes{ID_NAT_TYPE_DETECTION_REQUEST, 0x00}));
        }
    }
    peer->DetachPlugin(&client);
}

} // namespace
