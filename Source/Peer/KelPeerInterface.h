// The peer as the application sees it. Create one with GetInstance, start it
// with Startup, Connect to other peers or wait for them, Send, poll Receive
// in the application's loop and hand every packet back through
// DeallocatePacket; DestroyInstance frees it.
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"
#include "KelvorSocket2.h"
#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "SocketDescriptor.h"

#include <cstdint>

namespace Kelvor {

class BitStream;
class KelPeerInterface;
class PluginInterface2;
struct KelvorStatistics;

enum StartupOutcome {
    STARTUP_OK = 0,
    STARTUP_ALREADY_ACTIVE = 1,
    STARTUP_BAD_SOCKET_LIST = 2,
    STARTUP_BAD_CONNECTION_LIMIT = 3,
    STARTUP_FAMILY_UNSUPPORTED = 4,
    STARTUP_PORT_IN_USE = 5,
    STARTUP_TEST_SEND_FAILED = 7,
    STARTUP_THREAD_FAILED = 9,
    STARTUP_NO_GUID = 10,
    // A descriptor's host address is malformed or not one of this host's
    // (STARTUP_PORT_IN_USE means the port is taken).
    STARTUP_BAD_SOCKET_ADDRESS = 11
};

enum ConnectOutcome {
    CONNECT_STARTED = 0,
    CONNECT_BAD_ARGUMENT = 1,
    CONNECT_UNRESOLVED_HOST = 2,
    CONNECT_ALREADY_CONNECTED = 3,
    CONNECT_ALREADY_PENDING = 4
};

enum LinkState {
    LINK_PENDING = 0,
    LINK_CONNECTING = 1,
    LINK_CONNECTED = 2,
    LINK_CLOSING = 3,
    LINK_CLOSING_SILENTLY = 4,
    LINK_CLOSED = 5,
    LINK_NONE = 6
};

// Called on the update thread at the top of every update loop round.
typedef void (*UserUpdateThreadFunction)(KelPeerInterface *peer, void *data);
// Called on a socket's receive thread for every datagram; false discards it.
typedef bool (*IncomingDatagramEventHandler)(KVS2RecvStruct *recvStruct);

// The most bytes an unconnected pong or an out-of-band message may carry.
const unsigned int MAX_OFFLINE_DATA_LENGTH = 400;
const TimeUS ACK_DELAY_DEFAULT_US = 10000;
const TimeUS ACK_DELAY_MAXIMUM_US = 1000000;
const unsigned int UPDATE_INTERVAL_DEFAULT_MS = 10;
const TimeUS RESEND_MARGIN_DEFAULT_US = 30000;
const TimeUS RESEND_MARGIN_MAXIMUM_US = 1000000;
const unsigned int LOSS_TOLERANCE_MAXIMUM_PERCENT = 50;
const unsigned int SEND_WINDOW_MAXIMUM_DATAGRAMS = 512;
const unsigned int UNVERIFIED_CONNECTIONS_PER_ADDRESS_DEFAULT = 4;
const uint64_t SPLIT_MESSAGE_MEMORY_LIMIT_DEFAULT = 512ull * 1024 * 1024;

class KELVOR_API KelPeerInterface {
  public:
    virtual ~KelPeerInterface() = default;

    static KelPeerInterface *GetInstance();
    static void DestroyInstance(KelPeerInterface *peer);
    // A 64-bit number that differs between peers started on one host at the
    // same moment: the clock, with timing jitter mixed into its top bits.
    static uint64_t Get64BitUniqueRandomNumber();

    // Binds one socket per descriptor and starts the receive threads and the
    // update thread. threadPriority -99999 means the platform's normal one.
    virtual StartupOutcome Startup(unsigned int maxConnections, SocketDescriptor *socketDescriptors,
                                   unsigned socketDescriptorCount, int threadPriority = -99999) = 0;

    // Connection security is not part of this library: InitializeSecurity
    // refuses, DisableSecurity does nothing. The exception list is kept for
    // applications that maintain one.
    virtual bool InitializeSecurity(const char *publicKey, const char *privateKey, bool requireClientKey = false) = 0;
    virtual void DisableSecurity() = 0;
    virtual void AddToSecurityExceptionList(const char *ip) = 0;
    virtual void RemoveFromSecurityExceptionList(const char *ip) = 0;
    virtual bool IsInSecurityExceptionList(const char *ip) = 0;

    virtual void SetMaximumIncomingConnections(unsigned short numberAllowed) = 0;
    virtual unsigned int GetMaximumIncomingConnections() const = 0;
    // Incoming handshakes not yet complete (the password not yet checked, or
    // checked and not yet confirmed by the client) that one source IP address
    // may hold at once, whatever its ports; a further request from it is
    // refused with ID_NO_FREE_INCOMING_CONNECTIONS. A quarter of the table
    // (at least one slot, and never more than the table less the limit) is
    // moreover kept for addresses holding none, so a flood of half-open
    // handshakes from a few addresses cannot shut others out. Default
    // UNVERIFIED_CONNECTIONS_PER_ADDRESS_DEFAULT; at least 1. A server whose
    // clients share an address (one host, one NAT) and join at the same
    // moment raises it to as many as join together.
    virtual void SetUnverifiedConnectionLimit(unsigned int perAddress) = 0;
    virtual unsigned int GetUnverifiedConnectionLimit() const = 0;
    // Systems connected right now (handshakes in progress excluded).
    virtual unsigned short NumberOfConnections() const = 0;

    // The password remote systems must send to connect (at most 255 bytes;
    // a longer one is cut to 255, and a warning logged; a negative length
    // changes nothing, and is logged too).
    virtual void SetIncomingPassword(const char *passwordData, int passwordDataLength) = 0;
    virtual void GetIncomingPassword(char *passwordData, int *passwordDataLength) = 0;

    // Queues a connection attempt; the outcome arrives as a packet
    // (ID_CONNECTION_REQUEST_ACCEPTED or one of the refusals). attemptCount
    // must be at least 3: one probe size of the MTU per third. An empty
    // host, port 0, or a password longer than 255 bytes (or of negative
    // length) is CONNECT_BAD_ARGUMENT: nothing is cut to fit.
    virtual ConnectOutcome Connect(const char *host, unsigned short remotePort, const char *passwordData,
                                   int passwordDataLength, const char *publicKey = nullptr,
                                   unsigned connectionSocketIndex = 0, unsigned sendConnectionAttemptCount = 12,
                                   unsigned timeBetweenSendConnectionAttemptsMS = 500, TimeMS timeoutTime = 0) = 0;
    virtual ConnectOutcome ConnectWithSocket(const char *host, unsigned short remotePort, const char *passwordData,
                                             int passwordDataLength, KelvorSocket2 *socket,
                                             const char *publicKey = nullptr, unsigned sendConnectionAttemptCount = 12,
                                             unsigned timeBetweenSendConnectionAttemptsMS = 500,
                                             TimeMS timeoutTime = 0) = 0;

    // Optionally waits up to blockDuration ms for disconnection notices to be
    // acknowledged, then stops the threads and releases every connection and
    // socket. The peer can be started again. Packets the application still
    // holds stay valid until DeallocatePacket. Called from the peer's own
    // update thread (an update callback), it refuses and does nothing.
    virtual void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                          PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) = 0;
    virtual bool IsActive() const = 0;

    virtual bool GetConnectionList(SystemAddress *remoteSystems, unsigned short *numberOfSystems) const = 0;
    virtual uint32_t GetNextSendReceipt() = 0;
    virtual uint32_t IncrementNextSendReceipt() = 0;

    // Queues a message; returns its send receipt number, or 0 when nothing
    // was sent (no data, the peer stopped, or no connection to the target,
    // nor the target this peer). broadcast with a named target sends to
    // everyone else. A connection that closes before the message leaves
    // answers a receipted one with ID_SND_RECEIPT_LOSS.
    virtual uint32_t Send(const char *data, const int length, PacketPriority priority, PacketReliability reliability,
                          char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                          uint32_t forceReceiptNumber = 0) = 0;
    virtual void SendLoopback(const char *data, const int length) = 0;
    virtual uint32_t Send(const BitStream *bitStream, PacketPriority priority, PacketReliability reliability,
                          char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                          uint32_t forceReceiptNumber = 0) = 0;
    virtual uint32_t SendList(const char **data, const int *lengths, const int numParameters, PacketPriority priority,
                              PacketReliability reliability, char orderingChannel,
                              const AddressOrGUID systemIdentifier, bool broadcast,
                              uint32_t forceReceiptNumber = 0) = 0;

    // The next packet for the application, or null.
    virtual Packet *Receive() = 0;
    // Blocks until a packet waits for Receive or maximumWaitMS have passed,
    // whichever is first; true when one waits. Lets an application sleep
    // between messages instead of polling Receive on a timer, and wake as
    // soon as one arrives. In polling mode it runs the update cycles itself:
    // one at once (which also sends what was queued), then one whenever a
    // socket becomes readable and at least every update interval, sleeping
    // in the platform's poll between them. WaitForPacket(0) runs one cycle.
    virtual bool WaitForPacket(unsigned int maximumWaitMS) = 0;
    virtual void DeallocatePacket(Packet *packet) = 0;
    virtual unsigned int GetMaximumNumberOfPeers() const = 0;

    virtual void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                                 unsigned char orderingChannel = 0,
                                 PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) = 0;
    virtual LinkState GetConnectionState(const AddressOrGUID systemIdentifier) = 0;
    virtual void CancelConnectionAttempt(const SystemAddress target) = 0;

    virtual int GetIndexFromSystemAddress(const SystemAddress systemAddress) const = 0;
    virtual SystemAddress GetSystemAddressFromIndex(unsigned int index) = 0;
    virtual KelvorGUID GetGUIDFromIndex(unsigned int index) = 0;
    virtual void GetSystemList(DataStructures::List<SystemAddress> &addresses,
                               DataStructures::List<KelvorGUID> &guids) const = 0;

    // IP: dotted decimal, '*' matches the rest ("10.1.*"); 0 ms bans for good.
    virtual void AddToBanList(const char *IP, TimeMS milliseconds = 0) = 0;
    virtual void RemoveFromBanList(const char *IP) = 0;
    virtual void ClearBanList() = 0;
    virtual bool IsBanned(const char *IP) = 0;
    virtual void SetLimitIPConnectionFrequency(bool b) = 0;

    // A connected ping; its pong updates the ping and clock estimates.
    virtual void Ping(const SystemAddress target) = 0;
    // Sends an unconnected ping; the answer arrives as ID_UNCONNECTED_PONG.
    virtual bool Ping(const char *host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                      unsigned connectionSocketIndex = 0) = 0;
    virtual int GetAveragePing(const AddressOrGUID systemIdentifier) = 0;
    virtual int GetLastPing(const AddressOrGUID systemIdentifier) const = 0;
    virtual int GetLowestPing(const AddressOrGUID systemIdentifier) const = 0;
    virtual void SetOccasionalPing(bool doPing) = 0;
    virtual Time GetClockDifferential(const AddressOrGUID systemIdentifier) = 0;

    // The bytes every unconnected pong carries (at most MAX_OFFLINE_DATA_LENGTH - 1).
    virtual void SetOfflinePingResponse(const char *data, const unsigned int length) = 0;
    virtual void GetOfflinePingResponse(char **data, unsigned int *length) = 0;

    virtual SystemAddress GetInternalID(const SystemAddress systemAddress = UNASSIGNED_SYSTEM_ADDRESS,
                                        const int index = 0) const = 0;
    virtual void SetInternalID(SystemAddress systemAddress, int index = 0) = 0;
    virtual SystemAddress GetExternalID(const SystemAddress target) const = 0;
    virtual const KelvorGUID GetMyGUID() const = 0;
    virtual SystemAddress GetMyBoundAddress(const int socketIndex = 0) = 0;
    virtual const KelvorGUID &GetGuidFromSystemAddress(const SystemAddress input) const = 0;
    virtual SystemAddress GetSystemAddressFromGuid(const KelvorGUID input) const = 0;
    virtual bool GetClientPublicKeyFromSystemAddress(const SystemAddress input, char *client_public_key) const = 0;

    virtual void SetTimeoutTime(TimeMS timeMS, const SystemAddress target) = 0;
    virtual TimeMS GetTimeoutTime(const SystemAddress target) = 0;
    virtual int GetMTUSize(const SystemAddress target) const = 0;

    virtual unsigned int GetNumberOfAddresses() = 0;
    virtual const char *GetLocalIP(unsigned int index) = 0;
    virtual bool IsLocalIP(const char *ip) = 0;

    virtual void AllowConnectionResponseIPMigration(bool allow) = 0;
    virtual bool AdvertiseSystem(const char *host, unsigned short remotePort, const char *data, int dataLength,
                                 unsigned connectionSocketIndex = 0) = 0;
    virtual void SetSplitMessageProgressInterval(int interval) = 0;
    virtual int GetSplitMessageProgressInterval() const = 0;
    virtual void SetUnreliableTimeout(TimeMS timeoutMS) = 0;

    // Tuning. The defaults suit most games; a connection that carries many
    // messages in flight, or bulk data over a short path, can trade a few
    // more datagrams for throughput. Peers with different values work
    // together: these change only when this side acts, never what it sends.
    //
    // How long the receiving side holds an acknowledgement so that several
    // share one datagram (default ACK_DELAY_DEFAULT_US, 10 ms; at most
    // ACK_DELAY_MAXIMUM_US). The sender's window opens as acknowledgements
    // return, so a shorter delay lets more through on a fast path.
    virtual void SetAckDelay(TimeUS delayUS) = 0;
    virtual TimeUS GetAckDelay() const = 0;
    // The longest the update thread sleeps between cycles when nothing wakes
    // it (default UPDATE_INTERVAL_DEFAULT_MS, 10 ms; 1 to 1000). Timers
    // (acknowledgements, resends, pings) are served at this resolution.
    virtual void SetUpdateInterval(unsigned int milliseconds) = 0;
    virtual unsigned int GetUpdateInterval() const = 0;
    // The margin added to the measured round trip (twice the smoothed value
    // plus four deviations) before an unacknowledged message is sent again
    // (default RESEND_MARGIN_DEFAULT_US, 30 ms; at most
    // RESEND_MARGIN_MAXIMUM_US). It covers the other side's acknowledgement
    // delay and the jitter of a long path; on a short, steady path a few
    // milliseconds recover a lost datagram sooner, at the cost of a few
    // needless resends when the path stalls.
    virtual void SetResendMargin(TimeUS marginUS) = 0;
    virtual TimeUS GetResendMargin() const = 0;
    // How much loss the send window takes for the path's own rather than
    // congestion: while losses stay within this percentage of the last
    // thousand or so datagrams sent, a resend leaves the window as it is. A
    // loss is a datagram the other side reports missing, or an update in
    // which messages timed out (a lost acknowledgement times out all it
    // covered at once: one loss). By default (0) every resend counts: the
    // window starts again at one datagram, at most once per round of the
    // window, and grows back, which yields to other traffic at once but
    // keeps a link with steady random loss (radio, some long paths) far
    // below its capacity. Set it a little above the loss rate of such a
    // link; a burst of loss beyond it, as a full queue brings, still backs
    // off. At most LOSS_TOLERANCE_MAXIMUM_PERCENT.
    virtual void SetLossTolerance(unsigned int percent) = 0;
    virtual unsigned int GetLossTolerance() const = 0;
    // The most datagrams a connection's send window may grow to (default and
    // at most SEND_WINDOW_MAXIMUM_DATAGRAMS; at least 1). A window larger
    // than the receiver's socket buffer holds overflows it whenever the
    // receiving application is busy for a moment, and the drops back the
    // window off; on a short path a window of about what that buffer holds
    // carries as much with none.
    virtual void SetMaximumSendWindow(unsigned int datagrams) = 0;
    virtual unsigned int GetMaximumSendWindow() const = 0;
    // The most bytes all connections together may hold for split messages
    // still arriving (default SPLIT_MESSAGE_MEMORY_LIMIT_DEFAULT, 512 MiB;
    // each connection is bound to 256 MiB as well). A connection whose part
    // would exceed it is closed; a connection that closes gives back what
    // it held.
    virtual void SetSplitMessageMemoryLimit(uint64_t bytes) = 0;
    virtual uint64_t GetSplitMessageMemoryLimit() const = 0;
    virtual int SendTTL(const char *host, unsigned short remotePort, int ttl, unsigned connectionSocketIndex = 0) = 0;

    // Plugins see every packet on its way to the application, in attachment
    // order. Attach and detach from the thread that calls Receive.
    // DetachPlugin returns once no other thread is inside the plugin (a call
    // of this thread's own, when it detaches from a callback, excepted), so
    // the plugin may be freed as soon as it returns.
    virtual void AttachPlugin(PluginInterface2 *plugin) = 0;
    virtual void DetachPlugin(PluginInterface2 *plugin) = 0;

    virtual void PushBackPacket(Packet *packet, bool pushAtHead) = 0;
    // Moves the connection with this GUID to another address (routing does,
    // when a connection's datagrams start to come another way). Refused, and
    // logged (LogHandler.h), when another live connection holds that address.
    virtual void ChangeSystemAddress(KelvorGUID guid, const SystemAddress &systemAddress) = 0;
    virtual Packet *AllocatePacket(unsigned dataSize) = 0;

    virtual KelvorSocket2 *GetSocket(const SystemAddress target) = 0;
    virtual void GetSockets(DataStructures::List<KelvorSocket2 *> &sockets) = 0;
    virtual void ReleaseSockets(DataStructures::List<KelvorSocket2 *> &sockets) = 0;
    virtual void WriteOutOfBandHeader(BitStream *bitStream) = 0;

    virtual void SetUserUpdateThread(UserUpdateThreadFunction function, void *data) = 0;
    virtual void SetIncomingDatagramEventHandler(IncomingDatagramEventHandler handler) = 0;

    // There is no network simulator: the first does nothing, the second returns false.
    virtual void ApplyNetworkSimulator(float packetloss, unsigned short minExtraPing,
                                       unsigned short extraPingVariance) = 0;
    virtual void SetPerConnectionOutgoingBandwidthLimit(unsigned maxBitsPerSecond) = 0;
    virtual bool IsNetworkSimulatorActive() = 0;

    // A connection's statistics: by address (the unassigned address sums all
    // active connections, and gives null, with the record zeroed, when there
    // is none; null when the address has no active connection),
    // by slot index, or for every connection at once. With rns null the
    // record is one per calling thread, overwritten by its next call.
    virtual KelvorStatistics *GetStatistics(const SystemAddress systemAddress, KelvorStatistics *rns = nullptr) = 0;
    virtual bool GetStatistics(const unsigned int index, KelvorStatistics *rns) = 0;
    virtual void GetStatisticsList(DataStructures::List<SystemAddress> &addresses,
                                   DataStructures::List<KelvorGUID> &guids,
                                   DataStructures::List<KelvorStatistics> &statistics) = 0;

    virtual unsigned int GetReceiveBufferSize() = 0;

    // One update cycle: received datagrams, queued commands, connection
    // attempts, every connection's reliability layer (which sends), and the
    // completed messages into the receive queue. The update thread runs it;
    // in polling mode the application does (false when the peer is stopped).
    virtual bool RunUpdateCycle(BitStream &updateBitStream) = 0;
    virtual bool SendOutOfBand(const char *host, unsigned short remotePort, const char *data,
                               unsigned int dataLength, unsigned connectionSocketIndex = 0) = 0;

    // Polling mode, the way to the lowest latency and CPU cost for a game
    // that runs the network from its own loop. Set it before Startup (it is
    // ignored while the peer is active; off by default). The peer then starts
    // no threads at all: no update thread, no receive threads, and its
    // sockets are non-blocking. The application's thread does all the work
    // by calling RunUpdateCycle or WaitForPacket: each cycle drains every
    // socket, runs the protocol and sends what is due. Messages Sent from
    // that same thread go straight to their connection's reliability layer
    // and leave with the next cycle, so the messages of one loop round to one
    // connection share datagrams: send, then run a cycle to put them on the
    // wire. Sends from other threads are queued as usual and taken by the
    // next cycle. Timers (acknowledgements, resends, pings, time-outs) are
    // served by the cycles, so the application runs one at least every
    // update interval (WaitForPacket does). Everything the peer does is the
    // same in both modes, and on the wire nothing differs: peers in either
    // mode talk to each other.
    //
    // A typical loop: WaitForPacket(frame time); Receive until null; game
    // logic and Send; WaitForPacket(0) (or RunUpdateCycle) to flush.
    virtual void SetPollingMode(bool polling) = 0;
    virtual bool IsPollingMode() const = 0;
};

} // namespace Kelvor
