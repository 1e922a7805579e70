#include "NatTypeDetectionServer.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "KelString.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

namespace {

// A client's port probe: this byte, then its GUID (8 bytes).
const unsigned char PORT_PROBE_MARK = 3;
const int PORT_PROBE_LENGTH = 9;

// The probes of each step (two steps each): no NAT, full cone, address
// restricted, the port test; after the last, the verdict is symmetric.
const int LAST_PROBE_STATE = 8;

} // namespace

NatTypeDetectionServer *NatTypeDetectionServer::GetInstance() {
    return KelNew<NatTypeDetectionServer>(_FILE_AND_LINE_);
}

void NatTypeDetectionServer::DestroyInstance(NatTypeDetectionServer *instance) { KelDelete(instance, _FILE_AND_LINE_); }

NatTypeDetectionServer::NatTypeDetectionServer()
    : sameIPSocket(nullptr), fullConeSocket(nullptr), portTestSocket(nullptr), noneTestSocket(nullptr) {
    portTestIPText[0] = 0;
}

NatTypeDetectionServer::~NatTypeDetectionServer() { Shutdown(); }

bool NatTypeDetectionServer::Startup(const char *fullConeTestIP, const char *portTestIP, const char *noneTestIP) {
    Shutdown();
    if (peerInterface == nullptr || !peerInterface->IsActive() || fullConeTestIP == nullptr || portTestIP == nullptr ||
        noneTestIP == nullptr || std::strlen(portTestIP) >= PORT_TEST_IP_TEXT_SIZE)
        return false;
    DataStructures::List<KelvorSocket2 *> sockets;
    peerInterface->GetSockets(sockets);
    if (sockets.Size() == 0) return false;
    // A peer on every interface shows its address as loopback; the
    // same-address probe must then leave from every interface as well.
    const SystemAddress peerAddress = sockets[0]->GetBoundAddress();
    char peerHost[SystemAddress::TEXT_SIZE] = "";
    if (!peerAddress.IsLoopback()) peerAddress.ToString(false, peerHost);

    sameIPSocket = CreateNonblockingBoundSocket(peerHost, this);
    fullConeSocket = CreateNonblockingBoundSocket(fullConeTestIP, this);
    portTestSocket = CreateNonblockingBoundSocket(portTestIP, this);
    noneTestSocket = CreateNonblockingBoundSocket(noneTestIP, this);
    if (sameIPSocket == nullptr || fullConeSocket == nullptr || portTestSocket == nullptr ||
        noneTestSocket == nullptr) {
        Shutdown();
        return false;
    }
    std::strcpy(portTestIPText, portTestIP);
    return true;
}

void NatTypeDetectionServer::Shutdown() {
    for (KelvorSocket2 **socket : {&sameIPSocket, &fullConeSocket, &portTestSocket, &noneTestSocket}) {
        DestroyTestSocket(*socket);
        *socket = nullptr;
    }
    receivedDatagrams.Clear();
}

// ---------------------------------------------------------------- requests

ReceiveVerdict NatTypeDetectionServer::OnReceive(Packet *packet) {
    if (packet->length == 0 || packet->data[0] != ID_NAT_TYPE_DETECTION_REQUEST) return VERDICT_PASS_ON;
    OnDetectionRequest(packet);
    return VERDICT_CONSUME;
}

void NatTypeDetectionServer::OnDetectionRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    bool start = false;
    if (!in.Read(start)) return;
    const unsigned int index = FindAttempt(packet->systemAddress);
    if (!start) {
        if (index != DataStructures::MAX_UNSIGNED_LONG) attempts.RemoveAtIndexFast(index);
        return;
    }
    if (index != DataStructures::MAX_UNSIGNED_LONG) return; // already under test
    NATDetectionAttempt attempt;
    // No port to probe: nothing to test.
    if (!in.Read(attempt.testPort) || attempt.testPort == 0) return;
    if (noneTestSocket == nullptr) {
        // Without its sockets the server cannot tell.
        SendResult(packet->systemAddress, NAT_TYPE_UNKNOWN);
        return;
    }
    const int ping = peerInterface->GetLastPing(packet->systemAddress);
    attempt.systemAddress = packet->systemAddress;
    attempt.guid = packet->guid;
    attempt.timeBetweenAttempts = static_cast<TimeMS>((ping > 0 ? ping : 0) * 3 + 50);
    attempts.Push(attempt, _FILE_AND_LINE_);
}

void NatTypeDetectionServer::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID,
                                                PI2_LostConnectionReason) {
    const unsigned int index = FindAttempt(systemAddress);
    if (index != DataStructures::MAX_UNSIGNED_LONG) attempts.RemoveAtIndexFast(index);
}

unsigned int NatTypeDetectionServer::FindAttempt(const SystemAddress &systemAddress) const {
    for (unsigned int i = 0; i < attempts.Size(); ++i)
        if (attempts[i].systemAddress == systemAddress) return i;
    return DataStructures::MAX_UNSIGNED_LONG;
}

// ---------------------------------------------------------------- the probes

void NatTypeDetectionServer::Update() {
    TakePortProbes();
    // Closed sockets send no probes; the attempts wait for the next Startup.
    if (noneTestSocket == nullptr || peerInterface == nullptr) return;
    const TimeMS now = GetTimeMS();
    for (unsigned int i = 0; i < attempts.Size();) {
        NATDetectionAttempt &attempt = attempts[i];
        if (attempt.detectionState != 0 && !LessThanMS(attempt.nextStateTime, now)) {
            ++i;
            continue;
        }
        ++attempt.detectionState;
        attempt.nextStateTime = now + attempt.timeBetweenAttempts;
        if (attempt.detectionState <= LAST_PROBE_STATE) {
            RunStep(attempt);
            ++i;
            continue;
        }
        // Not even the port probe came back.
        SendResult(attempt.systemAddress, NAT_TYPE_SYMMETRIC);
        attempts.RemoveAtIndexFast(i); // the moved attempt is examined next
    }
}

// The port probe shows whether the client's NAT kept its external port for
// a new destination (port restricted) or took another (symmetric).
void NatTypeDetectionServer::TakePortProbes() {
    for (KVS2RecvStruct *record = receivedDatagrams.Pop(); record != nullptr; record = receivedDatagrams.Pop()) {
        if (record->socket == portTestSocket && portTestSocket != nullptr && record->bytesRead >= PORT_PROBE_LENGTH &&
            static_cast<unsigned char>(record->data[0]) == PORT_PROBE_MARK) {
            BitStream in(reinterpret_cast<unsigned char *>(record->data + 1), PORT_PROBE_LENGTH - 1, false);
            KelvorGUID guid;
            in.Read(guid);
            for (unsigned int i = 0; i < attempts.Size(); ++i) {
                if (attempts[i].guid != guid) continue;
                SendResult(attempts[i].systemAddress, record->systemAddress != attempts[i].systemAddress
                                                          ? NAT_TYPE_SYMMETRIC
                                                          : NAT_TYPE_PORT_RESTRICTED);
                attempts.RemoveAtIndexFast(i);
                break;
            }
        }
        NatTestDatagramQueue::Deallocate(record, _FILE_AND_LINE_);
    }
}

void NatTypeDetectionServer::RunStep(NATDetectionAttempt &attempt) {
    switch (attempt.detectionState) {
    case 1:
    case 2: {
        // To a port the client never sent from: only an untranslated host gets it.
        SystemAddress to = attempt.systemAddress;
        to.SetPortHostOrder(attempt.testPort);
        const unsigned char zero = 0;
        SendRaw(noneTestSocket, &zero, 1, to);
        break;
    }
    case 3:
    case 4:
        SendTypeProbe(fullConeSocket, NAT_TYPE_FULL_CONE, attempt.systemAddress);
        break;
    case 5:
    case 6:
        SendTypeProbe(sameIPSocket, NAT_TYPE_ADDRESS_RESTRICTED, attempt.systemAddress);
        break;
    default: {
        BitStream order;
        order.Write(static_cast<MessageID>(ID_NAT_TYPE_DETECTION_REQUEST));
        order.Write(KelString("%s", portTestIPText));
        order.Write(static_cast<uint16_t>(portTestSocket->GetBoundAddress().GetPort()));
        peerInterface->Send(&order, PRIORITY_HIGH, DELIVER_RELIABLE, 0, attempt.systemAddress, false);
        break;
    }
    }
}

void NatTypeDetectionServer::SendRaw(KelvorSocket2 *socket, const unsigned char *data, unsigned int length,
                                     const SystemAddress &to) {
    if (socket == nullptr) return;
    KVS2_SendParameters send;
    send.data = reinterpret_cast<char *>(const_cast<unsigned char *>(data));
    send.length = static_cast<int>(length);
    send.systemAddress = to;
    socket->Send(&send, _FILE_AND_LINE_);
}

// An out-of-band message in the peer's name, from another socket.
void NatTypeDetectionServer::SendTypeProbe(KelvorSocket2 *socket, unsigned char type, const SystemAddress &to) {
    BitStream probe;
    peerInterface->WriteOutOfBandHeader(&probe);
    probe.Write(static_cast<unsigned char>(ID_NAT_TYPE_PROBE));
    probe.Write(type);
    SendRaw(socket, probe.GetData(), probe.GetNumberOfBytesUsed(), to);
}

void NatTypeDetectionServer::SendResult(const SystemAddress &to, NATTypeDetectionResult result) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_NAT_TYPE_DETECTION_RESULT));
    message.Write(static_cast<unsigned char>(result));
    peerInterface->Send(&message, PRIORITY_HIGH, DELIVER_RELIABLE, 0, to, false);
}

// ---------------------------------------------------------------- the sockets' receive threads

void NatTypeDetectionServer::OnKVS2Recv(KVS2RecvStruct *recvStruct) { receivedDatagrams.Push(recvStruct); }

void NatTypeDetectionServer::DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) {
    NatTestDatagramQueue::Deallocate(s, file, line);
}

KVS2RecvStruct *NatTypeDetectionServer::AllocKVS2RecvStruct(const char *file, unsigned int line) {
    return NatTestDatagramQueue::Allocate(file, line);
}

} // namespace Kelvor
