// A peer spoken by hand over a raw socket: the offline datagrams of the
// handshake and just enough of a reliability layer (numbered data datagrams,
// reliable and ordered messages, an acknowledgement for every data datagram
// read) to hold a connection with a real peer. Tests use it to send exactly
// what a faulty or hostile peer would: a truncated handshake message, a
// message behind a wrong password, many half-open handshakes.
#pragma once

#include "DatagramBuilder.h"
#include "PeerTestSupport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace KelvorTest {

typedef std::vector<unsigned char> Bytes;

// The offline message identifier after a message identifier.
Bytes OfflineHeader(unsigned char id);
void AppendUint64(Bytes &out, uint64_t value);
// A SystemAddress as it travels (7 bytes) for 127.0.0.1 (or another
// loopback address) and port.
Bytes WireAddress(unsigned short port, const char *ip = "127.0.0.1");

// ID_CONNECTION_REQUEST as a client sends it: its GUID, a time, no security,
// then the password.
Bytes ConnectionRequestMessage(uint64_t clientGuid, const std::string &password);
// ID_CONNECTION_REQUEST_ACCEPTED as a server sends it (96 bytes), and
// ID_NEW_INCOMING_CONNECTION as a client answers it (94 bytes).
Bytes ConnectionAcceptedMessage(unsigned short clientPort);
Bytes NewIncomingConnectionMessage(unsigned short serverPort);

class HandMadePeer {
  public:
    explicit HandMadePeer(const char *localAddress = "127.0.0.1", uint64_t guid = 0x48616E644D616465ull);
    HandMadePeer(const HandMadePeer &) = delete;
    HandMadePeer &operator=(const HandMadePeer &) = delete;

    unsigned short Port() const { return socket.Port(); }
    uint64_t Guid() const { return guid; }
    RawUdpSocket &Socket() { return socket; }

    // Client side: ID_OPEN_CONNECTION_REQUEST_2 to the server, then the
    // identifier of its answer (0 when none came).
    unsigned char RequestSlot(unsigned short serverPort);
    // Client side: a slot, then ID_CONNECTION_REQUEST with this password in
    // the first data datagram. False when no slot was given.
    bool StartConnecting(unsigned short serverPort, const std::string &password,
                         std::vector<WireMessage> followingMessages = {});
    // Server side: answers a connecting peer's first and second requests;
    // true once ID_OPEN_CONNECTION_REPLY_2 went out. The client's port is
    // learned from its requests.
    bool AcceptSlot();
    unsigned short RemotePort() const { return remotePort; }
    // First replies AcceptSlot sent (one per first request it was sent).
    int FirstRepliesSent() const { return firstReplies; }

    // A message numbered by this side: reliable, or reliable and ordered on
    // channel 0.
    WireMessage NextReliable(Bytes payload);
    WireMessage NextOrdered(Bytes payload);
    // One data datagram with these messages, to the remote port.
    bool Send(const std::vector<WireMessage> &messages);

    // Reads datagrams until a message that accept approves arrives or the
    // time is up; every data datagram read is acknowledged and its messages
    // are kept (Received), in arrival order.
    bool WaitForMessage(const std::function<bool(const WireMessage &)> &accept, unsigned int timeoutMs = 30000);
    bool WaitForMessageId(unsigned char id, unsigned int timeoutMs = 30000);
    const std::vector<WireMessage> &Received() const { return received; }

  private:
    void Handle(const Bytes &datagram);

    RawUdpSocket socket;
    uint64_t guid;
    unsigned short remotePort = 0;
    uint32_t nextDatagram = 0;
    uint32_t nextMessageNumber = 0;
    uint32_t nextOrderingIndex = 0;
    int firstReplies = 0;
    std::vector<WireMessage> received;
};

} // namespace KelvorTest
