/*
 * Builds a world from numbered teams and members and turns a world's state back into text.
 * Populate gives out the identifiers that NameOf decodes, and both describing functions print
 * through NameOf. QuickRoundTrip stands apart: it borrows one node's packet handler for the length
 * of a single ping and pong.
 */
#include "TeamsTestSupport.h"

#include "MessageIdentifiers.h"

using namespace Kelvor;

namespace KelvorTest {

// Call this once for each WorldObjects: identifiers restart at 1 on every call while the vectors
// keep growing. The world gets raw pointers and the vectors keep ownership, so a growing vector
// moves only the unique_ptrs, not the objects.
void WorldObjects::Populate(TM_World *into, const std::vector<unsigned short> &limits, int memberCount) {
    world = into;
    for (size_t i = 0; i < limits.size(); ++i) {
        teams.push_back(std::make_unique<TM_Team>());
        // Set before referencing: nothing is sent for an unreferenced team.
        teams.back()->SetMemberLimit(limits[i], 0);
        world->ReferenceTeam(teams.back().get(), TeamId(static_cast<int>(i) + 1), true);
    }
    for (int i = 1; i <= memberCount; ++i) {
        members.push_back(std::make_unique<TestMember>());
        world->ReferenceTeamMember(members.back().get(), MemberId(i));
    }
}

std::string NameOf(NetworkID id) {
    // Both bounds are exclusive: 101 gives "T1" and 199 gives "T99", but 100 and 200 give "?".
    if (id > 100 && id < 200) return "T" + std::to_string(id - 100);
    if (id > 200 && id < 300) return "M" + std::to_string(id - 200);
    return "?";
}

std::string Describe(TM_World *world) {
    std::string text;
    for (unsigned int m = 0; m < world->GetTeamMemberCount(); ++m) {
        // The cast is unchecked, so every member of the world must be a TestMember, as those made
        // by Populate are.
        const TestMember *member = static_cast<const TestMember *>(world->GetTeamMemberByIndex(m));
        if (!text.empty()) text += ' ';
        text += NameOf(member->GetNetworkID()) + '=';
        if (member->GetCurrentTeamCount() == 0) text += '-';
        for (unsigned int t = 0; t < member->GetCurrentTeamCount(); ++t)
            text += (t > 0 ? "," : "") + NameOf(member->GetCurrentTeamByIndex(t)->GetNetworkID());
        // Waiting requests take precedence: the join type is looked at only when there are none.
        if (member->requests.Size() > 0) {
            text += '[';
            for (unsigned int r = 0; r < member->requests.Size(); ++r) {
                const TM_TeamMember::RequestedTeam &request = member->requests[r];
                text += (r > 0 ? "," : "") + NameOf(request.requested->GetNetworkID());
                if (request.isSwitch)
                    text += '<' + (request.teamToLeave != nullptr ? NameOf(request.teamToLeave->GetNetworkID()) : "*");
            }
            text += ']';
        } else if (member->JoinType() == JTT_ANY_TEAM) {
            text += '*';
        }
        if (member->GetCurrentTeamCount() == 0 && member->GetNoTeamId() != 0)
            text += '/' + std::to_string(member->GetNoTeamId());
    }
    return text;
}

std::string DescribeTeams(TM_World *world) {
    std::string text;
    for (unsigned int t = 0; t < world->GetTeamCount(); ++t) {
        const TM_Team *team = world->GetTeamByIndex(t);
        if (!text.empty()) text += ' ';
        text += NameOf(team->GetNetworkID()) + ':' + std::to_string(team->GetMemberLimitSetting()) + '/' +
                std::to_string(team->GetJoinPermissions());
    }
    if (world->GetBalanceTeams()) text += " balance";
    return text;
}

bool QuickRoundTrip(SessionNode &from, SessionNode &to) {
    const unsigned char ping = ID_USER_PACKET_ENUM + 110, pong = ID_USER_PACKET_ENUM + 111;
    const auto send = [](KelPeerInterface *peer, unsigned char id, KelvorGUID target) {
        const char message = static_cast<char>(id);
        peer->Send(&message, 1, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(target), false);
    };
    auto previous = to.onPacket;
    to.onPacket = [&, previous](SessionNode &self, Packet *packet) {
        if (previous) previous(self, packet);
        if (packet->data[0] == ping && packet->guid == from.Guid()) send(self.peer, pong, from.Guid());
    };
    // Pongs of earlier round trips stay counted, so the wait is for one more than this.
    const size_t before = from.CountReceived(pong, to.Guid());
    send(from.peer, ping, to.Guid());
    const bool answered = PumpUntil([&] { return from.CountReceived(pong, to.Guid()) > before; });
    // The handler captures locals by reference and must be gone before the return, also when no
    // answer came.
    to.onPacket = previous;
    return answered;
}

} // namespace KelvorTest
