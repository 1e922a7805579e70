/*
 * Checks messages from systems that were put into numbered sets, and acts on disallowed messages
 * and on systems that stay too long. filterList owns the sets, ordered by ID; systemList holds one
 * record per system with a raw pointer to its set, so the records must go before their set is
 * freed. OnReceive finds the sender's record, tests its set and hands a refused message to
 * OnInvalidMessage, while Update periodically hands overdue systems to ExpireSystem. Both paths
 * end in Ban and Kick, and both copy what they need before the application's callback runs, since
 * it may change either table.
 */
#include "MessageFilter.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "StringCompressor.h"
#include "TCPInterface.h"

namespace Kelvor {

namespace {

// The byte after ID_RPC_PLUGIN in RPC4's messages (RPC4.h): calls and
// signals carry a procedure name, returns do not.
const unsigned char RPC4_CALL = 0;
const unsigned char RPC4_SIGNAL = 2;
// ID_TIMESTAMP and its 8-byte time come before the identifier that counts.
const unsigned int TIMESTAMPED_IDENTIFIER_OFFSET = 1 + 8;

// The connection and system notices of the peer, which always pass.
bool AlwaysPasses(unsigned char id) {
    // ID_TIMESTAMP lies inside the range but is left out so that OnReceive goes on to judge the
    // identifier behind the time; otherwise a message would pass merely by carrying one.
    return id >= ID_CONNECTION_REQUEST_ACCEPTED && id <= ID_REMOTE_NEW_INCOMING_CONNECTION &&
           id != ID_INCOMPATIBLE_PROTOCOL_VERSION && id != ID_TIMESTAMP;
}

// Keeps an identifier a valid index into the 256 entries of FilterSet::allowed.
int ClampToIdentifier(int value) { return value < 0 ? 0 : (value > 255 ? 255 : value); }

} // namespace

FilterSet::FilterSet()
    : banOnTimeout(false), kickOnDisallowed(false), banOnDisallowed(false), disallowedBanTimeMS(0),
      timeoutBanTimeMS(0), maxTimeInSetMS(0), disallowedCallback(nullptr), disallowedUserData(nullptr),
      timeoutCallback(nullptr), timeoutUserData(nullptr), setID(0) {
    // The array is not in the initialiser list, so without this loop its entries would hold
    // indeterminate values.
    for (bool &entry : allowed) entry = false;
}

// Compares a bare ID with a stored set, so filterList can be searched without building a FilterSet
// as the key. A smaller key gives -1, an equal one 0, a larger one 1.
int FilterSetComp(const int &key, FilterSet *const &data) {
    if (key < data->setID) return -1;
    return key == data->setID ? 0 : 1;
}

MessageFilter *MessageFilter::GetInstance() { return KelNew<MessageFilter>(_FILE_AND_LINE_); }

void MessageFilter::DestroyInstance(MessageFilter *filter) { KelDelete(filter, _FILE_AND_LINE_); }

// Starting the clock at construction puts the first look at time limits a little over
// EXAMINATION_DELAY_MS later. The compressor reference taken here is given back in the destructor.
MessageFilter::MessageFilter() : autoAddNewConnectionsToFilter(-1), whenLastTimeoutCheck(GetTime()) {
    // Procedure names are decoded with the shared string compressor.
    StringCompressor::AddReference();
}

// The list stores plain pointers and would not free the sets itself, hence the call to Clear.
MessageFilter::~MessageFilter() {
    Clear();
    StringCompressor::RemoveReference();
}

// ---------------------------------------------------------------- sets

FilterSet *MessageFilter::FindFilterSet(int filterSetID) const {
    bool exists = false;
    const unsigned int index = filterList.GetIndexFromKey(filterSetID, &exists);
    return exists ? filterList[index] : nullptr;
}

// Returns null when the set cannot be allocated or stored, which is why the setters test the
// result before using it.
FilterSet *MessageFilter::GetOrCreateFilterSet(int filterSetID) {
    if (FilterSet *existing = FindFilterSet(filterSetID)) return existing;
    FilterSet *filterSet = KelNew<FilterSet>(_FILE_AND_LINE_);
    if (filterSet == nullptr) return nullptr;
    filterSet->setID = filterSetID;
    // MAX_UNSIGNED_LONG is the failure result of Insert. The list then does not hold the set, so
    // it is freed here rather than leaked.
    if (filterList.Insert(filterSetID, filterSet, true, _FILE_AND_LINE_) == DataStructures::MAX_UNSIGNED_LONG) {
        KelDelete(filterSet, _FILE_AND_LINE_);
        return nullptr;
    }
    return filterSet;
}

// The set is made at once, so it can be listed and configured before the first connection arrives.
// A negative ID makes no set and only switches the feature off.
void MessageFilter::SetAutoAddNewConnectionsToFilter(int filterSetID) {
    if (filterSetID >= 0) GetOrCreateFilterSet(filterSetID);
    autoAddNewConnectionsToFilter = filterSetID;
}

void MessageFilter::SetAllowMessageID(bool allow, int messageIDStart, int messageIDEnd, int filterSetID) {
    FilterSet *filterSet = GetOrCreateFilterSet(filterSetID);
    if (filterSet == nullptr) return;
    // Both ends are clamped separately: -5 to 300 covers 0 to 255, but 300 to 400 becomes 255 to
    // 255 and still changes entry 255. A start above the end, once clamped, changes nothing.
    const int end = ClampToIdentifier(messageIDEnd);
    for (int id = ClampToIdentifier(messageIDStart); id <= end; ++id) filterSet->allowed[id] = allow;
}

// Keeps the name list and the ID_RPC_PLUGIN flag in step, because OnReceive tests the flag before
// it looks at a name. The set is made even when uniqueID is null.
void MessageFilter::SetAllowRPC4(bool allow, const char *uniqueID, int filterSetID) {
    FilterSet *filterSet = GetOrCreateFilterSet(filterSetID);
    if (filterSet == nullptr || uniqueID == nullptr) return;
    KelString name;
    name = uniqueID; // as it stands: the constructor would take it for a format
    bool exists = false;
    // When the name is missing, index is the place where it belongs in the sorted list, so the
    // insertion below needs no second search.
    const unsigned int index = filterSet->allowedRpcNames.GetIndexFromKey(name, &exists);
    if (allow) {
        // A name already present is not added twice. If the insertion fails, the flag stays as it
        // was, so the message type is not opened without its name.
        if (!exists && !filterSet->allowedRpcNames.InsertAtIndex(name, index, _FILE_AND_LINE_)) return;
        filterSet->allowed[ID_RPC_PLUGIN] = true;
        return;
    }
    if (exists) filterSet->allowedRpcNames.RemoveAtIndex(index);
    // This runs even when the name was not in the list, so with an empty list it also withdraws an
    // ID_RPC_PLUGIN that was allowed through SetAllowMessageID.
    if (filterSet->allowedRpcNames.Size() == 0) filterSet->allowed[ID_RPC_PLUGIN] = false;
}

void MessageFilter::SetActionOnDisallowedMessage(bool kickOnDisallowed, bool banOnDisallowed, TimeMS banTimeMS,
                                                 int filterSetID) {
    FilterSet *filterSet = GetOrCreateFilterSet(filterSetID);
    if (filterSet == nullptr) return;
    filterSet->kickOnDisallowed = kickOnDisallowed;
    filterSet->banOnDisallowed = banOnDisallowed;
    filterSet->disallowedBanTimeMS = banTimeMS;
}

void MessageFilter::SetDisallowedMessageCallback(int filterSetID, void *userData,
                                                 MessageFilterDisallowedCallback callback) {
    FilterSet *filterSet = GetOrCreateFilterSet(filterSetID);
    if (filterSet == nullptr) return;
    filterSet->disallowedCallback = callback;
    filterSet->disallowedUserData = userData;
}

void MessageFilter::SetTimeoutCallback(int filterSetID, void *userData, MessageFilterTimeoutCallback callback) {
    FilterSet *filterSet = GetOrCreateFilterSet(filterSetID);
    if (filterSet == nullptr) return;
    filterSet->timeoutCallback = callback;
    filterSet->timeoutUserData = userData;
}

void MessageFilter::SetFilterMaxTime(int allowedTimeMS, bool banOnExceed, TimeMS banTimeMS, int filterSetID) {
    FilterSet *filterSet = GetOrCreateFilterSet(filterSetID);
    if (filterSet == nullptr) return;
    // Negative values become 0, which UpdateAt reads as no limit.
    filterSet->maxTimeInSetMS = allowedTimeMS > 0 ? static_cast<TimeMS>(allowedTimeMS) : 0;
    filterSet->banOnTimeout = banOnExceed;
    filterSet->timeoutBanTimeMS = banTimeMS;
}

unsigned MessageFilter::GetFilterSetCount() const { return filterList.Size(); }

int MessageFilter::GetFilterSetIDByIndex(unsigned index) const {
    return index < filterList.Size() ? filterList[index]->setID : -1;
}

// Removes the records that point to the set before freeing it. If autoAddNewConnectionsToFilter
// still names this ID, the next new connection makes the set again, with nothing allowed.
void MessageFilter::DeleteFilterSet(int filterSetID) {
    bool exists = false;
    const unsigned int index = filterList.GetIndexFromKey(filterSetID, &exists);
    if (!exists) return;
    FilterSet *filterSet = filterList[index];
    // The walk goes over copied lists, in which keys[i] belongs to systems[i], so removing entries
    // from the table does not disturb it.
    DataStructures::List<FilteredSystem> systems;
    DataStructures::List<AddressOrGUID> keys;
    systemList.GetAsList(systems, keys, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < systems.Size(); ++i)
        if (systems[i].filter == filterSet) systemList.Remove(keys[i], _FILE_AND_LINE_);
    filterList.RemoveAtIndex(index);
    KelDelete(filterSet, _FILE_AND_LINE_);
}

// Empties the table first so that no record is left pointing to a freed set. The automatic set ID
// is not reset, so a later connection may create that set anew in its default state.
void MessageFilter::Clear() {
    systemList.Clear(_FILE_AND_LINE_);
    for (unsigned int i = 0; i < filterList.Size(); ++i) KelDelete(filterList[i], _FILE_AND_LINE_);
    filterList.Clear(false, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- systems

AddressOrGUID MessageFilter::KeyFor(const AddressOrGUID &system) const {
    // A GUID is preferred because it is how a peer's packets are looked up first. The address
    // becomes the key only when no GUID is given and the peer, if there is one, knows none for it.
    if (system.guid != UNASSIGNED_KELVOR_GUID) return AddressOrGUID(system.guid);
    if (peerInterface != nullptr && system.systemAddress != UNASSIGNED_SYSTEM_ADDRESS) {
        const KelvorGUID guid = peerInterface->GetGuidFromSystemAddress(system.systemAddress);
        if (guid != UNASSIGNED_KELVOR_GUID) return AddressOrGUID(guid);
    }
    return AddressOrGUID(system.systemAddress);
}

// Tries the possible keys in turn: the given GUID, the address, then the GUID the peer reports for
// that address. The last step is skipped when a GUID was given, as that key has already been
// tried. The result points to the stored record, so Enter can change it in place.
FilteredSystem *MessageFilter::FindSystem(const AddressOrGUID &system) {
    if (system.guid != UNASSIGNED_KELVOR_GUID)
        if (FilteredSystem *found = systemList.Peek(AddressOrGUID(system.guid))) return found;
    if (system.systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return nullptr;
    if (FilteredSystem *found = systemList.Peek(AddressOrGUID(system.systemAddress))) return found;
    if (system.guid != UNASSIGNED_KELVOR_GUID || peerInterface == nullptr) return nullptr;
    const KelvorGUID guid = peerInterface->GetGuidFromSystemAddress(system.systemAddress);
    return guid != UNASSIGNED_KELVOR_GUID ? systemList.Peek(AddressOrGUID(guid)) : nullptr;
}

// Removes the system under each key FindSystem would try, without stopping at the first match, so
// a record stored by address goes as well as one stored by GUID.
void MessageFilter::RemoveSystem(const AddressOrGUID &system) {
    if (system.guid != UNASSIGNED_KELVOR_GUID) systemList.Remove(AddressOrGUID(system.guid), _FILE_AND_LINE_);
    if (system.systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return;
    systemList.Remove(AddressOrGUID(system.systemAddress), _FILE_AND_LINE_);
    if (system.guid == UNASSIGNED_KELVOR_GUID && peerInterface != nullptr) {
        const KelvorGUID guid = peerInterface->GetGuidFromSystemAddress(system.systemAddress);
        if (guid != UNASSIGNED_KELVOR_GUID) systemList.Remove(AddressOrGUID(guid), _FILE_AND_LINE_);
    }
}

void MessageFilter::Enter(const AddressOrGUID &system, FilterSet *filterSet, Time enteredAt) {
    // A known system keeps its record and its key, even if it was stored by address and has a GUID
    // by now. Only the set and the entry time change, which keeps it to one set at a time.
    if (FilteredSystem *existing = FindSystem(system)) {
        existing->filter = filterSet;
        existing->timeEnteredThisSet = enteredAt;
        return;
    }
    const AddressOrGUID key = KeyFor(system);
    FilteredSystem entry;
    entry.filter = filterSet;
    entry.timeEnteredThisSet = enteredAt;
    entry.system = system;
    // Records the GUID the peer supplied for a bare address, so that callbacks and Kick get both
    // identities.
    if (entry.system.guid == UNASSIGNED_KELVOR_GUID) entry.system.guid = key.guid;
    systemList.Push(key, entry, _FILE_AND_LINE_);
}

void MessageFilter::SetSystemFilterSet(AddressOrGUID addressOrGUID, int filterSetID) {
    SetSystemFilterSet(addressOrGUID, filterSetID, GetTime());
}

void MessageFilter::SetSystemFilterSet(AddressOrGUID addressOrGUID, int filterSetID, Time enteredAt) {
    // Removal comes before the undefined check and makes no set; GetOrCreateFilterSet is reached
    // only with an ID of 0 or more.
    if (filterSetID < 0) {
        RemoveSystem(addressOrGUID);
        return;
    }
    if (addressOrGUID.IsUndefined()) return;
    FilterSet *filterSet = GetOrCreateFilterSet(filterSetID);
    if (filterSet != nullptr) Enter(addressOrGUID, filterSet, enteredAt);
}

int MessageFilter::GetSystemFilterSet(AddressOrGUID addressOrGUID) {
    const FilteredSystem *system = FindSystem(addressOrGUID);
    // The filter pointer needs no null test: Enter is given only sets that exist, and
    // DeleteFilterSet removes the records of a set it frees.
    return system != nullptr ? system->filter->setID : -1;
}

unsigned MessageFilter::GetSystemCount(int filterSetID) const {
    // -1 is taken as the total here, before any set is compared.
    if (filterSetID == -1) return systemList.Size();
    DataStructures::List<FilteredSystem> systems;
    DataStructures::List<AddressOrGUID> keys;
    systemList.GetAsList(systems, keys, _FILE_AND_LINE_);
    unsigned count = 0;
    for (unsigned int i = 0; i < systems.Size(); ++i)
        if (systems[i].filter->setID == filterSetID) ++count;
    return count;
}

// ---------------------------------------------------------------- plugin callbacks

void MessageFilter::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool) {
    if (autoAddNewConnectionsToFilter < 0) return;
    AddressOrGUID system;
    system.guid = guid;
    system.systemAddress = systemAddress;
    // A system already placed, for instance by address before it connected, stays in its set and
    // its time there is not restarted.
    if (FindSystem(system) == nullptr) SetSystemFilterSet(system, autoAddNewConnectionsToFilter);
}

// Dropping the record here means a system that reconnects starts unfiltered, or in the automatic
// set with a fresh entry time.
void MessageFilter::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid, PI2_LostConnectionReason) {
    AddressOrGUID system;
    system.guid = guid;
    system.systemAddress = systemAddress;
    RemoveSystem(system);
}

ReceiveVerdict MessageFilter::OnReceive(Packet *packet) {
    if (packet == nullptr) return VERDICT_PASS_ON;
    // An empty message has no identifier to judge: from a filtered system it is dropped without
    // callback, ban or kick. The test must precede the read of data[0].
    if (packet->length == 0) return FindSystem(AddressOrGUID(packet)) != nullptr ? VERDICT_CONSUME : VERDICT_PASS_ON;
    const unsigned char first = packet->data[0];
    if (AlwaysPasses(first)) return VERDICT_PASS_ON;
    const AddressOrGUID sender(packet);
    const FilteredSystem *system = FindSystem(sender);
    if (system == nullptr) return VERDICT_PASS_ON;
    unsigned char checked = first;
    if (first == ID_TIMESTAMP) {
        // Too short to name what it carries: dropped without a verdict.
        if (packet->length <= TIMESTAMPED_IDENTIFIER_OFFSET) return VERDICT_CONSUME;
        // Byte 0 is ID_TIMESTAMP and bytes 1 to 8 are the time, so the identifier is byte 9 and
        // the message needs at least 10 bytes.
        checked = packet->data[TIMESTAMPED_IDENTIFIER_OFFSET];
    }
    const FilterSet &filterSet = *system->filter;
    if (!filterSet.allowed[checked] || (first == ID_RPC_PLUGIN && !RPC4Allowed(filterSet, *packet))) {
        OnInvalidMessage(filterSet, sender, first);
        return VERDICT_CONSUME;
    }
    return VERDICT_PASS_ON;
}

bool MessageFilter::RPC4Allowed(const FilterSet &filterSet, const Packet &packet) {
    // The kind is the second byte, so a message holding only the identifier is refused before that
    // byte is read.
    if (packet.length < 2) return false;
    const unsigned char kind = packet.data[1];
    // Only calls and signals name a procedure; a return (or anything RPC4
    // itself ignores) passes with ID_RPC_PLUGIN.
    if (kind != RPC4_CALL && kind != RPC4_SIGNAL) return true;
    BitStream reader(packet.data, packet.length, false);
    // Skips the identifier and the kind to reach the compressed name.
    reader.IgnoreBytes(2);
    KelString name;
    if (!name.DeserializeCompressed(&reader, false)) return false;
    return filterSet.allowedRpcNames.HasData(name);
}

void MessageFilter::OnInvalidMessage(const FilterSet &filterSet, const AddressOrGUID &sender,
                                     unsigned char messageID) {
    // The callback may delete the set or move the sender: everything the
    // later steps need is copied first.
    const MessageFilterDisallowedCallback callback = filterSet.disallowedCallback;
    void *const userData = filterSet.disallowedUserData;
    const int setID = filterSet.setID;
    const bool ban = filterSet.banOnDisallowed;
    const TimeMS banTimeMS = filterSet.disallowedBanTimeMS;
    const bool kick = filterSet.kickOnDisallowed;
    const AddressOrGUID system = sender;
    if (callback != nullptr) callback(peerInterface, system, setID, userData, messageID);
    // The ban precedes the kick so that Ban can look up a missing address before the connection is
    // closed.
    if (ban) Ban(system, banTimeMS);
    if (kick) Kick(system);
}

// Bans work on IP text, so a system known only by GUID is first resolved to its address; if that
// fails, or there is no peer, nothing is banned.
void MessageFilter::Ban(const AddressOrGUID &system, TimeMS banTimeMS) {
    if (peerInterface == nullptr) return;
    SystemAddress address = system.systemAddress;
    if (address == UNASSIGNED_SYSTEM_ADDRESS && system.guid != UNASSIGNED_KELVOR_GUID)
        address = peerInterface->GetSystemAddressFromGuid(system.guid);
    if (address == UNASSIGNED_SYSTEM_ADDRESS) return;
    char ip[SystemAddress::TEXT_SIZE];
    address.ToString(false, ip);
    peerInterface->AddToBanList(ip, banTimeMS);
}

// With a peer attached the TCP interface is not consulted. TCP connections are closed by address,
// so a system without one is left alone there.
void MessageFilter::Kick(const AddressOrGUID &system) {
    if (peerInterface != nullptr) {
        peerInterface->CloseConnection(system, true, 0, PRIORITY_LOW);
        return;
    }
    if (tcpInterface != nullptr && system.systemAddress != UNASSIGNED_SYSTEM_ADDRESS)
        tcpInterface->CloseConnection(system.systemAddress);
}

// ---------------------------------------------------------------- time limits

void MessageFilter::Update() { UpdateAt(GetTime()); }

void MessageFilter::UpdateAt(Time now) {
    // The delay counts twice, once here and once in the stored time: an examination at 5000 stores
    // 6000, and the next runs only when now - 1000 exceeds 6000, that is from 7001 on.
    if (!GreaterThan(now - EXAMINATION_DELAY_MS, whenLastTimeoutCheck)) return;
    whenLastTimeoutCheck = now + EXAMINATION_DELAY_MS;
    // First every system whose time ran out, then the actions: their
    // callbacks may delete sets and move or remove systems.
    DataStructures::List<FilteredSystem> systems;
    DataStructures::List<AddressOrGUID> keys;
    systemList.GetAsList(systems, keys, _FILE_AND_LINE_);
    // Only keys and values: the records and sets may be gone once a
    // callback has run.
    struct Expired {
        AddressOrGUID key;
        int setID;
        Time enteredAt;
    };
    DataStructures::List<Expired> expired;
    for (unsigned int i = 0; i < systems.Size(); ++i) {
        const TimeMS limit = systems[i].filter->maxTimeInSetMS;
        const Time entered = systems[i].timeEnteredThisSet;
        // An entry time ahead of now (a caller's own clock) has used no time yet.
        const Time inSet = LessThan(entered, now) ? now - entered : 0;
        // A system that entered at 1000 with a limit of 5000 expires at the first examination from
        // 6000 on, so it can stay up to about two seconds past its limit.
        if (limit != 0 && inSet >= limit)
            expired.Push(Expired{keys[i], systems[i].filter->setID, entered}, _FILE_AND_LINE_);
    }
    for (unsigned int i = 0; i < expired.Size(); ++i)
        ExpireSystem(expired[i].key, expired[i].setID, expired[i].enteredAt);
}

// Acts on one overdue system, provided it is still in the same set with the same entry time as
// when UpdateAt listed it.
void MessageFilter::ExpireSystem(const AddressOrGUID &key, int filterSetID, Time enteredAt) {
    // The set ID and entry time together identify one stay in a set; a move or a restarted time
    // makes the listed expiry void.
    const auto unchanged = [&](const FilteredSystem *system) {
        return system != nullptr && system->filter->setID == filterSetID && system->timeEnteredThisSet == enteredAt;
    };
    // An earlier callback of this examination may have moved or freed it.
    const FilteredSystem *system = systemList.Peek(key);
    if (!unchanged(system)) return;
    // Copied now because the callback may free the set or remove the record, after which system
    // must not be read.
    const MessageFilterTimeoutCallback callback = system->filter->timeoutCallback;
    void *const userData = system->filter->timeoutUserData;
    const bool ban = system->filter->banOnTimeout;
    const TimeMS banTimeMS = system->filter->timeoutBanTimeMS;
    const AddressOrGUID who = system->system;
    if (callback != nullptr) callback(peerInterface, who, filterSetID, userData);
    if (ban) Ban(who, banTimeMS);
    Kick(who);
    // Unless its callback put it into a set again, it is no longer filtered.
    if (unchanged(systemList.Peek(key))) systemList.Remove(key, _FILE_AND_LINE_);
}

} // namespace Kelvor
