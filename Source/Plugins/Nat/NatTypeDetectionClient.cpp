#include "NatTypeDetectionClient.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "KelString.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

// The first byte of the client's port probe; the peer's GUID follows.
const unsigned char PORT_PROBE_MARK = 3;

// Where a port test order may send the probe: a numeric IPv4 address (no
// name is looked up on a server's word) and a port.
bool ParsePortTestTarget(const KelString &text, uint16_t port, SystemAddress *target) {
    if (port == 0 || text.IsEmpty() || NonNumericHostString(text.C_String())) return false;
    return target->FromStringExplicitPort(text.C_String(), port);
}

} // namespace

NatTypeDetectionClient *NatTypeDetectionClient::GetInstance() {
    return KelNew<NatTypeDetectionClient>(_FILE_AND_LINE_);
}

void NatTypeDetectionClient::DestroyInstance(NatTypeDetectionClient *instance) { KelDelete(instance, _FILE_AND_LINE_); }

NatTypeDetectionClient::NatTypeDetectionClient() : testSocket(nullptr) {}

NatTypeDetectionClient::~NatTypeDetectionClient() { Shutdown(); }

void NatTypeDetectionClient::DetectNATType(SystemAddress server) {
    if (IsInProgress() || peerInterface == nullptr || peerInterface->GetConnectionState(server) != LINK_CONNECTED)
        return;
    if (testSocket == nullptr) {
        // The test socket listens where the peer does. A peer on every
        // interface shows its address as loopback; its test socket must be
        // on every interface too, or the no-NAT probe could never arrive.
        DataStructures::List<KelvorSocket2 *> sockets;
        peerInterface->GetSockets(sockets);
        if (sockets.Size() == 0) return;
        const SystemAddress bound = sockets[0]->GetBoundAddress();
        char host[SystemAddress::TEXT_SIZE] = "";
        if (!bound.IsLoopback()) bound.ToString(false, host);
        testSocket = CreateNonblockingBoundSocket(host, this);
        if (testSocket == nullptr) return;
    }
    serverAddress = server;
    BitStream request;
    request.Write(static_cast<MessageID>(ID_NAT_TYPE_DETECTION_REQUEST));
    request.Write(true);
    request.Write(static_cast<uint16_t>(testSocket->GetBoundAddress().GetPort()));
    peerInterface->Send(&request, PRIORITY_MEDIUM, DELIVER_RELIABLE, 0, serverAddress, false);
}

ReceiveVerdict NatTypeDetectionClient::OnReceive(Packet *packet) {
    if (!IsInProgress() || packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_NAT_TYPE_DETECTION_REQUEST:
        if (packet->systemAddress == serverAddress) OnPortTestOrder(packet);
        return VERDICT_CONSUME;
    case ID_NAT_TYPE_DETECTION_RESULT:
        // Our own result packet, on its way to the application.
        if (packet->generatedLocally) return VERDICT_PASS_ON;
        if (packet->systemAddress == serverAddress && packet->length >= 2 && packet->data[1] <= NAT_TYPE_UNKNOWN)
            OnCompletion(static_cast<NATTypeDetectionResult>(packet->data[1]));
        return VERDICT_CONSUME;
    case ID_OUT_OF_BAND_INTERNAL: {
        if (packet->length < 3 || packet->data[1] != ID_NAT_TYPE_PROBE) return VERDICT_PASS_ON;
        // Only the server's probes, and only the two kinds sent out of band.
        const unsigned char type = packet->data[2];
        const bool fromServer = packet->guid == peerInterface->GetGuidFromSystemAddress(serverAddress);
        if (fromServer && (type == NAT_TYPE_FULL_CONE || type == NAT_TYPE_ADDRESS_RESTRICTED))
            OnCompletion(static_cast<NATTypeDetectionResult>(type));
        return VERDICT_CONSUME;
    }
    default:
        return VERDICT_PASS_ON;
    }
}

// The server wants to see from which port our next flow leaves: one
// datagram from the peer's own socket to its port-test socket.
void NatTypeDetectionClient::OnPortTestOrder(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    KelString text;
    uint16_t port = 0;
    SystemAddress target;
    if (!in.Read(text) || !in.Read(port) || !ParsePortTestTarget(text, port, &target)) return;
    DataStructures::List<KelvorSocket2 *> sockets;
    peerInterface->GetSockets(sockets);
    if (sockets.Size() == 0) return;
    BitStream probe;
    probe.Write(PORT_PROBE_MARK);
    probe.Write(peerInterface->GetMyGUID());
    KVS2_SendParameters send;
    send.data = reinterpret_cast<char *>(probe.GetData());
    send.length = static_cast<int>(probe.GetNumberOfBytesUsed());
    send.systemAddress = target;
    sockets[0]->Send(&send, _FILE_AND_LINE_);
}

// The test socket is on a port the client never sent from: a datagram there
// means nothing translates our addresses.
void NatTypeDetectionClient::Update() {
    while (IsInProgress()) {
        KVS2RecvStruct *record = receivedDatagrams.Pop();
        if (record == nullptr) return;
        const bool noneProbe = record->bytesRead == 1 && record->data[0] == 0;
        NatTestDatagramQueue::Deallocate(record, _FILE_AND_LINE_);
        if (noneProbe) OnCompletion(NAT_TYPE_NONE);
    }
}

void NatTypeDetectionClient::OnCompletion(NATTypeDetectionResult result) {
    Packet *packet = AllocatePacketUnified(3);
    if (packet != nullptr) {
        packet->data[0] = ID_NAT_TYPE_DETECTION_RESULT;
        packet->data[1] = static_cast<unsigned char>(result);
        packet->data[2] = 0;
        packet->systemAddress = serverAddress;
        packet->systemAddress.systemIndex = UNASSIGNED_PLAYER_INDEX;
        packet->guid = peerInterface != nullptr ? peerInterface->GetGuidFromSystemAddress(serverAddress)
                                                : UNASSIGNED_KELVOR_GUID;
        packet->generatedLocally = true;
        PushBackPacketUnified(packet, true);
    }
    // Found by ourselves: the server is still probing, and can stop.
    if (result != NAT_TYPE_PORT_RESTRICTED && result != NAT_TYPE_SYMMETRIC && peerInterface != nullptr) {
        BitStream stop;
        stop.Write(static_cast<MessageID>(ID_NAT_TYPE_DETECTION_REQUEST));
        stop.Write(false);
        peerInterface->Send(&stop, PRIORITY_HIGH, DELIVER_RELIABLE, 0, serverAddress, false);
    }
    Shutdown();
}

void NatTypeDetectionClient::Shutdown() {
    serverAddress = UNASSIGNED_SYSTEM_ADDRESS;
    DestroyTestSocket(testSocket);
    testSocket = nullptr;
    receivedDatagrams.Clear();
}

void NatTypeDetectionClient::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID,
                                                PI2_LostConnectionReason) {
    if (IsInProgress() && systemAddress == serverAddress) Shutdown();
}

void NatTypeDetectionClient::OnKelPeerShutdown() { Shutdown(); }

void NatTypeDetectionClient::OnDetach() { Shutdown(); }

void NatTypeDetectionClient::OnKVS2Recv(KVS2RecvStruct *recvStruct) { receivedDatagrams.Push(recvStruct); }

void NatTypeDetectionClient::DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) {
    NatTestDatagramQueue::Deallocate(s, file, line);
}

KVS2RecvStruct *NatTypeDetectionClient::AllocKVS2RecvStruct(const char *file, unsigned int line) {
    return NatTestDatagramQueue::Allocate(file, line);
}

} // namespace Kelvor
