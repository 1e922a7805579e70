// What ReplicaManager3 does with the messages that reach it. Every offset
// and count in them comes from the other system, so each is checked before
// it is used: an entry whose offsets point before it or past the message,
// or whose fields cannot be read, ends the message there (the entries read
// before it stand), and the object code only ever sees a stream that ends
// where its own entry does.
#include "ReplicaManager3.h"

#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"

namespace Kelvor {

namespace {

// The bits from..to of the packet, as a stream of their own.
class EntryReader {
  public:
    // The length is rounded up to whole bytes, then the write offset cuts the stream back to the
    // exact bit: with to = 77 it spans 10 bytes, and the last 3 bits stay out of reach.
    EntryReader(const Packet *packet, BitSize_t from, BitSize_t to)
        : stream(packet->data, (to + 7) / 8, false) {
        stream.SetWriteOffset(to);
        // A start past the end gives an empty stream. ReadCreatedObject can ask for that: an
        // allocation part ending at bit 77 in an entry ending at 78 puts the data start at 80,
        // which becomes 78 here.
        stream.SetReadOffset(from < to ? from : to);
    }
    BitStream *Get() { return &stream; }

  private:
    BitStream stream;
};

// An end offset read from the message is usable when it lies between where
// the reader is and the end of the message.
bool OffsetFits(const BitStream &reader, uint32_t offset) {
    // Both ends are allowed: an offset equal to the read position is an empty entry. No accepted
    // offset lies behind the reader, so jumping to one cannot move it back.
    return offset >= reader.GetReadOffset() && offset <= reader.GetNumberOfBitsUsed();
}

} // namespace

// Finds the identifier, the world and the first data byte, then returns the verdict of the handler
// it picks. The length limit keeps packet->length * 8 within 32 bits in the handlers: 0x1FFFFFFF
// bytes are 0xFFFFFFF8 bits, and one byte more would wrap to 0.
ReceiveVerdict ReplicaManager3::OnReceive(Packet *packet) {
    if (packet == nullptr || packet->data == nullptr || packet->length == 0) return VERDICT_PASS_ON;
    // Offsets are counted in bits of 32.
    if (packet->length > 0x1FFFFFFFu) return VERDICT_PASS_ON;
    unsigned int idAt = 0;
    MessageFrame frame{0, 0};
    if (packet->data[0] == ID_TIMESTAMP) {
        if (packet->length <= 9) return VERDICT_PASS_ON; // carries no identifier: not ours
        idAt = 9;
        // The stamp is built most significant byte first: six zero bytes followed by 01 02 give
        // 258. Without a stamp the frame keeps 0.
        for (unsigned int i = 1; i <= 8; ++i) frame.timestamp = (frame.timestamp << 8) | packet->data[i];
    }
    const unsigned char id = packet->data[idAt];
    if (id < ID_REPLICA_MANAGER_CONSTRUCTION || id > ID_REPLICA_MANAGER_DOWNLOAD_COMPLETE) return VERDICT_PASS_ON;
    if (packet->length < idAt + 2) return VERDICT_CONSUME; // ours, but without its world byte
    RM3World *world = World(packet->data[idAt + 1]);
    if (world == nullptr) return VERDICT_PASS_ON;
    frame.dataOffset = idAt + 2;

    switch (id) {
    case ID_REPLICA_MANAGER_CONSTRUCTION: return OnConstruction(packet, *world, frame);
    case ID_REPLICA_MANAGER_SCOPE_CHANGE: OnValidation(packet, *world); return VERDICT_PASS_ON;
    case ID_REPLICA_MANAGER_SERIALIZE: return OnSerialize(packet, *world, frame);
    case ID_REPLICA_MANAGER_DOWNLOAD_STARTED: return OnDownloadStarted(packet, *world, frame);
    default: return OnDownloadComplete(packet, *world, frame);
    }
}

void ReplicaManager3::OnValidation(Packet *packet, RM3World &world) {
    Connection_RM3 *connection = GetConnectionByGUID(packet->guid, world.worldId);
    if (connection == nullptr || connection->isValidated) return;
    connection->isValidated = true;
    connection->SendValidation(peerInterface, world.worldId);
}

// ---------------------------------------------------------------- download grouping

ReceiveVerdict ReplicaManager3::Hold(Packet *packet, Connection_RM3 &connection) {
    if (connection.HoldDownloadPacket(packet, maximumHeldDownloadPackets)) return VERDICT_KEEP;
    // No download is that long: the system is flooding us. Its connection closes.
    const SystemAddress address = connection.GetSystemAddress();
    // Address and GUID are taken first because the loop below can deallocate the connection they
    // come from.
    const KelvorGUID guid = connection.GetKelvorGUID();
    connection.ClearDownloadGroup(peerInterface);
    connection.isGroupingDownload = false;
    // A system can have a connection object in more than one world, so its GUID is popped from all
    // of them, not just from the world this message named.
    if (autoDestroyConnections)
        for (unsigned int i = 0; i < worlds.Size(); ++i)
            if (Connection_RM3 *popped = PopConnection(guid, worlds[i]->worldId)) DeallocConnection(popped);
    peerInterface->CloseConnection(address, true);
    return VERDICT_CONSUME;
}

// With grouping on, the same message comes through twice. The first time it sets
// isGroupingDownload and is held. When it is handed back the flag is still set but the held list
// is empty, so both Hold branches are passed over and the download begins.
ReceiveVerdict ReplicaManager3::OnDownloadStarted(Packet *packet, RM3World &world, const MessageFrame &frame) {
    if (packet->generatedLocally) return VERDICT_PASS_ON;
    Connection_RM3 *connection = GetConnectionByGUID(packet->guid, world.worldId);
    if (connection == nullptr) return VERDICT_PASS_ON;
    if (peerInterface != nullptr) {
        // A second bracket opening inside one still held stays in line with it.
        if (connection->isGroupingDownload && connection->heldDownloadPackets.Size() > 0)
            return Hold(packet, *connection);
        if (!connection->isGroupingDownload && connection->QueryGroupDownloadMessages()) {
            connection->isGroupingDownload = true;
            return Hold(packet, *connection);
        }
    }
    // Either no grouping, or this is the held download coming back.
    connection->isGroupingDownload = false;
    EntryReader reader(packet, frame.dataOffset * 8, packet->length * 8);
    connection->DeserializeOnDownloadStarted(reader.Get());
    return VERDICT_PASS_ON;
}

// The closing message releases the held group and goes with it, hence VERDICT_KEEP. When it comes
// back, the opening message has already cleared isGroupingDownload, so it falls through to the
// completion part.
ReceiveVerdict ReplicaManager3::OnDownloadComplete(Packet *packet, RM3World &world, const MessageFrame &frame) {
    if (packet->generatedLocally) return VERDICT_PASS_ON;
    Connection_RM3 *connection = GetConnectionByGUID(packet->guid, world.worldId);
    if (connection == nullptr) return VERDICT_PASS_ON;
    if (connection->isGroupingDownload && connection->heldDownloadPackets.Size() > 0 && peerInterface != nullptr) {
        connection->ReleaseDownloadGroup(peerInterface, packet);
        return VERDICT_KEEP;
    }
    connection->downloadWasCompleted = true;
    EntryReader reader(packet, frame.dataOffset * 8, packet->length * 8);
    connection->DeserializeOnDownloadComplete(reader.Get());
    return VERDICT_PASS_ON;
}

// ---------------------------------------------------------------- constructions and destructions

ReceiveVerdict ReplicaManager3::OnConstruction(Packet *packet, RM3World &world, const MessageFrame &frame) {
    // The message is handled in stages: construct the objects, give them their post-construction
    // data, announce the downloads, and only then read the destructions. The new objects are thus
    // in place before the first post-construction call, which may look up any of them.
    Connection_RM3 *connection = GetConnectionByGUID(packet->guid, world.worldId);
    if (connection == nullptr) return VERDICT_PASS_ON;
    if (connection->isGroupingDownload && peerInterface != nullptr) return Hold(packet, *connection);
    if (world.networkIDManager == nullptr) return VERDICT_PASS_ON;

    // The reader spans the whole packet, header included, so the end offsets in the message must
    // count bits from the first byte of the packet, not from dataOffset.
    BitStream reader(packet->data, packet->length, false);
    reader.SetReadOffset(frame.dataOffset * 8);
    // Gets one element per construction entry read, also for those that gave no object, because
    // the post-construction entries are matched to it by index.
    DataStructures::List<ConstructionEntry> entries;
    uint16_t count = 0;
    bool intact = reader.Read(count);
    for (unsigned int i = 0; intact && i < count; ++i)
        intact = ReadConstructionEntry(packet, reader, world, *connection, entries);
    for (unsigned int i = 0; intact && i < entries.Size(); ++i)
        intact = ReadPostConstructionEntry(packet, reader, world, *connection, entries[i]);
    // A message cut short still finishes the objects it made.
    BitStream nothing;
    // postDone keeps an object from being called twice. The lookup is repeated for each entry
    // because a callback may have removed an object further on.
    for (ConstructionEntry &entry : entries) {
        Replica3 *replica = entry.postDone ? nullptr : StillThere(world, entry);
        if (replica == nullptr) continue;
        if (entry.created) replica->PostDeserializeConstruction(&nothing, connection);
        else replica->PostDeserializeConstructionExisting(&nothing, connection);
    }
    for (ConstructionEntry &entry : entries) {
        Replica3 *replica = entry.created ? StillThere(world, entry) : nullptr;
        if (replica == nullptr) continue;
        connection->OnDownloadFromThisSystem(replica, this);
        for (unsigned int i = 0; i < world.connections.Size(); ++i)
            if (world.connections[i] != connection) world.connections[i]->OnDownloadFromOtherSystem(replica, this);
    }
    // The destruction list has no offset of its own: it starts where the last post-construction
    // entry ended, so it can be found only when everything before it was read.
    if (intact) ReadDestructions(packet, reader, world, *connection);
    return VERDICT_PASS_ON;
}

// A callback may have dereferenced or deleted the object since its entry was read, so the stored
// pointer is only compared with what the world now has under that identifier, not followed.
Replica3 *ReplicaManager3::StillThere(const RM3World &world, const ConstructionEntry &entry) const {
    if (entry.replica == nullptr) return nullptr;
    return ReferencedReplica(world, entry.id) == entry.replica ? entry.replica : nullptr;
}

// Returns false when reading cannot go on. An entry that yields no object, such as an unknown
// existing one or a refused new one, returns true with entry.replica null, and the next entry is
// read.
bool ReplicaManager3::ReadConstructionEntry(const Packet *packet, BitStream &reader, RM3World &world,
                                            Connection_RM3 &source, DataStructures::List<ConstructionEntry> &entries) {
    uint32_t entryEnd = 0;
    ConstructionEntry entry{UNASSIGNED_NETWORK_ID, nullptr, false, false};
    if (!reader.Read(entryEnd) || !reader.Read(entry.id) || !reader.Read(entry.created)) return false;
    reader.AlignReadToByteBoundary();
    if (!OffsetFits(reader, entryEnd)) return false;
    if (entry.id != UNASSIGNED_NETWORK_ID) {
        if (entry.created) {
            if (!ReadCreatedObject(packet, reader, world, source, entryEnd, entry)) return false;
        } else if (Replica3 *existing = ReferencedReplica(world, entry.id)) {
            EntryReader data(packet, reader.GetReadOffset(), entryEnd);
            existing->DeserializeConstructionExisting(data.Get(), &source);
            entry.replica = existing;
        }
    }
    if (!entries.Push(entry, _FILE_AND_LINE_)) return false;
    // The next entry is found from entryEnd, however many bits the object code read. After an
    // entry ending at bit 77 it starts at bit 80.
    reader.SetReadOffset(entryEnd);
    reader.AlignReadToByteBoundary();
    return true;
}

bool ReplicaManager3::ReadCreatedObject(const Packet *packet, BitStream &reader, RM3World &world,
                                        Connection_RM3 &source, BitSize_t entryEnd, ConstructionEntry &entry) {
    KelvorGUID creator;
    uint32_t allocationEnd = 0;
    if (!reader.Read(creator) || !reader.Read(allocationEnd)) return false;
    // entry.replica stays null here, so an object this system already has gets no
    // post-construction call and no download notice from this entry.
    if (Replica3 *existing = ReferencedReplica(world, entry.id)) {
        // No second object: the sender now counts as having it.
        source.OnDownloadExisting(existing, this);
        return true;
    }
    reader.AlignReadToByteBoundary();
    if (!OffsetFits(reader, allocationEnd) || allocationEnd > entryEnd) return false;
    // An identifier taken by an object that is not a replica of this world
    // would hide the new one from every later message.
    if (world.networkIDManager->GET_BASE_OBJECT_FROM_ID(entry.id) != nullptr) return true;

    EntryReader allocation(packet, reader.GetReadOffset(), allocationEnd);
    Replica3 *replica = source.AllocReplica(allocation.Get(), this);
    // An object that already belongs to a world must not be given a second identifier, so it is
    // accepted only while its worldId is still RM3_NO_WORLD.
    if (replica == nullptr || replica->worldId != RM3_NO_WORLD) return true;
    replica->SetNetworkIDManager(world.networkIDManager);
    replica->SetNetworkID(entry.id);
    replica->replicaManager = this;
    // A creator the sender leaves unassigned, or one naming this system for
    // an object it does not have, would let the sender pass its object off
    // as ours: the sender is taken to be its creator.
    replica->creatingSystemGUID =
        creator == UNASSIGNED_KELVOR_GUID || creator == GetMyGUIDUnified() ? source.GetKelvorGUID() : creator;
    // The construction data starts at the next byte boundary: 77 becomes 84 & ~7 = 80, and 80
    // stays 80. The sum cannot wrap, as allocationEnd is at most 0xFFFFFFF8.
    const BitSize_t dataStart = (allocationEnd + 7) & ~static_cast<BitSize_t>(7);
    EntryReader data(packet, dataStart, entryEnd);
    // The object is referenced only after both calls accept it. A refused one is discarded before
    // later messages could find it, and no destruction is broadcast for it.
    if (!replica->QueryRemoteConstruction(&source) || !replica->DeserializeConstruction(data.Get(), &source)) {
        DeallocReplicaNoBroadcastDestruction(&source, replica);
        return true;
    }
    ReferenceInternal(replica, world);
    entry.replica = replica;
    return true;
}

// The entry begins with a single bit. When it is 0, the object is still called, with an empty
// stream. The fields are read even if the object is gone, because that is how the next entry is
// reached.
bool ReplicaManager3::ReadPostConstructionEntry(const Packet *packet, BitStream &reader, const RM3World &world,
                                                Connection_RM3 &source, ConstructionEntry &entry) {
    bool hasData = false;
    if (!reader.Read(hasData)) return false;
    Replica3 *replica = StillThere(world, entry);
    if (!hasData) {
        if (replica != nullptr) {
            BitStream nothing;
            if (entry.created) replica->PostDeserializeConstruction(&nothing, &source);
            else replica->PostDeserializeConstructionExisting(&nothing, &source);
        }
        entry.postDone = true;
        return true;
    }
    reader.AlignReadToByteBoundary();
    uint32_t entryEnd = 0;
    NetworkID id = UNASSIGNED_NETWORK_ID;
    if (!reader.Read(entryEnd) || !reader.Read(id)) return false;
    // The identifier must be that of the construction entry at the same index. A mismatch means
    // the two lists are out of step, and the message ends here.
    if (!OffsetFits(reader, entryEnd) || id != entry.id) return false;
    reader.AlignReadToByteBoundary();
    if (replica != nullptr) {
        EntryReader data(packet, reader.GetReadOffset(), entryEnd);
        if (entry.created) replica->PostDeserializeConstruction(data.Get(), &source);
        else replica->PostDeserializeConstructionExisting(data.Get(), &source);
    }
    entry.postDone = true;
    // No alignment here, unlike in ReadConstructionEntry: the leading bit of the next entry
    // follows directly, and ReadDestructions aligns once at its start.
    reader.SetReadOffset(entryEnd);
    return true;
}

void ReplicaManager3::ReadDestructions(const Packet *packet, BitStream &reader, RM3World &world,
                                       Connection_RM3 &source) {
    reader.AlignReadToByteBoundary();
    uint16_t count = 0;
    if (!reader.Read(count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        NetworkID id = UNASSIGNED_NETWORK_ID;
        uint32_t entryEnd = 0;
        if (!reader.Read(id) || !reader.Read(entryEnd) || !OffsetFits(reader, entryEnd)) return;
        Replica3 *replica = ReferencedReplica(world, id);
        if (replica != nullptr) {
            KelvorGUID deleting;
            // The GUID may fit in the message and still run past this entry, so the position is
            // checked against entryEnd as well.
            if (!reader.Read(deleting) || reader.GetReadOffset() > entryEnd) return;
            replica->deletingSystemGUID = deleting;
            EntryReader data(packet, reader.GetReadOffset(), entryEnd);
            if (!replica->DeserializeDestruction(data.Get(), &source)) {
                // Kept: only this sender stops counting as having it.
                if (ReferencedReplica(world, id) == replica) {
                    replica->PreDestruction(&source);
                    source.OnDereference(replica, this);
                }
            } else if ((replica = ReferencedReplica(world, id)) != nullptr) {
                // The order matters: PreDestruction and the relay run while the object is still
                // referenced, then it leaves the world, and it is deallocated last. It was looked
                // up again because DeserializeDestruction may itself have removed it.
                replica->PreDestruction(&source);
                if (replica->QueryRelayDestruction(&source)) BroadcastDestruction(replica, source.GetSystemAddress());
                Dereference(replica, world.worldId);
                DeallocReplicaNoBroadcastDestruction(&source, replica);
            }
        }
        reader.SetReadOffset(entryEnd);
        reader.AlignReadToByteBoundary();
    }
}

// ---------------------------------------------------------------- serialized state

ReceiveVerdict ReplicaManager3::OnSerialize(Packet *packet, RM3World &world, const MessageFrame &frame) {
    Connection_RM3 *connection = GetConnectionByGUID(packet->guid, world.worldId);
    if (connection == nullptr) return VERDICT_PASS_ON;
    if (connection->isGroupingDownload && peerInterface != nullptr) return Hold(packet, *connection);

    BitStream reader(packet->data, packet->length, false);
    reader.SetReadOffset(frame.dataOffset * 8);
    NetworkID id = UNASSIGNED_NETWORK_ID;
    if (!reader.Read(id)) return VERDICT_PASS_ON;
    Replica3 *replica = ReferencedReplica(world, id);
    if (replica == nullptr) return VERDICT_PASS_ON;

    DeserializeParameters *parameters = KelNew<DeserializeParameters>(_FILE_AND_LINE_);
    if (parameters == nullptr) return VERDICT_PASS_ON;
    bool intact = true;
    // Reads what SendSerialize writes: for each channel one presence bit and, if that is set, a
    // compressed bit count, padding to the byte boundary and the data.
    for (unsigned int c = 0; intact && c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        bool present = false;
        intact = reader.Read(present);
        parameters->channelPresent[c] = present;
        if (!intact || !present) continue;
        uint32_t bits = 0;
        intact = reader.ReadCompressed(bits);
        reader.AlignReadToByteBoundary();
        // A channel longer than what is left drops the message.
        intact = intact && bits <= reader.GetNumberOfUnreadBits();
        if (intact) reader.Read(&parameters->channelInput[c], bits);
    }
    // All or nothing: the replica is called only when all channels could be read. The parameters
    // are freed on both paths.
    if (intact) {
        parameters->timeStamp = frame.timestamp;
        parameters->sourceConnection = connection;
        replica->Deserialize(parameters);
    }
    KelDelete(parameters, _FILE_AND_LINE_);
    return VERDICT_PASS_ON;
}

} // namespace Kelvor
