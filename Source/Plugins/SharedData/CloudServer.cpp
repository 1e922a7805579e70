// CloudServer: its records and the four client requests.
#include "CloudServer.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <algorithm>
#include <cstring>

namespace Kelvor {

namespace {

// Marks both a failed Insert and a GetIndexOf that finds nothing.
const unsigned int NOT_INSERTED = static_cast<unsigned int>(-1);

} // namespace

// ---------------------------------------------------------------- records

CloudServer::CloudData::CloudData()
    : allocatedData(nullptr), dataPtr(nullptr), dataLength(0), isUploaded(false) {}

// Deleting an entry is enough to free its heap block, which is what Clear and DeleteEntryIfUnused
// count on.
CloudServer::CloudData::~CloudData() { FreeValue(); }

// An inline value has a null allocatedData, so nothing is freed for it. dataLength becomes 0 here,
// so a caller that still has to take the old size off uploadedBytes must do that first. isUploaded
// is left alone, which lets StoreValue swap a value in place.
void CloudServer::CloudData::FreeValue() {
    if (allocatedData != nullptr) kelFree_Ex(allocatedData, _FILE_AND_LINE_);
    allocatedData = nullptr;
    dataPtr = nullptr;
    dataLength = 0;
}

// Drops the value but leaves specificSubscribers, so an entry can outlive its upload for the
// clients that subscribed to it.
void CloudServer::CloudData::Clear() {
    FreeValue();
    isUploaded = false;
}

// Negative when key sorts before data, positive when after. Built from operator< alone, as are the
// two comparators below.
int CloudServer::ServerComp(const KelvorGUID &key, RemoteServer *const &data) {
    return key < data->guid ? -1 : (data->guid < key ? 1 : 0);
}

int CloudServer::ResponseComp(const KelvorGUID &key, BufferedGetResponseFromServer *const &data) {
    return key < data->server ? -1 : (data->server < key ? 1 : 0);
}

int CloudServer::GetRequestComp(const uint32_t &key, GetRequest *const &data) {
    return key < data->requestId ? -1 : (data->requestId < key ? 1 : 0);
}

// With no responses recorded this is true: there is nothing to wait for.
bool CloudServer::GetRequest::AllRemoteServersHaveResponded() const {
    for (unsigned int i = 0; i < responses.Size(); ++i)
        if (!responses[i]->gotResult) return false;
    return true;
}

CloudServer::RemoteCloudClient *CloudServer::FindClient(KelvorGUID guid) {
    RemoteCloudClient **found = clients.Peek(guid);
    return found != nullptr ? *found : nullptr;
}

// A new record starts with no keys, so a caller that then stores nothing in it must pass it to
// DeleteClientIfUnused. Null means an allocation or the insertion failed, and nothing is left
// behind.
CloudServer::RemoteCloudClient *CloudServer::GetOrAllocateClient(KelvorGUID guid) {
    RemoteCloudClient *client = FindClient(guid);
    if (client != nullptr) return client;
    client = KelNew<RemoteCloudClient>(_FILE_AND_LINE_);
    if (client == nullptr) return nullptr;
    if (!clients.Push(guid, client, _FILE_AND_LINE_)) {
        KelDelete(client, _FILE_AND_LINE_);
        return nullptr;
    }
    return client;
}

// Accepts null, so failure paths can call it unconditionally. The client pointer may dangle
// afterwards and must not be used again.
void CloudServer::DeleteClientIfUnused(KelvorGUID guid, RemoteCloudClient *client) {
    if (client == nullptr || !client->IsUnused()) return;
    clients.Remove(guid, _FILE_AND_LINE_);
    KelDelete(client, _FILE_AND_LINE_);
}

CloudServer::CloudDataList *CloudServer::FindDataList(const CloudKey &key) const {
    const auto found = keyLists.find(key);
    return found != keyLists.end() ? found->second : nullptr;
}

// The new list is registered before it has any entry or subscriber; callers that fail later hand
// it to DeleteDataListIfUnused.
CloudServer::CloudDataList *CloudServer::GetOrAllocateCloudDataList(const CloudKey &key) {
    CloudDataList *list = FindDataList(key);
    if (list != nullptr) return list;
    list = KelNew<CloudDataList>(_FILE_AND_LINE_);
    if (list == nullptr) return nullptr;
    list->key = key;
    keyLists.emplace(key, list);
    return list;
}

// The map element goes first, while list->key can still be read. As with clients, the pointer may
// be dead after this call.
void CloudServer::DeleteDataListIfUnused(CloudDataList *list) {
    if (list == nullptr || !list->IsUnused()) return;
    keyLists.erase(list->key);
    KelDelete(list, _FILE_AND_LINE_);
}

CloudServer::CloudData *CloudServer::FindEntry(const CloudDataList *list, KelvorGUID clientGuid) {
    const auto found = list->entries.find(clientGuid);
    return found != list->entries.end() ? found->second : nullptr;
}

// An entry does not imply a value: Subscribe creates one for each system it names, even one that
// has posted nothing, to hold its specificSubscribers. Test isUploaded before treating it as a
// row.
CloudServer::CloudData *CloudServer::GetOrAllocateEntry(CloudDataList *list, KelvorGUID clientGuid) {
    CloudData *entry = FindEntry(list, clientGuid);
    if (entry != nullptr) return entry;
    entry = KelNew<CloudData>(_FILE_AND_LINE_);
    if (entry == nullptr) return nullptr;
    entry->clientGuid = clientGuid;
    entry->serverGuid = GetMyGUIDUnified();
    list->entries.emplace(clientGuid, entry);
    return entry;
}

void CloudServer::DeleteEntryIfUnused(CloudDataList *list, CloudData *entry) {
    if (entry == nullptr || !entry->IsUnused()) return;
    list->entries.erase(entry->clientGuid);
    KelDelete(entry, _FILE_AND_LINE_);
}

CloudServer::RemoteServer *CloudServer::FindServer(KelvorGUID guid) const {
    bool exists = false;
    const unsigned int index = servers.GetIndexFromKey(guid, &exists);
    return exists ? servers[index] : nullptr;
}

// The row borrows the entry's bytes instead of copying them. It is valid only until the value is
// replaced, released or deleted, and its data must not be freed through an allocator.
CloudQueryRow CloudServer::RowOf(const CloudKey &key, const CloudData *entry) {
    CloudQueryRow row;
    row.key = key;
    row.data = entry->dataPtr;
    row.length = entry->dataLength;
    row.serverAddress = entry->serverAddress;
    row.clientAddress = entry->clientAddress;
    row.serverGuid = entry->serverGuid;
    row.clientGuid = entry->clientGuid;
    return row;
}

// ---------------------------------------------------------------- settings

CloudServer *CloudServer::GetInstance() { return KelNew<CloudServer>(_FILE_AND_LINE_); }

void CloudServer::DestroyInstance(CloudServer *server) { KelDelete(server, _FILE_AND_LINE_); }

CloudServer::CloudServer()
    : uploadLimitPerClient(0), downloadLimit(0), nextGetTimeoutScan(0), nextGetRequestId(0),
      forcedAddress(UNASSIGNED_SYSTEM_ADDRESS) {}

// The containers hold raw pointers, so their own destructors would not free the records.
CloudServer::~CloudServer() { Clear(); }

// 0 turns the limit off. Lowering it drops no stored value; it only makes later posts fail until
// the client's total fits.
void CloudServer::SetMaxUploadBytesPerClient(uint64_t bytes) { uploadLimitPerClient = bytes; }

void CloudServer::SetMaxBytesPerDownload(uint64_t bytes) { downloadLimit = bytes; }

// UNASSIGNED_SYSTEM_ADDRESS turns forcing off. Entries already uploaded keep the address they were
// given.
void CloudServer::ForceExternalSystemAddress(SystemAddress address) { forcedAddress = address; }

// Only the pointer is kept, so the filter must stay alive until it is removed. Adding the same one
// twice has no effect, so it is asked once per request.
void CloudServer::AddQueryFilter(CloudServerQueryFilter *filter) {
    if (filter == nullptr || filters.GetIndexOf(filter) != NOT_INSERTED) return;
    filters.Insert(filter, _FILE_AND_LINE_);
}

void CloudServer::RemoveQueryFilter(CloudServerQueryFilter *filter) {
    const unsigned int index = filters.GetIndexOf(filter);
    if (index != NOT_INSERTED) filters.RemoveAtIndex(index);
}

void CloudServer::RemoveAllQueryFilters() { filters.Clear(true, _FILE_AND_LINE_); }

// Frees every record and leaves the server usable: filters, limits and the forced address stay,
// and request ids carry on from where they were. Pending gets are deleted without being answered
// here.
void CloudServer::Clear() {
    for (const auto &keyList : keyLists) {
        for (const auto &entry : keyList.second->entries) KelDelete(entry.second, _FILE_AND_LINE_);
        KelDelete(keyList.second, _FILE_AND_LINE_);
    }
    keyLists.clear();
    for (unsigned int i = 0; i < servers.Size(); ++i) KelDelete(servers[i], _FILE_AND_LINE_);
    servers.Clear(false, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < pendingGets.Size(); ++i) DeleteRequest(pendingGets[i]);
    pendingGets.Clear(false, _FILE_AND_LINE_);
    DataStructures::List<RemoteCloudClient *> records;
    DataStructures::List<KelvorGUID> guids;
    clients.GetAsList(records, guids, _FILE_AND_LINE_);
    // Subscriptions are separate allocations that only the client's map points to, so they go
    // before the record that holds the map.
    for (unsigned int i = 0; i < records.Size(); ++i) {
        for (const auto &subscription : records[i]->subscribedKeys) KelDelete(subscription.second, _FILE_AND_LINE_);
        KelDelete(records[i], _FILE_AND_LINE_);
    }
    clients.Clear(_FILE_AND_LINE_);
}

void CloudServer::OnKelPeerShutdown() { Clear(); }

// ---------------------------------------------------------------- dispatch

ReceiveVerdict CloudServer::OnReceive(Packet *packet) {
    // The message id is read from the first byte, so an empty packet has to be turned away first.
    if (packet == nullptr || packet->data == nullptr || packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    // A request is consumed even when its handler rejects it. The handlers for client requests
    // simply return on malformed or refused input, so the sender gets no error reply.
    case ID_CLOUD_POST_REQUEST:
        OnPostRequest(packet);
        return VERDICT_CONSUME;
    case ID_CLOUD_RELEASE_REQUEST:
        OnReleaseRequest(packet);
        return VERDICT_CONSUME;
    case ID_CLOUD_GET_REQUEST:
        OnGetRequest(packet);
        return VERDICT_CONSUME;
    case ID_CLOUD_UNSUBSCRIBE_REQUEST:
        OnUnsubscribeRequest(packet);
        return VERDICT_CONSUME;
    case ID_CLOUD_SERVER_TO_SERVER_COMMAND:
        OnServerCommand(packet);
        return VERDICT_CONSUME;
    default:
        return VERDICT_PASS_ON;
    }
}

// Bounds the work of one request, which grows with keys times systems. No systems counts as one,
// so the keys alone are still limited: 10 keys with no systems are 10 pairs, with 4 systems 40.
bool CloudServer::PassesPairLimit(unsigned int keyCount, unsigned int systemCount) const {
    const uint64_t pairs = static_cast<uint64_t>(keyCount) * (systemCount > 0 ? systemCount : 1);
    return pairs <= MAX_KEY_SYSTEM_PAIRS;
}

// Keeps the first of equal GUIDs, in their order: a system named twice
// would otherwise give its row twice.
void CloudServer::RemoveDuplicateSystems(DataStructures::List<KelvorGUID> &systems) {
    const unsigned int count = systems.Size();
    if (count < 2) return;
    DataStructures::List<uint64_t> sorted;
    for (unsigned int i = 0; i < count; ++i) sorted.Insert(systems[i].value, _FILE_AND_LINE_);
    std::sort(sorted.begin(), sorted.end());
    DataStructures::List<bool> seen;
    seen.Replace(false, false, count - 1, _FILE_AND_LINE_);
    DataStructures::List<KelvorGUID> kept;
    for (unsigned int i = 0; i < count; ++i) {
        // lower_bound gives the first position of a value, so all copies share one slot in seen.
        // For 7, 3, 7 the sorted list is 3, 7, 7 and the positions are 1, 0, 1: the third item is
        // dropped and 7, 3 is kept.
        const unsigned int at =
            static_cast<unsigned int>(std::lower_bound(sorted.begin(), sorted.end(), systems[i].value) - sorted.begin());
        if (seen[at]) continue;
        seen[at] = true;
        kept.Insert(systems[i], _FILE_AND_LINE_);
    }
    systems = kept;
}

// ---------------------------------------------------------------- post

void CloudServer::OnPostRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    CloudKey key;
    uint32_t length = 0;
    if (!key.Deserialize(&in) || !in.Read(length)) return;
    // A value that alone exceeds the limit can never fit, so it is refused before the filters are
    // asked.
    if (uploadLimitPerClient != 0 && length > uploadLimitPerClient) return;
    in.AlignReadToByteBoundary();
    // A post is taken only with every byte it claims: a short one would have
    // the server store memory beyond the message.
    if (length > in.GetNumberOfUnreadBits() / 8) return;
    // Points into the packet itself, at the aligned read position: an offset of 200 bits is byte
    // 25. It lives only as long as the packet, so StoreValue must copy it. Filters get null for an
    // empty value.
    const unsigned char *data = length > 0 ? packet->data + in.GetReadOffset() / 8 : nullptr;
    for (unsigned int i = 0; i < filters.Size(); ++i)
        if (!filters[i]->AllowPost(packet->guid, packet->systemAddress, &key, length, data)) return;

    // The limit is checked before the value is copied, so a refused post
    // leaves nothing behind.
    if (uploadLimitPerClient != 0) {
        uint64_t held = 0, replaced = 0;
        if (RemoteCloudClient *client = FindClient(packet->guid)) {
            held = client->uploadedBytes;
            const CloudDataList *list = FindDataList(key);
            const CloudData *entry = list != nullptr ? FindEntry(list, packet->guid) : nullptr;
            if (entry != nullptr && entry->isUploaded) replaced = entry->dataLength;
        }
        // Replacing a value frees its old size first. With a limit of 1000 and 900 held, 300 of
        // them under this key, a post of 400 gives 900 - 300 + 400 = 1000 and is taken; 401 is
        // refused. replaced is part of held, so the subtraction cannot wrap.
        if (held - replaced + length > uploadLimitPerClient) return;
    }

    unsigned char *block = nullptr;
    // Larger values get their heap block before any record is touched, so running out of memory
    // leaves the old value in place. Smaller ones are copied into the entry later.
    if (length > INLINE_DATA_BYTES) {
        block = static_cast<unsigned char *>(kelMalloc_Ex(length, _FILE_AND_LINE_));
        if (block == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return;
        }
        std::memcpy(block, data, length);
    }
    StoreValue(packet, key, data, length, block);
}

// Takes ownership of block, which is null when the value fits inline: it ends up in the entry or
// is freed here. The limit must already have been checked, since nothing is refused for size from
// here on.
void CloudServer::StoreValue(Packet *packet, const CloudKey &key, const unsigned char *data, uint32_t length,
                             unsigned char *block) {
    const KelvorGUID guid = packet->guid;
    RemoteCloudClient *client = GetOrAllocateClient(guid);
    CloudDataList *list = client != nullptr ? GetOrAllocateCloudDataList(key) : nullptr;
    CloudData *entry = list != nullptr ? GetOrAllocateEntry(list, guid) : nullptr;
    // Any of the three allocations may have failed. The ones that succeeded may be new and empty,
    // so they are removed again unless something else uses them.
    if (entry == nullptr) {
        if (block != nullptr) kelFree_Ex(block, _FILE_AND_LINE_);
        DeleteDataListIfUnused(list);
        DeleteClientIfUnused(guid, client);
        return;
    }
    client->uploadedKeys.insert(key);

    // Read before uploaderCount goes up, or the first upload of a key would look like a later one
    // and the other servers would not be told.
    const bool keyWasUploaded = list->IsUploaded();
    if (!entry->isUploaded) {
        ++list->uploaderCount;
        entry->isUploaded = true;
        // Done only when the client starts uploading the key; a replacement keeps the addresses
        // recorded then.
        FillAddresses(entry, packet);
    } else {
        // The old size comes off before FreeValue sets dataLength to 0.
        client->uploadedBytes -= entry->dataLength;
        entry->FreeValue();
    }
    if (block != nullptr) {
        entry->allocatedData = block;
        entry->dataPtr = block;
    } else {
        if (length > 0) std::memcpy(entry->inlineData, data, length);
        // dataPtr now points into the entry itself, so an entry must not be copied or moved to
        // another address while it holds a value.
        entry->dataPtr = entry->inlineData;
    }
    entry->dataLength = length;
    client->uploadedBytes += length;

    // Other servers hear only that the key gained its first uploader, not of each new value;
    // NotifyChange runs for every post.
    if (!keyWasUploaded) SendToServers(SERVER_UPLOADED_KEY_ADDED, key);
    NotifyChange(list, entry, true);
}

// Who holds the row: this server as the uploader reaches it, and the
// uploader as this server sees it.
void CloudServer::FillAddresses(CloudData *entry, const Packet *packet) {
    entry->clientAddress = packet->systemAddress;
    entry->clientGuid = packet->guid;
    entry->serverGuid = GetMyGUIDUnified();
    if (peerInterface == nullptr) {
        entry->serverAddress = forcedAddress;
        return;
    }
    const SystemAddress external = peerInterface->GetExternalID(packet->systemAddress);
    // The forced address replaces the host but keeps the port of the external address, so a forced
    // host with an external port of 5000 is recorded with port 5000.
    if (forcedAddress != UNASSIGNED_SYSTEM_ADDRESS) {
        entry->serverAddress = forcedAddress;
        entry->serverAddress.CopyPort(external);
    } else {
        entry->serverAddress = external;
        if (external.IsLoopback()) {
            // A loopback address means nothing to another host: name this
            // host by its first local address instead.
            const char *local = peerInterface->GetLocalIP(0);
            // If the local name is missing, empty or does not parse, the loopback address stays.
            SystemAddress named;
            if (local != nullptr && local[0] != '\0' && named.FromStringExplicitPort(local, external.GetPort()))
                entry->serverAddress = named;
        }
    }
    // Whichever way the address was chosen, a port of 0 is replaced by the one this peer is bound
    // to.
    if (entry->serverAddress.GetPort() == 0)
        entry->serverAddress.SetPortHostOrder(peerInterface->GetMyBoundAddress(0).GetPort());
}

// ---------------------------------------------------------------- release

void CloudServer::OnReleaseRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    // A client without a record has nothing to release, so its message is not even decoded.
    RemoteCloudClient *client = FindClient(packet->guid);
    if (client == nullptr) return;
    DataStructures::List<CloudKey> keys;
    if (!DeserializeCloudKeys(&in, keys) || keys.Size() == 0) return;
    for (unsigned int i = 0; i < filters.Size(); ++i)
        if (!filters[i]->AllowRelease(packet->guid, packet->systemAddress, keys)) return;
    // Only the keys the request names are released.
    for (unsigned int i = 0; i < keys.Size(); ++i)
        if (client->uploadedKeys.count(keys[i]) > 0) ReleaseKey(packet->guid, client, keys[i]);
    // Waits until the loop is done, because ReleaseKey goes on using the record even after its
    // last key is gone.
    DeleteClientIfUnused(packet->guid, client);
}

// Undoes what StoreValue set up: the key in the client's set, its bytes, the uploader count, the
// value, and then the entry and list if nothing else needs them. The client record is left to the
// caller.
void CloudServer::ReleaseKey(KelvorGUID clientGuid, RemoteCloudClient *client, const CloudKey &key) {
    const CloudKey released = key; // key may live in the set it is removed from
    client->uploadedKeys.erase(released);
    CloudDataList *list = FindDataList(released);
    if (list == nullptr) return;
    CloudData *entry = FindEntry(list, clientGuid);
    // An entry may be here only for its subscribers. Going on without an uploaded value would
    // lower uploaderCount for an upload that was never counted.
    if (entry == nullptr || !entry->isUploaded) return;
    client->uploadedBytes -= entry->dataLength;
    --list->uploaderCount;
    // Comes before Clear, so the entry still holds the value and its addresses while subscribers
    // are told.
    NotifyChange(list, entry, false);
    entry->Clear();
    DeleteEntryIfUnused(list, entry);
    // uploaderCount was lowered above, so this is true only when the last uploader has left. It
    // must precede the next call, which may delete the list.
    if (!list->IsUploaded()) SendToServers(SERVER_UPLOADED_KEY_REMOVED, released);
    DeleteDataListIfUnused(list);
}

// ---------------------------------------------------------------- get and subscribe

void CloudServer::OnGetRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    CloudQueryWithAddresses request;
    if (!request.query.Deserialize(&in) || !DeserializeSpecificSystems(&in, request.specificSystems)) return;
    if (request.query.keys.Size() == 0) return;
    // Checked on the list as sent, so repeated systems count: 2 keys with 3 GUIDs are 6 pairs even
    // if two GUIDs are equal. This also bounds the cost of removing the duplicates.
    if (!PassesPairLimit(request.query.keys.Size(), request.specificSystems.Size())) return;
    // Done before the filters run, so they judge the same list that is later forwarded and
    // subscribed to.
    RemoveDuplicateSystems(request.specificSystems);
    for (unsigned int i = 0; i < filters.Size(); ++i)
        if (!filters[i]->AllowGet(packet->guid, packet->systemAddress, request.query.keys, request.specificSystems))
            return;

    GetRequest *get = KelNew<GetRequest>(_FILE_AND_LINE_);
    if (get == nullptr) return;
    get->query = request;
    get->startTime = GetTime();
    get->requestId = nextGetRequestId++;
    get->requester = packet->guid;

    DataStructures::List<RemoteServer *> asked;
    SelectServersWithUploadedKeys(request.query.keys, asked);
    bool waiting = false;
    // The get waits only if other servers have to be asked and it could be stored. Otherwise
    // waiting stays false and it is answered and deleted below.
    if (asked.Size() > 0 && pendingGets.Insert(get->requestId, get, false, _FILE_AND_LINE_) != NOT_INSERTED) {
        waiting = true;
        BitStream forward;
        forward.Write(static_cast<MessageID>(ID_CLOUD_SERVER_TO_SERVER_COMMAND));
        forward.Write(static_cast<unsigned char>(SERVER_GET_REQUEST));
        request.query.Serialize(&forward);
        SerializeSpecificSystems(&forward, request.specificSystems);
        // The id under which the get is stored in pendingGets goes last, after the query and the
        // systems. One stream serves all the servers asked.
        forward.Write(get->requestId);
        for (unsigned int i = 0; i < asked.Size(); ++i) {
            BufferedGetResponseFromServer *response = KelNew<BufferedGetResponseFromServer>(_FILE_AND_LINE_);
            if (response == nullptr) continue;
            response->server = asked[i]->guid;
            // The slot for the answer is recorded before the request goes out. A server for which
            // no slot could be made is not asked, so the get never waits for it.
            if (get->responses.Insert(response->server, response, false, _FILE_AND_LINE_) == NOT_INSERTED) {
                KelDelete(response, _FILE_AND_LINE_);
                continue;
            }
            SendUnified(&forward, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, asked[i]->guid, false);
        }
    }
    if (!waiting) {
        ProcessAndTransmitGetRequest(get);
        DeleteRequest(get);
    }

    // Uses the local request, not get, which may have been deleted above. When the get was
    // answered at once, the answer precedes the subscription.
    if (request.query.subscribe) Subscribe(packet->guid, request);
}

// Each key is handled by itself: a failed allocation skips that key and the loop goes on. Naming
// no systems subscribes to every row of the key, which is recorded as an empty specificSystems.
void CloudServer::Subscribe(KelvorGUID clientGuid, const CloudQueryWithAddresses &request) {
    RemoteCloudClient *client = GetOrAllocateClient(clientGuid);
    if (client == nullptr) return;
    const DataStructures::List<KelvorGUID> none;
    const DataStructures::List<KelvorGUID> &systems = request.specificSystems;
    for (unsigned int k = 0; k < request.query.keys.Size(); ++k) {
        const CloudKey &key = request.query.keys[k];
        // A new subscription replaces the old one rather than adding to it; the empty system list
        // drops the old one whole. A key named twice in the query therefore ends up with one
        // subscription.
        UnsubscribeFromKey(clientGuid, client, key, none);
        KeySubscriberID *subscription = KelNew<KeySubscriberID>(_FILE_AND_LINE_);
        if (subscription == nullptr) continue;
        subscription->key = key;
        for (unsigned int s = 0; s < systems.Size(); ++s) subscription->specificSystems.insert(systems[s]);
        // Looked up only after the unsubscribe above, which may have deleted the key's list.
        CloudDataList *list = GetOrAllocateCloudDataList(key);
        if (list == nullptr) {
            KelDelete(subscription, _FILE_AND_LINE_);
            continue;
        }
        client->subscribedKeys.emplace(key, subscription);
        // Tested before the count rises, so other servers are told only when the key gets its
        // first subscriber here.
        if (list->subscriberCount == 0) SendToServers(SERVER_SUBSCRIBED_KEY_ADDED, key);
        if (!subscription->specificSystems.empty()) {
            for (const KelvorGUID &system : subscription->specificSystems) {
                CloudData *entry = GetOrAllocateEntry(list, system);
                // subscriberCount counts client and system pairs, not clients: one client naming 3
                // systems adds 3. The insert result keeps the count in step with the sets.
                if (entry != nullptr && entry->specificSubscribers.insert(clientGuid).second) ++list->subscriberCount;
            }
        } else if (list->allSubscribers.insert(clientGuid).second) {
            ++list->subscriberCount;
        }
    }
    // If no subscription could be stored, the record may have been created for nothing.
    DeleteClientIfUnused(clientGuid, client);
}

// ---------------------------------------------------------------- unsubscribe

void CloudServer::OnUnsubscribeRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    RemoteCloudClient *client = FindClient(packet->guid);
    if (client == nullptr) return;
    DataStructures::List<CloudKey> keys;
    DataStructures::List<KelvorGUID> systems;
    if (!DeserializeCloudKeys(&in, keys) || !DeserializeSpecificSystems(&in, systems)) return;
    if (!PassesPairLimit(keys.Size(), systems.Size())) return;
    for (unsigned int i = 0; i < filters.Size(); ++i)
        if (!filters[i]->AllowUnsubscribe(packet->guid, packet->systemAddress, keys, systems)) return;
    // Keys the client is not subscribed to are skipped. An empty system list ends the whole
    // subscription to each key.
    for (unsigned int i = 0; i < keys.Size(); ++i)
        if (FindDataList(keys[i]) != nullptr && client->subscribedKeys.count(keys[i]) > 0)
            UnsubscribeFromKey(packet->guid, client, keys[i], systems);
    DeleteClientIfUnused(packet->guid, client);
}

// The count drops only if the subscriber was really in the set, which keeps subscriberCount exact.
// The entry may be deleted here, but the list is left to the caller even when it becomes empty.
void CloudServer::RemoveSpecificSubscriber(CloudDataList *list, KelvorGUID system, KelvorGUID subscriber) {
    CloudData *entry = FindEntry(list, system);
    if (entry == nullptr || entry->specificSubscribers.erase(subscriber) == 0) return;
    --list->subscriberCount;
    DeleteEntryIfUnused(list, entry);
}

// With no systems given the whole subscription ends, otherwise only the named systems are taken
// out of it. The client record is never deleted here, since Subscribe and the request handler go
// on using it.
void CloudServer::UnsubscribeFromKey(KelvorGUID clientGuid, RemoteCloudClient *client, const CloudKey &key,
                                     const DataStructures::List<KelvorGUID> &specificSystems) {
    const auto found = client->subscribedKeys.find(key);
    if (found == client->subscribedKeys.end()) return;
    KeySubscriberID *subscription = found->second;
    // A subscription to every row is not narrowed by naming systems.
    if (subscription->specificSystems.empty() && specificSystems.Size() > 0) return;
    CloudDataList *list = FindDataList(key);

    if (specificSystems.Size() > 0) {
        for (unsigned int s = 0; s < specificSystems.Size(); ++s) {
            // A system named twice, or never subscribed to, is not found in the set and so changes
            // no count.
            if (subscription->specificSystems.erase(specificSystems[s]) == 0) continue;
            if (list != nullptr) RemoveSpecificSubscriber(list, specificSystems[s], clientGuid);
        }
    } else {
        // A subscription is either to every row or to specific systems, never both, so the second
        // branch runs only when the client is not in allSubscribers.
        if (list != nullptr && list->allSubscribers.erase(clientGuid) > 0) {
            --list->subscriberCount;
        } else if (list != nullptr) {
            for (const KelvorGUID &system : subscription->specificSystems)
                RemoveSpecificSubscriber(list, system, clientGuid);
        }
        subscription->specificSystems.clear();
    }

    // An empty set would mean a subscription to every row, so the record must go once its last
    // system is removed: from A and B, dropping A leaves B, and dropping B ends it.
    if (subscription->specificSystems.empty()) {
        client->subscribedKeys.erase(found);
        KelDelete(subscription, _FILE_AND_LINE_);
    }
    if (list != nullptr) {
        // Uses list->key, which stays valid even if the key argument referred to the map element
        // erased above. The message has to go out before the list can be deleted.
        if (list->subscriberCount == 0) SendToServers(SERVER_SUBSCRIBED_KEY_REMOVED, list->key);
        DeleteDataListIfUnused(list);
    }
}

} // namespace Kelvor
