// A world of the team manager: its participants, teams and members, what
// it sends, and what it does with what arrives.
#include "TeamManager.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

namespace {

// Takes the first entry equal to the value out of the list. A value that is not there leaves the
// list as it was, so callers need not check first.
template <class T>
void RemoveValue(DataStructures::List<T> &list, const T &value) {
    const unsigned int index = list.GetIndexOf(value);
    if (index != DataStructures::MAX_UNSIGNED_LONG) list.RemoveAtIndex(index);
}

} // namespace

// Until teamManager is set the world is inert: IsHost is false, AddParticipant takes nobody, and
// SendTo and PushBitStream return without doing anything.
TM_World::TM_World()
    : teamManager(nullptr), balanceTeams(false), worldId(0), autoManageConnections(true), requestCounter(0),
      balancing(false) {}

// Teams and members can outlive the world. Clear takes their pointers back to it, so none of them
// is left pointing at a destroyed object.
TM_World::~TM_World() { Clear(); }

// Worked out anew on each call from the two guids, with no stored flag. Assigning hostGuid is
// therefore enough to change the role, and code that runs after the assignment already sees the
// new one.
bool TM_World::IsHost() const { return teamManager != nullptr && hostGuid == teamManager->GetMyGUIDUnified(); }

// ---------------------------------------------------------------- participants

bool TM_World::IsParticipant(KelvorGUID guid) const {
    return participants.GetIndexOf(guid) != DataStructures::MAX_UNSIGNED_LONG;
}

// This system is no participant of its own: what goes to the participants
// would come back to it.
void TM_World::AddParticipant(KelvorGUID guid) {
    // A guid on the list twice would get each message twice, hence the duplicate check.
    if (teamManager == nullptr || guid == UNASSIGNED_KELVOR_GUID || guid == teamManager->GetMyGUIDUnified() ||
        IsParticipant(guid))
        return;
    participants.Push(guid, _FILE_AND_LINE_);
    // Only the host tells a newcomer the balancing flag. The receiver takes this operation from
    // its host alone; from another known system AdmitInternal keeps it for a later host change.
    if (!IsHost()) return;
    BitStream message;
    WriteInternalHeader(message, TMO_SET_BALANCE_TEAMS_INITIAL);
    message.Write(balanceTeams);
    SendTo(message, guid);
}

// Leaves hostGuid alone: a host that drops off the list still counts as a known system until
// SetHost names another. An unlisted guid changes nothing.
void TM_World::RemoveParticipant(KelvorGUID guid) { RemoveValue(participants, guid); }

void TM_World::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    RemoveParticipant(guid);
}

// With autoManageConnections off, the application has to call AddParticipant itself. Removal on a
// closed connection happens either way.
void TM_World::OnNewConnection(const SystemAddress &, KelvorGUID guid, bool) {
    if (autoManageConnections) AddParticipant(guid);
}

// A sender the world knows: a participant, or its host.
bool TM_World::FromKnownSystem(KelvorGUID sender) const {
    // The unassigned guid is ruled out first because hostGuid may be unassigned too, and the
    // comparison with it would then let a packet without a sender through.
    return sender != UNASSIGNED_KELVOR_GUID && (IsParticipant(sender) || sender == hostGuid);
}

// Decides in AdmitInternal whether a request can be passed on now or has to be kept. Any state
// other than LINK_CONNECTED, such as a connection still being set up, counts as not connected.
bool TM_World::IsHostConnected() const {
    if (teamManager == nullptr || teamManager->GetKelPeerInterface() == nullptr) return false;
    return teamManager->GetKelPeerInterface()->GetConnectionState(AddressOrGUID(hostGuid)) == LINK_CONNECTED;
}

// ---------------------------------------------------------------- teams and members

bool TM_World::ReferenceTeam(TM_Team *team, NetworkID networkId, bool balancingApplies) {
    // A team belongs to one world at a time and its id is unique there. All checks come before the
    // first change, so a false return leaves both team and world untouched.
    if (team == nullptr || team->world != nullptr || teamsById.HasData(networkId)) return false;
    team->networkId = networkId;
    team->balancingApplies = balancingApplies;
    team->world = this;
    teams.Push(team, _FILE_AND_LINE_);
    teamsById.Push(networkId, team, _FILE_AND_LINE_);
    // Has to follow the two pushes, so that balancing finds the new team in the lists.
    if (balancingApplies && balanceTeams && IsHost()) EnforceTeamBalance(0);
    return true;
}

// The team leaves the world before its members leave it, so that refilling
// and balancing on the host cannot put anyone back; afterwards no member
// keeps a request for it, a switch away from it, or it among its last teams.
void TM_World::DereferenceTeam(TM_Team *team, unsigned char noTeamSubcategory) {
    // Both the back pointer and the list have to agree that the team is here. A second call for
    // the same team ends at this line, because the first one cleared team->world.
    if (team == nullptr || team->world != this || GetTeamIndex(team) < 0) return;
    for (unsigned int i = 0; i < teamMembers.Size(); ++i) teamMembers[i]->ForgetTeam(team);
    RemoveValue(teams, team);
    teamsById.Remove(team->networkId, _FILE_AND_LINE_);
    // Runs from the end because RemoveAtIndex moves later entries down. A request left here would
    // be sent again by ResendOutstandingRequests for a team that is gone.
    for (unsigned int i = outstandingRequests.Size(); i-- > 0;)
        if (outstandingRequests[i].team == team->networkId) outstandingRequests.RemoveAtIndex(i);
    // The size is read again on each pass, as each leave shortens the list. When LeaveTeam
    // refuses, the direct removal takes the member off instead; without it the loop would meet the
    // same member forever.
    while (team->teamMembers.Size() > 0) {
        TM_TeamMember *member = team->teamMembers[team->teamMembers.Size() - 1];
        if (!member->LeaveTeam(team, noTeamSubcategory)) member->RemoveFromSpecificTeamInternal(team);
    }
    // The second pass clears what the leaves above may have noted: a member's last teams are
    // stored before a removal and can then name this team again.
    for (unsigned int i = 0; i < teamMembers.Size(); ++i) teamMembers[i]->ForgetTeam(team);
    // From here on ReferenceTeam accepts the team again, in this world or another.
    team->world = nullptr;
}

// Compares pointers, not ids, and returns -1 for a team that is not in this world.
int TM_World::GetTeamIndex(const TM_Team *team) const {
    for (unsigned int i = 0; i < teams.Size(); ++i)
        if (teams[i] == team) return static_cast<int>(i);
    return -1;
}

// Peek yields a pointer to the stored pointer, or null for an unknown id, so it is tested before
// it is followed. Ids from messages are turned into teams here, and null is an ordinary result.
TM_Team *TM_World::GetTeamByNetworkID(NetworkID teamId) {
    TM_Team **team = teamsById.Peek(teamId);
    return team == nullptr ? nullptr : *team;
}

// Keeps teamMembers and membersById in step: a member is entered in both or, when a check fails,
// in neither. DereferenceTeamMember undoes both.
bool TM_World::ReferenceTeamMember(TM_TeamMember *member, NetworkID networkId) {
    if (member == nullptr || member->world != nullptr || membersById.HasData(networkId)) return false;
    member->world = this;
    member->networkId = networkId;
    teamMembers.Push(member, _FILE_AND_LINE_);
    membersById.Push(networkId, member, _FILE_AND_LINE_);
    return true;
}

void TM_World::DereferenceTeamMember(TM_TeamMember *member) {
    if (member == nullptr || member->world != this) return;
    const int index = GetTeamMemberIndex(member);
    if (index < 0) return;
    // Done while the member is still registered and its world pointer is set, so its teams let go
    // of it before it disappears from the lists.
    member->UpdateListsToNoTeam(0);
    member->lastTeams.Clear(true, _FILE_AND_LINE_);
    membersById.Remove(member->networkId, _FILE_AND_LINE_);
    teamMembers.RemoveAtIndex(static_cast<unsigned int>(index));
    // Outstanding requests are found by member id. Left in place, they would go to the next host
    // on behalf of a member this world no longer knows.
    ForgetRequestsOf(member->networkId);
    member->world = nullptr;
}

int TM_World::GetTeamMemberIndex(const TM_TeamMember *member) const {
    for (unsigned int i = 0; i < teamMembers.Size(); ++i)
        if (teamMembers[i] == member) return static_cast<int>(i);
    return -1;
}

TM_TeamMember *TM_World::GetTeamMemberByNetworkID(NetworkID teamMemberId) {
    TM_TeamMember **member = membersById.Peek(teamMemberId);
    return member == nullptr ? nullptr : *member;
}

// The flag changes here at once and the host is told afterwards. OnSetBalanceTeams does not
// compare old and new values, so the host still relays and rebalances if its own flag was already
// set by this call. False means nothing changed and nothing was sent.
bool TM_World::SetBalanceTeams(bool balance, unsigned char noTeamSubcategory) {
    if (balance == balanceTeams) return false;
    balanceTeams = balance;
    BitStream message;
    WriteInternalHeader(message, TMO_SET_BALANCE_TEAMS);
    message.Write(balance);
    message.Write(noTeamSubcategory);
    SendToHost(message);
    return true;
}

// Decisions the new host made before this system knew it was host are
// applied first (they may answer requests of ours); then what this system
// asked the old host and never heard back about goes to the new one.
void TM_World::SetHost(KelvorGUID guid) {
    // Naming the same host again must not send the outstanding requests a second time.
    if (guid == hostGuid) return;
    hostGuid = guid;
    if (IsHost()) FillRequestedSlots();
    // Needs the new hostGuid in place, since admission compares senders with it. Replayed messages
    // that still do not fit are dropped, not held again, so each one gets a single second chance.
    if (teamManager != nullptr) teamManager->ReplayHeld(this);
    ResendOutstandingRequests();
}

// Cuts all ties directly instead of letting members leave one by one, so no balancing or slot
// filling starts midway. The team and member objects are not deleted, and hostGuid, worldId and
// balanceTeams keep their values.
void TM_World::Clear() {
    for (unsigned int i = 0; i < teams.Size(); ++i) {
        teams[i]->teamMembers.Clear(false, _FILE_AND_LINE_);
        teams[i]->world = nullptr;
    }
    for (unsigned int i = 0; i < teamMembers.Size(); ++i) teamMembers[i]->Detach();
    participants.Clear(false, _FILE_AND_LINE_);
    teams.Clear(false, _FILE_AND_LINE_);
    teamMembers.Clear(false, _FILE_AND_LINE_);
    teamsById.Clear(_FILE_AND_LINE_);
    membersById.Clear(_FILE_AND_LINE_);
    outstandingRequests.Clear(false, _FILE_AND_LINE_);
    if (teamManager != nullptr) teamManager->DropHeldOfWorld(worldId);
}

// ---------------------------------------------------------------- sending

void TM_World::WriteInternalHeader(BitStream &message, TeamManagerOperations operation) const {
    message.Write(static_cast<MessageID>(ID_TEAM_BALANCER_INTERNAL));
    message.Write(static_cast<unsigned char>(operation));
    message.Write(worldId);
}

// A reader looks at hasTeamToLeave only after isSwitch = 1; the host's slot
// filling writes it (as 0) also after isSwitch = 0.
void TM_World::WriteSwitchBlock(BitStream &message, bool isSwitch, TM_Team *teamToLeave, bool trailingBit) {
    message.Write(isSwitch);
    if (isSwitch) {
        message.Write(teamToLeave != nullptr);
        if (teamToLeave != nullptr) message.Write(teamToLeave->networkId);
    } else if (trailingBit) {
        message.Write(false);
    }
}

// Everything goes out reliable and ordered on channel 0, so a target gets this world's messages in
// the order they were sent. The receiving side counts on that, for example when it matches answers
// to the oldest request.
void TM_World::SendTo(const BitStream &message, KelvorGUID target) {
    if (teamManager == nullptr) return;
    teamManager->SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(target), false);
}

// The list never holds this system, so its own application has to be told separately through
// PushBitStream.
void TM_World::SendToParticipants(const BitStream &message, KelvorGUID except) {
    for (unsigned int i = 0; i < participants.Size(); ++i)
        if (participants[i] != except) SendTo(message, participants[i]);
}

// When this system is the host, the target is its own guid; AdmitInternal has a case for such
// messages from itself.
void TM_World::SendToHost(const BitStream &message) { SendTo(message, hostGuid); }

// Passes the received bytes on as they are. Calling it with the unassigned guid skips nobody,
// since AddParticipant never lets that guid onto the list.
void TM_World::Relay(const Packet *packet, KelvorGUID except) {
    for (unsigned int i = 0; i < participants.Size(); ++i) {
        if (participants[i] == except) continue;
        teamManager->SendUnified(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length),
                                 PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(participants[i]), false);
    }
}

// Puts a message into this system's own receive queue, so the application reads local notices the
// way it reads those from the network. The sender stays unassigned because no remote system sent
// it.
void TM_World::PushBitStream(const BitStream &message) {
    if (teamManager == nullptr) return;
    Packet *packet = teamManager->AllocatePacketUnified(message.GetNumberOfBytesUsed());
    if (packet == nullptr) return;
    std::memcpy(packet->data, message.GetData(), message.GetNumberOfBytesUsed());
    packet->systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    packet->guid = UNASSIGNED_KELVOR_GUID;
    packet->generatedLocally = true;
    teamManager->PushBackPacketUnified(packet, true);
}

// Tells the local application about the member's present state, so it has to be called after the
// change, not before.
void TM_World::PushTeamAssigned(TM_TeamMember *member) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TEAM_BALANCER_TEAM_ASSIGNED));
    TeamManager::EncodeTeamAssigned(&message, member);
    PushBitStream(message);
}

void TM_World::SendTeamAssigned(TM_TeamMember *member, KelvorGUID target) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TEAM_BALANCER_TEAM_ASSIGNED));
    TeamManager::EncodeTeamAssigned(&message, member);
    SendTo(message, target);
}

void TM_World::BroadcastTeamAssigned(TM_TeamMember *member) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TEAM_BALANCER_TEAM_ASSIGNED));
    TeamManager::EncodeTeamAssigned(&message, member);
    SendToParticipants(message);
}

// Every participant learns that the request waits, and so does this
// system's application, whoever asked: a host that asks for itself hears
// the answer like everyone else.
void TM_World::SendTeamFullOrLocked(MessageID id, TM_TeamMember *member, TM_Team *team) {
    BitStream message;
    message.Write(id);
    TeamManager::EncodeTeamFullOrLocked(&message, member, team);
    SendToParticipants(message);
    PushBitStream(message);
}

// ---------------------------------------------------------------- ID_TEAM_BALANCER_TEAM_ASSIGNED

bool TM_World::ReadTeamAssignedBody(BitStream &in, TeamAssignedBody *body) {
    // Reads the whole body without touching any member, so a message cut short has no effect. Only
    // the position of the team ids is noted; they are read later from there.
    if (!in.Read(body->worldId) || !in.Read(body->memberId) || !in.Read(body->teamCount)) return false;
    body->teamsOffset = in.GetReadOffset();
    const BitSize_t teamBits = static_cast<BitSize_t>(body->teamCount) * 64;
    // Checked before the skip, which would otherwise run past the end. With teamCount = 2 the ids
    // take 128 bits; if only 100 are left, the message is refused.
    if (in.GetNumberOfUnreadBits() < teamBits) return false;
    in.SetReadOffset(body->teamsOffset + teamBits);
    uint32_t type = 0;
    if (!in.Read(body->noTeamId) || !in.Read(type)) return false;
    // A member's join type is any team or no team; anything else is not ours.
    if (type != JTT_ANY_TEAM && type != JTT_NO_TEAM) return false;
    body->joinTeamType = static_cast<JoinTeamType>(type);
    return true;
}

// Moves the read position and leaves it wherever the search ended, so callers must set it again
// before reading on. The reads need no check because ReadTeamAssignedBody made sure all the ids
// are there.
bool TM_World::BodyListsTeam(BitStream &in, const TeamAssignedBody &body, NetworkID teamId) {
    in.SetReadOffset(body.teamsOffset);
    for (unsigned int i = 0; i < body.teamCount; ++i) {
        NetworkID listed = 0;
        in.Read(listed);
        if (listed == teamId) return true;
    }
    return false;
}

// Brings the member to the host's list by its differences. With the member on teams 1 and 2 and a
// body listing 2 and 3, it leaves 1, stays on 2 and joins 3. The last teams are stored first,
// while the old list is still whole.
void TM_World::ApplyTeamAssigned(TM_TeamMember *member, BitStream &in, const TeamAssignedBody &body) {
    member->StoreLastTeams();
    // Backwards, because a removal shortens the list being walked.
    for (unsigned int i = member->teams.Size(); i-- > 0;) {
        TM_Team *current = member->teams[i];
        if (!BodyListsTeam(in, body, current->networkId)) member->RemoveFromSpecificTeamInternal(current);
    }
    in.SetReadOffset(body.teamsOffset);
    for (unsigned int i = 0; i < body.teamCount; ++i) {
        NetworkID listed = 0;
        in.Read(listed);
        TM_Team *team = GetTeamByNetworkID(listed);
        // A listed team that this world does not know is passed over and the rest still apply. The
        // second test keeps a member from being entered twice.
        if (team == nullptr || member->IsOnTeam(team)) continue;
        // A team the member now belongs to must not stay among its wishes, or it would be asked
        // for again.
        member->RemoveFromRequestedTeams(team);
        member->AddToTeamList(team);
    }
    member->noTeamId = body.noTeamId;
    member->TakeJoinTeamType(body.joinTeamType);
}

// Returns true only when the assignment was applied. A malformed body or an unknown member gives
// false with nothing changed.
bool TM_World::HandleTeamAssigned(Packet *packet, bool replaying) {
    const KelvorGUID sender = packet->guid;
    // A system that is host itself takes no assignments, even from its own guid.
    const bool fromHost = sender == hostGuid && !IsHost();
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    TeamAssignedBody body;
    if (!ReadTeamAssignedBody(in, &body)) return false;
    if (!fromHost) {
        // A known sender that is not the host may become it shortly, so its message is kept.
        // During a replay that chance has been used up and the message is discarded.
        if (!replaying && FromKnownSystem(sender)) teamManager->Hold(packet, worldId);
        return false;
    }
    TM_TeamMember *member = GetTeamMemberByNetworkID(body.memberId);
    if (member == nullptr) return false;
    ApplyTeamAssigned(member, in, body);
    // One assignment settles one request, the member's oldest. A request that stays in the list
    // goes out again at the next host change.
    ForgetOldestRequest(member->networkId);
    // Held until now, the message itself went to nobody: this is its notice.
    if (replaying) PushTeamAssigned(member);
    return true;
}

// ---------------------------------------------------------------- ID_TEAM_BALANCER_INTERNAL

// Decisions count only from the host; requests are decided only by the
// host and passed on unchanged by anyone else. What comes from a system
// that may be about to become host waits for the next host change.
TM_World::Admission TM_World::AdmitInternal(unsigned char operation, KelvorGUID sender, bool replaying) const {
    const bool fromSelf = teamManager != nullptr && sender == teamManager->GetMyGUIDUnified();
    if (!fromSelf && !FromKnownSystem(sender)) return ADMIT_DROP;
    const bool fromHost = sender == hostGuid && !fromSelf;
    const Admission later = replaying ? ADMIT_DROP : ADMIT_HOLD;
    switch (operation) {
    case TMO_UPDATE_LISTS_TO_NO_TEAM:
    // Leaving needs no decision, so it is applied from any known system and on any system, host or
    // not.
    case TMO_LEAVE_TEAM: return ADMIT_APPLY;
    case TMO_JOIN_ANY_TEAM:
    case TMO_JOIN_REQUESTED_TEAM:
        // A request this system sent to itself as host is forwarded if another system has become
        // host by the time it is read.
        if (IsHost()) return ADMIT_APPLY;
        // The host sending us a request takes us for the host: passing it
        // back would only bounce it between the two.
        if (!fromHost && IsHostConnected()) return ADMIT_FORWARD;
        return later;
    case TMO_SET_MEMBER_LIMIT:
    case TMO_SET_JOIN_PERMISSIONS:
    // The host takes settings from any known system; everyone else takes them from the host alone.
    case TMO_SET_BALANCE_TEAMS: return IsHost() || fromHost ? ADMIT_APPLY : later;
    // The remaining operations are the host's decisions. The host does not obey them itself,
    // because fromHost excludes its own guid.
    default: return fromHost ? ADMIT_APPLY : later;
    }
}

// A trial read on a stream of its own, made before anything is applied, held or forwarded. It
// checks that the fields are there, not that the ids are known, and ignores surplus data. Unknown
// operations end here and are never held.
bool TM_World::InternalWellFormed(const Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(3);
    NetworkID id = 0;
    unsigned char byte = 0;
    unsigned short limit = 0;
    bool flag = false;
    // The flag serves twice, first as isSwitch and then as hasTeamToLeave. 0 ends the block, 1 0
    // ends it too, and 1 1 needs an id. The extra bit the host may write after a 0 is left unread.
    const auto switchBlock = [&] {
        if (!in.Read(flag)) return false;
        if (!flag) return true;
        if (!in.Read(flag)) return false;
        return !flag || in.Read(id);
    };
    switch (packet->data[1]) {
    case TMO_UPDATE_LISTS_TO_NO_TEAM: return in.Read(id) && in.Read(byte);
    case TMO_UPDATE_TEAMS_REQUESTED_TO_ANY:
    case TMO_JOIN_ANY_TEAM: return in.Read(id);
    case TMO_UPDATE_TEAMS_REQUESTED_TO_NONE_AND_ADD_TEAM: return in.Read(id) && in.Read(id);
    case TMO_JOIN_REQUESTED_TEAM:
    case TMO_REMOVE_FROM_TEAMS_REQUESTED_AND_ADD_TEAM:
    case TMO_ADD_TO_REQUESTED_TEAMS: return in.Read(id) && in.Read(id) && switchBlock();
    case TMO_LEAVE_TEAM: return in.Read(id) && in.Read(id) && in.Read(byte);
    case TMO_SET_MEMBER_LIMIT: return in.Read(id) && in.Read(limit) && in.Read(byte);
    case TMO_SET_JOIN_PERMISSIONS: return in.Read(id) && in.Read(byte);
    case TMO_SET_BALANCE_TEAMS: return in.Read(flag) && in.Read(byte);
    case TMO_SET_BALANCE_TEAMS_INITIAL: return in.Read(flag);
    default: return false;
    }
}

// Returns false both for a short message and for an unknown id; handlers treat the two alike and
// drop the message.
bool TM_World::ReadMember(BitStream &in, TM_TeamMember **member) {
    NetworkID id = 0;
    if (!in.Read(id)) return false;
    *member = GetTeamMemberByNetworkID(id);
    return *member != nullptr;
}

bool TM_World::ReadTeam(BitStream &in, TM_Team **team) {
    NetworkID id = 0;
    if (!in.Read(id)) return false;
    *team = GetTeamByNetworkID(id);
    return *team != nullptr;
}

// Separates two cases that both give a null teamToLeave: no team named, which means all teams, and
// a team named but unknown, which sets unknownLeave. Mixing them up would take a member off every
// team because one had vanished. An unknown team is still a successful read.
bool TM_World::ReadSwitchBlock(BitStream &in, bool *isSwitch, TM_Team **teamToLeave, bool *unknownLeave) {
    *isSwitch = false;
    *teamToLeave = nullptr;
    *unknownLeave = false;
    if (!in.Read(*isSwitch)) return false;
    if (!*isSwitch) return true;
    bool hasTeamToLeave = false;
    if (!in.Read(hasTeamToLeave)) return false;
    if (!hasTeamToLeave) return true;
    NetworkID id = 0;
    if (!in.Read(id)) return false;
    *teamToLeave = GetTeamByNetworkID(id);
    *unknownLeave = *teamToLeave == nullptr;
    return true;
}

// Goes from form to admission to the handler, and changes nothing before all three agree. A held
// packet comes back through here with replaying set.
void TM_World::HandleInternal(Packet *packet, bool replaying) {
    const unsigned char operation = packet->data[1];
    const KelvorGUID sender = packet->guid;
    if (!InternalWellFormed(packet)) return;
    switch (AdmitInternal(operation, sender, replaying)) {
    case ADMIT_DROP: return;
    case ADMIT_HOLD: teamManager->Hold(packet, worldId); return;
    case ADMIT_FORWARD:
        teamManager->SendUnified(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length),
                                 PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(hostGuid), false);
        return;
    case ADMIT_APPLY: break;
    }

    // Starts again from the front, as the trial read used a separate stream.
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(3);
    switch (operation) {
    case TMO_UPDATE_LISTS_TO_NO_TEAM: OnUpdateListsToNoTeam(in, sender, packet); break;
    case TMO_UPDATE_TEAMS_REQUESTED_TO_ANY: OnUpdateTeamsRequestedToAny(in); break;
    case TMO_JOIN_ANY_TEAM: {
        TM_TeamMember *member = nullptr;
        if (!ReadMember(in, &member)) return;
        // The request reached its host, which is this system, and is decided now. Left
        // outstanding, it would be sent again after the next host change.
        if (sender == teamManager->GetMyGUIDUnified()) ForgetOldestRequest(member->networkId);
        OnJoinAnyTeam(member, sender);
        break;
    }
    case TMO_JOIN_REQUESTED_TEAM: {
        TM_TeamMember *member = nullptr;
        TM_Team *team = nullptr, *teamToLeave = nullptr;
        bool isSwitch = false, unknownLeave = false;
        if (!ReadMember(in, &member) || !ReadTeam(in, &team) ||
            !ReadSwitchBlock(in, &isSwitch, &teamToLeave, &unknownLeave))
            return;
        // A team to leave that is named but unknown makes the switch a plain request.
        if (unknownLeave) isSwitch = false;
        if (sender == teamManager->GetMyGUIDUnified()) ForgetOldestRequest(member->networkId);
        OnJoinRequestedTeam(member, team, isSwitch, teamToLeave, sender);
        break;
    }
    case TMO_UPDATE_TEAMS_REQUESTED_TO_NONE_AND_ADD_TEAM: OnUpdateTeamsRequestedToNoneAndAddTeam(in); break;
    case TMO_REMOVE_FROM_TEAMS_REQUESTED_AND_ADD_TEAM: OnRemoveFromTeamsRequestedAndAddTeam(in); break;
    case TMO_ADD_TO_REQUESTED_TEAMS: OnAddToRequestedTeams(in); break;
    case TMO_LEAVE_TEAM: OnLeaveTeam(in, sender, packet); break;
    case TMO_SET_MEMBER_LIMIT: OnSetMemberLimit(in, sender, packet); break;
    case TMO_SET_JOIN_PERMISSIONS: OnSetJoinPermissions(in, packet); break;
    case TMO_SET_BALANCE_TEAMS: OnSetBalanceTeams(in, packet); break;
    case TMO_SET_BALANCE_TEAMS_INITIAL: OnSetBalanceTeamsInitial(in); break;
    default: break;
    }
}

void TM_World::OnUpdateListsToNoTeam(BitStream &in, KelvorGUID sender, const Packet *packet) {
    TM_TeamMember *member = nullptr;
    unsigned char subcategory = 0;
    if (!ReadMember(in, &member) || !in.Read(subcategory)) return;
    // Stored before the lists are emptied; afterwards there would be nothing left to remember.
    member->StoreLastTeams();
    member->UpdateListsToNoTeam(subcategory);
    PushTeamAssigned(member);
    if (!IsHost()) return;
    // The member may have freed places, so waiting requests are served first and balancing then
    // works on the result.
    FillRequestedSlots();
    EnforceTeamBalance(subcategory);
    // The sender is left out because it already has the change. In other topologies the host does
    // not pass it on.
    if (teamManager->topology == TM_TOPOLOGY_HOST_RELAY) Relay(packet, sender);
}

void TM_World::OnUpdateTeamsRequestedToAny(BitStream &in) {
    TM_TeamMember *member = nullptr;
    // Only the member's wishes change, not its teams, so no notice is pushed.
    if (ReadMember(in, &member)) member->UpdateTeamsRequestedToAny();
}

void TM_World::OnUpdateTeamsRequestedToNoneAndAddTeam(BitStream &in) {
    TM_TeamMember *member = nullptr;
    TM_Team *team = nullptr;
    if (!ReadMember(in, &member) || !ReadTeam(in, &team)) return;
    member->StoreLastTeams();
    // The wishes are emptied before the join: the member got a team and waits for no other.
    member->UpdateTeamsRequestedToNone();
    member->AddToTeamList(team);
    PushTeamAssigned(member);
}

void TM_World::OnRemoveFromTeamsRequestedAndAddTeam(BitStream &in) {
    TM_TeamMember *member = nullptr;
    TM_Team *team = nullptr, *teamToLeave = nullptr;
    bool isSwitch = false, unknownLeave = false;
    if (!ReadMember(in, &member) || !ReadTeam(in, &team) ||
        !ReadSwitchBlock(in, &isSwitch, &teamToLeave, &unknownLeave))
        return;
    member->StoreLastTeams();
    // For a member on A and B, a switch naming A leaves B in place, a switch naming no team
    // removes both, and one naming an unknown team removes neither. The new team is added in each
    // case.
    if (isSwitch && teamToLeave != nullptr) member->RemoveFromSpecificTeamInternal(teamToLeave);
    else if (isSwitch && !unknownLeave) member->RemoveFromAllTeamsInternal();
    // Passed on as a plain join, because the leaving part of the switch was done just above.
    RemoveFromTeamsRequestedAndAddTeam(member, team, false, nullptr);
}

void TM_World::OnAddToRequestedTeams(BitStream &in) {
    TM_TeamMember *member = nullptr;
    TM_Team *team = nullptr, *teamToLeave = nullptr;
    bool isSwitch = false, unknownLeave = false;
    if (!ReadMember(in, &member) || !ReadTeam(in, &team) ||
        !ReadSwitchBlock(in, &isSwitch, &teamToLeave, &unknownLeave))
        return;
    // If the team to leave is unknown, the wish is kept as a plain request, so it cannot turn into
    // a switch away from all teams.
    if (isSwitch && !unknownLeave) member->AddToRequestedTeams(team, teamToLeave);
    else member->AddToRequestedTeams(team);
}

void TM_World::OnLeaveTeam(BitStream &in, KelvorGUID sender, const Packet *packet) {
    TM_TeamMember *member = nullptr;
    TM_Team *team = nullptr;
    unsigned char subcategory = 0;
    if (!ReadMember(in, &member) || !ReadTeam(in, &team) || !in.Read(subcategory)) return;
    // A repeated leave stops here, without a notice, a relay or new balancing.
    if (!member->IsOnTeam(team)) return;
    member->StoreLastTeams();
    member->RemoveFromSpecificTeamInternal(team);
    // The subcategory describes being on no team, so it is taken only when the last team is gone.
    // A member leaving A while still on B keeps its noTeamId and join type.
    if (member->teams.Size() == 0) {
        member->noTeamId = subcategory;
        member->joinTeamType = JTT_NO_TEAM;
    }
    PushTeamAssigned(member);
    if (!IsHost()) return;
    FillRequestedSlots();
    EnforceTeamBalance(subcategory);
    if (teamManager->topology == TM_TOPOLOGY_HOST_RELAY) Relay(packet, sender);
}

// The host passes settings on to every participant, the one that asked
// included (it applied the setting already; the copy changes nothing there).
void TM_World::OnSetMemberLimit(BitStream &in, KelvorGUID, const Packet *packet) {
    TM_Team *team = nullptr;
    unsigned short limit = 0;
    unsigned char subcategory = 0;
    if (!ReadTeam(in, &team) || !in.Read(limit) || !in.Read(subcategory)) return;
    team->memberLimitSetting = limit;
    if (!IsHost()) return;
    // Relayed before slots are filled or members removed, so participants know the new limit when
    // the resulting assignments reach them.
    Relay(packet, UNASSIGNED_KELVOR_GUID);
    // A raised limit may let waiting members in, a lowered one may leave too many; both steps run
    // without asking which way the limit moved.
    FillRequestedSlots();
    KickExcessMembers(subcategory);
}

void TM_World::OnSetJoinPermissions(BitStream &in, const Packet *packet) {
    TM_Team *team = nullptr;
    unsigned char permissions = 0;
    if (!ReadTeam(in, &team) || !in.Read(permissions)) return;
    team->joinPermissions = permissions;
    if (!IsHost()) return;
    Relay(packet, UNASSIGNED_KELVOR_GUID);
    // Wider permissions may admit members who are waiting. Narrower ones remove nobody here, since
    // they govern joining.
    FillRequestedSlots();
}

void TM_World::OnSetBalanceTeams(BitStream &in, const Packet *packet) {
    bool balance = false;
    unsigned char subcategory = 0;
    if (!in.Read(balance) || !in.Read(subcategory)) return;
    balanceTeams = balance;
    if (!IsHost()) return;
    Relay(packet, UNASSIGNED_KELVOR_GUID);
    // Turning balancing on may move members, and turning it off may open places to requests it had
    // kept waiting, so each direction has its own follow-up.
    if (balanceTeams) EnforceTeamBalance(subcategory);
    else FillRequestedSlots();
}

// The counterpart of what AddParticipant sends. The flag is only stored: the receiver is not the
// host, so it neither relays nor balances.
void TM_World::OnSetBalanceTeamsInitial(BitStream &in) {
    bool balance = false;
    if (in.Read(balance)) balanceTeams = balance;
}

} // namespace Kelvor
