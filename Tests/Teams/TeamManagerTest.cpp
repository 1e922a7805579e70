// The team manager between three real peers on loopback, joined by the
// mesh, which names the host: a table of scenarios after each step of which
// every system holds the same teams, members and requests and every
// application heard of each change once; the host leaving with requests in
// flight; and what systems that are not the host may and may not make the
// others do (raw peers without the plugin send crafted messages).
#include "SessionTestSupport.h"
#include "TeamsTestSupport.h"

#include "BitStream.h"
#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const unsigned short NONE = 65535;

// Lets a test see how much a manager holds across a host change.
class InspectableManager : public TeamManager {
  public:
    unsigned int Held() const { return heldMessages.Size(); }
    unsigned int HeldBytes() const { return heldBytes; }
};

// A peer with a team manager (and the mesh unless told otherwise), and its
// objects per world.
struct TeamNode {
    explicit TeamNode(bool withMesh = true) : node(std::make_unique<SessionNode>(withMesh ? WITH_MESH : 0u)) {
        node->peer->AttachPlugin(&manager);
    }
    ~TeamNode() {
        worlds.clear();
        node->peer->DetachPlugin(&manager);
        node.reset();
    }
    KelvorGUID Guid() const { return node->Guid(); }
    WorldObjects &World(unsigned char id) { return worlds[id]; }
    void AddWorld(unsigned char id, const std::vector<unsigned short> &limits, int members) {
        worlds[id].Populate(manager.AddWorld(id), limits, members);
    }

    // Applications' messages of one kind in a world, from index `from` of
    // the record on.
    size_t Count(unsigned char id, unsigned char worldId, size_t from = 0) const {
        size_t count = 0;
        for (size_t i = from; i < node->received.size(); ++i)
            if (node->received[i].Id() == id && node->received[i].data.size() > 1 && node->received[i].data[1] == worldId)
                ++count;
        return count;
    }
    size_t AssignedFor(unsigned char worldId, NetworkID member, size_t from) const {
        size_t count = 0;
        for (size_t i = from; i < node->received.size(); ++i) {
            const Received &packet = node->received[i];
            if (packet.Id() != ID_TEAM_BALANCER_TEAM_ASSIGNED || packet.data.size() < 10 || packet.data[1] != worldId)
                continue;
            BitStream in(const_cast<unsigned char *>(packet.data.data()), static_cast<unsigned int>(packet.data.size()),
                         false);
            in.IgnoreBytes(2);
            NetworkID id = 0;
            if (in.Read(id) && id == member) ++count;
        }
        return count;
    }

    std::unique_ptr<SessionNode> node;
    InspectableManager manager;
    std::map<unsigned char, WorldObjects> worlds;
};

// Three systems started 300 ms apart (the first is the oldest, so the
// mesh's host), connected to each other, their worlds following the mesh.
struct ThreeSystems {
    explicit ThreeSystems(const std::function<void(TeamNode &)> &addWorlds) {
        for (int i = 0; i < 3; ++i) {
            if (i > 0) PumpFor(300);
            nodes.push_back(std::make_unique<TeamNode>());
            addWorlds(*nodes.back());
        }
    }
    // The second system joins the first and both agree on it before the
    // third joins: the election's order is then that of joining.
    bool Join() {
        if (!Connect(*nodes[1]->node, *nodes[0]->node) || !HostIs(0, 2)) return false;
        if (!Connect(*nodes[2]->node, *nodes[0]->node) || !Connect(*nodes[2]->node, *nodes[1]->node)) return false;
        return HostIs(0);
    }
    // The first `count` systems (all by default) that still run take that
    // one as host, in the mesh and in every world.
    bool HostIs(int host, size_t count = 3) {
        const bool agreed = PumpUntil([&] {
            for (size_t n = 0; n < count; ++n) {
                const auto &node = nodes[n];
                if (!node->node->Running()) continue;
                if (node->node->mesh->GetConnectedHost() != nodes[static_cast<size_t>(host)]->Guid()) return false;
                for (unsigned int w = 0; w < node->manager.GetWorldCount(); ++w)
                    if (node->manager.GetWorldAtIndex(w)->GetHost() != nodes[static_cast<size_t>(host)]->Guid())
                        return false;
            }
            return true;
        });
        if (!agreed) {
            for (size_t n = 0; n < count; ++n) {
                SessionNode &node = *nodes[n]->node;
                std::string text = "system " + std::to_string(n) + (node.Running() ? "" : " (stopped)") +
                                   ": mesh host " + node.mesh->GetConnectedHost().ToString() + ", worlds' host";
                for (unsigned int w = 0; w < nodes[n]->manager.GetWorldCount(); ++w)
                    text += std::string(" ") + nodes[n]->manager.GetWorldAtIndex(w)->GetHost().ToString();
                for (size_t m = 0; m < nodes.size(); ++m)
                    if (m != n)
                        text += ", link to " + std::to_string(m) + " " +
                                std::to_string(node.peer->GetConnectionState(AddressOrGUID(nodes[m]->Guid())));
                ADD_FAILURE() << text << " (wanted host " << nodes[static_cast<size_t>(host)]->Guid().ToString() << ")";
            }
        }
        return agreed;
    }
    // Every message sent before between any two running systems, and every
    // one the host sent because of those, has been handled: first everyone
    // to the host and back, then the host to everyone, then the others
    // among themselves.
    bool Settle() {
        std::vector<std::pair<size_t, size_t>> pairs;
        for (size_t host = 0; host < nodes.size(); ++host) {
            if (!nodes[host]->node->Running() || !nodes[host]->manager.GetWorldAtIndex(0)->IsHost()) continue;
            for (size_t n = 0; n < nodes.size(); ++n)
                if (n != host) pairs.emplace_back(n, host);
            for (size_t n = 0; n < nodes.size(); ++n)
                if (n != host) pairs.emplace_back(host, n);
        }
        for (size_t from = 0; from < nodes.size(); ++from)
            for (size_t to = 0; to < nodes.size(); ++to)
                if (from != to) pairs.emplace_back(from, to);
        for (const auto &pair : pairs) {
            SessionNode &from = *nodes[pair.first]->node, &to = *nodes[pair.second]->node;
            if (from.Running() && to.Running() && !QuickRoundTrip(from, to)) return false;
        }
        return true;
    }
    TeamNode &operator[](size_t i) { return *nodes[i]; }

    std::vector<std::unique_ptr<TeamNode>> nodes;
};

// The teams of each member in a Describe line ("M1=T1,T2" ...), for telling
// which members a step changed.
std::map<std::string, std::string> TeamsOf(const std::string &state) {
    std::map<std::string, std::string> teams;
    size_t at = 0;
    while (at < state.size()) {
        size_t end = state.find(' ', at);
        if (end == std::string::npos) end = state.size();
        const std::string entry = state.substr(at, end - at);
        const size_t equals = entry.find('=');
        teams[entry.substr(0, equals)] = entry.substr(equals + 1, entry.find_first_of("[*/", equals) - equals - 1);
        at = end + 1;
    }
    return teams;
}

// ---------------------------------------------------------------- the scenario table

struct Step {
    int actor;                                    // the system that acts
    std::function<bool(WorldObjects &)> action;   // what it does; its result
    bool result;
    std::string state;                            // every system's world afterwards
    unsigned char answer = 0;                     // a message every application hears once (0: none)
    int leftDirectly = 0;                         // the member whose LeaveTeam the actor called
};

struct Scenario {
    const char *name;
    std::vector<unsigned short> limits;
    int members;
    std::vector<Step> steps;
};

std::function<bool(WorldObjects &)> Any(int m) {
    return [m](WorldObjects &w) { return w.M(m)->RequestTeam(TeamSelection::AnyAvailable()); };
}
std::function<bool(WorldObjects &)> Specific(int m, int t) {
    return [m, t](WorldObjects &w) { return w.M(m)->RequestTeam(TeamSelection::SpecificTeam(w.T(t))); };
}
std::function<bool(WorldObjects &)> Switch(int m, int join, int leave) {
    return [m, join, leave](WorldObjects &w) {
        return w.M(m)->RequestTeamSwitch(w.T(join), leave == 0 ? nullptr : w.T(leave));
    };
}
std::function<bool(WorldObjects &)> NoTeam(int m, unsigned char sub) {
    return [m, sub](WorldObjects &w) { return w.M(m)->RequestTeam(TeamSelection::NoTeam(sub)); };
}
std::function<bool(WorldObjects &)> Leave(int m, int t) {
    return [m, t](WorldObjects &w) { return w.M(m)->LeaveTeam(w.T(t), 0); };
}
std::function<bool(WorldObjects &)> Cancel(int m, int t) {
    return [m, t](WorldObjects &w) { return w.M(m)->CancelTeamRequest(t == 0 ? nullptr : w.T(t)); };
}
std::function<bool(WorldObjects &)> Limit(int t, unsigned short limit) {
    return [t, limit](WorldObjects &w) { return w.T(t)->SetMemberLimit(limit, 0); };
}
std::function<bool(WorldObjects &)> Permissions(int t, unsigned char permissions) {
    return [t, permissions](WorldObjects &w) { return w.T(t)->SetJoinPermissions(permissions); };
}
std::function<bool(WorldObjects &)> Balance(bool on) {
    return [on](WorldObjects &w) { return w.world->SetBalanceTeams(on, 0); };
}

const int A = 0, B = 1, C = 2; // A is the host

std::vector<Scenario> Scenarios() {
    return {
        {"any, specific, several teams, leave, no team",
         {NONE, NONE},
         4,
         {
             {B, Any(1), true, "M1=T1 M2=- M3=- M4=-"},
             {C, Any(2), true, "M1=T1 M2=T2 M3=- M4=-"},
             {A, Any(3), true, "M1=T1 M2=T2 M3=T1 M4=-"},
             {C, Specific(4, 2), true, "M1=T1 M2=T2 M3=T1 M4=T2"},
             {B, Specific(4, 1), true, "M1=T1 M2=T2 M3=T1 M4=T2,T1"},
             {B, Leave(4, 2), true, "M1=T1 M2=T2 M3=T1 M4=T1", 0, 4},
             {C, NoTeam(1, 3), true, "M1=-/3 M2=T2 M3=T1 M4=T1"},
             {A, NoTeam(1, 3), false, "M1=-/3 M2=T2 M3=T1 M4=T1"},
             {A, Switch(2, 1, 0), true, "M1=-/3 M2=T1 M3=T1 M4=T1"},
         }},
        {"limits, waiting requests, cancelling, refills and permissions",
         {2, 1},
         5,
         {
             {A, Specific(1, 1), true, "M1=T1 M2=- M3=- M4=- M5=-"},
             {B, Specific(2, 1), true, "M1=T1 M2=T1 M3=- M4=- M5=-"},
             {C, Specific(3, 1), true, "M1=T1 M2=T1 M3=-[T1] M4=- M5=-", ID_TEAM_BALANCER_REQUESTED_TEAM_FULL},
             {A, Any(4), true, "M1=T1 M2=T1 M3=-[T1] M4=T2 M5=-"},
             {B, Any(5), true, "M1=T1 M2=T1 M3=-[T1] M4=T2 M5=-*", ID_TEAM_BALANCER_REQUESTED_TEAM_FULL},
             {C, Cancel(3, 1), true, "M1=T1 M2=T1 M3=- M4=T2 M5=-*", ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED},
             {A, Limit(2, 2), true, "M1=T1 M2=T1 M3=- M4=T2 M5=T2"},
             {B, Specific(3, 1), true, "M1=T1 M2=T1 M3=-[T1] M4=T2 M5=T2", ID_TEAM_BALANCER_REQUESTED_TEAM_FULL},
             {C, Leave(1, 1), true, "M1=- M2=T1 M3=T1 M4=T2 M5=T2", 0, 1},
             {A, Permissions(1, TM_ALLOW_JOIN_ANY | TM_ALLOW_JOIN_BY_BALANCING), true, "M1=- M2=T1 M3=T1 M4=T2 M5=T2"},
             {B, Specific(1, 1), true, "M1=-[T1] M2=T1 M3=T1 M4=T2 M5=T2", ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED},
             {C, Limit(1, 1), true, "M1=-[T1] M2=T1 M3=- M4=T2 M5=T2"},
             {B, Cancel(1, 0), true, "M1=- M2=T1 M3=- M4=T2 M5=T2", ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED},
         }},
        {"switches, swaps and balancing",
         {NONE, NONE},
         4,
         {
             {A, Specific(1, 1), true, "M1=T1 M2=- M3=- M4=-"},
             {B, Specific(2, 1), true, "M1=T1 M2=T1 M3=- M4=-"},
             {C, Specific(3, 2), true, "M1=T1 M2=T1 M3=T2 M4=-"},
             {A, Specific(4, 2), true, "M1=T1 M2=T1 M3=T2 M4=T2"},
             {B, Balance(true), true, "M1=T1 M2=T1 M3=T2 M4=T2"},
             {C, Switch(1, 2, 1), true, "M1=T1[T2<T1] M2=T1 M3=T2 M4=T2", ID_TEAM_BALANCER_REQUESTED_TEAM_FULL},
             {A, Switch(4, 1, 0), true, "M1=T2 M2=T1 M3=T2 M4=T1"},
             {B, Balance(false), true, "M1=T2 M2=T1 M3=T2 M4=T1"},
             {C, Specific(2, 2), true, "M1=T2 M2=T1,T2 M3=T2 M4=T1"},
             {A, Balance(true), true, "M1=T2 M2=T1 M3=T2 M4=T1"},
         }},
    };
}

TEST(TeamManagerMesh, EverySystemHoldsTheSameTeamsAndHearsOfEveryChangeOnce) {
    const std::vector<Scenario> scenarios = Scenarios();
    ThreeSystems systems([&](TeamNode &node) {
        for (size_t s = 0; s < scenarios.size(); ++s)
            node.AddWorld(static_cast<unsigned char>(s), scenarios[s].limits, scenarios[s].members);
    });
    ASSERT_TRUE(systems.Join()) << "the mesh did not agree on its host";

    for (size_t s = 0; s < scenarios.size(); ++s) {
        const Scenario &scenario = scenarios[s];
        const unsigned char worldId = static_cast<unsigned char>(s);
        std::string before = Describe(systems[0].World(worldId).world);
        for (size_t k = 0; k < scenario.steps.size(); ++k) {
            const Step &step = scenario.steps[k];
            SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(k + 1));
            size_t marks[3];
            for (size_t n = 0; n < 3; ++n) marks[n] = systems[n].node->received.size();

            EXPECT_EQ(step.action(systems[static_cast<size_t>(step.actor)].World(worldId)), step.result);
            const bool agreed = PumpUntil([&] {
                for (size_t n = 0; n < 3; ++n)
                    if (Describe(systems[n].World(worldId).world) != step.state) return false;
                return true;
            });
            ASSERT_TRUE(systems.Settle());
            for (size_t n = 0; n < 3; ++n) {
                TM_World *world = systems[n].World(worldId).world;
                EXPECT_EQ(Describe(world), step.state) << "system " << n << (agreed ? "" : " (never agreed)");
                EXPECT_EQ(DescribeTeams(world), DescribeTeams(systems[0].World(worldId).world)) << "system " << n;
                if (step.answer != 0) {
                    EXPECT_EQ(systems[n].Count(step.answer, worldId, marks[n]), 1u) << "system " << n;
                }
            }
            // One notice per member whose teams changed, on every system
            // (but the one that left a team by calling LeaveTeam itself).
            const auto teamsBefore = TeamsOf(before), teamsAfter = TeamsOf(step.state);
            for (int m = 1; m <= scenario.members; ++m) {
                const std::string name = "M" + std::to_string(m);
                const bool changed = teamsBefore.at(name) != teamsAfter.at(name);
                for (size_t n = 0; n < 3; ++n) {
                    const bool quiet = m == step.leftDirectly && n == static_cast<size_t>(step.actor);
                    const size_t expected = changed && !quiet ? 1 : 0;
                    EXPECT_EQ(systems[n].AssignedFor(worldId, MemberId(m), marks[n]), expected)
                        << name << " on system " << n;
                }
            }
            before = step.state;
        }
    }
}

// ---------------------------------------------------------------- the host leaving with requests in flight

struct Departure {
    const char *name;
    bool tellOthers; // closed with a notice, or silenced until the others time it out
};

class HostDeparture : public ::testing::TestWithParam<Departure> {};

// The host goes before it handles three requests (one made before it went,
// two after): the new host decides each once and every system agrees. On a
// busy machine the third system may not yet have the second's election
// identifier when the host goes; no host is named there until it has, so
// that system never decides its own requests as host in between.
TEST_P(HostDeparture, RequestsInFlightAreDecidedOnceByTheNewHost) {
    ThreeSystems systems([](TeamNode &node) { node.AddWorld(0, {1, NONE}, 3); });
    ASSERT_TRUE(systems.Join());
    for (size_t n = 1; n < 3; ++n) systems[n].node->peer->SetTimeoutTime(1000, systems[0].node->Address());

    ASSERT_TRUE(systems[B].World(0).M(1)->RequestTeam(TeamSelection::SpecificTeam(systems[B].World(0).T(1))));
    systems[A].node->Leave(GetParam().tellOthers);
    ASSERT_TRUE(systems[C].World(0).M(2)->RequestTeam(TeamSelection::SpecificTeam(systems[C].World(0).T(1))));
    ASSERT_TRUE(systems[C].World(0).M(3)->RequestTeam(TeamSelection::AnyAvailable()));

    ASSERT_TRUE(systems.HostIs(B));
    const std::string expected = "M1=T1 M2=-[T1] M3=T2";
    EXPECT_TRUE(PumpUntil([&] {
        return Describe(systems[B].World(0).world) == expected && Describe(systems[C].World(0).world) == expected;
    })) << Describe(systems[B].World(0).world) << " / " << Describe(systems[C].World(0).world);
    ASSERT_TRUE(systems.Settle());
    for (size_t n = 1; n < 3; ++n) {
        EXPECT_EQ(Describe(systems[n].World(0).world), expected) << "system " << n;
        EXPECT_EQ(systems[n].AssignedFor(0, MemberId(1), 0), 1u) << "system " << n;
        EXPECT_EQ(systems[n].AssignedFor(0, MemberId(3), 0), 1u) << "system " << n;
        EXPECT_EQ(systems[n].AssignedFor(0, MemberId(2), 0), 0u) << "system " << n;
        EXPECT_EQ(systems[n].Count(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL, 0), 1u) << "system " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(ClosedOrSilenced, HostDeparture,
                         ::testing::Values(Departure{"closed", true}, Departure{"silenced", false}),
                         [](const ::testing::TestParamInfo<Departure> &departure) {
                             return std::string(departure.param.name);
                         });

// ---------------------------------------------------------------- what others may make a system do

// An internal message of world w as a raw peer would send it.
std::vector<unsigned char> Internal(TeamManagerOperations operation, unsigned char w,
                                    const std::function<void(BitStream &)> &body) {
    return Message(ID_TEAM_BALANCER_INTERNAL, [&](BitStream &out) {
        out.Write(static_cast<unsigned char>(operation));
        out.Write(w);
        body(out);
    });
}

// A (host) and B, with a raw peer R connected to both that is a participant
// of their worlds but not the host: R's decisions change nothing (they wait
// for a host change that names R, and go when another is named), its
// requests reach the host through B, and leaving needs nobody's leave.
TEST(TeamManagerSenders, DecisionsCountOnlyFromTheHostAndRequestsGoToIt) {
    TeamNode a(false), b(false);
    SessionNode raw(0);
    for (TeamNode *node : {&a, &b})
        for (unsigned char w = 0; w < 2; ++w) node->AddWorld(w, {2, NONE}, 3);
    for (unsigned char w = 0; w < 2; ++w) b.World(w).world->SetHost(a.Guid());
    ASSERT_TRUE(Connect(*b.node, *a.node) && Connect(raw, *a.node) && Connect(raw, *b.node));
    const auto settle = [&] {
        return QuickRoundTrip(raw, *a.node) && QuickRoundTrip(raw, *b.node) && QuickRoundTrip(*b.node, *a.node) &&
               QuickRoundTrip(*a.node, *b.node);
    };

    const auto forge = [&](unsigned char w) {
        std::vector<std::vector<unsigned char>> messages = {
            Internal(TMO_UPDATE_TEAMS_REQUESTED_TO_NONE_AND_ADD_TEAM, w,
                     [](BitStream &o) { o.Write(MemberId(1)); o.Write(TeamId(1)); }),
            Internal(TMO_REMOVE_FROM_TEAMS_REQUESTED_AND_ADD_TEAM, w,
                     [](BitStream &o) { o.Write(MemberId(2)); o.Write(TeamId(2)); o.Write(false); }),
            Internal(TMO_ADD_TO_REQUESTED_TEAMS, w,
                     [](BitStream &o) { o.Write(MemberId(3)); o.Write(TeamId(1)); o.Write(false); }),
            Internal(TMO_UPDATE_TEAMS_REQUESTED_TO_ANY, w, [](BitStream &o) { o.Write(MemberId(2)); }),
            Internal(TMO_SET_BALANCE_TEAMS_INITIAL, w, [](BitStream &o) { o.Write(true); }),
            Message(ID_TEAM_BALANCER_TEAM_ASSIGNED, [w](BitStream &o) {
                o.Write(w);
                o.Write(MemberId(3));
                o.Write(static_cast<unsigned short>(1));
                o.Write(TeamId(2));
                o.Write(static_cast<unsigned char>(0));
                o.Write(static_cast<uint32_t>(JTT_NO_TEAM));
            }),
            // Cut short, unknown operation, unknown world: nothing at all.
            Internal(TMO_UPDATE_TEAMS_REQUESTED_TO_NONE_AND_ADD_TEAM, w, [](BitStream &o) { o.Write(MemberId(1)); }),
            Message(ID_TEAM_BALANCER_INTERNAL, [w](BitStream &o) { o.Write(static_cast<unsigned char>(12)); o.Write(w); }),
            Internal(TMO_LEAVE_TEAM, 9, [](BitStream &o) { o.Write(MemberId(1)); o.Write(TeamId(1)); }),
            Message(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL, [w](BitStream &o) { o.Write(w); o.Write(MemberId(1)); }),
        };
        for (const auto &message : messages) {
            SendRaw(raw.peer, message, a.Guid());
            SendRaw(raw.peer, message, b.Guid());
        }
        // Settings relayed by anyone but the host: B waits; A, the host, is
        // asked, and any participant may ask it.
        SendRaw(raw.peer, Internal(TMO_SET_MEMBER_LIMIT, w, [](BitStream &o) {
                    o.Write(TeamId(2));
                    o.Write(static_cast<unsigned short>(7));
                    o.Write(static_cast<unsigned char>(0));
                }),
                b.Guid());
    };
    forge(0);
    forge(1);
    ASSERT_TRUE(settle());
    for (TeamNode *node : {&a, &b}) {
        for (unsigned char w = 0; w < 2; ++w) {
            EXPECT_EQ(Describe(node->World(w).world), "M1=- M2=- M3=-");
            EXPECT_EQ(DescribeTeams(node->World(w).world), "T1:2/7 T2:65535/7");
        }
        EXPECT_EQ(node->node->CountReceived(ID_TEAM_BALANCER_TEAM_ASSIGNED), 0u);
        EXPECT_EQ(node->node->CountReceived(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL), 0u);
        EXPECT_EQ(node->node->CountReceived(ID_TEAM_BALANCER_INTERNAL), 0u);
    }
    EXPECT_EQ(b.manager.Held(), 14u) << "six decisions and a setting per world";

    // World 1 on B: the next host change names R, whose decisions now count
    // (one notice for each member whose teams they changed).
    b.World(1).world->SetHost(raw.Guid());
    EXPECT_EQ(Describe(b.World(1).world), "M1=T1 M2=T2* M3=T2[T1]");
    EXPECT_EQ(DescribeTeams(b.World(1).world), "T1:2/7 T2:7/7 balance");
    EXPECT_EQ(b.node->CountReceived(ID_TEAM_BALANCER_TEAM_ASSIGNED), 0u);
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.node->CountReceived(ID_TEAM_BALANCER_TEAM_ASSIGNED), 3u);
    // World 0 on B: a host change that names another system drops them.
    b.World(0).world->SetHost(KelvorGUID(12345));
    b.World(0).world->SetHost(raw.Guid());
    EXPECT_EQ(Describe(b.World(0).world), "M1=- M2=- M3=-");
    b.World(0).world->SetHost(a.Guid());
    EXPECT_EQ(b.manager.Held(), 0u);

    // A request sent to B, which is not the host, goes on to A, which
    // decides it and tells B.
    SendRaw(raw.peer, Internal(TMO_JOIN_REQUESTED_TEAM, 0, [](BitStream &o) {
                o.Write(MemberId(1));
                o.Write(TeamId(1));
                o.Write(false);
            }),
            b.Guid());
    ASSERT_TRUE(PumpUntil([&] {
        return Describe(a.World(0).world) == "M1=T1 M2=- M3=-" && Describe(b.World(0).world) == "M1=T1 M2=- M3=-";
    }));
    // Leaving needs no decision: any participant may send it.
    SendRaw(raw.peer, Internal(TMO_LEAVE_TEAM, 0, [](BitStream &o) {
                o.Write(MemberId(1));
                o.Write(TeamId(1));
                o.Write(static_cast<unsigned char>(2));
            }),
            b.Guid());
    ASSERT_TRUE(PumpUntil([&] { return Describe(b.World(0).world) == "M1=-/2 M2=- M3=-"; }));

    // The mesh names the host; a remote system cannot.
    SendRaw(raw.peer, Message(ID_FCM2_NEW_HOST, [](BitStream &o) { o.Write(UNASSIGNED_KELVOR_GUID); }), b.Guid());
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.World(0).world->GetHost(), a.Guid());

    // A flood of decisions is held only up to the bound.
    const auto decision = Internal(TMO_ADD_TO_REQUESTED_TEAMS, 0, [](BitStream &o) {
        o.Write(MemberId(3));
        o.Write(TeamId(1));
        o.Write(false);
    });
    for (unsigned int i = 0; i < TeamManager::MAX_HELD_MESSAGES + 100; ++i) SendRaw(raw.peer, decision, b.Guid());
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.manager.Held(), TeamManager::MAX_HELD_MESSAGES);
    EXPECT_LE(b.manager.HeldBytes(), TeamManager::MAX_HELD_BYTES);
}

// Members connected to the host only: the host passes on what needs no
// decision (leaving, no team, cancelling) to the others.
TEST(TeamManagerTopology, TheHostRelaysAnnouncementsBetweenSystemsNotConnectedToEachOther) {
    TeamNode a(false), b(false), c(false);
    for (TeamNode *node : {&a, &b, &c}) {
        node->manager.SetTopology(TM_TOPOLOGY_HOST_RELAY);
        node->AddWorld(0, {NONE, 0}, 3);
        node->World(0).world->SetHost(a.Guid());
    }
    ASSERT_TRUE(Connect(*b.node, *a.node) && Connect(*c.node, *a.node));
    const auto everywhere = [&](const std::string &state) {
        const bool agreed = PumpUntil([&] {
            for (TeamNode *node : {&a, &b, &c})
                if (Describe(node->World(0).world) != state) return false;
            return true;
        });
        for (TeamNode *node : {&a, &b, &c}) EXPECT_EQ(Describe(node->World(0).world), state);
        return agreed;
    };
    ASSERT_TRUE(b.World(0).M(1)->RequestTeam(TeamSelection::AnyAvailable()));
    ASSERT_TRUE(everywhere("M1=T1 M2=- M3=-"));
    ASSERT_TRUE(b.World(0).M(1)->LeaveTeam(b.World(0).T(1), 0));
    ASSERT_TRUE(everywhere("M1=- M2=- M3=-"));
    ASSERT_TRUE(c.World(0).M(2)->RequestTeam(TeamSelection::NoTeam(4)));
    ASSERT_TRUE(everywhere("M1=- M2=-/4 M3=-"));
    ASSERT_TRUE(b.World(0).M(3)->RequestTeam(TeamSelection::SpecificTeam(b.World(0).T(2))));
    ASSERT_TRUE(everywhere("M1=- M2=-/4 M3=-[T2]"));
    ASSERT_TRUE(b.World(0).M(3)->CancelTeamRequest(b.World(0).T(2)));
    ASSERT_TRUE(everywhere("M1=- M2=-/4 M3=-"));

    ASSERT_TRUE(WaitForReceived(*c.node, ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED, a.Guid()));
    Received cancelled;
    for (const Received &packet : c.node->received)
        if (packet.Id() == ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED) cancelled = packet;
    Packet packet{};
    packet.data = cancelled.data.data();
    packet.length = static_cast<uint32_t>(cancelled.data.size());
    TM_World *world = nullptr;
    TM_TeamMember *member = nullptr;
    TM_Team *team = nullptr;
    c.manager.DecodeTeamCancelled(&packet, &world, &member, &team);
    EXPECT_EQ(world, c.World(0).world);
    EXPECT_EQ(member, c.World(0).M(3));
    EXPECT_EQ(team, c.World(0).T(2));
}

} // namespace
