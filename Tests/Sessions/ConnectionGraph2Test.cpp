// The connection graph: what each system learns of its neighbours'
// connections in a chain and a star, as systems leave gracefully or are
// lost, and the queries over what was learnt.
#include "SessionTestSupport.h"

#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// Tests the graph both between real peers and on its own. The chain and star tests connect nodes,
// wait until the announcements have spread, and then compare what a node's graph answers with the
// connections that exist. The later tests mostly use Feed, which hands crafted packets directly to
// an unattached graph, so malformed messages, strangers and exact pings can be tried without a
// network. ListOf gives an empty list also when the query fails, so an unknown system and one
// without connections look the same through it.
std::vector<KelvorGUID> ListOf(const ConnectionGraph2 &graph, KelvorGUID remote) {
    SystemAddress addresses[8];
    KelvorGUID guids[8];
    // Goes in as the room in the arrays and comes back as the number of entries written.
    unsigned int length = 8;
    if (!graph.GetConnectionListForRemoteSystem(remote, addresses, guids, &length)) return {};
    return std::vector<KelvorGUID>(guids, guids + length);
}

// The tests that use this care which systems are listed, not in what order, so both sides of a
// comparison are sorted.
std::vector<KelvorGUID> Sorted(std::vector<KelvorGUID> guids) {
    std::sort(guids.begin(), guids.end());
    return guids;
}

// A: B, C in a chain: A knows of C only through B, and C of A.
TEST(ConnectionGraph, AChainAsEachEndSeesIt) {
    SessionNode a(WITH_GRAPH), b(WITH_GRAPH), c(WITH_GRAPH);
    ASSERT_TRUE(Connect(a, b));
    ASSERT_TRUE(Connect(b, c));
    // The announcements travel after Connect has returned, so both ends are polled until each
    // knows of the other.
    ASSERT_TRUE(PumpUntil([&] { return a.graph->ConnectionExists(b.Guid(), c.Guid()) &&
                                       c.graph->ConnectionExists(b.Guid(), a.Guid()); }));
    // Whatever b sent before these answers has arrived.
    ASSERT_TRUE(RoundTrip(a, b));
    ASSERT_TRUE(RoundTrip(c, b));

    // b had no other connection when a came: it sent a no list then, only
    // the announcement of c later; c got the list of b's connections.
    EXPECT_EQ(a.CountReceived(ID_REMOTE_NEW_INCOMING_CONNECTION, b.Guid()), 1u);
    EXPECT_EQ(c.CountReceived(ID_REMOTE_NEW_INCOMING_CONNECTION, b.Guid()), 1u);
    // a and c have b as their only neighbour, so neither has another connection to tell it about.
    EXPECT_EQ(b.CountReceived(ID_REMOTE_NEW_INCOMING_CONNECTION), 0u);

    EXPECT_EQ(ListOf(*a.graph, b.Guid()), std::vector<KelvorGUID>{c.Guid()});
    EXPECT_FALSE(a.graph->ConnectionExists(b.Guid(), a.Guid())) << "b's list for a leaves a out";
    EXPECT_FALSE(a.graph->ConnectionExists(c.Guid(), b.Guid())) << "c is no neighbour of a";
    EXPECT_FALSE(a.graph->ConnectionExists(b.Guid(), b.Guid()));
    DataStructures::OrderedList<KelvorGUID, KelvorGUID> participants;
    b.graph->GetParticipantList(participants);
    // Participants are the direct neighbours; b, in the middle, has both ends.
    ASSERT_EQ(participants.Size(), 2u);
    EXPECT_EQ(Sorted({participants[0], participants[1]}), Sorted({a.Guid(), c.Guid()}));

    // The order of the arguments matters: the first names the system whose measurement is asked
    // for. A system's ping to itself is 0, even for c, from which a has heard nothing.
    EXPECT_EQ(a.graph->GetPingBetweenSystems(c.Guid(), c.Guid()), 0);
    EXPECT_EQ(a.graph->GetPingBetweenSystems(a.Guid(), c.Guid()), -1) << "a's own ping to c: not connected";
    EXPECT_NE(a.graph->GetPingBetweenSystems(b.Guid(), c.Guid()), -1) << "what b reported";
    EXPECT_EQ(a.graph->GetPingBetweenSystems(c.Guid(), b.Guid()), -1) << "nothing known from c";

    SystemAddress addresses[4];
    KelvorGUID guids[4];
    unsigned int length = 4;
    // One of the two arrays may be null; the other is still filled.
    EXPECT_TRUE(a.graph->GetConnectionListForRemoteSystem(b.Guid(), addresses, nullptr, &length));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(addresses[0], c.Address());
    // length is overwritten by each query, so it is set again every time. With no room at all the
    // query fails although b is known.
    length = 0;
    EXPECT_FALSE(a.graph->GetConnectionListForRemoteSystem(b.Guid(), addresses, guids, &length));
    length = 4;
    // With both arrays null there is nowhere to write, so the query fails and sets the length to
    // 0, as it does below for c, which is no neighbour of a.
    EXPECT_FALSE(a.graph->GetConnectionListForRemoteSystem(b.Guid(), nullptr, nullptr, &length));
    EXPECT_EQ(length, 0u);
    length = 4;
    EXPECT_FALSE(a.graph->GetConnectionListForRemoteSystem(c.Guid(), addresses, guids, &length));
    EXPECT_EQ(length, 0u);
}

// A star around s: every leaf learns of the others through s, and of each
// departure by the notice that matches how it ended.
TEST(ConnectionGraph, AStarFollowsGracefulAndLostDepartures) {
    SessionNode s(WITH_GRAPH), l1(WITH_GRAPH), l2(WITH_GRAPH), l3(WITH_GRAPH);
    for (SessionNode *leaf : {&l1, &l2, &l3}) ASSERT_TRUE(Connect(*leaf, s));
    // l1 was there first and hears of the others as they come; l3 came last and learns of both
    // from the list s sends it. Waiting for these two covers both ways.
    ASSERT_TRUE(PumpUntil([&] { return Sorted(ListOf(*l1.graph, s.Guid())) == Sorted({l2.Guid(), l3.Guid()}) &&
                                       Sorted(ListOf(*l3.graph, s.Guid())) == Sorted({l1.Guid(), l2.Guid()}); }));

    struct Departure {
        SessionNode *leaf;
        bool graceful;
        unsigned char notice;
    };
    for (const Departure &departure : {Departure{&l2, true, ID_REMOTE_DISCONNECTION_NOTIFICATION},
                                       Departure{&l3, false, ID_REMOTE_CONNECTION_LOST}}) {
        SessionNode &leaf = *departure.leaf;
        SCOPED_TRACE(departure.graceful ? "graceful" : "lost");
        // It is s that has to notice the silence, so its time-out for this leaf is cut to a second
        // before the leaf goes quiet; l1 only hears the result from s.
        if (!departure.graceful) s.peer->SetTimeoutTime(1000, leaf.Address());
        leaf.Leave(departure.graceful);
        ASSERT_TRUE(WaitForReceived(l1, departure.notice, s.Guid()));
        // Each kind of notice occurs for one departure only, so the first match belongs to this
        // leaf. The wait above has made sure there is one.
        const auto notice = std::find_if(l1.received.begin(), l1.received.end(),
                                         [&](const Received &r) { return r.Id() == departure.notice; });
        BitStream message(notice->data.data(), static_cast<unsigned int>(notice->data.size()), false);
        // Skips the identifier; the address and then the GUID of the departed system follow.
        message.IgnoreBytes(1);
        SystemAddress address;
        KelvorGUID guid;
        ASSERT_TRUE(message.Read(address) && message.Read(guid));
        EXPECT_EQ(address, leaf.Address());
        EXPECT_EQ(guid, leaf.Guid());
        EXPECT_FALSE(l1.graph->ConnectionExists(s.Guid(), leaf.Guid()));
    }
    // s is still connected to l1, but what it tells l1 leaves l1 itself out, so nothing remains.
    EXPECT_EQ(ListOf(*l1.graph, s.Guid()), std::vector<KelvorGUID>());
    DataStructures::OrderedList<KelvorGUID, KelvorGUID> participants;
    s.graph->GetParticipantList(participants);
    ASSERT_EQ(participants.Size(), 1u);
    EXPECT_EQ(participants[0], l1.Guid());
}

// ---------------------------------------------------------------- unattached

// Packets handed straight to an unattached graph, from systems that need
// not exist: what is stored, what is ignored.
struct Feed {
    ConnectionGraph2 graph;
    // A Packet only points at its bytes, so they are stored here and outlive the call that
    // delivers them.
    std::vector<std::vector<unsigned char>> kept;

    // count is written as given, apart from the number of entries, so that a message can claim
    // more than it carries.
    ReceiveVerdict Announce(KelvorGUID from, const std::vector<std::pair<KelvorGUID, uint16_t>> &entries,
                            uint32_t count) {
        return Deliver(from, Message(ID_REMOTE_NEW_INCOMING_CONNECTION, [&](BitStream &out) {
                           out.Write(count);
                           for (const auto &entry : entries) {
                               out.Write(SystemAddress("127.0.0.1", static_cast<unsigned short>(entry.first.value)));
                               out.Write(entry.first);
                               out.Write(entry.second);
                           }
                       }));
    }
    ReceiveVerdict Announce(KelvorGUID from, const std::vector<std::pair<KelvorGUID, uint16_t>> &entries) {
        return Announce(from, entries, static_cast<uint32_t>(entries.size()));
    }
    ReceiveVerdict Deliver(KelvorGUID from, std::vector<unsigned char> data) {
        kept.push_back(std::move(data));
        std::vector<unsigned char> &bytes = kept.back();
        // Every packet has the same source address, whoever sends it, so only the GUID tells the
        // graph which system is speaking.
        Packet packet{SystemAddress("127.0.0.1", 1), from, static_cast<uint32_t>(bytes.size()),
                      static_cast<BitSize_t>(bytes.size() * 8), bytes.data(), false, false};
        return graph.OnReceive(&packet);
    }
};

TEST(ConnectionGraph, StoresWhatParticipantsAnnounceOnceWithTheFirstPingAndNothingElse) {
    Feed feed;
    const KelvorGUID r(100), stranger(300), z(7000), z2(7001);
    // No connection is made here that would add r, so it is entered by hand; without this its
    // announcements would be ignored like the stranger's.
    feed.graph.AddParticipant(SystemAddress("127.0.0.1", 100), r);

    EXPECT_EQ(feed.Announce(r, {{z, 10}}), VERDICT_PASS_ON);
    EXPECT_EQ(feed.Announce(r, {{z, 20}}), VERDICT_PASS_ON);
    EXPECT_EQ(feed.graph.GetPingBetweenSystems(r, z), 10) << "the first ping stays";
    EXPECT_EQ(ListOf(feed.graph, r), std::vector<KelvorGUID>{z});

    // Passing a message on does not mean it was stored: the stranger's is well formed and reaches
    // the application, but leaves no trace in the graph.
    EXPECT_EQ(feed.Announce(stranger, {{z2, 10}}), VERDICT_PASS_ON);
    EXPECT_FALSE(feed.graph.ConnectionExists(stranger, z2)) << "a system that is no participant here";

    // Two entries are claimed and one is there. The readable one is not stored either: the message
    // counts as a whole or not at all.
    EXPECT_EQ(feed.Announce(r, {{z2, 10}}, 2), VERDICT_CONSUME) << "a count beyond the entries";
    EXPECT_FALSE(feed.graph.ConnectionExists(r, z2));
    // A single byte is too short for the address and GUID that a notice must hold.
    EXPECT_EQ(feed.Deliver(r, Message(ID_REMOTE_CONNECTION_LOST, [](BitStream &out) { out.Write(uint8_t(4)); })),
              VERDICT_CONSUME);

    EXPECT_EQ(feed.Deliver(r, Message(ID_REMOTE_DISCONNECTION_NOTIFICATION, [&](BitStream &out) {
                  out.Write(SystemAddress("127.0.0.1", 7000));
                  out.Write(z);
              })),
              VERDICT_PASS_ON);
    EXPECT_FALSE(feed.graph.ConnectionExists(r, z));

    // However much a system announces, this one keeps a bounded list for it.
    std::vector<std::pair<KelvorGUID, uint16_t>> many;
    for (uint64_t i = 0; i < ConnectionGraph2::MAX_CONNECTIONS_PER_REMOTE_SYSTEM + 100; ++i)
        many.push_back({KelvorGUID(10000 + i), 1});
    feed.Announce(r, many);
    // Has room for 100 more than the limit, so the length that comes back shows the graph's own
    // bound and not the size of this array.
    std::vector<SystemAddress> all(ConnectionGraph2::MAX_CONNECTIONS_PER_REMOTE_SYSTEM + 100);
    unsigned int length = static_cast<unsigned int>(all.size());
    ASSERT_TRUE(feed.graph.GetConnectionListForRemoteSystem(r, all.data(), nullptr, &length));
    EXPECT_EQ(length, ConnectionGraph2::MAX_CONNECTIONS_PER_REMOTE_SYSTEM);
}

struct LowestPingCase {
    const char *name;
    std::vector<uint16_t> first;  // pings reported by the system with the lower GUID
    std::vector<uint16_t> second; // and by the one with the higher GUID
    int expected;                 // 0, 1, or -1 for this system
};

// Means are single precision and a tie keeps the system found first: 1,000
// pings summing to 59,999,999 have the mean 59,999.999, which in single
// precision is exactly 60,000.
TEST(ConnectionGraph, LowestAveragePingInSinglePrecisionWithTiesKept) {
    // Near 60,000 single-precision values lie 1/256 apart, about 0.0039, so a mean only 0.001
    // lower rounds to 60,000 and ties. In double precision the second system would win.
    std::vector<uint16_t> justBelow(999, 60000);
    justBelow.push_back(59999);
    for (const LowestPingCase &c : {LowestPingCase{"lower mean wins", {8}, {7}, 1},
                                    LowestPingCase{"equal means keep the first", {7}, {7}, 0},
                                    LowestPingCase{"equal in single precision", {60000}, justBelow, 0},
                                    LowestPingCase{"nothing reported", {}, {}, -1}}) {
        SCOPED_TRACE(c.name);
        // A new graph for each case, so that no pings are left over from the one before.
        Feed feed;
        // low has the smaller GUID and is also added first, so it is the one a tie must keep.
        const KelvorGUID low(100), high(200);
        feed.graph.AddParticipant(SystemAddress("127.0.0.1", 100), low);
        feed.graph.AddParticipant(SystemAddress("127.0.0.1", 200), high);
        std::vector<std::pair<KelvorGUID, uint16_t>> entries;
        for (size_t i = 0; i < c.first.size(); ++i) entries.push_back({KelvorGUID(5000 + i), c.first[i]});
        feed.Announce(low, entries);
        entries.clear();
        // Both systems report on the same invented GUIDs; pings are kept per reporting system, so
        // these do not replace the first ones.
        for (size_t i = 0; i < c.second.size(); ++i) entries.push_back({KelvorGUID(5000 + i), c.second[i]});
        feed.Announce(high, entries);
        // With nothing reported the graph has to name its own system.
        const KelvorGUID expected = c.expected == 0 ? low : c.expected == 1 ? high : feed.graph.GetMyGUIDUnified();
        EXPECT_EQ(feed.graph.GetLowestAveragePingSystem(), expected);
    }
}

// This peer's own mean over its measured pings counts first.
TEST(ConnectionGraph, LowestAveragePingIsThisPeerWhenItsOwnMeanIsLowest) {
    // r runs no plugins, so the only announcement x gets from it is the one written by hand here.
    SessionNode x(WITH_GRAPH), r(0);
    ASSERT_TRUE(Connect(r, x));
    SendRaw(r.peer, Message(ID_REMOTE_NEW_INCOMING_CONNECTION, [](BitStream &out) {
                out.Write(uint32_t(1));
                out.Write(SystemAddress("127.0.0.1", 9));
                out.Write(KelvorGUID(9));
                // A reported ping of a whole minute puts r's mean far above what x measures over
                // loopback.
                out.Write(uint16_t(60000));
            }),
            x.Guid());
    // Both values have to be there before the comparison means anything: r's report, and x's own
    // ping to r, which reads -1 until one has been measured.
    ASSERT_TRUE(PumpUntil([&] { return x.graph->ConnectionExists(r.Guid(), KelvorGUID(9)) &&
                                       x.peer->GetAveragePing(AddressOrGUID(r.Guid())) != -1; }));
    EXPECT_EQ(x.graph->GetLowestAveragePingSystem(), x.Guid());
}

} // namespace
