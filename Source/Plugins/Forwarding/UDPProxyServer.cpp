#include "UDPProxyServer.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "UDPProxyCommon.h"

#include <algorithm>

namespace Kelvor {

UDPProxyServer *UDPProxyServer::GetInstance() { return KelNew<UDPProxyServer>(_FILE_AND_LINE_); }

void UDPProxyServer::DestroyInstance(UDPProxyServer *instance) { KelDelete(instance, _FILE_AND_LINE_); }

UDPProxyServer::UDPProxyServer() : resultHandler(nullptr), socketFamily(2) {}

UDPProxyServer::~UDPProxyServer() { udpForwarder.Shutdown(); }

bool UDPProxyServer::Contains(const std::vector<SystemAddress> &set, const SystemAddress &address) {
    return std::find(set.begin(), set.end(), address) != set.end();
}

void UDPProxyServer::Remove(std::vector<SystemAddress> &set, const SystemAddress &address) {
    set.erase(std::remove(set.begin(), set.end(), address), set.end());
}

bool UDPProxyServer::IsLoggedInTo(const SystemAddress &coordinatorAddress) const {
    return Contains(loggedInCoordinators, coordinatorAddress);
}

bool UDPProxyServer::LoginToCoordinator(KelString password, SystemAddress coordinatorAddress) {
    if (peerInterface == nullptr || Contains(loggingInCoordinators, coordinatorAddress) ||
        Contains(loggedInCoordinators, coordinatorAddress))
        return false;
    if (peerInterface->GetConnectionState(coordinatorAddress) != LINK_CONNECTED) return false;
    BitStream login;
    login.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    login.Write(static_cast<MessageID>(UDPPROXY_LOGIN));
    login.Write(password);
    peerInterface->Send(&login, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, coordinatorAddress, false);
    loggingInCoordinators.push_back(coordinatorAddress);
    return true;
}

void UDPProxyServer::OnAttach() {
    if (peerInterface != nullptr && peerInterface->IsActive()) udpForwarder.Startup();
}

void UDPProxyServer::OnDetach() { OnKelPeerShutdown(); }

void UDPProxyServer::OnKelPeerStartup() { udpForwarder.Startup(); }

void UDPProxyServer::OnKelPeerShutdown() {
    udpForwarder.Shutdown();
    loggingInCoordinators.clear();
    loggedInCoordinators.clear();
}

void UDPProxyServer::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID, PI2_LostConnectionReason) {
    Remove(loggingInCoordinators, systemAddress);
    Remove(loggedInCoordinators, systemAddress);
}

ReceiveVerdict UDPProxyServer::OnReceive(Packet *packet) {
    if (packet->length < 2 || packet->data[0] != ID_UDP_PROXY_GENERAL) return VERDICT_PASS_ON;
    switch (packet->data[1]) {
    case UDPPROXY_SERVER_REQUEST:
        // Only a coordinator this server is logged in to may open forwardings.
        if (!IsLoggedInTo(packet->systemAddress)) return VERDICT_PASS_ON;
        OnForwardingRequestFromCoordinator(packet);
        return VERDICT_CONSUME;
    case UDPPROXY_LOGIN_ACCEPTED:
    case UDPPROXY_LOGIN_DUPLICATE:
    case UDPPROXY_LOGIN_NO_PASSWORD:
    case UDPPROXY_LOGIN_BAD_PASSWORD:
        OnLoginReply(packet);
        return VERDICT_CONSUME;
    default:
        return VERDICT_PASS_ON;
    }
}

void UDPProxyServer::OnForwardingRequestFromCoordinator(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    SystemAddress source, target;
    uint32_t idleTimeoutMS = 0;
    if (!in.Read(source) || !in.Read(target) || !in.Read(idleTimeoutMS)) return;
    unsigned short forwardingPort = 0;
    const UDPForwarderResult result =
        udpForwarder.StartForwarding(source, target, idleTimeoutMS, nullptr, socketFamily, &forwardingPort, nullptr);
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    reply.Write(static_cast<MessageID>(UDPPROXY_SERVER_REPLY));
    reply.Write(source);
    reply.Write(target);
    reply.Write(serverPublicIp);
    reply.Write(static_cast<unsigned char>(result));
    reply.Write(forwardingPort);
    peerInterface->Send(&reply, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress, false);
}

void UDPProxyServer::OnLoginReply(Packet *packet) {
    if (!Contains(loggingInCoordinators, packet->systemAddress)) return;
    Remove(loggingInCoordinators, packet->systemAddress);
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelString password;
    in.Read(password); // only echoed back to the handler
    const unsigned char reply = packet->data[1];
    if (reply == UDPPROXY_LOGIN_ACCEPTED) loggedInCoordinators.push_back(packet->systemAddress);
    if (resultHandler == nullptr) return;
    switch (reply) {
    case UDPPROXY_LOGIN_ACCEPTED: resultHandler->OnCoordinatorAcceptedLogin(password, this); break;
    case UDPPROXY_LOGIN_DUPLICATE: resultHandler->OnCoordinatorDuplicateLogin(password, this); break;
    case UDPPROXY_LOGIN_NO_PASSWORD: resultHandler->OnCoordinatorHasNoPassword(password, this); break;
    default: resultHandler->OnCoordinatorRejectedPassword(password, this); break;
    }
}

} // namespace Kelvor
