// The verified join. A participant P (normally the host) sends a joiner J
// the participants J must reach (start); J connects to those it is not yet
// connected to and, once none is pending, tells P whom it reached
// (capable); P answers with failed, a start for participants J did not
// list, or, after its application decided, accepted or rejected.
//
// Every message is read whole before anything changes: a count that the
// message cannot hold, or user data longer than what follows, makes it
// malformed, and a malformed message is consumed without effect.
#include "FullyConnectedMesh2.h"

#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

namespace {

// GUID, address and the user-data bit count of one member of a start message.
const BitSize_t START_MEMBER_BITS = (8 + 7 + 4) * 8;
// GUID, address and the state byte of one member of a capable message.
const BitSize_t CAPABLE_MEMBER_BITS = (8 + 7 + 1) * 8;
// Bounds the count of a GUID list by the bits that remain in the message, as the two member sizes
// above do for their lists.
const BitSize_t GUID_BITS = 8 * 8;

// All join messages share one priority, reliability and ordering channel 0, so what one system
// sends another about a join arrives in the order it was sent.
void SendToSystem(PluginInterface2 *plugin, const BitStream &message, KelvorGUID target) {
    plugin->SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(target), false);
}

// All the bits of from, appended as they stand.
void AppendBits(BitStream &to, const BitStream &from) {
    if (from.GetNumberOfBitsUsed() > 0) to.WriteBits(from.GetData(), from.GetNumberOfBitsUsed(), false);
}

// The division rejects a count that the rest of the message cannot hold before any entry is read:
// with 20 bytes left, 160 / 64 gives 2, so a count of 3 fails. A false return means the whole
// message is to be dropped.
bool ReadGuidList(BitStream &message, DataStructures::List<KelvorGUID> &guids) {
    guids.Clear(true, _FILE_AND_LINE_);
    uint16_t count = 0;
    if (!message.Read(count) || count > message.GetNumberOfUnreadBits() / GUID_BITS) return false;
    for (uint16_t i = 0; i < count; ++i) {
        KelvorGUID guid;
        if (!message.Read(guid)) return false;
        guids.Push(guid, _FILE_AND_LINE_);
    }
    return true;
}

// The 16-bit count has the width that ReadGuidList expects. It lets two lists stand one after the
// other and marks where the data after them begins.
void WriteGuidList(BitStream &message, const DataStructures::List<KelvorGUID> &guids) {
    message.Write(static_cast<uint16_t>(guids.Size()));
    for (unsigned int i = 0; i < guids.Size(); ++i) message.Write(guids[i]);
}

// A member named by GUID is found by GUID; one without a GUID by address.
bool SameMember(KelvorGUID listedGuid, const SystemAddress &listedAddress, KelvorGUID guid,
                const SystemAddress &address) {
    // The first GUID alone decides which key is compared, so the order of the arguments matters:
    // the listed member goes first. When it has a GUID the address is ignored, and a system known
    // here under another address still matches.
    if (listedGuid != UNASSIGNED_KELVOR_GUID) return listedGuid == guid;
    return listedAddress == address;
}

} // namespace

// ---------------------------------------------------------------- reading messages

bool FullyConnectedMesh2::ReadStartMembers(BitStream &message, DataStructures::List<ListedMember> &members) {
    // Only the fixed part of each member, 152 bits, enters the count check; user data comes on top
    // and is checked member by member. With 40 bytes left, 320 / 152 allows at most 2 members.
    members.Clear(true, _FILE_AND_LINE_);
    uint16_t count = 0;
    if (!message.Read(count) || count > message.GetNumberOfUnreadBits() / START_MEMBER_BITS) return false;
    for (uint16_t i = 0; i < count; ++i) {
        ListedMember member;
        uint32_t bits = 0;
        if (!message.Read(member.guid) || !message.Read(member.systemAddress) || !message.Read(bits)) return false;
        // The user data is the sender's length: it must be in the message.
        if (bits > message.GetNumberOfUnreadBits()) return false;
        // A start message carries no state. This is a placeholder; InitialMemberState sets the
        // real one when the member is taken into a join.
        member.state = JIP_PENDING;
        // Only the position of the user data is kept, so nothing is allocated until the whole
        // message has proved well formed. The offset is valid for this stream alone, and
        // OnVerifiedJoinStart goes back to it there.
        member.userDataOffset = message.GetReadOffset();
        member.userDataBits = bits;
        message.IgnoreBits(bits);
        // Mirrors the alignment SendVerifiedJoinStart writes after each member. User data of 13
        // bits is followed by 3 bits of padding; without this step the next GUID would be read 3
        // bits too early.
        message.AlignReadToByteBoundary();
        members.Push(member, _FILE_AND_LINE_);
    }
    return true;
}

// Members have a fixed size here, so the count check covers the list completely. On success the
// reader stands at the joiner's user data, which is left unread.
bool FullyConnectedMesh2::ReadCapableMembers(BitStream &message, DataStructures::List<ListedMember> &members) {
    members.Clear(true, _FILE_AND_LINE_);
    uint16_t count = 0;
    if (!message.Read(count) || count > message.GetNumberOfUnreadBits() / CAPABLE_MEMBER_BITS) return false;
    for (uint16_t i = 0; i < count; ++i) {
        ListedMember member;
        uint8_t state = 0;
        // A state byte above 3 names no JoinInProgressState, so it makes the message malformed
        // before the cast below can turn it into an enum value.
        if (!message.Read(member.guid) || !message.Read(member.systemAddress) || !message.Read(state) ||
            state > JIP_NOT_NEEDED)
            return false;
        member.state = static_cast<JoinInProgressState>(state);
        members.Push(member, _FILE_AND_LINE_);
    }
    return true;
}

// The order of the fields must stay the one RespondOnVerifiedJoinCapable writes. On success the
// reader is left at the additional data, which GetVerifiedJoinAcceptedAdditionalData relies on.
bool FullyConnectedMesh2::ReadAccepted(BitStream &message, KelvorGUID *joiner,
                                       DataStructures::List<KelvorGUID> &disconnectFrom,
                                       DataStructures::List<KelvorGUID> &reached) {
    return message.Read(*joiner) && ReadGuidList(message, disconnectFrom) && ReadGuidList(message, reached);
}

// The reader must stand at the message ID. The ID, the 16-bit count and 16 bytes per member are
// skipped: for 3 members, 1 + 2 + 48 = 51 bytes. A change to what ProcessVerifiedJoin writes per
// member must be made here too.
void FullyConnectedMesh2::SkipToVJCUserData(BitStream *bsIn) {
    bsIn->IgnoreBytes(1);
    uint16_t count = 0;
    if (!bsIn->Read(count)) return;
    bsIn->IgnoreBytes(static_cast<unsigned int>(count) * (KelvorGUID::size() + SystemAddress::size() + 1));
}

// ---------------------------------------------------------------- joins

int FullyConnectedMesh2::JoinIndex(KelvorGUID requester) const {
    // Joins are keyed by the system that asked for them. There is at most one per requester,
    // because OnVerifiedJoinStart looks here before it creates one.
    for (unsigned int i = 0; i < joinsInProgress.Size(); ++i)
        if (joinsInProgress[i]->requester == requester) return static_cast<int>(i);
    return -1;
}

// Frees the members' user data along with the join, so pointers handed out by
// GetVerifiedJoinRequiredProcessingList end here. Indexes obtained from JoinIndex before this call
// must not be used after it.
void FullyConnectedMesh2::DeleteJoin(unsigned int index) {
    VerifiedJoinInProgress *join = joinsInProgress[index];
    for (unsigned int i = 0; i < join->members.Size(); ++i)
        if (join->members[i].userData != nullptr) BitStream::DestroyInstance(join->members[i].userData);
    KelDelete(join, _FILE_AND_LINE_);
    joinsInProgress.RemoveAtIndex(index);
}

// Compares GUIDs only; a member still known just by its address is not found under the GUID it
// turns out to have until UpdateVerifiedJoinInProgressMember has filled that in.
bool FullyConnectedMesh2::IsMemberOfJoin(const VerifiedJoinInProgress &join, KelvorGUID guid) const {
    for (unsigned int i = 0; i < join.members.Size(); ++i)
        if (join.members[i].guid == guid) return true;
    return false;
}

// Uses the GUID when the member has one and the address otherwise, so a member this system is
// already connected to needs no new connection.
FullyConnectedMesh2::JoinInProgressState FullyConnectedMesh2::InitialMemberState(const ListedMember &member) const {
    AddressOrGUID target(member.systemAddress);
    if (member.guid != UNASSIGNED_KELVOR_GUID) target = AddressOrGUID(member.guid);
    switch (peerInterface->GetConnectionState(target)) {
    case LINK_CONNECTED: return JIP_CONNECTED;
    // A connection on its way down cannot serve the join, so the member counts as failed at once
    // instead of holding the join pending.
    case LINK_CLOSING:
    case LINK_CLOSING_SILENTLY: return JIP_FAILED;
    default: return JIP_PENDING;
    }
}

// A join without members has nothing pending and is answered immediately. The join stays in the
// list after the answer, because the requester may still send a further start, a failure, an
// acceptance or a rejection for it.
bool FullyConnectedMesh2::ProcessVerifiedJoin(VerifiedJoinInProgress *join) {
    for (unsigned int i = 0; i < join->members.Size(); ++i)
        if (join->members[i].state == JIP_PENDING) return false;
    BitStream message;
    message.Write(static_cast<MessageID>(ID_FCM2_VERIFIED_JOIN_CAPABLE));
    // The cast loses nothing: OnVerifiedJoinStart refuses to let a join grow past 65535 members.
    message.Write(static_cast<uint16_t>(join->members.Size()));
    for (unsigned int i = 0; i < join->members.Size(); ++i) {
        message.Write(join->members[i].guid);
        message.Write(join->members[i].systemAddress);
        message.Write(static_cast<uint8_t>(join->members[i].state));
    }
    // Must come last: the user data has no length of its own, and readers find it by skipping the
    // member list.
    WriteVJCUserData(&message);
    SendToSystem(this, message, join->requester);
    return true;
}

// One connection event can settle members of several joins, so all of them are searched. Each join
// that changed is then tried for its answer: with A and B pending, A's connection sends nothing,
// and B's success or failure sends the capable message for both.
void FullyConnectedMesh2::UpdateVerifiedJoinInProgressMember(const AddressOrGUID &identifier, KelvorGUID guid,
                                                             JoinInProgressState state) {
    for (unsigned int j = 0; j < joinsInProgress.Size(); ++j) {
        VerifiedJoinInProgress *join = joinsInProgress[j];
        bool changed = false;
        for (unsigned int i = 0; i < join->members.Size(); ++i) {
            VerifiedJoinInProgressMember &member = join->members[i];
            // GUIDs decide when both sides have one. If either is missing, the addresses are
            // compared, and an unassigned address matches no member.
            const bool matches = identifier.guid != UNASSIGNED_KELVOR_GUID && member.guid != UNASSIGNED_KELVOR_GUID
                                     ? member.guid == identifier.guid
                                     : identifier.systemAddress != UNASSIGNED_SYSTEM_ADDRESS &&
                                           member.systemAddress == identifier.systemAddress;
            if (!matches) continue;
            // A member listed only by address takes on the GUID now learned, so that the capable
            // message can report it. This comes before the state check and so happens for settled
            // members too.
            if (member.guid == UNASSIGNED_KELVOR_GUID) member.guid = guid;
            // Only a pending member can change. A later event, such as a connection that closes,
            // does not alter a settled state or cause a second capable message.
            if (member.state != JIP_PENDING) continue;
            member.state = state;
            changed = true;
        }
        if (changed) ProcessVerifiedJoin(join);
    }
}

// ---------------------------------------------------------------- the requester's side

void FullyConnectedMesh2::SendVerifiedJoinStart(KelvorGUID client, const DataStructures::List<KelvorGUID> &listed) {
    // The list is either all participants or just those missing from a capable message; the joiner
    // merges it into the join it already has with this system.
    BitStream message;
    message.Write(static_cast<MessageID>(ID_FCM2_VERIFIED_JOIN_START));
    message.Write(static_cast<uint16_t>(listed.Size()));
    for (unsigned int i = 0; i < listed.Size(); ++i) {
        message.Write(listed[i]);
        message.Write(peerInterface->GetSystemAddressFromGuid(listed[i]));
        // A stream of its own for each member, because the bit count has to be written ahead of
        // the data and is known only once WriteVJSUserData has returned.
        BitStream userData;
        WriteVJSUserData(&userData, listed[i]);
        message.Write(static_cast<uint32_t>(userData.GetNumberOfBitsUsed()));
        AppendBits(message, userData);
        message.AlignWriteToByteBoundary();
    }
    SendToSystem(this, message, client);
}

void FullyConnectedMesh2::StartVerifiedJoin(KelvorGUID client) {
    if (peerInterface == nullptr) return;
    // Lists the participants as they are now. One that is added while the joiner is still
    // connecting shows up as not listed when the capable message arrives, and a further start is
    // sent for it.
    DataStructures::List<KelvorGUID> listed;
    GetParticipantList(listed);
    SendVerifiedJoinStart(client, listed);
}

// Sorts this system's participants against the members the joiner reports.
bool FullyConnectedMesh2::SortCapable(Packet *packet, CapableSort *sort) const {
    // On a malformed message sort is left untouched and the result is false. The caller's
    // participants are compared as they are at this moment, so two calls for the same packet can
    // give different results.
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    DataStructures::List<ListedMember> members;
    if (!ReadCapableMembers(message, members)) return false;
    // Marks the members that correspond to a participant; those left unmarked are the candidates
    // for othersReached.
    DataStructures::List<bool> matched;
    for (unsigned int i = 0; i < members.Size(); ++i) matched.Push(false, _FILE_AND_LINE_);
    for (unsigned int p = 0; p < participants.Size(); ++p) {
        const KelvorGUID guid = participants[p]->guid;
        const SystemAddress address = peerInterface->GetSystemAddressFromGuid(guid);
        int found = -1;
        for (unsigned int i = 0; i < members.Size() && found < 0; ++i)
            if (SameMember(members[i].guid, members[i].systemAddress, guid, address)) found = static_cast<int>(i);
        if (found < 0) {
            sort->participantsNotListed.Push(guid, _FILE_AND_LINE_);
            continue;
        }
        matched[static_cast<unsigned int>(found)] = true;
        // Everything but JIP_FAILED counts as reached, and JIP_NOT_NEEDED has to. Say the joiner
        // reached A and B and is then sent a start for C alone: it marks A and B as not needed,
        // and its next capable message must still count them as reached.
        if (members[static_cast<unsigned int>(found)].state == JIP_FAILED)
            sort->participantsFailed.Push(guid, _FILE_AND_LINE_);
        else
            sort->participantsReached.Push(guid, _FILE_AND_LINE_);
    }
    // These end up in the acceptance as the systems the joiner disconnects from. Failed members
    // are left out because they were not reached, and members without a GUID because the list can
    // carry only GUIDs.
    for (unsigned int i = 0; i < members.Size(); ++i)
        if (!matched[i] && members[i].state != JIP_FAILED && members[i].guid != UNASSIGNED_KELVOR_GUID)
            sort->othersReached.Push(members[i].guid, _FILE_AND_LINE_);
    return true;
}

ReceiveVerdict FullyConnectedMesh2::OnVerifiedJoinCapable(Packet *packet) {
    if (peerInterface == nullptr) return VERDICT_PASS_ON;
    CapableSort sort;
    if (!SortCapable(packet, &sort)) return VERDICT_CONSUME;
    // Checked ahead of the unlisted participants: one unreachable participant ends the attempt, so
    // asking for more connections would be pointless.
    if (sort.participantsFailed.Size() > 0) {
        BitStream failed;
        failed.Write(static_cast<MessageID>(ID_FCM2_VERIFIED_JOIN_FAILED));
        SendToSystem(this, failed, packet->guid);
        return VERDICT_CONSUME;
    }
    // Starts another round with only the missing participants. The application sees the message
    // once a round ends with every current participant listed and none failed.
    if (sort.participantsNotListed.Size() > 0) {
        SendVerifiedJoinStart(packet->guid, sort.participantsNotListed);
        return VERDICT_CONSUME;
    }
    return VERDICT_PASS_ON; // the application decides
}

void FullyConnectedMesh2::RespondOnVerifiedJoinCapable(Packet *packet, bool accept, BitStream *additionalData) {
    if (peerInterface == nullptr || packet == nullptr) return;
    // Sorted again because participants may have been added since the message was passed on. In
    // that case neither accept nor additionalData is used: a further start goes out, and the
    // joiner's next capable message brings the decision back to the application.
    CapableSort sort;
    if (!SortCapable(packet, &sort)) return;
    if (sort.participantsNotListed.Size() > 0) {
        SendVerifiedJoinStart(packet->guid, sort.participantsNotListed);
        return;
    }
    const KelvorGUID joiner = packet->guid;
    if (!accept) {
        BitStream rejected;
        rejected.Write(static_cast<MessageID>(ID_FCM2_VERIFIED_JOIN_REJECTED));
        if (additionalData != nullptr) AppendBits(rejected, *additionalData);
        SendToSystem(this, rejected, joiner);
        return;
    }
    BitStream accepted;
    accepted.Write(static_cast<MessageID>(ID_FCM2_VERIFIED_JOIN_ACCEPTED));
    accepted.Write(joiner);
    WriteGuidList(accepted, sort.othersReached);
    WriteGuidList(accepted, sort.participantsReached);
    if (additionalData != nullptr) AppendBits(accepted, *additionalData);
    // Runs before AddParticipant, so that adding the joiner does not put it in this loop; it gets
    // its own message at the end.
    for (unsigned int i = 0; i < participants.Size(); ++i) SendToSystem(this, accepted, participants[i]->guid);
    AddParticipant(joiner);
    // Gives this system's own application the same acceptance that the participants receive,
    // marked as made locally. If no packet can be allocated only this notice is lost; the joiner
    // is still added and told.
    Packet *copy = AllocatePacketUnified(accepted.GetNumberOfBytesUsed());
    if (copy != nullptr) {
        std::memcpy(copy->data, accepted.GetData(), accepted.GetNumberOfBytesUsed());
        copy->systemAddress = packet->systemAddress;
        copy->guid = joiner;
        copy->generatedLocally = true;
        PushBackPacketUnified(copy, true);
    }
    SendToSystem(this, accepted, joiner);
}

// ---------------------------------------------------------------- the joiner's side

ReceiveVerdict FullyConnectedMesh2::OnVerifiedJoinStart(Packet *packet) {
    if (peerInterface == nullptr) return VERDICT_PASS_ON;
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    DataStructures::List<ListedMember> listed;
    if (!ReadStartMembers(message, listed)) return VERDICT_CONSUME;

    // A start from a requester with a join in progress extends that join; otherwise a new one is
    // created below, once the limits have been checked.
    const int existing = JoinIndex(packet->guid);
    VerifiedJoinInProgress *join = existing >= 0 ? joinsInProgress[static_cast<unsigned int>(existing)] : nullptr;

    // Which listed members are new to the join, and whether the join can
    // take them: it is sent back whole in one capable message.
    DataStructures::List<bool> isNew;
    unsigned int added = 0;
    BitSize_t userDataBits = 0;
    if (join != nullptr) {
        for (unsigned int i = 0; i < join->members.Size(); ++i)
            if (join->members[i].userData != nullptr) userDataBits += join->members[i].userData->GetNumberOfBitsUsed();
    }
    for (unsigned int i = 0; i < listed.Size(); ++i) {
        bool found = false;
        for (unsigned int m = 0; join != nullptr && m < join->members.Size() && !found; ++m)
            found = SameMember(listed[i].guid, listed[i].systemAddress, join->members[m].guid,
                               join->members[m].systemAddress);
        isNew.Push(!found, _FILE_AND_LINE_);
        if (found) continue;
        ++added;
        userDataBits += listed[i].userDataBits;
    }
    const unsigned int held = join != nullptr ? join->members.Size() : 0;
    // Counts what the join already holds as well as what is new, before anything is changed, so a
    // refused start leaves an existing join as it was. With 65530 members held, 5 new ones fit and
    // 6 do not.
    if (held + added > MAX_VERIFIED_JOIN_MEMBERS || userDataBits > MAX_VERIFIED_JOIN_USER_DATA_BITS)
        return VERDICT_CONSUME;

    if (join == nullptr) {
        join = KelNew<VerifiedJoinInProgress>(_FILE_AND_LINE_);
        if (join == nullptr) return VERDICT_CONSUME;
        join->requester = packet->guid;
        // The list takes over the join only if the push succeeds; otherwise it has to be freed
        // here.
        if (!joinsInProgress.Push(join, _FILE_AND_LINE_)) {
            KelDelete(join, _FILE_AND_LINE_);
            return VERDICT_CONSUME;
        }
    } else {
        // Clears the marks of the previous start, so that after the loop below seen tells which
        // members this start named.
        for (unsigned int m = 0; m < join->members.Size(); ++m) join->members[m].seen = false;
    }

    for (unsigned int i = 0; i < listed.Size(); ++i) {
        if (!isNew[i]) {
            for (unsigned int m = 0; m < join->members.Size(); ++m)
                if (SameMember(listed[i].guid, listed[i].systemAddress, join->members[m].guid,
                               join->members[m].systemAddress))
                    join->members[m].seen = true;
            continue;
        }
        VerifiedJoinInProgressMember member;
        member.guid = listed[i].guid;
        member.systemAddress = listed[i].systemAddress;
        member.state = InitialMemberState(listed[i]);
        member.userData = nullptr;
        member.seen = true;
        // The stream belongs to the join and is freed by DeleteJoin. It stays null when the
        // requester sent no data or no stream could be obtained, and the member takes part either
        // way.
        if (listed[i].userDataBits > 0) {
            member.userData = BitStream::GetInstance();
            if (member.userData != nullptr) {
                message.SetReadOffset(listed[i].userDataOffset);
                message.Read(member.userData, listed[i].userDataBits);
            }
        }
        join->members.Push(member, _FILE_AND_LINE_);
    }
    // Whatever their state was, members this start does not name are no longer waited for. A new
    // join needs no such pass, since all its members come from this start.
    if (existing >= 0) {
        for (unsigned int m = 0; m < join->members.Size(); ++m)
            if (!join->members[m].seen) join->members[m].state = JIP_NOT_NEEDED;
    }

    // Consumed when the joiner could answer at once (nothing to connect to,
    // or every member already connected); else the application connects.
    return ProcessVerifiedJoin(join) ? VERDICT_CONSUME : VERDICT_PASS_ON;
}

// The three lists run in parallel: entry i of each describes the same member. A GUID may be
// unassigned and a user data pointer null. The streams still belong to the join, so the caller
// must not free them or keep them beyond its end. An unknown host gives empty lists.
void FullyConnectedMesh2::GetVerifiedJoinRequiredProcessingList(KelvorGUID host,
                                                                DataStructures::List<SystemAddress> &addresses,
                                                                DataStructures::List<KelvorGUID> &guids,
                                                                DataStructures::List<BitStream *> &userData) {
    addresses.Clear(true, _FILE_AND_LINE_);
    guids.Clear(true, _FILE_AND_LINE_);
    userData.Clear(true, _FILE_AND_LINE_);
    const int index = JoinIndex(host);
    if (index < 0) return;
    const VerifiedJoinInProgress *join = joinsInProgress[static_cast<unsigned int>(index)];
    for (unsigned int i = 0; i < join->members.Size(); ++i) {
        const VerifiedJoinInProgressMember &member = join->members[i];
        if (member.state != JIP_PENDING) continue;
        addresses.Push(member.systemAddress, _FILE_AND_LINE_);
        guids.Push(member.guid, _FILE_AND_LINE_);
        userData.Push(member.userData, _FILE_AND_LINE_);
    }
}

void FullyConnectedMesh2::GetVerifiedJoinAcceptedAdditionalData(Packet *packet, bool *thisSystemAccepted,
                                                                DataStructures::List<KelvorGUID> &systemsAccepted,
                                                                BitStream *additionalData) {
    // The outputs are reset first, so a malformed message reads as not accepted, with no systems
    // and no data.
    systemsAccepted.Clear(true, _FILE_AND_LINE_);
    if (thisSystemAccepted != nullptr) *thisSystemAccepted = false;
    if (additionalData != nullptr) additionalData->Reset();
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    KelvorGUID joiner;
    DataStructures::List<KelvorGUID> disconnectFrom, reached;
    if (!ReadAccepted(message, &joiner, disconnectFrom, reached)) return;
    const bool isUs = joiner == GetMyGUIDUnified();
    if (thisSystemAccepted != nullptr) *thisSystemAccepted = isUs;
    if (isUs) {
        // The sender does not list itself among the participants reached, so it is added here. On
        // any other system the only news is the joiner.
        systemsAccepted = reached;
        systemsAccepted.Push(packet->guid, _FILE_AND_LINE_);
    } else {
        systemsAccepted.Push(joiner, _FILE_AND_LINE_);
    }
    if (additionalData != nullptr) message.Read(additionalData);
}

void FullyConnectedMesh2::GetVerifiedJoinRejectedAdditionalData(Packet *packet, BitStream *additionalData) {
    if (additionalData == nullptr) return;
    additionalData->Reset();
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    message.Read(additionalData);
}

// Without a join from requester nothing happens, so a repeated call is harmless. With
// closeConnections, members that were already connected before the join began are disconnected as
// well.
void FullyConnectedMesh2::OnVerifiedJoinFailed(KelvorGUID requester, bool closeConnections) {
    const int index = JoinIndex(requester);
    if (index < 0) return;
    const VerifiedJoinInProgress *join = joinsInProgress[static_cast<unsigned int>(index)];
    if (closeConnections && peerInterface != nullptr) {
        for (unsigned int i = 0; i < join->members.Size(); ++i) {
            const VerifiedJoinInProgressMember &member = join->members[i];
            if (member.state == JIP_FAILED) continue;
            const AddressOrGUID target = member.guid != UNASSIGNED_KELVOR_GUID ? AddressOrGUID(member.guid)
                                                                               : AddressOrGUID(member.systemAddress);
            peerInterface->CloseConnection(target, true, 0, PRIORITY_LOW);
        }
    }
    // Has to follow the loop, which reads the members that this frees.
    DeleteJoin(static_cast<unsigned int>(index));
}

// The joiner acts on its own join with the sender, and closes only members
// of that join; any other system adds the joiner only on the word of a
// participant.
void FullyConnectedMesh2::OnVerifiedJoinAccepted(Packet *packet) {
    if (peerInterface == nullptr) return;
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    KelvorGUID joiner;
    DataStructures::List<KelvorGUID> disconnectFrom, reached;
    if (!ReadAccepted(message, &joiner, disconnectFrom, reached)) return;

    if (joiner == GetMyGUIDUnified()) {
        // An acceptance counts only if this system has a join with its sender; anything else is
        // ignored.
        const int index = JoinIndex(packet->guid);
        if (index < 0) return;
        const VerifiedJoinInProgress *join = joinsInProgress[static_cast<unsigned int>(index)];
        for (unsigned int i = 0; i < disconnectFrom.Size(); ++i)
            if (IsMemberOfJoin(*join, disconnectFrom[i]))
                peerInterface->CloseConnection(AddressOrGUID(disconnectFrom[i]), true, 0, PRIORITY_LOW);
        // AddParticipant ignores systems this peer is not connected to, so a connection lost in
        // the meantime adds no participant. The sender is added separately because its lists do
        // not contain it.
        for (unsigned int i = 0; i < reached.Size(); ++i) AddParticipant(reached[i]);
        AddParticipant(packet->guid);
        DeleteJoin(static_cast<unsigned int>(index));
        return;
    }
    if (HasParticipant(packet->guid) && peerInterface->GetConnectionState(AddressOrGUID(joiner)) == LINK_CONNECTED)
        AddParticipant(joiner);
}

// Handled as a failed join with the sender, including the closing of the connections to its
// members.
void FullyConnectedMesh2::OnVerifiedJoinRejected(Packet *packet) { OnVerifiedJoinFailed(packet->guid, true); }

} // namespace Kelvor
