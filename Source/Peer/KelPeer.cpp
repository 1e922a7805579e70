// The peer frame: construction, Startup and Shutdown, the update and receive
// threads, the queues between them and the application, packets, and the
// queries answered by the update thread.
#include "KelPeer.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelSleep.h"
#include "LogHandler.h"
#include "MessageIdentifiers.h"
#include "Rand.h"
#include "StringCompressor.h"
#include "StringTable.h"
#include "KelPlatform.h"
#include "WSAStartupSingleton.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <cstring>

namespace Kelvor {

const unsigned char OFFLINE_MESSAGE_DATA_ID[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                   0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

namespace {

const int DEFAULT_MTU_SIZE = 576;
const TimeMS SOCKET_QUERY_TIME_LIMIT_MS = 1000;
const TimeMS UPDATE_THREAD_START_LIMIT_MS = 10000;
// Free packet records kept for reuse; more are freed.
const unsigned int PACKET_POOL_LIMIT = 1024;
// Datagrams waiting for the update thread. A flood beyond this is dropped at
// the socket, as the network would drop it, instead of growing memory.
const unsigned int MAX_BUFFERED_DATAGRAMS = 8192;
// Free receive records kept for the receive threads: a burst (a thousand
// clients connecting) takes hundreds, and keeping them all would leave each
// idle connection holding a couple of kilobytes of them.
const unsigned int FREE_DATAGRAM_RECORDS_KEPT = 64;

} // namespace

// ---------------------------------------------------------------- instances

KelPeerInterface *KelPeerInterface::GetInstance() { return KelNew<KelPeer>(_FILE_AND_LINE_); }

void KelPeerInterface::DestroyInstance(KelPeerInterface *peer) { KelDelete(peer, _FILE_AND_LINE_); }

namespace {

// Clock and timing jitter alone repeat between peers that several processes
// (or threads) start in step: each process mixes in random bits of its own,
// and each call a number of its own.
uint64_t UniquenessMix() {
    static const uint64_t processEntropy = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<uint64_t> calls{0};
    // A large odd multiplier spreads consecutive numbers over all the bits.
    return processEntropy ^ (++calls * 0x9E3779B97F4A7C15ull);
}

} // namespace

uint64_t KelPeerInterface::Get64BitUniqueRandomNumber() {
    uint64_t g = GetTimeUS();
    // Only the jitter of the last two rounds reaches the result (bits 52-59),
    // so only those rounds are measured.
    for (unsigned int j = 6; j < 8; ++j) {
        const TimeUS before = GetTimeUS();
        KelSleep(1);
        KelSleep(0);
        const uint32_t d = static_cast<uint32_t>(GetTimeUS() - before) & 15u;
        const uint32_t word = (d << 28) >> (4 * j);
        g ^= static_cast<uint64_t>(word & 0xFFu) << (8 * j);
    }
    g ^= UniquenessMix();
    // 0 and all ones mean "no GUID".
    if (g == 0 || g == UNASSIGNED_KELVOR_GUID.value) g = 1;
    return g;
}

KelPeer::KelPeer()
    : active(false), updateThreadRunning(false), updateThreadId(0), maximumIncomingConnections(0),
      maximumNumberOfPeers(0), defaultMTUSize(DEFAULT_MTU_SIZE), defaultTimeoutTime(10000), unreliableTimeout(1000),
      splitMessageProgressInterval(0), layerSettingsChanged(false), perConnectionOutgoingBandwidthLimit(0),
      occasionalPing(false), allowConnectionResponseIPMigration(false), limitIPConnectionFrequency(false),
      incomingPasswordLength(0), userUpdateThreadPtr(nullptr), userUpdateThreadData(nullptr),
      incomingDatagramEventHandler(nullptr), updateThread(nullptr), remoteSystemList(nullptr),
      activeSystemList(nullptr), activeSystemListSize(0), random(KelNew<KelvorRandom>(_FILE_AND_LINE_)),
      requestedConnectionCount(0),
      sendReceiptSerial(1), bufferedCommandCount(0), bufferedPacketsCount(0), nextPluginAttachment(0),
      reliabilityPluginsChanged(false), reliabilityPluginCount(0) {
    StringCompressor::AddReference();
    StringTable::AddReference();
    WSAStartupSingleton::AddRef();
    GenerateGUID();
    updateEvent.InitEvent();
    packetEvent.InitEvent();
}

KelPeer::~KelPeer() {
    Shutdown(0, 0, PRIORITY_LOW);
    FreePluginRecords();
    banList.Clear();
    RemoveFromSecurityExceptionList(nullptr);
    KelDelete(random, _FILE_AND_LINE_);
    ReleaseDatagramRecords();
    for (unsigned int i = 0; i < freeCommands.Size(); ++i) KelDelete(freeCommands[i], _FILE_AND_LINE_);
    freeCommands.Clear(false, _FILE_AND_LINE_);
    StringCompressor::RemoveReference();
    StringTable::RemoveReference();
    WSAStartupSingleton::Deref();
    updateEvent.CloseEvent();
    packetEvent.CloseEvent();
}

void KelPeer::GenerateGUID() { myGuid.value = Get64BitUniqueRandomNumber(); }

// ---------------------------------------------------------------- startup and shutdown

StartupOutcome KelPeer::Startup(unsigned int maxConnections, SocketDescriptor *socketDescriptors,
                                unsigned socketDescriptorCount, int threadPriority) {
    if (IsActive()) return STARTUP_ALREADY_ACTIVE;
    if (myGuid.value == 0) {
        GenerateGUID();
        if (myGuid.value == 0) return STARTUP_NO_GUID;
    }
    if (threadPriority == -99999) threadPriority = KelThread::NormalPriority();

    FillIPList();

    if (socketDescriptors == nullptr || socketDescriptorCount == 0) return STARTUP_BAD_SOCKET_LIST;
    if (maxConnections == 0) return STARTUP_BAD_CONNECTION_LIMIT;

    DestroySockets();

    for (unsigned int i = 0; i < socketDescriptorCount; ++i) {
        const SocketDescriptor &descriptor = socketDescriptors[i];
        if (descriptor.family != IPv4SocketAddress::FAMILY_IPV4) {
            DestroySockets();
            return STARTUP_FAMILY_UNSUPPORTED;
        }
        KVS2_Windows *socket = static_cast<KVS2_Windows *>(KelvorSocket2Allocator::AllocKVS2());
        if (socket == nullptr) {
            DestroySockets();
            return STARTUP_PORT_IN_USE;
        }
        socket->SetUserConnectionSocketIndex(i);

        KVS2_BerkleyBindParameters bind;
        bind.port = descriptor.port;
        bind.hostAddress = const_cast<char *>(descriptor.hostAddress);
        bind.addressFamily = static_cast<uint16_t>(descriptor.family);
        bind.type = 2;
        bind.protocol = static_cast<int>(descriptor.socketProtocol);
        // Without receive threads, the cycles take only what already waits.
        bind.nonBlocking = pollingMode;
        bind.allowBroadcast = 1;
        bind.includeIPHeader = 0;
        bind.doNotFragment = 0;
        bind.receiveThreadPriority = threadPriority;
        bind.eventHandler = this;
        bind.remotePortForConsoles = descriptor.remotePortForConsoles;

        const SocketBindOutcome outcome = socket->Bind(&bind, _FILE_AND_LINE_);
        if (outcome != BIND_OK) {
            KelvorSocket2Allocator::DeallocKVS2(socket);
            DestroySockets();
            if (outcome == BIND_NEEDS_IPV6) return STARTUP_FAMILY_UNSUPPORTED;
            if (outcome == BIND_TEST_SEND_FAILED) return STARTUP_TEST_SEND_FAILED;
            if (outcome == BIND_BAD_ADDRESS) return STARTUP_BAD_SOCKET_ADDRESS;
            return STARTUP_PORT_IN_USE;
        }
        std::unique_lock<std::shared_mutex> holdSockets(socketListMutex);
        socketList.Push(socket, _FILE_AND_LINE_);
    }

    // A socket without its receive thread would never deliver anything,
    // unless the application's cycles drain it.
    for (unsigned int i = 0; i < socketList.Size() && !pollingMode; ++i) {
        if (!static_cast<KVS2_Berkley *>(socketList[i])->CreateRecvPollingThread(threadPriority)) {
            DestroySockets();
            return STARTUP_THREAD_FAILED;
        }
    }
    if (pollingMode && !StartPolling()) {
        DestroySockets();
        return STARTUP_THREAD_FAILED;
    }

    const SystemAddress socketZero = socketList[0]->GetBoundAddress();
    for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS; ++i) {
        if (ipList[i].address.ip == 0) break;
        ipList[i].CopyPort(socketZero);
    }

    if (maximumNumberOfPeers == 0) {
        if (maximumIncomingConnections > maxConnections)
            maximumIncomingConnections = static_cast<unsigned short>(maxConnections);
        if (!CreateRemoteSystemTable(maxConnections)) {
            StopPolling();
            DestroySockets();
            return STARTUP_THREAD_FAILED;
        }
    }

    active = true;
    firstExternalAddress = UNASSIGNED_SYSTEM_ADDRESS;
    ClearQueues();

    if (!pollingMode && !updateThreadRunning) {
        if (KelThread::CreateJoinable(UpdateNetworkLoop, this, threadPriority, &updateThread) != 0) {
            Shutdown(0, 0, PRIORITY_LOW);
            return STARTUP_THREAD_FAILED;
        }
        const TimeMS start = GetTimeMS();
        while (!updateThreadRunning && ElapsedMS(GetTimeMS(), start) < UPDATE_THREAD_START_LIMIT_MS) KelSleep(1);
        if (!updateThreadRunning) {
            Shutdown(0, 0, PRIORITY_LOW);
            return STARTUP_THREAD_FAILED;
        }
    }
    ForEachPlugin([](PluginInterface2 *plugin) { plugin->OnKelPeerStartup(); });
    return STARTUP_OK;
}

void KelPeer::Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                       PacketPriority disconnectionNotificationPriority) {
    // The update thread cannot wait for itself to stop.
    if (IsOnUpdateThread()) return;

    if (blockDuration > 0 && IsActive()) {
        // Tell every connected system, then wait until their slots close (the
        // notices were acknowledged) or the time is up.
        DataStructures::List<SystemAddress> addresses;
        {
            SimpleMutexLock hold(remoteSystemsMutex);
            for (unsigned int i = 0; i < activeSystemListSize; ++i)
                addresses.Push(activeSystemList[i]->systemAddress, _FILE_AND_LINE_);
        }
        for (unsigned int i = 0; i < addresses.Size(); ++i)
            NotifyAndFlagForShutdown(addresses[i], false, orderingChannel, disconnectionNotificationPriority);
        if (pollingMode) {
            DriveUntilDisconnected(blockDuration);
        } else {
            const TimeMS start = GetTimeMS();
            while (ElapsedMS(GetTimeMS(), start) < blockDuration) {
                {
                    SimpleMutexLock hold(remoteSystemsMutex);
                    if (activeSystemListSize == 0) break;
                }
                KelSleep(15);
            }
        }
    }

    if (IsActive()) ForEachPlugin([](PluginInterface2 *plugin) { plugin->OnKelPeerShutdown(); });

    active = false;
    WakeUpdateThread();
    packetEvent.SetEvent();

    for (unsigned int i = 0; i < socketList.Size(); ++i)
        static_cast<KVS2_Berkley *>(socketList[i])->SignalStopRecvPollingThread();

    if (updateThread != nullptr) {
        KelThread::Join(updateThread);
        updateThread = nullptr;
    }
    updateThreadRunning = false;
    // A cycle or socket wait of the application's still under way ends
    // before anything it uses goes (a no-op without polling: nobody holds it).
    std::lock_guard<std::mutex> noCycle(cycleMutex);
    WaitForSocketWaiters();
    StopPolling();

    for (unsigned int i = 0; i < socketList.Size(); ++i)
        static_cast<KVS2_Berkley *>(socketList[i])->BlockOnStopRecvPollingThread();

    DestroyRemoteSystemTable();

    packetReturnMutex.Lock();
    while (!packetReturnQueue.IsEmpty()) DeallocatePacket(packetReturnQueue.Pop());
    packetReturnQueue.Clear(_FILE_AND_LINE_);
    packetReturnCount = 0;
    packetReturnMutex.Unlock();

    // Only free records are released: packets the application holds stay
    // valid until it returns them.
    packetAllocationPoolMutex.Lock();
    for (unsigned int i = 0; i < packetPool.Size(); ++i) KelDelete(packetPool[i], _FILE_AND_LINE_);
    packetPool.Clear(false, _FILE_AND_LINE_);
    packetAllocationPoolMutex.Unlock();

    DestroySockets();
    ClearQueues();
    ClearRequestedConnectionList();
    {
        SimpleMutexLock hold(sendReceiptSerialMutex);
        sendReceiptSerial = 1;
    }
}

bool KelPeer::CreateRemoteSystemTable(unsigned int slots) {
    RemoteSystemStruct *table = KelNewArray<RemoteSystemStruct>(slots, _FILE_AND_LINE_);
    RemoteSystemStruct **activeList = KelNewArray<RemoteSystemStruct *>(slots, _FILE_AND_LINE_);
    RemoteSystemStruct **pendingList = KelNewArray<RemoteSystemStruct *>(slots, _FILE_AND_LINE_);
    TimeUS *dueTimes = KelNewArray<TimeUS>(slots, _FILE_AND_LINE_);
    if (table == nullptr || activeList == nullptr || pendingList == nullptr || dueTimes == nullptr ||
        !remoteSystemLookup.Init(slots)) {
        KelDeleteArray(table, _FILE_AND_LINE_);
        KelDeleteArray(activeList, _FILE_AND_LINE_);
        KelDeleteArray(pendingList, _FILE_AND_LINE_);
        KelDeleteArray(dueTimes, _FILE_AND_LINE_);
        return false;
    }
    for (unsigned int i = 0; i < slots; ++i) dueTimes[i] = 0;
    for (unsigned int i = 0; i < slots; ++i) {
        RemoteSystemStruct &remoteSystem = table[i];
        remoteSystem.isActive = false;
        remoteSystem.systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
        remoteSystem.guid = UNASSIGNED_KELVOR_GUID;
        remoteSystem.myExternalSystemAddress = UNASSIGNED_SYSTEM_ADDRESS;
        remoteSystem.connectMode = MODE_IDLE;
        remoteSystem.MTUSize = defaultMTUSize;
        remoteSystem.remoteSystemIndex = static_cast<SystemIndex>(i);
        remoteSystem.timeoutTime = defaultTimeoutTime;
        // Polling mode reads the statistics under the cycle lock instead.
        remoteSystem.reliabilityLayer.SetPublishesStatistics(!pollingMode);
        remoteSystem.reliabilityLayer.SetSplitMessageBudget(&splitMessageBudget);
        remoteSystem.reliabilityLayer.SetRecordPool(&layerRecordPool);
        for (unsigned int j = 0; j < PING_TIMES_ARRAY_SIZE; ++j) {
            remoteSystem.pingAndClockDifferential[j].pingTime = 65535;
            remoteSystem.pingAndClockDifferential[j].clockDifferential = 0;
        }
    }
    SimpleMutexLock hold(remoteSystemsMutex);
    remoteSystemList = table;
    activeSystemList = activeList;
    activeSystemListSize = 0;
    pendingSweepList = pendingList;
    pendingSweepCount = 0;
    turnDueTimes = dueTimes;
    fullSweepWanted = false;
    maximumNumberOfPeers = slots;
    return true;
}

void KelPeer::DestroyRemoteSystemTable() {
    RemoteSystemStruct *table;
    RemoteSystemStruct **activeList;
    RemoteSystemStruct **pendingList;
    TimeUS *dueTimes;
    {
        SimpleMutexLock hold(remoteSystemsMutex);
        table = remoteSystemList;
        activeList = activeSystemList;
        pendingList = pendingSweepList;
        dueTimes = turnDueTimes;
        remoteSystemList = nullptr;
        activeSystemList = nullptr;
        pendingSweepList = nullptr;
        turnDueTimes = nullptr;
        activeSystemListSize = 0;
        pendingSweepCount = 0;
        maximumNumberOfPeers = 0;
    }
    KelDeleteArray(table, _FILE_AND_LINE_);
    KelDeleteArray(activeList, _FILE_AND_LINE_);
    KelDeleteArray(pendingList, _FILE_AND_LINE_);
    KelDeleteArray(dueTimes, _FILE_AND_LINE_);
    remoteSystemLookup.Clear();
}

bool KelPeer::IsActive() const { return active; }

void KelPeer::DestroySockets() {
    std::unique_lock<std::shared_mutex> holdSockets(socketListMutex);
    for (unsigned int i = 0; i < socketList.Size(); ++i) KelvorSocket2Allocator::DeallocKVS2(socketList[i]);
    socketList.Clear(false, _FILE_AND_LINE_);
}

void KelPeer::ClearQueues() {
    bufferedCommandsMutex.Lock();
    while (!bufferedCommands.IsEmpty()) {
        BufferedCommandStruct *command = bufferedCommands.Pop();
        kelFree_Ex(command->data, _FILE_AND_LINE_);
        KelDelete(command, _FILE_AND_LINE_);
    }
    bufferedCommandCount = 0;
    bufferedCommandsMutex.Unlock();

    bufferedPacketsQueueMutex.Lock();
    while (!bufferedPacketsQueue.IsEmpty()) KelDelete(bufferedPacketsQueue.Pop(), _FILE_AND_LINE_);
    bufferedPacketsCount = 0;
    bufferedPacketsQueueMutex.Unlock();

    socketQueryOutputMutex.Lock();
    while (!socketQueryOutput.IsEmpty()) KelDelete(socketQueryOutput.Pop(), _FILE_AND_LINE_);
    socketQueryOutputMutex.Unlock();
}

void KelPeer::ReleaseDatagramRecords() {
    bufferedPacketsFreePoolMutex.Lock();
    while (!bufferedPacketsFreePool.IsEmpty()) KelDelete(bufferedPacketsFreePool.Pop(), _FILE_AND_LINE_);
    bufferedPacketsFreePool.Clear(_FILE_AND_LINE_);
    bufferedPacketsFreePoolMutex.Unlock();
}

void KelPeer::SetMaximumIncomingConnections(unsigned short numberAllowed) {
    maximumIncomingConnections = numberAllowed;
}

unsigned int KelPeer::GetMaximumIncomingConnections() const { return maximumIncomingConnections; }

void KelPeer::SetUnverifiedConnectionLimit(unsigned int perAddress) {
    unverifiedConnectionLimit = perAddress < 1 ? 1 : perAddress;
}

unsigned int KelPeer::GetUnverifiedConnectionLimit() const { return unverifiedConnectionLimit; }

void KelPeer::SetSplitMessageMemoryLimit(uint64_t bytes) { splitMessageBudget.SetLimit(bytes); }

uint64_t KelPeer::GetSplitMessageMemoryLimit() const { return splitMessageBudget.GetLimit(); }

unsigned int KelPeer::GetMaximumNumberOfPeers() const { return maximumNumberOfPeers; }

// ---------------------------------------------------------------- threads

bool KelPeer::IsOnUpdateThread() const {
    if (pollingMode) return cycleThreadId.load() == Platform::CurrentThreadId();
    return updateThreadRunning && updateThreadId.load() == Platform::CurrentThreadId();
}

namespace {
// How long the update thread stays awake for an application's answer.
const TimeUS REPLY_SPIN_US = 50;
} // namespace

void KelPeer::UpdateNetworkLoop(void *argument) {
    KelPeer *peer = static_cast<KelPeer *>(argument);
    BitStream updateBitStream(MAXIMUM_MTU_SIZE);
    peer->updateThreadId = Platform::CurrentThreadId();
    peer->updateThreadRunning = true;
    TimeUS nextTickUS = GetTimeUS() + peer->updateInterval.load() * 1000ull;
    while (peer->active) {
        peer->CallUserUpdateThread();
        peer->deferPacketWakes = true;
        peer->RunUpdateCycle(updateBitStream);
        peer->deferPacketWakes = false;
        peer->awaitingApplicationReply = false;
        if (peer->packetWakeDeferred) {
            peer->packetWakeDeferred = false;
            peer->awaitingApplicationReply = peer->WakePacketWaiters();
        }
        peer->WaitForUpdateWork(&nextTickUS);
    }
    peer->updateThreadRunning = false;
}

bool KelPeer::HasUpdateWork() const {
    // Commands are not work that ends a sleep by itself: a scheduled send
    // waits for the tick (or another wake-up), and those that may not wait
    // (PRIORITY_IMMEDIATE, socket queries) ask for the wake.
    return !active || bufferedPacketsCount.load() > 0 || pendingSweepCount > 0;
}

void KelPeer::WaitForUpdateWork(TimeUS *nextTickUS) {
    const TimeUS interval = updateInterval.load() * 1000ull;
    const TimeUS now = GetTimeUS();
    if (now >= *nextTickUS) *nextTickUS = now - *nextTickUS >= interval ? now + interval : *nextTickUS + interval;
    if (*nextTickUS > now + interval) *nextTickUS = now + interval; // the interval was shortened
    const unsigned int waitMS = static_cast<unsigned int>((*nextTickUS - now + 999) / 1000);
    // An application thread just woken for a packet often answers at once
    // (a reply, an echo): waiting for it awake spares both threads a wake-up
    // through the kernel. Bounded by the time a woken thread takes to answer,
    // so an application that does not answer costs little.
    if (awaitingApplicationReply) {
        for (unsigned int i = 1; !updateWakeRequested.load() && !HasUpdateWork(); ++i)
            if (i % 64 == 0 && GetTimeUS() - now >= REPLY_SPIN_US) break; // the clock now and then, not every look
        if (updateWakeRequested.exchange(false) || HasUpdateWork()) return;
    }
    // Announced before the last look for work: a thread that queues work
    // after the look sees the announcement and signals (both sequentially
    // consistent), and one that queued it before is seen by the look.
    // Datagrams come only through the receive threads, each socket's in the
    // order its thread read them: a second reader of the same socket could
    // hand a later datagram on before the one the thread is holding.
    updateThreadSleep = UPDATE_SLEEPS;
    if (!updateWakeRequested.exchange(false) && !HasUpdateWork()) updateEvent.WaitOnEvent(static_cast<int>(waitMS));
    updateThreadSleep = UPDATE_AWAKE;
    updateWakeRequested = false; // what asked for the wake is queued: the next cycle takes it
}

void KelPeer::WakeUpdateThread() {
    updateWakeRequested = true;
    // Awake, it looks for work before it sleeps again.
    if (updateThreadSleep.load() == UPDATE_SLEEPS) updateEvent.SetEvent();
}

bool KelPeer::RunUpdateCycle(BitStream &updateBitStream) {
    if (pollingMode) return RunPollingCycle(updateBitStream);
    RunCycleHoldingPlugins(updateBitStream);
    return true;
}

void KelPeer::RunCycleHoldingPlugins(BitStream &updateBitStream) {
    // While reliability-layer plugins are attached the cycle holds their
    // mutex, so none of them is detached (and freed) while in use here.
    const bool callsPlugins = reliabilityPluginCount > 0 || reliabilityPluginsChanged;
    if (callsPlugins) {
        reliabilityPluginsMutex.Lock();
        RefreshUpdateThreadPluginList();
    }
    RunUpdateCycleSteps(updateBitStream);
    if (callsPlugins) reliabilityPluginsMutex.Unlock();
}

void KelPeer::RunUpdateCycleSteps(BitStream &updateBitStream) {
    // The clock is read once per cycle, and only when something needs it.
    TimeUS timeUS = 0;
    bool haveTime = false;
    auto now = [&]() {
        if (!haveTime) {
            timeUS = GetTimeUS();
            haveTime = true;
        }
        return timeUS;
    };

    // 1. An application transport behind socket 0.
    if (socketList.Size() > 0) {
        SocketLayerOverride *override = static_cast<KVS2_Windows *>(socketList[0])->GetSocketLayerOverride();
        if (override != nullptr) {
            char data[MAXIMUM_MTU_SIZE];
            SystemAddress sender;
            int length;
            while ((length = override->RecvFrom(data, &sender, true)) > 0)
                ProcessNetworkPacket(sender, data, std::min(length, MAXIMUM_MTU_SIZE), socketList[0], GetTimeUS());
        }
    }

    // 2. Datagrams straight from the sockets in polling mode, or from the
    // receive threads.
    if (pollingMode) ReceiveFromSockets();
    while (bufferedPacketsCount.load() > 0) {
        bufferedPacketsQueueMutex.Lock();
        KVS2RecvStruct *record = bufferedPacketsQueue.IsEmpty() ? nullptr : bufferedPacketsQueue.Pop();
        if (record) --bufferedPacketsCount;
        bufferedPacketsQueueMutex.Unlock();
        if (record == nullptr) break;
        ProcessNetworkPacket(record->systemAddress, record->data, record->bytesRead, record->socket, record->timeRead);
        DeallocKVS2RecvStruct(record, _FILE_AND_LINE_);
    }

    // 3. Commands from application threads, taken and given back in one
    // locking each, however many came since the last cycle: the threads
    // that queue them meet the lock once per cycle, not twice per message.
    if (bufferedCommandCount.load() > 0) {
        TakeCommands(commandBatch);
        for (unsigned int i = 0; i < commandBatch.Size(); ++i) ExecuteCommand(commandBatch[i], now());
        ReleaseCommands(commandBatch);
    }

    // 4. Outgoing connection attempts.
    if (requestedConnectionCount > 0) ProcessConnectionAttempts(now());

    // 5. The connected systems: at once those that received a datagram or
    // were handed a message, and the others in turn so that each is updated
    // about once per update interval; all of them when something may have
    // changed any.
    if (activeSystemListSize == 0 && !layerSettingsChanged) {
        ClearPendingSweeps();
        return;
    }
    if (fullSweepWanted || layerSettingsChanged) {
        fullSweepWanted = false;
        ClearPendingSweeps();
        UpdateRemoteSystems(now(), updateBitStream);
        return;
    }
    UpdatePendingRemoteSystems(now(), updateBitStream);
    UpdateRemoteSystemsInTurn(now(), updateBitStream);
}

// ---------------------------------------------------------------- datagrams from the receive threads

KVS2RecvStruct *KelPeer::AllocKVS2RecvStruct(const char *file, unsigned int line) {
    bufferedPacketsFreePoolMutex.Lock();
    KVS2RecvStruct *record = bufferedPacketsFreePool.IsEmpty() ? nullptr : bufferedPacketsFreePool.Pop();
    bufferedPacketsFreePoolMutex.Unlock();
    if (record == nullptr) record = KelNew<KVS2RecvStruct>(file, line);
    return record;
}

void KelPeer::DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) {
    bufferedPacketsFreePoolMutex.Lock();
    const bool kept =
        bufferedPacketsFreePool.Size() < FREE_DATAGRAM_RECORDS_KEPT && bufferedPacketsFreePool.Push(s, file, line);
    bufferedPacketsFreePoolMutex.Unlock();
    if (!kept) KelDelete(s, file, line);
}

void KelPeer::OnKVS2Recv(KVS2RecvStruct *recvStruct) {
    IncomingDatagramEventHandler handler = incomingDatagramEventHandler.load();
    if ((handler != nullptr && !handler(recvStruct)) || bufferedPacketsCount.load() >= MAX_BUFFERED_DATAGRAMS) {
        DeallocKVS2RecvStruct(recvStruct, _FILE_AND_LINE_);
        return;
    }
    bufferedPacketsQueueMutex.Lock();
    const bool queued = bufferedPacketsQueue.Push(recvStruct, _FILE_AND_LINE_);
    if (queued) ++bufferedPacketsCount;
    bufferedPacketsQueueMutex.Unlock();
    if (!queued) {
        DeallocKVS2RecvStruct(recvStruct, _FILE_AND_LINE_);
        return;
    }
    WakeUpdateThread();
}

void KelPeer::ProcessNetworkPacket(const SystemAddress &systemAddress, const char *data, const int length,
                                   KelvorSocket2 *socket, TimeUS timeRead) {
    if (data == nullptr || length <= 0) return;
    // Offline datagrams are answered straight from the socket; the slots the
    // handshake opens or sends on are marked for the sweep as that happens.
    if (ProcessOfflineNetworkPacket(systemAddress, data, length, socket)) return;
    // Connected traffic goes to the sender's reliability layer; datagrams from
    // unknown addresses that are not offline messages are dropped.
    RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(systemAddress, true, true);
    if (remoteSystem == nullptr) return;
    SystemAddress sender = remoteSystem->systemAddress;
    MarkForSweep(remoteSystem);
    remoteSystem->reliabilityLayer.HandleSocketReceiveFromConnectedPlayer(
        data, static_cast<unsigned int>(length), sender, pluginListNTS, remoteSystem->MTUSize, socket, random,
        timeRead, receiveBitStream);
}

// ---------------------------------------------------------------- commands

KelPeer::BufferedCommandStruct *KelPeer::AllocateCommand() {
    bufferedCommandsMutex.Lock();
    BufferedCommandStruct *command = nullptr;
    if (freeCommands.Size() > 0) {
        command = freeCommands[freeCommands.Size() - 1];
        freeCommands.RemoveFromEnd();
    }
    bufferedCommandsMutex.Unlock();
    if (command == nullptr) command = KelNew<BufferedCommandStruct>(_FILE_AND_LINE_);
    else *command = BufferedCommandStruct();
    return command;
}

void KelPeer::QueueCommand(BufferedCommandStruct *command) {
    bufferedCommandsMutex.Lock();
    const bool queued = bufferedCommands.Push(command, _FILE_AND_LINE_);
    if (queued) ++bufferedCommandCount;
    bufferedCommandsMutex.Unlock();
    if (!queued) {
        kelFree_Ex(command->data, _FILE_AND_LINE_);
        KelDelete(command, _FILE_AND_LINE_);
    }
}

void KelPeer::TakeCommands(DataStructures::List<BufferedCommandStruct *> &batch) {
    batch.Clear(true, _FILE_AND_LINE_);
    bufferedCommandsMutex.Lock();
    while (!bufferedCommands.IsEmpty()) {
        if (!batch.Push(bufferedCommands.Peek(), _FILE_AND_LINE_)) break; // the rest waits for the next cycle
        bufferedCommands.Pop();
        --bufferedCommandCount;
    }
    bufferedCommandsMutex.Unlock();
}

void KelPeer::ReleaseCommands(DataStructures::List<BufferedCommandStruct *> &batch) {
    for (unsigned int i = 0; i < batch.Size(); ++i) {
        kelFree_Ex(batch[i]->data, _FILE_AND_LINE_);
        batch[i]->data = nullptr;
    }
    bufferedCommandsMutex.Lock();
    for (unsigned int i = 0; i < batch.Size(); ++i) {
        if (freeCommands.Push(batch[i], _FILE_AND_LINE_)) batch[i] = nullptr;
    }
    bufferedCommandsMutex.Unlock();
    for (unsigned int i = 0; i < batch.Size(); ++i) KelDelete(batch[i], _FILE_AND_LINE_);
    batch.Clear(true, _FILE_AND_LINE_);
}

void KelPeer::ReleaseCommand(BufferedCommandStruct *command) {
    kelFree_Ex(command->data, _FILE_AND_LINE_);
    command->data = nullptr;
    bufferedCommandsMutex.Lock();
    const bool kept = freeCommands.Push(command, _FILE_AND_LINE_);
    bufferedCommandsMutex.Unlock();
    if (!kept) KelDelete(command, _FILE_AND_LINE_);
}

void KelPeer::ExecuteCommand(BufferedCommandStruct *command, TimeUS timeUS) {
    switch (command->command) {
    case BufferedCommandStruct::BCS_SEND: {
        if (SendToLayers(command->data, command->numberOfBitsToSend, command->priority, command->reliability,
                         command->orderingChannel, command->systemIdentifier, command->broadcast, true, timeUS,
                         command->receipt))
            command->data = nullptr; // a reliability layer owns it now
        if (command->connectionMode != MODE_IDLE) {
            RemoteSystemStruct *remoteSystem = GetRemoteSystem(command->systemIdentifier, true, true);
            if (remoteSystem != nullptr) {
                SimpleMutexLock hold(remoteSystemsMutex);
                remoteSystem->connectMode = command->connectionMode;
            }
            fullSweepWanted = true;
        }
        return; // the layers it reached are marked for the sweep
    }
    case BufferedCommandStruct::BCS_CLOSE_CONNECTION:
        CloseConnectionInternal(command->systemIdentifier, false, true, static_cast<unsigned char>(command->orderingChannel),
                                command->priority);
        break;
    case BufferedCommandStruct::BCS_CHANGE_SYSTEM_ADDRESS: {
        const int index = GetIndexFromGuid(command->systemIdentifier.guid);
        if (index < 0 || !remoteSystemList[index].isActive) break;
        // Moving a connection onto the address of another live one would
        // hand that one's datagrams to it.
        const SystemAddress &to = command->systemIdentifier.systemAddress;
        const RemoteSystemStruct *holder = GetRemoteSystemFromSystemAddress(to, true, true);
        if (holder != nullptr && holder != &remoteSystemList[index]) {
            char text[SystemAddress::TEXT_SIZE];
            to.ToString(true, text);
            LogMessage(LOG_LEVEL_WARNING, "ChangeSystemAddress refused: %s belongs to another connection\n", text);
            break;
        }
        ReferenceRemoteSystem(to, static_cast<unsigned int>(index));
        break;
    }
    case BufferedCommandStruct::BCS_GET_SOCKET:
        AnswerSocketQuery(command->systemIdentifier, command->receipt);
        break;
    }
    // Closing, address changes and socket queries may touch any slot.
    fullSweepWanted = true;
}

KelvorSocket2 *KelPeer::SocketByIndex(unsigned int userConnectionSocketIndex) const {
    for (unsigned int i = 0; i < socketList.Size(); ++i)
        if (socketList[i]->GetUserConnectionSocketIndex() == userConnectionSocketIndex) return socketList[i];
    return nullptr;
}

void KelPeer::AnswerSocketQuery(const AddressOrGUID &target, uint32_t query) {
    SocketQueryOutput *output = KelNew<SocketQueryOutput>(_FILE_AND_LINE_);
    if (output == nullptr) return;
    output->query = query;
    if (target.IsUndefined()) {
        for (unsigned int i = 0; i < socketList.Size(); ++i) output->sockets.Push(socketList[i], _FILE_AND_LINE_);
    } else {
        // A named target is answered with its connection's socket, or nothing
        // when no connected system has that address.
        const RemoteSystemStruct *remoteSystem = GetRemoteSystem(target, true, true);
        if (remoteSystem != nullptr && remoteSystem->kelvorSocket != nullptr)
            output->sockets.Push(remoteSystem->kelvorSocket, _FILE_AND_LINE_);
    }
    socketQueryOutputMutex.Lock();
    const bool queued = socketQueryOutput.Push(output, _FILE_AND_LINE_);
    socketQueryOutputMutex.Unlock();
    if (!queued) KelDelete(output, _FILE_AND_LINE_);
}

bool KelPeer::QuerySockets(const AddressOrGUID &target, DataStructures::List<KelvorSocket2 *> &result,
                           TimeMS timeLimit) {
    SimpleMutexLock one(socketQueryMutex);
    BufferedCommandStruct *command = AllocateCommand();
    if (command == nullptr) return false;
    const uint32_t query = ++lastSocketQuery;
    command->command = BufferedCommandStruct::BCS_GET_SOCKET;
    command->systemIdentifier = target;
    command->receipt = query;
    QueueCommand(command);
    WakeUpdateThread();
    const TimeMS start = GetTimeMS();
    while (updateThreadRunning && ElapsedMS(GetTimeMS(), start) < timeLimit) {
        socketQueryOutputMutex.Lock();
        SocketQueryOutput *output = socketQueryOutput.IsEmpty() ? nullptr : socketQueryOutput.Pop();
        socketQueryOutputMutex.Unlock();
        if (output == nullptr) {
            KelSleep(0);
            continue;
        }
        // Queries go one at a time, so any other answer is a late one to a
        // query its caller gave up on.
        const bool mine = output->query == query;
        if (mine) result = output->sockets;
        KelDelete(output, _FILE_AND_LINE_);
        if (mine) return true;
    }
    return false;
}

void KelPeer::GetSockets(DataStructures::List<KelvorSocket2 *> &sockets) {
    sockets.Clear(false, _FILE_AND_LINE_);
    // Without an update thread to ask (polling mode) or on the update
    // thread itself, the list is read directly: it only changes in Startup
    // and Shutdown.
    if (pollingMode || IsOnUpdateThread()) {
        std::shared_lock<std::shared_mutex> holdSockets(socketListMutex);
        for (unsigned int i = 0; i < socketList.Size(); ++i) sockets.Push(socketList[i], _FILE_AND_LINE_);
        return;
    }
    if (!updateThreadRunning) return;
    if (!QuerySockets(AddressOrGUID(), sockets, SOCKET_QUERY_TIME_LIMIT_MS)) sockets.Clear(false, _FILE_AND_LINE_);
}

KelvorSocket2 *KelPeer::GetSocket(const SystemAddress target) {
    if (pollingMode) return GetSocketPolling(target);
    if (IsOnUpdateThread() || !updateThreadRunning) return nullptr;
    DataStructures::List<KelvorSocket2 *> result;
    if (!QuerySockets(AddressOrGUID(target), result, SOCKET_QUERY_TIME_LIMIT_MS) || result.Size() == 0) return nullptr;
    return result[0];
}

void KelPeer::ReleaseSockets(DataStructures::List<KelvorSocket2 *> &sockets) { sockets.Clear(false, _FILE_AND_LINE_); }

SystemAddress KelPeer::GetMyBoundAddress(const int socketIndex) {
    DataStructures::List<KelvorSocket2 *> sockets;
    GetSockets(sockets);
    if (socketIndex < 0 || static_cast<unsigned int>(socketIndex) >= sockets.Size()) return UNASSIGNED_SYSTEM_ADDRESS;
    return sockets[static_cast<unsigned int>(socketIndex)]->GetBoundAddress();
}

// ---------------------------------------------------------------- packets

Packet *KelPeer::AllocPacket(unsigned dataSize, const char *file, unsigned int line) {
    unsigned char *data = static_cast<unsigned char *>(kelMalloc_Ex(dataSize > 0 ? dataSize : 1, file, line));
    if (data == nullptr) {
        notifyOutOfMemory(file, static_cast<long>(line));
        return nullptr;
    }
    Packet *packet = AllocPacket(dataSize, data, file, line);
    if (packet == nullptr) kelFree_Ex(data, file, line);
    return packet;
}

Packet *KelPeer::AllocPacket(unsigned dataSize, unsigned char *data, const char *file, unsigned int line) {
    packetAllocationPoolMutex.Lock();
    Packet *packet = nullptr;
    if (packetPool.Size() > 0) {
        packet = packetPool[packetPool.Size() - 1];
        packetPool.RemoveFromEnd();
    }
    packetAllocationPoolMutex.Unlock();
    if (packet == nullptr) packet = KelNew<Packet>(file, line);
    if (packet == nullptr) return nullptr;
    packet->systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    packet->guid = UNASSIGNED_KELVOR_GUID;
    packet->data = data;
    packet->length = dataSize;
    packet->bitSize = static_cast<BitSize_t>(dataSize) * 8;
    packet->separateData = true;
    packet->generatedLocally = false;
    packet->socketIndex = 0;
    return packet;
}

void KelPeer::ReleasePacketRecord(Packet *packet) {
    packetAllocationPoolMutex.Lock();
    const bool kept = packetPool.Size() < PACKET_POOL_LIMIT && packetPool.Push(packet, _FILE_AND_LINE_);
    packetAllocationPoolMutex.Unlock();
    if (!kept) KelDelete(packet, _FILE_AND_LINE_);
}

Packet *KelPeer::AllocatePacket(unsigned dataSize) { return AllocPacket(dataSize, _FILE_AND_LINE_); }

void KelPeer::DeallocatePacket(Packet *packet) {
    if (packet == nullptr) return;
    if (packet->separateData) {
        kelFree_Ex(packet->data, _FILE_AND_LINE_);
        ReleasePacketRecord(packet);
    } else {
        kelFree_Ex(packet, _FILE_AND_LINE_);
    }
}

void KelPeer::AddPacketToProducer(Packet *packet) {
    packetReturnMutex.Lock();
    const bool queued = packetReturnQueue.Push(packet, _FILE_AND_LINE_);
    if (queued) ++packetReturnCount;
    packetReturnMutex.Unlock();
    if (!queued) DeallocatePacket(packet);
    else if (!pollingMode && IsOnUpdateThread() && deferPacketWakes) packetWakeDeferred = true;
    else WakePacketWaiters();
}

bool KelPeer::WakePacketWaiters() {
    if (packetWaiters.load() == 0) return false;
    packetEvent.SetEvent();
    return true;
}

bool KelPeer::HasQueuedPacket() {
    // Sequentially consistent with the producer's count after its push and
    // its look at packetWaiters: a waiter that counted itself before looking
    // either sees the packet or is signalled.
    return packetReturnCount.load() > 0;
}

bool KelPeer::WaitForPacket(unsigned int maximumWaitMS) {
    if (pollingMode) return WaitForPacketPolling(maximumWaitMS);
    // Counted before looking at the queue: a packet queued after the look
    // then sees the waiter and signals (the queue's mutex orders the two).
    ++packetWaiters;
    const TimeMS start = GetTimeMS();
    bool waiting = false;
    for (;;) {
        waiting = HasQueuedPacket();
        const TimeMS elapsed = ElapsedMS(GetTimeMS(), start);
        if (waiting || elapsed >= maximumWaitMS || !IsActive()) break;
        packetEvent.WaitOnEvent(static_cast<int>(maximumWaitMS - elapsed));
    }
    --packetWaiters;
    return waiting;
}

void KelPeer::PushBackPacket(Packet *packet, bool pushAtHead) {
    if (packet == nullptr) return;
    ForEachPlugin([packet](PluginInterface2 *plugin) {
        plugin->OnPushBackPacket(reinterpret_cast<const char *>(packet->data), packet->bitSize, packet->systemAddress);
    });
    packetReturnMutex.Lock();
    const bool queued = pushAtHead ? packetReturnQueue.PushAtHead(packet, 0, _FILE_AND_LINE_)
                                   : packetReturnQueue.Push(packet, _FILE_AND_LINE_);
    if (queued) ++packetReturnCount;
    packetReturnMutex.Unlock();
    if (!queued) DeallocatePacket(packet);
    else WakePacketWaiters();
}

unsigned int KelPeer::GetReceiveBufferSize() {
    return packetReturnCount.load();
}

Packet *KelPeer::Receive() {
    if (!IsActive()) return nullptr;
    ForEachPlugin([](PluginInterface2 *plugin) { plugin->Update(); });
    for (;;) {
        if (packetReturnCount.load() == 0) return nullptr;
        packetReturnMutex.Lock();
        Packet *packet = nullptr;
        if (!packetReturnQueue.IsEmpty()) {
            packet = packetReturnQueue.Pop();
            --packetReturnCount;
        }
        packetReturnMutex.Unlock();
        if (packet == nullptr) return nullptr;
        // Times sent in the sender's clock arrive in ours.
        if (packet->length >= 9 && packet->data[0] == ID_TIMESTAMP)
            ShiftIncomingTimestamp(packet->data, packet->systemAddress);
        if (DispatchToPlugins(packet)) return packet;
    }
}

// ---------------------------------------------------------------- security exceptions

void KelPeer::AddToSecurityExceptionList(const char *ip) {
    if (ip == nullptr || ip[0] == 0) return;
    const size_t length = std::strlen(ip);
    char *pattern = static_cast<char *>(kelMalloc_Ex(length + 1, _FILE_AND_LINE_));
    if (pattern == nullptr) return;
    std::memcpy(pattern, ip, length + 1);
    SimpleMutexLock hold(securityExceptionMutex);
    if (!securityExceptionList.Push(pattern, _FILE_AND_LINE_)) kelFree_Ex(pattern, _FILE_AND_LINE_);
}

void KelPeer::RemoveFromSecurityExceptionList(const char *ip) {
    SimpleMutexLock hold(securityExceptionMutex);
    unsigned int i = 0;
    while (i < securityExceptionList.Size()) {
        if (ip == nullptr || BanList::PatternMatches(securityExceptionList[i], ip)) {
            kelFree_Ex(securityExceptionList[i], _FILE_AND_LINE_);
            securityExceptionList.RemoveAtIndexFast(i);
        } else {
            ++i;
        }
    }
}

bool KelPeer::IsInSecurityExceptionList(const char *ip) {
    if (ip == nullptr || ip[0] == 0 || std::strlen(ip) >= 16) return false;
    SimpleMutexLock hold(securityExceptionMutex);
    for (unsigned int i = 0; i < securityExceptionList.Size(); ++i)
        if (BanList::PatternMatches(securityExceptionList[i], ip)) return true;
    return false;
}

// ---------------------------------------------------------------- settings and local addresses

void KelPeer::SetOfflinePingResponse(const char *data, const unsigned int length) {
    // A pong longer than the receiving side accepts would never arrive, so
    // the response is kept within what every pong can carry.
    const unsigned int kept = std::min(length, MAX_OFFLINE_DATA_LENGTH - 1);
    SimpleMutexLock hold(offlinePingResponseMutex);
    offlinePingResponse.Reset();
    if (data != nullptr && kept > 0) offlinePingResponse.Write(data, kept);
}

void KelPeer::GetOfflinePingResponse(char **data, unsigned int *length) {
    SimpleMutexLock hold(offlinePingResponseMutex);
    *data = reinterpret_cast<char *>(offlinePingResponse.GetData());
    *length = offlinePingResponse.GetNumberOfBytesUsed();
}

const KelvorGUID KelPeer::GetMyGUID() const { return myGuid; }

void KelPeer::FillIPList() {
    if (ipList[0].address.ip != 0) return;
    KelvorSocket2::GetMyIP(ipList);
    unsigned int count = 0;
    while (count < MAXIMUM_NUMBER_OF_INTERNAL_IDS && ipList[count].address.ip != 0) ++count;
    std::sort(ipList, ipList + count);
}

unsigned int KelPeer::GetNumberOfAddresses() {
    if (!IsActive()) FillIPList();
    unsigned int count = 0;
    while (count < MAXIMUM_NUMBER_OF_INTERNAL_IDS && ipList[count].address.ip != 0) ++count;
    return count;
}

const char *KelPeer::GetLocalIP(unsigned int index) {
    if (!IsActive()) FillIPList();
    if (index >= MAXIMUM_NUMBER_OF_INTERNAL_IDS) return "";
    return ipList[index].ToString(false);
}

bool KelPeer::IsLocalIP(const char *ip) {
    if (ip == nullptr || ip[0] == 0) return false;
    if (std::strcmp(ip, "127.0.0.1") == 0 || std::strcmp(ip, "localhost") == 0) return true;
    const unsigned int count = GetNumberOfAddresses();
    char text[SystemAddress::TEXT_SIZE];
    for (unsigned int i = 0; i < count; ++i) {
        ipList[i].ToString(false, text);
        if (std::strcmp(ip, text) == 0) return true;
    }
    return false;
}

void KelPeer::SetUserUpdateThread(UserUpdateThreadFunction function, void *data) {
    SimpleMutexLock hold(userUpdateThreadMutex);
    userUpdateThreadPtr = function;
    userUpdateThreadData = data;
}

void KelPeer::CallUserUpdateThread() {
    UserUpdateThreadFunction function;
    void *data;
    {
        SimpleMutexLock hold(userUpdateThreadMutex);
        function = userUpdateThreadPtr;
        data = userUpdateThreadData;
    }
    // Called without the mutex, so the callback may set another one.
    if (function != nullptr) function(this, data);
}

void KelPeer::SetIncomingDatagramEventHandler(IncomingDatagramEventHandler handler) {
    incomingDatagramEventHandler = handler;
}

void KelPeer::ApplyNetworkSimulator(float, unsigned short, unsigned short) {}

bool KelPeer::IsNetworkSimulatorActive() { return false; }

} // namespace Kelvor
