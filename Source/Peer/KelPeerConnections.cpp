// Connected systems: sending to one, all or oneself, closing, connected pings
// and clock estimates, the per-slot work of the update cycle, and the
// application's queries about its connections.
#include "KelPeer.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

namespace {

// A slot still in a handshake this long after it was assigned is dropped.
const Time HANDSHAKE_TIME_LIMIT_MS = 10000;
// Added to the time of a ping to get the slot's nextPingTime. The test against it is strictly
// greater, so after a ping at 1000 ms the next one can go out from 6001 ms on.
const Time OCCASIONAL_PING_INTERVAL_MS = 5000;

// Tells whether the sender of a message with this reliability expects an answer about its fate.
// SendBits uses it to acknowledge a loopback message at once, and SendToLayers to report a message
// that no connection took.
bool HasReceipt(PacketReliability reliability) {
    return reliability == DELIVER_UNRELIABLE_RECEIPTED || reliability == DELIVER_RELIABLE_RECEIPTED ||
           reliability == DELIVER_RELIABLE_ORDERED_RECEIPTED;
}

// The modes in which a slot still flushes data or acknowledgements but takes no new messages:
// HasOpenConnection reports such a slot as not connected and a send that names it in SendImmediate
// is refused.
bool IsClosing(ConnectMode mode) {
    return mode == MODE_CLOSE_WHEN_SENT || mode == MODE_CLOSE_SILENTLY_WHEN_SENT || mode == MODE_CLOSE_WHEN_ACKED;
}

// The modes subject to HANDSHAKE_TIME_LIMIT_MS in UpdateOneRemoteSystem. A slot that enters some
// further mode before it is connected would escape that limit unless the mode is added here.
bool IsHandshaking(ConnectMode mode) {
    return mode == MODE_REQUEST_SENT || mode == MODE_REQUEST_ACCEPTED || mode == MODE_UNVERIFIED;
}

// Identifiers of notifications the peer makes for its own application. The
// network may never deliver them, not even behind a timestamp.
bool IsLocalNotificationId(unsigned char id) { return id < ID_TIMESTAMP || id == ID_DOWNLOAD_PROGRESS; }

// Reads eight bytes with the most significant first, whatever the byte order of the machine. p
// must have eight readable bytes, which callers ensure by checking the message length beforehand.
uint64_t ReadUint64(const unsigned char *p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

// The counterpart of ReadUint64: it fills from the last byte backwards, taking the low byte of the
// value each time. The value 258 (0x0102) ends up as six zero bytes, then 1, then 2.
void WriteUint64(unsigned char *p, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

} // namespace

// ---------------------------------------------------------------- send receipts

uint32_t KelPeer::GetNextSendReceipt() {
    // This only looks at the number. Another thread may take it for its own send before the caller
    // does, so the number that counts is the one a send returns.
    SimpleMutexLock hold(sendReceiptSerialMutex);
    return sendReceiptSerial;
}

uint32_t KelPeer::IncrementNextSendReceipt() {
    SimpleMutexLock hold(sendReceiptSerialMutex);
    // The current number is handed out and the counter then moves on under the same lock, so two
    // threads sending at once cannot get the same receipt from it. After 0xFFFFFFFF the counter
    // continues with 1.
    const uint32_t receipt = sendReceiptSerial;
    // 0 means "nothing sent", so the counter skips it when it wraps.
    if (++sendReceiptSerial == 0) sendReceiptSerial = 1;
    return receipt;
}

// ---------------------------------------------------------------- sending (application threads)

bool KelPeer::ValidSendTarget(const AddressOrGUID &target, bool broadcast) const {
    // A broadcast may have an undefined target: there the target names the system to leave out,
    // and an undefined one leaves out nobody.
    if (!IsActive()) return false;
    return broadcast || !target.IsUndefined();
}

// Answers for application threads, so the table is read under remoteSystemsMutex, the lock
// CloseSlot holds when it clears a slot's active flag, GUID and mode.
bool KelPeer::HasOpenConnection(const AddressOrGUID &target) const {
    SimpleMutexLock hold(remoteSystemsMutex);
    if (remoteSystemList == nullptr) return false;
    // The slot hint a packet's address or GUID carries saves the scan.
    const RemoteSystemStruct *remoteSystem = nullptr;
    if (target.guid != UNASSIGNED_KELVOR_GUID) {
        // The hint is not trusted on its own. It must lie inside the table and the slot must be
        // active and still hold the same GUID, because a slot may have been given to another
        // system since the caller obtained the identifier.
        const unsigned int hint = target.guid.systemIndex;
        if (hint < maximumNumberOfPeers && remoteSystemList[hint].isActive && remoteSystemList[hint].guid == target.guid)
            remoteSystem = &remoteSystemList[hint];
    } else {
        const unsigned int hint = target.systemAddress.systemIndex;
        if (hint < maximumNumberOfPeers && remoteSystemList[hint].isActive &&
            remoteSystemList[hint].systemAddress == target.systemAddress)
            remoteSystem = &remoteSystemList[hint];
    }
    // A missing or outdated hint is no error; it only costs the full lookup.
    if (remoteSystem == nullptr) remoteSystem = GetRemoteSystem(target, false, true);
    // A closing connection counts as none, so a send to it gets 0 right away instead of a receipt
    // that would end in a loss.
    return remoteSystem != nullptr && !IsClosing(remoteSystem->connectMode);
}

uint32_t KelPeer::Send(const char *data, const int length, PacketPriority priority, PacketReliability reliability,
                       char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                       uint32_t forceReceiptNumber) {
    // An empty message could never be delivered nor receipted.
    if (data == nullptr || length <= 0) return 0;
    return SendBits(data, static_cast<BitSize_t>(length) * 8, priority, reliability, orderingChannel,
                    systemIdentifier, broadcast, forceReceiptNumber);
}

uint32_t KelPeer::Send(const BitStream *bitStream, PacketPriority priority, PacketReliability reliability,
                       char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                       uint32_t forceReceiptNumber) {
    if (bitStream == nullptr || bitStream->GetNumberOfBitsUsed() == 0) return 0;
    return SendBits(reinterpret_cast<const char *>(bitStream->GetData()), bitStream->GetNumberOfBitsUsed(), priority,
                    reliability, orderingChannel, systemIdentifier, broadcast, forceReceiptNumber);
}

// The common path of both Send overloads. It returns the receipt number, or 0 when nothing was
// sent. The checks come before the number is taken, so a refused send does not use one up.
uint32_t KelPeer::SendBits(const char *data, BitSize_t bits, PacketPriority priority, PacketReliability reliability,
                           char orderingChannel, const AddressOrGUID &systemIdentifier, bool broadcast,
                           uint32_t forceReceiptNumber) {
    if (!ValidSendTarget(systemIdentifier, broadcast)) return 0;
    // With broadcast set, the identifier is the system to exclude, so naming ourselves there must
    // not turn the broadcast into a loopback message.
    const bool toSelf = !broadcast && IsLoopbackAddress(systemIdentifier, true);
    // Nothing can be sent to a system without a connection: 0 says so. (One
    // that closes before the send is executed is answered with a receipt's
    // loss, as ever.)
    if (!broadcast && !toSelf && !HasOpenConnection(systemIdentifier)) return 0;
    // A number forced by the caller is used as it is and leaves the counter where it was.
    const uint32_t receipt = forceReceiptNumber != 0 ? forceReceiptNumber : IncrementNextSendReceipt();

    if (toSelf) {
        // Loopback packets are measured in whole bytes, so a partial last byte is rounded up: 9
        // bits become (9 + 7) / 8 = 2 bytes.
        SendLoopback(data, static_cast<int>((bits + 7) / 8));
        if (HasReceipt(reliability)) {
            // One identifier byte followed by the four bytes of the receipt number in the
            // machine's own byte order, the same layout QueueSendReceiptLoss uses. The number
            // stays on this machine, so it needs no conversion.
            char receiptMessage[5];
            receiptMessage[0] = static_cast<char>(ID_SND_RECEIPT_ACKED);
            std::memcpy(receiptMessage + 1, &receipt, sizeof(receipt));
            SendLoopback(receiptMessage, sizeof(receiptMessage));
        }
        return receipt;
    }
    // SendDirect gets the first try. If it declines, the message is copied into a command for the
    // update thread, and the caller gets the same receipt number either way.
    if (SendDirect(data, bits, priority, reliability, orderingChannel, systemIdentifier, broadcast, false, receipt))
        return receipt;
    SendBuffered(data, bits, priority, reliability, orderingChannel, systemIdentifier, broadcast, MODE_IDLE, receipt);
    return receipt;
}

uint32_t KelPeer::SendList(const char **data, const int *lengths, const int numParameters, PacketPriority priority,
                           PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                           bool broadcast, uint32_t forceReceiptNumber) {
    if (data == nullptr || lengths == nullptr || numParameters <= 0) return 0;
    if (!ValidSendTarget(systemIdentifier, broadcast)) return 0;
    // Empty pieces make no message: nothing is sent and no receipt follows.
    uint64_t total = 0;
    // Pieces with a length of zero or less are skipped here and again when copying, and both loops
    // must skip the same ones. Lengths 3, 0 and 4 give a total of 7, with the pieces placed at
    // offsets 0 and 3.
    for (int i = 0; i < numParameters; ++i)
        if (lengths[i] > 0) total += static_cast<uint64_t>(lengths[i]);
    // The upper limit keeps the size in bits within 32 bits: 0x1FFFFFFF bytes are 0xFFFFFFF8 bits.
    // It also lets the total fit an int for SendLoopback. The sum is kept in 64 bits so that it
    // cannot wrap before this test.
    if (total == 0 || total > 0x1FFFFFFFu) return 0;
    const bool toSelf = !broadcast && IsLoopbackAddress(systemIdentifier, true);
    if (!broadcast && !toSelf && !HasOpenConnection(systemIdentifier)) return 0;
    const uint32_t receipt = forceReceiptNumber != 0 ? forceReceiptNumber : IncrementNextSendReceipt();

    char *block = static_cast<char *>(kelMalloc_Ex(static_cast<size_t>(total), _FILE_AND_LINE_));
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return 0;
    }
    size_t offset = 0;
    for (int i = 0; i < numParameters; ++i) {
        if (lengths[i] <= 0) continue;
        std::memcpy(block + offset, data[i], static_cast<size_t>(lengths[i]));
        offset += static_cast<size_t>(lengths[i]);
    }

    if (toSelf) {
        SendLoopback(block, static_cast<int>(total));
        kelFree_Ex(block, _FILE_AND_LINE_);
        return receipt;
    }
    // The block is offered for adoption. When SendDirect returns true it has taken charge of the
    // block, so it is not freed here; when it returns false the block is still ours and goes into
    // a command.
    if (SendDirect(block, static_cast<BitSize_t>(total * 8), priority, reliability, orderingChannel, systemIdentifier,
                   broadcast, true, receipt))
        return receipt;

    BufferedCommandStruct *command = AllocateCommand();
    if (command == nullptr) {
        kelFree_Ex(block, _FILE_AND_LINE_);
        return 0;
    }
    command->command = BufferedCommandStruct::BCS_SEND;
    // The command takes over the joined block without another copy, so nothing after this line may
    // free it.
    command->data = block;
    command->numberOfBitsToSend = static_cast<BitSize_t>(total * 8);
    command->priority = priority;
    command->reliability = reliability;
    command->orderingChannel = orderingChannel;
    command->systemIdentifier = systemIdentifier;
    command->broadcast = broadcast;
    command->receipt = receipt;
    QueueCommand(command);
    // The wake must follow QueueCommand, or the update thread could run and go back to sleep
    // before the command is there.
    if (priority == PRIORITY_IMMEDIATE) WakeUpdateThread();
    return receipt;
}

void KelPeer::SendLoopback(const char *data, const int length) {
    // An empty packet would be a message without an identifier.
    if (data == nullptr || length <= 0) return;
    Packet *packet = AllocPacket(static_cast<unsigned>(length), _FILE_AND_LINE_);
    if (packet == nullptr) return;
    if (length > 0) std::memcpy(packet->data, data, static_cast<size_t>(length));
    // The lock covers just the read of our own address and is released before the packet is
    // queued, so PushBackPacket does not run under remoteSystemsMutex.
    remoteSystemsMutex.Lock();
    packet->systemAddress = ipList[0];
    remoteSystemsMutex.Unlock();
    packet->guid = myGuid;
    PushBackPacket(packet, false);
}

// Copies the message into a command, so the caller may reuse its buffer as soon as this returns.
// connectionMode travels with the message: MODE_IDLE for ordinary sends, a closing mode for a
// disconnection notice.
void KelPeer::SendBuffered(const char *data, BitSize_t numberOfBitsToSend, PacketPriority priority,
                           PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                           bool broadcast, ConnectMode connectionMode, uint32_t receipt) {
    BufferedCommandStruct *command = AllocateCommand();
    if (command == nullptr) return;
    const size_t bytes = (static_cast<size_t>(numberOfBitsToSend) + 7) / 8;
    command->data = static_cast<char *>(kelMalloc_Ex(bytes > 0 ? bytes : 1, _FILE_AND_LINE_));
    if (command->data == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        // A command that never reached the queue has to be given back here, as nobody else knows
        // of it.
        ReleaseCommand(command);
        return;
    }
    if (bytes > 0) std::memcpy(command->data, data, bytes);
    command->command = BufferedCommandStruct::BCS_SEND;
    command->numberOfBitsToSend = numberOfBitsToSend;
    command->priority = priority;
    command->reliability = reliability;
    command->orderingChannel = orderingChannel;
    command->systemIdentifier = systemIdentifier;
    command->broadcast = broadcast;
    command->connectionMode = connectionMode;
    command->receipt = receipt;
    QueueCommand(command);
    if (priority == PRIORITY_IMMEDIATE) WakeUpdateThread();
}

// ---------------------------------------------------------------- sending (update thread)

bool KelPeer::SendImmediate(char *data, BitSize_t numberOfBitsToSend, PacketPriority priority,
                            PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                            bool broadcast, bool useCallerDataAllocation, TimeUS currentTime, uint32_t receipt,
                            bool *delivered) {
    // The return value says whether a layer adopted the caller's block, not whether the message
    // was sent: true means the caller must no longer free it. Whether some layer accepted the
    // message is reported through delivered.
    if (delivered) *delivered = false;
    if (remoteSystemList == nullptr) return false;
    int targetIndex = -1;
    // The address takes precedence when both address and GUID are set. A target that is not found
    // leaves -1, which ends a single send but makes a broadcast exclude nobody.
    if (systemIdentifier.systemAddress != UNASSIGNED_SYSTEM_ADDRESS)
        targetIndex = GetIndexFromSystemAddress(systemIdentifier.systemAddress, true);
    else if (systemIdentifier.guid != UNASSIGNED_KELVOR_GUID)
        targetIndex = GetIndexFromGuid(systemIdentifier.guid);

    const Time timeMS = currentTime / 1000;
    const unsigned char channel = static_cast<unsigned char>(orderingChannel);
    // Hands the message to one layer; adopt lets it keep the caller's block.
    auto sendTo = [&](RemoteSystemStruct &remoteSystem, bool adopt) {
        // Marks the slot for the next pass of UpdatePendingRemoteSystems, so that what is handed
        // to the layer now does not have to wait for the slot's regular turn.
        MarkForSweep(&remoteSystem);
        const bool accepted = remoteSystem.reliabilityLayer.Send(data, numberOfBitsToSend, priority, reliability,
                                                                 channel, !adopt, remoteSystem.MTUSize, currentTime,
                                                                 receipt);
        if (accepted && delivered) *delivered = true;
        // Postpones the keep-alive of UpdateOneRemoteSystem: reliable traffic already tests
        // whether the remote system is still there.
        if (IsReliable(reliability)) remoteSystem.lastReliableSend = timeMS;
        // The layer owns the block only if it was offered without copying and the layer accepted
        // the message. In the other cases it remains the caller's.
        return adopt && accepted;
    };

    if (!broadcast) {
        if (targetIndex < 0) return false;
        RemoteSystemStruct &remoteSystem = remoteSystemList[targetIndex];
        if (!remoteSystem.isActive || IsClosing(remoteSystem.connectMode)) return false;
        return sendTo(remoteSystem, useCallerDataAllocation);
    }

    // Every verified active slot except the named one, in table order; the
    // last one may adopt the caller's block instead of copying it.
    auto recipient = [&](unsigned int i) {
        const RemoteSystemStruct &remoteSystem = remoteSystemList[i];
        return remoteSystem.isActive && remoteSystem.verified &&
               remoteSystem.systemAddress != UNASSIGNED_SYSTEM_ADDRESS && static_cast<int>(i) != targetIndex;
    };
    // The last recipient has to be known before sending starts, because the other layers copy from
    // the same block. With recipients in slots 1, 4 and 6 and slot 4 excluded, slot 1 gets a copy
    // and slot 6 may adopt the block.
    int last = -1;
    for (unsigned int i = 0; i < maximumNumberOfPeers; ++i)
        if (recipient(i)) last = static_cast<int>(i);
    bool adopted = false;
    // The result of the final pass is the one that stays in adopted, which is right because
    // earlier recipients are never offered the block.
    for (int i = 0; i <= last; ++i)
        if (recipient(static_cast<unsigned int>(i)))
            adopted = sendTo(remoteSystemList[i], useCallerDataAllocation && i == last);
    return adopted;
}

// Tells our own application that a receipted message was lost. It goes out under the target the
// sender named, since there may be no slot to take an address or GUID from.
void KelPeer::QueueSendReceiptLoss(uint32_t receipt, const AddressOrGUID &target) {
    Packet *packet = AllocPacket(5, _FILE_AND_LINE_);
    if (packet == nullptr) return;
    packet->data[0] = ID_SND_RECEIPT_LOSS;
    std::memcpy(packet->data + 1, &receipt, sizeof(receipt));
    packet->systemAddress = target.systemAddress;
    packet->guid = target.guid;
    packet->generatedLocally = true;
    AddPacketToProducer(packet);
}

// Sends through SendImmediate and adds the loss report for receipted messages. The return value
// keeps its meaning there: true passes the block to a layer, while false leaves it with the caller
// even if copies were sent.
bool KelPeer::SendToLayers(char *data, BitSize_t bits, PacketPriority priority, PacketReliability reliability,
                           char orderingChannel, const AddressOrGUID &target, bool broadcast, bool adopt,
                           TimeUS timeUS, uint32_t receipt) {
    bool delivered = false;
    const bool taken = SendImmediate(data, bits, priority, reliability, orderingChannel, target, broadcast, adopt,
                                     timeUS, receipt, &delivered);
    // A receipted message that no connection took would never be
    // answered: its sender learns at once that it was lost.
    if (!delivered && receipt != 0 && HasReceipt(reliability)) QueueSendReceiptLoss(receipt, target);
    return taken;
}

// For messages that remain in their BitStream: adoption is off, so the stream keeps its buffer,
// and receipt 0 means that no number is tied to the message.
bool KelPeer::SendImmediateCopy(const BitStream &message, PacketPriority priority, PacketReliability reliability,
                                char orderingChannel, const AddressOrGUID &target, bool broadcast,
                                TimeUS currentTime) {
    return SendImmediate(reinterpret_cast<char *>(message.GetData()), message.GetNumberOfBitsUsed(), priority,
                         reliability, orderingChannel, target, broadcast, false, currentTime, 0);
}

// ---------------------------------------------------------------- closing

void KelPeer::CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                              unsigned char orderingChannel, PacketPriority disconnectionNotificationPriority) {
    CloseConnectionInternal(target, sendDisconnectionNotification, false, orderingChannel,
                            disconnectionNotificationPriority);

    // A silent close is reported to our own application at once; with a
    // notification the report follows its acknowledgement.
    if (sendDisconnectionNotification || GetConnectionState(target) != LINK_CONNECTED) return;
    Packet *packet = AllocPacket(1, _FILE_AND_LINE_);
    if (packet == nullptr) return;
    packet->data[0] = ID_CONNECTION_LOST;
    packet->generatedLocally = true;
    packet->guid = target.guid;
    packet->systemAddress = target.systemAddress;
    {
        SimpleMutexLock hold(remoteSystemsMutex);
        // The caller may have named the system by address or by GUID alone. The slot supplies
        // both, along with its index as a lookup hint; if no slot is found, the packet keeps what
        // the caller gave.
        if (const RemoteSystemStruct *remoteSystem = GetRemoteSystem(target, false, true)) {
            packet->guid = remoteSystem->guid;
            packet->systemAddress = remoteSystem->systemAddress;
            packet->guid.systemIndex = packet->systemAddress.systemIndex = remoteSystem->remoteSystemIndex;
        }
    }
    AddPacketToProducer(packet);
}

// Closes with or without a notice to the remote system, and either here and now (performImmediate)
// or through a command for the update thread. The immediate form changes slots directly and so
// belongs on the update thread.
void KelPeer::CloseConnectionInternal(const AddressOrGUID &systemIdentifier, bool sendDisconnectionNotification,
                                      bool performImmediate, unsigned char orderingChannel, PacketPriority priority) {
    if (systemIdentifier.IsUndefined() || !IsActive()) return;
    SystemAddress address = systemIdentifier.systemAddress;
    // The rest works with addresses, so a GUID is translated first. The address is copied out and
    // the lock released at the end of this block, before NotifyAndFlagForShutdown may take the
    // same mutex.
    if (address == UNASSIGNED_SYSTEM_ADDRESS) {
        SimpleMutexLock hold(remoteSystemsMutex);
        const RemoteSystemStruct *remoteSystem = GetRemoteSystemFromGUID(systemIdentifier.guid, false);
        if (remoteSystem == nullptr) return;
        address = remoteSystem->systemAddress;
    }

    if (sendDisconnectionNotification) {
        NotifyAndFlagForShutdown(address, performImmediate, orderingChannel, priority);
        return;
    }
    if (performImmediate) {
        const int index = GetIndexFromSystemAddress(address, true);
        if (index >= 0 && remoteSystemList[index].isActive) CloseSlot(&remoteSystemList[index]);
        return;
    }
    BufferedCommandStruct *command = AllocateCommand();
    if (command == nullptr) return;
    command->command = BufferedCommandStruct::BCS_CLOSE_CONNECTION;
    command->systemIdentifier = AddressOrGUID(address);
    command->orderingChannel = static_cast<char>(orderingChannel);
    command->priority = priority;
    QueueCommand(command);
}

// Sends the disconnection notice as a reliable ordered message and lets the slot live until it is
// out. The slot is not freed here; the failure check in UpdateOneRemoteSystem does that once no
// outgoing data is waiting.
void KelPeer::NotifyAndFlagForShutdown(const SystemAddress &systemAddress, bool performImmediate,
                                       unsigned char orderingChannel, PacketPriority priority) {
    const char notification = static_cast<char>(ID_DISCONNECTION_NOTIFICATION);
    if (!performImmediate) {
        // The closing mode goes along in the same command as the notice, so this thread does not
        // touch the slot, and the notice and the mode change cannot be separated in the queue.
        SendBuffered(&notification, 8, priority, DELIVER_RELIABLE_ORDERED, static_cast<char>(orderingChannel),
                     AddressOrGUID(systemAddress), false, MODE_CLOSE_WHEN_SENT, 0);
        return;
    }
    char copy = notification;
    // The notice must be sent before the mode changes, because SendImmediate refuses a single send
    // to a slot that is already closing.
    SendImmediate(&copy, 8, priority, DELIVER_RELIABLE_ORDERED, static_cast<char>(orderingChannel),
                  AddressOrGUID(systemAddress), false, false, GetTimeUS(), 0);
    RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(systemAddress, true, true);
    if (remoteSystem != nullptr) {
        // connectMode is written under the lock because HasOpenConnection reads it from
        // application threads.
        SimpleMutexLock hold(remoteSystemsMutex);
        remoteSystem->connectMode = MODE_CLOSE_WHEN_SENT;
    }
}

// Frees a slot at once, without telling the application or the remote system. Callers that want to
// report the loss must queue the notice first, since the GUID is cleared here.
void KelPeer::CloseSlot(RemoteSystemStruct *remoteSystem) {
    {
        // The slot leaves the active list and loses its flag, GUID and mode under one lock, so a
        // thread that holds the mutex for a lookup sees the slot either open or gone, not half
        // closed. The layer is reset after the lock is released.
        SimpleMutexLock hold(remoteSystemsMutex);
        RemoveFromActiveSystemList(remoteSystem);
        remoteSystem->isActive = false;
        remoteSystem->guid = UNASSIGNED_KELVOR_GUID;
        remoteSystem->connectMode = MODE_IDLE;
    }
    remoteSystem->reliabilityLayer.Reset(false, remoteSystem->MTUSize, false);
    remoteSystem->kelvorSocket = nullptr;
}

// Fills the gap with the last entry, so removal moves one pointer but does not keep the order:
// removing B from A, B, C, D leaves A, D, C. Loops that close slots while walking the list must
// allow for this. A slot that is not in the list changes nothing.
void KelPeer::RemoveFromActiveSystemList(const RemoteSystemStruct *remoteSystem) {
    for (unsigned int i = 0; i < activeSystemListSize; ++i) {
        if (activeSystemList[i] != remoteSystem) continue;
        activeSystemList[i] = activeSystemList[--activeSystemListSize];
        return;
    }
}

// ---------------------------------------------------------------- the per-slot work of the update cycle

void KelPeer::ApplySettingsToLayer(RemoteSystemStruct *remoteSystem) {
    remoteSystem->reliabilityLayer.SetSplitMessageProgressInterval(splitMessageProgressInterval);
    remoteSystem->reliabilityLayer.SetUnreliableTimeout(unreliableTimeout);
    remoteSystem->reliabilityLayer.SetAckDelay(ackDelay);
    remoteSystem->reliabilityLayer.SetResendMargin(resendMargin);
    // Read once, so that the two calls below agree even if the setting changes in between. A
    // tolerance of 5 percent is passed on as 0.05; the adaptive setting switches the adaptive mode
    // on and passes 0.
    const unsigned int tolerance = lossTolerancePercent;
    remoteSystem->reliabilityLayer.SetAdaptiveLossTolerance(tolerance == LOSS_TOLERANCE_ADAPTIVE);
    remoteSystem->reliabilityLayer.SetLossTolerance(tolerance == LOSS_TOLERANCE_ADAPTIVE ? 0 : tolerance / 100.0);
    remoteSystem->reliabilityLayer.SetMaximumSendWindow(maximumSendWindow);
    TimeMS timeout;
    {
        // The time-out is copied and its changed flag cleared under one lock. A change made after
        // that sets the flag again and is not lost.
        SimpleMutexLock hold(remoteSystemsMutex);
        timeout = remoteSystem->timeoutTime;
        remoteSystem->timeoutChanged = false;
    }
    remoteSystem->reliabilityLayer.SetTimeoutTime(timeout);
}

// A full round over the active slots, regardless of their due times, in contrast to
// UpdatePendingRemoteSystems and UpdateRemoteSystemsInTurn, which pick out slots.
void KelPeer::UpdateRemoteSystems(TimeUS timeUS, BitStream &updateBitStream) {
    // The flag is cleared before the settings are read. A setting changed during the loop raises
    // it again and is applied in the next round. Inactive slots are included, so a connection that
    // takes one later starts with current settings.
    if (layerSettingsChanged.exchange(false)) {
        for (unsigned int i = 0; i < maximumNumberOfPeers; ++i) ApplySettingsToLayer(&remoteSystemList[i]);
    }
    unsigned int i = 0;
    while (i < activeSystemListSize) {
        RemoteSystemStruct *remoteSystem = activeSystemList[i];
        // A closed slot is replaced by the last active one, which is then
        // examined in the same position.
        if (UpdateOneRemoteSystem(remoteSystem, timeUS, updateBitStream) || activeSystemList[i] == remoteSystem) ++i;
    }
}

// Puts a slot on the list of those to be looked at in the next pass. sweepPending keeps it from
// being listed twice, which is what bounds the list to the size of the slot table.
void KelPeer::MarkForSweep(RemoteSystemStruct *remoteSystem) {
    if (remoteSystem->sweepPending) {
        // The slot is being updated right now and still carries its mark, so a new entry is not
        // possible. The flag asks UpdatePendingRemoteSystems to carry the slot over to the next
        // cycle instead.
        if (remoteSystem == sweepingNow) sweepingNowMarkedAgain = true;
        return;
    }
    if (pendingSweepList == nullptr) return;
    remoteSystem->sweepPending = true;
    pendingSweepList[pendingSweepCount++] = remoteSystem; // at most once per slot: never overflows
}

// The marks must be cleared together with the count. A slot that kept its mark without being
// listed would be turned away by MarkForSweep from then on.
void KelPeer::ClearPendingSweeps() {
    for (unsigned int i = 0; i < pendingSweepCount; ++i) pendingSweepList[i]->sweepPending = false;
    pendingSweepCount = 0;
}

void KelPeer::UpdatePendingRemoteSystems(TimeUS timeUS, BitStream &updateBitStream) {
    // A slot stays marked during its own update; marks made meanwhile for
    // other slots join the end of the list and are taken in the same pass.
    // What a slot's update sends to the slot itself (a pong, a handshake
    // reply, a ping: messages sent with PRIORITY_IMMEDIATE after the layer's
    // update has run) keeps it marked for the next cycle, which comes at
    // once, instead of waiting for the slot's turn.
    unsigned int carried = 0;
    // The count is read anew on each pass because it can grow during the loop.
    for (unsigned int i = 0; i < pendingSweepCount; ++i) {
        RemoteSystemStruct *remoteSystem = pendingSweepList[i];
        sweepingNow = remoteSystem;
        sweepingNowMarkedAgain = false;
        if (remoteSystem->isActive) {
            // A datagram that left the connection nothing due (most
            // acknowledgements, and messages whose acknowledgement is not
            // due yet) needs only its messages handed on: the update would
            // do nothing, as it does for a turn passed over.
            if (TimeHasCome(timeUS, GetNextTurnTime(*remoteSystem, timeUS)))
                UpdateOneRemoteSystem(remoteSystem, timeUS, updateBitStream);
            else
                DeliverAndScheduleTurn(remoteSystem, timeUS);
        }
        sweepingNow = nullptr;
        // Slots to keep are moved to the front of the same list. If A and C of A, B, C were marked
        // again during their own updates, the list becomes A, C and just B loses its mark. A slot
        // that was closed meanwhile is not carried over.
        if (sweepingNowMarkedAgain && remoteSystem->isActive)
            pendingSweepList[carried++] = remoteSystem; // never past i: nothing unvisited is overwritten
        else
            remoteSystem->sweepPending = false;
    }
    pendingSweepCount = carried;
    if (carried > 0) WakeUpdateThread();
}

// Spreads one round over all active slots across updateInterval instead of updating them in one
// burst. Elapsed time earns credit and each slot examined costs one unit; fractions remain for the
// next call.
void KelPeer::UpdateRemoteSystemsInTurn(TimeUS timeUS, BitStream &updateBitStream) {
    // A clock that has not advanced earns nothing, rather than yielding a huge difference.
    const TimeUS elapsed = timeUS > lastTurnUS ? timeUS - lastTurnUS : 0;
    lastTurnUS = timeUS;
    const double interval = static_cast<double>(updateInterval.load()) * 1000.0;
    // elapsed is in microseconds and updateInterval in milliseconds, hence the factor 1000. With
    // 100 active slots, an interval of 10 ms and 5000 microseconds elapsed, this adds 100 * 5000 /
    // 10000 = 50 turns.
    turnCredit += static_cast<double>(activeSystemListSize) * static_cast<double>(elapsed) / interval;
    if (turnCredit > activeSystemListSize) turnCredit = activeSystemListSize; // a long pause owes one round
    // Closing slots shrink the list as it is walked; the cursor wraps on the
    // current size, so at worst a slot waits one more round.
    while (turnCredit >= 1.0 && activeSystemListSize > 0) {
        turnCredit -= 1.0;
        if (turnCursor >= activeSystemListSize) turnCursor = 0;
        RemoteSystemStruct *remoteSystem = activeSystemList[turnCursor++];
        // A turn with nothing due costs one read of a dense array, not the
        // cache misses of an update that would find nothing to do.
        if (!TimeHasCome(timeUS, turnDueTimes[remoteSystem - remoteSystemList])) continue;
        UpdateOneRemoteSystem(remoteSystem, timeUS, updateBitStream);
    }
}

// Returns the earliest time at which an update of this slot could find work. It has to stay in
// step with the conditions in UpdateOneRemoteSystem: a timed action added there but not here would
// be passed over until something else makes the slot due.
TimeUS KelPeer::GetNextTurnTime(RemoteSystemStruct &remoteSystem, TimeUS timeUS) {
    // Handshakes and closing connections are watched at every turn.
    if (remoteSystem.connectMode != MODE_CONNECTED) return timeUS;
    ReliabilityLayer &layer = remoteSystem.reliabilityLayer;
    TimeUS due = layer.GetNextUpdateTime(timeUS);
    // The keep-alive and ping conditions of UpdateOneRemoteSystem turn true
    // one millisecond after these times (milliseconds).
    if (layer.GetResendListDataSize() == 0)
        due = EarlierTime(due, (remoteSystem.lastReliableSend + layer.GetTimeoutTime() / 2 + 1) * 1000);
    // 65535 in lowestPing means that no pong has been measured yet. Such a connection is pinged
    // even with occasional pings turned off.
    if (occasionalPing || remoteSystem.lowestPing == 65535)
        due = EarlierTime(due, (remoteSystem.nextPingTime + 1) * 1000);
    return due;
}

// Does the whole work of one slot and returns false if the slot was closed on the way, in which
// case the caller must not go on using it as a connection.
bool KelPeer::UpdateOneRemoteSystem(RemoteSystemStruct *remoteSystem, TimeUS timeUS, BitStream &updateBitStream) {
    if (pollingMode) PullDuringUpdates();
    const Time timeMS = timeUS / 1000;
    ReliabilityLayer &layer = remoteSystem->reliabilityLayer;

    // 1. Keep-alive: a reliable ping when nothing reliable went out for half
    // the time-out, so a vanished remote system is noticed.
    if (remoteSystem->connectMode == MODE_CONNECTED && timeMS > remoteSystem->lastReliableSend &&
        timeMS - remoteSystem->lastReliableSend > layer.GetTimeoutTime() / 2 && layer.GetResendListDataSize() == 0) {
        PingInternal(remoteSystem->systemAddress, true, DELIVER_RELIABLE);
        // Stamped again with the time of this cycle. The ping reads the clock itself, so its stamp
        // may be a little later than timeMS; the comparison in the condition above keeps such a
        // later stamp from giving a negative difference.
        remoteSystem->lastReliableSend = timeMS;
    }

    // 2. The reliability layer's own update: resends, ACKs, new datagrams.
    layer.Update(remoteSystem->kelvorSocket, remoteSystem->systemAddress, remoteSystem->MTUSize, timeUS,
                 perConnectionOutgoingBandwidthLimit, pluginListNTS, random, updateBitStream);

    // 3. Failure checks.
    const ConnectMode mode = remoteSystem->connectMode;
    // A closing slot goes once its data is out, or, after a notice from the other side, once our
    // acknowledgement has left or AckTimeout gives up on it. A handshake begun at 2000 ms is
    // dropped from 12001 ms on.
    const bool drop =
        layer.IsDeadConnection() ||
        ((mode == MODE_CLOSE_WHEN_SENT || mode == MODE_CLOSE_SILENTLY_WHEN_SENT) && !layer.IsOutgoingDataWaiting()) ||
        (mode == MODE_CLOSE_WHEN_ACKED && (!layer.AreAcksWaiting() || layer.AckTimeout(timeMS))) ||
        (IsHandshaking(mode) && timeMS > remoteSystem->connectionTime &&
         timeMS - remoteSystem->connectionTime > HANDSHAKE_TIME_LIMIT_MS);
    if (drop) {
        // The notice depends on the mode the slot had before closing.
        // MODE_CLOSE_SILENTLY_WHEN_SENT and handshakes that the other side started end without
        // one, as the application was never told of a connection there or already has the reason.
        if (mode == MODE_CONNECTED) QueueConnectionNotice(ID_CONNECTION_LOST, remoteSystem);
        else if (mode == MODE_REQUEST_SENT) QueueConnectionNotice(ID_CONNECTION_ATTEMPT_FAILED, remoteSystem);
        else if (mode == MODE_CLOSE_WHEN_SENT || mode == MODE_CLOSE_WHEN_ACKED)
            QueueConnectionNotice(ID_DISCONNECTION_NOTIFICATION, remoteSystem);
        // Has to come after the notices, which read the GUID that this call clears.
        CloseSlot(remoteSystem);
        return false;
    }

    // 4. Occasional pings, and the first ping of every connection.
    if (mode == MODE_CONNECTED && timeMS > remoteSystem->nextPingTime &&
        (occasionalPing || remoteSystem->lowestPing == 65535)) {
        remoteSystem->nextPingTime = timeMS + OCCASIONAL_PING_INTERVAL_MS;
        PingInternal(remoteSystem->systemAddress, true, DELIVER_UNRELIABLE);
        // The layer's update for this cycle has already run, so another cycle is requested to get
        // the ping out without delay.
        WakeUpdateThread();
    }

    // 5. Messages the layer completed.
    return DeliverAndScheduleTurn(remoteSystem, timeUS);
}

// Hands on the finished messages and then notes when the slot next needs a turn. The order
// matters, since handling a message can change the mode, send replies or close the slot.
bool KelPeer::DeliverAndScheduleTurn(RemoteSystemStruct *remoteSystem, TimeUS timeUS) {
    const bool deliveredAll = DeliverRemoteSystemMessages(remoteSystem, timeUS);
    if (!remoteSystem->isActive) return false;
    // The pointer difference is the slot's index in the table, not its place in the active list,
    // which changes when slots close. If messages were held back, the slot is due immediately and
    // the rest is fetched at its next turn.
    turnDueTimes[remoteSystem - remoteSystemList] = deliveredAll ? GetNextTurnTime(*remoteSystem, timeUS) : timeUS;
    return true;
}

// Reports a change of the connection to our own application. The address and GUID are copied from
// the slot, so it must be called while the slot still holds them.
void KelPeer::QueueConnectionNotice(unsigned char id, const RemoteSystemStruct *remoteSystem) {
    Packet *packet = AllocPacket(1, _FILE_AND_LINE_);
    if (packet == nullptr) return;
    packet->data[0] = id;
    packet->generatedLocally = true;
    packet->guid = remoteSystem->guid;
    packet->systemAddress = remoteSystem->systemAddress;
    packet->guid.systemIndex = packet->systemAddress.systemIndex = remoteSystem->remoteSystemIndex;
    AddPacketToProducer(packet);
}

// Takes over data in every case: it goes into the packet, or is freed here if no packet could be
// made. Callers must not touch or free it afterwards.
void KelPeer::DeliverFromSlot(const RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                              bool generatedLocally) {
    Packet *packet = AllocPacket((bits + 7) / 8, data, _FILE_AND_LINE_);
    if (packet == nullptr) {
        kelFree_Ex(data, _FILE_AND_LINE_);
        return;
    }
    // The packet is created with a length in whole bytes, so the exact number of bits has to be
    // set separately; a message of 9 bits would otherwise look like one of 16.
    packet->bitSize = bits;
    packet->generatedLocally = generatedLocally;
    packet->systemAddress = remoteSystem->systemAddress;
    packet->guid = remoteSystem->guid;
    packet->guid.systemIndex = packet->systemAddress.systemIndex = remoteSystem->remoteSystemIndex;
    AddPacketToProducer(packet);
}

bool KelPeer::DeliverRemoteSystemMessages(RemoteSystemStruct *remoteSystem, TimeUS timeUS) {
    unsigned char *data = nullptr;
    bool generatedLocally = false;
    BitSize_t bits;
    // isActive is tested again before each message because handling one may close the slot, and no
    // more may then be taken from it. Receive returning 0 bits ends the loop, which also
    // guarantees the handler at least the identifier byte.
    while (remoteSystem->isActive && (bits = remoteSystem->reliabilityLayer.Receive(&data, &generatedLocally)) > 0) {
        bool deferRest = false;
        HandleConnectedMessage(remoteSystem, data, bits, generatedLocally, timeUS, &deferRest);
        if (deferRest) return false;
    }
    return true;
}

// Decides what becomes of one completed message, and owns data: each path frees it or passes it
// on. Setting deferRest leaves the slot's further messages in the layer until its next turn.
void KelPeer::HandleConnectedMessage(RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                                     bool generatedLocally, TimeUS timeUS, bool *deferRest) {
    const unsigned int length = (bits + 7) / 8;
    const unsigned char id = data[0];

    // Must come before the checks on the identifier, which are meant for messages from the
    // network.
    if (generatedLocally) {
        // Send receipts and split progress from our own layer.
        DeliverFromSlot(remoteSystem, data, bits, true);
        return;
    }

    if (id == ID_CONNECTION_ATTEMPT_FAILED) {
        // Never valid from the network; the rest of this slot's messages wait.
        kelFree_Ex(data, _FILE_AND_LINE_);
        *deferRest = true;
        return;
    }

    if (remoteSystem->connectMode == MODE_UNVERIFIED && id != ID_CONNECTION_REQUEST) {
        // A sender that skips the handshake is dropped and kept out for a while.
        kelFree_Ex(data, _FILE_AND_LINE_);
        // The time-out and the address text are fetched before CloseSlot resets the layer and
        // gives up the slot. The ban lasts as long as the connection's time-out.
        const TimeMS banTime = remoteSystem->reliabilityLayer.GetTimeoutTime();
        char ip[SystemAddress::TEXT_SIZE];
        remoteSystem->systemAddress.ToString(false, ip);
        CloseSlot(remoteSystem);
        banList.AddAutomatic(ip, banTime, GetTime());
        return;
    }

    // Cases that leave by break have data freed at the end. Those that return have already freed
    // it or handed it to another method, so a new case must pick one of the two and not mix them.
    switch (id) {
    case ID_CONNECTION_REQUEST:
        ParseConnectionRequestPacket(remoteSystem, data, static_cast<int>(length));
        kelFree_Ex(data, _FILE_AND_LINE_);
        return;
    case ID_CONNECTION_REQUEST_ACCEPTED:
        OnConnectionRequestAccepted(remoteSystem, data, bits, timeUS);
        return;
    case ID_NEW_INCOMING_CONNECTION:
        OnNewIncomingConnection(remoteSystem, data, bits, timeUS);
        return;
    case ID_INVALID_PASSWORD:
    case ID_NO_FREE_INCOMING_CONNECTIONS: // the server filled up during our handshake
        // These replies make sense only while our own request is open. In other modes they are
        // dropped and the connection carries on.
        if (remoteSystem->connectMode == MODE_REQUEST_SENT) {
            DeliverFromSlot(remoteSystem, data, bits, false);
            SimpleMutexLock hold(remoteSystemsMutex);
            // The silent mode is used because the application has just received the reason itself;
            // the ordinary closing mode would add a disconnection notice.
            remoteSystem->connectMode = MODE_CLOSE_SILENTLY_WHEN_SENT;
            return;
        }
        break;
    case ID_CONNECTED_PONG:
        // One identifier byte and two times of eight bytes make 17. The first is our own time
        // coming back, the second the remote clock. Other lengths are ignored, which keeps both
        // reads inside the message.
        if (length == 17) OnConnectedPong(ReadUint64(data + 1), ReadUint64(data + 9), remoteSystem);
        break;
    case ID_CONNECTED_PING:
        if (length == 9) {
            unsigned char pong[17];
            pong[0] = ID_CONNECTED_PONG;
            // The sender's time goes back unread, so the sender measures the round trip with its
            // own clock alone and the two clocks need not agree.
            std::memcpy(pong + 1, data + 1, 8);
            WriteUint64(pong + 9, GetTime());
            SendImmediate(reinterpret_cast<char *>(pong), 17 * 8, PRIORITY_IMMEDIATE, DELIVER_UNRELIABLE, 0,
                          AddressOrGUID(remoteSystem->systemAddress), false, false, timeUS, 0);
            WakeUpdateThread();
        }
        break;
    case ID_DISCONNECTION_NOTIFICATION: {
        // Stays until our acknowledgement of the notice is out, then the
        // failure check drops the slot and tells the application.
        SimpleMutexLock hold(remoteSystemsMutex);
        remoteSystem->connectMode = MODE_CLOSE_WHEN_ACKED;
        break;
    }
    default: {
        // A timestamped message holds its time and the identifier behind it.
        const bool application = id >= ID_TIMESTAMP && id != ID_DOWNLOAD_PROGRESS &&
                                 !(id == ID_TIMESTAMP && (length < 10 || IsLocalNotificationId(data[9])));
        // Messages from slots that are not verified or no longer active stop here, as do
        // identifiers reserved for local notices. For a timestamped message that means 1 + 8 + 1 =
        // 10 bytes at least, so that the identifier at index 9 exists.
        if (!application || !remoteSystem->isActive || !remoteSystem->verified) break;
        DeliverFromSlot(remoteSystem, data, bits, false);
        return;
    }
    }
    kelFree_Ex(data, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- pings and clocks

void KelPeer::PingInternal(const SystemAddress &target, bool performImmediate, PacketReliability reliability) {
    // Builds a connected ping with the current time. The immediate form is for the update cycle;
    // the other goes through the command queue and can be called from application threads. The
    // answer arrives in OnConnectedPong.
    if (!IsActive()) return;
    unsigned char ping[9];
    ping[0] = ID_CONNECTED_PING;
    WriteUint64(ping + 1, GetTime());
    if (performImmediate) {
        SendImmediate(reinterpret_cast<char *>(ping), 9 * 8, PRIORITY_IMMEDIATE, reliability, 0, AddressOrGUID(target),
                      false, false, GetTimeUS(), 0);
    } else {
        SendBuffered(reinterpret_cast<char *>(ping), 9 * 8, PRIORITY_IMMEDIATE, reliability, 0, AddressOrGUID(target),
                     false, MODE_IDLE, 0);
    }
}

void KelPeer::Ping(const SystemAddress target) { PingInternal(target, false, DELIVER_UNRELIABLE); }

// Turns a pong into one sample of round-trip time and clock difference, and stores it in a ring
// that overwrites the oldest entry when full.
void KelPeer::OnConnectedPong(Time sendPingTime, Time sendPongTime, RemoteSystemStruct *remoteSystem) {
    const Time now = GetTime();
    const Time elapsed = now > sendPingTime ? now - sendPingTime : 0;
    // 65535 marks an empty entry, so the longest ping a sample holds is 65534.
    const uint16_t ping = static_cast<uint16_t>(elapsed < 65535 ? elapsed : 65534);

    SimpleMutexLock hold(remoteSystemsMutex);
    PingAndClockDifferential &sample = remoteSystem->pingAndClockDifferential[remoteSystem->pingAndClockDifferentialWriteIndex];
    sample.pingTime = ping;
    // Assumes the pong was sent halfway through the round trip. Sent at 1000, received at 1100 and
    // stamped 5050 by the remote system, it gives 5050 - (550 + 500) = 4000: the remote clock is
    // 4000 ms ahead. Halving before adding avoids an overflow of the sum.
    sample.clockDifferential = sendPongTime - (now / 2 + sendPingTime / 2);
    if (remoteSystem->lowestPing == 65535 || remoteSystem->lowestPing > ping) remoteSystem->lowestPing = ping;
    if (++remoteSystem->pingAndClockDifferentialWriteIndex == PING_TIMES_ARRAY_SIZE)
        remoteSystem->pingAndClockDifferentialWriteIndex = 0;
}

// Picks the clock difference of the sample with the shortest ping, because a short round trip
// leaves the least room for error in the halfway assumption. Without samples the result is 0. Both
// callers hold remoteSystemsMutex, as pongs are written under it.
Time KelPeer::GetClockDifferentialInt(const RemoteSystemStruct *remoteSystem) {
    int lowestPingSoFar = 65535;
    Time clockDifferential = 0;
    for (unsigned int i = 0; i < PING_TIMES_ARRAY_SIZE; ++i) {
        const PingAndClockDifferential &sample = remoteSystem->pingAndClockDifferential[i];
        // The ring is filled from the start, so the first empty entry means there are no more
        // samples behind it.
        if (sample.pingTime == 65535) break;
        if (sample.pingTime < lowestPingSoFar) {
            clockDifferential = sample.clockDifferential;
            lowestPingSoFar = sample.pingTime;
        }
    }
    return clockDifferential;
}

Time KelPeer::GetBestClockDifferential(const SystemAddress &systemAddress) const {
    SimpleMutexLock hold(remoteSystemsMutex);
    const RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(systemAddress, false, true);
    return remoteSystem == nullptr ? 0 : GetClockDifferentialInt(remoteSystem);
}

// Rewrites the time behind the identifier, in place, from the remote clock to ours: with a
// difference of 4000, a remote time of 5050 becomes 1050. data must hold at least nine bytes. For
// an unknown system the difference is 0 and the time stays as it was.
void KelPeer::ShiftIncomingTimestamp(unsigned char *data, const SystemAddress &systemAddress) const {
    const Time remote = ReadUint64(data + 1);
    WriteUint64(data + 1, remote - GetBestClockDifferential(systemAddress));
}

// Averages the samples now in the ring, not all pings since connecting, and rounds down: 10, 15
// and 16 give 41 / 3 = 13. An unknown system and one without samples both yield -1.
int KelPeer::GetAveragePing(const AddressOrGUID systemIdentifier) {
    SimpleMutexLock hold(remoteSystemsMutex);
    const RemoteSystemStruct *remoteSystem = GetRemoteSystem(systemIdentifier, false, false);
    if (remoteSystem == nullptr) return -1;
    int sum = 0, quantity = 0;
    for (unsigned int i = 0; i < PING_TIMES_ARRAY_SIZE; ++i) {
        if (remoteSystem->pingAndClockDifferential[i].pingTime == 65535) break;
        sum += remoteSystem->pingAndClockDifferential[i].pingTime;
        ++quantity;
    }
    return quantity == 0 ? -1 : sum / quantity;
}

int KelPeer::GetLastPing(const AddressOrGUID systemIdentifier) const {
    SimpleMutexLock hold(remoteSystemsMutex);
    const RemoteSystemStruct *remoteSystem = GetRemoteSystem(systemIdentifier, false, false);
    if (remoteSystem == nullptr) return -1;
    // The write index points at the entry to be filled next, so the latest sample lies one before
    // it; at index 0 that is the last entry of the ring.
    const Time index = remoteSystem->pingAndClockDifferentialWriteIndex;
    return remoteSystem->pingAndClockDifferential[index == 0 ? PING_TIMES_ARRAY_SIZE - 1 : index - 1].pingTime;
}

int KelPeer::GetLowestPing(const AddressOrGUID systemIdentifier) const {
    SimpleMutexLock hold(remoteSystemsMutex);
    const RemoteSystemStruct *remoteSystem = GetRemoteSystem(systemIdentifier, false, false);
    return remoteSystem == nullptr ? -1 : remoteSystem->lowestPing;
}

// Turning this off does not stop the first ping: a connection without a measured ping is still
// pinged until a pong arrives.
void KelPeer::SetOccasionalPing(bool doPing) { occasionalPing = doPing; }

// How far the remote clock is ahead of ours in milliseconds, by the best sample. The result 0 can
// also mean an unknown system or one without samples.
Time KelPeer::GetClockDifferential(const AddressOrGUID systemIdentifier) {
    SimpleMutexLock hold(remoteSystemsMutex);
    const RemoteSystemStruct *remoteSystem = GetRemoteSystem(systemIdentifier, false, true);
    return remoteSystem == nullptr ? 0 : GetClockDifferentialInt(remoteSystem);
}


} // namespace Kelvor
