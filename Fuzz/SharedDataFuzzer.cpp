// Shared data decoders. The first byte picks the target:
//   0  TableSerializer::DeserializeTable; an accepted table must serialize
//      and read back with the same shape
//   1  TableSerializer::DeserializeFilterQueryList
//   2  CloudServer::OnReceive: the rest is a sequence of messages, each a
//      sender byte (senders 0 to 2 are clients, 3 a registered server), a
//      length byte and that many bytes; length 0 closes the sender's
//      connection. The server runs without a peer: its replies go nowhere.
//   3  CloudClient's decoders, for a get response and a notification
#include "CloudClient.h"
#include "CloudServer.h"
#include "DS_Table.h"
#include "TableSerializer.h"

#include "BitStream.h"
#include "MessageIdentifiers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace Kelvor;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// Small enough that one input cannot make a slow run.
const unsigned int CELL_BUDGET = 65536;

void Table(const uint8_t *data, size_t size) {
    DataStructures::Table table;
    if (!TableSerializer::DeserializeTable(const_cast<unsigned char *>(data), static_cast<unsigned int>(size), &table,
                                           CELL_BUDGET))
        return;
    BitStream again;
    TableSerializer::SerializeTable(&table, &again);
    DataStructures::Table copy;
    Require(TableSerializer::DeserializeTable(&again, &copy, CELL_BUDGET));
    Require(copy.GetColumnCount() == table.GetColumnCount() && copy.GetRowCount() == table.GetRowCount());
}

void FilterQueries(const uint8_t *data, size_t size) {
    BitStream in(const_cast<unsigned char *>(data), static_cast<unsigned int>(size), false);
    DataStructures::FilterQuery *queries = nullptr;
    unsigned int count = 0;
    const bool read = TableSerializer::DeserializeFilterQueryList(&in, &queries, &count, 100, 1);
    Require(read || queries == nullptr);
    TableSerializer::DeallocateQueryList(queries, count);
}

Packet PacketOver(const uint8_t *data, size_t size, KelvorGUID sender) {
    Packet packet{};
    packet.data = const_cast<unsigned char *>(data);
    packet.length = static_cast<uint32_t>(size);
    packet.bitSize = static_cast<BitSize_t>(size * 8);
    packet.guid = sender;
    packet.systemAddress = SystemAddress("127.0.0.1", static_cast<unsigned short>(1000 + sender.value));
    return packet;
}

void Server(const uint8_t *data, size_t size) {
    CloudServer server;
    server.SetMaxUploadBytesPerClient(data[0] & 1 ? 200 : 0);
    const KelvorGUID registered(4);
    server.AddServer(registered);
    std::vector<uint8_t> message;
    for (size_t at = 1; at + 2 <= size;) {
        const KelvorGUID sender(1 + data[at] % 4);
        const size_t length = data[at + 1];
        at += 2;
        if (length == 0) {
            server.OnClosedConnection(UNASSIGNED_SYSTEM_ADDRESS, sender, LOST_REMOTE_NOTICE);
            if (sender == registered) server.AddServer(registered);
            continue;
        }
        // Each message in a block of its own, so reading past it shows.
        const size_t taken = length < size - at ? length : size - at;
        message.assign(data + at, data + at + taken);
        at += taken;
        Packet packet = PacketOver(message.data(), message.size(), sender);
        server.OnReceive(&packet);
        server.Update();
    }
}

void Client(const uint8_t *data, size_t size) {
    CloudClient client;
    CloudClientCallback callback;
    std::vector<uint8_t> message(data, data + size);
    message[0] = ID_CLOUD_GET_RESPONSE;
    Packet packet = PacketOver(message.data(), message.size(), KelvorGUID(1));
    client.OnGetReponse(&packet, &callback);
    message[0] = ID_CLOUD_SUBSCRIPTION_NOTIFICATION;
    client.OnSubscriptionNotification(&packet, &callback);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t selector = data[0];
    switch (selector % 4) {
    case 0:
        Table(data + 1, size - 1);
        break;
    case 1:
        FilterQueries(data + 1, size - 1);
        break;
    case 2:
        Server(data + 1, size - 1);
        break;
    default:
        Client(data + 1, size - 1);
        break;
    }
    return 0;
}
