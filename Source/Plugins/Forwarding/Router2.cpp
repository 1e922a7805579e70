#include "Router2.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "UDPForwarder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace Kelvor {

namespace {

// The out-of-band sub-identifiers of the router.
enum Router2OutOfBand : unsigned char {
    ID_ROUTER_2_REPLY_TO_SENDER_PORT = 3,
    ID_ROUTER_2_REPLY_TO_SPECIFIED_PORT = 4,
    ID_ROUTER_2_MINI_PUNCH_REPLY = 5,
    ID_ROUTER_2_MINI_PUNCH_REPLY_BOUNCE = 6
};

// The sub-identifiers after ID_ROUTER_2_INTERNAL.
enum Router2Internal : unsigned char {
    ID_ROUTER_2_QUERY_FORWARDING = 0,
    ID_ROUTER_2_REPLY_FORWARDING = 1,
    ID_ROUTER_2_REQUEST_FORWARDING = 2,
    ID_ROUTER_2_INCREASE_TIMEOUT = 3
};

// This file's name without its folders, for the report texts.
const char *SourceFile() {
    const char *name = __FILE__;
    for (const char *c = __FILE__; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\') name = c + 1;
    return name;
}

int64_t Id(const KelvorGUID &guid) { return static_cast<int64_t>(guid.value); }

std::string Text(const SystemAddress &address) { return address.ToString(true, ':'); }

} // namespace

#define HERE SourceFile(), __LINE__

void Router2DebugInterface::ShowFailure(const char *message) { std::printf("%s", message); }

void Router2DebugInterface::ShowDiagnostic(const char *message) { std::printf("%s", message); }

Router2 *Router2::GetInstance() { return KelNew<Router2>(_FILE_AND_LINE_); }

void Router2::DestroyInstance(Router2 *instance) { KelDelete(instance, _FILE_AND_LINE_); }

Router2::Router2() : forwarder(nullptr), maximumForwardingRequests(0), debugInterface(nullptr), family(2) {}

Router2::~Router2() {
    std::lock_guard<std::mutex> hold(mutex);
    ClearAll();
    if (forwarder != nullptr) {
        forwarder->Shutdown();
        UDPForwarder::DestroyInstance(forwarder);
        forwarder = nullptr;
    }
}

TimeMS Router2::CurrentTime() const { return GetTimeMS(); }

int Router2::AveragePing(const KelvorGUID &guid) { return peerInterface->GetAveragePing(guid); }

void Router2::ClearAll() {
    for (ConnnectRequest *request : connectionRequests) KelDelete(request, _FILE_AND_LINE_);
    connectionRequests.clear();
    miniPunchesInProgress.clear();
    forwardedConnections.clear();
}

void Router2::Failure(const char *format, ...) {
    if (debugInterface == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    debugInterface->ShowFailure(text);
}

void Router2::Diagnostic(const char *format, ...) {
    if (debugInterface == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    debugInterface->ShowDiagnostic(text);
}

// ---------------------------------------------------------------- settings and queries

void Router2::SetMaximumForwardingRequests(int n) {
    std::lock_guard<std::mutex> hold(mutex);
    if (n > 0 && maximumForwardingRequests <= 0) {
        forwarder = UDPForwarder::GetInstance();
        if (forwarder != nullptr) forwarder->Startup();
    }
    // The forwarder holds one entry per routing: room for all of them.
    if (n > 0 && forwarder != nullptr) forwarder->SetMaxForwardEntries(static_cast<unsigned short>(n < 65535 ? n : 65535)); else if (n <= 0 && maximumForwardingRequests > 0 && forwarder != nullptr) {
        forwarder->Shutdown();
        UDPForwarder::DestroyInstance(forwarder);
        forwarder = nullptr;
    }
    maximumForwardingRequests = n;
}

unsigned int Router2::GetConnectionRequestCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return static_cast<unsigned int>(connectionRequests.size());
}

unsigned int Router2::GetMiniPunchCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return static_cast<unsigned int>(miniPunchesInProgress.size());
}

bool Router2::IsRoutedConnection(KelvorGUID guid) {
    std::lock_guard<std::mutex> hold(mutex);
    return FindForwarded(guid) != nullptr;
}

Router2::ConnnectRequest *Router2::FindRequest(const KelvorGUID &endpointGuid, size_t *index) {
    for (size_t i = 0; i < connectionRequests.size(); ++i) {
        if (connectionRequests[i]->endpointGuid != endpointGuid) continue;
        if (index != nullptr) *index = i;
        return connectionRequests[i];
    }
    return nullptr;
}

void Router2::EraseRequest(ConnnectRequest *request) {
    connectionRequests.erase(std::remove(connectionRequests.begin(), connectionRequests.end(), request),
                             connectionRequests.end());
    KelDelete(request, _FILE_AND_LINE_);
}

Router2::ForwardedConnection *Router2::FindForwarded(const KelvorGUID &endpointGuid) {
    for (ForwardedConnection &connection : forwardedConnections)
        if (connection.endpointGuid == endpointGuid) return &connection;
    return nullptr;
}

void Router2::RaiseTimeout(const SystemAddress &address) {
    peerInterface->SetTimeoutTime(peerInterface->GetTimeoutTime(address) + TIMEOUT_INCREASE_MS, address);
}

// ---------------------------------------------------------------- the source: asking for a route

bool Router2::EstablishRouting(KelvorGUID endpointGuid) {
    std::lock_guard<std::mutex> hold(mutex);
    if (peerInterface == nullptr) return false;
    const LinkState state = peerInterface->GetConnectionState(endpointGuid);
    if (state != LINK_CLOSED && state != LINK_NONE) {
        Failure("Router2 failed at %s:%i (already connected to the %" PRId64 ")\n", HERE, Id(endpointGuid));
        return false;
    }
    return ConnectInternal(endpointGuid, false);
}

int Router2::LargestPingAmongConnectedSystems() {
    const unsigned int maximum = peerInterface->GetMaximumNumberOfPeers();
    if (maximum == 0) return 9999;
    int largest = -1;
    for (unsigned int i = 0; i < maximum; ++i) {
        const KelvorGUID guid = peerInterface->GetGUIDFromIndex(i);
        if (guid == UNASSIGNED_KELVOR_GUID) continue;
        largest = std::max(largest, AveragePing(guid));
    }
    return largest;
}

bool Router2::ConnectInternal(KelvorGUID endpointGuid, bool reportAsConnectionLost) {
    const int largestPing = LargestPingAmongConnectedSystems();
    if (largestPing < 0 || FindRequest(endpointGuid) != nullptr) {
        Failure("Router2: ConnectInternal(%" PRId64 ") failed at %s:%i\n", Id(endpointGuid), HERE);
        return false;
    }
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    peerInterface->GetSystemList(addresses, guids);
    if (guids.Size() == 0) {
        Failure("Router2 failed at %s:%i\n", HERE);
        return false;
    }
    ConnnectRequest *request = KelNew<ConnnectRequest>(_FILE_AND_LINE_);
    if (request == nullptr) return false;
    request->queryDeadline = CurrentTime() + static_cast<TimeMS>(2 * largestPing + 1000);
    request->endpointGuid = endpointGuid;
    request->reportAsConnectionLost = reportAsConnectionLost;
    for (unsigned int i = 0; i < guids.Size(); ++i) {
        if (guids[i] == endpointGuid) {
            Diagnostic("Router2::ConnectInternal: at %s:%i [else ..].: %" PRId64 "==%" PRId64, HERE, Id(guids[i]),
                       Id(endpointGuid));
            continue;
        }
        request->systems.push_back(ConnectionRequestSystem{guids[i], -1, 0});
        BitStream query;
        query.Write(static_cast<MessageID>(ID_ROUTER_2_INTERNAL));
        query.Write(static_cast<MessageID>(ID_ROUTER_2_QUERY_FORWARDING));
        query.Write(endpointGuid);
        const uint32_t receipt =
            peerInterface->Send(&query, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, guids[i], false);
        Diagnostic("Router2::ConnectInternal: at %s:%i, pack_id = %d", HERE, static_cast<int>(receipt));
    }
    connectionRequests.push_back(request);
    Diagnostic("Broadcasting ID_ROUTER_2_QUERY_FORWARDING to %" PRId64 " at %s:%i\n", Id(endpointGuid), HERE);
    // With nobody to ask (only the endpoint itself is connected) the routing
    // has failed already: say so now rather than never.
    if (request->systems.empty() && !UpdateForwarding(request)) EraseRequest(request);
    return true;
}

void Router2::OnQueryForwardingReply(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelvorGUID endpointGuid;
    bool canForward = false;
    if (!in.Read(endpointGuid) || !in.Read(canForward)) return;
    ConnnectRequest *request = FindRequest(endpointGuid);
    auto candidate = request == nullptr
                         ? std::vector<ConnectionRequestSystem>::iterator()
                         : std::find_if(request->systems.begin(), request->systems.end(),
                                        [packet](const ConnectionRequestSystem &s) { return s.guid == packet->guid; });
    if (request == nullptr || candidate == request->systems.end()) {
        Failure("Router2 failed (%" PRId64 ") at %s:%i\n", Id(endpointGuid), HERE);
        return;
    }
    Diagnostic("Got ID_ROUTER_2_REPLY_FORWARDING on address %s(%" PRId64 " -> %" PRId64 ") canForward=%i at %s:%i\n",
               Text(packet->systemAddress).c_str(), Id(packet->guid), Id(endpointGuid), canForward ? 1 : 0, HERE);
    if (canForward) {
        uint16_t ping = 0, load = 0;
        if (!in.Read(ping) || !in.Read(load)) return;
        candidate->routerLoad = load;
        candidate->routePing = std::max(0, AveragePing(packet->guid)) + ping;
    } else {
        // The chosen router refusing (or failing to confirm) leaves the
        // others: the next best is asked.
        if (request->forwardingRequested && request->lastRequestedForwardingSystem == packet->guid)
            request->forwardingRequested = false;
        request->systems.erase(candidate);
    }
    if (!UpdateForwarding(request)) EraseRequest(request);
}

bool Router2::UpdateForwarding(ConnnectRequest *request) {
    if (!request->systems.empty()) {
        if (request->forwardingRequested) return true;
        for (const ConnectionRequestSystem &system : request->systems)
            if (system.routePing < 0) return true;
        RequestForwarding(request);
        return true;
    }
    PushFailurePacket(request->endpointGuid, request->reportAsConnectionLost);
    Failure("Forwarding failed, no remaining systems at %s:%i\n", HERE);
    for (size_t i = 0; i < forwardedConnections.size(); ++i) {
        if (forwardedConnections[i].endpointGuid == request->endpointGuid && forwardedConnections[i].initiatedHere) {
            forwardedConnections.erase(forwardedConnections.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    return false;
}

void Router2::RequestForwarding(ConnnectRequest *request) {
    request->forwardingRequested = true;
    for (const ConnectionRequestSystem &system : request->systems) {
        if (system.guid == request->lastRequestedForwardingSystem) {
            Failure("Router2 failed at %s:%i\n", HERE);
            return;
        }
    }
    const ConnectionRequestSystem *best = nullptr;
    int64_t bestWeight = 0;
    for (const ConnectionRequestSystem &system : request->systems) {
        const int64_t weight = static_cast<int64_t>(system.routePing) * (static_cast<int64_t>(system.routerLoad) + 1);
        if (best == nullptr || weight < bestWeight || (weight == bestWeight && system.guid < best->guid)) {
            best = &system;
            bestWeight = weight;
        }
    }
    request->lastRequestedForwardingSystem = best->guid;
    BitStream ask;
    ask.Write(static_cast<MessageID>(ID_ROUTER_2_INTERNAL));
    ask.Write(static_cast<MessageID>(ID_ROUTER_2_REQUEST_FORWARDING));
    ask.Write(request->endpointGuid);
    peerInterface->Send(&ask, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, best->guid, false);
    Diagnostic("Sending ID_ROUTER_2_REQUEST_FORWARDING (connectionRequest->lastRequestedForwardingSystem = %" PRId64
               ", connectionRequest->endpointGuid = %" PRId64 ") at %s:%i\n",
               Id(best->guid), Id(request->endpointGuid), HERE);
}

void Router2::PushFailurePacket(const KelvorGUID &endpointGuid, bool connectionLost) {
    Packet *packet = AllocatePacketUnified(2);
    if (packet == nullptr) return;
    packet->data[0] = connectionLost ? ID_CONNECTION_LOST : ID_ROUTER_2_FORWARDING_NO_PATH;
    packet->data[1] = 0;
    packet->guid = endpointGuid;
    packet->systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    packet->systemAddress.systemIndex = static_cast<SystemIndex>(65535);
    packet->generatedLocally = true;
    PushBackPacketUnified(packet, true);
}

// ---------------------------------------------------------------- the router: answering and forwarding

void Router2::SendFailureOnCannotForward(KelvorGUID sourceGuid, KelvorGUID endpointGuid) {
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_ROUTER_2_INTERNAL));
    reply.Write(static_cast<MessageID>(ID_ROUTER_2_REPLY_FORWARDING));
    reply.Write(endpointGuid);
    reply.Write(false);
    peerInterface->Send(&reply, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, sourceGuid, false);
}

int Router2::ReturnFailureOnCannotForward(KelvorGUID sourceGuid, KelvorGUID endpointGuid) {
    int ping = -1;
    // Up to maximumForwardingRequests routings at once, each one forwarding.
    if (forwarder == nullptr || forwarder->GetUsedForwardEntries() >= maximumForwardingRequests) {
        Failure("Router2 failed (%" PRId64 " -> %" PRId64 ") at %s:%i\n", Id(sourceGuid), Id(endpointGuid), HERE);
    } else if (FindForwarded(sourceGuid) != nullptr || FindForwarded(endpointGuid) != nullptr ||
               sourceGuid == endpointGuid) {
        Failure("Router2 failed at %s:%i\n", HERE);
    } else {
        ping = AveragePing(endpointGuid);
        if (ping == -1)
            Failure("Router2 failed (%" PRId64 " -> %" PRId64 ")  at %s:%i\n", Id(sourceGuid), Id(endpointGuid), HERE);
    }
    if (ping < 0) SendFailureOnCannotForward(sourceGuid, endpointGuid);
    return ping < 0 ? -1 : ping;
}

void Router2::OnQueryForwarding(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelvorGUID endpointGuid;
    if (!in.Read(endpointGuid)) return;
    const int ping = ReturnFailureOnCannotForward(packet->guid, endpointGuid);
    if (ping < 0) {
        Failure("Router2 failed (%" PRId64 ") at %s:%i\n", Id(packet->guid), HERE);
        return;
    }
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_ROUTER_2_INTERNAL));
    reply.Write(static_cast<MessageID>(ID_ROUTER_2_REPLY_FORWARDING));
    reply.Write(endpointGuid);
    reply.Write(true);
    reply.Write(static_cast<uint16_t>(std::min(ping, 65535)));
    reply.Write(static_cast<uint16_t>(forwarder->GetUsedForwardEntries() / 2));
    peerInterface->Send(&reply, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, packet->guid, false);
    Diagnostic("Sending ID_ROUTER_2_REPLY_FORWARDING to the %" PRId64 " at %s:%i\n", Id(packet->guid), HERE);
}

void Router2::OnRequestForwarding(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelvorGUID endpointGuid;
    if (!in.Read(endpointGuid)) return;
    if (ReturnFailureOnCannotForward(packet->guid, endpointGuid) < 0) {
        Failure("Router2 failed (packet->guid =%" PRId64 ", endpointGuid = %" PRId64 ") at %s:%i\n", Id(packet->guid),
                Id(endpointGuid), HERE);
        return;
    }
    const SystemAddress endpointAddress = peerInterface->GetSystemAddressFromGuid(endpointGuid);
    unsigned short forwardingPort = 0;
    unsigned int forwardingSocket = 0;
    const UDPForwarderResult result =
        forwarder->StartForwarding(packet->systemAddress, endpointAddress, FORWARDING_IDLE_TIMEOUT_MS, nullptr, family,
                                   &forwardingPort, &forwardingSocket);
    if (result == UDPFORWARDER_FORWARDING_ALREADY_EXISTS) {
        Diagnostic("Got ID_ROUTER_2_REQUEST_FORWARDING, result=UDPFORWARDER_FORWARDING_ALREADY_EXISTS (packet->guid =%" PRId64
                   ", endpointGuid = %" PRId64 ") at %s:%i\n",
                   Id(packet->guid), Id(endpointGuid), HERE);
        BitStream established;
        established.Write(static_cast<MessageID>(ID_ROUTER_2_FORWARDING_ESTABLISHED));
        established.Write(endpointGuid);
        established.Write(forwardingPort);
        peerInterface->Send(&established, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, packet->guid, false);
        return;
    }
    if (result != UDPFORWARDER_SUCCESS) {
        Failure("Router2 failed at %s:%i with %s, packet->systemAddress=%s, endpointSystemAddress=%s, forwardingPort=%i, "
                "forwardingSocket=%i\n",
                HERE, UDPForwarderResultName(result), Text(packet->systemAddress).c_str(),
                Text(endpointAddress).c_str(), forwardingPort, static_cast<int>(forwardingSocket));
        SendFailureOnCannotForward(packet->guid, endpointGuid);
        return;
    }
    Diagnostic("Got ID_ROUTER_2_REQUEST_FORWARDING.\nendpointAddress=%s\nsourceAddress=%s\nforwardingPort=%i\n calling "
               "SendOOBMessages at %s:%i\n",
               Text(endpointAddress).c_str(), Text(packet->systemAddress).c_str(), forwardingPort, HERE);
    const TimeMS now = CurrentTime();
    const int largerPing =
        std::max(AveragePing(packet->guid), AveragePing(endpointGuid));
    MiniPunchRequest punch;
    punch.endpointGuid = endpointGuid;
    punch.endpointAddress = endpointAddress;
    punch.gotReplyFromEndpoint = false;
    punch.sourceGuid = packet->guid;
    punch.sourceAddress = packet->systemAddress;
    punch.gotReplyFromSource = false;
    punch.punchDeadline = now + static_cast<TimeMS>(std::max(0, 8 * largerPing + 300));
    punch.nextSendTime = now + PROBE_INTERVAL_MS;
    punch.forwardingPort = forwardingPort;
    punch.forwardingSocket = forwardingSocket;
    SendOOBMessages(punch);
    miniPunchesInProgress.push_back(punch);
}

// The forwarding socket's probes go through the forwarder's thread, which
// owns that socket and may close it at any time.
void Router2::SendOOBMessages(const MiniPunchRequest &punch) {
    BitStream fromForwarding;
    peerInterface->WriteOutOfBandHeader(&fromForwarding);
    fromForwarding.Write(static_cast<MessageID>(ID_ROUTER_2_REPLY_TO_SENDER_PORT));
    for (const SystemAddress &to : {punch.sourceAddress, punch.endpointAddress}) {
        Diagnostic("call SendOOBFromSpecifiedSocket(...,%s,...)", Text(to).c_str());
        forwarder->SendFromForwarding(punch.forwardingPort, to, reinterpret_cast<const char *>(fromForwarding.GetData()),
                                      fromForwarding.GetNumberOfBytesUsed());
    }
    BitStream fromPeer;
    fromPeer.Write(static_cast<MessageID>(ID_ROUTER_2_REPLY_TO_SPECIFIED_PORT));
    fromPeer.Write(punch.forwardingPort);
    for (const SystemAddress &to : {punch.sourceAddress, punch.endpointAddress}) {
        char host[SystemAddress::TEXT_SIZE];
        to.ToString(false, host);
        peerInterface->SendOutOfBand(host, to.GetPort(), reinterpret_cast<const char *>(fromPeer.GetData()),
                                     fromPeer.GetNumberOfBytesUsed());
    }
}

void Router2::OnMiniPunchReplyBounce(Packet *packet) {
    Diagnostic("Got ID_ROUTER_2_MINI_PUNCH_REPLY_BOUNCE from guid=%" PRId64 " (miniPunchesInProgress.Size() = %d)",
               Id(packet->guid), static_cast<int>(miniPunchesInProgress.size()));
    for (size_t i = 0; i < miniPunchesInProgress.size();) {
        MiniPunchRequest &punch = miniPunchesInProgress[i];
        // A bounce counts only from the party's own connected address.
        bool counted = false;
        if (punch.sourceGuid == packet->guid && punch.sourceAddress == packet->systemAddress) {
            punch.gotReplyFromSource = true;
            counted = true;
        } else if (punch.endpointGuid == packet->guid && punch.endpointAddress == packet->systemAddress) {
            punch.gotReplyFromEndpoint = true;
            counted = true;
        }
        if (!counted) {
            ++i;
            continue;
        }
        Diagnostic("Processing ID_ROUTER_2_MINI_PUNCH_REPLY_BOUNCE, gotReplyFromSource=%i gotReplyFromEndpoint=%i at %s:%i\n",
                   punch.gotReplyFromSource ? 1 : 0, punch.gotReplyFromEndpoint ? 1 : 0, HERE);
        if (!punch.gotReplyFromSource || !punch.gotReplyFromEndpoint) {
            ++i;
            continue;
        }
        BitStream rerouted;
        rerouted.Write(static_cast<MessageID>(ID_ROUTER_2_REROUTED));
        rerouted.Write(punch.sourceGuid);
        rerouted.Write(punch.forwardingPort);
        peerInterface->Send(&rerouted, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, punch.endpointGuid, false);
        Diagnostic("Sending ID_ROUTER_2_REROUTED at %s:%i\n", HERE);
        BitStream established;
        established.Write(static_cast<MessageID>(ID_ROUTER_2_FORWARDING_ESTABLISHED));
        established.Write(punch.endpointGuid);
        established.Write(punch.forwardingPort);
        peerInterface->Send(&established, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, punch.sourceGuid, false);
        Diagnostic("Sending ID_ROUTER_2_FORWARDING_ESTABLISHED at %s:%i\n", HERE);
        miniPunchesInProgress[i] = miniPunchesInProgress.back();
        miniPunchesInProgress.pop_back();
    }
}

// ---------------------------------------------------------------- the parties: answering the probes

// Probes and relayed answers must come from a system this peer is connected
// to, from that system's own IP address: otherwise anyone could have this
// peer send datagrams wherever it names.
bool Router2::FromConnectedSystemsOwnIp(const KelvorGUID &guid, const SystemAddress &from) {
    const SystemAddress known = peerInterface->GetSystemAddressFromGuid(guid);
    return known != UNASSIGNED_SYSTEM_ADDRESS && peerInterface->GetConnectionState(guid) == LINK_CONNECTED &&
           known.EqualsExcludingPort(from);
}

void Router2::SendMiniPunchReply(const KelvorGUID &routerGuid, const SystemAddress &to) {
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_ROUTER_2_MINI_PUNCH_REPLY));
    reply.Write(routerGuid);
    char host[SystemAddress::TEXT_SIZE];
    to.ToString(false, host);
    peerInterface->SendOutOfBand(host, to.GetPort(), reinterpret_cast<const char *>(reply.GetData()),
                                 reply.GetNumberOfBytesUsed());
}

void Router2::OnMiniPunchReply(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    KelvorGUID routerGuid;
    if (!in.Read(routerGuid) || !FromConnectedSystemsOwnIp(routerGuid, packet->systemAddress)) return;
    const SystemAddress router = peerInterface->GetSystemAddressFromGuid(routerGuid);
    const char bounce = static_cast<char>(ID_ROUTER_2_MINI_PUNCH_REPLY_BOUNCE);
    char host[SystemAddress::TEXT_SIZE];
    router.ToString(false, host);
    peerInterface->SendOutOfBand(host, router.GetPort(), &bounce, 1);
    Diagnostic("Sending ID_ROUTER_2_MINI_PUNCH_REPLY_BOUNCE (%s) at %s:%i\n", Text(router).c_str(), HERE);
}

ReceiveVerdict Router2::OnOutOfBand(Packet *packet) {
    switch (packet->data[1]) {
    case ID_ROUTER_2_REPLY_TO_SENDER_PORT:
        if (FromConnectedSystemsOwnIp(packet->guid, packet->systemAddress)) {
            SendMiniPunchReply(packet->guid, packet->systemAddress);
            Diagnostic("Got ID_ROUTER_2_REPLY_TO_SENDER_PORT %i on address %s, replying with "
                       "ID_ROUTER_2_MINI_PUNCH_REPLY at %s:%i\n",
                       packet->systemAddress.GetPort(), Text(packet->systemAddress).c_str(), HERE);
        }
        return VERDICT_CONSUME;
    case ID_ROUTER_2_REPLY_TO_SPECIFIED_PORT: {
        BitStream in(packet->data, packet->length, false);
        in.IgnoreBytes(2);
        uint16_t port = 0;
        if (in.Read(port) && FromConnectedSystemsOwnIp(packet->guid, packet->systemAddress)) {
            SystemAddress to = packet->systemAddress;
            to.SetPortHostOrder(port);
            SendMiniPunchReply(packet->guid, to);
            Diagnostic("Got ID_ROUTER_2_REPLY_TO_SPECIFIED_PORT %i on address %s, replying with "
                       "ID_ROUTER_2_MINI_PUNCH_REPLY at %s:%i\n",
                       port, Text(to).c_str(), HERE);
        }
        return VERDICT_CONSUME;
    }
    case ID_ROUTER_2_MINI_PUNCH_REPLY: OnMiniPunchReply(packet); return VERDICT_CONSUME;
    case ID_ROUTER_2_MINI_PUNCH_REPLY_BOUNCE: OnMiniPunchReplyBounce(packet); return VERDICT_CONSUME;
    default: return VERDICT_PASS_ON;
    }
}

// ---------------------------------------------------------------- the outcome at source and endpoint

ReceiveVerdict Router2::OnForwardingSuccess(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    KelvorGUID endpointGuid;
    uint16_t port = 0;
    if (!in.Read(endpointGuid) || !in.Read(port)) return VERDICT_CONSUME;
    ConnnectRequest *request = FindRequest(endpointGuid);
    if (request == nullptr || request->lastRequestedForwardingSystem != packet->guid) return VERDICT_CONSUME;
    SystemAddress newAddress = packet->systemAddress;
    newAddress.SetPortHostOrder(port);
    EraseRequest(request);
    if (ForwardedConnection *existing = FindForwarded(endpointGuid)) {
        peerInterface->ChangeSystemAddress(endpointGuid, newAddress);
        existing->routerForwardingAddress = newAddress;
        existing->routerGuid = packet->guid;
        Diagnostic("Got ID_ROUTER_2_FORWARDING_ESTABLISHED, returning ID_ROUTER_2_REROUTED, Calling "
                   "KelPeer::ChangeSystemAddress at %s:%i\n",
                   HERE);
        packet->data[0] = ID_ROUTER_2_REROUTED;
        return VERDICT_PASS_ON;
    }
    forwardedConnections.push_back(ForwardedConnection{endpointGuid, packet->guid, newAddress, true});
    Diagnostic("Got and returning to user ID_ROUTER_2_FORWARDING_ESTABLISHED at %s:%i\n", HERE);
    return VERDICT_PASS_ON;
}

ReceiveVerdict Router2::OnRerouted(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    KelvorGUID sourceGuid;
    uint16_t port = 0;
    if (!in.Read(sourceGuid) || !in.Read(port)) return VERDICT_CONSUME;
    SystemAddress newAddress = packet->systemAddress;
    newAddress.SetPortHostOrder(port);
    if (ForwardedConnection *existing = FindForwarded(sourceGuid)) {
        peerInterface->ChangeSystemAddress(sourceGuid, newAddress);
        existing->routerForwardingAddress = newAddress;
        existing->routerGuid = packet->guid;
        Diagnostic("FIX: Got ID_ROUTER_2_REROUTE, returning ID_ROUTER_2_REROUTED, Calling "
                   "KelPeer::ChangeSystemAddress(%" PRId64 ", %s) at %s:%i\n",
                   Id(sourceGuid), Text(newAddress).c_str(), HERE);
        return VERDICT_PASS_ON;
    }
    // A direct connection is never moved: only one that will arrive through
    // the router is recorded.
    if (peerInterface->GetConnectionState(sourceGuid) == LINK_CONNECTED) return VERDICT_CONSUME;
    forwardedConnections.push_back(ForwardedConnection{sourceGuid, packet->guid, newAddress, false});
    Diagnostic("Got ID_ROUTER_2_REROUTE, returning ID_ROUTER_2_REROUTED, Calling KelPeer::ChangeSystemAddress at "
               "%s:%i\n",
               HERE);
    return VERDICT_PASS_ON;
}

void Router2::OnConnectionRequestAccepted(Packet *packet) {
    const ForwardedConnection *routed = FindForwarded(packet->guid);
    if (routed == nullptr || !routed->initiatedHere) return;
    BitStream increase;
    increase.Write(static_cast<MessageID>(ID_ROUTER_2_INTERNAL));
    increase.Write(static_cast<MessageID>(ID_ROUTER_2_INCREASE_TIMEOUT));
    peerInterface->Send(&increase, PRIORITY_HIGH, DELIVER_RELIABLE, 0, packet->guid, false);
    Diagnostic("Got ID_CONNECTION_REQUEST_ACCEPTED, sending ID_ROUTER_2_INCREASE_TIMEOUT to the %" PRId64
               " at %s:%i\n",
               Id(packet->guid), HERE);
    RaiseTimeout(packet->systemAddress);
}

// ---------------------------------------------------------------- dispatch and lifecycle

ReceiveVerdict Router2::OnReceive(Packet *packet) {
    if (packet->length == 0 || peerInterface == nullptr) return VERDICT_PASS_ON;
    std::lock_guard<std::mutex> hold(mutex);
    switch (packet->data[0]) {
    case ID_ROUTER_2_INTERNAL:
        if (packet->length < 2) return VERDICT_PASS_ON;
        switch (packet->data[1]) {
        case ID_ROUTER_2_QUERY_FORWARDING: OnQueryForwarding(packet); return VERDICT_CONSUME;
        case ID_ROUTER_2_REPLY_FORWARDING: OnQueryForwardingReply(packet); return VERDICT_CONSUME;
        case ID_ROUTER_2_REQUEST_FORWARDING:
            Diagnostic("Got ID_ROUTER_2_REQUEST_FORWARDING on ip %s from %" PRId64 ", ",
                       Text(packet->systemAddress).c_str(), Id(packet->guid));
            OnRequestForwarding(packet);
            return VERDICT_CONSUME;
        case ID_ROUTER_2_INCREASE_TIMEOUT: RaiseTimeout(packet->systemAddress); return VERDICT_CONSUME;
        default: return VERDICT_PASS_ON;
        }
    case ID_OUT_OF_BAND_INTERNAL:
        if (packet->length < 2) return VERDICT_PASS_ON;
        return OnOutOfBand(packet);
    case ID_ROUTER_2_FORWARDING_ESTABLISHED: return OnForwardingSuccess(packet);
    case ID_ROUTER_2_REROUTED: return OnRerouted(packet);
    case ID_CONNECTION_REQUEST_ACCEPTED: OnConnectionRequestAccepted(packet); return VERDICT_PASS_ON;
    case ID_ROUTER_2_FORWARDING_NO_PATH: return packet->generatedLocally ? VERDICT_PASS_ON : VERDICT_CONSUME;
    default: return VERDICT_PASS_ON;
    }
}

void Router2::Update() {
    if (peerInterface == nullptr) return;
    std::lock_guard<std::mutex> hold(mutex);
    const TimeMS now = CurrentTime();
    const std::vector<ConnnectRequest *> requests = connectionRequests;
    for (ConnnectRequest *request : requests) {
        if (request->forwardingRequested || !GreaterThanMS(now, request->queryDeadline)) continue;
        const size_t before = request->systems.size();
        request->systems.erase(std::remove_if(request->systems.begin(), request->systems.end(),
                                              [](const ConnectionRequestSystem &s) { return s.routePing < 0; }),
                               request->systems.end());
        if (request->systems.size() != before && !UpdateForwarding(request)) EraseRequest(request);
    }
    for (size_t i = 0; i < miniPunchesInProgress.size();) {
        MiniPunchRequest &punch = miniPunchesInProgress[i];
        if (GreaterThanMS(now, punch.punchDeadline)) {
            SendFailureOnCannotForward(punch.sourceGuid, punch.endpointGuid);
            miniPunchesInProgress.erase(miniPunchesInProgress.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (GreaterThanMS(now, punch.nextSendTime)) {
            punch.nextSendTime = now + PROBE_INTERVAL_MS;
            SendOOBMessages(punch);
        }
        ++i;
    }
}

void Router2::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    if (peerInterface == nullptr) return;
    std::lock_guard<std::mutex> hold(mutex);
    for (size_t i = 0; i < forwardedConnections.size();) {
        ForwardedConnection &connection = forwardedConnections[i];
        if (connection.endpointGuid == guid) {
            Diagnostic("Closed connection to the %" PRId64 ", removing forwarding from list at %s:%i\n", Id(guid), HERE);
            forwardedConnections.erase(forwardedConnections.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (connection.routerGuid == guid && connection.initiatedHere) {
            const KelvorGUID endpoint = connection.endpointGuid;
            if (ConnnectRequest *pending = FindRequest(endpoint)) EraseRequest(pending);
            Diagnostic("Closed connection %" PRId64 ", restarting forwarding at %s:%i\n", Id(guid), HERE);
            // The entry stays, so that the next confirmation is a re-route;
            // when no search can even start, the connection is lost now.
            if (!ConnectInternal(endpoint, true)) {
                PushFailurePacket(endpoint, true);
                forwardedConnections.erase(forwardedConnections.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
        }
        ++i;
    }
    const std::vector<ConnnectRequest *> requests = connectionRequests;
    for (ConnnectRequest *request : requests) {
        auto lost = std::find_if(request->systems.begin(), request->systems.end(),
                                 [&guid](const ConnectionRequestSystem &s) { return s.guid == guid; });
        if (lost == request->systems.end()) continue;
        if (request->forwardingRequested && request->lastRequestedForwardingSystem == guid)
            request->forwardingRequested = false;
        request->systems.erase(lost);
        if (!UpdateForwarding(request)) {
            Diagnostic("Aborted connection to the %" PRId64 ", aborted forwarding at %s:%i\n", Id(guid), HERE);
            EraseRequest(request);
        } else {
            Diagnostic("Aborted connection attempt to %" PRId64 ", restarting forwarding to %" PRId64 " at %s:%i\n",
                       Id(guid), Id(request->endpointGuid), HERE);
        }
    }
    for (size_t i = 0; i < miniPunchesInProgress.size();) {
        const MiniPunchRequest &punch = miniPunchesInProgress[i];
        if (punch.sourceGuid != guid && punch.endpointGuid != guid) {
            ++i;
            continue;
        }
        if (punch.sourceGuid != guid) SendFailureOnCannotForward(punch.sourceGuid, punch.endpointGuid);
        miniPunchesInProgress.erase(miniPunchesInProgress.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void Router2::OnFailedConnectionAttempt(Packet *packet, PI2_FailedConnectionAttemptReason) {
    std::lock_guard<std::mutex> hold(mutex);
    for (size_t i = 0; i < forwardedConnections.size();) {
        if (forwardedConnections[i].routerForwardingAddress != packet->systemAddress) {
            ++i;
            continue;
        }
        Diagnostic("Failed connection attempt to forwarded system (%" PRId64 " : %s) at %s:%i\n",
                   Id(forwardedConnections[i].endpointGuid), Text(packet->systemAddress).c_str(), HERE);
        packet->guid = forwardedConnections[i].endpointGuid;
        forwardedConnections.erase(forwardedConnections.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void Router2::OnKelPeerShutdown() {
    std::lock_guard<std::mutex> hold(mutex);
    ClearAll();
}

} // namespace Kelvor
