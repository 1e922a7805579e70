// Sends only the member variables of an object that changed since they were
// last sent to a remote system, and sends again those whose unreliable send
// was lost. Each variable goes as one bit, 1 followed by its wire form when
// it is written:
//
//     serializer.OnPreSerializeTick();                      // once per tick
//     VariableDeltaSerializer::SerializationContext context;
//     serializer.BeginUnreliableAckedSerialize(&context, remote, &stream, receipt);
//     serializer.SerializeVariable(&context, position);
//     serializer.SerializeVariable(&context, health);
//     serializer.EndSerialize(&context);                    // stream is empty if nothing changed
//     ... later, from ID_SND_RECEIPT_ACKED / ID_SND_RECEIPT_LOSS:
//     serializer.OnMessageReceipt(remote, receipt, arrived);
//
// and on the receiving side, in the same order:
//
//     VariableDeltaSerializer::DeserializationContext in;
//     serializer.BeginDeserialize(&in, &stream);
//     serializer.DeserializeVariable(&in, position);        // true when a new value came
//     serializer.DeserializeVariable(&in, health);
//     serializer.EndDeserialize(&in);
//
// The last values are kept per remote system, or once for every system in
// the identical mode (the first identical serialization of a tick is cached
// and every later one in that tick receives the same bytes).
#pragma once

#include "BitStream.h"
#include "DS_List.h"
#include "DS_MemoryPool.h"
#include "DS_OrderedList.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "VariableListDeltaTracker.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API VariableDeltaSerializer {
  public:
    // Bytes of a change record's bit array: with the receipt and the count
    // the record is 64 bytes.
    static constexpr unsigned int WRITTEN_BITS_BYTES = 58;
    // The variable positions whose loss an unreliable send can record.
    // Variables beyond them are written in every unreliable send.
    static constexpr unsigned int TRACKED_POSITIONS = WRITTEN_BITS_BYTES * 8;

    // The variables one unreliable send carried.
    struct ChangedVariablesList {
        uint32_t sendReceipt;
        uint16_t positionCount;                       // positions recorded
        unsigned char writtenBits[WRITTEN_BITS_BYTES]; // bit i: bit 7 - i % 8 of byte i / 8
    };

    static int UpdatedVariablesListPtrComp(const uint32_t &key, ChangedVariablesList *const &data);

    struct RemoteSystemVariableHistory {
        KelvorGUID guid; // unassigned for the shared history
        VariableListDeltaTracker tracker;
        DataStructures::OrderedList<uint32_t, ChangedVariablesList *, VariableDeltaSerializer::UpdatedVariablesListPtrComp>
            pendingSends;
    };

    // The state of one serialization; the application owns it. A context
    // knows the serializer it was last begun with: removing a history, or
    // destroying the serializer, leaves no context pointing at it.
    class KELVOR_API SerializationContext {
      public:
        SerializationContext();
        ~SerializationContext();
        SerializationContext(const SerializationContext &) = delete;
        SerializationContext &operator=(const SerializationContext &) = delete;

        KelvorGUID guid;
        BitStream *bitStream;
        RemoteSystemVariableHistory *history;       // in use
        RemoteSystemVariableHistory *sharedHistory; // the identical mode's
        RemoteSystemVariableHistory *systemHistory; // the other modes'
        ChangedVariablesList *changeRecord;         // unreliable mode only
        uint32_t sendReceipt;
        PacketReliability mode; // DELIVER_UNRELIABLE_RECEIPTED or DELIVER_RELIABLE
        bool wroteAny;
        bool firstSendToSystem;

      private:
        friend class VariableDeltaSerializer;
        VariableDeltaSerializer *owner;
        SerializationContext *previous;
        SerializationContext *next;
        bool identical;
        bool replayingCache;  // this tick's identical bytes are cached: they go out at EndSerialize
        BitSize_t startBits; // where the serialization began in bitStream
    };

    struct DeserializationContext {
        BitStream *bitStream = nullptr;
    };

    VariableDeltaSerializer();
    ~VariableDeltaSerializer();
    VariableDeltaSerializer(const VariableDeltaSerializer &) = delete;
    VariableDeltaSerializer &operator=(const VariableDeltaSerializer &) = delete;

    // For a send with a receipt, in DELIVER_UNRELIABLE_RECEIPTED: what it
    // carries is recorded until OnMessageReceipt tells its fate.
    void BeginUnreliableAckedSerialize(SerializationContext *context, KelvorGUID guid, BitStream *bitStream,
                                       uint32_t sendReceipt);
    // For data for that system alone, sent reliably.
    void BeginUniqueSerialize(SerializationContext *context, KelvorGUID guid, BitStream *bitStream);
    // For data every system gets alike, sent reliably. firstSendToSystem
    // writes the full state, for a system that has none of it yet, into
    // bitStream alone (the shared history and this tick's cache stay as
    // they are).
    void BeginIdenticalSerialize(SerializationContext *context, bool firstSendToSystem, BitStream *bitStream);
    // bitStream is left empty when no variable was written.
    void EndSerialize(SerializationContext *context);
    void BeginDeserialize(DeserializationContext *context, BitStream *bitStream);
    void EndDeserialize(DeserializationContext *context);

    // Once per serialization tick, before the objects are serialized.
    void OnPreSerializeTick() { identicalCachedThisTick = false; }
    // The fate of an unreliable send: lost, its variables are written again
    // at the next serialization.
    void OnMessageReceipt(KelvorGUID guid, uint32_t receiptId, bool messageArrived);

    // Histories are made on first write; this does nothing.
    void AddRemoteSystemVariableHistory(KelvorGUID guid);
    void RemoveRemoteSystemVariableHistory(KelvorGUID guid);
    void RemoveRemoteSystemVariableHistory();
    // That system's history, or null.
    RemoteSystemVariableHistory *GetRemoteSystemVariableHistory(KelvorGUID guid) const;

    // Writes 1 and the variable when it changed since last sent (or must be
    // sent again), else 0. Any type BitStream writes; specialize for others.
    template <class VarType>
    void SerializeVariable(SerializationContext *context, const VarType &variable) {
        BitStream value;
        value.Write(variable);
        WriteVariable(context, value);
    }
    // True when the variable was sent and read.
    template <class VarType>
    bool DeserializeVariable(DeserializationContext *context, VarType &variable) {
        if (context == nullptr || context->bitStream == nullptr) return false;
        bool sent = false;
        if (!context->bitStream->Read(sent) || !sent) return false;
        return context->bitStream->Read(variable);
    }
    // The common part of SerializeVariable, over the variable's wire bits.
    void WriteVariable(SerializationContext *context, BitStream &value);

  protected:
    // -1: no such history, 0: no such send, 1: freed.
    int FreeVarsAssociatedWithReceipt(KelvorGUID guid, uint32_t receiptId);
    int DirtyAndFreeVarsAssociatedWithReceipt(KelvorGUID guid, uint32_t receiptId);
    RemoteSystemVariableHistory *StartVariableHistoryWrite(KelvorGUID guid);

  private:
    RemoteSystemVariableHistory *FindOrMakeHistory(KelvorGUID guid);
    unsigned int HistoryIndex(KelvorGUID guid) const;
    void FreeHistory(RemoteSystemVariableHistory *history);
    ChangedVariablesList *NewChangeRecord();
    void ReleaseChangeRecord(SerializationContext *context);
    // Files the record of an unreliable send; a second send under the same
    // receipt adds its variables to the first.
    void AddPendingSend(RemoteSystemVariableHistory *history, ChangedVariablesList *record);
    void Attach(SerializationContext *context);
    void Detach(SerializationContext *context);

    DataStructures::List<RemoteSystemVariableHistory *> histories;
    DataStructures::MemoryPool<ChangedVariablesList> changeRecordPool;
    BitStream identicalCache;
    bool identicalCachedThisTick;
    SerializationContext *contexts; // every context begun with this serializer
};

} // namespace Kelvor
