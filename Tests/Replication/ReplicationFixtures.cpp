/*
 * Runs replication between loopback peers in one process and records what each end saw. A Side
 * feeds its settings to its connections and replicas through their back pointers, and they write
 * to its event log and live set in return. Creation on the receiving end goes from AllocReplica,
 * which picks the kind, to DeserializeConstruction, which fills in name and state. Messages reach
 * the received log only while Poll runs, so tests wait through Until, which polls the sides given
 * to it and then tests the condition.
 */
#include "ReplicationFixtures.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <algorithm>

namespace ReplicationTest {

using namespace Kelvor;

namespace {

// The length goes first in a single byte, so a name must fit in 255 bytes; "ab" takes three bytes
// in all.
void WriteName(BitStream *bs, const std::string &name) {
    bs->Write(static_cast<uint8_t>(name.size()));
    bs->Write(name.data(), static_cast<unsigned int>(name.size()));
}

bool ReadName(BitStream *bs, std::string &name) {
    uint8_t length = 0;
    if (!bs->Read(length)) return false;
    // Sizes the buffer before Read fills it in place. If that read fails, name has already lost
    // its old value.
    name.assign(length, '\0');
    return length == 0 || bs->Read(&name[0], length);
}

} // namespace

// ---------------------------------------------------------------- TestReplica

TestReplica::TestReplica(Side *owner, const std::string &replicaName, Kind replicaKind)
    : side(owner), name(replicaName), kind(replicaKind) {
    // Enrolled for its whole life: the destructor takes it out again, so the Side must outlive the
    // replica.
    side->live.insert(this);
}

TestReplica::~TestReplica() { side->live.erase(this); }

void TestReplica::WriteAllocationIdentifier(Connection_RM3 *, BitStream *bs) const {
    bs->Write(static_cast<uint8_t>(kind));
}

RM3ConstructionDecision TestReplica::QueryConstruction(Connection_RM3 *, ReplicaManager3 *) {
    ++constructionQueries;
    if (constructionAnswers.empty()) return construction;
    const RM3ConstructionDecision answer = constructionAnswers.front();
    constructionAnswers.pop_front();
    return answer;
}

RM3DestructionDecision TestReplica::QueryDestruction(Connection_RM3 *, ReplicaManager3 *) {
    if (destructionAnswers.empty()) return destruction;
    const RM3DestructionDecision answer = destructionAnswers.front();
    destructionAnswers.pop_front();
    return answer;
}

bool TestReplica::QueryRemoteConstruction(Connection_RM3 *) { return kind != KIND_REFUSES_REMOTE; }

void TestReplica::SerializeConstruction(BitStream *bs, Connection_RM3 *) {
    WriteName(bs, name);
    bs->Write(state);
}

bool TestReplica::DeserializeConstruction(BitStream *bs, Connection_RM3 *) {
    // Replaces the "?" that AllocReplica gave as a name. Short data returns here, before anything
    // is logged.
    if (!ReadName(bs, name) || !bs->Read(state)) return false;
    side->events.push_back("constructed " + name);
    if (side->onConstructed) side->onConstructed(this);
    // The refusal comes after the event and the callback, so a "constructed" entry doesn't prove
    // that the replica was accepted.
    return kind != KIND_REFUSES_DATA;
}

void TestReplica::SerializeDestruction(BitStream *bs, Connection_RM3 *) { bs->Write(static_cast<uint8_t>(0x5A)); }

bool TestReplica::DeserializeDestruction(BitStream *bs, Connection_RM3 *) {
    uint8_t mark = 0;
    // Logged whether or not the destruction is accepted. The suffix shows that the byte from
    // SerializeDestruction didn't arrive intact.
    side->events.push_back("destruction " + name + (bs->Read(mark) && mark == 0x5A ? "" : " (no mark)"));
    return acceptDestruction;
}

void TestReplica::DeallocReplica(Connection_RM3 *) {
    // The event needs name, so it is logged before the delete, which also removes the replica from
    // live.
    side->events.push_back("dealloc " + name);
    delete this;
}

RM3SerializeQuery TestReplica::QuerySerialization(Connection_RM3 *) {
    ++serializationQueries;
    return serializeQuery;
}

void TestReplica::OnUserReplicaPreSerializeTick() {
    ++ticks;
    if (onTick) onTick();
}

RM3SerializeOutcome TestReplica::Serialize(SerializeParameters *sp) {
    ++serializeCalls;
    if (channelWriter) channelWriter(sp);
    else sp->channelOutput[0].Write(state);
    // Read after channelWriter has run, so a writer that sets outcome changes the result of this
    // same call.
    return outcome;
}

void TestReplica::OnSerializeTransmission(BitStream *bs, Connection_RM3 *, unsigned int[16], Time) {
    if (bs->GetNumberOfBitsUsed() > 0) ++transmissions;
    else ++emptyTransmissions;
}

void TestReplica::Deserialize(DeserializeParameters *dp) {
    // Recorded before the reader is chosen, so it holds with a custom channelReader too.
    lastTimestamp = dp->timeStamp;
    if (channelReader) {
        channelReader(dp);
        return;
    }
    // When channel 0 is absent or too short, no event is logged.
    if (dp->channelPresent[0] && dp->channelInput[0].Read(state))
        side->events.push_back("state " + name + "=" + std::to_string(state));
}

void TestReplica::PostSerializeConstruction(BitStream *bs, Connection_RM3 *) {
    if (!postData.empty()) WriteName(bs, postData);
}

void TestReplica::PostDeserializeConstruction(BitStream *bs, Connection_RM3 *) {
    std::string data;
    // A sender with postData "x" gives "post a x" for replica a; when no name can be read the
    // entry is "post a -".
    side->events.push_back("post " + name + (ReadName(bs, data) ? " " + data : " -"));
}

void TestReplica::PreDestruction(Connection_RM3 *) { side->events.push_back("pre-destruction " + name); }

// ---------------------------------------------------------------- connections and manager

TestConnection::TestConnection(const SystemAddress &address, KelvorGUID remote, Side *owner)
    : Connection_RM3(address, remote), side(owner) {}

Replica3 *TestConnection::AllocReplica(BitStream *bs, ReplicaManager3 *) {
    uint8_t kind = 0;
    // Accepts 1 to 3, the kinds that stand for a real replica; a missing byte, 0 or 4 and above
    // yields null.
    if (!bs->Read(kind) || kind == KIND_NOT_ALLOCATED || kind > KIND_REFUSES_DATA) {
        side->events.push_back("not allocated");
        return nullptr;
    }
    return new TestReplica(side, "?", static_cast<Kind>(kind));
}

bool TestConnection::QueryGroupDownloadMessages() const { return side->groupDownloads; }

RM3QueryMode TestConnection::QueryConstructionMode() const { return side->mode; }

void TestConnection::QueryReplicaList(DataStructures::List<Replica3 *> &newReplicas,
                                      DataStructures::List<Replica3 *> &destroyedReplicas) {
    for (Replica3 *replica : side->listedNew) newReplicas.Push(replica, _FILE_AND_LINE_);
    for (Replica3 *replica : side->listedDestroyed) destroyedReplicas.Push(replica, _FILE_AND_LINE_);
    // The lists belong to the Side, not the connection, so the first connection to ask takes the
    // entries and later ones find none.
    side->listedNew.clear();
    side->listedDestroyed.clear();
}

void TestConnection::DeserializeOnDownloadComplete(BitStream *) { side->events.push_back("download complete"); }

bool TestConnection::QuerySerializationList(DataStructures::List<Replica3 *> &replicas) {
    if (!side->useSerializationList) return false;
    for (Replica3 *replica : side->serializationList) replicas.Push(replica, _FILE_AND_LINE_);
    // True even when the list is empty; unlike the lists above, this one is kept for the next
    // pass.
    return true;
}

Connection_RM3 *TestManager::AllocConnection(const SystemAddress &address, KelvorGUID guid) const {
    return new TestConnection(address, guid, side);
}

void TestManager::DeallocConnection(Connection_RM3 *connection) const { delete connection; }

// ---------------------------------------------------------------- sides

Side::Side() : manager(this) {
    manager.SetNetworkIDManager(&ids);
    manager.SetAutoSerializeInterval(0);
    peer->AttachPlugin(&manager);
}

Side::~Side() {
    peer->DetachPlugin(&manager);
    // Iterates over a copy because each delete erases the replica from live, which would
    // invalidate the loop's iterator.
    const std::set<TestReplica *> remaining(live);
    for (TestReplica *replica : remaining) delete replica;
}

SystemAddress Side::Address() const {
    SystemAddress address("127.0.0.1", peer.Port());
    return address;
}

void Side::Poll() {
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        // Copies the bytes before the callback, which can thus find the message in received. The
        // packet is freed right after, so onPacket must not keep the pointer.
        received.emplace_back(packet->data, packet->data + packet->length);
        if (onPacket) onPacket(packet);
        peer->DeallocatePacket(packet);
    }
}

TestReplica *Side::Make(const std::string &name, unsigned char world) {
    TestReplica *replica = new TestReplica(this, name);
    manager.Reference(replica, world);
    return replica;
}

TestReplica *Side::Find(const std::string &name) const {
    // The set is ordered by pointer, so among replicas sharing a name the one found needn't be the
    // oldest.
    for (TestReplica *replica : live)
        if (replica->name == name) return replica;
    return nullptr;
}

size_t Side::CountNamed(const std::string &name) const {
    return static_cast<size_t>(
        std::count_if(live.begin(), live.end(), [&](const TestReplica *replica) { return replica->name == name; }));
}

std::vector<unsigned char> Side::ReplicationIds() const {
    std::vector<unsigned char> found;
    for (const std::vector<unsigned char> &message : received) {
        // With a leading time stamp the identifier sits at index 9, so a stamped message of 9
        // bytes or fewer is skipped below.
        size_t at = !message.empty() && message[0] == ID_TIMESTAMP ? 9 : 0;
        if (at >= message.size()) continue;
        const unsigned char id = message[at];
        if (id >= ID_REPLICA_MANAGER_CONSTRUCTION && id <= ID_REPLICA_MANAGER_DOWNLOAD_COMPLETE &&
            id != ID_REPLICA_MANAGER_SCOPE_CHANGE)
            found.push_back(id);
    }
    return found;
}

void Side::SendRaw(const Side &other, const std::vector<unsigned char> &bytes) const {
    peer->Send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), PRIORITY_HIGH,
               DELIVER_RELIABLE_ORDERED, 0, other.Address(), false);
}

void Side::SendRaw(const Side &other, const BitStream &bs) const {
    peer->Send(&bs, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, other.Address(), false);
}

void Side::SendMarker(const Side &other, unsigned char tag) const {
    // Uses the same priority and ordering channel as the other SendRaw calls, so its arrival shows
    // that those sent earlier have arrived.
    SendRaw(other, std::vector<unsigned char>{static_cast<unsigned char>(ID_USER_PACKET_ENUM), tag});
}

bool Side::SawMarker(unsigned char tag) const {
    for (const std::vector<unsigned char> &message : received)
        if (message.size() == 2 && message[0] == ID_USER_PACKET_ENUM && message[1] == tag) return true;
    return false;
}

bool Side::HasEvent(const std::string &event) const { return CountEvents(event) > 0; }

size_t Side::CountEvents(const std::string &event) const {
    // Compares whole strings: "constructed a" doesn't count "constructed ab".
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

bool Until(const std::vector<Side *> &sides, const std::function<bool()> &condition, unsigned int timeoutMs) {
    const TimeMS start = GetTimeMS();
    for (;;) {
        for (Side *side : sides) side->Poll();
        // Tested before the clock, so a condition met by the last poll still succeeds, and a
        // timeout of 0 still gets one poll and one test.
        if (condition()) return true;
        if (ElapsedMS(GetTimeMS(), start) > timeoutMs) return false;
        KelvorTest::DrivePeers();
        KelSleep(1);
    }
}

bool Connect(Side &client, Side &server) {
    if (!KelvorTest::ConnectPeers(client.Peer(), server.Peer(), server.peer.Port())) return false;
    return Until({&client, &server}, [&] {
        // Looked up afresh each round, since either end may have no connection yet; one end can
        // also validate before the other.
        Connection_RM3 *toServer = client.ConnectionTo(server);
        Connection_RM3 *toClient = server.ConnectionTo(client);
        return toServer != nullptr && toClient != nullptr && toServer->IsValidated() && toClient->IsValidated();
    });
}

} // namespace ReplicationTest
