#include "NatPunchthroughClient.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <cstdarg>
#include <cstdio>

namespace Kelvor {

namespace {

// A low time-to-live datagram leaves through our NAT, opening its mapping,
// and dies at the next router, before the remote's NAT can take it for an
// unsolicited one.
const int OPENING_TTL = 2;

Time NonNegative(int milliseconds) { return milliseconds > 0 ? static_cast<Time>(milliseconds) : 0; }

int InternalAddressCount(int configured) {
    if (configured < 0) return 0;
    return configured > NatPunchthroughClient::MAX_INTERNAL_ADDRESSES ? NatPunchthroughClient::MAX_INTERNAL_ADDRESSES
                                                                      : configured;
}

bool Addressable(const SystemAddress &address) {
    return address != UNASSIGNED_SYSTEM_ADDRESS && address.GetPort() != 0;
}

// Whether the address is the IP of the attempt's remote: the external one the
// facilitator gave, or one of its internal ones.
bool FromRemote(const NatPunchthroughClient::SendPing &attempt, const SystemAddress &address) {
    if (attempt.remoteExternalAddress.EqualsExcludingPort(address)) return true;
    for (const SystemAddress &internal : attempt.remoteInternalAddresses)
        if (internal != UNASSIGNED_SYSTEM_ADDRESS && internal.EqualsExcludingPort(address)) return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------- settings and texts

void NatPunchthroughDebugInterface_Printf::OnClientMessage(const char *msg) { std::printf("%s\n", msg); }

PunchthroughConfiguration::PunchthroughConfiguration()
    : timeBetweenInternalPunches(15), timeBetweenExternalPunches(50), sendsPerInternalAddress(2),
      sendsPerExternalPort(8), waitAfterInternalAttempts(30), externalPortRange(2), waitAfterFirstTTL(100),
      waitBetweenExternalPorts(200), waitAfterAllAttempts(200), internalAddressesToCheck(5),
      retryOnceOnFailure(false) {
    waitAfterAllAttempts = waitBetweenExternalPorts;
}

const char *NatPunchthroughClient::SendPing::TestModeToString(TestMode mode) {
    switch (mode) {
    case TESTING_INTERNAL_IPS: return "TESTING_INTERNAL_IPS";
    case WAITING_FOR_INTERNAL_IPS_RESPONSE: return "WAITING_FOR_INTERNAL_IPS_RESPONSE";
    case TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_FACILITATOR_PORT:
        return "TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_FACILITATOR_PORT";
    case TESTING_EXTERNAL_IPS_1024_TO_FACILITATOR_PORT: return "TESTING_EXTERNAL_IPS_1024_TO_FACILITATOR_PORT";
    case TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_1024: return "TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_1024";
    case TESTING_EXTERNAL_IPS_1024_TO_1024: return "TESTING_EXTERNAL_IPS_1024_TO_1024";
    case WAITING_AFTER_ALL_ATTEMPTS: return "WAITING_AFTER_ALL_ATTEMPTS";
    case PUNCHING_FIXED_PORT: return "PUNCHING_FIXED_PORT";
    }
    return "";
}

// ---------------------------------------------------------------- construction

NatPunchthroughClient *NatPunchthroughClient::GetInstance() { return KelNew<NatPunchthroughClient>(_FILE_AND_LINE_); }

void NatPunchthroughClient::DestroyInstance(NatPunchthroughClient *instance) { KelDelete(instance, _FILE_AND_LINE_); }

NatPunchthroughClient::NatPunchthroughClient()
    : mostRecentExternalPort(0), debugInterface(nullptr), portStride(0), strideState(UNTESTED_PORT_STRIDE),
      strideProbeDeadline(0), portQueryPending(false), portQuerySession(0), lastSuccessTime(0),
      successAnswersLeft(0) {}

NatPunchthroughClient::~NatPunchthroughClient() {
    // Nothing is sent from a plugin that is going away.
    peerInterface = nullptr;
    Clear();
}

Time NatPunchthroughClient::CurrentTime() const { return GetTime(); }

void NatPunchthroughClient::OnAttach() { Clear(); }
void NatPunchthroughClient::OnDetach() { Clear(); }
void NatPunchthroughClient::OnKelPeerShutdown() { Clear(); }

void NatPunchthroughClient::Clear() {
    OnReadyForNextPunchthrough();
    failedAttempts.Clear(false, _FILE_AND_LINE_);
    queuedOpenNat.Clear(_FILE_AND_LINE_);
    portQueryPending = false;
    lastSuccessTime = 0;
}

// ---------------------------------------------------------------- requests

bool NatPunchthroughClient::OpenNAT(KelvorGUID destination, const SystemAddress &facilitator) {
    if (peerInterface == nullptr || peerInterface->GetConnectionState(facilitator) != LINK_CONNECTED) return false;
    if (strideState == UNTESTED_PORT_STRIDE || strideState == CALCULATING_PORT_STRIDE) {
        if (strideState == UNTESTED_PORT_STRIDE) FindRouterPortStride(facilitator);
        queuedOpenNat.Push(DSTAndFac{destination, facilitator}, _FILE_AND_LINE_);
    } else {
        SendPunchthrough(destination, facilitator);
    }
    return true;
}

void NatPunchthroughClient::SendPunchthrough(KelvorGUID destination, const SystemAddress &facilitator) {
    if (peerInterface == nullptr) return;
    BitStream request;
    request.Write(static_cast<MessageID>(ID_NAT_PUNCHTHROUGH_REQUEST));
    request.Write(destination);
    peerInterface->Send(&request, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, facilitator, false);
    Report("Starting ID_NAT_PUNCHTHROUGH_REQUEST to guid %s.", destination.ToString());
}

void NatPunchthroughClient::SendQueuedOpenNAT() {
    while (!queuedOpenNat.IsEmpty()) {
        const DSTAndFac queued = queuedOpenNat.Pop();
        SendPunchthrough(queued.destinationGuid, queued.facilitatorAddress);
    }
}

void NatPunchthroughClient::GetUPNPPortMappings(char *externalPort, char *internalPort,
                                                const SystemAddress &facilitator) {
    if (peerInterface == nullptr) return;
    DataStructures::List<KelvorSocket2 *> sockets;
    peerInterface->GetSockets(sockets);
    const unsigned int localPort = sockets.Size() > 0 ? sockets[0]->GetBoundAddress().GetPort() : 0;
    if (mostRecentExternalPort == 0) mostRecentExternalPort = peerInterface->GetExternalID(facilitator).GetPort();
    std::snprintf(internalPort, 6, "%u", localPort);
    std::snprintf(externalPort, 6, "%u", static_cast<unsigned int>(mostRecentExternalPort));
}

// ---------------------------------------------------------------- the port stride

void NatPunchthroughClient::FindRouterPortStride(const SystemAddress &facilitator) {
    if (peerInterface == nullptr || peerInterface->GetConnectionState(facilitator) != LINK_CONNECTED ||
        strideState != UNTESTED_PORT_STRIDE)
        return;
    strideState = CALCULATING_PORT_STRIDE;
    strideProbeDeadline = CurrentTime() + STRIDE_PROBE_TIMEOUT_MS;
    strideFacilitator = facilitator;
    strideProbeTarget = UNASSIGNED_SYSTEM_ADDRESS;
    Report("Calculating port stride from %s", facilitator.ToString(true));
    BitStream request;
    request.Write(static_cast<MessageID>(ID_NAT_REQUEST_BOUND_ADDRESSES));
    peerInterface->Send(&request, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, facilitator, false);
}

// The facilitator's sockets: the probe goes to the first that is not the one
// we are connected to. A facilitator bound to every interface reports its
// sockets as loopback; those are reached at its own IP.
void NatPunchthroughClient::OnBoundAddresses(Packet *packet) {
    if (strideState != CALCULATING_PORT_STRIDE || packet->systemAddress != strideFacilitator) return;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    uint8_t count = 0;
    if (!in.Read(count)) return;
    if (count < 2) {
        Report("INCAPABLE_PORT_STRIDE. My external ID is %s",
               peerInterface->GetExternalID(packet->systemAddress).ToString(true));
        strideState = INCAPABLE_PORT_STRIDE;
        SendQueuedOpenNAT();
    }
    for (unsigned int i = 0; i < count && i < MAX_INTERNAL_ADDRESSES; ++i) {
        SystemAddress bound;
        if (!in.Read(bound)) return;
        if (bound.IsLoopback()) {
            const uint16_t port = bound.GetPort();
            bound = packet->systemAddress;
            bound.SetPortHostOrder(port);
        }
        if (bound == packet->systemAddress) continue;
        BitStream probe;
        probe.Write(static_cast<MessageID>(ID_NAT_STRIDE_PROBE));
        probe.Write(static_cast<uint16_t>(peerInterface->GetExternalID(packet->systemAddress).GetPort()));
        char host[SystemAddress::TEXT_SIZE];
        bound.ToString(false, host);
        strideProbeTarget = bound;
        peerInterface->SendOutOfBand(host, bound.GetPort(), reinterpret_cast<const char *>(probe.GetData()),
                                     probe.GetNumberOfBytesUsed());
        return;
    }
}

void NatPunchthroughClient::OnStrideProbeReply(Packet *packet) {
    const bool fromFacilitator =
        strideFacilitator != UNASSIGNED_SYSTEM_ADDRESS && (strideFacilitator.EqualsExcludingPort(packet->systemAddress) ||
                                                           strideProbeTarget.EqualsExcludingPort(packet->systemAddress));
    if (!fromFacilitator) return;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    uint16_t firstPort = 0, secondPort = 0;
    if (!in.Read(firstPort) || !in.Read(secondPort)) return;
    portStride = static_cast<uint16_t>(secondPort - firstPort);
    mostRecentExternalPort = secondPort;
    strideState = HAS_PORT_STRIDE;
    Report("HAS_PORT_STRIDE %i. First external port %i. Second external port %i.", portStride, firstPort, secondPort);
    SendQueuedOpenNAT();
}

void NatPunchthroughClient::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID, bool) {
    if (mostRecentExternalPort != 0 || peerInterface == nullptr) return;
    const SystemAddress external = peerInterface->GetExternalID(systemAddress);
    if (external == UNASSIGNED_SYSTEM_ADDRESS) return;
    mostRecentExternalPort = external.GetPort();
    Report("OnNewConnection mostRecentExternalPort first time set to %i", mostRecentExternalPort);
}

// ---------------------------------------------------------------- the facilitator's messages

ReceiveVerdict NatPunchthroughClient::OnReceive(Packet *packet) {
    if (packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_NAT_GET_MOST_RECENT_PORT:
        OnGetMostRecentPort(packet);
        return VERDICT_CONSUME;
    case ID_NAT_PUNCHTHROUGH_FAILED:
    case ID_NAT_PUNCHTHROUGH_SUCCEEDED:
        // Only this plugin tells the application about punches.
        return packet->generatedLocally ? VERDICT_PASS_ON : VERDICT_CONSUME;
    case ID_NAT_RESPOND_BOUND_ADDRESSES:
        OnBoundAddresses(packet);
        return VERDICT_CONSUME;
    case ID_TIMESTAMP:
        if (packet->length <= 9 || packet->data[9] != ID_NAT_CONNECT_AT_TIME) return VERDICT_PASS_ON;
        OnConnectAtTime(packet);
        return VERDICT_CONSUME;
    case ID_OUT_OF_BAND_INTERNAL:
        // Out-of-band messages of other families go on to them.
        if (packet->length < 2) return VERDICT_PASS_ON;
        if (packet->data[1] == ID_NAT_STRIDE_PROBE_REPLY) {
            OnStrideProbeReply(packet);
            return VERDICT_CONSUME;
        }
        if (packet->data[1] == ID_NAT_ESTABLISH_UNIDIRECTIONAL || packet->data[1] == ID_NAT_ESTABLISH_BIDIRECTIONAL)
            return OnPunch(packet);
        return VERDICT_PASS_ON;
    case ID_NAT_TARGET_NOT_CONNECTED:
    case ID_NAT_TARGET_UNRESPONSIVE:
    case ID_NAT_CONNECTION_TO_TARGET_LOST:
    case ID_NAT_ALREADY_IN_PROGRESS:
        OnFacilitatorReply(packet);
        return VERDICT_PASS_ON;
    default:
        return VERDICT_PASS_ON;
    }
}

void NatPunchthroughClient::OnGetMostRecentPort(Packet *packet) {
    if (peerInterface == nullptr) return;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    uint16_t sessionId = 0;
    if (!in.Read(sessionId)) return;
    if (mostRecentExternalPort == 0) {
        mostRecentExternalPort = peerInterface->GetExternalID(packet->systemAddress).GetPort();
        Report("OnGetMostRecentPort mostRecentExternalPort first time set to %i", mostRecentExternalPort);
    }
    const uint16_t predicted = strideState == HAS_PORT_STRIDE
                                   ? static_cast<uint16_t>(mostRecentExternalPort + portStride)
                                   : mostRecentExternalPort;
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_NAT_GET_MOST_RECENT_PORT));
    reply.Write(sessionId);
    reply.Write(predicted);
    peerInterface->Send(&reply, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress, false);
    currentAttempt.facilitatorAddress = packet->systemAddress;
    portQueryPending = true;
    portQuerySession = sessionId;
}

// The start notice is taken only from the facilitator that asked for our
// port, for the session it asked about, and never over a running attempt:
// anyone else could aim our punches at a third party.
void NatPunchthroughClient::OnConnectAtTime(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    Time startTime = 0;
    uint16_t sessionId = 0;
    SystemAddress remoteAddress;
    SystemAddress internals[MAX_INTERNAL_ADDRESSES];
    KelvorGUID remoteGuid;
    bool isRequester = false;
    if (!in.Read(startTime)) return;
    in.IgnoreBytes(1);
    if (!in.Read(sessionId) || !in.Read(remoteAddress)) return;
    for (SystemAddress &internal : internals)
        if (!in.Read(internal)) return;
    if (!in.Read(remoteGuid) || !in.Read(isRequester)) return;
    if (!portQueryPending || sessionId != portQuerySession ||
        packet->systemAddress != currentAttempt.facilitatorAddress || currentAttempt.nextStepTime != 0)
        return;

    portQueryPending = false;
    currentAttempt.nextStepTime = startTime != 0 ? startTime : 1;
    currentAttempt.sessionId = sessionId;
    currentAttempt.remoteAddress = remoteAddress;
    currentAttempt.remoteExternalAddress = remoteAddress;
    for (int i = 0; i < MAX_INTERNAL_ADDRESSES; ++i) currentAttempt.remoteInternalAddresses[i] = internals[i];
    currentAttempt.remoteGuid = remoteGuid;
    currentAttempt.isRequester = isRequester;
    currentAttempt.attemptIndex = 0;
    currentAttempt.sendsAtStep = 0;
    currentAttempt.ttlSent = false;
    currentAttempt.mode = configuration.internalAddressesToCheck > 0
                              ? SendPing::TESTING_INTERNAL_IPS
                              : SendPing::TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_FACILITATOR_PORT;
}

// Unresponsive and lost notices carry the session they are about and count
// only from the facilitator of the attempt; a target that is not connected
// is the answer to a request, and leaves a running attempt alone.
void NatPunchthroughClient::OnFacilitatorReply(Packet *packet) {
    const unsigned char id = packet->data[0];
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    KelvorGUID guid;
    if (!in.Read(guid)) return;
    if (id == ID_NAT_ALREADY_IN_PROGRESS) {
        Report("Punchthrough retry to guid %s failed due to ID_NAT_ALREADY_IN_PROGRESS. Returning failure.",
               guid.ToString());
        return;
    }
    const char *reason = id == ID_NAT_TARGET_NOT_CONNECTED   ? "ID_NAT_TARGET_NOT_CONNECTED"
                         : id == ID_NAT_TARGET_UNRESPONSIVE ? "ID_NAT_TARGET_UNRESPONSIVE"
                                                            : "ID_NAT_CONNECTION_TO_TARGET_LOST";
    const bool aboutSession = id != ID_NAT_TARGET_NOT_CONNECTED;
    if (aboutSession) {
        uint16_t sessionId = 0;
        if (!in.Read(sessionId) || sessionId != currentAttempt.sessionId ||
            packet->systemAddress != currentAttempt.facilitatorAddress)
            return;
    }
    if (RemoveFailedAttempt(guid)) Report("Punchthrough retry to guid %s failed due to %s.", guid.ToString(), reason);
    Report("Punchthrough attempt to guid %s failed due to %s.", guid.ToString(), reason);
    if (aboutSession) currentAttempt.nextStepTime = 0;
}

// Retries waiting on the facilitator cannot happen without it: each is
// reported as failed, in its own name. The running attempt needs the
// facilitator no more and goes on.
void NatPunchthroughClient::OnLostFacilitator() {
    for (unsigned int i = 0; i < failedAttempts.Size();) {
        const AddrAndGuid entry = failedAttempts[i];
        if (currentAttempt.nextStepTime != 0 && entry.guid == currentAttempt.remoteGuid) {
            ++i;
            continue;
        }
        failedAttempts.RemoveAtIndex(i);
        PushOutcome(ID_NAT_PUNCHTHROUGH_FAILED, entry.address, entry.guid, entry.isRequester);
    }
}

void NatPunchthroughClient::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID,
                                               PI2_LostConnectionReason) {
    if (systemAddress == currentAttempt.facilitatorAddress) OnLostFacilitator();
}

// ---------------------------------------------------------------- the schedule

void NatPunchthroughClient::Update() {
    if (peerInterface == nullptr) return;
    const Time now = CurrentTime();
    if (strideState == CALCULATING_PORT_STRIDE && now > strideProbeDeadline) {
        Report("CALCULATING_PORT_STRIDE timeout");
        SendQueuedOpenNAT();
        strideState = UNTESTED_PORT_STRIDE;
    }
    if (currentAttempt.nextStepTime == 0 || currentAttempt.nextStepTime >= now) return;
    RunScheduleStep();
}

// Each step schedules the next one from its own due time, not from now, so a
// late update does not stretch the schedule.
void NatPunchthroughClient::RunScheduleStep() {
    SendPing &attempt = currentAttempt;
    const Time stepTime = attempt.nextStepTime;
    switch (attempt.mode) {
    case SendPing::TESTING_INTERNAL_IPS: {
        const int internals = InternalAddressCount(configuration.internalAddressesToCheck);
        if (attempt.attemptIndex < MAX_INTERNAL_ADDRESSES)
            SendPunch(attempt.remoteInternalAddresses[attempt.attemptIndex], ID_NAT_ESTABLISH_UNIDIRECTIONAL);
        if (++attempt.sendsAtStep >= configuration.sendsPerInternalAddress) {
            ++attempt.attemptIndex;
            attempt.sendsAtStep = 0;
        }
        if (attempt.attemptIndex < internals) {
            attempt.nextStepTime = stepTime + configuration.timeBetweenInternalPunches;
        } else if (configuration.waitAfterInternalAttempts < 1) {
            attempt.mode = SendPing::TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_FACILITATOR_PORT;
            attempt.attemptIndex = 0;
            attempt.ttlSent = false;
        } else {
            attempt.mode = SendPing::WAITING_FOR_INTERNAL_IPS_RESPONSE;
            attempt.nextStepTime = stepTime + NonNegative(configuration.waitAfterInternalAttempts);
        }
        break;
    }
    case SendPing::WAITING_FOR_INTERNAL_IPS_RESPONSE:
        // No rescheduling: the next update goes on at once.
        attempt.mode = SendPing::TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_FACILITATOR_PORT;
        attempt.attemptIndex = 0;
        attempt.ttlSent = false;
        break;
    case SendPing::TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_FACILITATOR_PORT: {
        SystemAddress target = attempt.remoteAddress;
        target.SetPortHostOrder(static_cast<uint16_t>(attempt.remoteAddress.GetPort() + attempt.attemptIndex));
        if (!attempt.ttlSent) {
            SendLowTTL(target);
            Report("Send with TTL 2 to %s", target.ToString(true));
            attempt.nextStepTime = stepTime + NonNegative(configuration.waitAfterFirstTTL);
            attempt.ttlSent = true;
        } else {
            SendPunch(target, ID_NAT_ESTABLISH_UNIDIRECTIONAL);
            CountExternalSend(stepTime);
            if (attempt.attemptIndex > configuration.externalPortRange) {
                attempt.mode = SendPing::WAITING_AFTER_ALL_ATTEMPTS;
                attempt.nextStepTime = stepTime + NonNegative(configuration.waitAfterAllAttempts);
            }
        }
        break;
    }
    case SendPing::WAITING_AFTER_ALL_ATTEMPTS:
        OnPunchthroughFailure();
        break;
    default:
        break;
    }

    if (attempt.nextStepTime == 0 || attempt.mode != SendPing::PUNCHING_FIXED_PORT) return;
    SendPunch(attempt.remoteAddress, ID_NAT_ESTABLISH_BIDIRECTIONAL);
    ++attempt.sendsAtStep;
    if (attempt.sendsAtStep < attempt.fixedPortSendLimit) {
        const bool portDone =
            configuration.sendsPerExternalPort > 0 && attempt.sendsAtStep % configuration.sendsPerExternalPort == 0;
        attempt.nextStepTime = stepTime + (portDone ? NonNegative(configuration.waitBetweenExternalPorts)
                                                    : configuration.timeBetweenExternalPunches);
    } else {
        Report("Likely unidirectional punchthrough failure to guid %s, system address %s.",
               attempt.remoteGuid.ToString(), attempt.remoteAddress.ToString(true));
        attempt.mode = SendPing::WAITING_AFTER_ALL_ATTEMPTS;
        attempt.nextStepTime = stepTime + NonNegative(configuration.waitAfterAllAttempts);
    }
}

void NatPunchthroughClient::CountExternalSend(Time stepTime) {
    SendPing &attempt = currentAttempt;
    if (++attempt.sendsAtStep < configuration.sendsPerExternalPort) {
        attempt.nextStepTime = stepTime + configuration.timeBetweenExternalPunches;
        return;
    }
    ++attempt.attemptIndex;
    attempt.sendsAtStep = 0;
    attempt.nextStepTime = stepTime + NonNegative(configuration.waitBetweenExternalPorts);
    attempt.ttlSent = false;
}

void NatPunchthroughClient::OnPunchthroughFailure() {
    SendPing &attempt = currentAttempt;
    char remote[SystemAddress::TEXT_SIZE];
    attempt.remoteAddress.ToString(true, remote);
    const char *guid = attempt.remoteGuid.ToString();
    if (!configuration.retryOnceOnFailure) {
        Report("Failed punchthrough once. Returning failure to guid %s, system address %s to user.", guid, remote);
        PushOutcome(ID_NAT_PUNCHTHROUGH_FAILED, attempt.remoteAddress, attempt.remoteGuid, attempt.isRequester);
        OnReadyForNextPunchthrough();
        return;
    }
    if (RemoveFailedAttempt(attempt.remoteGuid)) {
        Report("Failed punchthrough twice. Returning failure to guid %s, system address %s to user.", guid, remote);
        PushOutcome(ID_NAT_PUNCHTHROUGH_FAILED, attempt.remoteAddress, attempt.remoteGuid, attempt.isRequester);
        OnReadyForNextPunchthrough();
        return;
    }
    if (peerInterface->GetConnectionState(attempt.facilitatorAddress) == LINK_CONNECTED &&
        failedAttempts.Size() < MAX_FAILED_ATTEMPTS) {
        Report("First punchthrough failure on guid %s, system address %s. Reattempting.", guid, remote);
        failedAttempts.Push(AddrAndGuid{attempt.remoteAddress, attempt.remoteGuid, attempt.isRequester},
                            _FILE_AND_LINE_);
        OnReadyForNextPunchthrough();
        // Only the side that asked asks again; the other waits for the facilitator.
        if (attempt.isRequester) SendPunchthrough(attempt.remoteGuid, attempt.facilitatorAddress);
        return;
    }
    Report("Not connected to facilitator, so cannot retry punchthrough after first failure. Returning failure onj "
           "guid %s, system address %s to user.",
           guid, remote);
    PushOutcome(ID_NAT_PUNCHTHROUGH_FAILED, attempt.remoteAddress, attempt.remoteGuid, attempt.isRequester);
    OnReadyForNextPunchthrough();
}

void NatPunchthroughClient::OnReadyForNextPunchthrough() {
    if (peerInterface == nullptr) return;
    currentAttempt.nextStepTime = 0;
    BitStream ready;
    ready.Write(static_cast<MessageID>(ID_NAT_CLIENT_READY));
    peerInterface->Send(&ready, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, currentAttempt.facilitatorAddress, false);
}

// ---------------------------------------------------------------- punches

ReceiveVerdict NatPunchthroughClient::OnPunch(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    uint16_t sessionId = 0;
    if (!in.Read(sessionId)) return VERDICT_CONSUME;
    const bool bidirectional = packet->data[1] == ID_NAT_ESTABLISH_BIDIRECTIONAL;
    uint16_t addressedPort = 0;
    const bool haveAddressedPort = bidirectional && in.Read(addressedPort);

    const Time now = CurrentTime();
    if (bidirectional && AnswersRecentSuccess(packet, sessionId, now)) {
        // The remote may not have heard our answer: answer again, without a
        // second notice. As many answers as it sends to one port, so that
        // two sides which both succeeded stop answering each other's answers.
        if (successAnswersLeft > 0) {
            --successAnswersLeft;
            SendPunch(packet->systemAddress, ID_NAT_ESTABLISH_BIDIRECTIONAL);
        }
        return VERDICT_CONSUME;
    }
    if (currentAttempt.nextStepTime == 0) return VERDICT_CONSUME;
    if (sessionId != currentAttempt.sessionId) return VERDICT_PASS_ON;
    if (packet->guid != currentAttempt.remoteGuid || !FromRemote(currentAttempt, packet->systemAddress))
        return VERDICT_CONSUME;
    if (!bidirectional) OnUnidirectionalPunch(packet);
    else if (haveAddressedPort) OnBidirectionalPunch(packet, addressedPort);
    return VERDICT_CONSUME;
}

bool NatPunchthroughClient::AnswersRecentSuccess(const Packet *packet, uint16_t sessionId, Time now) const {
    return lastSuccessTime != 0 && now - lastSuccessTime <= ANSWER_AFTER_SUCCESS_MS &&
           sessionId == lastSuccess.sessionId && packet->guid == lastSuccess.remoteGuid &&
           FromRemote(lastSuccess, packet->systemAddress);
}

// The remote hears us; whether it hears us is not known yet. From now on
// only its address is punched, both ways.
void NatPunchthroughClient::OnUnidirectionalPunch(Packet *packet) {
    SendPing &attempt = currentAttempt;
    char remote[SystemAddress::TEXT_SIZE];
    packet->systemAddress.ToString(true, remote);
    if (attempt.mode != SendPing::PUNCHING_FIXED_PORT) {
        attempt.mode = SendPing::PUNCHING_FIXED_PORT;
        attempt.sendsAtStep += attempt.attemptIndex * configuration.sendsPerExternalPort;
        attempt.remoteAddress = packet->systemAddress;
        attempt.fixedPortSendLimit = configuration.sendsPerExternalPort * (configuration.externalPortRange + 1);
        Report("PUNCHING_FIXED_PORT: Received ID_NAT_ESTABLISH_UNIDIRECTIONAL from guid %s, system address %s.",
               attempt.remoteGuid.ToString(), remote);
    } else {
        Report("Received ID_NAT_ESTABLISH_UNIDIRECTIONAL from guid %s, system address %s.",
               attempt.remoteGuid.ToString(), remote);
    }
    SendPunch(attempt.remoteAddress, ID_NAT_ESTABLISH_BIDIRECTIONAL);
}

// The path works both ways. The port the remote addressed is our external
// port on it, which also tells the stride when none was measured.
void NatPunchthroughClient::OnBidirectionalPunch(Packet *packet, uint16_t ourExternalPort) {
    SendPing &attempt = currentAttempt;
    if (mostRecentExternalPort == 0) {
        mostRecentExternalPort = ourExternalPort;
        Report("ID_NAT_ESTABLISH_BIDIRECTIONAL mostRecentExternalPort first time set to %i", mostRecentExternalPort);
    } else if (attempt.mode != SendPing::TESTING_INTERNAL_IPS &&
               attempt.mode != SendPing::WAITING_FOR_INTERNAL_IPS_RESPONSE) {
        if (strideState != HAS_PORT_STRIDE) {
            portStride = static_cast<uint16_t>(ourExternalPort - mostRecentExternalPort);
            strideState = HAS_PORT_STRIDE;
            Report("ID_NAT_ESTABLISH_BIDIRECTIONAL: Estimated port stride from incoming connection at %i. "
                   "ourExternalPort=%i mostRecentExternalPort=%i",
                   portStride, ourExternalPort, mostRecentExternalPort);
            SendQueuedOpenNAT();
        }
        mostRecentExternalPort = ourExternalPort;
        Report("ID_NAT_ESTABLISH_BIDIRECTIONAL: New mostRecentExternalPort %i", mostRecentExternalPort);
    }

    SendPunch(packet->systemAddress, ID_NAT_ESTABLISH_BIDIRECTIONAL);
    attempt.remoteAddress = packet->systemAddress;
    PushOutcome(ID_NAT_PUNCHTHROUGH_SUCCEEDED, attempt.remoteAddress, attempt.remoteGuid, attempt.isRequester);
    lastSuccess = attempt;
    lastSuccessTime = CurrentTime();
    if (lastSuccessTime == 0) lastSuccessTime = 1;
    successAnswersLeft = configuration.sendsPerExternalPort;
    OnReadyForNextPunchthrough();
    char remote[SystemAddress::TEXT_SIZE];
    attempt.remoteAddress.ToString(true, remote);
    if (RemoveFailedAttempt(attempt.remoteGuid))
        Report("Punchthrough to guid %s, system address %s succeeded on 2nd attempt.", attempt.remoteGuid.ToString(),
               remote);
    else
        Report("Punchthrough to guid %s, system address %s succeeded on 1st attempt.", attempt.remoteGuid.ToString(),
               remote);
}

// ---------------------------------------------------------------- sending

// Session number, and for a bidirectional punch the port it is addressed to.
void NatPunchthroughClient::SendPunch(const SystemAddress &target, unsigned char subIdentifier) {
    if (peerInterface == nullptr || !Addressable(target)) return;
    BitStream punch;
    punch.Write(subIdentifier);
    punch.Write(currentAttempt.sessionId);
    if (subIdentifier == ID_NAT_ESTABLISH_BIDIRECTIONAL) punch.Write(static_cast<uint16_t>(target.GetPort()));
    char host[SystemAddress::TEXT_SIZE];
    target.ToString(false, host);
    peerInterface->SendOutOfBand(host, target.GetPort(), reinterpret_cast<const char *>(punch.GetData()),
                                 punch.GetNumberOfBytesUsed());
}

void NatPunchthroughClient::SendLowTTL(const SystemAddress &target) {
    if (peerInterface == nullptr || !Addressable(target)) return;
    char host[SystemAddress::TEXT_SIZE];
    target.ToString(false, host);
    peerInterface->SendTTL(host, target.GetPort(), OPENING_TTL);
}

void NatPunchthroughClient::PushOutcome(unsigned char id, const SystemAddress &address, const KelvorGUID &guid,
                                        bool isRequester) {
    Packet *packet = AllocatePacketUnified(2);
    if (packet == nullptr) return;
    packet->data[0] = id;
    packet->data[1] = isRequester ? 1 : 0;
    packet->systemAddress = address;
    packet->systemAddress.systemIndex = UNASSIGNED_PLAYER_INDEX;
    packet->guid = guid;
    packet->generatedLocally = true;
    PushBackPacketUnified(packet, true);
}

bool NatPunchthroughClient::RemoveFailedAttempt(const KelvorGUID &guid) {
    for (unsigned int i = 0; i < failedAttempts.Size(); ++i) {
        if (failedAttempts[i].guid != guid) continue;
        failedAttempts.RemoveAtIndex(i);
        return true;
    }
    return false;
}

void NatPunchthroughClient::Report(const char *format, ...) {
    if (debugInterface == nullptr) return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    debugInterface->OnClientMessage(text);
}

} // namespace Kelvor
