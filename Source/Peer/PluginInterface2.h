// The base class of every optional feature. A plugin is attached to one peer
// and sees, through these callbacks, its startup and shutdown, its
// connections, and every packet on its way to the application (which it may
// consume or keep). Plugins whose UsesReliabilityLayer() is true are also
// told of raw datagrams and of every message inside each connection's
// reliability layer, on the update thread.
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

// What OnReceive decides about a packet.
enum ReceiveVerdict {
    VERDICT_CONSUME = 0, // the peer frees it; nobody else sees it
    VERDICT_PASS_ON = 1, // the next plugin, and finally the application, sees it
    VERDICT_KEEP = 2     // the plugin owns it now (and deallocates it later through the peer)
};

enum PI2_LostConnectionReason {
    LOST_CLOSED_LOCALLY = 0,
    LOST_REMOTE_NOTICE = 1,
    LOST_NO_RESPONSE = 2
};

enum PI2_FailedConnectionAttemptReason {
    ATTEMPT_FAILED_NO_REPLY = 0,
    ATTEMPT_FAILED_ALREADY_CONNECTED = 1,
    ATTEMPT_FAILED_NO_FREE_SLOTS = 2,
    ATTEMPT_FAILED_SECURITY_KEY_MISMATCH = 3,
    ATTEMPT_FAILED_BANNED = 4,
    ATTEMPT_FAILED_BAD_PASSWORD = 5,
    ATTEMPT_FAILED_PROTOCOL_MISMATCH = 6,
    ATTEMPT_FAILED_RECENTLY_CONNECTED = 7,
    ATTEMPT_FAILED_REMOTE_NEEDS_KEY = 8,
    ATTEMPT_FAILED_LOCAL_NEEDS_SECURITY = 9,
    ATTEMPT_FAILED_KEY_MISMATCH = 10
};

class KELVOR_API PluginInterface2 : public ReliabilityLayerObserver {
  public:
    PluginInterface2();
    virtual ~PluginInterface2();
    PluginInterface2(const PluginInterface2 &) = delete;
    PluginInterface2 &operator=(const PluginInterface2 &) = delete;

    virtual void OnAttach() {}
    virtual void OnDetach() {}
    // Called at the start of every Receive on the attached peer.
    virtual void Update() {}
    virtual ReceiveVerdict OnReceive(Packet *) { return VERDICT_PASS_ON; }
    virtual void OnKelPeerStartup() {}
    virtual void OnKelPeerShutdown() {}
    virtual void OnClosedConnection(const SystemAddress &, KelvorGUID, PI2_LostConnectionReason) {}
    virtual void OnNewConnection(const SystemAddress &, KelvorGUID, bool /*isIncoming*/) {}
    virtual void OnFailedConnectionAttempt(Packet *, PI2_FailedConnectionAttemptReason) {}
    // True puts the plugin on the peer's reliability-layer list: it then also
    // gets the calls below, some of them on the update thread.
    virtual bool UsesReliabilityLayer() const { return false; }
    virtual void OnDirectSocketSend(const char *, BitSize_t, SystemAddress) {}
    virtual void OnDirectSocketReceive(const char *, BitSize_t, SystemAddress) {}
    void OnReliabilityLayerNotification(const char *, BitSize_t, SystemAddress, bool /*isError*/) override {}
    void OnInternalPacket(InternalPacket *, unsigned /*frameNumber*/, SystemAddress, TimeMS, int /*isSend*/) override {}
    void OnAck(unsigned /*messageNumber*/, SystemAddress, TimeMS) override {}
    virtual void OnPushBackPacket(const char *, BitSize_t, SystemAddress) {}

    void SetKelPeerInterface(KelPeerInterface *peer) { peerInterface = peer; }
    KelPeerInterface *GetKelPeerInterface() const { return peerInterface; }
    // The TCP interface (or other stream transport) the plugin is attached
    // to; null detaches it. A TCPInterface converts to its StreamTransport.
    void SetTCPInterface(StreamTransport *transport);
    TCPInterface *GetTCPInterface() const { return tcpInterface; }

    // Transport-neutral helpers: through the attached peer or stream
    // transport when there is one; without a transport, a message to oneself
    // goes straight to this plugin's own OnReceive.
    KelvorGUID GetMyGUIDUnified() const;
    void SendUnified(const BitStream *bitStream, PacketPriority priority, PacketReliability reliability,
                     char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast);
    void SendUnified(const char *data, const int length, PacketPriority priority, PacketReliability reliability,
                     char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast);
    bool SendListUnified(const char **data, const int *lengths, const int numParameters, PacketPriority priority,
                         PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                         bool broadcast);
    Packet *AllocatePacketUnified(unsigned dataSize);
    void PushBackPacketUnified(Packet *packet, bool pushAtHead);
    void DeallocPacketUnified(Packet *packet);

  protected:
    KelPeerInterface *peerInterface;
    TCPInterface *tcpInterface;

  private:
    StreamTransport *streamTransport;

    bool IsSelfTarget(const AddressOrGUID &systemIdentifier, bool broadcast) const;
    bool SendListToStream(const char **data, const int *lengths, int numParameters,
                          const AddressOrGUID &systemIdentifier, bool broadcast);
};

} // namespace Kelvor
