/*
 * Keeps a readiness barrier for numbered events: this system marks itself ready, remembers the
 * last state heard from the systems it waits on, and treats an event as complete once its own
 * state and theirs are all ALL_SET, or once it is forced. Local calls and incoming status messages
 * change one state, then UpdateReadyStatus re-evaluates the event and sends the outcome to its
 * wait list. Events sit in one list and are passed between the methods by position, so an index
 * holds only until an event is inserted or removed.
 */
#include "ReadyEvent.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

// These are the three states that may be stored as a wait list entry's lastReceivedStatus. The
// forced state is left out because it has its own handler, which changes the event itself and not
// the sender's entry.
bool IsStatusMessage(unsigned char id) {
    return id == ID_READY_EVENT_SET || id == ID_READY_EVENT_UNSET || id == ID_READY_EVENT_ALL_SET;
}

} // namespace

// Three-way comparison on the guid alone, so an entry can be looked up without building a whole
// RemoteSystem.
int ReadyEvent::RemoteSystemCompByGuid(const KelvorGUID &key, const RemoteSystem &data) {
    if (key < data.guid) return -1;
    if (key == data.guid) return 0;
    return 1;
}

int ReadyEvent::ReadyEventNodeComp(const int &key, ReadyEventNode *const &data) {
    if (key < data->eventId) return -1;
    if (key == data->eventId) return 0;
    return 1;
}

ReadyEvent *ReadyEvent::GetInstance() { return KelNew<ReadyEvent>(_FILE_AND_LINE_); }

void ReadyEvent::DestroyInstance(ReadyEvent *instance) { KelDelete(instance, _FILE_AND_LINE_); }

ReadyEvent::ReadyEvent() : channel(0) {}

ReadyEvent::~ReadyEvent() { Clear(); }

// The list holds plain pointers to nodes made by CreateEventNode, so each node has to be deleted
// before the list forgets it.
void ReadyEvent::Clear() {
    for (unsigned int i = 0; i < readyEventNodeList.Size(); ++i) KelDelete(readyEventNodeList[i], _FILE_AND_LINE_);
    readyEventNodeList.Clear(false, _FILE_AND_LINE_);
}

// Returns a signed position so that -1 can mean an unknown event; callers test the sign before
// casting back to unsigned.
int ReadyEvent::EventIndex(int eventId) const {
    bool exists = false;
    const unsigned int index = readyEventNodeList.GetIndexFromKey(eventId, &exists);
    return exists ? static_cast<int>(index) : -1;
}

int ReadyEvent::WaitListIndex(const ReadyEventNode *node, KelvorGUID guid) const {
    bool exists = false;
    const unsigned int index = node->waitList.GetIndexFromKey(guid, &exists);
    return exists ? static_cast<int>(index) : -1;
}

// Returns MAX_UNSIGNED_LONG when either the allocation or the insertion fails. After a successful
// insertion the list owns the node; after a failed one nothing else refers to it, so it is deleted
// here. Callers look the id up first and come here only when it is absent.
unsigned int ReadyEvent::CreateEventNode(int eventId, unsigned char status) {
    ReadyEventNode *node = KelNew<ReadyEventNode>(_FILE_AND_LINE_);
    if (node == nullptr) return DataStructures::MAX_UNSIGNED_LONG;
    node->eventId = eventId;
    node->eventStatus = status;
    const unsigned int index = readyEventNodeList.Insert(eventId, node, false, _FILE_AND_LINE_);
    if (index == DataStructures::MAX_UNSIGNED_LONG) KelDelete(node, _FILE_AND_LINE_);
    return index;
}

// ---------------------------------------------------------------- this system's state

bool ReadyEvent::SetEvent(int eventId, bool isReady) {
    const int index = EventIndex(eventId);
    if (index >= 0) return SetEventByIndex(static_cast<unsigned int>(index), isReady);
    // A new event is neither announced nor evaluated until its wait list changes.
    return CreateEventNode(eventId, isReady ? ID_READY_EVENT_SET : ID_READY_EVENT_UNSET) !=
           DataStructures::MAX_UNSIGNED_LONG;
}

bool ReadyEvent::SetEventByIndex(unsigned int index, bool isReady) {
    ReadyEventNode *node = readyEventNodeList[index];
    const unsigned char status = node->eventStatus;
    // Forcing is final: no later state change leaves it, and only deleting the event ends it.
    if (status == ID_READY_EVENT_FORCE_ALL_SET) return false;
    // ALL_SET already includes being ready, so setting again must not drop it back to SET and
    // announce a step backwards.
    if (isReady && (status == ID_READY_EVENT_SET || status == ID_READY_EVENT_ALL_SET)) return false;
    if (!isReady && status == ID_READY_EVENT_UNSET) return false;
    node->eventStatus = isReady ? ID_READY_EVENT_SET : ID_READY_EVENT_UNSET;
    // Has to run before the completion check, because it is what raises SET to ALL_SET. With an
    // empty wait list the event goes from UNSET to SET to ALL_SET and completes at once; with one
    // system last heard as UNSET it stays at SET, and that is what gets sent.
    UpdateReadyStatus(index);
    if (IsEventCompletedByIndex(index)) PushCompletionPacket(node->eventId);
    return true;
}

void ReadyEvent::ForceCompletion(int eventId) {
    int index = EventIndex(eventId);
    if (index < 0) {
        const unsigned int created = CreateEventNode(eventId, ID_READY_EVENT_SET);
        if (created == DataStructures::MAX_UNSIGNED_LONG) return;
        index = static_cast<int>(created);
    }
    // Overwrites whatever state the event had. The update below leaves a forced state alone and
    // merely sends it to the wait list, which is still empty if the event was created just above.
    readyEventNodeList[static_cast<unsigned int>(index)]->eventStatus = ID_READY_EVENT_FORCE_ALL_SET;
    UpdateReadyStatus(static_cast<unsigned int>(index));
}

bool ReadyEvent::DeleteEvent(int eventId) {
    const int index = EventIndex(eventId);
    if (index < 0) return false;
    // The node is reachable only through the list, so it is deleted before its slot is removed.
    // Later events then move down one position. Systems on the wait list are not told.
    KelDelete(readyEventNodeList[static_cast<unsigned int>(index)], _FILE_AND_LINE_);
    readyEventNodeList.RemoveAtIndex(static_cast<unsigned int>(index));
    return true;
}

// ---------------------------------------------------------------- queries

bool ReadyEvent::IsEventSet(int eventId) const {
    const int index = EventIndex(eventId);
    if (index < 0) return false;
    const unsigned char status = readyEventNodeList[static_cast<unsigned int>(index)]->eventStatus;
    // A forced event answers false here, although IsEventCompleted answers true for it.
    return status == ID_READY_EVENT_SET || status == ID_READY_EVENT_ALL_SET;
}

bool ReadyEvent::IsEventCompleted(int eventId) const {
    const int index = EventIndex(eventId);
    return index >= 0 && IsEventCompletedByIndex(static_cast<unsigned int>(index));
}

// Completion takes two rounds. This system's ALL_SET only says that nobody on its own list is
// UNSET; each listed system must also have reported ALL_SET. With A at ALL_SET and B still at SET
// the event is incomplete until B's next report. An empty list passes the loop, so ALL_SET alone
// is then enough.
bool ReadyEvent::IsEventCompletedByIndex(unsigned int index) const {
    const ReadyEventNode *node = readyEventNodeList[index];
    if (node->eventStatus == ID_READY_EVENT_FORCE_ALL_SET) return true;
    if (node->eventStatus != ID_READY_EVENT_ALL_SET) return false;
    for (unsigned int i = 0; i < node->waitList.Size(); ++i)
        if (node->waitList[i].lastReceivedStatus != ID_READY_EVENT_ALL_SET) return false;
    return true;
}

bool ReadyEvent::IsEventCompletionProcessing(int eventId) const {
    const int index = EventIndex(eventId);
    if (index < 0) return false;
    const ReadyEventNode *node = readyEventNodeList[static_cast<unsigned int>(index)];
    if (node->eventStatus == ID_READY_EVENT_FORCE_ALL_SET) return false;
    unsigned int allSet = 0;
    for (unsigned int i = 0; i < node->waitList.Size(); ++i)
        if (node->waitList[i].lastReceivedStatus == ID_READY_EVENT_ALL_SET) ++allSet;
    // True only while the reports are split: with three systems listed, one or two at ALL_SET give
    // true, none or all three give false. An empty list gives false as well.
    return allSet > 0 && allSet < node->waitList.Size();
}

bool ReadyEvent::HasEvent(int eventId) const { return EventIndex(eventId) >= 0; }

int ReadyEvent::GetEventAtIndex(unsigned int index) const {
    // An index past the end yields 0, which is also a possible event id, so callers should keep
    // the index within the list size.
    return index < readyEventNodeList.Size() ? readyEventNodeList[index]->eventId : 0;
}

bool ReadyEvent::IsInWaitList(int eventId, KelvorGUID guid) const {
    const int index = EventIndex(eventId);
    return index >= 0 && WaitListIndex(readyEventNodeList[static_cast<unsigned int>(index)], guid) >= 0;
}

unsigned int ReadyEvent::GetRemoteWaitListSize(int eventId) const {
    const int index = EventIndex(eventId);
    return index < 0 ? 0 : readyEventNodeList[static_cast<unsigned int>(index)]->waitList.Size();
}

KelvorGUID ReadyEvent::GetFromWaitListAtIndex(int eventId, unsigned int index) const {
    const int event = EventIndex(eventId);
    if (event < 0) return UNASSIGNED_KELVOR_GUID;
    const ReadyEventNode *node = readyEventNodeList[static_cast<unsigned int>(event)];
    // The unassigned guid stands for both an unknown event and a position past the end.
    return index < node->waitList.Size() ? node->waitList[index].guid : UNASSIGNED_KELVOR_GUID;
}

RemoteReadyStatus ReadyEvent::GetReadyStatus(int eventId, KelvorGUID guid) const {
    const int index = EventIndex(eventId);
    if (index < 0) return READY_UNKNOWN_EVENT;
    const ReadyEventNode *node = readyEventNodeList[static_cast<unsigned int>(index)];
    const int position = WaitListIndex(node, guid);
    if (position < 0) return READY_NOT_IN_LIST;
    switch (node->waitList[static_cast<unsigned int>(position)].lastReceivedStatus) {
    case ID_READY_EVENT_UNSET: return READY_WAITING;
    case ID_READY_EVENT_SET: return READY_SET;
    case ID_READY_EVENT_ALL_SET: return READY_ALL_SET;
    default: return READY_UNKNOWN_EVENT;
    }
}

// ---------------------------------------------------------------- wait lists

bool ReadyEvent::AddToWaitList(int eventId, KelvorGUID guid) {
    int index = EventIndex(eventId);
    if (index < 0) {
        // Waiting on an unknown event creates it as UNSET, so systems can be listed before this
        // one declares itself ready.
        const unsigned int created = CreateEventNode(eventId, ID_READY_EVENT_UNSET);
        if (created == DataStructures::MAX_UNSIGNED_LONG) return false;
        index = static_cast<int>(created);
    }
    const unsigned int event = static_cast<unsigned int>(index);
    bool added = false;
    // The unassigned guid means every system connected now. Slots without a connection return that
    // same guid and are skipped; systems that connect later are not added.
    if (guid == UNASSIGNED_KELVOR_GUID) {
        if (peerInterface != nullptr) {
            const unsigned int slots = peerInterface->GetMaximumNumberOfPeers();
            for (unsigned int slot = 0; slot < slots; ++slot) {
                const KelvorGUID connected = peerInterface->GetGUIDFromIndex(slot);
                if (connected != UNASSIGNED_KELVOR_GUID && AddToWaitListInternal(event, connected)) added = true;
            }
        }
    } else {
        added = AddToWaitListInternal(event, guid);
    }
    // Evaluated once after all additions, not per system. A new entry starts as UNSET, so an event
    // at ALL_SET falls back to SET here and the listed systems are told.
    if (added) UpdateReadyStatus(event);
    return added;
}

bool ReadyEvent::AddToWaitListInternal(unsigned int index, KelvorGUID guid) {
    ReadyEventNode *node = readyEventNodeList[index];
    // A system already listed keeps its recorded states; adding it again would reset them and send
    // another query.
    if (WaitListIndex(node, guid) >= 0) return false;
    RemoteSystem system;
    // Both sides start from UNSET, so an event that is still UNSET need not be announced to the
    // new system.
    system.lastSentStatus = ID_READY_EVENT_UNSET;
    system.lastReceivedStatus = ID_READY_EVENT_UNSET;
    system.guid = guid;
    if (node->waitList.Insert(guid, system, false, _FILE_AND_LINE_) == DataStructures::MAX_UNSIGNED_LONG)
        return false;
    // The other system may have become ready before it was listed here, and its earlier messages
    // were then ignored, so its current state is asked for.
    SendReadyStateQuery(node->eventId, guid);
    return true;
}

bool ReadyEvent::RemoveFromWaitList(int eventId, KelvorGUID guid) {
    const int index = EventIndex(eventId);
    if (index < 0) return false;
    const unsigned int event = static_cast<unsigned int>(index);
    ReadyEventNode *node = readyEventNodeList[event];
    if (guid == UNASSIGNED_KELVOR_GUID) {
        node->waitList.Clear(false, _FILE_AND_LINE_);
        UpdateReadyStatus(event);
        return false;
    }
    const int position = WaitListIndex(node, guid);
    if (position < 0) return false;
    const bool wasCompleted = IsEventCompletedByIndex(event);
    node->waitList.RemoveAtIndex(static_cast<unsigned int>(position));
    if (!wasCompleted && IsEventCompletedByIndex(event)) PushCompletionPacket(eventId);
    UpdateReadyStatus(event);
    return true;
}

// ---------------------------------------------------------------- evaluating and sending

void ReadyEvent::UpdateReadyStatus(unsigned int index) {
    ReadyEventNode *node = readyEventNodeList[index];
    bool anyUnset = false;
    // One UNSET entry settles the question, so the scan stops there. SET and ALL_SET both count as
    // ready at this stage.
    for (unsigned int i = 0; i < node->waitList.Size() && !anyUnset; ++i)
        anyUnset = node->waitList[i].lastReceivedStatus == ID_READY_EVENT_UNSET;
    // Only SET and ALL_SET are exchanged here; UNSET and the forced state pass through unchanged.
    if (node->eventStatus == ID_READY_EVENT_SET && !anyUnset) node->eventStatus = ID_READY_EVENT_ALL_SET;
    else if (node->eventStatus == ID_READY_EVENT_ALL_SET && anyUnset) node->eventStatus = ID_READY_EVENT_SET;
    // Runs even if the state did not change, since a newly listed system may not have heard it;
    // SendReadyUpdate skips those that have.
    BroadcastReadyUpdate(index, false);
}

void ReadyEvent::BroadcastReadyUpdate(unsigned int index, bool force) {
    ReadyEventNode *node = readyEventNodeList[index];
    for (unsigned int i = 0; i < node->waitList.Size(); ++i) SendReadyUpdate(index, i, force);
}

void ReadyEvent::SendReadyUpdate(unsigned int index, unsigned int waitListIndex, bool force) {
    ReadyEventNode *node = readyEventNodeList[index];
    RemoteSystem &remote = node->waitList[waitListIndex];
    const unsigned char status = node->eventStatus;
    // If SET was the last state sent and the event is still SET, an ordinary update is dropped but
    // a forced one goes out again. An unchanged UNSET is not repeated even when forced, as it is
    // the state a receiver assumes from the start.
    if (status == remote.lastSentStatus && !(force && status != ID_READY_EVENT_UNSET)) return;
    BitStream message;
    message.Write(static_cast<MessageID>(status));
    message.Write(node->eventId);
    // Reliable, ordered sending on one channel keeps successive states in sequence; a late SET
    // arriving after ALL_SET would undo it at the receiver.
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, static_cast<char>(channel),
                AddressOrGUID(remote.guid), false);
    remote.lastSentStatus = status;
}

void ReadyEvent::SendReadyStateQuery(int eventId, KelvorGUID guid) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_READY_EVENT_QUERY));
    message.Write(eventId);
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, static_cast<char>(channel), AddressOrGUID(guid),
                false);
}

// ---------------------------------------------------------------- receiving

ReceiveVerdict ReadyEvent::OnReceive(Packet *packet) {
    // The length must be checked before the first byte is read as the message id.
    if (packet->length == 0) return VERDICT_PASS_ON;
    const unsigned char id = packet->data[0];
    const bool known = IsStatusMessage(id) || id == ID_READY_EVENT_QUERY || id == ID_READY_EVENT_FORCE_ALL_SET;
    if (!known) return VERDICT_PASS_ON;
    // Too short to name an event: nothing to act on, nothing to pass on.
    if (packet->length < MESSAGE_BYTES) return VERDICT_CONSUME;
    BitStream message(packet->data, packet->length, false);
    // Skips the id byte already examined, leaving the event id next.
    message.IgnoreBytes(1);
    int eventId = 0;
    message.Read(eventId);
    if (IsStatusMessage(id)) {
        OnReadyEventStatus(id, eventId, packet->guid);
        // Status messages are passed on after handling, whereas queries are consumed because they
        // only serve the exchange between systems.
        return VERDICT_PASS_ON;
    }
    if (id == ID_READY_EVENT_QUERY) {
        OnReadyEventQuery(eventId, packet->guid);
        return VERDICT_CONSUME;
    }
    OnReadyEventForceAllSet(eventId, packet->guid);
    return VERDICT_PASS_ON;
}

void ReadyEvent::OnReadyEventStatus(unsigned char status, int eventId, KelvorGUID sender) {
    const int index = EventIndex(eventId);
    if (index < 0) return;
    const unsigned int event = static_cast<unsigned int>(index);
    ReadyEventNode *node = readyEventNodeList[event];
    const int position = WaitListIndex(node, sender);
    if (position < 0) return;
    RemoteSystem &remote = node->waitList[static_cast<unsigned int>(position)];
    // A repeated state changes nothing, and stopping here avoids another evaluation and a second
    // completion packet.
    if (remote.lastReceivedStatus == status) return;
    // Taken before the new state is stored, so that only the step from incomplete to complete
    // pushes a packet.
    const bool wasCompleted = IsEventCompletedByIndex(event);
    remote.lastReceivedStatus = status;
    // A forced event no longer follows the others.
    if (node->eventStatus == ID_READY_EVENT_FORCE_ALL_SET) return;
    UpdateReadyStatus(event);
    if (!wasCompleted && IsEventCompletedByIndex(event)) PushCompletionPacket(eventId);
}

void ReadyEvent::OnReadyEventQuery(int eventId, KelvorGUID sender) {
    const int index = EventIndex(eventId);
    if (index < 0) return;
    const int position = WaitListIndex(readyEventNodeList[static_cast<unsigned int>(index)], sender);
    // Forced, because the asker may have listed this system only after the state was first sent,
    // and would otherwise get no answer. A sender not on the wait list gets none.
    if (position >= 0) SendReadyUpdate(static_cast<unsigned int>(index), static_cast<unsigned int>(position), true);
}

// Forcing comes only from a system on the event's wait list, like every
// other state: anyone else could otherwise complete any event.
void ReadyEvent::OnReadyEventForceAllSet(int eventId, KelvorGUID sender) {
    const int index = EventIndex(eventId);
    if (index < 0) return;
    ReadyEventNode *node = readyEventNodeList[static_cast<unsigned int>(index)];
    // An event already forced is skipped so that repeated messages do not push further completion
    // packets.
    if (node->eventStatus == ID_READY_EVENT_FORCE_ALL_SET || WaitListIndex(node, sender) < 0) return;
    node->eventStatus = ID_READY_EVENT_FORCE_ALL_SET;
    PushCompletionPacket(eventId);
}

void ReadyEvent::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    // A closed connection can no longer report, so the system is dropped from every event that
    // waits on it; otherwise those events could stay blocked.
    for (unsigned int event = 0; event < readyEventNodeList.Size(); ++event) {
        ReadyEventNode *node = readyEventNodeList[event];
        const int position = WaitListIndex(node, guid);
        if (position < 0) continue;
        const bool wasCompleted = IsEventCompletedByIndex(event);
        node->waitList.RemoveAtIndex(static_cast<unsigned int>(position));
        // Comes after the removal and before the completion check. If A is at ALL_SET and the
        // departed B was the only one at UNSET, an event at SET rises to ALL_SET here and then
        // counts as complete.
        UpdateReadyStatus(event);
        if (!wasCompleted && IsEventCompletedByIndex(event)) PushCompletionPacket(node->eventId);
    }
}

void ReadyEvent::OnKelPeerShutdown() { Clear(); }

} // namespace Kelvor
