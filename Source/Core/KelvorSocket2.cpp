/*
 * Opens, binds and runs IPv4 sockets through Platform calls, with datagram sockets as the default.
 * Bind must succeed first: it opens the socket, sets its options, records the bound address and
 * sends a test datagram to it. After that, Send may be used, and datagrams arrive either through
 * ReceiveWaiting or through the thread started by CreateRecvPollingThread. That thread takes
 * records from the event handler, so the handler must be set before it starts. The thread and
 * whoever stops it share stopRecvThread, which asks the loop to end, and recvThreadActive, which
 * tells that it has.
 */
#include "KelvorSocket2.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelSleep.h"
#include "LogHandler.h"
#include "KelPlatform.h"

#include <cstring>

namespace Kelvor {

namespace {

Platform::IPv4Endpoint ToEndpoint(const SystemAddress &address) {
    Platform::IPv4Endpoint endpoint;
    endpoint.address = address.address.ip;
    endpoint.port = address.address.port;
    return endpoint;
}

SystemAddress FromEndpoint(const Platform::IPv4Endpoint &endpoint) {
    SystemAddress address;
    address.address.ip = endpoint.address;
    // The endpoint's port is already in network byte order; the host-order setter would swap it on
    // a little-endian machine, turning 0x1234 into 0x3412.
    address.SetPortNetworkOrder(endpoint.port);
    return address;
}

// How long a send on a non-blocking socket waits for room in a full send
// buffer, as a blocking socket would, before the datagram counts as failed.
const unsigned int SEND_ROOM_WAIT_MS = 100;

// A zero-length datagram is legal, so a send that reports 0 bytes is retried
// only for a non-empty datagram, and only a few times.
const int ZERO_BYTE_SEND_RETRIES = 8;

} // namespace

// ---------------------------------------------------------------- KelvorSocket2

KelvorSocket2::KelvorSocket2() : eventHandler(nullptr), socketType(KVS2_WINDOWS), userConnectionSocketIndex(0) {}

KelvorSocket2::~KelvorSocket2() = default;

void KelvorSocket2::GetMyIP(SystemAddress addresses[10]) {
    uint32_t found[10];
    const int count = Platform::LocalIPv4Addresses(found, 10);
    for (int i = 0; i < 10; ++i) {
        // Each entry is reset before an address is filled in, so with 3 addresses found, entries 3
        // to 9 stay unassigned.
        addresses[i] = UNASSIGNED_SYSTEM_ADDRESS;
        if (i < count) addresses[i].address.ip = found[i];
    }
}

void KelvorSocket2::DomainNameToIP(const char *domainName, char ip[65]) {
    // Cleared first, so a failed lookup leaves an empty string.
    std::memset(ip, 0, 65);
    uint32_t address = 0;
    if (!Platform::ResolveHostIPv4(domainName, &address)) return;
    SystemAddress resolved;
    resolved.address.ip = address;
    resolved.ToString(false, ip);
}

// ---------------------------------------------------------------- IKVS2_Berkley

bool IKVS2_Berkley::IsPortInUse(unsigned short port, const char *hostAddress, unsigned short addressFamily,
                                int type) {
    // Tries a real bind on a temporary socket, which its destructor closes again on return. Only
    // BIND_FAILED counts as in use; a bad address or a failed test send gives false. Bind waits
    // 100 ms before its second try, so a port that is taken costs at least that long.
    KVS2_Windows probe;
    KVS2_BerkleyBindParameters parameters;
    parameters.port = port;
    parameters.hostAddress = const_cast<char *>(hostAddress);
    parameters.addressFamily = addressFamily;
    parameters.type = type;
    return probe.Bind(&parameters, _FILE_AND_LINE_) == BIND_FAILED;
}

// ---------------------------------------------------------------- KVS2_Berkley

KVS2_Berkley::KVS2_Berkley()
    : socketHandle(Platform::INVALID_SOCKET_HANDLE), recvThreadActive(0), stopRecvThread(false), recvThread(nullptr) {}

KVS2_Berkley::~KVS2_Berkley() {
    // The receive thread must be gone before its socket is closed.
    BlockOnStopRecvPollingThread();
    Platform::SocketClose(socketHandle);
}

SocketBindOutcome KVS2_Berkley::BindShared(KVS2_BerkleyBindParameters *bindParameters) {
    const SocketBindOutcome outcome = BindSharedIPV4(bindParameters);
    if (outcome != BIND_OK) return outcome;

    // A datagram to ourselves proves the socket can send.
    const char zeros[4] = {0, 0, 0, 0};
    // The test datagram lands in this socket's own receive queue, so a receiver may see four zero
    // bytes before any peer traffic. On failure the socket stays open until the destructor closes
    // it.
    if (SendToSocket(zeros, sizeof(zeros), boundAddress) < 0) return BIND_TEST_SEND_FAILED;
    bindings = *bindParameters;
    bindings.hostAddress = nullptr; // the caller's text need not outlive the call
    return BIND_OK;
}

SocketBindOutcome KVS2_Berkley::BindSharedIPV4(KVS2_BerkleyBindParameters *bindParameters) {
    // The family and the host address are checked before a socket is opened, so these failures
    // leave nothing to close.
    if (bindParameters->addressFamily != IPv4SocketAddress::FAMILY_IPV4) return BIND_NEEDS_IPV6;

    SystemAddress local;
    if (bindParameters->hostAddress != nullptr && bindParameters->hostAddress[0] != 0) {
        if (!local.FromStringExplicitPort(bindParameters->hostAddress, bindParameters->port)) return BIND_BAD_ADDRESS;
    } else {
        local.SetPortHostOrder(bindParameters->port);
    }

    // Type 1 selects a stream socket and every other value a datagram socket.
    const Platform::SocketKind kind =
        bindParameters->type == 1 ? Platform::SOCKET_KIND_STREAM : Platform::SOCKET_KIND_DATAGRAM;
    socketHandle = Platform::SocketOpen(kind, bindParameters->protocol);
    if (socketHandle == Platform::INVALID_SOCKET_HANDLE) return BIND_FAILED;

    SetSocketOptions();
    SetNonBlockingSocket(bindParameters->nonBlocking ? 1 : 0);
    SetBroadcastSocket(bindParameters->allowBroadcast);
    SetIPHdrIncl(bindParameters->includeIPHeader);

    if (!Platform::SocketBind(socketHandle, ToEndpoint(local))) {
        // The error is read before the close, which could replace it with an error of its own.
        const bool foreign = Platform::SocketErrorIsAddressNotAvailable(Platform::SocketLastError());
        Platform::SocketClose(socketHandle);
        // Forgetting the closed handle keeps the destructor from closing it a second time, when
        // the number may already belong to another socket.
        socketHandle = Platform::INVALID_SOCKET_HANDLE;
        return foreign ? BIND_BAD_ADDRESS : BIND_FAILED;
    }

    Platform::IPv4Endpoint bound;
    // Binding to port 0 lets the system choose a port, and only this query reveals which. The
    // requested address is the fallback when the query fails.
    if (Platform::SocketLocalEndpoint(socketHandle, &bound)) boundAddress = FromEndpoint(bound);
    else boundAddress = local;
    // Bound to every interface: reachable, and reported, as loopback.
    if (boundAddress.address.ip == 0) {
        // The port is kept across SetToLoopback, because boundAddress must stay a usable
        // destination: the test send and the wake-up datagrams go to it.
        const uint16_t port = boundAddress.GetPortNetworkOrder();
        boundAddress.SetToLoopback();
        boundAddress.SetPortNetworkOrder(port);
    }
    return BIND_OK;
}

void KVS2_Berkley::SetSocketOptions() {
    Platform::SocketSetBufferSizes(socketHandle, SOCKET_RECEIVE_BUFFER_BYTES, SOCKET_SEND_BUFFER_BYTES);
    Platform::SocketSetLingerOff(socketHandle);
}

void KVS2_Berkley::SetNonBlockingSocket(unsigned long nonblocking) {
    Platform::SocketSetNonBlocking(socketHandle, nonblocking != 0);
}

void KVS2_Berkley::SetBroadcastSocket(int broadcast) { Platform::SocketSetBroadcast(socketHandle, broadcast != 0); }

void KVS2_Berkley::SetIPHdrIncl(int) {
    // Raw IP headers are never used by the peer's datagram sockets.
}

void KVS2_Berkley::SetDoNotFragment(int value) { Platform::SocketSetDontFragment(socketHandle, value != 0); }

// Returns the platform's raw result. The wait lasts at most SEND_ROOM_WAIT_MS and is followed by
// one more try, so a caller can be held up for about 100 ms, and the second result stands whatever
// it is.
int KVS2_Berkley::SendToSocket(const char *data, int length, const SystemAddress &to) {
    const Platform::IPv4Endpoint endpoint = ToEndpoint(to);
    int result = Platform::SocketSendTo(socketHandle, data, length, endpoint);
    // A non-blocking socket with a full send buffer: wait for room once, as
    // a blocking one would have, instead of dropping the datagram.
    if (result == Platform::SOCKET_RESULT_WOULD_BLOCK && Platform::SocketWaitWritable(socketHandle, SEND_ROOM_WAIT_MS))
        result = Platform::SocketSendTo(socketHandle, data, length, endpoint);
    return result;
}

bool KVS2_Berkley::CreateRecvPollingThread(int threadPriority) {
    // An existing thread counts as success. recvThread stays set after
    // SignalStopRecvPollingThread, so a restart needs BlockOnStopRecvPollingThread first.
    if (recvThread != nullptr) return true;
    // Cleared before the thread exists; a flag left over from an earlier stop would end the new
    // loop at once.
    stopRecvThread.store(false);
    recvThreadActive.Increment(); // counted from the start, so a stop right away still waits for it
    if (KelThread::CreateJoinable(RecvFromLoop, this, threadPriority, &recvThread) != 0) {
        recvThreadActive.Decrement();
        recvThread = nullptr;
        return false;
    }
    return true;
}

// Sets the flag without waking the thread: a loop blocked in a receive notices it only after that
// receive returns.
void KVS2_Berkley::SignalStopRecvPollingThread() { stopRecvThread.store(true); }

// Must not be called from the receive thread, for instance inside OnKVS2Recv, because it would
// wait for itself.
void KVS2_Berkley::BlockOnStopRecvPollingThread() {
    if (recvThread == nullptr) return;
    stopRecvThread.store(true);

    // Wake the blocked receive: shut down for reading where that works, and
    // a datagram of our own where it does not.
    Platform::SocketWakeReceiver(socketHandle);
    const char zeros[4] = {0, 0, 0, 0};
    const TimeMS start = GetTimeMS();
    // A single wake-up datagram could get lost, so one is sent about every 30 ms until the loop
    // reports its end or a second has passed. The join below waits for the thread in either case.
    do {
        SendToSocket(zeros, sizeof(zeros), boundAddress);
        if (recvThreadActive.GetValue() == 0) break;
        KelSleep(30);
    } while (ElapsedMS(GetTimeMS(), start) < 1000);

    KelThread::Join(recvThread);
    recvThread = nullptr;
}

void KVS2_Berkley::RecvFromBlocking(KVS2RecvStruct *recvFromStruct) {
    Platform::IPv4Endpoint from;
    const int received = Platform::SocketReceiveFrom(socketHandle, recvFromStruct->data, MAXIMUM_MTU_SIZE, &from);
    recvFromStruct->bytesRead = received;
    // On an error or an empty datagram only bytesRead is set; the time and sender keep whatever
    // the record held before.
    if (received > 0) {
        recvFromStruct->timeRead = GetTimeUS();
        recvFromStruct->systemAddress = FromEndpoint(from);
    }
}

int KVS2_Berkley::ReceiveWaiting(KVS2RecvStruct *const *records, int count) {
    // The local array has a fixed size, so larger requests are cut to the batch limit and the
    // caller must go by the returned count.
    if (count > Platform::SOCKET_RECEIVE_BATCH_LIMIT) count = Platform::SOCKET_RECEIVE_BATCH_LIMIT;
    Platform::ReceivedDatagram datagrams[Platform::SOCKET_RECEIVE_BATCH_LIMIT];
    for (int i = 0; i < count; ++i) {
        // Datagrams are received straight into the records' own buffers, so only the length and
        // sender have to be carried over afterwards.
        datagrams[i].buffer = records[i]->data;
        datagrams[i].capacity = MAXIMUM_MTU_SIZE;
    }
    const int received = Platform::SocketReceiveWaiting(socketHandle, datagrams, count);
    if (received <= 0) return 0;
    // One time is taken for the whole batch, so its records cannot be ordered by timeRead.
    const TimeUS now = GetTimeUS();
    for (int i = 0; i < received; ++i) {
        KVS2RecvStruct &record = *records[i];
        record.bytesRead = datagrams[i].length;
        record.systemAddress = FromEndpoint(datagrams[i].from);
        record.timeRead = now;
        record.socket = this;
    }
    return received;
}

void KVS2_Berkley::RecvFromLoop(void *argument) {
    KVS2_Berkley *socket = static_cast<KVS2_Berkley *>(argument);
    // The handler is read once, so SetRecvEventHandler has no effect on a loop that is already
    // running. The handler must outlive the thread.
    KVS2EventHandler *handler = socket->eventHandler;
    while (!socket->stopRecvThread.load()) {
        KVS2RecvStruct *record = handler->AllocKVS2RecvStruct(_FILE_AND_LINE_);
        // Without a record nothing can be received, so the loop pauses briefly and tries again,
        // checking the stop flag each time.
        if (record == nullptr) {
            KelSleep(1);
            continue;
        }
        record->socket = socket;
        socket->RecvFromBlocking(record);
        // Errors, empty and oversized datagrams are dropped.
        if (record->bytesRead <= 0) {
            handler->DeallocKVS2RecvStruct(record, _FILE_AND_LINE_);
            KelSleep(0);
        } else {
            // The record now belongs to the handler, and the loop does not touch it again. Dropped
            // records go back through DeallocKVS2RecvStruct instead.
            handler->OnKVS2Recv(record);
        }
    }
    // Comes after the last use of the socket's receive side and tells BlockOnStopRecvPollingThread
    // to stop sending wake-up datagrams.
    socket->recvThreadActive.Decrement();
}

// ---------------------------------------------------------------- KVS2_Windows

KVS2_Windows::KVS2_Windows() : socketLayerOverride(nullptr) { socketType = KVS2_WINDOWS; }

SocketBindOutcome KVS2_Windows::Bind(KVS2_BerkleyBindParameters *bindParameters, const char *, unsigned int) {
    SocketBindOutcome outcome = BindShared(bindParameters);
    // Only BIND_FAILED is tried again, since a port may become free shortly, while a malformed
    // address or wrong family would fail the same way. The failed attempt has left no open socket
    // behind.
    if (outcome == BIND_FAILED) {
        KelSleep(100);
        outcome = BindShared(bindParameters);
    }
    // Replaces any handler set before the bind, even with null, so a handler set by
    // SetRecvEventHandler must be set after Bind or passed in the parameters.
    if (outcome == BIND_OK) eventHandler = bindParameters->eventHandler;
    return outcome;
}

int KVS2_Windows::Send(KVS2_SendParameters *sendParameters, const char *, unsigned int) {
    // The override is asked before the mutex is taken, so its calls may overlap when several
    // threads send. A result of 0 counts as sent; only a negative one goes on to the socket.
    if (socketLayerOverride != nullptr) {
        const int sent = socketLayerOverride->SendTo(sendParameters->data, sendParameters->length,
                                                     sendParameters->systemAddress);
        if (sent >= 0) return sent;
    }

    std::lock_guard<std::mutex> hold(sendMutex);
    int oldTtl = 0;
    bool ttlChanged = false;
    // The time-to-live is changed only if the old value could be read, because without it there
    // would be nothing to restore.
    if (sendParameters->ttl > 0 && Platform::SocketGetTimeToLive(socketHandle, &oldTtl))
        ttlChanged = Platform::SocketSetTimeToLive(socketHandle, sendParameters->ttl);

    int result = 0;
    // Makes up to nine attempts, the first and eight retries. An error ends the loop as well,
    // since only a result of 0 is worth repeating.
    for (int attempt = 0; attempt <= ZERO_BYTE_SEND_RETRIES; ++attempt) {
        result = SendToSocket(sendParameters->data, sendParameters->length, sendParameters->systemAddress);
        if (result != 0 || sendParameters->length == 0) break;
    }
    // Too long for the path is an expected answer while probing the MTU, and
    // the caller acts on it; other failures are reported.
    if (result < 0 && result != Platform::SOCKET_RESULT_MESSAGE_TOO_LONG) {
        // The cast keeps a byte such as 0xFF printing as 255 instead of -1, and an empty datagram
        // has no first byte to read.
        const int firstByte = sendParameters->length > 0 ? static_cast<unsigned char>(sendParameters->data[0]) : 0;
        LogMessage(LOG_LEVEL_ERROR, "sendto failed with code %i for char %i and length %i.\n", -1, firstByte,
                   sendParameters->length);
    }

    if (ttlChanged) Platform::SocketSetTimeToLive(socketHandle, oldTtl);

    // This result is positive, so a check for negative values does not catch it. At 10040 it lies
    // well above MAXIMUM_MTU_SIZE and cannot be mistaken for the byte count of a protocol
    // datagram.
    if (result == Platform::SOCKET_RESULT_MESSAGE_TOO_LONG) return SEND_RESULT_MESSAGE_TOO_LONG;
    return result < 0 ? -1 : result;
}

// ---------------------------------------------------------------- KelvorSocket2Allocator

KelvorSocket2 *KelvorSocket2Allocator::AllocKVS2() { return KelNew<KVS2_Windows>(_FILE_AND_LINE_); }

// The virtual destructor leads to ~KVS2_Berkley, which joins the receive thread before closing the
// socket, so this call can block and must not come from that thread.
void KelvorSocket2Allocator::DeallocKVS2(KelvorSocket2 *s) { KelDelete(s, _FILE_AND_LINE_); }

} // namespace Kelvor
