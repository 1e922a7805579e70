/// \file
/// The proxy coordinator: the well-known system every proxy server and
/// client is connected to. Proxy servers log in with its password; clients
/// ask it for a forwarding between two endpoints. With several servers it
/// has both endpoints ping them all and asks them in order of summed ping;
/// a server that cannot forward, refuses or stays silent is passed over for
/// the next.
#pragma once

#include "KelvorExport.h"

#include "BitStream.h"
#include "KelString.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace Kelvor {

class KELVOR_API UDPProxyCoordinator : public PluginInterface2 {
  public:
    /// How long the endpoints' ping reports are waited for.
    static const TimeMS PING_REPORT_WAIT_MS = 3000;
    /// How long a server's reply is waited for by default before the next is asked.
    static const TimeMS DEFAULT_SERVER_REPLY_WAIT_MS = 5000;
    /// The score of a server one side did not report a ping for.
    static const unsigned int UNREPORTED_PING_SCORE = 2000;

    static UDPProxyCoordinator *GetInstance();
    static void DestroyInstance(UDPProxyCoordinator *instance);

    UDPProxyCoordinator();
    ~UDPProxyCoordinator() override;

    /// Until it is set (not empty) every login is answered UDPPROXY_LOGIN_NO_PASSWORD.
    void SetRemoteLoginPassword(KelString password) { remoteLoginPassword = password; }
    /// By default an endpoint named by address must be connected to this
    /// coordinator, and a source other than the requester too, so that no
    /// client can aim a forwarding at a system that never asked for one.
    void SetAllowUnconnectedEndpoints(bool allow) { allowUnconnectedEndpoints = allow; }
    void SetServerReplyWait(TimeMS milliseconds) { serverReplyWaitMS = milliseconds; }
    /// The logged-in proxy servers, in login order.
    const std::vector<SystemAddress> &GetServerList() const { return serverList; }
    unsigned int GetPendingRequestCount() const { return static_cast<unsigned int>(forwardingRequests.size()); }

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

    /// A request's key; only the two addresses count.
    struct SenderAndTargetAddress {
        SystemAddress senderAddress;
        KelvorGUID senderGuid;
        SystemAddress targetAddress;
        KelvorGUID targetGuid;
    };
    struct ServerWithPing {
        unsigned short ping;
        SystemAddress serverAddress;
    };
    struct ForwardingRequest {
        unsigned int idleTimeoutMS = 0;
        TimeMS successExpiry = 0;
        bool succeeded = false;
        SenderAndTargetAddress sata;
        SystemAddress requestingAddress;
        SystemAddress attemptedServer;
        std::deque<SystemAddress> remainingServers;
        BitStream serverSelectionData;
        std::vector<ServerWithPing> sourceServerPings, targetServerPings;
        bool sourceReported = false, targetReported = false;
        bool waitingForPings = false;
        TimeMS pingRequestTime = 0;
        bool waitingForReply = false;
        TimeMS serverRequestTime = 0;

        /// Orders remainingServers by summed ping; equal sums keep their order.
        void OrderRemainingServersToTry();
    };

  protected:
    /// The clock; tests may replace it.
    virtual TimeMS CurrentTime() const;

  private:
    void OnLogin(Packet *packet);
    void OnClientRequest(Packet *packet);
    void OnPingResults(Packet *packet);
    void OnServerReply(Packet *packet);
    // Asks the next server; false when none was left and the request is gone.
    bool TryNextServer(ForwardingRequest *request);
    void Erase(ForwardingRequest *request);
    ForwardingRequest *Find(const SystemAddress &sender, const SystemAddress &target) const;
    void Insert(ForwardingRequest *request);
    void SendNotice(unsigned char subIdentifier, const SenderAndTargetAddress &sata, const SystemAddress &to);
    void SendProxyAddress(unsigned char subIdentifier, const SenderAndTargetAddress &sata, const KelString &ip,
                          unsigned short port, const SystemAddress &to);
    bool Connected(const SystemAddress &address);
    bool InServerList(const SystemAddress &address) const;

    std::vector<SystemAddress> serverList;
    // Ordered by sender address, then target address.
    std::vector<ForwardingRequest *> forwardingRequests;
    KelString remoteLoginPassword;
    bool allowUnconnectedEndpoints;
    TimeMS serverReplyWaitMS;
};

} // namespace Kelvor
