// ReplicaManager3: worlds, connections, the references of replicas, the
// destruction broadcasts and the plugin callbacks that drive them.
#include "ReplicaManager3.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"

namespace Kelvor {

namespace {

const unsigned int MAXIMUM_DESTRUCTIONS_PER_MESSAGE = 0xFFFF;

void PatchUint(BitStream *bs, BitSize_t at, uint32_t value, unsigned int bytes) {
    unsigned char *data = bs->GetData() + at / 8;
    for (unsigned int i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

} // namespace

ReplicaManager3::RM3World::RM3World(unsigned char id) : worldId(id), networkIDManager(nullptr) {}

ReplicaManager3::ReplicaManager3()
    : defaultSendParameters{PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, 0}, autoSerializeInterval(30),
      lastAutoSerialize(0), autoCreateConnections(true), autoDestroyConnections(true),
      maximumHeldDownloadPackets(DEFAULT_MAXIMUM_HELD_DOWNLOAD_PACKETS), replicaBeingDeallocated(nullptr),
      nextReferenceIndex(0) {
    for (RM3World *&world : worldsById) world = nullptr;
    AddWorld(0);
}

ReplicaManager3::~ReplicaManager3() {
    // DeallocConnection belongs to the derived class, already destroyed:
    // connections are only let go of.
    for (RM3World *world : worlds) {
        for (Connection_RM3 *connection : world->connections) {
            connection->ClearDownloadGroup(peerInterface);
            connection->DropAllRecords();
            connection->pushedInto = nullptr;
            connection->pushedWorld = RM3_NO_WORLD;
        }
        for (Replica3 *replica : world->replicas) DetachReplica(replica);
        KelDelete(world, _FILE_AND_LINE_);
    }
}

// ---------------------------------------------------------------- worlds

void ReplicaManager3::AddWorld(unsigned char worldId) {
    if (worldId == RM3_NO_WORLD || worldsById[worldId] != nullptr) return;
    RM3World *world = KelNew<RM3World>(_FILE_AND_LINE_, worldId);
    if (world == nullptr) return;
    if (!worlds.Push(world, _FILE_AND_LINE_)) {
        KelDelete(world, _FILE_AND_LINE_);
        return;
    }
    worldsById[worldId] = world;
}

void ReplicaManager3::RemoveWorld(unsigned char worldId) {
    RM3World *world = World(worldId);
    if (world == nullptr || worldId == 0) return;
    EmptyWorld(*world);
    worlds.RemoveAtIndex(worlds.GetIndexOf(world));
    worldsById[worldId] = nullptr;
    KelDelete(world, _FILE_AND_LINE_);
}

void ReplicaManager3::SetNetworkIDManager(NetworkIDManager *manager, unsigned char worldId) {
    if (RM3World *world = World(worldId)) world->networkIDManager = manager;
}

NetworkIDManager *ReplicaManager3::GetNetworkIDManager(unsigned char worldId) const {
    const RM3World *world = World(worldId);
    return world != nullptr ? world->networkIDManager : nullptr;
}

void ReplicaManager3::DetachReplica(Replica3 *replica) {
    replica->replicaManager = nullptr;
    replica->worldId = RM3_NO_WORLD;
    replica->serializationRecord = nullptr;
    replica->SetNetworkIDManager(nullptr);
}

void ReplicaManager3::EmptyWorld(RM3World &world) {
    DataStructures::List<Connection_RM3 *> connections(world.connections);
    DataStructures::List<Replica3 *> replicas(world.replicas);
    world.connections.Clear(false, _FILE_AND_LINE_);
    world.replicas.Clear(false, _FILE_AND_LINE_);
    for (Connection_RM3 *connection : connections) {
        connection->ClearDownloadGroup(peerInterface);
        // Out of its world its records would name replicas it no longer follows.
        connection->DropAllRecords();
        connection->pushedInto = nullptr;
        connection->pushedWorld = RM3_NO_WORLD;
        if (autoDestroyConnections) DeallocConnection(connection);
    }
    for (Replica3 *replica : replicas) DetachReplica(replica);
}

void ReplicaManager3::Clear(bool deleteWorlds) {
    for (unsigned int i = 0; i < worlds.Size(); ++i) EmptyWorld(*worlds[i]);
    if (!deleteWorlds) return;
    // World 0 always exists; it forgets its identifier manager like the
    // others forget theirs.
    for (unsigned int i = worlds.Size(); i-- > 0;) {
        RM3World *world = worlds[i];
        if (world->worldId == 0) {
            world->networkIDManager = nullptr;
            continue;
        }
        worldsById[world->worldId] = nullptr;
        worlds.RemoveAtIndex(i);
        KelDelete(world, _FILE_AND_LINE_);
    }
}

// ---------------------------------------------------------------- connections

void ReplicaManager3::SetAutoManageConnections(bool autoCreate, bool autoDestroy) {
    autoCreateConnections = autoCreate;
    autoDestroyConnections = autoDestroy;
}

void ReplicaManager3::AutoCreateConnectionList(DataStructures::List<KelvorGUID> &participantListIn,
                                               DataStructures::List<Connection_RM3 *> &participantListOut,
                                               unsigned char worldId) {
    if (World(worldId) == nullptr) return;
    for (unsigned int i = 0; i < participantListIn.Size(); ++i) {
        const KelvorGUID guid = participantListIn[i];
        if (GetConnectionByGUID(guid, worldId) != nullptr) continue;
        const SystemAddress address =
            peerInterface != nullptr ? peerInterface->GetSystemAddressFromGuid(guid) : UNASSIGNED_SYSTEM_ADDRESS;
        Connection_RM3 *connection = AllocConnection(address, guid);
        if (connection == nullptr) continue;
        if (PushConnection(connection, worldId)) participantListOut.Push(connection, _FILE_AND_LINE_);
        else DeallocConnection(connection);
    }
}

bool ReplicaManager3::PushConnection(Connection_RM3 *newConnection, unsigned char worldId) {
    RM3World *world = World(worldId);
    if (world == nullptr || newConnection == nullptr || newConnection->pushedInto != nullptr) return false;
    if (GetConnectionByGUID(newConnection->GetKelvorGUID(), worldId) != nullptr) return false;
    if (!world->connections.Push(newConnection, _FILE_AND_LINE_)) return false;
    // A connection popped earlier starts afresh: what it recorded then may
    // name replicas that are gone.
    newConnection->DropAllRecords();
    newConnection->pushedInto = this;
    newConnection->pushedWorld = worldId;
    newConnection->SendValidation(peerInterface, worldId);
    const RM3QueryMode mode = newConnection->QueryConstructionMode();
    if (mode == RM3QM_QUERY_CONSTRUCTION || mode == RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION)
        for (unsigned int i = 0; i < world->replicas.Size(); ++i)
            newConnection->OnLocalReference(world->replicas[i], this);
    return true;
}

Connection_RM3 *ReplicaManager3::PopConnection(unsigned int index, unsigned char worldId) {
    RM3World *world = World(worldId);
    if (world == nullptr || index >= world->connections.Size()) return nullptr;
    Connection_RM3 *connection = world->connections[index];
    connection->ClearDownloadGroup(peerInterface);

    DataStructures::List<Replica3 *> created, broadcast;
    DataStructures::List<NetworkID> toDelete;
    GetReplicasCreatedByGuid(connection->GetKelvorGUID(), created, worldId);
    for (unsigned int i = 0; i < created.Size(); ++i) {
        Replica3 *replica = created[i];
        const RM3PopAction action = replica->QueryActionOnPopConnection(connection);
        replica->OnPoppedConnection(connection);
        if (action == RM3PA_DELETE_REPLICA || action == RM3PA_DELETE_AND_BROADCAST) {
            if (replica->GetNetworkIDManager() != nullptr) toDelete.Push(replica->GetNetworkID(), _FILE_AND_LINE_);
            if (action == RM3PA_DELETE_AND_BROADCAST) broadcast.Push(replica, _FILE_AND_LINE_);
        } else if (action == RM3PA_KEEP_REPLICA) {
            for (LastSerializationResult *record : connection->toSerializeRecords) {
                record->whenLastSerialized = 0;
                if (record->perConnectionLastSent != nullptr) record->perConnectionLastSent->Empty();
            }
        }
    }
    BroadcastDestructionList(broadcast, connection->GetSystemAddress(), worldId);
    for (unsigned int i = 0; i < toDelete.Size(); ++i) {
        // Looked up again: deleting one replica may have deleted another.
        Replica3 *replica = ReferencedReplica(*world, toDelete[i]);
        if (replica == nullptr) continue;
        replica->PreDestruction(connection);
        replica->DeallocReplica(connection);
    }

    const unsigned int at = world->connections.GetIndexOf(connection);
    if (at != DataStructures::MAX_UNSIGNED_LONG) world->connections.RemoveAtIndex(at);
    connection->pushedInto = nullptr;
    connection->pushedWorld = RM3_NO_WORLD;
    return connection;
}

Connection_RM3 *ReplicaManager3::PopConnection(KelvorGUID guid, unsigned char worldId) {
    const RM3World *world = World(worldId);
    if (world == nullptr) return nullptr;
    for (unsigned int i = 0; i < world->connections.Size(); ++i)
        if (world->connections[i]->GetKelvorGUID() == guid) return PopConnection(i, worldId);
    return nullptr;
}

void ReplicaManager3::ForgetConnection(Connection_RM3 *connection) {
    RM3World *world = World(connection->pushedWorld);
    connection->ClearDownloadGroup(peerInterface);
    connection->pushedInto = nullptr;
    connection->pushedWorld = RM3_NO_WORLD;
    if (world == nullptr) return;
    const unsigned int at = world->connections.GetIndexOf(connection);
    if (at != DataStructures::MAX_UNSIGNED_LONG) world->connections.RemoveAtIndex(at);
}

unsigned int ReplicaManager3::GetConnectionCount(unsigned char worldId) const {
    const RM3World *world = World(worldId);
    return world != nullptr ? world->connections.Size() : 0;
}

Connection_RM3 *ReplicaManager3::GetConnectionAtIndex(unsigned int index, unsigned char worldId) const {
    const RM3World *world = World(worldId);
    return world != nullptr && index < world->connections.Size() ? world->connections[index] : nullptr;
}

Connection_RM3 *ReplicaManager3::GetConnectionBySystemAddress(const SystemAddress &sa, unsigned char worldId) const {
    const RM3World *world = World(worldId);
    if (world == nullptr) return nullptr;
    for (Connection_RM3 *connection : world->connections)
        if (connection->GetSystemAddress() == sa) return connection;
    return nullptr;
}

Connection_RM3 *ReplicaManager3::GetConnectionByGUID(KelvorGUID guid, unsigned char worldId) const {
    const RM3World *world = World(worldId);
    if (world == nullptr) return nullptr;
    for (Connection_RM3 *connection : world->connections)
        if (connection->GetKelvorGUID() == guid) return connection;
    return nullptr;
}

void ReplicaManager3::GetConnectionsThatHaveReplicaConstructed(Replica3 *replica,
                                                               DataStructures::List<Connection_RM3 *> &connections,
                                                               unsigned char worldId) {
    connections.Clear(true, _FILE_AND_LINE_);
    const RM3World *world = World(worldId);
    if (world == nullptr) return;
    for (Connection_RM3 *connection : world->connections)
        if (connection->HasReplicaConstructed(replica)) connections.Push(connection, _FILE_AND_LINE_);
}

bool ReplicaManager3::GetAllConnectionDownloadsCompleted(unsigned char worldId) const {
    const RM3World *world = World(worldId);
    if (world == nullptr) return false;
    for (Connection_RM3 *connection : world->connections)
        if (!connection->GetDownloadWasCompleted()) return false;
    return true;
}

// ---------------------------------------------------------------- replicas

void ReplicaManager3::ReferenceInternal(Replica3 *replica, RM3World &world) {
    replica->SetNetworkIDManager(world.networkIDManager);
    if (replica->creatingSystemGUID == UNASSIGNED_KELVOR_GUID) replica->creatingSystemGUID = GetMyGUIDUnified();
    replica->replicaManager = this;
    replica->worldId = world.worldId;
    if (replica->referenceIndex == 0xFFFFFFFFu) {
        replica->referenceIndex = nextReferenceIndex++;
        if (nextReferenceIndex == 0xFFFFFFFFu) nextReferenceIndex = 0;
    }
    world.replicas.Push(replica, _FILE_AND_LINE_);
}

bool ReplicaManager3::Reference(Replica3 *replica, unsigned char worldId) {
    RM3World *world = World(worldId);
    if (world == nullptr || replica == nullptr || world->networkIDManager == nullptr) return false;
    if (IsReferencedIn(replica, worldId)) return true;
    if (replica->replicaManager != nullptr && replica->worldId != RM3_NO_WORLD) return false; // referenced elsewhere
    ReferenceInternal(replica, *world);
    for (unsigned int i = 0; i < world->connections.Size(); ++i) {
        Connection_RM3 *connection = world->connections[i];
        const RM3QueryMode mode = connection->QueryConstructionMode();
        if (mode == RM3QM_QUERY_CONSTRUCTION || mode == RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION)
            connection->OnLocalReference(replica, this);
    }
    return true;
}

void ReplicaManager3::Dereference(Replica3 *replica, unsigned char worldId) {
    RM3World *world = World(worldId);
    if (world == nullptr || replica == nullptr) return;
    const unsigned int at = world->replicas.GetIndexOf(replica);
    if (at != DataStructures::MAX_UNSIGNED_LONG) world->replicas.RemoveAtIndex(at);
    for (unsigned int i = 0; i < world->connections.Size(); ++i) world->connections[i]->OnDereference(replica, this);
    if (IsReferencedIn(replica, worldId)) {
        // No longer this manager's: its destructor must not reach back here.
        replica->replicaManager = nullptr;
        replica->worldId = RM3_NO_WORLD;
        replica->serializationRecord = nullptr;
    }
}

void ReplicaManager3::DereferenceList(DataStructures::List<Replica3 *> &replicaListIn, unsigned char worldId) {
    for (unsigned int i = 0; i < replicaListIn.Size(); ++i) Dereference(replicaListIn[i], worldId);
}

void ReplicaManager3::GetReplicasCreatedByMe(DataStructures::List<Replica3 *> &replicaListOut, unsigned char worldId) {
    GetReplicasCreatedByGuid(GetMyGUIDUnified(), replicaListOut, worldId);
}

void ReplicaManager3::GetReplicasCreatedByGuid(KelvorGUID guid, DataStructures::List<Replica3 *> &replicaListOut,
                                               unsigned char worldId) {
    replicaListOut.Clear(true, _FILE_AND_LINE_);
    const RM3World *world = World(worldId);
    if (world == nullptr) return;
    for (Replica3 *replica : world->replicas)
        if (replica->creatingSystemGUID == guid) replicaListOut.Push(replica, _FILE_AND_LINE_);
}

void ReplicaManager3::GetReferencedReplicaList(DataStructures::List<Replica3 *> &replicaListOut, unsigned char worldId) {
    const RM3World *world = World(worldId);
    replicaListOut = world != nullptr ? world->replicas : DataStructures::List<Replica3 *>();
}

unsigned int ReplicaManager3::GetReplicaCount(unsigned char worldId) const {
    const RM3World *world = World(worldId);
    return world != nullptr ? world->replicas.Size() : 0;
}

Replica3 *ReplicaManager3::GetReplicaAtIndex(unsigned int index, unsigned char worldId) {
    const RM3World *world = World(worldId);
    return world != nullptr && index < world->replicas.Size() ? world->replicas[index] : nullptr;
}

Replica3 *ReplicaManager3::GetReplicaByNetworkID(NetworkID networkId, unsigned char worldId) {
    const RM3World *world = World(worldId);
    if (world == nullptr) return nullptr;
    for (Replica3 *replica : world->replicas)
        if (replica->GetNetworkID() == networkId) return replica;
    return nullptr;
}

Replica3 *ReplicaManager3::ReferencedReplica(const RM3World &world, NetworkID id) const {
    if (world.networkIDManager == nullptr || id == UNASSIGNED_NETWORK_ID) return nullptr;
    // The object that carries the identifier, as a replica of this world:
    // a parent pointer names an object of unknown class, so it is not used.
    Replica3 *replica = dynamic_cast<Replica3 *>(world.networkIDManager->GET_BASE_OBJECT_FROM_ID(id));
    return IsReferencedIn(replica, world.worldId) ? replica : nullptr;
}

void ReplicaManager3::DeallocReplicaNoBroadcastDestruction(Connection_RM3 *sourceConnection, Replica3 *replica) {
    if (replica == nullptr) return;
    replicaBeingDeallocated = replica;
    replica->DeallocReplica(sourceConnection);
    replicaBeingDeallocated = nullptr;
}

// ---------------------------------------------------------------- destruction broadcasts

void ReplicaManager3::BroadcastDestruction(Replica3 *replica, const SystemAddress &exclusionAddress) {
    if (replica == nullptr || replica->replicaManager != this || World(replica->worldId) == nullptr) return;
    DataStructures::List<Replica3 *> one;
    one.Push(replica, _FILE_AND_LINE_);
    BroadcastDestructionList(one, exclusionAddress, replica->worldId);
}

void ReplicaManager3::BroadcastDestructionList(DataStructures::List<Replica3 *> &replicaListSource,
                                               const SystemAddress &exclusionAddress, unsigned char worldId) {
    RM3World *world = World(worldId);
    if (world == nullptr || peerInterface == nullptr) return;
    DataStructures::List<Replica3 *> replicas;
    for (Replica3 *replica : replicaListSource)
        if (replica != nullptr && replica != replicaBeingDeallocated) replicas.Push(replica, _FILE_AND_LINE_);
    if (replicas.Size() == 0) return;
    const KelvorGUID me = GetMyGUIDUnified();
    for (Replica3 *replica : replicas)
        if (replica->deletingSystemGUID == UNASSIGNED_KELVOR_GUID) replica->deletingSystemGUID = me;

    for (unsigned int i = 0; i < world->connections.Size(); ++i) {
        Connection_RM3 *connection = world->connections[i];
        if (connection->GetSystemAddress() == exclusionAddress) continue;
        unsigned int next = 0;
        while (next < replicas.Size()) {
            BitStream message;
            message.Write(static_cast<MessageID>(ID_REPLICA_MANAGER_CONSTRUCTION));
            message.Write(worldId);
            message.Write(static_cast<uint16_t>(0)); // no constructions
            const BitSize_t countAt = message.GetWriteOffset();
            message.Write(static_cast<uint16_t>(0));
            unsigned int count = 0;
            for (; next < replicas.Size() && count < MAXIMUM_DESTRUCTIONS_PER_MESSAGE; ++next) {
                Replica3 *replica = replicas[next];
                if (!connection->HasReplicaConstructed(replica)) continue;
                message.Write(replica->GetNetworkID());
                const BitSize_t endAt = message.GetWriteOffset();
                message.Write(static_cast<uint32_t>(0));
                message.Write(replica->deletingSystemGUID);
                replica->SerializeDestruction(&message, connection);
                message.AlignWriteToByteBoundary();
                PatchUint(&message, endAt, message.GetWriteOffset(), 4);
                ++count;
            }
            if (count == 0) continue;
            PatchUint(&message, countAt, count, 2);
            peerInterface->Send(&message, defaultSendParameters.priority, defaultSendParameters.reliability,
                                defaultSendParameters.orderingChannel, connection->GetSystemAddress(), false,
                                defaultSendParameters.sendReceipt);
        }
    }
}

// ---------------------------------------------------------------- plugin callbacks

void ReplicaManager3::Update() {
    if (peerInterface == nullptr) return;
    for (unsigned int w = 0; w < worlds.Size(); ++w) {
        RM3World *world = worlds[w];
        for (unsigned int i = 0; i < world->connections.Size(); ++i) {
            Connection_RM3 *connection = world->connections[i];
            if (connection->isValidated) connection->AutoConstructByQuery(this, world->worldId);
        }
    }
    SerializationPass(GetTime());
}

void ReplicaManager3::PopAndDeallocateAll(RM3World &world) {
    while (world.connections.Size() > 0) {
        Connection_RM3 *connection = PopConnection(world.connections.Size() - 1, world.worldId);
        if (connection == nullptr) break;
        DeallocConnection(connection);
    }
}

void ReplicaManager3::OnKelPeerShutdown() {
    if (autoDestroyConnections)
        for (unsigned int i = 0; i < worlds.Size(); ++i) PopAndDeallocateAll(*worlds[i]);
    Clear(false);
}

void ReplicaManager3::OnDetach() { OnKelPeerShutdown(); }

void ReplicaManager3::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID kelvorGUID, bool) {
    if (!autoCreateConnections) return;
    Connection_RM3 *connection = AllocConnection(systemAddress, kelvorGUID);
    if (connection != nullptr && !PushConnection(connection, 0)) DeallocConnection(connection);
}

void ReplicaManager3::OnClosedConnection(const SystemAddress &, KelvorGUID kelvorGUID, PI2_LostConnectionReason) {
    if (!autoDestroyConnections) return;
    // The system is gone from every world, not only world 0: a connection
    // left in another would refuse the same system's next connection.
    for (unsigned int i = 0; i < worlds.Size(); ++i)
        if (Connection_RM3 *connection = PopConnection(kelvorGUID, worlds[i]->worldId)) DeallocConnection(connection);
}

} // namespace Kelvor
