/// \file
/// Relays datagrams between pairs of endpoints that cannot reach each other:
/// one local UDP socket per pair, so each endpoint sees only that socket's
/// port. One thread owns the sockets; it sleeps in the platform's socket
/// wait until a datagram or a command arrives. Endpoints behind a NAT that
/// rewrites their port are recognised by their IP address until their first
/// datagram shows the exact address.
#pragma once

#include "KelvorExport.h"
#include "KelvorTypes.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Kelvor {

namespace Platform {
struct Thread;
struct ReceivedDatagram;
}

/// What StartForwarding did (also carried in the proxy server's reply).
enum UDPForwarderResult {
    UDPFORWARDER_FORWARDING_ALREADY_EXISTS = 0, ///< the pair (either order) has a forwarding; its port and socket are given
    UDPFORWARDER_NO_SOCKETS = 1,                ///< the entry limit is exceeded
    UDPFORWARDER_BIND_FAILED = 2,               ///< the new socket could not be bound
    UDPFORWARDER_INVALID_PARAMETERS = 3,        ///< bad time-out or an unassigned endpoint
    UDPFORWARDER_NOT_RUNNING = 4,               ///< the forwarder's thread is not running
    UDPFORWARDER_SUCCESS = 5                    ///< a new forwarding was opened
};

/// The result's name ("UDPFORWARDER_SUCCESS", ...), or "unknown".
KELVOR_API const char *UDPForwarderResultName(int result);

class KELVOR_API UDPForwarder {
  public:
    static const unsigned short DEFAULT_MAX_FORWARD_ENTRIES = 64;
    /// The longest idle time-out a forwarding may have (ten minutes).
    static const unsigned int MAX_IDLE_TIMEOUT_MS = 600000;
    /// Datagrams longer than this are dropped, never relayed cut.
    static const int MAX_DATAGRAM_BYTES = 1492;
    static const int SOCKET_RECEIVE_BUFFER_BYTES = 262144;
    /// Datagrams SendFromForwarding may have waiting for the thread.
    static const unsigned int MAX_QUEUED_SENDS = 1024;

    static UDPForwarder *GetInstance();
    static void DestroyInstance(UDPForwarder *forwarder);

    UDPForwarder();
    /// Shuts down and releases the socket library.
    ~UDPForwarder();
    UDPForwarder(const UDPForwarder &) = delete;
    UDPForwarder &operator=(const UDPForwarder &) = delete;

    /// Starts the thread (nothing when running). False when it could not start.
    bool Startup();
    /// Stops the thread and closes every forwarding. Callers waiting in
    /// StartForwarding get UDPFORWARDER_NOT_RUNNING.
    void Shutdown();
    bool IsRunning() const;

    /// The entry limit: a new forwarding is refused once more than this many
    /// exist, so one more than the limit can exist.
    void SetMaxForwardEntries(unsigned short maxEntries);
    unsigned short GetMaxForwardEntries() const;
    /// Forwardings open right now.
    int GetUsedForwardEntries() const;

    /// Opens a forwarding between source and destination, on a socket bound
    /// to port 0 of forceHostAddress (null or empty: any address), removed
    /// after idleTimeoutMS (1 to MAX_IDLE_TIMEOUT_MS) without a relayed
    /// datagram. Blocks until the thread answers. On success and on
    /// UDPFORWARDER_FORWARDING_ALREADY_EXISTS the forwarding's port and
    /// socket go through the out-pointers that are not null. The family is
    /// kept for callers that pass one; sockets are always IPv4.
    UDPForwarderResult StartForwarding(SystemAddress source, SystemAddress destination, unsigned int idleTimeoutMS,
                                       const char *forceHostAddress, unsigned short family,
                                       unsigned short *forwardingPort, unsigned int *forwardingSocket);
    /// Closes the forwarding of the pair (either order), later, on the thread.
    void StopForwarding(SystemAddress source, SystemAddress destination);
    /// Sends a datagram from the socket of the forwarding on that local port
    /// (the router's probes must come from it). The thread sends it; false
    /// when the forwarder is stopped, the datagram too long or too many wait.
    bool SendFromForwarding(unsigned short forwardingPort, const SystemAddress &to, const char *data,
                            unsigned int length);

  private:
    struct ForwardEntry;
    struct StartCommand {
        SystemAddress source, destination;
        unsigned int idleTimeoutMS;
        char forceHostAddress[64];
        unsigned int inputId;
    };
    struct StartAnswer {
        unsigned short forwardingPort;
        unsigned int forwardingSocket;
        UDPForwarderResult result;
        unsigned int inputId;
    };
    struct StopCommand {
        SystemAddress source, destination;
    };
    struct SendCommand {
        unsigned short forwardingPort;
        SystemAddress to;
        std::vector<char> data;
    };

    static void ThreadMain(void *forwarder);
    void Run();
    void WaitForWork(TimeMS now);
    void TakeCommands(TimeMS now);
    StartAnswer Open(const StartCommand &command, TimeMS now);
    void Close(unsigned int index);
    void ExpireIdle(TimeMS now);
    void RelayWaiting(ForwardEntry *entry, TimeMS now);
    void Relay(ForwardEntry *entry, const Platform::ReceivedDatagram &datagram, TimeMS now);
    void Wake();
    ForwardEntry *FindPair(const SystemAddress &a, const SystemAddress &b, unsigned int *index) const;

    // Everything the caller threads and the thread share, under one mutex.
    mutable std::mutex commandMutex;
    std::condition_variable answered;
    std::deque<StartCommand> startCommands;
    std::deque<StopCommand> stopCommands;
    std::deque<SendCommand> sendCommands;
    std::vector<StartAnswer> answers;
    bool running;       // Startup done, Shutdown not yet asked
    bool threadRunning; // the thread is in its loop
    unsigned int nextInputId;
    unsigned short maxForwardEntries;
    int usedEntries;

    // The thread's own: the forwardings, the wake-up socket and the wait's lists.
    std::vector<ForwardEntry *> forwardList;
    std::vector<intptr_t> pollSockets;
    std::unique_ptr<bool[]> pollReadable;
    size_t pollCapacity = 0;
    intptr_t wakeSocket;
    uint32_t wakeAddress;
    uint16_t wakePort;
    Platform::Thread *thread;
};

} // namespace Kelvor
