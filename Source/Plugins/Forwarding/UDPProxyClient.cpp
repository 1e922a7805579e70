#include "UDPProxyClient.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "UDPProxyCommon.h"

#include <algorithm>

namespace Kelvor {

UDPProxyClient *UDPProxyClient::GetInstance() { return KelNew<UDPProxyClient>(_FILE_AND_LINE_); }

void UDPProxyClient::DestroyInstance(UDPProxyClient *instance) { KelDelete(instance, _FILE_AND_LINE_); }

UDPProxyClient::UDPProxyClient() : resultHandler(nullptr) {}

UDPProxyClient::~UDPProxyClient() { ClearGroups(); }

void UDPProxyClient::ClearGroups() {
    for (PingServerGroup *group : pingServerGroups) KelDelete(group, _FILE_AND_LINE_);
    pingServerGroups.clear();
}

bool UDPProxyClient::RequestForwarding(SystemAddress coordinatorAddress, SystemAddress sourceAddress,
                                       KelvorGUID targetGuid, unsigned int idleTimeoutMS,
                                       BitStream *serverSelectionData) {
    return SendRequest(coordinatorAddress, sourceAddress, false, UNASSIGNED_SYSTEM_ADDRESS, targetGuid,
                       idleTimeoutMS, serverSelectionData);
}

bool UDPProxyClient::RequestForwarding(SystemAddress coordinatorAddress, SystemAddress sourceAddress,
                                       SystemAddress targetAddress, unsigned int idleTimeoutMS,
                                       BitStream *serverSelectionData) {
    return SendRequest(coordinatorAddress, sourceAddress, true, targetAddress, UNASSIGNED_KELVOR_GUID, idleTimeoutMS,
                       serverSelectionData);
}

bool UDPProxyClient::SendRequest(const SystemAddress &coordinatorAddress, const SystemAddress &sourceAddress,
                                 bool byAddress, const SystemAddress &targetAddress, const KelvorGUID &targetGuid,
                                 unsigned int idleTimeoutMS, BitStream *serverSelectionData) {
    if (peerInterface == nullptr || resultHandler == nullptr ||
        peerInterface->GetConnectionState(coordinatorAddress) != LINK_CONNECTED)
        return false;
    BitStream out;
    out.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    out.Write(static_cast<MessageID>(UDPPROXY_CLIENT_REQUEST));
    out.Write(sourceAddress);
    out.Write(byAddress);
    if (byAddress) out.Write(targetAddress);
    else out.Write(targetGuid);
    out.Write(static_cast<uint32_t>(idleTimeoutMS));
    const bool hasData = serverSelectionData != nullptr && serverSelectionData->GetNumberOfUnreadBits() > 0;
    out.Write(hasData);
    if (hasData) out.Write(serverSelectionData, serverSelectionData->GetNumberOfUnreadBits());
    peerInterface->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, coordinatorAddress, false);
    pendingRequests.push_back(PendingRequest{coordinatorAddress, sourceAddress, byAddress, targetAddress, targetGuid});
    return true;
}

bool UDPProxyClient::TakePending(const SystemAddress &coordinator, const SystemAddress &source,
                                 const SystemAddress &target, const KelvorGUID &targetGuid) {
    for (size_t i = 0; i < pendingRequests.size(); ++i) {
        const PendingRequest &pending = pendingRequests[i];
        if (pending.coordinatorAddress != coordinator) continue;
        if (pending.sourceAddress != UNASSIGNED_SYSTEM_ADDRESS && pending.sourceAddress != source) continue;
        if (pending.targetByAddress ? pending.targetAddress != target : pending.targetGuid != targetGuid) continue;
        pendingRequests.erase(pendingRequests.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- dispatch

ReceiveVerdict UDPProxyClient::OnReceive(Packet *packet) {
    if (packet->length == 0 || peerInterface == nullptr) return VERDICT_PASS_ON;
    if (packet->data[0] == ID_UNCONNECTED_PONG) return OnPong(packet) ? VERDICT_CONSUME : VERDICT_PASS_ON;
    if (packet->data[0] != ID_UDP_PROXY_GENERAL || packet->length < 2) return VERDICT_PASS_ON;
    return OnProxyMessage(packet);
}

ReceiveVerdict UDPProxyClient::OnProxyMessage(Packet *packet) {
    const unsigned char subIdentifier = packet->data[1];
    if (subIdentifier == UDPPROXY_PROBE_SERVERS) {
        OnPingServers(packet);
        return VERDICT_PASS_ON;
    }
    if (subIdentifier > UDPPROXY_ALREADY_FORWARDING) return VERDICT_PASS_ON;

    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    SystemAddress source, target;
    KelvorGUID targetGuid;
    KelString ip;
    unsigned short port = 0;
    if (!in.Read(source) || !in.Read(target) || !in.Read(targetGuid)) return VERDICT_CONSUME;
    const bool carriesAddress = subIdentifier == UDPPROXY_READY || subIdentifier == UDPPROXY_READY_NOTICE ||
                                subIdentifier == UDPPROXY_ALREADY_FORWARDING;
    if (carriesAddress && (!in.Read(ip) || !in.Read(port))) return VERDICT_CONSUME;

    const SystemAddress from = packet->systemAddress;
    if (subIdentifier == UDPPROXY_READY_NOTICE) {
        // From a system this client is connected to; the ping opens our own
        // NAT towards the relay.
        if (peerInterface->GetConnectionState(from) != LINK_CONNECTED) return VERDICT_CONSUME;
        peerInterface->Ping(ip.C_String(), port, false, 0);
    } else if (!TakePending(from, source, target, targetGuid)) {
        // Only the coordinator this client asked answers its request.
        return VERDICT_CONSUME;
    }
    if (resultHandler == nullptr) return VERDICT_CONSUME;
    switch (subIdentifier) {
    case UDPPROXY_READY: resultHandler->OnProxyReady(ip.C_String(), port, from, source, target, targetGuid, this); break;
    case UDPPROXY_READY_NOTICE:
        resultHandler->OnProxyReadyNotice(ip.C_String(), port, from, source, target, targetGuid, this);
        break;
    case UDPPROXY_SERVER_LIST_EMPTY: resultHandler->OnServerListEmpty(from, source, target, targetGuid, this); break;
    case UDPPROXY_TARGET_NOT_CONNECTED:
        resultHandler->OnTargetNotConnected(from, source, target, targetGuid, this);
        break;
    case UDPPROXY_SERVERS_EXHAUSTED: resultHandler->OnServersExhausted(from, source, target, targetGuid, this); break;
    default: resultHandler->OnAlreadyForwarding(ip.C_String(), port, from, source, target, targetGuid, this); break;
    }
    return VERDICT_CONSUME;
}

void UDPProxyClient::OnPingServers(Packet *packet) {
    if (peerInterface->GetConnectionState(packet->systemAddress) != LINK_CONNECTED ||
        pingServerGroups.size() >= MAX_PING_GROUPS)
        return;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    PingServerGroup group;
    KelvorGUID targetGuid;
    unsigned short count = 0;
    if (!in.Read(group.senderAddress) || !in.Read(group.targetAddress) || !in.Read(targetGuid) || !in.Read(count) ||
        count > UDPPROXY_MAX_PING_SERVERS)
        return;
    // One ping request per pair at a time.
    for (const PingServerGroup *existing : pingServerGroups)
        if (existing->senderAddress == group.senderAddress && existing->targetAddress == group.targetAddress) return;
    for (unsigned short i = 0; i < count; ++i) {
        ServerWithPing server;
        server.ping = UDPPROXY_UNANSWERED_PING;
        if (!in.Read(server.serverAddress)) return;
        group.serversToPing.push_back(server);
    }
    PingServerGroup *stored = KelNew<PingServerGroup>(_FILE_AND_LINE_);
    if (stored == nullptr) return;
    *stored = group;
    stored->startPingTime = GetTimeMS();
    stored->coordinatorAddress = packet->systemAddress;
    for (const ServerWithPing &server : stored->serversToPing) {
        char ip[SystemAddress::TEXT_SIZE];
        server.serverAddress.ToString(false, ip);
        peerInterface->Ping(ip, server.serverAddress.GetPort(), false, 0);
    }
    pingServerGroups.push_back(stored);
}

bool UDPProxyClient::OnPong(Packet *packet) {
    for (size_t i = 0; i < pingServerGroups.size(); ++i) {
        PingServerGroup *group = pingServerGroups[i];
        auto server = std::find_if(group->serversToPing.begin(), group->serversToPing.end(),
                                   [packet](const ServerWithPing &s) { return s.serverAddress == packet->systemAddress; });
        if (server == group->serversToPing.end()) continue;
        if (packet->length >= 5) {
            const TimeMS sent = (static_cast<TimeMS>(packet->data[1]) << 24) | (static_cast<TimeMS>(packet->data[2]) << 16) |
                                (static_cast<TimeMS>(packet->data[3]) << 8) | packet->data[4];
            const TimeMS now = GetTimeMS();
            const TimeMS ping = LessThanMS(sent, now) ? ElapsedMS(now, sent) : 0;
            server->ping = static_cast<unsigned short>(ping > 65535 ? 65535 : ping);
        }
        bool waiting = false;
        for (const ServerWithPing &s : group->serversToPing) waiting = waiting || s.ping == UDPPROXY_UNANSWERED_PING;
        if (!waiting) {
            Report(group);
            KelDelete(group, _FILE_AND_LINE_);
            pingServerGroups.erase(pingServerGroups.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return true;
    }
    return false;
}

void UDPProxyClient::Report(PingServerGroup *group) {
    BitStream out;
    out.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    out.Write(static_cast<MessageID>(UDPPROXY_PROBE_RESULTS));
    out.Write(group->senderAddress);
    out.Write(group->targetAddress);
    out.Write(static_cast<unsigned short>(group->serversToPing.size()));
    for (const ServerWithPing &server : group->serversToPing) {
        out.Write(server.serverAddress);
        out.Write(server.ping);
    }
    peerInterface->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, group->coordinatorAddress, false);
}

void UDPProxyClient::Update() {
    if (peerInterface == nullptr) return;
    const TimeMS now = GetTimeMS();
    for (size_t i = 0; i < pingServerGroups.size();) {
        PingServerGroup *group = pingServerGroups[i];
        if (!group->serversToPing.empty() && ElapsedMS(now, group->startPingTime) > PING_WAIT_MS) {
            Report(group);
            KelDelete(group, _FILE_AND_LINE_);
            pingServerGroups.erase(pingServerGroups.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void UDPProxyClient::OnKelPeerShutdown() {
    ClearGroups();
    pendingRequests.clear();
}

void UDPProxyClient::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID, PI2_LostConnectionReason) {
    pendingRequests.erase(std::remove_if(pendingRequests.begin(), pendingRequests.end(),
                                         [&systemAddress](const PendingRequest &pending) {
                                             return pending.coordinatorAddress == systemAddress;
                                         }),
                          pendingRequests.end());
    for (size_t i = 0; i < pingServerGroups.size();) {
        if (pingServerGroups[i]->coordinatorAddress == systemAddress) {
            KelDelete(pingServerGroups[i], _FILE_AND_LINE_);
            pingServerGroups.erase(pingServerGroups.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

} // namespace Kelvor
