// The platform layer on Linux and other POSIX systems: BSD sockets, pthreads,
// the monotonic clock.
#include "KelPlatform.h"

#include "KelMemoryOverride.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace Kelvor {
namespace Platform {

// ---------------------------------------------------------------- clock

uint64_t MonotonicMicroseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened to 64 bits before multiplying, so the seconds cannot overflow a narrower type. The
    // nanoseconds are cut, not rounded: 3 s and 4500 ns give 3000004.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void SleepMilliseconds(unsigned int milliseconds) {
    // Zero is handled apart because it means giving up the processor, not a sleep of no length.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    struct timespec remaining;
    // Split because nanosleep rejects a tv_nsec of a full second or more: 2500 ms becomes 2 s and
    // 500000000 ns.
    remaining.tv_sec = milliseconds / 1000;
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal ends nanosleep early and it writes the unslept time back into its second argument.
    // Passing the same struct twice makes the retry sleep only the rest, not the whole time again.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// This clock jumps when the system time is set, so intervals are measured with
// MonotonicMicroseconds instead.
int64_t WallClockSeconds() { return static_cast<int64_t>(::time(nullptr)); }

// ---------------------------------------------------------------- threads

struct Thread {
    pthread_t id;
};

namespace {

// Carries the two values of StartThread through the single pointer pthread_create passes on. It
// lives on the heap because StartThread may return before the new thread reads it.
struct ThreadStart {
    ThreadEntry entry;
    void *argument;
};

// The first code on each new thread. It owns the ThreadStart block from here on, and adapts the
// void entry to the signature pthreads expects.
void *ThreadTrampoline(void *p) {
    // Copied out first so the block can be freed before the entry runs; a thread that lives long,
    // or never returns from its entry, then holds no leftover allocation.
    ThreadStart start = *static_cast<ThreadStart *>(p);
    KelDelete(static_cast<ThreadStart *>(p), _FILE_AND_LINE_);
    start.entry(start.argument);
    return nullptr;
}

} // namespace

int NormalThreadPriority() { return 0; }

bool StartThread(ThreadEntry entry, void *argument, int /*priority*/, bool joinable, Thread **handle) {
    // Cleared before anything can fail, so the caller sees null on each failure path and for a
    // detached thread.
    if (handle) *handle = nullptr;
    ThreadStart *start = KelNew<ThreadStart>(_FILE_AND_LINE_);
    if (start == nullptr) return false;
    start->entry = entry;
    start->argument = argument;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 2097152);
    // Detaching is settled at creation. A short thread may end before pthread_create returns, and
    // a detached one must not be touched through its id after that.
    pthread_attr_setdetachstate(&attributes, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    pthread_t id;
    // On success the block behind start belongs to the new thread, which may already have freed
    // it; it must not be used below except on the error path.
    const int error = pthread_create(&id, &attributes, ThreadTrampoline, start);
    pthread_attr_destroy(&attributes);
    // No thread exists to free the block, so it is released here.
    if (error != 0) {
        KelDelete(start, _FILE_AND_LINE_);
        return false;
    }
    if (joinable) {
        Thread *thread = KelNew<Thread>(_FILE_AND_LINE_);
        if (thread == nullptr) {
            // Cannot hand out a handle: wait for the thread here instead of leaking it.
            pthread_join(id, nullptr);
            return false;
        }
        thread->id = id;
        if (handle) *handle = thread;
    }
    return true;
}

void JoinThread(Thread *handle) {
    if (handle == nullptr) return;
    // Joining comes before the delete because it reads the id from the handle. It also returns the
    // thread's stack and bookkeeping to the system, which a joinable thread keeps until it is
    // joined.
    pthread_join(handle->id, nullptr);
    KelDelete(handle, _FILE_AND_LINE_);
}

// pthread_t is an integer on Linux, so the cast is enough. The value may be used again for a later
// thread once this one has ended and been joined.
uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

// ---------------------------------------------------------------- mutex and event

struct Mutex {
    pthread_mutex_t mutex;
};

Mutex *MutexCreate() {
    Mutex *m = KelNew<Mutex>(_FILE_AND_LINE_);
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The default type is not recursive: a thread locking such a mutex a second time could block
    // on itself. With this type each lock needs its own unlock before another thread gets in.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->mutex, &attributes);
    // The attributes are copied into the mutex at initialisation, so they can go at once.
    pthread_mutexattr_destroy(&attributes);
    return m;
}

// Nobody may hold or wait for the mutex at this point. Null is accepted, so the result of a failed
// MutexCreate can be passed in.
void MutexDestroy(Mutex *m) {
    if (m == nullptr) return;
    pthread_mutex_destroy(&m->mutex);
    KelDelete(m, _FILE_AND_LINE_);
}

// Lock and unlock dereference the pointer without a test, so a null from MutexCreate has to be
// caught before it gets here.
void MutexLock(Mutex *m) { pthread_mutex_lock(&m->mutex); }
void MutexUnlock(Mutex *m) { pthread_mutex_unlock(&m->mutex); }

// The flag holds the state, and the condition variable only wakes sleepers. A signal sent while
// nobody waits therefore stays in the flag for the next EventWait. The mutex guards the flag.
struct Event {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool signalled;
};

Event *EventCreate() {
    Event *e = KelNew<Event>(_FILE_AND_LINE_);
    if (e == nullptr) return nullptr;
    pthread_mutex_init(&e->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // EventWait computes its deadline on the monotonic clock, and the condition must measure
    // against the same one. The default is the wall clock, against which such a deadline would
    // normally lie far in the past and each wait would time out at once.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&e->condition, &attributes);
    pthread_condattr_destroy(&attributes);
    e->signalled = false;
    return e;
}

// No thread may still be waiting on the event or signalling it.
void EventDestroy(Event *e) {
    if (e == nullptr) return;
    pthread_cond_destroy(&e->condition);
    pthread_mutex_destroy(&e->mutex);
    KelDelete(e, _FILE_AND_LINE_);
}

void EventSignal(Event *e) {
    pthread_mutex_lock(&e->mutex);
    // A flag, not a counter: two signals before a wait release one wait, not two.
    e->signalled = true;
    // Signalled under the mutex: a waiter that wakes may destroy the event
    // as soon as it returns, which it cannot do before the unlock.
    pthread_cond_signal(&e->condition);
    pthread_mutex_unlock(&e->mutex);
}

// Waits for the flag against an absolute deadline, then takes the flag down for itself. A timeout
// of 0 just tests the event: the deadline is already reached, so the call returns after at most
// one look at the condition.
bool EventWait(Event *e, unsigned int timeoutMilliseconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMilliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMilliseconds % 1000) * 1000000L;
    // Keeps tv_nsec below one second, as timedwait requires. From 10.7 s with a timeout of 1500 ms
    // the sums are 11 s and 1200000000 ns, which carry over to 12 s and 200000000 ns. One carry is
    // enough since both parts were below a second.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&e->mutex);
    // A condition wait can return without a signal, or after another waiter has taken it, so the
    // flag is tested again each time. The absolute deadline keeps repeated waits from adding up.
    while (!e->signalled) {
        if (pthread_cond_timedwait(&e->condition, &e->mutex, &deadline) == ETIMEDOUT) break;
    }
    // Read after the loop, not inferred from how it ended: a signal that arrived just as the time
    // ran out still counts. Clearing it under the same lock hands one signal to one waiter.
    const bool signalled = e->signalled;
    e->signalled = false;
    pthread_mutex_unlock(&e->mutex);
    return signalled;
}

// ---------------------------------------------------------------- atomics

uint32_t AtomicIncrement32(uint32_t *value) { return __atomic_add_fetch(value, 1u, __ATOMIC_SEQ_CST); }
// Returns the value after the subtraction, so of several threads dropping a count exactly one sees
// it reach 0.
uint32_t AtomicDecrement32(uint32_t *value) { return __atomic_sub_fetch(value, 1u, __ATOMIC_SEQ_CST); }
uint32_t AtomicLoad32(const uint32_t *value) { return __atomic_load_n(value, __ATOMIC_SEQ_CST); }
void AtomicStore32(uint32_t *value, uint32_t newValue) { __atomic_store_n(value, newValue, __ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------- sockets

namespace {

// Each thread keeps its own code, like errno, but later library calls do not overwrite it. Success
// does not clear it, so it means something only right after a socket call that failed and recorded
// its error.
thread_local int lastSocketError = 0;

// Must run directly after the failing call, before anything else can change errno.
int Fail() {
    lastSocketError = errno;
    return SOCKET_RESULT_ERROR;
}

// Copies port and address without htons or htonl: an IPv4Endpoint is in network byte order
// already, and converting again would swap the bytes on little-endian machines.
sockaddr_in ToSockaddr(const IPv4Endpoint &endpoint) {
    sockaddr_in address;
    // Clears the padding of sockaddr_in as well, so no stack bytes reach the kernel.
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

IPv4Endpoint FromSockaddr(const sockaddr_in &address) {
    IPv4Endpoint endpoint;
    endpoint.address = address.sin_addr.s_addr;
    endpoint.port = address.sin_port;
    return endpoint;
}

// Handles are wider than descriptors so that one type serves each platform. The invalid handle -1
// stays -1, which system calls refuse as a bad descriptor.
int Descriptor(SocketHandle socket) { return static_cast<int>(socket); }

} // namespace

bool SocketLibraryStartup() { return true; }
void SocketLibraryCleanup() {}

SocketHandle SocketOpen(SocketKind kind, int protocol) {
    // Close-on-exec is set in the same call that makes the socket, so a program started by another
    // thread at that moment cannot inherit the descriptor.
    const int type = (kind == SOCKET_KIND_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    const int fd = ::socket(AF_INET, type, protocol);
    if (fd < 0) {
        lastSocketError = errno;
        return INVALID_SOCKET_HANDLE;
    }
    if (kind == SOCKET_KIND_DATAGRAM) {
        // Linux sets don't-fragment on every UDP datagram by default; the
        // library wants it only around MTU probes.
        int discover = IP_PMTUDISC_DONT;
        // The result is not checked: a socket whose option was refused is still returned.
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof(discover));
    }
    return fd;
}

void SocketClose(SocketHandle socket) {
    // Not repeated after EINTR: Linux has released the descriptor by then, and a second close
    // could hit a number another thread has just been given.
    if (socket != INVALID_SOCKET_HANDLE) ::close(Descriptor(socket));
}

bool SocketBind(SocketHandle socket, const IPv4Endpoint &local) {
    sockaddr_in address = ToSockaddr(local);
    if (::bind(Descriptor(socket), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        // Kept so the caller can pass SocketLastError to SocketErrorIsAddressNotAvailable and tell
        // a foreign address from a port in use.
        lastSocketError = errno;
        return false;
    }
    return true;
}

// After a bind to port 0 this is how the port chosen by the system is learned.
bool SocketLocalEndpoint(SocketHandle socket, IPv4Endpoint *local) {
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (getsockname(Descriptor(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        lastSocketError = errno;
        return false;
    }
    *local = FromSockaddr(address);
    return true;
}

bool SocketRemoteEndpoint(SocketHandle socket, IPv4Endpoint *remote) {
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (getpeername(Descriptor(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        lastSocketError = errno;
        return false;
    }
    *remote = FromSockaddr(address);
    return true;
}

// Both sizes are requests. Linux caps them at its configured limits and doubles what it stores,
// and a refusal is not reported.
void SocketSetBufferSizes(SocketHandle socket, int receiveBytes, int sendBytes) {
    setsockopt(Descriptor(socket), SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof(receiveBytes));
    setsockopt(Descriptor(socket), SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof(sendBytes));
}

void SocketSetLingerOff(SocketHandle socket) {
    struct linger off;
    // With lingering off, close returns at once and the kernel goes on delivering what is still
    // queued. The time in l_linger is ignored then.
    off.l_onoff = 0;
    off.l_linger = 0;
    setsockopt(Descriptor(socket), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
}

bool SocketSetNonBlocking(SocketHandle socket, bool nonBlocking) {
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop others such as O_APPEND.
    const int flags = fcntl(Descriptor(socket), F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(Descriptor(socket), F_SETFL, wanted) == 0;
}

bool SocketSetBroadcast(SocketHandle socket, bool allow) {
    int value = allow ? 1 : 0;
    return setsockopt(Descriptor(socket), SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)) == 0;
}

bool SocketSetDontFragment(SocketHandle socket, bool dontFragment) {
    // With IP_PMTUDISC_DO the kernel refuses a datagram larger than the known path MTU with
    // EMSGSIZE, which SocketSendTo reports as SOCKET_RESULT_MESSAGE_TOO_LONG. The other value is
    // the one SocketOpen starts with.
    int discover = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    return setsockopt(Descriptor(socket), IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof(discover)) == 0;
}

bool SocketGetTimeToLive(SocketHandle socket, int *ttl) {
    socklen_t length = sizeof(*ttl);
    return getsockopt(Descriptor(socket), IPPROTO_IP, IP_TTL, ttl, &length) == 0;
}

bool SocketSetTimeToLive(SocketHandle socket, int ttl) {
    return setsockopt(Descriptor(socket), IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) == 0;
}

bool SocketSetNoDelay(SocketHandle socket, bool noDelay) {
    // On turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier
    // data to be acknowledged.
    int value = noDelay ? 1 : 0;
    return setsockopt(Descriptor(socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

// Sends one datagram, whole or not at all. Interruptions by signals are retried here and never
// reach the caller; the other failures are sorted into SocketResult values, with the raw code kept
// for SocketLastError.
int SocketSendTo(SocketHandle socket, const void *data, int length, const IPv4Endpoint &to) {
    sockaddr_in address = ToSockaddr(to);
    for (;;) {
        const ssize_t sent = ::sendto(Descriptor(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr *>(&address), sizeof(address));
        if (sent >= 0) return static_cast<int>(sent);
        if (errno == EINTR) continue;
        lastSocketError = errno;
        if (errno == EMSGSIZE) return SOCKET_RESULT_MESSAGE_TOO_LONG;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SOCKET_RESULT_WOULD_BLOCK;
        return SOCKET_RESULT_ERROR;
    }
}

int SocketReceiveFrom(SocketHandle socket, void *buffer, int capacity, IPv4Endpoint *from) {
    sockaddr_in address;
    for (;;) {
        socklen_t length = sizeof(address);
        // Cleared on each try, so the sender reads as address 0 and port 0 if the system supplies
        // none.
        memset(&address, 0, sizeof(address));
        // MSG_TRUNC makes the call return a datagram's real length, so an
        // oversized datagram is recognised instead of read as a shorter one.
        const ssize_t received = ::recvfrom(Descriptor(socket), buffer, static_cast<size_t>(capacity), MSG_TRUNC,
                                            reinterpret_cast<sockaddr *>(&address), &length);
        if (received >= 0) {
            // The sender is filled in before the length test, so it is known for a truncated
            // datagram too.
            if (from) *from = FromSockaddr(address);
            // Only capacity bytes were stored even though the returned length is larger. With a
            // capacity of 1500, a datagram of 1600 bytes gives SOCKET_RESULT_TRUNCATED and one of
            // exactly 1500 is accepted.
            if (received > capacity) return SOCKET_RESULT_TRUNCATED;
            return static_cast<int>(received);
        }
        if (errno == EINTR) continue;
        lastSocketError = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SOCKET_RESULT_WOULD_BLOCK;
        return SOCKET_RESULT_ERROR;
    }
}

// Describes each caller buffer to the kernel in parallel arrays, where index i of messages,
// pieces, senders and datagrams means the same datagram, then copies lengths and senders back.
int SocketReceiveWaiting(SocketHandle socket, ReceivedDatagram *datagrams, int count) {
    // The arrays below have this fixed size, so a larger count is cut instead of running past
    // them; the caller can call again for the rest.
    if (count > SOCKET_RECEIVE_BATCH_LIMIT) count = SOCKET_RECEIVE_BATCH_LIMIT;
    if (count <= 0) return 0;
    struct mmsghdr messages[SOCKET_RECEIVE_BATCH_LIMIT];
    struct iovec pieces[SOCKET_RECEIVE_BATCH_LIMIT];
    sockaddr_in senders[SOCKET_RECEIVE_BATCH_LIMIT];
    for (int i = 0; i < count; ++i) {
        pieces[i].iov_base = datagrams[i].buffer;
        pieces[i].iov_len = static_cast<size_t>(datagrams[i].capacity);
        msghdr &header = messages[i].msg_hdr;
        header.msg_name = &senders[i];
        // The kernel overwrites this with the real address length, so it has to be set afresh for
        // each call.
        header.msg_namelen = sizeof(senders[i]);
        header.msg_iov = &pieces[i];
        header.msg_iovlen = 1;
        header.msg_control = nullptr;
        header.msg_controllen = 0;
        header.msg_flags = 0;
        messages[i].msg_len = 0;
    }
    // One call takes the whole batch; MSG_DONTWAIT keeps it from waiting for
    // the rest once the socket is drained.
    int received;
    do {
        received = ::recvmmsg(Descriptor(socket), messages, static_cast<unsigned int>(count), MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        // An empty queue is a normal result here, not an error, and leaves lastSocketError as it
        // was.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        lastSocketError = errno;
        return SOCKET_RESULT_ERROR;
    }
    // Only the first received entries are filled; those after them keep what the caller had in
    // length and from.
    for (int i = 0; i < received; ++i) {
        // A datagram longer than the buffer is flagged, never read short.
        datagrams[i].length = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ? SOCKET_RESULT_TRUNCATED
                                                                             : static_cast<int>(messages[i].msg_len);
        datagrams[i].from = FromSockaddr(senders[i]);
    }
    return received;
}

bool SocketWaitWritable(SocketHandle socket, unsigned int timeoutMilliseconds) {
    struct pollfd entry;
    entry.fd = Descriptor(socket);
    entry.events = POLLOUT;
    entry.revents = 0;
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(timeoutMilliseconds));
    } while (ready < 0 && errno == EINTR);
    // An entry that woke only for an error has no POLLOUT and counts as not writable.
    return ready > 0 && (entry.revents & POLLOUT) != 0;
}

void SocketWakeReceiver(SocketHandle socket) {
    // A thread blocked in recvfrom is not woken by close(), but is by
    // shutting the socket down for reading (even an unconnected UDP socket,
    // though the call then reports ENOTCONN).
    ::shutdown(Descriptor(socket), SHUT_RD);
}

// For a non-blocking socket the usual result is SOCKET_RESULT_WOULD_BLOCK. The caller then waits
// until the socket is writable and reads SocketPendingError, since writable alone does not tell
// success from failure.
int SocketConnect(SocketHandle socket, const IPv4Endpoint &remote) {
    sockaddr_in address = ToSockaddr(remote);
    for (;;) {
        if (::connect(Descriptor(socket), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) return 0;
        if (errno == EINTR) continue;
        lastSocketError = errno;
        if (errno == EINPROGRESS || errno == EAGAIN) return SOCKET_RESULT_WOULD_BLOCK;
        return SOCKET_RESULT_ERROR;
    }
}

bool SocketListen(SocketHandle socket, int backlog) {
    // The comma runs Fail for its effect of saving errno, drops its result and returns false.
    if (::listen(Descriptor(socket), backlog) != 0) return Fail(), false;
    return true;
}

SocketHandle SocketAccept(SocketHandle socket, IPv4Endpoint *remote) {
    sockaddr_in address;
    socklen_t length = sizeof(address);
    // The new socket gets close-on-exec but not the listener's non-blocking mode, which Linux does
    // not pass on; a caller who wants it sets it separately.
    const int fd = ::accept4(Descriptor(socket), reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        lastSocketError = errno;
        return INVALID_SOCKET_HANDLE;
    }
    if (remote) *remote = FromSockaddr(address);
    return fd;
}

// May take fewer bytes than asked when the send buffer is nearly full, so the caller has to send
// the remainder itself.
int SocketSend(SocketHandle socket, const void *data, int length) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a stream whose peer has gone would raise SIGPIPE, which
        // ends the process by default. With it the call fails with EPIPE.
        const ssize_t sent = ::send(Descriptor(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno == EINTR) continue;
        lastSocketError = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SOCKET_RESULT_WOULD_BLOCK;
        return SOCKET_RESULT_ERROR;
    }
}

int SocketReceive(SocketHandle socket, void *buffer, int capacity) {
    for (;;) {
        const ssize_t received = ::recv(Descriptor(socket), buffer, static_cast<size_t>(capacity), 0);
        // For a stream, 0 with a non-zero capacity means the peer has finished sending; it is not
        // the same as nothing waiting, which is SOCKET_RESULT_WOULD_BLOCK.
        if (received >= 0) return static_cast<int>(received);
        if (errno == EINTR) continue;
        lastSocketError = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SOCKET_RESULT_WOULD_BLOCK;
        return SOCKET_RESULT_ERROR;
    }
}

void SocketShutdownBoth(SocketHandle socket) { ::shutdown(Descriptor(socket), SHUT_RDWR); }

int SocketPendingError(SocketHandle socket) {
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it, so a second call no longer sees the same error. If the
    // query itself fails, its own code is returned in place of the socket's.
    if (getsockopt(Descriptor(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

int SocketPoll(const SocketHandle *sockets, int count, bool *readable, bool *writable, bool wantWritable,
               unsigned int timeoutMilliseconds) {
    // Up to 64 sockets are polled from the stack without an allocation; a larger set goes to the
    // heap through the hooks and is freed before returning.
    const int inlineCount = 64;
    struct pollfd inlineSet[inlineCount];
    struct pollfd *set = inlineSet;
    if (count > inlineCount) {
        set = static_cast<struct pollfd *>(kelMalloc_Ex(sizeof(struct pollfd) * static_cast<size_t>(count),
                                                        _FILE_AND_LINE_));
        if (set == nullptr) return -1;
    }
    for (int i = 0; i < count; ++i) {
        set[i].fd = Descriptor(sockets[i]);
        set[i].events = static_cast<short>(POLLIN | (wantWritable ? POLLOUT : 0));
        set[i].revents = 0;
    }
    int ready;
    do {
        ready = ::poll(set, static_cast<nfds_t>(count), static_cast<int>(timeoutMilliseconds));
    } while (ready < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        // A hang-up or an error counts as readable, because a receive then returns at once with
        // the end of the stream or the error. An error also counts as writable, which lets a
        // failed connect be noticed. Either output array may be null.
        if (readable) readable[i] = (set[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (writable) writable[i] = (set[i].revents & (POLLOUT | POLLERR)) != 0;
    }
    // Only a set that came from the hooks may go back to them; inlineSet is on the stack.
    if (set != inlineSet) kelFree_Ex(set, _FILE_AND_LINE_);
    if (ready < 0) lastSocketError = errno;
    return ready < 0 ? -1 : ready;
}

int SocketLastError() { return lastSocketError; }

void SocketErrorText(int code, char *text, size_t textSize) {
    if (text == nullptr || textSize == 0) return;
    // snprintf cuts a text that is too long and still terminates it.
    snprintf(text, textSize, "%s", strerror(code));
}

// ---------------------------------------------------------------- stream servers and readiness sets

bool SocketSetReuseAddress(SocketHandle socket, bool reuse) {
    int value = reuse ? 1 : 0;
    // The option is looked at when the socket is bound, so it has to be set before SocketBind.
    if (setsockopt(Descriptor(socket), SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0) {
        lastSocketError = errno;
        return false;
    }
    return true;
}

bool SocketSetReceiveBufferSize(SocketHandle socket, int bytes) {
    return setsockopt(Descriptor(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

// Differs from SocketPoll in that each entry has its own interest and its results are written back
// into the entry. With no interested entries it simply waits out the timeout.
int SocketWaitReadiness(ReadinessEntry *entries, int count, unsigned int timeoutMilliseconds) {
    if (count < 0) return -1;
    const int inlineCount = 64;
    struct pollfd inlineSet[inlineCount];
    struct pollfd *set = inlineSet;
    if (count > inlineCount) {
        set = static_cast<struct pollfd *>(kelMalloc_Ex(sizeof(struct pollfd) * static_cast<size_t>(count),
                                                        _FILE_AND_LINE_));
        if (set == nullptr) return -1;
    }
    for (int i = 0; i < count; ++i) {
        ReadinessEntry &entry = entries[i];
        // Cleared up front, so a failed poll or an entry without interest never shows a result
        // left from an earlier wait.
        entry.readable = entry.writable = false;
        // poll skips negative descriptors: an entry without interest costs nothing.
        const bool wanted = entry.wantRead || entry.wantWrite;
        set[i].fd = wanted ? Descriptor(entry.socket) : -1;
        set[i].events = static_cast<short>((entry.wantRead ? POLLIN : 0) | (entry.wantWrite ? POLLOUT : 0));
        set[i].revents = 0;
    }
    int ready;
    do {
        ready = ::poll(set, static_cast<nfds_t>(count), static_cast<int>(timeoutMilliseconds));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        // Saved before kelFree_Ex below, since a free hook may change errno.
        lastSocketError = errno;
    } else {
        for (int i = 0; i < count; ++i) {
            const short events = set[i].revents;
            // A hang-up or an error shows in whichever interest the entry has.
            const bool broken = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            // Masked with the interest because poll reports hang-ups and errors unasked. An entry
            // that only wants to write and sees POLLHUP becomes writable, not readable, so its
            // owner learns of the break from its next send.
            entries[i].readable = entries[i].wantRead && ((events & POLLIN) != 0 || broken);
            entries[i].writable = entries[i].wantWrite && ((events & POLLOUT) != 0 || broken);
        }
    }
    if (set != inlineSet) kelFree_Ex(set, _FILE_AND_LINE_);
    return ready < 0 ? -1 : ready;
}

// ---------------------------------------------------------------- names and interfaces

bool ResolveHostIPv4(const char *host, uint32_t *address) {
    if (host == nullptr || host[0] == 0) return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo lists the same address once for each type. Datagram is
    // just one choice; the address found serves streams equally.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0 || results == nullptr) return false;
    bool found = false;
    for (struct addrinfo *r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr != nullptr) {
            *address = reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    // The list owns the addresses, so the one wanted was copied out before this point. On failure
    // the caller's address is left unchanged.
    freeaddrinfo(results);
    return found;
}

// Loopback is set aside while the other interfaces are collected and used only if none were found.
// With a network card and loopback up, the result is the card's address alone; with loopback
// alone, it is that one.
int LocalIPv4Addresses(uint32_t *addresses, int maxCount) {
    struct ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return 0;
    int count = 0;
    uint32_t loopback = 0;
    bool haveLoopback = false;
    for (struct ifaddrs *i = interfaces; i != nullptr; i = i->ifa_next) {
        // Interfaces without an address and entries of other families, such as IPv6, are in the
        // same list.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0) continue;
        const uint32_t address = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        if ((i->ifa_flags & IFF_LOOPBACK) != 0) {
            if (!haveLoopback) loopback = address;
            haveLoopback = true;
            continue;
        }
        // Addresses past maxCount are dropped, and the returned count never exceeds it.
        if (count < maxCount) addresses[count++] = address;
    }
    freeifaddrs(interfaces);
    if (count == 0 && haveLoopback && maxCount > 0) addresses[count++] = loopback;
    return count;
}

bool InterfaceNetmask(uint32_t address, uint32_t *netmask) {
    struct ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (struct ifaddrs *i = interfaces; i != nullptr; i = i->ifa_next) {
        // The mask pointer may be null, and it is read below only after this test. Unlike
        // LocalIPv4Addresses, an interface that is down still matches.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr) continue;
        if (reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr != address) continue;
        *netmask = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        found = true;
        break;
    }
    freeifaddrs(interfaces);
    return found;
}

// ---------------------------------------------------------------- files and directories

namespace {

// The path with every '\\' as '/', in out (false when it does not fit).
bool NativePath(const char *path, char *out, size_t capacity) {
    // Null is refused here on behalf of the path functions below, which pass their argument on
    // untested.
    if (path == nullptr) return false;
    size_t i = 0;
    for (; path[i] != 0; ++i) {
        // Keeps one byte for the NUL: with a capacity of 4, "abc" fits and "abcd" fails at its
        // last character. A path too long is refused, never cut, since a cut path would name
        // another file.
        if (i + 1 >= capacity) return false;
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    out[i] = 0;
    return true;
}

const size_t NATIVE_PATH_CAPACITY = 4096;

DirectoryEntryKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return ENTRY_REGULAR_FILE;
    if (S_ISDIR(mode)) return ENTRY_DIRECTORY;
    return ENTRY_OTHER;
}

} // namespace

// Visits entries in the order the system yields them, which is not sorted. A visitor that stops
// early still gives true; false is kept for a directory that could not be opened.
bool ListDirectory(const char *path, DirectoryVisitor visitor, void *context) {
    char native[NATIVE_PATH_CAPACITY];
    if (!NativePath(path, native, sizeof(native))) return false;
    DIR *directory = opendir(native);
    if (directory == nullptr) return false;
    char fullPath[NATIVE_PATH_CAPACITY];
    while (struct dirent *entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        DirectoryEntry result;
        snprintf(result.name, sizeof(result.name), "%s", entry->d_name);
        const int written = snprintf(fullPath, sizeof(fullPath), "%s/%s", native, entry->d_name);
        // A path that was cut would describe some other entry, so this one is left out of the
        // listing.
        if (written < 0 || static_cast<size_t>(written) >= sizeof(fullPath)) continue;
        // lstat: a link is reported as itself, so a walk never leaves the tree
        // through one, and a FIFO is never opened.
        struct stat info;
        // An entry deleted between readdir and this call fails here and is passed over; the rest
        // of the listing goes on.
        if (lstat(fullPath, &info) != 0) continue;
        result.kind = KindOf(info.st_mode);
        result.hidden = entry->d_name[0] == '.';
        // The sizes the system gives for directories and links say nothing about file content, so
        // they are reported as 0.
        result.size = result.kind == ENTRY_REGULAR_FILE ? static_cast<uint64_t>(info.st_size) : 0;
        if (!visitor(result, context)) break;
    }
    // Reached on an early stop as well, so the directory handle is released on both ways out of
    // the loop.
    closedir(directory);
    return true;
}

bool MakeDirectory(const char *path) {
    char native[NATIVE_PATH_CAPACITY];
    if (!NativePath(path, native, sizeof(native))) return false;
    // The umask may take bits away from 0755. An existing directory counts as success, so callers
    // can ask for one without testing first.
    return mkdir(native, 0755) == 0 || errno == EEXIST;
}

bool RemoveEmptyDirectory(const char *path) {
    char native[NATIVE_PATH_CAPACITY];
    // rmdir refuses a directory that still has entries, so no content can be lost here.
    return NativePath(path, native, sizeof(native)) && rmdir(native) == 0;
}

bool IsDirectory(const char *path) {
    char native[NATIVE_PATH_CAPACITY];
    struct stat info;
    // stat follows links, so a link to a directory answers true here although ListDirectory
    // reports the same link as ENTRY_OTHER.
    return NativePath(path, native, sizeof(native)) && stat(native, &info) == 0 && S_ISDIR(info.st_mode);
}

std::FILE *OpenFile(const char *path, const char *mode) {
    char native[NATIVE_PATH_CAPACITY];
    if (mode == nullptr || !NativePath(path, native, sizeof(native))) return nullptr;
    return std::fopen(native, mode);
}

bool RemoveFile(const char *path) {
    char native[NATIVE_PATH_CAPACITY];
    // unlink on a symbolic link removes the link and leaves its target alone.
    return NativePath(path, native, sizeof(native)) && unlink(native) == 0;
}


// ---------------------------------------------------------------- debugger output

void DebuggerOutput(const char *text) {
    // fputs must not be given null. No line break is added to a text, so callers bring their own.
    if (text == nullptr) return;
    // One call per text: standard error is unbuffered, and a single fputs
    // keeps texts from several threads whole.
    std::fputs(text, stderr);
}


// ---------------------------------------------------------------- text conversions

namespace {

// One UTF-8 sequence at s: its code point and length in bytes, or 0 for an
// ill-formed sequence (overlong forms, surrogates and values past U+10FFFF
// included). A sequence cut short by the terminator is ill-formed, and the
// terminator stops the scan before anything after it is read.
int DecodeUtf8(const unsigned char *s, uint32_t *codePoint) {
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    // Sequence length, payload bits of the lead byte, smallest value the
    // length may carry.
    int length;
    // The run of leading one bits gives the length: 110 starts two bytes, 1110 three, 11110 four.
    // A continuation byte (10) or a longer run matches none and is rejected.
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    else
        return 0;
    // Indexed by length; the first two entries only fill the places of lengths that do not get
    // here.
    static const uint32_t minimumOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC the value goes from 0x2 over 0x82 to 0x20AC as the loop adds six bits a
    // byte.
    uint32_t value = lead & (0x7Fu >> length);
    for (int i = 1; i < length; ++i) {
        // The terminating NUL is not a continuation byte, so a cut sequence ends here before the
        // next byte is read.
        if ((s[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (s[i] & 0x3Fu);
    }
    // The bytes C0 80 decode to 0, below the 0x80 that two bytes must reach, so this second
    // spelling of NUL is refused.
    if (value < minimumOfLength[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

// The reverse of DecodeUtf8: writes the shortest form and returns its length, 1 to 4. Does no
// range check, so callers pass a valid code point and room for four bytes. 0x20AC becomes E2 82
// AC.
int EncodeUtf8(uint32_t codePoint, unsigned char *out) {
    if (codePoint < 0x80) {
        out[0] = static_cast<unsigned char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    return 4;
}

} // namespace

// wchar_t holds UTF-32 here: one code point per character.
int Utf8ToWide(const char *utf8, wchar_t *out, size_t capacity) {
    if (utf8 == nullptr || out == nullptr || capacity == 0) return -1;
    size_t written = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8); *p != 0;) {
        uint32_t codePoint;
        const int used = DecodeUtf8(p, &codePoint);
        // The + 1 keeps room for the NUL: "ab" needs a capacity of 3. On failure out holds the
        // characters so far without a terminator and must not be used as text.
        if (used == 0 || written + 1 >= capacity) return -1;
        out[written++] = static_cast<wchar_t>(codePoint);
        p += used;
    }
    out[written] = 0;
    return static_cast<int>(written);
}

// There is no ANSI code page here: the narrow set is UTF-8.
int WideToNarrow(const wchar_t *wide, char *out, size_t capacity) {
    if (wide == nullptr || out == nullptr || capacity == 0) return -1;
    size_t written = 0;
    for (; *wide != 0; ++wide) {
        uint32_t codePoint = static_cast<uint32_t>(*wide);
        // Surrogates and values past the Unicode range have no UTF-8 form. A negative wchar_t
        // becomes a large number in the cast above and is caught here too.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = '?';
        unsigned char bytes[4];
        const int length = EncodeUtf8(codePoint, bytes);
        // Using >= leaves a byte for the NUL: a three-byte character fits a capacity of 4 but not
        // 3. Checked before copying, so a character is never split.
        if (written + static_cast<size_t>(length) >= capacity) return -1;
        memcpy(out + written, bytes, static_cast<size_t>(length));
        written += static_cast<size_t>(length);
    }
    out[written] = 0;
    return static_cast<int>(written);
}

// ---------------------------------------------------------------- socket errors and received time-to-live

bool SocketErrorIsAddressNotAvailable(int code) { return code == EADDRNOTAVAIL; }

bool SocketSetReceiveTimeToLive(SocketHandle socket, bool report) {
    int value = report ? 1 : 0;
    // The TTL then comes as a control message beside each datagram, which
    // SocketReceiveFromWithTimeToLive reads; SocketReceiveFrom takes no control data and does not
    // see it.
    return setsockopt(Descriptor(socket), IPPROTO_IP, IP_RECVTTL, &value, sizeof(value)) == 0;
}

int SocketReceiveFromWithTimeToLive(SocketHandle socket, void *buffer, int capacity, IPv4Endpoint *from, int *ttl) {
    *ttl = -1;
    for (;;) {
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        iovec piece{buffer, static_cast<size_t>(capacity)};
        // Room for one control message holding an int, with header and padding. The alignment is
        // needed because the CMSG macros read the bytes as cmsghdr structures.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message;
        // The whole header is rebuilt on each try because recvmsg writes lengths and flags back
        // into it.
        memset(&message, 0, sizeof(message));
        message.msg_name = &address;
        message.msg_namelen = sizeof(address);
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t received = ::recvmsg(Descriptor(socket), &message, MSG_TRUNC);
        if (received >= 0) {
            if (from) *from = FromSockaddr(address);
            // Walks what the kernel attached and copies the TTL out with memcpy, as the data need
            // not be aligned for an int. If none is found, ttl keeps the -1 set at the start.
            for (cmsghdr *part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part))
                if (part->cmsg_level == IPPROTO_IP && part->cmsg_type == IP_TTL)
                    memcpy(ttl, CMSG_DATA(part), sizeof(int));
            // Tested after sender and TTL are stored, so both are valid for a truncated datagram
            // as well.
            if (received > capacity) return SOCKET_RESULT_TRUNCATED;
            return static_cast<int>(received);
        }
        if (errno == EINTR) continue;
        lastSocketError = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SOCKET_RESULT_WOULD_BLOCK;
        return SOCKET_RESULT_ERROR;
    }
}

// ---------------------------------------------------------------- secure random bytes

// getrandom blocks only until the kernel's pool is first initialised; it may
// return fewer bytes than asked (above 256) or be interrupted by a signal.
bool SecureRandomBytes(void *buffer, size_t length) {
    unsigned char *out = static_cast<unsigned char *>(buffer);
    // Repeats until the whole buffer is filled; a length of 0 succeeds without asking the system.
    while (length > 0) {
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            // Nothing was written by an interrupted call, so the same range is asked for again.
            if (errno == EINTR) continue;
            return false;
        }
        // Moves past the bytes received, so a short result is continued where it stopped and no
        // byte is left unfilled.
        out += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace Platform
} // namespace Kelvor
