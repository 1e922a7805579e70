// Team manager objects for tests: teams T1, T2, ... (NetworkID 100 + i) and
// members M1, M2, ... (NetworkID 200 + i), referenced alike into a world on
// every system, and the state of a world as one line of text, so that
// systems can be compared with each other and with what a test expects.
#pragma once

#include "SessionTestSupport.h"
#include "TeamManager.h"

#include <memory>
#include <string>
#include <vector>

namespace KelvorTest {

// A member whose waiting requests a test can read and age.
class TestMember : public Kelvor::TM_TeamMember {
  public:
    using Kelvor::TM_TeamMember::requests;
    Kelvor::JoinTeamType JoinType() const { return joinTeamType; }
};

inline Kelvor::NetworkID TeamId(int number) { return 100 + static_cast<Kelvor::NetworkID>(number); }
inline Kelvor::NetworkID MemberId(int number) { return 200 + static_cast<Kelvor::NetworkID>(number); }

// The objects of one world on one system.
struct WorldObjects {
    Kelvor::TM_World *world = nullptr;
    std::vector<std::unique_ptr<Kelvor::TM_Team>> teams;
    std::vector<std::unique_ptr<TestMember>> members;

    // Teams with these limits (65535: none) and that many members, all
    // referenced into world in number order.
    void Populate(Kelvor::TM_World *into, const std::vector<unsigned short> &limits, int memberCount);
    Kelvor::TM_Team *T(int number) const { return teams[static_cast<size_t>(number - 1)].get(); }
    TestMember *M(int number) const { return members[static_cast<size_t>(number - 1)].get(); }
};

// "M1=T1 M2=T2,T1 M3=-[T1,T2<T1] M4=-* M5=-/3": each member in world order,
// its teams (- for none), its waiting requests in order (a switch as
// "join<leave", "join<*" for leaving every team), * while it waits for any
// team, and /n for a no-team sub-category n other than 0.
std::string Describe(Kelvor::TM_World *world);
// The team settings: "T1:65535/7 T2:2/5 balance" (limit/permissions).
std::string DescribeTeams(Kelvor::TM_World *world);
// A team's or member's name from its identifier ("?" for anything else).
std::string NameOf(Kelvor::NetworkID id);

// RoundTrip with messages sent at once (PRIORITY_IMMEDIATE): everything
// either side queued before, in either direction on channel 0, has been
// handled when it returns true.
bool QuickRoundTrip(SessionNode &from, SessionNode &to);

} // namespace KelvorTest
