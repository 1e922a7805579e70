/*
 * Keeps, for each participant, a list of the connections it reported, and answers queries from
 * those lists and from this peer's own measured pings. A new connection is announced both ways by
 * AnnounceParticipant and then gets a record in remoteSystems; OnReceive adds to or removes from
 * that record as reports arrive, and OnClosedConnection deletes it. Reports from a system without
 * a record are passed on but not stored. Both the outer list and the inner ones are sorted by
 * GUID, which the lookups and GetParticipantList depend on.
 */
#include "ConnectionGraph2.h"

#include "BitStream.h"
#include "ConnectionAnnouncement.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

// The peer's average ping as the wire carries it: unknown (-1) becomes 65535.
uint16_t WirePing(int averagePing) { return static_cast<uint16_t>(averagePing); }

// A value rounded to single precision. The x87 unit of 32-bit x86 keeps
// floats in wider registers, where sums and means would come out as they do
// in double precision; a store to memory rounds them, so every platform
// picks the same system.
float Single(float value) {
    // The volatile forces the store and the reload to happen; with a plain local the value could
    // stay in the wide register, unrounded.
    volatile float stored = value;
    return stored;
}

} // namespace

// Order and identity come from the GUID alone. A search key therefore needs no address or ping,
// and a second entry with the same GUID counts as a duplicate even when its address differs.
int ConnectionGraph2::SystemAddressAndGuidComp(const SystemAddressAndGuid &key, const SystemAddressAndGuid &data) {
    if (key.guid < data.guid) return -1;
    if (key.guid > data.guid) return 1;
    return 0;
}

int ConnectionGraph2::RemoteSystemComp(const KelvorGUID &key, RemoteSystem *const &data) {
    if (key < data->guid) return -1;
    if (key > data->guid) return 1;
    return 0;
}

ConnectionGraph2 *ConnectionGraph2::GetInstance() { return KelNew<ConnectionGraph2>(_FILE_AND_LINE_); }

void ConnectionGraph2::DestroyInstance(ConnectionGraph2 *instance) { KelDelete(instance, _FILE_AND_LINE_); }

ConnectionGraph2::ConnectionGraph2() : autoProcessNewConnections(true) {}

ConnectionGraph2::~ConnectionGraph2() { Clear(); }

// The list holds owning pointers, so the systems are deleted before the list is emptied; emptying
// it first would lose them.
void ConnectionGraph2::Clear() {
    for (unsigned int i = 0; i < remoteSystems.Size(); ++i) KelDelete(remoteSystems[i], _FILE_AND_LINE_);
    remoteSystems.Clear(false, _FILE_AND_LINE_);
}

// The result still belongs to remoteSystems. It is valid until OnClosedConnection removes that
// system or Clear runs, so callers use it at once and do not keep it.
ConnectionGraph2::RemoteSystem *ConnectionGraph2::FindRemoteSystem(KelvorGUID guid) const {
    bool exists = false;
    const unsigned int index = remoteSystems.GetIndexFromKey(guid, &exists);
    return exists ? remoteSystems[index] : nullptr;
}

// ---------------------------------------------------------------- queries

bool ConnectionGraph2::GetConnectionListForRemoteSystem(KelvorGUID remoteSystemGuid, SystemAddress *saOut,
                                                        KelvorGUID *guidOut, unsigned int *inOutLength) const {
    if (inOutLength == nullptr) return false;
    const RemoteSystem *system = nullptr;
    if ((saOut != nullptr || guidOut != nullptr) && *inOutLength != 0 && remoteSystemGuid != UNASSIGNED_KELVOR_GUID)
        system = FindRemoteSystem(remoteSystemGuid);
    if (system == nullptr) {
        *inOutLength = 0;
        return false;
    }
    const unsigned int size = system->remoteConnections.Size();
    // With room for 4 and 10 connections on record, the 4 with the smallest GUIDs are copied,
    // because the list is kept in that order.
    const unsigned int count = *inOutLength < size ? *inOutLength : size;
    for (unsigned int i = 0; i < count; ++i) {
        if (saOut != nullptr) saOut[i] = system->remoteConnections[i].systemAddress;
        if (guidOut != nullptr) guidOut[i] = system->remoteConnections[i].guid;
    }
    *inOutLength = count;
    return true;
}

// Looks at the reports of g1 alone, so swapping the arguments can change the answer: A may have
// reported B while B is no participant or has not reported A.
bool ConnectionGraph2::ConnectionExists(KelvorGUID g1, KelvorGUID g2) const {
    if (g1 == g2) return false;
    const RemoteSystem *system = FindRemoteSystem(g1);
    if (system == nullptr) return false;
    SystemAddressAndGuid key;
    key.guid = g2;
    return system->remoteConnections.HasData(key);
}

int ConnectionGraph2::GetPingBetweenSystems(KelvorGUID g1, KelvorGUID g2) const {
    if (g1 == g2) return 0;
    // A ping this peer measures itself is preferred to a reported one, and it needs no record in
    // remoteSystems.
    if (peerInterface != nullptr) {
        const KelvorGUID me = peerInterface->GetMyGUID();
        if (g1 == me) return peerInterface->GetAveragePing(g2);
        if (g2 == me) return peerInterface->GetAveragePing(g1);
    }
    const RemoteSystem *system = FindRemoteSystem(g1);
    if (system == nullptr) return -1;
    SystemAddressAndGuid key;
    key.guid = g2;
    bool exists = false;
    const unsigned int index = system->remoteConnections.GetIndexFromKey(key, &exists);
    return exists ? system->remoteConnections[index].sendersPingToThatSystem : -1;
}

// Means are single precision, and a mean equal to the lowest so far does not
// replace it: the first system with the lowest mean wins, this peer first.
KelvorGUID ConnectionGraph2::GetLowestAveragePingSystem() const {
    // -1 stands for "no mean yet". A real mean cannot collide with it, since it is built from
    // pings of 0 or more.
    float lowest = -1.0f;
    if (peerInterface != nullptr) {
        float sum = 0.0f;
        unsigned int known = 0;
        for (unsigned int i = 0; i < remoteSystems.Size(); ++i) {
            const int ping = peerInterface->GetAveragePing(remoteSystems[i]->guid);
            // A system without a measured ping is left out of both sum and count: pings of 40, -1
            // and 60 give 100 / 2 = 50.
            if (ping == -1) continue;
            sum = Single(sum + static_cast<float>(ping));
            ++known;
        }
        if (known > 0) lowest = Single(sum / static_cast<float>(known));
    }
    const RemoteSystem *candidate = nullptr;
    for (unsigned int i = 0; i < remoteSystems.Size(); ++i) {
        const ConnectionList &connections = remoteSystems[i]->remoteConnections;
        // A participant that has reported nothing has no mean, and going on would divide by zero.
        if (connections.Size() == 0) continue;
        float sum = 0.0f;
        for (unsigned int j = 0; j < connections.Size(); ++j)
            sum = Single(sum + static_cast<float>(connections[j].sendersPingToThatSystem));
        const float mean = Single(sum / static_cast<float>(connections.Size()));
        // If this peer's mean is 50 and three systems have 50, 45 and 45, the first does not
        // replace it, the second does, and the third is not lower than the second.
        if (lowest == -1.0f || lowest > mean) {
            lowest = mean;
            candidate = remoteSystems[i];
        }
    }
    if (candidate != nullptr) return candidate->guid;
    return GetMyGUIDUnified();
}

// Appending without a search keeps the result sorted because remoteSystems is walked in ascending
// GUID order already.
void ConnectionGraph2::GetParticipantList(DataStructures::OrderedList<KelvorGUID, KelvorGUID> &participantList) const {
    participantList.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < remoteSystems.Size(); ++i)
        participantList.InsertAtEnd(remoteSystems[i]->guid, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- announcing

void ConnectionGraph2::SendToOthers(BitStream &message, const SystemAddress &exclude) {
    // With the last argument true the address names the one system to leave out;
    // AnnounceParticipant passes false when it wants to reach just that address.
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(exclude), true);
}

void ConnectionGraph2::AddParticipant(const SystemAddress &systemAddress, KelvorGUID guid) {
    // This comes before the check for an existing record, so calling again for a known participant
    // repeats the announcements but leaves what it reported untouched.
    if (peerInterface != nullptr) AnnounceParticipant(systemAddress, guid);
    // From now on what it reports is kept.
    if (FindRemoteSystem(guid) != nullptr) return;
    RemoteSystem *system = KelNew<RemoteSystem>(_FILE_AND_LINE_);
    if (system == nullptr) return;
    system->guid = guid;
    // A refused insertion leaves the new object without an owner, so it is deleted here.
    if (remoteSystems.Insert(guid, system, false, _FILE_AND_LINE_) == DataStructures::MAX_UNSIGNED_LONG)
        KelDelete(system, _FILE_AND_LINE_);
}

void ConnectionGraph2::AnnounceParticipant(const SystemAddress &systemAddress, KelvorGUID guid) {
    // 1. The others learn of the newcomer.
    BitStream announcement;
    // The order of the fields is the one ReadAnnouncedConnections reads: count, then address, GUID
    // and ping for each entry. Both messages built here must change together with it.
    announcement.Write(static_cast<MessageID>(ID_REMOTE_NEW_INCOMING_CONNECTION));
    announcement.Write(static_cast<uint32_t>(1));
    announcement.Write(systemAddress);
    announcement.Write(guid);
    announcement.Write(WirePing(peerInterface->GetAveragePing(guid)));
    SendToOthers(announcement, systemAddress);

    // 2. The newcomer learns of the others; the count is known only once
    // the newcomer itself is left out.
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    peerInterface->GetSystemList(addresses, guids);
    BitStream list;
    list.Write(static_cast<MessageID>(ID_REMOTE_NEW_INCOMING_CONNECTION));
    // Remembers where the count goes and writes a placeholder of the same width, so the entries
    // that follow already sit in their final place.
    const BitSize_t countOffset = list.GetWriteOffset();
    list.Write(static_cast<uint32_t>(0));
    uint32_t count = 0;
    for (unsigned int i = 0; i < addresses.Size(); ++i) {
        if (guids[i] == guid) continue;
        list.Write(addresses[i]);
        list.Write(guids[i]);
        list.Write(WirePing(peerInterface->GetAveragePing(guids[i])));
        ++count;
    }
    if (count != 0) {
        // The write offset also marks the end of the message. The count is written over the
        // placeholder and the offset then put back; left just after the count, it would cut off
        // the entries.
        const BitSize_t end = list.GetWriteOffset();
        list.SetWriteOffset(countOffset);
        list.Write(count);
        list.SetWriteOffset(end);
        SendUnified(&list, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(systemAddress), false);
    }
}

// ---------------------------------------------------------------- callbacks

void ConnectionGraph2::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool) {
    if (autoProcessNewConnections) AddParticipant(systemAddress, guid);
}

void ConnectionGraph2::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                                          PI2_LostConnectionReason lostConnectionReason) {
    // The notice goes out before the record is looked up, so the others also hear of the loss of a
    // system that was not a participant.
    BitStream notice;
    notice.Write(static_cast<MessageID>(lostConnectionReason == LOST_NO_RESPONSE ? ID_REMOTE_CONNECTION_LOST
                                                                                  : ID_REMOTE_DISCONNECTION_NOTIFICATION));
    notice.Write(systemAddress);
    notice.Write(guid);
    SendToOthers(notice, systemAddress);

    bool exists = false;
    const unsigned int index = remoteSystems.GetIndexFromKey(guid, &exists);
    if (!exists) return;
    // The object is deleted while its index still refers to it; RemoveAtIndex drops just the
    // pointer.
    KelDelete(remoteSystems[index], _FILE_AND_LINE_);
    remoteSystems.RemoveAtIndex(index);
}

void ConnectionGraph2::OnKelPeerShutdown() { Clear(); }

// Every message of the graph passes on to later plugins and the
// application, except a malformed one: it is consumed and changes nothing.
ReceiveVerdict ConnectionGraph2::OnReceive(Packet *packet) {
    if (packet->length == 0) return VERDICT_PASS_ON;
    const unsigned char id = packet->data[0];
    if (id != ID_REMOTE_NEW_INCOMING_CONNECTION && id != ID_REMOTE_DISCONNECTION_NOTIFICATION &&
        id != ID_REMOTE_CONNECTION_LOST)
        return VERDICT_PASS_ON;

    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    RemoteSystem *sender = FindRemoteSystem(packet->guid);

    if (id == ID_REMOTE_NEW_INCOMING_CONNECTION) {
        DataStructures::List<AnnouncedConnection> entries;
        // Parsing comes before the sender check, so a malformed announcement is consumed even when
        // it comes from a system that is not a participant.
        if (!ReadAnnouncedConnections(message, entries)) return VERDICT_CONSUME;
        if (sender == nullptr) return VERDICT_PASS_ON;
        for (unsigned int i = 0; i < entries.Size(); ++i) {
            // The limit covers all announcements of one sender together. With 4095 entries on
            // record, one new connection is still added and the rest of the message is ignored.
            if (sender->remoteConnections.Size() >= MAX_CONNECTIONS_PER_REMOTE_SYSTEM) break;
            SystemAddressAndGuid entry;
            entry.systemAddress = entries[i].systemAddress;
            entry.guid = entries[i].guid;
            entry.sendersPingToThatSystem = entries[i].ping;
            // An insertion refused as a duplicate keeps the first ping.
            sender->remoteConnections.Insert(entry, entry, false, _FILE_AND_LINE_);
        }
        return VERDICT_PASS_ON;
    }

    SystemAddressAndGuid departed;
    if (!message.Read(departed.systemAddress) || !message.Read(departed.guid)) return VERDICT_CONSUME;
    // Removes the connection from the sender's list alone. The departed system's own record, if
    // this peer is connected to it, stays until OnClosedConnection.
    if (sender != nullptr) sender->remoteConnections.RemoveIfExists(departed);
    return VERDICT_PASS_ON;
}

} // namespace Kelvor
