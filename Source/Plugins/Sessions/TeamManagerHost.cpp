// The host's decisions in a team manager world: answering any-team and
// given-team requests, serving waiting requests as places free up, the
// balanced limit, balancing with its swaps; and, on every system, the
// requests it sent and must send again when the host changes.
#include "TeamManager.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"

#include <algorithm>

namespace Kelvor {

namespace {

const unsigned short NO_LIMIT = 65535;

bool HasPermission(const TM_Team *team, unsigned char mask) { return (team->GetJoinPermissions() & mask) != 0; }

} // namespace

// ---------------------------------------------------------------- limits and choices

// The share of members a team may hold when teams are balanced. Teams whose
// own setting is below the share keep their setting; the rest share the
// members left, which can only raise the share, so the teams set aside are
// always those below the latest share.
unsigned short TM_World::GetBalancedTeamLimit() const {
    if (teams.Size() == 0) return 0;
    if (!balanceTeams) return NO_LIMIT;
    long long teamCount = teams.Size();
    long long memberCount = teamMembers.Size();
    unsigned int setAside = 0;
    long long limit = 0;
    for (;;) {
        limit = (teamCount + memberCount - 1) / teamCount;
        unsigned int below = 0;
        long long theirMembers = 0;
        for (unsigned int i = 0; i < teams.Size(); ++i) {
            if (teams[i]->memberLimitSetting >= limit) continue;
            ++below;
            theirMembers += teams[i]->memberLimitSetting;
        }
        if (below == setAside) break;
        setAside = below;
        teamCount = static_cast<long long>(teams.Size()) - below;
        memberCount = static_cast<long long>(teamMembers.Size()) - theirMembers;
        if (teamCount == 0) break;
    }
    if (limit < 0) return 0;
    return limit > NO_LIMIT ? NO_LIMIT : static_cast<unsigned short>(limit);
}

// The emptiest team with room that allows the kind of join; ties go to the
// earliest team.
int TM_World::GetAvailableTeamIndexWithFewestMembers(unsigned short limit, unsigned char permissionMask) const {
    int best = -1;
    for (unsigned int i = 0; i < teams.Size(); ++i) {
        const TM_Team *team = teams[i];
        const unsigned int count = team->teamMembers.Size();
        if (count >= limit || count >= team->memberLimitSetting || !HasPermission(team, permissionMask)) continue;
        if (best < 0 || count < teams[static_cast<unsigned int>(best)]->teamMembers.Size()) best = static_cast<int>(i);
    }
    return best;
}

void TM_World::TeamsToLeave(TM_TeamMember *member, bool isSwitch, TM_Team *teamToLeave,
                            DataStructures::List<TM_Team *> &out) const {
    out.Clear(true, _FILE_AND_LINE_);
    if (!isSwitch) return;
    if (teamToLeave == nullptr) out = member->teams;
    else if (member->IsOnTeam(teamToLeave)) out.Push(teamToLeave, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- any-team requests

TM_World::JoinTeamResult TM_World::JoinAnyTeam(TM_TeamMember *member, TM_Team **team) {
    const unsigned short limit = GetBalancedTeamLimit();
    const int index = GetAvailableTeamIndexWithFewestMembers(limit, TM_ALLOW_JOIN_ANY);
    if (index >= 0) {
        *team = teams[static_cast<unsigned int>(index)];
        member->StoreLastTeams();
        member->UpdateTeamsRequestedToNone();
        member->AddToTeamList(*team);
        PushTeamAssigned(member);
        return JOIN_TEAM_JOINED;
    }
    // A team that takes no members at all (limit 0) is not full, it is closed.
    for (unsigned int i = 0; i < teams.Size(); ++i) {
        TM_Team *candidate = teams[i];
        const unsigned int count = candidate->teamMembers.Size();
        if ((count >= limit || count >= candidate->memberLimitSetting) && candidate->memberLimitSetting != 0 &&
            HasPermission(candidate, TM_ALLOW_JOIN_ANY)) {
            *team = candidate;
            return JOIN_TEAM_FULL;
        }
    }
    *team = nullptr;
    return JOIN_TEAM_LOCKED;
}

void TM_World::OnJoinAnyTeam(TM_TeamMember *member, KelvorGUID sender) {
    // A member already on a team cannot be waiting for one: the request was
    // met before (say by a host that left before its answer arrived).
    if (member->teams.Size() > 0) {
        AnswerMetRequest(member, sender);
        return;
    }
    member->UpdateTeamsRequestedToAny();
    TM_Team *team = nullptr;
    const JoinTeamResult result = JoinAnyTeam(member, &team);
    const bool fromSelf = sender == teamManager->GetMyGUIDUnified();
    if (result == JOIN_TEAM_JOINED) {
        BitStream message;
        WriteInternalHeader(message, TMO_UPDATE_TEAMS_REQUESTED_TO_NONE_AND_ADD_TEAM);
        message.Write(member->networkId);
        message.Write(team->networkId);
        SendToParticipants(message, sender);
        if (!fromSelf) SendTeamAssigned(member, sender);
        return;
    }
    BitStream message;
    WriteInternalHeader(message, TMO_UPDATE_TEAMS_REQUESTED_TO_ANY);
    message.Write(member->networkId);
    SendToParticipants(message, sender);
    SendTeamFullOrLocked(
        result == JOIN_TEAM_FULL ? ID_TEAM_BALANCER_REQUESTED_TEAM_FULL : ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED,
        member, team);
}

// ---------------------------------------------------------------- requests for a given team

void TM_World::OnJoinRequestedTeam(TM_TeamMember *member, TM_Team *team, bool isSwitch, TM_Team *teamToLeave,
                                   KelvorGUID sender) {
    // The requesting system recorded the request already; so did this one
    // when it is that system.
    const bool fromSelf = sender == teamManager->GetMyGUIDUnified();
    if (member->IsOnTeam(team)) {
        AnswerMetRequest(member, sender);
        return;
    }
    if (isSwitch) {
        if (!member->SwitchSpecificTeamCheck(team, teamToLeave, fromSelf)) return;
        member->AddToRequestedTeams(team, teamToLeave);
    } else {
        if (!member->JoinSpecificTeamCheck(team, fromSelf)) return;
        member->AddToRequestedTeams(team);
    }
    DataStructures::List<TM_Team *> teamsToLeave;
    TeamsToLeave(member, isSwitch, teamToLeave, teamsToLeave);
    const JoinTeamResult result = JoinSpecificTeam(member, team, isSwitch, teamToLeave, teamsToLeave);
    if (result == JOIN_TEAM_JOINED) {
        BitStream message;
        WriteInternalHeader(message, TMO_REMOVE_FROM_TEAMS_REQUESTED_AND_ADD_TEAM);
        message.Write(member->networkId);
        message.Write(team->networkId);
        WriteSwitchBlock(message, isSwitch, teamToLeave, false);
        SendToParticipants(message, sender);
        if (!fromSelf) SendTeamAssigned(member, sender);
        // A switch frees the place it left, which a waiting request may take.
        if (teamsToLeave.Size() > 0) FillRequestedSlots();
        return;
    }
    BitStream message;
    WriteInternalHeader(message, TMO_ADD_TO_REQUESTED_TEAMS);
    message.Write(member->networkId);
    message.Write(team->networkId);
    WriteSwitchBlock(message, isSwitch, teamToLeave, false);
    SendToParticipants(message, sender);
    SendTeamFullOrLocked(
        result == JOIN_TEAM_FULL ? ID_TEAM_BALANCER_REQUESTED_TEAM_FULL : ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED,
        member, team);
}

// With balancing, a switch is only ever served by a swap: with a member of
// the team wanted, on it alone, that asked to come to the team being left.
TM_World::JoinTeamResult TM_World::JoinSpecificTeam(TM_TeamMember *member, TM_Team *team, bool isSwitch,
                                                    TM_Team *teamToLeave,
                                                    const DataStructures::List<TM_Team *> &teamsToLeave) {
    if (!HasPermission(team, TM_ALLOW_JOIN_SPECIFIC)) return JOIN_TEAM_LOCKED;
    if (!balanceTeams || teamsToLeave.Size() == 0) {
        if (team->teamMembers.Size() >= team->GetMemberLimit()) return JOIN_TEAM_FULL;
        member->StoreLastTeams();
        RemoveFromTeamsRequestedAndAddTeam(member, team, isSwitch && teamsToLeave.Size() > 0, teamToLeave);
        return JOIN_TEAM_JOINED;
    }
    if (teamsToLeave.Size() != 1) return JOIN_TEAM_FULL;
    TM_Team *leaving = teamsToLeave[0];
    for (unsigned int i = 0; i < team->teamMembers.Size(); ++i) {
        TM_TeamMember *other = team->teamMembers[i];
        if (other->teams.Size() != 1) continue;
        const int index = other->RequestIndex(leaving);
        if (index < 0) continue;
        const TM_TeamMember::RequestedTeam &request = other->requests[static_cast<unsigned int>(index)];
        if (!request.isSwitch || (request.teamToLeave != nullptr && request.teamToLeave != other->teams[0])) continue;
        member->StoreLastTeams();
        other->StoreLastTeams();
        RemoveFromTeamsRequestedAndAddTeam(member, team, true, nullptr);
        RemoveFromTeamsRequestedAndAddTeam(other, leaving, true, nullptr);
        BroadcastTeamAssigned(other);
        return JOIN_TEAM_JOINED;
    }
    return JOIN_TEAM_FULL;
}

void TM_World::RemoveFromTeamsRequestedAndAddTeam(TM_TeamMember *member, TM_Team *team, bool isSwitch,
                                                  TM_Team *teamToLeave) {
    member->RemoveFromRequestedTeams(team);
    if (isSwitch) {
        if (teamToLeave != nullptr) member->RemoveFromSpecificTeamInternal(teamToLeave);
        else member->RemoveFromAllTeamsInternal();
    }
    member->AddToTeamList(team);
    PushTeamAssigned(member);
}

void TM_World::AnswerMetRequest(TM_TeamMember *member, KelvorGUID sender) {
    if (sender != teamManager->GetMyGUIDUnified()) SendTeamAssigned(member, sender);
}

// ---------------------------------------------------------------- serving waiting requests

int TM_World::JoinRequestHelperComp(const JoinRequestHelper &key, const JoinRequestHelper &data) {
    if (key.requestTime != data.requestTime) return key.requestTime < data.requestTime ? -1 : 1;
    if (key.requestOrder != data.requestOrder) return key.requestOrder < data.requestOrder ? -1 : 1;
    return 0;
}

void TM_World::GetSortedJoinRequests(DataStructures::List<JoinRequestHelper> &out) const {
    out.Clear(true, _FILE_AND_LINE_);
    for (unsigned int m = 0; m < teamMembers.Size(); ++m) {
        const TM_TeamMember *member = teamMembers[m];
        JoinRequestHelper entry;
        entry.memberPosition = m;
        if (member->requests.Size() == 0) {
            if (member->joinTeamType != JTT_ANY_TEAM) continue;
            entry.requestTime = member->anyRequestTime;
            entry.requestOrder = member->anyRequestOrder;
            entry.requestPosition = static_cast<unsigned int>(-1);
            out.Push(entry, _FILE_AND_LINE_);
            continue;
        }
        for (unsigned int r = 0; r < member->requests.Size(); ++r) {
            entry.requestTime = member->requests[r].requestTime;
            entry.requestOrder = member->requests[r].requestOrder;
            entry.requestPosition = r;
            out.Push(entry, _FILE_AND_LINE_);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const JoinRequestHelper &a, const JoinRequestHelper &b) {
        return JoinRequestHelperComp(a, b) < 0;
    });
    // Equal entries are kept once.
    unsigned int kept = 0;
    for (unsigned int i = 0; i < out.Size(); ++i)
        if (kept == 0 || JoinRequestHelperComp(out[kept - 1], out[i]) != 0) out[kept++] = out[i];
    out.RemoveFromEnd(out.Size() - kept);
}

// Earlier entries of a pass may have taken or changed a member's requests,
// so each entry finds its request again by its order (unique in the world)
// and is skipped when it is gone.
void TM_World::FillRequestedSlots() {
    const unsigned short limit = balanceTeams ? GetBalancedTeamLimit() : NO_LIMIT;
    DataStructures::List<JoinRequestHelper> sorted;
    GetSortedJoinRequests(sorted);
    DataStructures::List<TM_Team *> teamsToLeave;
    for (unsigned int e = 0; e < sorted.Size(); ++e) {
        const JoinRequestHelper &entry = sorted[e];
        if (entry.memberPosition >= teamMembers.Size()) continue;
        TM_TeamMember *member = teamMembers[entry.memberPosition];

        if (entry.requestPosition == static_cast<unsigned int>(-1)) {
            if (!member->WaitsForAnyTeam() || member->anyRequestOrder != entry.requestOrder) continue;
            const int index = GetAvailableTeamIndexWithFewestMembers(limit, TM_ALLOW_JOIN_ANY);
            if (index < 0) continue;
            TM_Team *team = teams[static_cast<unsigned int>(index)];
            member->StoreLastTeams();
            member->UpdateTeamsRequestedToNone();
            member->AddToTeamList(team);
            PushTeamAssigned(member);
            BitStream message;
            WriteInternalHeader(message, TMO_UPDATE_TEAMS_REQUESTED_TO_NONE_AND_ADD_TEAM);
            message.Write(member->networkId);
            message.Write(team->networkId);
            SendToParticipants(message);
            continue;
        }

        int position = -1;
        for (unsigned int r = 0; r < member->requests.Size() && position < 0; ++r)
            if (member->requests[r].requestOrder == entry.requestOrder) position = static_cast<int>(r);
        if (position < 0) continue;
        const TM_TeamMember::RequestedTeam request = member->requests[static_cast<unsigned int>(position)];
        TM_Team *team = request.requested;
        const unsigned int count = team->teamMembers.Size();
        if (count >= limit || count >= team->memberLimitSetting || !HasPermission(team, TM_ALLOW_JOIN_SPECIFIC))
            continue;
        TeamsToLeave(member, request.isSwitch, request.teamToLeave, teamsToLeave);
        if (JoinSpecificTeam(member, team, request.isSwitch, request.teamToLeave, teamsToLeave) != JOIN_TEAM_JOINED)
            continue;
        BitStream message;
        WriteInternalHeader(message, TMO_REMOVE_FROM_TEAMS_REQUESTED_AND_ADD_TEAM);
        message.Write(member->networkId);
        message.Write(team->networkId);
        WriteSwitchBlock(message, request.isSwitch, request.teamToLeave, true);
        SendToParticipants(message);
    }
}

// ---------------------------------------------------------------- balancing

void TM_World::EnforceTeamBalance(unsigned char noTeamSubcategory) { KickExcessMembers(noTeamSubcategory); }

// A team over its limit loses its last members to the emptiest team that
// takes members by balancing, or to no team. A member that leaves runs the
// host's refill but no second balancing: this pass goes on.
void TM_World::KickExcessMembers(unsigned char noTeamSubcategory) {
    if (balancing) return;
    balancing = true;
    const unsigned short limit = balanceTeams ? GetBalancedTeamLimit() : NO_LIMIT;
    for (unsigned int t = 0; t < teams.Size(); ++t) {
        TM_Team *team = teams[t];
        while (team->teamMembers.Size() > team->memberLimitSetting ||
               (team->teamMembers.Size() > limit && team->balancingApplies)) {
            TM_TeamMember *member = team->teamMembers[team->teamMembers.Size() - 1];
            const int index = GetAvailableTeamIndexWithFewestMembers(limit, TM_ALLOW_JOIN_BY_BALANCING);
            if (index < 0) {
                if (!member->LeaveTeam(team, noTeamSubcategory)) member->RemoveFromSpecificTeamInternal(team);
                PushTeamAssigned(member);
                continue;
            }
            TM_Team *destination = teams[static_cast<unsigned int>(index)];
            member->StoreLastTeams();
            RemoveFromTeamsRequestedAndAddTeam(member, destination, true, team);
            BitStream message;
            WriteInternalHeader(message, TMO_REMOVE_FROM_TEAMS_REQUESTED_AND_ADD_TEAM);
            message.Write(member->networkId);
            message.Write(destination->networkId);
            WriteSwitchBlock(message, true, team, false);
            SendToParticipants(message);
        }
    }
    balancing = false;
}

// ---------------------------------------------------------------- requests this system sent

void TM_World::SendJoinRequest(TM_TeamMember *member, const TM_TeamMember::RequestedTeam *request) {
    BitStream message;
    WriteInternalHeader(message, request != nullptr ? TMO_JOIN_REQUESTED_TEAM : TMO_JOIN_ANY_TEAM);
    message.Write(member->networkId);
    TM_Team *team = nullptr;
    if (request != nullptr) {
        team = request->requested;
        message.Write(team->networkId);
        WriteSwitchBlock(message, request->isSwitch, request->teamToLeave, false);
    }
    RememberRequest(member, team);
    SendToHost(message);
}

void TM_World::RememberRequest(TM_TeamMember *member, TM_Team *team) {
    if (outstandingRequests.Size() >= TeamManager::MAX_OUTSTANDING_REQUESTS) outstandingRequests.RemoveAtIndex(0);
    OutstandingRequest entry;
    entry.member = member->networkId;
    entry.team = team != nullptr ? team->networkId : UNASSIGNED_NETWORK_ID;
    outstandingRequests.Push(entry, _FILE_AND_LINE_);
}

void TM_World::ForgetOldestRequest(NetworkID member) {
    for (unsigned int i = 0; i < outstandingRequests.Size(); ++i) {
        if (outstandingRequests[i].member != member) continue;
        outstandingRequests.RemoveAtIndex(i);
        return;
    }
}

void TM_World::ForgetRequestsOf(NetworkID member) {
    for (unsigned int i = outstandingRequests.Size(); i-- > 0;)
        if (outstandingRequests[i].member == member) outstandingRequests.RemoveAtIndex(i);
}

// Each request still waiting here goes to the new host, or is decided
// here when this system is the new host; those no longer waiting are
// forgotten.
void TM_World::ResendOutstandingRequests() {
    if (outstandingRequests.Size() == 0) return;
    DataStructures::List<OutstandingRequest> pending = outstandingRequests;
    outstandingRequests.Clear(true, _FILE_AND_LINE_);
    const bool host = IsHost();
    for (unsigned int i = 0; i < pending.Size(); ++i) {
        TM_TeamMember *member = GetTeamMemberByNetworkID(pending[i].member);
        if (member == nullptr) continue;
        if (pending[i].team == UNASSIGNED_NETWORK_ID) {
            if (!member->WaitsForAnyTeam() || member->teams.Size() > 0) continue;
            if (host) OnJoinAnyTeam(member, teamManager->GetMyGUIDUnified());
            else SendJoinRequest(member, nullptr);
            continue;
        }
        TM_Team *team = GetTeamByNetworkID(pending[i].team);
        const int index = team != nullptr ? member->RequestIndex(team) : -1;
        if (index < 0) continue;
        const TM_TeamMember::RequestedTeam request = member->requests[static_cast<unsigned int>(index)];
        if (host) OnJoinRequestedTeam(member, team, request.isSwitch, request.teamToLeave, teamManager->GetMyGUIDUnified());
        else SendJoinRequest(member, &request);
    }
}

} // namespace Kelvor
