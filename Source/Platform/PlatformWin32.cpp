// The platform layer on Windows: Winsock 2, the performance counter, Win32
// threads, critical sections and events, the IP helper for interfaces.
//
// Windows headers define macros for many plain names (CreateMutex, SetEvent,
// RemoveDirectory, ...); they are included here only, and the interface's
// names were chosen not to collide with them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
// Asks the headers for the Windows 7 API level, so declarations newer than that are not offered
// here.
#define _WIN32_WINNT 0x0601
#endif

// winsock2.h must come before windows.h, which would otherwise pull in the
// old Winsock 1 declarations.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>
#include <bcrypt.h>

#include "KelPlatform.h"

#include "KelMemoryOverride.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace Kelvor {
namespace Platform {

// ---------------------------------------------------------------- clock

namespace {

// The function-local static is initialised once even when several threads make the first call
// together, so callers need no start-up step.
uint64_t CounterFrequency() {
    // Fixed at boot, so it is read once.
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        // MonotonicMicroseconds divides by this value, so a zero frequency is replaced by 1.
        return f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 1u;
    }();
    return frequency;
}

} // namespace

// Whole seconds and the remainder are scaled separately. With f = 10000000 and c = 25000003, the
// whole part gives 2 * 1000000, the remainder 5000003 gives 500000, and the result is 2500000. The
// remainder is below f, so its product stays small however long the machine has been up.
uint64_t MonotonicMicroseconds() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const uint64_t c = static_cast<uint64_t>(counter.QuadPart);
    const uint64_t f = CounterFrequency();
    // Split so that c * 1000000 cannot overflow.
    return (c / f) * 1000000u + ((c % f) * 1000000u) / f;
}

// Zero gives up the rest of the time slice, and 0xFFFFFFFF is INFINITE, which never returns.
void SleepMilliseconds(unsigned int milliseconds) { ::Sleep(milliseconds); }

// Follows the system clock, which can be set forwards or backwards, so measure intervals with
// MonotonicMicroseconds instead.
int64_t WallClockSeconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts 100 ns ticks since 1601-01-01.
    const uint64_t ticksFrom1601To1970 = 116444736000000000ull;
    // Ten million ticks make a second, and fractions are dropped: 15000000 ticks past the 1970
    // mark give 1.
    return static_cast<int64_t>((ticks - ticksFrom1601To1970) / 10000000u);
}

// ---------------------------------------------------------------- threads

struct Thread {
    // Filled in by StartThread once the thread exists and closed by JoinThread.
    HANDLE handle;
};

namespace {

// 2 MiB of address space per thread; pages are committed as the stack grows into them.
const SIZE_T THREAD_STACK_BYTES = 2097152;

// CreateThread passes a single pointer, so the entry function and its argument travel in this heap
// block. Once the thread runs, the block belongs to it.
struct ThreadStart {
    ThreadEntry entry;
    void *argument;
};

// Copies the block to its own stack and frees it before calling the entry, so the block is not
// held for the life of the thread, nor lost if the entry never returns.
DWORD WINAPI ThreadTrampoline(LPVOID p) {
    ThreadStart start = *static_cast<ThreadStart *>(p);
    KelDelete(static_cast<ThreadStart *>(p), _FILE_AND_LINE_);
    start.entry(start.argument);
    return 0;
}

} // namespace

int NormalThreadPriority() { return THREAD_PRIORITY_NORMAL; }

// Builds everything the thread needs before creating it, so each failure only has to undo
// allocations. A joinable thread is handed back through handle and stays allocated until
// JoinThread; for a detached one handle is left null.
bool StartThread(ThreadEntry entry, void *argument, int priority, bool joinable, Thread **handle) {
    // Cleared first, so the caller sees null on every failure path.
    if (handle) *handle = nullptr;
    Thread *thread = nullptr;
    // Allocated before the thread exists, because a thread already running could not be taken back
    // if this failed.
    if (joinable) {
        thread = KelNew<Thread>(_FILE_AND_LINE_);
        if (thread == nullptr) return false;
    }
    ThreadStart *start = KelNew<ThreadStart>(_FILE_AND_LINE_);
    if (start == nullptr) {
        KelDelete(thread, _FILE_AND_LINE_);
        return false;
    }
    start->entry = entry;
    start->argument = argument;

    // Created suspended so the priority holds from the thread's first
    // instruction; the stack size is the reservation, not the commit.
    DWORD id = 0;
    HANDLE created = CreateThread(nullptr, THREAD_STACK_BYTES, ThreadTrampoline, start,
                                  CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (created == nullptr) {
        // The trampoline never ran, so nobody else will free the start block.
        KelDelete(start, _FILE_AND_LINE_);
        KelDelete(thread, _FILE_AND_LINE_);
        return false;
    }
    // The result is not checked: if the priority is refused, the thread still runs, at the default
    // one.
    SetThreadPriority(created, priority);
    // From here on start belongs to the new thread and may already be freed, so it must not be
    // touched again.
    ResumeThread(created);
    if (joinable) {
        thread->handle = created;
        if (handle) *handle = thread;
    } else {
        // Closing the handle does not stop the thread; it only lets the system drop the thread
        // object when the thread ends.
        CloseHandle(created);
    }
    return true;
}

// Blocks without limit until the thread's entry returns, then frees the Thread, so the pointer is
// dead afterwards and may be joined only once. A thread that joined itself would wait for ever.
void JoinThread(Thread *handle) {
    if (handle == nullptr) return;
    WaitForSingleObject(handle->handle, INFINITE);
    CloseHandle(handle->handle);
    KelDelete(handle, _FILE_AND_LINE_);
}

// Windows may give the same id to a new thread once the old one has ended, so an id identifies a
// thread only while it runs.
uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

// ---------------------------------------------------------------- mutex and event

// A critical section may be entered again by the thread that owns it.
struct Mutex {
    CRITICAL_SECTION section;
};

// Returns null only when the allocation fails. The section is initialised in place and must not be
// copied or moved afterwards.
Mutex *MutexCreate() {
    Mutex *m = KelNew<Mutex>(_FILE_AND_LINE_);
    if (m == nullptr) return nullptr;
    InitializeCriticalSection(&m->section);
    return m;
}

// No thread may hold the mutex or wait for it at this point.
void MutexDestroy(Mutex *m) {
    if (m == nullptr) return;
    DeleteCriticalSection(&m->section);
    KelDelete(m, _FILE_AND_LINE_);
}

// Each nested lock needs its own unlock, made by the same thread, before another thread can enter.
void MutexLock(Mutex *m) { EnterCriticalSection(&m->section); }
void MutexUnlock(Mutex *m) { LeaveCriticalSection(&m->section); }

// Owns one kernel event; EventDestroy closes it.
struct Event {
    HANDLE handle;
};

// The kernel object is made before the wrapper, so a failed allocation has just one handle to
// close.
Event *EventCreate() {
    // Auto-reset, initially unsignalled: a signal releases one waiter.
    HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (handle == nullptr) return nullptr;
    Event *e = KelNew<Event>(_FILE_AND_LINE_);
    if (e == nullptr) {
        CloseHandle(handle);
        return nullptr;
    }
    e->handle = handle;
    return e;
}

// Call this only when no thread waits on the event or is about to signal it.
void EventDestroy(Event *e) {
    if (e == nullptr) return;
    CloseHandle(e->handle);
    KelDelete(e, _FILE_AND_LINE_);
}

// Signals do not add up: two of them before any wait release a single waiter. A waiter should
// therefore check its shared state rather than count wake-ups.
void EventSignal(Event *e) { ::SetEvent(e->handle); }

// A successful wait uses up the signal. False covers both a timeout and a failed wait. Zero tests
// without blocking, and 0xFFFFFFFF waits without limit.
bool EventWait(Event *e, unsigned int timeoutMilliseconds) {
    return WaitForSingleObject(e->handle, timeoutMilliseconds) == WAIT_OBJECT_0;
}

// ---------------------------------------------------------------- atomics

namespace {
// LONG is 32 bits on every Windows target; the Interlocked functions are full barriers.
volatile LONG *AsLong(uint32_t *value) { return reinterpret_cast<volatile LONG *>(value); }
} // namespace

// Returns the value after the change, so a count going from 1 to 2 gives 2; 0xFFFFFFFF wraps to 0.
uint32_t AtomicIncrement32(uint32_t *value) { return static_cast<uint32_t>(InterlockedIncrement(AsLong(value))); }
// Also returns the new value, so exactly one of several racing callers sees the count reach 0.
uint32_t AtomicDecrement32(uint32_t *value) { return static_cast<uint32_t>(InterlockedDecrement(AsLong(value))); }
// Swapping 0 for 0 never changes the value but returns it with a full barrier. The operation
// counts as a write to the processor, so the memory must be writable despite the const parameter.
uint32_t AtomicLoad32(const uint32_t *value) {
    return static_cast<uint32_t>(InterlockedCompareExchange(AsLong(const_cast<uint32_t *>(value)), 0, 0));
}
// An exchange rather than a plain assignment, to get the full barrier; the old value is dropped.
void AtomicStore32(uint32_t *value, uint32_t newValue) {
    InterlockedExchange(AsLong(value), static_cast<LONG>(newValue));
}

// ---------------------------------------------------------------- sockets

namespace {

// Each thread keeps its own copy, so a failure on one thread does not disturb what SocketLastError
// tells another. Successful calls leave it as it was.
thread_local int lastSocketError = 0;

// Must run straight after the failing call, since a later Winsock call can replace the error.
void RememberError() { lastSocketError = WSAGetLastError(); }

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// INVALID_SOCKET (all bits set) becomes INVALID_SOCKET_HANDLE (-1).
SocketHandle Wrap(SOCKET socket) { return static_cast<SocketHandle>(socket); }

// Address and port are copied without swapping, so an IPv4Endpoint holds both in network byte
// order. The zeroing also clears the structure's padding field.
sockaddr_in ToSockaddr(const IPv4Endpoint &endpoint) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

// The inverse of ToSockaddr, again without any byte swap.
IPv4Endpoint FromSockaddr(const sockaddr_in &address) {
    IPv4Endpoint endpoint;
    endpoint.address = address.sin_addr.s_addr;
    endpoint.port = address.sin_port;
    return endpoint;
}

// Sockets are inheritable by default; child processes should not hold ours.
void DoNotInherit(SOCKET socket) { SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0); }

// Reports failure only by its result; the error is not saved for SocketLastError.
bool SetIntOption(SOCKET socket, int level, int name, int value) {
    return setsockopt(socket, level, name, reinterpret_cast<const char *>(&value), sizeof(value)) == 0;
}

} // namespace

// Asks for Winsock 2.2. Winsock counts successful startups, so each needs one
// SocketLibraryCleanup, and a failed one needs none.
bool SocketLibraryStartup() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    return true;
}

void SocketLibraryCleanup() { WSACleanup(); }

// Only a failure to create the socket is reported. The options that follow are best effort, so a
// refused one still yields a usable socket.
SocketHandle SocketOpen(SocketKind kind, int protocol) {
    // Every kind other than the datagram one becomes a stream socket.
    const int type = kind == SOCKET_KIND_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM;
    const SOCKET s = ::socket(AF_INET, type, protocol);
    if (s == INVALID_SOCKET) {
        RememberError();
        return INVALID_SOCKET_HANDLE;
    }
    DoNotInherit(s);
    if (kind == SOCKET_KIND_DATAGRAM) {
        // Without this, an ICMP port-unreachable for an earlier send makes
        // the next recvfrom fail with WSAECONNRESET, which would look like a
        // broken socket to a receive loop.
        BOOL reportResets = FALSE;
        // Winsock demands a place for the byte count when the call is not overlapped, even though
        // nothing is read from it.
        DWORD returned = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &reportResets, sizeof(reportResets), nullptr, 0, &returned, nullptr, nullptr);
        // Windows lets a second socket bind a specific address on a port
        // already bound to the wildcard address; refuse any sharing.
        SetIntOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
        // Lets the IP layer split large datagrams until SocketSetDontFragment turns that off.
        SetIntOption(s, IPPROTO_IP, IP_DONTFRAGMENT, 0);
    }
    return Wrap(s);
}

// An invalid handle is accepted and ignored, so clean-up paths can close a socket that was never
// opened.
void SocketClose(SocketHandle socket) {
    if (socket != INVALID_SOCKET_HANDLE) closesocket(Native(socket));
}

// Port 0 lets the system choose a free port; SocketLocalEndpoint then tells which one it took.
bool SocketBind(SocketHandle socket, const IPv4Endpoint &local) {
    sockaddr_in address = ToSockaddr(local);
    if (::bind(Native(socket), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        RememberError();
        return false;
    }
    return true;
}

// Writes to local only on success. A socket that has not been bound has no local name yet, and the
// query fails.
bool SocketLocalEndpoint(SocketHandle socket, IPv4Endpoint *local) {
    sockaddr_in address;
    int length = sizeof(address);
    if (getsockname(Native(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        RememberError();
        return false;
    }
    *local = FromSockaddr(address);
    return true;
}

// Fails for a socket without a peer, and then leaves remote untouched.
bool SocketRemoteEndpoint(SocketHandle socket, IPv4Endpoint *remote) {
    sockaddr_in address;
    int length = sizeof(address);
    if (getpeername(Native(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        RememberError();
        return false;
    }
    *remote = FromSockaddr(address);
    return true;
}

// Sizes are requests: a refusal is silently ignored and leaves the old size in force.
// SocketSetReceiveBufferSize is the call that reports its result.
void SocketSetBufferSizes(SocketHandle socket, int receiveBytes, int sendBytes) {
    SetIntOption(Native(socket), SOL_SOCKET, SO_RCVBUF, receiveBytes);
    SetIntOption(Native(socket), SOL_SOCKET, SO_SNDBUF, sendBytes);
}

// With lingering off, closing a stream socket returns at once while the system goes on sending
// queued data in the background.
void SocketSetLingerOff(SocketHandle socket) {
    struct linger off;
    off.l_onoff = 0;
    off.l_linger = 0;
    setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&off), sizeof(off));
}

// In non-blocking mode, calls that would have to wait return SOCKET_RESULT_WOULD_BLOCK instead.
// SocketReceiveWaiting depends on this mode to stop.
bool SocketSetNonBlocking(SocketHandle socket, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ioctlsocket(Native(socket), FIONBIO, &mode) == 0;
}

// Windows refuses sends to a broadcast address until this is allowed.
bool SocketSetBroadcast(SocketHandle socket, bool allow) {
    return SetIntOption(Native(socket), SOL_SOCKET, SO_BROADCAST, allow ? 1 : 0);
}

// While set, a datagram too large for the link is refused, which SocketSendTo reports as
// SOCKET_RESULT_MESSAGE_TOO_LONG, rather than split.
bool SocketSetDontFragment(SocketHandle socket, bool dontFragment) {
    return SetIntOption(Native(socket), IPPROTO_IP, IP_DONTFRAGMENT, dontFragment ? 1 : 0);
}

bool SocketGetTimeToLive(SocketHandle socket, int *ttl) {
    int length = sizeof(*ttl);
    return getsockopt(Native(socket), IPPROTO_IP, IP_TTL, reinterpret_cast<char *>(ttl), &length) == 0;
}

bool SocketSetTimeToLive(SocketHandle socket, int ttl) { return SetIntOption(Native(socket), IPPROTO_IP, IP_TTL, ttl); }

// Turns off the Nagle algorithm, so small writes go out at once instead of being gathered; it
// applies to TCP sockets only.
bool SocketSetNoDelay(SocketHandle socket, bool noDelay) {
    return SetIntOption(Native(socket), IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

// Returns the bytes sent or one of three result codes. Size and would-block failures are kept
// apart so the caller can shrink the datagram or try later; the exact code stays in
// SocketLastError.
int SocketSendTo(SocketHandle socket, const void *data, int length, const IPv4Endpoint &to) {
    sockaddr_in address = ToSockaddr(to);
    const int sent = ::sendto(Native(socket), static_cast<const char *>(data), length, 0,
                              reinterpret_cast<sockaddr *>(&address), sizeof(address));
    if (sent != SOCKET_ERROR) return sent;
    RememberError();
    switch (lastSocketError) {
    case WSAEMSGSIZE:
        return SOCKET_RESULT_MESSAGE_TOO_LONG;
    case WSAEWOULDBLOCK:
        return SOCKET_RESULT_WOULD_BLOCK;
    default:
        return SOCKET_RESULT_ERROR;
    }
}

// Takes one datagram, retrying past reports that concern earlier sends. The sender is written for
// whole and truncated datagrams but not for other results, and from may be null.
int SocketReceiveFrom(SocketHandle socket, void *buffer, int capacity, IPv4Endpoint *from) {
    for (;;) {
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        int length = sizeof(address);
        const int received = ::recvfrom(Native(socket), static_cast<char *>(buffer), capacity, 0,
                                        reinterpret_cast<sockaddr *>(&address), &length);
        // Zero is a valid result here: an empty datagram, not a closed connection.
        if (received != SOCKET_ERROR) {
            if (from) *from = FromSockaddr(address);
            return received;
        }
        RememberError();
        switch (lastSocketError) {
        case WSAEMSGSIZE:
            // The datagram was longer than the buffer; its tail is lost.
            if (from) *from = FromSockaddr(address);
            return SOCKET_RESULT_TRUNCATED;
        case WSAEWOULDBLOCK:
            return SOCKET_RESULT_WOULD_BLOCK;
        case WSAECONNRESET:
        case WSAENETRESET:
            // ICMP reports about earlier sends (should SIO_UDP_CONNRESET not
            // have been honoured); they say nothing about this socket.
            continue;
        default:
            return SOCKET_RESULT_ERROR;
        }
    }
}

// Winsock has no batch receive: one recvfrom per datagram until none waits.
int SocketReceiveWaiting(SocketHandle socket, ReceivedDatagram *datagrams, int count) {
    // The caller may ask for more, but one call never fills more than the batch limit.
    if (count > SOCKET_RECEIVE_BATCH_LIMIT) count = SOCKET_RECEIVE_BATCH_LIMIT;
    int filled = 0;
    // Needs a non-blocking socket: on a blocking one, the recvfrom after the last queued datagram
    // would wait instead of ending the loop.
    while (filled < count) {
        ReceivedDatagram &datagram = datagrams[filled];
        const int received = SocketReceiveFrom(socket, datagram.buffer, datagram.capacity, &datagram.from);
        if (received == SOCKET_RESULT_WOULD_BLOCK) break;
        // An error after some datagrams is held back so they are not lost: three received and then
        // a failure returns 3. Only a failure on the first receive returns the error.
        if (received < 0 && received != SOCKET_RESULT_TRUNCATED) return filled > 0 ? filled : SOCKET_RESULT_ERROR;
        // A truncated datagram still takes a slot, and its length is then SOCKET_RESULT_TRUNCATED
        // rather than a byte count, so check it before using the data.
        datagram.length = received;
        ++filled;
    }
    return filled;
}

// False means either a timeout or a failed select. The first argument of select is ignored on
// Windows.
bool SocketWaitWritable(SocketHandle socket, unsigned int timeoutMilliseconds) {
    fd_set writeSet;
    FD_ZERO(&writeSet);
    FD_SET(Native(socket), &writeSet);
    timeval timeout;
    // The microsecond field must stay below a million, so 1500 ms becomes 1 s and 500000 us.
    timeout.tv_sec = static_cast<long>(timeoutMilliseconds / 1000);
    timeout.tv_usec = static_cast<long>((timeoutMilliseconds % 1000) * 1000);
    return ::select(0, nullptr, &writeSet, nullptr, &timeout) > 0;
}

// Winsock has no way to wake a thread blocked in recvfrom short of closing
// the socket; the caller sends the socket a datagram of its own instead.
void SocketWakeReceiver(SocketHandle) {}

// Returns 0 when connected at once. On SOCKET_RESULT_WOULD_BLOCK the attempt goes on in the
// background: wait for it with SocketPoll, then ask SocketPendingError how it ended.
int SocketConnect(SocketHandle socket, const IPv4Endpoint &remote) {
    sockaddr_in address = ToSockaddr(remote);
    if (::connect(Native(socket), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) return 0;
    RememberError();
    // A non-blocking connect in progress reports WSAEWOULDBLOCK on Windows.
    if (lastSocketError == WSAEWOULDBLOCK || lastSocketError == WSAEINPROGRESS) return SOCKET_RESULT_WOULD_BLOCK;
    return SOCKET_RESULT_ERROR;
}

bool SocketListen(SocketHandle socket, int backlog) {
    if (::listen(Native(socket), backlog) != 0) {
        RememberError();
        return false;
    }
    return true;
}

// The new socket is separate from the listener and the caller must close it. remote may be null
// and is written only on success.
SocketHandle SocketAccept(SocketHandle socket, IPv4Endpoint *remote) {
    sockaddr_in address;
    int length = sizeof(address);
    const SOCKET accepted = ::accept(Native(socket), reinterpret_cast<sockaddr *>(&address), &length);
    if (accepted == INVALID_SOCKET) {
        RememberError();
        return INVALID_SOCKET_HANDLE;
    }
    DoNotInherit(accepted);
    if (remote) *remote = FromSockaddr(address);
    return Wrap(accepted);
}

// A non-blocking stream may take fewer bytes than offered, so the caller must send the rest from
// the returned count on.
int SocketSend(SocketHandle socket, const void *data, int length) {
    const int sent = ::send(Native(socket), static_cast<const char *>(data), length, 0);
    if (sent != SOCKET_ERROR) return sent;
    RememberError();
    return lastSocketError == WSAEWOULDBLOCK ? SOCKET_RESULT_WOULD_BLOCK : SOCKET_RESULT_ERROR;
}

// On a stream, 0 means that the peer has finished sending, unlike an empty datagram in
// SocketReceiveFrom.
int SocketReceive(SocketHandle socket, void *buffer, int capacity) {
    const int received = ::recv(Native(socket), static_cast<char *>(buffer), capacity, 0);
    if (received != SOCKET_ERROR) return received;
    RememberError();
    return lastSocketError == WSAEWOULDBLOCK ? SOCKET_RESULT_WOULD_BLOCK : SOCKET_RESULT_ERROR;
}

// Ends both directions but keeps the handle, which still has to go to SocketClose.
void SocketShutdownBoth(SocketHandle socket) { ::shutdown(Native(socket), SD_BOTH); }

// Returns 0 when no error is pending. If the query itself fails, its own error code is returned,
// so the caller never mistakes that for success.
int SocketPendingError(SocketHandle socket) {
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
        return WSAGetLastError();
    return error;
}

namespace {

// An fd_set of any size: Winsock's fd_set is a count followed by an array,
// and select reads as many entries as the count says.
class SocketSet {
  public:
    // count is the room needed. Up to FD_SETSIZE sockets fit in the inline set; a larger count
    // gets a heap block with a longer array. For 100 sockets on a 64-bit build that is 8 bytes of
    // header plus 100 * 8, or 808.
    explicit SocketSet(int count) : set(&inlineSet) {
        if (count > FD_SETSIZE) {
            const size_t bytes = offsetof(fd_set, fd_array) + sizeof(SOCKET) * static_cast<size_t>(count);
            set = static_cast<fd_set *>(kelMalloc_Ex(bytes, _FILE_AND_LINE_));
            if (set == nullptr) notifyOutOfMemory(_FILE_AND_LINE_);
        }
        if (set) set->fd_count = 0;
    }
    ~SocketSet() {
        if (set != &inlineSet) kelFree_Ex(set, _FILE_AND_LINE_);
    }
    // A copy's pointer would lead into the other object's inline set, or both would free the same
    // heap block.
    SocketSet(const SocketSet &) = delete;
    SocketSet &operator=(const SocketSet &) = delete;

    // Must be checked before the other methods, which use the pointer without a test.
    bool Valid() const { return set != nullptr; }
    // Writes directly because the FD_SET macro stops at FD_SETSIZE. There is no bounds check, so
    // no more sockets may be added than the constructor was told.
    void Add(SOCKET s) { set->fd_array[set->fd_count++] = s; }
    // Meaningful after select, which rewrites the set to hold just the ready sockets.
    bool Contains(SOCKET s) { return __WSAFDIsSet(s, set) != 0; }
    fd_set *Get() { return set; }

  private:
    fd_set inlineSet;
    // Points at inlineSet or at a heap block; the destructor compares the two to know whether
    // there is something to free.
    fd_set *set;
};

} // namespace

// Returns how many sockets are ready, 0 on a timeout or -1 on failure. Either result array may be
// null; otherwise it needs count entries, matched to sockets by index.
int SocketPoll(const SocketHandle *sockets, int count, bool *readable, bool *writable, bool wantWritable,
               unsigned int timeoutMilliseconds) {
    if (count <= 0) {
        // select refuses empty sets on Windows; waiting is what was asked.
        ::Sleep(timeoutMilliseconds);
        return 0;
    }
    // Each set has room for all sockets, so the Add calls below cannot run past the end.
    SocketSet readSet(count), writeSet(count), errorSet(count);
    if (!readSet.Valid() || !writeSet.Valid() || !errorSet.Valid()) return -1;
    for (int i = 0; i < count; ++i) {
        readSet.Add(Native(sockets[i]));
        if (wantWritable) writeSet.Add(Native(sockets[i]));
        // A failed non-blocking connect is reported here, not as writable.
        errorSet.Add(Native(sockets[i]));
    }
    timeval timeout;
    timeout.tv_sec = static_cast<long>(timeoutMilliseconds / 1000);
    timeout.tv_usec = static_cast<long>((timeoutMilliseconds % 1000) * 1000);
    const int result = ::select(0, readSet.Get(), wantWritable ? writeSet.Get() : nullptr, errorSet.Get(), &timeout);
    if (result == SOCKET_ERROR) {
        RememberError();
        // After a failed select the sets say nothing useful, so both arrays are cleared rather
        // than left with old values.
        for (int i = 0; i < count; ++i) {
            if (readable) readable[i] = false;
            if (writable) writable[i] = false;
        }
        return -1;
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        const SOCKET s = Native(sockets[i]);
        // A failed socket is marked both readable and writable, even if writability was not asked
        // for, so that the caller's next operation on it meets the error.
        const bool failed = errorSet.Contains(s);
        const bool canRead = readSet.Contains(s) || failed;
        const bool canWrite = (wantWritable && writeSet.Contains(s)) || failed;
        if (readable) readable[i] = canRead;
        if (writable) writable[i] = canWrite;
        // Counts sockets, not conditions: one that is both readable and writable adds 1.
        if (canRead || canWrite) ++ready;
    }
    return ready;
}

// Meaningful only right after a failed call on the same thread that saves its error, since success
// does not reset it.
int SocketLastError() { return lastSocketError; }

// Always leaves some text in a non-empty buffer. If the system has no text for the code, or it
// does not fit, the number is written instead, cut to the buffer if necessary.
void SocketErrorText(int code, char *text, size_t textSize) {
    if (text == nullptr || textSize == 0) return;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, static_cast<DWORD>(textSize), nullptr);
    if (length == 0) {
        snprintf(text, textSize, "error %d", code);
        return;
    }
    // The system's texts end with a line break.
    size_t end = strlen(text);
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) text[--end] = 0;
}

// ---------------------------------------------------------------- stream servers and readiness sets

// Windows lets a listener bind a port whose old connections linger without
// any option, and its SO_REUSEADDR would let a second socket take a port
// that is in use.
bool SocketSetReuseAddress(SocketHandle, bool) { return true; }

bool SocketSetReceiveBufferSize(SocketHandle socket, int bytes) {
    return SetIntOption(Native(socket), SOL_SOCKET, SO_RCVBUF, bytes);
}

// Like SocketPoll, but each entry chooses its own conditions and receives its own answers. Returns
// the number of ready entries, 0 on a timeout or -1 on failure.
int SocketWaitReadiness(ReadinessEntry *entries, int count, unsigned int timeoutMilliseconds) {
    if (count < 0) return -1;
    int readers = 0, writers = 0;
    for (int i = 0; i < count; ++i) {
        // Cleared before anything can fail, so no early return leaves answers from a previous
        // call.
        entries[i].readable = entries[i].writable = false;
        // The counts set the exact room for the two sets filled below, so both loops must test the
        // same flags.
        if (entries[i].wantRead) ++readers;
        if (entries[i].wantWrite) ++writers;
    }
    if (readers + writers == 0) {
        // select refuses empty sets; waiting is what was asked.
        ::Sleep(timeoutMilliseconds);
        return 0;
    }
    // No exception set: it reports urgent data, which a receive does not
    // take, so a socket that got some would stay ready for ever.
    SocketSet readSet(readers), writeSet(writers);
    if (!readSet.Valid() || !writeSet.Valid()) return -1;
    for (int i = 0; i < count; ++i) {
        if (entries[i].wantRead) readSet.Add(Native(entries[i].socket));
        if (entries[i].wantWrite) writeSet.Add(Native(entries[i].socket));
    }
    timeval timeout;
    timeout.tv_sec = static_cast<long>(timeoutMilliseconds / 1000);
    timeout.tv_usec = static_cast<long>((timeoutMilliseconds % 1000) * 1000);
    // A set without sockets is passed as null; at least one of the two is not empty here.
    const int result = ::select(0, readers > 0 ? readSet.Get() : nullptr, writers > 0 ? writeSet.Get() : nullptr,
                                nullptr, &timeout);
    if (result == SOCKET_ERROR) {
        RememberError();
        return -1;
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        ReadinessEntry &entry = entries[i];
        // The want flag is tested as well because one socket may appear in two entries, and an
        // entry must not report a condition that only the other asked for.
        entry.readable = entry.wantRead && readSet.Contains(Native(entry.socket));
        entry.writable = entry.wantWrite && writeSet.Contains(Native(entry.socket));
        if (entry.readable || entry.writable) ++ready;
    }
    return ready;
}

// ---------------------------------------------------------------- names and interfaces

namespace {

// Hands the lookup's error code back separately, so ResolveHostIPv4 can tell an unstarted Winsock
// from an unknown host.
bool ResolveWithStartedLibrary(const char *host, uint32_t *address, int *error) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Fixing one socket type keeps the resolver from returning the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *results = nullptr;
    *error = getaddrinfo(host, nullptr, &hints, &results);
    if (*error != 0 || results == nullptr) return false;
    bool found = false;
    for (addrinfo *r = results; r != nullptr; r = r->ai_next) {
        // The first IPv4 result in the resolver's order wins; the value is already in network byte
        // order.
        if (r->ai_family == AF_INET && r->ai_addr != nullptr) {
            *address = reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(results);
    return found;
}

// The adapter list from the IP helper, allocated through the memory hooks.
class AdapterList {
  public:
    // Fetches the list at once. Any failure leaves the pointer null, which callers walking from
    // First see as an empty list.
    AdapterList() : adapters(nullptr) {
        const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        // The size is also an output: when the buffer is too small the call stores the size it
        // needs, and the next attempt allocates that much.
        ULONG size = 16384;
        // The list can grow between the size query and the fetch; retry a few times.
        for (int attempt = 0; attempt < 4; ++attempt) {
            adapters = static_cast<IP_ADAPTER_ADDRESSES *>(kelMalloc_Ex(size, _FILE_AND_LINE_));
            if (adapters == nullptr) {
                notifyOutOfMemory(_FILE_AND_LINE_);
                return;
            }
            const ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr, adapters, &size);
            if (result == NO_ERROR) return;
            kelFree_Ex(adapters, _FILE_AND_LINE_);
            adapters = nullptr;
            // Only a short buffer is worth another try; other errors would just repeat.
            if (result != ERROR_BUFFER_OVERFLOW) return;
        }
    }
    ~AdapterList() { kelFree_Ex(adapters, _FILE_AND_LINE_); }
    AdapterList(const AdapterList &) = delete;
    AdapterList &operator=(const AdapterList &) = delete;

    // The entries live inside this object's buffer, so pointers to them must not outlive it.
    const IP_ADAPTER_ADDRESSES *First() const { return adapters; }

  private:
    IP_ADAPTER_ADDRESSES *adapters;
};

bool IsIPv4(const IP_ADAPTER_UNICAST_ADDRESS *unicast) {
    return unicast->Address.lpSockaddr != nullptr && unicast->Address.lpSockaddr->sa_family == AF_INET;
}

// Valid only after IsIPv4 has accepted the entry, since the cast assumes an IPv4 socket address.
uint32_t AddressOf(const IP_ADAPTER_UNICAST_ADDRESS *unicast) {
    return reinterpret_cast<const sockaddr_in *>(unicast->Address.lpSockaddr)->sin_addr.s_addr;
}

} // namespace

// Tries the lookup first and starts Winsock only if that was the reason it failed. The address is
// written only when true is returned.
bool ResolveHostIPv4(const char *host, uint32_t *address) {
    if (host == nullptr || host[0] == 0) return false;
    int error = 0;
    if (ResolveWithStartedLibrary(host, address, &error)) return true;
    if (error != WSANOTINITIALISED) return false;
    // A lookup made before any socket user started Winsock: start it for
    // this call only (WSAStartup counts its own references).
    if (!SocketLibraryStartup()) return false;
    const bool found = ResolveWithStartedLibrary(host, address, &error);
    // Balances the startup above whether or not the host was found.
    SocketLibraryCleanup();
    return found;
}

// Collects addresses of adapters that are up, in network byte order, and returns how many were
// stored. Loopback is reported only when there is no other address, so a machine without a network
// still gets one entry.
int LocalIPv4Addresses(uint32_t *addresses, int maxCount) {
    AdapterList list;
    int count = 0;
    uint32_t loopback = 0;
    bool haveLoopback = false;
    for (const IP_ADAPTER_ADDRESSES *a = list.First(); a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        const bool isLoopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            if (!IsIPv4(u)) continue;
            const uint32_t address = AddressOf(u);
            // The address itself tells loopback too (127.0.0.0/8).
            if (isLoopback || (reinterpret_cast<const unsigned char *>(&address)[0] == 127)) {
                // Only the first loopback address is kept for the fallback.
                if (!haveLoopback) loopback = address;
                haveLoopback = true;
                continue;
            }
            // Addresses beyond maxCount are dropped without notice.
            if (count < maxCount) addresses[count++] = address;
        }
    }
    if (count == 0 && haveLoopback && maxCount > 0) addresses[count++] = loopback;
    return count;
}

// Finds the adapter entry that has exactly this address, given in network byte order, and turns
// its prefix length into a mask. The adapter need not be up.
bool InterfaceNetmask(uint32_t address, uint32_t *netmask) {
    AdapterList list;
    for (const IP_ADAPTER_ADDRESSES *a = list.First(); a != nullptr; a = a->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            if (!IsIPv4(u) || AddressOf(u) != address) continue;
            // A prefix over 32 would make the shift count below negative.
            const unsigned int prefix = u->OnLinkPrefixLength > 32 ? 32 : u->OnLinkPrefixLength;
            // A prefix of 20 shifts by 12 and gives 0xFFFFF000, stored as the bytes 255, 255, 240,
            // 0. Zero is handled apart because shifting a 32-bit value by 32 is undefined.
            const uint32_t hostOrder = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
            // To network byte order, byte by byte.
            unsigned char *bytes = reinterpret_cast<unsigned char *>(netmask);
            bytes[0] = static_cast<unsigned char>(hostOrder >> 24);
            bytes[1] = static_cast<unsigned char>(hostOrder >> 16);
            bytes[2] = static_cast<unsigned char>(hostOrder >> 8);
            bytes[3] = static_cast<unsigned char>(hostOrder);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- files and directories

namespace {

// A reparse point (a symbolic link or junction) is reported as itself, so a
// walk never leaves the tree through one.
DirectoryEntryKind KindOf(DWORD attributes) {
    // Tested before the directory bit, because a junction or a link to a directory carries both.
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) return ENTRY_OTHER;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ENTRY_DIRECTORY;
    return ENTRY_REGULAR_FILE;
}

} // namespace

// Calls the visitor once per entry, leaving out the two dot entries. A visitor that returns false
// ends the walk early, which still counts as success. The entry is a local, so the visitor must
// copy what it wants to keep.
bool ListDirectory(const char *path, DirectoryVisitor visitor, void *context) {
    if (path == nullptr || !IsDirectory(path)) return false;
    char pattern[4096];
    const size_t length = strlen(path);
    const bool hasSeparator = length > 0 && (path[length - 1] == '\\' || path[length - 1] == '/');
    const int written = snprintf(pattern, sizeof(pattern), "%s%s*", path, hasSeparator ? "" : "\\");
    // A cut pattern would search for something else, so a path that does not fit is refused.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(pattern)) return false;

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty drive root
    do {
        // Passing these on would send a recursive walk round in circles or up to the parent.
        if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
        DirectoryEntry entry;
        // A name longer than the entry's field is cut, but is still terminated.
        snprintf(entry.name, sizeof(entry.name), "%s", found.cFileName);
        entry.kind = KindOf(found.dwFileAttributes);
        // System entries count as hidden too.
        entry.hidden = (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        entry.size = entry.kind != ENTRY_REGULAR_FILE
                         ? 0
                         : (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        if (!visitor(entry, context)) break;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

// An existing directory counts as success, but a file of that name does not: Windows reports the
// same error for both, hence the second check. Missing parents are not created.
bool MakeDirectory(const char *path) {
    if (CreateDirectoryA(path, nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && IsDirectory(path);
}

// Windows refuses to remove a directory that still has entries, so contents must be removed first.
bool RemoveEmptyDirectory(const char *path) { return RemoveDirectoryA(path) != 0; }

// A missing path yields INVALID_FILE_ATTRIBUTES, which has every bit set and would pass the
// directory test, so it is ruled out first. A junction counts as a directory here, though KindOf
// reports it as ENTRY_OTHER.
bool IsDirectory(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The caller owns the returned stream and must close it.
std::FILE *OpenFile(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    return std::fopen(path, mode);
}

bool RemoveFile(const char *path) { return path != nullptr && DeleteFileA(path) != 0; }


// ---------------------------------------------------------------- debugger output

void DebuggerOutput(const char *text) {
    if (text == nullptr) return;
    OutputDebugStringA(text);
}


// ---------------------------------------------------------------- text conversions

namespace {

// The conversion calls take an int, and a larger size cast directly could turn negative or zero.
// Capping only understates the room.
int ClampCapacity(size_t capacity) { return capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity); }

} // namespace

// Returns the number of wide characters without the terminator, or -1. Two bytes that encode one
// accented letter give 1, while a character outside the basic plane gives 2, its surrogate pair.
int Utf8ToWide(const char *utf8, wchar_t *out, size_t capacity) {
    if (utf8 == nullptr || out == nullptr || capacity == 0) return -1;
    if (utf8[0] == 0) {
        out[0] = 0;
        return 0;
    }
    // The length of -1 converts up to and including the terminator. Malformed UTF-8 and a buffer
    // that is too small both give 0, which becomes -1 below.
    const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, ClampCapacity(capacity));
    return written > 0 ? written - 1 : -1; // the count includes the terminator
}

// Converts to the system's ANSI code page, not to UTF-8. Characters which that code page lacks are
// replaced without any report, so the result may not convert back to the same text.
int WideToNarrow(const wchar_t *wide, char *out, size_t capacity) {
    if (wide == nullptr || out == nullptr || capacity == 0) return -1;
    if (wide[0] == 0) {
        out[0] = 0;
        return 0;
    }
    const int written = WideCharToMultiByte(CP_ACP, 0, wide, -1, out, ClampCapacity(capacity), nullptr, nullptr);
    return written > 0 ? written - 1 : -1;
}

// ---------------------------------------------------------------- socket errors and received time-to-live

bool SocketErrorIsAddressNotAvailable(int code) { return code == WSAEADDRNOTAVAIL; }

// While on, the system attaches the time-to-live to each received datagram, where
// SocketReceiveFromWithTimeToLive looks for it.
bool SocketSetReceiveTimeToLive(SocketHandle socket, bool report) {
    DWORD value = report ? 1 : 0;
    return setsockopt(Native(socket), IPPROTO_IP, IP_RECVTTL, reinterpret_cast<const char *>(&value),
                      sizeof(value)) == 0;
}

namespace {

// WSARecvMsg is an extension Winsock hands out per socket.
LPFN_WSARECVMSG ReceiveMessageFunction(SOCKET socket) {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD bytes = 0;
    // A failure gives null, which the caller takes as a cue to receive without the time-to-live.
    if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &function, sizeof(function), &bytes,
                 nullptr, nullptr) != 0)
        return nullptr;
    return function;
}

} // namespace

// Works like SocketReceiveFrom but also reads the control data that comes with the datagram. ttl
// must not be null, and it stays -1 whenever no value was delivered.
int SocketReceiveFromWithTimeToLive(SocketHandle socket, void *buffer, int capacity, IPv4Endpoint *from, int *ttl) {
    *ttl = -1;
    const LPFN_WSARECVMSG receive = ReceiveMessageFunction(Native(socket));
    // The datagram matters more than its time-to-live, so without the extension it is still
    // received and ttl remains -1.
    if (receive == nullptr) return SocketReceiveFrom(socket, buffer, capacity, from);
    for (;;) {
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        WSABUF piece;
        piece.buf = static_cast<char *>(buffer);
        piece.len = static_cast<ULONG>(capacity);
        // Room for one control message holding an int, including its header and padding.
        char control[WSA_CMSG_SPACE(sizeof(int))];
        WSAMSG message;
        // Rebuilt on each pass, because the receive call overwrites the name and control lengths.
        memset(&message, 0, sizeof(message));
        message.name = reinterpret_cast<sockaddr *>(&address);
        message.namelen = sizeof(address);
        message.lpBuffers = &piece;
        message.dwBufferCount = 1;
        message.Control.buf = control;
        message.Control.len = sizeof(control);
        DWORD received = 0;
        if (receive(Native(socket), &message, &received, nullptr, nullptr) == 0) {
            if (from) *from = FromSockaddr(address);
            // Walks the control messages and copies the value out with memcpy, so its alignment
            // does not matter.
            for (WSACMSGHDR *part = WSA_CMSG_FIRSTHDR(&message); part != nullptr; part = WSA_CMSG_NXTHDR(&message, part))
                if (part->cmsg_level == IPPROTO_IP && part->cmsg_type == IP_TTL)
                    memcpy(ttl, WSA_CMSG_DATA(part), sizeof(int));
            return static_cast<int>(received);
        }
        RememberError();
        // The same mapping as in SocketReceiveFrom, so callers can treat both functions alike; a
        // truncated datagram leaves ttl at -1.
        switch (lastSocketError) {
        case WSAEMSGSIZE:
            if (from) *from = FromSockaddr(address);
            return SOCKET_RESULT_TRUNCATED;
        case WSAEWOULDBLOCK:
            return SOCKET_RESULT_WOULD_BLOCK;
        case WSAECONNRESET:
        case WSAENETRESET:
            // Applies to the outer loop, not the switch: the receive is simply tried again.
            continue;
        default:
            return SOCKET_RESULT_ERROR;
        }
    }
}

// ---------------------------------------------------------------- secure random bytes

// The system-preferred generator needs no algorithm handle. Its length is a
// ULONG, so very large requests go in pieces.
bool SecureRandomBytes(void *buffer, size_t length) {
    // A length of zero succeeds without calling the generator.
    unsigned char *out = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        // Pieces are at most 1 GiB: a request for 2.5 GiB takes three calls, of 1, 1 and 0.5 GiB.
        const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
        // A failure part way leaves the buffer only partly filled, so the caller must discard it
        // when the result is false.
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += piece;
        length -= piece;
    }
    return true;
}

} // namespace Platform
} // namespace Kelvor
