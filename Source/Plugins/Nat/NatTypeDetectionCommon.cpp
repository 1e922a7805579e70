#include "NatTypeDetectionCommon.h"

#include "KelMemoryOverride.h"
#include "KelThread.h"

namespace Kelvor {

namespace {

const char *const UNKNOWN_ENUM_TEXT = "Error, unknown enum in NATTypeDetectionResult";

bool Named(NATTypeDetectionResult type) { return type >= NAT_TYPE_NONE && type <= NAT_TYPE_COUNT; }

} // namespace

bool CanConnect(NATTypeDetectionResult type1, NATTypeDetectionResult type2) {
    // Row type1, column type2: port restricted cannot reach symmetric,
    // symmetric reaches neither, unknown and in progress reach nothing.
    static const bool table[NAT_TYPE_COUNT][NAT_TYPE_COUNT] = {
        {true, true, true, true, true, false, false, true},
        {true, true, true, true, true, false, false, true},
        {true, true, true, true, true, false, false, true},
        {true, true, true, true, false, false, false, true},
        {true, true, true, false, false, false, false, true},
        {false, false, false, false, false, false, false, false},
        {false, false, false, false, false, false, false, false},
        {true, true, true, true, true, false, false, true},
    };
    if (type1 < NAT_TYPE_NONE || type1 >= NAT_TYPE_COUNT || type2 < NAT_TYPE_NONE || type2 >= NAT_TYPE_COUNT)
        return false;
    return table[type1][type2];
}

const char *NATTypeDetectionResultToString(NATTypeDetectionResult type) {
    static const char *const texts[] = {"None",    "Full cone",   "Address restricted", "Port restricted", "Symmetric",
                                        "Unknown", "In Progress", "Supports UPNP",      "NAT_TYPE_COUNT"};
    return Named(type) ? texts[type] : UNKNOWN_ENUM_TEXT;
}

const char *NATTypeDetectionResultToStringFriendly(NATTypeDetectionResult type) {
    static const char *const texts[] = {"Open",    "Relaxed",     "Relaxed",       "Moderate",      "Strict",
                                        "Unknown", "In Progress", "Supports UPNP", "NAT_TYPE_COUNT"};
    return Named(type) ? texts[type] : UNKNOWN_ENUM_TEXT;
}

KelvorSocket2 *CreateNonblockingBoundSocket(const char *bindAddress, KVS2EventHandler *handler) {
    KVS2_Windows *socket = static_cast<KVS2_Windows *>(KelvorSocket2Allocator::AllocKVS2());
    if (socket == nullptr) return nullptr;
    KVS2_BerkleyBindParameters parameters;
    parameters.port = 0;
    parameters.hostAddress = const_cast<char *>(bindAddress);
    parameters.addressFamily = 2;
    parameters.type = 2;
    parameters.protocol = 0;
    // A blocking socket: its receive thread waits for datagrams instead of
    // spinning on an empty one.
    parameters.nonBlocking = false;
    parameters.allowBroadcast = 1;
    parameters.includeIPHeader = 0;
    parameters.doNotFragment = 0;
    parameters.receiveThreadPriority = KelThread::NormalPriority();
    parameters.eventHandler = handler;
    const SocketBindOutcome outcome = socket->Bind(&parameters, _FILE_AND_LINE_);
    if (outcome != BIND_OK || !socket->CreateRecvPollingThread(parameters.receiveThreadPriority)) {
        KelvorSocket2Allocator::DeallocKVS2(socket);
        return nullptr;
    }
    return socket;
}

void DestroyTestSocket(KelvorSocket2 *socket) {
    if (socket == nullptr) return;
    // No record may arrive for a socket that is gone.
    static_cast<KVS2_Berkley *>(socket)->BlockOnStopRecvPollingThread();
    KelvorSocket2Allocator::DeallocKVS2(socket);
}

// ---------------------------------------------------------------- NatTestDatagramQueue

NatTestDatagramQueue::~NatTestDatagramQueue() { Clear(); }

KVS2RecvStruct *NatTestDatagramQueue::Allocate(const char *file, unsigned int line) {
    return KelNew<KVS2RecvStruct>(file, line);
}

void NatTestDatagramQueue::Deallocate(KVS2RecvStruct *record, const char *file, unsigned int line) {
    KelDelete(record, file, line);
}

void NatTestDatagramQueue::Push(KVS2RecvStruct *record) {
    mutex.Lock();
    const bool kept = records.Size() < MAX_DATAGRAMS && records.Push(record, _FILE_AND_LINE_);
    mutex.Unlock();
    if (!kept) Deallocate(record, _FILE_AND_LINE_);
}

KVS2RecvStruct *NatTestDatagramQueue::Pop() {
    SimpleMutexLock hold(mutex);
    return records.IsEmpty() ? nullptr : records.Pop();
}

void NatTestDatagramQueue::Clear() {
    for (KVS2RecvStruct *record = Pop(); record != nullptr; record = Pop()) Deallocate(record, _FILE_AND_LINE_);
}

} // namespace Kelvor
