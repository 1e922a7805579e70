/// \file
/// The base class of every optional feature. A plugin is attached to one peer
/// and sees, through these callbacks, its startup and shutdown, its
/// connections, and every packet on its way to the application (which it may
/// consume or keep). Plugins whose UsesReliabilityLayer() is true are also
/// told of raw datagrams and of every message inside each connection's
/// reliability layer, on the update thread.
#pragma once

#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "ReliabilityLayerObserver.h"

namespace Kelvor {

class BitStream;
class KelPeerInterface;
class StreamTransport;
class TCPInterface;
struct InternalPacket;

/// What OnReceive decides about a packet.
enum ReceiveVerdict {
    VERDICT_CONSUME = 0, ///< the peer frees it; nobody else sees it
    VERDICT_PASS_ON = 1, ///< the next plugin, and finally the application, sees it
    VERDICT_KEEP = 2     ///< the plugin owns it now (and deallocates it later through the peer)
};

/// Why OnClosedConnection was called.
enum PI2_LostConnectionReason {
    LOST_CLOSED_LOCALLY = 0, ///< not produced by the peer (a close of our own without a notice reports LOST_NO_RESPONSE)
    LOST_REMOTE_NOTICE = 1,  ///< the remote system sent a disconnection notice (ID_DISCONNECTION_NOTIFICATION)
    LOST_NO_RESPONSE = 2     ///< the remote system stopped answering, or was closed without a notice (ID_CONNECTION_LOST)
};

/// Why OnFailedConnectionAttempt was called: the refusal packet that ended the attempt.
enum PI2_FailedConnectionAttemptReason {
    ATTEMPT_FAILED_NO_REPLY = 0,              ///< ID_CONNECTION_ATTEMPT_FAILED
    ATTEMPT_FAILED_ALREADY_CONNECTED = 1,     ///< ID_ALREADY_CONNECTED
    ATTEMPT_FAILED_NO_FREE_SLOTS = 2,         ///< ID_NO_FREE_INCOMING_CONNECTIONS
    ATTEMPT_FAILED_SECURITY_KEY_MISMATCH = 3, ///< reserved
    ATTEMPT_FAILED_BANNED = 4,                ///< ID_CONNECTION_BANNED
    ATTEMPT_FAILED_BAD_PASSWORD = 5,          ///< ID_INVALID_PASSWORD
    ATTEMPT_FAILED_PROTOCOL_MISMATCH = 6,     ///< ID_INCOMPATIBLE_PROTOCOL_VERSION
    ATTEMPT_FAILED_RECENTLY_CONNECTED = 7,    ///< ID_IP_RECENTLY_CONNECTED
    ATTEMPT_FAILED_REMOTE_NEEDS_KEY = 8,      ///< ID_REMOTE_SYSTEM_REQUIRES_PUBLIC_KEY
    ATTEMPT_FAILED_LOCAL_NEEDS_SECURITY = 9,  ///< ID_OUR_SYSTEM_REQUIRES_SECURITY
    ATTEMPT_FAILED_KEY_MISMATCH = 10          ///< ID_PUBLIC_KEY_MISMATCH
};

/// The base of every plugin. Derive, override the callbacks you need, and
/// attach an instance with KelPeerInterface::AttachPlugin; the application
/// owns it and detaches it before freeing it. Unless noted, callbacks run on
/// the thread that calls the peer's Receive.
class KELVOR_API PluginInterface2 : public ReliabilityLayerObserver {
  public:
    PluginInterface2();
    virtual ~PluginInterface2();
    PluginInterface2(const PluginInterface2 &) = delete;
    PluginInterface2 &operator=(const PluginInterface2 &) = delete;

    /// The plugin was attached (the peer is set).
    virtual void OnAttach() {}
    /// The plugin was detached.
    virtual void OnDetach() {}
    /// Called at the start of every Receive on the attached peer.
    virtual void Update() {}
    /// A packet on its way to the application, after the connection callbacks.
    virtual ReceiveVerdict OnReceive(Packet *) { return VERDICT_PASS_ON; }
    /// The peer started (the last step of a successful Startup).
    virtual void OnKelPeerStartup() {}
    /// The peer is shutting down, before its threads stop.
    virtual void OnKelPeerShutdown() {}
    /// A connection ended (seen when its packet passes through Receive).
    virtual void OnClosedConnection(const SystemAddress &, KelvorGUID, PI2_LostConnectionReason) {}
    /// A connection began: ours accepted (isIncoming false) or a remote system's (true).
    virtual void OnNewConnection(const SystemAddress &, KelvorGUID, bool /*isIncoming*/) {}
    /// Our connection attempt was refused or got no answer.
    virtual void OnFailedConnectionAttempt(Packet *, PI2_FailedConnectionAttemptReason) {}
    /// True puts the plugin on the peer's reliability-layer list: it then also
    /// gets the calls below, some of them on the update thread.
    virtual bool UsesReliabilityLayer() const { return false; }
    /// An offline datagram (handshake, ping, out of band) is about to leave a socket; length in bits.
    virtual void OnDirectSocketSend(const char *, BitSize_t, SystemAddress) {}
    /// An offline datagram arrived (update thread); length in bits.
    virtual void OnDirectSocketReceive(const char *, BitSize_t, SystemAddress) {}
    /// A connection's reliability layer reported a problem or event (update thread).
    void OnReliabilityLayerNotification(const char *, BitSize_t, SystemAddress, bool /*isError*/) override {}
    /// A message was put into (isSend 1) or taken out of (0) a datagram (update thread).
    void OnInternalPacket(InternalPacket *, unsigned /*frameNumber*/, SystemAddress, TimeMS, int /*isSend*/) override {}
    /// A reliable message was acknowledged (update thread).
    void OnAck(unsigned /*messageNumber*/, SystemAddress, TimeMS) override {}
    /// A packet is about to enter the receive queue through PushBackPacket.
    virtual void OnPushBackPacket(const char *, BitSize_t, SystemAddress) {}

    /// Set by AttachPlugin; the peer this plugin works on.
    void SetKelPeerInterface(KelPeerInterface *peer) { peerInterface = peer; }
    /// The attached peer, or null.
    KelPeerInterface *GetKelPeerInterface() const { return peerInterface; }
    /// The TCP interface (or other stream transport) the plugin works over
    /// instead of a peer; null detaches it. A TCPInterface converts to its StreamTransport.
    void SetTCPInterface(StreamTransport *transport);
    /// The TCP interface the plugin works over, or null.
    TCPInterface *GetTCPInterface() const { return tcpInterface; }

    // Transport-neutral helpers: through the attached peer or stream
    // transport when there is one; without a transport, a message to oneself
    // goes straight to this plugin's own OnReceive.

    /// The attached peer's GUID (unassigned without one).
    KelvorGUID GetMyGUIDUnified() const;
    /// Sends through the attached peer or stream transport (arguments as KelPeerInterface::Send).
    void SendUnified(const BitStream *bitStream, PacketPriority priority, PacketReliability reliability,
                     char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast);
    /// SendUnified of a byte array.
    void SendUnified(const char *data, const int length, PacketPriority priority, PacketReliability reliability,
                     char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast);
    /// SendUnified of several pieces joined into one message; false when nothing was sent.
    bool SendListUnified(const char **data, const int *lengths, const int numParameters, PacketPriority priority,
                         PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                         bool broadcast);
    /// A packet of dataSize bytes from the attached peer (or the heap without one).
    Packet *AllocatePacketUnified(unsigned dataSize);
    /// Puts a packet into the attached peer's receive queue.
    void PushBackPacketUnified(Packet *packet, bool pushAtHead);
    /// Frees a packet through the attached peer.
    void DeallocPacketUnified(Packet *packet);

  protected:
    KelPeerInterface *peerInterface; ///< the attached peer, or null
    TCPInterface *tcpInterface;      ///< the TCP interface it works over, or null

  private:
    StreamTransport *streamTransport;

    bool IsSelfTarget(const AddressOrGUID &systemIdentifier, bool broadcast) const;
    bool SendListToStream(const char **data, const int *lengths, int numParameters,
                          const AddressOrGUID &systemIdentifier, bool broadcast);
};

} // namespace Kelvor
