/// \file
/// The proxy server: runs on each relay machine, logs in to coordinators
/// with a password, and opens forwardings on its UDPForwarder when a
/// coordinator it is logged in to asks.
#pragma once

#include "KelvorExport.h"

#include "KelString.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"
#include "UDPForwarder.h"

#include <vector>

namespace Kelvor {

class UDPProxyServer;

/// The coordinators' answers to a login, each with the password text the
/// coordinator echoed (the application's own; never show it).
class KELVOR_API UDPProxyServerResultHandler {
  public:
    virtual ~UDPProxyServerResultHandler() = default;
    virtual void OnCoordinatorAcceptedLogin(KelString usedPassword, UDPProxyServer *proxyServerPlugin) = 0;
    virtual void OnCoordinatorDuplicateLogin(KelString usedPassword, UDPProxyServer *proxyServerPlugin) = 0;
    virtual void OnCoordinatorHasNoPassword(KelString usedPassword, UDPProxyServer *proxyServerPlugin) = 0;
    virtual void OnCoordinatorRejectedPassword(KelString usedPassword, UDPProxyServer *proxyServerPlugin) = 0;
};

class KELVOR_API UDPProxyServer : public PluginInterface2 {
  public:
    static UDPProxyServer *GetInstance();
    static void DestroyInstance(UDPProxyServer *instance);

    UDPProxyServer();
    ~UDPProxyServer() override;

    /// Null clears it; the handler is not owned.
    void SetResultHandler(UDPProxyServerResultHandler *handler) { resultHandler = handler; }
    /// The address text sent with each reply; empty (the default) lets the
    /// coordinator use this server's address as it sees it.
    void SetServerPublicIP(KelString ip) { serverPublicIp = ip; }
    /// Kept and passed on; forwarding sockets are always IPv4.
    void SetSocketFamily(unsigned short family) { socketFamily = family; }
    /// Sends the login to a coordinator this peer is connected to. False when
    /// a login to it is pending or done, or there is no connection to it.
    bool LoginToCoordinator(KelString password, SystemAddress coordinatorAddress);
    /// The forwarder that carries the datagrams (the application sets its entry limit).
    UDPForwarder &GetForwarder() { return udpForwarder; }
    bool IsLoggedInTo(const SystemAddress &coordinatorAddress) const;

    void OnAttach() override;
    void OnDetach() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnKelPeerStartup() override;
    void OnKelPeerShutdown() override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

  private:
    void OnForwardingRequestFromCoordinator(Packet *packet);
    void OnLoginReply(Packet *packet);
    static void Remove(std::vector<SystemAddress> &set, const SystemAddress &address);
    static bool Contains(const std::vector<SystemAddress> &set, const SystemAddress &address);

    UDPForwarder udpForwarder;
    std::vector<SystemAddress> loggingInCoordinators;
    std::vector<SystemAddress> loggedInCoordinators;
    KelString serverPublicIp;
    UDPProxyServerResultHandler *resultHandler;
    unsigned short socketFamily;
};

} // namespace Kelvor
