// Polling mode: the peer without threads. The application's thread runs the
// update cycles (RunUpdateCycle, WaitForPacket), each of which drains the
// non-blocking sockets in batches before the usual steps; sends from that
// thread go straight into the reliability layers instead of through the
// command queue. Only the way work reaches the cycle differs from the
// threaded peer: the cycle itself, and so the wire, are the same.
#include "KelPeer.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "Platform/KelPlatform.h"

#include <algorithm>

namespace Kelvor {

namespace {

// Records one call of the socket layer fills.
const int RECEIVE_BATCH_SIZE = 32;
// Datagrams one cycle takes from one socket. A flood beyond it waits in the
// socket's buffer for the next cycle instead of keeping this one from ever
// ending (the threaded peer bounds its queue the same way).
const unsigned int MAX_DATAGRAMS_PER_CYCLE = 1024;
// How often Shutdown looks whether every connection has closed.
const unsigned int SHUTDOWN_CHECK_INTERVAL_MS = 15;

} // namespace

void KelPeer::SetPollingMode(bool polling) {
    if (!IsActive()) pollingMode = polling;
}

bool KelPeer::IsPollingMode() const { return pollingMode; }

bool KelPeer::StartPolling() {
    receiveBatch = KelNewArray<KVS2RecvStruct>(RECEIVE_BATCH_SIZE, _FILE_AND_LINE_);
    pollHandles = KelNewArray<intptr_t>(socketList.Size(), _FILE_AND_LINE_);
    if (receiveBatch == nullptr || pollHandles == nullptr) {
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
    KelDeleteArray(receiveBatch, _FILE_AND_LINE_);
    KelDeleteArray(pollHandles, _FILE_AND_LINE_);
    receiveBatch = nullptr;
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
    if (!active || receiveBatch == nullptr) return false;
    const uint64_t self = Platform::CurrentThreadId();
    drivingThreadId = self;
    cycleThreadId = self;
    // The application's loop is the update loop: its callback comes first,
    // as at the top of each round of the update thread.
    if (userUpdateThreadPtr) userUpdateThreadPtr(this, userUpdateThreadData);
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
        // between (it clears active first, which ends the loop).
        std::lock_guard<std::mutex> hold(cycleMutex);
        if (!RunPollingCycleLocked(pollingBitStream)) return HasQueuedPacket();
        if (HasQueuedPacket()) return true;
        const TimeMS elapsed = ElapsedMS(GetTimeMS(), start);
        if (elapsed >= maximumWaitMS) return false;
        // Timers are served at the update interval, as the update thread does.
        WaitOnSockets(std::min(maximumWaitMS - elapsed, updateInterval.load()));
    }
}

void KelPeer::DriveUntilDisconnected(unsigned int blockDuration) {
    const TimeMS start = GetTimeMS();
    for (;;) {
        std::lock_guard<std::mutex> hold(cycleMutex);
        if (!RunPollingCycleLocked(pollingBitStream)) return;
        {
            SimpleMutexLock holdSystems(remoteSystemsMutex);
            if (activeSystemListSize == 0) return;
        }
        const TimeMS elapsed = ElapsedMS(GetTimeMS(), start);
        if (elapsed >= blockDuration) return;
        WaitOnSockets(std::min(blockDuration - elapsed, SHUTDOWN_CHECK_INTERVAL_MS));
    }
}

void KelPeer::WaitOnSockets(unsigned int milliseconds) {
    if (milliseconds == 0 || pollHandles == nullptr) return;
    Platform::SocketPoll(pollHandles, static_cast<int>(socketList.Size()), nullptr, nullptr, false, milliseconds);
}

// ---------------------------------------------------------------- receiving

unsigned int KelPeer::ReceiveFromSockets() {
    const IncomingDatagramEventHandler handler = incomingDatagramEventHandler.load();
    unsigned int handled = 0;
    for (unsigned int s = 0; s < socketList.Size(); ++s) {
        KVS2_Berkley *socket = static_cast<KVS2_Berkley *>(socketList[s]);
        unsigned int taken = 0;
        while (taken < MAX_DATAGRAMS_PER_CYCLE) {
            const int received = socket->ReceiveWaiting(receiveBatch, RECEIVE_BATCH_SIZE);
            for (int i = 0; i < received; ++i) {
                KVS2RecvStruct *record = &receiveBatch[i];
                // Errors, empty and oversized datagrams are dropped, as the
                // receive thread drops them; the filter sees the rest.
                if (record->bytesRead <= 0 || (handler != nullptr && !handler(record))) continue;
                ProcessNetworkPacket(record->systemAddress, record->data, record->bytesRead, record->socket,
                                     record->timeRead);
                ++handled;
            }
            taken += static_cast<unsigned int>(received);
            if (received < RECEIVE_BATCH_SIZE) break; // drained
        }
    }
    return handled;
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

KelvorSocket2 *KelPeer::GetSocketPolling(const SystemAddress &target) {
    // No update thread to ask: the table is read by whoever may run a cycle.
    auto find = [&]() -> KelvorSocket2 * {
        if (!active || remoteSystemList == nullptr) return nullptr;
        const RemoteSystemStruct *remoteSystem = GetRemoteSystem(AddressOrGUID(target), true, true);
        return remoteSystem != nullptr ? remoteSystem->kelvorSocket : nullptr;
    };
    if (cycleThreadId.load() == Platform::CurrentThreadId()) return find();
    std::lock_guard<std::mutex> hold(cycleMutex);
    return find();
}

} // namespace Kelvor
