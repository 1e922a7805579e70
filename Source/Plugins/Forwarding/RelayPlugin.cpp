#include "RelayPlugin.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <algorithm>

namespace Kelvor {

namespace {

const unsigned int ORDERING_CHANNELS = 32;

// The three send settings as the wire carries them: unsigned bytes, each
// within its range, or the request is dropped.
bool ReadSendSettings(BitStream &in, PacketPriority *priority, PacketReliability *reliability, char *channel) {
    unsigned char p = 0, r = 0, c = 0;
    if (!in.Read(p) || !in.Read(r) || !in.Read(c)) return false;
    if (p >= PRIORITY_COUNT || r >= DELIVER_MODE_COUNT || c >= ORDERING_CHANNELS) return false;
    *priority = static_cast<PacketPriority>(p);
    *reliability = static_cast<PacketReliability>(r);
    *channel = static_cast<char>(c);
    return true;
}

void WriteSendSettings(BitStream &out, PacketPriority priority, PacketReliability reliability, char channel) {
    out.Write(static_cast<unsigned char>(priority));
    out.Write(static_cast<unsigned char>(reliability));
    out.Write(static_cast<unsigned char>(channel));
}

bool ReadName(BitStream &in, KelString *name) {
    return in.ReadCompressed(*name) && name->GetLength() <= RelayPlugin::MAX_NAME_LENGTH;
}

void WriteHeader(BitStream &out, unsigned char subIdentifier) {
    out.Write(static_cast<MessageID>(ID_RELAY_PLUGIN));
    out.Write(static_cast<MessageID>(subIdentifier));
}

} // namespace

const char *RelayPluginMessageName(int subIdentifier) {
    static const char *const names[] = {
        "RELAY_FORWARD_TO_PARTICIPANT", "RELAY_REGISTER_REQUEST",       "RELAY_UNREGISTER_REQUEST",
        "RELAY_GROUP_MESSAGE_REQUEST",  "RELAY_JOIN_GROUP_REQUEST",     "RELAY_LEAVE_GROUP_REQUEST",
        "RELAY_GROUP_LIST_REQUEST",     "RELAY_MESSAGE_FROM_PARTICIPANT", "RELAY_REGISTER_REFUSED",
        "RELAY_REGISTER_NOT_CONNECTED", "RELAY_REGISTER_NAME_TAKEN",    "RELAY_REGISTER_ACCEPTED",
        "RELAY_MEMBER_JOINED",          "RELAY_MEMBER_LEFT",            "RELAY_GROUP_MESSAGE",
        "RELAY_GROUP_LIST",             "RELAY_JOIN_GROUP_ACCEPTED",    "RELAY_JOIN_GROUP_REFUSED"};
    if (subIdentifier < 0 || subIdentifier >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "unknown";
    return names[subIdentifier];
}

RelayPlugin *RelayPlugin::GetInstance() { return KelNew<RelayPlugin>(_FILE_AND_LINE_); }

void RelayPlugin::DestroyInstance(RelayPlugin *instance) { KelDelete(instance, _FILE_AND_LINE_); }

RelayPlugin::RelayPlugin() : acceptAddParticipantRequests(false) {}

RelayPlugin::~RelayPlugin() {
    for (auto &entry : participantsByGuid) KelDelete(entry.second, _FILE_AND_LINE_);
    participantsByGuid.clear();
    participantsByName.clear();
    for (RP_Group *group : groups) KelDelete(group, _FILE_AND_LINE_);
    groups.clear();
}

// ---------------------------------------------------------------- client side

void RelayPlugin::SendToServer(const BitStream &message, const KelvorGUID &relayServerGuid) {
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, relayServerGuid, false);
}

void RelayPlugin::AddParticipantRequestFromClient(const KelString &name, const KelvorGUID &relayServerGuid) {
    BitStream out;
    WriteHeader(out, RELAY_REGISTER_REQUEST);
    out.WriteCompressed(name);
    SendToServer(out, relayServerGuid);
}

void RelayPlugin::RemoveParticipantRequestFromClient(const KelvorGUID &relayServerGuid) {
    BitStream out;
    WriteHeader(out, RELAY_UNREGISTER_REQUEST);
    SendToServer(out, relayServerGuid);
}

void RelayPlugin::SendToParticipant(const KelvorGUID &relayServerGuid, const KelString &name, BitStream *payload,
                                    PacketPriority priority, PacketReliability reliability, char orderingChannel) {
    BitStream out;
    WriteHeader(out, RELAY_FORWARD_TO_PARTICIPANT);
    WriteSendSettings(out, priority, reliability, orderingChannel);
    out.WriteCompressed(name);
    if (payload != nullptr) out.Write(payload, payload->GetNumberOfUnreadBits());
    SendUnified(&out, priority, reliability, orderingChannel, relayServerGuid, false);
}

void RelayPlugin::SendGroupMessage(const KelvorGUID &relayServerGuid, BitStream *payload, PacketPriority priority,
                                   PacketReliability reliability, char orderingChannel) {
    BitStream out;
    WriteHeader(out, RELAY_GROUP_MESSAGE_REQUEST);
    WriteSendSettings(out, priority, reliability, orderingChannel);
    if (payload != nullptr) out.Write(payload, payload->GetNumberOfUnreadBits());
    SendUnified(&out, priority, reliability, orderingChannel, relayServerGuid, false);
}

void RelayPlugin::JoinGroupRequest(const KelvorGUID &relayServerGuid, KelString groupName) {
    BitStream out;
    WriteHeader(out, RELAY_JOIN_GROUP_REQUEST);
    out.WriteCompressed(groupName);
    SendToServer(out, relayServerGuid);
}

void RelayPlugin::LeaveGroup(const KelvorGUID &relayServerGuid) {
    BitStream out;
    WriteHeader(out, RELAY_LEAVE_GROUP_REQUEST);
    SendToServer(out, relayServerGuid);
}

void RelayPlugin::GetGroupList(const KelvorGUID &relayServerGuid) {
    BitStream out;
    WriteHeader(out, RELAY_GROUP_LIST_REQUEST);
    SendToServer(out, relayServerGuid);
}

// ---------------------------------------------------------------- server side: participants

RelayPlugin::StrAndGuidAndRoom *RelayPlugin::FindByGuid(const KelvorGUID &guid) const {
    auto found = participantsByGuid.find(guid.value);
    return found == participantsByGuid.end() ? nullptr : found->second;
}

RelayPlugin::RP_Group *RelayPlugin::FindGroup(const KelString &name) const {
    for (RP_Group *group : groups)
        if (group->roomName == name) return group;
    return nullptr;
}

void RelayPlugin::SendName(unsigned char subIdentifier, const KelString &name, const KelvorGUID &to) {
    BitStream out;
    WriteHeader(out, subIdentifier);
    out.WriteCompressed(name);
    SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, to, false);
}

RelayPluginEnums RelayPlugin::AddParticipantOnServer(const KelString &name, const KelvorGUID &guid) {
    if (peerInterface == nullptr || peerInterface->GetConnectionState(guid) != LINK_CONNECTED)
        return RELAY_REGISTER_NOT_CONNECTED;
    if (participantsByName.count(name.C_String()) != 0) return RELAY_REGISTER_NAME_TAKEN;
    // Re-registering under a new name: the old name leaves its group first,
    // so no member is left behind under a name nobody has.
    RemoveParticipantOnServer(guid);
    StrAndGuidAndRoom *participant = KelNew<StrAndGuidAndRoom>(_FILE_AND_LINE_);
    if (participant == nullptr) return RELAY_REGISTER_NOT_CONNECTED;
    participant->str = name;
    participant->guid = guid;
    participantsByName[name.C_String()] = participant;
    participantsByGuid[guid.value] = participant;
    return RELAY_REGISTER_ACCEPTED;
}

void RelayPlugin::RemoveParticipantOnServer(const KelvorGUID &guid) {
    auto found = participantsByGuid.find(guid.value);
    if (found == participantsByGuid.end()) return;
    StrAndGuidAndRoom *participant = found->second;
    participantsByGuid.erase(found);
    LeaveGroup(participant);
    participantsByName.erase(participant->str.C_String());
    KelDelete(participant, _FILE_AND_LINE_);
}

void RelayPlugin::LeaveGroup(StrAndGuidAndRoom *participant) {
    RP_Group *group = FindGroup(participant->currentRoom);
    participant->currentRoom.Clear();
    if (group == nullptr) return;
    auto member = std::find_if(group->usersInRoom.begin(), group->usersInRoom.end(),
                               [participant](const StrAndGuid &m) { return m.guid == participant->guid; });
    if (member != group->usersInRoom.end()) {
        *member = group->usersInRoom.back();
        group->usersInRoom.pop_back();
    }
    if (group->usersInRoom.empty()) {
        auto at = std::find(groups.begin(), groups.end(), group);
        *at = groups.back();
        groups.pop_back();
        KelDelete(group, _FILE_AND_LINE_);
        return;
    }
    for (const StrAndGuid &remaining : group->usersInRoom) SendName(RELAY_MEMBER_LEFT, participant->str, remaining.guid);
}

// ---------------------------------------------------------------- server side: requests

ReceiveVerdict RelayPlugin::OnReceive(Packet *packet) {
    if (packet->length < 2 || packet->data[0] != ID_RELAY_PLUGIN) return VERDICT_PASS_ON;
    switch (packet->data[1]) {
    case RELAY_FORWARD_TO_PARTICIPANT: OnForwardToParticipant(packet); return VERDICT_CONSUME;
    case RELAY_REGISTER_REQUEST: OnRegisterRequest(packet); return VERDICT_CONSUME;
    case RELAY_UNREGISTER_REQUEST: RemoveParticipantOnServer(packet->guid); return VERDICT_CONSUME;
    case RELAY_GROUP_MESSAGE_REQUEST: OnGroupMessageRequest(packet); return VERDICT_CONSUME;
    case RELAY_JOIN_GROUP_REQUEST: OnJoinGroupRequest(packet); return VERDICT_CONSUME;
    case RELAY_LEAVE_GROUP_REQUEST:
        if (StrAndGuidAndRoom *participant = FindByGuid(packet->guid)) LeaveGroup(participant);
        return VERDICT_CONSUME;
    case RELAY_GROUP_LIST_REQUEST: OnGroupListRequest(packet); return VERDICT_CONSUME;
    default: return VERDICT_PASS_ON;
    }
}

void RelayPlugin::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    RemoveParticipantOnServer(guid);
}

void RelayPlugin::OnRegisterRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelString name;
    if (!in.ReadCompressed(name)) return;
    unsigned char answer = RELAY_REGISTER_REFUSED;
    if (acceptAddParticipantRequests && name.GetLength() <= MAX_NAME_LENGTH)
        answer = static_cast<unsigned char>(AddParticipantOnServer(name, packet->guid));
    if (name.GetLength() > MAX_NAME_LENGTH) name.Truncate(MAX_NAME_LENGTH);
    SendName(answer, name, packet->guid);
}

void RelayPlugin::OnForwardToParticipant(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    PacketPriority priority;
    PacketReliability reliability;
    char channel;
    KelString targetName;
    if (!ReadSendSettings(in, &priority, &reliability, &channel) || !ReadName(in, &targetName)) return;
    const StrAndGuidAndRoom *sender = FindByGuid(packet->guid);
    auto target = participantsByName.find(targetName.C_String());
    if (sender == nullptr || target == participantsByName.end()) return;
    BitStream out;
    WriteHeader(out, RELAY_MESSAGE_FROM_PARTICIPANT);
    out.WriteCompressed(sender->str);
    out.AlignWriteToByteBoundary();
    out.Write(&in, in.GetNumberOfUnreadBits());
    SendUnified(&out, priority, reliability, channel, target->second->guid, false);
}

void RelayPlugin::OnGroupMessageRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    PacketPriority priority;
    PacketReliability reliability;
    char channel;
    if (!ReadSendSettings(in, &priority, &reliability, &channel)) return;
    const StrAndGuidAndRoom *sender = FindByGuid(packet->guid);
    const RP_Group *group = sender != nullptr ? FindGroup(sender->currentRoom) : nullptr;
    if (group == nullptr) return;
    BitStream out;
    WriteHeader(out, RELAY_GROUP_MESSAGE);
    out.WriteCompressed(sender->str);
    out.AlignWriteToByteBoundary();
    out.Write(&in, in.GetNumberOfUnreadBits());
    for (const StrAndGuid &member : group->usersInRoom)
        if (member.guid != sender->guid) SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, member.guid, false);
}

void RelayPlugin::OnJoinGroupRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelString groupName;
    if (!in.ReadCompressed(groupName)) return;
    StrAndGuidAndRoom *joiner = FindByGuid(packet->guid);
    if (joiner == nullptr || groupName.IsEmpty() || groupName.GetLength() > MAX_NAME_LENGTH ||
        joiner->currentRoom == groupName) {
        BitStream refused;
        WriteHeader(refused, RELAY_JOIN_GROUP_REFUSED);
        SendUnified(&refused, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->guid, false);
        return;
    }
    if (!joiner->currentRoom.IsEmpty()) LeaveGroup(joiner);
    RP_Group *group = FindGroup(groupName);
    if (group == nullptr) {
        group = KelNew<RP_Group>(_FILE_AND_LINE_);
        if (group == nullptr) return;
        group->roomName = groupName;
        groups.push_back(group);
    }
    for (const StrAndGuid &member : group->usersInRoom) SendName(RELAY_MEMBER_JOINED, joiner->str, member.guid);
    group->usersInRoom.push_back(StrAndGuid{joiner->str, joiner->guid});
    joiner->currentRoom = groupName;
    BitStream accepted;
    WriteHeader(accepted, RELAY_JOIN_GROUP_ACCEPTED);
    accepted.Write(static_cast<unsigned short>(group->usersInRoom.size()));
    for (const StrAndGuid &member : group->usersInRoom) accepted.WriteCompressed(member.str);
    SendUnified(&accepted, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->guid, false);
}

void RelayPlugin::OnGroupListRequest(Packet *packet) {
    BitStream out;
    WriteHeader(out, RELAY_GROUP_LIST);
    out.Write(static_cast<unsigned short>(groups.size()));
    for (const RP_Group *group : groups) {
        out.WriteCompressed(group->roomName);
        out.Write(static_cast<unsigned short>(group->usersInRoom.size()));
    }
    SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->guid, false);
}

} // namespace Kelvor
