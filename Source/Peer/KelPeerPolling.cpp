// Polling mode: the peer without threads. The application's thread runs the
// update cycles (RunUpdateCycle, WaitForPacket), each of which drains the
// non-blocking sockets in batches before the usual steps; sends from that
// thread go straight into the reliability layers instead of through the
// command queue. Only the way work reaches the cycle differs from the
// threaded peer: the cycle itself, and so the wire, are the same.
#include "KelPeer.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPlatform.h"
#include "KelSleep.h"

#include <algorithm>

namespace Kelvor {

namespace {

// Records one call of the socket layer fills. Most looks at a socket find a
// datagram or two, so the first call of a look asks for a few and only a
// full one is followed by calls for whole batches.
const int RECEIVE_BATCH_SIZE = 32;
const int FIRST_RECEIVE_BATCH_SIZE = 4;
// Datagrams handled between two looks at the sockets while a backlog lasts:
// answering a handshake datagram takes several microseconds, and a storm of
// them arrives faster than that.
const int DATAGRAMS_BETWEEN_PULLS = 8;
// Datagrams one cycle handles. A flood beyond it waits in the backlog for the
// next cycle instead of keeping this one from ever ending.
const unsigned int MAX_DATAGRAMS_PER_CYCLE = 1024;
// Datagrams the backlog holds; beyond it they stay in (and overflow) the
// sockets' buffers, as the threaded peer's queue is bounded the same way.
const unsigned int MAX_BACKLOG_DATAGRAMS = 8192;
// Connection updates between two looks at the sockets: a run of updates as
// long as this (a thousand handshakes at once) would otherwise leave the
// sockets to overflow.
const unsigned int UPDATES_BETWEEN_PULLS = 32;
// Empty records kept besides the armed ones; more are freed after a burst.
const unsigned int SPARE_RECORDS_KEPT = 2 * RECEIVE_BATCH_SIZE;
// How often Shutdown looks whether every connection has closed.
const unsigned int SHUTDOWN_CHECK_INTERVAL_MS = 15;

} // namespace

void KelPeer::SetPollingMode(bool polling) {
    if (!IsActive()) pollingMode = polling;
}

bool KelPeer::IsPollingMode() const { return pollingMode; }

bool KelPeer::StartPolling() {
    pollHandles = KelNewArray<intptr_t>(socketList.Size(), _FILE_AND_LINE_);
    if (pollHandles == nullptr) {
        StopPolling();
        return false;
    }
    for (unsigned int i = 0; i < socketList.Size(); ++i)
        pollHandles[i] = static_cast<KVS2_Berkley *>(socketList[i])->GetSocket();
    drivingThreadId = 0;
    cycleThreadId = 0;
    return true;
}

void KelPeer::StopPolling() {
    while (!socketBacklog.IsEmpty()) KelDelete(socketBacklog.Pop(), _FILE_AND_LINE_);
    socketBacklog.Clear(_FILE_AND_LINE_);
    for (unsigned int i = 0; i < spareRecords.Size(); ++i) KelDelete(spareRecords[i], _FILE_AND_LINE_);
    spareRecords.Clear(false, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < armedRecords.Size(); ++i) KelDelete(armedRecords[i], _FILE_AND_LINE_);
    armedRecords.Clear(false, _FILE_AND_LINE_);
    KelDeleteArray(pollHandles, _FILE_AND_LINE_);
    pollHandles = nullptr;
    drivingThreadId = 0;
}

// ---------------------------------------------------------------- cycles

bool KelPeer::RunPollingCycle(BitStream &updateBitStream) {
    // The update callback, or a plugin, asking for a cycle inside one.
    if (cycleThreadId.load() == Platform::CurrentThreadId()) return false;
    std::lock_guard<std::mutex> hold(cycleMutex);
    return RunPollingCycleLocked(updateBitStream);
}

bool KelPeer::RunPollingCycleLocked(BitStream &updateBitStream) {
    if (!active || pollHandles == nullptr) return false;
    const uint64_t self = Platform::CurrentThreadId();
    drivingThreadId = self;
    cycleThreadId = self;
    // The application's loop is the update loop: its callback comes first,
    // as at the top of each round of the update thread.
    CallUserUpdateThread();
    RunCycleHoldingPlugins(updateBitStream);
    cycleThreadId = 0;
    return true;
}

bool KelPeer::WaitForPacketPolling(unsigned int maximumWaitMS) {
    // Inside a cycle (the update callback) nothing can be waited for.
    if (cycleThreadId.load() == Platform::CurrentThreadId()) return HasQueuedPacket();
    const TimeMS start = GetTimeMS();
    for (;;) {
        // Locked round by round, so a Shutdown on another thread gets in
        // between (it clears active first, which ends the loop), and the
        // sleep in the sockets' poll holds no lock: other threads run their
        // own cycles (or sends, or queries) meanwhile instead of waiting for
        // this thread's patience to run out.
        unsigned int pause = 0;
        {
            std::lock_guard<std::mutex> hold(cycleMutex);
            if (!RunPollingCycleLocked(pollingBitStream)) return HasQueuedPacket();
            if (HasQueuedPacket()) return true;
            const TimeMS elapsed = ElapsedMS(GetTimeMS(), start);
            if (elapsed >= maximumWaitMS) return false;
            // Timers are served at the update interval, as the update thread
            // does; datagrams left in the backlog are handled without a pause.
            if (!HasBacklog()) pause = std::min(maximumWaitMS - elapsed, updateInterval.load());
            if (pause > 0) ++socketWaiters;
        }
        if (pause > 0) WaitOnSockets(pause);
    }
}

void KelPeer::DriveUntilDisconnected(unsigned int blockDuration) {
    const TimeMS start = GetTimeMS();
    for (;;) {
        unsigned int pause = 0;
        {
            std::lock_guard<std::mutex> hold(cycleMutex);
            if (!RunPollingCycleLocked(pollingBitStream)) return;
            {
                SimpleMutexLock holdSystems(remoteSystemsMutex);
                if (activeSystemListSize == 0) return;
            }
            const TimeMS elapsed = ElapsedMS(GetTimeMS(), start);
            if (elapsed >= blockDuration) return;
            if (!HasBacklog()) pause = std::min(blockDuration - elapsed, SHUTDOWN_CHECK_INTERVAL_MS);
            if (pause > 0) ++socketWaiters;
        }
        if (pause > 0) WaitOnSockets(pause);
    }
}

// Called with socketWaiters counted (under cycleMutex) for this wait, which
// keeps the sockets and their handles alive: Shutdown waits for every
// waiter to leave before it releases them.
void KelPeer::WaitOnSockets(unsigned int milliseconds) {
    Platform::SocketPoll(pollHandles, static_cast<int>(socketList.Size()), nullptr, nullptr, false, milliseconds);
    --socketWaiters;
}

void KelPeer::WaitForSocketWaiters() {
    while (socketWaiters.load() > 0) KelSleep(1);
}

// ---------------------------------------------------------------- receiving

unsigned int KelPeer::ReceiveFromSockets() {
    const IncomingDatagramEventHandler handler = incomingDatagramEventHandler.load();
    PullFromSockets();
    unsigned int handled = 0;
    while (!socketBacklog.IsEmpty() && handled < MAX_DATAGRAMS_PER_CYCLE) {
        int batch = 0;
        for (; batch < DATAGRAMS_BETWEEN_PULLS && !socketBacklog.IsEmpty(); ++batch) {
            KVS2RecvStruct *record = socketBacklog.Pop();
            // The filter sees every datagram, as on the receive thread.
            if (handler == nullptr || handler(record))
                ProcessNetworkPacket(record->systemAddress, record->data, record->bytesRead, record->socket,
                                     record->timeRead);
            ReturnSpareRecord(record);
        }
        handled += static_cast<unsigned int>(batch);
        // Answering datagrams takes time in which more arrive: after a full
        // batch the sockets are emptied again before the next one.
        if (batch == DATAGRAMS_BETWEEN_PULLS) PullFromSockets();
    }
    return handled;
}

void KelPeer::PullFromSockets() {
    updatesSincePull = 0;
    for (unsigned int s = 0; s < socketList.Size(); ++s) {
        KVS2_Berkley *socket = static_cast<KVS2_Berkley *>(socketList[s]);
        for (unsigned int batchSize = FIRST_RECEIVE_BATCH_SIZE;; batchSize = RECEIVE_BATCH_SIZE) {
            const unsigned int room = MAX_BACKLOG_DATAGRAMS - std::min(MAX_BACKLOG_DATAGRAMS, socketBacklog.Size());
            const int wanted = ArmRecords(std::min(batchSize, room));
            if (wanted == 0) break;
            const int received = socket->ReceiveWaiting(&armedRecords[0], wanted);
            // Received datagrams move to the backlog with their records; the
            // records left armed close up at the front. Errors, empty and
            // oversized datagrams are dropped, as the receive thread drops
            // them, and their records stay armed.
            const unsigned int filled = received > 0 ? static_cast<unsigned int>(received) : 0;
            unsigned int stay = 0;
            for (unsigned int i = 0; i < filled; ++i) {
                KVS2RecvStruct *record = armedRecords[i];
                if (record->bytesRead <= 0 || !socketBacklog.Push(record, _FILE_AND_LINE_)) armedRecords[stay++] = record;
            }
            if (stay < filled) {
                for (unsigned int i = filled; i < armedRecords.Size(); ++i) armedRecords[stay++] = armedRecords[i];
                armedRecords.RemoveFromEnd(armedRecords.Size() - stay);
            }
            if (received < wanted) break; // drained
        }
    }
}

void KelPeer::PullDuringUpdates() {
    if (++updatesSincePull >= UPDATES_BETWEEN_PULLS) PullFromSockets();
}

// Tops the armed records up to count, from the spares or newly allocated;
// returns how many are armed for the receive (fewer when memory runs out).
int KelPeer::ArmRecords(unsigned int count) {
    while (armedRecords.Size() < count) {
        KVS2RecvStruct *record = nullptr;
        if (spareRecords.Size() > 0) {
            record = spareRecords[spareRecords.Size() - 1];
            spareRecords.RemoveFromEnd();
        } else {
            record = KelNew<KVS2RecvStruct>(_FILE_AND_LINE_);
        }
        if (record == nullptr) break;
        if (!armedRecords.Push(record, _FILE_AND_LINE_)) {
            KelDelete(record, _FILE_AND_LINE_);
            break;
        }
    }
    return static_cast<int>(std::min(count, armedRecords.Size()));
}

void KelPeer::ReturnSpareRecord(KVS2RecvStruct *record) {
    if (spareRecords.Size() >= SPARE_RECORDS_KEPT || !spareRecords.Push(record, _FILE_AND_LINE_))
        KelDelete(record, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- sending

bool KelPeer::SendDirect(const char *data, BitSize_t bits, PacketPriority priority, PacketReliability reliability,
                         char orderingChannel, const AddressOrGUID &target, bool broadcast, bool adoptData,
                         uint32_t receipt) {
    if (!pollingMode) return false;
    const uint64_t self = Platform::CurrentThreadId();
    if (drivingThreadId.load() != self || cycleThreadId.load() == self) return false;
    // Commands this thread queued earlier (a close, a ping) go first.
    if (bufferedCommandCount.load() > 0) return false;
    // Never waits: a cycle or Shutdown on another thread means the queue.
    std::unique_lock<std::mutex> hold(cycleMutex, std::try_to_lock);
    if (!hold.owns_lock() || !active || remoteSystemList == nullptr) return false;
    char *bytes = const_cast<char *>(data); // copied by the layer unless adopted
    const bool taken = SendToLayers(bytes, bits, priority, reliability, orderingChannel, target, broadcast, adoptData,
                                    GetTimeUS(), receipt);
    if (adoptData && !taken) kelFree_Ex(bytes, _FILE_AND_LINE_);
    return true;
}

std::unique_lock<std::mutex> KelPeer::HoldCycles() {
    if (!pollingMode || cycleThreadId.load() == Platform::CurrentThreadId()) return std::unique_lock<std::mutex>();
    return std::unique_lock<std::mutex>(cycleMutex);
}

KelvorSocket2 *KelPeer::GetSocketPolling(const SystemAddress &target) {
    // No update thread to ask: the table is read by whoever may run a cycle.
    const std::unique_lock<std::mutex> noCycle = HoldCycles();
    if (!active || remoteSystemList == nullptr) return nullptr;
    const RemoteSystemStruct *remoteSystem = GetRemoteSystem(AddressOrGUID(target), true, true);
    return remoteSystem != nullptr ? remoteSystem->kelvorSocket : nullptr;
}

} // namespace Kelvor
