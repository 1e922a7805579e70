/// \file
/// Reaches a system this one cannot connect to directly, through a third
/// system connected to both that relays the datagrams with a UDPForwarder.
/// Every system running the plugin can be the source (it asks for a route),
/// the router (with forwarding enabled) or the endpoint (it answers the
/// router's probes). When the router goes away the source looks for another
/// and moves the connection there without a new handshake.
///
/// Attach it before a NatPunchthroughClient: both look at out-of-band
/// messages, and this one takes only its own (sub-identifiers 3 to 6).
#pragma once

#include "KelvorExport.h"

#include "KelPrintfFormat.h"

#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Kelvor {

class UDPForwarder;

/// Receives the plugin's report texts; by default both print them.
class KELVOR_API Router2DebugInterface {
  public:
    virtual ~Router2DebugInterface() = default;
    virtual void ShowFailure(const char *message);
    virtual void ShowDiagnostic(const char *message);
};

class KELVOR_API Router2 : public PluginInterface2 {
  public:
    /// The idle time-out of each forwarding this system opens as router.
    static const unsigned int FORWARDING_IDLE_TIMEOUT_MS = 30000;
    /// How often the router repeats its probes while it confirms a forwarding.
    static const TimeMS PROBE_INTERVAL_MS = 100;
    /// What each routed connection's time-out is raised by, on both sides.
    static const TimeMS TIMEOUT_INCREASE_MS = 10000;

    static Router2 *GetInstance();
    static void DestroyInstance(Router2 *instance);

    Router2();
    ~Router2() override;

    /// Looks for a route to a system this peer is not connected to. False
    /// (reported) when connected already or when no search can start; else
    /// the outcome comes as ID_ROUTER_2_FORWARDING_ESTABLISHED (connect to
    /// its address) or ID_ROUTER_2_FORWARDING_NO_PATH.
    bool EstablishRouting(KelvorGUID endpointGuid);
    /// Above 0: this system routes for others, up to that many routings at once.
    void SetMaximumForwardingRequests(int n);
    void SetSocketFamily(unsigned short socketFamily) { family = socketFamily; }
    void SetDebugInterface(Router2DebugInterface *d) { debugInterface = d; }
    Router2DebugInterface *GetDebugInterface() const { return debugInterface; }
    /// Routings this system has asked for and not yet been given.
    unsigned int GetConnectionRequestCount();
    /// Forwardings this system (as router) is still confirming.
    unsigned int GetMiniPunchCount();
    /// Whether the connection to that system goes through a router.
    bool IsRoutedConnection(KelvorGUID guid);

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnFailedConnectionAttempt(Packet *packet, PI2_FailedConnectionAttemptReason failedConnectionAttemptReason) override;
    void OnKelPeerShutdown() override;

    struct ConnectionRequestSystem {
        KelvorGUID guid;
        int routePing;           // -1 until the candidate answered
        unsigned short routerLoad;
    };
    /// One routing asked for by this system as source.
    struct ConnnectRequest {
        std::vector<ConnectionRequestSystem> systems;
        bool forwardingRequested = false;
        TimeMS queryDeadline = 0;
        KelvorGUID endpointGuid;
        KelvorGUID lastRequestedForwardingSystem;
        bool reportAsConnectionLost = false;
    };
    /// A forwarding this system, as router, is confirming with both parties.
    struct MiniPunchRequest {
        KelvorGUID endpointGuid;
        SystemAddress endpointAddress;
        bool gotReplyFromEndpoint;
        KelvorGUID sourceGuid;
        SystemAddress sourceAddress;
        bool gotReplyFromSource;
        TimeMS punchDeadline;
        TimeMS nextSendTime;
        unsigned short forwardingPort;
        unsigned int forwardingSocket;
    };
    /// A routed connection this system takes part in as source or endpoint.
    struct ForwardedConnection {
        KelvorGUID endpointGuid;
        KelvorGUID routerGuid;
        SystemAddress routerForwardingAddress;
        bool initiatedHere;
    };

  protected:
    /// The clock and the ping estimates the routing decisions use; tests
    /// replace them to choose round trips.
    virtual TimeMS CurrentTime() const;
    virtual int AveragePing(const KelvorGUID &guid);

  private:
    // Everything below runs with the lock held.
    bool ConnectInternal(KelvorGUID endpointGuid, bool reportAsConnectionLost);
    int LargestPingAmongConnectedSystems();
    int ReturnFailureOnCannotForward(KelvorGUID sourceGuid, KelvorGUID endpointGuid);
    void SendFailureOnCannotForward(KelvorGUID sourceGuid, KelvorGUID endpointGuid);
    void OnQueryForwarding(Packet *packet);
    void OnQueryForwardingReply(Packet *packet);
    bool UpdateForwarding(ConnnectRequest *request);
    void RequestForwarding(ConnnectRequest *request);
    void OnRequestForwarding(Packet *packet);
    void SendOOBMessages(const MiniPunchRequest &punch);
    ReceiveVerdict OnOutOfBand(Packet *packet);
    bool FromConnectedSystemsOwnIp(const KelvorGUID &guid, const SystemAddress &from);
    void SendMiniPunchReply(const KelvorGUID &routerGuid, const SystemAddress &to);
    void OnMiniPunchReply(Packet *packet);
    void OnMiniPunchReplyBounce(Packet *packet);
    ReceiveVerdict OnForwardingSuccess(Packet *packet);
    ReceiveVerdict OnRerouted(Packet *packet);
    void OnConnectionRequestAccepted(Packet *packet);
    void PushFailurePacket(const KelvorGUID &endpointGuid, bool connectionLost);
    ConnnectRequest *FindRequest(const KelvorGUID &endpointGuid, size_t *index = nullptr);
    void EraseRequest(ConnnectRequest *request);
    ForwardedConnection *FindForwarded(const KelvorGUID &endpointGuid);
    void RaiseTimeout(const SystemAddress &address);
    void Failure(const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);
    void Diagnostic(const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);
    void ClearAll();

    std::mutex mutex; // one lock over every list: never nested
    UDPForwarder *forwarder;
    int maximumForwardingRequests;
    std::vector<ConnnectRequest *> connectionRequests;
    std::vector<MiniPunchRequest> miniPunchesInProgress;
    std::vector<ForwardedConnection> forwardedConnections;
    Router2DebugInterface *debugInterface;
    unsigned short family;
};

} // namespace Kelvor
