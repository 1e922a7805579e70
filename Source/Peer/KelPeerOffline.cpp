// Offline datagrams: recognising them, the unconnected ping exchange,
// out-of-band messages, and the connection handshake with its MTU probes,
// slot assignment, passwords, bans and refusals.
#include "KelPeer.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "LogHandler.h"
#include "MessageIdentifiers.h"

#include <algorithm>
#include <cstring>

namespace Kelvor {

// The order matters: largest first. ProcessConnectionAttempts picks the entry from the number of
// requests already made and moves to the next entry when a probe is too big for the path, so each
// entry must be smaller than the one before it. An entry counts the whole packet; the datagram
// sent is shorter by UDP_HEADER_SIZE, and no entry may exceed MAXIMUM_MTU_SIZE, the size of the
// probe buffer.
const int mtuSizes[NUMBER_OF_MTU_SIZES] = {MAXIMUM_MTU_SIZE, 1200, 576};

namespace {

// Two connection requests from one IP closer together than this are refused
// when the frequency limit is on.
const Time IP_CONNECTION_FREQUENCY_MS = 100;
// Equal to the last entry of mtuSizes, so an MTU agreed with the smallest probe passes through
// ClampMTU unchanged. Change both together.
const int MINIMUM_MTU_SIZE = 576;

// The length is tested first, so the comparison cannot read past the datagram. At offset 9, for
// example, at least 25 bytes are required.
bool MagicAt(const unsigned char *data, int length, int offset) {
    return length >= offset + 16 && std::memcmp(data + offset, OFFLINE_MESSAGE_DATA_ID, 16) == 0;
}

// Reads eight bytes, most significant first, whatever the host's byte order or the pointer's
// alignment: seven bytes that give 0...01 followed by 02 yield 258. Nothing checks the length
// here, so the caller must know that eight bytes are present.
uint64_t ReadUint64(const unsigned char *p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

// Used to leave a repeated connection request unanswered once the connection is on its way out.
bool IsClosingMode(int mode) {
    return mode == MODE_CLOSE_WHEN_SENT || mode == MODE_CLOSE_SILENTLY_WHEN_SENT || mode == MODE_CLOSE_WHEN_ACKED;
}

// Applied to MTU values read from the network, which can be anything a 16-bit field holds: 0
// becomes 576, 1200 stays, 65535 becomes MAXIMUM_MTU_SIZE.
int ClampMTU(int mtu) { return std::max(MINIMUM_MTU_SIZE, std::min(mtu, MAXIMUM_MTU_SIZE)); }

// The offline datagrams of the protocol; everything else belongs to a connection.
bool IsOfflineDatagram(const unsigned char *data, int length) {
    // Covers the two-byte datagram of SendTTL, and an empty datagram, for which data[0] below must
    // not be read.
    if (length <= 2) return true;
    switch (data[0]) {
    case ID_UNCONNECTED_PING:
    case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
    case ID_OUT_OF_BAND_INTERNAL:
        // Identifier, eight bytes (the ping time, or the sender's GUID for out-of-band), then the
        // 16-byte magic: 1 + 8 + 16 = 25. The sender's GUID of a ping and the out-of-band payload
        // come after that and are checked by the handlers.
        return length >= 25 && MagicAt(data, length, 9);
    case ID_UNCONNECTED_PONG:
        // A pong carries two eight-byte fields before the magic, the echoed time and the GUID, so
        // the magic starts at 17 and the header ends at 33. The response after it may be empty.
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
        // The magic directly follows the identifier and ends at byte 17; eight more bytes must
        // follow. In the refusals built by SendOfflineReply these are the GUID, in the first
        // request they are the protocol version and padding.
        return length >= 25 && MagicAt(data, length, 1);
    case ID_INCOMPATIBLE_PROTOCOL_VERSION:
        // The version byte stands between the identifier and the magic, which shifts the magic to
        // offset 2. The message has a fixed size: 1 + 1 + 16 + 8 = 26.
        return length == 26 && MagicAt(data, length, 2);
    default:
        // A datagram that has one of the identifiers above but lacks the magic gets the same
        // answer, since the first byte of a connection's own datagram may happen to have the same
        // value.
        return false;
    }
}

// Reads the datagram after its identifier byte and magic.
class OfflineReader {
  public:
    // Pass 17 to skip the identifier and magic, or 18 when a version byte stands between them.
    OfflineReader(const unsigned char *data, int length, unsigned int skipBytes)
        : stream(const_cast<unsigned char *>(data), static_cast<unsigned int>(length), false) {
        stream.IgnoreBytes(skipBytes);
    }
    // The handlers test the result of each Read, so a datagram that ends too early is dropped
    // without separate length arithmetic for each field.
    BitStream stream;
};

} // namespace

// ---------------------------------------------------------------- recognition and dispatch

bool KelPeer::ProcessOfflineNetworkPacket(const SystemAddress &systemAddress, const char *data, const int length,
                                          KelvorSocket2 *socket) {
    // Identifiers are compared as unsigned values. Plain char may be signed, and then an
    // identifier above 127 would turn negative and match no case.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);

    // A banned address gets the same answer whatever it sends. The address
    // is put in text only when there are bans to compare it with.
    if (!banList.IsEmpty()) {
        char ip[SystemAddress::TEXT_SIZE];
        systemAddress.ToString(false, ip);
        if (banList.IsBanned(ip, GetTime())) {
            // This branch returns before the general call further down, so the plugins must be
            // told here; either way they see the datagram once.
            RawReceiveToPlugins(data, static_cast<BitSize_t>(length) * 8, systemAddress);
            SendOfflineReply(socket, systemAddress, ID_CONNECTION_BANNED);
            // The datagram counts as consumed even if it belonged to a running connection, because
            // the ban check comes before the test for offline datagrams.
            return true;
        }
    }

    // The one path that returns false: the datagram is left to the caller as connection traffic,
    // and the plugins have not been told of it here.
    if (!IsOfflineDatagram(bytes, length)) return false;
    // Once per datagram, the handshake's included.
    RawReceiveToPlugins(data, static_cast<BitSize_t>(length) * 8, systemAddress);
    // Must stay ahead of the switch, which reads the first byte, since the length may be zero.
    // Such a datagram is shown to the plugins and then dropped.
    if (length <= 2) return true;

    // IsOfflineDatagram has checked the minimum length and the magic for each identifier here, so
    // the handlers read their fixed header without testing for it again. A handler called from
    // elsewhere would need the same check first.
    switch (bytes[0]) {
    case ID_UNCONNECTED_PING:
    case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
        AnswerUnconnectedPing(systemAddress, bytes, length, socket);
        break;
    case ID_UNCONNECTED_PONG:
        DeliverUnconnectedPong(systemAddress, bytes, length);
        break;
    case ID_OUT_OF_BAND_INTERNAL:
        DeliverOutOfBand(systemAddress, bytes, length, socket);
        break;
    case ID_OPEN_CONNECTION_REQUEST_1:
        OnOpenConnectionRequest1(systemAddress, bytes, length, socket);
        break;
    case ID_OPEN_CONNECTION_REPLY_1:
        OnOpenConnectionReply1(systemAddress, bytes, length, socket);
        break;
    case ID_OPEN_CONNECTION_REQUEST_2:
        OnOpenConnectionRequest2(systemAddress, bytes, length, socket);
        break;
    case ID_OPEN_CONNECTION_REPLY_2:
        OnOpenConnectionReply2(systemAddress, bytes, length, socket);
        break;
    case ID_CONNECTION_ATTEMPT_FAILED:
    case ID_ALREADY_CONNECTED:
    case ID_NO_FREE_INCOMING_CONNECTIONS:
    case ID_CONNECTION_BANNED:
    case ID_INCOMPATIBLE_PROTOCOL_VERSION:
    case ID_IP_RECENTLY_CONNECTED:
        // All refusals end the pending attempt in the same way; the handler passes the identifier
        // on, so the application can tell them apart.
        OnConnectionRefused(systemAddress, bytes, length);
        break;
    default:
        break;
    }
    // A recognised offline datagram is consumed whether or not it was handled.
    return true;
}

// The common exit for the offline datagrams built in this code. The result is that of the socket's
// Send, or -1 without a socket; most callers ignore it, but ProcessConnectionAttempts needs it to
// learn that a probe was too big.
int KelPeer::SendThroughSocket(KelvorSocket2 *socket, const char *data, int length, const SystemAddress &to, int ttl) {
    if (socket == nullptr) return -1;
    // The plugins are told before the send, so they also see datagrams that the socket then fails
    // to send.
    RawSendToPlugins(data, static_cast<BitSize_t>(length) * 8, to);
    KVS2_SendParameters parameters;
    parameters.data = const_cast<char *>(data);
    parameters.length = length;
    parameters.systemAddress = to;
    parameters.ttl = ttl;
    return socket->Send(&parameters, _FILE_AND_LINE_);
}

// Builds identifier, magic and GUID, 1 + 16 + 8 = 25 bytes, which is the least that
// IsOfflineDatagram accepts for these identifiers and the layout that OnConnectionRefused reads.
// ID_INCOMPATIBLE_PROTOCOL_VERSION has a further byte before the magic and cannot be sent this
// way.
void KelPeer::SendOfflineReply(KelvorSocket2 *socket, const SystemAddress &to, unsigned char id) {
    BitStream reply(25);
    reply.Write(static_cast<MessageID>(id));
    reply.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    reply.Write(myGuid);
    SendThroughSocket(socket, reinterpret_cast<const char *>(reply.GetData()),
                      static_cast<int>(reply.GetNumberOfBytesUsed()), to);
}

// ---------------------------------------------------------------- unconnected pings and out-of-band messages

bool KelPeer::AcceptsIncomingConnections() const {
    // Only completed connections that the other side opened are counted; handshakes under way and
    // our own outgoing connections do not use up the limit. ParseConnectionRequestPacket applies a
    // stricter count when a request is really accepted.
    SimpleMutexLock hold(remoteSystemsMutex);
    unsigned int incoming = 0;
    for (unsigned int i = 0; i < activeSystemListSize; ++i) {
        const RemoteSystemStruct *remoteSystem = activeSystemList[i];
        if (remoteSystem->connectMode == MODE_CONNECTED && !remoteSystem->weInitiatedTheConnection) ++incoming;
    }
    // With a limit of 2, one incoming connection still leaves room and a second closes it. A limit
    // of 0 refuses everyone.
    return incoming < maximumIncomingConnections;
}

// Decides whether one address may take another slot for a handshake. Two rules apply: a cap on the
// half-open handshakes of an address, and a reserve of free slots that only addresses without a
// half-open handshake may use. It reserves nothing itself; the slot is taken later by
// AssignSystemAddressToRemoteSystemList.
bool KelPeer::AdmitsHandshakeFrom(const SystemAddress &systemAddress) const {
    unsigned int fromAddress = 0;
    for (unsigned int i = 0; i < activeSystemListSize; ++i) {
        const RemoteSystemStruct *remoteSystem = activeSystemList[i];
        // Half open runs from the assignment of the slot until the last handshake message. A
        // connection that completes stops counting against its address.
        const bool halfOpen =
            remoteSystem->connectMode == MODE_UNVERIFIED || remoteSystem->connectMode == MODE_REQUEST_ACCEPTED;
        // The port is ignored, so several clients behind one IP share the count. Attempts this
        // peer started do not count.
        if (halfOpen && !remoteSystem->weInitiatedTheConnection &&
            remoteSystem->systemAddress.EqualsExcludingPort(systemAddress))
            ++fromAddress;
    }
    // A limit of 0 admits nobody, since even a count of zero reaches it.
    const unsigned int limit = unverifiedConnectionLimit;
    if (fromAddress >= limit) return false;
    // A quarter of the table (at least one slot) is kept for addresses
    // holding none, but never so much that an address could not reach its
    // limit: one set to the table's size lets a single address fill it.
    const unsigned int slots = maximumNumberOfPeers;
    // With 32 slots the quarter is 8; with 3 slots the division gives 0 and the minimum of one
    // applies.
    const unsigned int quarter = std::max(1u, slots / 4);
    // With 32 slots and a limit of 30 only 2 are reserved instead of 8, so the limit can still be
    // reached. The test for limit >= slots comes first because the unsigned subtraction would wrap
    // otherwise.
    const unsigned int reserved = limit >= slots ? 0 : std::min(quarter, slots - limit);
    // The inner minimum keeps the unsigned subtraction from wrapping to a huge number of free
    // slots.
    const unsigned int free = slots - std::min(slots, activeSystemListSize);
    // With 32 slots and 8 reserved, an address that already holds a half-open handshake gets
    // another only while at least 9 slots are free. An address holding none passes even when the
    // table is full; the failed slot assignment reports that case.
    return fromAddress == 0 || free > reserved;
}

// Counts accepted requests as well as completed connections, unlike AcceptsIncomingConnections. An
// accepted request becomes a connection with the client's next message, so leaving it out would
// let several clients accepted at nearly the same time pass the limit together.
unsigned int KelPeer::AcceptedIncomingConnections(const RemoteSystemStruct *except) const {
    unsigned int accepted = 0;
    for (unsigned int i = 0; i < activeSystemListSize; ++i) {
        const RemoteSystemStruct *remoteSystem = activeSystemList[i];
        // The connection being decided on is left out, so its own state cannot count against it.
        if (remoteSystem == except || remoteSystem->weInitiatedTheConnection) continue;
        if (remoteSystem->connectMode == MODE_CONNECTED || remoteSystem->connectMode == MODE_REQUEST_ACCEPTED)
            ++accepted;
    }
    return accepted;
}

// Sends the pong first and then queues a one-byte packet that tells the application who pinged.
// The recogniser guarantees 25 bytes; the sender's GUID after them is optional.
void KelPeer::AnswerUnconnectedPing(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                    KelvorSocket2 *socket) {
    // This form of ping asks for an answer only if there is room. Without room there is neither a
    // pong nor a packet for the application.
    if (data[0] == ID_UNCONNECTED_PING_OPEN_CONNECTIONS && !AcceptsIncomingConnections()) return;

    // The sender's time goes back unchanged, so the sender can work out the round trip on its own
    // clock and the two clocks need not agree.
    const Time sendPingTime = ReadUint64(data + 1);
    KelvorGUID senderGuid;
    // 25 + 8 = 33 bytes are needed for the GUID. A shorter ping is still answered, and the packet
    // then carries the default GUID.
    if (length >= 33) senderGuid.value = ReadUint64(data + 25);

    BitStream reply;
    // The order must match what DeliverUnconnectedPong reads: time at byte 1, GUID at 9, magic at
    // 17, response from 33.
    reply.Write(static_cast<MessageID>(ID_UNCONNECTED_PONG));
    reply.Write(sendPingTime);
    reply.Write(myGuid);
    reply.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    // Held just for the copy, so that the bytes and their count belong to the same response, and
    // released before the send.
    offlinePingResponseMutex.Lock();
    reply.Write(reinterpret_cast<const char *>(offlinePingResponse.GetData()),
                offlinePingResponse.GetNumberOfBytesUsed());
    offlinePingResponseMutex.Unlock();
    SendThroughSocket(socket, reinterpret_cast<const char *>(reply.GetData()),
                      static_cast<int>(reply.GetNumberOfBytesUsed()), systemAddress);

    // The pong has gone out by now, so a failed allocation costs only the local notice.
    Packet *packet = AllocPacket(1, _FILE_AND_LINE_);
    if (packet == nullptr) return;
    // The identifier is kept as received, so the application can tell the two forms of ping apart.
    packet->data[0] = data[0];
    // Pings usually come from addresses without a connection; those get UNASSIGNED_PLAYER_INDEX,
    // while a connected sender gets its slot number in both the address and the GUID.
    const int index = GetIndexFromSystemAddress(systemAddress, true);
    const SystemIndex slot = index >= 0 ? static_cast<SystemIndex>(index) : UNASSIGNED_PLAYER_INDEX;
    packet->systemAddress = systemAddress;
    packet->systemAddress.systemIndex = slot;
    packet->guid = senderGuid;
    packet->guid.systemIndex = slot;
    AddPacketToProducer(packet);
}

// Repacks a pong for the application. The GUID and the magic are dropped from the data, the GUID
// moving to the packet's own field, and the time shrinks from eight bytes to four. The size is
// therefore 5 + (length - 33) = length - 28: a pong of 43 bytes gives a packet of 15 with a
// 10-byte response.
void KelPeer::DeliverUnconnectedPong(const SystemAddress &systemAddress, const unsigned char *data, int length) {
    // The longest pong the other side may send: the header and 399 bytes.
    if (length >= static_cast<int>(MAX_OFFLINE_DATA_LENGTH) + 33) return;

    // ID, the echoed ping time as 32-bit milliseconds, the response.
    Packet *packet = AllocPacket(static_cast<unsigned>(length - 28), _FILE_AND_LINE_);
    if (packet == nullptr) return;
    // Keeps the low 32 bits, which wrap after about 49.7 days. A difference taken in unsigned
    // 32-bit arithmetic still comes out right across one wrap.
    const TimeMS sendPingTime = static_cast<TimeMS>(ReadUint64(data + 1));
    packet->data[0] = ID_UNCONNECTED_PONG;
    // Most significant byte first: 0x01020304 is stored as 1, 2, 3, 4, independent of the host's
    // byte order.
    packet->data[1] = static_cast<unsigned char>(sendPingTime >> 24);
    packet->data[2] = static_cast<unsigned char>(sendPingTime >> 16);
    packet->data[3] = static_cast<unsigned char>(sendPingTime >> 8);
    packet->data[4] = static_cast<unsigned char>(sendPingTime);
    // Copies nothing when the response is empty, which the recogniser allows with exactly 33
    // bytes.
    std::memcpy(packet->data + 5, data + 33, static_cast<size_t>(length - 33));
    const int index = GetIndexFromSystemAddress(systemAddress, true);
    const SystemIndex slot = index >= 0 ? static_cast<SystemIndex>(index) : UNASSIGNED_PLAYER_INDEX;
    packet->systemAddress = systemAddress;
    packet->systemAddress.systemIndex = slot;
    packet->guid.value = ReadUint64(data + 9);
    packet->guid.systemIndex = slot;
    AddPacketToProducer(packet);
}

void KelPeer::DeliverOutOfBand(const SystemAddress &systemAddress, const unsigned char *data, int length,
                               const KelvorSocket2 *socket) {
    // ID, sender GUID, magic, then 1 to 399 bytes of payload.
    if (length < 26 || length > static_cast<int>(MAX_OFFLINE_DATA_LENGTH) + 24) return;
    // An advertisement travels as an out-of-band message whose first payload byte is
    // ID_ADVERTISE_SYSTEM, as AdvertiseSystem builds it. It is unwrapped here, so the application
    // sees the advertisement itself.
    const bool advertisement = data[25] == ID_ADVERTISE_SYSTEM;
    // For a datagram of 30 bytes, an ordinary message gives a 6-byte packet: the identifier and
    // bytes 25 to 29. An advertisement gives 5 bytes, because byte 25 becomes the identifier and
    // just 26 to 29 are copied.
    const unsigned int skip = advertisement ? 25 : 24;
    Packet *packet = AllocPacket(static_cast<unsigned>(length) - skip, _FILE_AND_LINE_);
    if (packet == nullptr) return;
    packet->data[0] = advertisement ? ID_ADVERTISE_SYSTEM : ID_OUT_OF_BAND_INTERNAL;
    // An advertisement without data has 26 bytes; the packet is then one byte long and nothing is
    // copied.
    std::memcpy(packet->data + 1, data + skip + 1, static_cast<size_t>(length) - skip - 1);
    const int index = GetIndexFromSystemAddress(systemAddress, true);
    const SystemIndex slot = index >= 0 ? static_cast<SystemIndex>(index) : UNASSIGNED_PLAYER_INDEX;
    packet->systemAddress = systemAddress;
    packet->systemAddress.systemIndex = slot;
    packet->guid.value = ReadUint64(data + 1);
    packet->guid.systemIndex = slot;
    // Tells the application on which of its sockets the message arrived; 0 stands in when there is
    // no socket.
    packet->socketIndex = socket != nullptr ? socket->GetUserConnectionSocketIndex() : 0;
    AddPacketToProducer(packet);
}

// Sends one ping and returns true once it was handed to the socket. The send result is not looked
// at and nothing is retried, so true does not mean that the host exists or will answer.
bool KelPeer::Ping(const char *host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                   unsigned connectionSocketIndex) {
    SystemAddress target;
    if (host == nullptr || !IsActive() || !target.FromStringExplicitPort(host, remotePort)) return false;
    // Held until the ping is sent, so the socket list cannot be changed by a holder of the
    // exclusive lock while the pointer is in use. The lock is shared, so other senders need not
    // wait for each other.
    std::shared_lock<std::shared_mutex> holdSockets(socketListMutex);
    KelvorSocket2 *socket = SocketByIndex(connectionSocketIndex);
    if (socket == nullptr) return false;

    BitStream ping(9);
    ping.Write(static_cast<MessageID>(onlyReplyOnAcceptingConnections ? ID_UNCONNECTED_PING_OPEN_CONNECTIONS
                                                                      : ID_UNCONNECTED_PING));
    // The cast fixes the width at eight bytes, which the receiver expects between the identifier
    // and the magic.
    ping.Write(static_cast<Time>(GetTime()));
    ping.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    // Brings the ping to 33 bytes, the length from which AnswerUnconnectedPing picks up the
    // sender's GUID.
    ping.Write(myGuid);
    SendThroughSocket(socket, reinterpret_cast<const char *>(ping.GetData()),
                      static_cast<int>(ping.GetNumberOfBytesUsed()), target);
    return true;
}

// Writes 25 bytes in the order DeliverOutOfBand relies on: GUID from byte 1, magic from 9, payload
// from 25. The caller appends the payload right after this.
void KelPeer::WriteOutOfBandHeader(BitStream *bitStream) {
    bitStream->Write(static_cast<MessageID>(ID_OUT_OF_BAND_INTERNAL));
    bitStream->Write(myGuid);
    bitStream->WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
}

// Checks the arguments, resolves the host before taking the socket lock, then sends header and
// payload as one datagram. A result of true means it was handed to the socket, not that it
// arrived.
bool KelPeer::SendOutOfBand(const char *host, unsigned short remotePort, const char *data, unsigned int dataLength,
                            unsigned connectionSocketIndex) {
    if (!IsActive() || host == nullptr || host[0] == 0) return false;
    // The receiving side accepts 1 to MAX_OFFLINE_DATA_LENGTH - 1 bytes: an
    // empty message would be dropped there, so it is not sent.
    if (dataLength == 0 || dataLength >= MAX_OFFLINE_DATA_LENGTH || data == nullptr) return false;
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort)) return false;
    std::shared_lock<std::shared_mutex> holdSockets(socketListMutex);
    KelvorSocket2 *socket = SocketByIndex(connectionSocketIndex);
    if (socket == nullptr) return false;

    BitStream message;
    WriteOutOfBandHeader(&message);
    message.Write(data, dataLength);
    SendThroughSocket(socket, reinterpret_cast<const char *>(message.GetData()),
                      static_cast<int>(message.GetNumberOfBytesUsed()), target);
    return true;
}

// Puts ID_ADVERTISE_SYSTEM in front of the data and sends the whole as an out-of-band message.
// Null data is accepted if the length is 0.
bool KelPeer::AdvertiseSystem(const char *host, unsigned short remotePort, const char *data, int dataLength,
                              unsigned connectionSocketIndex) {
    if (dataLength < 0 || (data == nullptr && dataLength > 0)) return false;
    char payload[MAX_OFFLINE_DATA_LENGTH];
    // The identifier takes one byte of the payload. With the limit of 399 payload bytes, 398 bytes
    // of data pass and 399 are refused; the test also protects the copy into the local array.
    if (static_cast<unsigned int>(dataLength) + 1 >= MAX_OFFLINE_DATA_LENGTH) return false;
    payload[0] = static_cast<char>(ID_ADVERTISE_SYSTEM);
    if (dataLength > 0) std::memcpy(payload + 1, data, static_cast<size_t>(dataLength));
    return SendOutOfBand(host, remotePort, payload, static_cast<unsigned int>(dataLength) + 1, connectionSocketIndex);
}

// Sends a tiny datagram with a chosen time to live. The result is that of the socket, or -1 when
// the host or the socket index cannot be used.
int KelPeer::SendTTL(const char *host, unsigned short remotePort, int ttl, unsigned connectionSocketIndex) {
    SystemAddress target;
    if (host == nullptr || !target.FromStringExplicitPort(host, remotePort)) return -1;
    std::shared_lock<std::shared_mutex> holdSockets(socketListMutex);
    KelvorSocket2 *socket = SocketByIndex(connectionSocketIndex);
    if (socket == nullptr) return -1;
    // Two bytes is a length that IsOfflineDatagram accepts whatever the contents, so a receiving
    // peer shows the datagram to its plugins and drops it without a handshake.
    const char probe[2] = {0, 1};
    return SendThroughSocket(socket, probe, 2, target, ttl);
}

// ---------------------------------------------------------------- connection attempts (client side)

ConnectOutcome KelPeer::Connect(const char *host, unsigned short remotePort, const char *passwordData,
                                int passwordDataLength, const char *, unsigned connectionSocketIndex,
                                unsigned sendConnectionAttemptCount, unsigned timeBetweenSendConnectionAttemptsMS,
                                TimeMS timeoutTime) {
    if (host == nullptr || !IsActive()) return CONNECT_BAD_ARGUMENT;
    {
        // Checks the index early, so the caller learns of a bad one at once. The lock ends with
        // this block and the pointer is not kept: the request stores the index, and
        // ProcessConnectionAttempts looks the socket up again for each probe.
        std::shared_lock<std::shared_mutex> holdSockets(socketListMutex);
        if (SocketByIndex(connectionSocketIndex) == nullptr) return CONNECT_BAD_ARGUMENT;
    }
    return SendConnectionRequest(host, remotePort, passwordData, passwordDataLength, connectionSocketIndex, 0,
                                 sendConnectionAttemptCount, timeBetweenSendConnectionAttemptsMS, timeoutTime, nullptr);
}

// Unlike Connect, this stores the socket pointer itself in the request, where it takes precedence
// over the index; the 0 passed for the index is then unused. The socket must stay alive while the
// attempt is pending and while a connection made over it lasts.
ConnectOutcome KelPeer::ConnectWithSocket(const char *host, unsigned short remotePort, const char *passwordData,
                                          int passwordDataLength, KelvorSocket2 *socket, const char *,
                                          unsigned sendConnectionAttemptCount,
                                          unsigned timeBetweenSendConnectionAttemptsMS, TimeMS timeoutTime) {
    if (host == nullptr || socket == nullptr || !IsActive()) return CONNECT_BAD_ARGUMENT;
    return SendConnectionRequest(host, remotePort, passwordData, passwordDataLength, 0, 0, sendConnectionAttemptCount,
                                 timeBetweenSendConnectionAttemptsMS, timeoutTime, socket);
}

// Sends nothing itself: it validates, resolves the host and queues a record that
// ProcessConnectionAttempts works through. CONNECT_STARTED therefore only says that the attempt is
// queued; success or failure comes later as a packet.
ConnectOutcome KelPeer::SendConnectionRequest(const char *host, unsigned short remotePort, const char *passwordData,
                                              int passwordDataLength, unsigned connectionSocketIndex, unsigned int,
                                              unsigned sendConnectionAttemptCount,
                                              unsigned timeBetweenSendConnectionAttemptsMS, TimeMS timeoutTime,
                                              KelvorSocket2 *socket) {
    // The schedule gives each of the three probe sizes a third of the
    // attempts, so fewer than three cannot be scheduled; at most 255 fit the
    // attempt counter.
    if (sendConnectionAttemptCount < 3 || sendConnectionAttemptCount > 254) return CONNECT_BAD_ARGUMENT;
    // An empty host or port 0 names no server. A password the protocol
    // cannot carry whole (255 bytes at most) is refused, not cut: cut, only
    // its prefix would be checked.
    if (host[0] == 0 || remotePort == 0) return CONNECT_BAD_ARGUMENT;
    // Without password data the length is ignored, whatever its value, and no password is sent.
    if (passwordData != nullptr && (passwordDataLength < 0 || passwordDataLength > 255)) return CONNECT_BAD_ARGUMENT;

    SystemAddress systemAddress;
    if (!systemAddress.FromStringExplicitPort(host, remotePort)) return CONNECT_UNRESOLVED_HOST;
    {
        // Released before the queue mutex is taken further down, so this method does not hold both
        // at once.
        SimpleMutexLock hold(remoteSystemsMutex);
        if (GetRemoteSystemFromSystemAddress(systemAddress, false, true) != nullptr) return CONNECT_ALREADY_CONNECTED;
    }

    // The record is filled before the queue is locked. Until Push succeeds it belongs to this
    // method, so the later exits must delete it.
    RequestedConnectionStruct *request = KelNew<RequestedConnectionStruct>(_FILE_AND_LINE_);
    if (request == nullptr) return CONNECT_BAD_ARGUMENT;
    request->systemAddress = systemAddress;
    // Due at once, but the comparison in ProcessConnectionAttempts is strict, so the first probe
    // goes out on a pass at least one millisecond later.
    request->nextRequestTime = GetTimeMS();
    request->requestsMade = 0;
    request->socket = socket;
    request->socketIndex = connectionSocketIndex;
    request->sendConnectionAttemptCount = sendConnectionAttemptCount;
    request->timeBetweenSendConnectionAttemptsMS = timeBetweenSendConnectionAttemptsMS;
    request->timeoutTime = timeoutTime;
    const int passwordLength = passwordData == nullptr ? 0 : passwordDataLength;
    if (passwordLength > 0) std::memcpy(request->outgoingPassword, passwordData, static_cast<size_t>(passwordLength));
    request->outgoingPasswordLength = static_cast<unsigned char>(passwordLength);

    // The search for a duplicate and the insertion share one lock, so two threads connecting to
    // the same address cannot both add a record.
    SimpleMutexLock hold(requestedConnectionQueueMutex);
    for (unsigned int i = 0; i < requestedConnectionQueue.Size(); ++i) {
        if (requestedConnectionQueue[i]->systemAddress == systemAddress) {
            // The attempt already queued goes on with its own password and schedule; those of this
            // call are discarded.
            KelDelete(request, _FILE_AND_LINE_);
            return CONNECT_ALREADY_PENDING;
        }
    }
    if (!requestedConnectionQueue.Push(request, _FILE_AND_LINE_)) {
        KelDelete(request, _FILE_AND_LINE_);
        return CONNECT_BAD_ARGUMENT;
    }
    // Mirrors the queue size and is set under the same mutex at each place that changes the queue.
    // New code that adds or removes a record must update it too.
    requestedConnectionCount = requestedConnectionQueue.Size();
    return CONNECT_STARTED;
}

// Ends the attempt without queueing a packet for the application. If a probe is being sent at this
// moment, ProcessConnectionAttempts finds the record gone when it locks the queue again.
void KelPeer::CancelConnectionAttempt(const SystemAddress target) {
    RequestedConnectionStruct *request = TakeRequestedConnection(target);
    KelDelete(request, _FILE_AND_LINE_);
}

// Removes the record and hands its ownership to the caller, who must delete it. As search and
// removal happen under one lock, only one of several competing callers (a reply, a refusal, a
// cancel) gets the record; the others get null.
KelPeer::RequestedConnectionStruct *KelPeer::TakeRequestedConnection(const SystemAddress &systemAddress) {
    SimpleMutexLock hold(requestedConnectionQueueMutex);
    for (unsigned int i = 0; i < requestedConnectionQueue.Size(); ++i) {
        RequestedConnectionStruct *request = requestedConnectionQueue[i];
        if (request->systemAddress != systemAddress) continue;
        requestedConnectionQueue.RemoveAtIndex(i);
        requestedConnectionCount = requestedConnectionQueue.Size();
        return request;
    }
    return nullptr;
}

// The answer may be out of date as soon as the lock is released. To act on a record, use
// TakeRequestedConnection instead.
bool KelPeer::IsRequestedConnectionQueued(const SystemAddress &systemAddress) {
    SimpleMutexLock hold(requestedConnectionQueueMutex);
    for (unsigned int i = 0; i < requestedConnectionQueue.Size(); ++i)
        if (requestedConnectionQueue[i]->systemAddress == systemAddress) return true;
    return false;
}

// The queue owns its records, so each is deleted before the queue's storage is cleared. No failure
// is reported for the attempts dropped.
void KelPeer::ClearRequestedConnectionList() {
    SimpleMutexLock hold(requestedConnectionQueueMutex);
    while (!requestedConnectionQueue.IsEmpty()) KelDelete(requestedConnectionQueue.Pop(), _FILE_AND_LINE_);
    requestedConnectionQueue.Clear(_FILE_AND_LINE_);
    requestedConnectionCount = 0;
}

void KelPeer::ProcessConnectionAttempts(TimeUS timeUS) {
    const Time timeMS = timeUS / 1000;
    // Attempts are handled one at a time under the queue mutex; the datagram
    // is sent with the mutex released, and an attempt cancelled meanwhile is
    // noticed when the mutex is taken again, so no record is freed in use.
    requestedConnectionQueueMutex.Lock();
    // No increment in the loop header: removing a record moves the next one into its place, and
    // each path sets the position itself.
    for (unsigned int i = 0; i < requestedConnectionQueue.Size();) {
        RequestedConnectionStruct *request = requestedConnectionQueue[i];
        // Strictly less: a record due exactly now waits for a later pass. The code below relies on
        // this when it sets nextRequestTime to timeMS, which cannot make the record due again
        // within the same pass.
        if (!LessThan(request->nextRequestTime, timeMS)) {
            ++i;
            continue;
        }
        // At least 1, because SendConnectionRequest refuses fewer than three attempts; the
        // division below depends on that.
        const unsigned int perProbe = request->sendConnectionAttemptCount / 3;
        // The record gives up once the counter reaches the attempt count plus one. With 12
        // attempts, 13 probes go out on the plain schedule, and the pass after the last interval
        // reports the failure.
        if (request->requestsMade >= request->sendConnectionAttemptCount + 1 ||
            request->systemAddress == UNASSIGNED_SYSTEM_ADDRESS) {
            // Copied because the record is deleted before the packet is built.
            const SystemAddress failed = request->systemAddress;
            const bool report = request->systemAddress != UNASSIGNED_SYSTEM_ADDRESS;
            requestedConnectionQueue.RemoveAtIndex(i);
            requestedConnectionCount = requestedConnectionQueue.Size();
            KelDelete(request, _FILE_AND_LINE_);
            // Allocating and queueing the packet is done without the queue mutex, so that no other
            // lock is taken under it.
            requestedConnectionQueueMutex.Unlock();
            if (report) {
                Packet *packet = AllocPacket(1, _FILE_AND_LINE_);
                if (packet != nullptr) {
                    packet->data[0] = ID_CONNECTION_ATTEMPT_FAILED;
                    packet->systemAddress = failed;
                    // Marks a failure found on this side by running out of attempts, as opposed to
                    // a refusal sent by the other peer.
                    packet->generatedLocally = true;
                    AddPacketToProducer(packet);
                }
            }
            requestedConnectionQueueMutex.Lock();
            // The position stays the same, since the next record has moved into it. The loop
            // compares it with the current size again, so a queue that shrank in the meantime does
            // no harm.
            continue;
        }

        // With 12 attempts perProbe is 4: requests 0 to 3 use the largest size, 4 to 7 the middle
        // one, 8 to 11 the smallest. Request 12 would give 3, so the minimum holds it at the last
        // entry.
        const int probe = std::min(static_cast<int>(request->requestsMade / perProbe), NUMBER_OF_MTU_SIZES - 1);
        // The counter and the next time are updated before the mutex is released, because the
        // record may be deleted by another thread during the send. For the same reason the target
        // and the socket are copied to locals.
        ++request->requestsMade;
        request->nextRequestTime = timeMS + request->timeBetweenSendConnectionAttemptsMS;
        KelvorSocket2 *socket = request->socket != nullptr ? request->socket : SocketByIndex(request->socketIndex);
        const SystemAddress target = request->systemAddress;
        requestedConnectionQueueMutex.Unlock();

        // ID, magic, protocol version, zeros up to the probe size.
        unsigned char probeDatagram[MAXIMUM_MTU_SIZE];
        // The header size is taken off, so the packet on the wire has the size being tested.
        // OnOpenConnectionRequest1 adds it back to find the MTU.
        const int probeLength = mtuSizes[probe] - UDP_HEADER_SIZE;
        std::memset(probeDatagram, 0, static_cast<size_t>(probeLength));
        probeDatagram[0] = ID_OPEN_CONNECTION_REQUEST_1;
        std::memcpy(probeDatagram + 1, OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
        // Byte 17 is the first after the identifier and the 16 bytes of magic, where the server
        // reads the version.
        probeDatagram[17] = KELVOR_PROTOCOL_VERSION;

        int result = -1;
        Time sendTook = 0;
        if (socket != nullptr) {
            KVS2_Berkley *berkley = static_cast<KVS2_Berkley *>(socket);
            // Without this flag the network could split a large probe and deliver it in pieces,
            // and each size would seem to fit the path. It is cleared right after the send because
            // the socket also carries ordinary traffic. The cast is unchecked, so the socket must
            // really be a KVS2_Berkley.
            berkley->SetDoNotFragment(1);
            const Time sendStart = GetTime();
            result = SendThroughSocket(socket, reinterpret_cast<const char *>(probeDatagram), probeLength, target);
            sendTook = GetTime() - sendStart;
            berkley->SetDoNotFragment(0);
        }

        requestedConnectionQueueMutex.Lock();
        // The attempt may have been cancelled or answered while we sent.
        unsigned int position = 0;
        while (position < requestedConnectionQueue.Size() && requestedConnectionQueue[position] != request) ++position;
        // Only the pointer is compared up to here; the record must not be read before it has been
        // found in the queue again.
        if (position == requestedConnectionQueue.Size()) {
            // Positions may have shifted, so the scan starts over. Records already probed in this
            // pass have a next time of timeMS or later and are skipped, so none is sent twice.
            i = 0;
            continue;
        }
        if (result == SEND_RESULT_MESSAGE_TOO_LONG) {
            // Too big for the path: the next smaller size goes out next cycle.
            // At the smallest size there is nothing smaller to try, and the
            // schedule goes on as for any unanswered request.
            if (probe < NUMBER_OF_MTU_SIZES - 1) {
                // Jumps to the first request of the next size. With 12 attempts, a failure at the
                // largest size sets the counter to 4, so the next probe uses the middle one. The
                // time is set to now, so the retry does not wait for the full interval.
                request->requestsMade = static_cast<unsigned char>((probe + 1) * perProbe);
                request->nextRequestTime = timeMS;
            }
        } else if (sendTook > 100) {
            // A send that blocked for more than 100 ms skips straight to the smallest size: with
            // 12 attempts the counter jumps to 8. If the counter has already reached that point,
            // the attempt is ended instead.
            const unsigned int lowest = perProbe * 2;
            if (lowest > request->requestsMade) {
                request->requestsMade = static_cast<unsigned char>(lowest);
                request->nextRequestTime = timeMS;
            } else {
                // Makes the next due pass take the failure branch above. The sum is at most 255,
                // since SendConnectionRequest allows no more than 254 attempts, so it fits the
                // counter. The next time is left alone, so the failure is reported after the usual
                // interval.
                request->requestsMade = static_cast<unsigned char>(request->sendConnectionAttemptCount + 1);
            }
        }
        // Continues from where the record stands now, which may differ from the old position if
        // other records were removed during the send.
        i = position + 1;
    }
    requestedConnectionQueueMutex.Unlock();
}

// ---------------------------------------------------------------- handshake datagrams

void KelPeer::OnOpenConnectionRequest1(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                       KelvorSocket2 *socket) {
    // The server's first step keeps no state: it assigns no slot and answers from the datagram
    // alone, so repeated probes of an attempt are simply answered again. The slot is taken at the
    // second request.
    if (length <= 17) return;
    if (data[17] != KELVOR_PROTOCOL_VERSION) {
        BitStream reply(26);
        reply.Write(static_cast<MessageID>(ID_INCOMPATIBLE_PROTOCOL_VERSION));
        // Our own version goes before the magic, giving the 26 bytes that IsOfflineDatagram
        // expects for this identifier. The client's OnConnectionRefused skips it and ends the
        // attempt.
        reply.Write(static_cast<unsigned char>(KELVOR_PROTOCOL_VERSION));
        reply.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
        reply.Write(myGuid);
        SendThroughSocket(socket, reinterpret_cast<const char *>(reply.GetData()),
                          static_cast<int>(reply.GetNumberOfBytesUsed()), systemAddress);
        return;
    }
    BitStream reply(28);
    reply.Write(static_cast<MessageID>(ID_OPEN_CONNECTION_REPLY_1));
    reply.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    reply.Write(myGuid);
    reply.Write(static_cast<unsigned char>(0)); // no security
    // The length of the probe that got through, with the header added back, is the MTU the path
    // can carry: a probe sent for 1200 is reported as 1200. The cap covers datagrams longer than
    // this peer would send.
    reply.Write(static_cast<unsigned short>(std::min(length + UDP_HEADER_SIZE, MAXIMUM_MTU_SIZE)));
    SendThroughSocket(socket, reinterpret_cast<const char *>(reply.GetData()),
                      static_cast<int>(reply.GetNumberOfBytesUsed()), systemAddress);
}

// The client's second step. The attempt stays in the queue here and leaves it when the second
// reply arrives, so if either of the next datagrams is lost, the schedule sends another probe and
// the exchange starts again.
void KelPeer::OnOpenConnectionReply1(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                     KelvorSocket2 *socket) {
    OfflineReader reader(data, length, 17);
    KelvorGUID serverGuid;
    unsigned char securityFlag = 0;
    uint32_t cookie = 0;
    unsigned short mtu = 0;
    if (!reader.stream.Read(serverGuid) || !reader.stream.Read(securityFlag)) return;
    // The cookie is present only with a non-zero flag. It must be read exactly then, or the MTU
    // after it would be read from the wrong place.
    if (securityFlag != 0 && !reader.stream.Read(cookie)) return;
    if (!reader.stream.Read(mtu)) return;

    SystemAddress serverAddress;
    {
        SimpleMutexLock hold(requestedConnectionQueueMutex);
        bool found = false;
        for (unsigned int i = 0; i < requestedConnectionQueue.Size() && !found; ++i) {
            if (requestedConnectionQueue[i]->systemAddress != systemAddress) continue;
            serverAddress = requestedConnectionQueue[i]->systemAddress;
            found = true;
        }
        // A reply without a pending attempt is ignored, so a stray one does not make this peer
        // send anything.
        if (!found) return;
    }

    BitStream request(34);
    request.Write(static_cast<MessageID>(ID_OPEN_CONNECTION_REQUEST_2));
    request.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    if (securityFlag != 0) {
        // Security is never used: echo the cookie, decline the challenge.
        request.Write(cookie);
        request.Write(static_cast<unsigned char>(0));
    }
    request.Write(serverAddress);
    // The server's figure is limited again here, since it comes from the network.
    request.Write(static_cast<unsigned short>(ClampMTU(mtu)));
    request.Write(myGuid);
    SendThroughSocket(socket, reinterpret_cast<const char *>(request.GetData()),
                      static_cast<int>(request.GetNumberOfBytesUsed()), systemAddress);
}

// The server's second step, where a slot is taken. It first sorts out whether address and GUID are
// already known, then applies the limits, and only then assigns a slot and replies.
void KelPeer::OnOpenConnectionRequest2(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                       KelvorSocket2 *socket) {
    // No cookie is expected, because the first reply of this peer says that there is no security.
    // The address the client used is read just to get to the fields behind it.
    OfflineReader reader(data, length, 17);
    SystemAddress addressTheyUsed;
    unsigned short mtu = 0;
    KelvorGUID clientGuid;
    if (!reader.stream.Read(addressTheyUsed) || !reader.stream.Read(mtu) || !reader.stream.Read(clientGuid)) return;
    const int negotiatedMTU = ClampMTU(mtu);

    const RemoteSystemStruct *byAddress = GetRemoteSystemFromSystemAddress(systemAddress, true, true);
    const RemoteSystemStruct *byGuid = GetRemoteSystemFromGUID(clientGuid, true);
    // 0: neither address nor GUID is known, a new client. 1: both belong to the same unverified
    // slot, so the client repeats itself, probably because our reply was lost. 2: both are known
    // but on different slots, or the slot is past that stage. 3: the GUID is in use from another
    // address. 4: the address is in use by another GUID.
    int outcome = 0;
    if (byAddress != nullptr && byGuid != nullptr)
        outcome = byAddress == byGuid && byAddress->connectMode == MODE_UNVERIFIED ? 1 : 2;
    else if (byGuid != nullptr)
        outcome = 3;
    else if (byAddress != nullptr)
        outcome = 4;

    // Built before the outcome is known, since both a new client and a repeating one get it. The
    // field order must match what OnOpenConnectionReply2 reads.
    BitStream reply(35);
    reply.Write(static_cast<MessageID>(ID_OPEN_CONNECTION_REPLY_2));
    reply.WriteAlignedBytes(OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    reply.Write(myGuid);
    reply.Write(systemAddress);
    reply.Write(static_cast<unsigned short>(negotiatedMTU));
    reply.Write(false); // no security
    auto sendReply = [&]() {
        SendThroughSocket(socket, reinterpret_cast<const char *>(reply.GetData()),
                          static_cast<int>(reply.GetNumberOfBytesUsed()), systemAddress);
    };

    if (outcome == 1) {
        // The slot from the first time is still there, so the reply is repeated without assigning
        // another.
        sendReply();
        return;
    }
    if (outcome != 0) {
        SendOfflineReply(socket, systemAddress, ID_ALREADY_CONNECTED);
        return;
    }
    // Both tests come before the assignment, so a refused client takes no slot. The first looks at
    // completed connections of the whole peer, the second at the handshakes of this address.
    if (!AcceptsIncomingConnections() || !AdmitsHandshakeFrom(systemAddress)) {
        SendOfflineReply(socket, systemAddress, ID_NO_FREE_INCOMING_CONNECTIONS);
        return;
    }
    bool connectedRecently = false;
    RemoteSystemStruct *slot = AssignSystemAddressToRemoteSystemList(systemAddress, MODE_UNVERIFIED, socket,
                                                                     &connectedRecently, negotiatedMTU, clientGuid,
                                                                     GetTimeUS());
    // Tested before the null slot, because a refusal for frequency also returns null; in the other
    // order the client would be told that there is no room.
    if (connectedRecently) {
        SendOfflineReply(socket, systemAddress, ID_IP_RECENTLY_CONNECTED);
        return;
    }
    // A full table must say so rather than answer as if a slot was ready.
    if (slot == nullptr) {
        SendOfflineReply(socket, systemAddress, ID_NO_FREE_INCOMING_CONNECTIONS);
        return;
    }
    // Sent last, so the slot exists by the time the client's connection request arrives over it.
    sendReply();
}

void KelPeer::OnOpenConnectionReply2(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                     KelvorSocket2 *socket) {
    OfflineReader reader(data, length, 17);
    KelvorGUID serverGuid;
    SystemAddress ourAddress;
    unsigned short mtu = 0;
    bool security = false;
    if (!reader.stream.Read(serverGuid) || !reader.stream.Read(ourAddress) || !reader.stream.Read(mtu) ||
        !reader.stream.Read(security))
        return;

    // Taken after the fields were read, so a reply cut short leaves the attempt pending. From here
    // on this method owns the record and has to reach the delete at the end. A repeated reply
    // finds no record and is ignored.
    RequestedConnectionStruct *request = TakeRequestedConnection(systemAddress);
    if (request == nullptr) return;

    bool connectedRecently = false;
    // A slot for the address may exist already, for instance when the two peers connect to each
    // other at the same time. It is then reused rather than a second one assigned.
    RemoteSystemStruct *slot = GetRemoteSystemFromSystemAddress(systemAddress, true, true);
    if (slot == nullptr) {
        // The socket chosen by the caller wins; otherwise the connection uses the one on which the
        // reply arrived.
        KelvorSocket2 *useSocket = request->socket != nullptr ? request->socket : socket;
        slot = AssignSystemAddressToRemoteSystemList(systemAddress, MODE_UNVERIFIED, useSocket, &connectedRecently,
                                                     ClampMTU(mtu), serverGuid, GetTimeUS());
    }

    if (!connectedRecently) {
        if (slot != nullptr) {
            {
                // The assignment left the slot marked as incoming and unverified. These fields
                // turn it into an outgoing connection, which keeps it out of the counts of
                // incoming ones. It counts as verified at once, since the password is checked on
                // the other side.
                SimpleMutexLock hold(remoteSystemsMutex);
                slot->weInitiatedTheConnection = true;
                slot->connectMode = MODE_REQUEST_SENT;
                slot->verified = true;
                // 0 means that the caller chose no timeout; the default set with the slot then
                // stays.
                if (request->timeoutTime != 0) {
                    slot->timeoutTime = request->timeoutTime;
                    slot->timeoutChanged = true;
                }
            }
            if (request->timeoutTime != 0) slot->reliabilityLayer.SetTimeoutTime(request->timeoutTime);

            // The password goes last and without a length. ParseConnectionRequestPacket takes
            // whatever follows the security byte as the password, so nothing may be written after
            // it.
            BitStream connectionRequest;
            connectionRequest.Write(static_cast<MessageID>(ID_CONNECTION_REQUEST));
            connectionRequest.Write(myGuid);
            connectionRequest.Write(static_cast<Time>(GetTime()));
            connectionRequest.Write(static_cast<unsigned char>(0)); // no security
            if (request->outgoingPasswordLength > 0)
                connectionRequest.Write(request->outgoingPassword, request->outgoingPasswordLength);
            SendImmediateCopy(connectionRequest, PRIORITY_IMMEDIATE, DELIVER_RELIABLE, 0, AddressOrGUID(systemAddress),
                              false, GetTimeUS());
        } else {
            // Null with the recent-connection flag clear means that no slot was free. The attempt
            // has left the queue already, so the failure must be reported here.
            Packet *packet = AllocPacket(1, _FILE_AND_LINE_);
            if (packet != nullptr) {
                packet->data[0] = ID_CONNECTION_ATTEMPT_FAILED;
                packet->systemAddress = systemAddress;
                packet->guid = serverGuid;
                packet->generatedLocally = true;
                AddPacketToProducer(packet);
            }
        }
    }
    KelDelete(request, _FILE_AND_LINE_);
}

void KelPeer::OnConnectionRefused(const SystemAddress &systemAddress, const unsigned char *data, int length) {
    // 1 + 16 = 17 bytes of identifier and magic, or 18 with the version byte that this one refusal
    // has in between.
    const unsigned int skip = data[0] == ID_INCOMPATIBLE_PROTOCOL_VERSION ? 18 : 17;
    OfflineReader reader(data, length, skip);
    KelvorGUID replierGuid;
    if (!reader.stream.Read(replierGuid)) return;

    // Only a refusal that matches a pending attempt counts; others are ignored, so the application
    // gets at most one for each attempt.
    RequestedConnectionStruct *request = TakeRequestedConnection(systemAddress);
    if (request == nullptr) return;
    KelDelete(request, _FILE_AND_LINE_);

    Packet *packet = AllocPacket(1, _FILE_AND_LINE_);
    if (packet == nullptr) return;
    // The identifier is handed on as the reason for the refusal.
    packet->data[0] = data[0];
    packet->systemAddress = systemAddress;
    packet->guid = replierGuid;
    AddPacketToProducer(packet);
}

// ---------------------------------------------------------------- slots

KelPeer::RemoteSystemStruct *KelPeer::AssignSystemAddressToRemoteSystemList(
    const SystemAddress &systemAddress, ConnectMode connectionMode, KelvorSocket2 *socket,
    bool *thisIPConnectedRecently, int incomingMTU, const KelvorGUID &guid, TimeUS timeUS) {
    const Time timeMS = timeUS / 1000;
    *thisIPConnectedRecently = false;
    // Null with the flag clear; callers treat this like a full table.
    if (remoteSystemList == nullptr) return nullptr;

    if (limitIPConnectionFrequency && !IsLoopbackAddress(AddressOrGUID(systemAddress), false)) {
        for (unsigned int i = 0; i < activeSystemListSize; ++i) {
            const RemoteSystemStruct *other = activeSystemList[i];
            // The port is ignored, so a second client behind the same IP is held off too. A slot
            // assigned at 150 ms refuses another request at 200 ms (50 < 100) and admits one at
            // 250 ms. The first comparison keeps the unsigned subtraction from wrapping when the
            // other time is later.
            if (other->systemAddress.EqualsExcludingPort(systemAddress) && timeMS >= other->connectionTime &&
                timeMS - other->connectionTime < IP_CONNECTION_FREQUENCY_MS) {
                *thisIPConnectedRecently = true;
                return nullptr;
            }
        }
    }

    // Takes the lowest free slot. The index serves as the system index of the connection and is
    // sent to the client when its request is accepted.
    for (unsigned int index = 0; index < maximumNumberOfPeers; ++index) {
        RemoteSystemStruct *remoteSystem = &remoteSystemList[index];
        if (remoteSystem->isActive) continue;

        ReferenceRemoteSystem(systemAddress, index);
        const int mtu = std::max(defaultMTUSize, ClampMTU(incomingMTU));
        // Slots are reused, so what the previous connection left in the reliability layer has to
        // be replaced. A field added to the slot needs its starting value here as well.
        remoteSystem->reliabilityLayer.Reset(true, mtu, false);
        remoteSystem->reliabilityLayer.SetSplitMessageProgressInterval(splitMessageProgressInterval);
        remoteSystem->reliabilityLayer.SetUnreliableTimeout(unreliableTimeout);
        remoteSystem->reliabilityLayer.SetTimeoutTime(defaultTimeoutTime);
        remoteSystem->kelvorSocket = socket;
        remoteSystem->pingAndClockDifferentialWriteIndex = 0;
        remoteSystem->nextPingTime = 0;
        remoteSystem->lastReliableSend = timeMS;
        // Read by the frequency check above when the next request from the same IP arrives.
        remoteSystem->connectionTime = timeMS;

        // Held until the return. The fields from here on are shared with other threads under this
        // mutex, and the slot becomes active only after they are all set.
        SimpleMutexLock hold(remoteSystemsMutex);
        remoteSystem->MTUSize = mtu;
        remoteSystem->guid = guid;
        remoteSystem->guid.systemIndex = static_cast<SystemIndex>(index);
        remoteSystem->timeoutTime = defaultTimeoutTime;
        remoteSystem->timeoutChanged = false;
        for (unsigned int i = 0; i < PING_TIMES_ARRAY_SIZE; ++i) {
            remoteSystem->pingAndClockDifferential[i].pingTime = 65535;
            remoteSystem->pingAndClockDifferential[i].clockDifferential = 0;
        }
        remoteSystem->lowestPing = 65535;
        // Incoming is the default; OnOpenConnectionReply2 changes it for connections this peer
        // started.
        remoteSystem->weInitiatedTheConnection = false;
        remoteSystem->myExternalSystemAddress = UNASSIGNED_SYSTEM_ADDRESS;
        for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS; ++i)
            remoteSystem->theirInternalSystemAddress[i] = UNASSIGNED_SYSTEM_ADDRESS;
        remoteSystem->connectMode = connectionMode;
        // Stays false until the password check passes, whatever mode was asked for.
        remoteSystem->verified = false;
        remoteSystem->isActive = true;
        // A slot enters the list once, because only an inactive slot gets this far, so the list
        // cannot outgrow the table.
        activeSystemList[activeSystemListSize++] = remoteSystem;
        turnDueTimes[remoteSystem - remoteSystemList] = 0;
        MarkForSweep(remoteSystem);
        return remoteSystem;
    }
    // No free slot. The flag is still false, and that is how callers tell this from a refusal for
    // frequency.
    return nullptr;
}

// ---------------------------------------------------------------- reliable handshake messages

void KelPeer::ParseConnectionRequestPacket(RemoteSystemStruct *remoteSystem, const unsigned char *data, int length) {
    BitStream in(const_cast<unsigned char *>(data), static_cast<unsigned int>(length), false);
    in.IgnoreBytes(1);
    KelvorGUID clientGuid;
    Time incomingTimestamp = 0;
    unsigned char security = 0;
    // A request cut short is ignored and the slot keeps its mode, so a complete one can still
    // follow.
    if (!in.Read(clientGuid) || !in.Read(incomingTimestamp) || !in.Read(security)) return;

    // MODE_UNVERIFIED is the usual state on the server. MODE_REQUEST_SENT is allowed too, for two
    // peers that connect to each other at the same time.
    if (remoteSystem->connectMode != MODE_UNVERIFIED && remoteSystem->connectMode != MODE_REQUEST_SENT) {
        // A repeated request on an established connection is answered again,
        // but only where the password check passed before.
        if (remoteSystem->verified && !IsClosingMode(remoteSystem->connectMode))
            OnConnectionRequest(remoteSystem, incomingTimestamp);
        return;
    }

    in.AlignReadToByteBoundary();
    // The fixed part is 1 + 8 + 8 + 1 = 18 bytes, so a message of 23 bytes holds a 5-byte password
    // and one of 18 bytes holds none.
    const unsigned int passwordOffset = in.GetReadOffset() / 8;
    const unsigned int passwordLength = static_cast<unsigned int>(length) - std::min(passwordOffset, static_cast<unsigned int>(length));
    bool passwordMatches;
    {
        SimpleMutexLock hold(incomingPasswordMutex);
        // The lengths are compared first, which keeps the comparison inside the stored password
        // and makes a mere prefix fail. With no password set, only an empty one matches: a client
        // that sends one anyway is refused.
        passwordMatches = passwordLength == incomingPasswordLength &&
                          std::memcmp(data + passwordOffset, incomingPassword, passwordLength) == 0;
    }
    // Handshakes in progress do not hold incoming slots (a flood of them
    // would shut everyone out), so the limit is held here, where a request
    // is accepted: beyond it the client is told there is no room.
    const bool room = remoteSystem->weInitiatedTheConnection ||
                      AcceptedIncomingConnections(remoteSystem) < maximumIncomingConnections;
    if (!passwordMatches || !room) {
        BitStream refusal(9);
        // A wrong password is reported ahead of a full peer, so a client without the password does
        // not learn whether there is room.
        refusal.Write(static_cast<MessageID>(passwordMatches ? ID_NO_FREE_INCOMING_CONNECTIONS : ID_INVALID_PASSWORD));
        refusal.Write(myGuid);
        SendImmediateCopy(refusal, PRIORITY_IMMEDIATE, DELIVER_RELIABLE, 0, AddressOrGUID(remoteSystem->systemAddress),
                          false, GetTimeUS());
        // The mode changes after the refusal has been queued, and it is one that closes when the
        // data is sent, so the client still gets the reason. Clearing verified keeps a repeated
        // request from being answered.
        SimpleMutexLock hold(remoteSystemsMutex);
        remoteSystem->connectMode = MODE_CLOSE_SILENTLY_WHEN_SENT;
        remoteSystem->verified = false;
        return;
    }
    {
        // Set before the acceptance goes out. The slot counts toward the incoming limit from now
        // on, and OnNewIncomingConnection accepts the client's last message in this mode only.
        SimpleMutexLock hold(remoteSystemsMutex);
        remoteSystem->connectMode = MODE_REQUEST_ACCEPTED;
        remoteSystem->verified = true;
    }
    OnConnectionRequest(remoteSystem, incomingTimestamp);
}

// Sends the acceptance, both for a new request and for one repeated on a verified connection. It
// changes no state, so sending it again is harmless. The field order must match what
// OnConnectionRequestAccepted reads.
void KelPeer::OnConnectionRequest(RemoteSystemStruct *remoteSystem, Time incomingTimestamp) {
    BitStream accepted(96);
    accepted.Write(static_cast<MessageID>(ID_CONNECTION_REQUEST_ACCEPTED));
    accepted.Write(remoteSystem->systemAddress);
    accepted.Write(static_cast<unsigned short>(remoteSystem - remoteSystemList));
    {
        // The mutex covers just the copy of the address list and is released before the message is
        // sent.
        SimpleMutexLock hold(remoteSystemsMutex);
        for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS; ++i) accepted.Write(ipList[i]);
    }
    // The client's own time goes back first, followed by ours. From the pair the client takes its
    // first ping measurement through OnConnectedPong.
    accepted.Write(incomingTimestamp);
    accepted.Write(static_cast<Time>(GetTime()));
    SendImmediateCopy(accepted, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0,
                      AddressOrGUID(remoteSystem->systemAddress), false, GetTimeUS());
}

// The client's last step. The message buffer is owned here: each early exit frees it, and on
// success it is passed to DeliverFromSlot and must not be touched afterwards.
void KelPeer::OnConnectionRequestAccepted(RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                                          TimeUS timeUS) {
    // Rounds up to whole bytes: 9 bits take 2 bytes.
    const unsigned int length = (bits + 7) / 8;
    // Kept because the mode is overwritten below, while the last line still needs to know which
    // one it was.
    const ConnectMode mode = remoteSystem->connectMode;
    // MODE_REQUEST_ACCEPTED is expected as well: with two peers connecting to each other, this
    // side may have accepted the other's request first. Any other mode needs
    // allowConnectionResponseIPMigration.
    const bool expected = mode == MODE_REQUEST_SENT || mode == MODE_REQUEST_ACCEPTED;
    if (!expected && !allowConnectionResponseIPMigration) {
        kelFree_Ex(data, _FILE_AND_LINE_);
        return;
    }

    // A message cut short is no acceptance: every field must be there.
    BitStream in(data, length, false);
    in.IgnoreBytes(1);
    SystemAddress externalID;
    unsigned short indexOnServer = 0;
    SystemAddress theirInternal[MAXIMUM_NUMBER_OF_INTERNAL_IDS];
    Time sendPingTime = 0, sendPongTime = 0;
    bool complete = in.Read(externalID) && in.Read(indexOnServer);
    // Stops at the first failed read, so nothing is stored from a partial list; the slot is
    // changed only after every field has been read.
    for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS && complete; ++i) complete = in.Read(theirInternal[i]);
    complete = complete && in.Read(sendPingTime) && in.Read(sendPongTime);
    if (!complete) {
        kelFree_Ex(data, _FILE_AND_LINE_);
        return;
    }
    OnConnectedPong(sendPingTime, sendPongTime, remoteSystem);
    StoreHandshakeAddresses(remoteSystem, externalID, theirInternal);
    {
        SimpleMutexLock hold(remoteSystemsMutex);
        // Set before the message is delivered, so an application that reacts to it finds the
        // connection established.
        remoteSystem->connectMode = MODE_CONNECTED;
    }
    DeliverFromSlot(remoteSystem, data, bits, true);

    // Two bytes shorter than the acceptance, because it has no slot index; the rest keeps the same
    // order, which OnNewIncomingConnection reads.
    BitStream reply(94);
    reply.Write(static_cast<MessageID>(ID_NEW_INCOMING_CONNECTION));
    reply.Write(remoteSystem->systemAddress);
    {
        SimpleMutexLock hold(remoteSystemsMutex);
        for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS; ++i) reply.Write(ipList[i]);
    }
    // The server's time is echoed in turn, so the server gets its own first ping measurement.
    reply.Write(sendPongTime);
    reply.Write(static_cast<Time>(GetTime()));
    SendImmediateCopy(reply, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(remoteSystem->systemAddress),
                      false, timeUS);
    if (mode != MODE_REQUEST_ACCEPTED) PingInternal(remoteSystem->systemAddress, true, DELIVER_UNRELIABLE);
}

// The server's last step. As with the acceptance, the buffer is freed if the message is not usable
// and handed to DeliverFromSlot if it is.
void KelPeer::OnNewIncomingConnection(RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                                      TimeUS) {
    const unsigned int length = (bits + 7) / 8;
    // A message cut short does not complete the handshake: every field must be there.
    BitStream in(data, length, false);
    in.IgnoreBytes(1);
    SystemAddress externalID;
    SystemAddress theirInternal[MAXIMUM_NUMBER_OF_INTERNAL_IDS];
    Time sendPingTime = 0, sendPongTime = 0;
    // The mode is part of the test, so a repeated message on a finished connection, or one sent
    // before the password check, is freed and changes nothing.
    bool complete = remoteSystem->connectMode == MODE_REQUEST_ACCEPTED && in.Read(externalID);
    for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS && complete; ++i) complete = in.Read(theirInternal[i]);
    complete = complete && in.Read(sendPingTime) && in.Read(sendPongTime);
    if (!complete) {
        kelFree_Ex(data, _FILE_AND_LINE_);
        return;
    }
    {
        SimpleMutexLock hold(remoteSystemsMutex);
        remoteSystem->connectMode = MODE_CONNECTED;
    }
    PingInternal(remoteSystem->systemAddress, true, DELIVER_UNRELIABLE);
    WakeUpdateThread();
    OnConnectedPong(sendPingTime, sendPongTime, remoteSystem);
    StoreHandshakeAddresses(remoteSystem, externalID, theirInternal);
    // Delivered last, after the mode, the ping and the addresses have been stored, so they are in
    // place when the application reads the message.
    DeliverFromSlot(remoteSystem, data, bits, true);
}

// Called by both ends when the handshake completes. All addresses are stored under one lock, so a
// reader holding the mutex does not see half of them.
void KelPeer::StoreHandshakeAddresses(RemoteSystemStruct *remoteSystem, const SystemAddress &externalID,
                                      const SystemAddress *theirInternal) {
    SimpleMutexLock hold(remoteSystemsMutex);
    for (unsigned int i = 0; i < MAXIMUM_NUMBER_OF_INTERNAL_IDS; ++i)
        remoteSystem->theirInternalSystemAddress[i] = theirInternal[i];
    remoteSystem->myExternalSystemAddress = externalID;
    // Only the first handshake sets this; what later peers report does not replace it.
    if (firstExternalAddress == UNASSIGNED_SYSTEM_ADDRESS) firstExternalAddress = externalID;
}

// ---------------------------------------------------------------- passwords and security

void KelPeer::SetIncomingPassword(const char *passwordData, int passwordDataLength) {
    if (passwordData != nullptr && passwordDataLength < 0) {
        // Taken as empty, this would open the peer to everyone.
        LogMessage(LOG_LEVEL_WARNING, "SetIncomingPassword: a negative length; the password is unchanged\n");
        // Reached only with password data present. Null data is no error, whatever the length: it
        // clears the password below.
        return;
    }
    if (passwordData != nullptr && passwordDataLength > 255)
        LogMessage(LOG_LEVEL_WARNING, "SetIncomingPassword: %d bytes; only the first 255 are checked\n",
                   passwordDataLength);
    SimpleMutexLock hold(incomingPasswordMutex);
    // Cut to 255 because the length is kept in one byte.
    const int length = passwordData == nullptr ? 0 : std::min(passwordDataLength, 255);
    if (length > 0) std::memcpy(incomingPassword, passwordData, static_cast<size_t>(length));
    incomingPasswordLength = static_cast<unsigned char>(length);
}

// The length is both input and output: the size of the buffer going in, the number of bytes copied
// coming out. Passing a null buffer asks only for the length of the password.
void KelPeer::GetIncomingPassword(char *passwordData, int *passwordDataLength) {
    if (passwordDataLength == nullptr) return;
    SimpleMutexLock hold(incomingPasswordMutex);
    if (passwordData == nullptr) {
        *passwordDataLength = incomingPasswordLength;
        return;
    }
    // With a 10-byte password and room for 4, four bytes are copied and 4 is returned. A negative
    // size counts as 0. No terminating zero is added.
    const int copied = std::max(0, std::min(static_cast<int>(incomingPasswordLength), *passwordDataLength));
    std::memcpy(passwordData, incomingPassword, static_cast<size_t>(copied));
    *passwordDataLength = copied;
}

// Connection security is not supported, so this reports failure whatever the arguments; the
// handshake messages above carry a security byte of 0 to match.
bool KelPeer::InitializeSecurity(const char *, const char *, bool) { return false; }
void KelPeer::DisableSecurity() {}
// Without security there are no client keys, so the output buffer is left untouched.
bool KelPeer::GetClientPublicKeyFromSystemAddress(const SystemAddress, char *) const { return false; }

} // namespace Kelvor
