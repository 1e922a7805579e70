// Finding slots, and the application's questions about its connections.
// Application threads read slots under remoteSystemsMutex; the update thread
// is the only writer and uses the address lookup for its own searches.
#include "KelPeer.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"

#include <cstring>

namespace Kelvor {

// ---------------------------------------------------------------- lookups

KelPeer::RemoteSystemStruct *KelPeer::GetRemoteSystemFromSystemAddress(const SystemAddress &systemAddress,
                                                                      bool calledFromNetworkThread,
                                                                      bool onlyActive) const {
    // The unassigned address names no slot, and a null list means there are no slots, so both give
    // null before either search runs.
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS || remoteSystemList == nullptr) return nullptr;
    // The table is read here without a lock, so a caller passing true must be the update thread or
    // must keep cycles out, as GetSocketPolling does through HoldCycles. Callers passing false
    // hold remoteSystemsMutex and pay for the scan below.
    if (calledFromNetworkThread) {
        const int index = remoteSystemLookup.Find(systemAddress);
        if (index < 0) return nullptr;
        RemoteSystemStruct *remoteSystem = &remoteSystemList[index];
        return onlyActive && !remoteSystem->isActive ? nullptr : remoteSystem;
    }
    // Two slots may hold the same address, so the first match is not simply returned: an active
    // slot wins wherever it stands, and the first inactive one is only a fallback. With slot 2
    // inactive and slot 5 active the answer is 5; with both inactive it is 2, or null under
    // onlyActive.
    RemoteSystemStruct *inactive = nullptr;
    for (unsigned int i = 0; i < maximumNumberOfPeers; ++i) {
        RemoteSystemStruct *remoteSystem = &remoteSystemList[i];
        if (remoteSystem->systemAddress != systemAddress) continue;
        if (remoteSystem->isActive) return remoteSystem;
        if (inactive == nullptr) inactive = remoteSystem;
    }
    return onlyActive ? nullptr : inactive;
}

// Scans the slots without taking a lock itself. The first match wins, so with onlyActive false an
// inactive slot at a lower index hides an active one with the same GUID; GetIndexFromGuid searches
// twice for that reason.
KelPeer::RemoteSystemStruct *KelPeer::GetRemoteSystemFromGUID(const KelvorGUID &guid, bool onlyActive) const {
    if (guid == UNASSIGNED_KELVOR_GUID || remoteSystemList == nullptr) return nullptr;
    for (unsigned int i = 0; i < maximumNumberOfPeers; ++i) {
        RemoteSystemStruct *remoteSystem = &remoteSystemList[i];
        if (remoteSystem->guid == guid && (!onlyActive || remoteSystem->isActive)) return remoteSystem;
    }
    return nullptr;
}

// A GUID takes precedence when both identifiers are set, and the address is not tried if the GUID
// finds nothing. calledFromNetworkThread matters only for the address search, since a GUID has no
// lookup table here.
KelPeer::RemoteSystemStruct *KelPeer::GetRemoteSystem(const AddressOrGUID &systemIdentifier,
                                                     bool calledFromNetworkThread, bool onlyActive) const {
    if (systemIdentifier.guid != UNASSIGNED_KELVOR_GUID) return GetRemoteSystemFromGUID(systemIdentifier.guid, onlyActive);
    return GetRemoteSystemFromSystemAddress(systemIdentifier.systemAddress, calledFromNetworkThread, onlyActive);
}

int KelPeer::GetIndexFromSystemAddress(const SystemAddress &systemAddress, bool calledFromNetworkThread) const {
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS || remoteSystemList == nullptr) return -1;
    // The index carried in the address is only a hint: it is checked for range, then the slot must
    // be active and hold the same address. A stale hint therefore costs a search, not a wrong
    // answer.
    const unsigned int hint = systemAddress.systemIndex;
    if (hint < maximumNumberOfPeers && remoteSystemList[hint].isActive &&
        remoteSystemList[hint].systemAddress == systemAddress)
        return static_cast<int>(hint);
    if (calledFromNetworkThread) return remoteSystemLookup.Find(systemAddress);
    const RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(systemAddress, false, false);
    // Subtracting the start of the array turns the slot pointer into its index; a pointer to the
    // fourth slot gives 3.
    return remoteSystem == nullptr ? -1 : static_cast<int>(remoteSystem - remoteSystemList);
}

int KelPeer::GetIndexFromGuid(const KelvorGUID &guid) const {
    if (guid == UNASSIGNED_KELVOR_GUID || remoteSystemList == nullptr) return -1;
    const unsigned int hint = guid.systemIndex;
    if (hint < maximumNumberOfPeers && remoteSystemList[hint].isActive && remoteSystemList[hint].guid == guid)
        return static_cast<int>(hint);
    // Active slots are searched first and the rest only if that fails, so a leftover slot of an
    // earlier connection cannot hide the live one with the same GUID.
    const RemoteSystemStruct *remoteSystem = GetRemoteSystemFromGUID(guid, true);
    if (remoteSystem == nullptr) remoteSystem = GetRemoteSystemFromGUID(guid, false);
    return remoteSystem == nullptr ? -1 : static_cast<int>(remoteSystem - remoteSystemList);
}

void KelPeer::ReferenceRemoteSystem(const SystemAddress &systemAddress, unsigned int remoteSystemListIndex) {
    RemoteSystemStruct &remoteSystem = remoteSystemList[remoteSystemListIndex];
    // The table needs the old address as well as the new one, so this must run before the slot's
    // address is overwritten. It stays outside the mutex because application threads do not search
    // the table, and the old address can be read unlocked because only this thread writes it.
    remoteSystemLookup.Reference(remoteSystemListIndex, remoteSystem.systemAddress, systemAddress);
    SimpleMutexLock hold(remoteSystemsMutex);
    remoteSystem.systemAddress = systemAddress;
    // The assignment above also copied the caller's systemIndex, which may belong to another slot
    // or to none. Storing this slot's own index makes every address later copied out of the slot
    // carry a correct hint.
    remoteSystem.systemAddress.systemIndex = static_cast<SystemIndex>(remoteSystemListIndex);
}

bool KelPeer::IsLoopbackAddress(const AddressOrGUID &systemIdentifier, bool matchPort) const {
    // A GUID settles the question alone; the addresses below are compared only when none is given.
    if (systemIdentifier.guid != UNASSIGNED_KELVOR_GUID) return systemIdentifier.guid == myGuid;
    const SystemAddress &address = systemIdentifier.systemAddress;
    SimpleMutexLock hold(remoteSystemsMutex);
    // The first entry with a zero ip ends the list, so an address stored after such a gap is not
    // compared.
    for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS && ipList[i].address.ip != 0; ++i) {
        if (matchPort ? ipList[i] == address : ipList[i].EqualsExcludingPort(address)) return true;
    }
    if (firstExternalAddress == UNASSIGNED_SYSTEM_ADDRESS) return false;
    return matchPort ? firstExternalAddress == address : firstExternalAddress.EqualsExcludingPort(address);
}

// ---------------------------------------------------------------- connections

unsigned short KelPeer::NumberOfConnections() const {
    SimpleMutexLock hold(remoteSystemsMutex);
    unsigned short count = 0;
    // The active list also holds connections still in their handshake or already closing, so the
    // mode decides what counts.
    for (unsigned int i = 0; i < activeSystemListSize; ++i)
        if (activeSystemList[i]->connectMode == MODE_CONNECTED) ++count;
    return count;
}

// numberOfSystems is the array's capacity on entry and the number of connections on return. With
// five connected and a capacity of 3, three addresses are written and 3 is returned, with no sign
// that two were left out. With a null array the capacity is ignored and the result is 5, which a
// caller can use to size the array.
bool KelPeer::GetConnectionList(SystemAddress *remoteSystems, unsigned short *numberOfSystems) const {
    if (numberOfSystems == nullptr) return false;
    SimpleMutexLock hold(remoteSystemsMutex);
    if (remoteSystemList == nullptr) {
        *numberOfSystems = 0;
        return false;
    }
    unsigned short count = 0;
    for (unsigned int i = 0; i < activeSystemListSize; ++i) {
        const RemoteSystemStruct *remoteSystem = activeSystemList[i];
        if (remoteSystem->connectMode != MODE_CONNECTED) continue;
        if (remoteSystems != nullptr) {
            if (count >= *numberOfSystems) break;
            remoteSystems[count] = remoteSystem->systemAddress;
        }
        ++count;
    }
    *numberOfSystems = count;
    return true;
}

void KelPeer::GetSystemList(DataStructures::List<SystemAddress> &addresses,
                            DataStructures::List<KelvorGUID> &guids) const {
    addresses.Clear(false, _FILE_AND_LINE_);
    guids.Clear(false, _FILE_AND_LINE_);
    // Both lists are filled in one pass under one lock, so entry i of each describes the same
    // connection.
    SimpleMutexLock hold(remoteSystemsMutex);
    for (unsigned int i = 0; i < activeSystemListSize; ++i) {
        const RemoteSystemStruct *remoteSystem = activeSystemList[i];
        if (remoteSystem->connectMode != MODE_CONNECTED) continue;
        addresses.Push(remoteSystem->systemAddress, _FILE_AND_LINE_);
        guids.Push(remoteSystem->guid, _FILE_AND_LINE_);
    }
}

// Takes the lock that the two-argument overload leaves to its caller. The false sends it to the
// slot scan rather than to the update thread's table.
int KelPeer::GetIndexFromSystemAddress(const SystemAddress systemAddress) const {
    SimpleMutexLock hold(remoteSystemsMutex);
    return GetIndexFromSystemAddress(systemAddress, false);
}

// The index is a slot number, not a position among the connections, so free slots and unfinished
// handshakes answer with the unassigned address. A loop over all connections has to skip those
// answers rather than stop at the first one.
SystemAddress KelPeer::GetSystemAddressFromIndex(unsigned int index) {
    SimpleMutexLock hold(remoteSystemsMutex);
    if (remoteSystemList == nullptr || index >= maximumNumberOfPeers) return UNASSIGNED_SYSTEM_ADDRESS;
    const RemoteSystemStruct &remoteSystem = remoteSystemList[index];
    if (!remoteSystem.isActive || remoteSystem.connectMode != MODE_CONNECTED) return UNASSIGNED_SYSTEM_ADDRESS;
    return remoteSystem.systemAddress;
}

KelvorGUID KelPeer::GetGUIDFromIndex(unsigned int index) {
    SimpleMutexLock hold(remoteSystemsMutex);
    if (remoteSystemList == nullptr || index >= maximumNumberOfPeers) return UNASSIGNED_KELVOR_GUID;
    const RemoteSystemStruct &remoteSystem = remoteSystemList[index];
    if (!remoteSystem.isActive || remoteSystem.connectMode != MODE_CONNECTED) return UNASSIGNED_KELVOR_GUID;
    return remoteSystem.guid;
}

// The returned reference stays valid, but its value lasts only until this thread's next call. To
// compare the GUIDs of two addresses, copy the first before asking for the second.
const KelvorGUID &KelPeer::GetGuidFromSystemAddress(const SystemAddress input) const {
    // The answer is a copy per thread: a reference into a slot could change
    // under the caller.
    static thread_local KelvorGUID answer;
    // Asking about no address means asking about this peer itself.
    if (input == UNASSIGNED_SYSTEM_ADDRESS) {
        answer = myGuid;
        return answer;
    }
    answer = UNASSIGNED_KELVOR_GUID;
    SimpleMutexLock hold(remoteSystemsMutex);
    if (remoteSystemList == nullptr) return answer;
    const unsigned int hint = input.systemIndex;
    // Neither the hint nor the scan below asks for an active slot, so a closed connection is still
    // answered while its slot keeps the address.
    if (hint < maximumNumberOfPeers && remoteSystemList[hint].systemAddress == input) {
        answer = remoteSystemList[hint].guid;
        // The answer carries the slot number, so a later lookup by this GUID can go straight to
        // the slot.
        answer.systemIndex = static_cast<SystemIndex>(hint);
        return answer;
    }
    for (unsigned int i = 0; i < maximumNumberOfPeers; ++i) {
        if (remoteSystemList[i].systemAddress != input) continue;
        answer = remoteSystemList[i].guid;
        answer.systemIndex = static_cast<SystemIndex>(i);
        return answer;
    }
    return answer;
}

SystemAddress KelPeer::GetSystemAddressFromGuid(const KelvorGUID input) const {
    if (input == UNASSIGNED_KELVOR_GUID) return UNASSIGNED_SYSTEM_ADDRESS;
    SimpleMutexLock hold(remoteSystemsMutex);
    // Answered before the list is checked, so this peer's own GUID resolves even when there are no
    // slots.
    if (input == myGuid) return ipList[0];
    if (remoteSystemList == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    const unsigned int hint = input.systemIndex;
    if (hint < maximumNumberOfPeers && remoteSystemList[hint].guid == input) return remoteSystemList[hint].systemAddress;
    for (unsigned int i = 0; i < maximumNumberOfPeers; ++i) {
        if (remoteSystemList[i].guid != input) continue;
        SystemAddress address = remoteSystemList[i].systemAddress;
        address.systemIndex = static_cast<SystemIndex>(i);
        return address;
    }
    return UNASSIGNED_SYSTEM_ADDRESS;
}

LinkState KelPeer::GetConnectionState(const AddressOrGUID systemIdentifier) {
    // A queued request is reported as pending whatever an older slot with the same address says,
    // and the queue is asked before remoteSystemsMutex is taken. An identifier with only a GUID
    // skips this step.
    if (systemIdentifier.systemAddress != UNASSIGNED_SYSTEM_ADDRESS &&
        IsRequestedConnectionQueued(systemIdentifier.systemAddress))
        return LINK_PENDING;

    SimpleMutexLock hold(remoteSystemsMutex);
    int index = -1;
    // Here the address takes precedence over the GUID, the reverse of GetRemoteSystem.
    if (systemIdentifier.systemAddress != UNASSIGNED_SYSTEM_ADDRESS)
        index = GetIndexFromSystemAddress(systemIdentifier.systemAddress, false);
    else
        index = GetIndexFromGuid(systemIdentifier.guid);
    if (index < 0) return LINK_NONE;
    const RemoteSystemStruct &remoteSystem = remoteSystemList[index];
    // An inactive slot that still holds the identifier means closed, while no slot at all means
    // none. This test comes before the switch because the mode describes only an active slot.
    if (!remoteSystem.isActive) return LINK_CLOSED;
    switch (remoteSystem.connectMode) {
    case MODE_CLOSE_WHEN_SENT:
    case MODE_CLOSE_WHEN_ACKED:
        return LINK_CLOSING;
    case MODE_CLOSE_SILENTLY_WHEN_SENT:
        return LINK_CLOSING_SILENTLY;
    case MODE_REQUEST_SENT:
    case MODE_REQUEST_ACCEPTED:
    case MODE_UNVERIFIED:
        return LINK_CONNECTING;
    case MODE_CONNECTED:
        return LINK_CONNECTED;
    default:
        return LINK_NONE;
    }
}

// ---------------------------------------------------------------- addresses

SystemAddress KelPeer::GetInternalID(const SystemAddress systemAddress, const int index) const {
    if (index < 0 || index >= static_cast<int>(MAXIMUM_NUMBER_OF_INTERNAL_IDS)) return UNASSIGNED_SYSTEM_ADDRESS;
    SimpleMutexLock hold(remoteSystemsMutex);
    // The unassigned address asks for this peer's own list; any other address reads what that
    // remote system reported, and only while its slot is active.
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return ipList[index];
    const RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(systemAddress, false, true);
    return remoteSystem == nullptr ? UNASSIGNED_SYSTEM_ADDRESS : remoteSystem->theirInternalSystemAddress[index];
}

// IsLoopbackAddress stops at the first entry with a zero ip, so entries should be filled from
// index 0 without gaps.
void KelPeer::SetInternalID(SystemAddress systemAddress, int index) {
    if (index < 0 || index >= static_cast<int>(MAXIMUM_NUMBER_OF_INTERNAL_IDS)) return;
    SimpleMutexLock hold(remoteSystemsMutex);
    ipList[index] = systemAddress;
}

SystemAddress KelPeer::GetExternalID(const SystemAddress target) const {
    SimpleMutexLock hold(remoteSystemsMutex);
    if (target == UNASSIGNED_SYSTEM_ADDRESS) return firstExternalAddress;
    if (remoteSystemList == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    // An active slot answers at once, even if its external address is still unassigned. Inactive
    // slots only leave a candidate, each known one replacing the last, so with known addresses in
    // inactive slots 1 and 4 the result is the one from slot 4.
    SystemAddress fromInactive = UNASSIGNED_SYSTEM_ADDRESS;
    for (unsigned int i = 0; i < maximumNumberOfPeers; ++i) {
        const RemoteSystemStruct &remoteSystem = remoteSystemList[i];
        if (remoteSystem.systemAddress != target) continue;
        if (remoteSystem.isActive) return remoteSystem.myExternalSystemAddress;
        if (remoteSystem.myExternalSystemAddress != UNASSIGNED_SYSTEM_ADDRESS)
            fromInactive = remoteSystem.myExternalSystemAddress;
    }
    return fromInactive;
}

// Slots are written only by the update thread, so the change is queued as a command: the GUID says
// which system, the address is its new value. Nothing is reported if the peer is inactive or no
// command can be allocated.
void KelPeer::ChangeSystemAddress(KelvorGUID guid, const SystemAddress &systemAddress) {
    if (!IsActive()) return;
    BufferedCommandStruct *command = AllocateCommand();
    if (command == nullptr) return;
    command->command = BufferedCommandStruct::BCS_CHANGE_SYSTEM_ADDRESS;
    command->systemIdentifier.guid = guid;
    command->systemIdentifier.systemAddress = systemAddress;
    QueueCommand(command);
}

// ---------------------------------------------------------------- time-outs and layer settings

void KelPeer::SetTimeoutTime(TimeMS timeMS, const SystemAddress target) {
    SimpleMutexLock hold(remoteSystemsMutex);
    // The unassigned address sets the default and overwrites every active connection's own value,
    // including one set earlier for a single target. A named target changes that connection alone
    // and leaves the default as it was.
    if (target == UNASSIGNED_SYSTEM_ADDRESS) {
        defaultTimeoutTime = timeMS;
        for (unsigned int i = 0; i < activeSystemListSize; ++i) {
            activeSystemList[i]->timeoutTime = timeMS;
            activeSystemList[i]->timeoutChanged = true;
        }
    } else {
        RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(target, false, true);
        if (remoteSystem == nullptr) return;
        remoteSystem->timeoutTime = timeMS;
        remoteSystem->timeoutChanged = true;
    }
    // Raised after the values are stored. No reliability layer is called from this thread, and an
    // unknown target has already returned without raising it.
    layerSettingsChanged = true;
}

TimeMS KelPeer::GetTimeoutTime(const SystemAddress target) {
    SimpleMutexLock hold(remoteSystemsMutex);
    if (target == UNASSIGNED_SYSTEM_ADDRESS) return defaultTimeoutTime;
    const RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(target, false, true);
    // The explicit load gives both arms of the conditional the same type; the default is an atomic
    // and the slot's value is not.
    return remoteSystem == nullptr ? defaultTimeoutTime.load() : remoteSystem->timeoutTime;
}

int KelPeer::GetMTUSize(const SystemAddress target) const {
    SimpleMutexLock hold(remoteSystemsMutex);
    // The unassigned address finds no slot, so it yields the default, as does a system that is not
    // active.
    const RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(target, false, true);
    return remoteSystem == nullptr ? defaultMTUSize : remoteSystem->MTUSize;
}

void KelPeer::SetSplitMessageProgressInterval(int interval) {
    splitMessageProgressInterval = interval < 0 ? 0 : interval;
    layerSettingsChanged = true;
}

int KelPeer::GetSplitMessageProgressInterval() const { return splitMessageProgressInterval; }

void KelPeer::SetUnreliableTimeout(TimeMS timeoutMS) {
    unreliableTimeout = timeoutMS;
    layerSettingsChanged = true;
}

void KelPeer::SetAckDelay(TimeUS delayUS) {
    // Excess values are capped rather than refused, and GetAckDelay returns the capped value.
    ackDelay = delayUS > ACK_DELAY_MAXIMUM_US ? ACK_DELAY_MAXIMUM_US : delayUS;
    layerSettingsChanged = true;
}

TimeUS KelPeer::GetAckDelay() const { return ackDelay; }

void KelPeer::SetUpdateInterval(unsigned int milliseconds) {
    // Kept within 1 to 1000, so 0 becomes 1 and 5000 becomes 1000. The lower bound matters in
    // polling mode: WaitForPacketPolling uses this as its longest pause, and a pause of 0 would
    // skip the sleep and spin.
    updateInterval = milliseconds < 1 ? 1 : milliseconds > 1000 ? 1000 : milliseconds;
    WakeUpdateThread(); // a long sleep already begun ends now
}

unsigned int KelPeer::GetUpdateInterval() const { return updateInterval; }

void KelPeer::SetResendMargin(TimeUS marginUS) {
    resendMargin = marginUS > RESEND_MARGIN_MAXIMUM_US ? RESEND_MARGIN_MAXIMUM_US : marginUS;
    layerSettingsChanged = true;
}

TimeUS KelPeer::GetResendMargin() const { return resendMargin; }

void KelPeer::SetLossTolerance(unsigned int percent) {
    // The adaptive setting is a marker, not a percentage, so it is tested before the cap that
    // might otherwise change it.
    lossTolerancePercent = percent == LOSS_TOLERANCE_ADAPTIVE          ? LOSS_TOLERANCE_ADAPTIVE
                           : percent > LOSS_TOLERANCE_MAXIMUM_PERCENT ? LOSS_TOLERANCE_MAXIMUM_PERCENT
                                                                      : percent;
    layerSettingsChanged = true;
}

unsigned int KelPeer::GetLossTolerance() const { return lossTolerancePercent; }

// SetMaximumSendWindow caps with the first constant, so a change to only one of the two must stop
// the build.
static_assert(SEND_WINDOW_MAXIMUM_DATAGRAMS == CCKelvorSlidingWindow::MAXIMUM_WINDOW_DATAGRAMS,
              "the peer's bound is the window's own");

void KelPeer::SetMaximumSendWindow(unsigned int datagrams) {
    // Zero becomes 1, since a window of no datagrams would let nothing be sent.
    maximumSendWindow = datagrams < 1                               ? 1
                        : datagrams > SEND_WINDOW_MAXIMUM_DATAGRAMS ? SEND_WINDOW_MAXIMUM_DATAGRAMS
                                                                    : datagrams;
    layerSettingsChanged = true;
}

unsigned int KelPeer::GetMaximumSendWindow() const { return maximumSendWindow; }

// Goes through the public setters, so each value gets its usual bounds and raises its usual flag
// or wake-up. It overwrites these five settings; a caller who wants to adjust one does so
// afterwards.
void KelPeer::UseLowLatencyProfile() {
    SetAckDelay(LOW_LATENCY_ACK_DELAY_US);
    SetUpdateInterval(LOW_LATENCY_UPDATE_INTERVAL_MS);
    SetResendMargin(LOW_LATENCY_RESEND_MARGIN_US);
    SetLossTolerance(LOSS_TOLERANCE_ADAPTIVE);
    SetMaximumSendWindow(LOW_LATENCY_SEND_WINDOW_DATAGRAMS);
}

void KelPeer::SetPerConnectionOutgoingBandwidthLimit(unsigned maxBitsPerSecond) {
    perConnectionOutgoingBandwidthLimit = maxBitsPerSecond;
}

// ---------------------------------------------------------------- bans

void KelPeer::AddToBanList(const char *IP, TimeMS milliseconds) { banList.Add(IP, milliseconds, GetTime()); }
void KelPeer::RemoveFromBanList(const char *IP) { banList.Remove(IP); }
void KelPeer::ClearBanList() { banList.Clear(); }
// AddToBanList passes the same clock, so a ban's duration and this check are measured alike.
bool KelPeer::IsBanned(const char *IP) { return banList.IsBanned(IP, GetTime()); }
void KelPeer::SetLimitIPConnectionFrequency(bool b) { limitIPConnectionFrequency = b; }

void KelPeer::AllowConnectionResponseIPMigration(bool allow) { allowConnectionResponseIPMigration = allow; }

// ---------------------------------------------------------------- statistics

KelvorStatistics *KelPeer::GetStatistics(const SystemAddress systemAddress, KelvorStatistics *rns) {
    // Used when the caller gives no record. The pointer returned then refers to this thread's
    // copy, which the next such call on the thread overwrites.
    static thread_local KelvorStatistics shared;
    KelvorStatistics *record = rns != nullptr ? rns : &shared;
    // Without threads, a connection's statistics change only in a cycle or a
    // direct send, both under cycleMutex, so the layers publish no copies and
    // readers hold that mutex instead (before remoteSystemsMutex, the order a
    // cycle takes them in).
    const std::unique_lock<std::mutex> noCycle = HoldCycles();
    SimpleMutexLock hold(remoteSystemsMutex);
    if (!IsActive() || remoteSystemList == nullptr) return nullptr;
    if (systemAddress != UNASSIGNED_SYSTEM_ADDRESS) {
        // Only a live connection has statistics worth reporting.
        RemoteSystemStruct *remoteSystem = GetRemoteSystemFromSystemAddress(systemAddress, false, true);
        if (remoteSystem == nullptr) return nullptr;
        return remoteSystem->reliabilityLayer.GetStatistics(record);
    }
    // The first active connection is written straight into the record, replacing whatever the
    // caller left there; the others are read into a temporary and added. With three active slots
    // that is one fill and two additions, so old contents never enter the sum.
    bool first = true;
    for (unsigned int i = 0; i < maximumNumberOfPeers; ++i) {
        if (!remoteSystemList[i].isActive) continue;
        if (first) {
            remoteSystemList[i].reliabilityLayer.GetStatistics(record);
            first = false;
        } else {
            KelvorStatistics more;
            remoteSystemList[i].reliabilityLayer.GetStatistics(&more);
            *record += more;
        }
    }
    // No connection: no sum. The record is zeroed rather than left as the
    // caller's, and null says there was nothing to add up.
    if (first) {
        std::memset(record, 0, sizeof(*record));
        return nullptr;
    }
    return record;
}

// Reports one slot and never a sum. It accepts any active slot, even one still in its handshake,
// and leaves the record untouched when it returns false.
bool KelPeer::GetStatistics(const unsigned int index, KelvorStatistics *rns) {
    if (rns == nullptr) return false;
    // This lock is empty in threaded mode, and also inside a cycle, where the thread already holds
    // cycleMutex and locking it a second time would be undefined.
    const std::unique_lock<std::mutex> noCycle = HoldCycles();
    SimpleMutexLock hold(remoteSystemsMutex);
    if (remoteSystemList == nullptr || index >= maximumNumberOfPeers || !remoteSystemList[index].isActive) return false;
    remoteSystemList[index].reliabilityLayer.GetStatistics(rns);
    return true;
}

void KelPeer::GetStatisticsList(DataStructures::List<SystemAddress> &addresses, DataStructures::List<KelvorGUID> &guids,
                                DataStructures::List<KelvorStatistics> &statistics) {
    // Cleared before the activity check, so an inactive peer returns empty lists rather than old
    // entries.
    addresses.Clear(false, _FILE_AND_LINE_);
    guids.Clear(false, _FILE_AND_LINE_);
    statistics.Clear(false, _FILE_AND_LINE_);
    const std::unique_lock<std::mutex> noCycle = HoldCycles();
    SimpleMutexLock hold(remoteSystemsMutex);
    if (!IsActive() || remoteSystemList == nullptr) return;
    for (unsigned int i = 0; i < activeSystemListSize; ++i) {
        RemoteSystemStruct *remoteSystem = activeSystemList[i];
        if (remoteSystem->connectMode != MODE_CONNECTED) continue;
        // A fresh record for each connection, pushed in step with its address and GUID, so the
        // same index in all three lists means the same connection.
        KelvorStatistics record;
        remoteSystem->reliabilityLayer.GetStatistics(&record);
        addresses.Push(remoteSystem->systemAddress, _FILE_AND_LINE_);
        guids.Push(remoteSystem->guid, _FILE_AND_LINE_);
        statistics.Push(record, _FILE_AND_LINE_);
    }
}

} // namespace Kelvor
