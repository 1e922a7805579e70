#include "UDPProxyCoordinator.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "UDPForwarder.h"
#include "UDPProxyCommon.h"

#include <algorithm>
#include <cstring>

namespace Kelvor {

namespace {

const unsigned int MAX_PROXY_ADDRESS_TEXT = 255;

bool KeyLess(const SystemAddress &aSender, const SystemAddress &aTarget, const SystemAddress &bSender,
             const SystemAddress &bTarget) {
    if (aSender < bSender) return true;
    if (bSender < aSender) return false;
    return aTarget < bTarget;
}

// Compares every byte whatever the texts, so the time taken tells nothing
// of how much of a guessed password was right.
bool SameSecret(const KelString &a, const KelString &b) {
    const size_t aLength = a.GetLength(), bLength = b.GetLength();
    const size_t longer = aLength > bLength ? aLength : bLength;
    const char *aText = a.C_String(), *bText = b.C_String();
    unsigned int difference = static_cast<unsigned int>(aLength ^ bLength);
    for (size_t i = 0; i < longer; ++i) {
        const unsigned char x = i < aLength ? static_cast<unsigned char>(aText[i]) : 0;
        const unsigned char y = i < bLength ? static_cast<unsigned char>(bText[i]) : 0;
        difference |= static_cast<unsigned int>(x ^ y);
    }
    return difference == 0;
}

unsigned int PingOf(const std::vector<UDPProxyCoordinator::ServerWithPing> &pings, const SystemAddress &server) {
    for (const UDPProxyCoordinator::ServerWithPing &entry : pings)
        if (entry.serverAddress == server) return entry.ping;
    return UDPProxyCoordinator::UNREPORTED_PING_SCORE;
}

} // namespace

UDPProxyCoordinator *UDPProxyCoordinator::GetInstance() { return KelNew<UDPProxyCoordinator>(_FILE_AND_LINE_); }

void UDPProxyCoordinator::DestroyInstance(UDPProxyCoordinator *instance) { KelDelete(instance, _FILE_AND_LINE_); }

UDPProxyCoordinator::UDPProxyCoordinator()
    : allowUnconnectedEndpoints(false), serverReplyWaitMS(DEFAULT_SERVER_REPLY_WAIT_MS) {}

UDPProxyCoordinator::~UDPProxyCoordinator() {
    for (ForwardingRequest *request : forwardingRequests) KelDelete(request, _FILE_AND_LINE_);
    forwardingRequests.clear();
    serverList.clear();
}

TimeMS UDPProxyCoordinator::CurrentTime() const { return GetTimeMS(); }

void UDPProxyCoordinator::ForwardingRequest::OrderRemainingServersToTry() {
    if (sourceServerPings.empty() && targetServerPings.empty()) return;
    std::vector<std::pair<unsigned int, SystemAddress>> scored;
    for (const SystemAddress &server : remainingServers)
        scored.push_back({PingOf(sourceServerPings, server) + PingOf(targetServerPings, server), server});
    std::stable_sort(scored.begin(), scored.end(),
                     [](const std::pair<unsigned int, SystemAddress> &a,
                        const std::pair<unsigned int, SystemAddress> &b) { return a.first < b.first; });
    remainingServers.clear();
    for (const auto &entry : scored) remainingServers.push_back(entry.second);
}

bool UDPProxyCoordinator::Connected(const SystemAddress &address) {
    return address != UNASSIGNED_SYSTEM_ADDRESS && peerInterface->GetConnectionState(address) == LINK_CONNECTED;
}

bool UDPProxyCoordinator::InServerList(const SystemAddress &address) const {
    return std::find(serverList.begin(), serverList.end(), address) != serverList.end();
}

// ---------------------------------------------------------------- requests, ordered by key

UDPProxyCoordinator::ForwardingRequest *UDPProxyCoordinator::Find(const SystemAddress &sender,
                                                                  const SystemAddress &target) const {
    for (ForwardingRequest *request : forwardingRequests)
        if (request->sata.senderAddress == sender && request->sata.targetAddress == target) return request;
    return nullptr;
}

void UDPProxyCoordinator::Insert(ForwardingRequest *request) {
    auto at = std::lower_bound(forwardingRequests.begin(), forwardingRequests.end(), request,
                               [](const ForwardingRequest *a, const ForwardingRequest *b) {
                                   return KeyLess(a->sata.senderAddress, a->sata.targetAddress,
                                                  b->sata.senderAddress, b->sata.targetAddress);
                               });
    forwardingRequests.insert(at, request);
}

void UDPProxyCoordinator::Erase(ForwardingRequest *request) {
    forwardingRequests.erase(std::remove(forwardingRequests.begin(), forwardingRequests.end(), request),
                             forwardingRequests.end());
    KelDelete(request, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- sending

void UDPProxyCoordinator::SendNotice(unsigned char subIdentifier, const SenderAndTargetAddress &sata,
                                     const SystemAddress &to) {
    BitStream out;
    out.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    out.Write(static_cast<MessageID>(subIdentifier));
    out.Write(sata.senderAddress);
    out.Write(sata.targetAddress);
    out.Write(sata.targetGuid);
    peerInterface->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, to, false);
}

void UDPProxyCoordinator::SendProxyAddress(unsigned char subIdentifier, const SenderAndTargetAddress &sata,
                                           const KelString &ip, unsigned short port, const SystemAddress &to) {
    BitStream out;
    out.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    out.Write(static_cast<MessageID>(subIdentifier));
    out.Write(sata.senderAddress);
    out.Write(sata.targetAddress);
    out.Write(sata.targetGuid);
    out.Write(ip);
    out.Write(port);
    peerInterface->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, to, false);
}

// ---------------------------------------------------------------- dispatch

ReceiveVerdict UDPProxyCoordinator::OnReceive(Packet *packet) {
    if (packet->length < 2 || packet->data[0] != ID_UDP_PROXY_GENERAL || peerInterface == nullptr)
        return VERDICT_PASS_ON;
    switch (packet->data[1]) {
    case UDPPROXY_CLIENT_REQUEST: OnClientRequest(packet); return VERDICT_CONSUME;
    case UDPPROXY_PROBE_RESULTS: OnPingResults(packet); return VERDICT_CONSUME;
    case UDPPROXY_SERVER_REPLY: OnServerReply(packet); return VERDICT_CONSUME;
    case UDPPROXY_LOGIN: OnLogin(packet); return VERDICT_CONSUME;
    default: return VERDICT_PASS_ON;
    }
}

void UDPProxyCoordinator::OnLogin(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelString password;
    if (!in.Read(password)) return;
    unsigned char answer;
    if (remoteLoginPassword.IsEmpty()) answer = UDPPROXY_LOGIN_NO_PASSWORD;
    else if (!SameSecret(password, remoteLoginPassword)) answer = UDPPROXY_LOGIN_BAD_PASSWORD;
    else if (InServerList(packet->systemAddress)) answer = UDPPROXY_LOGIN_DUPLICATE;
    else {
        serverList.push_back(packet->systemAddress);
        answer = UDPPROXY_LOGIN_ACCEPTED;
    }
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    reply.Write(static_cast<MessageID>(answer));
    reply.Write(password);
    peerInterface->Send(&reply, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress, false);
}

void UDPProxyCoordinator::OnClientRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    SenderAndTargetAddress sata;
    bool targetByAddress = false;
    if (!in.Read(sata.senderAddress) || !in.Read(targetByAddress)) return;
    if (targetByAddress) {
        if (!in.Read(sata.targetAddress)) return;
        sata.targetGuid = peerInterface->GetGuidFromSystemAddress(sata.targetAddress);
    } else {
        if (!in.Read(sata.targetGuid)) return;
        sata.targetAddress = peerInterface->GetSystemAddressFromGuid(sata.targetGuid);
    }
    uint32_t idleTimeoutMS = 0;
    bool hasSelectionData = false;
    if (!in.Read(idleTimeoutMS) || !in.Read(hasSelectionData)) return;
    if (sata.senderAddress == UNASSIGNED_SYSTEM_ADDRESS) sata.senderAddress = packet->systemAddress;
    sata.senderGuid = peerInterface->GetGuidFromSystemAddress(sata.senderAddress);

    if (Find(sata.senderAddress, sata.targetAddress) != nullptr ||
        Find(sata.targetAddress, sata.senderAddress) != nullptr) {
        SendProxyAddress(UDPPROXY_ALREADY_FORWARDING, sata, KelString(), 0, packet->systemAddress);
        return;
    }
    if (serverList.empty()) {
        SendNotice(UDPPROXY_SERVER_LIST_EMPTY, sata, packet->systemAddress);
        return;
    }
    // The target must be connected, and a source other than the requester
    // too, unless the application allows any: a forwarding aimed at a system
    // that never asked would turn the proxy against it.
    const bool checkEndpoints = !allowUnconnectedEndpoints || !targetByAddress;
    const bool sourceOk = allowUnconnectedEndpoints || sata.senderAddress == packet->systemAddress ||
                          Connected(sata.senderAddress);
    if ((checkEndpoints && !Connected(sata.targetAddress)) || !sourceOk) {
        SendNotice(UDPPROXY_TARGET_NOT_CONNECTED, sata, packet->systemAddress);
        return;
    }

    ForwardingRequest *request = KelNew<ForwardingRequest>(_FILE_AND_LINE_);
    if (request == nullptr) return;
    request->idleTimeoutMS = idleTimeoutMS;
    request->sata = sata;
    request->requestingAddress = packet->systemAddress;
    if (hasSelectionData) in.Read(&request->serverSelectionData, in.GetNumberOfUnreadBits());
    Insert(request);

    const TimeMS now = CurrentTime();
    if (serverList.size() == 1) {
        request->remainingServers.push_back(serverList[0]);
        TryNextServer(request);
        return;
    }
    BitStream probe;
    probe.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
    probe.Write(static_cast<MessageID>(UDPPROXY_PROBE_SERVERS));
    probe.Write(sata.senderAddress);
    probe.Write(sata.targetAddress);
    probe.Write(sata.targetGuid);
    const size_t count = std::min<size_t>(serverList.size(), UDPPROXY_MAX_PING_SERVERS);
    probe.Write(static_cast<unsigned short>(count));
    for (size_t i = 0; i < count; ++i) probe.Write(serverList[i]);
    peerInterface->Send(&probe, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, sata.senderAddress, false);
    peerInterface->Send(&probe, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, sata.targetAddress, false);
    request->waitingForPings = true;
    request->pingRequestTime = now;
    request->remainingServers.assign(serverList.begin(), serverList.end());
}

void UDPProxyCoordinator::OnPingResults(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    SystemAddress sender, target;
    unsigned short count = 0;
    if (!in.Read(sender) || !in.Read(target)) return;
    ForwardingRequest *request = Find(sender, target);
    if (request == nullptr || !request->waitingForPings || !in.Read(count) || count > UDPPROXY_MAX_PING_SERVERS)
        return;
    // One report per side, each from that side itself.
    bool fromSource = false;
    if (packet->systemAddress == request->sata.senderAddress && !request->sourceReported) fromSource = true;
    else if (!(packet->systemAddress == request->sata.targetAddress && !request->targetReported)) return;
    std::vector<ServerWithPing> reported;
    for (unsigned short i = 0; i < count; ++i) {
        ServerWithPing entry;
        if (!in.Read(entry.serverAddress) || !in.Read(entry.ping)) return;
        reported.push_back(entry);
    }
    std::vector<ServerWithPing> &pings = fromSource ? request->sourceServerPings : request->targetServerPings;
    for (const ServerWithPing &entry : reported) {
        auto at = std::find_if(pings.begin(), pings.end(),
                               [&entry](const ServerWithPing &other) { return other.ping >= entry.ping; });
        pings.insert(at, entry);
    }
    (fromSource ? request->sourceReported : request->targetReported) = true;
    if (!request->sourceReported || !request->targetReported) return;
    request->OrderRemainingServersToTry();
    request->waitingForPings = false;
    TryNextServer(request);
}

bool UDPProxyCoordinator::TryNextServer(ForwardingRequest *request) {
    request->waitingForReply = false;
    while (!request->remainingServers.empty()) {
        const SystemAddress server = request->remainingServers.front();
        request->remainingServers.pop_front();
        if (!InServerList(server)) continue;
        request->attemptedServer = server;
        request->waitingForReply = true;
        request->serverRequestTime = CurrentTime();
        BitStream ask;
        ask.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
        ask.Write(static_cast<MessageID>(UDPPROXY_SERVER_REQUEST));
        ask.Write(request->sata.senderAddress);
        ask.Write(request->sata.targetAddress);
        ask.Write(request->idleTimeoutMS);
        peerInterface->Send(&ask, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, server, false);
        return true;
    }
    SendNotice(UDPPROXY_SERVERS_EXHAUSTED, request->sata, request->requestingAddress);
    Erase(request);
    return false;
}

void UDPProxyCoordinator::OnServerReply(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    SystemAddress sender, target;
    if (!in.Read(sender) || !in.Read(target)) return;
    ForwardingRequest *request = Find(sender, target);
    if (request == nullptr || !request->waitingForReply || packet->systemAddress != request->attemptedServer) return;
    KelString ip;
    unsigned char result = 0;
    unsigned short port = 0;
    if (!in.Read(ip) || !in.Read(result) || !in.Read(port) || ip.GetLength() > MAX_PROXY_ADDRESS_TEXT) return;
    if (ip.IsEmpty()) ip = KelString::NonVariadic(packet->systemAddress.ToString(false));

    if (result == UDPFORWARDER_SUCCESS) {
        SendProxyAddress(UDPPROXY_READY, request->sata, ip, port, request->requestingAddress);
        SendProxyAddress(UDPPROXY_READY_NOTICE, request->sata, ip, port, request->sata.targetAddress);
        request->waitingForReply = false;
        request->succeeded = true;
        request->successExpiry = CurrentTime() + request->idleTimeoutMS;
    } else if (result == UDPFORWARDER_FORWARDING_ALREADY_EXISTS) {
        SendProxyAddress(UDPPROXY_ALREADY_FORWARDING, request->sata, ip, port, request->requestingAddress);
        Erase(request);
    } else {
        // No free entry, a refusal or a failure there: another server may do.
        TryNextServer(request);
    }
}

void UDPProxyCoordinator::Update() {
    if (peerInterface == nullptr) return;
    const TimeMS now = CurrentTime();
    std::vector<ForwardingRequest *> snapshot = forwardingRequests;
    for (ForwardingRequest *request : snapshot) {
        if (request->waitingForPings) {
            if (ElapsedMS(now, request->pingRequestTime) > PING_REPORT_WAIT_MS) {
                request->OrderRemainingServersToTry();
                request->waitingForPings = false;
                TryNextServer(request);
            }
        } else if (request->waitingForReply) {
            if (ElapsedMS(now, request->serverRequestTime) > serverReplyWaitMS) TryNextServer(request);
        } else if (request->succeeded && GreaterThanMS(now, request->successExpiry)) {
            Erase(request);
        }
    }
}

void UDPProxyCoordinator::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID,
                                             PI2_LostConnectionReason) {
    std::vector<ForwardingRequest *> snapshot = forwardingRequests;
    for (ForwardingRequest *request : snapshot)
        if (request->requestingAddress == systemAddress) Erase(request);
    auto server = std::find(serverList.begin(), serverList.end(), systemAddress);
    if (server == serverList.end()) return;
    *server = serverList.back();
    serverList.pop_back();
    snapshot = forwardingRequests;
    for (ForwardingRequest *request : snapshot)
        if (request->waitingForReply && request->attemptedServer == systemAddress) TryNextServer(request);
}

} // namespace Kelvor
