/*
 * Decides, variable by variable, whether a value goes into an outgoing stream, by comparing its
 * wire bits with the last ones held in a history per remote system or in one shared history. A
 * Begin call binds a context to a stream and a history, WriteVariable then runs once per variable
 * in a fixed order, and EndSerialize settles what the stream holds. Unreliable sends leave a
 * change record in the history until a receipt frees it or marks its variables for resending.
 * Contexts sit in a linked list so that freeing a history can clear their pointers to it.
 */
#include "VariableDeltaSerializer.h"

#include "KelMemoryOverride.h"

#include <cstring>

namespace Kelvor {

// 4 bytes of receipt, 2 of count and 58 of bits fill the record with no padding; changing
// WRITTEN_BITS_BYTES alone stops the build here.
static_assert(sizeof(VariableDeltaSerializer::ChangedVariablesList) == 64, "a change record is 64 bytes");

namespace {

// Cuts the stream back to bits, clearing what followed in the last byte so
// that later writes (which combine with that byte) start clean.
void TruncateTo(BitStream *stream, BitSize_t bits) {
    if (bits >= stream->GetNumberOfBitsUsed()) return;
    stream->SetWriteOffset(bits);
    // Keeps the top bits % 8 bits of the last byte. With bits = 13, byte 1 is masked with 0xF8, so
    // its first 5 bits stay and the other 3 become 0.
    if (bits % 8 != 0) stream->GetData()[bits / 8] &= static_cast<unsigned char>(0xFF << (8 - bits % 8));
    // A read position past the new end would point at bits that are no longer part of the stream.
    if (stream->GetReadOffset() > bits) stream->SetReadOffset(bits);
}

} // namespace

// Orders pendingSends by ascending receipt number, which the keyed lookups and InsertAtIndex in
// AddPendingSend depend on.
int VariableDeltaSerializer::UpdatedVariablesListPtrComp(const uint32_t &key, ChangedVariablesList *const &data) {
    if (key < data->sendReceipt) return -1;
    return key == data->sendReceipt ? 0 : 1;
}

// ---------------------------------------------------------------- contexts

VariableDeltaSerializer::SerializationContext::SerializationContext()
    : bitStream(nullptr), history(nullptr), sharedHistory(nullptr), systemHistory(nullptr), changeRecord(nullptr),
      sendReceipt(0), mode(DELIVER_RELIABLE), wroteAny(false), firstSendToSystem(false), owner(nullptr),
      previous(nullptr), next(nullptr), identical(false), replayingCache(false), startBits(0) {}

VariableDeltaSerializer::SerializationContext::~SerializationContext() {
    // Without this the serializer's list would keep a dangling pointer, and the change record
    // would not return to its pool.
    if (owner != nullptr) owner->Detach(this);
}

void VariableDeltaSerializer::Attach(SerializationContext *context) {
    // Reuse with the same serializer keeps the cached history pointers, and linking the context
    // twice would corrupt the list.
    if (context->owner == this) return;
    if (context->owner != nullptr) context->owner->Detach(context); // its histories belong to the other one
    context->owner = this;
    context->previous = nullptr;
    context->next = contexts;
    if (contexts != nullptr) contexts->previous = context;
    contexts = context;
}

// Must run on the serializer that owns the context, because the change record goes back to this
// one's pool and the list head changed here is this one's. The history pointers are cleared since
// they mean nothing to another serializer.
void VariableDeltaSerializer::Detach(SerializationContext *context) {
    ReleaseChangeRecord(context);
    if (context->previous != nullptr) context->previous->next = context->next;
    else contexts = context->next;
    if (context->next != nullptr) context->next->previous = context->previous;
    context->owner = nullptr;
    context->previous = context->next = nullptr;
    context->history = context->sharedHistory = context->systemHistory = nullptr;
}

// ---------------------------------------------------------------- the serializer

VariableDeltaSerializer::VariableDeltaSerializer() : identicalCachedThisTick(false), contexts(nullptr) {}

// Contexts may outlive the serializer, so they are unlinked first. Each Detach moves the list head
// on, which ends the loop; the histories are freed once no context refers to them.
VariableDeltaSerializer::~VariableDeltaSerializer() {
    while (contexts != nullptr) Detach(contexts);
    RemoveRemoteSystemVariableHistory();
}

// Every field is set here so that a reused record carries no bits of an earlier send. Null is a
// tolerated result: WriteVariable then sends every variable.
VariableDeltaSerializer::ChangedVariablesList *VariableDeltaSerializer::NewChangeRecord() {
    ChangedVariablesList *record = changeRecordPool.Allocate(_FILE_AND_LINE_);
    if (record == nullptr) return nullptr;
    record->sendReceipt = 0;
    record->positionCount = 0;
    std::memset(record->writtenBits, 0, sizeof(record->writtenBits));
    return record;
}

void VariableDeltaSerializer::ReleaseChangeRecord(SerializationContext *context) {
    if (context->changeRecord == nullptr) return;
    changeRecordPool.Release(context->changeRecord, _FILE_AND_LINE_);
    context->changeRecord = nullptr;
}

unsigned int VariableDeltaSerializer::HistoryIndex(KelvorGUID guid) const {
    for (unsigned int i = 0; i < histories.Size(); ++i)
        if (histories[i]->guid == guid) return i;
    return DataStructures::MAX_UNSIGNED_LONG;
}

VariableDeltaSerializer::RemoteSystemVariableHistory *
VariableDeltaSerializer::GetRemoteSystemVariableHistory(KelvorGUID guid) const {
    const unsigned int index = HistoryIndex(guid);
    return index == DataStructures::MAX_UNSIGNED_LONG ? nullptr : histories[index];
}

// Null means memory ran out. Callers store it as it is, and WriteVariable answers a null history
// by writing every value in full.
VariableDeltaSerializer::RemoteSystemVariableHistory *VariableDeltaSerializer::FindOrMakeHistory(KelvorGUID guid) {
    if (RemoteSystemVariableHistory *history = GetRemoteSystemVariableHistory(guid)) return history;
    RemoteSystemVariableHistory *history = KelNew<RemoteSystemVariableHistory>(_FILE_AND_LINE_);
    if (history == nullptr) return nullptr;
    history->guid = guid;
    if (!histories.Push(history, _FILE_AND_LINE_)) {
        KelDelete(history, _FILE_AND_LINE_);
        return nullptr;
    }
    return history;
}

VariableDeltaSerializer::RemoteSystemVariableHistory *VariableDeltaSerializer::StartVariableHistoryWrite(KelvorGUID guid) {
    RemoteSystemVariableHistory *history = FindOrMakeHistory(guid);
    if (history != nullptr) history->tracker.StartWrite();
    return history;
}

// Leaves the entry in histories for the caller to remove. A context caught in the middle of a
// serialization loses its history here and writes its remaining variables unconditionally.
void VariableDeltaSerializer::FreeHistory(RemoteSystemVariableHistory *history) {
    for (SerializationContext *context = contexts; context != nullptr; context = context->next) {
        if (context->history == history) context->history = nullptr;
        if (context->sharedHistory == history) context->sharedHistory = nullptr;
        if (context->systemHistory == history) context->systemHistory = nullptr;
    }
    // The records come from the serializer's pool, so deleting the history would not give them
    // back.
    for (unsigned int i = 0; i < history->pendingSends.Size(); ++i)
        changeRecordPool.Release(history->pendingSends[i], _FILE_AND_LINE_);
    KelDelete(history, _FILE_AND_LINE_);
}

void VariableDeltaSerializer::AddRemoteSystemVariableHistory(KelvorGUID) {}

void VariableDeltaSerializer::RemoveRemoteSystemVariableHistory(KelvorGUID guid) {
    const unsigned int index = HistoryIndex(guid);
    if (index == DataStructures::MAX_UNSIGNED_LONG) return;
    FreeHistory(histories[index]);
    histories.RemoveAtIndexFast(index);
}

void VariableDeltaSerializer::RemoveRemoteSystemVariableHistory() {
    for (RemoteSystemVariableHistory *history : histories) FreeHistory(history);
    histories.Clear(false, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- serializing

void VariableDeltaSerializer::BeginUnreliableAckedSerialize(SerializationContext *context, KelvorGUID guid,
                                                            BitStream *bitStream, uint32_t sendReceipt) {
    // Runs first because it releases a leftover record and resets the receipt and mode, which are
    // then set below. It accepts a null context, hence the check only afterwards.
    BeginUniqueSerialize(context, guid, bitStream);
    if (context == nullptr) return;
    context->sendReceipt = sendReceipt;
    context->changeRecord = NewChangeRecord();
    context->mode = DELIVER_UNRELIABLE_RECEIPTED;
}

void VariableDeltaSerializer::BeginUniqueSerialize(SerializationContext *context, KelvorGUID guid,
                                                   BitStream *bitStream) {
    if (context == nullptr) return;
    // Attaching comes before the release: a context last used with another serializer must hand
    // its old record to that serializer's pool, which the Detach inside Attach does.
    Attach(context);
    ReleaseChangeRecord(context); // of a serialization that was never ended
    context->wroteAny = false;
    context->guid = guid;
    context->bitStream = bitStream;
    context->startBits = bitStream != nullptr ? bitStream->GetWriteOffset() : 0;
    // A context reused for another system takes that system's history, and
    // every serialization starts at the first variable.
    if (context->systemHistory == nullptr || context->systemHistory->guid != guid)
        context->systemHistory = FindOrMakeHistory(guid);
    if (context->systemHistory != nullptr) context->systemHistory->tracker.StartWrite();
    context->history = context->systemHistory;
    context->sendReceipt = 0;
    context->firstSendToSystem = false;
    context->identical = false;
    context->replayingCache = false;
    context->mode = DELIVER_RELIABLE;
}

// Three cases follow. A first send writes every variable and touches neither history nor cache; a
// replay ignores the variables and copies the cache at the end; otherwise the shared tracker is
// rewound and changes are compared as usual.
void VariableDeltaSerializer::BeginIdenticalSerialize(SerializationContext *context, bool firstSendToSystem,
                                                      BitStream *bitStream) {
    if (context == nullptr) return;
    Attach(context);
    ReleaseChangeRecord(context);
    context->wroteAny = false;
    context->guid = UNASSIGNED_KELVOR_GUID;
    context->bitStream = bitStream;
    context->startBits = bitStream != nullptr ? bitStream->GetWriteOffset() : 0;
    context->mode = DELIVER_RELIABLE;
    context->sendReceipt = 0;
    context->identical = true;
    context->firstSendToSystem = firstSendToSystem;
    // The shared history is filed under the unassigned GUID. FreeHistory nulls this pointer, so a
    // removed history is looked up or made again here.
    if (context->sharedHistory == nullptr) context->sharedHistory = FindOrMakeHistory(UNASSIGNED_KELVOR_GUID);
    context->history = context->sharedHistory;
    // A first send writes everything and leaves the shared history alone.
    context->replayingCache = !firstSendToSystem && identicalCachedThisTick;
    if (!firstSendToSystem && !context->replayingCache && context->history != nullptr)
        context->history->tracker.StartWrite();
}

void VariableDeltaSerializer::WriteVariable(SerializationContext *context, BitStream &value) {
    // During a replay neither the stream nor the tracker moves; the cached bytes already hold the
    // outcome for every variable.
    if (context == nullptr || context->bitStream == nullptr || context->replayingCache) return;
    BitStream *out = context->bitStream;
    auto writeValue = [&]() {
        out->Write1();
        value.ResetReadPointer();
        out->Write(&value);
        context->wroteAny = true;
    };
    RemoteSystemVariableHistory *history = context->history;
    // Everything goes to a first send, and while the history was removed.
    if ((context->identical && context->firstSendToSystem) || history == nullptr) {
        writeValue();
        return;
    }
    // Read before Track, which moves the position on to the next variable.
    const uint32_t position = history->tracker.GetWritePosition();
    // Track stores the value as the last one sent before its arrival is known. For unreliable
    // sends, the change record is what later undoes that assumption after a loss.
    bool send = history->tracker.Track(value);
    if (context->mode == DELIVER_UNRELIABLE_RECEIPTED) {
        // The bit array covers positions 0 to 463 (58 * 8 = 464), so position 464 is the first one
        // always written.
        if (position >= TRACKED_POSITIONS || context->changeRecord == nullptr) {
            // A loss there could not be told from the record: always sent.
            send = true;
        } else if (send) {
            ChangedVariablesList *record = context->changeRecord;
            // Position 10 sets byte 1 with 0x80 >> 2 = 0x20, the same bit order that
            // FlagDirtyFromBitArray reads.
            record->writtenBits[position / 8] |= static_cast<unsigned char>(0x80 >> (position % 8));
            // One past the highest position written, not the number of variables: writing only 2
            // and 10 gives 11. The cast loses nothing, as the count stops at 464.
            if (position + 1 > record->positionCount) record->positionCount = static_cast<uint16_t>(position + 1);
        }
    }
    // Even an unchanged variable costs its 0 bit, because DeserializeVariable reads one flag per
    // variable and would otherwise lose its place.
    if (send) writeValue();
    else out->Write0();
}

void VariableDeltaSerializer::EndSerialize(SerializationContext *context) {
    if (context == nullptr || context->bitStream == nullptr) return;
    BitStream *out = context->bitStream;

    if (context->mode == DELIVER_UNRELIABLE_RECEIPTED) {
        // Filing needs both a history and a record. The history can have been removed since Begin,
        // and the record allocation can have failed.
        if (context->wroteAny && context->history != nullptr && context->changeRecord != nullptr) {
            context->changeRecord->sendReceipt = context->sendReceipt;
            AddPendingSend(context->history, context->changeRecord);
            // The record now belongs to AddPendingSend, which may already have released it;
            // keeping the pointer would release it a second time later.
            context->changeRecord = nullptr;
        } else {
            // Values written without a record still go out, so the stream is emptied only when
            // nothing was written.
            if (!context->wroteAny) out->Reset();
            ReleaseChangeRecord(context);
        }
        return;
    }

    if (!context->identical || context->firstSendToSystem) {
        if (!context->wroteAny) out->Reset();
        return;
    }

    // The second condition covers overlapping contexts: if another one filled the cache after this
    // one began, the variables written here are cut away in favour of the cached bytes.
    if (context->replayingCache || identicalCachedThisTick) {
        // Every later system of the tick gets the bytes the first one got.
        TruncateTo(out, context->startBits);
        // An empty cache is a valid result, meaning that nothing changed this tick.
        if (identicalCache.GetNumberOfBitsUsed() == 0) {
            out->Reset();
            context->wroteAny = false;
            return;
        }
        identicalCache.ResetReadPointer();
        out->Write(&identicalCache);
        // Leaves the cache readable from its start for the next system.
        identicalCache.ResetReadPointer();
        context->wroteAny = true;
        return;
    }

    // Set even when nothing was written, so that later systems of the tick repeat the empty result
    // instead of comparing again.
    identicalCachedThisTick = true;
    identicalCache.Reset();
    if (!context->wroteAny) {
        out->Reset();
        return;
    }
    // Only the bits of this serialization are cached. If it began at bit 8 and the stream now
    // holds 40, 32 bits are copied, and the read position is then put back to the beginning.
    out->SetReadOffset(context->startBits);
    identicalCache.Write(out, out->GetNumberOfBitsUsed() - context->startBits);
    out->ResetReadPointer();
}

// Takes ownership of the record: it is filed, merged into an earlier one, or released.
void VariableDeltaSerializer::AddPendingSend(RemoteSystemVariableHistory *history, ChangedVariablesList *record) {
    bool exists = false;
    // When the receipt is not found, index is the place where it belongs, so the insertion below
    // keeps the list sorted.
    const unsigned int index = history->pendingSends.GetIndexFromKey(record->sendReceipt, &exists);
    if (exists) {
        // One message under one receipt: its fate is that of both.
        ChangedVariablesList *earlier = history->pendingSends[index];
        for (unsigned int i = 0; i < WRITTEN_BITS_BYTES; ++i) earlier->writtenBits[i] |= record->writtenBits[i];
        if (record->positionCount > earlier->positionCount) earlier->positionCount = record->positionCount;
        changeRecordPool.Release(record, _FILE_AND_LINE_);
        return;
    }
    if (!history->pendingSends.InsertAtIndex(record, index, _FILE_AND_LINE_)) {
        // Unrecorded, a loss could not be repaired: send these again for sure.
        history->tracker.FlagDirtyFromBitArray(record->writtenBits, record->positionCount);
        changeRecordPool.Release(record, _FILE_AND_LINE_);
    }
}

void VariableDeltaSerializer::BeginDeserialize(DeserializationContext *context, BitStream *bitStream) {
    if (context != nullptr) context->bitStream = bitStream;
}

void VariableDeltaSerializer::EndDeserialize(DeserializationContext *) {}

// ---------------------------------------------------------------- receipts

void VariableDeltaSerializer::OnMessageReceipt(KelvorGUID guid, uint32_t receiptId, bool messageArrived) {
    // A receipt reported twice does no harm, since the first report removes the record and the
    // second finds none.
    if (messageArrived) FreeVarsAssociatedWithReceipt(guid, receiptId);
    else DirtyAndFreeVarsAssociatedWithReceipt(guid, receiptId);
}

// Arrival needs no change to the tracker, which took the values as sent when they were written;
// only the record is dropped.
int VariableDeltaSerializer::FreeVarsAssociatedWithReceipt(KelvorGUID guid, uint32_t receiptId) {
    RemoteSystemVariableHistory *history = GetRemoteSystemVariableHistory(guid);
    if (history == nullptr) return -1;
    bool exists = false;
    const unsigned int index = history->pendingSends.GetIndexFromKey(receiptId, &exists);
    if (!exists) return 0;
    changeRecordPool.Release(history->pendingSends[index], _FILE_AND_LINE_);
    history->pendingSends.RemoveAtIndex(index);
    return 1;
}

// Flagged variables are sent at the next serialization even if unchanged. A later send may already
// have carried some of them, in which case they are simply repeated.
int VariableDeltaSerializer::DirtyAndFreeVarsAssociatedWithReceipt(KelvorGUID guid, uint32_t receiptId) {
    RemoteSystemVariableHistory *history = GetRemoteSystemVariableHistory(guid);
    if (history == nullptr) return -1;
    bool exists = false;
    const unsigned int index = history->pendingSends.GetIndexFromKey(receiptId, &exists);
    if (!exists) return 0;
    ChangedVariablesList *record = history->pendingSends[index];
    // The record's bits are read here, so this has to come before its release to the pool.
    history->tracker.FlagDirtyFromBitArray(record->writtenBits, record->positionCount);
    changeRecordPool.Release(record, _FILE_AND_LINE_);
    history->pendingSends.RemoveAtIndex(index);
    return 1;
}

} // namespace Kelvor
