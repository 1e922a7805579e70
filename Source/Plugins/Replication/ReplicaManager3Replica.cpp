// Replica3 and the small records around it: send parameters, the last-sent
// streams, the per-connection record and the (de)serialization arguments.
#include "ReplicaManager3.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"

#include <cstring>

namespace Kelvor {

// SendSerialize starts a new message where this test finds a difference, so a field left out here
// would let a channel travel with another channel's parameters.
bool PRO::operator==(const PRO &other) const {
    return priority == other.priority && reliability == other.reliability &&
           orderingChannel == other.orderingChannel && sendReceipt == other.sendReceipt;
}

// ---------------------------------------------------------------- last-sent streams

LastSerializationResultBS::LastSerializationResultBS() {
    // A null stream means that nothing is stored for the channel. Store makes one when the first
    // data arrives.
    for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        channelData[c] = nullptr;
        channelSent[c] = false;
    }
}

LastSerializationResultBS::~LastSerializationResultBS() {
    for (BitStream *stream : channelData) KelDelete(stream, _FILE_AND_LINE_);
}

// Compares the length first, then whole bytes, then the bits left over. Two empty streams are
// equal, and that return comes before channelData[channel] is used, which is null for a channel
// never stored.
bool LastSerializationResultBS::Equals(unsigned int channel, const BitStream &source) const {
    const BitSize_t bits = source.GetNumberOfBitsUsed();
    if (bits != StoredBits(channel)) return false;
    if (bits == 0) return true;
    const unsigned char *a = source.GetData();
    const unsigned char *b = channelData[channel]->GetData();
    const unsigned int wholeBytes = bits / 8;
    if (std::memcmp(a, b, wholeBytes) != 0) return false;
    const unsigned int rest = bits % 8;
    if (rest == 0) return true;
    // Only the used high bits of the last byte count. For 13 bits there is 1 whole byte and 5 bits
    // more, so the mask is 0xF8 and the 3 low bits may differ.
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[wholeBytes] & mask) == (b[wholeBytes] & mask);
}

void LastSerializationResultBS::Store(unsigned int channel, BitStream &source) {
    BitStream *&stored = channelData[channel];
    if (stored == nullptr) {
        if (source.GetNumberOfBitsUsed() == 0) return; // empty stays absent
        stored = KelNew<BitStream>(_FILE_AND_LINE_);
        // Without memory the channel stays absent, so the next comparison finds it changed and it
        // is sent again.
        if (stored == nullptr) return;
    }
    // Reset makes this a replacement, not an append. The source is rewound before the copy, which
    // reads from its read position, and again afterwards, since the caller goes on to send the
    // same stream.
    stored->Reset();
    source.ResetReadPointer();
    stored->Write(&source);
    source.ResetReadPointer();
}

// The streams are kept for reuse and only their bits go. Afterwards a channel with data no longer
// equals what is stored, so it counts as changed.
void LastSerializationResultBS::Empty() {
    for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        if (channelData[c] != nullptr) channelData[c]->Reset();
        channelSent[c] = false;
    }
}

// ---------------------------------------------------------------- records and arguments

LastSerializationResult::LastSerializationResult()
    : replica(nullptr), whenLastSerialized(GetTime()), perConnectionLastSent(nullptr) {}

LastSerializationResult::~LastSerializationResult() { KelDelete(perConnectionLastSent, _FILE_AND_LINE_); }

// Made on first use, so a replica that is only broadcast identically needs no copy per connection.
// On false the callers still send, just without remembering what went out.
bool LastSerializationResult::AllocBS() {
    if (perConnectionLastSent == nullptr) perConnectionLastSent = KelNew<LastSerializationResultBS>(_FILE_AND_LINE_);
    return perConnectionLastSent != nullptr;
}

SerializeParameters::SerializeParameters()
    : messageTimestamp(0), destinationConnection(nullptr), bitsWrittenSoFar(0), whenLastSerialized(0),
      currentTime(0) {
    for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        // Points at an empty stream rather than null, so Serialize can read a channelLastSent
        // without checking it first.
        channelLastSent[c] = &nothingSent;
        sendParameters[c] = PRO{PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, 0};
    }
}

DeserializeParameters::DeserializeParameters() : timeStamp(0), sourceConnection(nullptr) {
    for (bool &present : channelPresent) present = false;
}

// ---------------------------------------------------------------- Replica3

Replica3::Replica3()
    : replicaManager(nullptr), worldId(RM3_NO_WORLD), sharedTimestamp(0), resendSharedThisTick(false),
      serializationRecord(nullptr), referenceIndex(0xFFFFFFFFu) {
    for (PRO &parameters : sharedSendParameters) parameters = PRO{PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, 0};
}

// Deleting a replica takes it out of its world. By now the derived part is gone, so virtual calls
// made on it from Dereference no longer reach the overrides of the derived class.
Replica3::~Replica3() {
    if (replicaManager != nullptr && worldId != RM3_NO_WORLD) replicaManager->Dereference(this, worldId);
}

RM3DestructionDecision Replica3::QueryDestruction(Connection_RM3 *, ReplicaManager3 *) { return RM3DD_STOP_QUERYING; }
// By default a destruction received from one system is passed on by ReadDestructions.
bool Replica3::QueryRelayDestruction(Connection_RM3 *) const { return true; }
void Replica3::SerializeConstructionExisting(BitStream *, Connection_RM3 *) {}
void Replica3::DeserializeConstructionExisting(BitStream *, Connection_RM3 *) {}
void Replica3::OnPoppedConnection(Connection_RM3 *) {}
void Replica3::OnUserReplicaPreSerializeTick() {}
void Replica3::OnSerializeTransmission(BitStream *, Connection_RM3 *, unsigned int[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                       Time) {}
void Replica3::PostSerializeConstruction(BitStream *, Connection_RM3 *) {}
void Replica3::PostDeserializeConstruction(BitStream *, Connection_RM3 *) {}
void Replica3::PostSerializeConstructionExisting(BitStream *, Connection_RM3 *) {}
void Replica3::PostDeserializeConstructionExisting(BitStream *, Connection_RM3 *) {}
void Replica3::PreDestruction(Connection_RM3 *) {}

// False without a manager. ReadCreatedObject puts the sender's GUID in place of an unassigned one
// or our own, so a received object does not count as ours.
bool Replica3::CreatedByMe() const {
    return replicaManager != nullptr && creatingSystemGUID == replicaManager->GetMyGUIDUnified();
}

RM3ConstructionDecision Replica3::QueryConstruction_ClientConstruction(Connection_RM3 *, bool isThisTheServer) {
    return CreatedByMe() || isThisTheServer ? RM3CD_SEND_CONSTRUCTION : RM3CD_NEVER_CONSTRUCT;
}

bool Replica3::QueryRemoteConstruction_ClientConstruction(Connection_RM3 *, bool) { return true; }

// The counterpart of QueryRemoteConstruction_ServerConstruction: only the server sends
// constructions, and only the other systems accept them.
RM3ConstructionDecision Replica3::QueryConstruction_ServerConstruction(Connection_RM3 *, bool isThisTheServer) {
    return isThisTheServer ? RM3CD_SEND_CONSTRUCTION : RM3CD_NEVER_CONSTRUCT;
}

bool Replica3::QueryRemoteConstruction_ServerConstruction(Connection_RM3 *, bool isThisTheServer) {
    return !isThisTheServer; // a server refuses objects constructed by clients
}

RM3ConstructionDecision Replica3::QueryConstruction_PeerToPeer(Connection_RM3 *, Replica3P2PMode p2pMode) {
    switch (p2pMode) {
    case P2P_SINGLE_OWNER: return CreatedByMe() ? RM3CD_SEND_CONSTRUCTION : RM3CD_NEVER_CONSTRUCT;
    case P2P_MULTI_OWNER_AUTHORITATIVE: return RM3CD_SEND_CONSTRUCTION;
    case P2P_STATIC_NOT_AUTHORITATIVE: return RM3CD_EXISTS_REMOTELY_NO_MESSAGE;
    default: return RM3CD_EXISTS_REMOTELY; // multi-owner not authoritative, static authoritative
    }
}

bool Replica3::QueryRemoteConstruction_PeerToPeer(Connection_RM3 *) { return true; }

// On the server, an object made by client A is serialized to client B but not back to A. On B
// itself the answer is never.
RM3SerializeQuery Replica3::QuerySerialization_ClientSerializable(Connection_RM3 *destinationConnection,
                                                                  bool isThisTheServer) {
    if (CreatedByMe()) return RM3SQ_CALL_SERIALIZE;
    // The server passes a client's object on to the others, not back to its creator.
    if (isThisTheServer && destinationConnection != nullptr &&
        destinationConnection->GetKelvorGUID() != creatingSystemGUID)
        return RM3SQ_CALL_SERIALIZE;
    return RM3SQ_NEVER_SERIALIZE;
}

RM3SerializeQuery Replica3::QuerySerialization_ServerSerializable(Connection_RM3 *, bool isThisTheServer) {
    return isThisTheServer ? RM3SQ_CALL_SERIALIZE : RM3SQ_NEVER_SERIALIZE;
}

// The two refusals differ: RM3SQ_NEVER_SERIALIZE takes the record out of the connection's list,
// while RM3SQ_SKIP_THIS_TIME keeps it, so the question is asked again in the next pass.
RM3SerializeQuery Replica3::QuerySerialization_PeerToPeer(Connection_RM3 *, Replica3P2PMode p2pMode) {
    switch (p2pMode) {
    case P2P_SINGLE_OWNER: return CreatedByMe() ? RM3SQ_CALL_SERIALIZE : RM3SQ_NEVER_SERIALIZE;
    case P2P_MULTI_OWNER_AUTHORITATIVE:
    case P2P_STATIC_AUTHORITATIVE: return RM3SQ_CALL_SERIALIZE;
    default: return RM3SQ_SKIP_THIS_TIME;
    }
}

// Of these three defaults only the server's also broadcasts the destruction. Clients and peers
// just delete their own copy.
RM3PopAction Replica3::QueryActionOnPopConnection_Client(Connection_RM3 *) const { return RM3PA_DELETE_REPLICA; }
RM3PopAction Replica3::QueryActionOnPopConnection_Server(Connection_RM3 *) const {
    return RM3PA_DELETE_AND_BROADCAST;
}
RM3PopAction Replica3::QueryActionOnPopConnection_PeerToPeer(Connection_RM3 *) const {
    return RM3PA_DELETE_REPLICA;
}

void Replica3::BroadcastDestruction() {
    if (replicaManager != nullptr) replicaManager->BroadcastDestruction(this, UNASSIGNED_SYSTEM_ADDRESS);
}

} // namespace Kelvor
