// Object replication between peers. The application derives its replicated
// classes from Replica3, its per-remote-system class from Connection_RM3 and
// its manager from ReplicaManager3 (which supplies the connection factory).
// The manager asks the objects, through their query operations, when to
// send each remote system a construction, a destruction or changed state;
// the objects write and read their own data.
//
// Objects and connections live in worlds (0 to 254, each with its own
// connections, objects and NetworkIDManager); world 0 exists from the start.
// Every message names its world in its second byte:
//   0x27 construction (and destruction) batches, 0x28 the validation
//   handshake, 0x29 serialized state, 0x2A / 0x2B the bracket around a
//   connection's first batch (its download).
//
// Authority: any connected system may send constructions, destructions and
// state for any object. The answers of QueryRemoteConstruction,
// DeserializeDestruction and Deserialize are where an application checks
// that the source connection may do so (the helpers below give the usual
// client-server and peer-to-peer rules for construction).
//
// Threads: everything runs on the thread that calls the peer's Receive (the
// manager's Update and OnReceive run there); the application calls the
// manager and changes its replicas on that same thread.
#pragma once

#include "BitStream.h"
#include "DS_List.h"
#include "DS_OrderedList.h"
#include "DS_Queue.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"
#include "NetworkIDObject.h"
#include "PacketPriority.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

class Connection_RM3;
class KelPeerInterface;
class NetworkIDManager;
class Replica3;
class ReplicaManager3;

const unsigned int RM3_NUM_OUTPUT_BITSTREAM_CHANNELS = 16;
// The world a replica or connection is in when it is in none.
const unsigned char RM3_NO_WORLD = 255;

// Send parameters of one message.
struct KELVOR_API PRO {
    PacketPriority priority;
    PacketReliability reliability;
    char orderingChannel;
    uint32_t sendReceipt;

    bool operator==(const PRO &other) const;
    bool operator!=(const PRO &other) const { return !(*this == other); }
};

// The answers that allow "any other value" have an int underneath, so such
// a value is a valid one of the type.
enum RM3ConstructionDecision : int {
    RM3CD_SEND_CONSTRUCTION = 0,
    RM3CD_EXISTS_REMOTELY = 1,            // treat as constructed; send the existing-object form
    RM3CD_EXISTS_REMOTELY_NO_MESSAGE = 2, // treat as constructed; send nothing
    RM3CD_NEVER_CONSTRUCT = 3,
    RM3CD_NO_ACTION = 4 // (or any other value) ask again next update
};

enum RM3DestructionDecision : int {
    RM3DD_SEND_DESTRUCTION = 0,
    RM3DD_STOP_QUERYING = 1,
    RM3DD_NO_ACTION = 2 // (or any other value) ask again next update
};

enum RM3PopAction { RM3PA_KEEP_REPLICA = 0, RM3PA_DELETE_REPLICA = 1, RM3PA_DELETE_AND_BROADCAST = 2 };

enum RM3QueryMode {
    RM3QM_QUERY_CONSTRUCTION = 0,                // replicas are asked about construction only
    RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION = 1, // and about destruction (the default)
    RM3QM_CONNECTION_LISTS = 2                    // the connection supplies the lists (QueryReplicaList)
};

enum Replica3P2PMode {
    P2P_SINGLE_OWNER = 0,
    P2P_MULTI_OWNER_AUTHORITATIVE = 1,
    P2P_MULTI_OWNER_NOT_AUTHORITATIVE = 2,
    P2P_STATIC_AUTHORITATIVE = 3,
    P2P_STATIC_NOT_AUTHORITATIVE = 4
};

enum RM3SerializeQuery { RM3SQ_CALL_SERIALIZE = 0, RM3SQ_SKIP_THIS_TIME = 1, RM3SQ_NEVER_SERIALIZE = 2 };

enum RM3SerializeOutcome : int {
    RM3SO_BROADCAST_IDENTICALLY = 0,        // same data for all connections; changed channels are sent
    RM3SO_BROADCAST_IDENTICALLY_FORCED = 1, // same data; every non-empty channel is sent
    RM3SO_UNIQUE_PER_CONNECTION = 2,        // data for this connection; changed channels are sent
    RM3SO_ALWAYS = 3,                       // every channel, per connection
    RM3SO_ALWAYS_IDENTICALLY = 4,           // every channel, shared
    RM3SO_SKIP = 5,                         // nothing now
    RM3SO_NEVER_FOR_THIS_CONNECTION = 6     // stop serializing to this connection
    // any other value is handled like RM3SO_UNIQUE_PER_CONNECTION
};

enum RM3SendOutcome { RM3SEND_SENT = 0, RM3SEND_NOT_SENT = 1, RM3SEND_NEVER = 2 };

// What was last sent on each channel. A channel's stream is made the first
// time something is stored in it, so a replica that uses one channel pays
// for one stream.
class KELVOR_API LastSerializationResultBS {
  public:
    LastSerializationResultBS();
    ~LastSerializationResultBS();
    LastSerializationResultBS(const LastSerializationResultBS &) = delete;
    LastSerializationResultBS &operator=(const LastSerializationResultBS &) = delete;

    // The stored stream, or null while nothing was ever stored on channel.
    BitStream *Stored(unsigned int channel) const { return channelData[channel]; }
    BitSize_t StoredBits(unsigned int channel) const {
        return channelData[channel] != nullptr ? channelData[channel]->GetNumberOfBitsUsed() : 0;
    }
    // True when source holds exactly the stored bits of channel.
    bool Equals(unsigned int channel, const BitStream &source) const;
    // Replaces the stored bits of channel with all bits of source.
    void Store(unsigned int channel, BitStream &source);
    // Empties every channel (their streams are kept for reuse).
    void Empty();

    bool channelSent[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];

  private:
    BitStream *channelData[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
};

// The per-connection record of one replica; a connection moves the same
// record between its lists.
struct KELVOR_API LastSerializationResult {
    LastSerializationResult();
    ~LastSerializationResult();
    LastSerializationResult(const LastSerializationResult &) = delete;
    LastSerializationResult &operator=(const LastSerializationResult &) = delete;

    // Makes perConnectionLastSent if there is none; false without memory.
    bool AllocBS();

    Replica3 *replica;
    Time whenLastSerialized; // last pass in which data was sent for it on this connection
    LastSerializationResultBS *perConnectionLastSent;
};

// The argument of Replica3::Serialize.
class KELVOR_API SerializeParameters {
  public:
    SerializeParameters();

    BitStream channelOutput[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];   // where Serialize writes each channel
    BitStream *channelLastSent[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS]; // what was last sent (read-only view)
    Time messageTimestamp;                                          // non-zero: the message is time-stamped
    PRO sendParameters[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
    Connection_RM3 *destinationConnection;
    BitSize_t bitsWrittenSoFar; // to this connection in this pass
    Time whenLastSerialized;
    Time currentTime;

  private:
    friend class Connection_RM3;
    // Stands for every channel on which nothing was sent yet.
    BitStream nothingSent;
};

// The argument of Replica3::Deserialize.
struct KELVOR_API DeserializeParameters {
    DeserializeParameters();

    BitStream channelInput[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
    bool channelPresent[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
    Time timeStamp; // 0 when the message had none
    Connection_RM3 *sourceConnection;
};

// A replicated object.
class KELVOR_API Replica3 : public NetworkIDObject {
  public:
    Replica3();
    // Dereferences the object from its world.
    ~Replica3() override;

    // What the remote AllocReplica needs to choose the class.
    virtual void WriteAllocationIdentifier(Connection_RM3 *destinationConnection,
                                           BitStream *allocationIdBitstream) const = 0;
    virtual RM3ConstructionDecision QueryConstruction(Connection_RM3 *destinationConnection,
                                                      ReplicaManager3 *replicaManager3) = 0;
    virtual RM3DestructionDecision QueryDestruction(Connection_RM3 *destinationConnection,
                                                    ReplicaManager3 *replicaManager3);
    // False refuses a construction received from that system.
    virtual bool QueryRemoteConstruction(Connection_RM3 *sourceConnection) = 0;
    // Whether a destruction received from sourceConnection goes on to the others.
    virtual bool QueryRelayDestruction(Connection_RM3 *sourceConnection) const;
    virtual void SerializeConstruction(BitStream *constructionBitstream, Connection_RM3 *destinationConnection) = 0;
    // False refuses the object.
    virtual bool DeserializeConstruction(BitStream *constructionBitstream, Connection_RM3 *sourceConnection) = 0;
    virtual void SerializeConstructionExisting(BitStream *constructionBitstream,
                                               Connection_RM3 *destinationConnection);
    virtual void DeserializeConstructionExisting(BitStream *constructionBitstream,
                                                 Connection_RM3 *sourceConnection);
    virtual void SerializeDestruction(BitStream *destructionBitstream, Connection_RM3 *destinationConnection) = 0;
    // False keeps the object.
    virtual bool DeserializeDestruction(BitStream *destructionBitstream, Connection_RM3 *sourceConnection) = 0;
    virtual RM3PopAction QueryActionOnPopConnection(Connection_RM3 *droppedConnection) const = 0;
    virtual void OnPoppedConnection(Connection_RM3 *droppedConnection);
    // Destroys the object (normally deletes it).
    virtual void DeallocReplica(Connection_RM3 *sourceConnection) = 0;
    virtual RM3SerializeQuery QuerySerialization(Connection_RM3 *destinationConnection) = 0;
    // Once per serialization pass, before any connection is served.
    virtual void OnUserReplicaPreSerializeTick();
    virtual RM3SerializeOutcome Serialize(SerializeParameters *serializeParameters) = 0;
    // Just before each serialize message is sent; with an empty stream and
    // zero counts when data was written but none of it changed.
    virtual void OnSerializeTransmission(BitStream *bitStream, Connection_RM3 *destinationConnection,
                                         unsigned int bitsPerChannel[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                         Time curTime);
    virtual void Deserialize(DeserializeParameters *deserializeParameters) = 0;
    virtual void PostSerializeConstruction(BitStream *constructionBitstream, Connection_RM3 *destinationConnection);
    virtual void PostDeserializeConstruction(BitStream *constructionBitstream, Connection_RM3 *sourceConnection);
    virtual void PostSerializeConstructionExisting(BitStream *constructionBitstream,
                                                   Connection_RM3 *destinationConnection);
    virtual void PostDeserializeConstructionExisting(BitStream *constructionBitstream,
                                                     Connection_RM3 *sourceConnection);
    virtual void PreDestruction(Connection_RM3 *sourceConnection);

    // Usual answers. Created by me: creatingSystemGUID is this peer's GUID.
    virtual RM3ConstructionDecision QueryConstruction_ClientConstruction(Connection_RM3 *destinationConnection,
                                                                         bool isThisTheServer);
    virtual bool QueryRemoteConstruction_ClientConstruction(Connection_RM3 *sourceConnection, bool isThisTheServer);
    virtual RM3ConstructionDecision QueryConstruction_ServerConstruction(Connection_RM3 *destinationConnection,
                                                                         bool isThisTheServer);
    virtual bool QueryRemoteConstruction_ServerConstruction(Connection_RM3 *sourceConnection, bool isThisTheServer);
    virtual RM3ConstructionDecision QueryConstruction_PeerToPeer(Connection_RM3 *destinationConnection,
                                                                 Replica3P2PMode p2pMode = P2P_SINGLE_OWNER);
    virtual bool QueryRemoteConstruction_PeerToPeer(Connection_RM3 *sourceConnection);
    virtual RM3SerializeQuery QuerySerialization_ClientSerializable(Connection_RM3 *destinationConnection,
                                                                    bool isThisTheServer);
    virtual RM3SerializeQuery QuerySerialization_ServerSerializable(Connection_RM3 *destinationConnection,
                                                                    bool isThisTheServer);
    virtual RM3SerializeQuery QuerySerialization_PeerToPeer(Connection_RM3 *destinationConnection,
                                                            Replica3P2PMode p2pMode = P2P_SINGLE_OWNER);
    virtual RM3PopAction QueryActionOnPopConnection_Client(Connection_RM3 *droppedConnection) const;
    virtual RM3PopAction QueryActionOnPopConnection_Server(Connection_RM3 *droppedConnection) const;
    virtual RM3PopAction QueryActionOnPopConnection_PeerToPeer(Connection_RM3 *droppedConnection) const;
    // Sends a destruction to every connection of the object's world that has
    // it constructed.
    virtual void BroadcastDestruction();

    KelvorGUID GetCreatingSystemGUID() const { return creatingSystemGUID; }
    // The manager that references the object, or null.
    ReplicaManager3 *GetReplicaManager() const { return replicaManager; }
    // The world the object is referenced in, or RM3_NO_WORLD.
    unsigned char GetWorldId() const { return worldId; }

    KelvorGUID creatingSystemGUID;
    KelvorGUID deletingSystemGUID;

  private:
    friend class Connection_RM3;
    friend class ReplicaManager3;

    bool CreatedByMe() const;

    ReplicaManager3 *replicaManager;
    unsigned char worldId;
    LastSerializationResultBS sharedLastSent;
    // The stamp and parameters the shared data was made with, for the
    // connections of the same pass that get it again.
    Time sharedTimestamp;
    PRO sharedSendParameters[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
    bool resendSharedThisTick;
    LastSerializationResult *serializationRecord;
    uint32_t referenceIndex;
};

// One remote system in one world.
class KELVOR_API Connection_RM3 {
  public:
    Connection_RM3(const SystemAddress &systemAddress, KelvorGUID guid);
    // Deletes its records; a connection still pushed leaves its world.
    virtual ~Connection_RM3();
    Connection_RM3(const Connection_RM3 &) = delete;
    Connection_RM3 &operator=(const Connection_RM3 &) = delete;

    // Reads what the remote WriteAllocationIdentifier wrote and returns a new
    // replica of the right class, or null.
    virtual Replica3 *AllocReplica(BitStream *allocationIdBitstream, ReplicaManager3 *replicaManager3) = 0;
    // The replicas that exist on the remote system, in reference order.
    virtual void GetConstructedReplicas(DataStructures::List<Replica3 *> &objectsTheyDoHave);
    virtual void SerializeOnDownloadStarted(BitStream *bitStream);
    virtual void DeserializeOnDownloadStarted(BitStream *bitStream);
    virtual void SerializeOnDownloadComplete(BitStream *bitStream);
    virtual void DeserializeOnDownloadComplete(BitStream *bitStream);
    // True holds a download's messages until its download-complete arrives.
    virtual bool QueryGroupDownloadMessages() const;
    virtual RM3QueryMode QueryConstructionMode() const;
    // RM3QM_CONNECTION_LISTS only: the replicas to construct and destroy now.
    virtual void QueryReplicaList(DataStructures::List<Replica3 *> &newReplicasToCreate,
                                  DataStructures::List<Replica3 *> &existingReplicasToDestroy);
    // True: serialize only the replicas put into the list this pass.
    virtual bool QuerySerializationList(DataStructures::List<Replica3 *> &replicasToSerialize);
    virtual RM3SendOutcome SendSerialize(Replica3 *replica, bool indicesToSend[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                         BitStream *serializationData[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                         Time timestamp, PRO sendParameters[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                         KelPeerInterface *peer, unsigned char worldId, Time curTime);
    virtual RM3SendOutcome SendSerializeIfChanged(LastSerializationResult *lsr, SerializeParameters *sp,
                                                  KelPeerInterface *peer, unsigned char worldId,
                                                  ReplicaManager3 *replicaManager, Time curTime);
    virtual void SendConstruction(DataStructures::List<Replica3 *> &newObjects,
                                  DataStructures::List<Replica3 *> &deletedObjects, PRO sendParameters,
                                  KelPeerInterface *peer, unsigned char worldId, ReplicaManager3 *replicaManager3);

    SystemAddress GetSystemAddress() const { return systemAddress; }
    KelvorGUID GetKelvorGUID() const { return guid; }
    bool GetDownloadWasCompleted() const { return downloadWasCompleted; }
    bool IsValidated() const { return isValidated; }
    bool HasReplicaConstructed(Replica3 *replica);
    void SendValidation(KelPeerInterface *peer, unsigned char worldId);
    // Gives every held download packet back to the peer.
    void ClearDownloadGroup(KelPeerInterface *peer);
    void AutoConstructByQuery(ReplicaManager3 *replicaManager3, unsigned char worldId);
    // Writes the time stamp (when non-zero) and the serialize message's header.
    void SendSerializeHeader(Replica3 *replica, Time timestamp, BitStream *bs, unsigned char worldId);

    // The moves of this connection's records (indices out of range do nothing).
    void OnLocalReference(Replica3 *replica, ReplicaManager3 *replicaManager);
    void OnDereference(Replica3 *replica, ReplicaManager3 *replicaManager);
    void OnDownloadFromThisSystem(Replica3 *replica, ReplicaManager3 *replicaManager);
    void OnDownloadFromOtherSystem(Replica3 *replica, ReplicaManager3 *replicaManager);
    void OnNeverConstruct(unsigned int queryToConstructIdx, ReplicaManager3 *replicaManager);
    void OnConstructToThisConnection(unsigned int queryToConstructIdx, ReplicaManager3 *replicaManager);
    void OnConstructToThisConnection(Replica3 *replica, ReplicaManager3 *replicaManager);
    void OnNeverSerialize(LastSerializationResult *lsr, ReplicaManager3 *replicaManager);
    void OnReplicaAlreadyExists(unsigned int queryToConstructIdx, ReplicaManager3 *replicaManager);
    void OnDownloadExisting(Replica3 *replica, ReplicaManager3 *replicaManager);
    void OnSendDestructionFromQuery(unsigned int queryToDestructIdx, ReplicaManager3 *replicaManager);
    void OnDoNotQueryDestruction(unsigned int queryToDestructIdx, ReplicaManager3 *replicaManager);

    // Orders records by the reference index of their replica (ties, which
    // only replicas of different managers can have, by address).
    static int Replica3LSRComp(Replica3 *const &replica, LastSerializationResult *const &data);

  private:
    friend class ReplicaManager3;

    SystemAddress systemAddress;
    KelvorGUID guid;
    bool isValidated;
    bool isFirstConstruction;
    bool isGroupingDownload;
    bool downloadWasCompleted;

    DataStructures::OrderedList<Replica3 *, LastSerializationResult *, Connection_RM3::Replica3LSRComp>
        constructedRecords;
    DataStructures::List<LastSerializationResult *> toConstructRecords;
    DataStructures::List<LastSerializationResult *> toSerializeRecords;
    DataStructures::List<LastSerializationResult *> toDestructRecords;
    DataStructures::List<Replica3 *> pendingConstructions;
    DataStructures::List<Replica3 *> pendingDestructions;
    DataStructures::Queue<Packet *> heldDownloadPackets;

    // A new record for replica, or null without memory.
    LastSerializationResult *NewRecord(Replica3 *replica);
    void DeleteRecord(LastSerializationResult *record);
    LastSerializationResult *ConstructedRecordOf(Replica3 *replica);
    unsigned int ToConstructIndexOf(Replica3 *replica) const;
    // The replica's record waiting to be constructed, taken off that list,
    // or a new one; null when none can be made.
    LastSerializationResult *TakeOrMakeRecord(Replica3 *replica);
    // Files a record as constructed and to serialize (and, when
    // queryDestruction, to be asked about destruction); false when the
    // replica already had one there (the caller still owns the record).
    bool FileAsConstructed(LastSerializationResult *record, bool queryDestruction);
    // Takes the record out of toSerializeRecords, keeping serializationRecord true to it.
    void StopSerializing(LastSerializationResult *record);
    void ForgetPending(Replica3 *replica);
    // Deletes every record (without touching their replicas): the
    // connection has left its world, or joins one afresh.
    void DropAllRecords();
    void WriteConstructionBatch(DataStructures::List<Replica3 *> &newObjects, unsigned int firstNew,
                                unsigned int newCount, DataStructures::List<Replica3 *> &deletedObjects,
                                unsigned int firstDeleted, unsigned int deletedCount, ReplicaManager3 *replicaManager,
                                unsigned char worldId, BitStream *out);
    void SendInitialState(DataStructures::List<Replica3 *> &newObjects, const PRO &sendParameters,
                          KelPeerInterface *peer, unsigned char worldId);
    bool HoldDownloadPacket(Packet *packet, unsigned int maximumHeld);
    void ReleaseDownloadGroup(KelPeerInterface *peer, Packet *complete);

    ReplicaManager3 *pushedInto; // the manager whose world lists it, or null
    unsigned char pushedWorld;
};

// The plugin. Derive from it to supply the connection factory.
class KELVOR_API ReplicaManager3 : public PluginInterface2 {
  public:
    // Download packets a connection may have held at once before its
    // connection is closed (they are messages of a remote system that says
    // it is sending its first batch).
    static constexpr unsigned int DEFAULT_MAXIMUM_HELD_DOWNLOAD_PACKETS = 8192;

    ReplicaManager3();
    // Detaches every replica. Connections still pushed are not deallocated:
    // the derived class (whose DeallocConnection that would take) is gone by
    // then, so pop them, or detach the plugin from its peer, first.
    ~ReplicaManager3() override;

    // The application's factory: a new connection for that system, or null.
    virtual Connection_RM3 *AllocConnection(const SystemAddress &systemAddress, KelvorGUID kelvorGUID) const = 0;
    virtual void DeallocConnection(Connection_RM3 *connection) const = 0;

    void SetAutoManageConnections(bool autoCreate, bool autoDestroy);
    bool GetAutoCreateConnections() const { return autoCreateConnections; }
    bool GetAutoDestroyConnections() const { return autoDestroyConnections; }
    void AutoCreateConnectionList(DataStructures::List<KelvorGUID> &participantListIn,
                                  DataStructures::List<Connection_RM3 *> &participantListOut,
                                  unsigned char worldId = 0);
    // False for null, for an unknown world, for a connection already pushed
    // and for a GUID that already has a connection in the world.
    bool PushConnection(Connection_RM3 *newConnection, unsigned char worldId = 0);
    // Removes the connection from its world (with the pop actions of the
    // replicas its system created) and returns it, or null.
    Connection_RM3 *PopConnection(unsigned int index, unsigned char worldId = 0);
    Connection_RM3 *PopConnection(KelvorGUID guid, unsigned char worldId = 0);

    // Starts replicating the replica in the world. False for an unknown
    // world, a world without a NetworkIDManager, or a replica referenced
    // elsewhere; true (changing nothing) when it is referenced there already.
    bool Reference(Replica3 *replica, unsigned char worldId = 0);
    // Stops replicating it (sending nothing: call BroadcastDestruction first
    // to tell the others). Its records on every connection go.
    void Dereference(Replica3 *replica, unsigned char worldId = 0);
    void DereferenceList(DataStructures::List<Replica3 *> &replicaListIn, unsigned char worldId = 0);

    void GetReplicasCreatedByMe(DataStructures::List<Replica3 *> &replicaListOut, unsigned char worldId = 0);
    void GetReplicasCreatedByGuid(KelvorGUID guid, DataStructures::List<Replica3 *> &replicaListOut,
                                  unsigned char worldId = 0);
    void GetReferencedReplicaList(DataStructures::List<Replica3 *> &replicaListOut, unsigned char worldId = 0);
    unsigned int GetReplicaCount(unsigned char worldId = 0) const;
    Replica3 *GetReplicaAtIndex(unsigned int index, unsigned char worldId = 0);
    unsigned int GetConnectionCount(unsigned char worldId = 0) const;
    Connection_RM3 *GetConnectionAtIndex(unsigned int index, unsigned char worldId = 0) const;
    Connection_RM3 *GetConnectionBySystemAddress(const SystemAddress &sa, unsigned char worldId = 0) const;
    Connection_RM3 *GetConnectionByGUID(KelvorGUID guid, unsigned char worldId = 0) const;
    void GetConnectionsThatHaveReplicaConstructed(Replica3 *replica,
                                                  DataStructures::List<Connection_RM3 *> &connectionsThatHaveConstructedThisReplica,
                                                  unsigned char worldId = 0);
    // True when every connection of the world has completed its download.
    bool GetAllConnectionDownloadsCompleted(unsigned char worldId = 0) const;
    Replica3 *GetReplicaByNetworkID(NetworkID networkId, unsigned char worldId = 0);

    void SetDefaultOrderingChannel(char def) { defaultSendParameters.orderingChannel = def; }
    void SetDefaultPacketPriority(PacketPriority def) { defaultSendParameters.priority = def; }
    void SetDefaultPacketReliability(PacketReliability def) { defaultSendParameters.reliability = def; }
    PRO GetDefaultSendParameters() const { return defaultSendParameters; }
    // Milliseconds between serialization passes; 0 runs one every update.
    void SetAutoSerializeInterval(Time intervalMS) { autoSerializeInterval = intervalMS; }
    void SetMaximumHeldDownloadPackets(unsigned int count) { maximumHeldDownloadPackets = count; }
    unsigned int GetMaximumHeldDownloadPackets() const { return maximumHeldDownloadPackets; }

    // A new world without connections or replicas; an existing one stays as it is.
    void AddWorld(unsigned char worldId);
    // Detaches the world's replicas and connections (as Clear does) and
    // deletes it. World 0 is never removed.
    void RemoveWorld(unsigned char worldId);
    bool HasWorld(unsigned char worldId) const { return World(worldId) != nullptr; }
    // The world's NetworkIDManager, which must outlive its use here.
    void SetNetworkIDManager(NetworkIDManager *manager, unsigned char worldId = 0);
    NetworkIDManager *GetNetworkIDManager(unsigned char worldId = 0) const;

    // Every world: deallocates its connections when auto-destroying them
    // (else releases their held packets), detaches its replicas and empties
    // it; with deleteWorlds the worlds go too (world 0 comes back empty).
    void Clear(bool deleteWorlds = false);

    // Destruction to every connection of the replica's world that has it
    // constructed, except the one at exclusionAddress.
    void BroadcastDestruction(Replica3 *replica, const SystemAddress &exclusionAddress);
    void BroadcastDestructionList(DataStructures::List<Replica3 *> &replicaListSource,
                                  const SystemAddress &exclusionAddress, unsigned char worldId = 0);
    void DeallocReplicaNoBroadcastDestruction(Connection_RM3 *sourceConnection, Replica3 *replica);

  protected:
    void OnDetach() override;
    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnKelPeerShutdown() override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID kelvorGUID,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID kelvorGUID, bool isIncoming) override;

  private:
    friend class Connection_RM3;
    friend class Replica3;

    struct RM3World {
        explicit RM3World(unsigned char id);
        DataStructures::List<Connection_RM3 *> connections;
        DataStructures::List<Replica3 *> replicas;
        unsigned char worldId;
        NetworkIDManager *networkIDManager;
    };

    // Where a replication message's fields are in its packet.
    struct MessageFrame {
        unsigned int dataOffset; // first byte after the identifier and world bytes
        Time timestamp;          // 0 when not time-stamped
    };

    RM3World *World(unsigned char worldId) const {
        return worldId == RM3_NO_WORLD ? nullptr : worldsById[worldId];
    }
    bool IsReferencedIn(const Replica3 *replica, unsigned char worldId) const {
        return replica != nullptr && replica->replicaManager == this && replica->worldId == worldId;
    }
    // The replica the world's identifier manager names, when it is one
    // referenced in that world.
    Replica3 *ReferencedReplica(const RM3World &world, NetworkID id) const;
    void ReferenceInternal(Replica3 *replica, RM3World &world);
    void DetachReplica(Replica3 *replica);
    // Empties a world as Clear does.
    void EmptyWorld(RM3World &world);
    void PopAndDeallocateAll(RM3World &world);
    // A connection destroyed while still pushed.
    void ForgetConnection(Connection_RM3 *connection);

    void SerializationPass(Time now);
    void SerializeWorld(RM3World &world, Time now);
    void SerializeConnection(RM3World &world, Connection_RM3 &connection);

    // One construction entry of a message, remembered for the rest of it.
    struct ConstructionEntry {
        NetworkID id;
        Replica3 *replica; // null when the entry had no effect here
        bool created;
        bool postDone;
    };

    ReceiveVerdict OnConstruction(Packet *packet, RM3World &world, const MessageFrame &frame);
    // Each false when the message must stop there.
    bool ReadConstructionEntry(const Packet *packet, BitStream &reader, RM3World &world, Connection_RM3 &source,
                               DataStructures::List<ConstructionEntry> &entries);
    bool ReadCreatedObject(const Packet *packet, BitStream &reader, RM3World &world, Connection_RM3 &source,
                           BitSize_t entryEnd, ConstructionEntry &entry);
    bool ReadPostConstructionEntry(const Packet *packet, BitStream &reader, const RM3World &world,
                                   Connection_RM3 &source, ConstructionEntry &entry);
    void ReadDestructions(const Packet *packet, BitStream &reader, RM3World &world, Connection_RM3 &source);
    // The entry's replica if the callbacks since left it in place, else null.
    Replica3 *StillThere(const RM3World &world, const ConstructionEntry &entry) const;
    ReceiveVerdict OnSerialize(Packet *packet, RM3World &world, const MessageFrame &frame);
    ReceiveVerdict OnDownloadStarted(Packet *packet, RM3World &world, const MessageFrame &frame);
    ReceiveVerdict OnDownloadComplete(Packet *packet, RM3World &world, const MessageFrame &frame);
    void OnValidation(Packet *packet, RM3World &world);
    // Holds a download packet; past the limit, closes the connection.
    ReceiveVerdict Hold(Packet *packet, Connection_RM3 &connection);

    PRO defaultSendParameters;
    Time autoSerializeInterval;
    Time lastAutoSerialize;
    bool autoCreateConnections;
    bool autoDestroyConnections;
    unsigned int maximumHeldDownloadPackets;
    Replica3 *replicaBeingDeallocated;
    uint32_t nextReferenceIndex;
    RM3World *worldsById[RM3_NO_WORLD];
    DataStructures::List<RM3World *> worlds;
    // Reused by every world's pass, so its streams keep their storage.
    SerializeParameters passParameters;
};

} // namespace Kelvor
