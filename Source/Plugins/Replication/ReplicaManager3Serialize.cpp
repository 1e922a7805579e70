// The serialization pass: at most every autoSerializeInterval, each replica
// constructed to a connection writes its state into up to 16 channels, and
// only the channels that changed since they were last sent go out, in one
// ID_REPLICA_MANAGER_SERIALIZE message per run of channels with the same
// send parameters.
#include "ReplicaManager3.h"

#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

// With these outcomes one Serialize call serves the rest of the connections in the pass, so its
// result is kept in the replica.
bool IsShared(RM3SerializeOutcome outcome) {
    return outcome == RM3SO_BROADCAST_IDENTICALLY || outcome == RM3SO_BROADCAST_IDENTICALLY_FORCED ||
           outcome == RM3SO_ALWAYS_IDENTICALLY;
}

} // namespace

// ---------------------------------------------------------------- the pass

void ReplicaManager3::SerializationPass(Time now) {
    if (now - lastAutoSerialize < autoSerializeInterval) return;
    for (unsigned int i = 0; i < worlds.Size(); ++i) SerializeWorld(*worlds[i], now);
    // The interval counts from this pass, not from when it was due: with an interval of 30 and a
    // last pass at 100, a call at 175 runs one pass and the next is due at 205.
    lastAutoSerialize = now;
}

void ReplicaManager3::SerializeWorld(RM3World &world, Time now) {
    for (unsigned int i = 0; i < world.replicas.Size(); ++i) {
        Replica3 *replica = world.replicas[i];
        // Cleared for all replicas before the first connection is served. A flag left over from
        // the last pass would make SendSerializeIfChanged send old shared data without calling
        // Serialize.
        replica->resendSharedThisTick = false;
        replica->OnUserReplicaPreSerializeTick();
    }
    passParameters.currentTime = now;
    for (unsigned int i = 0; i < world.connections.Size(); ++i) SerializeConnection(world, *world.connections[i]);
}

void ReplicaManager3::SerializeConnection(RM3World &world, Connection_RM3 &connection) {
    SerializeParameters &parameters = passParameters;
    const Time now = parameters.currentTime;
    // Starts at zero for each connection and grows over its replicas, so Serialize can see how
    // much this pass has already written for this destination.
    parameters.bitsWrittenSoFar = 0;
    parameters.destinationConnection = &connection;
    DataStructures::List<LastSerializationResult *> &records = connection.toSerializeRecords;

    DataStructures::List<Replica3 *> chosen;
    if (connection.QuerySerializationList(chosen)) {
        // The replicas find their records through serializationRecord,
        // which holds only for this connection and only in this loop.
        for (LastSerializationResult *record : records) record->replica->serializationRecord = record;
        for (unsigned int i = 0; i < chosen.Size(); ++i) {
            Replica3 *replica = chosen[i];
            LastSerializationResult *record = replica != nullptr ? replica->serializationRecord : nullptr;
            if (record == nullptr) continue; // not constructed to this connection
            parameters.whenLastSerialized = record->whenLastSerialized;
            const RM3SendOutcome outcome =
                connection.SendSerializeIfChanged(record, &parameters, peerInterface, world.worldId, this, now);
            if (outcome == RM3SEND_SENT && replica->serializationRecord == record) record->whenLastSerialized = now;
        }
        for (LastSerializationResult *record : records)
            if (record->replica->serializationRecord == record) record->replica->serializationRecord = nullptr;
        return;
    }

    unsigned int index = 0;
    while (index < records.Size()) {
        // With records A, B and C, if B leaves while index is 1, C moves to 1 and is handled next.
        // Had index advanced, C would wait for the next pass.
        LastSerializationResult *record = records[index];
        parameters.whenLastSerialized = record->whenLastSerialized;
        const RM3SendOutcome outcome =
            connection.SendSerializeIfChanged(record, &parameters, peerInterface, world.worldId, this, now);
        // A record that left the list (never again, or dereferenced by a
        // callback) has its successor at index now.
        if (index < records.Size() && records[index] == record) {
            // Only a real send counts, so whenLastSerialized tells Serialize how long this
            // connection has gone without data from the object.
            if (outcome == RM3SEND_SENT) record->whenLastSerialized = now;
            ++index;
        }
    }
}

// ---------------------------------------------------------------- one replica for one connection

RM3SendOutcome Connection_RM3::SendSerializeIfChanged(LastSerializationResult *lsr, SerializeParameters *sp,
                                                      KelPeerInterface *peer, unsigned char worldId,
                                                      ReplicaManager3 *replicaManager, Time curTime) {
    Replica3 *replica = lsr->replica;
    // The header names the object by this identifier, and without one the receiver could not find
    // it.
    if (replica->GetNetworkID() == UNASSIGNED_NETWORK_ID) return RM3SEND_NOT_SENT;
    const RM3SerializeQuery query = replica->QuerySerialization(this);
    if (query == RM3SQ_NEVER_SERIALIZE) {
        // The record can be gone after this call, so the function returns at once without using
        // lsr again.
        OnNeverSerialize(lsr, replicaManager);
        return RM3SEND_NEVER;
    }
    if (query == RM3SQ_SKIP_THIS_TIME) return RM3SEND_NOT_SENT;

    bool toSend[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
    BitStream *data[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS];
    LastSerializationResultBS &shared = replica->sharedLastSent;

    if (replica->resendSharedThisTick) {
        // An earlier connection of this pass made the shared data: the same
        // bits, stamp and parameters go here.
        for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
            // channelSent decides, not the presence of a stored stream: a channel unchanged in
            // this pass still has its older bits stored, and they must not go out.
            toSend[c] = shared.channelSent[c];
            data[c] = shared.Stored(c) != nullptr ? shared.Stored(c) : &sp->nothingSent;
            if (toSend[c]) sp->bitsWrittenSoFar += shared.StoredBits(c);
        }
        return SendSerialize(replica, toSend, data, replica->sharedTimestamp, replica->sharedSendParameters, peer,
                             worldId, curTime);
    }

    // Each replica starts from the defaults: a stamp or a parameter one
    // object sets must not leak into another object's messages.
    LastSerializationResultBS *lastSent = lsr->perConnectionLastSent != nullptr ? lsr->perConnectionLastSent : &shared;
    // Object code gets at nothingSent through channelLastSent, so it is emptied again for each
    // replica, just as the stored streams are rewound below.
    sp->nothingSent.Reset();
    sp->messageTimestamp = 0;
    for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        sp->channelOutput[c].Reset();
        sp->sendParameters[c] = replicaManager->defaultSendParameters;
        BitStream *stored = lastSent->Stored(c);
        if (stored != nullptr) stored->ResetReadPointer();
        sp->channelLastSent[c] = stored != nullptr ? stored : &sp->nothingSent;
    }
    const RM3SerializeOutcome outcome = replica->Serialize(sp);
    if (outcome == RM3SO_NEVER_FOR_THIS_CONNECTION) {
        OnNeverSerialize(lsr, replicaManager);
        return RM3SEND_NEVER;
    }
    // Nothing is stored and resendSharedThisTick stays false, so Serialize is called afresh for
    // the next connection.
    if (outcome == RM3SO_SKIP) return RM3SEND_NOT_SENT;

    BitSize_t totalBits = 0;
    for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        sp->channelOutput[c].ResetReadPointer();
        totalBits += sp->channelOutput[c].GetNumberOfBitsUsed();
        data[c] = &sp->channelOutput[c];
    }
    // Returning before the switch leaves the stored streams as they are: an object that writes
    // nothing at all does not count as changed.
    if (totalBits == 0) return RM3SEND_NOT_SENT;

    for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        BitStream &output = sp->channelOutput[c];
        const bool written = output.GetNumberOfBitsUsed() > 0;
        switch (outcome) {
        case RM3SO_ALWAYS:
            // True even for an empty channel, as SendSerialize marks channels without bits absent.
            toSend[c] = true;
            if (lsr->AllocBS()) lsr->perConnectionLastSent->Store(c, output);
            break;
        case RM3SO_ALWAYS_IDENTICALLY:
            shared.Store(c, output);
            shared.channelSent[c] = written;
            toSend[c] = written;
            break;
        case RM3SO_BROADCAST_IDENTICALLY:
        case RM3SO_BROADCAST_IDENTICALLY_FORCED:
            // Only channels that go out are stored. If channel 0 repeats its old bits and channel
            // 1 differs, just channel 1 is sent and replaced, while a channel left empty keeps
            // what it last sent. The forced outcome skips only the comparison.
            toSend[c] = written && (outcome == RM3SO_BROADCAST_IDENTICALLY_FORCED || !shared.Equals(c, output));
            if (toSend[c]) shared.Store(c, output);
            shared.channelSent[c] = toSend[c];
            break;
        default: // RM3SO_UNIQUE_PER_CONNECTION and unknown outcomes
            if (lsr->AllocBS()) {
                toSend[c] = written && !lsr->perConnectionLastSent->Equals(c, output);
                if (toSend[c]) lsr->perConnectionLastSent->Store(c, output);
            } else {
                // With nothing to compare against, the data is sent anyway, so a change is not
                // lost.
                toSend[c] = written;
            }
            break;
        }
        if (toSend[c]) sp->bitsWrittenSoFar += output.GetNumberOfBitsUsed();
    }
    if (IsShared(outcome)) {
        // Set even when no channel changed: later connections then find channelSent false
        // throughout and send nothing, without another Serialize call. Stamp and parameters are
        // copied because sp is reset for the next replica.
        replica->resendSharedThisTick = true;
        replica->sharedTimestamp = sp->messageTimestamp;
        for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c)
            replica->sharedSendParameters[c] = sp->sendParameters[c];
    }
    return SendSerialize(replica, toSend, data, sp->messageTimestamp, sp->sendParameters, peer, worldId, curTime);
}

// ---------------------------------------------------------------- messages

void Connection_RM3::SendSerializeHeader(Replica3 *replica, Time timestamp, BitStream *bs, unsigned char worldId) {
    bs->Reset();
    // The stamp has to lead, as OnReceive looks for ID_TIMESTAMP in byte 0. The identifier is then
    // at byte 9, the world at 10 and the rest from 11. A stamp of 0 means none and is not written.
    if (timestamp != 0) {
        bs->Write(static_cast<MessageID>(ID_TIMESTAMP));
        bs->Write(timestamp);
    }
    bs->Write(static_cast<MessageID>(ID_REPLICA_MANAGER_SERIALIZE));
    bs->Write(worldId);
    bs->Write(replica->GetNetworkID());
}

// A message covers all channels, since OnSerialize reads a presence bit for each. If channels 0 to
// 2 share parameters and 3 to 15 share others, the first message holds 0 to 2 and then 13 zero
// bits, the second 3 zero bits and then 3 to 15.
RM3SendOutcome Connection_RM3::SendSerialize(Replica3 *replica, bool indicesToSend[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                             BitStream *serializationData[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                             Time timestamp, PRO sendParameters[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS],
                                             KelPeerInterface *peer, unsigned char worldId, Time curTime) {
    const unsigned int channels = RM3_NUM_OUTPUT_BITSTREAM_CHANNELS;
    auto hasData = [&](unsigned int c) {
        return indicesToSend[c] && serializationData[c] != nullptr && serializationData[c]->GetNumberOfBitsUsed() > 0;
    };
    unsigned int bitsPerChannel[RM3_NUM_OUTPUT_BITSTREAM_CHANNELS] = {};
    BitSize_t totalBits = 0;
    for (unsigned int c = 0; c < channels; ++c)
        if (hasData(c)) totalBits += serializationData[c]->GetNumberOfBitsUsed();
    // The callback runs even when nothing is sent, with an empty stream and zero counts.
    if (totalBits == 0 || peer == nullptr) {
        BitStream empty;
        replica->OnSerializeTransmission(&empty, this, bitsPerChannel, curTime);
        return RM3SEND_NOT_SENT;
    }

    auto send = [&](BitStream &message, const PRO &parameters) {
        replica->OnSerializeTransmission(&message, this, bitsPerChannel, curTime);
        peer->Send(&message, parameters.priority, parameters.reliability, parameters.orderingChannel, systemAddress,
                   false, parameters.sendReceipt);
    };

    PRO current = sendParameters[0];
    BitStream message;
    SendSerializeHeader(replica, timestamp, &message, worldId);
    for (unsigned int c = 0; c < channels; ++c) {
        if (c > 0 && sendParameters[c] != current) {
            // The run of equal parameters ends: the rest is absent here.
            for (unsigned int rest = c; rest < channels; ++rest) message.Write0();
            send(message, current);
            bool more = false;
            // Without data in a later channel no further message is begun. This also guarantees
            // that the last run, sent after the loop, has data in it.
            for (unsigned int rest = c; rest < channels; ++rest) more = more || hasData(rest);
            if (!more) return RM3SEND_SENT;
            SendSerializeHeader(replica, timestamp, &message, worldId);
            // The zero bits keep channel c at position c. The counts of the earlier channels are
            // cleared, so the callback is given only what its own message carries.
            for (unsigned int before = 0; before < c; ++before) {
                message.Write0();
                bitsPerChannel[before] = 0;
            }
            current = sendParameters[c];
        }
        const bool present = hasData(c);
        message.Write(present);
        if (!present) continue;
        BitStream *channel = serializationData[c];
        const BitSize_t bits = channel->GetNumberOfBitsUsed();
        message.WriteCompressed(static_cast<uint32_t>(bits));
        // OnSerialize aligns at the same point, after the count and before the data, so the two
        // must change together.
        message.AlignWriteToByteBoundary();
        // Write takes the bits from the read position, so the stream is rewound first, and again
        // afterwards because a shared stream may be sent once more to the next connection.
        channel->ResetReadPointer();
        message.Write(channel, bits);
        channel->ResetReadPointer();
        bitsPerChannel[c] = bits;
    }
    send(message, current);
    return RM3SEND_SENT;
}

} // namespace Kelvor
