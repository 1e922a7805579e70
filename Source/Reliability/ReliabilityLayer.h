// ReliabilityLayer: the per-connection engine between the application's
// messages and UDP datagrams. The peer keeps one per remote system and drives
// it from its update thread:
//   Send      queues one message (numbered, split when larger than a datagram);
//   Update    builds and sends datagrams within the congestion window, resends
//             what was not acknowledged in time, sends ACKs and NAKs;
//   HandleSocketReceiveFromConnectedPlayer  consumes one received datagram:
//             acknowledgements retire sent messages, data is acknowledged,
//             de-duplicated, reassembled and put back in order;
//   Receive   hands over the next message ready for the application.
// Everything runs on one thread except GetStatistics, which may be called
// from any thread and reads a copy published by the update thread (or, when
// the owner turned publishing off, the live record under the owner's lock).
#pragma once

#include "BitStream.h"
#include "CCKelvorSlidingWindow.h"
#include "DS_Heap.h"
#include "DS_List.h"
#include "DS_MemoryPool.h"
#include "DS_OrderedList.h"
#include "DS_Queue.h"
#include "DatagramDuplicateFilter.h"
#include "DatagramHeaderFormat.h"
#include "DatagramNumberQueue.h"
#include "DatagramRangeList.h"
#include "InternalPacket.h"
#include "KelvorStatistics.h"
#include "KelvorTime.h"
#include "KelvorTypes.h"
#include "MessageHeaderFormat.h"
#include "PacketPriority.h"
#include "PublishedStatistics.h"
#include "SplitMessageBudget.h"
#include "TrafficMetrics.h"

#include <cstdint>

namespace Kelvor {

class ReliabilityLayerObserver;
class KelvorSocket2;
class KelvorRandom;

// Resend slots: reliable messages in flight, indexed by message number & 511.
const unsigned int RESEND_BUFFER_ARRAY_LENGTH = 512;
const unsigned int RESEND_BUFFER_ARRAY_MASK = RESEND_BUFFER_ARRAY_LENGTH - 1;
// The resend ring's first size; it doubles up to RESEND_BUFFER_ARRAY_LENGTH.
const unsigned int INITIAL_RESEND_BUFFER_LENGTH = 16;
// Datagrams remembered for acknowledgement (one more may be held briefly).
const unsigned int DATAGRAM_HISTORY_LENGTH = 512;
// Room the duplicate-detection flags start with.
const unsigned int DEFAULT_HAS_RECEIVED_PACKET_QUEUE_SIZE = 512;
// Reliable numbers further than this ahead of the receive base are refused.
const uint32_t MAXIMUM_RECEIVE_HOLE_COUNT = 1000000;
const TimeUS STARTING_TIME_BETWEEN_PACKETS = 350000;
const TimeMS DEFAULT_CONNECTION_TIMEOUT_MS = 10000;

// Bounds on what a remote system can make this layer hold. A legal sender
// never needs more than 2^20 parts for one message (1.5 GB at the largest
// MTU); the byte and message limits are settings (SetSplitMessageLimits,
// SetOutOfOrderLimits) whose defaults leave room for whole files sent as one
// message. Crossing one drops the connection.
const uint32_t MAXIMUM_SPLIT_PART_COUNT = 1u << 20;
const uint64_t DEFAULT_MAXIMUM_SPLIT_BYTES_BUFFERED = 256ull * 1024 * 1024;
const unsigned int DEFAULT_MAXIMUM_SPLIT_MESSAGES_IN_PROGRESS = 4096;
const unsigned int DEFAULT_MAXIMUM_OUT_OF_ORDER_MESSAGES_PER_CHANNEL = 8192;
const uint64_t DEFAULT_MAXIMUM_OUT_OF_ORDER_BYTES = 64ull * 1024 * 1024;

// One message number carried by a sent datagram.
struct MessageNumberNode {
    MessageNumberType messageNumber;
    MessageNumberNode *next;
};

// One DELIVER_UNRELIABLE_RECEIPTED message carried by a sent datagram.
struct UnreliableReceiptNode {
    uint32_t serial;
    UnreliableReceiptNode *next;
};

// A sent data datagram: the reliable message numbers it carried (null when
// none), the receipts that its acknowledgement confirms, and when it left.
struct DatagramHistoryNode {
    MessageNumberNode *head = nullptr;
    UnreliableReceiptNode *receipts = nullptr;
    UnreliableReceiptNode *receiptsTail = nullptr;
    TimeUS timeSent = 0;
    TimeUS receiptGiveUpTime = 0; // receipts turn into ID_SND_RECEIPT_LOSS then
    bool reportedMissing = false;  // a NAK named it (counted as lost once)
};

// The parts of one split message received so far.
struct SplitPacketChannel;
int SplitPacketChannelComp(const SplitPacketIdType &key, SplitPacketChannel *const &channel);

class ReliabilityLayer {
  public:
    ReliabilityLayer();
    ~ReliabilityLayer();
    ReliabilityLayer(const ReliabilityLayer &) = delete;
    ReliabilityLayer &operator=(const ReliabilityLayer &) = delete;

    // Frees every held message. With resetVariables the layer starts a new
    // connection: all numbering, queues and counters begin again and the
    // congestion controller gets the MTU (clamped to 576..1492) minus 28.
    // useSecurity has no effect. The connection timeout and the buffer limits
    // are kept; the unreliable timeout and the progress interval return to 0
    // (the peer applies its settings again after each reset).
    void Reset(bool resetVariables, int MTUSize, bool useSecurity);
    // The same at a given time (tests drive the layer on a virtual clock).
    void Reset(bool resetVariables, int MTUSize, bool useSecurity, TimeUS now);

    // Connection timeout: nothing heard from the remote system for this long
    // while messages await acknowledgement kills the connection.
    void SetTimeoutTime(TimeMS timeMS);
    TimeMS GetTimeoutTime();
    // Every this many received parts of a split message the application gets
    // an ID_DOWNLOAD_PROGRESS message; 0 turns it off.
    void SetSplitMessageProgressInterval(int interval);
    // Unreliable messages still queued this long after Send are discarded; 0: never.
    void SetUnreliableTimeout(TimeMS timeoutMS);
    // How long a received datagram's acknowledgement may wait for company.
    void SetAckDelay(TimeUS delayUS) { congestionManager.SetAckDelay(delayUS); }
    // The margin over the round trip before an unacknowledged message is resent.
    void SetResendMargin(TimeUS marginUS) { congestionManager.SetResendMargin(marginUS); }
    // The share of recent datagrams that may be lost before the window backs off.
    void SetLossTolerance(double share) { congestionManager.SetLossTolerance(share); }
    // Learn that share from the loss at a small window instead (see
    // CCKelvorSlidingWindow::SetAdaptiveLossTolerance).
    void SetAdaptiveLossTolerance(bool adaptive) { congestionManager.SetAdaptiveLossTolerance(adaptive); }
    // The most datagrams the send window may hold.
    void SetMaximumSendWindow(unsigned int datagrams) { congestionManager.SetWindowCeilingDatagrams(datagrams); }

    // Upper bounds on what the remote system can make this layer buffer for
    // reassembly (payload and record bytes of held parts) and how many split
    // messages may be incomplete at once.
    void SetSplitMessageLimits(uint64_t maximumBytesBuffered, unsigned int maximumMessagesInProgress);
    // A bound on split bytes that this layer shares with others (the
    // peer's connections); null, the default, for none. Set it while the
    // layer holds no split message; the budget must outlive the layer,
    // which gives back what it holds when it resets.
    void SetSplitMessageBudget(SplitMessageBudget *budget) { sharedSplitBudget = budget; }

    // Upper bounds on messages waiting for an earlier one on their ordering
    // channel: per channel, and bytes over all channels. Ordered messages
    // beyond them end the connection; sequenced ones, which may be lost,
    // are dropped instead (they have a bound of the same size of their own).
    void SetOutOfOrderLimits(unsigned int maximumMessagesPerChannel, uint64_t maximumBytes);

    // Queues one message. priority, reliability and channel out of range are
    // replaced by PRIORITY_HIGH, DELIVER_RELIABLE and 0. With makeDataCopy
    // false the layer takes ownership of data (a kelMalloc_Ex block) when it
    // returns true. False only for 0 bits or when no memory could be had; the
    // caller keeps data then. MTUSize has no effect (the size comes from the
    // congestion controller). receipt is returned with ID_SND_RECEIPT_ACKED or
    // ID_SND_RECEIPT_LOSS for the receipt modes.
    bool Send(char *data, BitSize_t numberOfBitsToSend, PacketPriority priority, PacketReliability reliability,
              unsigned char orderingChannel, bool makeDataCopy, int MTUSize, TimeUS currentTime, uint32_t receipt);

    // Consumes one datagram from the remote system. False only when an ACK
    // or NAK body was malformed; the peer need not act on the result.
    bool HandleSocketReceiveFromConnectedPlayer(const char *buffer, unsigned int length, SystemAddress &systemAddress,
                                                DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                                int MTUSize, KelvorSocket2 *s, KelvorRandom *rnr, TimeUS timeRead,
                                                BitStream &updateBitStream);

    // One update cycle: time-outs, ACKs, NAKs, resends and new data within the
    // window. bitsPerSecondLimit 0 means no limit; MTUSize has no effect.
    void Update(KelvorSocket2 *s, SystemAddress &systemAddress, int MTUSize, TimeUS time,
                unsigned bitsPerSecondLimit, DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                KelvorRandom *rnr, BitStream &updateBitStream);

    // The bit length of the next message ready for the application, 0 when
    // there is none. *data receives its payload, a kelMalloc_Ex block the
    // caller frees with kelFree_Ex.
    BitSize_t Receive(unsigned char **data);
    // The same, also telling whether the layer made the message itself (send
    // receipts and split progress). Messages with those identifiers that
    // arrive from the network are dropped, so such a message is never forged.
    BitSize_t Receive(unsigned char **data, bool *generatedLocally);

    // The layer gave up on the remote system (nothing acknowledged within the
    // timeout, or a protocol violation); stays set until the next reset.
    bool IsDeadConnection() const;
    void KillConnection();

    // Messages queued or awaiting acknowledgement.
    bool IsOutgoingDataWaiting();
    // Received datagrams not yet acknowledged.
    bool AreAcksWaiting();
    // Nothing has arrived for longer than the timeout (milliseconds of GetTime).
    bool AckTimeout(Time curTime);
    // The earliest time at which Update has something to do if nothing
    // arrives and nothing is sent before then: a resend, acknowledgements
    // leaving, the time-out, the per-second figures expiring. Never more
    // than 100 ms after now, the interval at which those figures expire.
    TimeUS GetNextUpdateTime(TimeUS now) const;

    // Fills rns (which must not be null) and returns it. Safe from any thread
    // while the layer publishes its statistics (the default): the values are
    // those of the last update or received datagram. A layer that does not
    // publish them hands over its live record, and its caller keeps the
    // layer's own thread out meanwhile.
    KelvorStatistics *GetStatistics(KelvorStatistics *rns);
    // Whether each update and datagram that changed the statistics publishes
    // a copy for other threads. An owner that serialises every use of the
    // layer with the reads (a peer in polling mode) turns it off and saves
    // the copy's cache traffic on every datagram.
    void SetPublishesStatistics(bool publishes);
    // Reliable messages awaiting acknowledgement.
    unsigned int GetResendListDataSize() const;
    TimeUS GetTimeBetweenPackets() const { return STARTING_TIME_BETWEEN_PACKETS; }
    TimeUS GetNextSendTime() const { return nextSendTime; }

    // ---- sizes of the wire format
    static BitSize_t GetMessageHeaderLengthBits(const InternalPacket *internalPacket);
    static BitSize_t GetMaxMessageHeaderLengthBits() { return MAX_MESSAGE_HEADER_BITS; }
    // The congestion controller's datagram size minus the data header allowance.
    int GetMaxDatagramSizeExcludingMessageHeaderBytes() const;
    BitSize_t GetMaxDatagramSizeExcludingMessageHeaderBits() const;
    // Largest payload sent without splitting.
    unsigned int GetMaxUnsplitPayloadBytes() const;

    // ---- message records on the wire
    // Appends one message; returns the bits appended (alignment included).
    BitSize_t WriteToBitStreamFromInternalPacket(BitStream *bitStream, const InternalPacket *internalPacket,
                                                 TimeUS curTime);
    // The next message of a datagram as a record from this layer's pool, or
    // null when no further valid message can be read. Give it back with
    // ReleaseInternalPacket.
    InternalPacket *CreateInternalPacketFromBitStream(BitStream *bitStream, TimeUS time);
    // Frees a record's payload and recycles it.
    void ReleaseInternalPacket(InternalPacket *internalPacket);

    // ---- diagnostics
    // The text of the last problem reported to plugins (null when none) and
    // whether it was an error.
    const char *GetLastNotification(bool *isError = nullptr) const;
    const CCKelvorSlidingWindow &GetCongestionManager() const { return congestionManager; }
    // Records handed out by this layer's pool and not yet recycled.
    unsigned int GetOutstandingRecordCount() const { return recordsOutstanding; }
    // Takes message records from a pool that other layers share (a peer's
    // connections, all served by one thread at a time) instead of a pool of
    // its own, whose first page would be most of what an idle connection
    // holds. Set it while the layer holds no record; the pool must outlive
    // the layer. Null returns to the layer's own pool.
    void SetRecordPool(InternalPacketPool *shared) { recordPool = shared != nullptr ? shared : &internalPacketPool; }
    // Bytes currently held for incomplete split messages and for messages
    // waiting on their ordering channels.
    uint64_t GetSplitBytesBuffered() const { return splitBytesBuffered; }
    uint64_t GetOutOfOrderBytesBuffered() const { return outOfOrderBytesBuffered; }
    // Both ends start every 24-bit counter (datagram and message numbers,
    // ordering and sequencing indices) at origin instead of 0; call right
    // after Reset(true, ...) on both ends. Tests use it to cross the wrap.
    void SetSequenceOrigin(uint24_t origin);

  private:
    struct OutgoingEntry {
        uint64_t weight = 0;
        InternalPacket *packet = nullptr;
    };

    // ---- lifecycle
    void InitializeVariables(TimeUS now, int mtu);
    void FreeMemory();
    void ClearPacketsAndDatagrams();

    // ---- records and payloads
    InternalPacket *AllocateFromInternalPacketPool();
    void ReleaseToInternalPacketPool(InternalPacket *internalPacket);
    void FreeInternalPacketData(InternalPacket *internalPacket);
    bool AllocInternalPacketData(InternalPacket *internalPacket, unsigned int bytes, bool allowInline);
    InternalPacket *MakeLocalMessage(unsigned int bytes, TimeUS now);
    void PushSendReceipt(unsigned char messageId, uint32_t serial, TimeUS now);
    void PushSplitProgress(const SplitPacketChannel *channel, uint32_t splitCount, TimeUS now);

    // ---- sending
    uint64_t GetNextWeight(int priority);
    void InitHeapWeights();
    bool PushOutgoing(InternalPacket *internalPacket, bool asSeries);
    int NextOutgoingPriority() const; // -1 when nothing is queued
    InternalPacket *PeekOutgoing(uint64_t *weight) const;
    InternalPacket *PopOutgoing(int priority);
    bool SplitPacket(InternalPacket *internalPacket);
    void CullUnreliable(TimeUS now, TimeUS elapsed);
    void ExpireUnreliableReceipts(TimeUS now);
    void FillAndSendDatagrams(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now, TimeUS elapsed,
                              unsigned bitsPerSecondLimit, bool continuousSend, bool needsBAndAS,
                              DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                              BitStream &updateBitStream);
    void RunResendPhase(uint64_t retransmissionBandwidth, SystemAddress &systemAddress, TimeUS now,
                        DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList);
    void RunNewDataPhase(uint64_t transmissionBandwidth, unsigned bitsPerSecondLimit, SystemAddress &systemAddress,
                         TimeUS now, DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList);
    // False when this update's lists could not take it (no memory).
    bool AddToDatagram(InternalPacket *internalPacket, bool freeAfterSend);
    void CloseDatagram();
    // True when the next message number has a free place in the resend
    // ring, growing the ring when it can; false at the limit (or without
    // memory): the message waits.
    bool MakeResendSlotForNextNumber();
    bool GrowResendBuffer();
    InternalPacket *ResendEntry(MessageNumberType messageNumber) const {
        return resendBufferSize == 0 ? nullptr
                                     : resendBuffer[static_cast<uint32_t>(messageNumber) & (resendBufferSize - 1)];
    }
    void SetResendEntry(MessageNumberType messageNumber, InternalPacket *packet) {
        resendBuffer[static_cast<uint32_t>(messageNumber) & (resendBufferSize - 1)] = packet;
    }
    void SendDatagrams(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now, bool continuousSend,
                       bool needsBAndAS, BitStream &updateBitStream);
    void SendBitStream(KelvorSocket2 *s, SystemAddress &systemAddress, BitStream *bitStream, TimeUS now);
    void SendACKs(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now, BitStream &updateBitStream);
    // Every missing number recorded, in as many NAK datagrams as they need
    // (the list is bounded: a few at most).
    void SendNAKs(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now, BitStream &updateBitStream);

    // ---- resend list (circular, in send order) and unreliable list
    void InsertPacketIntoResendList(InternalPacket *internalPacket);
    void RemoveFromResendList(InternalPacket *internalPacket);
    void MoveInResendList(InternalPacket *internalPacket, InternalPacket *after);
    void AddToUnreliableLinkedList(InternalPacket *internalPacket);
    void RemoveFromUnreliableLinkedList(InternalPacket *internalPacket);

    // ---- datagram history
    DatagramHistoryNode *GetDatagramHistory(DatagramSequenceNumberType datagramNumber);
    bool AddFirstToDatagramHistory(DatagramSequenceNumberType datagramNumber, TimeUS timeSent);
    bool AddToDatagramHistory(MessageNumberType messageNumber);
    void AddUnreliableReceiptToDatagramHistory(uint32_t serial, TimeUS giveUpTime);
    void RemoveOldestDatagramHistory(TimeUS now);
    void FreeDatagramHistoryNode(DatagramHistoryNode &node, bool reportLoss, TimeUS now);
    void FreeMessageNumbers(DatagramHistoryNode &node);
    void FreeReceipts(DatagramHistoryNode &node, bool reportLoss, TimeUS now);

    // ---- receiving
    bool ProcessAcks(BitStream &in, const DatagramHeaderFormat &header, TimeUS now, SystemAddress &systemAddress,
                     DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, unsigned int length);
    bool ProcessNaks(BitStream &in, TimeUS now, SystemAddress &systemAddress,
                     DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, unsigned int length);
    void ProcessDataDatagram(BitStream &in, const DatagramHeaderFormat &header, unsigned int length,
                             SystemAddress &systemAddress,
                             DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, KelvorSocket2 *s,
                             TimeUS now, BitStream &updateBitStream);
    template <class Visit> void ForEachDatagramInFlight(const DatagramRangeList &ranges, Visit visit);
    void AcknowledgeDatagram(DatagramSequenceNumberType datagramNumber, const DatagramHeaderFormat &header,
                             TimeUS now, SystemAddress &systemAddress,
                             DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList);
    void RemovePacketFromResendListAndDeleteOlderReliableSequenced(
        MessageNumberType messageNumber, TimeUS now, DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
        SystemAddress &systemAddress);
    // True when the message is new; false for a duplicate or a refused number.
    bool AcceptReliableMessageNumber(InternalPacket *internalPacket, unsigned int datagramBits,
                                     SystemAddress &systemAddress,
                                     DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, TimeUS now);
    void ProcessReceivedMessage(InternalPacket *internalPacket, unsigned int datagramBits, bool mayBeRepeated,
                                SystemAddress &systemAddress,
                                DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, KelvorSocket2 *s,
                                TimeUS now, BitStream &updateBitStream);
    // Null when the message is still incomplete (or was refused).
    InternalPacket *AddSplitPart(InternalPacket *internalPacket, unsigned int datagramBits,
                                 SystemAddress &systemAddress,
                                 DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, TimeUS now);
    InternalPacket *BuildPacketFromSplitPacketList(SplitPacketChannel *channel, TimeUS now);
    void DeleteSplitChannel(SplitPacketChannel *channel);
    void OrderAndDeliver(InternalPacket *internalPacket, unsigned int datagramBits, SystemAddress &systemAddress,
                         DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, TimeUS now);
    void DeliverHeldInOrder(int channel, TimeUS now);
    void Deliver(InternalPacket *internalPacket, TimeUS now);
    void DropReceived(InternalPacket *internalPacket, TimeUS now);
    void ViolateProtocol(const char *text, unsigned int datagramBits, SystemAddress &systemAddress,
                         DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList);
    static bool IsOlderOrderedPacket(OrderingIndexType newPacketOrderingIndex,
                                     OrderingIndexType waitingForPacketOrderingIndex);

    // ---- statistics
    void PublishStatistics();
    // The byte counters' sums into the record, where readers find them.
    void FillTrafficStatistics();
    // Every write to statistics goes through these, so that an update that
    // changed nothing publishes nothing without comparing the copies.
    KelvorStatistics &ChangeStatistics() {
        statisticsChanged = true;
        return statistics;
    }
    template <typename Field, typename Value> void SetStatistic(Field &field, Value value) {
        if (field == static_cast<Field>(value)) return;
        field = static_cast<Field>(value);
        statisticsChanged = true;
    }
    void ChangeQueuedStatistics(const InternalPacket *internalPacket, int sign);
    void CountTraffic(TrafficMetric metric, TimeUS now, uint64_t bytes) {
        trafficMetrics.Push(metric, now, bytes);
        statisticsChanged = true;
    }

    // ---- observer callbacks: where OnInternalPacket, OnAck and
    // OnReliabilityLayerNotification reach the observers (the peer's
    // reliability-layer plugins), in attachment order.
    void OnInternalPacket(DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                          const InternalPacket *internalPacket, unsigned int frameNumber,
                          SystemAddress &systemAddress, Time timeMs, bool isSend);
    void OnAck(DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, MessageNumberType messageNumber,
               SystemAddress &systemAddress, Time timeMs);
    void OnReliabilityLayerNotification(DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                        const char *errorMessage, unsigned int bitsUsed,
                                        SystemAddress &systemAddress, bool isError);

    // ---- read by every update and by most datagrams. Kept together, a few
    // cache lines at the start of the layer: with many connections each
    // update of one begins with its state out of the cache.
    TimeUS lastUpdateTime;
    TimeUS timeToNextUnreliableCull;
    TimeUS unreliableTimeout;
    TimeUS lastBpsClear;
    Time timeLastDatagramArrived; // milliseconds
    InternalPacket *resendLinkedListHead;
    InternalPacket *unreliableLinkedListHead;
    unsigned int outgoingPacketCount;
    unsigned int resendBufferCount;
    unsigned int pendingUnreliableReceipts;
    TimeMS timeoutTime;
    bool bandwidthExceededStatistic; // messages were left queued
    bool deadConnection;
    bool remoteSystemNeedsBAndAS;
    bool statisticsChanged; // since they were last published
    bool publishesStatistics;
    DatagramNumberQueue acknowlegements;
    DatagramNumberQueue NAKs;
    CCKelvorSlidingWindow congestionManager;

    // ---- output to the application
    DataStructures::Queue<InternalPacket *> outputQueue;

    // ---- settings
    int splitMessageProgressInterval;
    uint64_t maximumSplitBytesBuffered;
    unsigned int maximumSplitMessagesInProgress;
    unsigned int maximumOutOfOrderPerChannel;
    uint64_t maximumOutOfOrderBytes;

    // ---- outgoing queue: one FIFO per priority; weights grow within each,
    // so the front with the lowest weight is the next message to go
    DataStructures::Queue<OutgoingEntry> outgoingPackets[PRIORITY_COUNT];
    uint64_t outgoingPacketWeights[PRIORITY_COUNT];

    // ---- numbering
    MessageNumberType sendReliableMessageNumberIndex;
    SplitPacketIdType splitPacketId;
    // Everything of one ordering channel, both directions, in one 56-byte
    // record: a message on a channel touches that record, not a cache line
    // of each counter's array.
    struct OrderingChannel {
        OrderingIndexType orderedWriteIndex;
        OrderingIndexType sequencedWriteIndex;
        OrderingIndexType orderedReadIndex;
        OrderingIndexType highestSequencedReadIndex;
        // orderedReadIndex counted without wrapping: ordering-heap weights
        // are built from it so they never wrap either.
        uint64_t orderedReadOrdinal;
        // Messages that arrived ahead of their turn, and how many of them are
        // ordered (the rest are sequenced).
        DataStructures::Heap<uint64_t, InternalPacket *, false> heap;
        unsigned int orderedHeld = 0;
    };
    // Made when a channel is first used: most connections use one or two
    // of the 32, and the records of all would be most of an idle layer.
    OrderingChannel *orderingChannels[NUMBER_OF_ORDERED_STREAMS];
    uint24_t channelOrigin; // where a channel made now starts counting
    // The channel's record, made on first use; null without memory.
    OrderingChannel *ChannelFor(unsigned int channel);
    void DeleteOrderingChannels();

    // ---- resend side
    // Messages awaiting acknowledgement, at their message number modulo the
    // ring's size. The ring starts small and doubles, up to
    // RESEND_BUFFER_ARRAY_LENGTH, when the next number's place is taken, so a
    // quiet connection does not carry the whole table.
    InternalPacket **resendBuffer;
    unsigned int resendBufferSize; // a power of two; 0 before the first reliable send
    uint64_t unacknowledgedBytes;

    // ---- datagram history: entry k is datagram datagramHistoryPopCount + k
    DataStructures::Queue<DatagramHistoryNode> datagramHistory;
    DatagramSequenceNumberType datagramHistoryPopCount;
    DataStructures::MemoryPool<MessageNumberNode> datagramHistoryMessagePool;
    DataStructures::MemoryPool<UnreliableReceiptNode> unreliableReceiptPool;
    DataStructures::MemoryPool<InternalPacketRefCountedData> refCountedDataPool;

    // ---- receive side
    MessageNumberType receivedPacketsBaseIndex;
    DataStructures::Queue<bool> hasReceivedPacketQueue;
    bool resetReceivedPackets;
    uint64_t outOfOrderBytesBuffered; // all messages waiting on their channels
    uint64_t orderedOutOfOrderBytes;  // the ordered ones among them
    DataStructures::OrderedList<SplitPacketIdType, SplitPacketChannel *, SplitPacketChannelComp> splitPacketChannelList;
    uint64_t splitBytesBuffered;
    SplitMessageBudget *sharedSplitBudget = nullptr;

    // ---- acknowledgement side
    DatagramRangeList incomingAcks;
    DatagramRangeList incomingNaks;
    DatagramDuplicateFilter receivedDatagrams;

    // ---- update bookkeeping
    uint32_t receivePacketCount;
    double totalUserDataBytesAcked;
    TimeUS nextSendTime;

    // per-update work lists
    DataStructures::List<InternalPacket *> packetsToSendThisUpdate;
    DataStructures::List<bool> packetsToDeallocThisUpdate;
    DataStructures::List<unsigned int> packetsToSendThisUpdateDatagramBoundaries;
    DataStructures::List<bool> datagramsToSendThisUpdateIsPair;
    DataStructures::List<unsigned int> datagramSizesInBytes;
    BitSize_t datagramSizeSoFar;
    bool datagramListsFailed = false; // a datagram of this update could not be recorded
    BitSize_t allDatagramSizesSoFar;

    // ---- statistics: kept current by the update thread, published for others
    KelvorStatistics statistics;
    TrafficMetrics trafficMetrics;
    PublishedStatistics publishedStatistics;

    const char *lastNotification;
    bool lastNotificationIsError;

    InternalPacketPool internalPacketPool;
    InternalPacketPool *recordPool = &internalPacketPool; // this one or a shared one
    unsigned int recordsOutstanding = 0;                  // taken from recordPool, not yet recycled
};

} // namespace Kelvor
