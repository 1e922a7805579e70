// The participants, the election and the automatic connections. The
// verified join lives in FullyConnectedMesh2VerifiedJoin.cpp.
#include "FullyConnectedMesh2.h"

#include "ConnectionAnnouncement.h"
#include "DS_OrderedList.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "Rand.h"

#include <cstring>

namespace Kelvor {

namespace {

// The connection attempts made to announced systems.
const unsigned int AUTOMATIC_CONNECTION_ATTEMPTS = 12;
// With 12 attempts at this interval, the schedule below comes to 13 * 500 + 2000 = 8500 ms.
const unsigned int AUTOMATIC_CONNECTION_INTERVAL_MS = 500;
// By then the peer has made every request of an attempt and answered or
// given it up. Before, the peer can show an attempt as neither pending nor
// connecting for a moment: between taking its second reply and making the
// connection's slot.
const TimeMS AUTOMATIC_CONNECTION_SCHEDULE_MS =
    (AUTOMATIC_CONNECTION_ATTEMPTS + 1) * AUTOMATIC_CONNECTION_INTERVAL_MS + 2000;
// The identifier byte and the previous host's GUID take up the front of the packet; PushNewHost
// leaves the bytes after them zero.
const unsigned int NEW_HOST_PACKET_BYTES = 17;

void SendToSystem(PluginInterface2 *plugin, const BitStream &message, KelvorGUID target) {
    plugin->SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(target), false);
}

// All other link states, the pending ones included, count as alive, so a system that is still
// being connected to is not tried a second time.
bool IsEnded(LinkState state) { return state == LINK_NONE || state == LINK_CLOSED; }

// Sorts by identifier alone, which makes two participants with equal identifiers duplicates to the
// list in GetHostOrder.
int FCM2ParticipantComp(const FCM2Guid &key, const FullyConnectedMesh2::FCM2Participant &data) {
    if (key < data.fcmGuid) return -1;
    if (key > data.fcmGuid) return 1;
    return 0;
}

} // namespace

FullyConnectedMesh2 *FullyConnectedMesh2::GetInstance() { return KelNew<FullyConnectedMesh2>(_FILE_AND_LINE_); }

void FullyConnectedMesh2::DestroyInstance(FullyConnectedMesh2 *instance) { KelDelete(instance, _FILE_AND_LINE_); }

// An identifier of 0 means "none yet" throughout this class, for this system as well as for its
// participants.
FullyConnectedMesh2::FullyConnectedMesh2()
    : ourFCMGuid(0), totalConnectionCount(0), hostFCMGuid(0), startupTimeUS(0), autoParticipateConnections(true),
      connectOnNewRemoteConnections(true), maximumConcurrentAttempts(DEFAULT_CONCURRENT_CONNECTION_ATTEMPTS) {}

FullyConnectedMesh2::~FullyConnectedMesh2() { Clear(); }

// Returns to the state before any election. Participants are owned here and deleted one by one,
// while joins go through DeleteJoin, from the last to the first. Resetting lastPushedHost matters
// too: otherwise a later election with the same winner would not be announced.
void FullyConnectedMesh2::Clear() {
    for (unsigned int i = 0; i < participants.Size(); ++i) KelDelete(participants[i], _FILE_AND_LINE_);
    participants.Clear(false, _FILE_AND_LINE_);
    while (joinsInProgress.Size() > 0) DeleteJoin(joinsInProgress.Size() - 1);
    joinsInProgress.Clear(false, _FILE_AND_LINE_);
    waitingConnections.Clear(false, _FILE_AND_LINE_);
    connectionsInProgress.Clear(false, _FILE_AND_LINE_);
    refusedSystems.Clear(false, _FILE_AND_LINE_);
    totalConnectionCount = 0;
    ourFCMGuid = 0;
    lastPushedHost = UNASSIGNED_KELVOR_GUID;
}

// Requests carry this value to decide which of two systems without identifiers came first. A clock
// reading not later than the start gives 0 instead of wrapping around.
TimeUS FullyConnectedMesh2::GetElapsedRuntime() const {
    const TimeUS now = GetTimeUS();
    return now > startupTimeUS ? now - startupTimeUS : 0;
}

// ---------------------------------------------------------------- the host

KelvorGUID FullyConnectedMesh2::GetConnectedHost() const {
    // While this system has no identifier no election can have finished, so the answer is
    // "unassigned". GetHostSystem differs in just this case: it names this system instead.
    return ourFCMGuid == 0 ? UNASSIGNED_KELVOR_GUID : hostGuid;
}

SystemAddress FullyConnectedMesh2::GetConnectedHostAddr() const {
    if (ourFCMGuid == 0 || peerInterface == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    return peerInterface->GetSystemAddressFromGuid(hostGuid);
}

KelvorGUID FullyConnectedMesh2::GetHostSystem() const { return ourFCMGuid == 0 ? GetMyGUIDUnified() : hostGuid; }

bool FullyConnectedMesh2::IsHostSystem() const { return GetHostSystem() == GetMyGUIDUnified(); }

bool FullyConnectedMesh2::IsConnectedHost() const { return GetConnectedHost() == GetMyGUIDUnified(); }

void FullyConnectedMesh2::GetHostOrder(DataStructures::List<KelvorGUID> &hostList) const {
    hostList.Clear(true, _FILE_AND_LINE_);
    if (ourFCMGuid == 0 || participants.Size() == 0) {
        hostList.Push(GetMyGUIDUnified(), _FILE_AND_LINE_);
        return;
    }
    // Of several systems with one identifier only the first inserted stays.
    DataStructures::OrderedList<FCM2Guid, FCM2Participant, FCM2ParticipantComp> order;
    // This system goes in first, so on equal identifiers it keeps its place and the participant is
    // refused, matching the tie rule of CalculateHost. Since the list sorts by identifier, systems
    // with a lower count in the upper half come earlier.
    FCM2Participant self;
    self.fcmGuid = ourFCMGuid;
    self.guid = GetMyGUIDUnified();
    order.Insert(self.fcmGuid, self, false, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < participants.Size(); ++i)
        order.Insert(participants[i]->fcmGuid, *participants[i], false, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < order.Size(); ++i) hostList.Push(order[i].guid, _FILE_AND_LINE_);
}

// Starts the election over among the present participants. The identifier has to be 0 before the
// requests go out, because SendFCMGuidRequest then sends the elapsed runtime instead of the old
// identifier. The runtime starts from zero as well, so this system now ranks as one that has just
// started.
void FullyConnectedMesh2::ResetHostCalculation() {
    hostGuid = UNASSIGNED_KELVOR_GUID;
    startupTimeUS = GetTimeUS();
    totalConnectionCount = 0;
    ourFCMGuid = 0;
    for (unsigned int i = 0; i < participants.Size(); ++i) SendFCMGuidRequest(participants[i]->guid);
}

// Start with this system and take a participant only when its identifier
// is known and smaller: on equal identifiers this system wins, then the
// participant met first.
void FullyConnectedMesh2::CalculateHost(KelvorGUID *host, FCM2Guid *hostIdentifier) const {
    KelvorGUID candidate = GetMyGUIDUnified();
    FCM2Guid candidateIdentifier = ourFCMGuid;
    for (unsigned int i = 0; i < participants.Size(); ++i) {
        const FCM2Participant *participant = participants[i];
        // With identifiers written as count:low, suppose this system has 3:7 and the participants
        // have 2:9 and 2:4. 2:9 replaces 3:7, then 2:4 replaces 2:9, and the system with 2:4 is
        // host.
        if (participant->fcmGuid != 0 && participant->fcmGuid < candidateIdentifier) {
            candidate = participant->guid;
            candidateIdentifier = participant->fcmGuid;
        }
    }
    *host = candidate;
    *hostIdentifier = candidateIdentifier;
}

// The host is known once this system and every participant have an
// identifier. Without its own (before the first answer, or after
// ResetHostCalculation) this system would win with 0 against everyone. The
// host is kept even when it is the one last announced: after a reset that
// elects the same host again, nothing is announced, but the host is known.
void FullyConnectedMesh2::CalculateAndPushHost() {
    if (ourFCMGuid == 0 || !ParticipantIdentifiersKnown()) return;
    CalculateHost(&hostGuid, &hostFCMGuid);
    if (hostGuid != lastPushedHost) PushNewHost(hostGuid, lastPushedHost);
}

// True with no participants at all, so a system that has an identifier and is alone elects itself.
bool FullyConnectedMesh2::ParticipantIdentifiersKnown() const {
    for (unsigned int i = 0; i < participants.Size(); ++i)
        if (participants[i]->fcmGuid == 0) return false;
    return true;
}

// Tells the application of a new host through a packet made locally: the packet's GUID and address
// name the new host and its body holds the previous one.
void FullyConnectedMesh2::PushNewHost(KelvorGUID newHost, KelvorGUID previousHost) {
    // CalculateAndPushHost passes lastPushedHost itself as previousHost. That works because the
    // parameter is a copy; taken by reference, it would already hold the new host when it is
    // written to the packet below.
    lastPushedHost = newHost;
    Packet *packet = AllocatePacketUnified(NEW_HOST_PACKET_BYTES);
    if (packet == nullptr) return;
    std::memset(packet->data, 0, NEW_HOST_PACKET_BYTES);
    BitStream previous;
    previous.Write(previousHost);
    packet->data[0] = ID_FCM2_NEW_HOST;
    std::memcpy(packet->data + 1, previous.GetData(), KelvorGUID::size());
    packet->guid = newHost;
    packet->systemAddress = peerInterface != nullptr ? peerInterface->GetSystemAddressFromGuid(newHost)
                                                     : UNASSIGNED_SYSTEM_ADDRESS;
    // OnReceive lets a new-host message through only with this flag set; without it the
    // announcement would be consumed as if a remote system had sent it.
    packet->generatedLocally = true;
    PushBackPacketUnified(packet, true);
}

// ---------------------------------------------------------------- participants

int FullyConnectedMesh2::ParticipantIndex(KelvorGUID guid) const {
    for (unsigned int i = 0; i < participants.Size(); ++i)
        if (participants[i]->guid == guid) return static_cast<int>(i);
    return -1;
}

bool FullyConnectedMesh2::HasParticipant(KelvorGUID guid) const { return ParticipantIndex(guid) >= 0; }

void FullyConnectedMesh2::GetParticipantList(DataStructures::List<KelvorGUID> &participantList) const {
    participantList.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < participants.Size(); ++i) participantList.Push(participants[i]->guid, _FILE_AND_LINE_);
}

void FullyConnectedMesh2::AddParticipant(KelvorGUID guid) {
    // Only a fully connected system can be added from outside. The message handlers call
    // AddParticipantInternal directly, as the message they hold came from the system they add.
    if (peerInterface == nullptr || peerInterface->GetConnectionState(AddressOrGUID(guid)) != LINK_CONNECTED) return;
    AddParticipantInternal(guid, 0);
}

// Returns true only when a new participant was stored, which OnInformFCMGuid uses to decide
// whether to tell the others. For a known participant a nonzero identifier replaces the stored
// one, while 0 leaves it alone, so a request that carries no identifier does not erase one already
// learned.
bool FullyConnectedMesh2::AddParticipantInternal(KelvorGUID guid, FCM2Guid fcmGuid) {
    const int index = ParticipantIndex(guid);
    if (index >= 0) {
        if (fcmGuid != 0) participants[static_cast<unsigned int>(index)]->fcmGuid = fcmGuid;
        return false;
    }
    FCM2Participant *participant = KelNew<FCM2Participant>(_FILE_AND_LINE_);
    if (participant == nullptr) return false;
    participant->fcmGuid = fcmGuid;
    participant->guid = guid;
    if (!participants.Push(participant, _FILE_AND_LINE_)) {
        KelDelete(participant, _FILE_AND_LINE_);
        return false;
    }
    // Sent only once the participant is stored, so that the answer finds it in the list. It also
    // tells the other side of this system, which then adds it in turn.
    SendFCMGuidRequest(guid);
    return true;
}

void FullyConnectedMesh2::SetConnectOnNewRemoteConnection(bool attemptConnection, KelString pw) {
    connectOnNewRemoteConnections = attemptConnection;
    connectionPassword = pw;
}

void FullyConnectedMesh2::SetMaximumConcurrentConnectionAttempts(unsigned int attempts) {
    // A limit of 0 would keep StartWaitingConnections from ever taking an entry off the queue, so
    // at least one attempt is allowed.
    maximumConcurrentAttempts = attempts == 0 ? 1 : attempts;
    StartWaitingConnections();
}

// ---------------------------------------------------------------- election messages

void FullyConnectedMesh2::AssignOurFCMGuid() {
    const uint32_t low = randomMT() ^ static_cast<uint32_t>(GetTimeUS()) ^
                         static_cast<uint32_t>(GetMyGUIDUnified().value);
    ourFCMGuid = static_cast<FCM2Guid>((static_cast<uint64_t>(totalConnectionCount) << 32) | low);
}

// Raises the count to the given value and does not add to it: holding 5, a value of 3 changes
// nothing and 7 makes it 7. Messages that arrive late or twice therefore cannot lower it or count
// a system double.
void FullyConnectedMesh2::IncrementTotalConnectionCount(uint32_t count) {
    if (count > totalConnectionCount) totalConnectionCount = count;
}

void FullyConnectedMesh2::SendFCMGuidRequest(KelvorGUID guid) {
    // This system needs no identifier from itself, and no message goes out.
    if (guid == GetMyGUIDUnified()) return;
    BitStream message;
    message.Write(static_cast<MessageID>(ID_FCM2_REQUEST_FCMGUID));
    // The leading bit tells OnRequestFCMGuid which layout follows: the elapsed runtime, or the
    // count and then the identifier.
    if (ourFCMGuid == 0) {
        message.Write(false);
        message.Write(static_cast<uint64_t>(GetElapsedRuntime()));
    } else {
        message.Write(true);
        message.Write(totalConnectionCount);
        message.Write(ourFCMGuid);
    }
    // The application's context goes last. The handlers here read their fixed fields from the
    // front and stop, so its length and content do not affect the election.
    if (contextStream.GetNumberOfBitsUsed() > 0)
        message.WriteBits(contextStream.GetData(), contextStream.GetNumberOfBitsUsed(), false);
    SendToSystem(this, message, guid);
}

void FullyConnectedMesh2::SendOurFCMGuid(KelvorGUID target) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_FCM2_INFORM_FCMGUID));
    // Identifier first, then count: the reverse of the order in a request. OnInformFCMGuid reads
    // them in this order.
    message.Write(ourFCMGuid);
    message.Write(totalConnectionCount);
    if (contextStream.GetNumberOfBitsUsed() > 0)
        message.WriteBits(contextStream.GetData(), contextStream.GetNumberOfBitsUsed(), false);
    SendToSystem(this, message, target);
}

void FullyConnectedMesh2::SendOurFCMGuidToParticipants() {
    for (unsigned int i = 0; i < participants.Size(); ++i) SendOurFCMGuid(participants[i]->guid);
}

void FullyConnectedMesh2::SendConnectionCount(KelvorGUID target, uint32_t count) {
    BitStream message;
    message.Write(static_cast<MessageID>(ID_FCM2_RESPOND_CONNECTION_COUNT));
    message.Write(count);
    SendToSystem(this, message, target);
}

void FullyConnectedMesh2::OnRequestFCMGuid(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    bool hasIdentifier = false;
    uint32_t theirCount = 0;
    FCM2Guid theirIdentifier = 0;
    uint64_t theirElapsedRuntime = 0;
    if (!message.Read(hasIdentifier)) return;
    // Which fields are read depends on the leading bit. A message cut short returns here, before a
    // participant is added or a count raised.
    if (hasIdentifier ? !message.Read(theirCount) || !message.Read(theirIdentifier)
                      : !message.Read(theirElapsedRuntime))
        return;

    // The sender is added before anything is answered. In the branch where this system assigns its
    // own identifier, SendOurFCMGuidToParticipants then reaches the sender too.
    AddParticipantInternal(packet->guid, hasIdentifier ? theirIdentifier : 0);
    if (ourFCMGuid != 0) {
        if (hasIdentifier) {
            IncrementTotalConnectionCount(theirCount);
            SendOurFCMGuid(packet->guid);
        } else {
            // A newcomer counts after everyone already here.
            SendConnectionCount(packet->guid, totalConnectionCount + 1);
        }
    } else if (hasIdentifier) {
        // This system is the newcomer and places itself after the sender's count. The count is
        // raised before the identifier is made, since the identifier takes its upper half from it.
        IncrementTotalConnectionCount(theirCount + 1);
        AssignOurFCMGuid();
        SendOurFCMGuidToParticipants();
    } else {
        // Neither has an identifier: the one that has run longer comes first.
        SendConnectionCount(packet->guid, theirElapsedRuntime < GetElapsedRuntime() ? 2 : 1);
    }
    CalculateAndPushHost();
}

// Handles the answer to a request sent without an identifier. The first answer settles this
// system's identifier; later ones can still raise the count but leave the identifier as it is.
void FullyConnectedMesh2::OnRespondConnectionCount(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    uint32_t count = 0;
    if (!message.Read(count)) return;
    IncrementTotalConnectionCount(count);
    const bool assignedNow = ourFCMGuid == 0;
    if (assignedNow) AssignOurFCMGuid();
    // Two systems now take part, so the count is at least 2. This must follow the assignment: a
    // system told 1 gets an identifier with 1 in its upper half and then counts 2, so the next
    // newcomer is given 3. Raised first, it would lose the rank it was just given.
    IncrementTotalConnectionCount(2);
    if (assignedNow) SendOurFCMGuidToParticipants();
    CalculateAndPushHost();
}

void FullyConnectedMesh2::OnInformFCMGuid(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    FCM2Guid theirIdentifier = 0;
    uint32_t theirCount = 0;
    if (!message.Read(theirIdentifier) || !message.Read(theirCount)) return;
    // Raised before the steps below, which both use it: the update to the other participants
    // carries it, and an identifier assigned here is built from it.
    IncrementTotalConnectionCount(theirCount);
    // A participant heard of for the first time may not be connected to the others, so they are
    // told the count it brought. Without that they could hand a later newcomer a number that is
    // already taken.
    if (AddParticipantInternal(packet->guid, theirIdentifier)) {
        BitStream update;
        update.Write(static_cast<MessageID>(ID_FCM2_UPDATE_MIN_TOTAL_CONNECTION_COUNT));
        update.Write(totalConnectionCount);
        for (unsigned int i = 0; i < participants.Size(); ++i)
            if (participants[i]->guid != packet->guid) SendToSystem(this, update, participants[i]->guid);
    }
    if (ourFCMGuid == 0) {
        AssignOurFCMGuid();
        SendOurFCMGuidToParticipants();
    }
    CalculateAndPushHost();
}

// Takes over the higher count and does not pass it on, so updates cannot circulate through the
// mesh.
void FullyConnectedMesh2::OnUpdateMinTotalConnectionCount(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    uint32_t count = 0;
    if (message.Read(count)) IncrementTotalConnectionCount(count);
}

// ---------------------------------------------------------------- automatic connection

bool FullyConnectedMesh2::IsThisSystem(const SystemAddress &address, KelvorGUID guid) const {
    if (guid == GetMyGUIDUnified()) return true;
    if (peerInterface == nullptr) return false;
    SystemAddress bound = peerInterface->GetMyBoundAddress();
    if (address.GetPort() != bound.GetPort()) return false;
    if (address.EqualsExcludingPort(bound) || address.IsLoopback()) return true;
    char ip[SystemAddress::TEXT_SIZE];
    address.ToString(false, ip);
    return peerInterface->IsLocalIP(ip);
}

// Both are checked because a connected system may be known under another address than the
// announced one, while an attempt in progress may be known by its address alone. The peer
// interface must be set; both callers check that first.
bool FullyConnectedMesh2::IsConnectedOrConnecting(const SystemAddress &address, KelvorGUID guid) const {
    return !IsEnded(peerInterface->GetConnectionState(AddressOrGUID(address))) ||
           !IsEnded(peerInterface->GetConnectionState(AddressOrGUID(guid)));
}

// A match on either the address or the GUID is enough, which also catches a system named twice in
// one announcement: the first entry is already waiting when the second is checked.
bool FullyConnectedMesh2::IsAnnouncedSystemKnown(const SystemAddress &address, KelvorGUID guid) const {
    for (const DataStructures::List<AnnouncedSystem> *list : {&waitingConnections, &connectionsInProgress})
        for (unsigned int i = 0; i < list->Size(); ++i)
            if ((*list)[i].systemAddress == address || (*list)[i].guid == guid) return true;
    return false;
}

// Slots neither connected nor promised to an attempt of ours.
unsigned int FullyConnectedMesh2::FreeConnectionSlots() const {
    const unsigned int slots = peerInterface->GetMaximumNumberOfPeers();
    // Queued and running attempts are counted as if connected. With 8 slots, 4 connections, 2
    // waiting and 1 in progress, 1 slot is free. The comparison below gives 0 when more are
    // promised than exist, where the unsigned subtraction would wrap to a huge number.
    const unsigned int used =
        peerInterface->NumberOfConnections() + waitingConnections.Size() + connectionsInProgress.Size();
    return used >= slots ? 0 : slots - used;
}

bool FullyConnectedMesh2::IsRefused(KelvorGUID guid) const {
    for (unsigned int i = 0; i < refusedSystems.Size(); ++i)
        if (refusedSystems[i] == guid) return true;
    return false;
}

// An announcement names systems for this peer to connect to. Each attempt
// sends handshake datagrams to that address and, if it answers, the mesh
// password, so only participants are listened to, and never for more
// systems than there are slots to hold them.
ReceiveVerdict FullyConnectedMesh2::OnRemoteNewIncomingConnection(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(1);
    DataStructures::List<AnnouncedConnection> entries;
    // The message is parsed before the settings and the sender are looked at, so a malformed one
    // is consumed even when automatic connection is off.
    if (!ReadAnnouncedConnections(message, entries)) return VERDICT_CONSUME;
    if (!connectOnNewRemoteConnections || peerInterface == nullptr || !HasParticipant(packet->guid) ||
        IsRefused(packet->guid))
        return VERDICT_PASS_ON;
    // Read once and counted down per queued system, so a long announcement stops filling the queue
    // as soon as the slots are promised.
    unsigned int free = FreeConnectionSlots();
    for (unsigned int i = 0; i < entries.Size() && free > 0; ++i) {
        const AnnouncedConnection &entry = entries[i];
        if (entry.guid == UNASSIGNED_KELVOR_GUID || entry.systemAddress == UNASSIGNED_SYSTEM_ADDRESS) continue;
        if (IsThisSystem(entry.systemAddress, entry.guid) ||
            IsConnectedOrConnecting(entry.systemAddress, entry.guid) ||
            IsAnnouncedSystemKnown(entry.systemAddress, entry.guid))
            continue;
        waitingConnections.Push(AnnouncedSystem{entry.systemAddress, entry.guid, 0}, _FILE_AND_LINE_);
        --free;
    }
    StartWaitingConnections();
    return VERDICT_PASS_ON;
}

// Drops attempts that are over, then starts waiting ones, oldest first, up to the limit. It runs
// whenever an attempt ends, when entries are queued, when the limit changes, and from Update once
// the oldest attempt is past its schedule.
void FullyConnectedMesh2::StartWaitingConnections() {
    if (peerInterface == nullptr) return;
    // An attempt the peer dropped without a word (the frequency limit refused
    // its slot) is over too, once its schedule is.
    const TimeMS now = GetTimeMS();
    // Walks backwards because removing an entry moves the ones behind it, which have been checked
    // by then. An entry goes only when both hold: its schedule has passed and the link has ended.
    for (unsigned int i = connectionsInProgress.Size(); i-- > 0;)
        if (ElapsedMS(now, connectionsInProgress[i].started) > AUTOMATIC_CONNECTION_SCHEDULE_MS &&
            IsEnded(peerInterface->GetConnectionState(AddressOrGUID(connectionsInProgress[i].systemAddress))))
            connectionsInProgress.RemoveAtIndex(i);
    while (connectionsInProgress.Size() < maximumConcurrentAttempts && waitingConnections.Size() > 0) {
        // Taken as a copy, since the entry is removed from the queue before it is used.
        AnnouncedSystem next = waitingConnections[0];
        waitingConnections.RemoveAtIndex(0);
        // The system may have connected while it waited, for instance from its own side, so the
        // check made when it was queued is repeated.
        if (IsConnectedOrConnecting(next.systemAddress, next.guid)) continue;
        char ip[SystemAddress::TEXT_SIZE];
        next.systemAddress.ToString(false, ip);
        const ConnectOutcome outcome = peerInterface->Connect(
            ip, next.systemAddress.GetPort(), connectionPassword.C_String(),
            static_cast<int>(connectionPassword.GetLength()), nullptr, 0, AUTOMATIC_CONNECTION_ATTEMPTS,
            AUTOMATIC_CONNECTION_INTERVAL_MS, 0);
        next.started = now;
        // Any other outcome drops the system: it is in neither list afterwards, so its slot is
        // free and a later announcement can name it again.
        if (outcome == CONNECT_STARTED) connectionsInProgress.Push(next, _FILE_AND_LINE_);
    }
}

// True only when the address belongs to an attempt started from an announcement. For a connection
// the application opened itself it returns false and changes nothing, which is how the callbacks
// tell the two apart.
bool FullyConnectedMesh2::EndConnectionAttempt(const SystemAddress &address, KelvorGUID *announcedGuid) {
    for (unsigned int i = 0; i < connectionsInProgress.Size(); ++i) {
        if (connectionsInProgress[i].systemAddress != address) continue;
        if (announcedGuid != nullptr) *announcedGuid = connectionsInProgress[i].guid;
        connectionsInProgress.RemoveAtIndex(i);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- plugin callbacks

void FullyConnectedMesh2::OnAttach() {
    Clear();
    // If the peer is already running, OnKelPeerStartup has passed, so the start time is taken
    // here; otherwise that callback sets it.
    if (peerInterface != nullptr && peerInterface->IsActive()) startupTimeUS = GetTimeUS();
}

void FullyConnectedMesh2::OnKelPeerStartup() {
    Clear();
    startupTimeUS = GetTimeUS();
}

void FullyConnectedMesh2::OnKelPeerShutdown() {
    Clear();
    startupTimeUS = 0;
}

void FullyConnectedMesh2::Update() {
    // Looking at the first entry is enough to decide: attempts are appended as they start, so it
    // is the oldest. This keeps the usual update to a single comparison.
    if (connectionsInProgress.Size() > 0 &&
        ElapsedMS(GetTimeMS(), connectionsInProgress[0].started) > AUTOMATIC_CONNECTION_SCHEDULE_MS)
        StartWaitingConnections();
}

void FullyConnectedMesh2::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) {
    KelvorGUID announced;
    // Only an outgoing connection can be the result of an attempt made here. The entry is removed
    // first, which makes room for StartWaitingConnections to begin the next one.
    if (!isIncoming && EndConnectionAttempt(systemAddress, &announced)) {
        StartWaitingConnections();
        if (announced != guid) {
            // Someone else answers at the announced address: not the system
            // the participant meant, so it does not take part.
            if (!IsRefused(guid)) refusedSystems.Push(guid, _FILE_AND_LINE_);
            // The system goes on the refused list before the close is requested, so election
            // messages and announcements it still sends meanwhile are ignored. OnClosedConnection
            // takes it off again.
            peerInterface->CloseConnection(AddressOrGUID(guid), true, 0, PRIORITY_LOW);
            return;
        }
    }
    // The identifier carries both the GUID and the address, so a join member recorded under either
    // can be matched.
    AddressOrGUID identifier(guid);
    identifier.systemAddress = systemAddress;
    UpdateVerifiedJoinInProgressMember(identifier, guid, JIP_CONNECTED);
    if (autoParticipateConnections) AddParticipant(guid);
}

void FullyConnectedMesh2::OnFailedConnectionAttempt(Packet *packet, PI2_FailedConnectionAttemptReason reason) {
    // A failure because the link already exists means the system is reachable, so a join waiting
    // for it counts it as connected. For any other reason only the address is passed on to the
    // join.
    if (reason == ATTEMPT_FAILED_ALREADY_CONNECTED) {
        AddressOrGUID identifier(packet->guid);
        identifier.systemAddress = packet->systemAddress;
        UpdateVerifiedJoinInProgressMember(identifier, packet->guid, JIP_CONNECTED);
    } else {
        UpdateVerifiedJoinInProgressMember(AddressOrGUID(packet->systemAddress), UNASSIGNED_KELVOR_GUID, JIP_FAILED);
    }
    if (EndConnectionAttempt(packet->systemAddress, nullptr)) StartWaitingConnections();
}

void FullyConnectedMesh2::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                                             PI2_LostConnectionReason) {
    // RemoveAtIndexFast puts the last entry into the gap, so the same index is looked at again. At
    // index 0 the unsigned decrement wraps and the loop's increment brings it back to 0.
    for (unsigned int i = 0; i < refusedSystems.Size(); ++i)
        if (refusedSystems[i] == guid) refusedSystems.RemoveAtIndexFast(i--);

    // 1. A join the departed system asked for cannot complete.
    for (unsigned int i = joinsInProgress.Size(); i-- > 0;) {
        if (joinsInProgress[i]->requester != guid) continue;
        DeleteJoin(i);
        // Gives the application the failure the departed system can no longer send. As it is
        // marked as generated locally, OnReceive passes it on without handling it as a remote
        // system's message.
        Packet *failed = AllocatePacketUnified(2);
        if (failed == nullptr) continue;
        failed->data[0] = ID_FCM2_VERIFIED_JOIN_FAILED;
        failed->data[1] = 0;
        failed->systemAddress = systemAddress;
        failed->guid = guid;
        failed->generatedLocally = true;
        PushBackPacketUnified(failed, true);
    }
    // 2. Nor can the system be reached for joins of others.
    AddressOrGUID identifier(guid);
    identifier.systemAddress = systemAddress;
    UpdateVerifiedJoinInProgressMember(identifier, UNASSIGNED_KELVOR_GUID, JIP_FAILED);

    // 3. The participant leaves; when it was the host, the next one is.
    const int index = ParticipantIndex(guid);
    if (index < 0) return;
    // Removed before the host is calculated, so the departed system cannot be elected again.
    KelDelete(participants[static_cast<unsigned int>(index)], _FILE_AND_LINE_);
    participants.RemoveAtIndexFast(static_cast<unsigned int>(index));
    // Without an identifier of its own this system has not elected a host, so there is none to
    // replace.
    if (ourFCMGuid == 0) return;
    if (guid != hostGuid) {
        // Waiting for identifiers, the host may be known now that one of
        // them will never come.
        if (hostGuid == UNASSIGNED_KELVOR_GUID) CalculateAndPushHost();
        return;
    }
    // A participant whose identifier is still on its way may come before
    // every system counted now: a host named without it would be named
    // again when it arrives, and in between this system could act as host
    // while the others wait for that participant. The host stays unknown
    // until the last identifier arrives (CalculateAndPushHost names it
    // then, the departed host as the previous one).
    if (!ParticipantIdentifiersKnown()) {
        hostGuid = UNASSIGNED_KELVOR_GUID;
        return;
    }
    if (participants.Size() > 0) {
        // All identifiers are known at this point, so the result is final for the remaining
        // systems. lastPushedHost still names the departed host until PushNewHost replaces it.
        CalculateHost(&hostGuid, &hostFCMGuid);
    } else {
        hostGuid = GetMyGUIDUnified();
        hostFCMGuid = ourFCMGuid;
    }
    PushNewHost(hostGuid, guid);
}

ReceiveVerdict FullyConnectedMesh2::OnReceive(Packet *packet) {
    if (packet->length == 0) return VERDICT_PASS_ON;
    const unsigned char id = packet->data[0];
    switch (id) {
    case ID_FCM2_NEW_HOST:
        // Only this system announces its host to its application.
        return packet->generatedLocally ? VERDICT_PASS_ON : VERDICT_CONSUME;
    case ID_FCM2_REQUEST_FCMGUID:
    case ID_FCM2_RESPOND_CONNECTION_COUNT:
    case ID_FCM2_INFORM_FCMGUID:
    case ID_FCM2_UPDATE_MIN_TOTAL_CONNECTION_COUNT:
        // Election messages are internal to the mesh and consumed in every case. Those of a
        // refused system are dropped unread, so it cannot become a participant through the
        // handlers, which add unknown senders.
        if (packet->generatedLocally || IsRefused(packet->guid)) return VERDICT_CONSUME;
        if (id == ID_FCM2_REQUEST_FCMGUID) OnRequestFCMGuid(packet);
        else if (id == ID_FCM2_RESPOND_CONNECTION_COUNT) OnRespondConnectionCount(packet);
        else if (id == ID_FCM2_INFORM_FCMGUID) OnInformFCMGuid(packet);
        else OnUpdateMinTotalConnectionCount(packet);
        return VERDICT_CONSUME;
    case ID_REMOTE_NEW_INCOMING_CONNECTION:
        return OnRemoteNewIncomingConnection(packet);
    case ID_FCM2_VERIFIED_JOIN_START:
        return OnVerifiedJoinStart(packet);
    case ID_FCM2_VERIFIED_JOIN_CAPABLE:
        return OnVerifiedJoinCapable(packet);
    case ID_FCM2_VERIFIED_JOIN_FAILED:
        // The plugin reacts only to a failure a remote system sent. The local one from
        // OnClosedConnection comes after the join was already deleted.
        if (!packet->generatedLocally) OnVerifiedJoinFailed(packet->guid, true);
        return VERDICT_PASS_ON;
    case ID_FCM2_VERIFIED_JOIN_ACCEPTED: {
        if (packet->generatedLocally) return VERDICT_PASS_ON;
        BitStream message(packet->data, packet->length, false);
        message.IgnoreBytes(1);
        KelvorGUID joiner;
        DataStructures::List<KelvorGUID> disconnectFrom, reached;
        // Checks that the whole message reads before it has any effect; the values read here are
        // not used further. A malformed one is consumed, so the application does not see an
        // acceptance the plugin did not act on.
        if (!ReadAccepted(message, &joiner, disconnectFrom, reached)) return VERDICT_CONSUME;
        OnVerifiedJoinAccepted(packet);
        return VERDICT_PASS_ON;
    }
    case ID_FCM2_VERIFIED_JOIN_REJECTED:
        if (!packet->generatedLocally) OnVerifiedJoinRejected(packet);
        return VERDICT_PASS_ON;
    case ID_NAT_TARGET_NOT_CONNECTED:
    case ID_NAT_TARGET_UNRESPONSIVE:
    case ID_NAT_CONNECTION_TO_TARGET_LOST: {
        BitStream message(packet->data, packet->length, false);
        message.IgnoreBytes(1);
        KelvorGUID target;
        // These three messages name the target in their body, after the identifier byte, so the
        // GUID is read from there and not from the packet. A message too short to hold it fails no
        // join member.
        if (message.Read(target))
            UpdateVerifiedJoinInProgressMember(AddressOrGUID(target), UNASSIGNED_KELVOR_GUID, JIP_FAILED);
        return VERDICT_PASS_ON;
    }
    case ID_NAT_PUNCHTHROUGH_FAILED:
        // Here the target is the packet's own GUID, so the body is not read.
        UpdateVerifiedJoinInProgressMember(AddressOrGUID(packet->guid), UNASSIGNED_KELVOR_GUID, JIP_FAILED);
        return VERDICT_PASS_ON;
    default:
        return VERDICT_PASS_ON;
    }
}

} // namespace Kelvor
