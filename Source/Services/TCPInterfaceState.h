// The inside of a TCPInterface, shared by its three units: TCPInterface.cpp
// (the application's calls), TCPInterfaceIO.cpp (the thread that does every
// read, write and accept) and TCPInterfaceConnect.cpp (outgoing connections
// and their TLS handshakes).
//
// Locks: a slot's isActiveMutex may be held while its outgoingDataMutex or
// an event queue's mutex is taken, never the other way round; no other lock
// is held while one is taken.
#pragma once

#include "DS_ByteQueue.h"
#include "DS_List.h"
#include "DS_Queue.h"
#include "DS_ThreadsafeAllocatingQueue.h"
#include "KelPlatform.h"
#include "KelThread.h"
#include "KelvorTypes.h"
#include "LoopbackWaker.h"
#include "SimpleMutex.h"
#include "TLSSession.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Kelvor {

// Most bytes one socket read or write moves.
const unsigned int TCP_TRANSFER_BYTES = 1048576;

struct TCPInterfaceState;

// One connection slot. A slot is inactive, reserved (an outgoing connect is
// under way: active, no socket yet, unassigned address) or connected.
//
// No lock is held across a socket call. The I/O thread notes a connection's
// socket and generation before its wait and uses them without a lock; a
// connection closed meanwhile by another thread has its socket and session
// handed to the I/O thread to close (TCPInterfaceState::closing), so a socket
// is never closed while that thread may still be using it, and what the I/O
// thread learnt is applied only if the generation is still the same.
struct RemoteClient {
    SimpleMutex isActiveMutex; // guards the fields up to outgoingDataMutex
    bool isActive = false;
    Platform::SocketHandle socket = Platform::INVALID_SOCKET_HANDLE;
    SystemAddress systemAddress;
    // Changes whenever the slot gets or loses a connection.
    uint32_t generation = 0;
    // Used by the I/O thread only, once the connection is published.
    TLSSession *tls = nullptr;
    // A TLS session handed over by its handshake may hold plaintext already
    // that no socket readiness will announce.
    bool tlsReadPending = false;
    // An upgrade of this plain connection to TLS (StartTLS): the session in
    // its handshake, driven by the I/O thread, which makes it tls once the
    // handshake has passed. Nothing is read or written in plain meanwhile.
    TLSSession *upgrade = nullptr;
    uint64_t upgradeDeadline = 0; // monotonic milliseconds; 0 for none

    // The queue is in two halves, so that appending never waits for a send:
    // the application appends to outgoing (under outgoingDataMutex); the I/O
    // thread sends from sending, which it alone touches, and swaps the two
    // when sending has run dry.
    SimpleMutex outgoingDataMutex;
    DataStructures::ByteQueue *outgoing = &queues[0];
    DataStructures::ByteQueue *sending = &queues[1];
    std::atomic<uint32_t> sendingGeneration{0}; // whose bytes sending holds
    std::atomic<unsigned int> sendingBytes{0};  // its size, for GetOutgoingDataBufferSize

    bool IsConnected() const { return isActive && socket != Platform::INVALID_SOCKET_HANDLE; }
    // Takes a new connection; isActiveMutex held.
    void Activate(Platform::SocketHandle newSocket, const SystemAddress &address, TLSSession *session);
    // Frees the slot; isActiveMutex held. On the I/O thread (or once it has
    // ended) the socket is closed at once; elsewhere it goes to the I/O thread.
    void Deactivate(TCPInterfaceState &state, bool onIOThread);
    unsigned int QueuedBytes();

  private:
    DataStructures::ByteQueue queues[2];
};

// Ends a connection: a TLS session says goodbye (best effort, the socket is
// non-blocking), then the socket is closed.
void CloseConnectionNow(Platform::SocketHandle socket, TLSSession *tls);

struct TCPInterfaceState {
    std::atomic<bool> started{false};
    std::atomic<bool> ioThreadRunning{false};
    int threadPriority = 0;

    Platform::SocketHandle listenSocket = Platform::INVALID_SOCKET_HANDLE;
    unsigned short listenPort = 0;

    RemoteClient *remoteClients = nullptr;
    unsigned int remoteClientsLength = 0;

    // Application thread only.
    DataStructures::Queue<Packet *> headPush, tailPush;

    DataStructures::ThreadsafeAllocatingQueue<Packet> incomingMessages;
    DataStructures::ThreadsafeAllocatingQueue<SystemAddress> newIncomingConnections, lostConnections;
    SimpleMutex completedConnectionAttemptsMutex;
    DataStructures::Queue<SystemAddress> completedConnectionAttempts;
    SimpleMutex failedConnectionAttemptsMutex;
    DataStructures::Queue<SystemAddress> failedConnectionAttempts;

    // Sockets inside their connect or handshake, so that Stop can wake them
    // (shutdown; closing would not). Each leaves the list before its
    // connect returns, and only its connect closes it.
    SimpleMutex blockingSocketListMutex;
    DataStructures::List<Platform::SocketHandle> blockingSocketList;

    LoopbackWaker waker;
    KelThread::Handle ioThread = nullptr;

    // Connections closed by other threads, for the I/O thread to close.
    struct Closing {
        Platform::SocketHandle socket;
        TLSSession *tls;
    };
    SimpleMutex closingMutex;
    DataStructures::List<Closing> closing;
    void CloseHandedOver();

    // Threads of non-blocking connects, joined once finished and by Stop.
    struct ConnectJob;
    SimpleMutex connectJobsMutex;
    DataStructures::List<ConnectJob *> connectJobs;
    // Blocking connects running on application threads.
    std::atomic<int> blockingConnects{0};

    // Settings.
    SimpleMutex settingsMutex;
    TLSClientConfig *tlsConfig = nullptr;
    unsigned int tlsHandshakeTimeoutMs = 10000;
    unsigned int connectTimeoutMs = 0;
    std::atomic<uint64_t> maximumUnreadBytes{16u * 1024u * 1024u};
    // Bytes of received packets not yet taken by ReceiveInt.
    std::atomic<uint64_t> unreadBytes{0};

    mutable SimpleMutex lastFailureMutex;
    char lastFailure[256] = {0};

    void SetLastFailure(const char *text);
    void PushCompleted(const SystemAddress &address);
    void PushFailed(const SystemAddress &address);
    // Queued in lostConnections; the caller deactivates the slot.
    void PushLost(const SystemAddress &address);
};

// The I/O thread (TCPInterfaceIO.cpp).
bool StartIOThread(TCPInterfaceState &state);
void JoinIOThread(TCPInterfaceState &state);

// Outgoing connections (TCPInterfaceConnect.cpp). The slot is reserved by
// the caller; the connect fills it or frees it and queues the result.
struct OutgoingConnect {
    const char *host;
    unsigned short port;
    unsigned int slot;
    bool tls;
    const char *serverName;
};
// Blocking: the connection's address, or unassigned on failure.
SystemAddress ConnectNow(TCPInterfaceState &state, const OutgoingConnect &request);
// On a thread of its own; false when no thread could be started (the slot
// is then freed and the failure queued).
bool ConnectInBackground(TCPInterfaceState &state, const OutgoingConnect &request);
// Wakes every connect under way and waits for them all to end.
void EndConnects(TCPInterfaceState &state);
// Joins the threads of connects that have ended.
void ReapConnects(TCPInterfaceState &state);

// The address of a failed attempt whose host may not have resolved: the
// numeric address when host is one, else 0.0.0.0, with the port and slot.
SystemAddress AttemptAddress(const char *host, unsigned short port, unsigned int slot);
SystemAddress AddressOf(const Platform::IPv4Endpoint &endpoint, unsigned int slot);

} // namespace Kelvor
