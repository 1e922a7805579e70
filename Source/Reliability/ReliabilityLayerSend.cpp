// ReliabilityLayer, sending half: queuing by priority, numbering, splitting,
// the resend list, and the update cycle that fills datagrams within the
// congestion window and sends ACKs and NAKs.
#include "ReliabilityLayer.h"

#include "KelMemoryOverride.h"
#include "KelvorSocket2.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLayerInternal.h"

#include <cstring>

namespace Kelvor {

namespace {

// Priority p enters the queue at B(p) and each of its messages raises its
// next weight by S(p), so busy priorities share the sending opportunities
// roughly 1 : 1/5 : 1/14 : 1/35.
uint64_t PriorityBase(int p) { return static_cast<uint64_t>(p) * (1u << p) + static_cast<uint64_t>(p); }
// The steps for priorities 0 to 3 come to 1, 5, 14 and 35. While all four queues stay busy, a
// priority 0 message is due at every weight and a priority 3 message at every 35th, so the low
// priorities are slowed but not starved.
uint64_t PriorityStep(int p) { return static_cast<uint64_t>(p + 1) * (1u << p) + static_cast<uint64_t>(p); }

// In microseconds. Update clamps the time since the previous update to this, so a long pause
// counts as 100 ms at most.
const TimeUS MAXIMUM_UPDATE_ELAPSED = 100000;
// Update and GetNextUpdateTime both use this interval and have to agree on it, or a caller that
// sleeps until the returned time would wake too early or too late for the cleanup.
const TimeUS METRIC_CLEANUP_INTERVAL = 100000;

} // namespace

// ---------------------------------------------------------------- the outgoing queue

void ReliabilityLayer::InitHeapWeights() {
    // For priorities 0 to 3 the starting weights are 0, 3, 10 and 27.
    for (int p = 0; p < PRIORITY_COUNT; ++p) outgoingPacketWeights[p] = PriorityBase(p);
}

// Returns the weight for a message about to be queued and advances the priority's stored weight.
// It must run before the message is counted in outgoingPacketCount, because a count of zero
// selects the restart below.
uint64_t ReliabilityLayer::GetNextWeight(int priority) {
    uint64_t next = outgoingPacketWeights[priority];
    // With nothing queued the message has no rival, so its stored weight serves as it is, even if
    // large, while all stored weights restart at their bases. Later pushes are lifted relative to
    // this message through min, so the order holds although the bases may be far below its weight.
    if (outgoingPacketCount == 0) {
        InitHeapWeights();
        return next;
    }
    uint64_t topWeight = 0;
    // top is used without a null check: a nonzero outgoingPacketCount means that at least one of
    // the priority queues has a front.
    const InternalPacket *top = PeekOutgoing(&topWeight);
    const int q = top->priority;
    // min is the current position of the queue, derived from its front. A priority that was idle
    // has a stale low weight and is lifted to min plus its base, so it cannot claim all the turns
    // it did not use. Example: the front has priority 1 and weight 3, so min is 3 - 2 + 1 = 2. A
    // priority 0 message with stored weight 0 gets 2, goes ahead of that front, and leaves 3 as
    // its next weight.
    const uint64_t min = topWeight - static_cast<uint64_t>(q) * (1u << q) + static_cast<uint64_t>(q);
    if (next < min) next = min + PriorityBase(priority);
    outgoingPacketWeights[priority] = next + PriorityStep(priority);
    return next;
}

// Within one priority the weights never decrease, so each priority is a FIFO
// and the next message overall is the front with the lowest weight (the more
// urgent priority on a tie): the order of a minimum heap over all of them, at
// constant cost per message.
bool ReliabilityLayer::PushOutgoing(InternalPacket *internalPacket, bool) {
    OutgoingEntry entry;
    entry.weight = GetNextWeight(internalPacket->priority);
    entry.packet = internalPacket;
    // If the push fails, the stored weight has already advanced. That leaves a gap in the weights
    // but does not change the order, and neither the count nor the statistics have been touched.
    if (!outgoingPackets[internalPacket->priority].Push(entry, _FILE_AND_LINE_)) return false;
    ++outgoingPacketCount;
    ChangeQueuedStatistics(internalPacket, 1);
    return true;
}

// Returns the priority whose front message goes next, or -1 when all queues are empty.
int ReliabilityLayer::NextOutgoingPriority() const {
    int best = -1;
    uint64_t bestWeight = 0;
    for (int p = 0; p < PRIORITY_COUNT; ++p) {
        if (outgoingPackets[p].IsEmpty()) continue;
        const uint64_t weight = outgoingPackets[p].Peek().weight;
        // The strict comparison keeps the lower priority number when two weights are equal.
        if (best < 0 || weight < bestWeight) {
            best = p;
            bestWeight = weight;
        }
    }
    return best;
}

// Leaves *weight untouched when nothing is queued and null is returned.
InternalPacket *ReliabilityLayer::PeekOutgoing(uint64_t *weight) const {
    const int p = NextOutgoingPriority();
    if (p < 0) return nullptr;
    const OutgoingEntry &front = outgoingPackets[p].Peek();
    if (weight != nullptr) *weight = front.weight;
    return front.packet;
}

// The queue of this priority must not be empty. Callers pass the value they got from
// NextOutgoingPriority, with no push in between, so that the message removed is the one they
// looked at.
InternalPacket *ReliabilityLayer::PopOutgoing(int priority) {
    InternalPacket *top = outgoingPackets[priority].Pop().packet;
    --outgoingPacketCount;
    ChangeQueuedStatistics(top, -1);
    return top;
}

// ---------------------------------------------------------------- Send

bool ReliabilityLayer::Send(char *data, BitSize_t numberOfBitsToSend, PacketPriority priority,
                            PacketReliability reliability, unsigned char orderingChannel, bool makeDataCopy, int,
                            TimeUS currentTime, uint32_t receipt) {
    // The casts to unsigned let one comparison catch values below zero as well as those above the
    // last enumerator. Bad arguments are replaced by defaults, while an empty message is refused.
    if (static_cast<unsigned int>(reliability) > DELIVER_RELIABLE_ORDERED_RECEIPTED) reliability = DELIVER_RELIABLE;
    if (static_cast<unsigned int>(priority) > PRIORITY_LOW) priority = PRIORITY_HIGH;
    if (orderingChannel >= NUMBER_OF_ORDERED_STREAMS) orderingChannel = 0;
    if (numberOfBitsToSend == 0) return false;
    const unsigned int bytes = InternalPacket::BitsToBytes(numberOfBitsToSend);

    InternalPacket *packet = AllocateFromInternalPacketPool();
    if (packet == nullptr) return false;
    if (makeDataCopy) {
        if (!AllocInternalPacketData(packet, bytes, true)) {
            ReleaseToInternalPacketPool(packet);
            return false;
        }
        std::memcpy(packet->data, data, bytes);
    } else {
        // The message takes over the caller's buffer without copying it. This becomes final when
        // Send returns true; each failure path below clears data first, so that releasing the
        // record does not free a buffer the caller still owns.
        packet->data = reinterpret_cast<unsigned char *>(data);
        packet->dataOwnership = IPDO_OWN_BLOCK;
    }
    packet->creationTime = currentTime;
    packet->payloadBits = numberOfBitsToSend;
    packet->priority = priority;
    packet->receiptNumber = receipt;

    // This is decided before the reliability is stored, because a split message may have its
    // reliability raised, and the stored value as well as the choice of an ordering channel must
    // reflect that.
    const bool split = bytes > GetMaxUnsplitPayloadBytes();
    if (split) {
        // Parts are always reliable: the message arrives whole or not at all.
        if (reliability == DELIVER_UNRELIABLE) reliability = DELIVER_RELIABLE;
        else if (reliability == DELIVER_UNRELIABLE_RECEIPTED) reliability = DELIVER_RELIABLE_RECEIPTED;
        else if (reliability == DELIVER_UNRELIABLE_SEQUENCED) reliability = DELIVER_RELIABLE_SEQUENCED;
    }
    packet->reliability = reliability;
    OrderingChannel *channel = nullptr;
    if (IsSequenced(reliability) || IsOrdered(reliability)) {
        channel = ChannelFor(orderingChannel);
        if (channel == nullptr) {
            if (!makeDataCopy) packet->data = nullptr;
            ReleaseInternalPacket(packet);
            return false;
        }
        packet->orderingChannel = orderingChannel;
        // A sequenced message carries the index the next ordered message will get, plus a
        // sequencing index of its own. Example: with orderedWriteIndex at 2, two sequenced
        // messages get the pairs (2, 0) and (2, 1); the ordered message after them gets 2 and
        // restarts the sequencing at 0 for index 3.
        packet->orderingIndex = channel->orderedWriteIndex;
        if (IsSequenced(reliability)) packet->sequencingIndex = channel->sequencedWriteIndex;
    }

    // When SplitPacket succeeds it has recycled the packet record, so packet must not be used
    // after this line for a split message. The code below relies on the locals reliability,
    // channel and bytes instead.
    const bool queued = split ? SplitPacket(packet) : PushOutgoing(packet, false);
    if (!queued) {
        // Nothing was queued: the caller keeps a buffer it did not give away.
        if (!makeDataCopy) packet->data = nullptr;
        // The record was not queued and is not yet in the unreliable list, so it can be released
        // without unlinking it from anything.
        ReleaseInternalPacket(packet);
        return false;
    }
    // Messages join this list in the order of the Send calls, which lets CullUnreliable stop at
    // the first one that is still young enough. Split messages are reliable by now and stay out of
    // it.
    if (!split && IsForgottenAfterSend(reliability)) AddToUnreliableLinkedList(packet);

    // The channel's indices advance only once the message is sure to be queued.
    if (IsSequenced(reliability)) {
        ++channel->sequencedWriteIndex;
    } else if (IsOrdered(reliability)) {
        ++channel->orderedWriteIndex;
        channel->sequencedWriteIndex = 0;
    }
    // Counts the whole message once, whether or not it was split; headers are not included.
    CountTraffic(USER_MESSAGE_BYTES_PUSHED, currentTime, bytes);
    return true;
}

// Makes the parts of a message too large for one datagram and queues them as
// one run in index order; they share the message's buffer, and the message's
// record is recycled. On failure nothing is queued and the message keeps its
// buffer.
bool ReliabilityLayer::SplitPacket(InternalPacket *internalPacket) {
    const unsigned int block = GetMaxUnsplitPayloadBytes();
    // Division rounded up. With blocks of 1000 bytes, 2500 bytes give 2499 / 1000 + 1 = 3 parts,
    // and exactly 2000 bytes give 1999 / 1000 + 1 = 2, with no empty part at the end.
    const unsigned int count = (internalPacket->PayloadBytes() - 1) / block + 1;
    DataStructures::Queue<OutgoingEntry> &queue = outgoingPackets[internalPacket->priority];
    // The rollback pops the tail until the queue is back to this size. That works because all
    // parts go to this one queue and nothing else is pushed to it in the meantime.
    const unsigned int queuedBefore = queue.Size();

    // One counted record stands for the whole buffer. The count starts at zero and rises with each
    // part that was queued, so after the loop it equals the number of parts.
    InternalPacketRefCountedData *shared = refCountedDataPool.Allocate(_FILE_AND_LINE_);
    if (shared == nullptr) return false;
    shared->sharedBlock = internalPacket->data;
    shared->refCount = 0;

    for (unsigned int i = 0; i < count; ++i) {
        InternalPacket *part = AllocateFromInternalPacketPool();
        if (part != nullptr) {
            part->reliability = internalPacket->reliability;
            part->priority = internalPacket->priority;
            part->orderingChannel = internalPacket->orderingChannel;
            part->orderingIndex = internalPacket->orderingIndex;
            part->sequencingIndex = internalPacket->sequencingIndex;
            part->creationTime = internalPacket->creationTime;
            part->receiptNumber = internalPacket->receiptNumber;
            // All parts carry the same split id, ordering index and sequencing index; splitIndex
            // and splitCount tell them apart.
            part->splitId = splitPacketId;
            part->splitIndex = i;
            part->splitCount = count;
            // Full parts hold block * 8 bits and the last one takes the rest, which need not be
            // whole bytes. With 1000 byte blocks, a message of 19997 bits gives parts of 8000,
            // 8000 and 3997 bits.
            part->payloadBits =
                i + 1 < count ? block * 8 : internalPacket->payloadBits - static_cast<BitSize_t>(i) * block * 8;
            // Parts point into the shared buffer instead of copying it, so the buffer has to
            // outlive the last part that uses it.
            part->data = shared->sharedBlock + static_cast<size_t>(i) * block;
            part->dataOwnership = IPDO_SHARED;
            part->sharedData = shared;
        }
        // Each part gets a queue weight of its own, so messages of other priorities can go out
        // between the parts of a large one.
        if (part == nullptr || !PushOutgoing(part, true)) {
            // Take the parts back out without touching the buffer.
            ReleaseToInternalPacketPool(part);
            while (queue.Size() > queuedBefore) {
                InternalPacket *made = queue.PopTail().packet;
                --outgoingPacketCount;
                ChangeQueuedStatistics(made, -1);
                // The records go straight back to the pool, not through ReleaseInternalPacket,
                // since the buffer they point into still belongs to the original message.
                ReleaseToInternalPacketPool(made);
            }
            refCountedDataPool.Release(shared, _FILE_AND_LINE_);
            return false;
        }
        ++shared->refCount;
    }
    // Advances only on success; a failed split leaves the id free for the next message.
    ++splitPacketId;
    internalPacket->data = nullptr; // the buffer lives on in the parts
    ReleaseToInternalPacketPool(internalPacket);
    return true;
}

// ---------------------------------------------------------------- the resend and unreliable lists

void ReliabilityLayer::InsertPacketIntoResendList(InternalPacket *internalPacket) {
    // The list is circular, so the tail is the head's resendPrev and appending needs no separate
    // tail pointer. A single message points to itself in both directions.
    if (resendLinkedListHead == nullptr) {
        internalPacket->resendNext = internalPacket->resendPrev = internalPacket;
        resendLinkedListHead = internalPacket;
    } else {
        InternalPacket *tail = resendLinkedListHead->resendPrev;
        internalPacket->resendPrev = tail;
        internalPacket->resendNext = resendLinkedListHead;
        tail->resendNext = internalPacket;
        resendLinkedListHead->resendPrev = internalPacket;
    }
    // RemoveFromResendList subtracts the same expression. headerBits must therefore be set before
    // the message is inserted, and neither headerBits nor payloadBits may change while it is in
    // the list, or the byte count given to the congestion manager would drift.
    unacknowledgedBytes += InternalPacket::BitsToBytes(internalPacket->headerBits + internalPacket->payloadBits);
}

// The message must be in the list. Unlike RemoveFromUnreliableLinkedList, this makes no membership
// check, and a message that is not linked would be followed through its null pointers.
void ReliabilityLayer::RemoveFromResendList(InternalPacket *internalPacket) {
    if (internalPacket->resendNext == internalPacket) {
        resendLinkedListHead = nullptr;
    } else {
        internalPacket->resendPrev->resendNext = internalPacket->resendNext;
        internalPacket->resendNext->resendPrev = internalPacket->resendPrev;
        if (resendLinkedListHead == internalPacket) resendLinkedListHead = internalPacket->resendNext;
    }
    internalPacket->resendNext = internalPacket->resendPrev = nullptr;
    unacknowledgedBytes -= InternalPacket::BitsToBytes(internalPacket->headerBits + internalPacket->payloadBits);
}

// Moves a message to just after `after` (to the head when after is null), so
// that it goes out in the next resend walk.
void ReliabilityLayer::MoveInResendList(InternalPacket *internalPacket, InternalPacket *after) {
    // The three returns cover moves that leave the list as it is. They also ensure that the
    // unlinking below does not meet a list of one message, whose neighbours would be the message
    // itself.
    if (internalPacket == after) return;
    if (after == nullptr && resendLinkedListHead == internalPacket) return;
    if (after != nullptr && after->resendNext == internalPacket) return;
    // Unlink (the list holds at least two messages here).
    internalPacket->resendPrev->resendNext = internalPacket->resendNext;
    internalPacket->resendNext->resendPrev = internalPacket->resendPrev;
    // The head has to move on before prev is worked out, since that looks up the tail through the
    // head.
    if (resendLinkedListHead == internalPacket) resendLinkedListHead = internalPacket->resendNext;
    // In a circular list the place before the head is the place after the tail, so both cases
    // insert after prev and differ only in whether the head is then set. Example: moving C to the
    // head of A, B, C first leaves A, B, then links C between B and A and makes it the head,
    // giving C, A, B.
    InternalPacket *prev = after != nullptr ? after : resendLinkedListHead->resendPrev;
    InternalPacket *next = prev->resendNext;
    internalPacket->resendPrev = prev;
    internalPacket->resendNext = next;
    prev->resendNext = internalPacket;
    next->resendPrev = internalPacket;
    if (after == nullptr) resendLinkedListHead = internalPacket;
}

// Links a message that is forgotten after sending, while it also waits in its priority queue. It
// has to leave this list before its record is released, or the list would point to a recycled
// record.
void ReliabilityLayer::AddToUnreliableLinkedList(InternalPacket *internalPacket) {
    if (unreliableLinkedListHead == nullptr) {
        internalPacket->unreliableNext = internalPacket->unreliablePrev = internalPacket;
        unreliableLinkedListHead = internalPacket;
        return;
    }
    InternalPacket *tail = unreliableLinkedListHead->unreliablePrev;
    internalPacket->unreliablePrev = tail;
    internalPacket->unreliableNext = unreliableLinkedListHead;
    tail->unreliableNext = internalPacket;
    unreliableLinkedListHead->unreliablePrev = internalPacket;
}

void ReliabilityLayer::RemoveFromUnreliableLinkedList(InternalPacket *internalPacket) {
    // The pointers are reset to null on removal, so a second removal of the same message does
    // nothing.
    if (internalPacket->unreliableNext == nullptr) return; // not in the list
    if (internalPacket->unreliableNext == internalPacket) {
        unreliableLinkedListHead = nullptr;
    } else {
        internalPacket->unreliablePrev->unreliableNext = internalPacket->unreliableNext;
        internalPacket->unreliableNext->unreliablePrev = internalPacket->unreliablePrev;
        if (unreliableLinkedListHead == internalPacket) unreliableLinkedListHead = internalPacket->unreliableNext;
    }
    internalPacket->unreliableNext = internalPacket->unreliablePrev = nullptr;
}

// ---------------------------------------------------------------- the datagram history

DatagramHistoryNode *ReliabilityLayer::GetDatagramHistory(DatagramSequenceNumberType datagramNumber) {
    // datagramHistoryPopCount is the datagram number of the oldest entry, so the difference is the
    // position in the ring. With a value of 10 and three entries, number 12 is at offset 2, while
    // 13 is past the end and 9 is before the start, and both give null.
    if (datagramHistory.IsEmpty()) return nullptr;
    if (CCKelvorSlidingWindow::LessThan(datagramNumber, datagramHistoryPopCount)) return nullptr;
    const uint32_t offset = static_cast<uint32_t>(datagramNumber - datagramHistoryPopCount);
    if (offset >= datagramHistory.Size()) return nullptr;
    // The pointer refers to the ring itself, so it should not be kept across a call that appends
    // to or removes from the history.
    return &datagramHistory[offset];
}

// Appends the entry of the datagram about to be sent. Entries stand for
// consecutive datagram numbers; when one cannot be appended (no memory), the
// history starts again after this datagram, so that no later number is ever
// matched with another datagram's entry.
bool ReliabilityLayer::AddFirstToDatagramHistory(DatagramSequenceNumberType datagramNumber, TimeUS timeSent) {
    // Makes room before appending, so the history holds at most DATAGRAM_HISTORY_LENGTH + 1
    // entries. Receipts still waiting on the dropped datagram are reported as lost.
    if (datagramHistory.Size() > DATAGRAM_HISTORY_LENGTH) RemoveOldestDatagramHistory(timeSent);
    DatagramHistoryNode node;
    node.timeSent = timeSent;
    // An idle connection has a datagram or two awaiting acknowledgement: a
    // small first ring, doubled as a busy one fills it.
    if (datagramHistory.AllocationSize() == 0) datagramHistory.ClearAndForceAllocation(4, _FILE_AND_LINE_);
    if (datagramHistory.Push(node, _FILE_AND_LINE_)) return true;
    while (!datagramHistory.IsEmpty()) RemoveOldestDatagramHistory(timeSent);
    // Replaces the value left by the removals above. If number 57 could not be appended, the
    // history is empty and starts at 58, so the next datagram's entry is at offset 0 as it should
    // be.
    datagramHistoryPopCount = datagramNumber + 1;
    return false;
}

// Adds to the newest entry, so AddFirstToDatagramHistory must have succeeded for this datagram
// first. New numbers go to the front of the list, which therefore runs in reverse order of
// writing.
bool ReliabilityLayer::AddToDatagramHistory(MessageNumberType messageNumber) {
    MessageNumberNode *number = datagramHistoryMessagePool.Allocate(_FILE_AND_LINE_);
    if (number == nullptr) return false;
    DatagramHistoryNode &node = datagramHistory.PeekTail();
    number->messageNumber = messageNumber;
    number->next = node.head;
    node.head = number;
    return true;
}

void ReliabilityLayer::AddUnreliableReceiptToDatagramHistory(uint32_t serial, TimeUS giveUpTime) {
    UnreliableReceiptNode *receipt = unreliableReceiptPool.Allocate(_FILE_AND_LINE_);
    if (receipt == nullptr) {
        // Without a node to remember it, the receipt could not be answered later, so the sender is
        // told of a loss at once.
        PushSendReceipt(ID_SND_RECEIPT_LOSS, serial, giveUpTime);
        return;
    }
    DatagramHistoryNode &node = datagramHistory.PeekTail();
    receipt->serial = serial;
    receipt->next = nullptr;
    // Receipts keep the order of their messages.
    if (node.receiptsTail != nullptr)
        node.receiptsTail->next = receipt;
    else
        node.receipts = receipt;
    node.receiptsTail = receipt;
    // There is one give-up time for the whole datagram: the receipt added last sets it for all of
    // them.
    node.receiptGiveUpTime = giveUpTime;
    // FreeReceipts counts back down. While this is above zero, GetNextUpdateTime asks for an
    // immediate update, so a missed decrement would keep the caller from sleeping.
    ++pendingUnreliableReceipts;
}

// The oldest datagram can no longer be acknowledged: its receipts are lost.
void ReliabilityLayer::RemoveOldestDatagramHistory(TimeUS now) {
    // The popped copy is now the only holder of the node's two lists, so they must be freed here.
    // The pop count moves along with the removal, which keeps offsets and datagram numbers
    // matched.
    DatagramHistoryNode node = datagramHistory.Pop();
    FreeDatagramHistoryNode(node, true, now);
    ++datagramHistoryPopCount;
}

// Leaves the node with both lists empty, so freeing it again does no harm.
void ReliabilityLayer::FreeDatagramHistoryNode(DatagramHistoryNode &node, bool reportLoss, TimeUS now) {
    FreeMessageNumbers(node);
    FreeReceipts(node, reportLoss, now);
}

void ReliabilityLayer::FreeMessageNumbers(DatagramHistoryNode &node) {
    while (node.head != nullptr) {
        // The link is read before the node goes back to the pool, after which its contents can no
        // longer be relied on.
        MessageNumberNode *next = node.head->next;
        datagramHistoryMessagePool.Release(node.head, _FILE_AND_LINE_);
        node.head = next;
    }
}

// Ends the receipts of a datagram: ID_SND_RECEIPT_LOSS for each (in the order
// their messages were sent) when reportLoss, else silently.
void ReliabilityLayer::FreeReceipts(DatagramHistoryNode &node, bool reportLoss, TimeUS now) {
    while (node.receipts != nullptr) {
        UnreliableReceiptNode *next = node.receipts->next;
        if (reportLoss) PushSendReceipt(ID_SND_RECEIPT_LOSS, node.receipts->serial, now);
        unreliableReceiptPool.Release(node.receipts, _FILE_AND_LINE_);
        --pendingUnreliableReceipts;
        node.receipts = next;
    }
    // The tail is cleared along with the list. The entry may stay in the history, and a stale tail
    // would point to a released node.
    node.receiptsTail = nullptr;
}

// ---------------------------------------------------------------- Update

void ReliabilityLayer::Update(KelvorSocket2 *s, SystemAddress &systemAddress, int, TimeUS time,
                              unsigned bitsPerSecondLimit,
                              DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList, KelvorRandom *,
                              BitStream &updateBitStream) {
    const TimeUS now = time;
    // When the clock stands still or runs backwards, this update does nothing but adopt the new
    // time, so that work resumes as soon as time advances again instead of waiting to catch up
    // with the old value.
    if (now <= lastUpdateTime) {
        lastUpdateTime = now;
        return;
    }
    TimeUS elapsed = now - lastUpdateTime;
    // Limits what one update after a long pause may claim: a gap of 3 seconds is passed on as
    // 100000 microseconds, both to the cull timer and to the congestion manager.
    if (elapsed > MAXIMUM_UPDATE_ELAPSED) elapsed = MAXIMUM_UPDATE_ELAPSED;
    lastUpdateTime = now;

    CullUnreliable(now, elapsed);

    // AckTimeout works in milliseconds, hence the division. A connection with no unacknowledged
    // reliable messages is not declared dead here, however quiet it is. Once it is dead, this
    // update returns before anything is sent.
    if (resendBufferCount > 0 && AckTimeout(now / 1000)) {
        deadConnection = true;
        PublishStatistics();
        return;
    }

    // ACKs and NAKs go out before new datagrams are filled and are not held back by the send
    // bandwidth. They share updateBitStream with the datagrams; each sender resets it before
    // writing.
    if (congestionManager.ShouldSendACKs(now, elapsed)) SendACKs(s, systemAddress, now, updateBitStream);
    if (!NAKs.IsEmpty()) SendNAKs(s, systemAddress, now, updateBitStream);

    const bool needsBAndAS = congestionManager.IsInSlowStart();
    // Tells whether the previous update left messages queued. It must be read before the next line
    // overwrites the flag with the present state.
    const bool continuousSend = bandwidthExceededStatistic;
    bandwidthExceededStatistic = outgoingPacketCount > 0;
    const bool hasWork = resendLinkedListHead != nullptr || bandwidthExceededStatistic;
    congestionManager.Update(now, hasWork);

    // Bits rounded up to bytes, so 1001 bits per second gives 126. The cast to 64 bits keeps the +
    // 7 from overflowing at very high limits.
    SetStatistic(statistics.bandwidthCapBytesPerSecond, (static_cast<uint64_t>(bitsPerSecondLimit) + 7) / 8);
    SetStatistic(statistics.congestionLimitBytesPerSecond,
                 congestionManager.GetBytesPerSecondLimitByCongestionControl());

    if (now > lastBpsClear + METRIC_CLEANUP_INTERVAL) {
        if (trafficMetrics.ClearExpired(now)) statisticsChanged = true;
        lastBpsClear = now;
    }

    ExpireUnreliableReceipts(now);

    if (hasWork)
        FillAndSendDatagrams(s, systemAddress, now, elapsed, bitsPerSecondLimit, continuousSend, needsBAndAS,
                             messageHandlerList, updateBitStream);
    PublishStatistics();
}

// Each condition below is one that makes Update act: a caller that updates
// no earlier than this misses nothing.
TimeUS ReliabilityLayer::GetNextUpdateTime(TimeUS now) const {
    // These states cannot be tied to a single later moment here, so the answer is to update now.
    if (outgoingPacketCount > 0 || !NAKs.IsEmpty() || pendingUnreliableReceipts > 0 || deadConnection) return now;
    // The extra 1 matches the strict comparison in Update: with lastBpsClear at 500000, the
    // cleanup first runs at 600001.
    TimeUS due = EarlierTime(now + METRIC_CLEANUP_INTERVAL, lastBpsClear + METRIC_CLEANUP_INTERVAL + 1);
    if (acknowlegements.Size() > 0) due = EarlierTime(due, congestionManager.GetAckDueTime());
    if (resendLinkedListHead != nullptr) {
        // Looking at the head is enough, because the resend walk stops at a head that is not yet
        // due.
        due = EarlierTime(due, resendLinkedListHead->resendDueTime);
        // The arrival time and the timeout are in milliseconds and due is in microseconds. An
        // arrival at 2000 with a timeout of 10000 gives 12001 ms, or 12001000 microseconds.
        due = EarlierTime(due, (timeLastDatagramArrived + timeoutTime + 1) * 1000);
    }
    return due;
}

// Unreliable messages still queued longer than the unreliable timeout lose
// their payload; the record stays queued and is dropped when it comes to
// the front. A receipted one reports its loss at once.
void ReliabilityLayer::CullUnreliable(TimeUS now, TimeUS elapsed) {
    // A timeout of zero turns culling off.
    if (unreliableTimeout == 0) return;
    if (elapsed < timeToNextUnreliableCull) {
        timeToNextUnreliableCull -= elapsed;
        return;
    }
    while (unreliableLinkedListHead != nullptr) {
        InternalPacket *oldest = unreliableLinkedListHead;
        // The oldest message is first, so the first one still within the timeout ends the walk.
        if (!(now > oldest->creationTime + unreliableTimeout)) break;
        if (oldest->reliability == DELIVER_UNRELIABLE_RECEIPTED)
            PushSendReceipt(ID_SND_RECEIPT_LOSS, oldest->receiptNumber, now);
        // The record cannot be released here because its priority queue still points to it. With
        // its payload gone, RunNewDataPhase discards it on reaching it.
        FreeInternalPacketData(oldest);
        RemoveFromUnreliableLinkedList(oldest);
    }
    // Checking twice per timeout means a message is dropped somewhat late: with a timeout of
    // 1000000 microseconds the checks are 500000 apart, so it goes at an age of roughly 1 to 1.5
    // seconds, if updates are frequent.
    timeToNextUnreliableCull = unreliableTimeout / 2;
}

void ReliabilityLayer::ExpireUnreliableReceipts(TimeUS now) {
    if (pendingUnreliableReceipts == 0) return;
    // Visits the whole history, since give-up times depend on the timeout in force when each
    // datagram was sent and need not rise from entry to entry. Only the receipts are ended; the
    // entry and its message numbers stay, so the numbering of the history is not disturbed.
    for (unsigned int i = 0; i < datagramHistory.Size(); ++i) {
        DatagramHistoryNode &node = datagramHistory[i];
        if (node.receipts != nullptr && TimeHasCome(now, node.receiptGiveUpTime)) FreeReceipts(node, true, now);
    }
}

void ReliabilityLayer::FillAndSendDatagrams(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now,
                                            TimeUS elapsed, unsigned bitsPerSecondLimit, bool continuousSend,
                                            bool needsBAndAS,
                                            DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList,
                                            BitStream &updateBitStream) {
    ClearPacketsAndDatagrams();
    // Both budgets are in bytes and are taken before this update adds anything to
    // unacknowledgedBytes, so they rest on the same state.
    const uint64_t transmissionBandwidth =
        congestionManager.GetTransmissionBandwidth(now, elapsed, unacknowledgedBytes, continuousSend);
    const uint64_t retransmissionBandwidth =
        congestionManager.GetRetransmissionBandwidth(now, elapsed, unacknowledgedBytes, continuousSend);

    if (transmissionBandwidth > 0 || retransmissionBandwidth > 0) {
        SetStatistic(statistics.congestionLimited, false);
        RunResendPhase(retransmissionBandwidth, systemAddress, now, messageHandlerList);
        // allDatagramSizesSoFar holds the bits just resent. New data is considered if the resends
        // stayed below the transmission budget; RunNewDataPhase then starts its own count from
        // zero.
        if ((static_cast<uint64_t>(allDatagramSizesSoFar) + 7) / 8 < transmissionBandwidth)
            RunNewDataPhase(transmissionBandwidth, bitsPerSecondLimit, systemAddress, now, messageHandlerList);
    } else {
        SetStatistic(statistics.congestionLimited, true);
    }

    SendDatagrams(s, systemAddress, now, continuousSend, needsBAndAS, updateBitStream);

    // Records may be released only after SendDatagrams, which still reads their payloads. Messages
    // marked false are reliable and stay in the resend list. The walk covers all messages added,
    // including those of a datagram that could not be recorded.
    for (unsigned int i = 0; i < packetsToSendThisUpdate.Size(); ++i) {
        if (!packetsToDeallocThisUpdate[i]) continue;
        InternalPacket *sent = packetsToSendThisUpdate[i];
        RemoveFromUnreliableLinkedList(sent);
        ReleaseInternalPacket(sent);
    }
    ClearPacketsAndDatagrams();
    // What is still queued now becomes continuousSend in the next update.
    bandwidthExceededStatistic = outgoingPacketCount > 0;
}

bool ReliabilityLayer::AddToDatagram(InternalPacket *internalPacket, bool freeAfterSend) {
    // After a datagram that could not be recorded nothing more joins this
    // update: its messages would fall into the next datagram's range.
    if (datagramListsFailed) return false;
    // Both lists or neither: every later walk reads them side by side.
    if (!packetsToSendThisUpdate.Insert(internalPacket, _FILE_AND_LINE_)) return false;
    if (!packetsToDeallocThisUpdate.Insert(freeAfterSend, _FILE_AND_LINE_)) {
        packetsToSendThisUpdate.RemoveFromEnd();
        return false;
    }
    // Header and payload are each rounded up to whole bytes, so a message with 20 header bits and
    // 12 payload bits counts as 3 + 2 = 5 bytes, or 40 bits.
    const BitSize_t bits =
        8 * (internalPacket->PayloadBytes() + InternalPacket::BitsToBytes(internalPacket->headerBits));
    datagramSizeSoFar += bits;
    allDatagramSizesSoFar += bits;
    return true;
}

void ReliabilityLayer::CloseDatagram() {
    // A size of zero means that no message was added since the last close, so no empty datagram is
    // recorded.
    if (datagramSizeSoFar == 0) return;
    const unsigned int bytes = InternalPacket::BitsToBytes(datagramSizeSoFar);
    // Reset before the inserts that may fail, so that the next datagram starts from zero on every
    // path.
    datagramSizeSoFar = 0;
    // All three lists or none: SendDatagrams reads them side by side. A
    // datagram that cannot be recorded is not sent; its messages are freed
    // or resent as after a loss, and the update adds no more.
    if (!packetsToSendThisUpdateDatagramBoundaries.Insert(packetsToSendThisUpdate.Size(), _FILE_AND_LINE_)) {
        datagramListsFailed = true;
        return;
    }
    if (!datagramsToSendThisUpdateIsPair.Insert(false, _FILE_AND_LINE_)) {
        packetsToSendThisUpdateDatagramBoundaries.RemoveFromEnd();
        datagramListsFailed = true;
        return;
    }
    if (!datagramSizesInBytes.Insert(bytes, _FILE_AND_LINE_)) {
        packetsToSendThisUpdateDatagramBoundaries.RemoveFromEnd();
        datagramsToSendThisUpdateIsPair.RemoveFromEnd();
        datagramListsFailed = true;
    }
}

// Ensures that the ring has a free place for the next reliable number, growing it if needed. When
// it returns false, no new message may be taken from the queue. At full size that means an old
// message still holds the place, and new data waits until it is released.
bool ReliabilityLayer::MakeResendSlotForNextNumber() {
    for (;;) {
        // Example: in a ring of 32, number 37 falls on the place of number 5. If 5 is still
        // unacknowledged the ring doubles to 64, where the two are at 5 and 37.
        if (resendBufferSize > 0 && ResendEntry(sendReliableMessageNumberIndex) == nullptr) return true;
        if (resendBufferSize >= RESEND_BUFFER_ARRAY_LENGTH || !GrowResendBuffer()) return false;
    }
}

// Numbers in flight differ modulo the old size, so they differ modulo the
// doubled size too: every entry finds a place of its own.
bool ReliabilityLayer::GrowResendBuffer() {
    const unsigned int size = resendBufferSize == 0 ? INITIAL_RESEND_BUFFER_LENGTH : resendBufferSize * 2;
    InternalPacket **ring = KelNewArray<InternalPacket *>(size, _FILE_AND_LINE_);
    // The old ring is still in place and complete, so a failure here costs nothing but the growth.
    if (ring == nullptr) return false;
    for (unsigned int i = 0; i < size; ++i) ring[i] = nullptr;
    for (unsigned int i = 0; i < resendBufferSize; ++i) {
        InternalPacket *packet = resendBuffer[i];
        // Using size - 1 as a mask equals taking the remainder only for powers of two, so
        // INITIAL_RESEND_BUFFER_LENGTH has to be one; doubling keeps it that way.
        if (packet != nullptr) ring[static_cast<uint32_t>(packet->messageNumber) & (size - 1)] = packet;
    }
    KelDeleteArray(resendBuffer, _FILE_AND_LINE_);
    resendBuffer = ring;
    resendBufferSize = size;
    return true;
}

void ReliabilityLayer::RunResendPhase(uint64_t retransmissionBandwidth, SystemAddress &systemAddress, TimeUS now,
                                      DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList) {
    const BitSize_t maxBits = GetMaxDatagramSizeExcludingMessageHeaderBits();
    allDatagramSizesSoFar = 0;
    // The budget is tested between datagrams, not between messages, so the last datagram may go
    // beyond it.
    while ((static_cast<uint64_t>(allDatagramSizesSoFar) + 7) / 8 < retransmissionBandwidth) {
        bool resentAny = false;
        while (resendLinkedListHead != nullptr) {
            InternalPacket *packet = resendLinkedListHead;
            if (!TimeHasCome(now, packet->resendDueTime)) break;
            // A message that no longer fits ends this datagram; the outer loop closes it and
            // offers the message again to an empty one.
            if (datagramSizeSoFar + packet->headerBits + packet->payloadBits > maxBits) break;
            // Without memory for this update's lists it stays at the head of
            // the resend list, due at the next update.
            if (!AddToDatagram(packet, false)) break;
            // Unlink from the head and append at the tail: the outstanding
            // byte count stays as it was.
            resendLinkedListHead = packet->resendNext;
            CountTraffic(USER_MESSAGE_BYTES_RESENT, now, packet->PayloadBytes());
            ++packet->sendCount;
            // Needs the due time that has just passed and the reportedMissing flag as it was, so
            // it has to come before both are overwritten.
            congestionManager.OnResend(now, packet->resendDueTime, packet->reportedMissing);
            packet->reportedMissing = false;
            packet->resendInterval = congestionManager.GetRTOForRetransmission(packet->sendCount);
            // The message is still in the circular list, so the walk can come round to it again.
            // The later due time is what stops it from being added twice in one update.
            packet->resendDueTime = now + packet->resendInterval;
            // The datagram has no number yet. SendDatagrams hands numbers out in order, so this
            // one's is the next number plus the datagrams already closed: with 40 next and two
            // closed, it is 42.
            OnInternalPacket(messageHandlerList, packet,
                             static_cast<uint32_t>(congestionManager.GetNextDatagramSequenceNumber()) +
                                 packetsToSendThisUpdateDatagramBoundaries.Size(),
                             systemAddress, now / 1000, true);
            resentAny = true;
        }
        CloseDatagram();
        // Nothing was due or nothing could be added, and another round would find the same, so the
        // loop ends even with budget left.
        if (!resentAny) break;
    }
}

void ReliabilityLayer::RunNewDataPhase(uint64_t transmissionBandwidth, unsigned bitsPerSecondLimit,
                                       SystemAddress &systemAddress, TimeUS now,
                                       DataStructures::List<ReliabilityLayerObserver *> &messageHandlerList) {
    const BitSize_t maxBits = GetMaxDatagramSizeExcludingMessageHeaderBits();
    const uint64_t capBytesPerSecond = (static_cast<uint64_t>(bitsPerSecondLimit) + 7) / 8;
    // The timeout depends on the round trip only, which nothing here changes.
    const TimeUS resendInterval = congestionManager.GetRTOForRetransmission(1);
    allDatagramSizesSoFar = 0;
    // The place for the next number is secured before any message is taken, whatever its
    // reliability. The bandwidth is checked once per datagram, so the last one may exceed it.
    while (MakeResendSlotForNextNumber() &&
           (static_cast<uint64_t>(allDatagramSizesSoFar) + 7) / 8 < transmissionBandwidth) {
        // A limit of zero means no cap. Otherwise sending pauses once the payload bytes of the
        // last second exceed the cap; being exactly at it still allows another datagram.
        const bool capLimited =
            bitsPerSecondLimit != 0 && capBytesPerSecond < trafficMetrics.GetLastSecond(USER_MESSAGE_BYTES_SENT);
        SetStatistic(statistics.bandwidthCapLimited, capLimited);

        while (outgoingPacketCount > 0 && !capLimited) {
            const int priority = NextOutgoingPriority();
            // The message is examined while still queued, so one that does not fit stays at the
            // front and opens the next datagram.
            InternalPacket *packet = outgoingPackets[priority].Peek().packet;
            if (packet->data == nullptr) {
                // Culled while it waited.
                PopOutgoing(priority);
                // Culling has already unlinked it from the unreliable list, so the record can be
                // released directly.
                ReleaseInternalPacket(packet);
                continue;
            }
            // Stored in the message because the size count and the resend list both use it, and
            // the latter needs the same value again on removal.
            packet->headerBits = GetMessageHeaderLengthBits(packet);
            if (datagramSizeSoFar + packet->headerBits + packet->payloadBits > maxBits) break;
            PopOutgoing(priority);

            if (IsReliable(packet->reliability)) {
                packet->numberAssigned = true;
                // Numbers are given at the first sending, not in Send, so they follow the order in
                // which priorities let messages out. The place in the ring is known to be free
                // from the last MakeResendSlotForNextNumber.
                packet->messageNumber = sendReliableMessageNumberIndex;
                packet->resendInterval = resendInterval;
                packet->resendDueTime = now + packet->resendInterval;
                SetResendEntry(packet->messageNumber, packet);
                ++resendBufferCount;
                ++ChangeStatistics().unackedMessages;
                statistics.unackedBytes += packet->PayloadBytes();
                // The message enters the resend list before AddToDatagram is tried, so if that
                // fails it is still tracked and goes out when its timeout is reached.
                InsertPacketIntoResendList(packet);
                ++sendReliableMessageNumberIndex;
            }
            CountTraffic(USER_MESSAGE_BYTES_SENT, now, packet->PayloadBytes());
            if (!AddToDatagram(packet, IsForgottenAfterSend(packet->reliability))) {
                // Without memory for this update's lists: a reliable message
                // waits in the resend list for its timeout, one that is not
                // is lost as a datagram would be.
                if (IsForgottenAfterSend(packet->reliability)) {
                    RemoveFromUnreliableLinkedList(packet);
                    ReleaseInternalPacket(packet);
                }
                break;
            }
            ++packet->sendCount;
            OnInternalPacket(messageHandlerList, packet,
                             static_cast<uint32_t>(congestionManager.GetNextDatagramSequenceNumber()) +
                                 packetsToSendThisUpdateDatagramBoundaries.Size(),
                             systemAddress, now / 1000, true);
            // The number just used may have taken the last free place, so the next one is checked
            // before another message is popped. The datagram filled so far is still closed and
            // sent.
            if (!MakeResendSlotForNextNumber()) break;
        }
        // Nothing was added because the queue is empty, the cap holds or the lists failed. Without
        // this exit the outer loop would spin, as the byte count would not grow.
        if (datagramSizeSoFar == 0) break;
        CloseDatagram();
    }
}

void ReliabilityLayer::SendDatagrams(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now, bool continuousSend,
                                     bool needsBAndAS, BitStream &updateBitStream) {
    unsigned int first = 0;
    for (unsigned int d = 0; d < packetsToSendThisUpdateDatagramBoundaries.Size(); ++d) {
        // Each boundary is the index just past a datagram's last message. Five messages split
        // three and two give boundaries 3 and 5, so the ranges are 0 to 2 and 3 to 4.
        const unsigned int end = packetsToSendThisUpdateDatagramBoundaries[d];
        DatagramHeaderFormat header;
        // Numbers are taken here, after filling, so datagrams that could not be recorded leave no
        // gap in the sequence.
        header.datagramNumber = congestionManager.GetAndIncrementNextDatagramSequenceNumber();
        header.isPair = datagramsToSendThisUpdateIsPair[d];
        // The first datagram reports whether the previous update left messages waiting; those
        // after it follow directly on another one and count as continuous.
        header.continuousSend = d == 0 ? continuousSend : true;
        header.needsBAndAS = needsBAndAS;
        updateBitStream.Reset();
        header.Serialize(&updateBitStream);
        // The entry must exist before the messages are written, because the calls below attach
        // their numbers and receipts to the newest entry.
        const bool remembered = AddFirstToDatagramHistory(header.datagramNumber, now);
        for (unsigned int i = first; i < end; ++i) {
            InternalPacket *packet = packetsToSendThisUpdate[i];
            WriteToBitStreamFromInternalPacket(&updateBitStream, packet, now);
            if (!remembered) {
                // Nothing can confirm this datagram: reliable messages go
                // again on their timeout, a receipt reports the loss now.
                if (packet->reliability == DELIVER_UNRELIABLE_RECEIPTED)
                    PushSendReceipt(ID_SND_RECEIPT_LOSS, packet->receiptNumber, now);
            } else if (IsReliable(packet->reliability)) {
                // The result can be ignored: a number that was not recorded leaves its message in
                // the resend list, where the timeout sends it again.
                AddToDatagramHistory(packet->messageNumber);
            } else if (packet->reliability == DELIVER_UNRELIABLE_RECEIPTED) {
                // The receipt waits as long as a reliable message would after one more sending. If
                // it is still unanswered then, ExpireUnreliableReceipts reports it as lost.
                AddUnreliableReceiptToDatagramHistory(
                    packet->receiptNumber, now + congestionManager.GetRTOForRetransmission(packet->sendCount + 1));
            }
        }
        SendBitStream(s, systemAddress, &updateBitStream, now);
        bandwidthExceededStatistic = outgoingPacketCount > 0;
        first = end;
    }
}

BitSize_t ReliabilityLayer::WriteToBitStreamFromInternalPacket(BitStream *bitStream,
                                                               const InternalPacket *internalPacket, TimeUS) {
    return WriteMessage(bitStream, internalPacket);
}

void ReliabilityLayer::SendBitStream(KelvorSocket2 *s, SystemAddress &systemAddress, BitStream *bitStream,
                                     TimeUS now) {
    const unsigned int length = bitStream->GetNumberOfBytesUsed();
    // Traffic is counted before the socket is checked, so the statistics also advance when there
    // is no socket and nothing is sent.
    CountTraffic(ACTUAL_BYTES_SENT, now, length);
    if (s == nullptr) return;
    KVS2_SendParameters parameters;
    parameters.data = reinterpret_cast<char *>(bitStream->GetData());
    parameters.length = static_cast<int>(length);
    parameters.systemAddress = systemAddress;
    s->Send(&parameters, _FILE_AND_LINE_);
}

void ReliabilityLayer::SendACKs(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now,
                                BitStream &updateBitStream) {
    const BitSize_t maxBits = GetMaxDatagramSizeExcludingMessageHeaderBits();
    while (acknowlegements.Size() > 0) {
        DatagramHeaderFormat header;
        header.isAck = true;
        // The values are worked out only when the other side has asked for them; hasBAndAS is
        // filled in by the congestion manager and tells whether they apply.
        if (remoteSystemNeedsBAndAS) {
            double B = 0, AS = 0;
            congestionManager.OnSendAckGetBAndAS(now, &header.hasBAndAS, &B, &AS);
            header.AS = static_cast<float>(AS);
        }
        updateBitStream.Reset();
        header.Serialize(&updateBitStream);
        // Serialize is limited to maxBits, so a long list goes out over several datagrams. A size
        // that did not shrink shows that no progress was made.
        const unsigned int before = acknowlegements.Size();
        acknowlegements.Serialize(&updateBitStream, maxBits);
        SendBitStream(s, systemAddress, &updateBitStream, now);
        congestionManager.OnSendAck(now, updateBitStream.GetNumberOfBytesUsed());
        if (acknowlegements.Size() >= before) break; // nothing fitted: never spin
    }
}

void ReliabilityLayer::SendNAKs(KelvorSocket2 *s, SystemAddress &systemAddress, TimeUS now,
                                BitStream &updateBitStream) {
    const BitSize_t maxBits = GetMaxDatagramSizeExcludingMessageHeaderBits();
    // NAKs are sent in every update that finds some; unlike ACKs, they are not delayed by the
    // congestion manager.
    while (!NAKs.IsEmpty()) {
        DatagramHeaderFormat header;
        header.isNak = true;
        updateBitStream.Reset();
        header.Serialize(&updateBitStream);
        const unsigned int before = NAKs.Size();
        NAKs.Serialize(&updateBitStream, maxBits);
        SendBitStream(s, systemAddress, &updateBitStream, now);
        congestionManager.OnSendNACK(now, updateBitStream.GetNumberOfBytesUsed());
        if (NAKs.Size() >= before) break; // nothing fitted: never spin
    }
}

} // namespace Kelvor
