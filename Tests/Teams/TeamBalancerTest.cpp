// The team balancer on one peer (its own host: requests come back to it at
// once) with the examples it was written with and crafted messages from a
// raw peer, and on three meshed peers: 300 members, the reports to a new
// host, and members leaving with their system.
#include "SessionTestSupport.h"
#include "TeamsTestSupport.h"

#include "BitStream.h"
#include "MessageIdentifiers.h"
#include "TeamBalancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// Also works as a request: the last row of the table below passes it to RequestSpecificTeam to
// give a place back. As a team number it is refused, so a limit set for it creates no team.
const unsigned char NONE = TEAM_ID_NONE;

// Opens two sets of records to the tests: what this system asked for its own members, and what the
// host keeps for members of any owner. On one peer both live in the same object, so a test can
// compare a request with the host's decision.
class InspectableBalancer : public TeamBalancer {
  public:
    using TeamBalancer::hostMembers;
    using TeamBalancer::teamSizes;
    // The owner's request for a member (NONE when none or unknown).
    unsigned char Requested(NetworkID member) const {
        for (unsigned int i = 0; i < localMembers.Size(); ++i)
            if (localMembers[i].memberId == member) return localMembers[i].requestedTeam;
        // A member that is not listed and a listed one without a request give the same NONE, so
        // this cannot tell them apart.
        return NONE;
    }
    // The host's team for (member, owner), NONE without a record.
    unsigned char HostTeam(NetworkID member, KelvorGUID owner) const {
        // The lookup takes the owner too, because two systems may use the same member number, as
        // they do with member 50 below. The index is negative without a record, so it is tested
        // before the cast to unsigned.
        const int index = RecordIndexOf(member, owner);
        return index < 0 ? NONE : hostMembers[static_cast<unsigned int>(index)].currentTeam;
    }
    std::vector<unsigned int> Sizes() const { return std::vector<unsigned int>(teamSizes.begin(), teamSizes.end()); }
};

// Joins a session node with a balancer attached to its peer. The node sits behind a pointer so
// that the destructor can end the peer while the balancer still exists.
struct BalancerNode {
    explicit BalancerNode(unsigned int plugins = 0) : node(std::make_unique<SessionNode>(plugins)) {
        node->peer->AttachPlugin(&balancer);
    }
    ~BalancerNode() {
        // Members are destroyed in reverse order, which would take the balancer away while the
        // peer still had it attached. Detaching it and then resetting the node by hand avoids
        // that.
        node->peer->DetachPlugin(&balancer);
        node.reset();
    }
    KelvorGUID Guid() const { return node->Guid(); }
    // ID_TEAM_BALANCER_TEAM_ASSIGNED for the member: (count, last team).
    std::pair<size_t, unsigned char> Assigned(NetworkID member) const {
        std::pair<size_t, unsigned char> seen(0, NONE);
        for (const Received &packet : node->received) {
            // One identifier byte, one team byte and eight bytes of member number make the ten.
            // Anything shorter is skipped, so both reads below stay inside the data.
            if (packet.Id() != ID_TEAM_BALANCER_TEAM_ASSIGNED || packet.data.size() < 10) continue;
            BitStream in(const_cast<unsigned char *>(packet.data.data()), 10, false);
            in.IgnoreBytes(1);
            unsigned char team = NONE;
            NetworkID id = 0;
            in.Read(team);
            in.Read(id);
            if (id != member) continue;
            // The count covers all notices for the member while the team is overwritten, so
            // notices for team 0 and then team 1 give (2, 1).
            ++seen.first;
            seen.second = team;
        }
        return seen;
    }

    std::unique_ptr<SessionNode> node;
    InspectableBalancer balancer;
};

// Writes the owner's view, not the host's, as text such as "0 1 -", with a dash for a member
// without a team.
std::string Teams(BalancerNode &node, std::initializer_list<NetworkID> members) {
    std::string text;
    for (NetworkID member : members) {
        const unsigned char team = node.balancer.GetMyTeam(member);
        text += (text.empty() ? "" : " ") + (team == NONE ? std::string("-") : std::to_string(team));
    }
    return text;
}

// ---------------------------------------------------------------- one peer

const int ANY = -1;

// One row of the table test: setup configures a fresh balancer, the requests run one by one, then
// teams and check are compared. The team in a request is an int so that ANY, -1, differs from any
// team number and from NONE.
struct BalancerCase {
    const char *name;
    std::function<void(InspectableBalancer &)> setup;
    // Requests in order: (member, team), ANY for any team.
    std::vector<std::pair<NetworkID, int>> requests;
    // Its spaces also set how many members are looked at, so a member without a team still needs
    // its dash.
    std::string teams; // GetMyTeam of members 1, 2, ... afterwards
    std::function<void(BalancerNode &)> check;
};

TEST(TeamBalancerOnePeer, AssignsByTheExamples) {
    const std::vector<BalancerCase> cases = {
        {"a limit for team 2 makes teams 0 and 1 with limit 0",
         [](InspectableBalancer &b) { b.SetTeamSizeLimit(2, 5); },
         {{1, ANY}, {2, 0}, {3, 1}},
         "2 2 2",
         [](BalancerNode &n) {
             // A limit for team 2 makes the list three long, and the two teams before it take
             // nobody. Members 2 and 3 asked for teams 0 and 1 and still land on team 2, the only
             // one with room.
             EXPECT_EQ(n.balancer.Sizes(), (std::vector<unsigned int>{0, 0, 3}));
             EXPECT_EQ(n.balancer.Requested(2), 0) << "the team asked for stays asked for";
         }},
        {"the smallest team, then nothing once all are full",
         [](InspectableBalancer &b) {
             // Two teams of two hold four members. A tie goes to the lower number, which gives 0,
             // 1, 0, 1, and the fifth member finds no room.
             b.SetTeamSizeLimit(0, 2);
             b.SetTeamSizeLimit(1, 2);
         },
         {{1, ANY}, {2, ANY}, {3, ANY}, {4, ANY}, {5, ANY}},
         "0 1 0 1 -",
         [](BalancerNode &n) { EXPECT_EQ(n.Assigned(5).first, 0u) << "no answer when no team has room"; }},
        {"the first team with room",
         [](InspectableBalancer &b) {
             b.SetTeamSizeLimit(0, 2);
             b.SetTeamSizeLimit(1, 2);
             // Team 0 is filled to its limit of 2 before member 3 starts team 1; choosing the
             // smallest team would have given 0, 1, 0.
             b.SetDefaultAssignmentAlgorithm(ASSIGN_FIRST_NON_FULL_TEAM);
         },
         {{1, ANY}, {2, ANY}, {3, ANY}},
         "0 0 1",
         nullptr},
        {"even teams: a request for the fuller team waits on the other",
         [](InspectableBalancer &b) {
             b.SetTeamSizeLimit(0, 10);
             b.SetTeamSizeLimit(1, 10);
             // Members 1 and 2 make the sizes 1 and 1, and member 3 makes them 2 and 1. Member 4
             // on team 0 would make 3 and 1, so it goes to team 1. The limits of 10 play no part.
             b.SetForceEvenTeams(true);
         },
         {{1, ANY}, {2, ANY}, {3, 0}, {4, 0}},
         "0 1 0 1",
         [](BalancerNode &n) { EXPECT_EQ(n.balancer.Requested(4), 0); }},
        {"a mutual request swaps both members, one notice each",
         [](InspectableBalancer &b) {
             // With one place per team neither member can move alone. Member 1's request is
             // answered as full but kept, and member 2's opposite request completes the pair.
             b.SetTeamSizeLimit(0, 1);
             b.SetTeamSizeLimit(1, 1);
         },
         {{1, ANY}, {2, ANY}, {1, 1}, {2, 0}},
         "1 0",
         [](BalancerNode &n) {
             EXPECT_EQ(n.node->CountReceived(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL), 1u) << "the first request waits";
             // One notice comes from the first placement and one from the swap.
             EXPECT_EQ(n.Assigned(1).first, 2u);
             EXPECT_EQ(n.Assigned(2).first, 2u);
             EXPECT_EQ(n.balancer.Requested(1), NONE);
         }},
        {"asking for no team frees the place",
         [](InspectableBalancer &b) { b.SetTeamSizeLimit(0, 1); },
         {{1, ANY}, {2, ANY}, {1, NONE}},
         "- -",
         [](BalancerNode &n) {
             // Member 2 asked for any team while the only place was taken. The place member 1
             // gives back stays empty, and member 2 stays without a team.
             EXPECT_EQ(n.balancer.Sizes(), (std::vector<unsigned int>{0})) << "no refill follows";
             EXPECT_EQ(n.Assigned(1).second, NONE);
         }},
    };
    for (const BalancerCase &c : cases) {
        SCOPED_TRACE(c.name);
        BalancerNode node;
        c.setup(node.balancer);
        for (const auto &request : c.requests) {
            if (request.second == ANY) node.balancer.RequestAnyTeam(request.first);
            else node.balancer.RequestSpecificTeam(request.first, static_cast<unsigned char>(request.second));
            // Pumping after each request settles it before the next is made; the expected teams
            // depend on that order.
            node.node->Pump();
        }
        std::string got;
        // "0 1 0 1 -" has four spaces and so stands for members 1 to 5. The requests of a row must
        // therefore number their members from 1.
        const size_t members = static_cast<size_t>(std::count(c.teams.begin(), c.teams.end(), ' ')) + 1;
        for (NetworkID m = 1; m <= members; ++m) got += (got.empty() ? "" : " ") + Teams(node, {m});
        EXPECT_EQ(got, c.teams);
        if (c.check) c.check(node);
    }
}

TEST(TeamBalancerOnePeer, LockingAnswersLockedAndUnlockingSwapsMutualRequestsFirst) {
    BalancerNode node;
    // Two teams of two are exactly filled by the four members, so later only an exchange can move
    // anyone.
    for (unsigned char t = 0; t < 2; ++t) node.balancer.SetTeamSizeLimit(t, 2);
    for (NetworkID m = 1; m <= 4; ++m) node.balancer.RequestAnyTeam(m);
    node.node->Pump();
    ASSERT_EQ(Teams(node, {1, 2, 3, 4}), "0 1 0 1");
    node.balancer.SetLockTeams(true);
    node.balancer.RequestSpecificTeam(1, 1);
    node.balancer.RequestSpecificTeam(4, 0);
    node.node->Pump();
    // Both requests are refused at once, yet they are remembered: unlocking below acts on them
    // without a new request.
    EXPECT_EQ(node.node->CountReceived(ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED), 2u);
    EXPECT_EQ(Teams(node, {1, 2, 3, 4}), "0 1 0 1");
    node.balancer.SetLockTeams(false);
    node.node->Pump();
    // Member 1 wanted team 1 and member 4 wanted team 0, so they trade places and the sizes stay 2
    // and 2.
    EXPECT_EQ(Teams(node, {1, 2, 3, 4}), "1 1 0 0");
    EXPECT_EQ(node.balancer.Sizes(), (std::vector<unsigned int>{2, 2}));
}

// Turning even teams on at the host moves members from the fuller teams;
// teams that divide evenly end even.
TEST(TeamBalancerOnePeer, EvenTeamsEvensTeamsThatDivideEvenly) {
    // Twenty fresh balancers must all end even, so an outcome that differs from run to run would
    // show.
    for (int round = 0; round < 20; ++round) {
        BalancerNode node;
        for (unsigned char t = 0; t < 3; ++t) node.balancer.SetTeamSizeLimit(t, 10);
        node.balancer.SetDefaultAssignmentAlgorithm(ASSIGN_FIRST_NON_FULL_TEAM);
        // Member 1 goes to team 0, members 2 and 3 to team 1, and members 4 to 6 to team 2, which
        // gives the sizes 1, 2 and 3.
        for (NetworkID m = 1; m <= 6; ++m) node.balancer.RequestSpecificTeam(m, m <= 1 ? 0 : m <= 3 ? 1 : 2);
        node.node->Pump();
        ASSERT_EQ(node.balancer.Sizes(), (std::vector<unsigned int>{1, 2, 3}));
        node.balancer.SetForceEvenTeams(true);
        node.node->Pump();
        // Six members on three teams make two each, reached by taking one member from team 2 and
        // giving it to team 0.
        EXPECT_EQ(node.balancer.Sizes(), (std::vector<unsigned int>{2, 2, 2})) << "round " << round;
    }
}

// What a raw peer may send: assignments only count from the host, a status
// report stops at its first bad entry, and nothing misuses team 255.
TEST(TeamBalancerOnePeer, MessagesFromOthersChangeOnlyWhatTheyMay) {
    BalancerNode host;
    // This peer has no balancer; it only sends messages built by hand and counts the answers.
    SessionNode raw(0);
    host.balancer.SetForceEvenTeams(true); // without teams there is nothing to even
    host.balancer.SetForceEvenTeams(false);
    for (unsigned char t = 0; t < 4; ++t) host.balancer.SetTeamSizeLimit(t, 3);
    host.balancer.SetTeamSizeLimit(NONE, 9);
    EXPECT_EQ(host.balancer.Sizes().size(), 4u) << "255 is no team";
    host.balancer.RequestAnyTeam(7);
    ASSERT_TRUE(Connect(raw, *host.node));
    ASSERT_EQ(host.balancer.GetMyTeam(7), 0);

    // Names team 2 for member 7, which the host has on team 0, so accepting it would show in
    // GetMyTeam.
    const auto assigned = Message(ID_TEAM_BALANCER_TEAM_ASSIGNED, [](BitStream &o) {
        o.Write(static_cast<unsigned char>(2));
        o.Write(static_cast<NetworkID>(7));
    });
    SendRaw(raw.peer, assigned, host.Guid());
    SendRaw(raw.peer, Message(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL, [](BitStream &o) { o.Write(NONE); }), host.Guid());
    // A report of five members; the fourth names team 200 of 4.
    SendRaw(raw.peer, Message(ID_TEAM_BALANCER_INTERNAL, [](BitStream &o) {
                o.Write(static_cast<unsigned char>(TB_STATUS_UPDATE_TO_NEW_HOST));
                o.Write(static_cast<unsigned char>(5));
                // Each pair is the current team, then the requested one. The last pair is valid by
                // itself and must still be dropped, because it comes after the one naming team
                // 200.
                const unsigned char entries[5][2] = {{1, NONE}, {NONE, 2}, {3, 1}, {200, NONE}, {0, NONE}};
                for (NetworkID m = 0; m < 5; ++m) {
                    // The sum has the type of m, so the member number is written at the full width
                    // of a NetworkID.
                    o.Write(100 + m);
                    o.Write(entries[m][0]);
                    o.Write(entries[m][1]);
                }
            }),
            host.Guid());
    // Only this system's mesh names the host.
    SendRaw(raw.peer, Message(ID_FCM2_NEW_HOST, [](BitStream &o) { o.Write(UNASSIGNED_KELVOR_GUID); }), host.Guid());
    // Cut short: nothing.
    SendRaw(raw.peer, Message(ID_TEAM_BALANCER_INTERNAL, [](BitStream &o) {
                // A request for a specific team needs a team byte after the member, and this one
                // ends before it.
                o.Write(static_cast<unsigned char>(TB_REQUEST_SPECIFIC_TEAM));
                o.Write(static_cast<NetworkID>(9));
            }),
            host.Guid());
    // Most checks below expect that nothing changed, which means something only once the host has
    // handled the messages.
    ASSERT_TRUE(QuickRoundTrip(raw, *host.node));
    EXPECT_EQ(host.balancer.GetMyTeam(7), 0) << "an assignment from a system that is not the host";
    // The four are the host's member 7 and the reported members 100, 101 and 102.
    EXPECT_EQ(host.balancer.hostMembers.Size(), 4u) << "still the host, with its records";
    EXPECT_EQ(host.node->CountReceived(ID_TEAM_BALANCER_TEAM_ASSIGNED, raw.Guid()), 0u);
    EXPECT_EQ(host.node->CountReceived(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL), 0u);
    EXPECT_EQ(host.balancer.HostTeam(100, raw.Guid()), 1);
    EXPECT_EQ(host.balancer.HostTeam(101, raw.Guid()), 2) << "no current team: the one asked for";
    EXPECT_EQ(host.balancer.HostTeam(102, raw.Guid()), 3);
    EXPECT_EQ(host.balancer.HostTeam(103, raw.Guid()), NONE);
    EXPECT_EQ(host.balancer.HostTeam(104, raw.Guid()), NONE) << "the report stopped at team 200";
    EXPECT_EQ(host.balancer.HostTeam(9, raw.Guid()), NONE);
    // One answer for each of the three accepted entries.
    EXPECT_EQ(raw.CountReceived(ID_TEAM_BALANCER_TEAM_ASSIGNED, host.Guid()), 3u);

    // Member 50 of the raw system and member 50 of the host are two
    // members; the host deleting its own leaves the other.
    SendRaw(raw.peer, Message(ID_TEAM_BALANCER_INTERNAL, [](BitStream &o) {
                o.Write(static_cast<unsigned char>(TB_REQUEST_ANY_TEAM));
                o.Write(static_cast<NetworkID>(50));
            }),
            host.Guid());
    ASSERT_TRUE(QuickRoundTrip(raw, *host.node));
    host.balancer.RequestAnyTeam(50);
    host.node->Pump();
    ASSERT_EQ(host.balancer.HostTeam(50, raw.Guid()), 0);
    ASSERT_EQ(host.balancer.HostTeam(50, host.Guid()), 1);
    host.balancer.DeleteMember(50);
    EXPECT_EQ(host.balancer.HostTeam(50, host.Guid()), NONE);
    EXPECT_EQ(host.balancer.HostTeam(50, raw.Guid()), 0);
    EXPECT_EQ(host.balancer.GetMyTeam(50), NONE);

    // The raw system's members go with it, and a full team takes a member
    // that asked for it.
    for (NetworkID m = 8; m <= 14; ++m) host.balancer.RequestAnyTeam(m);
    host.node->Pump();
    ASSERT_EQ(host.balancer.Sizes(), (std::vector<unsigned int>{3, 3, 3, 3}));
    host.balancer.RequestSpecificTeam(7, 2);
    host.node->Pump();
    ASSERT_EQ(host.node->CountReceived(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL), 1u) << "team 2 is full";
    raw.Leave(true);
    EXPECT_TRUE(PumpUntil([&] { return host.balancer.GetMyTeam(7) == 2; }))
        << "the place the raw system's member left on team 2";
    // Members 50, 100, 101 and 102 leave one place on each team. Member 7 then moves from team 0
    // to team 2, so team 0 ends with 1 and team 2 with 3.
    EXPECT_EQ(host.balancer.Sizes(), (std::vector<unsigned int>{1, 2, 3, 2}));
}

// ---------------------------------------------------------------- three peers

// 300 members of one system, assigned by another host; the host leaves, and
// the new host rebuilds its records from the reports (255 and 45 entries).
TEST(TeamBalancerMesh, ThreeHundredMembersSettleAndReportToTheNewHost) {
    std::vector<std::unique_ptr<BalancerNode>> nodes;
    for (int i = 0; i < 3; ++i) {
        // The systems start 300 ms apart, and the waits below expect the first one, a, to be the
        // host.
        if (i > 0) PumpFor(300);
        nodes.push_back(std::make_unique<BalancerNode>(WITH_MESH));
        // Each system gets the limits itself, b included, which acts as host later. Three teams of
        // 110 have room for 330, so the 310 members never meet a limit.
        for (unsigned char t = 0; t < 3; ++t) nodes.back()->balancer.SetTeamSizeLimit(t, 110);
    }
    BalancerNode &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
    ASSERT_TRUE(Connect(*b.node, *a.node));
    // b must know a as host before c connects to both of them.
    ASSERT_TRUE(PumpUntil([&] { return b.node->mesh->GetConnectedHost() == a.Guid(); }));
    ASSERT_TRUE(Connect(*c.node, *a.node) && Connect(*c.node, *b.node));
    ASSERT_TRUE(PumpUntil([&] {
        return b.node->mesh->GetConnectedHost() == a.Guid() && c.node->mesh->GetConnectedHost() == a.Guid();
    }));

    const auto started = std::chrono::steady_clock::now();
    for (NetworkID m = 1; m <= 300; ++m) b.balancer.RequestAnyTeam(m);
    for (NetworkID m = 1001; m <= 1010; ++m) c.balancer.RequestAnyTeam(m);
    // Asks the owners, not the host, so it holds only once the assignments have come back to b and
    // c.
    const auto allPlaced = [&] {
        for (NetworkID m = 1; m <= 300; ++m)
            if (b.balancer.GetMyTeam(m) == NONE) return false;
        for (NetworkID m = 1001; m <= 1010; ++m)
            if (c.balancer.GetMyTeam(m) == NONE) return false;
        return true;
    };
    ASSERT_TRUE(PumpUntil(allPlaced));
    const double settled =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("300 members (and 10 more) settled in %.1f ms\n", settled);
    RecordProperty("settle_300_ms", std::to_string(settled));
    // 310 is three times 103 and one more, and the extra member is on the first team.
    EXPECT_EQ(a.balancer.Sizes(), (std::vector<unsigned int>{104, 103, 103}));

    // The host goes; b takes over and every system reports to it.
    std::map<NetworkID, unsigned char> before;
    // Taken before the host leaves, so that the rebuilt records can be compared with what the
    // owners had.
    for (NetworkID m = 1; m <= 300; ++m) before[m] = b.balancer.GetMyTeam(m);
    a.node->Leave(true);
    // Waits for the 300 members of b and the 10 reported by c; comparing earlier could meet
    // records still missing.
    ASSERT_TRUE(PumpUntil([&] { return b.balancer.hostMembers.Size() == 310; }))
        << b.balancer.hostMembers.Size() << " records";
    for (NetworkID m = 1; m <= 300; ++m) {
        EXPECT_EQ(b.balancer.HostTeam(m, b.Guid()), before[m]) << "member " << m;
        EXPECT_EQ(b.balancer.GetMyTeam(m), before[m]) << "member " << m;
    }
    EXPECT_EQ(b.balancer.Sizes(), (std::vector<unsigned int>{104, 103, 103}));

    // c's members leave with c: with even teams forced, b's host records
    // stay even.
    b.balancer.SetForceEvenTeams(true);
    c.node->Leave(true);
    ASSERT_TRUE(PumpUntil([&] { return b.balancer.hostMembers.Size() == 300; }));
    b.node->Pump();
    EXPECT_EQ(b.balancer.Sizes(), (std::vector<unsigned int>{100, 100, 100}));
    ASSERT_TRUE(PumpUntil([&] {
        unsigned int counts[3] = {0, 0, 0};
        for (NetworkID m = 1; m <= 300; ++m) {
            const unsigned char team = b.balancer.GetMyTeam(m);
            // The test for team < 3 keeps NONE, 255, from being used as an index into the three
            // counters.
            if (team < 3) ++counts[team];
        }
        return counts[0] == 100 && counts[1] == 100 && counts[2] == 100;
    })) << "the owners were told of every move";
}

} // namespace
