// A peer-to-peer session in which every system is connected to every other.
// The plugin keeps the participants (the connected systems that take part),
// elects one of them host without any central authority, and tells the
// application whenever the host changes (ID_FCM2_NEW_HOST, made locally).
//
// The election prefers the system that has been in the session longest:
// each system gets a 64-bit identifier whose upper half is the number of
// systems it had seen when it joined, and the lowest identifier wins. Two
// systems that meet without identifiers compare how long each has run.
//
// The plugin can also connect by itself to the systems that a participant's
// connection graph announces, and it offers a verified join: a joining
// system must show that it reached every participant before the
// participants accept it.
//
// Trust: the election is not authenticated. A participant can claim the
// lowest identifier, or a session size of its choosing, and become host;
// a session that must resist that authenticates its members before they
// take part. What is bounded is what any connected system can make this one
// do: announcements are acted on only from participants, for at most as
// many systems as there are free connection slots and a few attempts at a
// time, and a system reached under another GUID than announced is dropped.
#pragma once

#include "BitStream.h"
#include "DS_List.h"
#include "KelString.h"
#include "KelvorTime.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

// A system's identifier in the election; 0 means not yet assigned.
typedef int64_t FCM2Guid;

class KELVOR_API FullyConnectedMesh2 : public PluginInterface2 {
  public:
    // The automatic connections started at a time, by default.
    static constexpr unsigned int DEFAULT_CONCURRENT_CONNECTION_ATTEMPTS = 8;
    // A verified join keeps at most this many members (its capable message
    // counts them in 16 bits) and this much of their user data.
    static constexpr unsigned int MAX_VERIFIED_JOIN_MEMBERS = 65535;
    static constexpr BitSize_t MAX_VERIFIED_JOIN_USER_DATA_BITS = 8u * 1024u * 1024u;

    struct FCM2Participant {
        FCM2Guid fcmGuid;
        KelvorGUID guid;
    };

    enum JoinInProgressState {
        JIP_PENDING = 0,    // connection not yet resolved
        JIP_FAILED = 1,     // could not be reached
        JIP_CONNECTED = 2,  // reached
        JIP_NOT_NEEDED = 3  // no longer a participant of the requester
    };

    struct VerifiedJoinInProgressMember {
        KelvorGUID guid; // may be unassigned: then the address names the member
        SystemAddress systemAddress;
        JoinInProgressState state;
        BitStream *userData; // owned by the join, or null
        bool seen;
    };

    // A verified join this system performs as the joiner.
    struct VerifiedJoinInProgress {
        KelvorGUID requester;
        DataStructures::List<VerifiedJoinInProgressMember> members;
    };

    static FullyConnectedMesh2 *GetInstance();
    static void DestroyInstance(FullyConnectedMesh2 *instance);

    FullyConnectedMesh2();
    ~FullyConnectedMesh2() override;

    // ------------------------------------------------------------ the host

    // The host once it is known, else unassigned: known once this system
    // and every participant have an identifier, and when the host leaves,
    // not again until every identifier still awaited has arrived.
    KelvorGUID GetConnectedHost() const;
    SystemAddress GetConnectedHostAddr() const;
    // The same, but this system while it has no identifier.
    KelvorGUID GetHostSystem() const;
    bool IsHostSystem() const;
    bool IsConnectedHost() const;
    // Participants and this system in election order (lowest identifier
    // first); only this system while it has no identifier or no participants.
    void GetHostOrder(DataStructures::List<KelvorGUID> &hostList) const;
    // Starts the election over: a new identifier, counted from now.
    void ResetHostCalculation();

    // ------------------------------------------------------------ participants

    // On by default: every new connection becomes a participant.
    void SetAutoparticipateConnections(bool b) { autoParticipateConnections = b; }
    // Adds a system this peer is connected to (others are ignored).
    void AddParticipant(KelvorGUID guid);
    void GetParticipantList(DataStructures::List<KelvorGUID> &participantList) const;
    bool HasParticipant(KelvorGUID guid) const;
    unsigned int GetParticipantCount() const { return participants.Size(); }
    void GetParticipantCount(unsigned int *participantListSize) const { *participantListSize = participants.Size(); }
    unsigned int GetTotalConnectionCount() const { return totalConnectionCount; }
    // Whether to connect to the systems that participants announce
    // (ID_REMOTE_NEW_INCOMING_CONNECTION, on by default), with this password.
    void SetConnectOnNewRemoteConnection(bool attemptConnection, KelString pw);
    // How many of those connections are attempted at a time (at least 1);
    // the others wait until earlier ones end.
    void SetMaximumConcurrentConnectionAttempts(unsigned int attempts);
    unsigned int GetMaximumConcurrentConnectionAttempts() const { return maximumConcurrentAttempts; }
    // Forgets participants, joins and this system's identifier.
    void Clear();
    // Microseconds since this system started taking part.
    TimeUS GetElapsedRuntime() const;

    // ------------------------------------------------------------ verified join

    // Moves a reader of ID_FCM2_VERIFIED_JOIN_CAPABLE to the joiner's user data.
    static void SkipToVJCUserData(BitStream *bsIn);

    // Sends the client the list of participants it must reach.
    virtual void StartVerifiedJoin(KelvorGUID client);
    // Answers an ID_FCM2_VERIFIED_JOIN_CAPABLE that reached the application.
    virtual void RespondOnVerifiedJoinCapable(Packet *packet, bool accept, BitStream *additionalData);
    // The members of host's join this system must still connect to, with
    // the user data the host sent for each.
    virtual void GetVerifiedJoinRequiredProcessingList(KelvorGUID host, DataStructures::List<SystemAddress> &addresses,
                                                       DataStructures::List<KelvorGUID> &guids,
                                                       DataStructures::List<BitStream *> &userData);
    // Reads an ID_FCM2_VERIFIED_JOIN_ACCEPTED: whether this system is the
    // joiner, the systems that accepted it, and the additional data.
    virtual void GetVerifiedJoinAcceptedAdditionalData(Packet *packet, bool *thisSystemAccepted,
                                                       DataStructures::List<KelvorGUID> &systemsAccepted,
                                                       BitStream *additionalData);
    virtual void GetVerifiedJoinRejectedAdditionalData(Packet *packet, BitStream *additionalData);
    // The joiner's data, appended to its capable message.
    virtual void WriteVJCUserData(BitStream *bsOut) { (void)bsOut; }
    // Data sent with each participant in a verified-join start.
    virtual void WriteVJSUserData(BitStream *bsOut, KelvorGUID userGuid) {
        (void)bsOut;
        (void)userGuid;
    }
    // Ends the join from requester; with closeConnections the connections
    // to its members (other than those that failed) are closed.
    virtual void OnVerifiedJoinFailed(KelvorGUID requester, bool closeConnections);
    virtual void OnVerifiedJoinAccepted(Packet *packet);
    virtual void OnVerifiedJoinRejected(Packet *packet);

    // ------------------------------------------------------------ plugin callbacks

    void OnAttach() override;
    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnKelPeerStartup() override;
    void OnKelPeerShutdown() override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;
    void OnFailedConnectionAttempt(Packet *packet, PI2_FailedConnectionAttemptReason failedConnectionAttemptReason)
        override;

  protected:
    // A member as a message lists it, before it joins a join.
    struct ListedMember {
        KelvorGUID guid;
        SystemAddress systemAddress;
        JoinInProgressState state;    // capable messages
        BitSize_t userDataOffset = 0; // start messages: where the member's user data starts
        BitSize_t userDataBits = 0;
    };
    // The verdict of a capable message, the participants sorted against its members.
    struct CapableSort {
        DataStructures::List<KelvorGUID> participantsReached;
        DataStructures::List<KelvorGUID> participantsFailed;
        DataStructures::List<KelvorGUID> participantsNotListed;
        DataStructures::List<KelvorGUID> othersReached; // members that are not participants
    };
    // A connection attempt to an announced system.
    struct AnnouncedSystem {
        SystemAddress systemAddress;
        KelvorGUID guid;
        TimeMS started; // when the attempt began
    };

    // Election.
    bool AddParticipantInternal(KelvorGUID guid, FCM2Guid fcmGuid);
    int ParticipantIndex(KelvorGUID guid) const;
    void SendFCMGuidRequest(KelvorGUID guid);
    void SendOurFCMGuid(KelvorGUID target);
    void SendOurFCMGuidToParticipants();
    void SendConnectionCount(KelvorGUID target, uint32_t count);
    void AssignOurFCMGuid();
    void IncrementTotalConnectionCount(uint32_t count);
    void CalculateHost(KelvorGUID *host, FCM2Guid *hostFCMGuid) const;
    // Whether every participant's identifier has arrived.
    bool ParticipantIdentifiersKnown() const;
    void CalculateAndPushHost();
    void PushNewHost(KelvorGUID newHost, KelvorGUID previousHost);
    void OnRequestFCMGuid(Packet *packet);
    void OnRespondConnectionCount(Packet *packet);
    void OnInformFCMGuid(Packet *packet);
    void OnUpdateMinTotalConnectionCount(Packet *packet);

    // Automatic connection.
    ReceiveVerdict OnRemoteNewIncomingConnection(Packet *packet);
    bool IsThisSystem(const SystemAddress &address, KelvorGUID guid) const;
    bool IsConnectedOrConnecting(const SystemAddress &address, KelvorGUID guid) const;
    bool IsAnnouncedSystemKnown(const SystemAddress &address, KelvorGUID guid) const;
    unsigned int FreeConnectionSlots() const;
    void StartWaitingConnections();
    // The attempt to that address ends; false when there was none.
    bool EndConnectionAttempt(const SystemAddress &address, KelvorGUID *announcedGuid);
    bool IsRefused(KelvorGUID guid) const;

    // Verified join.
    int JoinIndex(KelvorGUID requester) const;
    void DeleteJoin(unsigned int index);
    void SendVerifiedJoinStart(KelvorGUID client, const DataStructures::List<KelvorGUID> &listed);
    // Sends the requester the capable message once no member is pending.
    bool ProcessVerifiedJoin(VerifiedJoinInProgress *join);
    void UpdateVerifiedJoinInProgressMember(const AddressOrGUID &identifier, KelvorGUID guid,
                                            JoinInProgressState state);
    ReceiveVerdict OnVerifiedJoinStart(Packet *packet);
    ReceiveVerdict OnVerifiedJoinCapable(Packet *packet);
    bool SortCapable(Packet *packet, CapableSort *sort) const;
    JoinInProgressState InitialMemberState(const ListedMember &member) const;
    bool IsMemberOfJoin(const VerifiedJoinInProgress &join, KelvorGUID guid) const;
    static bool ReadStartMembers(BitStream &message, DataStructures::List<ListedMember> &members);
    static bool ReadCapableMembers(BitStream &message, DataStructures::List<ListedMember> &members);
    static bool ReadAccepted(BitStream &message, KelvorGUID *joiner, DataStructures::List<KelvorGUID> &disconnectFrom,
                             DataStructures::List<KelvorGUID> &reached);

    DataStructures::List<FCM2Participant *> participants;
    FCM2Guid ourFCMGuid;
    uint32_t totalConnectionCount;
    KelvorGUID hostGuid;
    FCM2Guid hostFCMGuid;
    KelvorGUID lastPushedHost;
    TimeUS startupTimeUS;
    bool autoParticipateConnections;
    bool connectOnNewRemoteConnections;
    KelString connectionPassword;
    BitStream contextStream;
    DataStructures::List<VerifiedJoinInProgress *> joinsInProgress;

    unsigned int maximumConcurrentAttempts;
    DataStructures::List<AnnouncedSystem> waitingConnections;
    DataStructures::List<AnnouncedSystem> connectionsInProgress;
    // Systems reached at an announced address under another GUID, until
    // their connection has closed.
    DataStructures::List<KelvorGUID> refusedSystems;
};

} // namespace Kelvor
