/*
 * Gives tests their peers, waits with deadlines, and raw UDP sockets that belong to no peer.
 * CreatePeer puts a polling peer on a list guarded by a mutex, and DrivePeers runs one update
 * cycle for each peer on it. The waiting helpers call DrivePeers in their loops, so a test that
 * waits on one peer from a single thread moves the others as well. A peer from CreatePeer must end
 * in DestroyPeer, which takes it off the list first.
 */
#include "PeerTestSupport.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "WSAStartupSingleton.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(__linux__)
#include <dirent.h>
#endif

namespace KelvorTest {

using namespace Kelvor;

namespace {

// Swaps the two bytes: 8080 is 0x1F90 and becomes 0x901F. A second swap gives the first value
// back, which is why FromNetwork16 can call the same function.
uint16_t ToNetwork16(unsigned short port) {
    return static_cast<uint16_t>(((port & 0xFF) << 8) | (port >> 8));
}

unsigned short FromNetwork16(uint16_t port) { return ToNetwork16(port); }

uint32_t LoopbackNetworkOrder() {
    // Copying the bytes in memory order gives network order on any host.
    const unsigned char bytes[4] = {127, 0, 0, 1};
    uint32_t address;
    std::memcpy(&address, bytes, sizeof(address));
    return address;
}

// The polling peers the helpers drive.
struct PollingPeers {
    std::mutex mutex;
    std::vector<KelPeerInterface *> peers;
};

PollingPeers &Polling() {
    // Built on first use, so it is ready even for a peer made while other statics are being
    // initialized.
    static PollingPeers polling;
    return polling;
}

} // namespace

bool PollingFromEnvironment() {
    // Read once per process, so changing the variable later has no effect. Only the exact value
    // "1" turns polling on.
    static const bool polling = [] {
        const char *value = std::getenv("KELVOR_TEST_POLLING");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return polling;
}

KelPeerInterface *CreatePeer(PeerMode mode) {
    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    const bool polling = mode == PeerMode::POLLING || (mode == PeerMode::FROM_ENVIRONMENT && PollingFromEnvironment());
    if (polling) {
        // The mode is set here, before the caller can start the peer.
        peer->SetPollingMode(true);
        std::lock_guard<std::mutex> hold(Polling().mutex);
        Polling().peers.push_back(peer);
    }
    return peer;
}

void DestroyPeer(KelPeerInterface *peer) {
    {
        // The block releases the lock before the peer is destroyed. A peer that does not poll is
        // not on the list, and the erase then removes nothing.
        std::lock_guard<std::mutex> hold(Polling().mutex);
        std::vector<KelPeerInterface *> &peers = Polling().peers;
        peers.erase(std::remove(peers.begin(), peers.end(), peer), peers.end());
    }
    KelPeerInterface::DestroyInstance(peer);
}

void DrivePeers() {
    std::vector<KelPeerInterface *> peers;
    {
        std::lock_guard<std::mutex> hold(Polling().mutex);
        // The cycles run on a copy, without the lock, so code called from a cycle can create a
        // peer without a deadlock on this mutex.
        peers = Polling().peers;
    }
    // One stream per thread, reused between calls, so threads driving peers at once do not share
    // it.
    thread_local BitStream updateStream;
    for (KelPeerInterface *peer : peers) peer->RunUpdateCycle(updateStream);
}

void Pause(unsigned int milliseconds) {
    const TimeMS start = GetTimeMS();
    // The test comes at the end, so even Pause(0) drives the peers once.
    do {
        DrivePeers();
        KelSleep(1);
    } while (ElapsedMS(GetTimeMS(), start) < milliseconds);
}

bool WaitUntil(const std::function<bool()> &condition, unsigned int timeoutMs) {
    const TimeMS start = GetTimeMS();
    for (;;) {
        if (condition()) return true;
        // Asked once more after the deadline, since the condition may have come true since the
        // check above.
        if (ElapsedMS(GetTimeMS(), start) >= timeoutMs) return condition();
        Pause(1);
    }
}

LoopbackPeer::LoopbackPeer(unsigned int maxConnections, unsigned short maxIncoming, PeerMode mode,
                           unsigned int socketCount, const char *bindAddress)
    : peer(CreatePeer(mode)), outcome(STARTUP_OK), port(0) {
    // Port 0 lets the system pick a free port for each socket, so tests running at once do not
    // collide.
    std::vector<SocketDescriptor> descriptors(socketCount, SocketDescriptor(0, bindAddress));
    peer->SetMaximumIncomingConnections(maxIncoming);
    outcome = peer->Startup(maxConnections, descriptors.data(), socketCount);
    // After a failed start, port stays 0 and outcome holds the reason.
    if (outcome != STARTUP_OK) return;
    address = peer->GetMyBoundAddress();
    port = address.GetPort();
}

LoopbackPeer::~LoopbackPeer() { DestroyPeer(peer); }

// Packets that accept refuses are freed and gone, so a test must wait for one peer's packets in
// the order they arrive. The packet returned belongs to the caller, who must deallocate it.
Packet *WaitForPacket(KelPeerInterface *peer, const std::function<bool(const Packet *)> &accept,
                      unsigned int timeoutMs) {
    const TimeMS start = GetTimeMS();
    do {
        DrivePeers();
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            if (accept(packet)) return packet;
            peer->DeallocatePacket(packet);
        }
        // A polling peer sleeps in its sockets' poll, and runs cycles there.
        if (peer->IsPollingMode()) peer->WaitForPacket(1);
        else KelSleep(1);
    } while (ElapsedMS(GetTimeMS(), start) < timeoutMs);
    return nullptr;
}

Packet *WaitForPacketId(KelPeerInterface *peer, unsigned char id, unsigned int timeoutMs) {
    // The length is checked first, because an empty packet has no identifier byte to read.
    return WaitForPacket(
        peer, [id](const Packet *p) { return p->length > 0 && p->data[0] == id; }, timeoutMs);
}

bool ConnectPeers(KelPeerInterface *client, KelPeerInterface *server, unsigned short serverPort, const char *password,
                  int passwordLength, const char *serverHost) {
    if (client->Connect(serverHost, serverPort, password, passwordLength) != CONNECT_STARTED) return false;
    // Waiting for one side after the other loses nothing, as each peer has its own queue. Other
    // packets queued before the expected one are discarded on both sides.
    Packet *accepted = WaitForPacketId(client, ID_CONNECTION_REQUEST_ACCEPTED);
    Packet *incoming = WaitForPacketId(server, ID_NEW_INCOMING_CONNECTION);
    const bool connected = accepted != nullptr && incoming != nullptr;
    client->DeallocatePacket(accepted);
    server->DeallocatePacket(incoming);
    return connected;
}

// Winsock must be started before the first socket is made, so the raw
// socket holds a reference like every peer does.
RawUdpSocket::RawUdpSocket(const char *bindAddress) : handle(Platform::INVALID_SOCKET_HANDLE), port(0) {
    WSAStartupSingleton::AddRef();
    handle = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
    const SystemAddress bind(bindAddress, 0);
    Platform::IPv4Endpoint local{bind.address.ip, 0};
    // Returning here leaves port at 0, the sign of a socket that cannot be used.
    if (handle == Platform::INVALID_SOCKET_HANDLE || !Platform::SocketBind(handle, local)) return;
    // Receive must not block, or the polling peers would stand still while it waits.
    Platform::SocketSetNonBlocking(handle, true);
    // The bind asked for port 0, so the port the system chose has to be read back.
    Platform::IPv4Endpoint bound;
    if (Platform::SocketLocalEndpoint(handle, &bound)) port = FromNetwork16(bound.port);
}

RawUdpSocket::~RawUdpSocket() {
    // Closed before the reference is dropped, since closing a socket still needs Winsock.
    Platform::SocketClose(handle);
    WSAStartupSingleton::Deref();
}

bool RawUdpSocket::SendTo(const std::vector<unsigned char> &datagram, unsigned short toPort) {
    Platform::IPv4Endpoint to{LoopbackNetworkOrder(), ToNetwork16(toPort)};
    return Platform::SocketSendTo(handle, datagram.data(), static_cast<int>(datagram.size()), to) ==
           static_cast<int>(datagram.size());
}

bool RawUdpSocket::SendTo(const std::vector<unsigned char> &datagram, const SystemAddress &to) {
    const Platform::IPv4Endpoint endpoint{to.address.ip, to.GetPortNetworkOrder()};
    return Platform::SocketSendTo(handle, datagram.data(), static_cast<int>(datagram.size()), endpoint) ==
           static_cast<int>(datagram.size());
}

std::vector<unsigned char> RawUdpSocket::Receive(unsigned int timeoutMs, unsigned short *fromPort,
                                                 SystemAddress *fromAddress) {
    std::vector<unsigned char> buffer(2048);
    const TimeMS start = GetTimeMS();
    do {
        Platform::IPv4Endpoint from;
        const int received = Platform::SocketReceiveFrom(handle, buffer.data(), static_cast<int>(buffer.size()), &from);
        // An empty datagram counts as received and returns an empty vector, just as a timeout
        // does. The two differ in that fromPort and fromAddress are written only when something
        // arrived.
        if (received >= 0) {
            buffer.resize(static_cast<size_t>(received));
            if (fromPort) *fromPort = FromNetwork16(from.port);
            if (fromAddress) {
                *fromAddress = SystemAddress();
                fromAddress->address.ip = from.address;
                fromAddress->SetPortNetworkOrder(from.port);
            }
            return buffer;
        }
        DrivePeers();
        KelSleep(1);
    } while (ElapsedMS(GetTimeMS(), start) < timeoutMs);
    return {};
}

bool LoopbackAddressUsable(const char *address) {
    RawUdpSocket sender(address), receiver;
    if (sender.Port() == 0 || receiver.Port() == 0 || !sender.SendTo({1, 2, 3}, receiver.Port())) return false;
    SystemAddress from;
    if (receiver.Receive(5000, nullptr, &from).empty()) return false;
    // Arrival alone is not enough: the datagram must also carry the address the sender was bound
    // to as its source.
    return from.EqualsExcludingPort(SystemAddress(address, 0)) && from.GetPort() == sender.Port();
}

bool LoopbackAliasesWork() {
    // Kept after the first call, because a failing check can take five seconds.
    static const bool work = LoopbackAddressUsable("127.0.0.2");
    return work;
}

#if defined(__linux__)
namespace {
int CountDirectoryEntries(const char *path) {
    DIR *directory = opendir(path);
    if (directory == nullptr) return -1;
    int count = 0;
    // Skips "." and "..", the only names with a leading dot in these /proc directories, where
    // entries are numbers.
    while (struct dirent *entry = readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    closedir(directory);
    return count;
}
} // namespace

int CountThreads() { return CountDirectoryEntries("/proc/self/task"); }
// The listing itself holds one descriptor while it counts.
int CountOpenDescriptors() { return CountDirectoryEntries("/proc/self/fd") - 1; }
#else
int CountThreads() { return -1; }
int CountOpenDescriptors() { return -1; }
#endif

} // namespace KelvorTest
