// ReliabilityLayer: lifecycle, settings, records, statistics and the hand-over
// to the application. The sending half is in ReliabilityLayerSend.cpp, the
// receiving half in ReliabilityLayerReceive.cpp.
#include "ReliabilityLayer.h"

#include "ReliabilityLayerObserver.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "LocalMessageFormat.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLayerInternal.h"

#include <cassert>
#include <cstring>

namespace Kelvor {

// Compares ids as plain numbers and returns -1, 0 or 1: key 5 against a channel with id 7 gives
// -1. splitPacketChannelList takes this function as its comparison, so a channel's splitId must
// not change while the channel is in that list.
int SplitPacketChannelComp(const SplitPacketIdType &key, SplitPacketChannel *const &channel) {
    if (key < channel->splitId) return -1;
    if (key == channel->splitId) return 0;
    return 1;
}

// The initializer list covers what InitializeVariables leaves alone (the timeout, the limits,
// publishing) and the pointers and counts that later code reads before writing. resendBuffer stays
// null with size 0, which ResendEntry takes to mean that nothing is in flight.
ReliabilityLayer::ReliabilityLayer()
    : unreliableTimeout(0), resendLinkedListHead(nullptr), unreliableLinkedListHead(nullptr), outgoingPacketCount(0),
      resendBufferCount(0), pendingUnreliableReceipts(0), timeoutTime(DEFAULT_CONNECTION_TIMEOUT_MS),
      statisticsChanged(true), publishesStatistics(true), splitMessageProgressInterval(0),
      maximumSplitBytesBuffered(DEFAULT_MAXIMUM_SPLIT_BYTES_BUFFERED),
      maximumSplitMessagesInProgress(DEFAULT_MAXIMUM_SPLIT_MESSAGES_IN_PROGRESS),
      maximumOutOfOrderPerChannel(DEFAULT_MAXIMUM_OUT_OF_ORDER_MESSAGES_PER_CHANNEL),
      maximumOutOfOrderBytes(DEFAULT_MAXIMUM_OUT_OF_ORDER_BYTES), resendBuffer(nullptr), resendBufferSize(0),
      unacknowledgedBytes(0), outOfOrderBytesBuffered(0), orderedOutOfOrderBytes(0), splitBytesBuffered(0), lastNotification(nullptr),
      lastNotificationIsError(false) {
    // Has to come before InitializeVariables, which starts by deleting whatever these pointers
    // hold.
    for (OrderingChannel *&channel : orderingChannels) channel = nullptr;
    // Small pages: an idle connection keeps only a few numbers in flight,
    // and a busy one adds pages as it goes.
    datagramHistoryMessagePool.SetPageSize(static_cast<int>(sizeof(MessageNumberNode)) * 8);
    unreliableReceiptPool.SetPageSize(static_cast<int>(sizeof(UnreliableReceiptNode)) * 32);
    refCountedDataPool.SetPageSize(static_cast<int>(sizeof(InternalPacketRefCountedData)) * 32);
    // A stand-by state until Reset supplies the connection's MTU: the congestion controller starts
    // with 1492 - 28 = 1464 bytes.
    InitializeVariables(GetTimeUS(), MAXIMUM_LAYER_MTU);
}

ReliabilityLayer::~ReliabilityLayer() {
    FreeMemory();
    DeleteOrderingChannels();
    // FreeMemory only empties the slots of the ring and keeps the array for the next connection,
    // so the array itself is freed here.
    KelDeleteArray(resendBuffer, _FILE_AND_LINE_);
}

// Returns the record of channel c, making it on first use. c must be below
// NUMBER_OF_ORDERED_STREAMS; it is not checked here. Callers must handle null: when memory runs
// out the slot stays null, and the next call tries again.
ReliabilityLayer::OrderingChannel *ReliabilityLayer::ChannelFor(unsigned int c) {
    OrderingChannel *&channel = orderingChannels[c];
    if (channel != nullptr) return channel;
    // channel is a reference to the array slot, so this assignment also registers the new record.
    channel = KelNew<OrderingChannel>(_FILE_AND_LINE_);
    if (channel == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return nullptr;
    }
    // All four indices start at channelOrigin, so a channel first used long after
    // SetSequenceOrigin still counts from the number the other end expects.
    channel->orderedWriteIndex = channelOrigin;
    channel->sequencedWriteIndex = channelOrigin;
    channel->orderedReadIndex = channelOrigin;
    channel->highestSequencedReadIndex = channelOrigin;
    channel->orderedReadOrdinal = 0;
    return channel;
}

// Frees the records but not the messages in their heaps, which must have been released before. The
// null slots make ChannelFor build fresh records.
void ReliabilityLayer::DeleteOrderingChannels() {
    for (OrderingChannel *&channel : orderingChannels) {
        KelDelete(channel, _FILE_AND_LINE_);
        channel = nullptr;
    }
}

void ReliabilityLayer::Reset(bool resetVariables, int MTUSize, bool useSecurity) {
    Reset(resetVariables, MTUSize, useSecurity, GetTimeUS());
}

// FreeMemory goes first because InitializeVariables deletes the ordering channels without
// releasing the messages they hold. With resetVariables false, the layer is emptied but its
// numbering and statistics stay as they were.
void ReliabilityLayer::Reset(bool resetVariables, int MTUSize, bool, TimeUS now) {
    FreeMemory();
    if (resetVariables) InitializeVariables(now, MTUSize);
}

// Starts a new connection on a layer whose queues and lists are already empty. It does not touch
// the connection timeout or the buffer limits, which therefore survive a reset.
void ReliabilityLayer::InitializeVariables(TimeUS now, int mtu) {
    // A new connection starts every channel again (FreeMemory emptied them).
    DeleteOrderingChannels();
    channelOrigin = 0;
    // Clears padding bytes too, which matters because PublishStatistics compares whole records
    // with memcmp in debug builds.
    std::memset(&statistics, 0, sizeof(statistics));
    // Going through ChangeStatistics marks the record as changed; without that the
    // PublishStatistics call at the end could skip the cleared record.
    ChangeStatistics().countersStartTime = now;
    // The byte counters are new, or were emptied by FreeMemory.

    splitMessageProgressInterval = 0;
    unreliableTimeout = 0;
    sendReliableMessageNumberIndex = 0;
    splitPacketId = 0;
    receivedPacketsBaseIndex = 0;
    resetReceivedPackets = true;
    remoteSystemNeedsBAndAS = false;
    receivedDatagrams.Reset();
    lastUpdateTime = now;
    timeToNextUnreliableCull = 0;
    bandwidthExceededStatistic = false;
    receivePacketCount = 0;
    // Converted from microseconds to the milliseconds AckTimeout works in: 5,000,000 becomes 5000.
    // Counting from now gives a new connection the whole timeout before silence can end it.
    timeLastDatagramArrived = now / 1000;
    totalUserDataBytesAcked = 0;
    lastBpsClear = 0;
    deadConnection = false;
    nextSendTime = now;
    datagramHistoryPopCount = 0;
    datagramSizeSoFar = 0;
    allDatagramSizesSoFar = 0;
    lastNotification = nullptr;
    lastNotificationIsError = false;
    InitHeapWeights();
    // The per-update scratch lists are not reserved here: they grow to what
    // the busiest update of this connection needs and keep that, so an idle
    // connection costs no more than it uses.

    congestionManager.Init(now, static_cast<uint32_t>(ClampLayerMTU(mtu) - UDP_HEADER_ALLOWANCE));
    // While publishing is on, this replaces the previous connection's figures at once, so a reader
    // on another thread does not see them until the first update.
    PublishStatistics();
}

// Moves every counter together. The congestion controller numbers the datagrams, and history entry
// k stands for datagram datagramHistoryPopCount + k, so the two must start at the same number.
// Existing history or received numbers would no longer match, hence the call directly after a
// reset.
void ReliabilityLayer::SetSequenceOrigin(uint24_t origin) {
    congestionManager.SetSequenceOrigin(origin);
    datagramHistoryPopCount = origin;
    sendReliableMessageNumberIndex = origin;
    receivedPacketsBaseIndex = origin;
    resetReceivedPackets = false;
    hasReceivedPacketQueue.ClearAndForceAllocation(DEFAULT_HAS_RECEIVED_PACKET_QUEUE_SIZE, _FILE_AND_LINE_);
    // The cast keeps only the low bits that fit a split id, which has fewer bits than the 24-bit
    // origin.
    splitPacketId = static_cast<SplitPacketIdType>(static_cast<uint32_t>(origin));
    // Serves channels made later by ChannelFor; the loop below corrects those that already exist.
    channelOrigin = origin;
    for (OrderingChannel *channel : orderingChannels) {
        if (channel == nullptr) continue;
        channel->orderedWriteIndex = origin;
        channel->sequencedWriteIndex = origin;
        channel->orderedReadIndex = origin;
        channel->highestSequencedReadIndex = origin;
    }
}

// Frees every message and node the layer holds. Leaves every structure empty
// so that it can run again (Reset(false) then the destructor).
void ReliabilityLayer::FreeMemory() {
    // The byte counters' last second of entries goes too: a closed slot's
    // statistics are never reported, and a busy connection's entries would
    // otherwise stay allocated until the slot is used again.
    trafficMetrics.Reset();

    while (splitPacketChannelList.Size() > 0) DeleteSplitChannel(splitPacketChannelList[0]);
    splitPacketChannelList.Clear(false, _FILE_AND_LINE_);
    splitBytesBuffered = 0;

    while (!outputQueue.IsEmpty()) ReleaseInternalPacket(outputQueue.Pop());
    outputQueue.ClearAndForceAllocation(32, _FILE_AND_LINE_);

    // The held messages go back before DeleteOrderingChannels drops the heaps, which hold the
    // pointers to them.
    for (OrderingChannel *channel : orderingChannels) {
        if (channel == nullptr) continue;
        for (unsigned int i = 0; i < channel->heap.Size(); ++i) ReleaseInternalPacket(channel->heap[i]);
        channel->heap.Clear(false, _FILE_AND_LINE_);
        channel->orderedHeld = 0;
    }
    DeleteOrderingChannels();
    outOfOrderBytesBuffered = 0;
    orderedOutOfOrderBytes = 0;

    // Unlinks each message before releasing it, because the list runs through the records
    // themselves. RemoveFromResendList moves the head on, which is what ends the loop.
    while (resendLinkedListHead != nullptr) {
        InternalPacket *packet = resendLinkedListHead;
        RemoveFromResendList(packet);
        ReleaseInternalPacket(packet);
    }
    // The slots point to the messages just released through the resend list, so they are only set
    // to null. The ring keeps the size it has grown to.
    for (unsigned int i = 0; i < resendBufferSize; ++i) resendBuffer[i] = nullptr;
    resendBufferCount = 0;
    unacknowledgedBytes = 0;

    for (auto &queue : outgoingPackets) {
        while (!queue.IsEmpty()) ReleaseInternalPacket(queue.Pop().packet);
        queue.Clear(_FILE_AND_LINE_);
    }
    outgoingPacketCount = 0;
    // The unreliable list links messages that the outgoing queues owned and have just released.
    // Only its head is cleared; releasing through it would free them twice.
    unreliableLinkedListHead = nullptr;

    ClearPacketsAndDatagrams();

    while (!datagramHistory.IsEmpty()) {
        DatagramHistoryNode node = datagramHistory.Pop();
        // Passes false so that no loss receipts are made: they would land in outputQueue, which
        // was emptied above.
        FreeDatagramHistoryNode(node, false, 0);
    }
    datagramHistory.Clear(_FILE_AND_LINE_);
    pendingUnreliableReceipts = 0;

    acknowlegements.Clear();
    NAKs.Clear();
    incomingAcks.Clear();
    incomingNaks.Clear();
    hasReceivedPacketQueue.Clear(_FILE_AND_LINE_);

    // Every record went back above; a shared pool keeps its pages for the
    // other layers, the layer's own gives them back.
    if (recordPool == &internalPacketPool) internalPacketPool.Clear(_FILE_AND_LINE_);
    recordsOutstanding = 0;
    // These pools are cleared last because the releases above still return nodes to them.
    datagramHistoryMessagePool.Clear(_FILE_AND_LINE_);
    unreliableReceiptPool.Clear(_FILE_AND_LINE_);
    refCountedDataPool.Clear(_FILE_AND_LINE_);
}

// Clears the per-update lists together with the sizes summed over them, so that all describe the
// same empty update. The messages listed are not released here.
void ReliabilityLayer::ClearPacketsAndDatagrams() {
    packetsToSendThisUpdate.Clear(true, _FILE_AND_LINE_);
    packetsToDeallocThisUpdate.Clear(true, _FILE_AND_LINE_);
    packetsToSendThisUpdateDatagramBoundaries.Clear(true, _FILE_AND_LINE_);
    datagramsToSendThisUpdateIsPair.Clear(true, _FILE_AND_LINE_);
    datagramSizesInBytes.Clear(true, _FILE_AND_LINE_);
    datagramSizeSoFar = 0;
    allDatagramSizesSoFar = 0;
    datagramListsFailed = false;
}

// ---------------------------------------------------------------- settings

void ReliabilityLayer::SetTimeoutTime(TimeMS timeMS) { timeoutTime = timeMS; }
TimeMS ReliabilityLayer::GetTimeoutTime() { return timeoutTime; }
// Negative intervals count as 0, which turns progress messages off.
void ReliabilityLayer::SetSplitMessageProgressInterval(int interval) {
    splitMessageProgressInterval = interval > 0 ? interval : 0;
}
void ReliabilityLayer::SetUnreliableTimeout(TimeMS timeoutMS) {
    // The cast comes before the multiplication so that the product is formed in TimeUS: 5000 ms
    // becomes 5,000,000. Zero stays zero and keeps its meaning of no limit.
    unreliableTimeout = static_cast<TimeUS>(timeoutMS) * 1000;
}
void ReliabilityLayer::SetSplitMessageLimits(uint64_t maximumBytesBuffered, unsigned int maximumMessagesInProgress) {
    maximumSplitBytesBuffered = maximumBytesBuffered;
    maximumSplitMessagesInProgress = maximumMessagesInProgress;
}
void ReliabilityLayer::SetOutOfOrderLimits(unsigned int maximumMessagesPerChannel, uint64_t maximumBytes) {
    maximumOutOfOrderPerChannel = maximumMessagesPerChannel;
    maximumOutOfOrderBytes = maximumBytes;
}

// ---------------------------------------------------------------- records and payloads

InternalPacket *ReliabilityLayer::AllocateFromInternalPacketPool() {
    InternalPacket *record = recordPool->Take(_FILE_AND_LINE_);
    // Counts only records really handed out, so the count returns to 0 once each has been
    // recycled.
    if (record != nullptr) ++recordsOutstanding;
    return record;
}

// Recycles the record only. The payload must already be freed or handed to someone else, or its
// block is lost. The record returns to the current recordPool, which is why the pool may only be
// changed while no record is out.
void ReliabilityLayer::ReleaseToInternalPacketPool(InternalPacket *internalPacket) {
    if (internalPacket == nullptr) return;
    --recordsOutstanding;
    recordPool->Recycle(internalPacket, _FILE_AND_LINE_);
}

void ReliabilityLayer::ReleaseInternalPacket(InternalPacket *internalPacket) {
    if (internalPacket == nullptr) return;
    FreeInternalPacketData(internalPacket);
    ReleaseToInternalPacketPool(internalPacket);
}

// Gives the record a payload buffer and notes in dataOwnership how to free it. An inline payload
// lives inside the record, so it is gone once the record is recycled. After a failure data is
// null, and FreeInternalPacketData can still be called.
bool ReliabilityLayer::AllocInternalPacketData(InternalPacket *internalPacket, unsigned int bytes, bool allowInline) {
    if (allowInline && bytes <= INTERNAL_PACKET_INLINE_BYTES) {
        internalPacket->data = internalPacket->inlineData;
        internalPacket->dataOwnership = IPDO_INLINE;
        return true;
    }
    internalPacket->data = static_cast<unsigned char *>(kelMalloc_Ex(bytes, _FILE_AND_LINE_));
    internalPacket->dataOwnership = IPDO_OWN_BLOCK;
    if (internalPacket->data == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    return true;
}

// Undoes whichever kind of ownership the payload has and leaves the record with null data marked
// as its own block. A second call then frees nothing, and Receive can attach a new heap block
// without setting the ownership again.
void ReliabilityLayer::FreeInternalPacketData(InternalPacket *internalPacket) {
    switch (internalPacket->dataOwnership) {
    case IPDO_OWN_BLOCK:
        if (internalPacket->data != nullptr) kelFree_Ex(internalPacket->data, _FILE_AND_LINE_);
        break;
    case IPDO_SHARED:
        // The block goes with its last user: with three records sharing it, the first two calls
        // take the count from 3 to 1 and the third frees the block and the counter.
        if (internalPacket->sharedData != nullptr && --internalPacket->sharedData->refCount == 0) {
            kelFree_Ex(internalPacket->sharedData->sharedBlock, _FILE_AND_LINE_);
            refCountedDataPool.Release(internalPacket->sharedData, _FILE_AND_LINE_);
        }
        internalPacket->sharedData = nullptr;
        break;
    case IPDO_INLINE: break;
    }
    internalPacket->data = nullptr;
    internalPacket->dataOwnership = IPDO_OWN_BLOCK;
}

InternalPacket *ReliabilityLayer::MakeLocalMessage(unsigned int bytes, TimeUS now) {
    InternalPacket *packet = AllocateFromInternalPacketPool();
    if (packet == nullptr) return nullptr;
    // Asks for a heap block even for a few bytes, since Receive can hand that over without
    // copying. On failure there is no payload to free, so only the record goes back.
    if (!AllocInternalPacketData(packet, bytes, false)) {
        ReleaseToInternalPacketPool(packet);
        return nullptr;
    }
    packet->payloadBits = static_cast<BitSize_t>(bytes * 8);
    packet->creationTime = now;
    packet->generatedLocally = true;
    return packet;
}

// Queues a receipt behind the messages already waiting for the application. Without memory the
// receipt is dropped and the caller is not told.
void ReliabilityLayer::PushSendReceipt(unsigned char messageId, uint32_t serial, TimeUS now) {
    InternalPacket *receipt = MakeLocalMessage(SEND_RECEIPT_MESSAGE_BYTES, now);
    if (receipt == nullptr) return;
    WriteSendReceiptMessage(receipt->data, messageId, serial);
    if (!outputQueue.Push(receipt, _FILE_AND_LINE_)) ReleaseInternalPacket(receipt);
}

// ---------------------------------------------------------------- output to the application

BitSize_t ReliabilityLayer::Receive(unsigned char **data) { return Receive(data, nullptr); }

// Pops messages until one can be handed over. A message whose copy cannot be allocated is dropped
// and the loop goes on, so 0 means that the queue is empty.
BitSize_t ReliabilityLayer::Receive(unsigned char **data, bool *generatedLocally) {
    while (!outputQueue.IsEmpty()) {
        InternalPacket *packet = outputQueue.Pop();
        const BitSize_t bits = packet->payloadBits;
        if (packet->dataOwnership != IPDO_OWN_BLOCK) {
            // Only heap blocks of their own can be handed over.
            unsigned char *copy = static_cast<unsigned char *>(kelMalloc_Ex(packet->PayloadBytes(), _FILE_AND_LINE_));
            if (copy == nullptr) {
                notifyOutOfMemory(_FILE_AND_LINE_);
                ReleaseInternalPacket(packet);
                continue;
            }
            std::memcpy(copy, packet->data, packet->PayloadBytes());
            // Must follow the memcpy: releasing a shared payload may free the very block being
            // copied. It also resets the ownership to a block of its own, which is what the copy
            // is.
            FreeInternalPacketData(packet);
            packet->data = copy;
        }
        *data = packet->data;
        if (generatedLocally != nullptr) *generatedLocally = packet->generatedLocally;
        // The block now belongs to the caller, so the record lets go of it and is recycled without
        // freeing a payload.
        packet->data = nullptr;
        ReleaseToInternalPacketPool(packet);
        return bits;
    }
    return 0;
}

// ---------------------------------------------------------------- connection state

bool ReliabilityLayer::IsDeadConnection() const { return deadConnection; }
void ReliabilityLayer::KillConnection() { deadConnection = true; }

bool ReliabilityLayer::IsOutgoingDataWaiting() { return outgoingPacketCount > 0 || resendBufferCount > 0; }
bool ReliabilityLayer::AreAcksWaiting() { return acknowlegements.Size() > 0; }

// The arrival time and curTime are compared modulo 2^32 milliseconds, so the
// test holds whether the caller passes a 64-bit clock or one that wrapped at
// 32 bits (the Linux clock starts at boot and wraps after 49.7 days). An
// arrival later than curTime never counts as a timeout.
bool ReliabilityLayer::AckTimeout(Time curTime) {
    // Unsigned subtraction carries across the wrap: an arrival at 0xFFFFFF00 and a curTime of
    // 0x00000100 give 0x200, or 512 ms. An arrival 5 ms after curTime gives 0xFFFFFFFB, which the
    // test below rejects as 0x80000000 or more.
    const uint32_t elapsed = static_cast<uint32_t>(curTime - timeLastDatagramArrived);
    return elapsed < 0x80000000u && elapsed > timeoutTime;
}

// A number of messages, not of bytes.
unsigned int ReliabilityLayer::GetResendListDataSize() const { return resendBufferCount; }

// ---------------------------------------------------------------- sizes

BitSize_t ReliabilityLayer::GetMessageHeaderLengthBits(const InternalPacket *internalPacket) {
    // The namespace qualifier is needed: without it the name would find this member function,
    // which would call itself without end.
    return Kelvor::GetMessageHeaderLengthBits(internalPacket);
}

// The controller's size already excludes the IP and UDP headers, because InitializeVariables
// passed it the MTU less 28. Only the data header allowance is left to subtract.
int ReliabilityLayer::GetMaxDatagramSizeExcludingMessageHeaderBytes() const {
    return static_cast<int>(congestionManager.GetMTU()) - static_cast<int>(DatagramHeaderFormat::GetDataHeaderByteLength());
}

BitSize_t ReliabilityLayer::GetMaxDatagramSizeExcludingMessageHeaderBits() const {
    return static_cast<BitSize_t>(GetMaxDatagramSizeExcludingMessageHeaderBytes()) * 8;
}

// Reserves the largest header whatever the mode: (184 + 7) / 8 = 23 bytes. A payload within this
// size therefore fits one datagram in every mode.
unsigned int ReliabilityLayer::GetMaxUnsplitPayloadBytes() const {
    return static_cast<unsigned int>(GetMaxDatagramSizeExcludingMessageHeaderBytes()) -
           (GetMaxMessageHeaderLengthBits() + 7) / 8;
}

// ---------------------------------------------------------------- statistics

void ReliabilityLayer::ChangeQueuedStatistics(const InternalPacket *internalPacket, int sign) {
    const int priority = internalPacket->priority;
    // For -1 the cast gives 0xFFFFFFFF, and the unsigned addition wraps to a subtraction: 3
    // becomes 2. The message's priority and payload size must be the same in both calls, or the
    // totals do not return to zero.
    ChangeStatistics().queuedMessagesByPriority[priority] += static_cast<uint32_t>(sign);
    // Can write to statistics directly, as the line above has already marked it changed.
    statistics.queuedBytesByPriority[priority] += sign * static_cast<double>(internalPacket->PayloadBytes());
}

// Writes to the record without marking it changed. It runs just before the record is published or
// copied out, so the traffic figures need not be kept current on every push.
void ReliabilityLayer::FillTrafficStatistics() {
    for (int i = 0; i < TRAFFIC_METRIC_COUNT; ++i) {
        statistics.lastSecondValues[i] = trafficMetrics.GetLastSecond(static_cast<TrafficMetric>(i));
        statistics.lifetimeTotals[i] = trafficMetrics.GetTotal(static_cast<TrafficMetric>(i));
    }
}

void ReliabilityLayer::SetPublishesStatistics(bool publishes) {
    publishesStatistics = publishes;
    // A copy published from now on starts from the current record.
    statisticsChanged = true;
    PublishStatistics();
}

void ReliabilityLayer::PublishStatistics() {
    if (!publishesStatistics) return;
    // An update that changed nothing (most updates of a quiet connection, and
    // one that follows a datagram without sending) publishes nothing.
    if (!statisticsChanged) {
#ifndef NDEBUG
        // Catches a write to statistics that bypassed ChangeStatistics, SetStatistic or
        // CountTraffic: the record would differ from the published copy although the flag is
        // clear.
        KelvorStatistics published;
        publishedStatistics.Read(&published);
        assert(std::memcmp(&statistics, &published, sizeof(statistics)) == 0);
#endif
        return;
    }
    statisticsChanged = false;
    FillTrafficStatistics();
    publishedStatistics.Publish(statistics);
}

namespace {

// The resent share of all bytes sent, from 0 to 1: 90 sent and 10 resent give 0.1. With no traffic
// it returns 0 instead of dividing by zero.
float LossRate(uint64_t sent, uint64_t resent) {
    if (sent + resent == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(resent) / static_cast<double>(sent + resent));
}

} // namespace

KelvorStatistics *ReliabilityLayer::GetStatistics(KelvorStatistics *rns) {
    if (publishesStatistics) {
        publishedStatistics.Read(rns);
    } else {
        // Changes the live record, which is why a caller must keep the layer's thread out while
        // publishing is off.
        FillTrafficStatistics();
        *rns = statistics;
    }
    // The rates are worked out in the caller's copy, from the byte counts just read, so both come
    // from the same moment and the layer's own record stays unchanged.
    rns->lossRateLastSecond =
        LossRate(rns->lastSecondValues[USER_MESSAGE_BYTES_SENT], rns->lastSecondValues[USER_MESSAGE_BYTES_RESENT]);
    rns->lossRateLifetime =
        LossRate(rns->lifetimeTotals[USER_MESSAGE_BYTES_SENT], rns->lifetimeTotals[USER_MESSAGE_BYTES_RESENT]);
    return rns;
}

// ---------------------------------------------------------------- diagnostics and plugins

const char *ReliabilityLayer::GetLastNotification(bool *isError) const {
    if (isError != nullptr) *isError = lastNotificationIsError;
    return lastNotification;
}

// The plugins here are the peer's reliability-layer plugins; the peer keeps
// them attached for the whole update cycle that calls them.
void ReliabilityLayer::OnInternalPacket(DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                        const InternalPacket *internalPacket, unsigned int frameNumber,
                                        SystemAddress &systemAddress, Time time, bool isSend) {
    // Observers take a non-const record, hence the cast; they see the layer's own record, not a
    // copy.
    for (unsigned int i = 0; i < messageHandlerList.Size(); ++i)
        messageHandlerList[i]->OnInternalPacket(const_cast<InternalPacket *>(internalPacket), frameNumber,
                                                systemAddress, static_cast<TimeMS>(time), isSend ? 1 : 0);
}

void ReliabilityLayer::OnAck(DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                             MessageNumberType messageNumber, SystemAddress &systemAddress, Time time) {
    for (unsigned int i = 0; i < messageHandlerList.Size(); ++i)
        messageHandlerList[i]->OnAck(messageNumber, systemAddress, static_cast<TimeMS>(time));
}

void ReliabilityLayer::OnReliabilityLayerNotification(DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                                      const char *errorMessage, unsigned int bitsUsed,
                                                      SystemAddress &systemAddress, bool isError) {
    // Recorded before the observers run, and also when there are none, so GetLastNotification
    // works without plugins. Only the pointer is kept: the text must stay valid until the next
    // notification or reset.
    lastNotification = errorMessage;
    lastNotificationIsError = isError;
    for (unsigned int i = 0; i < messageHandlerList.Size(); ++i)
        messageHandlerList[i]->OnReliabilityLayerNotification(errorMessage, bitsUsed, systemAddress, isError);
}

} // namespace Kelvor
