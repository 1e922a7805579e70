// The platform layer: the only interface between the library and the
// operating system. Two implementations exist, PlatformPosix.cpp (Linux) and
// PlatformWin32.cpp (Windows, Winsock 2); nothing else in the library includes
// a system header of one platform.
//
// Addresses and ports cross this interface in network byte order, exactly as
// they are stored in a SystemAddress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Kelvor {
namespace Platform {

// ---------------------------------------------------------------- clock

// Microseconds of a monotonic clock with an arbitrary origin.
uint64_t MonotonicMicroseconds();

// Blocks the calling thread; 0 yields the processor.
void SleepMilliseconds(unsigned int milliseconds);

// Seconds since 1970-01-01 00:00:00 UTC, from the wall clock.
int64_t WallClockSeconds();

// ---------------------------------------------------------------- threads

typedef void (*ThreadEntry)(void *argument);
struct Thread;

// The priority a thread gets when its creator names none.
int NormalThreadPriority();

// Starts entry(argument) on a new thread with a 2 MiB stack. A detached thread
// keeps no handle (*handle is set to null); a joinable one must be given to
// JoinThread exactly once. Returns false when no thread could be created.
// Priorities are the platform's own scale; Linux ignores them.
bool StartThread(ThreadEntry entry, void *argument, int priority, bool joinable, Thread **handle);

// Waits for a joinable thread to end and releases its handle.
void JoinThread(Thread *handle);

// An identifier of the calling thread, unique among running threads.
uint64_t CurrentThreadId();

// ---------------------------------------------------------------- mutex and event

// A recursive mutex: the thread holding it may lock it again.
struct Mutex;
Mutex *MutexCreate();
void MutexDestroy(Mutex *mutex);
void MutexLock(Mutex *mutex);
void MutexUnlock(Mutex *mutex);

// An auto-reset event: a signal wakes one waiter (or the next one to wait)
// and resets the event.
struct Event;
Event *EventCreate();
void EventDestroy(Event *event);
void EventSignal(Event *event);
// Returns true when signalled, false when the time ran out.
bool EventWait(Event *event, unsigned int timeoutMilliseconds);

// ---------------------------------------------------------------- atomics

// Sequentially consistent operations on a 32-bit word; increment and
// decrement return the new value.
uint32_t AtomicIncrement32(uint32_t *value);
uint32_t AtomicDecrement32(uint32_t *value);
uint32_t AtomicLoad32(const uint32_t *value);
void AtomicStore32(uint32_t *value, uint32_t newValue);

// ---------------------------------------------------------------- sockets

typedef intptr_t SocketHandle;
const SocketHandle INVALID_SOCKET_HANDLE = -1;

struct IPv4Endpoint {
    uint32_t address; // network byte order; 0 means any
    uint16_t port;    // network byte order
};

enum SocketKind { SOCKET_KIND_DATAGRAM, SOCKET_KIND_STREAM };

// Results of send and receive calls below zero.
enum SocketResult {
    SOCKET_RESULT_ERROR = -1,
    SOCKET_RESULT_WOULD_BLOCK = -2,
    SOCKET_RESULT_MESSAGE_TOO_LONG = -3, // the datagram exceeds what the path allows
    SOCKET_RESULT_TRUNCATED = -4,        // a received datagram did not fit the buffer
    SOCKET_RESULT_CLOSED = -5            // the socket was shut down for receiving
};

// Socket-library start-up and clean-up (Winsock needs them; POSIX does not).
bool SocketLibraryStartup();
void SocketLibraryCleanup();

// An IPv4 socket. UDP sockets are created with don't-fragment off, and
// without address reuse: a second bind of a bound port fails.
SocketHandle SocketOpen(SocketKind kind, int protocol);
void SocketClose(SocketHandle socket);
bool SocketBind(SocketHandle socket, const IPv4Endpoint &local);
bool SocketLocalEndpoint(SocketHandle socket, IPv4Endpoint *local);
bool SocketRemoteEndpoint(SocketHandle socket, IPv4Endpoint *remote);

// Options; the setters return false when the platform refused.
void SocketSetBufferSizes(SocketHandle socket, int receiveBytes, int sendBytes);
void SocketSetLingerOff(SocketHandle socket);
bool SocketSetNonBlocking(SocketHandle socket, bool nonBlocking);
bool SocketSetBroadcast(SocketHandle socket, bool allow);
bool SocketSetDontFragment(SocketHandle socket, bool dontFragment);
bool SocketGetTimeToLive(SocketHandle socket, int *ttl);
bool SocketSetTimeToLive(SocketHandle socket, int ttl);
bool SocketSetNoDelay(SocketHandle socket, bool noDelay);

// Datagrams. SocketSendTo returns the bytes sent or a SocketResult;
// SocketReceiveFrom blocks (unless the socket is non-blocking) and returns
// the datagram's length or a SocketResult.
int SocketSendTo(SocketHandle socket, const void *data, int length, const IPv4Endpoint &to);
int SocketReceiveFrom(SocketHandle socket, void *buffer, int capacity, IPv4Endpoint *from);

// One datagram of a batch receive: the caller sets buffer and capacity, the
// call fills length (the datagram's bytes, or SOCKET_RESULT_TRUNCATED when it
// did not fit) and the sender.
struct ReceivedDatagram {
    void *buffer;
    int capacity;
    int length;
    IPv4Endpoint from;
};

// The most datagrams one SocketReceiveWaiting call takes.
const int SOCKET_RECEIVE_BATCH_LIMIT = 64;

// Takes the datagrams already waiting on a non-blocking socket, at most
// count (itself at most SOCKET_RECEIVE_BATCH_LIMIT), without waiting for
// more. Returns how many entries were filled (0 when nothing waits) or
// SOCKET_RESULT_ERROR. Linux reads them with one system call (recvmmsg);
// elsewhere it is one receive per datagram.
int SocketReceiveWaiting(SocketHandle socket, ReceivedDatagram *datagrams, int count);

// Waits up to timeoutMilliseconds until a datagram can be sent without
// blocking; false when the time ran out (or the wait failed).
bool SocketWaitWritable(SocketHandle socket, unsigned int timeoutMilliseconds);

// Makes a receive blocked on this socket return. On POSIX this shuts the
// socket down for reading; where the platform has no such wake-up it does
// nothing and the caller sends the socket a datagram of its own.
void SocketWakeReceiver(SocketHandle socket);

// Streams. SocketConnect returns 0 when connected, SOCKET_RESULT_WOULD_BLOCK
// while a non-blocking connect is in progress, or SOCKET_RESULT_ERROR.
int SocketConnect(SocketHandle socket, const IPv4Endpoint &remote);
bool SocketListen(SocketHandle socket, int backlog);
SocketHandle SocketAccept(SocketHandle socket, IPv4Endpoint *remote);
int SocketSend(SocketHandle socket, const void *data, int length);
int SocketReceive(SocketHandle socket, void *buffer, int capacity);
void SocketShutdownBoth(SocketHandle socket);
// The pending error of a socket (0 when none), e.g. after a non-blocking connect.
int SocketPendingError(SocketHandle socket);

// Readiness: waits up to timeoutMilliseconds; on return readable[i] and
// writable[i] tell each socket's state. Returns the number of ready sockets,
// 0 on time-out, -1 on error.
int SocketPoll(const SocketHandle *sockets, int count, bool *readable, bool *writable, bool wantWritable,
               unsigned int timeoutMilliseconds);

// The last error of a socket call on this thread, and its text.
int SocketLastError();
void SocketErrorText(int code, char *text, size_t textSize);

// ---------------------------------------------------------------- stream servers and readiness sets
// (the TCP interface: a listener that can be restarted on its port, and one
// wait over many streams, each with its own interest)

// Lets a listening socket bind a port whose earlier connections still
// linger (TIME_WAIT), never one that another socket is listening on. On
// Windows that is the default and its SO_REUSEADDR would allow taking a port
// in use, so nothing is set there.
bool SocketSetReuseAddress(SocketHandle socket, bool reuse);

// The receive buffer alone (SocketSetBufferSizes sets both).
bool SocketSetReceiveBufferSize(SocketHandle socket, int bytes);

// One socket of a readiness wait: the caller sets socket, wantRead and
// wantWrite; the wait sets readable (data, end of stream or an error is
// waiting) and writable (a send would not block, or an error is waiting).
// An entry with neither interest is skipped. Urgent (out-of-band) data does
// not count as readable.
struct ReadinessEntry {
    SocketHandle socket;
    bool wantRead;
    bool wantWrite;
    bool readable;
    bool writable;
};

// Waits up to timeoutMilliseconds until one of the entries is ready. Returns
// the number of ready entries, 0 on time-out, -1 on error. Any number of
// entries, and any descriptor value, is allowed.
int SocketWaitReadiness(ReadinessEntry *entries, int count, unsigned int timeoutMilliseconds);

// ---------------------------------------------------------------- names and interfaces

// Resolves a host name (or dotted-decimal text) to its first IPv4 address.
bool ResolveHostIPv4(const char *host, uint32_t *address);

// The host's IPv4 addresses from its interfaces that are up, at most
// maxCount; loopback only when it is the only one. Returns the count.
int LocalIPv4Addresses(uint32_t *addresses, int maxCount);

// The network mask of the local interface that has this address.
bool InterfaceNetmask(uint32_t address, uint32_t *netmask);

// ---------------------------------------------------------------- files and directories

// Paths given to the functions below may use '/' or '\\' as separators on
// every platform: on Linux each '\\' is taken as '/', so a path built with
// either separator names the same file on both systems.

// What a directory entry is. The entry itself is described, never what a
// link points to: symbolic links, FIFOs, devices and sockets (and on Windows
// reparse points and devices) are ENTRY_OTHER.
enum DirectoryEntryKind { ENTRY_REGULAR_FILE, ENTRY_DIRECTORY, ENTRY_OTHER };

// One entry of a directory listing.
struct DirectoryEntry {
    char name[260];
    DirectoryEntryKind kind;
    // Hidden from ordinary listings: on POSIX a name starting with '.', on
    // Windows the hidden or system attribute.
    bool hidden;
    uint64_t size; // of a regular file; 0 for the others
};
typedef bool (*DirectoryVisitor)(const DirectoryEntry &entry, void *context);

// Calls visitor for every entry of the directory except "." and ".."; the
// visitor returns false to stop. Returns false when the directory cannot be read.
bool ListDirectory(const char *path, DirectoryVisitor visitor, void *context);
bool MakeDirectory(const char *path);
bool RemoveEmptyDirectory(const char *path);
bool IsDirectory(const char *path);

// fopen of a path in either separator form; null when it cannot be opened.
std::FILE *OpenFile(const char *path, const char *mode);
// Deletes a file (not a directory); false when it could not.
bool RemoveFile(const char *path);

// ---------------------------------------------------------------- debugger output

// Sends the text as it stands to the platform's debugger output: the
// debugger's output window on Windows (OutputDebugStringA), standard error
// elsewhere. A null text writes nothing.
void DebuggerOutput(const char *text);

// ---------------------------------------------------------------- text conversions

// NUL-terminated UTF-8 text as wide characters (UTF-16 where wchar_t has 16
// bits, UTF-32 elsewhere), at most capacity characters with the NUL;
// strlen(utf8) + 1 always suffice. Returns the characters written before the
// NUL, or -1 for invalid UTF-8 or too small a buffer.
int Utf8ToWide(const char *utf8, wchar_t *out, size_t capacity);

// NUL-terminated wide text in the platform's narrow character set: the ANSI
// code page on Windows, UTF-8 elsewhere. Characters the set cannot represent
// become '?'. At most capacity bytes with the NUL; 4 * wcslen(wide) + 1 always
// suffice. Returns the bytes written before the NUL, or -1 when they did not fit.
int WideToNarrow(const wchar_t *wide, char *out, size_t capacity);

// ---------------------------------------------------------------- socket errors and received time-to-live
// (the peer's core checks: telling a bind to a foreign address from one to
// a port in use, and reading the time-to-live a datagram arrived with)

// Whether a socket error code (SocketLastError) means the address is not
// one of this host's (a bind to a foreign or malformed interface address).
bool SocketErrorIsAddressNotAvailable(int code);

// Asks the system to report the IP time-to-live of the datagrams received
// on this socket; false where it cannot.
bool SocketSetReceiveTimeToLive(SocketHandle socket, bool report);
// As SocketReceiveFrom, also giving the datagram's time-to-live (-1 when
// the system did not report it).
int SocketReceiveFromWithTimeToLive(SocketHandle socket, void *buffer, int capacity, IPv4Endpoint *from, int *ttl);

// ---------------------------------------------------------------- secure random bytes
// (nonces and other values an observer must not be able to predict)

// Fills length bytes from the operating system's cryptographic random
// source (getrandom on Linux, BCryptGenRandom on Windows), never from a
// seeded generator. False, with the buffer's content unspecified, when the
// source failed; callers then must not use the bytes.
bool SecureRandomBytes(void *buffer, size_t length);

} // namespace Platform
} // namespace Kelvor
