// The connection handshake: refusals, the attempt schedule with its MTU
// probes, argument checks, bans and offline messages, partly spoken by hand
// through a raw UDP socket.
#include "GetTime.h"
#include "KelPeer.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "HandMadePeer.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;
using KelvorTest::RawUdpSocket;
using KelvorTest::WaitForPacketId;
using KelvorTest::AppendUint64;
using KelvorTest::Bytes;
using KelvorTest::HandMadePeer;
using KelvorTest::OfflineHeader;
using KelvorTest::WireMessage;

namespace {

// Marks the tests' own payloads, so that counting received packets can tell them from the
// notifications the library delivers.
const unsigned char ID_TEST_MESSAGE = ID_USER_PACKET_ENUM;

// A second open-connection request to the server on serverPort, from a
// client with this GUID asking for a 1,200-byte MTU.
Bytes RequestTwo(unsigned short serverPort, uint64_t guid) {
    // The request is 34 bytes long: 17 of header, 7 of server address, 2 of MTU at offsets 24 and
    // 25, and 8 of GUID. The clamping test reads a real client's request at the same offsets.
    Bytes request = OfflineHeader(ID_OPEN_CONNECTION_REQUEST_2);
    // The loopback address travels with its bits inverted: 127 becomes 0x80, 0 becomes 0xFF and 1
    // becomes 0xFE. The port follows uninverted, high byte first.
    const Bytes serverAddress = {4, 0x80, 0xFF, 0xFF, 0xFE, static_cast<unsigned char>(serverPort >> 8),
                                 static_cast<unsigned char>(serverPort)};
    request.insert(request.end(), serverAddress.begin(), serverAddress.end());
    // 1200 is 0x04B0, sent as 0x04 and then 0xB0.
    request.push_back(1200 >> 8);
    request.push_back(1200 & 0xFF);
    AppendUint64(request, guid);
    return request;
}

// The application packet a connection attempt ends with, or 0 when none came.
unsigned char AttemptOutcome(KelPeerInterface *client, unsigned int timeoutMs = 30000) {
    const unsigned char outcomes[] = {ID_CONNECTION_REQUEST_ACCEPTED, ID_CONNECTION_ATTEMPT_FAILED,
                                      ID_ALREADY_CONNECTED,           ID_NO_FREE_INCOMING_CONNECTIONS,
                                      ID_CONNECTION_BANNED,           ID_INVALID_PASSWORD,
                                      ID_INCOMPATIBLE_PROTOCOL_VERSION, ID_IP_RECENTLY_CONNECTED};
    Packet *packet = KelvorTest::WaitForPacket(
        client,
        [&](const Packet *p) { return std::find(std::begin(outcomes), std::end(outcomes), p->data[0]) != std::end(outcomes); },
        timeoutMs);
    if (packet == nullptr) return 0;
    const unsigned char id = packet->data[0];
    client->DeallocatePacket(packet);
    return id;
}

// Each block has its own server and client, so a password, ban or slot limit from one case cannot
// influence the next.
TEST(HandshakeRefusals, EachRefusalReachesTheClientAsItsIdentifier) {
    // Wrong password.
    {
        LoopbackPeer server, client;
        server->SetIncomingPassword("secret", 6);
        // The passwords differ just in the case of the last letter, so the comparison has to be
        // exact and not merely by length.
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port(), "secreT", 6), CONNECT_STARTED);
        EXPECT_EQ(AttemptOutcome(client.Get()), ID_INVALID_PASSWORD);
    }
    // An empty server password accepts only an empty one.
    {
        LoopbackPeer server, client;
        // The server never sets a password, which leaves it with the empty one.
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port(), "x", 1), CONNECT_STARTED);
        EXPECT_EQ(AttemptOutcome(client.Get()), ID_INVALID_PASSWORD);
    }
    // Banned.
    {
        LoopbackPeer server, client;
        // The wildcard covers the loopback address the client comes from, and it is in place
        // before the attempt starts.
        server->AddToBanList("127.0.0.*");
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port(), nullptr, 0), CONNECT_STARTED);
        EXPECT_EQ(AttemptOutcome(client.Get()), ID_CONNECTION_BANNED);
    }
    // No incoming slots.
    {
        // Four connections fit the table but none may be incoming, so the refusal comes from the
        // incoming limit alone.
        LoopbackPeer server(4, 0), client;
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port(), nullptr, 0), CONNECT_STARTED);
        EXPECT_EQ(AttemptOutcome(client.Get()), ID_NO_FREE_INCOMING_CONNECTIONS);
    }
}

TEST(HandshakeRefusals, AFullTableSaysSoEvenWithIncomingSlotsLeft) {
    // The server's only slot holds its own outgoing connection.
    LoopbackPeer server(1, 1), other, client;
    // The server is the connecting side here. That fills its one-entry table without using up the
    // single incoming connection it allows.
    ASSERT_TRUE(KelvorTest::ConnectPeers(server.Get(), other.Get(), other.Port()));
    ASSERT_EQ(client->Connect("127.0.0.1", server.Port(), nullptr, 0), CONNECT_STARTED);
    EXPECT_EQ(AttemptOutcome(client.Get()), ID_NO_FREE_INCOMING_CONNECTIONS);
}

// The intruder is spoken by hand, so its message travels right behind its
// wrong password, in the same datagram, and what the server sends it is
// seen in the order the server queued it.
TEST(HandshakeRefusals, AFailedPasswordNeverDeliversNorReceivesBroadcasts) {
    LoopbackPeer server, honest;
    server->SetIncomingPassword("pw", 2);
    ASSERT_TRUE(KelvorTest::ConnectPeers(honest.Get(), server.Get(), server.Port(), "pw", 2));
    HandMadePeer intruder;
    ASSERT_EQ(intruder.RequestSlot(server.Port()), ID_OPEN_CONNECTION_REPLY_2);

    // While the intruder's slot waits for its password: a broadcast, then a
    // message to the intruder alone. Had the broadcast reached the
    // intruder's connection, it would have left before the second message.
    const char broadcast[] = {static_cast<char>(ID_TEST_MESSAGE), 'b'};
    const char toIntruder[] = {static_cast<char>(ID_TEST_MESSAGE), 'm'};
    server->Send(broadcast, 2, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(), true);
    server->Send(toIntruder, 2, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0,
                 SystemAddress("127.0.0.1", intruder.Port()), false);
    ASSERT_TRUE(intruder.WaitForMessage([](const WireMessage &m) { return m.payload == Bytes{ID_TEST_MESSAGE, 'm'}; }));
    for (const WireMessage &m : intruder.Received()) EXPECT_NE(m.payload, (Bytes{ID_TEST_MESSAGE, 'b'}));

    // A wrong password with a message right behind it. The server answers
    // the request after it has handled every message of the datagram.
    ASSERT_TRUE(intruder.Send({intruder.NextReliable(KelvorTest::ConnectionRequestMessage(intruder.Guid(), "no")),
                               intruder.NextOrdered({ID_TEST_MESSAGE, 'i'})}));
    EXPECT_TRUE(intruder.WaitForMessageId(ID_INVALID_PASSWORD));
    for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) {
        EXPECT_NE(p->data[0], ID_TEST_MESSAGE) << "the intruder's message was delivered";
        server->DeallocatePacket(p);
    }

    Packet *atHonest = WaitForPacketId(honest.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(atHonest, nullptr);
    EXPECT_EQ(atHonest->data[1], 'b');
    honest->DeallocatePacket(atHonest);
}

// Handshakes that never complete, from many ports of one address, hold at
// most their share of the slots: a client from another address connects.
TEST(HandshakeRefusals, HalfOpenHandshakesFromOneAddressLeaveRoomForOthers) {
    if (!KelvorTest::LoopbackAddressUsable("127.0.0.2")) GTEST_SKIP() << "no second loopback address here";
    LoopbackPeer server(8, 8);
    std::vector<std::unique_ptr<HandMadePeer>> flood;
    int given = 0, refused = 0;
    for (uint64_t i = 0; i < 20; ++i) {
        flood.emplace_back(new HandMadePeer("127.0.0.1", 0x1000 + i));
        const unsigned char answer = flood.back()->RequestSlot(server.Port());
        if (answer == ID_OPEN_CONNECTION_REPLY_2) ++given;
        if (answer == ID_NO_FREE_INCOMING_CONNECTIONS) ++refused;
    }
    EXPECT_EQ(given, static_cast<int>(UNVERIFIED_CONNECTIONS_PER_ADDRESS_DEFAULT));
    EXPECT_EQ(given + refused, 20);

    KelPeerInterface *client = KelvorTest::CreatePeer();
    SocketDescriptor otherAddress(0, "127.0.0.2");
    ASSERT_EQ(client->Startup(4, &otherAddress, 1), STARTUP_OK);
    EXPECT_TRUE(KelvorTest::ConnectPeers(client, server.Get(), server.Port()));
    KelvorTest::DestroyPeer(client);
}

// Handshakes in progress do not count toward the incoming limit, so it is
// held where a request is accepted: with room for one, one of three
// hand-made clients is accepted and the others are told there is no room.
TEST(HandshakeRefusals, TheIncomingLimitHoldsForHandshakesInProgress) {
    LoopbackPeer server(4, 1);
    std::vector<std::unique_ptr<HandMadePeer>> clients;
    for (uint64_t i = 0; i < 3; ++i) {
        clients.emplace_back(new HandMadePeer("127.0.0.1", 0x2000 + i));
        ASSERT_TRUE(clients.back()->StartConnecting(server.Port(), ""));
    }
    int accepted = 0, full = 0;
    for (const std::unique_ptr<HandMadePeer> &client : clients) {
        ASSERT_TRUE(client->WaitForMessage([](const WireMessage &m) {
            return !m.payload.empty() &&
                   (m.payload[0] == ID_CONNECTION_REQUEST_ACCEPTED || m.payload[0] == ID_NO_FREE_INCOMING_CONNECTIONS);
        }));
        if (client->Received().back().payload[0] == ID_NO_FREE_INCOMING_CONNECTIONS) {
            ++full;
            continue;
        }
        ++accepted;
        ASSERT_TRUE(client->Send({client->NextOrdered(KelvorTest::NewIncomingConnectionMessage(server.Port()))}));
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(full, 2);
    Packet *incoming = WaitForPacketId(server.Get(), ID_NEW_INCOMING_CONNECTION);
    ASSERT_NE(incoming, nullptr);
    server->DeallocatePacket(incoming);
    EXPECT_EQ(server->NumberOfConnections(), 1);
}

// A handshake message cut short completes nothing: the full one that follows
// it is the one the application sees. Client side: the acceptance; server
// side: the client's confirmation.
TEST(HandshakeDatagrams, TruncatedHandshakeMessagesAreDropped) {
    const Bytes fullAcceptance = KelvorTest::ConnectionAcceptedMessage(0);
    for (const size_t length : {size_t(26), size_t(60), fullAcceptance.size() - 1}) {
        SCOPED_TRACE("acceptance of " + std::to_string(length) + " bytes");
        LoopbackPeer client;
        HandMadePeer server;
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port(), nullptr, 0), CONNECT_STARTED);
        ASSERT_TRUE(server.AcceptSlot());
        ASSERT_TRUE(server.WaitForMessageId(ID_CONNECTION_REQUEST));
        const Bytes full = KelvorTest::ConnectionAcceptedMessage(client.Port());
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(length));
        ASSERT_TRUE(server.Send({server.NextOrdered(cut), server.NextOrdered(full)}));
        Packet *accepted = WaitForPacketId(client.Get(), ID_CONNECTION_REQUEST_ACCEPTED);
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(accepted->length, full.size());
        client->DeallocatePacket(accepted);
    }
    const Bytes fullConfirmation = KelvorTest::NewIncomingConnectionMessage(0);
    for (const size_t length : {size_t(24), size_t(50), fullConfirmation.size() - 1}) {
        SCOPED_TRACE("confirmation of " + std::to_string(length) + " bytes");
        LoopbackPeer server;
        HandMadePeer client;
        ASSERT_TRUE(client.StartConnecting(server.Port(), ""));
        ASSERT_TRUE(client.WaitForMessageId(ID_CONNECTION_REQUEST_ACCEPTED));
        const Bytes full = KelvorTest::NewIncomingConnectionMessage(server.Port());
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(length));
        ASSERT_TRUE(client.Send({client.NextOrdered(cut), client.NextOrdered(full)}));
        Packet *incoming = WaitForPacketId(server.Get(), ID_NEW_INCOMING_CONNECTION);
        ASSERT_NE(incoming, nullptr);
        EXPECT_EQ(incoming->length, full.size());
        server->DeallocatePacket(incoming);
    }
}

// The identity belongs to the peer object, so a new peer on the old port looks to the server like
// a stranger at an address it still has connected.
TEST(HandshakeRefusals, AnAddressStillConnectedWithAnotherIdentityIsAlreadyConnected) {
    LoopbackPeer server;
    unsigned short port;
    {
        LoopbackPeer first;
        // Remembered because the first peer is gone by the time the port is used again.
        port = first.Port();
        ASSERT_TRUE(KelvorTest::ConnectPeers(first.Get(), server.Get(), server.Port()));
        first->Shutdown(0); // gone without a word; the server still holds the slot
    }
    // Created by hand because it has to bind the given port. The inner scope has ended by now, so
    // the first peer no longer occupies it.
    KelPeerInterface *second = KelvorTest::CreatePeer();
    SocketDescriptor samePort(port, "127.0.0.1");
    ASSERT_EQ(second->Startup(4, &samePort, 1), STARTUP_OK);
    ASSERT_EQ(second->Connect("127.0.0.1", server.Port(), nullptr, 0), CONNECT_STARTED);
    EXPECT_EQ(AttemptOutcome(second), ID_ALREADY_CONNECTED);
    KelvorTest::DestroyPeer(second);
}

TEST(HandshakeRefusals, ConnectingAgainTooSoonFromOneAddress) {
    LoopbackPeer server;
    // Addresses of the server's own host are exempt from the limit.
    if (server->IsLocalIP("127.0.0.1") && std::strcmp(server->GetLocalIP(0), "127.0.0.1") == 0)
        GTEST_SKIP() << "loopback is this host's only address";
    server->SetLimitIPConnectionFrequency(true);
    // Two second requests from two ports of one address, back to back: the
    // first is given a slot, the second refused. They are spoken by hand so
    // that no handshake completes in between: once one has, the server knows
    // 127.0.0.1 as its own external address, which is exempt as well.
    RawUdpSocket taken, refused;
    // The first reply is awaited before the second request leaves, so the server handles them in a
    // fixed order. The GUIDs differ, so the second is not taken for a repeat of the first.
    ASSERT_TRUE(taken.SendTo(RequestTwo(server.Port(), 0x0102030405060708ull), server.Port()));
    const Bytes takenReply = taken.Receive();
    ASSERT_TRUE(refused.SendTo(RequestTwo(server.Port(), 0x1112131415161718ull), server.Port()));
    const Bytes refusedReply = refused.Receive();
    // An empty datagram stands for a timeout, so both replies are checked before their first byte
    // is read.
    ASSERT_FALSE(takenReply.empty());
    ASSERT_FALSE(refusedReply.empty());
    EXPECT_EQ(takenReply[0], ID_OPEN_CONNECTION_REPLY_2);
    EXPECT_EQ(refusedReply[0], ID_IP_RECENTLY_CONNECTED);
}

// The MTU answered is the datagram length plus 28 bytes for the IP and UDP headers: 1464 gives
// 1492 and 548 gives 576. A length of 1490 would give 1518 and is capped at 1492.
TEST(HandshakeDatagrams, ServerAnswersRequestOneByHand) {
    LoopbackPeer server;
    RawUdpSocket raw;
    struct Case {
        size_t length;
        unsigned char version;
        unsigned char reply;
        int mtu;
    };
    const Case cases[] = {{1464, 6, ID_OPEN_CONNECTION_REPLY_1, 1492},
                          {548, 6, ID_OPEN_CONNECTION_REPLY_1, 576},
                          {1490, 6, ID_OPEN_CONNECTION_REPLY_1, 1492},
                          {548, 5, ID_INCOMPATIBLE_PROTOCOL_VERSION, 0}};
    for (const Case &c : cases) {
        Bytes request = OfflineHeader(ID_OPEN_CONNECTION_REQUEST_1);
        request.push_back(c.version);
        // Zero padding brings the datagram to the length being probed; that length, not a field in
        // the message, tells the server the MTU.
        request.resize(c.length, 0);
        ASSERT_TRUE(raw.SendTo(request, server.Port()));
        const Bytes reply = raw.Receive();
        ASSERT_FALSE(reply.empty()) << c.length;
        EXPECT_EQ(reply[0], c.reply);
        if (c.reply == ID_INCOMPATIBLE_PROTOCOL_VERSION) {
            // 26 bytes are the identifier, the version, the 16-byte marker and an 8-byte GUID. The
            // version sent back is the server's own, not the 5 it refused.
            EXPECT_EQ(reply.size(), 26u);
            EXPECT_EQ(reply[1], KELVOR_PROTOCOL_VERSION);
        } else {
            // 28 bytes are the 17-byte header, an 8-byte GUID, one more byte and the MTU in the
            // last two, high byte first.
            ASSERT_EQ(reply.size(), 28u);
            EXPECT_EQ((reply[26] << 8) | reply[27], c.mtu) << c.length;
        }
    }
}

// UDP may lose a reply, in which case the client asks again. The server has to recognise the
// repeat and answer as before, rather than refuse an address that already has a slot.
TEST(HandshakeDatagrams, ARepeatedRequestTwoGetsTheSameReply) {
    LoopbackPeer server;
    RawUdpSocket raw;
    const Bytes request = RequestTwo(server.Port(), 0x0102030405060708ull);
    ASSERT_TRUE(raw.SendTo(request, server.Port()));
    const Bytes first = raw.Receive();
    ASSERT_TRUE(raw.SendTo(request, server.Port()));
    const Bytes second = raw.Receive();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], ID_OPEN_CONNECTION_REPLY_2);
    // Compares the complete datagrams, so a second answer that is missing or differs in one byte
    // fails.
    EXPECT_EQ(first, second);
}

TEST(HandshakeDatagrams, AnAnnouncedMtuIsClamped) {
    // A hand-made server announces MTU 9000 in its first reply.
    RawUdpSocket fakeServer;
    LoopbackPeer client;
    ASSERT_EQ(client->Connect("127.0.0.1", fakeServer.Port(), nullptr, 0), CONNECT_STARTED);
    // The client's first probe; its arrival shows that the attempt is under way and that a reply
    // will be expected.
    const Bytes request = fakeServer.Receive();
    ASSERT_FALSE(request.empty());
    ASSERT_EQ(request[0], ID_OPEN_CONNECTION_REQUEST_1);
    Bytes reply = OfflineHeader(ID_OPEN_CONNECTION_REPLY_1);
    AppendUint64(reply, 77);
    reply.push_back(0);
    // 9000 is 0x2328, sent as 0x23 and then 0x28.
    reply.push_back(9000 >> 8);
    reply.push_back(9000 & 0xFF);
    ASSERT_TRUE(fakeServer.SendTo(reply, client.Port()));
    Bytes request2;
    // Further copies of the first request may already be queued from the client's schedule, so up
    // to 20 receives are allowed before the second request has to appear.
    for (int i = 0; i < 20 && (request2.empty() || request2[0] != ID_OPEN_CONNECTION_REQUEST_2); ++i)
        request2 = fakeServer.Receive();
    ASSERT_EQ(request2.size(), 34u);
    // The client must ask for its own maximum instead of echoing the 9000 it was offered.
    EXPECT_EQ((request2[24] << 8) | request2[25], MAXIMUM_MTU_SIZE);

    // An incompatible reply ends the attempt with its identifier.
    Bytes incompatible{ID_INCOMPATIBLE_PROTOCOL_VERSION, 5};
    incompatible.insert(incompatible.end(), OFFLINE_MESSAGE_DATA_ID, OFFLINE_MESSAGE_DATA_ID + 16);
    AppendUint64(incompatible, 77);
    // It arrives after the client has already sent its second request, so the refusal has to be
    // honoured at that stage too.
    ASSERT_TRUE(fakeServer.SendTo(incompatible, client.Port()));
    EXPECT_EQ(AttemptOutcome(client.Get()), ID_INCOMPATIBLE_PROTOCOL_VERSION);
}

TEST(HandshakeSchedule, ProbesShrinkThenTheAttemptFails) {
    struct Case {
        unsigned int attempts;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {3, {1464, 1172, 548, 548}},
        {12, {1464, 1464, 1464, 1464, 1172, 1172, 1172, 1172, 548, 548, 548, 548, 548}},
    };
    const unsigned int interval = 40;
    for (const Case &c : cases) {
        RawUdpSocket silent;
        LoopbackPeer client;
        const TimeMS connected = GetTimeMS();
        ASSERT_EQ(client->Connect("127.0.0.1", silent.Port(), nullptr, 0, nullptr, 0, c.attempts, interval),
                  CONNECT_STARTED);
        std::vector<size_t> sizes;
        while (sizes.size() < c.sizes.size()) {
            const Bytes request = silent.Receive(30000);
            if (request.empty()) break;
            EXPECT_EQ(request[0], ID_OPEN_CONNECTION_REQUEST_1);
            sizes.push_back(request.size());
        }
        EXPECT_EQ(AttemptOutcome(client.Get()), ID_CONNECTION_ATTEMPT_FAILED);
        const TimeMS took = ElapsedMS(GetTimeMS(), connected);
        // The attempt ended after its last request: nothing more came.
        for (Bytes late = silent.Receive(0); !late.empty(); late = silent.Receive(0)) sizes.push_back(late.size());
        EXPECT_EQ(sizes, c.sizes) << c.attempts << " attempts";
        // The requests were spaced at least the interval apart: the failure,
        // an interval after the last of them, is seen no sooner than this
        // (and later on a busy machine, which is fine).
        EXPECT_GE(took, interval * (c.sizes.size() - 1));
    }
}

TEST(HandshakeConnect, ArgumentsAndPendingAttempts) {
    LoopbackPeer client, server;
    KelPeerInterface *idle = KelvorTest::CreatePeer();
    EXPECT_EQ(idle->Connect("127.0.0.1", 1, nullptr, 0), CONNECT_BAD_ARGUMENT);
    KelvorTest::DestroyPeer(idle);
    EXPECT_EQ(client->Connect(nullptr, 1, nullptr, 0), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->Connect("127.0.0.1", 1, nullptr, 0, nullptr, 3), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->Connect("127.0.0.1", 1, nullptr, 0, nullptr, 0, 2), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->ConnectWithSocket("127.0.0.1", 1, nullptr, 0, nullptr), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->Connect("no-such-host.invalid", 1, nullptr, 0), CONNECT_UNRESOLVED_HOST);
    // Nothing is cut to fit, nor taken for something it is not.
    const std::string longPassword(256, 'p');
    EXPECT_EQ(client->Connect("", 1, nullptr, 0), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->Connect("127.0.0.1", 0, nullptr, 0), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->Connect("127.0.0.1", 1, longPassword.data(), 256), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->Connect("127.0.0.1", 1, "pw", -1), CONNECT_BAD_ARGUMENT);
    EXPECT_EQ(client->GetConnectionState(SystemAddress("127.0.0.1", 1)), LINK_NONE) << "nothing was queued";

    RawUdpSocket silent;
    const SystemAddress target("127.0.0.1", silent.Port());
    ASSERT_EQ(client->Connect("127.0.0.1", silent.Port(), nullptr, 0), CONNECT_STARTED);
    EXPECT_EQ(client->Connect("127.0.0.1", silent.Port(), nullptr, 0), CONNECT_ALREADY_PENDING);
    EXPECT_EQ(client->GetConnectionState(target), LINK_PENDING);
    EXPECT_EQ(client->GetConnectionState(KelvorGUID(12345)), LINK_NONE);
    client->CancelConnectionAttempt(target);
    EXPECT_EQ(client->GetConnectionState(target), LINK_NONE);
    ASSERT_EQ(client->Connect("127.0.0.1", silent.Port(), nullptr, 0, nullptr, 0, 3, 10), CONNECT_STARTED);
    client->CancelConnectionAttempt(target);
    EXPECT_EQ(AttemptOutcome(client.Get(), 500), 0) << "a cancelled attempt reports nothing";

    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    EXPECT_EQ(client->Connect("127.0.0.1", server.Port(), nullptr, 0), CONNECT_ALREADY_CONNECTED);
}

TEST(HandshakeBans, PatternsLengthsAndExpiry) {
    LoopbackPeer peer;
    peer->AddToBanList("192.168.1.*");
    EXPECT_TRUE(peer->IsBanned("192.168.1.7"));
    EXPECT_FALSE(peer->IsBanned("192.168.1."));
    EXPECT_FALSE(peer->IsBanned("192.168.2.7"));
    peer->AddToBanList("1234567890123456"); // 16 characters: ignored
    EXPECT_FALSE(peer->IsBanned("1234567890123456"));
    // Expiry itself is shown on a clock of the test's own (BanListTest.cpp).
    peer->AddToBanList("10.0.0.1", 30u * 24 * 3600 * 1000); // thirty days: more than 2^31 ms
    EXPECT_TRUE(peer->IsBanned("10.0.0.1"));
    peer->AddToBanList("10.0.0.2", 20);
    const TimeMS start = GetTimeMS();
    while (peer->IsBanned("10.0.0.2") && ElapsedMS(GetTimeMS(), start) < 30000) KelSleep(5);
    EXPECT_FALSE(peer->IsBanned("10.0.0.2"));
    peer->RemoveFromBanList("192.168.1.*");
    EXPECT_FALSE(peer->IsBanned("192.168.1.7"));
    peer->AddToBanList("10.*");
    peer->ClearBanList();
    EXPECT_FALSE(peer->IsBanned("10.1.1.1"));
}

TEST(HandshakeOffline, OutOfBandAndAdvertisements) {
    LoopbackPeer receiver, sender;
    // No connection exists between the two peers; the message travels as a single offline
    // datagram.
    ASSERT_TRUE(sender->SendOutOfBand("127.0.0.1", receiver.Port(), "hello", 5));
    Packet *oob = WaitForPacketId(receiver.Get(), ID_OUT_OF_BAND_INTERNAL);
    ASSERT_NE(oob, nullptr);
    // The payload starts after the identifier byte, hence the offset and the length less one.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(oob->data + 1), oob->length - 1), "hello");
    // The receiver has no connection to look the sender up in, so the GUID has to come from the
    // datagram itself.
    EXPECT_EQ(oob->guid, sender->GetMyGUID());
    receiver->DeallocatePacket(oob);

    ASSERT_TRUE(sender->AdvertiseSystem("127.0.0.1", receiver.Port(), "ad", 2));
    Packet *ad = WaitForPacketId(receiver.Get(), ID_ADVERTISE_SYSTEM);
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ad->data + 1), ad->length - 1), "ad");
    receiver->DeallocatePacket(ad);

    // The largest payload the receiver accepts is 399 bytes; longer ones are refused or dropped.
    const std::string big(400, 'b');
    EXPECT_FALSE(sender->SendOutOfBand("127.0.0.1", receiver.Port(), big.data(), 400));
    // The raw socket goes around the length check in SendOutOfBand, so the receiver's own limit is
    // what gets tested.
    RawUdpSocket raw;
    Bytes datagram{ID_OUT_OF_BAND_INTERNAL};
    AppendUint64(datagram, 1);
    datagram.insert(datagram.end(), OFFLINE_MESSAGE_DATA_ID, OFFLINE_MESSAGE_DATA_ID + 16);
    datagram.insert(datagram.end(), 400, 'b');
    // 1 identifier byte, 8 of GUID, 16 of marker and 400 of payload. The check guards the
    // hand-made layout, since a malformed datagram would be dropped for the wrong reason.
    ASSERT_EQ(datagram.size(), 425u);
    ASSERT_TRUE(raw.SendTo(datagram, receiver.Port()));
    EXPECT_EQ(WaitForPacketId(receiver.Get(), ID_OUT_OF_BAND_INTERNAL, 300), nullptr);
}

// An answer to an out-of-band message must be able to leave through the
// socket that received it, so the packet names that socket.
TEST(HandshakeOffline, OutOfBandPacketsNameTheReceivingSocket) {
    KelPeerInterface *receiver = KelvorTest::CreatePeer();
    SocketDescriptor sockets[2] = {SocketDescriptor(0, "127.0.0.1"), SocketDescriptor(0, "127.0.0.1")};
    ASSERT_EQ(receiver->Startup(2, sockets, 2), STARTUP_OK);
    LoopbackPeer sender;
    for (unsigned int index : {1u, 0u}) {
        const unsigned short port = receiver->GetMyBoundAddress(static_cast<int>(index)).GetPort();
        ASSERT_TRUE(sender->SendOutOfBand("127.0.0.1", port, "x", 1));
        Packet *oob = WaitForPacketId(receiver, ID_OUT_OF_BAND_INTERNAL);
        ASSERT_NE(oob, nullptr);
        EXPECT_EQ(oob->socketIndex, index);
        receiver->DeallocatePacket(oob);
    }
    KelvorTest::DestroyPeer(receiver);
}

TEST(HandshakePasswords, StoredAndReadBack) {
    LoopbackPeer peer;
    peer->SetIncomingPassword("abcdef", 6);
    int length = 0;
    peer->GetIncomingPassword(nullptr, &length);
    EXPECT_EQ(length, 6);
    char buffer[4];
    length = 4;
    peer->GetIncomingPassword(buffer, &length);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // A negative length would make an empty password, open to anyone: it changes nothing.
    peer->SetIncomingPassword("abc", -1);
    peer->GetIncomingPassword(nullptr, &length);
    EXPECT_EQ(length, 6);
    peer->SetIncomingPassword(nullptr, 9);
    peer->GetIncomingPassword(nullptr, &length);
    EXPECT_EQ(length, 0);
}

} // namespace
