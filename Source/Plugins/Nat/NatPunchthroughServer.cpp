#include "NatPunchthroughServer.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <cstdarg>
#include <cstdio>

namespace Kelvor {

namespace {

// Both sides start punching after four times the larger of their pings (so
// that the later of the two notices has arrived), at least 100 ms from now;
// with a ping unknown, after 1.5 s.
Time StartDelay(int senderPing, int recipientPing) {
    if (senderPing == -1 || recipientPing == -1) return 1500;
    const int larger = senderPing > recipientPing ? senderPing : recipientPing;
    return 4 * larger < 100 ? 100 : static_cast<Time>(4 * larger);
}

} // namespace

// ---------------------------------------------------------------- debug sinks

void NatPunchthroughServerDebugInterface_Printf::OnServerMessage(const char *msg) { std::printf("%s\n", msg); }

// ---------------------------------------------------------------- users

void NatPunchthroughServer::User::DeleteConnectionAttempt(ConnectionAttempt *ca) {
    const unsigned int index = attempts.GetIndexOf(ca);
    if (index == DataStructures::MAX_UNSIGNED_LONG) return;
    KelDelete(ca, _FILE_AND_LINE_);
    attempts.RemoveAtIndex(index);
}

void NatPunchthroughServer::User::DerefConnectionAttempt(ConnectionAttempt *ca) {
    const unsigned int index = attempts.GetIndexOf(ca);
    if (index != DataStructures::MAX_UNSIGNED_LONG) attempts.RemoveAtIndex(index);
}

bool NatPunchthroughServer::User::HasConnectionAttemptToUser(User *user) {
    for (unsigned int i = 0; i < attempts.Size(); ++i)
        if (attempts[i]->sender == user || attempts[i]->recipient == user) return true;
    return false;
}

void NatPunchthroughServer::User::LogConnectionAttempts(KelString &log) {
    log.Clear();
    KelString line;
    line.Set("User systemAddress=%s guid=%s\n", systemAddress.ToString(true), guid.ToString());
    log += line;
    line.Set("%i attempts in list:\n", static_cast<int>(attempts.Size()));
    log += line;
    for (unsigned int i = 0; i < attempts.Size(); ++i) {
        const ConnectionAttempt *attempt = attempts[i];
        const bool weAreSender = attempt->sender == this;
        const User *other = weAreSender ? attempt->recipient : attempt->sender;
        line.Set("%i. SessionID=%i ", static_cast<int>(i + 1), attempt->sessionId);
        log += line;
        log += weAreSender ? "(We are sender) " : "(We are recipient) ";
        log += readyForAttempt ? "(READY TO START) " : "(NOT READY TO START) ";
        log += attempt->phase == ConnectionAttempt::NAT_ATTEMPT_PHASE_GETTING_RECENT_PORTS ? "(GETTING_RECENT_PORTS). "
                                                                                        : "(NOT_STARTED). ";
        line.Set("Target systemAddress=%s, guid=%s.\n", other->systemAddress.ToString(true), other->guid.ToString());
        log += line;
    }
}

int NatPunchthroughServer::NatPunchthroughUserComp(const KelvorGUID &key, User *const &data) {
    if (key < data->guid) return -1;
    if (key > data->guid) return 1;
    return 0;
}

// ---------------------------------------------------------------- construction

NatPunchthroughServer *NatPunchthroughServer::GetInstance() { return KelNew<NatPunchthroughServer>(_FILE_AND_LINE_); }

void NatPunchthroughServer::DestroyInstance(NatPunchthroughServer *instance) { KelDelete(instance, _FILE_AND_LINE_); }

NatPunchthroughServer::NatPunchthroughServer()
    : lastTimeoutScan(0), nextSessionId(0), debugInterface(nullptr), boundAddressCount(0) {}

NatPunchthroughServer::~NatPunchthroughServer() {
    // Every attempt has one sender: the sender's side takes it out of the
    // recipient's list and deletes it, so each goes exactly once.
    for (unsigned int i = 0; i < usersByGuid.Size(); ++i) {
        User *user = usersByGuid[i];
        for (unsigned int j = 0; j < user->attempts.Size(); ++j) {
            ConnectionAttempt *attempt = user->attempts[j];
            if (attempt->sender != user) continue;
            attempt->recipient->DerefConnectionAttempt(attempt);
            KelDelete(attempt, _FILE_AND_LINE_);
        }
    }
    for (unsigned int i = 0; i < usersByGuid.Size(); ++i) KelDelete(usersByGuid[i], _FILE_AND_LINE_);
    usersByGuid.Clear(false, _FILE_AND_LINE_);
}

Time NatPunchthroughServer::CurrentTime() const { return GetTime(); }

int NatPunchthroughServer::AveragePing(const SystemAddress &systemAddress) {
    return peerInterface != nullptr ? peerInterface->GetAveragePing(systemAddress) : -1;
}

// ---------------------------------------------------------------- dispatch

ReceiveVerdict NatPunchthroughServer::OnReceive(Packet *packet) {
    if (packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_NAT_PUNCHTHROUGH_REQUEST:
        OnNATPunchthroughRequest(packet);
        return VERDICT_CONSUME;
    case ID_NAT_GET_MOST_RECENT_PORT:
        OnGetMostRecentPort(packet);
        return VERDICT_CONSUME;
    case ID_NAT_CLIENT_READY:
        OnClientReady(packet);
        return VERDICT_CONSUME;
    case ID_NAT_REQUEST_BOUND_ADDRESSES:
        OnRequestBoundAddresses(packet);
        return VERDICT_CONSUME;
    case ID_OUT_OF_BAND_INTERNAL:
        if (packet->length < 2 || packet->data[1] != ID_NAT_STRIDE_PROBE) return VERDICT_PASS_ON;
        OnStrideProbe(packet);
        return VERDICT_CONSUME;
    case ID_REMOTE_SYSTEM_REQUIRES_PUBLIC_KEY:
        return VERDICT_CONSUME;
    default:
        return VERDICT_PASS_ON;
    }
}

void NatPunchthroughServer::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool) {
    if (User *known = FindUser(guid)) {
        known->systemAddress = systemAddress;
        return;
    }
    User *user = KelNew<User>(_FILE_AND_LINE_);
    if (user == nullptr) return;
    user->guid = guid;
    user->systemAddress = systemAddress;
    if (usersByGuid.Insert(guid, user, false, _FILE_AND_LINE_) == DataStructures::MAX_UNSIGNED_LONG) KelDelete(user, _FILE_AND_LINE_);
}

void NatPunchthroughServer::OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason) {
    bool exists = false;
    const unsigned int index = usersByGuid.GetIndexFromKey(guid, &exists);
    if (!exists) return;
    User *lost = usersByGuid[index];

    // The other side of each attempt hears of it; those the attempt had
    // made wait are free for their next one.
    DataStructures::List<User *> freed;
    for (unsigned int i = 0; i < lost->attempts.Size(); ++i) {
        ConnectionAttempt *attempt = lost->attempts[i];
        User *other = attempt->sender == lost ? attempt->recipient : attempt->sender;
        SendGuidAndSessionNotice(ID_NAT_CONNECTION_TO_TARGET_LOST, guid, attempt->sessionId, other);
        if (attempt->phase == ConnectionAttempt::NAT_ATTEMPT_PHASE_GETTING_RECENT_PORTS) {
            other->readyForAttempt = true;
            freed.Push(other, _FILE_AND_LINE_);
        }
        other->DeleteConnectionAttempt(attempt);
    }
    usersByGuid.RemoveAtIndex(index);
    KelDelete(lost, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < freed.Size(); ++i) StartPunchthroughForUser(freed[i]);
}

void NatPunchthroughServer::Update() {
    const Time now = CurrentTime();
    if (now <= lastTimeoutScan + TIMEOUT_SCAN_INTERVAL_MS) return;
    lastTimeoutScan = now;
    TimeOutAttempts(now);
}

// ---------------------------------------------------------------- requests

void NatPunchthroughServer::OnNATPunchthroughRequest(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    KelvorGUID recipientGuid;
    // A system the plugin never saw connect is no user; a truncated request
    // names nobody.
    User *sender = FindUser(packet->guid);
    if (sender == nullptr || !in.Read(recipientGuid)) return;

    ConnectionAttempt *attempt = KelNew<ConnectionAttempt>(_FILE_AND_LINE_);
    if (attempt == nullptr) return;
    attempt->sender = sender;
    attempt->sessionId = nextSessionId++;

    User *recipient = FindUser(recipientGuid);
    if (recipient == nullptr || recipient == sender) {
        SendGuidNotice(ID_NAT_TARGET_NOT_CONNECTED, recipientGuid, sender);
        KelDelete(attempt, _FILE_AND_LINE_);
        return;
    }
    attempt->recipient = recipient;
    if (recipient->HasConnectionAttemptToUser(sender)) {
        SendGuidNotice(ID_NAT_ALREADY_IN_PROGRESS, recipientGuid, sender);
        KelDelete(attempt, _FILE_AND_LINE_);
        return;
    }
    if (!sender->attempts.Push(attempt, _FILE_AND_LINE_)) {
        KelDelete(attempt, _FILE_AND_LINE_);
        return;
    }
    if (!recipient->attempts.Push(attempt, _FILE_AND_LINE_)) {
        sender->DeleteConnectionAttempt(attempt);
        return;
    }
    StartPunchthroughForUser(sender);
}

void NatPunchthroughServer::StartPunchthroughForUser(User *user) {
    if (!user->readyForAttempt) return;
    for (unsigned int i = 0; i < user->attempts.Size(); ++i) {
        ConnectionAttempt *attempt = user->attempts[i];
        User *other = attempt->sender == user ? attempt->recipient : attempt->sender;
        if (!other->readyForAttempt) continue;

        User *sender = attempt->sender;
        User *recipient = attempt->recipient;
        if (debugInterface != nullptr) {
            char senderText[SystemAddress::TEXT_SIZE], recipientText[SystemAddress::TEXT_SIZE];
            sender->systemAddress.ToString(true, senderText);
            recipient->systemAddress.ToString(true, recipientText);
            Report("Sending NAT_ATTEMPT_PHASE_GETTING_RECENT_PORTS to sender %s and recipient %s.", senderText,
                   recipientText);
        }
        sender->readyForAttempt = false;
        recipient->readyForAttempt = false;
        attempt->phase = ConnectionAttempt::NAT_ATTEMPT_PHASE_GETTING_RECENT_PORTS;
        attempt->phaseStartTime = CurrentTime();
        sender->mostRecentPort = 0;
        recipient->mostRecentPort = 0;

        BitStream query;
        query.Write(static_cast<MessageID>(ID_NAT_GET_MOST_RECENT_PORT));
        query.Write(attempt->sessionId);
        SendToUser(query, sender);
        SendToUser(query, recipient);
        return;
    }
}

void NatPunchthroughServer::OnGetMostRecentPort(Packet *packet) {
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    uint16_t sessionId = 0, mostRecentPort = 0;
    if (!in.Read(sessionId) || !in.Read(mostRecentPort)) return;
    User *user = FindUser(packet->guid);
    if (debugInterface != nullptr) {
        char addressText[SystemAddress::TEXT_SIZE];
        packet->systemAddress.ToString(true, addressText);
        Report("Got ID_NAT_GET_MOST_RECENT_PORT from systemAddress %s guid %s. port=%i. sessionId=%i. userFound=%i.",
               addressText, packet->guid.ToString(), mostRecentPort, sessionId, user != nullptr ? 1 : 0);
        if (user == nullptr)
            Report("Ignoring ID_NAT_GET_MOST_RECENT_PORT from systemAddress %s guid %s", addressText,
                   packet->guid.ToString());
    }
    if (user == nullptr) return;
    user->mostRecentPort = mostRecentPort;

    ConnectionAttempt *attempt = nullptr;
    for (unsigned int i = 0; i < user->attempts.Size() && attempt == nullptr; ++i) {
        ConnectionAttempt *candidate = user->attempts[i];
        if (candidate->phase == ConnectionAttempt::NAT_ATTEMPT_PHASE_GETTING_RECENT_PORTS &&
            candidate->sender->mostRecentPort != 0 && candidate->recipient->mostRecentPort != 0 &&
            candidate->sessionId == sessionId)
            attempt = candidate;
    }
    if (attempt == nullptr) return; // the other side has not answered yet

    User *sender = attempt->sender;
    User *recipient = attempt->recipient;
    SystemAddress recipientTarget = recipient->systemAddress;
    recipientTarget.SetPortHostOrder(recipient->mostRecentPort);
    const Time start =
        CurrentTime() + StartDelay(AveragePing(sender->systemAddress), AveragePing(recipientTarget));

    Report("Sending ID_NAT_CONNECT_AT_TIME to recipient systemAddress %s guid %s",
           recipient->systemAddress.ToString(true), recipient->guid.ToString());
    SendConnectAtTime(recipient, sender, attempt->sessionId, start, false);
    Report("Sending ID_NAT_CONNECT_AT_TIME to sender systemAddress %s guid %s", sender->systemAddress.ToString(true),
           sender->guid.ToString());
    SendConnectAtTime(sender, recipient, attempt->sessionId, start, true);

    // Both stay busy until each says ID_NAT_CLIENT_READY.
    recipient->DerefConnectionAttempt(attempt);
    sender->DeleteConnectionAttempt(attempt);
}

void NatPunchthroughServer::OnClientReady(Packet *packet) {
    User *user = FindUser(packet->guid);
    if (user == nullptr) return;
    user->readyForAttempt = true;
    StartPunchthroughForUser(user);
}

// ---------------------------------------------------------------- the facilitator's sockets

void NatPunchthroughServer::OnRequestBoundAddresses(Packet *packet) {
    if (peerInterface == nullptr) return;
    if (boundAddresses[0] == UNASSIGNED_SYSTEM_ADDRESS) {
        DataStructures::List<KelvorSocket2 *> sockets;
        peerInterface->GetSockets(sockets);
        boundAddressCount = 0;
        for (unsigned int i = 0; i < sockets.Size() && i < MAX_BOUND_ADDRESSES; ++i)
            boundAddresses[boundAddressCount++] = sockets[i]->GetBoundAddress();
    }
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_NAT_RESPOND_BOUND_ADDRESSES));
    reply.Write(boundAddressCount);
    for (unsigned int i = 0; i < boundAddressCount; ++i) reply.Write(boundAddresses[i]);
    peerInterface->Send(&reply, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress, false);
}

// The reply tells the client which source port this socket saw. It goes only
// to the IP of the user the probe names, so that a forged probe cannot aim
// the facilitator at a third party; and it leaves through the socket that
// got the probe, since a NAT that filters by port admits nothing else.
void NatPunchthroughServer::OnStrideProbe(Packet *packet) {
    if (peerInterface == nullptr) return;
    const User *user = FindUser(packet->guid);
    if (user == nullptr || !user->systemAddress.EqualsExcludingPort(packet->systemAddress)) return;
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(2);
    uint16_t probedPort = 0;
    if (!in.Read(probedPort)) return;

    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_NAT_STRIDE_PROBE_REPLY));
    reply.Write(probedPort);
    reply.Write(static_cast<uint16_t>(packet->systemAddress.GetPort()));
    char host[SystemAddress::TEXT_SIZE];
    packet->systemAddress.ToString(false, host);
    peerInterface->SendOutOfBand(host, packet->systemAddress.GetPort(), reinterpret_cast<const char *>(reply.GetData()),
                                 reply.GetNumberOfBytesUsed(), packet->socketIndex);
}

// ---------------------------------------------------------------- time-outs

void NatPunchthroughServer::TimeOutAttempts(Time now) {
    for (unsigned int u = 0; u < usersByGuid.Size(); ++u) {
        User *user = usersByGuid[u];
        for (unsigned int i = 0; i < user->attempts.Size(); ++i) {
            ConnectionAttempt *attempt = user->attempts[i];
            if (attempt->sender != user || attempt->phase == ConnectionAttempt::NAT_ATTEMPT_PHASE_NOT_STARTED ||
                now <= attempt->phaseStartTime + ATTEMPT_TIMEOUT_MS)
                continue;
            User *sender = attempt->sender;
            User *recipient = attempt->recipient;
            SendGuidAndSessionNotice(ID_NAT_TARGET_UNRESPONSIVE, recipient->guid, attempt->sessionId, sender);
            SendGuidAndSessionNotice(ID_NAT_TARGET_UNRESPONSIVE, sender->guid, attempt->sessionId, recipient);
            sender->readyForAttempt = true;
            recipient->readyForAttempt = true;
            if (debugInterface != nullptr) {
                char senderText[SystemAddress::TEXT_SIZE], recipientText[SystemAddress::TEXT_SIZE];
                sender->systemAddress.ToString(true, senderText);
                recipient->systemAddress.ToString(true, recipientText);
                Report("Sending ID_NAT_TARGET_UNRESPONSIVE to sender %s and recipient %s.", senderText, recipientText);
            }
            sender->DerefConnectionAttempt(attempt);
            recipient->DeleteConnectionAttempt(attempt);
            StartPunchthroughForUser(sender);
            StartPunchthroughForUser(recipient);
            break;
        }
    }
}

// ---------------------------------------------------------------- sending

NatPunchthroughServer::User *NatPunchthroughServer::FindUser(const KelvorGUID &guid) const {
    User *user = nullptr;
    return usersByGuid.GetElementFromKey(guid, user) ? user : nullptr;
}

void NatPunchthroughServer::SendToUser(const BitStream &message, const User *user) {
    if (peerInterface == nullptr) return;
    peerInterface->Send(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, user->systemAddress, false);
}

void NatPunchthroughServer::SendGuidNotice(unsigned char id, const KelvorGUID &guid, const User *to) {
    BitStream notice;
    notice.Write(static_cast<MessageID>(id));
    notice.Write(guid);
    SendToUser(notice, to);
}

void NatPunchthroughServer::SendGuidAndSessionNotice(unsigned char id, const KelvorGUID &guid, uint16_t sessionId,
                                                     const User *to) {
    BitStream notice;
    notice.Write(static_cast<MessageID>(id));
    notice.Write(guid);
    notice.Write(sessionId);
    SendToUser(notice, to);
}

// Where `to` sends: the other side's connected address at the port it
// expects to use, its internal addresses, and who it is.
void NatPunchthroughServer::SendConnectAtTime(const User *to, const User *other, uint16_t sessionId, Time startTime,
                                              bool isRequester) {
    if (peerInterface == nullptr) return;
    SystemAddress target = other->systemAddress;
    target.SetPortHostOrder(other->mostRecentPort);
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TIMESTAMP));
    message.Write(startTime);
    message.Write(static_cast<MessageID>(ID_NAT_CONNECT_AT_TIME));
    message.Write(sessionId);
    message.Write(target);
    for (int i = 0; i < 10; ++i) message.Write(peerInterface->GetInternalID(other->systemAddress, i));
    message.Write(other->guid);
    message.Write(isRequester);
    SendToUser(message, to);
}

void NatPunchthroughServer::Report(const char *format, ...) {
    if (debugInterface == nullptr) return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    debugInterface->OnServerMessage(text);
}

} // namespace Kelvor
