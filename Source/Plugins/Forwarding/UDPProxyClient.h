/// \file
/// The proxy client: asks a coordinator for a forwarding to another system,
/// pings the candidate proxy servers when the coordinator asks, and tells
/// the application every outcome through its handler.
#pragma once

#include "KelvorExport.h"

#include "KelString.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <vector>

namespace Kelvor {

class BitStream;
class UDPProxyClient;

/// The coordinator's answers. coordinatorAddress is the system the answer
/// came from; the source and target are the request's, as the coordinator
/// knows them.
class KELVOR_API UDPProxyClientResultHandler {
  public:
    virtual ~UDPProxyClientResultHandler() = default;
    virtual void OnProxyReady(const char *proxyIPAddress, unsigned short proxyPort, SystemAddress coordinatorAddress,
                              SystemAddress sourceAddress, SystemAddress targetAddress, KelvorGUID targetGuid,
                              UDPProxyClient *proxyClientPlugin) = 0;
    virtual void OnProxyReadyNotice(const char *proxyIPAddress, unsigned short proxyPort,
                                    SystemAddress coordinatorAddress, SystemAddress sourceAddress,
                                    SystemAddress targetAddress, KelvorGUID targetGuid,
                                    UDPProxyClient *proxyClientPlugin) = 0;
    virtual void OnServerListEmpty(SystemAddress coordinatorAddress, SystemAddress sourceAddress,
                                   SystemAddress targetAddress, KelvorGUID targetGuid,
                                   UDPProxyClient *proxyClientPlugin) = 0;
    virtual void OnTargetNotConnected(SystemAddress coordinatorAddress, SystemAddress sourceAddress,
                                      SystemAddress targetAddress, KelvorGUID targetGuid,
                                      UDPProxyClient *proxyClientPlugin) = 0;
    virtual void OnServersExhausted(SystemAddress coordinatorAddress, SystemAddress sourceAddress,
                                    SystemAddress targetAddress, KelvorGUID targetGuid,
                                    UDPProxyClient *proxyClientPlugin) = 0;
    virtual void OnAlreadyForwarding(const char *proxyIPAddress, unsigned short proxyPort,
                                     SystemAddress coordinatorAddress, SystemAddress sourceAddress,
                                     SystemAddress targetAddress, KelvorGUID targetGuid,
                                     UDPProxyClient *proxyClientPlugin) = 0;
};

class KELVOR_API UDPProxyClient : public PluginInterface2 {
  public:
    /// How long the servers of one ping request are waited for.
    static const TimeMS PING_WAIT_MS = 1000;
    /// The most ping requests in progress at once.
    static const unsigned int MAX_PING_GROUPS = 64;

    static UDPProxyClient *GetInstance();
    static void DestroyInstance(UDPProxyClient *instance);

    UDPProxyClient();
    ~UDPProxyClient() override;

    /// Null clears it; the handler is not owned.
    void SetResultHandler(UDPProxyClientResultHandler *handler) { resultHandler = handler; }

    /// Asks the coordinator for a forwarding from sourceAddress (unassigned:
    /// this system as the coordinator sees it) to the target. False, sending
    /// nothing, when the coordinator is not connected or no handler is set.
    bool RequestForwarding(SystemAddress coordinatorAddress, SystemAddress sourceAddress, KelvorGUID targetGuid,
                           unsigned int idleTimeoutMS, BitStream *serverSelectionData = nullptr);
    bool RequestForwarding(SystemAddress coordinatorAddress, SystemAddress sourceAddress, SystemAddress targetAddress,
                           unsigned int idleTimeoutMS, BitStream *serverSelectionData = nullptr);

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnKelPeerShutdown() override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

    struct ServerWithPing {
        unsigned short ping;
        SystemAddress serverAddress;
    };
    struct PingServerGroup {
        SystemAddress senderAddress, targetAddress;
        TimeMS startPingTime;
        SystemAddress coordinatorAddress;
        std::vector<ServerWithPing> serversToPing;
    };

  private:
    // A request this client sent and has no answer for: the coordinator's
    // answers are taken for these only.
    struct PendingRequest {
        SystemAddress coordinatorAddress;
        SystemAddress sourceAddress; // as given; unassigned matches what the coordinator filled in
        bool targetByAddress;
        SystemAddress targetAddress;
        KelvorGUID targetGuid;
    };

    bool SendRequest(const SystemAddress &coordinatorAddress, const SystemAddress &sourceAddress, bool byAddress,
                     const SystemAddress &targetAddress, const KelvorGUID &targetGuid, unsigned int idleTimeoutMS,
                     BitStream *serverSelectionData);
    ReceiveVerdict OnProxyMessage(Packet *packet);
    bool TakePending(const SystemAddress &coordinator, const SystemAddress &source, const SystemAddress &target,
                     const KelvorGUID &targetGuid);
    void OnPingServers(Packet *packet);
    bool OnPong(Packet *packet);
    void Report(PingServerGroup *group);
    void ClearGroups();

    UDPProxyClientResultHandler *resultHandler;
    std::vector<PingServerGroup *> pingServerGroups;
    std::vector<PendingRequest> pendingRequests;
};

} // namespace Kelvor
