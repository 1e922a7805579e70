#include "RPC4.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "StringCompressor.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Kelvor {

namespace {

// The longest one sleep of CallBlocking lasts; the peer wakes it earlier as
// soon as a packet is queued.
const TimeMS WAIT_SLICE_MS = 30;
// Calls that timed out and are still owed an answer, at most: a system that
// never answers must not make the list grow without end.
const unsigned int MAX_ABANDONED_CALLS = 1024;
const unsigned int NOT_FOUND = DataStructures::MAX_UNSIGNED_LONG;

// ---------------------------------------------------------------- global registrations

enum GlobalKind { GLOBAL_FUNCTION, GLOBAL_SLOT, GLOBAL_BLOCKING_FUNCTION, GLOBAL_LOCAL_CALLBACK };

struct GlobalRegistration {
    GlobalKind kind;
    std::string functionName;
    RPC4Function functionPointer;
    RPC4BlockingFunction blockingFunctionPointer;
    int callPriority;
    MessageID messageId;
};

// Filled by static constructors, before an application can install its
// allocation hooks, and kept until the process ends: so it lives in the
// standard allocator, and has no limit on names or entries.
struct GlobalRegistrations {
    std::mutex mutex;
    std::vector<GlobalRegistration> entries;
};

GlobalRegistrations &Globals() {
    static GlobalRegistrations globals;
    return globals;
}

void AddGlobalRegistration(const char *name, const GlobalRegistration &entry) {
    if (name == nullptr) return;
    GlobalRegistrations &globals = Globals();
    std::lock_guard<std::mutex> hold(globals.mutex);
    globals.entries.push_back(entry);
    globals.entries.back().functionName = name;
}

GlobalRegistration Entry(GlobalKind kind) { return GlobalRegistration{kind, std::string(), nullptr, nullptr, 0, 0}; }

} // namespace

RPC4GlobalRegistration::RPC4GlobalRegistration(const char *uniqueID, RPC4Function functionPointer) {
    GlobalRegistration entry = Entry(GLOBAL_FUNCTION);
    entry.functionPointer = functionPointer;
    AddGlobalRegistration(uniqueID, entry);
}

RPC4GlobalRegistration::RPC4GlobalRegistration(const char *uniqueID, RPC4Function functionPointer, int callPriority) {
    GlobalRegistration entry = Entry(GLOBAL_SLOT);
    entry.functionPointer = functionPointer;
    entry.callPriority = callPriority;
    AddGlobalRegistration(uniqueID, entry);
}

RPC4GlobalRegistration::RPC4GlobalRegistration(const char *uniqueID, RPC4BlockingFunction functionPointer) {
    GlobalRegistration entry = Entry(GLOBAL_BLOCKING_FUNCTION);
    entry.blockingFunctionPointer = functionPointer;
    AddGlobalRegistration(uniqueID, entry);
}

RPC4GlobalRegistration::RPC4GlobalRegistration(const char *uniqueID, MessageID messageId) {
    GlobalRegistration entry = Entry(GLOBAL_LOCAL_CALLBACK);
    entry.messageId = messageId;
    AddGlobalRegistration(uniqueID, entry);
}

// ---------------------------------------------------------------- life

RPC4 *RPC4::GetInstance() { return KelNew<RPC4>(_FILE_AND_LINE_); }

void RPC4::DestroyInstance(RPC4 *instance) { KelDelete(instance, _FILE_AND_LINE_); }

RPC4::RPC4()
    : slotRegistrationCounter(0), signalInterrupted(false), globalRegistrationsApplied(0), waitDepth(0),
      blockingTimeoutMS(0) {
    // Names travel compressed; the compressor lives while someone holds it.
    StringCompressor::AddReference();
}

RPC4::~RPC4() {
    for (unsigned int i = 0; i < messageCallbackTable.Size(); ++i) KelDelete(messageCallbackTable[i], _FILE_AND_LINE_);
    messageCallbackTable.Clear(false, _FILE_AND_LINE_);
    DataStructures::List<LocalSlot *> slots;
    DataStructures::List<KelString> names;
    slotTable.GetAsList(slots, names, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < slots.Size(); ++i) KelDelete(slots[i], _FILE_AND_LINE_);
    slotTable.Clear(_FILE_AND_LINE_);
    functionTable.Clear(_FILE_AND_LINE_);
    blockingFunctionTable.Clear(_FILE_AND_LINE_);
    for (unsigned int i = 0; i < pendingCalls.Size(); ++i) KelDelete(pendingCalls[i], _FILE_AND_LINE_);
    pendingCalls.Clear(false, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < heldPackets.Size(); ++i) DeallocPacketUnified(heldPackets[i]);
    heldPackets.Clear(false, _FILE_AND_LINE_);
    StringCompressor::RemoveReference();
}

void RPC4::OnAttach() { ApplyGlobalRegistrations(); }

// Each global registration once per instance: attaching again (or to
// another peer) would otherwise add every slot a second time. Registrations
// made since the last attachment are applied now.
void RPC4::ApplyGlobalRegistrations() {
    std::vector<GlobalRegistration> added;
    {
        GlobalRegistrations &globals = Globals();
        std::lock_guard<std::mutex> hold(globals.mutex);
        if (globalRegistrationsApplied >= globals.entries.size()) return;
        added.assign(globals.entries.begin() + globalRegistrationsApplied, globals.entries.end());
        globalRegistrationsApplied = static_cast<unsigned int>(globals.entries.size());
    }
    for (const GlobalRegistration &entry : added) {
        const char *name = entry.functionName.c_str();
        switch (entry.kind) {
        case GLOBAL_FUNCTION: RegisterFunction(name, entry.functionPointer); break;
        case GLOBAL_SLOT: RegisterSlot(name, entry.functionPointer, entry.callPriority); break;
        case GLOBAL_BLOCKING_FUNCTION: RegisterBlockingFunction(name, entry.blockingFunctionPointer); break;
        case GLOBAL_LOCAL_CALLBACK: RegisterLocalCallback(name, entry.messageId); break;
        }
    }
}

// ---------------------------------------------------------------- registration

int RPC4::LocalSlotObjectComp(const LocalSlotObject &key, const LocalSlotObject &data) {
    if (key.callPriority > data.callPriority) return -1;
    if (key.callPriority < data.callPriority) return 1;
    if (key.registrationCount < data.registrationCount) return -1;
    if (key.registrationCount == data.registrationCount) return 0;
    return 1;
}

int RPC4::LocalCallbackComp(const MessageID &key, LocalCallback *const &data) {
    if (key < data->messageId) return -1;
    if (key == data->messageId) return 0;
    return 1;
}

bool RPC4::RegisterFunction(const char *uniqueID, RPC4Function functionPointer) {
    if (uniqueID == nullptr || functionPointer == nullptr) return false;
    const KelString name = KelString::NonVariadic(uniqueID);
    if (functionTable.HasData(name)) return false;
    return functionTable.Push(name, functionPointer, _FILE_AND_LINE_);
}

bool RPC4::RegisterBlockingFunction(const char *uniqueID, RPC4BlockingFunction functionPointer) {
    if (uniqueID == nullptr || functionPointer == nullptr) return false;
    const KelString name = KelString::NonVariadic(uniqueID);
    if (blockingFunctionTable.HasData(name)) return false;
    return blockingFunctionTable.Push(name, functionPointer, _FILE_AND_LINE_);
}

void RPC4::RegisterSlot(const char *sharedIdentifier, RPC4Function functionPointer, int callPriority) {
    if (sharedIdentifier == nullptr || functionPointer == nullptr) return;
    const KelString name = KelString::NonVariadic(sharedIdentifier);
    LocalSlot *slot = nullptr;
    if (LocalSlot **found = slotTable.Peek(name)) {
        slot = *found;
    } else {
        slot = KelNew<LocalSlot>(_FILE_AND_LINE_);
        if (slot == nullptr) return;
        if (!slotTable.Push(name, slot, _FILE_AND_LINE_)) {
            KelDelete(slot, _FILE_AND_LINE_);
            return;
        }
    }
    const LocalSlotObject object{slotRegistrationCounter++, callPriority, functionPointer};
    slot->slotObjects.Insert(object, object, true, _FILE_AND_LINE_);
}

void RPC4::RegisterLocalCallback(const char *uniqueID, MessageID messageId) {
    if (uniqueID == nullptr) return;
    bool exists = false;
    const unsigned int index = messageCallbackTable.GetIndexFromKey(messageId, &exists);
    LocalCallback *callback = nullptr;
    if (exists) {
        callback = messageCallbackTable[index];
    } else {
        callback = KelNew<LocalCallback>(_FILE_AND_LINE_);
        if (callback == nullptr) return;
        callback->messageId = messageId;
        if (!messageCallbackTable.InsertAtIndex(callback, index, _FILE_AND_LINE_)) {
            KelDelete(callback, _FILE_AND_LINE_);
            return;
        }
    }
    const KelString name = KelString::NonVariadic(uniqueID);
    callback->functionNames.Insert(name, name, false, _FILE_AND_LINE_); // refuses a name already there
}

bool RPC4::UnregisterFunction(const char *uniqueID) {
    return uniqueID != nullptr && functionTable.Remove(KelString::NonVariadic(uniqueID), _FILE_AND_LINE_);
}

bool RPC4::UnregisterBlockingFunction(const char *uniqueID) {
    return uniqueID != nullptr && blockingFunctionTable.Remove(KelString::NonVariadic(uniqueID), _FILE_AND_LINE_);
}

bool RPC4::UnregisterSlot(const char *sharedIdentifier) {
    if (sharedIdentifier == nullptr) return false;
    LocalSlot *slot = nullptr;
    if (!slotTable.Pop(slot, KelString::NonVariadic(sharedIdentifier), _FILE_AND_LINE_)) return false;
    KelDelete(slot, _FILE_AND_LINE_);
    return true;
}

bool RPC4::UnregisterLocalCallback(const char *uniqueID, MessageID messageId) {
    if (uniqueID == nullptr) return false;
    bool exists = false;
    const unsigned int index = messageCallbackTable.GetIndexFromKey(messageId, &exists);
    if (!exists) return false;
    LocalCallback *callback = messageCallbackTable[index];
    const KelString name = KelString::NonVariadic(uniqueID);
    bool named = false;
    const unsigned int position = callback->functionNames.GetIndexFromKey(name, &named);
    if (!named) return false;
    callback->functionNames.RemoveAtIndex(position);
    if (callback->functionNames.Size() > 0) return false;
    KelDelete(callback, _FILE_AND_LINE_);
    messageCallbackTable.RemoveAtIndex(index);
    return true;
}

DataStructures::HashIndex RPC4::GetLocalSlotIndex(const char *sharedIdentifier) {
    if (sharedIdentifier == nullptr) return DataStructures::HashIndex();
    return slotTable.GetIndexOf(KelString::NonVariadic(sharedIdentifier));
}

// ---------------------------------------------------------------- messages

namespace {

void WriteHeader(BitStream &message, MessageID id, unsigned char subIdentifier) {
    message.Write(id);
    message.Write(subIdentifier);
}

// Zero bits to the next byte, then every bit of the parameters.
void WriteParameters(BitStream &message, BitStream *parameters) {
    if (parameters == nullptr) return;
    message.AlignWriteToByteBoundary();
    parameters->ResetReadPointer();
    message.Write(parameters, parameters->GetNumberOfBitsUsed());
}

} // namespace

void RPC4::WriteCall(BitStream &message, const char *name, BitStream *parameters, bool blocking) const {
    WriteHeader(message, ID_RPC_PLUGIN, RPC_SUB_CALL);
    KelString::SerializeCompressed(name, &message, 0, false);
    message.Write(blocking);
    WriteParameters(message, parameters);
}

void RPC4::WriteSignal(BitStream &message, const char *name, BitStream *parameters) const {
    WriteHeader(message, ID_RPC_PLUGIN, RPC_SUB_SIGNAL);
    KelString::SerializeCompressed(name, &message, 0, false);
    WriteParameters(message, parameters);
}

void RPC4::SendRemoteError(const char *name, const SystemAddress &to) {
    BitStream message;
    WriteHeader(message, ID_RPC_REMOTE_ERROR, RPC_ERR_NOT_REGISTERED);
    message.Write(name, static_cast<unsigned int>(std::strlen(name)) + 1);
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, to, false);
}

// ---------------------------------------------------------------- calls

void RPC4::Call(const char *uniqueID, BitStream *parameters, PacketPriority priority, PacketReliability reliability,
                char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast) {
    if (uniqueID == nullptr) return;
    BitStream message;
    WriteCall(message, uniqueID, parameters, false);
    SendUnified(&message, priority, reliability, orderingChannel, systemIdentifier, broadcast);
}

void RPC4::CallLoopback(const char *uniqueID, BitStream *parameters) {
    if (uniqueID == nullptr) return;
    Packet *packet = nullptr;
    if (!functionTable.HasData(KelString::NonVariadic(uniqueID))) {
        const size_t length = std::strlen(uniqueID);
        packet = AllocatePacketUnified(static_cast<unsigned int>(length + 3));
        if (packet == nullptr) return;
        packet->data[0] = ID_RPC_REMOTE_ERROR;
        packet->data[1] = RPC_ERR_NOT_REGISTERED;
        std::memcpy(packet->data + 2, uniqueID, length + 1);
    } else {
        BitStream message;
        WriteCall(message, uniqueID, parameters, false);
        packet = AllocatePacketUnified(message.GetNumberOfBytesUsed());
        if (packet == nullptr) return;
        std::memcpy(packet->data, message.GetData(), message.GetNumberOfBytesUsed());
    }
    packet->guid = GetMyGUIDUnified();
    packet->systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    packet->systemAddress.systemIndex = UNASSIGNED_PLAYER_INDEX;
    PushBackPacketUnified(packet, false);
}

void RPC4::Signal(const char *sharedIdentifier, BitStream *parameters, PacketPriority priority,
                  PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                  bool broadcast, bool invokeLocal) {
    if (sharedIdentifier == nullptr) return;
    BitStream message;
    WriteSignal(message, sharedIdentifier, parameters);
    SendUnified(&message, priority, reliability, orderingChannel, systemIdentifier, broadcast);
    if (!invokeLocal) return;
    const DataStructures::HashIndex slotIndex = GetLocalSlotIndex(sharedIdentifier);
    if (slotIndex.IsInvalid()) return;

    BitStream noParameters;
    BitStream *localParameters = parameters != nullptr ? parameters : &noParameters;
    localParameters->ResetReadPointer();
    // The slots get a packet as from this system, carrying the parameters.
    Packet local;
    local.guid = GetMyGUIDUnified();
    local.systemAddress = peerInterface != nullptr ? peerInterface->GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, 0)
                                                   : UNASSIGNED_SYSTEM_ADDRESS;
    local.data = localParameters->GetData();
    local.length = localParameters->GetNumberOfBytesUsed();
    local.bitSize = localParameters->GetNumberOfBitsUsed();
    local.separateData = false;
    local.generatedLocally = true;
    InvokeSignal(slotIndex, localParameters, &local);
}

void RPC4::InterruptSignal() { signalInterrupted = true; }

void RPC4::InvokeSignal(DataStructures::HashIndex slotIndex, BitStream *parameters, Packet *packet) {
    if (slotIndex.IsInvalid()) return;
    // A slot may unregister signals, this one included, or register more:
    // the dispatch runs the functions registered when it began, from a copy.
    const LocalSlot *slot = slotTable.ItemAtIndex(slotIndex);
    DataStructures::List<RPC4Function> functions;
    if (!functions.Preallocate(slot->slotObjects.Size(), _FILE_AND_LINE_)) return;
    for (unsigned int i = 0; i < slot->slotObjects.Size(); ++i)
        functions.Push(slot->slotObjects[i].functionPointer, _FILE_AND_LINE_);

    // A signal dispatched from inside a slot has its own interruption.
    const bool outerInterrupted = signalInterrupted;
    signalInterrupted = false;
    for (unsigned int i = 0; i < functions.Size(); ++i) {
        functions[i](parameters, packet);
        if (signalInterrupted) break;
        parameters->ResetReadPointer();
    }
    signalInterrupted = outerInterrupted;
}

// ---------------------------------------------------------------- blocking calls

bool RPC4::CallBlocking(const char *uniqueID, BitStream *parameters, PacketPriority priority,
                        PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                        BitStream *returnData) {
    KelPeerInterface *peer = peerInterface;
    if (peer == nullptr || uniqueID == nullptr) return false;
    BitStream message;
    WriteCall(message, uniqueID, parameters, true);
    if (peer->GetConnectionState(systemIdentifier) != LINK_CONNECTED) return false;

    PendingCall *call = KelNew<PendingCall>(_FILE_AND_LINE_);
    if (call == nullptr) return false;
    call->target = systemIdentifier;
    call->name = KelString::NonVariadic(uniqueID);
    call->returnData = returnData;
    call->state = PendingCall::WAITING;
    if (!pendingCalls.Push(call, _FILE_AND_LINE_)) {
        KelDelete(call, _FILE_AND_LINE_);
        return false;
    }
    if (returnData != nullptr) returnData->Reset();
    if (peer->Send(&message, priority, reliability, orderingChannel, systemIdentifier, false) == 0) {
        RemovePendingCall(pendingCalls.GetIndexOf(call));
        return false;
    }

    ++waitDepth;
    const bool answered = WaitForAnswer(peer, call);
    --waitDepth;
    if (call->state == PendingCall::WAITING) AbandonPendingCall(call);
    else RemovePendingCall(pendingCalls.GetIndexOf(call));
    // A wait inside another leaves what it held to the outer one, which saw
    // nothing of those packets and gives everything back in arrival order.
    if (waitDepth == 0) GiveBackHeldPackets(peer);
    if (answered && returnData != nullptr) returnData->ResetReadPointer();
    return answered;
}

// Receives until the call is answered or has failed, or the time-out passes
// (the call is then still WAITING). Everything Receive hands out meanwhile
// has been through every plugin, this one included: answers, errors and
// closed connections have already been noted on their calls.
bool RPC4::WaitForAnswer(KelPeerInterface *peer, PendingCall *call) {
    const TimeMS start = GetTimeMS();
    for (;;) {
        if (call->state != PendingCall::WAITING) return call->state == PendingCall::ANSWERED;
        if (peerInterface != peer || !peer->IsActive()) {
            call->state = PendingCall::FAILED; // detached from the peer, or the peer stopped
            return false;
        }
        if (Packet *packet = peer->Receive()) {
            if (!heldPackets.Push(packet, _FILE_AND_LINE_)) peer->DeallocatePacket(packet);
            continue;
        }
        // The answer (or what ended the call) was consumed by that Receive.
        if (call->state != PendingCall::WAITING) continue;
        TimeMS slice = WAIT_SLICE_MS;
        if (blockingTimeoutMS != 0) {
            const TimeMS elapsed = ElapsedMS(GetTimeMS(), start);
            if (elapsed >= blockingTimeoutMS) return false;
            if (blockingTimeoutMS - elapsed < slice) slice = blockingTimeoutMS - elapsed;
        }
        // Wakes as soon as a packet is queued; a polling peer runs its
        // update cycles in here.
        peer->WaitForPacket(slice);
    }
}

void RPC4::GiveBackHeldPackets(KelPeerInterface *peer) {
    // Newest first, each at the head: the application then receives them in
    // their arrival order, ahead of everything else.
    for (unsigned int i = heldPackets.Size(); i > 0; --i) peer->PushBackPacket(heldPackets[i - 1], true);
    heldPackets.Clear(true, _FILE_AND_LINE_);
}

unsigned int RPC4::FindPendingCall(const AddressOrGUID &from, const KelString *name) const {
    for (unsigned int i = 0; i < pendingCalls.Size(); ++i) {
        const PendingCall *call = pendingCalls[i];
        if (call->state != PendingCall::WAITING && call->state != PendingCall::ABANDONED) continue;
        if (!(call->target == from)) continue;
        if (name != nullptr && call->name != *name) continue;
        return i;
    }
    return NOT_FOUND;
}

void RPC4::RemovePendingCall(unsigned int index) {
    if (index >= pendingCalls.Size()) return;
    KelDelete(pendingCalls[index], _FILE_AND_LINE_);
    pendingCalls.RemoveAtIndex(index);
}

// A timed-out call keeps its place among the calls to its target until its
// answer (or error) arrives or the connection ends, so that answer is not
// taken for that of a later call.
void RPC4::AbandonPendingCall(PendingCall *call) {
    call->state = PendingCall::ABANDONED;
    call->returnData = nullptr;
    unsigned int abandoned = 0, oldest = NOT_FOUND;
    for (unsigned int i = 0; i < pendingCalls.Size(); ++i) {
        if (pendingCalls[i]->state != PendingCall::ABANDONED) continue;
        if (oldest == NOT_FOUND) oldest = i;
        ++abandoned;
    }
    if (abandoned > MAX_ABANDONED_CALLS) RemovePendingCall(oldest);
}

// ---------------------------------------------------------------- receiving

ReceiveVerdict RPC4::OnReceive(Packet *packet) {
    if (packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_RPC_PLUGIN:
        OnRpcMessage(packet);
        return VERDICT_CONSUME;
    case ID_RPC_REMOTE_ERROR:
        OnRemoteError(packet);
        break;
    default:
        break;
    }
    RunLocalCallbacks(packet);
    return VERDICT_PASS_ON;
}

// Malformed messages (too short, a name that does not decode, no blocking
// bit, an unknown sub-identifier) are dropped without an answer.
void RPC4::OnRpcMessage(Packet *packet) {
    if (packet->length < 2) return;
    BitStream reader(packet->data, packet->length, false);
    reader.IgnoreBytes(2);
    switch (packet->data[1]) {
    case RPC_SUB_CALL: OnCall(reader, packet); break;
    case RPC_SUB_SIGNAL: OnSignal(reader, packet); break;
    case RPC_SUB_RETURN: OnReturn(reader, packet); break;
    default: break;
    }
}

void RPC4::OnCall(BitStream &reader, Packet *packet) {
    KelString name;
    bool blocking = false;
    if (!name.DeserializeCompressed(&reader, false) || !reader.Read(blocking)) return;
    reader.AlignReadToByteBoundary();
    if (!blocking) {
        const RPC4Function *found = functionTable.Peek(name);
        if (found == nullptr) {
            SendRemoteError(name.C_String(), packet->systemAddress);
            return;
        }
        const RPC4Function function = *found; // the function may unregister itself
        function(&reader, packet);
        return;
    }
    const RPC4BlockingFunction *found = blockingFunctionTable.Peek(name);
    if (found == nullptr) {
        SendRemoteError(name.C_String(), packet->systemAddress);
        return;
    }
    const RPC4BlockingFunction function = *found;
    BitStream returnData;
    function(&reader, &returnData, packet);
    // The answer goes even when the function wrote nothing: the caller waits.
    BitStream answer;
    WriteHeader(answer, ID_RPC_PLUGIN, RPC_SUB_RETURN);
    returnData.ResetReadPointer();
    answer.Write(&returnData, returnData.GetNumberOfBitsUsed());
    SendUnified(&answer, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress, false);
}

void RPC4::OnSignal(BitStream &reader, Packet *packet) {
    KelString name;
    if (!name.DeserializeCompressed(&reader, false)) return;
    const DataStructures::HashIndex slotIndex = slotTable.GetIndexOf(name);
    if (slotIndex.IsInvalid()) return;
    reader.AlignReadToByteBoundary();
    BitStream parameters;
    reader.Read(&parameters);
    InvokeSignal(slotIndex, &parameters, packet);
}

// An answer counts only from a system that a CallBlocking waits on (its
// oldest call there); anything else is a stray or forged answer, dropped.
void RPC4::OnReturn(BitStream &reader, Packet *packet) {
    const unsigned int index = FindPendingCall(AddressOrGUID(packet), nullptr);
    if (index == NOT_FOUND) return;
    PendingCall *call = pendingCalls[index];
    if (call->state == PendingCall::ABANDONED) {
        RemovePendingCall(index); // the late answer of a call that timed out
        return;
    }
    if (call->returnData != nullptr) call->returnData->Write(&reader, reader.GetNumberOfUnreadBits());
    call->state = PendingCall::ANSWERED;
}

// The error ends the oldest call of that function to the system that sent
// it; the packet still goes on to the application.
void RPC4::OnRemoteError(const Packet *packet) {
    if (packet->length < 3 || packet->data[1] != RPC_ERR_NOT_REGISTERED) return;
    const void *terminator = std::memchr(packet->data + 2, 0, packet->length - 2);
    if (terminator == nullptr) return;
    KelString name;
    name = reinterpret_cast<const char *>(packet->data + 2);
    const unsigned int index = FindPendingCall(AddressOrGUID(packet), &name);
    if (index == NOT_FOUND) return;
    if (pendingCalls[index]->state == PendingCall::ABANDONED) RemovePendingCall(index);
    else pendingCalls[index]->state = PendingCall::FAILED;
}

void RPC4::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid, PI2_LostConnectionReason) {
    AddressOrGUID closed;
    closed.guid = guid;
    closed.systemAddress = systemAddress;
    for (unsigned int i = pendingCalls.Size(); i > 0; --i) {
        PendingCall *call = pendingCalls[i - 1];
        if (!(call->target == closed)) continue;
        if (call->state == PendingCall::WAITING) call->state = PendingCall::FAILED;
        else if (call->state == PendingCall::ABANDONED) RemovePendingCall(i - 1);
    }
}

void RPC4::RunLocalCallbacks(Packet *packet) {
    bool exists = false;
    const unsigned int index = messageCallbackTable.GetIndexFromKey(packet->data[0], &exists);
    if (!exists) return;
    // A function may unregister callbacks, and so free this record: the
    // names are copied first, and each is looked up when its turn comes.
    const LocalCallback *callback = messageCallbackTable[index];
    DataStructures::List<KelString> names;
    for (unsigned int i = 0; i < callback->functionNames.Size(); ++i)
        names.Push(callback->functionNames[i], _FILE_AND_LINE_);
    for (unsigned int i = 0; i < names.Size(); ++i) {
        const RPC4Function *found = functionTable.Peek(names[i]);
        if (found == nullptr) continue;
        const RPC4Function function = *found;
        BitStream reader(packet->data, packet->length, false); // from the message identifier on
        function(&reader, packet);
    }
}

} // namespace Kelvor
