/*
 * Turns cloud operations (post, release, get, unsubscribe) into request messages for a chosen
 * server, and turns the server's packets back into rows. Requests only send; answers arrive later
 * as packets, which the application must hand to OnGetReponse or OnSubscriptionNotification
 * itself, since OnReceive handles none. Each of those has a form that fills the caller's object
 * and a form that calls a callback, falling back on the defaults from SetDefaultCallbacks. Row
 * memory comes from an allocator and must go back to the same one.
 */
#include "CloudClient.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

// Appends to guids and skips null rows. If nothing is left, the request equals the one made by the
// overload without specific systems.
void RowsToGuids(const DataStructures::List<CloudQueryRow *> &rows, DataStructures::List<KelvorGUID> &guids) {
    for (unsigned int i = 0; i < rows.Size(); ++i)
        if (rows[i] != nullptr) guids.Insert(rows[i]->clientGuid, _FILE_AND_LINE_);
}

// The packet's bits after its identifier, when the identifier is `id`.
bool OpenReply(Packet *packet, MessageID id, BitStream &in) {
    // False leaves the stream unread, so a caller can offer a packet of another kind and simply
    // get a refusal.
    if (packet == nullptr || packet->data == nullptr || packet->length < 1 || packet->data[0] != id) return false;
    in.IgnoreBytes(1);
    return true;
}

} // namespace

CloudClient *CloudClient::GetInstance() { return KelNew<CloudClient>(_FILE_AND_LINE_); }

void CloudClient::DestroyInstance(CloudClient *client) { KelDelete(client, _FILE_AND_LINE_); }

// defaultAllocator starts out non-null and SetDefaultCallbacks keeps it so;
// DeallocateWithDefaultAllocator uses it without a check.
CloudClient::CloudClient() : defaultCallback(nullptr), defaultAllocator(&builtInAllocator) {}

CloudClient::~CloudClient() = default;

// Only the pointers are stored, so both objects must outlive their use here. A null callback
// removes the default. Rows still held from the previous default allocator must not go to
// DeallocateWithDefaultAllocator after a change, as it would give them to the new one.
void CloudClient::SetDefaultCallbacks(CloudAllocator *allocator, CloudClientCallback *callback) {
    defaultAllocator = allocator != nullptr ? allocator : &builtInAllocator;
    defaultCallback = callback;
}

void CloudClient::Send(const BitStream &message, KelvorGUID server) {
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, server, false);
}

void CloudClient::Post(const CloudKey *key, const unsigned char *data, uint32_t dataLength, KelvorGUID server) {
    if (key == nullptr) return;
    // Keeps the length on the wire equal to the number of bytes that follow; null data is posted
    // as an empty value.
    if (data == nullptr) dataLength = 0;
    BitStream message;
    message.Write(static_cast<MessageID>(ID_CLOUD_POST_REQUEST));
    key->Serialize(&message);
    message.Write(dataLength);
    message.AlignWriteToByteBoundary();
    if (dataLength > 0) message.WriteAlignedBytes(data, dataLength);
    Send(message, server);
}

void CloudClient::Release(const DataStructures::List<CloudKey> &keys, KelvorGUID server) {
    // With no keys nothing is sent, whereas Unsubscribe sends its message even for an empty list.
    if (keys.Size() == 0) return;
    BitStream message;
    message.Write(static_cast<MessageID>(ID_CLOUD_RELEASE_REQUEST));
    SerializeCloudKeys(&message, keys);
    Send(message, server);
}

bool CloudClient::Get(const CloudQuery *query, KelvorGUID server) {
    return Get(query, DataStructures::List<KelvorGUID>(), server);
}

bool CloudClient::Get(const CloudQuery *query, const DataStructures::List<KelvorGUID> &specificSystems,
                      KelvorGUID server) {
    // The only cause of false. True means that the request was handed over for sending, not that a
    // result exists.
    if (query == nullptr) return false;
    BitStream message;
    message.Write(static_cast<MessageID>(ID_CLOUD_GET_REQUEST));
    query->Serialize(&message);
    SerializeSpecificSystems(&message, specificSystems);
    Send(message, server);
    return true;
}

bool CloudClient::Get(const CloudQuery *query, const DataStructures::List<CloudQueryRow *> &specificSystems,
                      KelvorGUID server) {
    DataStructures::List<KelvorGUID> guids;
    RowsToGuids(specificSystems, guids);
    return Get(query, guids, server);
}

void CloudClient::Unsubscribe(const DataStructures::List<CloudKey> &keys, KelvorGUID server) {
    Unsubscribe(keys, DataStructures::List<KelvorGUID>(), server);
}

void CloudClient::Unsubscribe(const DataStructures::List<CloudKey> &keys,
                              const DataStructures::List<KelvorGUID> &specificSystems, KelvorGUID server) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_CLOUD_UNSUBSCRIBE_REQUEST));
    SerializeCloudKeys(&message, keys);
    SerializeSpecificSystems(&message, specificSystems);
    Send(message, server);
}

void CloudClient::Unsubscribe(const DataStructures::List<CloudKey> &keys,
                              const DataStructures::List<CloudQueryRow *> &specificSystems, KelvorGUID server) {
    DataStructures::List<KelvorGUID> guids;
    RowsToGuids(specificSystems, guids);
    Unsubscribe(keys, guids, server);
}

bool CloudClient::OnGetReponse(Packet *packet, CloudClientCallback *callback, CloudAllocator *allocator) {
    if (callback == nullptr) callback = defaultCallback;
    // Without a callback the packet is not even parsed, and nothing has been allocated yet.
    if (callback == nullptr) return false;
    allocator = AllocatorOr(allocator);
    CloudQueryResult result;
    if (!OnGetReponse(&result, packet, allocator)) {
        // Reading may have stopped partway, so any rows already in the result are given back.
        allocator->DeallocateRows(result.rows);
        return false;
    }
    // The callback may set this to false to keep the rows, and must then free them itself. The
    // result object is local and ends with this call, so only the rows can be kept, not its
    // address.
    bool deallocateRows = true;
    callback->OnGetResult(&result, &deallocateRows);
    if (deallocateRows) allocator->DeallocateRows(result.rows);
    return true;
}

bool CloudClient::OnGetReponse(CloudQueryResult *result, Packet *packet, CloudAllocator *allocator) {
    if (result == nullptr || packet == nullptr) return false;
    BitStream in(packet->data, packet->length, false);
    if (!OpenReply(packet, ID_CLOUD_GET_RESPONSE, in)) return false;
    return result->Deserialize(&in, AllocatorOr(allocator));
}

bool CloudClient::OnSubscriptionNotification(Packet *packet, CloudClientCallback *callback,
                                             CloudAllocator *allocator) {
    if (callback == nullptr) callback = defaultCallback;
    if (callback == nullptr) return false;
    allocator = AllocatorOr(allocator);
    // The row comes from the allocator and not from the stack, so that the callback can keep it
    // after this call.
    CloudQueryRow *row = allocator->AllocateCloudQueryRow();
    if (row == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    bool wasUpdated = false;
    if (!OnSubscriptionNotification(&wasUpdated, row, packet, allocator)) {
        // Also reached for a packet of another kind, because the row is allocated before the
        // message byte is checked.
        allocator->DeallocateCloudQueryRow(row);
        return false;
    }
    bool deallocateRow = true;
    callback->OnRowNotification(row, wasUpdated, &deallocateRow);
    if (deallocateRow) {
        // The data goes first, as its pointer is stored in the row that is freed next.
        if (row->data != nullptr) allocator->DeallocateRowData(row->data);
        allocator->DeallocateCloudQueryRow(row);
    }
    return true;
}

bool CloudClient::OnSubscriptionNotification(bool *wasUpdated, CloudQueryRow *row, Packet *packet,
                                             CloudAllocator *allocator) {
    if (wasUpdated == nullptr || row == nullptr || packet == nullptr) return false;
    BitStream in(packet->data, packet->length, false);
    if (!OpenReply(packet, ID_CLOUD_SUBSCRIPTION_NOTIFICATION, in)) return false;
    // The flag precedes the row in the message. If it cannot be read, the row is left untouched.
    return in.Read(*wasUpdated) && row->Deserialize(&in, AllocatorOr(allocator));
}

// Frees the rows and empties the key list; the result object itself stays with the caller.
void CloudClient::DeallocateWithDefaultAllocator(CloudQueryResult *result) {
    if (result == nullptr) return;
    defaultAllocator->DeallocateRows(result->rows);
    result->query.keys.Clear(false, _FILE_AND_LINE_);
}

// Frees only the data, not the row object, unlike the cleanup after a callback. Resetting pointer
// and length makes a second call do nothing.
void CloudClient::DeallocateWithDefaultAllocator(CloudQueryRow *row) {
    if (row == nullptr || row->data == nullptr) return;
    defaultAllocator->DeallocateRowData(row->data);
    row->data = nullptr;
    row->length = 0;
}

// Every packet goes on to the application, including the cloud replies that it must pass back in.
ReceiveVerdict CloudClient::OnReceive(Packet *) { return VERDICT_PASS_ON; }

} // namespace Kelvor
