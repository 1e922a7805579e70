// Offline datagrams: recognising them, and the unconnected ping exchange.
#include "KelPeer.h"

#include "GetTime.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

namespace {

// The length test has to come first, since it keeps the comparison inside the datagram. At offset
// 17, for example, the 16 bytes end at 33, so a 32-byte datagram fails before any byte is read.
bool MagicAt(const unsigned char *data, int length, int offset) {
    return length >= offset + 16 && std::memcmp(data + offset, OFFLINE_MESSAGE_DATA_ID, 16) == 0;
}

// Reads the most significant byte first, whatever the byte order of the host: six zero bytes
// followed by 1 and 2 give 1 * 256 + 2 = 258. The caller must make sure that eight bytes are
// there.
uint64_t ReadUint64(const unsigned char *p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

// The offline datagrams of the protocol; everything else belongs to a connection.
bool IsOfflineDatagram(const unsigned char *data, int length) {
    // Also keeps data[0] below from being read in an empty datagram. Such short datagrams count as
    // offline, so they never reach a connection.
    if (length <= 2) return true;
    switch (data[0]) {
    case ID_UNCONNECTED_PING:
    case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
    case ID_OUT_OF_BAND_INTERNAL:
        // One ID byte and the eight-byte time put the marker at offset 9, and 9 + 16 = 25. The
        // sender's GUID after it is optional here.
        return length >= 25 && MagicAt(data, length, 9);
    case ID_UNCONNECTED_PONG:
        // A pong carries a time and a GUID before the marker: 1 + 8 + 8 = 17, and 17 + 16 = 33.
        // The response after that may be empty.
        return length >= 33 && MagicAt(data, length, 17);
    case ID_OPEN_CONNECTION_REQUEST_1:
    case ID_OPEN_CONNECTION_REPLY_1:
    case ID_OPEN_CONNECTION_REQUEST_2:
    case ID_OPEN_CONNECTION_REPLY_2:
    case ID_CONNECTION_ATTEMPT_FAILED:
    case ID_ALREADY_CONNECTED:
    case ID_NO_FREE_INCOMING_CONNECTIONS:
    case ID_CONNECTION_BANNED:
    case ID_IP_RECENTLY_CONNECTED:
        // The marker ends at offset 17, so at least eight more bytes must follow it.
        return length >= 25 && MagicAt(data, length, 1);
    case ID_INCOMPATIBLE_PROTOCOL_VERSION:
        // The only exact length: two bytes, the marker up to offset 18 and eight more. A datagram
        // of any other size with this ID is not treated as offline.
        return length == 26 && MagicAt(data, length, 2);
    default:
        return false;
    }
}

} // namespace

// Returns true when the datagram is used up here, and false when it has to be handled as
// connection traffic.
bool KelPeer::ProcessOfflineNetworkPacket(const SystemAddress &systemAddress, const char *data, const int length,
                                          KelvorSocket2 *socket) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    if (!IsOfflineDatagram(bytes, length)) return false;
    // Must stay ahead of the switch, because a datagram accepted for its shortness may have no ID
    // byte at all.
    if (length <= 2) return true;

    switch (bytes[0]) {
    case ID_UNCONNECTED_PING:
    case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
        AnswerUnconnectedPing(systemAddress, bytes, length, socket);
        break;
    case ID_UNCONNECTED_PONG:
        DeliverUnconnectedPong(systemAddress, bytes, length);
        break;
    default:
        break;
    }
    // A recognised offline datagram is consumed whether or not it was handled.
    return true;
}

// Looks at the configured limit only, not at how many connections are open at the moment.
bool KelPeer::AcceptsIncomingConnections() const { return maximumIncomingConnections > 0; }

// Sends the pong first and then tells the application about the ping, so a failed packet
// allocation costs the notice but not the answer.
void KelPeer::AnswerUnconnectedPing(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                    KelvorSocket2 *socket) {
    // Returns before anything is sent or queued, so the application does not hear of this ping
    // either.
    if (data[0] == ID_UNCONNECTED_PING_OPEN_CONNECTIONS && !AcceptsIncomingConnections()) return;

    const Time sendPingTime = ReadUint64(data + 1);
    KelvorGUID senderGuid;
    // A 25-byte ping ends with the marker and has no GUID; from 33 bytes on, it lies at offset 25.
    // Without it, senderGuid keeps its initial value.
    if (length >= 33) senderGuid.value = ReadUint64(data + 25);

    // The order is fixed by what the receiver expects: ID at 0, time at 1, GUID at 9, marker at
    // 17, response from 33.
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_UNCONNECTED_PONG));
    reply.Write(sendPingTime);
    reply.Write(myGuid);
    reply.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    // Held only for the copy, so an application thread that changes the response does not have to
    // wait for the send.
    offlinePingResponseMutex.Lock();
    reply.Write(reinterpret_cast<const char *>(offlinePingResponse.GetData()),
                offlinePingResponse.GetNumberOfBytesUsed());
    offlinePingResponseMutex.Unlock();
    SendThroughSocket(socket, reinterpret_cast<const char *>(reply.GetData()),
                      static_cast<int>(reply.GetNumberOfBytesUsed()), systemAddress);

    Packet *packet = AllocPacket(1, _FILE_AND_LINE_);
    if (packet == nullptr) return;
    packet->data[0] = data[0];
    packet->systemAddress = systemAddress;
    // This exchange creates no connection, so neither the address nor the GUID may point to a
    // connection slot.
    packet->systemAddress.systemIndex = UNASSIGNED_PLAYER_INDEX;
    packet->guid = senderGuid;
    packet->guid.systemIndex = UNASSIGNED_PLAYER_INDEX;
    AddPacketToProducer(packet);
}

// Rebuilds the pong as 1 ID byte, 4 time bytes and the response, hence length - 28 bytes. A
// 43-byte pong gives a 15-byte packet with 10 response bytes from offset 5; a bare 33-byte one
// gives 5 bytes and copies nothing.
void KelPeer::DeliverUnconnectedPong(const SystemAddress &systemAddress, const unsigned char *data, int length) {
    // The longest pong the other side may send: the header and 399 bytes.
    if (length >= static_cast<int>(MAX_OFFLINE_DATA_LENGTH) + 33) return;

    // ID, the echoed ping time as 32-bit milliseconds, the response.
    Packet *packet = AllocPacket(static_cast<unsigned>(length - 28), _FILE_AND_LINE_);
    if (packet == nullptr) return;
    // Only the low 32 bits of the echoed time are kept, and they are stored high byte first.
    const TimeMS sendPingTime = static_cast<TimeMS>(ReadUint64(data + 1));
    packet->data[0] = ID_UNCONNECTED_PONG;
    packet->data[1] = static_cast<unsigned char>(sendPingTime >> 24);
    packet->data[2] = static_cast<unsigned char>(sendPingTime >> 16);
    packet->data[3] = static_cast<unsigned char>(sendPingTime >> 8);
    packet->data[4] = static_cast<unsigned char>(sendPingTime);
    std::memcpy(packet->data + 5, data + 33, static_cast<size_t>(length - 33));
    packet->systemAddress = systemAddress;
    packet->systemAddress.systemIndex = UNASSIGNED_PLAYER_INDEX;
    packet->guid.value = ReadUint64(data + 9);
    packet->guid.systemIndex = UNASSIGNED_PLAYER_INDEX;
    AddPacketToProducer(packet);
}

int KelPeer::SendThroughSocket(KelvorSocket2 *socket, const char *data, int length, const SystemAddress &to) {
    KVS2_SendParameters parameters;
    parameters.data = const_cast<char *>(data);
    parameters.length = length;
    parameters.systemAddress = to;
    return socket->Send(&parameters, _FILE_AND_LINE_);
}

// False means that nothing was sent: no host, an inactive peer, no socket with that index or an
// address that does not parse. The result of the send is not checked, so true does not promise
// delivery.
bool KelPeer::Ping(const char *host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                   unsigned connectionSocketIndex) {
    if (host == nullptr || !IsActive()) return false;

    BitStream ping(9);
    ping.Write(static_cast<MessageID>(onlyReplyOnAcceptingConnections ? ID_UNCONNECTED_PING_OPEN_CONNECTIONS
                                                                      : ID_UNCONNECTED_PING));
    // The other side echoes this value unchanged, so it is this peer's own clock that comes back
    // in the pong.
    ping.Write(static_cast<Time>(GetTime()));
    ping.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    ping.Write(myGuid);

    KelvorSocket2 *socket = nullptr;
    for (unsigned int i = 0; i < socketList.Size(); ++i) {
        if (socketList[i]->GetUserConnectionSocketIndex() == connectionSocketIndex) {
            socket = socketList[i];
            break;
        }
    }
    if (socket == nullptr) return false;

    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort)) return false;

    SendThroughSocket(socket, reinterpret_cast<const char *>(ping.GetData()),
                      static_cast<int>(ping.GetNumberOfBytesUsed()), target);
    return true;
}

} // namespace Kelvor
