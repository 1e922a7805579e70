// Team members and teams of the team manager: what a member asks for, the
// checks that keep requests sensible, its local bookkeeping, and the
// construction data of both.
#include "TeamManager.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

// Takes one entry equal to value out of the list. A value that is not there leaves the list as it
// was, since GetIndexOf then gives MAX_UNSIGNED_LONG.
template <class T>
void RemoveValue(DataStructures::List<T> &list, const T &value) {
    const unsigned int index = list.GetIndexOf(value);
    if (index != DataStructures::MAX_UNSIGNED_LONG) list.RemoveAtIndex(index);
}

} // namespace

// ---------------------------------------------------------------- TeamSelection

TeamSelection::TeamSelection() : joinTeamType(JTT_NO_TEAM), noTeamId(0) {}
TeamSelection::TeamSelection(JoinTeamType type) : joinTeamType(type), noTeamId(0) {}
TeamSelection::TeamSelection(JoinTeamType type, TM_Team *team) : joinTeamType(type), specificTeam(team) {}
TeamSelection::TeamSelection(JoinTeamType type, unsigned char noTeamSubcategory)
    : joinTeamType(type), noTeamId(noTeamSubcategory) {}
TeamSelection TeamSelection::AnyAvailable() { return TeamSelection(JTT_ANY_TEAM); }
TeamSelection TeamSelection::SpecificTeam(TM_Team *specific) { return TeamSelection(JTT_SPECIFIC_TEAM, specific); }
TeamSelection TeamSelection::NoTeam(unsigned char noTeamSubcategory) {
    return TeamSelection(JTT_NO_TEAM, noTeamSubcategory);
}

// ---------------------------------------------------------------- TM_TeamMember

TM_TeamMember *TM_TeamMember::GetInstance() { return KelNew<TM_TeamMember>(_FILE_AND_LINE_); }

void TM_TeamMember::DestroyInstance(TM_TeamMember *member) { KelDelete(member, _FILE_AND_LINE_); }

TM_TeamMember::TM_TeamMember()
    : networkId(0), world(nullptr), noTeamId(0), joinTeamType(JTT_NO_TEAM), anyRequestTime(0), anyRequestOrder(0),
      owner(nullptr) {}

// A member still in a world is taken out of it first. After Detach the world pointer is null and
// the step is skipped.
TM_TeamMember::~TM_TeamMember() {
    if (world != nullptr) world->DereferenceTeamMember(this);
}

// Going to no team is carried out here at once and the other systems are told. A join is only
// recorded and sent to the host, so true then means that the request was made, not that the member
// is on a team.
bool TM_TeamMember::RequestTeam(TeamSelection selection) {
    if (world == nullptr) return false;
    switch (selection.joinTeamType) {
    case JTT_NO_TEAM: {
        const unsigned char subcategory = selection.noTeamId;
        if (teams.Size() == 0 && noTeamId == subcategory) return false;
        BitStream message;
        world->WriteInternalHeader(message, TMO_UPDATE_LISTS_TO_NO_TEAM);
        message.Write(networkId);
        message.Write(subcategory);
        world->SendToParticipants(message);
        // Must come before UpdateListsToNoTeam, which empties the team list.
        StoreLastTeams();
        UpdateListsToNoTeam(subcategory);
        TM_World *const home = world;
        home->PushTeamAssigned(this);
        // Only the host gives out places. Waiting requests get the freed places first; then the
        // limits are enforced, which does nothing when a balancing pass is already running.
        if (home->IsHost()) {
            home->FillRequestedSlots();
            home->EnforceTeamBalance(subcategory);
        }
        return true;
    }
    case JTT_SPECIFIC_TEAM: {
        TM_Team *team = selection.specificTeam;
        // The team must belong to the member's own world, because the host looks up both by
        // network id within one world.
        if (team == nullptr || team->world != world || !JoinSpecificTeamCheck(team, false)) return false;
        AddToRequestedTeams(team);
        // AddToRequestedTeams pushes at the end, so the last entry is the new one. It has to be
        // recorded before it is sent: the message is written from it, and
        // ResendOutstandingRequests drops requests the member no longer holds.
        world->SendJoinRequest(this, &requests[requests.Size() - 1]);
        return true;
    }
    case JTT_ANY_TEAM:
        if (!JoinAnyTeamCheck()) return false;
        UpdateTeamsRequestedToAny();
        world->SendJoinRequest(this, nullptr);
        return true;
    default: return false;
    }
}

// A null teamToLeave means leaving all teams. As with a plain join, the request is recorded first
// and then left to the host; the member stays on its present teams until the switch is served.
bool TM_TeamMember::RequestTeamSwitch(TM_Team *teamToJoin, TM_Team *teamToLeave) {
    if (world == nullptr || teamToJoin == nullptr || teamToJoin->world != world) return false;
    if (teamToLeave != nullptr && teamToLeave->world != world) return false;
    if (!SwitchSpecificTeamCheck(teamToJoin, teamToLeave, false)) return false;
    AddToRequestedTeams(teamToJoin, teamToLeave);
    world->SendJoinRequest(this, &requests[requests.Size() - 1]);
    return true;
}

// Waiting requests for given teams come before joinTeamType, and the first entry is the one
// recorded earliest. The type is looked at only when that list is empty.
TeamSelection TM_TeamMember::GetRequestedTeam() const {
    if (requests.Size() > 0) return TeamSelection::SpecificTeam(requests[0].requested);
    if (joinTeamType == JTT_NO_TEAM) return TeamSelection::NoTeam(noTeamId);
    return TeamSelection::AnyAvailable();
}

void TM_TeamMember::GetRequestedSpecificTeams(DataStructures::List<TM_Team *> &out) const {
    out.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < requests.Size(); ++i) out.Push(requests[i].requested, _FILE_AND_LINE_);
}

bool TM_TeamMember::HasRequestedTeam(TM_Team *team) const { return RequestIndex(team) >= 0; }

// Gives the largest unsigned value, not a negative number, when the team was not requested, so
// compare with that before using the result as an index.
unsigned int TM_TeamMember::GetRequestedTeamIndex(TM_Team *team) const {
    const int index = RequestIndex(team);
    return index < 0 ? static_cast<unsigned int>(-1) : static_cast<unsigned int>(index);
}

int TM_TeamMember::RequestIndex(const TM_Team *team) const {
    for (unsigned int i = 0; i < requests.Size(); ++i)
        if (requests[i].requested == team) return static_cast<int>(i);
    return -1;
}

// A null team cancels all requests and succeeds even when none was waiting; a given team that was
// not requested returns false and sends nothing.
bool TM_TeamMember::CancelTeamRequest(TM_Team *team) {
    if (world == nullptr || !RemoveFromRequestedTeams(team)) return false;
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED));
    message.Write(world->worldId);
    message.Write(networkId);
    // This flag tells the reader whether a team id follows; false stands for all requests. The
    // finished message goes to the participants and is also queued on this system.
    message.Write(team != nullptr);
    if (team != nullptr) message.Write(team->networkId);
    world->SendToParticipants(message);
    world->PushBitStream(message);
    return true;
}

// Takes effect here without asking the host. KickExcessMembers also calls this in the middle of
// its pass; the refill below then still runs, but EnforceTeamBalance returns at once because
// balancing is set.
bool TM_TeamMember::LeaveTeam(TM_Team *team, unsigned char noTeamSubcategory) {
    if (world == nullptr || !LeaveTeamCheck(team)) return false;
    RemoveFromSpecificTeamInternal(team);
    // The subcategory is taken over only when no team is left. A member on teams A and B that
    // leaves A keeps its old noTeamId, and that old value is what the message carries.
    if (teams.Size() == 0) {
        noTeamId = noTeamSubcategory;
        joinTeamType = JTT_NO_TEAM;
    }
    BitStream message;
    world->WriteInternalHeader(message, TMO_LEAVE_TEAM);
    message.Write(networkId);
    message.Write(team->networkId);
    message.Write(noTeamId);
    world->SendToParticipants(message);
    if (world->IsHost()) {
        TM_World *const home = world;
        home->FillRequestedSlots();
        home->EnforceTeamBalance(noTeamId);
    }
    return true;
}

bool TM_TeamMember::LeaveAllTeams(unsigned char noTeamSubcategory) {
    return RequestTeam(TeamSelection::NoTeam(noTeamSubcategory));
}

bool TM_TeamMember::IsOnTeam(TM_Team *team) const {
    return team != nullptr && teams.GetIndexOf(team) != DataStructures::MAX_UNSIGNED_LONG;
}

unsigned int TM_TeamMember::GetWorldIndex() const {
    if (world == nullptr) return static_cast<unsigned int>(-1);
    return static_cast<unsigned int>(world->GetTeamMemberIndex(this));
}

// ---------------------------------------------------------------- the member's bookkeeping

void TM_TeamMember::AddToRequestedTeams(TM_Team *team) {
    const int existing = RequestIndex(team);
    if (existing >= 0) requests.RemoveAtIndex(static_cast<unsigned int>(existing));
    RequestedTeam request;
    request.requestTime = GetTime();
    // The order breaks ties between requests made at the same time, and FillRequestedSlots uses it
    // to find a request again after the list has changed, so no two requests in a world may share
    // one.
    request.requestOrder = world->requestCounter++;
    request.requested = team;
    request.isSwitch = false;
    request.teamToLeave = nullptr;
    requests.Push(request, _FILE_AND_LINE_);
}

// Records a plain request, then turns it into a switch. This relies on the plain version always
// pushing its entry last.
void TM_TeamMember::AddToRequestedTeams(TM_Team *team, TM_Team *teamToLeave) {
    AddToRequestedTeams(team);
    requests[requests.Size() - 1].isSwitch = true;
    requests[requests.Size() - 1].teamToLeave = teamToLeave;
}

bool TM_TeamMember::RemoveFromRequestedTeams(TM_Team *team) {
    if (team == nullptr) {
        requests.Clear(true, _FILE_AND_LINE_);
        joinTeamType = JTT_NO_TEAM;
        return true;
    }
    const int index = RequestIndex(team);
    if (index < 0) return false;
    requests.RemoveAtIndex(static_cast<unsigned int>(index));
    // AddToRequestedTeams leaves joinTeamType alone, so it may still say any team here. Resetting
    // it keeps an older any-team wait from coming back once the last request is gone.
    if (requests.Size() == 0) joinTeamType = JTT_NO_TEAM;
    return true;
}

// Replaces all requests for given teams. The any-team wait draws its order from the same counter
// as they do, so the host can sort both kinds into one queue. Needs a world.
void TM_TeamMember::UpdateTeamsRequestedToAny() {
    requests.Clear(true, _FILE_AND_LINE_);
    joinTeamType = JTT_ANY_TEAM;
    anyRequestTime = GetTime();
    anyRequestOrder = world->requestCounter++;
}

void TM_TeamMember::UpdateTeamsRequestedToNone() {
    requests.Clear(true, _FILE_AND_LINE_);
    joinTeamType = JTT_NO_TEAM;
}

void TM_TeamMember::UpdateListsToNoTeam(unsigned char noTeamSubcategory) {
    requests.Clear(true, _FILE_AND_LINE_);
    RemoveFromAllTeamsInternal();
    noTeamId = noTeamSubcategory;
    joinTeamType = JTT_NO_TEAM;
}

// Time and order are set only on the change to any team. Taking the same type again keeps the
// member's place in the queue; without a world there is no counter, and only the type changes.
void TM_TeamMember::TakeJoinTeamType(JoinTeamType type) {
    if (type == JTT_ANY_TEAM && joinTeamType != JTT_ANY_TEAM && world != nullptr) {
        anyRequestTime = GetTime();
        anyRequestOrder = world->requestCounter++;
    }
    joinTeamType = type;
}

// A member is on a team once.
void TM_TeamMember::AddToTeamList(TM_Team *team) {
    if (team == nullptr || IsOnTeam(team)) return;
    // Membership is held twice, in the team's list and in the member's, and both must change
    // together. Pushing at the end also matters to KickExcessMembers, which removes from the end,
    // so the latest to join is moved first.
    team->teamMembers.Push(this, _FILE_AND_LINE_);
    teams.Push(team, _FILE_AND_LINE_);
}

void TM_TeamMember::RemoveFromSpecificTeamInternal(TM_Team *team) {
    if (!IsOnTeam(team)) return;
    RemoveValue(team->teamMembers, this);
    RemoveValue(teams, team);
}

void TM_TeamMember::RemoveFromAllTeamsInternal() {
    // The member's own list stays whole while it is walked and is cleared only afterwards.
    for (unsigned int i = 0; i < teams.Size(); ++i) RemoveValue(teams[i]->teamMembers, this);
    teams.Clear(true, _FILE_AND_LINE_);
}

// Drops what the member holds about a team that is going away, apart from its entry in teams,
// which is not touched here. A switch to another team that would have left this one stays as a
// plain request.
void TM_TeamMember::ForgetTeam(TM_Team *team) {
    const bool hadRequests = requests.Size() > 0;
    // Runs backwards so that removing an entry does not make the loop skip the next one.
    for (unsigned int i = requests.Size(); i-- > 0;) {
        RequestedTeam &request = requests[i];
        if (request.requested == team) {
            requests.RemoveAtIndex(i);
        } else if (request.isSwitch && request.teamToLeave == team) {
            // Leaving a team that is gone means nothing; null would mean all teams.
            request.isSwitch = false;
            request.teamToLeave = nullptr;
        }
    }
    // Without the hadRequests test, a member waiting for any team, whose request list is empty
    // anyway, would lose its wait when some team goes away.
    if (hadRequests && requests.Size() == 0) joinTeamType = JTT_NO_TEAM;
    for (unsigned int i = lastTeams.Size(); i-- > 0;)
        if (lastTeams[i] == team) lastTeams.RemoveAtIndex(i);
}

// Clears the member's side only: the member lists of its teams are not changed here. With world
// null, the destructor no longer calls back into the world.
void TM_TeamMember::Detach() {
    teams.Clear(true, _FILE_AND_LINE_);
    requests.Clear(true, _FILE_AND_LINE_);
    lastTeams.Clear(true, _FILE_AND_LINE_);
    joinTeamType = JTT_NO_TEAM;
    world = nullptr;
}

// ---------------------------------------------------------------- checks

bool TM_TeamMember::JoinAnyTeamCheck() const { return teams.Size() == 0 && !WaitsForAnyTeam(); }

// A plain request may replace a waiting switch to the same team, not a
// waiting plain request.
bool TM_TeamMember::JoinSpecificTeamCheck(TM_Team *team, bool requestRecorded) const {
    if (IsOnTeam(team)) return false;
    if (requestRecorded) return true;
    const int index = RequestIndex(team);
    return index < 0 || requests[static_cast<unsigned int>(index)].isSwitch;
}

// Refuses only an exact repeat. With a switch from B to A waiting, the same switch is refused,
// while one from C to A, or from all teams to A, is accepted and takes the place of the first.
bool TM_TeamMember::SwitchSpecificTeamCheck(TM_Team *teamToJoin, TM_Team *teamToLeave, bool requestRecorded) const {
    if (IsOnTeam(teamToJoin) || teamToJoin == teamToLeave) return false;
    if (teamToLeave != nullptr && !IsOnTeam(teamToLeave)) return false;
    if (requestRecorded) return true;
    const int index = RequestIndex(teamToJoin);
    if (index < 0) return true;
    const RequestedTeam &waiting = requests[static_cast<unsigned int>(index)];
    return !waiting.isSwitch || waiting.teamToLeave != teamToLeave;
}

// ---------------------------------------------------------------- member construction data

void TM_TeamMember::SerializeConstruction(BitStream *out) {
    out->Write(static_cast<unsigned char>(world != nullptr ? world->worldId : TeamManager::WORLD_SLOTS));
    out->Write(networkId);
    // The count travels as an unsigned short, so at most 65535 requests are written. Count and
    // loop use the same capped number, or the reader would lose its place.
    const unsigned int count = requests.Size() < 0xFFFF ? requests.Size() : 0xFFFF;
    out->Write(static_cast<unsigned short>(count));
    for (unsigned int i = 0; i < count; ++i) {
        const RequestedTeam &request = requests[i];
        out->Write(request.isSwitch);
        out->Write(request.teamToLeave != nullptr);
        if (request.teamToLeave != nullptr) out->Write(request.teamToLeave->networkId);
        out->Write(request.requested != nullptr);
        if (request.requested != nullptr) out->Write(request.requested->networkId);
    }
    TeamManager::EncodeTeamAssigned(out, this);
}

namespace {

// One waiting request of the construction data.
struct ConstructionRequest {
    bool isSwitch = false;
    bool hasTeamToLeave = false;
    NetworkID teamToLeave = 0;
    bool hasRequested = false;
    NetworkID requested = 0;
};

// An id is read only when its flag is set. The caller uses one struct for all requests, so an id
// whose flag is false may be left over from an earlier one: test the flag, not the id.
bool ReadConstructionRequest(BitStream &in, ConstructionRequest *request) {
    if (!in.Read(request->isSwitch) || !in.Read(request->hasTeamToLeave)) return false;
    if (request->hasTeamToLeave && !in.Read(request->teamToLeave)) return false;
    if (!in.Read(request->hasRequested)) return false;
    return !request->hasRequested || in.Read(request->requested);
}

} // namespace

// The whole of the data is read and checked before anything changes; the
// requests are read a second time to be applied.
bool TM_TeamMember::DeserializeConstruction(TeamManager *teamManager, BitStream *in) {
    if (teamManager == nullptr || in == nullptr) return false;
    unsigned char worldId = 0;
    NetworkID id = 0;
    unsigned short requestCount = 0;
    if (!in->Read(worldId) || !in->Read(id) || !in->Read(requestCount)) return false;
    TM_World *target = teamManager->GetWorldWithId(worldId);
    if (target == nullptr) return false;
    const BitSize_t requestsOffset = in->GetReadOffset();
    ConstructionRequest request;
    // This pass only checks. A count larger than the data holds ends in a failed read, with the
    // member still unchanged.
    for (unsigned int i = 0; i < requestCount; ++i)
        if (!ReadConstructionRequest(*in, &request)) return false;
    TM_World::TeamAssignedBody body;
    if (!TM_World::ReadTeamAssignedBody(*in, &body) || body.worldId != worldId || body.memberId != id) return false;
    const BitSize_t end = in->GetReadOffset();

    // A member already in a world takes the data only as an update for the same world and id. One
    // without a world must first be accepted under that id; if it is refused, no request has been
    // added yet.
    if (world != nullptr && (world != target || networkId != id)) return false;
    if (world == nullptr && !target->ReferenceTeamMember(this, id)) return false;
    in->SetReadOffset(requestsOffset);
    for (unsigned int i = 0; i < requestCount; ++i) {
        ReadConstructionRequest(*in, &request);
        TM_Team *requested = request.hasRequested ? target->GetTeamByNetworkID(request.requested) : nullptr;
        TM_Team *teamToLeave = request.hasTeamToLeave ? target->GetTeamByNetworkID(request.teamToLeave) : nullptr;
        // Requests for teams unknown here are skipped, as are teams already requested. A switch
        // whose team to leave is unknown is dropped whole, because a null teamToLeave would mean
        // leaving all teams.
        if (requested == nullptr || (request.hasTeamToLeave && teamToLeave == nullptr) || HasRequestedTeam(requested))
            continue;
        // Time and order are given afresh by this system, as the data does not carry them. The
        // requests added keep their order among themselves because they are read in list order.
        AddToRequestedTeams(requested);
        if (request.isSwitch) {
            requests[requests.Size() - 1].isSwitch = true;
            requests[requests.Size() - 1].teamToLeave = teamToLeave;
        }
    }
    target->ApplyTeamAssigned(this, *in, body);
    // Puts the read position just past this member's data, wherever applying it left off, so that
    // whatever follows in the stream is read from the right place.
    in->SetReadOffset(end);
    return true;
}

// ---------------------------------------------------------------- TM_Team

TM_Team *TM_Team::GetInstance() { return KelNew<TM_Team>(_FILE_AND_LINE_); }

void TM_Team::DestroyInstance(TM_Team *team) { KelDelete(team, _FILE_AND_LINE_); }

// A new team allows all three kinds of join, and its limit is the largest the type can hold, so
// with balancing on the balanced share alone decides.
TM_Team::TM_Team()
    : networkId(0), world(nullptr), joinPermissions(TM_ALLOW_JOIN_ANY | TM_ALLOW_JOIN_SPECIFIC | TM_ALLOW_JOIN_BY_BALANCING),
      balancingApplies(true), memberLimitSetting(65535), owner(nullptr) {}

TM_Team::~TM_Team() {
    if (world != nullptr) world->DereferenceTeam(this, 0);
}

// The new setting holds on this system at once, and the host is then told. An unchanged limit
// returns false and sends nothing; a team without a world just keeps the value.
bool TM_Team::SetMemberLimit(unsigned short limit, unsigned char noTeamSubcategory) {
    if (limit == memberLimitSetting) return false;
    memberLimitSetting = limit;
    if (world != nullptr) {
        BitStream message;
        world->WriteInternalHeader(message, TMO_SET_MEMBER_LIMIT);
        message.Write(networkId);
        message.Write(limit);
        message.Write(noTeamSubcategory);
        world->SendToHost(message);
    }
    return true;
}

// The lower of the team's own setting and the balanced share. With 3 teams and 10 members, none
// with a setting below 4, the share is (3 + 10 - 1) / 3 = 4: a setting of 65535 gives 4. A team
// set to 3 stays at 3.
unsigned short TM_Team::GetMemberLimit() const {
    if (world == nullptr || !world->balanceTeams) return memberLimitSetting;
    const unsigned short balanced = world->GetBalancedTeamLimit();
    return balanced < memberLimitSetting ? balanced : memberLimitSetting;
}

// The value is a set of TM_ALLOW bits and replaces the old set whole, so a caller that wants to
// change one bit must pass the others too.
bool TM_Team::SetJoinPermissions(unsigned char permissions) {
    if (permissions == joinPermissions) return false;
    joinPermissions = permissions;
    if (world != nullptr) {
        BitStream message;
        world->WriteInternalHeader(message, TMO_SET_JOIN_PERMISSIONS);
        message.Write(networkId);
        message.Write(permissions);
        world->SendToHost(message);
    }
    return true;
}

bool TM_Team::LeaveTeam(TM_TeamMember *member, unsigned char noTeamSubcategory) {
    return member != nullptr && member->LeaveTeam(this, noTeamSubcategory);
}

unsigned int TM_Team::GetWorldIndex() const {
    if (world == nullptr) return static_cast<unsigned int>(-1);
    return static_cast<unsigned int>(world->GetTeamIndex(this));
}

void TM_Team::SerializeConstruction(BitStream *out) {
    out->Write(static_cast<unsigned char>(world != nullptr ? world->worldId : TeamManager::WORLD_SLOTS));
    out->Write(networkId);
    out->Write(joinPermissions);
    out->Write(balancingApplies);
    out->Write(memberLimitSetting);
}

// Fills only a team that is not in a world yet; unlike a member, a team is not updated this way.
// Fields are read in the order SerializeConstruction writes them.
bool TM_Team::DeserializeConstruction(TeamManager *teamManager, BitStream *in) {
    if (teamManager == nullptr || in == nullptr) return false;
    unsigned char worldId = 0, permissions = 0;
    NetworkID id = 0;
    bool applies = false;
    unsigned short limit = 0;
    if (!in->Read(worldId) || !in->Read(id) || !in->Read(permissions) || !in->Read(applies) || !in->Read(limit))
        return false;
    TM_World *target = teamManager->GetWorldWithId(worldId);
    if (target == nullptr || world != nullptr) return false;
    const unsigned char oldPermissions = joinPermissions;
    const unsigned short oldLimit = memberLimitSetting;
    // Permissions and limit are set before ReferenceTeam so that they are in place when the team
    // enters the world. If it is refused, both go back to their old values.
    joinPermissions = permissions;
    memberLimitSetting = limit;
    if (target->ReferenceTeam(this, id, applies)) return true;
    joinPermissions = oldPermissions;
    memberLimitSetting = oldLimit;
    return false;
}

} // namespace Kelvor
