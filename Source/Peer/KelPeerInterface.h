/// \file
/// The peer as the application sees it. Create one with GetInstance, start it
/// with Startup, Connect to other peers or wait for them, Send, poll Receive
/// in the application's loop and hand every packet back through
/// DeallocatePacket; DestroyInstance frees it.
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

/// What Startup did.
enum StartupOutcome {
    STARTUP_OK = 0,                   ///< started: sockets bound, threads running
    STARTUP_ALREADY_ACTIVE = 1,       ///< the peer is running; Shutdown first
    STARTUP_BAD_SOCKET_LIST = 2,      ///< no descriptors, or a null list
    STARTUP_BAD_CONNECTION_LIMIT = 3, ///< maxConnections is 0
    STARTUP_FAMILY_UNSUPPORTED = 4,   ///< a descriptor asks for a family other than IPv4
    STARTUP_PORT_IN_USE = 5,          ///< a socket could not be bound: its port is taken
    STARTUP_TEST_SEND_FAILED = 7,     ///< a bound socket could not send to itself
    STARTUP_THREAD_FAILED = 9,        ///< a receive or update thread could not be started
    STARTUP_NO_GUID = 10,             ///< no unique GUID could be made
    STARTUP_BAD_SOCKET_ADDRESS = 11   ///< a descriptor's host address is malformed or not one of this host's
};

/// Whether Connect started an attempt; its result arrives later as a packet.
enum ConnectOutcome {
    CONNECT_STARTED = 0,           ///< the attempt runs; watch for ID_CONNECTION_REQUEST_ACCEPTED or a refusal
    CONNECT_BAD_ARGUMENT = 1,      ///< the peer is not running, or an argument is out of range
    CONNECT_UNRESOLVED_HOST = 2,   ///< the host name did not resolve
    CONNECT_ALREADY_CONNECTED = 3, ///< there is a connection to that address already
    CONNECT_ALREADY_PENDING = 4    ///< an attempt to that address is under way
};

/// Where a connection to a remote system stands (GetConnectionState).
enum LinkState {
    LINK_PENDING = 0,          ///< our attempt is queued and not yet sent
    LINK_CONNECTING = 1,       ///< the handshake is under way
    LINK_CONNECTED = 2,        ///< connected
    LINK_CLOSING = 3,          ///< closing, with the disconnection notice still to be delivered
    LINK_CLOSING_SILENTLY = 4, ///< closing without a notice (e.g. a refused password)
    LINK_CLOSED = 5,           ///< the slot that held it is closed
    LINK_NONE = 6              ///< nothing is known of that system
};

/// Called on the update thread at the top of every update loop round.
typedef void (*UserUpdateThreadFunction)(KelPeerInterface *peer, void *data);
/// Called on a socket's receive thread for every datagram; false discards it.
typedef bool (*IncomingDatagramEventHandler)(KVS2RecvStruct *recvStruct);

/// The most bytes an unconnected pong or an out-of-band message may carry.
const unsigned int MAX_OFFLINE_DATA_LENGTH = 400;
const TimeUS ACK_DELAY_DEFAULT_US = 10000;   ///< SetAckDelay's default (microseconds)
const TimeUS ACK_DELAY_MAXIMUM_US = 1000000; ///< SetAckDelay's largest value (microseconds)
/// SetUpdateInterval's default (milliseconds).
const unsigned int UPDATE_INTERVAL_DEFAULT_MS = 10;
const TimeUS RESEND_MARGIN_DEFAULT_US = 30000;   ///< SetResendMargin's default (microseconds)
const TimeUS RESEND_MARGIN_MAXIMUM_US = 1000000; ///< SetResendMargin's largest value (microseconds)
/// SetLossTolerance's largest value (percent).
const unsigned int LOSS_TOLERANCE_MAXIMUM_PERCENT = 50;
/// SetLossTolerance's value for a tolerance each connection learns itself.
const unsigned int LOSS_TOLERANCE_ADAPTIVE = 0xFFFFFFFFu;
/// The acknowledgement delay UseLowLatencyProfile sets (microseconds).
const TimeUS LOW_LATENCY_ACK_DELAY_US = 200;
/// The update interval UseLowLatencyProfile sets (milliseconds).
const unsigned int LOW_LATENCY_UPDATE_INTERVAL_MS = 1;
/// The resend margin UseLowLatencyProfile sets (microseconds): the other
/// side's acknowledgement delay and two of its update ticks.
const TimeUS LOW_LATENCY_RESEND_MARGIN_US = LOW_LATENCY_ACK_DELAY_US + 2 * 1000 * LOW_LATENCY_UPDATE_INTERVAL_MS;
/// The maximum send window UseLowLatencyProfile sets (datagrams): as many
/// full datagrams as the receiver's socket buffer holds.
const unsigned int LOW_LATENCY_SEND_WINDOW_DATAGRAMS = SOCKET_RECEIVE_BUFFER_BYTES / SOCKET_BUFFER_BYTES_PER_DATAGRAM;
/// SetMaximumSendWindow's default and largest value (datagrams).
const unsigned int SEND_WINDOW_MAXIMUM_DATAGRAMS = 512;
/// SetUnverifiedConnectionLimit's default (incomplete handshakes per source address).
const unsigned int UNVERIFIED_CONNECTIONS_PER_ADDRESS_DEFAULT = 4;
/// SetSplitMessageMemoryLimit's default (bytes over all connections).
const uint64_t SPLIT_MESSAGE_MEMORY_LIMIT_DEFAULT = 512ull * 1024 * 1024;

/// One endpoint of the protocol: its sockets, its connections to remote
/// systems, their reliability layers and the plugins attached to it. Every
/// method may be called from any thread unless its comment says otherwise;
/// changes to connections are carried out by the peer's update thread.
class KELVOR_API KelPeerInterface {
  public:
    virtual ~KelPeerInterface() = default;

    /// A new peer, not started. Free it with DestroyInstance.
    static KelPeerInterface *GetInstance();
    /// Shuts the peer down (if it runs) and frees it.
    static void DestroyInstance(KelPeerInterface *peer);
    /// A 64-bit number that differs between peers started on one host at the
    /// same moment: the clock, with timing jitter mixed into its top bits.
    static uint64_t Get64BitUniqueRandomNumber();

    /// Binds one socket per descriptor and starts the receive threads and the
    /// update thread (none in polling mode); up to maxConnections connections,
    /// incoming and outgoing. threadPriority -99999 means the platform's normal one.
    virtual StartupOutcome Startup(unsigned int maxConnections, SocketDescriptor *socketDescriptors,
                                   unsigned socketDescriptorCount, int threadPriority = -99999) = 0;

    /// Connection security is not part of this library: InitializeSecurity
    /// refuses (false), DisableSecurity does nothing.
    virtual bool InitializeSecurity(const char *publicKey, const char *privateKey, bool requireClientKey = false) = 0;
    /// Does nothing: there is no connection security to turn off.
    virtual void DisableSecurity() = 0;
    /// The security exception list, kept for applications that maintain one.
    virtual void AddToSecurityExceptionList(const char *ip) = 0;
    /// Removes ip from the security exception list.
    virtual void RemoveFromSecurityExceptionList(const char *ip) = 0;
    /// Whether ip is on the security exception list.
    virtual bool IsInSecurityExceptionList(const char *ip) = 0;

    /// How many remote systems may connect to this peer (0, the default, accepts none).
    virtual void SetMaximumIncomingConnections(unsigned short numberAllowed) = 0;
    /// The limit SetMaximumIncomingConnections set.
    virtual unsigned int GetMaximumIncomingConnections() const = 0;
    /// Incoming handshakes not yet complete (the password not yet checked, or
    /// checked and not yet confirmed by the client) that one source IP address
    /// may hold at once, whatever its ports; a further request from it is
    /// refused with ID_NO_FREE_INCOMING_CONNECTIONS. A quarter of the table
    /// (at least one slot, and never more than the table less the limit) is
    /// moreover kept for addresses holding none, so a flood of half-open
    /// handshakes from a few addresses cannot shut others out. Default
    /// UNVERIFIED_CONNECTIONS_PER_ADDRESS_DEFAULT; at least 1. A server whose
    /// clients share an address (one host, one NAT) and join at the same
    /// moment raises it to as many as join together.
    virtual void SetUnverifiedConnectionLimit(unsigned int perAddress) = 0;
    /// The limit SetUnverifiedConnectionLimit set.
    virtual unsigned int GetUnverifiedConnectionLimit() const = 0;
    /// Systems connected right now (handshakes in progress excluded).
    virtual unsigned short NumberOfConnections() const = 0;

    /// The password remote systems must send to connect (at most 255 bytes;
    /// a longer one is cut to 255, and a warning logged; a negative length
    /// changes nothing, and is logged too).
    virtual void SetIncomingPassword(const char *passwordData, int passwordDataLength) = 0;
    /// Copies the incoming password into passwordData; *passwordDataLength holds the
    /// buffer's size on entry and the password's length on return.
    virtual void GetIncomingPassword(char *passwordData, int *passwordDataLength) = 0;

    /// Queues a connection attempt; the outcome arrives as a packet
    /// (ID_CONNECTION_REQUEST_ACCEPTED or one of the refusals). attemptCount
    /// must be at least 3: one probe size of the MTU per third. An empty
    /// host, port 0, or a password longer than 255 bytes (or of negative
    /// length) is CONNECT_BAD_ARGUMENT: nothing is cut to fit.
    virtual ConnectOutcome Connect(const char *host, unsigned short remotePort, const char *passwordData,
                                   int passwordDataLength, const char *publicKey = nullptr,
                                   unsigned connectionSocketIndex = 0, unsigned sendConnectionAttemptCount = 12,
                                   unsigned timeBetweenSendConnectionAttemptsMS = 500, TimeMS timeoutTime = 0) = 0;
    /// Connect through a socket of the caller's instead of one of the peer's.
    virtual ConnectOutcome ConnectWithSocket(const char *host, unsigned short remotePort, const char *passwordData,
                                             int passwordDataLength, KelvorSocket2 *socket,
                                             const char *publicKey = nullptr, unsigned sendConnectionAttemptCount = 12,
                                             unsigned timeBetweenSendConnectionAttemptsMS = 500,
                                             TimeMS timeoutTime = 0) = 0;

    /// Optionally waits up to blockDuration ms for disconnection notices to be
    /// acknowledged, then stops the threads and releases every connection and
    /// socket. The peer can be started again. Packets the application still
    /// holds stay valid until DeallocatePacket. Called from the peer's own
    /// update thread (an update callback), it refuses and does nothing.
    virtual void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                          PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) = 0;
    /// Whether the peer is started.
    virtual bool IsActive() const = 0;

    /// Fills remoteSystems (null: only counts) with the connected systems'
    /// addresses; *numberOfSystems holds the array's size on entry and the count on return.
    virtual bool GetConnectionList(SystemAddress *remoteSystems, unsigned short *numberOfSystems) const = 0;
    /// The receipt number the next Send will return.
    virtual uint32_t GetNextSendReceipt() = 0;
    /// Takes the next receipt number (for a send that forces it), skipping 0.
    virtual uint32_t IncrementNextSendReceipt() = 0;

    /// Queues a message; returns its send receipt number, or 0 when nothing
    /// was sent (no data, the peer stopped, or no connection to the target,
    /// nor the target this peer). broadcast with a named target sends to
    /// everyone else; with UNASSIGNED_SYSTEM_ADDRESS to everyone. A connection
    /// that closes before the message leaves answers a receipted one with
    /// ID_SND_RECEIPT_LOSS.
    virtual uint32_t Send(const char *data, const int length, PacketPriority priority, PacketReliability reliability,
                          char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                          uint32_t forceReceiptNumber = 0) = 0;
    /// Queues a copy of the bytes for this peer's own Receive, as if they had arrived.
    virtual void SendLoopback(const char *data, const int length) = 0;
    /// Send of a BitStream's bytes (its whole bits).
    virtual uint32_t Send(const BitStream *bitStream, PacketPriority priority, PacketReliability reliability,
                          char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                          uint32_t forceReceiptNumber = 0) = 0;
    /// Send of several pieces joined into one message, in order.
    virtual uint32_t SendList(const char **data, const int *lengths, const int numParameters, PacketPriority priority,
                              PacketReliability reliability, char orderingChannel,
                              const AddressOrGUID systemIdentifier, bool broadcast,
                              uint32_t forceReceiptNumber = 0) = 0;

    /// The next packet for the application, or null. Plugins see it first
    /// (their Update and OnReceive run here, on the caller's thread).
    virtual Packet *Receive() = 0;
    /// Blocks until a packet waits for Receive or maximumWaitMS have passed,
    /// whichever is first; true when one waits. Lets an application sleep
    /// between messages instead of polling Receive on a timer, and wake as
    /// soon as one arrives. In polling mode it runs the update cycles itself:
    /// one at once (which also sends what was queued), then one whenever a
    /// socket becomes readable and at least every update interval, sleeping
    /// in the platform's poll between them. WaitForPacket(0) runs one cycle.
    virtual bool WaitForPacket(unsigned int maximumWaitMS) = 0;
    /// Gives a packet from Receive (or AllocatePacket) back to the peer.
    virtual void DeallocatePacket(Packet *packet) = 0;
    /// The connection limit Startup was given.
    virtual unsigned int GetMaximumNumberOfPeers() const = 0;

    /// Closes a connection: with a notice (delivered reliably first; the
    /// application then gets ID_DISCONNECTION_NOTIFICATION), or at once
    /// (the application gets ID_CONNECTION_LOST).
    virtual void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                                 unsigned char orderingChannel = 0,
                                 PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) = 0;
    /// Where the connection to a system stands, including attempts still queued.
    virtual LinkState GetConnectionState(const AddressOrGUID systemIdentifier) = 0;
    /// Drops a queued connection attempt to target; no failure packet follows.
    virtual void CancelConnectionAttempt(const SystemAddress target) = 0;

    /// The slot index of a connected system, or -1.
    virtual int GetIndexFromSystemAddress(const SystemAddress systemAddress) const = 0;
    /// The address held by slot index (unassigned when out of range).
    virtual SystemAddress GetSystemAddressFromIndex(unsigned int index) = 0;
    /// The GUID held by slot index (unassigned when out of range).
    virtual KelvorGUID GetGUIDFromIndex(unsigned int index) = 0;
    /// The connected systems' addresses and GUIDs, in the same order.
    virtual void GetSystemList(DataStructures::List<SystemAddress> &addresses,
                               DataStructures::List<KelvorGUID> &guids) const = 0;

    /// IP: dotted decimal, '*' matches the rest ("10.1.*"); 0 ms bans for good.
    virtual void AddToBanList(const char *IP, TimeMS milliseconds = 0) = 0;
    /// Lifts the ban with exactly that text.
    virtual void RemoveFromBanList(const char *IP) = 0;
    /// Lifts every ban.
    virtual void ClearBanList() = 0;
    /// Whether a ban covers this address.
    virtual bool IsBanned(const char *IP) = 0;
    /// When on, a second connection from one address within 100 ms is refused
    /// with ID_IP_RECENTLY_CONNECTED.
    virtual void SetLimitIPConnectionFrequency(bool b) = 0;

    /// A connected ping; its pong updates the ping and clock estimates.
    virtual void Ping(const SystemAddress target) = 0;
    /// Sends an unconnected ping; the answer arrives as ID_UNCONNECTED_PONG.
    virtual bool Ping(const char *host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                      unsigned connectionSocketIndex = 0) = 0;
    /// The average of the recent round trips to a connected system (ms); -1 when not connected or none measured.
    virtual int GetAveragePing(const AddressOrGUID systemIdentifier) = 0;
    /// The last round trip measured (ms); -1 when not connected.
    virtual int GetLastPing(const AddressOrGUID systemIdentifier) const = 0;
    /// The lowest round trip measured (ms); -1 when not connected.
    virtual int GetLowestPing(const AddressOrGUID systemIdentifier) const = 0;
    /// Pings every connection every few seconds, keeping the clock estimates fresh.
    virtual void SetOccasionalPing(bool doPing) = 0;
    /// How far the remote system's clock is ahead of ours (ms), from the best
    /// ping sample; 0 when none. Timestamps are rewritten with it.
    virtual Time GetClockDifferential(const AddressOrGUID systemIdentifier) = 0;

    /// The bytes every unconnected pong carries (at most MAX_OFFLINE_DATA_LENGTH - 1).
    virtual void SetOfflinePingResponse(const char *data, const unsigned int length) = 0;
    /// The pong bytes: *data points into the peer (valid until the next Set).
    virtual void GetOfflinePingResponse(char **data, unsigned int *length) = 0;

    /// With the unassigned address: this host's own address number index;
    /// else the connected system's own address number index, as it told us.
    virtual SystemAddress GetInternalID(const SystemAddress systemAddress = UNASSIGNED_SYSTEM_ADDRESS,
                                        const int index = 0) const = 0;
    /// Replaces this host's address number index.
    virtual void SetInternalID(SystemAddress systemAddress, int index = 0) = 0;
    /// Our address as target sees it (behind a NAT, the outside one); with the
    /// unassigned address, as the first system to connect saw it.
    virtual SystemAddress GetExternalID(const SystemAddress target) const = 0;
    /// This peer's GUID.
    virtual const KelvorGUID GetMyGUID() const = 0;
    /// The address socket number socketIndex is bound to.
    virtual SystemAddress GetMyBoundAddress(const int socketIndex = 0) = 0;
    /// The GUID of the system at input, or UNASSIGNED_KELVOR_GUID.
    virtual const KelvorGUID &GetGuidFromSystemAddress(const SystemAddress input) const = 0;
    /// The address of the system with that GUID, or UNASSIGNED_SYSTEM_ADDRESS.
    virtual SystemAddress GetSystemAddressFromGuid(const KelvorGUID input) const = 0;
    /// Always false: there are no public keys without connection security.
    virtual bool GetClientPublicKeyFromSystemAddress(const SystemAddress input, char *client_public_key) const = 0;

    /// How long a connection may stay silent before it is lost (default 10 s);
    /// the unassigned address sets it for every connection.
    virtual void SetTimeoutTime(TimeMS timeMS, const SystemAddress target) = 0;
    /// The time-out of target's connection (or the default).
    virtual TimeMS GetTimeoutTime(const SystemAddress target) = 0;
    /// The MTU found for target's connection (or the largest one tried).
    virtual int GetMTUSize(const SystemAddress target) const = 0;

    /// How many IPv4 addresses this host has (at most 10).
    virtual unsigned int GetNumberOfAddresses() = 0;
    /// This host's address number index as dotted text.
    virtual const char *GetLocalIP(unsigned int index) = 0;
    /// Whether ip is one of this host's addresses (or loopback).
    virtual bool IsLocalIP(const char *ip) = 0;

    /// Accepts a server's acceptance from another address than the one connected to.
    virtual void AllowConnectionResponseIPMigration(bool allow) = 0;
    /// Sends data to host out of band; it arrives there as ID_ADVERTISE_SYSTEM.
    virtual bool AdvertiseSystem(const char *host, unsigned short remotePort, const char *data, int dataLength,
                                 unsigned connectionSocketIndex = 0) = 0;
    /// Every interval parts of a large message, the receiver gets ID_DOWNLOAD_PROGRESS (0: never).
    virtual void SetSplitMessageProgressInterval(int interval) = 0;
    /// The interval SetSplitMessageProgressInterval set.
    virtual int GetSplitMessageProgressInterval() const = 0;
    /// Unreliable messages not sent within this time are dropped (default 1 s).
    virtual void SetUnreliableTimeout(TimeMS timeoutMS) = 0;

    // Tuning. The defaults suit most games; a connection that carries many
    // messages in flight, or bulk data over a short path, can trade a few
    // more datagrams for throughput. Peers with different values work
    // together: these change only when this side acts, never what it sends.

    /// How long the receiving side holds an acknowledgement so that several
    /// share one datagram (default ACK_DELAY_DEFAULT_US, 10 ms; at most
    /// ACK_DELAY_MAXIMUM_US). The sender's window opens as acknowledgements
    /// return, so a shorter delay lets more through on a fast path.
    virtual void SetAckDelay(TimeUS delayUS) = 0;
    /// The delay SetAckDelay set.
    virtual TimeUS GetAckDelay() const = 0;
    /// The update thread's tick (default UPDATE_INTERVAL_DEFAULT_MS, 10 ms; 1
    /// to 1000): it runs a cycle at least this often, on a steady beat that
    /// other wake-ups do not shift. Timers (acknowledgements, resends, pings)
    /// are served at this resolution, and messages sent with a priority
    /// below PRIORITY_IMMEDIATE leave at the next tick at the latest (see
    /// PacketPriority.h).
    virtual void SetUpdateInterval(unsigned int milliseconds) = 0;
    /// The interval SetUpdateInterval set.
    virtual unsigned int GetUpdateInterval() const = 0;
    /// The margin added to the measured round trip (twice the smoothed value
    /// plus four deviations) before an unacknowledged message is sent again
    /// (default RESEND_MARGIN_DEFAULT_US, 30 ms; at most
    /// RESEND_MARGIN_MAXIMUM_US). It covers the other side's acknowledgement
    /// delay and the jitter of a long path; on a short, steady path a few
    /// milliseconds recover a lost datagram sooner, at the cost of a few
    /// needless resends when the path stalls.
    virtual void SetResendMargin(TimeUS marginUS) = 0;
    /// The margin SetResendMargin set.
    virtual TimeUS GetResendMargin() const = 0;
    /// How much loss the send window takes for the path's own rather than
    /// congestion: while losses stay within this percentage of the last
    /// thousand or so datagrams sent, a resend leaves the window as it is. A
    /// loss is a datagram the other side reports missing, or an update in
    /// which messages timed out (a lost acknowledgement times out all it
    /// covered at once: one loss). By default (0) every resend counts: the
    /// window starts again at one datagram, at most once per round of the
    /// window, and grows back, which yields to other traffic at once but
    /// keeps a link with steady random loss (radio, some long paths) far
    /// below its capacity. Set it a little above the loss rate of such a
    /// link; a burst of loss beyond it, as a full queue brings, still backs
    /// off. At most LOSS_TOLERANCE_MAXIMUM_PERCENT.
    ///
    /// LOSS_TOLERANCE_ADAPTIVE needs no knowledge of the path: each
    /// connection starts with no tolerance and, after each back-off, watches
    /// the loss while its window is small. Loss that goes on at that window
    /// is the path's own (it stays flat whatever the window); the tolerance
    /// becomes about twice that rate, so loss that rises with the window
    /// (congestion) still backs off. A path that loses nothing at a small
    /// window behaves as with 0.
    virtual void SetLossTolerance(unsigned int percent) = 0;
    /// The tolerance SetLossTolerance set.
    virtual unsigned int GetLossTolerance() const = 0;
    /// The most datagrams a connection's send window may grow to (default and
    /// at most SEND_WINDOW_MAXIMUM_DATAGRAMS; at least 1). A window larger
    /// than the receiver's socket buffer holds overflows it whenever the
    /// receiving application is busy for a moment, and the drops back the
    /// window off; on a short path a window of about what that buffer holds
    /// carries as much with none.
    virtual void SetMaximumSendWindow(unsigned int datagrams) = 0;
    /// The window SetMaximumSendWindow set.
    virtual unsigned int GetMaximumSendWindow() const = 0;
    /// The low-latency profile in one call, for games that want the shortest
    /// delays whatever the path and accept a few more datagrams for them:
    /// acknowledgements leave within LOW_LATENCY_ACK_DELAY_US, the update
    /// thread's timers tick every LOW_LATENCY_UPDATE_INTERVAL_MS, a lost
    /// datagram is resent once the other side's acknowledgement delay and two
    /// of those ticks have passed beyond the measured round trip, the loss
    /// tolerance is LOSS_TOLERANCE_ADAPTIVE, and the send window holds at
    /// most what the other side's socket receive buffer takes
    /// (LOW_LATENCY_SEND_WINDOW_DATAGRAMS). Each setting can still be
    /// changed afterwards. Peers with and without it work together.
    virtual void UseLowLatencyProfile() = 0;
    /// The most bytes all connections together may hold for split messages
    /// still arriving (default SPLIT_MESSAGE_MEMORY_LIMIT_DEFAULT, 512 MiB;
    /// each connection is bound to 256 MiB as well). A connection whose part
    /// would exceed it is closed; a connection that closes gives back what
    /// it held.
    virtual void SetSplitMessageMemoryLimit(uint64_t bytes) = 0;
    /// The limit SetSplitMessageMemoryLimit set.
    virtual uint64_t GetSplitMessageMemoryLimit() const = 0;
    /// Sends a 2-byte datagram to host with this IP time-to-live (used to open
    /// a NAT's mapping without reaching the far side); the socket's send result.
    virtual int SendTTL(const char *host, unsigned short remotePort, int ttl, unsigned connectionSocketIndex = 0) = 0;

    /// Plugins see every packet on its way to the application, in attachment
    /// order. Attach and detach from the thread that calls Receive.
    /// DetachPlugin returns once no other thread is inside the plugin (a call
    /// of this thread's own, when it detaches from a callback, excepted), so
    /// the plugin may be freed as soon as it returns.
    virtual void AttachPlugin(PluginInterface2 *plugin) = 0;
    /// Removes a plugin; the application may then free it.
    virtual void DetachPlugin(PluginInterface2 *plugin) = 0;

    /// Puts a packet (from AllocatePacket, or one kept from Receive) into the
    /// receive queue, at its head or its tail; the peer owns it again.
    virtual void PushBackPacket(Packet *packet, bool pushAtHead) = 0;
    /// Moves the connection with this GUID to another address (routing does,
    /// when a connection's datagrams start to come another way). Refused, and
    /// logged (LogHandler.h), when another live connection holds that address.
    virtual void ChangeSystemAddress(KelvorGUID guid, const SystemAddress &systemAddress) = 0;
    /// A packet of dataSize bytes for PushBackPacket or DeallocatePacket.
    virtual Packet *AllocatePacket(unsigned dataSize) = 0;

    /// The socket target's connection uses, or null.
    virtual KelvorSocket2 *GetSocket(const SystemAddress target) = 0;
    /// The peer's sockets, in Startup's order; give the list back with ReleaseSockets.
    virtual void GetSockets(DataStructures::List<KelvorSocket2 *> &sockets) = 0;
    /// Empties a list GetSockets filled.
    virtual void ReleaseSockets(DataStructures::List<KelvorSocket2 *> &sockets) = 0;
    /// Writes the header of an out-of-band message (identifier, own GUID, magic).
    virtual void WriteOutOfBandHeader(BitStream *bitStream) = 0;

    /// A function the update thread calls at the top of every round (null: none).
    virtual void SetUserUpdateThread(UserUpdateThreadFunction function, void *data) = 0;
    /// A function every socket's receive thread calls for each datagram (null: none).
    virtual void SetIncomingDatagramEventHandler(IncomingDatagramEventHandler handler) = 0;

    /// There is no network simulator: this does nothing.
    virtual void ApplyNetworkSimulator(float packetloss, unsigned short minExtraPing,
                                       unsigned short extraPingVariance) = 0;
    /// Caps what each connection sends per second (0: no cap, the default).
    virtual void SetPerConnectionOutgoingBandwidthLimit(unsigned maxBitsPerSecond) = 0;
    /// Always false: there is no network simulator.
    virtual bool IsNetworkSimulatorActive() = 0;

    /// A connection's statistics: by address (the unassigned address sums all
    /// active connections, and gives null, with the record zeroed, when there
    /// is none; null when the address has no active connection),
    /// by slot index, or for every connection at once. With rns null the
    /// record is one per calling thread, overwritten by its next call.
    virtual KelvorStatistics *GetStatistics(const SystemAddress systemAddress, KelvorStatistics *rns = nullptr) = 0;
    /// The statistics of slot index into *rns; false when the slot is not active.
    virtual bool GetStatistics(const unsigned int index, KelvorStatistics *rns) = 0;
    /// Every active connection's address, GUID and statistics, in the same order.
    virtual void GetStatisticsList(DataStructures::List<SystemAddress> &addresses,
                                   DataStructures::List<KelvorGUID> &guids,
                                   DataStructures::List<KelvorStatistics> &statistics) = 0;

    /// How many packets wait for Receive.
    virtual unsigned int GetReceiveBufferSize() = 0;

    /// One update cycle: received datagrams, queued commands, connection
    /// attempts, every connection's reliability layer (which sends), and the
    /// completed messages into the receive queue. The update thread runs it;
    /// in polling mode the application does (false when the peer is stopped).
    virtual bool RunUpdateCycle(BitStream &updateBitStream) = 0;
    /// Sends up to MAX_OFFLINE_DATA_LENGTH - 1 bytes to host without a
    /// connection; they arrive as ID_OUT_OF_BAND_INTERNAL. False when nothing was sent.
    virtual bool SendOutOfBand(const char *host, unsigned short remotePort, const char *data,
                               unsigned int dataLength, unsigned connectionSocketIndex = 0) = 0;

    /// Polling mode, the way to the lowest latency and CPU cost for a game
    /// that runs the network from its own loop. Set it before Startup (it is
    /// ignored while the peer is active; off by default). The peer then starts
    /// no threads at all: no update thread, no receive threads, and its
    /// sockets are non-blocking. The application's thread does all the work
    /// by calling RunUpdateCycle or WaitForPacket: each cycle drains every
    /// socket, runs the protocol and sends what is due. Messages Sent from
    /// that same thread go straight to their connection's reliability layer
    /// and leave with the next cycle, so the messages of one loop round to one
    /// connection share datagrams: send, then run a cycle to put them on the
    /// wire. Sends from other threads are queued as usual and taken by the
    /// next cycle. Timers (acknowledgements, resends, pings, time-outs) are
    /// served by the cycles, so the application runs one at least every
    /// update interval (WaitForPacket does). Everything the peer does is the
    /// same in both modes, and on the wire nothing differs: peers in either
    /// mode talk to each other.
    ///
    /// A typical loop: WaitForPacket(frame time); Receive until null; game
    /// logic and Send; WaitForPacket(0) (or RunUpdateCycle) to flush.
    virtual void SetPollingMode(bool polling) = 0;
    /// Whether polling mode is set.
    virtual bool IsPollingMode() const = 0;
};

} // namespace Kelvor
