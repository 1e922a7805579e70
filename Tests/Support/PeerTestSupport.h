// Helpers for tests that run real peers over loopback.
#pragma once

#include "KelPeerInterface.h"
#include "KelPlatform.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace KelvorTest {

// How a test peer runs. By default it follows the environment: with
// KELVOR_TEST_POLLING=1 (CTest runs the peer test programs once more so)
// every test peer is a polling one. Polling peers have no threads; the
// helpers below that wait (WaitForPacket, ConnectPeers, Pause,
// RawUdpSocket::Receive) run the cycles of every polling peer made through
// CreatePeer, from the test's thread, so tests read the same in both modes.
enum class PeerMode { FROM_ENVIRONMENT, THREADED, POLLING };
bool PollingFromEnvironment();

// A new, not yet started peer in that mode; give it back with DestroyPeer.
Kelvor::KelPeerInterface *CreatePeer(PeerMode mode = PeerMode::FROM_ENVIRONMENT);
void DestroyPeer(Kelvor::KelPeerInterface *peer);
// One update cycle of every polling peer there is (nothing for threaded ones).
void DrivePeers();
// Lets milliseconds pass while the peers work.
void Pause(unsigned int milliseconds);
// Drives the peers until condition holds (true) or timeoutMs pass (false),
// looking every millisecond. The limit is generous: it only bounds a
// failing test, however loaded the machine.
bool WaitUntil(const std::function<bool()> &condition, unsigned int timeoutMs = 30000);

// A started peer on 127.0.0.1 (or another loopback address) with an
// ephemeral port (socketCount sockets, each on a port of its own), destroyed
// with the object.
class LoopbackPeer {
  public:
    explicit LoopbackPeer(unsigned int maxConnections = 8, unsigned short maxIncoming = 8,
                          PeerMode mode = PeerMode::FROM_ENVIRONMENT, unsigned int socketCount = 1,
                          const char *bindAddress = "127.0.0.1");
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    Kelvor::KelPeerInterface *operator->() const { return peer; }
    Kelvor::KelPeerInterface *Get() const { return peer; }
    Kelvor::StartupOutcome Outcome() const { return outcome; }
    unsigned short Port() const { return port; }
    // Its first socket's address.
    Kelvor::SystemAddress Address() const { return address; }

  private:
    Kelvor::KelPeerInterface *peer;
    Kelvor::StartupOutcome outcome;
    unsigned short port;
    Kelvor::SystemAddress address;
};

// Polls peer->Receive until a packet satisfies accept (other packets are
// released) or timeoutMs passes; returns the packet (the caller deallocates
// it) or null. The limit is generous: it only bounds a failing test.
Kelvor::Packet *WaitForPacket(Kelvor::KelPeerInterface *peer, const std::function<bool(const Kelvor::Packet *)> &accept,
                              unsigned int timeoutMs = 30000);
Kelvor::Packet *WaitForPacketId(Kelvor::KelPeerInterface *peer, unsigned char id, unsigned int timeoutMs = 30000);

// Connects client to server over loopback and waits until both sides report
// the connection (ID_CONNECTION_REQUEST_ACCEPTED, ID_NEW_INCOMING_CONNECTION).
// Other packets that arrive meanwhile are released.
bool ConnectPeers(Kelvor::KelPeerInterface *client, Kelvor::KelPeerInterface *server, unsigned short serverPort,
                  const char *password = nullptr, int passwordLength = 0, const char *serverHost = "127.0.0.1");

// A plain UDP socket for speaking the wire format by hand, on 127.0.0.1 or
// on another loopback address (127.0.0.2 and up), so that a test can speak
// from a second source address, standing for another host.
class RawUdpSocket {
  public:
    explicit RawUdpSocket(const char *bindAddress = "127.0.0.1");
    ~RawUdpSocket();
    RawUdpSocket(const RawUdpSocket &) = delete;
    RawUdpSocket &operator=(const RawUdpSocket &) = delete;

    unsigned short Port() const { return port; }
    bool SendTo(const std::vector<unsigned char> &datagram, unsigned short toPort);
    bool SendTo(const std::vector<unsigned char> &datagram, const Kelvor::SystemAddress &to);
    // Waits up to timeoutMs for a datagram; empty when none came.
    std::vector<unsigned char> Receive(unsigned int timeoutMs = 30000, unsigned short *fromPort = nullptr,
                                       Kelvor::SystemAddress *from = nullptr);

  private:
    Kelvor::Platform::SocketHandle handle;
    unsigned short port;
};

// Whether a socket bound to 127.0.0.2 sends from 127.0.0.2, so that sockets
// on loopback addresses can stand for other hosts. Wine binds such an
// address to every interface, and its datagrams leave from 127.0.0.1.
bool LoopbackAliasesWork();

// Threads and open file descriptors of this process, or -1 where the
// platform cannot tell.
int CountThreads();
int CountOpenDescriptors();

// Whether datagrams sent from a socket bound to this loopback address
// arrive with it as their source (some platforms send from 127.0.0.1 or
// refuse the address), so tests may speak from a second source address.
bool LoopbackAddressUsable(const char *address);

} // namespace KelvorTest
