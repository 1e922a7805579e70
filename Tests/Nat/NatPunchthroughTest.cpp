// NAT punchthrough over loopback. The facilitator is driven by plain peers
// that speak its protocol by hand; the client by a plain peer in the
// facilitator's place and by raw sockets on other loopback addresses in the
// remote's. Both plugins run on a test clock where time matters, and what
// they send is read off the wire as the peer sends it.
#include "NatHub.h"
#include "NatTestWire.h"

#include "NatPunchthroughClient.h"
#include "NatPunchthroughServer.h"

#include "BitStream.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace NatTest;
using KelvorTest::LoopbackPeer;
using KelvorTest::PeerMode;
using KelvorTest::RawUdpSocket;

namespace {

// ================================================================ the facilitator

class TestFacilitator : public NatPunchthroughServer {
  public:
    explicit TestFacilitator(const TestClock &testClock) : clock(testClock) {}
    void SetPing(const SystemAddress &address, int ping) { pings[address] = ping; }

  protected:
    Time CurrentTime() const override { return clock.Now(); }
    int AveragePing(const SystemAddress &address) override {
        const auto found = pings.find(address);
        return found != pings.end() ? found->second : NatPunchthroughServer::AveragePing(address);
    }

  private:
    const TestClock &clock;
    std::map<SystemAddress, int> pings;
};

// A facilitator with two sockets and plain peers as its users.
class NatFacilitator : public ::testing::Test {
  protected:
    struct User {
        std::unique_ptr<LoopbackPeer> peer;
        KelPeerInterface *operator->() const { return peer->Get(); }
        KelPeerInterface *Get() const { return peer->Get(); }
        KelvorGUID Guid() const { return peer->Get()->GetMyGUID(); }
        SystemAddress Address() const { return peer->Address(); }
    };

    NatFacilitator() : server(16, 16, PeerMode::FROM_ENVIRONMENT, 2), plugin(clock) {
        server->AttachPlugin(&recorder);
        server->AttachPlugin(&plugin);
        hub.Watch(server.Get());
    }
    ~NatFacilitator() override {
        server->DetachPlugin(&plugin);
        server->DetachPlugin(&recorder);
    }

    User &AddUser() {
        users.push_back(std::unique_ptr<User>(new User{std::unique_ptr<LoopbackPeer>(new LoopbackPeer())}));
        User &user = *users.back();
        EXPECT_TRUE(KelvorTest::ConnectPeers(user.Get(), server.Get(), server.Port()));
        hub.Watch(user.Get());
        return user;
    }

    void Send(const User &from, const Bytes &message) { SendReliable(from.Get(), server.Address(), message); }

    void Request(const User &from, const KelvorGUID &target) {
        Bytes request{ID_NAT_PUNCHTHROUGH_REQUEST};
        AppendGuid(request, target);
        Send(from, request);
    }

    void ReportPort(const User &from, uint16_t sessionId, uint16_t port) {
        Bytes report{ID_NAT_GET_MOST_RECENT_PORT};
        AppendU16(report, sessionId);
        AppendU16(report, port);
        Send(from, report);
    }

    // The session of the port query the user receives next.
    uint16_t AwaitQuery(const User &user) {
        Received query;
        EXPECT_TRUE(hub.Await(user.Get(), ID_NAT_GET_MOST_RECENT_PORT, &query));
        return query.data.size() >= 3 ? ReadU16(&query.data[1]) : 0xFFFF;
    }

    // The facilitator answers in order on one channel: what it sent the user
    // before answering this request has arrived when the answer does.
    std::vector<unsigned char> MessagesSoFar(const User &user) {
        Send(user, Bytes{ID_NAT_REQUEST_BOUND_ADDRESSES});
        std::vector<unsigned char> before;
        EXPECT_TRUE(hub.Await(user.Get(), ID_NAT_RESPOND_BOUND_ADDRESSES, nullptr, &before));
        return before;
    }

    // A notice naming a GUID (and a session): the identifier's message.
    static Bytes Notice(unsigned char id, const KelvorGUID &guid, int sessionId = -1) {
        Bytes notice{id};
        AppendGuid(notice, guid);
        if (sessionId >= 0) AppendU16(notice, static_cast<uint16_t>(sessionId));
        return notice;
    }

    TestClock clock;
    LoopbackPeer server;
    WireRecorder recorder;
    TestFacilitator plugin;
    Hub hub;
    std::vector<std::unique_ptr<User>> users;
};

TEST_F(NatFacilitator, RefusesRequestsThatCannotStart) {
    const KelvorGUID nobody(12345);
    struct Case {
        const char *what;
        int firstTarget;  // index of the user asked for first, or -1 for none
        int secondFrom, secondTarget; // -2: an unknown GUID
        unsigned char refusal;
    };
    const Case cases[] = {
        {"an unknown target", -1, 0, -2, ID_NAT_TARGET_NOT_CONNECTED},
        {"the requester itself", -1, 0, 0, ID_NAT_TARGET_NOT_CONNECTED},
        {"the same pair again", 1, 0, 1, ID_NAT_ALREADY_IN_PROGRESS},
        {"the pair the other way", 1, 1, 0, ID_NAT_ALREADY_IN_PROGRESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        User *pair[2] = {&AddUser(), &AddUser()};
        if (c.firstTarget >= 0) {
            Request(*pair[0], pair[c.firstTarget]->Guid());
            AwaitQuery(*pair[0]);
            AwaitQuery(*pair[1]);
        }
        const KelvorGUID target = c.secondTarget == -2 ? nobody : pair[c.secondTarget]->Guid();
        Request(*pair[c.secondFrom], target);
        Received refusal;
        ASSERT_TRUE(hub.Await(pair[c.secondFrom]->Get(), c.refusal, &refusal));
        EXPECT_EQ(refusal.data, Notice(c.refusal, target));
        // The attempt already running is left as it was: no second query.
        for (User *user : pair) EXPECT_FALSE(Contains(MessagesSoFar(*user), ID_NAT_GET_MOST_RECENT_PORT));
    }
}

TEST_F(NatFacilitator, AUserTakesPartInOneAttemptAtATime) {
    User &a = AddUser(), &b = AddUser(), &c = AddUser();
    Request(a, b.Guid());
    Request(a, c.Guid());
    const uint16_t first = AwaitQuery(a);
    EXPECT_EQ(AwaitQuery(b), first);
    EXPECT_FALSE(Contains(MessagesSoFar(c), ID_NAT_GET_MOST_RECENT_PORT));

    // One report stores the port and waits for the other side.
    ReportPort(a, first, a.Address().GetPort());
    EXPECT_FALSE(Contains(MessagesSoFar(a), ID_NAT_CONNECT_AT_TIME));
    ReportPort(b, first, b.Address().GetPort());
    EXPECT_TRUE(hub.Await(a.Get(), ID_NAT_CONNECT_AT_TIME));
    EXPECT_TRUE(hub.Await(b.Get(), ID_NAT_CONNECT_AT_TIME));

    // a is busy until it says it is ready; then its next attempt starts.
    EXPECT_FALSE(Contains(MessagesSoFar(c), ID_NAT_GET_MOST_RECENT_PORT));
    Send(a, Bytes{ID_NAT_CLIENT_READY});
    const uint16_t second = AwaitQuery(c);
    EXPECT_EQ(second, static_cast<uint16_t>(first + 1));
    EXPECT_EQ(AwaitQuery(a), second);
}

// Both sides start after four times the larger ping, at least 100 ms on, or
// 1.5 s on when a ping is unknown. The notice tells each side the other's
// address at its reported port, its internal addresses and GUID, and whether
// it is the side that asked.
TEST_F(NatFacilitator, ConnectAtTimeCarriesTheStartAndTheOtherSide) {
    struct Case {
        int senderPing, recipientPing;
        Time delay;
    };
    const Case cases[] = {{20, 20, 100}, {30, 10, 120}, {-1, 5, 1500}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay);
        User &sender = AddUser(), &recipient = AddUser();
        const uint16_t senderPort = static_cast<uint16_t>(sender.Address().GetPort() + 5);
        const uint16_t recipientPort = static_cast<uint16_t>(recipient.Address().GetPort() + 7);
        SystemAddress senderTarget = sender.Address(), recipientTarget = recipient.Address();
        senderTarget.SetPortHostOrder(senderPort);
        recipientTarget.SetPortHostOrder(recipientPort);
        plugin.SetPing(sender.Address(), c.senderPing);
        plugin.SetPing(recipientTarget, c.recipientPing);

        Request(sender, recipient.Guid());
        const uint16_t session = AwaitQuery(sender);
        AwaitQuery(recipient);
        ReportPort(sender, session, senderPort);
        ReportPort(recipient, session, recipientPort);
        const Time start = clock.Now() + c.delay;
        ASSERT_TRUE(hub.Await(sender.Get(), ID_NAT_CONNECT_AT_TIME));
        ASSERT_TRUE(hub.Await(recipient.Get(), ID_NAT_CONNECT_AT_TIME));

        const auto expected = [&](const User &other, const SystemAddress &target, bool isRequester) {
            Bytes message{ID_TIMESTAMP};
            AppendU64(message, start);
            message.push_back(ID_NAT_CONNECT_AT_TIME);
            AppendU16(message, session);
            AppendAddress(message, target);
            for (int i = 0; i < 10; ++i) AppendAddress(message, other->GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, i));
            AppendGuid(message, other.Guid());
            message.push_back(isRequester ? 0x80 : 0x00);
            return message;
        };
        std::map<SystemAddress, Bytes> sent;
        for (const WireRecorder::Sent &message : recorder.Messages())
            if (message.bytes.size() > 9 && message.bytes[9] == ID_NAT_CONNECT_AT_TIME) sent[message.to] = message.bytes;
        const auto hex = [](const Bytes &bytes) { return KelvorTest::Hex(bytes.data(), bytes.size()); };
        EXPECT_EQ(hex(sent[sender.Address()]), hex(expected(recipient, recipientTarget, true)));
        EXPECT_EQ(hex(sent[recipient.Address()]), hex(expected(sender, senderTarget, false)));
    }
}

TEST_F(NatFacilitator, ASideThatNeverReportsTimesOutAfterTenSeconds) {
    User &a = AddUser(), &b = AddUser(), &c = AddUser();
    Request(a, b.Guid());
    const uint16_t session = AwaitQuery(a);
    AwaitQuery(b);
    Request(b, c.Guid()); // waits for b
    ReportPort(a, session, a.Address().GetPort());
    MessagesSoFar(a);

    clock.Advance(NatPunchthroughServer::ATTEMPT_TIMEOUT_MS);
    EXPECT_FALSE(Contains(MessagesSoFar(a), ID_NAT_TARGET_UNRESPONSIVE));
    clock.Advance(NatPunchthroughServer::TIMEOUT_SCAN_INTERVAL_MS + 1);
    Received notice;
    ASSERT_TRUE(hub.Await(a.Get(), ID_NAT_TARGET_UNRESPONSIVE, &notice));
    EXPECT_EQ(notice.data, Notice(ID_NAT_TARGET_UNRESPONSIVE, b.Guid(), session));
    ASSERT_TRUE(hub.Await(b.Get(), ID_NAT_TARGET_UNRESPONSIVE, &notice));
    EXPECT_EQ(notice.data, Notice(ID_NAT_TARGET_UNRESPONSIVE, a.Guid(), session));
    // Both are free again: b's queued attempt starts.
    EXPECT_EQ(AwaitQuery(c), static_cast<uint16_t>(session + 1));
}

// A user that leaves ends its attempts; the other side of each hears of it,
// and is free for its next attempt if the one that ended had started.
TEST_F(NatFacilitator, ALostUserEndsItsAttempts) {
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "the lost user's attempt had started" : "the lost user's attempt was queued");
        User &a = AddUser(), &b = AddUser(), &c = AddUser();
        Request(a, b.Guid());
        const uint16_t running = AwaitQuery(a);
        AwaitQuery(b);
        if (started) Request(a, c.Guid());
        else Request(c, a.Guid());
        const uint16_t queued = static_cast<uint16_t>(running + 1);
        User &lost = started ? b : c;
        MessagesSoFar(a);
        lost->CloseConnection(server.Address(), true);

        Received notice;
        ASSERT_TRUE(hub.Await(a.Get(), ID_NAT_CONNECTION_TO_TARGET_LOST, &notice));
        EXPECT_EQ(notice.data, Notice(ID_NAT_CONNECTION_TO_TARGET_LOST, lost.Guid(), started ? running : queued));
        if (started) {
            EXPECT_EQ(AwaitQuery(a), queued);
            EXPECT_EQ(AwaitQuery(c), queued);
        } else {
            // a is still busy with b: no query, and that attempt goes on.
            EXPECT_FALSE(Contains(MessagesSoFar(a), ID_NAT_GET_MOST_RECENT_PORT));
            ReportPort(a, running, a.Address().GetPort());
            ReportPort(b, running, b.Address().GetPort());
            EXPECT_TRUE(hub.Await(a.Get(), ID_NAT_CONNECT_AT_TIME));
        }
    }
}

TEST_F(NatFacilitator, ReportsItsSocketsAndAnswersStrideProbesFromTheSocketProbed) {
    User &user = AddUser();
    Send(user, Bytes{ID_NAT_REQUEST_BOUND_ADDRESSES});
    Received reply;
    ASSERT_TRUE(hub.Await(user.Get(), ID_NAT_RESPOND_BOUND_ADDRESSES, &reply));
    const SystemAddress second = server->GetMyBoundAddress(1);
    Bytes expected{ID_NAT_RESPOND_BOUND_ADDRESSES, 2};
    AppendAddress(expected, server.Address());
    AppendAddress(expected, second);
    EXPECT_EQ(reply.data, expected);

    {
        LoopbackPeer single;
        NatPunchthroughServer singlePlugin;
        single->AttachPlugin(&singlePlugin);
        hub.Watch(single.Get());
        ASSERT_TRUE(KelvorTest::ConnectPeers(user.Get(), single.Get(), single.Port()));
        SendReliable(user.Get(), single.Address(), Bytes{ID_NAT_REQUEST_BOUND_ADDRESSES});
        ASSERT_TRUE(hub.Await(user.Get(), ID_NAT_RESPOND_BOUND_ADDRESSES, &reply));
        EXPECT_EQ(reply.data.size(), 2u + 7u);
        EXPECT_EQ(reply.data[1], 1);
        single->DetachPlugin(&singlePlugin);
        hub.Forget(single.Get());
    }

    // A probe in the user's name from its IP: the reply echoes the port it
    // carries and gives the source port the second socket saw, from that socket.
    const auto probe = [](const KelvorGUID &guid, uint16_t port) {
        Bytes payload{ID_NAT_STRIDE_PROBE};
        AppendU16(payload, port);
        return OutOfBand(guid, payload);
    };
    RawUdpSocket fromUser, elsewhere("127.0.0.2");
    Bytes truncated = probe(user.Guid(), 0x1111);
    truncated.pop_back();
    // None of these is answered: cut short, in the name of no user, from
    // another IP than the user's.
    ASSERT_TRUE(fromUser.SendTo(truncated, second.GetPort()));
    ASSERT_TRUE(fromUser.SendTo(probe(KelvorGUID(777), 0x2222), second.GetPort()));
    if (KelvorTest::LoopbackAliasesWork()) {
        ASSERT_TRUE(elsewhere.SendTo(probe(user.Guid(), 0x3333), second.GetPort()));
    }
    ASSERT_TRUE(fromUser.SendTo(probe(user.Guid(), 0x4444), second.GetPort()));
    Bytes answer;
    unsigned short answeredFrom = 0;
    const TimeMS start = GetTimeMS();
    while (answer.empty() && ElapsedMS(GetTimeMS(), start) < 10000) {
        hub.Pump();
        answer = fromUser.Receive(1, &answeredFrom);
    }
    Bytes expectedAnswer{ID_NAT_STRIDE_PROBE_REPLY};
    AppendU16(expectedAnswer, 0x4444);
    AppendU16(expectedAnswer, fromUser.Port());
    EXPECT_EQ(OutOfBandPayload(answer), expectedAnswer);
    EXPECT_EQ(answeredFrom, second.GetPort());
    // The probes before it were handled before it, and left nothing.
    EXPECT_TRUE(elsewhere.Receive(0).empty());
    EXPECT_TRUE(fromUser.Receive(0).empty());
}

TEST_F(NatFacilitator, TruncatedAndForeignMessagesChangeNothing) {
    User &a = AddUser(), &b = AddUser();
    Send(a, Bytes{ID_NAT_PUNCHTHROUGH_REQUEST, 1, 2, 3});         // GUID cut short
    Send(a, Bytes{ID_NAT_GET_MOST_RECENT_PORT, 0, 0, 9});         // port cut short
    ReportPort(a, 0, 4000);                                        // no attempt runs
    Send(a, Bytes{ID_NAT_CLIENT_READY});                           // ready already
    EXPECT_FALSE(AnyNatMessage(MessagesSoFar(a)));
    EXPECT_FALSE(AnyNatMessage(MessagesSoFar(b)));
    // The facilitator still works: session numbers went on from 0.
    Request(a, b.Guid());
    EXPECT_EQ(AwaitQuery(b), 0);
}

// ================================================================ the client

class TestClient : public NatPunchthroughClient {
  public:
    explicit TestClient(const TestClock &testClock) : clock(testClock) {}

  protected:
    Time CurrentTime() const override { return clock.Now(); }

  private:
    const TestClock &clock;
};

// The facilitator stands on an address of its own where the platform allows.
const char *FacilitatorHost() { return KelvorTest::LoopbackAliasesWork() ? "127.0.0.5" : "127.0.0.1"; }

Bytes UniPunch(const KelvorGUID &from, uint16_t sessionId) {
    Bytes payload{ID_NAT_ESTABLISH_UNIDIRECTIONAL};
    AppendU16(payload, sessionId);
    return OutOfBand(from, payload);
}

Bytes BiPunch(const KelvorGUID &from, uint16_t sessionId, uint16_t addressedPort) {
    Bytes payload{ID_NAT_ESTABLISH_BIDIRECTIONAL};
    AppendU16(payload, sessionId);
    AppendU16(payload, addressedPort);
    return OutOfBand(from, payload);
}

// A client under test, connected to a plain peer on 127.0.0.5 (two
// sockets) in the facilitator's place. Steps that need a stranger on another
// IP run only where loopback aliases are other hosts.
class NatClient : public ::testing::Test {
  protected:
    NatClient()
        : facilitator(8, 8, PeerMode::FROM_ENVIRONMENT, 2, FacilitatorHost()), plugin(clock), recorder(&clock) {
        client->AttachPlugin(&recorder);
        client->AttachPlugin(&plugin);
        EXPECT_TRUE(KelvorTest::ConnectPeers(client.Get(), facilitator.Get(), facilitator.Port(), nullptr, 0,
                                             FacilitatorHost()));
        hub.Watch(client.Get());
        hub.Watch(facilitator.Get());
    }
    ~NatClient() override {
        client->DetachPlugin(&plugin);
        client->DetachPlugin(&recorder);
    }

    void FromFacilitator(const Bytes &message) { SendReliable(facilitator.Get(), client.Address(), message); }

    // The facilitator's port query; returns the port the client predicts.
    uint16_t QueryPort(uint16_t sessionId) {
        Bytes query{ID_NAT_GET_MOST_RECENT_PORT};
        AppendU16(query, sessionId);
        FromFacilitator(query);
        Received reply;
        EXPECT_TRUE(hub.Await(facilitator.Get(), ID_NAT_GET_MOST_RECENT_PORT, &reply));
        EXPECT_EQ(reply.data.size(), 5u);
        if (reply.data.size() < 5) return 0;
        EXPECT_EQ(ReadU16(&reply.data[1]), sessionId);
        return ReadU16(&reply.data[3]);
    }

    static Bytes ConnectAtTime(uint16_t sessionId, Time start, const SystemAddress &remote,
                               const std::vector<SystemAddress> &internals, const KelvorGUID &remoteGuid,
                               bool isRequester) {
        Bytes message{ID_TIMESTAMP};
        AppendU64(message, start);
        message.push_back(ID_NAT_CONNECT_AT_TIME);
        AppendU16(message, sessionId);
        AppendAddress(message, remote);
        for (size_t i = 0; i < 10; ++i)
            AppendAddress(message, i < internals.size() ? internals[i] : UNASSIGNED_SYSTEM_ADDRESS);
        AppendGuid(message, remoteGuid);
        message.push_back(isRequester ? 0x80 : 0x00);
        return message;
    }

    // Has the client handle everything the sender sent it so far.
    void Settle(KelPeerInterface *sender) {
        static unsigned char marker = 0;
        const Bytes note{ID_USER_PACKET_ENUM, ++marker};
        SendReliable(sender, client.Address(), note);
        ASSERT_TRUE(hub.AwaitIf(client.Get(), [&](const Received &r) { return r.data == note; }));
    }
    // The same for datagrams from a raw socket: an out-of-band message of no
    // family, which reaches the application after the ones before it.
    std::vector<unsigned char> SettleRaw(RawUdpSocket &from) {
        static unsigned char marker = 0;
        const Bytes payload{99, ++marker};
        EXPECT_TRUE(from.SendTo(OutOfBand(KelvorGUID(1), payload), client.Port()));
        std::vector<unsigned char> before;
        EXPECT_TRUE(hub.AwaitIf(
            client.Get(),
            [&](const Received &r) {
                return r.id == ID_OUT_OF_BAND_INTERNAL && r.data.size() == 3 && r.data[1] == 99 && r.data[2] == marker;
            },
            nullptr, &before));
        return before;
    }

    // Whether the client has asked the facilitator for a punchthrough yet:
    // its answer to a port query comes after anything it sent before.
    bool RequestSentSoFar() {
        Bytes query{ID_NAT_GET_MOST_RECENT_PORT};
        AppendU16(query, 0);
        FromFacilitator(query);
        std::vector<unsigned char> before;
        EXPECT_TRUE(hub.Await(facilitator.Get(), ID_NAT_GET_MOST_RECENT_PORT, nullptr, &before));
        return Contains(before, ID_NAT_PUNCHTHROUGH_REQUEST);
    }

    void StartAttempt(uint16_t sessionId, const SystemAddress &remote, const std::vector<SystemAddress> &internals,
                      const KelvorGUID &remoteGuid, bool isRequester, Time startIn) {
        QueryPort(sessionId);
        FromFacilitator(ConnectAtTime(sessionId, clock.Now() + startIn, remote, internals, remoteGuid, isRequester));
        Settle(facilitator.Get());
    }

    // Moves the test clock on by `milliseconds`, `tick` at a time; at every
    // tick the plugins' update runs at least twice, as an application's
    // Receive loop runs it. Stops at the first notice of a punch's outcome.
    bool RunUntilOutcome(Time milliseconds, Time tick, Received *outcome = nullptr, Time *at = nullptr) {
        for (Time passed = 0; passed < milliseconds; passed += tick) {
            clock.Advance(tick);
            hub.Pump();
            hub.Pump();
            for (const Received &received : hub.Inbox(client.Get())) {
                if (received.id != ID_NAT_PUNCHTHROUGH_FAILED && received.id != ID_NAT_PUNCHTHROUGH_SUCCEEDED) continue;
                if (outcome != nullptr) *outcome = received;
                if (at != nullptr) *at = clock.Now();
                hub.Inbox(client.Get()).clear();
                return true;
            }
        }
        return false;
    }

    // The datagrams the client sent to one address, or to anyone but the facilitator.
    std::vector<WireRecorder::Sent> SentTo(const SystemAddress *to = nullptr) const {
        std::vector<WireRecorder::Sent> found;
        for (const WireRecorder::Sent &sent : recorder.Datagrams()) {
            const bool toFacilitator =
                sent.to == facilitator->GetMyBoundAddress(0) || sent.to == facilitator->GetMyBoundAddress(1);
            const bool wanted = to != nullptr ? sent.to == *to : !toFacilitator;
            if (wanted) found.push_back(sent);
        }
        return found;
    }

    TestClock clock;
    LoopbackPeer client;
    LoopbackPeer facilitator;
    TestClient plugin;
    WireRecorder recorder;
    Hub hub;
};

TEST_F(NatClient, OpenNATNeedsAConnectedFacilitator) {
    EXPECT_FALSE(plugin.OpenNAT(KelvorGUID(5), SystemAddress("127.0.0.5", 1)));
    EXPECT_EQ(plugin.GetPortStrideState(), NatPunchthroughClient::UNTESTED_PORT_STRIDE);
    EXPECT_TRUE(plugin.OpenNAT(KelvorGUID(5), facilitator.Address()));
    EXPECT_EQ(plugin.GetPortStrideState(), NatPunchthroughClient::CALCULATING_PORT_STRIDE);
}

// With no answer from the remote, measured from the start time: ten internal
// punches 15 ms apart (an unassigned address takes its two turns without a
// datagram), then for each of the ports P, P+1, P+2 a datagram with
// time-to-live 2 and, from 100 ms later, eight punches 50 ms apart, 200 ms
// between ports; 200 ms after the last, the attempt fails. A late update does
// not push the rest of the schedule back.
TEST_F(NatClient, PunchesFollowTheScheduleToTheLetter) {
    const uint16_t P = 40000;
    const SystemAddress remote("127.0.0.20", P);
    const std::vector<SystemAddress> internals = {
        SystemAddress("127.0.0.11", 5001), SystemAddress("127.0.0.12", 5002), UNASSIGNED_SYSTEM_ADDRESS,
        SystemAddress("127.0.0.14", 5004), SystemAddress("127.0.0.15", 5005), SystemAddress("127.0.0.16", 5006)};
    struct Expected {
        Time at;
        SystemAddress to;
        bool lowTTL;
    };
    const auto externalPhase = [&](Time from, std::vector<Expected> *out) {
        for (uint16_t offset = 0; offset <= 2; ++offset) {
            const SystemAddress port("127.0.0.20", static_cast<uint16_t>(P + offset));
            const Time ttlAt = from + offset * 650;
            out->push_back({ttlAt, port, true});
            for (Time k = 0; k < 8; ++k) out->push_back({ttlAt + 100 + 50 * k, port, false});
        }
    };
    std::vector<Expected> withInternals;
    for (Time at : {0, 15}) withInternals.push_back({at, internals[0], false});
    for (Time at : {30, 45}) withInternals.push_back({at, internals[1], false});
    for (Time at : {90, 105}) withInternals.push_back({at, internals[3], false});
    for (Time at : {120, 135}) withInternals.push_back({at, internals[4], false});
    externalPhase(165, &withInternals);
    std::vector<Expected> externalOnly;
    externalPhase(0, &externalOnly);
    // Asked for more internal addresses than an attempt carries: all ten.
    std::vector<Expected> allInternals(withInternals.begin(), withInternals.begin() + 8);
    for (Time at : {150, 165}) allInternals.push_back({at, internals[5], false});
    externalPhase(315, &allInternals);

    struct Case {
        int internalAddressesToCheck;
        Time tick;
        const std::vector<Expected> &sends;
        Time failsAt;
    };
    const Case cases[] = {{5, 1, withInternals, 2115},
                          {5, 7, withInternals, 2115},
                          {0, 1, externalOnly, 1950},
                          {12, 1, allInternals, 2265}};
    uint16_t session = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE("tick " + std::to_string(c.tick) + ", internal addresses " +
                     std::to_string(c.internalAddressesToCheck));
        plugin.GetPunchthroughConfiguration()->internalAddressesToCheck = c.internalAddressesToCheck;
        const size_t before = SentTo().size();
        StartAttempt(++session, remote, internals, KelvorGUID(777), true, 50);
        Received outcome;
        Time failedAt = 0;
        ASSERT_TRUE(RunUntilOutcome(3000, c.tick, &outcome, &failedAt));
        const std::vector<WireRecorder::Sent> all = SentTo();
        const std::vector<WireRecorder::Sent> sent(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(sent.size(), c.sends.size());
        const Time first = sent[0].time;
        for (size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            const Time at = sent[i].time - first;
            if (c.tick == 1) {
                EXPECT_EQ(at, c.sends[i].at);
            }
            EXPECT_LE(at, c.sends[i].at + c.tick);
            EXPECT_GE(at + c.tick, c.sends[i].at);
            EXPECT_EQ(sent[i].to, c.sends[i].to);
            Bytes uni{ID_NAT_ESTABLISH_UNIDIRECTIONAL};
            AppendU16(uni, session);
            const Bytes expected = c.sends[i].lowTTL ? Bytes{0, 1} : OutOfBand(client->GetMyGUID(), uni);
            EXPECT_EQ(sent[i].bytes, expected);
        }
        if (c.tick == 1) {
            EXPECT_EQ(failedAt - first, c.failsAt);
        }
        EXPECT_LE(failedAt - first, c.failsAt + c.tick);
        EXPECT_GE(failedAt - first + c.tick, c.failsAt);
        EXPECT_EQ(outcome.id, ID_NAT_PUNCHTHROUGH_FAILED);
        EXPECT_EQ(outcome.data, (Bytes{ID_NAT_PUNCHTHROUGH_FAILED, 1}));
        EXPECT_EQ(outcome.from, remote);
        EXPECT_EQ(outcome.guid, KelvorGUID(777));
        EXPECT_TRUE(outcome.generatedLocally);
        Received ready;
        EXPECT_TRUE(hub.Await(facilitator.Get(), ID_NAT_CLIENT_READY, &ready));
    }
}

// Punches are taken only with the attempt's session, in the remote's name,
// from its IPs. A success tells the application once; for a while after it
// the remote's punches are still answered, in case it never heard ours.
TEST_F(NatClient, TakesPunchesOnlyFromTheRemoteAndAnswersAfterSuccess) {
    RawUdpSocket remote, stranger("127.0.0.2");
    const KelvorGUID remoteGuid(4242);
    const SystemAddress remoteAddress("127.0.0.1", remote.Port());
    const uint16_t session = 9;
    StartAttempt(session, remoteAddress, {}, remoteGuid, false, 100000);
    const auto bidirectionalAnswers = [&] {
        size_t count = 0;
        for (const WireRecorder::Sent &sent : SentTo(&remoteAddress)) {
            const Bytes payload = OutOfBandPayload(sent.bytes);
            if (!payload.empty() && payload[0] == ID_NAT_ESTABLISH_BIDIRECTIONAL) ++count;
        }
        return count;
    };

    // Another session is not this plugin's business: the application sees it.
    ASSERT_TRUE(remote.SendTo(UniPunch(remoteGuid, session + 1), client.Port()));
    std::vector<unsigned char> before = SettleRaw(remote);
    EXPECT_TRUE(Contains(before, ID_OUT_OF_BAND_INTERNAL));

    // The right session, but from another IP or in another's name: nothing.
    if (KelvorTest::LoopbackAliasesWork()) {
        ASSERT_TRUE(stranger.SendTo(BiPunch(remoteGuid, session, 1), client.Port()));
        SettleRaw(stranger);
    }
    ASSERT_TRUE(remote.SendTo(UniPunch(KelvorGUID(1), session), client.Port()));
    before = SettleRaw(remote);
    EXPECT_FALSE(Contains(before, ID_NAT_PUNCHTHROUGH_SUCCEEDED));
    EXPECT_EQ(SentTo().size(), 0u);

    // The remote hears us: answer both ways, on the port it came from.
    ASSERT_TRUE(remote.SendTo(UniPunch(remoteGuid, session), client.Port()));
    SettleRaw(remote);
    ASSERT_EQ(SentTo().size(), 1u);
    Bytes answer{ID_NAT_ESTABLISH_BIDIRECTIONAL};
    AppendU16(answer, session);
    AppendU16(answer, remote.Port());
    EXPECT_EQ(OutOfBandPayload(SentTo()[0].bytes), answer);
    EXPECT_EQ(SentTo()[0].to, remoteAddress);

    // Both ways: success, once, and an answer.
    ASSERT_TRUE(remote.SendTo(BiPunch(remoteGuid, session, 1234), client.Port()));
    Received success;
    ASSERT_TRUE(hub.Await(client.Get(), ID_NAT_PUNCHTHROUGH_SUCCEEDED, &success));
    EXPECT_EQ(success.data, (Bytes{ID_NAT_PUNCHTHROUGH_SUCCEEDED, 0}));
    EXPECT_EQ(success.from, remoteAddress);
    EXPECT_EQ(success.guid, remoteGuid);
    EXPECT_TRUE(success.generatedLocally);
    EXPECT_TRUE(hub.Await(facilitator.Get(), ID_NAT_CLIENT_READY));
    EXPECT_EQ(bidirectionalAnswers(), 2u);

    // Within 3 s, as many answers as the remote sends to one port: two
    // sides that both succeeded stop answering each other's answers.
    const auto latePunch = [&](Time after) {
        clock.Advance(after);
        ASSERT_TRUE(remote.SendTo(BiPunch(remoteGuid, session, 1234), client.Port()));
        before = SettleRaw(remote);
        EXPECT_FALSE(Contains(before, ID_NAT_PUNCHTHROUGH_SUCCEEDED));
        EXPECT_FALSE(Contains(before, ID_OUT_OF_BAND_INTERNAL));
    };
    const size_t budget = static_cast<size_t>(plugin.GetPunchthroughConfiguration()->sendsPerExternalPort);
    size_t answers = 2;
    for (size_t i = 0; i + 1 < budget; ++i) {
        latePunch(10);
        EXPECT_EQ(bidirectionalAnswers(), ++answers);
    }
    latePunch(NatPunchthroughClient::ANSWER_AFTER_SUCCESS_MS); // one answer left, but too late
    EXPECT_EQ(bidirectionalAnswers(), answers);

    // A new success: its budget spent, the remote gets no more answers.
    StartAttempt(session + 1, remoteAddress, {}, remoteGuid, false, 100000);
    ASSERT_TRUE(remote.SendTo(BiPunch(remoteGuid, session + 1, 1234), client.Port()));
    ASSERT_TRUE(hub.Await(client.Get(), ID_NAT_PUNCHTHROUGH_SUCCEEDED));
    answers = bidirectionalAnswers();
    for (size_t i = 0; i <= budget; ++i) {
        clock.Advance(1);
        ASSERT_TRUE(remote.SendTo(BiPunch(remoteGuid, session + 1, 1234), client.Port()));
        SettleRaw(remote);
    }
    EXPECT_EQ(bidirectionalAnswers(), answers + budget);
    // With no attempt running, punches of any kind are dropped.
    ASSERT_TRUE(remote.SendTo(UniPunch(remoteGuid, session + 1), client.Port()));
    EXPECT_FALSE(Contains(SettleRaw(remote), ID_OUT_OF_BAND_INTERNAL));
    EXPECT_EQ(bidirectionalAnswers(), answers + budget);
}

// The start notice comes only from the facilitator that asked for our port,
// with the session it asked about, and never over a running attempt.
TEST_F(NatClient, TakesTheStartOnlyFromTheFacilitatorThatAsked) {
    LoopbackPeer other;
    hub.Watch(other.Get());
    ASSERT_TRUE(KelvorTest::ConnectPeers(other.Get(), client.Get(), client.Port()));
    const KelvorGUID remoteGuid(99);
    const SystemAddress running("127.0.0.30", 7000);
    struct Case {
        const char *what;
        const char *remoteHost;
        bool fromOther, otherSession, truncated, overRunningAttempt;
    };
    const Case cases[] = {
        {"from another connected system", "127.0.0.31", true, false, false, false},
        {"for another session", "127.0.0.32", false, true, false, false},
        {"cut short", "127.0.0.33", false, false, true, false},
        {"over a running attempt", "127.0.0.34", false, false, false, true},
    };
    uint16_t session = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SystemAddress remote(c.remoteHost, 7000);
        if (c.overRunningAttempt) StartAttempt(++session, running, {}, remoteGuid, false, 10);
        QueryPort(++session);
        Bytes notice = ConnectAtTime(c.otherSession ? session + 1 : session, clock.Now() + 10, remote, {}, remoteGuid,
                                     false);
        if (c.truncated) notice.resize(notice.size() - 2);
        SendReliable(c.fromOther ? other.Get() : facilitator.Get(), client.Address(), notice);
        Settle(c.fromOther ? other.Get() : facilitator.Get());
        RunUntilOutcome(2500, 10);
        EXPECT_TRUE(SentTo(&remote).empty());
        if (c.overRunningAttempt) {
            EXPECT_FALSE(SentTo(&running).empty());
        }
    }
}

// A retry waits on the facilitator; losing it ends each waiting retry with
// a failure notice in the name of the system it was for. The attempt running
// then goes on, and ends as a second failure.
TEST_F(NatClient, LosingTheFacilitatorFailsTheRetriesThatWaitOnIt) {
    plugin.GetPunchthroughConfiguration()->retryOnceOnFailure = true;
    const SystemAddress x("127.0.0.21", 6001), y("127.0.0.22", 6002);
    const KelvorGUID xGuid(21), yGuid(22);
    StartAttempt(1, x, {}, xGuid, true, 10);
    EXPECT_FALSE(RunUntilOutcome(2500, 10));
    Received request;
    ASSERT_TRUE(hub.Await(facilitator.Get(), ID_NAT_PUNCHTHROUGH_REQUEST, &request)); // the requester asks again
    Bytes expectedRequest{ID_NAT_PUNCHTHROUGH_REQUEST};
    AppendGuid(expectedRequest, xGuid);
    EXPECT_EQ(request.data, expectedRequest);
    StartAttempt(2, y, {}, yGuid, false, 10);
    EXPECT_FALSE(RunUntilOutcome(2500, 10));
    StartAttempt(3, y, {}, yGuid, false, 10); // y's retry, running

    facilitator->CloseConnection(client.Address(), true);
    Received failure;
    ASSERT_TRUE(hub.Await(client.Get(), ID_NAT_PUNCHTHROUGH_FAILED, &failure));
    EXPECT_EQ(failure.data, (Bytes{ID_NAT_PUNCHTHROUGH_FAILED, 1}));
    EXPECT_EQ(failure.from, x);
    EXPECT_EQ(failure.guid, xGuid);

    ASSERT_TRUE(RunUntilOutcome(2500, 10, &failure));
    EXPECT_EQ(failure.data, (Bytes{ID_NAT_PUNCHTHROUGH_FAILED, 0}));
    EXPECT_EQ(failure.from, y);
    EXPECT_EQ(failure.guid, yGuid);
}

// The first request waits for the port-stride measurement, which probes the
// facilitator's second socket (reached at the facilitator's IP even when it
// reports that socket as loopback, as one bound to every interface does).
// The stride then predicts the external port of the next flow.
struct StrideCase {
    const char *what;
    int socketsReported; // 0: no answer
    NatPunchthroughClient::PortStrideState state;
    int predictedOffset; // from the client's port as the facilitator sees it; -1: the probe reply's
};

class NatClientStride : public NatClient, public ::testing::WithParamInterface<StrideCase> {};

TEST_P(NatClientStride, FirstRequestWaitsForTheMeasurement) {
    const StrideCase &c = GetParam();
    const KelvorGUID target(31);
    ASSERT_TRUE(plugin.OpenNAT(target, facilitator.Address()));
    ASSERT_TRUE(hub.Await(facilitator.Get(), ID_NAT_REQUEST_BOUND_ADDRESSES));
    EXPECT_FALSE(RequestSentSoFar());
    const uint16_t secondPort = facilitator->GetMyBoundAddress(1).GetPort();
    if (c.socketsReported > 0) {
        Bytes reply{ID_NAT_RESPOND_BOUND_ADDRESSES, static_cast<unsigned char>(c.socketsReported)};
        AppendAddress(reply, facilitator.Address());
        if (c.socketsReported > 1) AppendAddress(reply, SystemAddress("127.0.0.1", secondPort));
        FromFacilitator(reply);
    }
    if (c.socketsReported > 1) {
        Received probe;
        ASSERT_TRUE(hub.Await(facilitator.Get(), ID_OUT_OF_BAND_INTERNAL, &probe));
        EXPECT_EQ(probe.socketIndex, 1u);
        Bytes expectedProbe{ID_OUT_OF_BAND_INTERNAL, ID_NAT_STRIDE_PROBE};
        AppendU16(expectedProbe, client.Port());
        EXPECT_EQ(probe.data, expectedProbe);
        // A reply from another IP is not the facilitator's.
        if (KelvorTest::LoopbackAliasesWork()) {
            RawUdpSocket stranger("127.0.0.2");
            Bytes forged{ID_NAT_STRIDE_PROBE_REPLY};
            AppendU16(forged, 1000);
            AppendU16(forged, 1100);
            ASSERT_TRUE(stranger.SendTo(OutOfBand(facilitator->GetMyGUID(), forged), client.Port()));
            SettleRaw(stranger);
            EXPECT_EQ(plugin.GetPortStrideState(), NatPunchthroughClient::CALCULATING_PORT_STRIDE);
        }
        Bytes reply{ID_NAT_STRIDE_PROBE_REPLY};
        AppendU16(reply, 5000);
        AppendU16(reply, 5003);
        ASSERT_TRUE(facilitator->SendOutOfBand("127.0.0.1", client.Port(), reinterpret_cast<const char *>(reply.data()),
                                               static_cast<unsigned int>(reply.size()), 1));
    }
    if (c.socketsReported == 0) {
        clock.Advance(NatPunchthroughClient::STRIDE_PROBE_TIMEOUT_MS);
        EXPECT_FALSE(RequestSentSoFar());
        clock.Advance(1);
    }
    Received request;
    ASSERT_TRUE(hub.Await(facilitator.Get(), ID_NAT_PUNCHTHROUGH_REQUEST, &request));
    Bytes expectedRequest{ID_NAT_PUNCHTHROUGH_REQUEST};
    AppendGuid(expectedRequest, target);
    EXPECT_EQ(request.data, expectedRequest);
    EXPECT_EQ(plugin.GetPortStrideState(), c.state);
    const uint16_t predicted =
        c.predictedOffset < 0 ? 5006 : static_cast<uint16_t>(client.Port() + c.predictedOffset);
    EXPECT_EQ(QueryPort(1), predicted);
    // Later requests go out at once; after a time-out the next one measures again.
    ASSERT_TRUE(plugin.OpenNAT(KelvorGUID(32), facilitator.Address()));
    if (c.state == NatPunchthroughClient::UNTESTED_PORT_STRIDE)
        EXPECT_EQ(plugin.GetPortStrideState(), NatPunchthroughClient::CALCULATING_PORT_STRIDE);
    else
        EXPECT_TRUE(hub.Await(facilitator.Get(), ID_NAT_PUNCHTHROUGH_REQUEST));
}

INSTANTIATE_TEST_SUITE_P(
    Facilitators, NatClientStride,
    ::testing::Values(StrideCase{"TwoSockets", 2, NatPunchthroughClient::HAS_PORT_STRIDE, -1},
                      StrideCase{"OneSocket", 1, NatPunchthroughClient::INCAPABLE_PORT_STRIDE, 0},
                      StrideCase{"NoAnswer", 0, NatPunchthroughClient::UNTESTED_PORT_STRIDE, 0}),
    [](const ::testing::TestParamInfo<StrideCase> &param) { return std::string(param.param.what); });

// ================================================================ both together

TEST(NatPunchthrough, TwoClientsOpenAPathThroughAFacilitator) {
    LoopbackPeer server(8, 8, PeerMode::FROM_ENVIRONMENT, 2), a, b;
    NatPunchthroughServer facilitator;
    NatPunchthroughClient clientA, clientB;
    server->AttachPlugin(&facilitator);
    a->AttachPlugin(&clientA);
    b->AttachPlugin(&clientB);
    Hub hub;
    for (KelPeerInterface *peer : {server.Get(), a.Get(), b.Get()}) hub.Watch(peer);
    ASSERT_TRUE(KelvorTest::ConnectPeers(a.Get(), server.Get(), server.Port()));
    ASSERT_TRUE(KelvorTest::ConnectPeers(b.Get(), server.Get(), server.Port()));

    clientB.FindRouterPortStride(server.Address());
    ASSERT_TRUE(clientA.OpenNAT(b->GetMyGUID(), server.Address()));
    Received atA, atB;
    ASSERT_TRUE(hub.Await(a.Get(), ID_NAT_PUNCHTHROUGH_SUCCEEDED, &atA));
    ASSERT_TRUE(hub.Await(b.Get(), ID_NAT_PUNCHTHROUGH_SUCCEEDED, &atB));
    EXPECT_EQ(atA.data, (Bytes{ID_NAT_PUNCHTHROUGH_SUCCEEDED, 1}));
    EXPECT_EQ(atA.from, b.Address());
    EXPECT_EQ(atA.guid, b->GetMyGUID());
    EXPECT_EQ(atB.data, (Bytes{ID_NAT_PUNCHTHROUGH_SUCCEEDED, 0}));
    EXPECT_EQ(atB.from, a.Address());
    // No NAT on loopback: each new flow keeps the port.
    for (const NatPunchthroughClient *client : {&clientA, &clientB}) {
        EXPECT_EQ(client->GetPortStrideState(), NatPunchthroughClient::HAS_PORT_STRIDE);
        EXPECT_EQ(client->GetPortStride(), 0);
    }
    EXPECT_TRUE(KelvorTest::ConnectPeers(a.Get(), b.Get(), atA.from.GetPort()));

    b->DetachPlugin(&clientB);
    a->DetachPlugin(&clientA);
    server->DetachPlugin(&facilitator);
}

} // namespace
