// ReliabilityLayer, receiving half: ACKs retire sent messages and produce
// receipts, NAKs bring resends forward, data datagrams are acknowledged and
// their messages de-duplicated, reassembled and released in order.
//
// Everything a remote system sends is bounded here: ACK and NAK ranges are
// walked only where they meet the datagrams in flight, split messages and
// out-of-order messages are held within configurable limits, and a remote
// system that crosses one loses its connection instead of this process's
// memory.
#include "ReliabilityLayer.h"

#include "KelMemoryOverride.h"
#include "LocalMessageFormat.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLayerInternal.h"

#include <algorithm>
#include <cstring>

namespace Kelvor {

namespace {

const uint32_t HALF_NUMBER_RANGE = 0x7FFFFF;
// Ordering-heap weights: the unwrapped ordering index above bit 25, then
// the sequencing index (24 bits) or, for the ordered message that closes an
// ordering index, bit 24 alone, so it comes after every sequenced message
// of its index whatever their sequencing indices.
const int ORDINAL_SHIFT = 25;
const uint64_t ORDERED_MESSAGE_WEIGHT = 1ull << 24;

} // namespace

bool ReliabilityLayer::HandleSocketReceiveFromConnectedPlayer(
    const char *buffer, unsigned int length, SystemAddress &systemAddress,
    DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, int, KelvorSocket2 *s, KelvorRandom *,
    TimeUS timeRead, BitStream &updateBitStream) {
    const TimeUS now = timeRead;
    CountTraffic(ACTUAL_BYTES_RECEIVED, now, length);
    if (length <= 2 || buffer == nullptr) {
        OnReliabilityLayerNotification(messageHandlerList, "length <= 2 || buffer == 0", length * 8, systemAddress,
                                       true);
        return true;
    }
    timeLastDatagramArrived = now / 1000;

    // The stream only reads the buffer.
    BitStream in(reinterpret_cast<unsigned char *>(const_cast<char *>(buffer)), length, false);
    DatagramHeaderFormat header;
    if (!header.Deserialize(&in)) {
        OnReliabilityLayerNotification(messageHandlerList, "dhf.isValid==false", length * 8, systemAddress, true);
        return true;
    }

    bool result = true;
    if (header.isAck)
        result = ProcessAcks(in, header, now, systemAddress, messageHandlerList, length);
    else if (header.isNak)
        result = ProcessNaks(in, now, systemAddress, messageHandlerList, length);
    else
        ProcessDataDatagram(in, header, length, systemAddress, messageHandlerList, s, now, updateBitStream);
    PublishStatistics();
    return result;
}

// ---------------------------------------------------------------- ACK and NAK

// Calls visit(n) once for every datagram number n that the history still
// holds and one of the ranges names, oldest datagram first. The ranges must
// be normalized (sorted, disjoint): each is met with the history's numbers
// arithmetically, so a datagram of ranges costs at most the datagrams in
// flight plus its number of ranges, whatever the ranges cover and however
// often a hostile peer repeats them.
template <class Visit>
void ReliabilityLayer::ForEachDatagramInFlight(const DatagramRangeList &ranges, Visit visit) {
    const uint32_t inFlight = datagramHistory.Size();
    if (inFlight == 0) return;
    // The history holds consecutive numbers from its base, which may wrap:
    // at most two runs of plain numbers.
    const uint32_t base = datagramHistoryPopCount;
    const uint32_t last = base + inFlight - 1;
    const uint32_t runs[2][2] = {{base, last > uint24_t::MASK ? uint24_t::MASK : last},
                                 {0, last > uint24_t::MASK ? last & uint24_t::MASK : 0}};
    const int runCount = last > uint24_t::MASK ? 2 : 1;
    for (int r = 0; r < runCount; ++r) {
        for (unsigned int i = 0; i < ranges.Size(); ++i) {
            const uint32_t low = std::max<uint32_t>(ranges.ranges[i].minIndex, runs[r][0]);
            const uint32_t high = std::min<uint32_t>(ranges.ranges[i].maxIndex, runs[r][1]);
            for (uint32_t n = low; n <= high && low <= high; ++n) visit(DatagramSequenceNumberType(n));
        }
    }
}

bool ReliabilityLayer::ProcessAcks(BitStream &in, const DatagramHeaderFormat &header, TimeUS now,
                                   SystemAddress &systemAddress,
                                   DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                   unsigned int length) {
    if (!DeserializeRangeList(incomingAcks, &in)) {
        OnReliabilityLayerNotification(messageHandlerList, "incomingAcks.Deserialize failed", length * 8,
                                       systemAddress, true);
        return false;
    }
    // 0xFFFFFF is a datagram number like any other and is acknowledged (the
    // range-list writer keeps it apart for peers that refuse it). The reader
    // already refused a range whose end comes before its start.
    if (!NormalizeRangeList(incomingAcks)) {
        incomingAcks.Clear();
        return false;
    }
    ForEachDatagramInFlight(incomingAcks, [&](DatagramSequenceNumberType n) {
        AcknowledgeDatagram(n, header, now, systemAddress, messageHandlerList);
    });
    incomingAcks.Clear();
    ++receivePacketCount;
    return true;
}

void ReliabilityLayer::AcknowledgeDatagram(DatagramSequenceNumberType datagramNumber,
                                           const DatagramHeaderFormat &header, TimeUS now,
                                           SystemAddress &systemAddress,
                                           DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList) {
    DatagramHistoryNode *history = GetDatagramHistory(datagramNumber);
    if (history == nullptr) return;
    while (history->receipts != nullptr) {
        UnreliableReceiptNode *receipt = history->receipts;
        history->receipts = receipt->next;
        PushSendReceipt(ID_SND_RECEIPT_ACKED, receipt->serial, now);
        unreliableReceiptPool.Release(receipt, _FILE_AND_LINE_);
        --pendingUnreliableReceipts;
    }
    history->receiptsTail = nullptr;
    if (history->head == nullptr) return;

    const TimeUS rtt = now > history->timeSent ? now - history->timeSent : 0;
    congestionManager.OnAck(now, rtt, header.hasBAndAS, 0, header.AS, totalUserDataBytesAcked,
                            bandwidthExceededStatistic, datagramNumber);
    // Take the chain first: acknowledging can push receipts but never touches
    // the history.
    MessageNumberNode *number = history->head;
    history->head = nullptr;
    while (number != nullptr) {
        MessageNumberNode *next = number->next;
        RemovePacketFromResendListAndDeleteOlderReliableSequenced(number->messageNumber, now, messageHandlerList,
                                                                  systemAddress);
        datagramHistoryMessagePool.Release(number, _FILE_AND_LINE_);
        number = next;
    }
}

void ReliabilityLayer::RemovePacketFromResendListAndDeleteOlderReliableSequenced(
    MessageNumberType messageNumber, TimeUS now, DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
    SystemAddress &systemAddress) {
    OnAck(messageHandlerList, messageNumber, systemAddress, now / 1000);
    InternalPacket *packet = ResendEntry(messageNumber);
    if (packet == nullptr || !packet->numberAssigned || packet->messageNumber != messageNumber) return;

    SetResendEntry(messageNumber, nullptr);
    --resendBufferCount;
    --ChangeStatistics().unackedMessages;
    statistics.unackedBytes -= packet->PayloadBytes();
    totalUserDataBytesAcked += InternalPacket::BitsToBytes(packet->headerBits + packet->payloadBits);

    // A split message is delivered only when all its parts are, so its
    // receipt waits for the last part to be acknowledged, whichever index
    // that is: every part holds the shared buffer until it is acknowledged.
    const bool receipted = packet->reliability == DELIVER_RELIABLE_RECEIPTED ||
                           packet->reliability == DELIVER_RELIABLE_ORDERED_RECEIPTED;
    const bool lastOfItsMessage =
        packet->splitCount == 0 || (packet->sharedData != nullptr && packet->sharedData->refCount == 1);
    if (receipted && lastOfItsMessage) PushSendReceipt(ID_SND_RECEIPT_ACKED, packet->receiptNumber, now);

    RemoveFromResendList(packet);
    ReleaseInternalPacket(packet);
}

bool ReliabilityLayer::ProcessNaks(BitStream &in, TimeUS now, SystemAddress &systemAddress,
                                   DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                   unsigned int length) {
    if (!DeserializeRangeList(incomingNaks, &in)) {
        OnReliabilityLayerNotification(messageHandlerList, "incomingNAKs.Deserialize failed", length * 8,
                                       systemAddress, true);
        return false;
    }
    if (!NormalizeRangeList(incomingNaks)) {
        incomingNaks.Clear();
        return false;
    }
    // Messages named by this NAK go to the front of the resend list, oldest
    // datagram first. A datagram counts as lost once, however many NAKs
    // name it: its messages go out again in datagrams of their own numbers.
    InternalPacket *lastBroughtForward = nullptr;
    ForEachDatagramInFlight(incomingNaks, [&](DatagramSequenceNumberType n) {
        DatagramHistoryNode *history = GetDatagramHistory(n);
        if (!history->reportedMissing) {
            history->reportedMissing = true;
            congestionManager.OnNAK(now, n);
        }
        for (MessageNumberNode *number = history->head; number != nullptr; number = number->next) {
            InternalPacket *packet = ResendEntry(number->messageNumber);
            // Only the message this number names: the slot may hold a later
            // message with the same low bits.
            if (packet == nullptr || !packet->numberAssigned || packet->messageNumber != number->messageNumber ||
                packet->resendDueTime == 0)
                continue;
            packet->resendDueTime = now;
            packet->reportedMissing = true;
            MoveInResendList(packet, lastBroughtForward);
            lastBroughtForward = packet;
        }
    });
    incomingNaks.Clear();
    ++receivePacketCount;
    return true;
}

// ---------------------------------------------------------------- data datagrams

void ReliabilityLayer::ProcessDataDatagram(BitStream &in, const DatagramHeaderFormat &header, unsigned int length,
                                           SystemAddress &systemAddress,
                                           DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                           KelvorSocket2 *s, TimeUS now, BitStream &updateBitStream) {
    if (deadConnection) return; // the connection is being dropped: nothing more is taken in
    uint32_t skipped = 0;
    if (!congestionManager.OnGotPacket(header.datagramNumber, header.continuousSend, now, length, &skipped)) {
        OnReliabilityLayerNotification(messageHandlerList, "congestionManager.OnGotPacket failed", length * 8,
                                       systemAddress, true);
        return;
    }
    if (header.isPair) congestionManager.OnGotPacketPair(header.datagramNumber, length, now);
    for (uint32_t k = skipped; k > 0; --k) NAKs.Add(header.datagramNumber - k);
    remoteSystemNeedsBAndAS = header.needsBAndAS;
    acknowlegements.Add(header.datagramNumber);
    ++receivePacketCount;
    // A datagram number seen before is acknowledged again (the first ACK may
    // have been lost). Its reliable and sequenced messages still go through
    // their own duplicate checks; only plain unreliable messages, which have
    // nothing else to tell a copy by, are dropped. (A datagram forged with a
    // number the sender uses later thus costs at most unreliable messages.)
    const bool mayBeRepeated = receivedDatagrams.Check(header.datagramNumber) != DatagramDuplicateFilter::FIRST_ARRIVAL;

    for (bool first = true; !deadConnection; first = false) {
        InternalPacket *packet = CreateInternalPacketFromBitStream(&in, now);
        if (packet == nullptr) {
            if (first)
                OnReliabilityLayerNotification(messageHandlerList, "CreateInternalPacketFromBitStream failed",
                                               length * 8, systemAddress, true);
            break;
        }
        ProcessReceivedMessage(packet, length * 8, mayBeRepeated, systemAddress, messageHandlerList, s, now,
                               updateBitStream);
    }
}

InternalPacket *ReliabilityLayer::CreateInternalPacketFromBitStream(BitStream *bitStream, TimeUS time) {
    InternalPacket *packet = AllocateFromInternalPacketPool();
    if (packet == nullptr) return nullptr;
    packet->creationTime = time;
    if (ReadMessageHeader(bitStream, packet) != MESSAGE_HEADER_OK) {
        ReleaseToInternalPacketPool(packet);
        return nullptr;
    }
    // Allocate only what the datagram can still fill.
    const unsigned int bytes = packet->PayloadBytes();
    bitStream->AlignReadToByteBoundary();
    if (static_cast<uint64_t>(bytes) * 8 > bitStream->GetNumberOfUnreadBits() ||
        !AllocInternalPacketData(packet, bytes, false)) {
        ReleaseInternalPacket(packet);
        return nullptr;
    }
    if (!bitStream->ReadAlignedBytes(packet->data, bytes)) {
        ReleaseInternalPacket(packet);
        return nullptr;
    }
    return packet;
}

void ReliabilityLayer::ProcessReceivedMessage(InternalPacket *packet, unsigned int datagramBits, bool mayBeRepeated,
                                              SystemAddress &systemAddress,
                                              DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                              KelvorSocket2 *s, TimeUS now, BitStream &updateBitStream) {
    OnInternalPacket(messageHandlerList, packet, receivePacketCount, systemAddress, now / 1000, false);
    // Modes 5 to 7 never travel; a record read with them is taken as unreliable.
    if (packet->reliability > DELIVER_RELIABLE_SEQUENCED) packet->reliability = DELIVER_UNRELIABLE;
    if (mayBeRepeated && packet->reliability == DELIVER_UNRELIABLE) {
        DropReceived(packet, now);
        return;
    }

    if (resetReceivedPackets) {
        hasReceivedPacketQueue.ClearAndForceAllocation(DEFAULT_HAS_RECEIVED_PACKET_QUEUE_SIZE, _FILE_AND_LINE_);
        receivedPacketsBaseIndex = 0;
        resetReceivedPackets = false;
    }
    if (IsReliable(packet->reliability) &&
        !AcceptReliableMessageNumber(packet, datagramBits, systemAddress, messageHandlerList, now)) {
        DropReceived(packet, now);
        return;
    }
    if (hasReceivedPacketQueue.AllocationSize() > DEFAULT_HAS_RECEIVED_PACKET_QUEUE_SIZE &&
        hasReceivedPacketQueue.AllocationSize() > hasReceivedPacketQueue.Size() * 3)
        hasReceivedPacketQueue.Compress(_FILE_AND_LINE_);

    if (packet->splitCount > 0) {
        if (!IsSequenced(packet->reliability) && !IsOrdered(packet->reliability))
            packet->orderingChannel = UNORDERED_SPLIT_CHANNEL;
        packet = AddSplitPart(packet, datagramBits, systemAddress, messageHandlerList, now);
        if (packet == nullptr) return;
        // The whole message is here: tell the sender at once.
        SendACKs(s, systemAddress, now, updateBitStream);
    }
    if (IsSequenced(packet->reliability) || IsOrdered(packet->reliability))
        OrderAndDeliver(packet, datagramBits, systemAddress, messageHandlerList, now);
    else
        Deliver(packet, now);
}

// Duplicate detection over a window of flags, one per reliable number from
// the receive base upwards (true: not arrived yet).
bool ReliabilityLayer::AcceptReliableMessageNumber(InternalPacket *packet, unsigned int datagramBits,
                                                   SystemAddress &systemAddress,
                                                   DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                                   TimeUS) {
    const uint32_t holeCount = static_cast<uint32_t>(packet->messageNumber - receivedPacketsBaseIndex);
    if (holeCount == 0) {
        if (!hasReceivedPacketQueue.IsEmpty()) hasReceivedPacketQueue.Pop();
        ++receivedPacketsBaseIndex;
    } else if (holeCount > HALF_NUMBER_RANGE) {
        OnReliabilityLayerNotification(messageHandlerList, "holeCount > typeRange/(DatagramSequenceNumberType) 2",
                                       datagramBits, systemAddress, false);
        return false;
    } else if (holeCount < hasReceivedPacketQueue.Size()) {
        if (!hasReceivedPacketQueue[holeCount]) return false; // a duplicate
        hasReceivedPacketQueue[holeCount] = false;
    } else {
        if (holeCount > MAXIMUM_RECEIVE_HOLE_COUNT) {
            OnReliabilityLayerNotification(messageHandlerList, "holeCount > 1000000", datagramBits, systemAddress,
                                           true);
            return false;
        }
        while (hasReceivedPacketQueue.Size() < holeCount)
            if (!hasReceivedPacketQueue.Push(true, _FILE_AND_LINE_)) return false;
        if (!hasReceivedPacketQueue.Push(false, _FILE_AND_LINE_)) return false;
    }
    while (!hasReceivedPacketQueue.IsEmpty() && !hasReceivedPacketQueue.Peek()) {
        hasReceivedPacketQueue.Pop();
        ++receivedPacketsBaseIndex;
    }
    return true;
}

// ---------------------------------------------------------------- split messages

InternalPacket *ReliabilityLayer::AddSplitPart(InternalPacket *packet, unsigned int datagramBits,
                                               SystemAddress &systemAddress,
                                               DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                               TimeUS now) {
    if (packet->splitCount > MAXIMUM_SPLIT_PART_COUNT) {
        ReleaseInternalPacket(packet);
        ViolateProtocol("split message announces too many parts", datagramBits, systemAddress, messageHandlerList);
        return nullptr;
    }
    bool exists = false;
    const unsigned int at = splitPacketChannelList.GetIndexFromKey(packet->splitId, &exists);
    SplitPacketChannel *channel = exists ? splitPacketChannelList[at] : nullptr;
    if (channel == nullptr) {
        if (splitPacketChannelList.Size() >= maximumSplitMessagesInProgress) {
            ReleaseInternalPacket(packet);
            ViolateProtocol("too many split messages in progress", datagramBits, systemAddress, messageHandlerList);
            return nullptr;
        }
        channel = KelNew<SplitPacketChannel>(_FILE_AND_LINE_);
        if (channel == nullptr ||
            !splitPacketChannelList.InsertAtIndex(channel, at, _FILE_AND_LINE_)) {
            KelDelete(channel, _FILE_AND_LINE_);
            ReleaseInternalPacket(packet);
            ViolateProtocol("out of memory for a split message", datagramBits, systemAddress, messageHandlerList);
            return nullptr;
        }
        channel->splitId = packet->splitId;
        channel->splitCount = packet->splitCount;
        channel->reliability = packet->reliability;
        channel->orderingChannel = packet->orderingChannel;
        channel->orderingIndex = packet->orderingIndex;
        channel->sequencingIndex = packet->sequencingIndex;
    }

    // Every part describes the same message.
    const bool agrees = packet->splitCount == channel->splitCount && packet->reliability == channel->reliability &&
                        packet->orderingChannel == channel->orderingChannel &&
                        (!(IsOrdered(packet->reliability) || IsSequenced(packet->reliability)) ||
                         packet->orderingIndex == channel->orderingIndex) &&
                        (!IsSequenced(packet->reliability) || packet->sequencingIndex == channel->sequencingIndex);
    const bool wholeBytes = (packet->payloadBits & 7) == 0 || packet->splitIndex + 1 == packet->splitCount;
    if (!agrees || !wholeBytes) {
        ReleaseInternalPacket(packet);
        ViolateProtocol(agrees ? "split part with a partial byte before the last part" : "split message parts disagree",
                        datagramBits, systemAddress, messageHandlerList);
        return nullptr;
    }

    const uint32_t index = packet->splitIndex;
    if (index < channel->parts.Size() && channel->parts[index] != nullptr) {
        DropReceived(packet, now); // a part that arrived twice
        return nullptr;
    }
    // The part array grows with the parts that actually arrived (doubling, as
    // the list itself grows), and its room is charged like the parts, before
    // anything is allocated.
    unsigned int slots = channel->parts.AllocationSize() == 0 ? 16 : channel->parts.AllocationSize();
    while (slots < index + 1) slots *= 2; // index < 2^20, so this cannot overflow
    const uint64_t cost =
        HeldRecordCost(packet) + static_cast<uint64_t>(slots - channel->chargedPartSlots) * sizeof(InternalPacket *);
    if (splitBytesBuffered + cost > maximumSplitBytesBuffered ||
        channel->bitsHeld + packet->payloadBits > 0xFFFFFFFFull) {
        ReleaseInternalPacket(packet);
        ViolateProtocol("split messages exceed the buffer limit", datagramBits, systemAddress, messageHandlerList);
        return nullptr;
    }
    if (sharedSplitBudget != nullptr && !sharedSplitBudget->Take(cost)) {
        ReleaseInternalPacket(packet);
        ViolateProtocol("split messages exceed the peer's buffer limit", datagramBits, systemAddress,
                        messageHandlerList);
        return nullptr;
    }
    if (!channel->parts.Preallocate(index + 1, _FILE_AND_LINE_)) {
        if (sharedSplitBudget != nullptr) sharedSplitBudget->Give(cost);
        ReleaseInternalPacket(packet);
        ViolateProtocol("out of memory for a split message", datagramBits, systemAddress, messageHandlerList);
        return nullptr;
    }
    channel->parts.Replace(packet, nullptr, index, _FILE_AND_LINE_); // within the room just made
    channel->chargedPartSlots = slots;
    channel->bytesCharged += cost;
    splitBytesBuffered += cost;
    ++channel->held;
    channel->bitsHeld += packet->payloadBits;
    if (index == 0) channel->part0 = packet;

    if (splitMessageProgressInterval != 0 && channel->part0 != nullptr && channel->held != channel->splitCount &&
        channel->held % static_cast<unsigned int>(splitMessageProgressInterval) == 0)
        PushSplitProgress(channel, packet->splitCount, now);

    if (channel->held != channel->splitCount) return nullptr;
    InternalPacket *whole = BuildPacketFromSplitPacketList(channel, now);
    DeleteSplitChannel(channel);
    if (whole == nullptr)
        ViolateProtocol("out of memory for a split message", datagramBits, systemAddress, messageHandlerList);
    return whole;
}

void ReliabilityLayer::PushSplitProgress(const SplitPacketChannel *channel, uint32_t splitCount, TimeUS now) {
    const InternalPacket *part0 = channel->part0;
    const uint32_t part0Bytes = part0->PayloadBytes();
    InternalPacket *progress = MakeLocalMessage(SPLIT_PROGRESS_HEADER_BYTES + part0Bytes, now);
    if (progress == nullptr) return;
    WriteSplitProgressMessage(progress->data, channel->held, splitCount, part0->data, part0Bytes);
    if (!outputQueue.Push(progress, _FILE_AND_LINE_)) ReleaseInternalPacket(progress);
}

// The parts in index order, joined into one new block; every part but the
// last is whole bytes.
InternalPacket *ReliabilityLayer::BuildPacketFromSplitPacketList(SplitPacketChannel *channel, TimeUS now) {
    InternalPacket *whole = AllocateFromInternalPacketPool();
    if (whole == nullptr) return nullptr;
    const InternalPacket *part0 = channel->part0;
    whole->orderingIndex = part0->orderingIndex;
    whole->sequencingIndex = part0->sequencingIndex;
    whole->orderingChannel = part0->orderingChannel;
    whole->messageNumber = part0->messageNumber;
    whole->priority = part0->priority;
    whole->reliability = part0->reliability;
    whole->creationTime = now;
    whole->resendDueTime = 0;
    whole->payloadBits = static_cast<BitSize_t>(channel->bitsHeld);
    if (!AllocInternalPacketData(whole, whole->PayloadBytes(), false)) {
        ReleaseToInternalPacketPool(whole);
        return nullptr;
    }
    size_t offset = 0;
    for (unsigned int i = 0; i < channel->splitCount; ++i) {
        const InternalPacket *part = channel->parts[i];
        std::memcpy(whole->data + offset, part->data, part->PayloadBytes());
        offset += part->PayloadBytes();
    }
    return whole;
}

void ReliabilityLayer::DeleteSplitChannel(SplitPacketChannel *channel) {
    for (unsigned int i = 0; i < channel->parts.Size(); ++i) ReleaseInternalPacket(channel->parts[i]);
    splitBytesBuffered -= channel->bytesCharged;
    if (sharedSplitBudget != nullptr) sharedSplitBudget->Give(channel->bytesCharged);
    splitPacketChannelList.Remove(channel->splitId);
    KelDelete(channel, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- ordering and sequencing

bool ReliabilityLayer::IsOlderOrderedPacket(OrderingIndexType newPacketOrderingIndex,
                                            OrderingIndexType waitingForPacketOrderingIndex) {
    const uint32_t x = newPacketOrderingIndex, ref = waitingForPacketOrderingIndex;
    if (ref > HALF_NUMBER_RANGE) return ref - (HALF_NUMBER_RANGE - 1) <= x && x < ref;
    return x < ref || x >= ((ref + HALF_NUMBER_RANGE + 1) & uint24_t::MASK);
}

void ReliabilityLayer::OrderAndDeliver(InternalPacket *packet, unsigned int datagramBits,
                                       SystemAddress &systemAddress,
                                       DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, TimeUS now) {
    const int c = packet->orderingChannel;
    OrderingChannel *made = ChannelFor(static_cast<unsigned int>(c));
    if (made == nullptr) {
        DropReceived(packet, now);
        return;
    }
    OrderingChannel &channel = *made;
    if (packet->orderingIndex == channel.orderedReadIndex) {
        if (IsSequenced(packet->reliability)) {
            if (IsOlderOrderedPacket(packet->sequencingIndex, channel.highestSequencedReadIndex)) {
                DropReceived(packet, now);
                return;
            }
            channel.highestSequencedReadIndex = packet->sequencingIndex + 1;
            Deliver(packet, now);
            return;
        }
        Deliver(packet, now);
        ++channel.orderedReadIndex;
        ++channel.orderedReadOrdinal;
        channel.highestSequencedReadIndex = 0;
        DeliverHeldInOrder(c, now);
        return;
    }
    if (IsOlderOrderedPacket(packet->orderingIndex, channel.orderedReadIndex)) {
        DropReceived(packet, now);
        return;
    }
    // Later than the ordering point: it waits, within bounds. Only ordered
    // messages must all arrive, so only they count toward the limit that
    // ends the connection; a sequenced message may be lost, and beyond its
    // own limit it is dropped (a backlog of them behind one lost ordered
    // message is what a busy channel makes, not a protocol violation).
    const uint64_t cost = HeldRecordCost(packet);
    const bool ordered = IsOrdered(packet->reliability);
    if (!ordered && (channel.heap.Size() - channel.orderedHeld >= maximumOutOfOrderPerChannel ||
                     outOfOrderBytesBuffered + cost > maximumOutOfOrderBytes)) {
        DropReceived(packet, now);
        return;
    }
    if (ordered && (channel.orderedHeld >= maximumOutOfOrderPerChannel ||
                    orderedOutOfOrderBytes + cost > maximumOutOfOrderBytes)) {
        ReleaseInternalPacket(packet);
        ViolateProtocol("too many messages waiting on an ordering channel", datagramBits, systemAddress,
                        messageHandlerList);
        return;
    }
    const uint64_t ordinal =
        channel.orderedReadOrdinal + static_cast<uint32_t>(packet->orderingIndex - channel.orderedReadIndex);
    const uint64_t weight = (ordinal << ORDINAL_SHIFT) +
                            (IsSequenced(packet->reliability) ? static_cast<uint32_t>(packet->sequencingIndex)
                                                              : ORDERED_MESSAGE_WEIGHT);
    if (!channel.heap.Push(weight, packet, _FILE_AND_LINE_)) {
        ReleaseInternalPacket(packet);
        ViolateProtocol("out of memory for an out-of-order message", datagramBits, systemAddress,
                        messageHandlerList);
        return;
    }
    outOfOrderBytesBuffered += cost;
    if (ordered) {
        ++channel.orderedHeld;
        orderedOutOfOrderBytes += cost;
    }
}

// Releases what waited for the ordering point just reached: the sequenced
// messages of the current ordering index in sequencing order (never one
// older than what was already delivered, so a copy held twice goes once),
// then its ordered message, which moves the point on.
void ReliabilityLayer::DeliverHeldInOrder(int c, TimeUS now) {
    OrderingChannel &channel = *orderingChannels[c]; // made by OrderAndDeliver
    DataStructures::Heap<uint64_t, InternalPacket *, false> &heap = channel.heap;
    while (heap.Size() > 0) {
        const uint64_t ordinal = heap.PeekWeight() >> ORDINAL_SHIFT;
        if (ordinal > channel.orderedReadOrdinal) break;
        InternalPacket *packet = heap.Pop(0);
        outOfOrderBytesBuffered -= HeldRecordCost(packet);
        if (IsOrdered(packet->reliability)) {
            --channel.orderedHeld;
            orderedOutOfOrderBytes -= HeldRecordCost(packet);
        }
        if (ordinal < channel.orderedReadOrdinal) {
            DropReceived(packet, now);
            continue;
        }
        if (IsOrdered(packet->reliability)) {
            Deliver(packet, now);
            ++channel.orderedReadIndex;
            ++channel.orderedReadOrdinal;
            channel.highestSequencedReadIndex = 0;
        } else if (IsOlderOrderedPacket(packet->sequencingIndex, channel.highestSequencedReadIndex)) {
            DropReceived(packet, now);
        } else {
            channel.highestSequencedReadIndex = packet->sequencingIndex + 1;
            Deliver(packet, now);
        }
    }
}

// ---------------------------------------------------------------- delivery

void ReliabilityLayer::Deliver(InternalPacket *packet, TimeUS now) {
    // Receipts and progress are the layer's own: from the network they are forgeries.
    if (packet->payloadBits >= 8 && IsLocallyMadeMessageId(packet->data[0])) {
        DropReceived(packet, now);
        return;
    }
    CountTraffic(USER_MESSAGE_BYTES_RECEIVED_PROCESSED, now, packet->PayloadBytes());
    if (!outputQueue.Push(packet, _FILE_AND_LINE_)) ReleaseInternalPacket(packet);
}

void ReliabilityLayer::DropReceived(InternalPacket *packet, TimeUS now) {
    CountTraffic(USER_MESSAGE_BYTES_RECEIVED_IGNORED, now, packet->PayloadBytes());
    ReleaseInternalPacket(packet);
}

// The remote system broke the protocol or a limit: report it and give up on
// the connection (the peer closes it when it sees the dead flag).
void ReliabilityLayer::ViolateProtocol(const char *text, unsigned int datagramBits, SystemAddress &systemAddress,
                                       DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList) {
    OnReliabilityLayerNotification(messageHandlerList, text, datagramBits, systemAddress, true);
    deadConnection = true;
}

} // namespace Kelvor
