/*
 * Owns the worlds of one plugin instance and routes incoming packets to them. OnReceive picks by
 * message identifier: internal operations and assignments go to the world named in the packet,
 * cancellations and full or locked answers are checked here first, and the verdict says whether
 * the application also sees the packet. Worlds sit in both worldSlots, for lookup by identifier,
 * and worldList, for iteration, and the two must change together. Messages that a world cannot
 * judge yet are copied by Hold and run again by ReplayHeld, with heldBytes tracking the memory the
 * waiting copies use.
 */
#include "TeamManager.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

// Makes a new manager on each call; it is not a shared singleton. The caller gives it back through
// DestroyInstance, which matches the allocator used here.
TeamManager *TeamManager::GetInstance() { return KelNew<TeamManager>(_FILE_AND_LINE_); }

void TeamManager::DestroyInstance(TeamManager *manager) { KelDelete(manager, _FILE_AND_LINE_); }

TeamManager::TeamManager() : autoManageConnections(true), topology(TM_TOPOLOGY_MESH), heldBytes(0) {
    // The array has no initial contents of its own, and GetWorldWithId and AddWorld both take null
    // to mean a free slot.
    for (unsigned int i = 0; i < WORLD_SLOTS; ++i) worldSlots[i] = nullptr;
}

TeamManager::~TeamManager() { Clear(); }

// ---------------------------------------------------------------- worlds

TM_World *TeamManager::AddWorld(unsigned char worldId) {
    // WORLD_SLOTS is 255, so identifiers 0 to 254 index the array and 255 is refused. That leaves
    // 255 free to stand for "no world" in the encoders.
    if (worldId >= WORLD_SLOTS || worldSlots[worldId] != nullptr) return nullptr;
    TM_World *world = KelNew<TM_World>(_FILE_AND_LINE_);
    if (world == nullptr) return nullptr;
    world->teamManager = this;
    world->worldId = worldId;
    world->hostGuid = GetMyGUIDUnified();
    world->autoManageConnections = autoManageConnections;
    // The slot is filled only after the list has accepted the world, so a failed push leaves
    // nothing registered and the world can simply be deleted.
    if (!worldList.Push(world, _FILE_AND_LINE_)) {
        KelDelete(world, _FILE_AND_LINE_);
        return nullptr;
    }
    worldSlots[worldId] = world;
    return world;
}

void TeamManager::RemoveWorld(unsigned char worldId) {
    TM_World *world = GetWorldWithId(worldId);
    if (world == nullptr) return;
    const unsigned int index = worldList.GetIndexOf(world);
    if (index != DataStructures::MAX_UNSIGNED_LONG) {
        // The last world moves into the gap instead of shifting the rest: removing A from A, B, C
        // leaves C, B. Indexes passed to GetWorldAtIndex are therefore not stable across a
        // removal.
        worldList[index] = worldList[worldList.Size() - 1];
        worldList.RemoveFromEnd(1);
    }
    // Emptied before the world is torn down, so a lookup made during world->Clear() finds null and
    // not a world that is going away.
    worldSlots[worldId] = nullptr;
    world->Clear();
    KelDelete(world, _FILE_AND_LINE_);
}

TM_World *TeamManager::GetWorldWithId(unsigned char worldId) const {
    return worldId < WORLD_SLOTS ? worldSlots[worldId] : nullptr;
}

void TeamManager::SetAutoManageConnections(bool autoManage) {
    // Kept here as well as passed to the existing worlds, because AddWorld copies it into worlds
    // made later.
    autoManageConnections = autoManage;
    for (unsigned int i = 0; i < worldList.Size(); ++i) worldList[i]->SetAutoManageConnections(autoManage);
}

// Leaves the manager empty but usable: worlds can be added again afterwards. The destructor relies
// on it to release both the worlds and the held message buffers.
void TeamManager::Clear() {
    for (unsigned int i = 0; i < worldList.Size(); ++i) {
        TM_World *world = worldList[i];
        // The identifier is read from the world, so the slot has to be emptied before the world is
        // deleted.
        worldSlots[world->worldId] = nullptr;
        world->Clear();
        KelDelete(world, _FILE_AND_LINE_);
    }
    worldList.Clear(false, _FILE_AND_LINE_);
    while (heldMessages.Size() > 0) FreeHeld(heldMessages.Size() - 1);
}

// Worlds made before the plugin was attached took the unassigned GUID for
// this system's own.
void TeamManager::OnAttach() {
    for (unsigned int i = 0; i < worldList.Size(); ++i)
        if (worldList[i]->hostGuid == UNASSIGNED_KELVOR_GUID) worldList[i]->hostGuid = GetMyGUIDUnified();
}

// ---------------------------------------------------------------- encoders

void TeamManager::EncodeTeamAssigned(BitStream *out, TM_TeamMember *member) {
    out->Write(static_cast<unsigned char>(member->world != nullptr ? member->world->worldId : WORLD_SLOTS));
    out->Write(member->networkId);
    // The count travels in 16 bits, so it is capped at 65535, and the loop below runs to the
    // capped count. Writing more identifiers than announced would make a reader take the surplus
    // for the fields that follow.
    const unsigned int count = member->teams.Size() < 0xFFFF ? member->teams.Size() : 0xFFFF;
    out->Write(static_cast<unsigned short>(count));
    for (unsigned int i = 0; i < count; ++i) out->Write(member->teams[i]->networkId);
    out->Write(member->noTeamId);
    out->Write(static_cast<uint32_t>(member->joinTeamType));
}

void TeamManager::EncodeTeamFull(BitStream *out, TM_TeamMember *member, TM_Team *team) {
    out->Write(static_cast<MessageID>(ID_TEAM_BALANCER_REQUESTED_TEAM_FULL));
    EncodeTeamFullOrLocked(out, member, team);
}

void TeamManager::EncodeTeamLocked(BitStream *out, TM_TeamMember *member, TM_Team *team) {
    out->Write(static_cast<MessageID>(ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED));
    EncodeTeamFullOrLocked(out, member, team);
}

// The field order is a contract with DecomposeFullOrLocked, and OnReceive's handlers also count on
// the world being byte 1 with the member identifier right after it. Change the writer and the
// readers together.
void TeamManager::EncodeTeamFullOrLocked(BitStream *out, TM_TeamMember *member, TM_Team *team) {
    out->Write(static_cast<unsigned char>(member->world != nullptr ? member->world->worldId : WORLD_SLOTS));
    out->Write(member->networkId);
    out->Write(team != nullptr ? team->networkId : UNASSIGNED_NETWORK_ID);
    out->Write(static_cast<unsigned short>(team != nullptr ? team->teamMembers.Size() : 0));
    // Sends the limit in force, not the setting: with a setting of 10 and a balanced limit of 4,
    // the requester is told 4.
    out->Write(static_cast<unsigned short>(team != nullptr ? team->GetMemberLimit() : 0));
    out->Write(team != nullptr && team->balancingApplies);
    out->Write(static_cast<unsigned char>(team != nullptr ? team->joinPermissions : 0));
}

// ---------------------------------------------------------------- decoders

void TeamManager::DecomposeFullOrLocked(Packet *packet, TM_World **world, TM_TeamMember **teamMember, TM_Team **team,
                                        unsigned short &currentMembers, unsigned short &memberLimitIncludingBalancing,
                                        bool &balancingIsActive, unsigned char &joinPermissions) {
    *world = nullptr;
    *teamMember = nullptr;
    *team = nullptr;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    unsigned char worldId = WORLD_SLOTS;
    NetworkID memberId = 0, teamId = 0;
    in.Read(worldId);
    in.Read(memberId);
    in.Read(teamId);
    in.Read(currentMembers);
    in.Read(memberLimitIncludingBalancing);
    in.Read(balancingIsActive);
    in.Read(joinPermissions);
    *world = GetWorldWithId(worldId);
    // Members and teams are looked up inside their world, so without one both stay null. The
    // counts and flags were read before this point and do not depend on the lookup.
    if (*world == nullptr) return;
    *teamMember = (*world)->GetTeamMemberByNetworkID(memberId);
    *team = (*world)->GetTeamByNetworkID(teamId);
}

void TeamManager::DecomposeTeamFull(Packet *packet, TM_World **world, TM_TeamMember **teamMember, TM_Team **team,
                                    unsigned short &currentMembers, unsigned short &memberLimitIncludingBalancing,
                                    bool &balancingIsActive, unsigned char &joinPermissions) {
    DecomposeFullOrLocked(packet, world, teamMember, team, currentMembers, memberLimitIncludingBalancing,
                          balancingIsActive, joinPermissions);
}

void TeamManager::DecomposeTeamLocked(Packet *packet, TM_World **world, TM_TeamMember **teamMember, TM_Team **team,
                                      unsigned short &currentMembers, unsigned short &memberLimitIncludingBalancing,
                                      bool &balancingIsActive, unsigned char &joinPermissions) {
    DecomposeFullOrLocked(packet, world, teamMember, team, currentMembers, memberLimitIncludingBalancing,
                          balancingIsActive, joinPermissions);
}

void TeamManager::DecodeTeamAssigned(Packet *packet, TM_World **world, TM_TeamMember **teamMember) {
    *world = nullptr;
    *teamMember = nullptr;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    unsigned char worldId = WORLD_SLOTS;
    NetworkID memberId = 0;
    // The teams in the body are not returned; the application reads them from the member, which
    // OnReceive has updated before passing the message on.
    if (!in.Read(worldId) || !in.Read(memberId)) return;
    *world = GetWorldWithId(worldId);
    if (*world != nullptr) *teamMember = (*world)->GetTeamMemberByNetworkID(memberId);
}

void TeamManager::DecodeTeamCancelled(Packet *packet, TM_World **world, TM_TeamMember **teamMember,
                                      TM_Team **teamCancelled) {
    *world = nullptr;
    *teamMember = nullptr;
    *teamCancelled = nullptr;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    unsigned char worldId = WORLD_SLOTS;
    NetworkID memberId = 0, teamId = 0;
    bool hasTeam = false;
    if (!in.Read(worldId) || !in.Read(memberId)) return;
    *world = GetWorldWithId(worldId);
    if (*world == nullptr) return;
    *teamMember = (*world)->GetTeamMemberByNetworkID(memberId);
    // A null teamCancelled has two meanings for the caller: the message named no team, or it named
    // one that is unknown here.
    if (in.Read(hasTeam) && hasTeam && in.Read(teamId)) *teamCancelled = (*world)->GetTeamByNetworkID(teamId);
}

// ---------------------------------------------------------------- receiving

ReceiveVerdict TeamManager::OnReceive(Packet *packet) {
    // An empty packet has no identifier byte to switch on.
    if (packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_FCM2_NEW_HOST:
        // Only this system's mesh names the host.
        if (packet->generatedLocally)
            for (unsigned int i = 0; i < worldList.Size(); ++i) worldList[i]->SetHost(packet->guid);
        return VERDICT_PASS_ON;
    case ID_TEAM_BALANCER_INTERNAL: {
        // Bytes 1 and 2 hold the operation and the world, hence the minimum of 3. The upper bound
        // assumes TMO_SET_BALANCE_TEAMS_INITIAL is the highest operation; one added after it is
        // discarded here until this check is changed.
        if (packet->length < 3 || packet->data[1] > TMO_SET_BALANCE_TEAMS_INITIAL) return VERDICT_CONSUME;
        TM_World *world = GetWorldWithId(packet->data[2]);
        if (world != nullptr) world->HandleInternal(packet, false);
        // Internal operations are consumed whether or not the world exists, so the application
        // never receives them from here.
        return VERDICT_CONSUME;
    }
    case ID_TEAM_BALANCER_TEAM_ASSIGNED: {
        // A notice this system made tells of a change made already: applied
        // again it could undo a later one.
        if (packet->generatedLocally) return VERDICT_PASS_ON;
        TM_World *world = packet->length >= 2 ? GetWorldWithId(packet->data[1]) : nullptr;
        // The application hears of an assignment only when the world reports true, so a message
        // that was refused does not look like a change.
        return world != nullptr && world->HandleTeamAssigned(packet, false) ? VERDICT_PASS_ON : VERDICT_CONSUME;
    }
    case ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED: return OnTeamCancelled(packet);
    case ID_TEAM_BALANCER_REQUESTED_TEAM_FULL:
    case ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED: return OnFullOrLocked(packet);
    default: return VERDICT_PASS_ON;
    }
}

// A cancellation needs no decision: any participant may send one.
ReceiveVerdict TeamManager::OnTeamCancelled(Packet *packet) {
    if (packet->generatedLocally) return VERDICT_PASS_ON;
    TM_World *world = packet->length >= 2 ? GetWorldWithId(packet->data[1]) : nullptr;
    // Only the sender is checked, not whether it is the host or has any tie to the member.
    if (world == nullptr || !world->FromKnownSystem(packet->guid)) return VERDICT_CONSUME;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    TM_TeamMember *member = nullptr;
    bool hasTeam = false;
    if (!world->ReadMember(in, &member) || !in.Read(hasTeam)) return VERDICT_CONSUME;
    TM_Team *team = nullptr;
    // A named team that cannot be resolved ends the handling here. Going on with a null team would
    // make it look like a cancellation that names no team.
    if (hasTeam && !world->ReadTeam(in, &team)) return VERDICT_CONSUME;
    member->RemoveFromRequestedTeams(team);
    // With TM_TOPOLOGY_HOST_RELAY the members are connected to the host only, so the host must
    // spread the cancellation. The sender is left out because it already knows.
    if (world->IsHost() && topology == TM_TOPOLOGY_HOST_RELAY) world->Relay(packet, packet->guid);
    return VERDICT_PASS_ON;
}

// The host's answer that a request waits; it also answers a request of ours.
ReceiveVerdict TeamManager::OnFullOrLocked(Packet *packet) {
    if (packet->generatedLocally) return VERDICT_PASS_ON;
    TM_World *world = packet->length >= 2 ? GetWorldWithId(packet->data[1]) : nullptr;
    // An answer counts only from the host this world currently follows. A system that is itself
    // host decides requests and expects no such answer.
    if (world == nullptr || packet->guid != world->hostGuid || world->IsHost()) return VERDICT_CONSUME;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    NetworkID memberId = 0;
    // The request has been answered, so it must no longer be among those sent again to a new host.
    if (in.Read(memberId)) world->ForgetOldestRequest(memberId);
    return VERDICT_PASS_ON;
}

void TeamManager::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                                     PI2_LostConnectionReason lostConnectionReason) {
    for (unsigned int i = 0; i < worldList.Size(); ++i)
        worldList[i]->OnClosedConnection(systemAddress, guid, lostConnectionReason);
    // Messages still waiting from the departed system are discarded, so the next host change does
    // not replay them.
    DropHeldFrom(guid);
}

void TeamManager::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) {
    for (unsigned int i = 0; i < worldList.Size(); ++i) worldList[i]->OnNewConnection(systemAddress, guid, isIncoming);
}

// ---------------------------------------------------------------- held across a host change

void TeamManager::Hold(const Packet *packet, unsigned char worldId) {
    // Compares with the room left, which cannot wrap because heldBytes never exceeds the maximum.
    // With 262000 of 262144 bytes in use, 144 remain and a 200-byte message is dropped without
    // notice.
    if (heldMessages.Size() >= MAX_HELD_MESSAGES || packet->length > MAX_HELD_BYTES - heldBytes) return;
    HeldMessage held;
    held.worldId = worldId;
    held.sender = packet->guid;
    held.senderAddress = packet->systemAddress;
    held.length = packet->length;
    // The copy is needed because the message outlives the handling of this packet. The entry owns
    // the buffer until FreeHeld or ReplayHeld releases it.
    held.data = static_cast<unsigned char *>(kelMalloc_Ex(packet->length, _FILE_AND_LINE_));
    if (held.data == nullptr) return;
    std::memcpy(held.data, packet->data, packet->length);
    if (!heldMessages.Push(held, _FILE_AND_LINE_)) {
        kelFree_Ex(held.data, _FILE_AND_LINE_);
        return;
    }
    // Counted only once the entry is stored, so the total matches the lengths in heldMessages.
    heldBytes += packet->length;
}

void TeamManager::FreeHeld(unsigned int index) {
    // The length and the buffer must be used before RemoveAtIndex, after which the index refers to
    // another entry or none.
    heldBytes -= heldMessages[index].length;
    kelFree_Ex(heldMessages[index].data, _FILE_AND_LINE_);
    heldMessages.RemoveAtIndex(index);
}

// First moves the world's messages to a local list, then runs them. Handlers may change
// heldMessages while they run, which would upset a loop over it. Arrival order is kept.
void TeamManager::ReplayHeld(TM_World *world) {
    DataStructures::List<HeldMessage> replay;
    for (unsigned int i = 0; i < heldMessages.Size();) {
        if (heldMessages[i].worldId != world->worldId) {
            ++i;
            continue;
        }
        replay.Push(heldMessages[i], _FILE_AND_LINE_);
        heldBytes -= heldMessages[i].length;
        // The index stays put because the next entry slides into this place. With worlds 1, 2, 1
        // held and world 1 replayed, the entries at 0 and then at 1 are taken and the one for
        // world 2 remains.
        heldMessages.RemoveAtIndex(i);
    }
    for (unsigned int i = 0; i < replay.Size(); ++i) {
        Packet packet;
        packet.systemAddress = replay[i].senderAddress;
        packet.guid = replay[i].sender;
        packet.length = replay[i].length;
        // Only the byte length was stored, so the bit count is rebuilt as whole bytes: 12 bytes
        // give 96 bits.
        packet.bitSize = replay[i].length * 8;
        packet.data = replay[i].data;
        packet.separateData = false;
        packet.generatedLocally = false;
        // The world is looked up again: what ran before may have removed it.
        if (GetWorldWithId(replay[i].worldId) == world) {
            if (packet.data[0] == ID_TEAM_BALANCER_INTERNAL) world->HandleInternal(&packet, true);
            else if (packet.data[0] == ID_TEAM_BALANCER_TEAM_ASSIGNED) world->HandleTeamAssigned(&packet, true);
        }
        // Runs even when the world is gone, since these buffers left heldMessages and no other
        // code would release them.
        kelFree_Ex(replay[i].data, _FILE_AND_LINE_);
    }
}

void TeamManager::DropHeldOfWorld(unsigned char worldId) {
    // Walks from the end so that a removal shifts only entries already visited. The test
    // decrements after comparing, which lets the unsigned index reach 0 and stop without wrapping
    // into the body; an empty list skips it.
    for (unsigned int i = heldMessages.Size(); i-- > 0;)
        if (heldMessages[i].worldId == worldId) FreeHeld(i);
}

// Matches on the sender alone, so it discards that system's messages for all worlds.
void TeamManager::DropHeldFrom(KelvorGUID sender) {
    for (unsigned int i = heldMessages.Size(); i-- > 0;)
        if (heldMessages[i].sender == sender) FreeHeld(i);
}

} // namespace Kelvor
