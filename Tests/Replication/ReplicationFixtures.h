// Replication between real peers in one process: each Side is a started
// loopback peer with a replica manager, its identifier manager, the replicas
// it holds and a log of what happened to them; Until() drives every side
// until a condition holds.
#pragma once

#include "BitStream.h"
#include "NetworkIDManager.h"
#include "PeerTestSupport.h"
#include "ReplicaManager3.h"

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ReplicationTest {

class Side;

// What the receiving AllocReplica makes of the allocation byte.
enum Kind : unsigned char {
    KIND_NOT_ALLOCATED = 0, // AllocReplica returns null
    KIND_PLAIN = 1,
    KIND_REFUSES_REMOTE = 2, // QueryRemoteConstruction says no
    KIND_REFUSES_DATA = 3    // DeserializeConstruction says no
};

// A replica whose answers a test sets. Its construction data is its name
// and state; channel 0 carries its state unless channelWriter says more.
class TestReplica : public Kelvor::Replica3 {
  public:
    TestReplica(Side *side, const std::string &name, Kind kind = KIND_PLAIN);
    ~TestReplica() override;

    void WriteAllocationIdentifier(Kelvor::Connection_RM3 *, Kelvor::BitStream *bs) const override;
    Kelvor::RM3ConstructionDecision QueryConstruction(Kelvor::Connection_RM3 *, Kelvor::ReplicaManager3 *) override;
    Kelvor::RM3DestructionDecision QueryDestruction(Kelvor::Connection_RM3 *, Kelvor::ReplicaManager3 *) override;
    bool QueryRemoteConstruction(Kelvor::Connection_RM3 *) override;
    bool QueryRelayDestruction(Kelvor::Connection_RM3 *) const override { return relay; }
    void SerializeConstruction(Kelvor::BitStream *bs, Kelvor::Connection_RM3 *) override;
    bool DeserializeConstruction(Kelvor::BitStream *bs, Kelvor::Connection_RM3 *) override;
    void SerializeDestruction(Kelvor::BitStream *bs, Kelvor::Connection_RM3 *) override;
    bool DeserializeDestruction(Kelvor::BitStream *bs, Kelvor::Connection_RM3 *) override;
    Kelvor::RM3PopAction QueryActionOnPopConnection(Kelvor::Connection_RM3 *) const override { return popAction; }
    void DeallocReplica(Kelvor::Connection_RM3 *) override;
    Kelvor::RM3SerializeQuery QuerySerialization(Kelvor::Connection_RM3 *) override;
    void OnUserReplicaPreSerializeTick() override;
    Kelvor::RM3SerializeOutcome Serialize(Kelvor::SerializeParameters *sp) override;
    void OnSerializeTransmission(Kelvor::BitStream *bs, Kelvor::Connection_RM3 *, unsigned int bitsPerChannel[16],
                                 Kelvor::Time) override;
    void Deserialize(Kelvor::DeserializeParameters *dp) override;
    void PostSerializeConstruction(Kelvor::BitStream *bs, Kelvor::Connection_RM3 *) override;
    void PostDeserializeConstruction(Kelvor::BitStream *bs, Kelvor::Connection_RM3 *) override;
    void PreDestruction(Kelvor::Connection_RM3 *) override;

    Side *side;
    std::string name;
    Kind kind;
    int32_t state = 0;
    std::string postData; // post-construction data, when not empty

    // Answers; a queue is used up first, then the fixed answer holds.
    std::deque<Kelvor::RM3ConstructionDecision> constructionAnswers;
    Kelvor::RM3ConstructionDecision construction = Kelvor::RM3CD_SEND_CONSTRUCTION;
    std::deque<Kelvor::RM3DestructionDecision> destructionAnswers;
    Kelvor::RM3DestructionDecision destruction = Kelvor::RM3DD_STOP_QUERYING;
    bool acceptDestruction = true;
    bool relay = true;
    Kelvor::RM3PopAction popAction = Kelvor::RM3PA_DELETE_REPLICA;
    Kelvor::RM3SerializeQuery serializeQuery = Kelvor::RM3SQ_CALL_SERIALIZE;
    Kelvor::RM3SerializeOutcome outcome = Kelvor::RM3SO_BROADCAST_IDENTICALLY;
    // Writes the channels in place of the default; may change the parameters.
    std::function<void(Kelvor::SerializeParameters *)> channelWriter;
    std::function<void(Kelvor::DeserializeParameters *)> channelReader;
    std::function<void()> onTick; // at the start of each serialization pass

    // Counts.
    int constructionQueries = 0;
    int serializationQueries = 0;
    int ticks = 0;
    int serializeCalls = 0;
    int transmissions = 0;      // OnSerializeTransmission with a message
    int emptyTransmissions = 0; // and with nothing
    Kelvor::Time lastTimestamp = 0;
};

class TestConnection : public Kelvor::Connection_RM3 {
  public:
    TestConnection(const Kelvor::SystemAddress &address, Kelvor::KelvorGUID remote, Side *owner);
    Kelvor::Replica3 *AllocReplica(Kelvor::BitStream *bs, Kelvor::ReplicaManager3 *) override;
    bool QueryGroupDownloadMessages() const override;
    Kelvor::RM3QueryMode QueryConstructionMode() const override;
    void QueryReplicaList(DataStructures::List<Kelvor::Replica3 *> &newReplicas,
                          DataStructures::List<Kelvor::Replica3 *> &destroyedReplicas) override;
    void DeserializeOnDownloadComplete(Kelvor::BitStream *) override;
    bool QuerySerializationList(DataStructures::List<Kelvor::Replica3 *> &replicas) override;

    Side *side;
};

class TestManager : public Kelvor::ReplicaManager3 {
  public:
    explicit TestManager(Side *owner) : side(owner) {}
    Kelvor::Connection_RM3 *AllocConnection(const Kelvor::SystemAddress &address, Kelvor::KelvorGUID guid) const override;
    void DeallocConnection(Kelvor::Connection_RM3 *connection) const override;

    Side *side;
};

class Side {
  public:
    Side();
    ~Side();
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;

    Kelvor::KelPeerInterface *Peer() const { return peer.Get(); }
    Kelvor::KelvorGUID Guid() const { return peer->GetMyGUID(); }
    Kelvor::SystemAddress Address() const;
    // Receives everything waiting; what reaches the application is kept.
    void Poll();
    // A new local replica, referenced in the world.
    TestReplica *Make(const std::string &name, unsigned char world = 0);
    // The first live replica of that name, or null.
    TestReplica *Find(const std::string &name) const;
    size_t CountNamed(const std::string &name) const;
    Kelvor::Connection_RM3 *ConnectionTo(const Side &other, unsigned char world = 0) const {
        return manager.GetConnectionByGUID(other.Guid(), world);
    }
    // Replication message identifiers that reached the application (time
    // stamps skipped, validations left out), in arrival order.
    std::vector<unsigned char> ReplicationIds() const;
    // Sends raw bytes to other, reliable ordered on channel 0.
    void SendRaw(const Side &other, const std::vector<unsigned char> &bytes) const;
    void SendRaw(const Side &other, const Kelvor::BitStream &bs) const;
    // A message of the application's own, after everything sent before it.
    void SendMarker(const Side &other, unsigned char tag) const;
    bool SawMarker(unsigned char tag) const;
    bool HasEvent(const std::string &event) const;
    size_t CountEvents(const std::string &event) const;

    KelvorTest::LoopbackPeer peer;
    Kelvor::NetworkIDManager ids;
    TestManager manager;
    std::vector<std::string> events;
    std::set<TestReplica *> live;
    std::vector<std::vector<unsigned char>> received; // packets that reached the application
    std::function<void(Kelvor::Packet *)> onPacket;
    // Called for each replica a remote system constructs here, once its data is read.
    std::function<void(TestReplica *)> onConstructed;

    // How this side's connections behave.
    Kelvor::RM3QueryMode mode = Kelvor::RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION;
    bool groupDownloads = false;
    std::vector<Kelvor::Replica3 *> listedNew, listedDestroyed; // mode 2, taken once
    bool useSerializationList = false;
    std::vector<Kelvor::Replica3 *> serializationList; // every pass, when used
};

// Drives every side until condition holds; false after timeoutMs.
bool Until(const std::vector<Side *> &sides, const std::function<bool()> &condition, unsigned int timeoutMs = 30000);
// Connects client to server and waits until both have validated connections.
bool Connect(Side &client, Side &server);

} // namespace ReplicationTest
