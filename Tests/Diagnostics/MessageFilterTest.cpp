// The message filter between real peers on 127.0.0.1 (with RPC4 on both),
// on a TCP interface with the library's own TCP client, and on its own for
// what needs no network: which messages pass, the actions on the others in
// their order, bans that end, time limits across the 32-bit wrap of the
// millisecond clock, and callbacks that change the filter under it.
#include "BitStream.h"
#include "GetTime.h"
#include "KelString.h"
#include "MessageFilter.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "RPC4.h"
#include "RpcTestSupport.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

typedef std::vector<unsigned char> Bytes;

const int SET = 7;
const unsigned int WAIT_MS = 30000;
// The last message of a case, always allowed: once the server's application
// has it, the filter has judged everything sent before it.
const Bytes SENTINEL = {ID_ADVERTISE_SYSTEM, 0xEE};
// From the server back to the client, to learn that no close was queued.
const Bytes PROBE = {ID_USER_PACKET_ENUM, 0x50};

Bytes Timestamped(unsigned char id) {
    Bytes bytes(9, 0);
    bytes[0] = ID_TIMESTAMP;
    bytes.push_back(id);
    bytes.push_back(0x42);
    return bytes;
}

Bytes PacketBytes(const Packet *packet) { return Bytes(packet->data, packet->data + packet->length); }

// Equal, but for the time of a timestamped message, which the receiver rewrites.
bool SameMessage(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const bool time = a[0] == ID_TIMESTAMP && i >= 1 && i <= 8;
        if (!time && a[i] != b[i]) return false;
    }
    return true;
}

bool Contains(const std::vector<Bytes> &messages, const Bytes &message) {
    for (const Bytes &m : messages)
        if (SameMessage(m, message)) return true;
    return false;
}

// ---------------------------------------------------------------- what the callbacks and functions saw

struct Disallowed {
    unsigned char id;
    int setID;
    KelvorGUID guid;
    bool peerGiven;
    bool bannedAtCall;
    LinkState stateAtCall;
};

struct Timeout {
    AddressOrGUID system;
    int setID;
};

std::vector<Disallowed> &DisallowedSeen() {
    static std::vector<Disallowed> seen;
    return seen;
}

std::vector<Timeout> &TimeoutsSeen() {
    static std::vector<Timeout> seen;
    return seen;
}

std::vector<std::string> &CallsSeen() {
    static std::vector<std::string> seen;
    return seen;
}

void RecordDisallowed(KelPeerInterface *peer, AddressOrGUID system, int setID, void *, unsigned char id) {
    Disallowed seen{id, setID, system.guid, peer != nullptr, false, LINK_NONE};
    if (peer != nullptr) {
        seen.bannedAtCall = peer->IsBanned("127.0.0.1");
        seen.stateAtCall = peer->GetConnectionState(system);
    }
    DisallowedSeen().push_back(seen);
}

void RecordTimeout(KelPeerInterface *, AddressOrGUID system, int setID, void *) {
    TimeoutsSeen().push_back(Timeout{system, setID});
}

void CallAllowed(BitStream *, Packet *) { CallsSeen().push_back("call allowed"); }
void CallOther(BitStream *, Packet *) { CallsSeen().push_back("call other"); }
void SlotAllowed(BitStream *, Packet *) { CallsSeen().push_back("slot allowed"); }
void SlotOther(BitStream *, Packet *) { CallsSeen().push_back("slot other"); }
void Answer(BitStream *, BitStream *returnData, Packet *) { returnData->Write(static_cast<int32_t>(42)); }

void ClearRecords() {
    DisallowedSeen().clear();
    TimeoutsSeen().clear();
    CallsSeen().clear();
}

bool Called(const std::string &what) {
    for (const std::string &call : CallsSeen())
        if (call == what) return true;
    return false;
}

// ---------------------------------------------------------------- two connected peers

// A server with the filter attached ahead of RPC4, and a client with RPC4,
// connected. What each application receives is kept.
class FilteredPair {
  public:
    explicit FilteredPair(int automaticSet = -1) {
        filter.SetAutoAddNewConnectionsToFilter(automaticSet);
        server->AttachPlugin(&filter);
        server->AttachPlugin(&serverRpc);
        client->AttachPlugin(&clientRpc);
        serverRpc.RegisterFunction("allowed", CallAllowed);
        serverRpc.RegisterFunction("other", CallOther);
        serverRpc.RegisterSlot("allowed", SlotAllowed, 0);
        serverRpc.RegisterSlot("other", SlotOther, 0);
        clientRpc.RegisterBlockingFunction("answer", Answer);
        Connect();
    }
    ~FilteredPair() {
        server->DetachPlugin(&filter);
        server->DetachPlugin(&serverRpc);
        client->DetachPlugin(&clientRpc);
    }

    bool Connect() {
        connected = ConnectPeers(client.Get(), server.Get(), server.Port());
        clientGuid = client->GetMyGUID();
        clientAddress = server->GetSystemAddressFromGuid(clientGuid);
        return connected;
    }

    void Send(const Bytes &bytes) {
        client->Send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), PRIORITY_HIGH,
                     DELIVER_RELIABLE_ORDERED, 0, server.Address(), false);
    }

    // Receives on both sides until done() holds; false after WAIT_MS.
    bool Pump(const std::function<bool()> &done) {
        const TimeMS start = GetTimeMS();
        while (!done()) {
            if (ElapsedMS(GetTimeMS(), start) > WAIT_MS) return false;
            DrivePeers();
            Drain(server.Get(), &serverGot);
            Drain(client.Get(), &clientGot);
            Pause(1);
        }
        return true;
    }

    bool ServerGot(const Bytes &message) const { return Contains(serverGot, message); }
    bool ClientGot(const Bytes &message) const { return Contains(clientGot, message); }
    bool ClientDisconnected() const {
        return ClientGot(Bytes{ID_DISCONNECTION_NOTIFICATION}) || ClientGot(Bytes{ID_CONNECTION_LOST});
    }

    // The client still connected, with nothing queued that closes it: the
    // server's message behind any close it queued arrives.
    bool StillConnected() {
        server->Send(reinterpret_cast<const char *>(PROBE.data()), static_cast<int>(PROBE.size()), PRIORITY_HIGH,
                     DELIVER_RELIABLE_ORDERED, 0, clientGuid, false);
        return Pump([&] { return ClientGot(PROBE) || ClientDisconnected(); }) && !ClientDisconnected();
    }

    LoopbackPeer server, client;
    MessageFilter filter;
    RPC4 serverRpc, clientRpc;
    bool connected = false;
    KelvorGUID clientGuid;
    SystemAddress clientAddress;
    std::vector<Bytes> serverGot, clientGot;

  private:
    static void Drain(KelPeerInterface *peer, std::vector<Bytes> *got) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            got->push_back(PacketBytes(packet));
            peer->DeallocatePacket(packet);
        }
    }
};

// ---------------------------------------------------------------- the table over real peers

enum class Member { BY_GUID, BY_ADDRESS };
enum class Sent { BYTES, CALL, SIGNAL };

struct FilterCase {
    const char *name;
    std::function<void(MessageFilter &)> configure;
    Member member;
    Sent sent;
    Bytes bytes;           // for BYTES
    const char *procedure; // for CALL and SIGNAL
    bool delivered;
    int callbackId; // the identifier byte the callback gets; -1: no callback
    bool banned;
    bool closed;
};

void AllowUser(MessageFilter &f) { f.SetAllowMessageID(true, ID_USER_PACKET_ENUM, ID_USER_PACKET_ENUM, SET); }
void AllowAll(MessageFilter &f) { f.SetAllowMessageID(true, 0, 255, SET); }
void AllowCallAllowed(MessageFilter &f) { f.SetAllowRPC4(true, "allowed", SET); }
void Nothing(MessageFilter &) {}

TEST(MessageFilterPeers, WhatPassesAndWhatADisallowedMessageDoes) {
    const Bytes user{ID_USER_PACKET_ENUM, 1};
    const std::vector<FilterCase> cases = {
        {"fresh set: a user message", Nothing, Member::BY_GUID, Sent::BYTES, user, "", false, ID_USER_PACKET_ENUM,
         false, false},
        {"fresh set: a system notice always passes", Nothing, Member::BY_GUID, Sent::BYTES,
         {ID_REMOTE_NEW_INCOMING_CONNECTION, 0}, "", true, -1, false, false},
        {"allowed range", [](MessageFilter &f) { f.SetAllowMessageID(true, ID_USER_PACKET_ENUM, 255, SET); },
         Member::BY_GUID, Sent::BYTES, {200, 2}, "", true, -1, false, false},
        {"range allowed, then disallowed",
         [](MessageFilter &f) {
             f.SetAllowMessageID(true, 0, 255, SET);
             f.SetAllowMessageID(false, 200, 300, SET);
         },
         Member::BY_GUID, Sent::BYTES, {255, 2}, "", false, 255, false, false},
        {"timestamped, allowed identifier", AllowUser, Member::BY_GUID, Sent::BYTES, Timestamped(ID_USER_PACKET_ENUM),
         "", true, -1, false, false},
        {"timestamped, disallowed identifier: reported as ID_TIMESTAMP", AllowUser, Member::BY_GUID, Sent::BYTES,
         Timestamped(ID_USER_PACKET_ENUM + 1), "", false, ID_TIMESTAMP, false, false},
        {"timestamped, too short for an identifier", AllowAll, Member::BY_GUID, Sent::BYTES,
         {ID_TIMESTAMP, 1, 2, 3}, "", false, -1, false, false},
        {"call of an allowed name", AllowCallAllowed, Member::BY_GUID, Sent::CALL, {}, "allowed", true, -1, false,
         false},
        {"call of another name", AllowCallAllowed, Member::BY_GUID, Sent::CALL, {}, "other", false, ID_RPC_PLUGIN,
         false, false},
        {"signal of an allowed name", AllowCallAllowed, Member::BY_GUID, Sent::SIGNAL, {}, "allowed", true, -1, false,
         false},
        {"signal of another name", AllowCallAllowed, Member::BY_GUID, Sent::SIGNAL, {}, "other", false, ID_RPC_PLUGIN,
         false, false},
        {"the only name removed again: no call passes",
         [](MessageFilter &f) {
             f.SetAllowRPC4(true, "allowed", SET);
             f.SetAllowRPC4(false, "allowed", SET);
         },
         Member::BY_GUID, Sent::CALL, {}, "allowed", false, ID_RPC_PLUGIN, false, false},
        {"call whose name does not decode", AllowCallAllowed, Member::BY_GUID, Sent::BYTES,
         {ID_RPC_PLUGIN, RPC_SUB_CALL}, "", false, ID_RPC_PLUGIN, false, false},
        {"member by address: filtered", Nothing, Member::BY_ADDRESS, Sent::BYTES, user, "", false,
         ID_USER_PACKET_ENUM, false, false},
        {"member by address: allowed", AllowUser, Member::BY_ADDRESS, Sent::BYTES, user, "", true, -1, false, false},
        {"kick", [](MessageFilter &f) { f.SetActionOnDisallowedMessage(true, false, 0, SET); }, Member::BY_GUID,
         Sent::BYTES, user, "", false, ID_USER_PACKET_ENUM, false, true},
        {"ban", [](MessageFilter &f) { f.SetActionOnDisallowedMessage(false, true, 60000, SET); }, Member::BY_GUID,
         Sent::BYTES, user, "", false, ID_USER_PACKET_ENUM, true, false},
        {"kick and ban, after the callback", [](MessageFilter &f) { f.SetActionOnDisallowedMessage(true, true, 0, SET); },
         Member::BY_ADDRESS, Sent::BYTES, user, "", false, ID_USER_PACKET_ENUM, true, true},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        ClearRecords();
        FilteredPair pair;
        ASSERT_TRUE(pair.connected);
        pair.filter.SetDisallowedMessageCallback(SET, nullptr, RecordDisallowed);
        c.configure(pair.filter);
        pair.filter.SetSystemFilterSet(
            c.member == Member::BY_GUID ? AddressOrGUID(pair.clientGuid) : AddressOrGUID(pair.clientAddress), SET);
        ASSERT_EQ(pair.filter.GetSystemFilterSet(pair.clientGuid), SET);
        if (c.sent == Sent::BYTES) pair.Send(c.bytes);
        if (c.sent == Sent::CALL)
            pair.clientRpc.Call(c.procedure, nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, pair.server.Address(),
                                false);
        if (c.sent == Sent::SIGNAL)
            pair.clientRpc.Signal(c.procedure, nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                                  pair.server.Address(), false, false);
        pair.Send(SENTINEL);

        if (c.closed) {
            EXPECT_TRUE(pair.Pump([&] { return pair.ClientDisconnected(); }));
        } else {
            EXPECT_TRUE(pair.Pump([&] { return pair.ServerGot(SENTINEL); }));
            EXPECT_TRUE(pair.StillConnected());
        }
        const bool delivered = c.sent == Sent::BYTES  ? pair.ServerGot(c.bytes)
                               : c.sent == Sent::CALL ? Called(std::string("call ") + c.procedure)
                                                      : Called(std::string("slot ") + c.procedure);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(DisallowedSeen().size(), c.callbackId < 0 ? 0u : 1u);
        if (c.callbackId >= 0 && DisallowedSeen().size() == 1) {
            const Disallowed &seen = DisallowedSeen()[0];
            EXPECT_EQ(seen.id, c.callbackId);
            EXPECT_EQ(seen.setID, SET);
            EXPECT_EQ(seen.guid, pair.clientGuid);
            EXPECT_TRUE(seen.peerGiven);
            // The callback comes first: no ban yet, the connection still open.
            EXPECT_FALSE(seen.bannedAtCall);
            EXPECT_EQ(seen.stateAtCall, LINK_CONNECTED);
        }
        EXPECT_EQ(pair.server->IsBanned("127.0.0.1"), c.banned);
    }
}

// The answer to a blocking call the server made carries no procedure name:
// it passes wherever ID_RPC_PLUGIN is allowed, and the client is not kicked.
TEST(MessageFilterPeers, AnswerToTheServersBlockingCallPasses) {
    ClearRecords();
    FilteredPair pair;
    ASSERT_TRUE(pair.connected);
    pair.filter.SetAllowRPC4(true, "allowed", SET);
    pair.filter.SetActionOnDisallowedMessage(true, false, 0, SET);
    pair.filter.SetDisallowedMessageCallback(SET, nullptr, RecordDisallowed);
    pair.filter.SetSystemFilterSet(pair.clientGuid, SET);
    pair.serverRpc.SetBlockingTimeout(WAIT_MS);
    BitStream reply;
    {
        PeerLoop clientLoop(pair.client.Get());
        ASSERT_TRUE(pair.serverRpc.CallBlocking("answer", nullptr, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0,
                                                pair.clientGuid, &reply));
    }
    int32_t answer = 0;
    EXPECT_TRUE(reply.Read(answer));
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(DisallowedSeen().empty());
    EXPECT_EQ(pair.filter.GetSystemFilterSet(pair.clientGuid), SET);
}

// A kicked and banned system is refused while the ban lasts, and then no
// longer for being banned. (The server hears nothing from a banned address,
// the acknowledgement of its disconnection notice included, so the old
// connection stays until it times out: the test shortens that.)
TEST(MessageFilterPeers, BannedSenderIsRefusedUntilTheBanEnds) {
    const TimeMS BAN_MS = 1500;
    ClearRecords();
    FilteredPair pair;
    ASSERT_TRUE(pair.connected);
    pair.server->SetTimeoutTime(3000, UNASSIGNED_SYSTEM_ADDRESS);
    pair.filter.SetActionOnDisallowedMessage(true, true, BAN_MS, SET);
    pair.filter.SetSystemFilterSet(pair.clientGuid, SET);
    const TimeMS banned = GetTimeMS(); // the ban starts later than this
    pair.Send(Bytes{ID_USER_PACKET_ENUM});
    ASSERT_TRUE(pair.Pump([&] { return pair.ClientDisconnected(); }));

    // Connects again and again until accepted; each answer with its time.
    std::vector<std::pair<unsigned char, TimeMS>> answers;
    const bool firstAttemptWithinBan = ElapsedMS(GetTimeMS(), banned) < BAN_MS;
    while (answers.empty() || answers.back().first != ID_CONNECTION_REQUEST_ACCEPTED) {
        ASSERT_LT(answers.size(), 2000u);
        pair.clientGot.clear();
        ASSERT_EQ(pair.client->Connect("127.0.0.1", pair.server.Port(), nullptr, 0), CONNECT_STARTED);
        const auto answered = [&] {
            for (const Bytes &m : pair.clientGot)
                if (m.size() >= 1 && (m[0] == ID_CONNECTION_REQUEST_ACCEPTED || m[0] == ID_CONNECTION_BANNED ||
                                      m[0] == ID_ALREADY_CONNECTED || m[0] == ID_CONNECTION_ATTEMPT_FAILED)) {
                    answers.emplace_back(m[0], ElapsedMS(GetTimeMS(), banned));
                    return true;
                }
            return false;
        };
        ASSERT_TRUE(pair.Pump(answered));
        if (answers.back().first != ID_CONNECTION_REQUEST_ACCEPTED) Pause(20);
    }
    bool refused = false, lifted = false;
    for (const auto &answer : answers) {
        if (answer.first == ID_CONNECTION_BANNED) {
            refused = true;
            EXPECT_FALSE(lifted) << "banned again at " << answer.second << " ms";
        } else {
            // Never anything but a refusal for the ban before its time is over.
            EXPECT_GE(answer.second, BAN_MS) << static_cast<int>(answer.first);
            lifted = true;
        }
    }
    EXPECT_TRUE(refused || !firstAttemptWithinBan);
}

// Disconnecting ends filtering; the automatic set puts a system back.
TEST(MessageFilterPeers, ReconnectedSystemIsFilteredOnlyThroughTheAutomaticSet) {
    FilteredPair pair;
    ASSERT_TRUE(pair.connected);
    pair.filter.SetSystemFilterSet(pair.clientGuid, SET);
    // Both sides' applications have seen the end of the connection.
    const auto disconnect = [&] {
        pair.clientGot.clear();
        pair.serverGot.clear();
        pair.client->CloseConnection(pair.server.Address(), true);
        return pair.Pump([&] { return pair.ClientDisconnected() && pair.ServerGot(Bytes{ID_DISCONNECTION_NOTIFICATION}); });
    };
    ASSERT_TRUE(disconnect());
    EXPECT_EQ(pair.filter.GetSystemCount(-1), 0u);
    EXPECT_EQ(pair.filter.GetFilterSetCount(), 1u); // the set stays
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(pair.filter.GetSystemFilterSet(pair.clientGuid), -1);

    pair.filter.SetAutoAddNewConnectionsToFilter(SET + 1);
    ASSERT_TRUE(disconnect());
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(pair.filter.GetSystemFilterSet(pair.clientGuid), SET + 1);
    EXPECT_EQ(pair.filter.GetSystemFilterSet(pair.clientAddress), SET + 1);
}

// Times are 64-bit: entering a set just before a multiple of 2^32 ms and
// being examined after it counts the real time spent; examinations come
// every two seconds; entering again restarts the time.
TEST(MessageFilterPeers, TimeLimitAcrossThe32BitWrapAndReentry) {
    ClearRecords();
    FilteredPair pair;
    ASSERT_TRUE(pair.connected);
    pair.filter.SetFilterMaxTime(5000, true, 0, SET);
    pair.filter.SetTimeoutCallback(SET, nullptr, RecordTimeout);
    // Past the clock's real value (which the peer's own updates use), and past 2^32.
    const Time wrap = (std::max<Time>(2, (GetTime() >> 32) + 2)) << 32;
    const Time t0 = wrap - 2500;
    pair.filter.SetSystemFilterSet(pair.clientGuid, SET, t0);

    pair.filter.UpdateAt(t0 + 1500);
    pair.filter.UpdateAt(t0 + 4999); // after the wrap, 1 ms short of the limit
    EXPECT_TRUE(TimeoutsSeen().empty());
    pair.filter.UpdateAt(t0 + 5500); // over the limit, but no examination is due yet
    EXPECT_TRUE(TimeoutsSeen().empty());
    EXPECT_EQ(pair.filter.GetSystemFilterSet(pair.clientGuid), SET);

    pair.filter.SetSystemFilterSet(pair.clientGuid, SET, t0 + 5500); // again: the time restarts
    pair.filter.UpdateAt(t0 + 7000);
    EXPECT_TRUE(TimeoutsSeen().empty());
    pair.filter.UpdateAt(t0 + 10600); // 5100 ms in the set
    ASSERT_EQ(TimeoutsSeen().size(), 1u);
    EXPECT_EQ(TimeoutsSeen()[0].setID, SET);
    EXPECT_EQ(TimeoutsSeen()[0].system.guid, pair.clientGuid);
    EXPECT_EQ(pair.filter.GetSystemFilterSet(pair.clientGuid), -1);
    EXPECT_TRUE(pair.server->IsBanned("127.0.0.1"));
    EXPECT_TRUE(pair.Pump([&] { return pair.ClientDisconnected(); }));
}

// ---------------------------------------------------------------- a TCP interface

TEST(MessageFilterTcp, DisallowedBytesCloseTheConnectionWithoutABan) {
    ClearRecords();
    Started<> server(4), client;
    ASSERT_TRUE(server.Ok() && client.Ok());
    MessageFilter filter;
    server->AttachPlugin(&filter);
    filter.SetAllowMessageID(true, 200, 200, SET);
    filter.SetActionOnDisallowedMessage(true, true, 0, SET);
    filter.SetDisallowedMessageCallback(SET, nullptr, RecordDisallowed);
    filter.SetAutoAddNewConnectionsToFilter(SET);

    ASSERT_NE(client->Connect("127.0.0.1", server.Port(), true), UNASSIGNED_SYSTEM_ADDRESS);
    const SystemAddress clientAtServer = WaitForNewIncoming(server.Get());
    ASSERT_NE(clientAtServer, UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(filter.GetSystemFilterSet(clientAtServer), SET);

    const char allowed[] = "\xC8ok";
    ASSERT_TRUE(client->Send(allowed, 3, UNASSIGNED_SYSTEM_ADDRESS, true));
    std::string got;
    ASSERT_TRUE(ReceiveBytes(server.Get(), 3, &got));
    EXPECT_EQ(got, std::string(allowed, 3));

    const char disallowed[] = "\x86";
    ASSERT_TRUE(client->Send(disallowed, 1, UNASSIGNED_SYSTEM_ADDRESS, true));
    EXPECT_TRUE(WaitUntil([&] {
        if (Packet *packet = server->Receive()) server->DeallocatePacket(packet);
        return !DisallowedSeen().empty();
    }));
    ASSERT_EQ(DisallowedSeen().size(), 1u);
    EXPECT_EQ(DisallowedSeen()[0].id, 0x86);
    EXPECT_FALSE(DisallowedSeen()[0].peerGiven);
    EXPECT_NE(WaitForLost(client.Get()), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(filter.GetSystemCount(-1), 0u);
    server->DetachPlugin(&filter);
}

// ---------------------------------------------------------------- without a network

Packet MakePacket(Bytes &bytes, const SystemAddress &from) {
    Packet packet = Packet();
    packet.systemAddress = from;
    packet.guid = UNASSIGNED_KELVOR_GUID;
    packet.data = bytes.data();
    packet.length = static_cast<uint32_t>(bytes.size());
    packet.bitSize = packet.length * 8;
    return packet;
}

ReceiveVerdict Offer(MessageFilter &filter, Bytes bytes, const SystemAddress &from) {
    Packet packet = MakePacket(bytes, from);
    return filter.OnReceive(&packet);
}

const SystemAddress FIRST("10.0.0.1", 1000), SECOND("10.0.0.2", 2000);

TEST(MessageFilterAlone, FreshSetPassesOnlyTheConnectionNotices) {
    MessageFilter filter;
    filter.SetSystemFilterSet(FIRST, SET);
    for (int id = 0; id < 256; ++id) {
        const bool notice = id >= ID_CONNECTION_REQUEST_ACCEPTED && id <= ID_REMOTE_NEW_INCOMING_CONNECTION &&
                            id != ID_INCOMPATIBLE_PROTOCOL_VERSION && id != ID_TIMESTAMP;
        Bytes message(12, 0);
        message[0] = static_cast<unsigned char>(id);
        EXPECT_EQ(Offer(filter, message, FIRST), notice ? VERDICT_PASS_ON : VERDICT_CONSUME) << id;
        EXPECT_EQ(Offer(filter, message, SECOND), VERDICT_PASS_ON) << id; // not filtered
    }
    EXPECT_EQ(Offer(filter, Bytes{}, FIRST), VERDICT_CONSUME);
    EXPECT_EQ(Offer(filter, Bytes{}, SECOND), VERDICT_PASS_ON);
    filter.SetAllowMessageID(true, -5, 300, SET); // taken within 0..255
    EXPECT_EQ(Offer(filter, Bytes{0}, FIRST), VERDICT_PASS_ON);
    EXPECT_EQ(Offer(filter, Bytes{255}, FIRST), VERDICT_PASS_ON);
    // Too short to carry an identifier after its time: dropped, but only
    // from a filtered system (on a TCP interface 27 may just be an escape).
    EXPECT_EQ(Offer(filter, Bytes{ID_TIMESTAMP, 1, 2}, FIRST), VERDICT_CONSUME);
    EXPECT_EQ(Offer(filter, Bytes{ID_TIMESTAMP, 1, 2}, SECOND), VERDICT_PASS_ON);
}

TEST(MessageFilterAlone, SetsAndSystemsAreCounted) {
    MessageFilter filter;
    filter.SetSystemFilterSet(FIRST, 3);
    filter.SetSystemFilterSet(SECOND, 3);
    filter.SetSystemFilterSet(SystemAddress("10.0.0.3", 3), 1);
    filter.SetAllowMessageID(true, 1, 1, 9);
    EXPECT_EQ(filter.GetSystemCount(-1), 3u);
    EXPECT_EQ(filter.GetSystemCount(3), 2u);
    EXPECT_EQ(filter.GetSystemCount(9), 0u);
    ASSERT_EQ(filter.GetFilterSetCount(), 3u);
    EXPECT_EQ(filter.GetFilterSetIDByIndex(0), 1);
    EXPECT_EQ(filter.GetFilterSetIDByIndex(1), 3);
    EXPECT_EQ(filter.GetFilterSetIDByIndex(2), 9);
    EXPECT_EQ(filter.GetFilterSetIDByIndex(3), -1);

    filter.DeleteFilterSet(3);
    EXPECT_EQ(filter.GetSystemFilterSet(FIRST), -1);
    EXPECT_EQ(filter.GetSystemFilterSet(SECOND), -1);
    EXPECT_EQ(filter.GetSystemCount(-1), 1u);
    EXPECT_EQ(filter.GetFilterSetCount(), 2u);
    filter.SetSystemFilterSet(SystemAddress("10.0.0.3", 3), -1);
    EXPECT_EQ(filter.GetSystemCount(-1), 0u);
    filter.Clear();
    EXPECT_EQ(filter.GetFilterSetCount(), 0u);
}

MessageFilter *CallbackFilter = nullptr;

void DeleteOwnSet(KelPeerInterface *, AddressOrGUID, int setID, void *, unsigned char) {
    CallbackFilter->DeleteFilterSet(setID);
}
void MoveToNextSet(KelPeerInterface *, AddressOrGUID system, int setID, void *, unsigned char) {
    CallbackFilter->SetSystemFilterSet(system, setID + 1);
}
void DeleteOwnSetOnTimeout(KelPeerInterface *, AddressOrGUID system, int setID, void *) {
    TimeoutsSeen().push_back(Timeout{system, setID});
    CallbackFilter->DeleteFilterSet(setID);
}
void MoveToNextSetOnTimeout(KelPeerInterface *, AddressOrGUID system, int setID, void *) {
    TimeoutsSeen().push_back(Timeout{system, setID});
    CallbackFilter->SetSystemFilterSet(system, setID + 1);
}

// What the actions need is copied before a callback runs; expired systems
// are all found before the first is acted on. (ASan reads the freed sets.)
TEST(MessageFilterAlone, CallbacksMayDeleteTheirSetOrMoveTheSystem) {
    ClearRecords();
    MessageFilter filter;
    CallbackFilter = &filter;

    filter.SetActionOnDisallowedMessage(true, true, 0, SET);
    filter.SetDisallowedMessageCallback(SET, nullptr, DeleteOwnSet);
    filter.SetSystemFilterSet(FIRST, SET);
    EXPECT_EQ(Offer(filter, Bytes{ID_USER_PACKET_ENUM}, FIRST), VERDICT_CONSUME);
    EXPECT_EQ(filter.GetFilterSetCount(), 0u);
    EXPECT_EQ(filter.GetSystemFilterSet(FIRST), -1);

    filter.SetActionOnDisallowedMessage(true, true, 0, SET);
    filter.SetDisallowedMessageCallback(SET, nullptr, MoveToNextSet);
    filter.SetAllowMessageID(true, ID_USER_PACKET_ENUM, ID_USER_PACKET_ENUM, SET + 1);
    filter.SetSystemFilterSet(FIRST, SET);
    EXPECT_EQ(Offer(filter, Bytes{ID_USER_PACKET_ENUM}, FIRST), VERDICT_CONSUME);
    EXPECT_EQ(filter.GetSystemFilterSet(FIRST), SET + 1);
    EXPECT_EQ(Offer(filter, Bytes{ID_USER_PACKET_ENUM}, FIRST), VERDICT_PASS_ON);
    filter.Clear();

    // Two systems run out together; the first callback deletes their set.
    const Time start = GetTime() + 100000;
    filter.SetFilterMaxTime(1000, true, 0, SET);
    filter.SetTimeoutCallback(SET, nullptr, DeleteOwnSetOnTimeout);
    filter.SetSystemFilterSet(FIRST, SET, start);
    filter.SetSystemFilterSet(SECOND, SET, start);
    filter.UpdateAt(start + 5000);
    EXPECT_EQ(TimeoutsSeen().size(), 1u);
    EXPECT_EQ(filter.GetSystemCount(-1), 0u);
    filter.Clear();

    // The callback moves it on: it stays filtered, in the other set.
    TimeoutsSeen().clear();
    filter.SetFilterMaxTime(1000, false, 0, SET);
    filter.SetTimeoutCallback(SET, nullptr, MoveToNextSetOnTimeout);
    filter.SetSystemFilterSet(FIRST, SET, start);
    filter.UpdateAt(start + 10000);
    EXPECT_EQ(TimeoutsSeen().size(), 1u);
    EXPECT_EQ(filter.GetSystemFilterSet(FIRST), SET + 1);
    CallbackFilter = nullptr;
}

} // namespace
