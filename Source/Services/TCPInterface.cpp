/*
 * Keeps TCP connections, plain or TLS, in a fixed array of slots that the application shares with
 * an I/O thread. Calls from the application find a slot by address, change it while holding its
 * isActiveMutex and wake the I/O thread to act on the change; outgoingDataMutex is taken inside
 * that lock, not the other way round. Received packets and connection events come back through
 * queues in the shared state, and plugins hear of a queued event when the application polls for
 * it. The slots exist from Start to Stop, and Stop joins the I/O thread before it frees them.
 */
#include "TCPInterface.h"

#include "KelMemoryOverride.h"
#include "StringCompressor.h"
#include "StringTable.h"
#include "TCPInterfaceState.h"
#include "WSAStartupSingleton.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

// ---------------------------------------------------------------- slots and event queues

void RemoteClient::Activate(Platform::SocketHandle newSocket, const SystemAddress &address, TLSSession *session) {
    // A new generation marks the slot as holding another connection, so byte counts and waits that
    // remember the old number no longer apply to it. The outgoing queue is emptied as well, or
    // bytes left by the previous connection would go to the new peer.
    isActive = true;
    socket = newSocket;
    systemAddress = address;
    tls = session;
    tlsReadPending = session != nullptr;
    upgrade = nullptr;
    ++generation;
    SimpleMutexLock lock(outgoingDataMutex);
    outgoing->Clear(_FILE_AND_LINE_);
}

// Takes ownership of both the socket and the session. Closing the session comes first because it
// can leave a last piece of ciphertext, which is offered to the socket once with the result
// ignored, as the connection ends either way. The session is destroyed after that send, since
// bytes points into its buffer.
void CloseConnectionNow(Platform::SocketHandle socket, TLSSession *tls) {
    if (tls != nullptr) {
        tls->Close();
        DataStructures::ByteQueue &alert = tls->PendingCiphertext();
        unsigned int length = 0;
        const char *bytes = alert.PeekContiguousBytes(&length);
        if (length > 0 && socket != Platform::INVALID_SOCKET_HANDLE)
            Platform::SocketSend(socket, bytes, static_cast<int>(length));
        TLSSession::Destroy(tls);
    }
    Platform::SocketClose(socket);
}

// Empties the slot and gets rid of its socket and session. The I/O thread closes them on the spot;
// another thread puts them in state.closing, so that a socket is not closed while the I/O thread
// may still be using it. Callers here hold the slot's isActiveMutex. The address is wiped, so a
// caller that wants to report it must do so beforehand.
void RemoteClient::Deactivate(TCPInterfaceState &state, bool onIOThread) {
    // At most one of the two is set: an upgrade becomes tls when it passes.
    TLSSession *session = tls != nullptr ? tls : upgrade;
    if (socket != Platform::INVALID_SOCKET_HANDLE || session != nullptr) {
        if (onIOThread) {
            CloseConnectionNow(socket, session);
        } else {
            SimpleMutexLock lock(state.closingMutex);
            state.closing.Push(TCPInterfaceState::Closing{socket, session}, _FILE_AND_LINE_);
        }
    }
    socket = Platform::INVALID_SOCKET_HANDLE;
    tls = nullptr;
    upgrade = nullptr;
    isActive = false;
    tlsReadPending = false;
    systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    // StartTLS compares this number to learn that its connection was closed, even if the slot has
    // been taken again since.
    ++generation;
    SimpleMutexLock lock(outgoingDataMutex);
    outgoing->Clear(_FILE_AND_LINE_);
    // Woken after the socket is in the closing list, so the I/O thread finds it there.
    if (!onIOThread) state.waker.Wake();
}

// Adds what waits in the queue to what the I/O thread has taken out but not finished sending. The
// second part counts only if it belongs to this connection: with 300 bytes queued and 200 in
// sending the result is 500, but 300 if sendingGeneration is that of an earlier user of the slot.
unsigned int RemoteClient::QueuedBytes() {
    SimpleMutexLock lock(outgoingDataMutex);
    const unsigned int inSending = sendingGeneration.load() == generation ? sendingBytes.load() : 0;
    return outgoing->GetBytesWritten() + inSending;
}

// Closes the sockets and sessions that Deactivate queued from other threads. The list stays locked
// throughout, so a thread handing over another connection waits until these are closed.
void TCPInterfaceState::CloseHandedOver() {
    SimpleMutexLock lock(closingMutex);
    for (unsigned int i = 0; i < closing.Size(); ++i) CloseConnectionNow(closing[i].socket, closing[i].tls);
    closing.Clear(true, _FILE_AND_LINE_);
}

// Keeps the latest failure and overwrites the one before. Text that is too long is cut to fit with
// its ending zero, and null is stored as an empty text.
void TCPInterfaceState::SetLastFailure(const char *text) {
    SimpleMutexLock lock(lastFailureMutex);
    std::snprintf(lastFailure, sizeof(lastFailure), "%s", text != nullptr ? text : "");
}

void TCPInterfaceState::PushCompleted(const SystemAddress &address) {
    SimpleMutexLock lock(completedConnectionAttemptsMutex);
    completedConnectionAttempts.Push(address, _FILE_AND_LINE_);
}

void TCPInterfaceState::PushFailed(const SystemAddress &address) {
    SimpleMutexLock lock(failedConnectionAttemptsMutex);
    failedConnectionAttempts.Push(address, _FILE_AND_LINE_);
}

// The event lives in memory from the queue's own pool, so it goes back there if it can't be
// queued. When memory runs out the event is dropped and the application does not hear of this
// loss.
void TCPInterfaceState::PushLost(const SystemAddress &address) {
    SystemAddress *event = lostConnections.Allocate(_FILE_AND_LINE_);
    if (event == nullptr) return;
    *event = address;
    if (!lostConnections.Push(event, _FILE_AND_LINE_)) lostConnections.Deallocate(event, _FILE_AND_LINE_);
}

// The endpoint's port is already in network order, so it is stored without conversion. The slot
// number travels in systemIndex and lets OnHintedSlot go straight to the connection later.
SystemAddress AddressOf(const Platform::IPv4Endpoint &endpoint, unsigned int slot) {
    SystemAddress address;
    address.address.ip = endpoint.address;
    address.SetPortNetworkOrder(endpoint.port);
    address.systemIndex = static_cast<SystemIndex>(slot);
    return address;
}

SystemAddress AttemptAddress(const char *host, unsigned short port, unsigned int slot) {
    SystemAddress address;
    // Only a numeric address is parsed: a name would need a lookup, which
    // is what may have failed.
    if (host == nullptr || NonNumericHostString(host) || !address.FromStringExplicitPort(host, port)) {
        // Starts afresh, as a failed parse may have left part of an address behind.
        address = SystemAddress();
        address.SetPortHostOrder(port);
    }
    address.systemIndex = static_cast<SystemIndex>(slot);
    return address;
}

namespace {

// UNASSIGNED_SYSTEM_ADDRESS stands for an empty queue, which is how the callers know when to stop.
SystemAddress PopAddress(SimpleMutex &mutex, DataStructures::Queue<SystemAddress> &queue) {
    SimpleMutexLock lock(mutex);
    if (queue.IsEmpty()) return UNASSIGNED_SYSTEM_ADDRESS;
    return queue.Pop();
}

SystemAddress PopAddress(DataStructures::ThreadsafeAllocatingQueue<SystemAddress> &queue) {
    SystemAddress *event = queue.PopInaccurate();
    if (event == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    // Copied before the event returns to the pool, where another thread may reuse it.
    const SystemAddress address = *event;
    queue.Deallocate(event, _FILE_AND_LINE_);
    return address;
}

// Runs use(client) under the lock of the slot that address.systemIndex
// names, when that slot has a connection to the address. False otherwise.
template <class Use>
bool OnHintedSlot(TCPInterfaceState &state, const SystemAddress &address, Use &use) {
    // The index comes from the caller's address and may be out of range or out of date. The range
    // is checked before the array is touched, and the address is compared under the lock because
    // the slot may since have gone to another peer.
    const unsigned int hint = address.systemIndex;
    if (hint >= state.remoteClientsLength) return false;
    RemoteClient &client = state.remoteClients[hint];
    SimpleMutexLock lock(client.isActiveMutex);
    if (!client.IsConnected() || client.systemAddress != address) return false;
    // Runs with isActiveMutex held, so use must not lock this slot again or wait for the I/O
    // thread to change it.
    use(client);
    return true;
}

// As OnHintedSlot, falling back on the first connection with the address.
template <class Use>
bool WithConnection(TCPInterfaceState &state, const SystemAddress &address, Use use) {
    // At most one connection is handed to use, and one slot is locked at a time. During the search
    // a connection can therefore open or close in a slot that was already passed.
    if (OnHintedSlot(state, address, use)) return true;
    for (unsigned int i = 0; i < state.remoteClientsLength; ++i) {
        RemoteClient &client = state.remoteClients[i];
        SimpleMutexLock lock(client.isActiveMutex);
        if (client.IsConnected() && client.systemAddress == address) {
            use(client);
            return true;
        }
    }
    return false;
}

bool AppendBlocks(RemoteClient &client, const char **data, const unsigned int *lengths, int count, bool *wasEmpty) {
    // One lock covers the whole list, so blocks from another thread can't land between these.
    // Lengths of 4, 0 and 6 add 10 bytes in a row. On failure the blocks before the failing one
    // are already in the queue, which is why the caller gives the connection up.
    SimpleMutexLock lock(client.outgoingDataMutex);
    *wasEmpty = client.outgoing->GetBytesWritten() == 0;
    for (int i = 0; i < count; ++i) {
        if (lengths[i] == 0) continue;
        if (!client.outgoing->WriteBytes(data[i], lengths[i], _FILE_AND_LINE_)) return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- lifecycle

TCPInterface *TCPInterface::GetInstance() { return KelNew<TCPInterface>(_FILE_AND_LINE_); }

void TCPInterface::DestroyInstance(TCPInterface *instance) { KelDelete(instance, _FILE_AND_LINE_); }

// The three shared services are counted by reference; the destructor gives back one reference for
// each taken here.
TCPInterface::TCPInterface() : state(KelNew<TCPInterfaceState>(_FILE_AND_LINE_)) {
    StringCompressor::AddReference();
    StringTable::AddReference();
    WSAStartupSingleton::AddRef();
}

// Stops first, so the I/O thread has ended before the TLS settings and the state are released.
// Naming the class makes the call go to this Stop and not to an override.
TCPInterface::~TCPInterface() {
    TCPInterface::Stop();
    if (state != nullptr) {
        TLSReleaseClientConfig(state->tlsConfig);
        KelDelete(state, _FILE_AND_LINE_);
    }
    StringCompressor::RemoveReference();
    StringTable::RemoveReference();
    WSAStartupSingleton::Deref();
}

namespace {

// The listener's options: the peer's large receive buffer and small send
// buffer, no linger, non-blocking, no broadcast.
Platform::SocketHandle OpenListener(unsigned short port, const char *bindAddress, int backlog,
                                    unsigned short *boundPort) {
    // Address 0 listens on all local interfaces and stays in place when no bindAddress is given.
    Platform::IPv4Endpoint local{0, 0};
    if (bindAddress != nullptr && bindAddress[0] != 0) {
        SystemAddress address;
        if (!address.FromString(bindAddress, 0)) return Platform::INVALID_SOCKET_HANDLE;
        local.address = address.address.ip;
    }
    // SystemAddress does the conversion to network order: port 8080, which is 0x1F90, is stored as
    // the bytes 1F 90.
    SystemAddress portAddress;
    portAddress.SetPortHostOrder(port);
    local.port = portAddress.GetPortNetworkOrder();

    const Platform::SocketHandle socket = Platform::SocketOpen(Platform::SOCKET_KIND_STREAM, 0);
    if (socket == Platform::INVALID_SOCKET_HANDLE) return socket;
    // A restarted server gets its port back while old connections linger.
    Platform::SocketSetReuseAddress(socket, true);
    Platform::SocketSetBufferSizes(socket, 262144, 16384);
    Platform::SocketSetLingerOff(socket);
    Platform::SocketSetNonBlocking(socket, true);
    Platform::SocketSetBroadcast(socket, false);
    // The port is read back after binding because a requested port of 0 lets the system choose
    // one. The caller's boundPort is written on success alone.
    Platform::IPv4Endpoint bound;
    if (!Platform::SocketBind(socket, local) || !Platform::SocketListen(socket, backlog) ||
        !Platform::SocketLocalEndpoint(socket, &bound)) {
        Platform::SocketClose(socket);
        return Platform::INVALID_SOCKET_HANDLE;
    }
    *boundPort = AddressOf(bound, 0).GetPort();
    return socket;
}

} // namespace

// Sets up slots, waker, listener and I/O thread in that order, and undoes what was done if a
// needed step fails. The listener is not such a step: if it can't be opened, listenSocket stays
// invalid and Start goes on, so outgoing connections still work. A second Start without a Stop
// between them returns false and changes nothing.
bool TCPInterface::Start(unsigned short port, unsigned short maxIncomingConnections, unsigned short maxConnections,
                         int threadPriority, unsigned short, const char *bindAddress) {
    if (state == nullptr || state->started.load()) return false;
    state->threadPriority = threadPriority == NORMAL_PRIORITY ? KelThread::NormalPriority() : threadPriority;

    // maxConnections wins when it is given, otherwise the incoming limit sets the number, with at
    // least one slot. Limits of 8 incoming and 0 in all give 8 slots, 8 and 20 give 20, and 0 and
    // 0 give 1.
    unsigned int slots = maxConnections != 0 ? maxConnections : maxIncomingConnections;
    if (slots == 0) slots = 1;
    state->remoteClients = KelNewArray<RemoteClient>(slots, _FILE_AND_LINE_);
    if (state->remoteClients == nullptr) return false;
    state->remoteClientsLength = slots;
    if (!state->waker.Open()) {
        KelDeleteArray(state->remoteClients, _FILE_AND_LINE_);
        state->remoteClients = nullptr;
        state->remoteClientsLength = 0;
        return false;
    }
    // Set before the thread is created, so code running on that thread finds it true from the
    // start; it is taken back below if the thread can't be created.
    state->started.store(true);

    if (maxIncomingConnections != 0)
        state->listenSocket = OpenListener(port, bindAddress, maxIncomingConnections, &state->listenPort);

    if (!StartIOThread(*state)) {
        state->started.store(false);
        Platform::SocketClose(state->listenSocket);
        state->listenSocket = Platform::INVALID_SOCKET_HANDLE;
        state->listenPort = 0;
        state->waker.Close();
        KelDeleteArray(state->remoteClients, _FILE_AND_LINE_);
        state->remoteClients = nullptr;
        state->remoteClientsLength = 0;
        return false;
    }
    // Plugins are told once the I/O thread has been started, so they can connect from within this
    // call.
    for (unsigned int i = 0; i < plugins.Size(); ++i) plugins[i]->OnKelPeerStartup();
    return true;
}

// Plugins hear of the shutdown first, while the connections are still there, and they hear of it
// even if nothing was started. The rest runs only after a successful Start, which makes a second
// Stop harmless to the state.
void TCPInterface::Stop() {
    for (unsigned int i = 0; i < plugins.Size(); ++i) plugins[i]->OnKelPeerShutdown();
    if (state == nullptr || !state->started.load()) return;
    // Cleared before the joins, so new sends are refused and a StartTLS that is waiting can give
    // up.
    state->started.store(false);

    // Connection attempts and the I/O thread both work on the slots, so both must have ended
    // before the slots are emptied and freed below.
    EndConnects(*state);
    JoinIOThread(*state);

    Platform::SocketClose(state->listenSocket);
    state->listenSocket = Platform::INVALID_SOCKET_HANDLE;
    state->listenPort = 0;
    state->waker.Close();
    for (unsigned int i = 0; i < state->remoteClientsLength; ++i) {
        RemoteClient &client = state->remoteClients[i];
        SimpleMutexLock lock(client.isActiveMutex);
        // Passing true closes the socket directly: the I/O thread is gone, so nothing would pick
        // up a handed-over one, and the waker is already closed.
        if (client.isActive) client.Deactivate(*state, true);
    }
    // Catches connections that CloseConnection or a failed send handed over and the I/O thread did
    // not get to.
    state->CloseHandedOver();
    KelDeleteArray(state->remoteClients, _FILE_AND_LINE_);
    state->remoteClients = nullptr;
    state->remoteClientsLength = 0;

    // Packets the application still holds keep their pool: only what is
    // queued is returned to it.
    for (Packet *packet = state->incomingMessages.Pop(); packet != nullptr; packet = state->incomingMessages.Pop())
        DeallocatePacket(packet);
    // The loop above empties the queue without lowering this count, as ReceiveInt would, so it is
    // reset for the next Start.
    state->unreadBytes.store(0);
    while (!state->headPush.IsEmpty()) DeallocatePacket(state->headPush.Pop());
    while (!state->tailPush.IsEmpty()) DeallocatePacket(state->tailPush.Pop());
    // Drops events left from this run, so they are not reported after a later Start.
    while (PopAddress(state->newIncomingConnections) != UNASSIGNED_SYSTEM_ADDRESS) {
    }
    while (PopAddress(state->lostConnections) != UNASSIGNED_SYSTEM_ADDRESS) {
    }
    {
        SimpleMutexLock lock(state->completedConnectionAttemptsMutex);
        state->completedConnectionAttempts.Clear(_FILE_AND_LINE_);
    }
    SimpleMutexLock lock(state->failedConnectionAttemptsMutex);
    state->failedConnectionAttempts.Clear(_FILE_AND_LINE_);
}

// Looks at the I/O thread itself and not at the started flag, so the two can differ for a moment
// during Start and Stop.
bool TCPInterface::WasStarted() const { return state != nullptr && state->ioThreadRunning.load(); }

unsigned short TCPInterface::GetListenPort() const {
    return state != nullptr && state->started.load() ? state->listenPort : 0;
}

// ---------------------------------------------------------------- connections

SystemAddress TCPInterface::Connect(const char *host, unsigned short remotePort, bool block, unsigned short,
                                    const char *) {
    return ConnectWith(host, remotePort, block, nullptr, false);
}

SystemAddress TCPInterface::ConnectTLS(const char *host, unsigned short remotePort, bool block,
                                       const char *serverName) {
    // Without a serverName the certificate is checked against the host as it was given to connect
    // to.
    return ConnectWith(host, remotePort, block, serverName != nullptr ? serverName : host, true);
}

// Reserves a slot, then connects in it. A blocking call returns the result of ConnectNow. A
// background call returns UNASSIGNED_SYSTEM_ADDRESS at once, which is not a failure: the outcome
// comes from HasCompletedConnectionAttempt or HasFailedConnectionAttempt.
SystemAddress TCPInterface::ConnectWith(const char *host, unsigned short remotePort, bool block,
                                        const char *serverName, bool tls) {
    if (state == nullptr || !state->ioThreadRunning.load()) return UNASSIGNED_SYSTEM_ADDRESS;
    // Nothing to connect to: no attempt, so no event either.
    if (host == nullptr || host[0] == 0 || remotePort == 0) return UNASSIGNED_SYSTEM_ADDRESS;
    ReapConnects(*state);

    // The array's length means that no slot was found. With 4 slots the loop ends with 0 to 3 for
    // a free one, or 4 when they are all taken.
    unsigned int slot = state->remoteClientsLength;
    for (unsigned int i = 0; i < state->remoteClientsLength && slot == state->remoteClientsLength; ++i) {
        RemoteClient &client = state->remoteClients[i];
        SimpleMutexLock lock(client.isActiveMutex);
        if (client.isActive) continue;
        // Marked as taken under the lock, so two threads connecting at once can't choose the same
        // slot. It has no socket or address yet, so no peer's address matches it.
        client.isActive = true;
        client.socket = Platform::INVALID_SOCKET_HANDLE;
        client.systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
        slot = i;
    }
    if (slot == state->remoteClientsLength) {
        // The attempt fails at once, but it is still reported, so that a
        // client waiting for the result hears of it.
        state->SetLastFailure("no free connection slot");
        // No slot was reserved, so the address carries UNASSIGNED_PLAYER_INDEX in place of a slot
        // number.
        state->PushFailed(AttemptAddress(host, remotePort, UNASSIGNED_PLAYER_INDEX));
        return UNASSIGNED_SYSTEM_ADDRESS;
    }

    const OutgoingConnect request{host, remotePort, slot, tls, serverName};
    if (block) return ConnectNow(*state, request);
    ConnectInBackground(*state, request);
    return UNASSIGNED_SYSTEM_ADDRESS;
}

// Turns a plain connection into a TLS one and blocks until that is settled. The session is made
// first, outside the slot's lock, then placed in client.upgrade for the I/O thread, which does the
// handshake while this thread polls the slot. Since it waits for the I/O thread, it must not be
// called from there.
bool TCPInterface::StartTLS(const SystemAddress &systemAddress, const char *serverName) {
    if (state == nullptr || !state->ioThreadRunning.load() || systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return false;
    if (serverName == nullptr || serverName[0] == 0) {
        state->SetLastFailure("no name to check the server against");
        return false;
    }
    char error[256] = "TLS is not available, or its trusted certificates could not be loaded";
    TLSClientConfig *config;
    unsigned int timeoutMs;
    {
        SimpleMutexLock lock(state->settingsMutex);
        // The system's trust store unless settings were given, as for ConnectTLS.
        if (state->tlsConfig == nullptr)
            state->tlsConfig = TLSCreateClientConfig(nullptr, nullptr, error, sizeof(error));
        config = state->tlsConfig;
        // Taken under the lock, so a SetTLSTrust on another thread can't release the settings
        // while the session is being made from them.
        TLSRetainClientConfig(config);
        timeoutMs = state->tlsHandshakeTimeoutMs;
    }
    TLSSession *session = config != nullptr ? TLSSession::Create(config, serverName, error, sizeof(error)) : nullptr;
    TLSReleaseClientConfig(config);
    if (session == nullptr) {
        state->SetLastFailure(error);
        return false;
    }

    const char *refusal = "no plain connection with that address";
    // Stays null when no connection matches or the one found is refused. The session then still
    // belongs to this function and is destroyed here; once it is in client.upgrade, the slot owns
    // it.
    RemoteClient *upgraded = nullptr;
    uint32_t generation = 0;
    WithConnection(*state, systemAddress, [&](RemoteClient &client) {
        // A connection that is already secure, or in the middle of an upgrade, keeps the first
        // refusal text.
        if (client.tls != nullptr || client.upgrade != nullptr) return;
        // Queued bytes were meant for one side of the upgrade or the other.
        if (client.QueuedBytes() > 0) {
            refusal = "bytes are still queued for the connection";
            return;
        }
        client.upgrade = session;
        // In milliseconds on the monotonic clock, with 0 for no deadline. At 5,000,000
        // microseconds and a timeout of 10,000 the deadline is 5,000 + 10,000 = 15,000.
        client.upgradeDeadline = timeoutMs == 0 ? 0 : Platform::MonotonicMicroseconds() / 1000 + timeoutMs;
        upgraded = &client;
        generation = client.generation;
    });
    if (upgraded == nullptr) {
        TLSSession::Destroy(session);
        state->SetLastFailure(refusal);
        return false;
    }
    state->waker.Wake();
    // The I/O thread ends the handshake within its deadline, or the stop.
    for (;;) {
        {
            // Read under the lock so that the three fields belong together. The generation is
            // checked first, as a slot that was closed and reused says nothing about this upgrade.
            // With the same generation, an empty upgrade means the handshake is over, and tls
            // tells whether it passed; a set upgrade means to keep waiting.
            SimpleMutexLock lock(upgraded->isActiveMutex);
            if (upgraded->generation != generation) return false; // failed, and closed
            if (upgraded->upgrade == nullptr) return upgraded->tls != nullptr;
        }
        if (!state->started.load()) return false;
        Platform::SleepMilliseconds(1);
    }
}

// Closes the connection from the application's side. No lost-connection event is queued here,
// since the caller knows already; the plugins are told directly, even when no connection had that
// address.
void TCPInterface::CloseConnection(SystemAddress systemAddress) {
    if (state == nullptr || !state->started.load() || systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return;
    // The I/O thread drops the closed socket from its wait at once.
    TCPInterfaceState &s = *state;
    WithConnection(s, systemAddress, [&s](RemoteClient &client) { client.Deactivate(s, false); });
    // Closed before the plugins hear of it, so none of them sends on it any more.
    for (unsigned int i = 0; i < plugins.Size(); ++i)
        plugins[i]->OnClosedConnection(systemAddress, UNASSIGNED_KELVOR_GUID, LOST_CLOSED_LOCALLY);
}

// Hands out one event per call, so callers repeat it until it returns UNASSIGNED_SYSTEM_ADDRESS.
// Plugins learn of the connection here, on the polling thread, and the false tells them that it is
// an outgoing one.
SystemAddress TCPInterface::HasCompletedConnectionAttempt() {
    if (state == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    const SystemAddress address =
        PopAddress(state->completedConnectionAttemptsMutex, state->completedConnectionAttempts);
    if (address != UNASSIGNED_SYSTEM_ADDRESS)
        for (unsigned int i = 0; i < plugins.Size(); ++i)
            plugins[i]->OnNewConnection(address, UNASSIGNED_KELVOR_GUID, false);
    return address;
}

SystemAddress TCPInterface::HasFailedConnectionAttempt() {
    if (state == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    const SystemAddress address = PopAddress(state->failedConnectionAttemptsMutex, state->failedConnectionAttempts);
    if (address != UNASSIGNED_SYSTEM_ADDRESS) {
        // A record that names the address and carries no data.
        Packet packet = Packet();
        packet.systemAddress = address;
        packet.guid = UNASSIGNED_KELVOR_GUID;
        // The packet lives on the stack, so a plugin may use the pointer during the call but must
        // not keep or deallocate it.
        for (unsigned int i = 0; i < plugins.Size(); ++i)
            plugins[i]->OnFailedConnectionAttempt(&packet, ATTEMPT_FAILED_NO_REPLY);
    }
    return address;
}

// As for completed attempts, but the true tells plugins that the peer opened the connection.
SystemAddress TCPInterface::HasNewIncomingConnection() {
    if (state == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    const SystemAddress address = PopAddress(state->newIncomingConnections);
    if (address != UNASSIGNED_SYSTEM_ADDRESS)
        for (unsigned int i = 0; i < plugins.Size(); ++i)
            plugins[i]->OnNewConnection(address, UNASSIGNED_KELVOR_GUID, true);
    return address;
}

// Reports losses queued by PushLost, among them a connection whose outgoing queue could not grow.
// The slot may already hold another peer by now, so the address only identifies what was lost.
SystemAddress TCPInterface::HasLostConnection() {
    if (state == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    const SystemAddress address = PopAddress(state->lostConnections);
    if (address != UNASSIGNED_SYSTEM_ADDRESS)
        for (unsigned int i = 0; i < plugins.Size(); ++i)
            plugins[i]->OnClosedConnection(address, UNASSIGNED_KELVOR_GUID, LOST_REMOTE_NOTICE);
    return address;
}

void TCPInterface::GetLastConnectionFailure(char *text, size_t textSize) const {
    if (text == nullptr || textSize == 0) return;
    // Gives the caller a valid empty text even when there is no state to read from.
    text[0] = 0;
    if (state == nullptr) return;
    SimpleMutexLock lock(state->lastFailureMutex);
    std::snprintf(text, textSize, "%s", state->lastFailure);
}

// ---------------------------------------------------------------- settings

bool TCPInterface::IsTLSAvailable() { return TLSAvailable(); }

bool TCPInterface::SetTLSTrust(const char *trustFile, const char *trustDirectory) {
    if (state == nullptr) return false;
    char error[256];
    // Loaded before the lock is taken and before the old settings are touched, so a failure leaves
    // the previous trust in force and other threads don't wait for the files.
    TLSClientConfig *config = TLSCreateClientConfig(trustFile, trustDirectory, error, sizeof(error));
    if (config == nullptr) {
        state->SetLastFailure(error);
        return false;
    }
    TLSClientConfig *previous;
    {
        SimpleMutexLock lock(state->settingsMutex);
        previous = state->tlsConfig;
        state->tlsConfig = config;
    }
    // Drops the reference that the state held. A StartTLS that retained these settings can still
    // finish with them.
    TLSReleaseClientConfig(previous);
    return true;
}

// StartTLS reads this when it begins, so a change does not move the deadline of an upgrade under
// way. For it, 0 means no deadline.
void TCPInterface::SetTLSHandshakeTimeout(unsigned int milliseconds) {
    if (state == nullptr) return;
    SimpleMutexLock lock(state->settingsMutex);
    state->tlsHandshakeTimeoutMs = milliseconds;
}

void TCPInterface::SetConnectTimeout(unsigned int milliseconds) {
    if (state == nullptr) return;
    SimpleMutexLock lock(state->settingsMutex);
    state->connectTimeoutMs = milliseconds;
}

void TCPInterface::SetMaximumUnreadBytes(unsigned int bytes) {
    if (state == nullptr) return;
    state->maximumUnreadBytes.store(bytes);
    // If reading had paused at the old limit, a higher one lets it go on, and the I/O thread has
    // to wake to notice.
    state->waker.Wake();
}

// ---------------------------------------------------------------- data

bool TCPInterface::Send(const char *data, unsigned int length, const SystemAddress &systemAddress, bool broadcast) {
    // A single block is a list of one. The class name in the call means that an override of
    // SendList is not used.
    return TCPInterface::SendList(&data, &length, 1, systemAddress, broadcast);
}

// Copies the blocks into the outgoing queues and leaves the sending to the I/O thread. True means
// that the arguments were accepted, not that bytes have left or that a connection matched. With
// broadcast, systemAddress is the one peer to leave out, and the unassigned address leaves out
// nobody.
bool TCPInterface::SendList(const char **data, const unsigned int *lengths, int numParameters,
                            const SystemAddress &systemAddress, bool broadcast) {
    if (state == nullptr || !state->started.load() || data == nullptr || lengths == nullptr || numParameters <= 0)
        return false;
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS && !broadcast) return false;
    // Summed in 64 bits so that large lengths don't wrap: two blocks of 2,147,483,648 bytes would
    // add up to 0 in 32 bits and be taken for an empty message.
    uint64_t total = 0;
    for (int i = 0; i < numParameters; ++i) {
        if (lengths[i] > 0 && data[i] == nullptr) return false;
        total += lengths[i];
    }
    if (total == 0) return false;

    bool wakeNeeded = false;
    // Queues on one connection; a queue that could not grow leaves a message
    // cut short in the stream, so that connection is lost instead.
    auto queueOn = [&](RemoteClient &client) {
        bool wasEmpty = false;
        if (!AppendBlocks(client, data, lengths, numParameters, &wasEmpty)) {
            // Must come before Deactivate, which resets the slot's address.
            state->PushLost(client.systemAddress);
            client.Deactivate(*state, false);
        }
        // Stays true once one queue was empty, so a broadcast wakes the I/O thread once at the end
        // and not per connection.
        wakeNeeded = wakeNeeded || wasEmpty;
    };

    if (broadcast) {
        for (unsigned int i = 0; i < state->remoteClientsLength; ++i) {
            RemoteClient &client = state->remoteClients[i];
            SimpleMutexLock lock(client.isActiveMutex);
            if (client.IsConnected() && client.systemAddress != systemAddress) queueOn(client);
        }
    } else if (!OnHintedSlot(*state, systemAddress, queueOn)) {
        // No slot of that index has the address: every connection with it.
        for (unsigned int i = 0; i < state->remoteClientsLength; ++i) {
            RemoteClient &client = state->remoteClients[i];
            SimpleMutexLock lock(client.isActiveMutex);
            if (client.IsConnected() && client.systemAddress == systemAddress) queueOn(client);
        }
    }
    // A queue that was empty is not in the I/O thread's wait for writing yet.
    if (wakeNeeded) state->waker.Wake();
    return true;
}

// Takes packets pushed back at the head first, then those from the network, then those pushed back
// at the tail. Only network packets count towards unreadBytes, so only they lower it.
Packet *TCPInterface::ReceiveInt() {
    if (state == nullptr || !state->started.load()) return nullptr;
    if (!state->headPush.IsEmpty()) return state->headPush.Pop();
    Packet *packet = state->incomingMessages.PopInaccurate();
    if (packet != nullptr) {
        // Wakes the I/O thread just when this packet takes the count from the limit or above to
        // below it. With a limit of 1000 and packets of 300 bytes, going from 1400 to 1100 wakes
        // nobody, 1100 to 800 does, and 800 to 500 does not again.
        const uint64_t maximum = state->maximumUnreadBytes.load();
        const uint64_t before = state->unreadBytes.fetch_sub(packet->length);
        // The I/O thread stopped reading at the limit: it may go on now.
        if (before >= maximum && before - packet->length < maximum) state->waker.Wake();
        return packet;
    }
    if (!state->tailPush.IsEmpty()) return state->tailPush.Pop();
    return nullptr;
}

// Gives plugins their regular Update, then offers one packet to them in the order of the list.
// Null does not prove that the queues are empty, since a plugin may have taken the packet. After
// VERDICT_CONSUME the packet is freed here; after VERDICT_KEEP it belongs to the plugin, which
// must free it later.
Packet *TCPInterface::Receive() {
    for (unsigned int i = 0; i < plugins.Size(); ++i) plugins[i]->Update();
    Packet *packet = ReceiveInt();
    if (packet == nullptr) return nullptr;
    for (unsigned int i = 0; i < plugins.Size(); ++i) {
        const ReceiveVerdict verdict = plugins[i]->OnReceive(packet);
        if (verdict == VERDICT_CONSUME) {
            DeallocatePacket(packet);
            return nullptr;
        }
        if (verdict == VERDICT_KEEP) return nullptr;
    }
    return packet;
}

// Looks at the queues before plugins have seen the packets, so Receive can still return null after
// a true.
bool TCPInterface::ReceiveHasPackets() {
    if (state == nullptr) return false;
    return !state->headPush.IsEmpty() || !state->incomingMessages.IsEmpty() || !state->tailPush.IsEmpty();
}

// separateData tells where the packet record came from: set for the pool of incomingMessages,
// clear for AllocatePacket. A wrong value would return the record to the wrong allocator. The data
// is a block of its own in both cases.
void TCPInterface::DeallocatePacket(Packet *packet) {
    if (packet == nullptr) return;
    kelFree_Ex(packet->data, _FILE_AND_LINE_);
    if (packet->separateData && state != nullptr)
        state->incomingMessages.Deallocate(packet, _FILE_AND_LINE_);
    else
        KelDelete(packet, _FILE_AND_LINE_);
}

Packet *TCPInterface::AllocatePacket(unsigned int dataSize) {
    Packet *packet = KelNew<Packet>(_FILE_AND_LINE_);
    if (packet == nullptr) return nullptr;
    // At least one byte is allocated, so data is not null even for an empty packet, whose length
    // still says 0.
    packet->data = static_cast<unsigned char *>(kelMalloc_Ex(dataSize > 0 ? dataSize : 1, _FILE_AND_LINE_));
    if (packet->data == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        KelDelete(packet, _FILE_AND_LINE_);
        return nullptr;
    }
    packet->length = dataSize;
    // Converted before the multiplication, so it is done in BitSize_t; 100 bytes give 800 bits.
    packet->bitSize = static_cast<BitSize_t>(dataSize) * 8;
    packet->separateData = false;
    packet->generatedLocally = false;
    packet->guid = UNASSIGNED_KELVOR_GUID;
    packet->systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    return packet;
}

// The queue takes over the packet until ReceiveInt hands it out or Stop frees it. unreadBytes is
// left alone, because a packet that came from the network was already subtracted when it was
// received.
void TCPInterface::PushBackPacket(Packet *packet, bool pushAtHead) {
    if (packet == nullptr || state == nullptr) return;
    if (pushAtHead)
        state->headPush.Push(packet, _FILE_AND_LINE_);
    else
        state->tailPush.Push(packet, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- queries

void TCPInterface::GetConnectionList(SystemAddress *remoteSystems, unsigned short *numberOfSystems) const {
    if (numberOfSystems == nullptr) return;
    // numberOfSystems is the array's room on entry and the number of connections on return, which
    // may be larger. With room for 2 and 5 connections, 2 addresses are written and 5 is returned,
    // so the caller must not read beyond its own room.
    const unsigned short room = remoteSystems != nullptr ? *numberOfSystems : 0;
    unsigned short count = 0;
    for (unsigned int i = 0; state != nullptr && i < state->remoteClientsLength; ++i) {
        RemoteClient &client = state->remoteClients[i];
        SimpleMutexLock lock(client.isActiveMutex);
        if (!client.IsConnected()) continue;
        if (count < room) remoteSystems[count] = client.systemAddress;
        ++count;
    }
    *numberOfSystems = count;
}

unsigned short TCPInterface::GetConnectionCount() const {
    unsigned short count = 0;
    GetConnectionList(nullptr, &count);
    return count;
}

// With a valid slot number in the address this is the count of that one connection. Otherwise the
// counts of the connections with that address are added up, matching where SendList would put the
// bytes.
unsigned int TCPInterface::GetOutgoingDataBufferSize(SystemAddress systemAddress) const {
    if (state == nullptr) return 0;
    unsigned int total = 0;
    auto count = [&total](RemoteClient &client) { total = client.QueuedBytes(); };
    if (OnHintedSlot(*state, systemAddress, count)) return total;
    for (unsigned int i = 0; i < state->remoteClientsLength; ++i) {
        RemoteClient &client = state->remoteClients[i];
        SimpleMutexLock lock(client.isActiveMutex);
        if (!client.IsConnected() || client.systemAddress != systemAddress) continue;
        total += client.QueuedBytes();
    }
    return total;
}

bool TCPInterface::IsTLSConnection(SystemAddress systemAddress) const {
    if (state == nullptr) return false;
    // Stays false when no connection matches, and also during an upgrade, because the session sits
    // in client.upgrade until the handshake has passed.
    bool secure = false;
    WithConnection(*state, systemAddress, [&secure](RemoteClient &client) { secure = client.tls != nullptr; });
    return secure;
}

// ---------------------------------------------------------------- plugins

void TCPInterface::AttachPlugin(PluginInterface2 *plugin) {
    // The index -1, as an unsigned value, means not found. A plugin that is already attached is
    // ignored, or it would be called twice for each event.
    if (plugin == nullptr || plugins.GetIndexOf(plugin) != static_cast<unsigned int>(-1)) return;
    if (!plugins.Push(plugin, _FILE_AND_LINE_)) return;
    // Set before OnAttach, so the plugin can already use the interface there.
    plugin->SetTCPInterface(this);
    plugin->OnAttach();
}

void TCPInterface::DetachPlugin(PluginInterface2 *plugin) {
    if (plugin == nullptr) return;
    const unsigned int index = plugins.GetIndexOf(plugin);
    if (index == static_cast<unsigned int>(-1)) return;
    // Called while the plugin still has its interface, the reverse of the order in AttachPlugin,
    // so it can finish its work with the connections.
    plugin->OnDetach();
    plugins.RemoveAtIndexFast(index);
    plugin->SetTCPInterface(nullptr);
}

} // namespace Kelvor
