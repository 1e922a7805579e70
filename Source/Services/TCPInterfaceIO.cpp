// The I/O thread of a TCPInterface: one wait over the waker, the listener
// and every connection, then accepts, reads and writes for whatever is
// ready. It is the only thread that reads or writes an established
// connection's socket.
#include "KelMemoryOverride.h"
#include "TCPInterfaceState.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

// Longest wait before the loop looks at its slots again by itself.
const unsigned int WAIT_MILLISECONDS = 30;
// Ciphertext read from a TLS connection at a time: its plaintext always fits
// the scratch buffer.
const unsigned int TLS_READ_BYTES = 262144;
// A TLS connection stops taking plaintext while this much ciphertext waits
// for its socket.
const unsigned int TLS_PENDING_LIMIT = 262144;
// Plaintext handed to TLS in one write.
const unsigned int TLS_WRITE_BYTES = 65536;
// A queue that emptied keeps its storage unless it grew past this.
const unsigned int KEPT_QUEUE_BYTES = 4u * 1024u * 1024u;
// Connections accepted in one round.
const int ACCEPTS_PER_ROUND = 64;

class IOThread {
  public:
    explicit IOThread(TCPInterfaceState &s) : state(s) {}
    ~IOThread() {
        kelFree_Ex(scratch, _FILE_AND_LINE_);
        kelFree_Ex(tlsBuffer, _FILE_AND_LINE_);
        kelFree_Ex(entries, _FILE_AND_LINE_);
        kelFree_Ex(noted, _FILE_AND_LINE_);
    }
    IOThread(const IOThread &) = delete;
    IOThread &operator=(const IOThread &) = delete;

    bool Prepare();
    void Run();

  private:
    // What the wait knew of a connection: used without a lock, applied only
    // while the slot still has that generation.
    struct Noted {
        unsigned int slot;
        uint32_t generation;
        Platform::SocketHandle socket;
        TLSSession *tls;
        bool drainTLS;
        TLSSession *upgrade; // an upgrade to TLS in its handshake
    };

    int BuildWait(bool *drainWithoutWaiting);
    int Accept();
    void Service(const Noted &connection, bool readable, bool writable);
    bool ReadPlain(const Noted &connection);
    bool ReadTLS(const Noted &connection, bool socketReadable);
    bool Write(const Noted &connection);
    bool TakeQueued(const Noted &connection);
    bool WritePlain(const Noted &connection);
    bool WriteTLS(const Noted &connection);
    bool FlushCiphertext(Platform::SocketHandle socket, TLSSession *tls);
    void StepUpgrade(const Noted &connection, bool readable);
    bool QueuePacket(const Noted &connection, const char *data, unsigned int length);
    void Lose(const Noted &connection);

    TCPInterfaceState &state;
    char *scratch = nullptr;
    char *tlsBuffer = nullptr;
    Platform::ReadinessEntry *entries = nullptr;
    Noted *noted = nullptr;
    int entryCount = 0;
    // The listener was ready but gave no connection (out of descriptors,
    // say): it sits out one wait, so the thread does not spin on it.
    bool listenerResting = false;
};

template <class T>
T *AllocateArray(size_t count) {
    return static_cast<T *>(kelMalloc_Ex(sizeof(T) * count, _FILE_AND_LINE_));
}

bool IOThread::Prepare() {
    const size_t most = state.remoteClientsLength + 2;
    scratch = AllocateArray<char>(TCP_TRANSFER_BYTES);
    entries = AllocateArray<Platform::ReadinessEntry>(most);
    noted = AllocateArray<Noted>(most);
    return scratch != nullptr && entries != nullptr && noted != nullptr;
}

void IOThread::Run() {
    while (state.started.load()) {
        bool drainWithoutWaiting = false;
        const int first = BuildWait(&drainWithoutWaiting);
        const int ready =
            Platform::SocketWaitReadiness(entries, entryCount, drainWithoutWaiting ? 0 : WAIT_MILLISECONDS);
        if (ready < 0) {
            // A socket closed by another thread while in the wait can make it
            // fail on some platforms; the next round leaves it out.
            Platform::SleepMilliseconds(1);
            continue;
        }
        if (entries[0].readable) state.waker.Drain();
        listenerResting = first == 2 && entries[1].readable && Accept() == 0;
        for (int i = first; i < entryCount; ++i) Service(noted[i], entries[i].readable, entries[i].writable);
    }
}

// Entry 0 is the waker, entry 1 the listener when there is one; the slots
// follow. Returns the index of the first slot entry.
int IOThread::BuildWait(bool *drainWithoutWaiting) {
    // Connections that other threads closed end here, where no send or
    // receive can be using their sockets.
    state.CloseHandedOver();
    entryCount = 0;
    entries[entryCount++] = Platform::ReadinessEntry{state.waker.Socket(), true, false, false, false};
    if (state.listenSocket != Platform::INVALID_SOCKET_HANDLE && !listenerResting)
        entries[entryCount++] = Platform::ReadinessEntry{state.listenSocket, true, false, false, false};
    const int first = entryCount;
    // Past the limit of unread bytes nothing is read, so TCP slows the senders.
    const bool reading = state.unreadBytes.load() < state.maximumUnreadBytes.load();
    for (unsigned int i = 0; i < state.remoteClientsLength; ++i) {
        RemoteClient &client = state.remoteClients[i];
        SimpleMutexLock lock(client.isActiveMutex);
        if (!client.IsConnected()) {
            // What a closed connection left unsent is of no use to the next one.
            if (client.sending->GetAllocatedLength() > 0) {
                client.sending->Clear(_FILE_AND_LINE_);
                client.sendingBytes.store(0);
            }
            continue;
        }
        if (client.upgrade != nullptr) {
            // The handshake is read whatever the limit of unread bytes: it
            // makes none.
            const bool flush = client.upgrade->PendingCiphertext().GetBytesWritten() > 0;
            entries[entryCount] = Platform::ReadinessEntry{client.socket, true, flush, false, false};
            noted[entryCount] = Noted{i, client.generation, client.socket, nullptr, false, client.upgrade};
            ++entryCount;
            continue;
        }
        bool wantWrite = client.tls != nullptr && client.tls->PendingCiphertext().GetBytesWritten() > 0;
        if (client.sendingGeneration.load() == client.generation && client.sending->GetBytesWritten() > 0)
            wantWrite = true;
        if (!wantWrite) {
            SimpleMutexLock dataLock(client.outgoingDataMutex);
            wantWrite = client.outgoing->GetBytesWritten() > 0;
        }
        const bool drain = reading && client.tlsReadPending;
        if (drain) *drainWithoutWaiting = true;
        entries[entryCount] = Platform::ReadinessEntry{client.socket, reading, wantWrite, false, false};
        noted[entryCount] = Noted{i, client.generation, client.socket, client.tls, drain, nullptr};
        ++entryCount;
    }
    return first;
}

// Returns how many connections were accepted.
int IOThread::Accept() {
    int accepted = 0;
    for (; accepted < ACCEPTS_PER_ROUND; ++accepted) {
        Platform::IPv4Endpoint remote;
        const Platform::SocketHandle socket = Platform::SocketAccept(state.listenSocket, &remote);
        if (socket == Platform::INVALID_SOCKET_HANDLE) break;
        Platform::SocketSetNonBlocking(socket, true);
        bool stored = false;
        for (unsigned int slot = 0; slot < state.remoteClientsLength && !stored; ++slot) {
            RemoteClient &client = state.remoteClients[slot];
            SimpleMutexLock lock(client.isActiveMutex);
            if (client.isActive) continue;
            const SystemAddress address = AddressOf(remote, slot);
            client.Activate(socket, address, nullptr);
            // Queued before this thread ever reads the socket, so the event
            // always comes before the connection's data.
            SystemAddress *event = state.newIncomingConnections.Allocate(_FILE_AND_LINE_);
            if (event != nullptr) {
                *event = address;
                if (!state.newIncomingConnections.Push(event, _FILE_AND_LINE_))
                    state.newIncomingConnections.Deallocate(event, _FILE_AND_LINE_);
            }
            stored = true;
        }
        // Every slot is taken: the caller learns it at once from the close.
        if (!stored) Platform::SocketClose(socket);
    }
    return accepted;
}

void IOThread::Service(const Noted &connection, bool readable, bool writable) {
    // Every round, ready or not: the first one starts the handshake, and
    // each looks at its deadline.
    if (connection.upgrade != nullptr) {
        StepUpgrade(connection, readable);
        return;
    }
    bool lost = false;
    if (readable || connection.drainTLS)
        lost = connection.tls != nullptr ? !ReadTLS(connection, readable) : !ReadPlain(connection);
    if (!lost && writable) lost = !Write(connection);
    if (lost) Lose(connection);
}

// The connection is lost: the end of the stream, a hard error, or a TLS
// session that ended or failed. Nothing else (a read that would block,
// urgent data) is a loss.
void IOThread::Lose(const Noted &connection) {
    RemoteClient &client = state.remoteClients[connection.slot];
    SimpleMutexLock lock(client.isActiveMutex);
    if (client.generation != connection.generation) return; // closed meanwhile, by the application
    state.PushLost(client.systemAddress);
    client.Deactivate(state, true);
}

bool IOThread::ReadPlain(const Noted &connection) {
    const int received = Platform::SocketReceive(connection.socket, scratch, static_cast<int>(TCP_TRANSFER_BYTES));
    if (received > 0) return QueuePacket(connection, scratch, static_cast<unsigned int>(received));
    return received == Platform::SOCKET_RESULT_WOULD_BLOCK;
}

bool IOThread::ReadTLS(const Noted &connection, bool socketReadable) {
    TLSSession *tls = connection.tls;
    bool ended = false;
    if (socketReadable) {
        if (tlsBuffer == nullptr) tlsBuffer = AllocateArray<char>(TLS_READ_BYTES);
        if (tlsBuffer == nullptr) return false;
        const int received = Platform::SocketReceive(connection.socket, tlsBuffer, static_cast<int>(TLS_READ_BYTES));
        if (received > 0) {
            if (!tls->PutCiphertext(tlsBuffer, static_cast<unsigned int>(received))) return false;
        } else if (received != Platform::SOCKET_RESULT_WOULD_BLOCK) {
            ended = true; // what TLS still holds is delivered first
        }
    }
    // Every record that is whole comes out now: no readiness would tell of
    // plaintext already inside the session.
    unsigned int collected = 0;
    int got = 0;
    while (collected < TCP_TRANSFER_BYTES &&
           (got = tls->ReadPlaintext(scratch + collected, TCP_TRANSFER_BYTES - collected)) > 0)
        collected += static_cast<unsigned int>(got);
    {
        RemoteClient &client = state.remoteClients[connection.slot];
        SimpleMutexLock lock(client.isActiveMutex);
        if (client.generation == connection.generation) client.tlsReadPending = collected == TCP_TRANSFER_BYTES;
    }
    if (collected > 0 && !QueuePacket(connection, scratch, collected)) return false;
    return !ended && got >= 0;
}

// One step of an upgrade to TLS: what arrived goes into the handshake, what
// it answers goes out. Passed, the session becomes the connection's; failed
// or out of time, the connection is lost, with the reason kept.
void IOThread::StepUpgrade(const Noted &connection, bool readable) {
    TLSSession *session = connection.upgrade;
    char reason[256] = {0};
    if (readable) {
        if (tlsBuffer == nullptr) tlsBuffer = AllocateArray<char>(TLS_READ_BYTES);
        const int received = tlsBuffer == nullptr ? Platform::SOCKET_RESULT_ERROR
                                                  : Platform::SocketReceive(connection.socket, tlsBuffer,
                                                                            static_cast<int>(TLS_READ_BYTES));
        if (received > 0) {
            if (!session->PutCiphertext(tlsBuffer, static_cast<unsigned int>(received)))
                std::snprintf(reason, sizeof(reason), "out of memory");
        } else if (received != Platform::SOCKET_RESULT_WOULD_BLOCK) {
            std::snprintf(reason, sizeof(reason), "the server closed the connection during the TLS handshake");
        }
    }
    RemoteClient &client = state.remoteClients[connection.slot];
    if (reason[0] == 0) {
        const TLSSession::Progress progress = session->Handshake();
        // The alert of a failed check goes out too; the application sent nothing.
        if (!FlushCiphertext(connection.socket, session)) {
            std::snprintf(reason, sizeof(reason), "the connection failed during the TLS handshake");
        } else if (progress == TLSSession::TLS_PROGRESS_FAILED) {
            session->FailureText(reason, sizeof(reason));
        } else if (progress == TLSSession::TLS_PROGRESS_DONE) {
            SimpleMutexLock lock(client.isActiveMutex);
            if (client.generation != connection.generation) return;
            client.upgrade = nullptr;
            client.tls = session;
            client.tlsReadPending = true;
            return;
        } else {
            SimpleMutexLock lock(client.isActiveMutex);
            const uint64_t now = Platform::MonotonicMicroseconds() / 1000;
            if (client.upgradeDeadline == 0 || now < client.upgradeDeadline) return;
            std::snprintf(reason, sizeof(reason), "timed out in the TLS handshake");
        }
    }
    SimpleMutexLock lock(client.isActiveMutex);
    if (client.generation != connection.generation) return;
    char address[64], text[sizeof(reason) + sizeof(address) + 2];
    client.systemAddress.ToString(true, address, ':');
    std::snprintf(text, sizeof(text), "%s: %s", address, reason);
    state.SetLastFailure(text);
    state.PushLost(client.systemAddress);
    client.Deactivate(state, true);
}

bool IOThread::Write(const Noted &connection) {
    if (!TakeQueued(connection)) return true; // closed meanwhile
    return connection.tls != nullptr ? WriteTLS(connection) : WritePlain(connection);
}

// Makes sending hold the connection's bytes: what is left of it, else what
// the application queued since. False when the slot has changed hands.
bool IOThread::TakeQueued(const Noted &connection) {
    RemoteClient &client = state.remoteClients[connection.slot];
    SimpleMutexLock lock(client.isActiveMutex);
    if (client.generation != connection.generation) return false;
    // Upgrading to TLS since the wait: nothing may leave in plain now.
    if (client.upgrade != nullptr) return false;
    if (client.sendingGeneration.load() != connection.generation) {
        // Left over from the slot's previous connection.
        client.sending->Clear(_FILE_AND_LINE_);
        client.sendingBytes.store(0);
        client.sendingGeneration.store(connection.generation);
    }
    if (client.sending->GetBytesWritten() > 0) return true;
    SimpleMutexLock dataLock(client.outgoingDataMutex);
    DataStructures::ByteQueue *emptied = client.sending;
    if (emptied->GetAllocatedLength() > KEPT_QUEUE_BYTES) emptied->Clear(_FILE_AND_LINE_);
    client.sending = client.outgoing;
    client.outgoing = emptied;
    client.sendingBytes.store(client.sending->GetBytesWritten());
    return true;
}

bool IOThread::WritePlain(const Noted &connection) {
    RemoteClient &client = state.remoteClients[connection.slot];
    DataStructures::ByteQueue &queue = *client.sending;
    const unsigned int queued = queue.GetBytesWritten();
    if (queued == 0) return true;
    unsigned int contiguous = 0;
    const char *bytes = queue.PeekContiguousBytes(&contiguous);
    unsigned int length;
    if (contiguous < TCP_TRANSFER_BYTES && contiguous < queued) {
        // The queue wraps: a whole transfer's worth, copied into one piece.
        length = queued < TCP_TRANSFER_BYTES ? queued : TCP_TRANSFER_BYTES;
        queue.ReadBytes(scratch, length, true);
        bytes = scratch;
    } else {
        length = contiguous < TCP_TRANSFER_BYTES ? contiguous : TCP_TRANSFER_BYTES;
    }
    const int sent = Platform::SocketSend(connection.socket, bytes, static_cast<int>(length));
    if (sent == Platform::SOCKET_RESULT_WOULD_BLOCK) return true;
    if (sent < 0) return false;
    // Only what the socket took leaves the queue.
    queue.IncrementReadOffset(static_cast<unsigned int>(sent));
    client.sendingBytes.store(queue.GetBytesWritten());
    return true;
}

bool IOThread::WriteTLS(const Noted &connection) {
    if (!FlushCiphertext(connection.socket, connection.tls)) return false;
    RemoteClient &client = state.remoteClients[connection.slot];
    DataStructures::ByteQueue &queue = *client.sending;
    DataStructures::ByteQueue &pending = connection.tls->PendingCiphertext();
    while (pending.GetBytesWritten() < TLS_PENDING_LIMIT && queue.GetBytesWritten() > 0) {
        unsigned int contiguous = 0;
        const char *bytes = queue.PeekContiguousBytes(&contiguous);
        const int taken =
            connection.tls->WritePlaintext(bytes, contiguous < TLS_WRITE_BYTES ? contiguous : TLS_WRITE_BYTES);
        if (taken < 0) return false;
        queue.IncrementReadOffset(static_cast<unsigned int>(taken));
        client.sendingBytes.store(queue.GetBytesWritten());
        if (!FlushCiphertext(connection.socket, connection.tls)) return false;
        if (taken == 0) break;
    }
    return true;
}

// Sends queued ciphertext until the socket would block. False on a hard error.
bool IOThread::FlushCiphertext(Platform::SocketHandle socket, TLSSession *tls) {
    DataStructures::ByteQueue &pending = tls->PendingCiphertext();
    while (pending.GetBytesWritten() > 0) {
        unsigned int contiguous = 0;
        const char *bytes = pending.PeekContiguousBytes(&contiguous);
        const unsigned int length = contiguous < TCP_TRANSFER_BYTES ? contiguous : TCP_TRANSFER_BYTES;
        const int sent = Platform::SocketSend(socket, bytes, static_cast<int>(length));
        if (sent == Platform::SOCKET_RESULT_WOULD_BLOCK) return true;
        if (sent < 0) return false;
        pending.IncrementReadOffset(static_cast<unsigned int>(sent));
        if (static_cast<unsigned int>(sent) < length) return true;
    }
    if (pending.GetAllocatedLength() > KEPT_QUEUE_BYTES) pending.Clear(_FILE_AND_LINE_);
    return true;
}

// A packet of its own block, with a zero byte after the data, unless the
// connection was closed meanwhile (its data then goes too). False when memory
// could not be had: the stream would have a hole, so the connection is lost.
bool IOThread::QueuePacket(const Noted &connection, const char *data, unsigned int length) {
    RemoteClient &client = state.remoteClients[connection.slot];
    SystemAddress address;
    {
        SimpleMutexLock lock(client.isActiveMutex);
        if (client.generation != connection.generation) return true;
        address = client.systemAddress;
    }
    Packet *packet = state.incomingMessages.Allocate(_FILE_AND_LINE_);
    if (packet == nullptr) return false;
    packet->data = static_cast<unsigned char *>(kelMalloc_Ex(static_cast<size_t>(length) + 1, _FILE_AND_LINE_));
    if (packet->data == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        state.incomingMessages.Deallocate(packet, _FILE_AND_LINE_);
        return false;
    }
    std::memcpy(packet->data, data, length);
    packet->data[length] = 0;
    packet->length = length;
    packet->bitSize = static_cast<BitSize_t>(length) * 8;
    packet->systemAddress = address;
    packet->guid = UNASSIGNED_KELVOR_GUID;
    packet->separateData = true;
    packet->generatedLocally = false;
    state.unreadBytes.fetch_add(length);
    if (!state.incomingMessages.Push(packet, _FILE_AND_LINE_)) {
        state.unreadBytes.fetch_sub(length);
        kelFree_Ex(packet->data, _FILE_AND_LINE_);
        state.incomingMessages.Deallocate(packet, _FILE_AND_LINE_);
        return false;
    }
    return true;
}

void IOThreadEntry(void *argument) {
    TCPInterfaceState &state = *static_cast<TCPInterfaceState *>(argument);
    {
        IOThread thread(state);
        if (thread.Prepare()) {
            state.ioThreadRunning.store(true);
            thread.Run();
        } else {
            state.started.store(false);
        }
    }
    state.ioThreadRunning.store(false);
}

} // namespace

bool StartIOThread(TCPInterfaceState &state) {
    state.ioThreadRunning.store(false);
    if (KelThread::CreateJoinable(IOThreadEntry, &state, state.threadPriority, &state.ioThread) != 0) return false;
    // Start returns once the thread runs (or could not prepare itself).
    while (!state.ioThreadRunning.load() && state.started.load()) Platform::SleepMilliseconds(0);
    if (!state.ioThreadRunning.load()) {
        JoinIOThread(state);
        return false;
    }
    return true;
}

void JoinIOThread(TCPInterfaceState &state) {
    if (state.ioThread == nullptr) return;
    state.waker.Wake();
    KelThread::Join(state.ioThread);
    state.ioThread = nullptr;
}

} // namespace Kelvor
