// The peer's UDP sockets. KelvorSocket2 is the abstraction a peer sends
// through; KVS2_Windows (the one concrete class, on every platform) binds an
// IPv4 datagram socket and runs one receive thread that hands every datagram
// to an event handler.
#pragma once

#include "KelvorExport.h"

#include "KelThread.h"
#include "KelvorTypes.h"
#include "LocklessTypes.h"

#include <atomic>
#include <mutex>
#include <cstdint>

namespace Kelvor {

class KelvorSocket2;

// Largest datagram the protocol sends or accepts.
const int MAXIMUM_MTU_SIZE = 1492;
// Every peer socket's buffers. A full datagram takes about
// SOCKET_BUFFER_BYTES_PER_DATAGRAM of a receive buffer (its bytes and the
// kernel's bookkeeping), so a receiver holds about 128 of them.
const int SOCKET_RECEIVE_BUFFER_BYTES = 262144;
const int SOCKET_SEND_BUFFER_BYTES = 16384;
const int SOCKET_BUFFER_BYTES_PER_DATAGRAM = 2048;

// One received datagram.
struct KVS2RecvStruct {
    char data[MAXIMUM_MTU_SIZE];
    int bytesRead;
    SystemAddress systemAddress; // the sender
    TimeUS timeRead;             // taken right after the receive call returned
    KelvorSocket2 *socket;       // the receiving socket
};

// Receives datagrams from a socket's receive thread.
class KELVOR_API KVS2EventHandler {
  public:
    virtual ~KVS2EventHandler() = default;
    virtual void OnKVS2Recv(KVS2RecvStruct *recvStruct) = 0;
    virtual void DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) = 0;
    virtual KVS2RecvStruct *AllocKVS2RecvStruct(const char *file, unsigned int line) = 0;
};

// Lets an application carry the peer's datagrams over its own transport.
class KELVOR_API SocketLayerOverride {
  public:
    virtual ~SocketLayerOverride() = default;
    // Returns the bytes sent, or a negative value to fall back to the socket.
    virtual int SendTo(const char *data, int length, const SystemAddress &systemAddress) = 0;
    // Fills data and sender; returns the datagram's length, or 0 when none waits.
    virtual int RecvFrom(char data[MAXIMUM_MTU_SIZE], SystemAddress *sender, bool calledFromMainThread) = 0;
};

enum KVS2Type {
    KVS2_WINDOWS_STORE_8 = 0,
    KVS2_PS3 = 1,
    KVS2_PS4 = 2,
    KVS2_CHROME = 3,
    KVS2_VITA = 4,
    KVS2_XBOX_360 = 5,
    KVS2_XBOX_720 = 6,
    KVS2_WINDOWS = 7,
    KVS2_LINUX = 8
};

// BIND_BAD_ADDRESS: the host address is malformed or none of this host's.
enum SocketBindOutcome {
    BIND_OK = 0,
    BIND_NEEDS_IPV6 = 1,
    BIND_FAILED = 2,
    BIND_TEST_SEND_FAILED = 3,
    BIND_BAD_ADDRESS = 4
};

struct KVS2_SendParameters {
    char *data = nullptr;
    int length = 0;
    SystemAddress systemAddress;
    int ttl = 0; // 0 leaves the socket's time-to-live alone
};

struct KVS2_BerkleyBindParameters {
    uint16_t port = 0;
    char *hostAddress = nullptr; // dotted decimal; null or empty binds all interfaces
    uint16_t addressFamily = 2;
    int type = 2; // datagram
    int protocol = 0;
    bool nonBlocking = false;
    int allowBroadcast = 1;
    int includeIPHeader = 0;
    int doNotFragment = 0;
    int receiveThreadPriority = 0;
    KVS2EventHandler *eventHandler = nullptr;
    uint16_t remotePortForConsoles = 0;
};

// A send result meaning the datagram was larger than the path allows.
const int SEND_RESULT_MESSAGE_TOO_LONG = 10040;

class KELVOR_API KelvorSocket2 {
  public:
    KelvorSocket2();
    virtual ~KelvorSocket2();
    KelvorSocket2(const KelvorSocket2 &) = delete;
    KelvorSocket2 &operator=(const KelvorSocket2 &) = delete;

    // Bytes sent, -1 on failure, or SEND_RESULT_MESSAGE_TOO_LONG.
    virtual int Send(KVS2_SendParameters *sendParameters, const char *file, unsigned int line) = 0;

    void SetRecvEventHandler(KVS2EventHandler *handler) { eventHandler = handler; }
    KVS2EventHandler *GetEventHandler() const { return eventHandler; }
    KVS2Type GetSocketType() const { return socketType; }
    void SetSocketType(KVS2Type type) { socketType = type; }
    bool IsBerkleySocket() const { return socketType != KVS2_WINDOWS_STORE_8 && socketType != KVS2_CHROME; }
    SystemAddress GetBoundAddress() const { return boundAddress; }
    unsigned int GetUserConnectionSocketIndex() const { return userConnectionSocketIndex; }
    void SetUserConnectionSocketIndex(unsigned int index) { userConnectionSocketIndex = index; }

    // The host's IPv4 addresses (address field only), the rest unassigned.
    static void GetMyIP(SystemAddress addresses[10]);
    // The first IPv4 address of host in dotted decimal; all zero when none.
    static void DomainNameToIP(const char *domainName, char ip[65]);

  protected:
    KVS2EventHandler *eventHandler;
    KVS2Type socketType;
    SystemAddress boundAddress;
    unsigned int userConnectionSocketIndex;
};

class KELVOR_API IKVS2_Berkley : public KelvorSocket2 {
  public:
    virtual SocketBindOutcome Bind(KVS2_BerkleyBindParameters *bindParameters, const char *file,
                                   unsigned int line) = 0;
    static bool IsPortInUse(unsigned short port, const char *hostAddress, unsigned short addressFamily, int type);
};

class KELVOR_API KVS2_Berkley : public IKVS2_Berkley {
  public:
    KVS2_Berkley();
    ~KVS2_Berkley() override;

    // Starts the receive thread; false when it could not be created.
    bool CreateRecvPollingThread(int threadPriority);
    void SignalStopRecvPollingThread();
    // Stops the receive thread and waits for it to end: the thread is woken
    // (the socket is shut down for reading and sent a datagram of its own)
    // and joined before anything may close the socket under it.
    void BlockOnStopRecvPollingThread();
    bool IsRecvThreadRunning() const { return recvThreadActive.GetValue() > 0; }

    // One blocking receive into the record; bytesRead <= 0 when nothing usable arrived.
    void RecvFromBlocking(KVS2RecvStruct *recvFromStruct);
    // The datagrams already waiting on a non-blocking socket, into at most
    // count records (at most the platform's batch limit), without waiting for more:
    // returns how many records were filled, from the first. Each gets its
    // sender, this socket and the time; bytesRead <= 0 marks a datagram too
    // long to keep.
    int ReceiveWaiting(KVS2RecvStruct *const *records, int count);

    const KVS2_BerkleyBindParameters *GetBindings() const { return &bindings; }
    intptr_t GetSocket() const { return socketHandle; }

    void SetDoNotFragment(int value);

  protected:
    SocketBindOutcome BindShared(KVS2_BerkleyBindParameters *bindParameters);
    SocketBindOutcome BindSharedIPV4(KVS2_BerkleyBindParameters *bindParameters);
    void SetSocketOptions();
    void SetNonBlockingSocket(unsigned long nonblocking);
    void SetBroadcastSocket(int broadcast);
    void SetIPHdrIncl(int ipHdrIncl);
    int SendToSocket(const char *data, int length, const SystemAddress &to);

    static void RecvFromLoop(void *argument);

    intptr_t socketHandle;
    KVS2_BerkleyBindParameters bindings;
    LocklessUint32_t recvThreadActive;
    std::atomic<bool> stopRecvThread;
    KelThread::Handle recvThread;
};

class KELVOR_API KVS2_Windows : public KVS2_Berkley {
  public:
    KVS2_Windows();
    SocketBindOutcome Bind(KVS2_BerkleyBindParameters *bindParameters, const char *file, unsigned int line) override;
    int Send(KVS2_SendParameters *sendParameters, const char *file, unsigned int line) override;

    void SetSocketLayerOverride(SocketLayerOverride *override) { socketLayerOverride = override; }
    SocketLayerOverride *GetSocketLayerOverride() const { return socketLayerOverride; }

  private:
    SocketLayerOverride *socketLayerOverride;
    // Held by every send: a send with its own time-to-live sets the socket's
    // option, sends and restores it, and no other thread's datagram may
    // leave in between with that time-to-live.
    std::mutex sendMutex;
};

class KELVOR_API KelvorSocket2Allocator {
  public:
    static KelvorSocket2 *AllocKVS2();
    static void DeallocKVS2(KelvorSocket2 *s);
};

} // namespace Kelvor
