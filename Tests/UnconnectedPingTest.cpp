// The unconnected ping exchange between peers and with hand-made datagrams.
#include "KelPeer.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;
using KelvorTest::RawUdpSocket;

namespace {

typedef std::vector<unsigned char> Bytes;

// Writes the value big-endian: the shift runs from 56 down to 0, so 0x0102030405060708 is appended
// as 01 02 03 04 05 06 07 08. ReadUint64 relies on the same order.
void AppendUint64(Bytes &out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// Offline datagrams carry these 16 bytes, and the peer tells them from connection traffic by them.
// The tests place them by hand because a ping and a pong hold them at different offsets.
void AppendMagic(Bytes &out) { out.insert(out.end(), OFFLINE_MESSAGE_DATA_ID, OFFLINE_MESSAGE_DATA_ID + 16); }

// Takes no length, so the caller must first check that 8 bytes are readable at p.
uint64_t ReadUint64(const unsigned char *p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

TEST(UnconnectedPing, PongCarriesTheResponseAndBothSidesSeeTheExchange) {
    LoopbackPeer server;
    LoopbackPeer client;
    ASSERT_EQ(server.Outcome(), STARTUP_OK);
    ASSERT_EQ(client.Outcome(), STARTUP_OK);
    const std::string response = "Kelvor arena, 3 of 8 players";
    server->SetOfflinePingResponse(response.data(), static_cast<unsigned int>(response.size()));

    ASSERT_TRUE(client->Ping("127.0.0.1", server.Port(), false));

    Packet *pong = KelvorTest::WaitForPacketId(client.Get(), ID_UNCONNECTED_PONG);
    ASSERT_NE(pong, nullptr);
    // The 5 bytes ahead of the response are the id and a 4-byte time. With the 28 characters set
    // above, the length is 33 and bitSize 264. Being an ASSERT, this stops the test before data +
    // 5 is read from a shorter packet.
    ASSERT_EQ(pong->length, 5 + response.size());
    EXPECT_EQ(pong->bitSize, pong->length * 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pong->data + 5), response.size()), response);
    EXPECT_EQ(pong->guid, server->GetMyGUID());
    EXPECT_EQ(pong->systemAddress.GetPort(), server.Port());
    // A pong creates no connection, so its sender has no player index.
    EXPECT_EQ(pong->systemAddress.systemIndex, UNASSIGNED_PLAYER_INDEX);
    client->DeallocatePacket(pong);

    // The server application is told of the ping as well, reduced to its id byte. The sender shows
    // in the packet's guid and systemAddress.
    Packet *ping = KelvorTest::WaitForPacketId(server.Get(), ID_UNCONNECTED_PING);
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->length, 1u);
    EXPECT_EQ(ping->guid, client->GetMyGUID());
    EXPECT_EQ(ping->systemAddress.GetPort(), client.Port());
    server->DeallocatePacket(ping);
}

// Pairs the server's incoming limit with the flag the client pings with. Of the four rows, only
// {0, true} expects silence: the server accepts no connections and the ping asks for an answer
// only if it does.
TEST(UnconnectedPing, OpenConnectionsPingIsAnsweredOnlyWhileAcceptingConnections) {
    struct Case {
        unsigned short maxIncoming;
        bool onlyWhenAccepting;
        bool answered;
    };
    const Case cases[] = {{0, false, true}, {0, true, false}, {4, true, true}, {4, false, true}};
    for (const Case &c : cases) {
        // Fresh peers for each row keep a late pong from one case out of the next.
        LoopbackPeer server(8, c.maxIncoming);
        LoopbackPeer client;
        ASSERT_EQ(server.Outcome(), STARTUP_OK);
        ASSERT_TRUE(client->Ping("127.0.0.1", server.Port(), c.onlyWhenAccepting));
        // Where silence is expected the wait is short, because a passing run has to sit through
        // all of it.
        Packet *pong = KelvorTest::WaitForPacketId(client.Get(), ID_UNCONNECTED_PONG, c.answered ? 5000 : 300);
        EXPECT_EQ(pong != nullptr, c.answered) << "max incoming " << c.maxIncoming << ", only when accepting "
                                               << c.onlyWhenAccepting;
        client->DeallocatePacket(pong);
    }
}

TEST(UnconnectedPing, HandMadePingGetsAByteExactPong) {
    LoopbackPeer server;
    ASSERT_EQ(server.Outcome(), STARTUP_OK);
    server->SetOfflinePingResponse("abc", 3);
    RawUdpSocket raw;
    ASSERT_NE(raw.Port(), 0);

    const uint64_t sendTime = 0x0102030405060708ull;
    const uint64_t senderGuid = 0x1122334455667788ull;
    // Ping layout: id (1), send time (8), magic (16), sender GUID (8), 33 bytes in all.
    Bytes ping{ID_UNCONNECTED_PING};
    AppendUint64(ping, sendTime);
    AppendMagic(ping);
    AppendUint64(ping, senderGuid);
    ASSERT_EQ(ping.size(), 33u);
    ASSERT_TRUE(raw.SendTo(ping, server.Port()));

    const Bytes pong = raw.Receive();
    // Pong layout: id (1), echoed time (8), server GUID (8), magic (16), then the response, here 1
    // + 8 + 8 + 16 + 3 = 36 bytes. The GUID stands before the magic here but after it in a ping.
    Bytes expected{ID_UNCONNECTED_PONG};
    AppendUint64(expected, sendTime);
    AppendUint64(expected, server->GetMyGUID().value);
    AppendMagic(expected);
    expected.insert(expected.end(), {'a', 'b', 'c'});
    // Comparing hex text instead of the vectors makes a failure show which bytes differ.
    EXPECT_EQ(KelvorTest::Hex(pong.data(), pong.size()), KelvorTest::Hex(expected.data(), expected.size()));

    Packet *seen = KelvorTest::WaitForPacketId(server.Get(), ID_UNCONNECTED_PING);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->guid.value, senderGuid);
    server->DeallocatePacket(seen);
}

TEST(UnconnectedPing, LengthDecidesWhetherAPingIsAnswered) {
    LoopbackPeer server;
    ASSERT_EQ(server.Outcome(), STARTUP_OK);
    RawUdpSocket raw;

    // A complete 33-byte ping, from which the two shorter datagrams below are cut. The magic
    // occupies offsets 9 to 24, so 24 bytes lack its last byte and 25 bytes just hold it.
    Bytes full{ID_UNCONNECTED_PING};
    AppendUint64(full, 42);
    AppendMagic(full);
    AppendUint64(full, 7);

    // 24 bytes cut the magic short: not offline, not from a connection, dropped.
    ASSERT_TRUE(raw.SendTo(Bytes(full.begin(), full.begin() + 24), server.Port()));
    EXPECT_TRUE(raw.Receive(300).empty());

    // 25 bytes (no sender GUID) are answered; the application sees no GUID.
    ASSERT_TRUE(raw.SendTo(Bytes(full.begin(), full.begin() + 25), server.Port()));
    const Bytes pong = raw.Receive();
    // With no response set, the pong is its bare header: 1 + 8 + 8 + 16 = 33. The check also
    // guards the 8-byte read at offset 1 that follows.
    ASSERT_EQ(pong.size(), 33u);
    EXPECT_EQ(ReadUint64(pong.data() + 1), 42u);
    Packet *seen = KelvorTest::WaitForPacketId(server.Get(), ID_UNCONNECTED_PING);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->guid, UNASSIGNED_KELVOR_GUID);
    server->DeallocatePacket(seen);
}

TEST(UnconnectedPing, PongResponseLimitIsMaxOfflineDataLengthMinusOne) {
    LoopbackPeer client;
    ASSERT_EQ(client.Outcome(), STARTUP_OK);
    RawUdpSocket raw;
    // The sizes are an empty response, the longest one accepted and the first one too long.
    for (const unsigned int responseBytes : {0u, 399u, 400u}) {
        Bytes pong{ID_UNCONNECTED_PONG};
        // The two halves of the time differ, so a packet built from the upper half would show AA
        // BB CC DD in place of the expected bytes.
        AppendUint64(pong, 0xAABBCCDD11223344ull);
        AppendUint64(pong, 99);
        AppendMagic(pong);
        pong.insert(pong.end(), responseBytes, 'r');
        ASSERT_TRUE(raw.SendTo(pong, client.Port()));
        Packet *packet = KelvorTest::WaitForPacketId(client.Get(), ID_UNCONNECTED_PONG, responseBytes < 400 ? 5000 : 300);
        // An overlong pong never reaches the application, so there is no packet to inspect or give
        // back.
        if (responseBytes >= 400) {
            EXPECT_EQ(packet, nullptr) << responseBytes;
            continue;
        }
        ASSERT_NE(packet, nullptr) << responseBytes;
        // 5 bytes for no response, 404 for 399 bytes of it.
        ASSERT_EQ(packet->length, 5 + responseBytes);
        // The echoed time arrives as 32-bit milliseconds, most significant byte first.
        EXPECT_EQ(KelvorTest::Hex(packet->data + 1, 4), "11 22 33 44");
        EXPECT_EQ(packet->guid.value, 99u);
        client->DeallocatePacket(packet);
    }
}

TEST(UnconnectedPing, LongResponsesAreCutToWhatAPongCanCarry) {
    LoopbackPeer server;
    LoopbackPeer client;
    const std::string response(1000, 'x');
    server->SetOfflinePingResponse(response.data(), static_cast<unsigned int>(response.size()));
    char *stored = nullptr;
    unsigned int storedLength = 0;
    // The cut happens when the response is set: the stored length is already limited before any
    // ping arrives.
    server->GetOfflinePingResponse(&stored, &storedLength);
    EXPECT_EQ(storedLength, MAX_OFFLINE_DATA_LENGTH - 1);

    ASSERT_TRUE(client->Ping("127.0.0.1", server.Port(), false));
    Packet *pong = KelvorTest::WaitForPacketId(client.Get(), ID_UNCONNECTED_PONG);
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->length, 5 + MAX_OFFLINE_DATA_LENGTH - 1);
    client->DeallocatePacket(pong);

    // A null pointer clears the response even though the length passed with it is 5.
    server->SetOfflinePingResponse(nullptr, 5);
    server->GetOfflinePingResponse(&stored, &storedLength);
    EXPECT_EQ(storedLength, 0u);
}

// These pings fail at the call itself, so the test needs no server and waits for no packet.
TEST(UnconnectedPing, RefusedForBadTargets) {
    LoopbackPeer client;
    EXPECT_FALSE(client->Ping(nullptr, 1, false));
    EXPECT_FALSE(client->Ping("127.0.0.1", 1, false, 5)); // no socket with index 5
    // The .invalid domain is reserved and does not resolve, which makes this a name lookup
    // failure.
    EXPECT_FALSE(client->Ping("no-such-host.invalid", 1, false));
}

} // namespace
