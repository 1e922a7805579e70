#include "KelvorTransport2.h"

#include "BitStream.h"
#include "ConsoleAccess.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "LinePacket.h"
#include "MessageIdentifiers.h"

#include <cstdarg>
#include <cstdio>

namespace Kelvor {

KelvorTransport2 *KelvorTransport2::GetInstance() { return KelNew<KelvorTransport2>(_FILE_AND_LINE_); }

void KelvorTransport2::DestroyInstance(KelvorTransport2 *transport) { KelDelete(transport, _FILE_AND_LINE_); }

KelvorTransport2::KelvorTransport2() : allowRemoteUsers(false) {}

KelvorTransport2::~KelvorTransport2() { Stop(); }

bool KelvorTransport2::Start(unsigned short, bool) { return true; }

void KelvorTransport2::Stop() {
    newConnections.Clear(_FILE_AND_LINE_);
    lostConnections.Clear(_FILE_AND_LINE_);
    while (!lines.IsEmpty()) FreeLinePacket(lines.Pop());
}

bool KelvorTransport2::IsUser(const SystemAddress &address) const {
    return allowRemoteUsers || IsLoopbackNetwork(address);
}

// ---------------------------------------------------------------- sending

void KelvorTransport2::Send(SystemAddress systemAddress, const char *data, ...) {
    if (peerInterface == nullptr || data == nullptr || data[0] == '\0') return;
    char text[MAX_LINE_LENGTH + 1];
    va_list arguments;
    va_start(arguments, data);
    const int formatted = std::vsnprintf(text, sizeof(text), data, arguments);
    va_end(arguments);
    if (formatted < 0) return;
    const unsigned int length =
        static_cast<unsigned int>(formatted) < sizeof(text) ? static_cast<unsigned int>(formatted) : MAX_LINE_LENGTH;
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS) SendToEveryUser(text, length);
    else if (IsUser(systemAddress)) SendLine(systemAddress, text, length);
}

void KelvorTransport2::SendLine(const SystemAddress &to, const char *text, unsigned int length) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TRANSPORT_STRING));
    message.Write(text, length);
    message.Write(static_cast<unsigned char>(0));
    peerInterface->Send(&message, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, to, false);
}

// One message per user rather than a broadcast, so that systems that are
// not users get nothing.
void KelvorTransport2::SendToEveryUser(const char *text, unsigned int length) {
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    peerInterface->GetSystemList(addresses, guids);
    for (unsigned int i = 0; i < addresses.Size(); ++i)
        if (IsUser(addresses[i])) SendLine(addresses[i], text, length);
}

void KelvorTransport2::CloseConnection(SystemAddress systemAddress) {
    if (peerInterface != nullptr) peerInterface->CloseConnection(systemAddress, true, 0, PRIORITY_LOW);
}

// ---------------------------------------------------------------- receiving

Packet *KelvorTransport2::Receive() { return lines.IsEmpty() ? nullptr : lines.Pop(); }

void KelvorTransport2::DeallocatePacket(Packet *packet) { FreeLinePacket(packet); }

SystemAddress KelvorTransport2::HasNewIncomingConnection() {
    return newConnections.IsEmpty() ? UNASSIGNED_SYSTEM_ADDRESS : newConnections.Pop();
}

SystemAddress KelvorTransport2::HasLostConnection() {
    return lostConnections.IsEmpty() ? UNASSIGNED_SYSTEM_ADDRESS : lostConnections.Pop();
}

ReceiveVerdict KelvorTransport2::OnReceive(Packet *packet) {
    if (packet->length == 0 || packet->data[0] != ID_TRANSPORT_STRING) return VERDICT_PASS_ON;
    if (packet->length == 1 || !IsUser(packet->systemAddress) || lines.Size() >= MAX_QUEUED_LINES)
        return VERDICT_CONSUME;
    // The bytes after the identifier, the sender's zero byte included (and
    // counted); a text cut to MAX_LINE_LENGTH, or one sent without its zero,
    // gets one that length does not count.
    unsigned int length = packet->length - 1;
    if (length > MAX_LINE_LENGTH + 1) length = MAX_LINE_LENGTH;
    Packet *line = MakeLinePacket(packet->systemAddress, packet->data + 1, length);
    if (line == nullptr) return VERDICT_CONSUME;
    line->guid = packet->guid;
    line->generatedLocally = packet->generatedLocally;
    line->socketIndex = packet->socketIndex;
    if (!lines.Push(line, _FILE_AND_LINE_)) FreeLinePacket(line);
    return VERDICT_CONSUME;
}

void KelvorTransport2::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID, bool) {
    if (IsUser(systemAddress)) newConnections.Push(systemAddress, _FILE_AND_LINE_);
}

void KelvorTransport2::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID, PI2_LostConnectionReason) {
    if (IsUser(systemAddress)) lostConnections.Push(systemAddress, _FILE_AND_LINE_);
}

} // namespace Kelvor
