// Outgoing connections of a TCPInterface: the lookup, the connect and, for
// TLS, the handshake, all bounded in time and ended at once by Stop. The
// socket becomes the slot's, and thereby the I/O thread's, only when all of
// it has succeeded; until then nothing the application queued can leave.
#include "KelMemoryOverride.h"
#include "TCPInterfaceState.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

// Longest single wait, so that a stop is seen even where shutting a socket
// down does not end a wait on it.
const unsigned int WAIT_SLICE_MILLISECONDS = 100;
// Applied in Open before the connect, because TCP settles its window scaling in the opening
// handshake and a larger buffer set later may not be used in full.
const unsigned int RECEIVE_BUFFER_BYTES = 262144;
// Host names are at most 253 characters.
const size_t MOST_HOST_CHARACTERS = 255;

// What a connect needs, copied, so it outlives the caller's texts.
struct ConnectWork {
    char host[MOST_HOST_CHARACTERS + 1];
    // Never empty for lack of a server name: MakeWork puts the host here when the request names
    // none, so the certificate is then checked against the host.
    char serverName[MOST_HOST_CHARACTERS + 1];
    unsigned short port;
    // Index in remoteClients that this attempt occupies until Publish fills the slot or Abandon
    // clears its isActive.
    unsigned int slot;
    bool tls;
    TLSClientConfig *tlsConfig; // a reference of this work's own
    // As with the handshake time-out, 0 means no limit, which Deadline turns into "never".
    unsigned int connectTimeoutMs;
    unsigned int handshakeTimeoutMs;
};

// A point in time that may be "never".
class Deadline {
  public:
    // Works in milliseconds of the monotonic clock, so a change of the wall clock does not move
    // it. Made at 5000 with a limit of 10000, it ends at 15000.
    explicit Deadline(unsigned int milliseconds)
        : end(milliseconds == 0 ? 0 : Platform::MonotonicMicroseconds() / 1000 + milliseconds),
          limited(milliseconds != 0) {}
    bool Passed() const { return limited && Platform::MonotonicMicroseconds() / 1000 >= end; }
    // The next wait: at most one slice, and never past the deadline.
    unsigned int NextWait() const {
        // Without a limit the wait is still cut into slices, so that WaitFor gets to look at the
        // started mark again.
        if (!limited) return WAIT_SLICE_MILLISECONDS;
        const uint64_t now = Platform::MonotonicMicroseconds() / 1000;
        // The comparison keeps the unsigned subtraction from wrapping: with end 15000 and now
        // 15020, left is 0 and not a huge number. With 40 ms left the wait is 40, with 9000 left
        // it is 100.
        const uint64_t left = end > now ? end - now : 0;
        return left < WAIT_SLICE_MILLISECONDS ? static_cast<unsigned int>(left) : WAIT_SLICE_MILLISECONDS;
    }

  private:
    uint64_t end;
    bool limited;
};

// One attempt, run once, on the caller's thread by ConnectNow or on a thread of its own by
// ConnectThread. Run goes through lookup, Open and, for TLS, Handshake, and ends in either Publish
// or Abandon, so the slot is always settled. It holds only references: the state and the work must
// outlive it.
class Connector {
  public:
    Connector(TCPInterfaceState &s, const ConnectWork &w) : state(s), work(w) {}
    // The connection's address, or unassigned; the slot is filled or freed
    // and the event queued.
    SystemAddress Run();

  private:
    bool Open(Platform::SocketHandle socket, const SystemAddress &address);
    bool WaitConnected(Platform::SocketHandle socket, const Deadline &deadline);
    bool Handshake(Platform::SocketHandle socket, TLSSession *session);
    bool SendAll(Platform::SocketHandle socket, DataStructures::ByteQueue &bytes, const Deadline &deadline);
    // Waits for the socket to be readable (or writable); false on a stop,
    // the deadline or an error.
    bool WaitFor(Platform::SocketHandle socket, bool writable, const Deadline &deadline, const char *what);
    void Register(Platform::SocketHandle socket);
    void Unregister(Platform::SocketHandle socket);
    bool Fail(const char *reason);
    SystemAddress Publish(Platform::SocketHandle socket, const SystemAddress &address, TLSSession *session);
    SystemAddress Abandon(const SystemAddress &address);

    TCPInterfaceState &state;
    const ConnectWork &work;
    char failure[256] = {0};
};

// Keeps the first reason and ignores later ones. The result is always false, so a step can record
// its reason and give up in one statement.
bool Connector::Fail(const char *reason) {
    if (failure[0] == 0) std::snprintf(failure, sizeof(failure), "%s", reason);
    return false;
}

void Connector::Register(Platform::SocketHandle socket) {
    SimpleMutexLock lock(state.blockingSocketListMutex);
    state.blockingSocketList.Push(socket, _FILE_AND_LINE_);
}

// Has to come before the socket is closed: the system may reuse a closed handle, and EndConnects
// would then shut down somebody else's socket.
void Connector::Unregister(Platform::SocketHandle socket) {
    SimpleMutexLock lock(state.blockingSocketListMutex);
    const unsigned int index = state.blockingSocketList.GetIndexOf(socket);
    if (index != DataStructures::MAX_UNSIGNED_LONG) state.blockingSocketList.RemoveAtIndexFast(index);
}

// Loops over short polls until the socket is ready in the wanted direction. The text in what
// becomes the failure reason when the deadline passes, which tells a slow connect from a slow
// handshake.
bool Connector::WaitFor(Platform::SocketHandle socket, bool writable, const Deadline &deadline, const char *what) {
    for (;;) {
        if (!state.started.load()) return Fail("the interface was stopped");
        if (deadline.Passed()) return Fail(what);
        bool canRead = false, canWrite = false;
        const int ready = Platform::SocketPoll(&socket, 1, &canRead, &canWrite, writable, deadline.NextWait());
        if (ready < 0) return Fail("waiting on the socket failed");
        // Looked at again after the poll, because the shutdown made by EndConnects can itself make
        // the socket ready, which must not pass for a connection or for data.
        if (!state.started.load()) return Fail("the interface was stopped");
        if (writable ? canWrite : canRead) return true;
    }
}

// A non-blocking connect makes the socket writable when it ends, whether it succeeded or failed,
// so the pending error has to be read to learn which.
bool Connector::WaitConnected(Platform::SocketHandle socket, const Deadline &deadline) {
    if (!WaitFor(socket, true, deadline, "timed out connecting")) return false;
    const int error = Platform::SocketPendingError(socket);
    if (error != 0) {
        char text[200];
        Platform::SocketErrorText(error, text, sizeof(text));
        return Fail(text);
    }
    // A socket that was shut down while connecting also reports no error.
    Platform::IPv4Endpoint remote;
    if (!Platform::SocketRemoteEndpoint(socket, &remote)) return Fail("the connection did not complete");
    return true;
}

// Empties the queue completely or fails. A pass may send only part, since the socket can take less
// than offered and the queue gives one contiguous piece at a time; only what the socket took is
// removed.
bool Connector::SendAll(Platform::SocketHandle socket, DataStructures::ByteQueue &bytes, const Deadline &deadline) {
    while (bytes.GetBytesWritten() > 0) {
        unsigned int length = 0;
        const char *data = bytes.PeekContiguousBytes(&length);
        const int sent = Platform::SocketSend(socket, data, static_cast<int>(length));
        if (sent > 0) {
            bytes.IncrementReadOffset(static_cast<unsigned int>(sent));
        } else if (sent == Platform::SOCKET_RESULT_WOULD_BLOCK) {
            if (!WaitFor(socket, true, deadline, "timed out in the TLS handshake")) return false;
        } else {
            // A result of 0 ends here too, so the loop cannot go round without making progress.
            return Fail("the connection failed during the TLS handshake");
        }
    }
    return true;
}

// Alternates between the session, which only handles bytes in memory, and the socket. Each pass
// sends before it waits: the client speaks first in TLS, so waiting first would leave both sides
// silent until the time-out. One deadline covers all passes, counted from here and not from the
// connect.
bool Connector::Handshake(Platform::SocketHandle socket, TLSSession *session) {
    const Deadline deadline(work.handshakeTimeoutMs);
    char buffer[16384];
    for (;;) {
        const TLSSession::Progress progress = session->Handshake();
        // The alert of a failed check goes out too; the application sent nothing.
        if (!SendAll(socket, session->PendingCiphertext(), deadline)) return false;
        // Tested only after SendAll, so the client's last handshake message has been handed to the
        // socket before success is reported.
        if (progress == TLSSession::TLS_PROGRESS_DONE) return true;
        if (progress == TLSSession::TLS_PROGRESS_FAILED) {
            char reason[256];
            session->FailureText(reason, sizeof(reason));
            return Fail(reason);
        }
        if (!WaitFor(socket, false, deadline, "timed out in the TLS handshake")) return false;
        const int received = Platform::SocketReceive(socket, buffer, sizeof(buffer));
        if (received > 0) {
            if (!session->PutCiphertext(buffer, static_cast<unsigned int>(received))) return Fail("out of memory");
        } else if (received != Platform::SOCKET_RESULT_WOULD_BLOCK) {
            return Fail("the server closed the connection during the TLS handshake");
        }
    }
}

bool Connector::Open(Platform::SocketHandle socket, const SystemAddress &address) {
    Platform::SocketSetReceiveBufferSize(socket, RECEIVE_BUFFER_BYTES);
    // Non-blocking from the start: the wait can then be bounded and stopped,
    // and the I/O thread needs it so anyway.
    if (!Platform::SocketSetNonBlocking(socket, true)) return Fail("cannot make the socket non-blocking");
    const Platform::IPv4Endpoint remote{address.address.ip, address.GetPortNetworkOrder()};
    // Counts from here, so neither the name lookup before it nor the TLS handshake after it uses
    // up this time.
    const Deadline deadline(work.connectTimeoutMs);
    const int result = Platform::SocketConnect(socket, remote);
    if (result == Platform::SOCKET_RESULT_ERROR) {
        char text[200];
        Platform::SocketErrorText(Platform::SocketLastError(), text, sizeof(text));
        return Fail(text);
    }
    // A result of 0 means connected at once, with nothing to wait for. Any other value that is not
    // the error means the connect is still under way.
    return result == 0 || WaitConnected(socket, deadline);
}

// Takes over the socket and the session: they go to the slot, or are destroyed here when a stop
// came after the last wait. In that case no event is queued.
SystemAddress Connector::Publish(Platform::SocketHandle socket, const SystemAddress &address, TLSSession *session) {
    RemoteClient &client = state.remoteClients[work.slot];
    SimpleMutexLock lock(client.isActiveMutex);
    if (!state.started.load()) {
        TLSSession::Destroy(session);
        Platform::SocketClose(socket);
        client.isActive = false;
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    client.Activate(socket, address, session);
    // Queued before the I/O thread can see the socket, so the event always
    // comes before the connection's data.
    state.PushCompleted(address);
    // The I/O thread may be inside a wait that does not include this socket; waking it makes it
    // rebuild its list now and not up to 30 ms later.
    state.waker.Wake();
    return address;
}

// Gives the slot back before the failure is queued, so an application that reacts to the event by
// connecting again can find it free. After a stop it leaves neither text nor event.
SystemAddress Connector::Abandon(const SystemAddress &address) {
    {
        RemoteClient &client = state.remoteClients[work.slot];
        SimpleMutexLock lock(client.isActiveMutex);
        client.isActive = false;
    }
    if (state.started.load()) {
        // Large enough never to cut the text: at most 255 characters of host, 8 for the port and
        // punctuation, 255 of reason and the final zero make 519, and the array has 528.
        char text[sizeof(work.host) + sizeof(failure) + 16];
        std::snprintf(text, sizeof(text), "%s:%u: %s", work.host, static_cast<unsigned int>(work.port), failure);
        // Stored before the event is queued, so whoever takes the event already finds a reason.
        state.SetLastFailure(text);
        state.PushFailed(address);
    }
    return UNASSIGNED_SYSTEM_ADDRESS;
}

SystemAddress Connector::Run() {
    uint32_t ip = 0;
    if (!Platform::ResolveHostIPv4(work.host, &ip)) {
        Fail("the host name did not resolve");
        // No IP is known yet, so the event's address is made from the request's own host, port and
        // slot.
        return Abandon(AttemptAddress(work.host, work.port, work.slot));
    }
    SystemAddress address;
    address.address.ip = ip;
    address.SetPortHostOrder(work.port);
    address.systemIndex = static_cast<SystemIndex>(work.slot);

    // Checked before a socket is opened: a request for TLS must never end up as a plain
    // connection.
    if (work.tls && work.tlsConfig == nullptr) {
        Fail("TLS is not available, or its trusted certificates could not be loaded");
        return Abandon(address);
    }
    const Platform::SocketHandle socket = Platform::SocketOpen(Platform::SOCKET_KIND_STREAM, 0);
    if (socket == Platform::INVALID_SOCKET_HANDLE) {
        Fail("cannot open a socket");
        return Abandon(address);
    }
    // Listed while inside the connect and the handshake, so Stop can end them.
    Register(socket);
    TLSSession *session = nullptr;
    // The started mark is read after Register on purpose. A stop either finds the socket in the
    // list and shuts it down, or cleared the mark before this read; in both cases the attempt
    // ends.
    bool opened = state.started.load() && Open(socket, address);
    if (opened && work.tls) {
        char error[256];
        session = TLSSession::Create(work.tlsConfig, work.serverName, error, sizeof(error));
        opened = session != nullptr ? Handshake(socket, session) : Fail(error);
    }
    Unregister(socket);
    if (!opened) {
        // A session exists here when the handshake failed, but not when the connect or the
        // creation of the session did.
        if (session != nullptr) TLSSession::Destroy(session);
        Platform::SocketClose(socket);
        return Abandon(address);
    }
    return Publish(socket, address, session);
}

// Copies the request and takes the settings under their mutex, so changes made later apply to
// later attempts only. Null when memory is out; otherwise the caller ends it with FreeWork.
ConnectWork *MakeWork(TCPInterfaceState &state, const OutgoingConnect &request) {
    ConnectWork *work = KelNew<ConnectWork>(_FILE_AND_LINE_);
    if (work == nullptr) return nullptr;
    std::snprintf(work->host, sizeof(work->host), "%s", request.host);
    std::snprintf(work->serverName, sizeof(work->serverName), "%s",
                  request.serverName != nullptr ? request.serverName : request.host);
    work->port = request.port;
    work->slot = request.slot;
    work->tls = request.tls;
    work->tlsConfig = nullptr;
    SimpleMutexLock lock(state.settingsMutex);
    work->connectTimeoutMs = state.connectTimeoutMs;
    work->handshakeTimeoutMs = state.tlsHandshakeTimeoutMs;
    if (request.tls) {
        // The system's trust store unless settings were given.
        if (state.tlsConfig == nullptr) {
            char error[256];
            // Kept in the state, so later TLS attempts share it. On failure it stays null: the
            // next attempt tries again, and Run reports this one as failed.
            state.tlsConfig = TLSCreateClientConfig(nullptr, nullptr, error, sizeof(error));
        }
        work->tlsConfig = state.tlsConfig;
        // With a reference of its own, the work keeps its configuration usable even if the state
        // lets go of it while the connect runs.
        TLSRetainClientConfig(work->tlsConfig);
    }
    return work;
}

void FreeWork(ConnectWork *work) {
    TLSReleaseClientConfig(work->tlsConfig);
    KelDelete(work, _FILE_AND_LINE_);
}

// Frees the slot and reports an attempt that never got going.
void FailAtOnce(TCPInterfaceState &state, const OutgoingConnect &request, const char *reason) {
    {
        RemoteClient &client = state.remoteClients[request.slot];
        SimpleMutexLock lock(client.isActiveMutex);
        client.isActive = false;
    }
    state.SetLastFailure(reason);
    state.PushFailed(AttemptAddress(request.host, request.port, request.slot));
}

} // namespace

// A background connect, owned by the connectJobs list. Whoever takes it out, ReapConnects or
// EndConnects, joins the thread first and frees the work and the job after that, since the thread
// uses both.
struct TCPInterfaceState::ConnectJob {
    TCPInterfaceState *state;
    ConnectWork *work;
    KelThread::Handle thread;
    std::atomic<bool> finished{false};
};

namespace {

void ConnectThread(void *argument) {
    TCPInterfaceState::ConnectJob *job = static_cast<TCPInterfaceState::ConnectJob *>(argument);
    Connector(*job->state, *job->work).Run();
    // The thread's last use of the job. It tells ReapConnects that a join will not have to wait
    // for the network.
    job->finished.store(true);
}

// Guards the fixed arrays of ConnectWork: 255 characters and the final zero just fit, 256 are
// refused rather than cut to a different name.
bool ValidRequest(const OutgoingConnect &request) {
    return std::strlen(request.host) <= MOST_HOST_CHARACTERS &&
           (request.serverName == nullptr || std::strlen(request.serverName) <= MOST_HOST_CHARACTERS);
}

} // namespace

SystemAddress ConnectNow(TCPInterfaceState &state, const OutgoingConnect &request) {
    if (!ValidRequest(request)) {
        FailAtOnce(state, request, "the host name is too long");
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    ConnectWork *work = MakeWork(state, request);
    if (work == nullptr) {
        FailAtOnce(state, request, "out of memory");
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    // EndConnects cannot join a thread that belongs to the application, so it waits for this count
    // to reach 0 instead. The count drops only after Run, the last use of the state here.
    state.blockingConnects.fetch_add(1);
    const SystemAddress address = Connector(state, *work).Run();
    state.blockingConnects.fetch_sub(1);
    FreeWork(work);
    return address;
}

// True means only that the thread was started; the outcome follows as an event. On false the
// failure event is already queued and the slot is free.
bool ConnectInBackground(TCPInterfaceState &state, const OutgoingConnect &request) {
    if (!ValidRequest(request)) {
        FailAtOnce(state, request, "the host name is too long");
        return false;
    }
    ConnectWork *work = MakeWork(state, request);
    TCPInterfaceState::ConnectJob *job =
        work != nullptr ? KelNew<TCPInterfaceState::ConnectJob>(_FILE_AND_LINE_) : nullptr;
    if (job == nullptr) {
        if (work != nullptr) FreeWork(work);
        FailAtOnce(state, request, "out of memory");
        return false;
    }
    job->state = &state;
    job->work = work;
    job->thread = nullptr;
    // Held until the thread handle is stored. The new thread may finish before that, and
    // ReapConnects would otherwise join a job whose handle is still null.
    SimpleMutexLock lock(state.connectJobsMutex);
    if (!state.connectJobs.Push(job, _FILE_AND_LINE_) ||
        KelThread::CreateJoinable(ConnectThread, job, state.threadPriority, &job->thread) != 0) {
        // Reached when the push failed, where the job is not in the list, or when the thread could
        // not be started, where it is and must come out before it is deleted.
        const unsigned int index = state.connectJobs.GetIndexOf(job);
        if (index != DataStructures::MAX_UNSIGNED_LONG) state.connectJobs.RemoveAtIndexFast(index);
        FreeWork(work);
        KelDelete(job, _FILE_AND_LINE_);
        FailAtOnce(state, request, "cannot start a thread for the connect");
        return false;
    }
    return true;
}

// Joins only jobs marked finished, so it does not wait for a connect that is still running.
void ReapConnects(TCPInterfaceState &state) {
    SimpleMutexLock lock(state.connectJobsMutex);
    for (unsigned int i = 0; i < state.connectJobs.Size();) {
        TCPInterfaceState::ConnectJob *job = state.connectJobs[i];
        if (!job->finished.load()) {
            ++i;
            continue;
        }
        KelThread::Join(job->thread);
        FreeWork(job->work);
        KelDelete(job, _FILE_AND_LINE_);
        // The index stays where it is, because another job now stands at this position and has to
        // be looked at too.
        state.connectJobs.RemoveAtIndexFast(i);
    }
}

// Shuts the sockets down first so that the joins after it are short, then ends the background
// jobs, and last waits until no caller is left inside ConnectNow.
void EndConnects(TCPInterfaceState &state) {
    // The caller has cleared the started mark: every wait of a connect looks
    // at it within a slice, and the shutdown ends the waits at once where
    // the platform allows.
    {
        SimpleMutexLock lock(state.blockingSocketListMutex);
        // Shut down but not closed: the connecting thread still uses the handle and closes it
        // itself.
        for (unsigned int i = 0; i < state.blockingSocketList.Size(); ++i)
            Platform::SocketShutdownBoth(state.blockingSocketList[i]);
    }
    for (;;) {
        TCPInterfaceState::ConnectJob *job = nullptr;
        {
            // Covers only the removal from the list, so the mutex is not held during the join,
            // which can last as long as the connect needs to notice the stop.
            SimpleMutexLock lock(state.connectJobsMutex);
            if (state.connectJobs.Size() == 0) break;
            job = state.connectJobs.Pop();
        }
        KelThread::Join(job->thread);
        FreeWork(job->work);
        KelDelete(job, _FILE_AND_LINE_);
    }
    while (state.blockingConnects.load() > 0) Platform::SleepMilliseconds(1);
}

} // namespace Kelvor
