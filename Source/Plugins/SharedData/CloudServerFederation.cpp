// CloudServer: answering queries, notifying subscribers, the other servers
// of the store, time-outs and lost connections.
#include "CloudServer.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

const unsigned int NOT_INSERTED = static_cast<unsigned int>(-1);
// Keys per SERVER_KEY_LISTS message: its counts have 16 bits, so longer
// lists go in several messages, which the receiver adds up.
const unsigned int KEYS_PER_KEY_LISTS_MESSAGE = 65535;

void WriteServerCommand(BitStream &out, CloudServer::ServerCommand command) {
    out.Write(static_cast<MessageID>(ID_CLOUD_SERVER_TO_SERVER_COMMAND));
    out.Write(static_cast<unsigned char>(command));
}

} // namespace

// ---------------------------------------------------------------- answering

void CloudServer::CollectLocalRows(const CloudQueryWithAddresses &request,
                                   DataStructures::List<KeyEntryPair> &rows) const {
    // A key named twice gives its rows once.
    DataStructures::List<CloudDataList *> collected;
    const DataStructures::List<KelvorGUID> &systems = request.specificSystems;
    for (unsigned int k = 0; k < request.query.keys.Size(); ++k) {
        CloudDataList *list = FindDataList(request.query.keys[k]);
        if (list == nullptr || !list->IsUploaded() || list->collected) continue;
        list->collected = true;
        collected.Insert(list, _FILE_AND_LINE_);
        // Placeholders (rows named by subscriptions, never posted) hold no value.
        if (systems.Size() > 0) {
            for (unsigned int s = 0; s < systems.Size(); ++s) {
                CloudData *entry = FindEntry(list, systems[s]);
                if (entry != nullptr && entry->isUploaded) rows.Insert(KeyEntryPair{entry, &list->key}, _FILE_AND_LINE_);
            }
        } else {
            for (const auto &entry : list->entries)
                if (entry.second->isUploaded) rows.Insert(KeyEntryPair{entry.second, &list->key}, _FILE_AND_LINE_);
        }
    }
    for (unsigned int i = 0; i < collected.Size(); ++i) collected[i]->collected = false;
}

// Local rows first, then those of the other servers in GUID order, paged by
// the query's firstRow and maxRows across both.
void CloudServer::ProcessAndTransmitGetRequest(GetRequest *request) {
    const CloudQuery &query = request->query.query;
    DataStructures::List<KeyEntryPair> local;
    CollectLocalRows(request->query, local);

    const uint64_t localCount = local.Size();
    const uint64_t firstRow = query.firstRow, maxRows = query.maxRows;
    uint64_t endIndex = localCount;
    if (maxRows != 0 && firstRow + maxRows < endIndex) endIndex = firstRow + maxRows;
    uint64_t remoteToSkip = 0;
    DataStructures::List<CloudQueryRow> localRows;
    if (firstRow < endIndex) {
        for (uint64_t i = firstRow; i < endIndex; ++i) {
            const KeyEntryPair &pair = local[static_cast<unsigned int>(i)];
            localRows.Insert(RowOf(*pair.key, pair.entry), _FILE_AND_LINE_);
        }
    } else {
        remoteToSkip = firstRow - endIndex;
    }

    DataStructures::List<const CloudQueryRow *> remoteRows;
    uint64_t written = localRows.Size();
    for (unsigned int r = 0; r < request->responses.Size() && (maxRows == 0 || written < maxRows); ++r) {
        const DataStructures::List<CloudQueryRow *> &rows = request->responses[r]->result.rows;
        for (unsigned int i = 0; i < rows.Size() && (maxRows == 0 || written < maxRows); ++i) {
            if (remoteToSkip > 0) {
                --remoteToSkip;
                continue;
            }
            remoteRows.Insert(rows[i], _FILE_AND_LINE_);
            ++written;
        }
    }

    BitStream out;
    out.Write(static_cast<MessageID>(ID_CLOUD_GET_RESPONSE));
    query.Serialize(&out);
    out.Write(query.subscribe);
    out.Write(static_cast<uint32_t>(written));
    for (unsigned int i = 0; i < localRows.Size(); ++i) localRows[i].Serialize(&out);
    for (unsigned int i = 0; i < remoteRows.Size(); ++i) remoteRows[i]->Serialize(&out);
    SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, request->requester, false);
}

void CloudServer::AnswerAndDropRequest(unsigned int pendingIndex) {
    GetRequest *request = pendingGets[pendingIndex];
    pendingGets.RemoveAtIndex(pendingIndex);
    ProcessAndTransmitGetRequest(request);
    DeleteRequest(request);
}

void CloudServer::DeleteRequest(GetRequest *request) {
    for (unsigned int i = 0; i < request->responses.Size(); ++i) {
        DeallocateRows(request->responses[i]->result.rows);
        KelDelete(request->responses[i], _FILE_AND_LINE_);
    }
    KelDelete(request, _FILE_AND_LINE_);
}

void CloudServer::SelectServersWithUploadedKeys(const DataStructures::List<CloudKey> &keys,
                                                DataStructures::List<RemoteServer *> &selected) {
    for (unsigned int i = 0; i < servers.Size(); ++i) servers[i]->selected = false;
    for (unsigned int i = 0; i < servers.Size(); ++i) {
        RemoteServer *server = servers[i];
        // A server whose key lists have not come may hold anything.
        if (!server->gotKeyLists) server->selected = true;
        for (unsigned int k = 0; k < keys.Size() && !server->selected; ++k)
            if (server->uploadedKeys.count(keys[k]) > 0) server->selected = true;
        if (server->selected) selected.Insert(server, _FILE_AND_LINE_);
    }
}

void CloudServer::Update() {
    const Time now = GetTime();
    if (now <= nextGetTimeoutScan) return;
    nextGetTimeoutScan = now + GET_TIMEOUT_SCAN_INTERVAL_MS;
    for (unsigned int i = 0; i < pendingGets.Size();) {
        if (now - pendingGets[i]->startTime > GET_REQUEST_TIMEOUT_MS) AnswerAndDropRequest(i);
        else ++i;
    }
}

// ---------------------------------------------------------------- notifications

void CloudServer::NotifySubscribers(const GuidSet &subscribers, bool wasUpdated, const CloudQueryRow &row) {
    if (subscribers.empty()) return;
    BitStream out;
    out.Write(static_cast<MessageID>(ID_CLOUD_SUBSCRIPTION_NOTIFICATION));
    out.Write(wasUpdated);
    row.Serialize(&out);
    for (const KelvorGUID &subscriber : subscribers)
        SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, subscriber, false);
}

void CloudServer::NotifyServers(bool wasUpdated, const CloudQueryRow &row) {
    BitStream out;
    bool built = false;
    for (unsigned int i = 0; i < servers.Size(); ++i) {
        RemoteServer *server = servers[i];
        if (server->gotKeyLists && server->subscribedKeys.count(row.key) == 0) continue;
        if (!built) {
            WriteServerCommand(out, SERVER_DATA_CHANGED);
            out.Write(wasUpdated);
            row.Serialize(&out);
            built = true;
        }
        SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, server->guid, false);
    }
}

void CloudServer::NotifyChange(const CloudDataList *list, const CloudData *entry, bool wasUpdated) {
    const CloudQueryRow row = RowOf(list->key, entry);
    NotifySubscribers(entry->specificSubscribers, wasUpdated, row);
    NotifySubscribers(list->allSubscribers, wasUpdated, row);
    NotifyServers(wasUpdated, row);
}

// ---------------------------------------------------------------- the other servers

void CloudServer::AddServer(KelvorGUID guid) {
    if (peerInterface != nullptr && peerInterface->GetConnectionState(guid) != LINK_CONNECTED) return;
    if (FindServer(guid) != nullptr) return;
    RemoteServer *server = KelNew<RemoteServer>(_FILE_AND_LINE_);
    if (server == nullptr) return;
    server->guid = guid;
    if (servers.Insert(guid, server, false, _FILE_AND_LINE_) == NOT_INSERTED) {
        KelDelete(server, _FILE_AND_LINE_);
        return;
    }
    if (!keyLists.empty()) SendKeyLists(guid);
}

void CloudServer::RemoveServer(KelvorGUID guid) {
    bool exists = false;
    const unsigned int index = servers.GetIndexFromKey(guid, &exists);
    if (!exists) return;
    KelDelete(servers[index], _FILE_AND_LINE_);
    servers.RemoveAtIndex(index);
}

void CloudServer::GetRemoteServers(DataStructures::List<KelvorGUID> &remoteServers) const {
    remoteServers.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < servers.Size(); ++i) remoteServers.Insert(servers[i]->guid, _FILE_AND_LINE_);
}

void CloudServer::SendKeyLists(KelvorGUID server) {
    DataStructures::List<const CloudKey *> held, watched;
    for (const auto &keyList : keyLists) {
        held.Insert(&keyList.first, _FILE_AND_LINE_);
        if (keyList.second->subscriberCount > 0) watched.Insert(&keyList.first, _FILE_AND_LINE_);
    }
    unsigned int heldSent = 0, watchedSent = 0;
    do {
        const unsigned int heldHere =
            held.Size() - heldSent < KEYS_PER_KEY_LISTS_MESSAGE ? held.Size() - heldSent : KEYS_PER_KEY_LISTS_MESSAGE;
        const unsigned int watchedHere = watched.Size() - watchedSent < KEYS_PER_KEY_LISTS_MESSAGE
                                             ? watched.Size() - watchedSent
                                             : KEYS_PER_KEY_LISTS_MESSAGE;
        BitStream out;
        WriteServerCommand(out, SERVER_KEY_LISTS);
        out.Write(static_cast<uint16_t>(heldHere));
        for (unsigned int i = 0; i < heldHere; ++i) held[heldSent + i]->Serialize(&out);
        out.Write(static_cast<uint16_t>(watchedHere));
        for (unsigned int i = 0; i < watchedHere; ++i) watched[watchedSent + i]->Serialize(&out);
        SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, server, false);
        heldSent += heldHere;
        watchedSent += watchedHere;
    } while (heldSent < held.Size() || watchedSent < watched.Size());
}

void CloudServer::SendToServers(ServerCommand command, const CloudKey &key) {
    if (servers.Size() == 0) return;
    BitStream out;
    WriteServerCommand(out, command);
    key.Serialize(&out);
    for (unsigned int i = 0; i < servers.Size(); ++i)
        SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, servers[i]->guid, false);
}

void CloudServer::OnServerCommand(Packet *packet) {
    if (packet->length < 2 || FindServer(packet->guid) == nullptr) return;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    const unsigned char command = packet->data[1];
    switch (command) {
    case SERVER_GET_REQUEST:
        OnServerGetRequest(packet, in);
        break;
    case SERVER_GET_RESPONSE:
        OnServerGetResponse(packet, in);
        break;
    case SERVER_KEY_LISTS:
        OnServerKeyLists(packet, in);
        break;
    case SERVER_UPLOADED_KEY_ADDED:
    case SERVER_SUBSCRIBED_KEY_ADDED:
    case SERVER_UPLOADED_KEY_REMOVED:
    case SERVER_SUBSCRIBED_KEY_REMOVED:
        OnServerKeyChange(packet, in, command);
        break;
    case SERVER_DATA_CHANGED:
        OnServerDataChanged(in);
        break;
    default:
        break;
    }
}

void CloudServer::OnServerGetRequest(Packet *packet, BitStream &in) {
    CloudQueryWithAddresses request;
    uint32_t requestId = 0;
    if (!request.query.Deserialize(&in) || !DeserializeSpecificSystems(&in, request.specificSystems) ||
        !in.Read(requestId))
        return;
    if (!PassesPairLimit(request.query.keys.Size(), request.specificSystems.Size())) return;
    RemoveDuplicateSystems(request.specificSystems);
    DataStructures::List<KeyEntryPair> rows;
    CollectLocalRows(request, rows);
    BitStream out;
    WriteServerCommand(out, SERVER_GET_RESPONSE);
    out.Write(requestId);
    out.Write(static_cast<uint32_t>(rows.Size()));
    for (unsigned int i = 0; i < rows.Size(); ++i) RowOf(*rows[i].key, rows[i].entry).Serialize(&out);
    SendUnified(&out, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->guid, false);
}

void CloudServer::OnServerGetResponse(Packet *packet, BitStream &in) {
    uint32_t requestId = 0;
    if (!in.Read(requestId)) return;
    bool exists = false;
    const unsigned int index = pendingGets.GetIndexFromKey(requestId, &exists);
    if (!exists) return;
    GetRequest *request = pendingGets[index];
    const unsigned int responseIndex = request->responses.GetIndexFromKey(packet->guid, &exists);
    if (!exists) return;
    BufferedGetResponseFromServer *response = request->responses[responseIndex];
    if (response->gotResult) return;
    // A response that does not decode counts as an answer without rows.
    if (!CloudQueryResult::DeserializeRows(&in, response->result.rows, this)) DeallocateRows(response->result.rows);
    response->gotResult = true;
    if (request->AllRemoteServersHaveResponded()) AnswerAndDropRequest(index);
}

void CloudServer::OnServerKeyLists(Packet *packet, BitStream &in) {
    DataStructures::List<CloudKey> uploaded, subscribed;
    if (!DeserializeCloudKeys(&in, uploaded) || !DeserializeCloudKeys(&in, subscribed)) return;
    RemoteServer *server = FindServer(packet->guid);
    server->gotKeyLists = true;
    for (unsigned int i = 0; i < uploaded.Size(); ++i) server->uploadedKeys.insert(uploaded[i]);
    for (unsigned int i = 0; i < subscribed.Size(); ++i) server->subscribedKeys.insert(subscribed[i]);
}

void CloudServer::OnServerKeyChange(Packet *packet, BitStream &in, unsigned char command) {
    CloudKey key;
    if (!key.Deserialize(&in)) return;
    RemoteServer *server = FindServer(packet->guid);
    switch (command) {
    case SERVER_UPLOADED_KEY_ADDED:
        server->uploadedKeys.insert(key);
        break;
    case SERVER_SUBSCRIBED_KEY_ADDED:
        server->subscribedKeys.insert(key);
        break;
    case SERVER_UPLOADED_KEY_REMOVED:
        server->uploadedKeys.erase(key);
        break;
    default:
        server->subscribedKeys.erase(key);
        break;
    }
}

// Another server's row changed: its subscribers here hear of it, the row
// passed on as it came.
void CloudServer::OnServerDataChanged(BitStream &in) {
    bool wasUpdated = false;
    CloudQueryRow row;
    if (!in.Read(wasUpdated) || !row.Deserialize(&in, this)) return;
    const CloudDataList *list = FindDataList(row.key);
    if (list != nullptr) {
        const CloudData *entry = FindEntry(list, row.clientGuid);
        if (entry != nullptr) NotifySubscribers(entry->specificSubscribers, wasUpdated, row);
        NotifySubscribers(list->allSubscribers, wasUpdated, row);
    }
    if (row.data != nullptr) DeallocateRowData(row.data);
}

// ---------------------------------------------------------------- lost connections

void CloudServer::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    ForgetServer(guid);
    ForgetClient(guid);
}

// Queries stop waiting for a server that is gone.
void CloudServer::ForgetServer(KelvorGUID guid) {
    bool exists = false;
    const unsigned int serverIndex = servers.GetIndexFromKey(guid, &exists);
    if (!exists) return;
    for (unsigned int i = 0; i < pendingGets.Size();) {
        GetRequest *request = pendingGets[i];
        const unsigned int responseIndex = request->responses.GetIndexFromKey(guid, &exists);
        if (exists) {
            BufferedGetResponseFromServer *response = request->responses[responseIndex];
            DeallocateRows(response->result.rows);
            KelDelete(response, _FILE_AND_LINE_);
            request->responses.RemoveAtIndex(responseIndex);
            if (request->AllRemoteServersHaveResponded()) {
                AnswerAndDropRequest(i);
                continue;
            }
        }
        ++i;
    }
    KelDelete(servers[serverIndex], _FILE_AND_LINE_);
    servers.RemoveAtIndex(serverIndex);
}

// A client's values go as if released, and its subscriptions as if
// unsubscribed, so no record it made outlives it.
void CloudServer::ForgetClient(KelvorGUID guid) {
    RemoteCloudClient *client = FindClient(guid);
    if (client == nullptr) return;
    while (!client->uploadedKeys.empty()) {
        const CloudKey key = *client->uploadedKeys.begin();
        ReleaseKey(guid, client, key);
    }
    const DataStructures::List<KelvorGUID> none;
    while (!client->subscribedKeys.empty()) {
        const CloudKey key = client->subscribedKeys.begin()->first;
        UnsubscribeFromKey(guid, client, key, none);
    }
    clients.Remove(guid, _FILE_AND_LINE_);
    KelDelete(client, _FILE_AND_LINE_);
}

} // namespace Kelvor
