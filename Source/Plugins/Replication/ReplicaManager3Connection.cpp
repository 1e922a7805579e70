// Connection_RM3: one remote system's records of the replicas of its world,
// the construction queries, the construction batches it sends and the
// download packets it holds.
//
// Every record a connection owns is in exactly one of constructedRecords
// (the replica exists on the remote system) and toConstructRecords (it is
// still to be asked about construction); toSerializeRecords and
// toDestructRecords name records of constructedRecords. The moves below
// keep that true whatever order the messages and queries come in.
#include "ReplicaManager3.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <functional>

namespace Kelvor {

namespace {

// Stands for "no such index" throughout these lists: the value GetIndexOf gives for a missing
// entry, and the one FileAsConstructed treats as a failed insert.
const unsigned int NOT_FOUND = DataStructures::MAX_UNSIGNED_LONG;
// Entries of one kind that one construction message can count.
const unsigned int MAXIMUM_ENTRIES_PER_MESSAGE = 0xFFFF;

// Fills in a 32-bit field written earlier as a placeholder at a byte
// boundary (every offset and count of the construction message sits on one).
void PatchUint32(BitStream *bs, BitSize_t at, uint32_t value) {
    // The offset is in bits, so dividing by 8 gives the byte to start at: offset 16 patches bytes
    // 2 to 5. An offset off a byte boundary would be rounded down and overwrite its neighbour's
    // bits.
    unsigned char *bytes = bs->GetData() + at / 8;
    // Most significant byte first: 0x01020304 is stored as 01 02 03 04. The write offset of the
    // stream stays as it was, so writing goes on at the end.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

void PatchUint16(BitStream *bs, BitSize_t at, uint16_t value) {
    unsigned char *bytes = bs->GetData() + at / 8;
    bytes[0] = static_cast<unsigned char>(value >> 8);
    bytes[1] = static_cast<unsigned char>(value);
}

// Where the record sits after a callback that may have changed the list:
// index when it is still there, else wherever it went, or NOT_FOUND.
unsigned int RecordIndexAfterCallback(const DataStructures::List<LastSerializationResult *> &list, unsigned int index,
                                      LastSerializationResult *record) {
    // The common case is an unchanged list, and this check spares a search of the whole list for
    // it.
    if (index < list.Size() && list[index] == record) return index;
    return list.GetIndexOf(record);
}

void RemoveRecordFrom(DataStructures::List<LastSerializationResult *> &list, LastSerializationResult *record) {
    const unsigned int index = list.GetIndexOf(record);
    // A record that is not in the list is fine; callers use this without knowing whether it was
    // ever filed there.
    if (index != NOT_FOUND) list.RemoveAtIndex(index);
}

void Send(KelPeerInterface *peer, const BitStream &bs, const PRO &parameters, const SystemAddress &to) {
    peer->Send(&bs, parameters.priority, parameters.reliability, parameters.orderingChannel, to, false,
               parameters.sendReceipt);
}

} // namespace

Connection_RM3::Connection_RM3(const SystemAddress &address, KelvorGUID remoteGuid)
    : systemAddress(address), guid(remoteGuid), isValidated(false), isFirstConstruction(true),
      isGroupingDownload(false), downloadWasCompleted(false), pushedInto(nullptr), pushedWorld(RM3_NO_WORLD) {}

Connection_RM3::~Connection_RM3() {
    // The manager this connection was pushed into must drop its pointer first, while the
    // connection and its records are still whole.
    if (pushedInto != nullptr) pushedInto->ForgetConnection(this);
    // Records only: their replicas may be gone already.
    for (unsigned int i = 0; i < constructedRecords.Size(); ++i) KelDelete(constructedRecords[i], _FILE_AND_LINE_);
    // toSerializeRecords and toDestructRecords need no pass of their own, since they name records
    // that constructedRecords has already covered.
    for (LastSerializationResult *record : toConstructRecords) KelDelete(record, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- defaults

void Connection_RM3::GetConstructedReplicas(DataStructures::List<Replica3 *> &objectsTheyDoHave) {
    objectsTheyDoHave.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < constructedRecords.Size(); ++i)
        objectsTheyDoHave.Push(constructedRecords[i]->replica, _FILE_AND_LINE_);
}

void Connection_RM3::SerializeOnDownloadStarted(BitStream *) {}
void Connection_RM3::DeserializeOnDownloadStarted(BitStream *) {}
void Connection_RM3::SerializeOnDownloadComplete(BitStream *) {}
void Connection_RM3::DeserializeOnDownloadComplete(BitStream *) {}
bool Connection_RM3::QueryGroupDownloadMessages() const { return false; }
// By default both loops of AutoConstructByQuery run, so replicas are asked about construction and,
// once constructed, about destruction.
RM3QueryMode Connection_RM3::QueryConstructionMode() const { return RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION; }
// Leaves both lists empty, so in connection-lists mode nothing is constructed or destroyed until a
// subclass overrides it.
void Connection_RM3::QueryReplicaList(DataStructures::List<Replica3 *> &, DataStructures::List<Replica3 *> &) {}
bool Connection_RM3::QuerySerializationList(DataStructures::List<Replica3 *> &) { return false; }

int Connection_RM3::Replica3LSRComp(Replica3 *const &replica, LastSerializationResult *const &data) {
    const Replica3 *other = data->replica;
    // The order of constructedRecords: lower referenceIndex first, so index 3 against 7 gives -1.
    // A replica's referenceIndex must not change while a record of it is filed, or lookups would
    // search in the wrong place.
    if (replica->referenceIndex != other->referenceIndex) return replica->referenceIndex < other->referenceIndex ? -1 : 1;
    if (replica == other) return 0;
    // Two different replicas with equal indices still need a fixed order. std::less gives a total
    // order over pointers, which a plain < does not promise for unrelated objects.
    return std::less<const Replica3 *>()(replica, other) ? -1 : 1;
}

bool Connection_RM3::HasReplicaConstructed(Replica3 *replica) { return ConstructedRecordOf(replica) != nullptr; }

// ---------------------------------------------------------------- records

LastSerializationResult *Connection_RM3::NewRecord(Replica3 *replica) {
    LastSerializationResult *record = KelNew<LastSerializationResult>(_FILE_AND_LINE_);
    // The result is null when the allocation fails, and callers check for that before filing the
    // record.
    if (record != nullptr) record->replica = replica;
    return record;
}

void Connection_RM3::DeleteRecord(LastSerializationResult *record) {
    // The replica can be pointing at the record of another connection, so the pointer is cleared
    // only when it names this one. Without that it would go on pointing at freed memory. The
    // replica must still be alive here; DropAllRecords avoids this method for that reason.
    if (record->replica != nullptr && record->replica->serializationRecord == record)
        record->replica->serializationRecord = nullptr;
    KelDelete(record, _FILE_AND_LINE_);
}

LastSerializationResult *Connection_RM3::ConstructedRecordOf(Replica3 *replica) {
    if (replica == nullptr) return nullptr;
    bool exists = false;
    // The index counts only when exists is set; it must not be used as a position otherwise.
    const unsigned int index = constructedRecords.GetIndexFromKey(replica, &exists);
    return exists ? constructedRecords[index] : nullptr;
}

unsigned int Connection_RM3::ToConstructIndexOf(Replica3 *replica) const {
    // These records are not sorted by replica, so this is a linear search, unlike the keyed lookup
    // in constructedRecords.
    for (unsigned int i = 0; i < toConstructRecords.Size(); ++i)
        if (toConstructRecords[i]->replica == replica) return i;
    return NOT_FOUND;
}

bool Connection_RM3::FileAsConstructed(LastSerializationResult *record, bool queryDestruction) {
    // The insert comes first because it is the step that can refuse. On false no list has been
    // touched and the caller still owns the record, which it must delete or file elsewhere.
    if (constructedRecords.Insert(record->replica, record, false, _FILE_AND_LINE_) == NOT_FOUND) return false;
    toSerializeRecords.Push(record, _FILE_AND_LINE_);
    // With queryDestruction false the record is still constructed and serialized, but the
    // destruction loop does not ask about it.
    if (queryDestruction) toDestructRecords.Push(record, _FILE_AND_LINE_);
    return true;
}

void Connection_RM3::StopSerializing(LastSerializationResult *record) {
    // Only state updates end here. The record stays in constructedRecords, because the object
    // still exists on the remote system, and it may stay in toDestructRecords.
    RemoveRecordFrom(toSerializeRecords, record);
    if (record->replica != nullptr && record->replica->serializationRecord == record)
        record->replica->serializationRecord = nullptr;
}

void Connection_RM3::ForgetPending(Replica3 *replica) {
    // Nulled rather than removed: a batch being written walks these lists.
    for (Replica3 *&pending : pendingConstructions)
        if (pending == replica) pending = nullptr;
    for (Replica3 *&pending : pendingDestructions)
        if (pending == replica) pending = nullptr;
}

void Connection_RM3::OnLocalReference(Replica3 *replica, ReplicaManager3 *) {
    // Repeated references are harmless: a replica that already has a record in either owning list
    // gets no second one.
    if (replica == nullptr || ConstructedRecordOf(replica) != nullptr || ToConstructIndexOf(replica) != NOT_FOUND)
        return;
    LastSerializationResult *record = NewRecord(replica);
    // A record that could not be filed has no owner, so it is deleted at once. The replica then
    // has no record here until it is referenced again.
    if (record != nullptr && !toConstructRecords.Push(record, _FILE_AND_LINE_)) DeleteRecord(record);
}

void Connection_RM3::OnDereference(Replica3 *replica, ReplicaManager3 *) {
    if (replica == nullptr) return;
    // Done before the records go, and even when there is no record, since a replica can be pending
    // for the batch now being written without having one.
    ForgetPending(replica);
    const unsigned int waiting = ToConstructIndexOf(replica);
    if (waiting != NOT_FOUND) {
        LastSerializationResult *record = toConstructRecords[waiting];
        toConstructRecords.RemoveAtIndex(waiting);
        DeleteRecord(record);
    }
    LastSerializationResult *record = ConstructedRecordOf(replica);
    if (record == nullptr) return;
    // Removal finds the entry by comparing against the replica inside each record, so it has to
    // come before the record is deleted. The two lists that merely name the record are cleaned
    // next, and only then is it freed.
    constructedRecords.Remove(replica);
    StopSerializing(record);
    RemoveRecordFrom(toDestructRecords, record);
    DeleteRecord(record);
}

LastSerializationResult *Connection_RM3::TakeOrMakeRecord(Replica3 *replica) {
    // A waiting record is taken out of toConstructRecords and reused, so that it does not end up
    // in both owning lists. From here until it is filed the caller is its only owner.
    const unsigned int waiting = ToConstructIndexOf(replica);
    if (waiting == NOT_FOUND) return NewRecord(replica);
    LastSerializationResult *record = toConstructRecords[waiting];
    toConstructRecords.RemoveAtIndex(waiting);
    return record;
}

void Connection_RM3::OnDownloadFromThisSystem(Replica3 *replica, ReplicaManager3 *) {
    if (replica == nullptr || ConstructedRecordOf(replica) != nullptr) return; // never a second record
    const RM3QueryMode mode = QueryConstructionMode();
    LastSerializationResult *record = TakeOrMakeRecord(replica);
    if (record == nullptr) return;
    // In connection-lists mode the destructions come from QueryReplicaList, so the record is kept
    // out of the list of destruction queries.
    if (!FileAsConstructed(record, mode != RM3QM_CONNECTION_LISTS)) DeleteRecord(record);
}

void Connection_RM3::OnDownloadFromOtherSystem(Replica3 *replica, ReplicaManager3 *replicaManager) {
    // In the query modes the replica waits in toConstructRecords until its QueryConstruction
    // decides. In connection-lists mode nothing would ask it, so no record is made.
    if (QueryConstructionMode() != RM3QM_CONNECTION_LISTS) OnLocalReference(replica, replicaManager);
}

void Connection_RM3::OnNeverConstruct(unsigned int queryToConstructIdx, ReplicaManager3 *) {
    // Indices come from outside this method, so one past the end is ignored rather than trusted to
    // be current.
    if (queryToConstructIdx >= toConstructRecords.Size()) return;
    LastSerializationResult *record = toConstructRecords[queryToConstructIdx];
    toConstructRecords.RemoveAtIndex(queryToConstructIdx);
    // With its record gone the replica is not asked again, unless a later OnLocalReference gives
    // it a new one.
    DeleteRecord(record);
}

void Connection_RM3::OnConstructToThisConnection(unsigned int queryToConstructIdx, ReplicaManager3 *) {
    if (queryToConstructIdx >= toConstructRecords.Size()) return;
    LastSerializationResult *record = toConstructRecords[queryToConstructIdx];
    toConstructRecords.RemoveAtIndex(queryToConstructIdx);
    // Reached from a construction query, so destruction is to be queried too. The overload taking
    // a replica passes false, as it serves connection lists.
    if (!FileAsConstructed(record, true)) DeleteRecord(record);
}

void Connection_RM3::OnConstructToThisConnection(Replica3 *replica, ReplicaManager3 *) {
    if (replica == nullptr || ConstructedRecordOf(replica) != nullptr) return;
    LastSerializationResult *record = TakeOrMakeRecord(replica);
    if (record == nullptr) return;
    if (!FileAsConstructed(record, false)) DeleteRecord(record);
}

void Connection_RM3::OnNeverSerialize(LastSerializationResult *lsr, ReplicaManager3 *) {
    // The record stays constructed and can still be asked about destruction; it just sends no more
    // state.
    if (lsr != nullptr) StopSerializing(lsr);
}

void Connection_RM3::OnReplicaAlreadyExists(unsigned int queryToConstructIdx, ReplicaManager3 *replicaManager) {
    OnConstructToThisConnection(queryToConstructIdx, replicaManager);
}

void Connection_RM3::OnDownloadExisting(Replica3 *replica, ReplicaManager3 *replicaManager) {
    if (QueryConstructionMode() == RM3QM_CONNECTION_LISTS) {
        OnConstructToThisConnection(replica, replicaManager);
        return;
    }
    // In the query modes only a replica still waiting here is moved. One already constructed, or
    // without a record, is left as it is.
    const unsigned int waiting = ToConstructIndexOf(replica);
    if (waiting != NOT_FOUND) OnConstructToThisConnection(waiting, replicaManager);
}

void Connection_RM3::OnSendDestructionFromQuery(unsigned int queryToDestructIdx, ReplicaManager3 *) {
    if (queryToDestructIdx >= toDestructRecords.Size()) return;
    LastSerializationResult *record = toDestructRecords[queryToDestructIdx];
    // The record leaves the three lists of constructed replicas before it enters
    // toConstructRecords, so it is not owned twice. constructedRecords.Remove needs the replica
    // inside the record, which is still intact at this point.
    toDestructRecords.RemoveAtIndex(queryToDestructIdx);
    StopSerializing(record);
    constructedRecords.Remove(record->replica);
    // The object may be constructed there again later.
    if (!toConstructRecords.Push(record, _FILE_AND_LINE_)) DeleteRecord(record);
}

void Connection_RM3::OnDoNotQueryDestruction(unsigned int queryToDestructIdx, ReplicaManager3 *) {
    // The replica stays constructed and goes on being serialized; it is only no longer asked
    // whether to be destroyed.
    if (queryToDestructIdx < toDestructRecords.Size()) toDestructRecords.RemoveAtIndex(queryToDestructIdx);
}

void Connection_RM3::DropAllRecords() {
    // Their replicas may be gone: only the records are touched (no pass is
    // running, so no replica points at one).
    for (unsigned int i = 0; i < constructedRecords.Size(); ++i) KelDelete(constructedRecords[i], _FILE_AND_LINE_);
    for (LastSerializationResult *record : toConstructRecords) KelDelete(record, _FILE_AND_LINE_);
    // The owning lists are cleared along with the two lists that name their records and the
    // pending replicas, so nothing keeps a pointer to what was just deleted.
    constructedRecords.Clear(false, _FILE_AND_LINE_);
    toConstructRecords.Clear(false, _FILE_AND_LINE_);
    toSerializeRecords.Clear(false, _FILE_AND_LINE_);
    toDestructRecords.Clear(false, _FILE_AND_LINE_);
    pendingConstructions.Clear(false, _FILE_AND_LINE_);
    pendingDestructions.Clear(false, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- construction queries

void Connection_RM3::AutoConstructByQuery(ReplicaManager3 *replicaManager3, unsigned char worldId) {
    if (replicaManager3 == nullptr) return;
    const RM3QueryMode mode = QueryConstructionMode();
    // The pending lists are members, not locals, so that OnDereference can null an entry in them
    // while callbacks run and while the batch is written.
    pendingConstructions.Clear(true, _FILE_AND_LINE_);
    pendingDestructions.Clear(true, _FILE_AND_LINE_);

    if (mode == RM3QM_QUERY_CONSTRUCTION || mode == RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION) {
        unsigned int index = 0;
        // Each pass either takes a record out of the list or moves index past it, which is what
        // ends the loop. The size is read again each time because the queries can change the list.
        while (index < toConstructRecords.Size()) {
            LastSerializationResult *record = toConstructRecords[index];
            Replica3 *replica = record->replica;
            const RM3ConstructionDecision decision = replica->QueryConstruction(this, replicaManager3);
            // If the query dereferences an earlier replica, everything shifts down: with A, B, C
            // and B being asked at index 1, removing A puts B at 0. The handlers below take an
            // index, so it must be the current one.
            const unsigned int at = RecordIndexAfterCallback(toConstructRecords, index, record);
            if (at == NOT_FOUND) continue; // the query dereferenced it; index names the next record now
            index = at;
            switch (decision) {
            case RM3CD_EXISTS_REMOTELY:
                OnReplicaAlreadyExists(index, replicaManager3);
                pendingConstructions.Push(replica, _FILE_AND_LINE_);
                break;
            // The record counts as constructed from now on, but the replica is not made pending,
            // so no construction entry is written for it.
            case RM3CD_EXISTS_REMOTELY_NO_MESSAGE: OnReplicaAlreadyExists(index, replicaManager3); break;
            case RM3CD_SEND_CONSTRUCTION:
                OnConstructToThisConnection(index, replicaManager3);
                pendingConstructions.Push(replica, _FILE_AND_LINE_);
                break;
            case RM3CD_NEVER_CONSTRUCT: OnNeverConstruct(index, replicaManager3); break;
            default: ++index; break; // asked again next update
            }
        }
    }

    if (mode == RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION) {
        unsigned int index = 0;
        // Replicas the loop above has just filed as constructed are asked here in the same update.
        // Records filed under plain RM3QM_QUERY_CONSTRUCTION are in this list too, but that mode
        // skips this loop.
        while (index < toDestructRecords.Size()) {
            LastSerializationResult *record = toDestructRecords[index];
            Replica3 *replica = record->replica;
            const RM3DestructionDecision decision = replica->QueryDestruction(this, replicaManager3);
            const unsigned int at = RecordIndexAfterCallback(toDestructRecords, index, record);
            if (at == NOT_FOUND) continue;
            index = at;
            switch (decision) {
            case RM3DD_SEND_DESTRUCTION:
                // The handler only moves records. The replica was read beforehand, and pushing it
                // is what gets its destruction written into the message.
                OnSendDestructionFromQuery(index, replicaManager3);
                pendingDestructions.Push(replica, _FILE_AND_LINE_);
                break;
            case RM3DD_STOP_QUERYING: OnDoNotQueryDestruction(index, replicaManager3); break;
            default: ++index; break;
            }
        }
    }

    if (mode == RM3QM_CONNECTION_LISTS) {
        QueryReplicaList(pendingConstructions, pendingDestructions);
        // Only replicas of this world: a record of any other would outlive it.
        for (unsigned int i = 0; i < pendingConstructions.Size();) {
            Replica3 *replica = pendingConstructions[i];
            if (!replicaManager3->IsReferencedIn(replica, worldId)) {
                // Removal brings the next entry to position i, so i advances only past entries
                // that are kept.
                pendingConstructions.RemoveAtIndex(i);
                continue;
            }
            OnConstructToThisConnection(replica, replicaManager3);
            ++i;
        }
        for (unsigned int i = 0; i < pendingDestructions.Size();) {
            Replica3 *replica = pendingDestructions[i];
            if (replica == nullptr) {
                pendingDestructions.RemoveAtIndex(i);
                continue;
            }
            // Here the record is deleted instead of going back to toConstructRecords as in
            // OnSendDestructionFromQuery, because this mode does not query construction. The
            // replica stays pending whether or not it had a record.
            if (LastSerializationResult *record = ConstructedRecordOf(replica)) {
                constructedRecords.Remove(replica);
                StopSerializing(record);
                RemoveRecordFrom(toDestructRecords, record);
                DeleteRecord(record);
            }
            ++i;
        }
    }

    // Passed by reference on purpose: a replica dereferenced by a callback during sending is
    // nulled in these very lists, and the writers skip null entries.
    SendConstruction(pendingConstructions, pendingDestructions, replicaManager3->defaultSendParameters,
                     replicaManager3->GetKelPeerInterface(), worldId, replicaManager3);
}

// ---------------------------------------------------------------- construction messages

void Connection_RM3::SendConstruction(DataStructures::List<Replica3 *> &newObjects,
                                      DataStructures::List<Replica3 *> &deletedObjects, PRO sendParameters,
                                      KelPeerInterface *peer, unsigned char worldId,
                                      ReplicaManager3 *replicaManager3) {
    // Returns before isFirstConstruction is cleared, so the download messages go around the first
    // batch that has something in it, not around an empty update.
    if (newObjects.Size() == 0 && deletedObjects.Size() == 0) return;
    if (peer == nullptr || replicaManager3 == nullptr) return;
    PRO parameters = sendParameters;
    // Whatever reliability the caller chose, the started, construction and complete messages must
    // arrive, and in this order, so they share one ordered channel.
    parameters.reliability = DELIVER_RELIABLE_ORDERED;
    const bool download = isFirstConstruction;

    if (download) {
        BitStream started;
        started.Write(static_cast<MessageID>(ID_REPLICA_MANAGER_DOWNLOAD_STARTED));
        started.Write(worldId);
        SerializeOnDownloadStarted(&started);
        Send(peer, started, parameters, systemAddress);
    }

    // A message counts at most 65535 entries of each kind; a larger batch
    // goes in several.
    unsigned int newDone = 0, deletedDone = 0;
    do {
        // With 70000 new and 10 deleted replicas, the first message takes 65535 and 10, the second
        // 4465 and 0. The subtraction cannot wrap, since the lists keep their size: forgotten
        // replicas are nulled, not removed.
        const unsigned int newCount = std::min(MAXIMUM_ENTRIES_PER_MESSAGE, newObjects.Size() - newDone);
        const unsigned int deletedCount = std::min(MAXIMUM_ENTRIES_PER_MESSAGE, deletedObjects.Size() - deletedDone);
        BitStream batch;
        WriteConstructionBatch(newObjects, newDone, newCount, deletedObjects, deletedDone, deletedCount,
                               replicaManager3, worldId, &batch);
        Send(peer, batch, parameters, systemAddress);
        newDone += newCount;
        deletedDone += deletedCount;
    } while (newDone < newObjects.Size() || deletedDone < deletedObjects.Size());

    // Goes after every batch and starts from the same ordered parameters, so that state follows
    // the construction of the object it belongs to.
    SendInitialState(newObjects, parameters, peer, worldId);

    if (download) {
        BitStream complete;
        complete.Write(static_cast<MessageID>(ID_REPLICA_MANAGER_DOWNLOAD_COMPLETE));
        complete.Write(worldId);
        SerializeOnDownloadComplete(&complete);
        Send(peer, complete, parameters, systemAddress);
    }
    isFirstConstruction = false;
}

void Connection_RM3::WriteConstructionBatch(DataStructures::List<Replica3 *> &newObjects, unsigned int firstNew,
                                            unsigned int newCount, DataStructures::List<Replica3 *> &deletedObjects,
                                            unsigned int firstDeleted, unsigned int deletedCount,
                                            ReplicaManager3 *replicaManager, unsigned char worldId, BitStream *out) {
    out->Write(static_cast<MessageID>(ID_REPLICA_MANAGER_CONSTRUCTION));
    out->Write(worldId);
    // The number of entries is known only after the loop, since null replicas are skipped, so a
    // zero is written now and patched later.
    const BitSize_t newCountAt = out->GetWriteOffset();
    out->Write(static_cast<uint16_t>(0));

    // The positions written, so that the post-construction entries match
    // them one for one even when a callback forgets a replica meanwhile.
    DataStructures::List<unsigned int> written;
    for (unsigned int i = firstNew; i < firstNew + newCount; ++i) {
        Replica3 *replica = newObjects[i];
        if (replica == nullptr) continue;
        // An entry starts with the bit offset, counted from the start of the message, at which it
        // ends. Entries begin on a byte boundary, as PatchUint32 requires.
        const BitSize_t entryEndAt = out->GetWriteOffset();
        out->Write(static_cast<uint32_t>(0));
        out->Write(replica->GetNetworkID());
        // The replica is asked again because the list mixes replicas to be created with ones that
        // already exist remotely. The answer is written as a bit and selects what follows it.
        const bool create = replica->QueryConstruction(this, replicaManager) == RM3CD_SEND_CONSTRUCTION;
        out->Write(create);
        out->AlignWriteToByteBoundary();
        if (create) {
            out->Write(replica->creatingSystemGUID);
            const BitSize_t allocationEndAt = out->GetWriteOffset();
            out->Write(static_cast<uint32_t>(0));
            out->AlignWriteToByteBoundary();
            replica->WriteAllocationIdentifier(this, out);
            // Patched before aligning, so the stored offset is where the allocation identifier
            // really ends and leaves out the padding bits.
            PatchUint32(out, allocationEndAt, out->GetWriteOffset());
            out->AlignWriteToByteBoundary();
            replica->SerializeConstruction(out, this);
        } else {
            replica->SerializeConstructionExisting(out, this);
        }
        out->AlignWriteToByteBoundary();
        PatchUint32(out, entryEndAt, out->GetWriteOffset());
        written.Push(i, _FILE_AND_LINE_);
    }
    // The batch holds at most 65535 entries, so the count fits in 16 bits.
    PatchUint16(out, newCountAt, static_cast<uint16_t>(written.Size()));

    for (unsigned int i : written) {
        // Read from the list again, not remembered: a callback since the first loop may have
        // dereferenced the replica and nulled its position.
        Replica3 *replica = newObjects[i];
        BitStream post;
        if (replica != nullptr) {
            if (replica->QueryConstruction(this, replicaManager) == RM3CD_SEND_CONSTRUCTION)
                replica->PostSerializeConstruction(&post, this);
            else
                replica->PostSerializeConstructionExisting(&post, this);
        }
        // A nulled replica also ends up here, as its stream stayed empty. It gets its single 0 bit
        // like one with nothing to add, and the use of replica further down is reached only when
        // it is not null.
        if (post.GetNumberOfBitsUsed() == 0) {
            out->Write0();
            continue;
        }
        out->Write1();
        out->AlignWriteToByteBoundary();
        const BitSize_t entryEndAt = out->GetWriteOffset();
        out->Write(static_cast<uint32_t>(0));
        out->Write(replica->GetNetworkID());
        out->AlignWriteToByteBoundary();
        out->Write(&post);
        out->AlignWriteToByteBoundary();
        PatchUint32(out, entryEndAt, out->GetWriteOffset());
    }

    // The flags above can leave the stream in the middle of a byte, and the count that follows is
    // patched later, so it needs a byte boundary.
    out->AlignWriteToByteBoundary();
    const BitSize_t deletedCountAt = out->GetWriteOffset();
    out->Write(static_cast<uint16_t>(0));
    uint16_t destructions = 0;
    const KelvorGUID me = replicaManager->GetMyGUIDUnified();
    for (unsigned int i = firstDeleted; i < firstDeleted + deletedCount; ++i) {
        Replica3 *replica = deletedObjects[i];
        if (replica == nullptr) continue;
        // Set before the entry is written, because the field itself is what goes into the message,
        // and SerializeDestruction can then read it as well.
        replica->deletingSystemGUID = me;
        out->Write(replica->GetNetworkID());
        const BitSize_t entryEndAt = out->GetWriteOffset();
        out->Write(static_cast<uint32_t>(0));
        out->Write(replica->deletingSystemGUID);
        replica->SerializeDestruction(out, this);
        out->AlignWriteToByteBoundary();
        PatchUint32(out, entryEndAt, out->GetWriteOffset());
        // Only entries really written are counted. Null ones in the range are skipped, so
        // deletedCount could be too high.
        ++destructions;
    }
    PatchUint16(out, deletedCountAt, destructions);
}

void Connection_RM3::SendInitialState(DataStructures::List<Replica3 *> &newObjects, const PRO &sendParameters,
                                      KelPeerInterface *peer, unsigned char worldId) {
    // Heap, not stack: sixteen streams with their inline storage.
    SerializeParameters *parameters = KelNew<SerializeParameters>(_FILE_AND_LINE_);
    // The constructions have already been sent by now; a failed allocation costs only this first
    // state.
    if (parameters == nullptr) return;
    parameters->destinationConnection = this;
    parameters->currentTime = GetTime();
    parameters->bitsWrittenSoFar = 0;
    for (unsigned int i = 0; i < newObjects.Size(); ++i) {
        Replica3 *replica = newObjects[i];
        if (replica == nullptr) continue;
        // The remote system has none of this object yet: nothing counts as sent.
        parameters->nothingSent.Reset();
        for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
            parameters->channelOutput[c].Reset();
            // All channels point at the same empty stream, so a replica that compares its output
            // with what was last sent finds no earlier data.
            parameters->channelLastSent[c] = &parameters->nothingSent;
            parameters->sendParameters[c] = sendParameters;
        }
        // One parameter block serves all the replicas, so what the previous Serialize call left in
        // it is reset before the next.
        parameters->messageTimestamp = 0;
        parameters->whenLastSerialized = 0;
        const RM3SerializeOutcome outcome = replica->Serialize(parameters);
        // The two range checks also reject a value outside the enumeration, which an override
        // could return through a cast.
        if (outcome == RM3SO_SKIP || outcome == RM3SO_NEVER_FOR_THIS_CONNECTION ||
            outcome == RM3SO_UNIQUE_PER_CONNECTION || outcome > RM3SO_NEVER_FOR_THIS_CONNECTION ||
            outcome < RM3SO_BROADCAST_IDENTICALLY)
            continue;
        bool every[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
        BitStream *data[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
        for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
            every[c] = true;
            data[c] = &parameters->channelOutput[c];
            // Runs on across the replicas, so each Serialize call sees how much the ones before it
            // have written in this pass.
            parameters->bitsWrittenSoFar += data[c]->GetNumberOfBitsUsed();
        }
        SendSerialize(replica, every, data, parameters->messageTimestamp, parameters->sendParameters, peer, worldId,
                      parameters->currentTime);
    }
    KelDelete(parameters, _FILE_AND_LINE_);
}

void Connection_RM3::SendValidation(KelPeerInterface *peer, unsigned char worldId) {
    // Without a peer nothing is sent, and isValidated is not touched here in either case.
    if (peer == nullptr) return;
    BitStream validation;
    validation.Write(static_cast<MessageID>(ID_REPLICA_MANAGER_SCOPE_CHANGE));
    validation.Write(worldId);
    peer->Send(&validation, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, systemAddress, false);
}

// ---------------------------------------------------------------- held download packets

void Connection_RM3::ClearDownloadGroup(KelPeerInterface *peer) {
    while (!heldDownloadPackets.IsEmpty()) {
        Packet *packet = heldDownloadPackets.Pop();
        if (peer != nullptr) peer->DeallocatePacket(packet);
    }
}

bool Connection_RM3::HoldDownloadPacket(Packet *packet, unsigned int maximumHeld) {
    // False means the packet was not queued, whether from the limit or a failed push, so it is
    // still the caller's to deal with. With a maximum of 0 nothing is held.
    if (heldDownloadPackets.Size() >= maximumHeld) return false;
    return heldDownloadPackets.Push(packet, _FILE_AND_LINE_);
}

void Connection_RM3::ReleaseDownloadGroup(KelPeerInterface *peer, Packet *complete) {
    // Back at the head of the receive queue, in arrival order and ahead of
    // anything that came after the download: a destruction sent right after
    // it must not overtake the construction it undoes.
    auto pushBack = [peer](Packet *packet) {
        // The peer turns a leading time stamp into local time again on its
        // way out; it already did so once.
        if (packet->length >= 9 && packet->data[0] == ID_TIMESTAMP) {
            uint64_t stamp = 0;
            // The stamp is read most significant byte first: 00 00 00 00 00 00 01 02 gives 258.
            for (int i = 1; i <= 8; ++i) stamp = (stamp << 8) | packet->data[i];
            stamp += peer->GetClockDifferential(packet->systemAddress);
            // Written back from the last byte to the first, taking the low 8 bits each time: 258
            // puts 2 in byte 8 and 1 in byte 7.
            for (int i = 8; i >= 1; --i, stamp >>= 8) packet->data[i] = static_cast<unsigned char>(stamp);
        }
        peer->PushBackPacket(packet, true);
    };
    // Each push goes to the head, so the order is reversed: with A and B held, pushing complete,
    // B, A makes the queue read A, B, complete.
    pushBack(complete);
    for (unsigned int i = heldDownloadPackets.Size(); i-- > 0;) pushBack(heldDownloadPackets[i]);
    // The packets belong to the peer's queue again, so they are only forgotten here.
    // ClearDownloadGroup would deallocate packets that are still to be received.
    heldDownloadPackets.Clear(_FILE_AND_LINE_);
}

} // namespace Kelvor
