/*
 * Builds handshake messages byte by byte and exchanges them over a raw UDP socket, so that a test
 * can play either the client or the server towards a real peer. The free functions produce the
 * payloads; the class puts them into numbered data datagrams and sends them to the remote port.
 * RequestSlot or AcceptSlot sets that port, so one of them has to run before Send. After the
 * handshake, datagrams are read and acknowledged only inside the waiting methods, and nothing sent
 * is ever repeated.
 */
#include "HandMadePeer.h"

#include "GetTime.h"
#include "KelPeer.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace KelvorTest {

using namespace Kelvor;

Bytes OfflineHeader(unsigned char id) {
    Bytes datagram(1 + sizeof(OFFLINE_MESSAGE_DATA_ID));
    datagram[0] = id;
    std::memcpy(datagram.data() + 1, OFFLINE_MESSAGE_DATA_ID, sizeof(OFFLINE_MESSAGE_DATA_ID));
    return datagram;
}

// Most significant byte first: 0x0102 is written as six zero bytes, then 1, then 2. The shift is
// signed so that the loop can end below zero.
void AppendUint64(Bytes &out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

Bytes WireAddress(unsigned short port, const char *ip) {
    const SystemAddress address(ip, port);
    Bytes bytes{4};
    const unsigned char *octets = reinterpret_cast<const unsigned char *>(&address.address.ip);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(~octets[i]));
    bytes.push_back(static_cast<unsigned char>(port >> 8));
    bytes.push_back(static_cast<unsigned char>(port));
    return bytes;
}

namespace {

void AppendAddresses(Bytes &out, unsigned short port) {
    const Bytes first = WireAddress(port);
    out.insert(out.end(), first.begin(), first.end());
    const Bytes unassigned = {4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    for (int i = 1; i < 10; ++i) out.insert(out.end(), unassigned.begin(), unassigned.end());
}

} // namespace

// The password goes last with neither length nor terminator, so it extends to the end of the
// message. An empty one leaves 18 bytes.
Bytes ConnectionRequestMessage(uint64_t clientGuid, const std::string &password) {
    Bytes message{ID_CONNECTION_REQUEST};
    AppendUint64(message, clientGuid);
    AppendUint64(message, GetTime());
    message.push_back(0); // no security
    message.insert(message.end(), password.begin(), password.end());
    return message;
}

// The size adds up as 1 + 7 + 2 + 70 + 16 = 96 bytes.
Bytes ConnectionAcceptedMessage(unsigned short clientPort) {
    Bytes message{ID_CONNECTION_REQUEST_ACCEPTED};
    const Bytes client = WireAddress(clientPort);
    message.insert(message.end(), client.begin(), client.end());
    message.push_back(0); // the client's slot on the server
    message.push_back(0);
    AppendAddresses(message, 0);
    AppendUint64(message, GetTime()); // the request time, echoed
    AppendUint64(message, GetTime());
    return message;
}

Bytes NewIncomingConnectionMessage(unsigned short serverPort) {
    Bytes message{ID_NEW_INCOMING_CONNECTION};
    const Bytes server = WireAddress(serverPort);
    message.insert(message.end(), server.begin(), server.end());
    AppendAddresses(message, 0);
    AppendUint64(message, GetTime()); // the server time, echoed
    AppendUint64(message, GetTime());
    return message;
}

HandMadePeer::HandMadePeer(const char *localAddress, uint64_t identity) : socket(localAddress), guid(identity) {}

// Goes straight to the second request and sends it once. The first datagram to arrive within 30
// seconds decides the result, whatever its identifier; 0 covers both a failed send and silence.
unsigned char HandMadePeer::RequestSlot(unsigned short serverPort) {
    remotePort = serverPort;
    Bytes request = OfflineHeader(ID_OPEN_CONNECTION_REQUEST_2);
    const Bytes server = WireAddress(serverPort);
    request.insert(request.end(), server.begin(), server.end());
    // 1200 is 0x04B0, sent as 04 and then B0.
    request.push_back(1200 >> 8);
    request.push_back(1200 & 0xFF);
    AppendUint64(request, guid);
    if (!socket.SendTo(request, serverPort)) return 0;
    const Bytes reply = socket.Receive(30000);
    return reply.empty() ? 0 : reply[0];
}

// The request takes its message number here. Messages the caller numbered earlier with
// NextReliable therefore have lower numbers, although they stand behind it in the datagram.
bool HandMadePeer::StartConnecting(unsigned short serverPort, const std::string &password,
                                   std::vector<WireMessage> followingMessages) {
    if (RequestSlot(serverPort) != ID_OPEN_CONNECTION_REPLY_2) return false;
    std::vector<WireMessage> messages{NextReliable(ConnectionRequestMessage(guid, password))};
    for (WireMessage &m : followingMessages) messages.push_back(std::move(m));
    return Send(messages);
}

bool HandMadePeer::AcceptSlot() {
    const TimeMS start = GetTimeMS();
    // The limit is checked only between receives, and each of those may itself wait 30 seconds.
    while (ElapsedMS(GetTimeMS(), start) < 30000) {
        unsigned short from = 0;
        const Bytes request = socket.Receive(30000, &from);
        if (request.empty()) return false;
        remotePort = from;
        // A repeated first request is answered again and counted again; other identifiers are
        // skipped.
        if (request[0] == ID_OPEN_CONNECTION_REQUEST_1) {
            Bytes reply = OfflineHeader(ID_OPEN_CONNECTION_REPLY_1);
            AppendUint64(reply, guid);
            reply.push_back(0); // no security
            reply.push_back(1200 >> 8);
            reply.push_back(1200 & 0xFF);
            if (socket.SendTo(reply, from)) ++firstReplies;
        } else if (request[0] == ID_OPEN_CONNECTION_REQUEST_2) {
            Bytes reply = OfflineHeader(ID_OPEN_CONNECTION_REPLY_2);
            AppendUint64(reply, guid);
            const Bytes client = WireAddress(from);
            reply.insert(reply.end(), client.begin(), client.end());
            reply.push_back(1200 >> 8);
            reply.push_back(1200 & 0xFF);
            reply.push_back(0); // no security
            return socket.SendTo(reply, from);
        }
    }
    return false;
}

WireMessage HandMadePeer::NextReliable(Bytes payload) { return Reliable(nextMessageNumber++, std::move(payload)); }

// Shares the message numbers with NextReliable but counts ordering separately: one reliable and
// then two ordered messages get numbers 0, 1, 2 and ordering indices 0 and 1. Numbers are used up
// on building, so a message never sent leaves a gap.
WireMessage HandMadePeer::NextOrdered(Bytes payload) {
    return Ordered(nextMessageNumber++, nextOrderingIndex++, std::move(payload));
}

// The datagram number advances even if the send fails.
bool HandMadePeer::Send(const std::vector<WireMessage> &messages) {
    const std::vector<char> datagram = DataDatagram(nextDatagram++, messages);
    return socket.SendTo(Bytes(datagram.begin(), datagram.end()), remotePort);
}

void HandMadePeer::Handle(const Bytes &datagram) {
    // Offline datagrams carry no header bit; acknowledgements need nothing.
    if (datagram.empty() || (datagram[0] & 0x80) == 0) return;
    const ParsedDatagram parsed = ParseDatagram(reinterpret_cast<const char *>(datagram.data()),
                                                static_cast<int>(datagram.size()));
    if (!parsed.valid || parsed.header.isAck || parsed.header.isNak) return;
    // The acknowledged range holds just this one datagram, so its first and last numbers are
    // equal.
    const uint32_t number = parsed.header.datagramNumber;
    const std::vector<char> ack = AckDatagram({{number, number}});
    socket.SendTo(Bytes(ack.begin(), ack.end()), remotePort);
    // Messages are kept as they came, with no reordering and no removal of repeats.
    received.insert(received.end(), parsed.messages.begin(), parsed.messages.end());
}

// Searches from the first message ever kept, so one that arrived during an earlier wait satisfies
// this one at once. An index is used because Handle may reallocate the vector. The second loop
// condition ensures that messages from the last datagram are still examined when time has run out.
bool HandMadePeer::WaitForMessage(const std::function<bool(const WireMessage &)> &accept, unsigned int timeoutMs) {
    const TimeMS start = GetTimeMS();
    size_t looked = 0;
    do {
        for (; looked < received.size(); ++looked)
            if (accept(received[looked])) return true;
        const Bytes datagram = socket.Receive(10);
        if (!datagram.empty()) Handle(datagram);
    } while (ElapsedMS(GetTimeMS(), start) < timeoutMs || looked < received.size());
    return false;
}

bool HandMadePeer::WaitForMessageId(unsigned char id, unsigned int timeoutMs) {
    return WaitForMessage([id](const WireMessage &m) { return !m.payload.empty() && m.payload[0] == id; },
                          timeoutMs);
}

} // namespace KelvorTest
