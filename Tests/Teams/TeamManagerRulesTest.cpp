// The team manager on one system, which is then its own host and hears its
// own messages at once (no peer): the host's rules with the examples they
// were written with, the checks of the member's requests, construction data
// and bad input, and every order of destroying teams, members and worlds.
#include "TeamsTestSupport.h"

#include "BitStream.h"
#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// The largest unsigned short, used as a member limit that these tests never reach.
const unsigned short NONE = 65535;

// What reached the application, and how many messages the manager heard.
class RecordingManager : public TeamManager {
  public:
    // The message is counted before the manager handles it, and its bytes are copied only if it is
    // passed on to the application. As a system without a peer hears its own messages at once, an
    // unchanged heard shows that nothing was sent.
    ReceiveVerdict OnReceive(Packet *packet) override {
        ++heard;
        const ReceiveVerdict verdict = TeamManager::OnReceive(packet);
        if (verdict == VERDICT_PASS_ON) delivered.emplace_back(packet->data, packet->data + packet->length);
        return verdict;
    }
    size_t Count(unsigned char id) const {
        return static_cast<size_t>(std::count_if(delivered.begin(), delivered.end(),
                                                 [id](const std::vector<unsigned char> &m) { return m[0] == id; }));
    }
    // ID_TEAM_BALANCER_TEAM_ASSIGNED notices about one member.
    size_t AssignedFor(NetworkID member) const {
        size_t count = 0;
        for (const auto &message : delivered) {
            if (message[0] != ID_TEAM_BALANCER_TEAM_ASSIGNED) continue;
            BitStream in(const_cast<unsigned char *>(message.data()), static_cast<unsigned int>(message.size()), false);
            // Two bytes come before the member's identifier in the notice.
            in.IgnoreBytes(2);
            NetworkID id = 0;
            // A message too short to hold an identifier fails the read and is not counted.
            if (in.Read(id) && id == member) ++count;
        }
        return count;
    }
    // Needs at least one delivered message, since back() on an empty vector is undefined.
    const std::vector<unsigned char> &Last() const { return delivered.back(); }

    std::vector<std::vector<unsigned char>> delivered;
    size_t heard = 0;
};

// One system with one world, its teams and its members. The order of the fields matters: the
// manager must exist before the world is added to it, and the objects are destroyed before the
// manager.
struct Solo {
    RecordingManager manager;
    WorldObjects objects;
    TM_World *world;

    explicit Solo(const std::vector<unsigned short> &limits, int members = 6) : world(manager.AddWorld(0)) {
        objects.Populate(world, limits, members);
    }
    TM_Team *T(int n) { return objects.T(n); }
    TestMember *M(int n) { return objects.M(n); }
    // Places members on teams by plain requests, which the host grants.
    void Place(const std::vector<std::pair<int, int>> &memberOnTeam) {
        // A failed ASSERT_TRUE ends only this helper, not the test that called it, so the tests
        // compare the whole state afterwards.
        for (const auto &placement : memberOnTeam)
            ASSERT_TRUE(M(placement.first)->RequestTeam(TeamSelection::SpecificTeam(T(placement.second))));
    }
};

// ---------------------------------------------------------------- any-team requests

struct AnyCase {
    const char *name;
    std::vector<unsigned short> limits;
    // Set before any member is placed, so these permissions also govern the placing requests.
    std::vector<unsigned char> permissions; // per team; empty: all
    std::vector<std::pair<int, int>> placed;
    int requester;
    unsigned char answer;     // what the application hears last
    NetworkID answerTeam;     // the team the answer names
    // Text from Describe. "M1=T1[T2<T1]" is member 1 on team 1, waiting for team 2 and leaving
    // team 1 for it. A dash is no team, a star a wait for any team, "<*" leaving all its teams,
    // and "/4" the sub-category of a member without a team.
    std::string state;
};

TEST(TeamManagerHostRules, AnyTeamRequestsJoinTheEmptiestTeamOrWaitFullOrLocked) {
    const std::vector<AnyCase> cases = {
        {"fewest members first", {NONE, NONE}, {}, {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}}, 6,
         ID_TEAM_BALANCER_TEAM_ASSIGNED, TeamId(1), "M1=T1 M2=T1 M3=T2 M4=T2 M5=T2 M6=T1"},
        {"fewest members, the second team", {NONE, NONE}, {}, {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}, 6,
         ID_TEAM_BALANCER_TEAM_ASSIGNED, TeamId(2), "M1=T1 M2=T1 M3=T1 M4=T2 M5=T2 M6=T2"},
        {"a tie goes to the earlier team", {NONE, NONE}, {}, {{1, 2}, {2, 1}}, 3, ID_TEAM_BALANCER_TEAM_ASSIGNED,
         TeamId(1), "M1=T2 M2=T1 M3=T1 M4=- M5=- M6=-"},
        {"a team limited to 0 is closed, not full", {0, 1}, {}, {{1, 2}}, 2, ID_TEAM_BALANCER_REQUESTED_TEAM_FULL,
         TeamId(2), "M1=T2 M2=-* M3=- M4=- M5=- M6=-"},
        {"closed or refusing any-team requests: locked", {0, NONE}, {7, TM_ALLOW_JOIN_SPECIFIC}, {}, 1,
         ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED, UNASSIGNED_NETWORK_ID, "M1=-* M2=- M3=- M4=- M5=- M6=-"},
        {"no teams at all: locked", {}, {}, {}, 1, ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED, UNASSIGNED_NETWORK_ID,
         "M1=-* M2=- M3=- M4=- M5=- M6=-"},
    };
    for (const AnyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Solo solo(c.limits);
        // The table counts teams from 0 but T() counts from 1, hence the added one.
        for (size_t t = 0; t < c.permissions.size(); ++t) solo.T(static_cast<int>(t) + 1)->SetJoinPermissions(c.permissions[t]);
        solo.Place(c.placed);
        ASSERT_TRUE(solo.M(c.requester)->RequestTeam(TeamSelection::AnyAvailable()));
        EXPECT_EQ(Describe(solo.world), c.state);
        // Last() below may be called only when something was delivered.
        ASSERT_FALSE(solo.manager.delivered.empty());
        const std::vector<unsigned char> &answer = solo.manager.Last();
        ASSERT_EQ(answer[0], c.answer);
        if (c.answer == ID_TEAM_BALANCER_TEAM_ASSIGNED) {
            // The host hears its own notice, and the application must still get it only once. The
            // rest of the loop is about refusals.
            EXPECT_EQ(solo.manager.AssignedFor(MemberId(c.requester)), 1u);
            continue;
        }
        // Wraps the recorded bytes in a packet again, so that DecomposeTeamFull reads what the
        // application was given.
        Packet packet{};
        packet.data = const_cast<unsigned char *>(answer.data());
        packet.length = static_cast<uint32_t>(answer.size());
        TM_World *world = nullptr;
        TM_TeamMember *member = nullptr;
        TM_Team *team = nullptr;
        // The starting values differ from the 0 and false expected of an answer without a team, so
        // an output left unset fails the checks.
        unsigned short count = 99, limit = 99;
        bool balancing = true;
        unsigned char permissions = 99;
        solo.manager.DecomposeTeamFull(&packet, &world, &member, &team, count, limit, balancing, permissions);
        EXPECT_EQ(world, solo.world);
        EXPECT_EQ(member, solo.M(c.requester));
        BitStream in(packet.data, packet.length, false);
        // Ten bytes come before the team: two, then the member's eight.
        in.IgnoreBytes(10);
        NetworkID named = 0;
        in.Read(named);
        EXPECT_EQ(named, c.answerTeam);
        if (c.answerTeam == UNASSIGNED_NETWORK_ID) {
            // The locked answer with no team to describe describes none.
            EXPECT_EQ(team, nullptr);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(limit, 0);
            EXPECT_FALSE(balancing);
            EXPECT_EQ(permissions, 0);
        } else {
            EXPECT_EQ(team, solo.world->GetTeamByNetworkID(c.answerTeam));
            EXPECT_EQ(count, team->GetTeamMembersCount());
        }
    }
}

// ---------------------------------------------------------------- the balanced limit

TEST(TeamManagerHostRules, BalancedLimitSharesTheMembersAmongTeamsNotLimitedBelowTheShare) {
    // The limit is the members divided by the teams, rounded up. A team limited below that share
    // is taken out with the places it has, and the rest is shared again. With limits 2, NONE, NONE
    // and 12 members the share is 4; the first team keeps 2, and 10 members on two teams make 5.
    // With NONE, NONE, 1 and 7 members it is 3, then 6 on two teams, again 3.
    struct Case {
        std::vector<unsigned short> limits;
        int members;
        bool balance;
        unsigned short expected;
    } cases[] = {
        {{}, 3, false, 0},           {{}, 3, true, 0},        {{NONE, NONE}, 5, false, 65535},
        {{NONE, NONE}, 5, true, 3},  {{NONE, NONE, 1}, 7, true, 3}, {{1, 1}, 5, true, 3},
        {{0, NONE, NONE}, 1, true, 1}, {{NONE, NONE}, 0, true, 0}, {{2, NONE, NONE}, 12, true, 5},
    };
    for (const Case &c : cases) {
        // Nobody is placed on a team here: the limit counts the members of the world, not those on
        // teams.
        Solo solo(c.limits, c.members);
        solo.world->SetBalanceTeams(c.balance, 0);
        EXPECT_EQ(solo.world->GetBalancedTeamLimit(), c.expected)
            << c.limits.size() << " teams, " << c.members << " members";
    }
}

// ---------------------------------------------------------------- balancing, swaps and refills

TEST(TeamManagerHostRules, TurningBalancingOnMovesTheLastMemberOfATeamOverTheLimit) {
    Solo solo({NONE, NONE}, 5);
    // Five members on two teams make a limit of 3. Team 1 has four, so its last member, M4, must
    // go to team 2.
    solo.Place({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}});
    // M4 already had a notice for its first placement, so only the difference counts.
    const size_t before = solo.manager.AssignedFor(MemberId(4));
    ASSERT_TRUE(solo.world->SetBalanceTeams(true, 0));
    EXPECT_EQ(Describe(solo.world), "M1=T1 M2=T1 M3=T1 M4=T2 M5=T2");
    EXPECT_EQ(solo.manager.AssignedFor(MemberId(4)), before + 1);
    DataStructures::List<TM_Team *> last;
    solo.M(4)->GetLastTeams(last);
    ASSERT_EQ(last.Size(), 1u) << "the notice applied again would make the last teams the current ones";
    EXPECT_EQ(last[0], solo.T(1));
    // The limit in force is the balanced one, although the team itself was given none.
    EXPECT_EQ(solo.T(1)->GetMemberLimit(), 3);
}

TEST(TeamManagerHostRules, WithBalancingASwitchIsGrantedOnlyAsASwapWithAMemberThatAskedTheOtherWay) {
    Solo solo({NONE, NONE}, 5);
    solo.Place({{1, 1}, {2, 1}, {3, 2}, {4, 2}});
    // A plain request adds a team instead of replacing one, and it has to be made before balancing
    // is turned on to be granted.
    ASSERT_TRUE(solo.M(3)->RequestTeam(TeamSelection::SpecificTeam(solo.T(1)))); // M3 on T2 and T1
    // The limit is 3, and the teams have 3 and 2 members with M3 counted on both, so nobody is
    // moved.
    ASSERT_TRUE(solo.world->SetBalanceTeams(true, 0));
    ASSERT_EQ(Describe(solo.world), "M1=T1 M2=T1 M3=T2,T1 M4=T2 M5=-");

    // M3 asks back: it is on two teams, so it is nobody's partner.
    ASSERT_TRUE(solo.M(3)->LeaveTeam(solo.T(2), 0));
    ASSERT_TRUE(solo.M(5)->RequestTeam(TeamSelection::SpecificTeam(solo.T(2))));
    // Team 2 has two members under a limit of 3, yet the switch has to wait: with balancing on it
    // needs a partner.
    ASSERT_TRUE(solo.M(3)->RequestTeamSwitch(solo.T(2), solo.T(1)));
    EXPECT_EQ(Describe(solo.world), "M1=T1 M2=T1 M3=T1[T2<T1] M4=T2 M5=T2");
    EXPECT_EQ(solo.manager.Last()[0], ID_TEAM_BALANCER_REQUESTED_TEAM_FULL) << "the host hears its own answer too";

    const size_t m3 = solo.manager.AssignedFor(MemberId(3)), m4 = solo.manager.AssignedFor(MemberId(4));
    // Without a team to leave, M4 gives up all its teams, here team 2. That makes it the partner
    // M3 waits for, and the swap keeps the sizes at 3 and 2.
    ASSERT_TRUE(solo.M(4)->RequestTeamSwitch(solo.T(1), nullptr));
    EXPECT_EQ(Describe(solo.world), "M1=T1 M2=T1 M3=T2 M4=T1 M5=T2");
    EXPECT_EQ(solo.manager.AssignedFor(MemberId(3)), m3 + 1);
    EXPECT_EQ(solo.manager.AssignedFor(MemberId(4)), m4 + 1);
}

TEST(TeamManagerHostRules, APlaceFreedOnAFullTeamGoesToTheOldestWaitingRequest) {
    Solo solo({2, NONE}, 5);
    solo.Place({{1, 1}, {2, 1}});
    // M4 asks before M3, against their order in the world, so that serving by position would give
    // a different result.
    ASSERT_TRUE(solo.M(4)->RequestTeam(TeamSelection::SpecificTeam(solo.T(1))));
    ASSERT_TRUE(solo.M(3)->RequestTeam(TeamSelection::SpecificTeam(solo.T(1))));
    ASSERT_EQ(Describe(solo.world), "M1=T1 M2=T1 M3=-[T1] M4=-[T1] M5=-");

    ASSERT_TRUE(solo.M(1)->LeaveTeam(solo.T(1), 0));
    EXPECT_EQ(Describe(solo.world), "M1=- M2=T1 M3=-[T1] M4=T1 M5=-");

    // A switch frees the team it leaves: the next request takes the place.
    ASSERT_TRUE(solo.M(4)->RequestTeamSwitch(solo.T(2), solo.T(1)));
    // M4 leaves a place on team 1 by switching to team 2, and M3 gets it without asking again.
    EXPECT_EQ(Describe(solo.world), "M1=- M2=T1 M3=T1 M4=T2 M5=-");
}

// Recorded in the same millisecond, requests are served in the order made,
// whatever the order of the members.
TEST(TeamManagerHostRules, RequestsOfTheSameMillisecondAreServedInTheOrderTheyWereMade) {
    // A limit of 0 keeps both requests waiting until the limit is raised.
    Solo solo({0}, 2);
    ASSERT_TRUE(solo.M(2)->RequestTeam(TeamSelection::SpecificTeam(solo.T(1))));
    ASSERT_TRUE(solo.M(1)->RequestTeam(TeamSelection::SpecificTeam(solo.T(1))));
    // Forces equal times, which two calls in a row may or may not give, so only the order of the
    // requests is left to decide.
    solo.M(1)->requests[0].requestTime = solo.M(2)->requests[0].requestTime;
    // Opens a single place and has the waiting requests served. M2 asked first and gets it,
    // although M1 comes first in the world.
    ASSERT_TRUE(solo.T(1)->SetMemberLimit(1, 0));
    EXPECT_EQ(Describe(solo.world), "M1=-[T1] M2=T1");
}

// One pass of serving requests in which a member's first request is granted
// and its later ones are then at other positions: each is found again, and
// a place goes to the request that really is next.
TEST(TeamManagerHostRules, ServingRequestsFindsEachRequestAgainAfterEarlierOnesWereGranted) {
    Solo solo({1, 0, 1}, 2);
    // With another system as host nothing is granted, so all four requests are still waiting when
    // this system takes over.
    solo.world->SetHost(KelvorGUID(99)); // requests wait unanswered
    ASSERT_TRUE(solo.M(1)->RequestTeam(TeamSelection::SpecificTeam(solo.T(1))));
    ASSERT_TRUE(solo.M(1)->RequestTeam(TeamSelection::SpecificTeam(solo.T(2))));
    ASSERT_TRUE(solo.M(2)->RequestTeam(TeamSelection::SpecificTeam(solo.T(3))));
    // Made after M2's request for the same team, so the one place on team 3 belongs to M2.
    ASSERT_TRUE(solo.M(1)->RequestTeam(TeamSelection::SpecificTeam(solo.T(3))));
    ASSERT_EQ(Describe(solo.world), "M1=-[T1,T2,T3] M2=-[T3]");
    solo.world->SetHost(solo.manager.GetMyGUIDUnified()); // this system becomes host and serves them
    // Granting team 1 removes M1's first request and moves its others from positions 1 and 2 to 0
    // and 1. Team 2 has no place, and team 3 goes to M2's older request, so both stay waiting for
    // M1.
    EXPECT_EQ(Describe(solo.world), "M1=T1[T2,T3] M2=T3");
}

// Only the host balances: a team referenced elsewhere leaves members where
// they are.
TEST(TeamManagerHostRules, ReferencingATeamBalancesOnlyOnTheHost) {
    for (bool host : {true, false}) {
        Solo solo({NONE}, 3);
        // Done while this system is still host, because it is the host that grants the requests.
        solo.Place({{1, 1}, {2, 1}, {3, 1}});
        if (!host) solo.world->SetHost(KelvorGUID(99));
        // With one team the limit is 3, so nothing moves until the second team comes.
        solo.world->SetBalanceTeams(true, 0);
        TM_Team second;
        ASSERT_TRUE(solo.world->ReferenceTeam(&second, TeamId(2), true));
        // Three members on two teams make a limit of 2, so the host moves M3 to the new team.
        EXPECT_EQ(Describe(solo.world), host ? "M1=T1 M2=T1 M3=T2" : "M1=T1 M2=T1 M3=T1") << (host ? "host" : "not host");
        solo.world->DereferenceTeam(&second, 0);
    }
}

// A wait for any team learned from another system is ordered as of its
// arrival here, so this system serves it in that order once it is host.
TEST(TeamManagerHostRules, AnAnyTeamWaitLearnedFromOthersIsServedInTheOrderItArrived) {
    // Team 1 takes nobody, so both members are left waiting for any team, and that wait is part of
    // their construction data.
    Solo source({0}, 2);
    ASSERT_TRUE(source.M(1)->RequestTeam(TeamSelection::AnyAvailable()));
    ASSERT_TRUE(source.M(2)->RequestTeam(TeamSelection::AnyAvailable()));
    BitStream first, second;
    source.M(1)->SerializeConstruction(&first);
    source.M(2)->SerializeConstruction(&second);

    RecordingManager manager;
    TM_World *world = manager.AddWorld(0);
    // A foreign host keeps this system from serving the waits while they arrive.
    world->SetHost(KelvorGUID(99));
    WorldObjects objects;
    objects.Populate(world, {0}, 0);
    TestMember m1, m2;
    ASSERT_TRUE(world->ReferenceTeamMember(&m2, MemberId(2))); // first in the list, waiting last
    // M1's data is read first although M2 is listed first, so order of arrival and order in the
    // list differ.
    ASSERT_TRUE(m1.DeserializeConstruction(&manager, &first));
    ASSERT_TRUE(m2.DeserializeConstruction(&manager, &second));
    ASSERT_EQ(Describe(world), "M2=-* M1=-*");
    // Raising the limit serves nobody yet, as this system is not the host. Becoming host on the
    // next line does, and the one place goes to M1.
    objects.T(1)->SetMemberLimit(1, 0);
    world->SetHost(manager.GetMyGUIDUnified());
    EXPECT_EQ(Describe(world), "M2=-* M1=T1");
}

// ---------------------------------------------------------------- the member's checks

TEST(TeamManagerRequests, RequestsThatMakeNoSenseFailAndSendNothing) {
    Solo solo({NONE, NONE, NONE}, 3);
    solo.Place({{1, 1}});
    TestMember *m1 = solo.M(1), *m2 = solo.M(2);
    // Makes a call that must fail and compares the manager's message count and the state of the
    // whole world from before and after.
    const auto unchanged = [&](const std::function<bool()> &call, const char *what) {
        const size_t heard = solo.manager.heard;
        const std::string state = Describe(solo.world);
        EXPECT_FALSE(call()) << what;
        EXPECT_EQ(solo.manager.heard, heard) << what << ": something was sent";
        EXPECT_EQ(Describe(solo.world), state) << what;
    };
    unchanged([&] { return m1->RequestTeam(TeamSelection::SpecificTeam(solo.T(1))); }, "a team it is on");
    unchanged([&] { return m1->RequestTeam(TeamSelection::AnyAvailable()); }, "any team while on one");
    unchanged([&] { return m1->RequestTeamSwitch(solo.T(1), nullptr); }, "a switch to a team it is on");
    unchanged([&] { return m1->RequestTeamSwitch(solo.T(2), solo.T(2)); }, "a switch to the team left");
    unchanged([&] { return m1->RequestTeamSwitch(solo.T(2), solo.T(3)); }, "leaving a team it is not on");
    // M2 is on no team with sub-category 0, so this would change nothing. Asking with 4 further
    // down is accepted.
    unchanged([&] { return m2->RequestTeam(TeamSelection::NoTeam(0)); }, "no team, the same sub-category");
    unchanged([&] { return m2->LeaveTeam(solo.T(1), 0); }, "leaving a team it is not on");
    unchanged([&] { return m2->CancelTeamRequest(solo.T(1)); }, "cancelling what it never asked");
    unchanged([&] { return m2->RequestTeam(TeamSelection(static_cast<JoinTeamType>(7))); }, "no such join type");

    // Waiting requests: T2 and T3 take nobody for now.
    solo.T(2)->SetMemberLimit(0, 0);
    solo.T(3)->SetMemberLimit(0, 0);
    ASSERT_TRUE(m1->RequestTeamSwitch(solo.T(2), solo.T(1)));
    unchanged([&] { return m1->RequestTeamSwitch(solo.T(2), solo.T(1)); }, "the same switch again");
    // The two differ only in the team to leave: the waiting request for team 2 loses its "<T1" and
    // M1 would keep team 1.
    ASSERT_TRUE(m1->RequestTeam(TeamSelection::SpecificTeam(solo.T(2)))) << "a plain request replaces a switch";
    unchanged([&] { return m1->RequestTeam(TeamSelection::SpecificTeam(solo.T(2))); }, "the same plain request");
    ASSERT_TRUE(m1->RequestTeamSwitch(solo.T(3), nullptr));
    EXPECT_EQ(Describe(solo.world), "M1=T1[T2,T3<*] M2=- M3=-");

    ASSERT_TRUE(m2->RequestTeam(TeamSelection::NoTeam(4)));
    EXPECT_EQ(Describe(solo.world), "M1=T1[T2,T3<*] M2=-/4 M3=-");
    // Going to no team with another sub-category is announced like an assignment.
    EXPECT_EQ(solo.manager.AssignedFor(MemberId(2)), 1u);

    ASSERT_TRUE(solo.M(3)->RequestTeam(TeamSelection::SpecificTeam(solo.T(2))));
    // M1 already fills the one place on team 1, and teams 2 and 3 take nobody, so M2 has to wait
    // for any team.
    solo.T(1)->SetMemberLimit(1, 0);
    ASSERT_TRUE(m2->RequestTeam(TeamSelection::AnyAvailable()));
    // M2 keeps its sub-category 4 while it waits, and still has it after the wait is cancelled.
    EXPECT_EQ(Describe(solo.world), "M1=T1[T2,T3<*] M2=-*/4 M3=-[T2]");
    ASSERT_TRUE(m2->CancelTeamRequest(nullptr)) << "cancelling everything ends a wait for any team";
    ASSERT_TRUE(m1->CancelTeamRequest(solo.T(3)));
    EXPECT_EQ(Describe(solo.world), "M1=T1[T2] M2=-/4 M3=-[T2]");
    // One notice for each of the two cancelling calls; the refused one above sent none.
    EXPECT_EQ(solo.manager.Count(ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED), 2u);
}

TEST(TeamManagerRequests, WorldsTeamsAndMembersRefuseMisuse) {
    TeamManager manager;
    TM_World *world = manager.AddWorld(3);
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(manager.AddWorld(3), nullptr) << "an identifier in use";
    // 255 cannot be the identifier of a world, neither when adding nor when looking one up.
    EXPECT_EQ(manager.AddWorld(255), nullptr);
    EXPECT_EQ(manager.GetWorldWithId(255), nullptr);
    EXPECT_EQ(manager.GetWorldCount(), 1u);
    TM_World *other = manager.AddWorld(4);

    TM_Team a, b;
    TestMember m, n;
    EXPECT_TRUE(world->ReferenceTeam(&a, TeamId(1), true));
    EXPECT_FALSE(world->ReferenceTeam(&a, TeamId(1), true)) << "already referenced";
    EXPECT_FALSE(world->ReferenceTeam(&b, TeamId(1), true)) << "identifier in use";
    EXPECT_FALSE(other->ReferenceTeam(&a, TeamId(2), true)) << "in another world";
    EXPECT_FALSE(world->ReferenceTeam(nullptr, TeamId(3), true));
    EXPECT_TRUE(world->ReferenceTeamMember(&m, MemberId(1)));
    EXPECT_FALSE(world->ReferenceTeamMember(&n, MemberId(1)));
    EXPECT_FALSE(other->ReferenceTeamMember(&m, MemberId(2)));
    // The refused calls left nothing behind: a and m are the only entries.
    EXPECT_EQ(world->GetTeamCount(), 1u);
    EXPECT_EQ(world->GetTeamMemberCount(), 1u);
    EXPECT_EQ(world->GetTeamByNetworkID(TeamId(1)), &a);

    // A team of another world cannot be asked for, nor left for.
    ASSERT_TRUE(other->ReferenceTeam(&b, TeamId(1), true));
    EXPECT_FALSE(m.RequestTeam(TeamSelection::SpecificTeam(&b)));
    EXPECT_FALSE(m.RequestTeamSwitch(&b, nullptr));
    EXPECT_FALSE(n.RequestTeam(TeamSelection::AnyAvailable())) << "not in a world";

    // A participant is listed once; this system is none of its own.
    world->AddParticipant(KelvorGUID(7));
    world->AddParticipant(KelvorGUID(7));
    world->AddParticipant(manager.GetMyGUIDUnified());
    DataStructures::List<KelvorGUID> participants;
    world->GetParticipantList(participants);
    // Of the three calls only the first added an entry.
    EXPECT_EQ(participants.Size(), 1u);
}

// ---------------------------------------------------------------- construction data

// A member with teams and waiting requests, rebuilt on another system from
// its construction data, and the same data cut short or changed.
TEST(TeamManagerConstruction, MembersAndTeamsRebuildAndBadDataChangesNothing) {
    // Team 2 takes nobody, so M1's switch waits while its plain request for team 3 is granted.
    // That leaves M1 on two teams with one request, which puts both kinds of entry in its data.
    Solo source({NONE, 0, NONE}, 2);
    source.Place({{1, 1}});
    ASSERT_TRUE(source.M(1)->RequestTeamSwitch(source.T(2), source.T(1)));
    ASSERT_TRUE(source.M(1)->RequestTeam(TeamSelection::SpecificTeam(source.T(3))));
    ASSERT_TRUE(source.M(2)->RequestTeam(TeamSelection::NoTeam(5)));
    BitStream teamData, memberData, otherData;
    source.T(3)->SerializeConstruction(&teamData);
    source.M(1)->SerializeConstruction(&memberData);
    source.M(2)->SerializeConstruction(&otherData);

    TeamManager target;
    TM_World *world = target.AddWorld(0);
    world->SetHost(KelvorGUID(99)); // takes what it is told, decides nothing
    WorldObjects objects;
    objects.Populate(world, {NONE, NONE}, 0); // T3 comes from its construction data
    TM_Team t3;
    // The team is read before the members, because M1's data names team 3 by its identifier.
    ASSERT_TRUE(t3.DeserializeConstruction(&target, &teamData));
    EXPECT_EQ(world->GetTeamByNetworkID(TeamId(3)), &t3);
    TestMember m1, m2;
    ASSERT_TRUE(m1.DeserializeConstruction(&target, &memberData));
    ASSERT_TRUE(m2.DeserializeConstruction(&target, &otherData));
    EXPECT_EQ(Describe(world), Describe(source.world));
    EXPECT_EQ(Describe(world), "M1=T1,T3[T2<T1] M2=-/5");

    // A team listed twice is joined once.
    BitStream twice;
    // Written field by field in the order of a member's construction data. The short 2 is the
    // number of teams that follow, and both are team 1.
    twice.Write(static_cast<unsigned char>(0));
    twice.Write(MemberId(2));
    twice.Write(static_cast<unsigned short>(0));
    twice.Write(static_cast<unsigned char>(0));
    twice.Write(MemberId(2));
    twice.Write(static_cast<unsigned short>(2));
    twice.Write(TeamId(1));
    twice.Write(TeamId(1));
    twice.Write(static_cast<unsigned char>(0));
    twice.Write(static_cast<uint32_t>(JTT_NO_TEAM));
    ASSERT_TRUE(m2.DeserializeConstruction(&target, &twice));
    EXPECT_EQ(Describe(world), "M1=T1,T3[T2<T1] M2=T1");
    // M1 and M2. Joining M2 twice would make it three.
    EXPECT_EQ(objects.T(1)->GetTeamMembersCount(), 2u);
    // Brings M2 back to no team with sub-category 5, the state the last check of this test
    // compares with.
    m2.LeaveTeam(objects.T(1), 5);

    // Every shortened copy, and copies with a bad join type or an unknown world.
    const unsigned int bytes = memberData.GetNumberOfBytesUsed();
    std::vector<std::vector<unsigned char>> bad;
    for (unsigned int length = 0; length + 1 < bytes; ++length)
        bad.emplace_back(memberData.GetData(), memberData.GetData() + length);
    std::vector<unsigned char> whole(memberData.GetData(), memberData.GetData() + bytes);
    BitStream probe(whole.data(), bytes, false);
    // The join type is the last 32 bits of the data, so everything before this position can be
    // kept.
    const unsigned int joinTypeBit = memberData.GetNumberOfBitsUsed() - 32;
    for (uint32_t type : {1u, 3u, 0xFFFFFFFFu}) {
        BitStream changed;
        // Copies the bits before the join type, and the next line puts another value in its place.
        // The copying moves the read position of probe, so it is reset for the next round.
        changed.Write(probe, joinTypeBit);
        changed.Write(type);
        bad.emplace_back(changed.GetData(), changed.GetData() + changed.GetNumberOfBytesUsed());
        probe.ResetReadPointer();
    }
    // Changed only now, after the copies above were made from the unaltered bytes.
    whole[0] = 9; // world 9 does not exist
    bad.push_back(whole);
    for (size_t i = 0; i < bad.size(); ++i) {
        TestMember fresh;
        BitStream in(bad[i].data(), static_cast<unsigned int>(bad[i].size()), false);
        EXPECT_FALSE(fresh.DeserializeConstruction(&target, &in)) << "member case " << i;
        // A failed read must leave the member outside the world, not half added.
        EXPECT_EQ(fresh.GetTM_World(), nullptr) << "member case " << i;
    }
    std::vector<unsigned char> team(teamData.GetData(), teamData.GetData() + teamData.GetNumberOfBytesUsed());
    for (size_t length = 0; length <= team.size(); ++length) {
        std::vector<unsigned char> copy(team.begin(), team.begin() + static_cast<long>(length));
        // The last round has the full length and fails because of its unknown world alone; the
        // shorter ones fail because data is missing.
        if (length == team.size()) copy[0] = 9;
        TM_Team fresh;
        BitStream in(copy.data(), static_cast<unsigned int>(copy.size()), false);
        EXPECT_FALSE(fresh.DeserializeConstruction(&target, &in)) << "team case " << length;
        EXPECT_EQ(fresh.GetTM_World(), nullptr);
    }
    // None of the failed reads added a member or touched the two that were there.
    EXPECT_EQ(world->GetTeamMemberCount(), 2u);
    EXPECT_EQ(Describe(world), "M1=T1,T3[T2<T1] M2=-/5");
}

// ---------------------------------------------------------------- lifetimes

// Teams, members, the world and the manager destroyed in every order, with
// requests waiting for both teams and a switch away from one: nothing left
// points at what is gone (AddressSanitizer sees any use), and what is left
// holds no trace of it.
TEST(TeamManagerLifetimes, DestroyingInAnyOrderLeavesNothingPointingAtWhatIsGone) {
    enum Thing { TEAM_1, TEAM_2, MEMBER_1, MEMBER_2, WORLD, MANAGER };
    // Must start in ascending order, because next_permutation goes on from here and stops after
    // the highest order.
    std::vector<int> order = {TEAM_1, TEAM_2, MEMBER_1, MEMBER_2, WORLD, MANAGER};
    int orders = 0;
    do {
        auto manager = std::make_unique<TeamManager>();
        TM_World *world = manager->AddWorld(1);
        auto t1 = std::make_unique<TM_Team>(), t2 = std::make_unique<TM_Team>();
        auto m1 = std::make_unique<TestMember>(), m2 = std::make_unique<TestMember>();
        // One place per team: each member fills one, and the crosswise requests below have to
        // wait.
        t1->SetMemberLimit(1, 0);
        t2->SetMemberLimit(1, 0);
        world->ReferenceTeam(t1.get(), TeamId(1), true);
        world->ReferenceTeam(t2.get(), TeamId(2), true);
        world->ReferenceTeamMember(m1.get(), MemberId(1));
        world->ReferenceTeamMember(m2.get(), MemberId(2));
        ASSERT_TRUE(m1->RequestTeam(TeamSelection::SpecificTeam(t1.get())));
        ASSERT_TRUE(m2->RequestTeam(TeamSelection::SpecificTeam(t2.get())));
        ASSERT_TRUE(m1->RequestTeamSwitch(t2.get(), t1.get()));
        // A plain request, not a switch, so it does not complete a swap with M1 and both requests
        // are still waiting.
        ASSERT_TRUE(m2->RequestTeam(TeamSelection::SpecificTeam(t1.get())));
        ASSERT_EQ(Describe(world), "M1=T1[T2<T1] M2=T2[T1]");

        bool worldGone = false;
        for (int thing : order) {
            switch (thing) {
            case TEAM_1: t1.reset(); break;
            case TEAM_2: t2.reset(); break;
            case MEMBER_1: m1.reset(); break;
            case MEMBER_2: m2.reset(); break;
            case WORLD:
                // The manager may already be gone in this order, and the world with it. After
                // either case the world pointer must not be used again.
                if (manager) manager->RemoveWorld(1);
                worldGone = true;
                break;
            case MANAGER:
                manager.reset();
                worldGone = true;
                break;
            }
            // Runs after each single destruction, not only at the end, so what remains is checked
            // at every step.
            for (TestMember *member : {m1.get(), m2.get()}) {
                if (member == nullptr) continue;
                for (unsigned int r = 0; r < member->requests.Size(); ++r) {
                    const TM_Team *requested = member->requests[r].requested;
                    EXPECT_TRUE(requested == t1.get() || requested == t2.get());
                    // Needed beside the comparison above: get() gives null for a destroyed team,
                    // so a null entry would match it.
                    EXPECT_TRUE(requested != nullptr);
                    const TM_Team *leaving = member->requests[r].teamToLeave;
                    // Null is allowed here, since a request need not name a team to leave.
                    EXPECT_TRUE(leaving == nullptr || leaving == t1.get() || leaving == t2.get());
                }
                DataStructures::List<TM_Team *> teams, last;
                member->GetCurrentTeams(teams);
                member->GetLastTeams(last);
                for (TM_Team *team : teams) EXPECT_TRUE(team != nullptr && (team == t1.get() || team == t2.get()));
                for (TM_Team *team : last) EXPECT_TRUE(team != nullptr && (team == t1.get() || team == t2.get()));
                if (worldGone) {
                    // Losing the world detaches a surviving member completely, with no team and no
                    // request kept.
                    EXPECT_EQ(member->GetTM_World(), nullptr);
                    EXPECT_EQ(member->GetCurrentTeamCount(), 0u);
                    EXPECT_EQ(member->GetRequestedTeamCount(), 0u);
                }
            }
            for (TM_Team *team : {t1.get(), t2.get()}) {
                if (team == nullptr) continue;
                for (unsigned int i = 0; i < team->GetTeamMembersCount(); ++i) {
                    const TM_TeamMember *member = team->GetTeamMemberByIndex(i);
                    EXPECT_TRUE(member == m1.get() || member == m2.get());
                }
                if (worldGone) {
                    // Teams outlive the world too, but without members, even if the members
                    // themselves still exist.
                    EXPECT_EQ(team->GetTeamMembersCount(), 0u);
                }
            }
        }
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    // Six things can be ordered in 6! = 720 ways, so none was left out.
    EXPECT_EQ(orders, 720);
}

} // namespace
