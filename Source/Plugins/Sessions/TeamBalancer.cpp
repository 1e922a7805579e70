/*
 * Handles both ends of team assignment. Owner calls update localMembers and send a request to
 * hostGuid; OnReceive on the host passes it to a handler that decides from hostMembers and the
 * team sizes, and the assignment sent back updates the owner's localMembers. On the host,
 * hostMembers, hostIndex and teamSizes describe the same records and have to change together,
 * which the record helpers near the end take care of. Teams exist once SetTeamSizeLimit has made
 * them, so limits have to be set before requests can be granted. Unlocking, evening and lost
 * connections reuse the same helpers to move members later.
 */
#include "TeamBalancer.h"

#include "BitStream.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "Rand.h"

#include <vector>

namespace Kelvor {

namespace {

// ID_TEAM_BALANCER_TEAM_ASSIGNED: identifier, team, 64-bit member.
const unsigned int ASSIGNED_BYTES = 10;

} // namespace

TeamBalancer *TeamBalancer::GetInstance() { return KelNew<TeamBalancer>(_FILE_AND_LINE_); }

void TeamBalancer::DestroyInstance(TeamBalancer *instance) { KelDelete(instance, _FILE_AND_LINE_); }

TeamBalancer::TeamBalancer()
    : defaultAssigmentAlgorithm(ASSIGN_SMALLEST_TEAM), forceEvenTeams(false), lockTeams(false) {}

TeamBalancer::~TeamBalancer() = default;

KelvorGUID TeamBalancer::MyGuid() const { return GetMyGUIDUnified(); }

bool TeamBalancer::IsHost() const { return hostGuid == MyGuid(); }

// The constructor does not set hostGuid, and SendToHost, IsHost and the sender checks in OnReceive
// all depend on it, so it gets its first value here.
void TeamBalancer::OnAttach() { hostGuid = MyGuid(); }

// ---------------------------------------------------------------- settings

void TeamBalancer::SetTeamSizeLimit(unsigned char team, unsigned short limit) {
    // Refusing 255 also keeps the number of teams at 255 or below, so team numbers in the loops
    // fit an unsigned char. For team 2 on an empty list the loop pushes three zeros, for teams 0,
    // 1 and 2.
    if (team == TEAM_ID_NONE) return;
    while (teamSizeLimits.Size() <= team) teamSizeLimits.Push(0, _FILE_AND_LINE_);
    // A limit below the present size moves nobody; it only blocks additions, because the tests ask
    // whether size >= limit. teamSizes is then grown to the same length, since both lists are
    // indexed by team.
    teamSizeLimits[team] = limit;
    while (teamSizes.Size() < teamSizeLimits.Size()) teamSizes.Push(0, _FILE_AND_LINE_);
}

void TeamBalancer::SetDefaultAssignmentAlgorithm(DefaultAssigmentAlgorithm algorithm) {
    defaultAssigmentAlgorithm = algorithm;
}

void TeamBalancer::SetForceEvenTeams(bool force) {
    forceEvenTeams = force;
    // While locked only the flag is kept, and SetLockTeams evens the teams on unlocking. Without
    // host records the share is 0 and EvenTeams moves nobody.
    if (forceEvenTeams && !lockTeams) EvenTeams();
}

// Unlocking first swaps every pair that asked for each other's team (each
// record with the first later record that fits), then serves what is left.
// Records are bucketed by (team, request) so that each finds its partner
// without a scan of all the others.
void TeamBalancer::SetLockTeams(bool lock) {
    if (lock == lockTeams) return;
    lockTeams = lock;
    if (lockTeams) return;

    // Each bucket holds indexes into hostMembers in ascending order. They stay valid throughout
    // the pairing because swaps change records in place and never reorder the list.
    std::unordered_map<unsigned int, std::vector<unsigned int, KelAllocator<unsigned int>>, std::hash<unsigned int>,
                       std::equal_to<unsigned int>,
                       KelAllocator<std::pair<const unsigned int, std::vector<unsigned int, KelAllocator<unsigned int>>>>>
        byTeamAndRequest;
    // One position per bucket, which only moves forward. An entry once skipped can never fit
    // again, as i only grows and a swapped record has lost its request, so each bucket is walked
    // once in total.
    std::unordered_map<unsigned int, size_t, std::hash<unsigned int>, std::equal_to<unsigned int>,
                       KelAllocator<std::pair<const unsigned int, size_t>>>
        cursors;
    // Both parts fit a byte, so no two pairs share a key. Team 2 asking for 1 gives 513; its
    // partner, team 1 asking for 2, gives 258.
    const auto key = [](unsigned char team, unsigned char request) { return team * 256u + request; };
    for (unsigned int i = 0; i < hostMembers.Size(); ++i)
        if (hostMembers[i].requestedTeam != TEAM_ID_NONE)
            byTeamAndRequest[key(hostMembers[i].currentTeam, hostMembers[i].requestedTeam)].push_back(i);
    for (unsigned int i = 0; i < hostMembers.Size(); ++i) {
        const TeamMember &record = hostMembers[i];
        // Also skips a record that was already swapped as the partner of an earlier one, since the
        // swap cleared its request.
        if (record.requestedTeam == TEAM_ID_NONE) continue;
        const unsigned int partnerKey = key(record.requestedTeam, record.currentTeam);
        const auto bucket = byTeamAndRequest.find(partnerKey);
        if (bucket == byTeamAndRequest.end()) continue;
        size_t &cursor = cursors[partnerKey];
        // Partners come later in the list; those swapped already have no request.
        while (cursor < bucket->second.size() &&
               (bucket->second[cursor] <= i || hostMembers[bucket->second[cursor]].requestedTeam == TEAM_ID_NONE))
            ++cursor;
        if (cursor == bucket->second.size()) continue;
        const unsigned int partner = bucket->second[cursor++];
        // A swap leaves both team sizes as they were, so no limit has to be checked and it works
        // even between two full teams.
        SwapTeamMembersByRequest(i, partner);
        NotifyTeamAssigment(i);
        NotifyTeamAssigment(partner);
    }

    // With even teams forced, single requests are not served one by one; EvenTeams only uses them
    // as a preference, and those left over stay recorded.
    if (forceEvenTeams) {
        EvenTeams();
        return;
    }
    for (unsigned int i = 0; i < hostMembers.Size(); ++i) {
        const unsigned char wanted = hostMembers[i].requestedTeam;
        // Sizes are read afresh for each record, so a place left by an earlier move can go to a
        // later record in the same pass. A request for a full team keeps waiting.
        if (wanted == TEAM_ID_NONE || !ValidTeam(wanted) || teamSizes[wanted] >= teamSizeLimits[wanted]) continue;
        SwitchMemberTeam(i, wanted);
        NotifyTeamAssigment(i);
    }
}

// ---------------------------------------------------------------- the owner's side

int TeamBalancer::LocalIndex(NetworkID memberId) const {
    for (unsigned int i = 0; i < localMembers.Size(); ++i)
        if (localMembers[i].memberId == memberId) return static_cast<int>(i);
    // Callers must test the sign before casting the result to an unsigned index.
    return -1;
}

void TeamBalancer::RequestSpecificTeam(NetworkID memberId, unsigned char team) {
    const int index = LocalIndex(memberId);
    if (index >= 0) {
        MyTeamMembers &member = localMembers[static_cast<unsigned int>(index)];
        // Dropped only when request and team both match. A member on team 1 with nothing pending
        // that asks for team 1 still sends, and the host then clears any other request it had
        // waiting.
        if (member.requestedTeam == team && member.currentTeam == team) return;
        member.requestedTeam = team;
    } else {
        MyTeamMembers member = {memberId, TEAM_ID_NONE, team};
        // The member must be listed before the request goes out, because OnReceive drops an
        // assignment for a member it does not find. If the push fails, nothing is sent.
        if (!localMembers.Push(member, _FILE_AND_LINE_)) return;
    }
    SendToHost(TB_REQUEST_SPECIFIC_TEAM, memberId, team, true);
}

void TeamBalancer::CancelRequestSpecificTeam(NetworkID memberId) {
    const int index = LocalIndex(memberId);
    if (index < 0) return;
    // The host does not reply to a cancel. An assignment already on its way still takes effect,
    // since OnReceive sets currentTeam whatever is requested.
    localMembers[static_cast<unsigned int>(index)].requestedTeam = TEAM_ID_NONE;
    SendToHost(TB_CANCEL_TEAM_REQUEST, memberId, 0, false);
}

void TeamBalancer::RequestAnyTeam(NetworkID memberId) {
    const int index = LocalIndex(memberId);
    if (index >= 0) {
        MyTeamMembers &member = localMembers[static_cast<unsigned int>(index)];
        if (member.currentTeam != TEAM_ID_NONE) return;
        member.requestedTeam = TEAM_ID_NONE;
    } else {
        MyTeamMembers member = {memberId, TEAM_ID_NONE, TEAM_ID_NONE};
        if (!localMembers.Push(member, _FILE_AND_LINE_)) return;
    }
    SendToHost(TB_REQUEST_ANY_TEAM, memberId, 0, false);
}

unsigned char TeamBalancer::GetMyTeam(NetworkID memberId) const {
    const int index = LocalIndex(memberId);
    // Reads the local copy, which changes when the host's assignment arrives and not when a
    // request is made.
    return index < 0 ? TEAM_ID_NONE : localMembers[static_cast<unsigned int>(index)].currentTeam;
}

// The host's record of this member is the one this system owns: another
// system may use the same identifier for a member of its own.
void TeamBalancer::DeleteMember(NetworkID memberId) {
    const int index = LocalIndex(memberId);
    if (index >= 0) localMembers.RemoveAtIndex(static_cast<unsigned int>(index));
    const int record = RecordIndexOf(memberId, MyGuid());
    if (record >= 0) RemoveTeamMember(static_cast<unsigned int>(record));
}

// The operation byte tells the receiver whether a team follows, so withTeam must match what
// OnReceive reads for it. Reliable ordered delivery keeps a request and a later cancel in the
// order they were made.
void TeamBalancer::SendToHost(TeamBalancerOperation operation, NetworkID memberId, unsigned char team,
                              bool withTeam) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TEAM_BALANCER_INTERNAL));
    message.Write(static_cast<unsigned char>(operation));
    message.Write(memberId);
    if (withTeam) message.Write(team);
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(hostGuid), false);
}

// Every member this system owns, at most MAX_REPORT_ENTRIES to a report.
void TeamBalancer::SendStatusReports() {
    // 600 members go out as reports of 255, 255 and 90; with no members nothing is sent. The cap
    // of 255 lets the count fit its single byte.
    for (unsigned int first = 0; first < localMembers.Size(); first += MAX_REPORT_ENTRIES) {
        const unsigned int count =
            localMembers.Size() - first < MAX_REPORT_ENTRIES ? localMembers.Size() - first : MAX_REPORT_ENTRIES;
        BitStream message;
        message.Write(static_cast<MessageID>(ID_TEAM_BALANCER_INTERNAL));
        message.Write(static_cast<unsigned char>(TB_STATUS_UPDATE_TO_NEW_HOST));
        message.Write(static_cast<unsigned char>(count));
        for (unsigned int i = first; i < first + count; ++i) {
            message.Write(localMembers[i].memberId);
            message.Write(localMembers[i].currentTeam);
            message.Write(localMembers[i].requestedTeam);
        }
        SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(hostGuid), false);
    }
}

// The field order must match the reads in OnReceive. With the member the message takes 1 + 1 + 8 =
// 10 bytes, which is ASSIGNED_BYTES.
void TeamBalancer::SendTeamMessage(MessageID id, unsigned char team, NetworkID memberId, bool withMember,
                                   KelvorGUID to) {
    BitStream message;
    message.Write(id);
    message.Write(team);
    if (withMember) message.Write(memberId);
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(to), false);
}

// ---------------------------------------------------------------- receiving

ReceiveVerdict TeamBalancer::OnReceive(Packet *packet) {
    if (packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_FCM2_NEW_HOST: {
        // Only the mesh of this system names the host.
        if (!packet->generatedLocally) return VERDICT_PASS_ON;
        // A system that stops or starts being host drops the records it
        // held: the reports that follow rebuild them at the new host, and
        // old ones would count members twice or members long gone.
        if (packet->guid != hostGuid) ClearHostRecords();
        // Set after the comparison that needs the old host and before the reports, which are
        // addressed to hostGuid. If the same host is announced again its records stay, and the
        // repeated reports add nobody twice.
        hostGuid = packet->guid;
        SendStatusReports();
        return VERDICT_PASS_ON;
    }
    case ID_TEAM_BALANCER_TEAM_ASSIGNED: {
        // Consuming the packet keeps an assignment from anyone but the current host, or one cut
        // short, from reaching the application.
        if (packet->guid != hostGuid || packet->length < ASSIGNED_BYTES) return VERDICT_CONSUME;
        BitStream message(packet->data, packet->length, false);
        message.IgnoreBytes(1);
        unsigned char team = TEAM_ID_NONE;
        NetworkID memberId = 0;
        message.Read(team);
        message.Read(memberId);
        const int index = LocalIndex(memberId);
        // The member may have been deleted while the answer was on its way.
        if (index < 0) return VERDICT_CONSUME;
        MyTeamMembers &member = localMembers[static_cast<unsigned int>(index)];
        // Only the request that was answered is cleared. If team 2 was asked for but full and the
        // host assigns team 1, the request for 2 stays pending.
        if (member.requestedTeam == team) member.requestedTeam = TEAM_ID_NONE;
        member.currentTeam = team;
        return VERDICT_PASS_ON;
    }
    case ID_TEAM_BALANCER_REQUESTED_TEAM_FULL:
    case ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED:
        // Nothing changes locally: the request stays pending at both ends, and the application is
        // told only when the sender is the host.
        return packet->guid == hostGuid ? VERDICT_PASS_ON : VERDICT_CONSUME;
    case ID_TEAM_BALANCER_INTERNAL: break;
    default: return VERDICT_PASS_ON;
    }

    // The length test must come before data[1] is read below. Requests that reach a system which
    // is not the host are dropped.
    if (packet->length < 2 || !IsHost()) return VERDICT_CONSUME;
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(2);
    // The owner is the sender of the packet, not a field of the message, so a system can only
    // change records of its own members.
    const KelvorGUID owner = packet->guid;
    NetworkID memberId = 0;
    unsigned char team = TEAM_ID_NONE;
    switch (packet->data[1]) {
    case TB_STATUS_UPDATE_TO_NEW_HOST: OnStatusUpdateToNewHost(message, owner); break;
    case TB_CANCEL_TEAM_REQUEST:
        if (message.Read(memberId)) OnCancelTeamRequest(memberId, owner);
        break;
    case TB_REQUEST_ANY_TEAM:
        if (message.Read(memberId)) OnRequestAnyTeam(memberId, owner);
        break;
    case TB_REQUEST_SPECIFIC_TEAM:
        if (message.Read(memberId) && message.Read(team)) OnRequestSpecificTeam(memberId, team, owner);
        break;
    default: break;
    }
    return VERDICT_CONSUME;
}

// ---------------------------------------------------------------- the host's decisions

void TeamBalancer::OnRequestAnyTeam(NetworkID memberId, KelvorGUID owner) {
    if (RecordIndexOf(memberId, owner) >= 0) return;
    const unsigned char team = GetNextDefaultTeam();
    if (team == TEAM_ID_NONE) return;
    const TeamMember record = {owner, memberId, team, TEAM_ID_NONE};
    // AddTeamMember appends, so the new record is the last one.
    if (AddTeamMember(record)) NotifyTeamAssigment(hostMembers.Size() - 1);
}

void TeamBalancer::OnRequestSpecificTeam(NetworkID memberId, unsigned char requested, KelvorGUID owner) {
    const int found = RecordIndexOf(memberId, owner);
    if (requested == TEAM_ID_NONE) {
        // The answer goes out even when the host has no record, so the owner's copy ends up
        // without a team either way.
        SendTeamMessage(ID_TEAM_BALANCER_TEAM_ASSIGNED, TEAM_ID_NONE, memberId, true, owner);
        if (found >= 0) RemoveTeamMember(static_cast<unsigned int>(found));
        return;
    }
    // Also guards the size and limit lookups below, which index by team without a check.
    if (!ValidTeam(requested)) return;

    if (found < 0) {
        TeamMember record = {owner, memberId, requested, TEAM_ID_NONE};
        // The new member is not in hostMembers yet, so the full size is the count without it. If
        // the wanted team cannot take it, it joins a default team and its request waits in the
        // record.
        if (TeamWouldBeOverpopulatedOnAddition(requested, hostMembers.Size())) {
            record.currentTeam = GetNextDefaultTeam();
            record.requestedTeam = requested;
        }
        if (record.currentTeam == TEAM_ID_NONE) return;
        if (AddTeamMember(record)) NotifyTeamAssigment(hostMembers.Size() - 1);
        return;
    }

    const unsigned int index = static_cast<unsigned int>(found);
    const unsigned char current = hostMembers[index].currentTeam;
    if (requested == current) {
        // Already there: the request is answered as it stands.
        hostMembers[index].requestedTeam = TEAM_ID_NONE;
        NotifyTeamAssigment(index);
        return;
    }
    // Stored before the outcome is known, so a refusal for a lock or a full team leaves the
    // request waiting for an unlock, an evening or a freed place.
    hostMembers[index].requestedTeam = requested;
    if (lockTeams) {
        SendTeamMessage(ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED, requested, 0, false, owner);
        return;
    }
    if (TeamsWouldBeEvenOnSwitch(requested, current)) {
        SwitchMemberTeam(index, requested);
        NotifyTeamAssigment(index);
        return;
    }
    // An exchange works even when the wanted team is full. The record itself cannot match, as its
    // current team differs from the requested one.
    for (unsigned int j = 0; j < hostMembers.Size(); ++j) {
        if (hostMembers[j].currentTeam != requested || hostMembers[j].requestedTeam != current) continue;
        SwapTeamMembersByRequest(index, j);
        NotifyTeamAssigment(index);
        NotifyTeamAssigment(j);
        return;
    }
    SendTeamMessage(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL, requested, memberId, true, owner);
}

void TeamBalancer::OnCancelTeamRequest(NetworkID memberId, KelvorGUID owner) {
    const int found = RecordIndexOf(memberId, owner);
    if (found >= 0) hostMembers[static_cast<unsigned int>(found)].requestedTeam = TEAM_ID_NONE;
}

// A report stops at its first entry that names no team at all or a team
// that does not exist; the entries before it stand.
void TeamBalancer::OnStatusUpdateToNewHost(BitStream &message, KelvorGUID owner) {
    unsigned char count = 0;
    if (!message.Read(count)) return;
    for (unsigned int k = 0; k < count; ++k) {
        NetworkID memberId = 0;
        unsigned char current = TEAM_ID_NONE, requested = TEAM_ID_NONE;
        if (!message.Read(memberId) || !message.Read(current) || !message.Read(requested)) return;
        if ((current != TEAM_ID_NONE && !ValidTeam(current)) || (requested != TEAM_ID_NONE && !ValidTeam(requested)))
            return;
        if (current == TEAM_ID_NONE && requested == TEAM_ID_NONE) return;
        // An entry already on record is left as it is, so a repeated report neither counts a
        // member twice nor overwrites a newer decision.
        if (RecordIndexOf(memberId, owner) >= 0) continue;
        // A reported current team is taken without checking its limit, so a change of host does
        // not by itself move members that were already placed. Only a member still waiting for its
        // first team is placed by the rules for new ones.
        unsigned char team = current;
        if (team == TEAM_ID_NONE)
            team = TeamWouldBeOverpopulatedOnAddition(requested, hostMembers.Size()) ? GetNextDefaultTeam() : requested;
        if (team == TEAM_ID_NONE) return;
        const TeamMember record = {owner, memberId, team, requested};
        if (!AddTeamMember(record)) return;
        NotifyTeamAssigment(hostMembers.Size() - 1);
    }
}

unsigned char TeamBalancer::GetNextDefaultTeam() const {
    unsigned char best = TEAM_ID_NONE;
    for (unsigned int t = 0; t < TeamCount(); ++t) {
        if (teamSizes[t] >= teamSizeLimits[t]) continue;
        if (defaultAssigmentAlgorithm == ASSIGN_FIRST_NON_FULL_TEAM) return static_cast<unsigned char>(t);
        // The strict comparison keeps the lowest identifier on a tie: sizes 3, 2, 2 give team 1.
        // When every team is full, or none exists, best stays TEAM_ID_NONE.
        if (best == TEAM_ID_NONE || teamSizes[t] < teamSizes[best]) best = static_cast<unsigned char>(t);
    }
    return best;
}

bool TeamBalancer::TeamWouldBeOverpopulatedOnAddition(unsigned char team, unsigned int memberCount) const {
    if (teamSizes[team] >= teamSizeLimits[team]) return true;
    // memberCount leaves out the member that would join. With 10 others and 3 teams the bound is
    // 10 / 3 + 1 = 4, so a team of 3 accepts and a team of 4 does not. At least one team must
    // exist, or this divides by zero.
    return forceEvenTeams && teamSizes[team] >= memberCount / TeamCount() + 1;
}

// Counts are signed: with a single member, "one fewer" is -1, not a huge number.
bool TeamBalancer::TeamWouldBeUnderpopulatedOnLeave(unsigned char team, unsigned int memberCount) const {
    if (!forceEvenTeams) return false;
    const long long fewer = static_cast<long long>(memberCount) - 1;
    // With memberCount 5 and 2 teams this gives 4 / 2 = 2, so a team of 2 cannot spare a member
    // but a team of 3 can.
    return fewer / static_cast<long long>(TeamCount()) >= static_cast<long long>(teamSizes[team]);
}

bool TeamBalancer::TeamsWouldBeEvenOnSwitch(unsigned char to, unsigned char from) const {
    // The switching member is already on record, so it is taken out of the count. With sizes 3 and
    // 2, others is 4 and the bound is 3: moving from the larger team passes, moving to it does
    // not. The list must not be empty.
    const unsigned int others = hostMembers.Size() - 1;
    return !TeamWouldBeOverpopulatedOnAddition(to, others) && !TeamWouldBeUnderpopulatedOnLeave(from, others);
}

// ---------------------------------------------------------------- records

int TeamBalancer::RecordIndexOf(NetworkID memberId, KelvorGUID owner) const {
    const auto found = hostIndex.find(RecordKey{memberId, owner.value});
    return found == hostIndex.end() ? -1 : static_cast<int>(found->second);
}

bool TeamBalancer::AddTeamMember(const TeamMember &input) {
    // ValidTeam has to come before the size lookup. A team size of 65535 would wrap to 0 on the
    // increment below.
    if (hostMembers.Size() >= MAX_HOST_RECORDS || !ValidTeam(input.currentTeam) ||
        teamSizes[input.currentTeam] == 0xFFFF)
        return false;
    TeamMember record = input;
    // A request for the team the member is already on would otherwise look like one still waiting.
    if (record.requestedTeam == record.currentTeam) record.requestedTeam = TEAM_ID_NONE;
    // The index and the team size change only after the push succeeds, so a failure leaves all
    // three in step.
    if (!hostMembers.Push(record, _FILE_AND_LINE_)) return false;
    hostIndex[RecordKey{record.memberId, record.memberGuid.value}] = hostMembers.Size() - 1;
    ++teamSizes[record.currentTeam];
    return true;
}

// The last record takes the place of the one removed.
void TeamBalancer::RemoveTeamMember(unsigned int index) {
    // This refers to the slot itself, so the size and the index entry must be dealt with before
    // the last record overwrites it.
    const TeamMember &record = hostMembers[index];
    --teamSizes[record.currentTeam];
    hostIndex.erase(RecordKey{record.memberId, record.memberGuid.value});
    const unsigned int last = hostMembers.Size() - 1;
    // Removing 2 of 5 records moves record 4 into slot 2 and updates its index entry, so an index
    // a caller holds may now name another member. When the last record is removed, skipping this
    // keeps its erased key from being added again.
    if (index != last) {
        hostMembers[index] = hostMembers[last];
        hostIndex[RecordKey{hostMembers[index].memberId, hostMembers[index].memberGuid.value}] = index;
    }
    hostMembers.RemoveFromEnd(1);
}

// Checks neither limit nor lock; callers do that first. A request for some other team survives the
// move and keeps waiting.
void TeamBalancer::SwitchMemberTeam(unsigned int index, unsigned char team) {
    TeamMember &record = hostMembers[index];
    --teamSizes[record.currentTeam];
    ++teamSizes[team];
    record.currentTeam = team;
    if (record.requestedTeam == team) record.requestedTeam = TEAM_ID_NONE;
}

void TeamBalancer::SwapTeamMembersByRequest(unsigned int first, unsigned int second) {
    const unsigned char team = hostMembers[first].currentTeam;
    hostMembers[first].currentTeam = hostMembers[second].currentTeam;
    hostMembers[second].currentTeam = team;
    hostMembers[first].requestedTeam = TEAM_ID_NONE;
    hostMembers[second].requestedTeam = TEAM_ID_NONE;
}

// Reads the record as it stands, so it has to be called after the change it reports.
void TeamBalancer::NotifyTeamAssigment(unsigned int index) {
    const TeamMember &record = hostMembers[index];
    SendTeamMessage(ID_TEAM_BALANCER_TEAM_ASSIGNED, record.currentTeam, record.memberId, true, record.memberGuid);
}

void TeamBalancer::ClearHostRecords() {
    hostMembers.Clear(false, _FILE_AND_LINE_);
    hostIndex.clear();
    // The sizes are zeroed rather than cleared because the list must stay as long as
    // teamSizeLimits, which are settings and outlive a change of host.
    for (unsigned int t = 0; t < teamSizes.Size(); ++t) teamSizes[t] = 0;
}

// Fills teams below the even share from teams above it, preferring members
// that asked for the team short of members. A team above the share is one
// that still has at least the share after giving a member away.
void TeamBalancer::EvenTeams() {
    const unsigned int teams = TeamCount();
    if (teams == 0) return;
    // Rounds down: 7 members on 3 teams give a share of 2, and the extra member may be on any
    // team.
    const unsigned int share = hostMembers.Size() / teams;
    for (unsigned int t = 0; t < teams; ++t) {
        while (teamSizes[t] < share && teamSizes[t] < teamSizeLimits[t]) {
            unsigned int askers = 0, candidates = 0;
            for (unsigned int i = 0; i < hostMembers.Size(); ++i) {
                if (teamSizes[hostMembers[i].currentTeam] <= share) continue;
                ++candidates;
                if (hostMembers[i].requestedTeam == t) ++askers;
            }
            // Whether a record can be given away does not depend on t, so once there is none, no
            // later team could be filled either. It also keeps the modulo below from dividing by
            // zero.
            if (candidates == 0) return;
            const bool fromAskers = askers > 0;
            unsigned int pick = randomMT() % (fromAskers ? askers : candidates);
            for (unsigned int i = 0; i < hostMembers.Size(); ++i) {
                if (teamSizes[hostMembers[i].currentTeam] <= share) continue;
                if (fromAskers && hostMembers[i].requestedTeam != t) continue;
                // Counts down over the eligible records only: a pick of 2 passes two and takes the
                // third. The filters must match those of the counting pass, or the pick could run
                // past the end and move nobody.
                if (pick-- > 0) continue;
                SwitchMemberTeam(i, static_cast<unsigned char>(t));
                NotifyTeamAssigment(i);
                break;
            }
        }
    }
}

// A place freed on a team goes to a member that asked for it, whose own
// place goes to one that asked for that, and so on.
void TeamBalancer::MoveMemberThatWantsToJoinTeam(unsigned char team) {
    for (;;) {
        unsigned int askers = 0;
        for (unsigned int i = 0; i < hostMembers.Size(); ++i)
            if (hostMembers[i].requestedTeam == team && hostMembers[i].currentTeam != team) ++askers;
        // The loop ends because each move clears one request, so the number of waiting members
        // shrinks every round.
        if (askers == 0) return;
        unsigned int pick = randomMT() % askers;
        for (unsigned int i = 0; i < hostMembers.Size(); ++i) {
            // pick is tested last, so it counts down only for members that really wait for this
            // team.
            if (hostMembers[i].requestedTeam != team || hostMembers[i].currentTeam == team || pick-- > 0) continue;
            // Saved before SwitchMemberTeam overwrites it, as this is the place to fill in the
            // next round.
            const unsigned char left = hostMembers[i].currentTeam;
            SwitchMemberTeam(i, team);
            NotifyTeamAssigment(i);
            team = left;
            break;
        }
    }
}

void TeamBalancer::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    if (!IsHost()) return;
    for (unsigned int i = 0; i < hostMembers.Size();) {
        if (hostMembers[i].memberGuid != guid) {
            ++i;
            continue;
        }
        const unsigned char team = hostMembers[i].currentTeam;
        RemoveTeamMember(i); // the last record moved into i is looked at next
        // While locked, freed places stay open until SetLockTeams serves the waiting requests.
        if (lockTeams) continue;
        // Neither helper reorders hostMembers, so i stays valid. Without forced evening, a place
        // is offered only if the team was exactly full: with limit 4, the size is now 3. A team
        // that was above its limit still has no place to give.
        if (forceEvenTeams) EvenTeams();
        else if (teamSizeLimits[team] == teamSizes[team] + 1) MoveMemberThatWantsToJoinTeam(team);
    }
}

} // namespace Kelvor
