// Keeps the team membership of a multiplayer session the same on every
// system. The application creates teams (TM_Team) and team members
// (TM_TeamMember, one per player or bot), gives each a NetworkID and
// references them into a world (TM_World) on every system; it replicates
// those objects itself, with the construction data written here. Members
// then ask for teams (any team, a given team, a switch from one team to
// another, or no team) and leave teams.
//
// One system per world, the host, decides every join and announces it; it
// enforces member limits and join permissions, serves waiting requests
// oldest first, balances teams when asked to, and swaps two members who
// each want the other's team when balancing forbids a one-sided move. The
// host follows the mesh (ID_FCM2_NEW_HOST from FullyConnectedMesh2) or
// SetHost; until then each system takes itself as host. Every change to a
// member's teams reaches the application on every system as
// ID_TEAM_BALANCER_TEAM_ASSIGNED (DecodeTeamAssigned).
//
// Who may say what. Decisions (a join, a move, a waiting request, the
// limits, permissions and balancing relayed by the host) count only when
// they come from the world's host; requests are decided only by the host,
// and any other system passes them on unchanged to the host it knows.
// Around a host change, what comes from a system not yet known as host,
// and requests that arrive while no host is connected, are held (a bounded
// number) until the next host change: applied or passed on when it names
// the right system, dropped otherwise. Leaving a team, going to no team and
// cancelling a request need no decision and name no owner: any participant
// of the world may send them for any member, as any participant may ask
// for a team for any member. A session that must stop that authenticates
// its participants first (TwoWayAuthentication).
#pragma once

#include "DS_Hash.h"
#include "DS_List.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

class BitStream;
class TM_Team;
class TM_TeamMember;
class TM_World;
class TeamManager;

// Written as a 32-bit value. A member's stored join type is only ever
// JTT_ANY_TEAM (an any-team request waits) or JTT_NO_TEAM (none does);
// requests for given teams are kept in a list.
enum JoinTeamType : uint32_t { JTT_ANY_TEAM = 0, JTT_SPECIFIC_TEAM = 1, JTT_NO_TEAM = 2 };

// A team's join permissions (a bit set; all three by default).
enum TMJoinPermission : unsigned char {
    TM_ALLOW_JOIN_ANY = 1,         // may be chosen for an any-team request
    TM_ALLOW_JOIN_SPECIFIC = 2,    // may be joined by a request naming it
    TM_ALLOW_JOIN_BY_BALANCING = 4 // balancing may move members into it
};

enum TMTopology {
    TM_TOPOLOGY_MESH = 0,      // everyone is connected to everyone
    TM_TOPOLOGY_HOST_RELAY = 1 // members are connected to the host only, which relays
};

// Byte 1 of ID_TEAM_BALANCER_INTERNAL.
enum TeamManagerOperations : unsigned char {
    TMO_UPDATE_LISTS_TO_NO_TEAM = 0,
    TMO_UPDATE_TEAMS_REQUESTED_TO_ANY = 1,
    TMO_JOIN_ANY_TEAM = 2,
    TMO_JOIN_REQUESTED_TEAM = 3,
    TMO_UPDATE_TEAMS_REQUESTED_TO_NONE_AND_ADD_TEAM = 4,
    TMO_REMOVE_FROM_TEAMS_REQUESTED_AND_ADD_TEAM = 5,
    TMO_ADD_TO_REQUESTED_TEAMS = 6,
    TMO_LEAVE_TEAM = 7,
    TMO_SET_MEMBER_LIMIT = 8,
    TMO_SET_JOIN_PERMISSIONS = 9,
    TMO_SET_BALANCE_TEAMS = 10,
    TMO_SET_BALANCE_TEAMS_INITIAL = 11
};

// What a member asks for: any team, one team, or no team (with the
// application's sub-category of being on no team, e.g. watching or waiting).
struct KELVOR_API TeamSelection {
    TeamSelection();
    explicit TeamSelection(JoinTeamType type);
    TeamSelection(JoinTeamType type, TM_Team *team);
    TeamSelection(JoinTeamType type, unsigned char noTeamSubcategory);

    static TeamSelection AnyAvailable();
    static TeamSelection SpecificTeam(TM_Team *specific);
    static TeamSelection NoTeam(unsigned char noTeamSubcategory);

    JoinTeamType joinTeamType;
    union {
        TM_Team *specificTeam; // with JTT_SPECIFIC_TEAM
        unsigned char noTeamId; // with JTT_NO_TEAM
    };
};

class KELVOR_API TM_TeamMember {
  public:
    // One waiting request for a given team.
    struct RequestedTeam {
        Time requestTime;          // when this system recorded it
        unsigned int requestOrder; // the world's request counter then
        TM_Team *requested;
        bool isSwitch;             // leave a team on joining
        TM_Team *teamToLeave;      // with isSwitch: that team, or null for all
    };

    static TM_TeamMember *GetInstance();
    static void DestroyInstance(TM_TeamMember *member);

    TM_TeamMember();
    // Dereferences the member from its world.
    virtual ~TM_TeamMember();
    TM_TeamMember(const TM_TeamMember &) = delete;
    TM_TeamMember &operator=(const TM_TeamMember &) = delete;

    // Asks for any team or a given team (sent to the host), or goes to no
    // team at once (announced to all). False when the member is not in a
    // world, the team is of another world, or the request makes no sense
    // (already on that team, already asked for it, already on no team of
    // that sub-category, waiting for any team already).
    bool RequestTeam(TeamSelection selection);
    // Asks to join teamToJoin and leave teamToLeave (null: every team).
    bool RequestTeamSwitch(TM_Team *teamToJoin, TM_Team *teamToLeave);
    // The first waiting request's team, else no team or any team.
    TeamSelection GetRequestedTeam() const;
    void GetRequestedSpecificTeams(DataStructures::List<TM_Team *> &out) const;
    bool HasRequestedTeam(TM_Team *team) const;
    // Position among the waiting requests, (unsigned) -1 when absent.
    unsigned int GetRequestedTeamIndex(TM_Team *team) const;
    unsigned int GetRequestedTeamCount() const { return requests.Size(); }
    // Cancels the waiting request for team (null: every request, including
    // waiting for any team) and tells everyone.
    bool CancelTeamRequest(TM_Team *team);
    // Leaves one team and tells everyone; this system gets no notice.
    bool LeaveTeam(TM_Team *team, unsigned char noTeamSubcategory);
    bool LeaveAllTeams(unsigned char noTeamSubcategory);

    TM_Team *GetCurrentTeam() const { return teams.Size() > 0 ? teams[0] : nullptr; }
    unsigned int GetCurrentTeamCount() const { return teams.Size(); }
    TM_Team *GetCurrentTeamByIndex(unsigned int index) const { return index < teams.Size() ? teams[index] : nullptr; }
    void GetCurrentTeams(DataStructures::List<TM_Team *> &out) const { out = teams; }
    // The teams before the latest change.
    void GetLastTeams(DataStructures::List<TM_Team *> &out) const { out = lastTeams; }
    bool IsOnTeam(TM_Team *team) const;
    NetworkID GetNetworkID() const { return networkId; }
    TM_World *GetTM_World() const { return world; }
    unsigned char GetNoTeamId() const { return noTeamId; }
    void *GetOwner() const { return owner; }
    void SetOwner(void *newOwner) { owner = newOwner; }
    // Position in the world's member list, (unsigned) -1 when not in one.
    unsigned int GetWorldIndex() const;

    static uint32_t ToUint32(const NetworkID &id) { return static_cast<uint32_t>(id); }

    // The member's construction data: its world, identifier, waiting
    // requests and teams.
    void SerializeConstruction(BitStream *constructionBitstream);
    // References the member into the world the data names and takes over its
    // requests and teams. False, with nothing changed, for data that is cut
    // short, names a world this system does not have, or is otherwise invalid.
    bool DeserializeConstruction(TeamManager *teamManager, BitStream *constructionBitstream);

  protected:
    friend class TM_Team;
    friend class TM_World;
    friend class TeamManager;

    void StoreLastTeams() { lastTeams = teams; }
    void AddToRequestedTeams(TM_Team *team);
    void AddToRequestedTeams(TM_Team *team, TM_Team *teamToLeave);
    bool RemoveFromRequestedTeams(TM_Team *team);
    void UpdateTeamsRequestedToAny();
    void UpdateTeamsRequestedToNone();
    void UpdateListsToNoTeam(unsigned char noTeamSubcategory);
    void AddToTeamList(TM_Team *team);
    void RemoveFromSpecificTeamInternal(TM_Team *team);
    void RemoveFromAllTeamsInternal();
    bool JoinAnyTeamCheck() const;
    bool JoinSpecificTeamCheck(TM_Team *team, bool requestRecorded) const;
    bool SwitchSpecificTeamCheck(TM_Team *teamToJoin, TM_Team *teamToLeave, bool requestRecorded) const;
    bool LeaveTeamCheck(TM_Team *team) const { return IsOnTeam(team); }
    bool WaitsForAnyTeam() const { return requests.Size() == 0 && joinTeamType == JTT_ANY_TEAM; }
    // Takes a join type learned from another system; an any-team wait new
    // here is ordered among the waiting requests as of now.
    void TakeJoinTeamType(JoinTeamType type);
    int RequestIndex(const TM_Team *team) const;
    // Forgets the requests for team, switches away from it (which become
    // plain requests) and it among the last teams; membership stays.
    void ForgetTeam(TM_Team *team);
    // Forgets the world and every team of it.
    void Detach();

    NetworkID networkId;
    TM_World *world;
    DataStructures::List<TM_Team *> teams;
    unsigned char noTeamId;
    DataStructures::List<RequestedTeam> requests;
    JoinTeamType joinTeamType;
    DataStructures::List<TM_Team *> lastTeams;
    Time anyRequestTime;
    unsigned int anyRequestOrder;
    void *owner;
};

class KELVOR_API TM_Team {
  public:
    static TM_Team *GetInstance();
    static void DestroyInstance(TM_Team *team);

    TM_Team();
    // Dereferences the team from its world.
    virtual ~TM_Team();
    TM_Team(const TM_Team &) = delete;
    TM_Team &operator=(const TM_Team &) = delete;

    // Stores the limit and, once referenced, asks the host to apply it.
    // False when unchanged.
    bool SetMemberLimit(unsigned short limit, unsigned char noTeamSubcategory);
    // The limit in force: with balancing, the smaller of the setting and
    // the balanced limit.
    unsigned short GetMemberLimit() const;
    unsigned short GetMemberLimitSetting() const { return memberLimitSetting; }
    bool SetJoinPermissions(unsigned char permissions);
    unsigned char GetJoinPermissions() const { return joinPermissions; }
    bool GetBalancingApplies() const { return balancingApplies; }
    NetworkID GetNetworkID() const { return networkId; }
    TM_World *GetTM_World() const { return world; }
    void *GetOwner() const { return owner; }
    void SetOwner(void *newOwner) { owner = newOwner; }
    bool LeaveTeam(TM_TeamMember *member, unsigned char noTeamSubcategory);
    void GetTeamMembers(DataStructures::List<TM_TeamMember *> &out) const { out = teamMembers; }
    unsigned int GetTeamMembersCount() const { return teamMembers.Size(); }
    TM_TeamMember *GetTeamMemberByIndex(unsigned int index) const {
        return index < teamMembers.Size() ? teamMembers[index] : nullptr;
    }
    // Position in the world's team list, (unsigned) -1 when not in one.
    unsigned int GetWorldIndex() const;

    static uint32_t ToUint32(const NetworkID &id) { return static_cast<uint32_t>(id); }

    void SerializeConstruction(BitStream *constructionBitstream);
    // References the team into the world the data names. False, with
    // nothing changed, for data cut short or naming an unknown world.
    bool DeserializeConstruction(TeamManager *teamManager, BitStream *constructionBitstream);

  protected:
    friend class TM_TeamMember;
    friend class TM_World;
    friend class TeamManager;

    NetworkID networkId;
    TM_World *world;
    DataStructures::List<TM_TeamMember *> teamMembers;
    unsigned char joinPermissions;
    bool balancingApplies;
    unsigned short memberLimitSetting;
    void *owner;
};

class KELVOR_API TM_World {
  public:
    // Sorted entry of the requests the host serves, oldest first.
    struct JoinRequestHelper {
        Time requestTime;
        unsigned int memberPosition;
        unsigned int requestPosition; // not used for any-team entries
        unsigned int requestOrder;
    };
    static int JoinRequestHelperComp(const JoinRequestHelper &key, const JoinRequestHelper &data);

    TM_World();
    virtual ~TM_World();
    TM_World(const TM_World &) = delete;
    TM_World &operator=(const TM_World &) = delete;

    virtual void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                                    PI2_LostConnectionReason lostConnectionReason);
    virtual void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming);

    TeamManager *GetTeamManager() const { return teamManager; }
    unsigned char GetWorldId() const { return worldId; }

    // A remote system that takes part in this world; listed once. The host
    // tells it whether teams are balanced.
    void AddParticipant(KelvorGUID guid);
    void RemoveParticipant(KelvorGUID guid);
    void SetAutoManageConnections(bool autoManage) { autoManageConnections = autoManage; }
    void GetParticipantList(DataStructures::List<KelvorGUID> &out) const { out = participants; }

    // Adds a team under its identifier. False (nothing changed) for null,
    // a team already in this or another world, or an identifier in use.
    // On the host, a team that balancing applies to is balanced at once.
    bool ReferenceTeam(TM_Team *team, NetworkID networkId, bool balancingApplies);
    // Its members leave it (with messages), requests for it are dropped
    // everywhere on this system, and it leaves the world.
    void DereferenceTeam(TM_Team *team, unsigned char noTeamSubcategory);
    unsigned int GetTeamCount() const { return teams.Size(); }
    TM_Team *GetTeamByIndex(unsigned int index) const { return index < teams.Size() ? teams[index] : nullptr; }
    int GetTeamIndex(const TM_Team *team) const;
    TM_Team *GetTeamByNetworkID(NetworkID teamId);

    // False (nothing changed) for null, a member already in a world, or an
    // identifier in use.
    bool ReferenceTeamMember(TM_TeamMember *member, NetworkID networkId);
    // The member leaves its teams and requests on this system; nothing is sent.
    void DereferenceTeamMember(TM_TeamMember *member);
    unsigned int GetTeamMemberCount() const { return teamMembers.Size(); }
    TM_TeamMember *GetTeamMemberByIndex(unsigned int index) const {
        return index < teamMembers.Size() ? teamMembers[index] : nullptr;
    }
    NetworkID GetTeamMemberIDByIndex(unsigned int index) const {
        return index < teamMembers.Size() ? teamMembers[index]->networkId : UNASSIGNED_NETWORK_ID;
    }
    int GetTeamMemberIndex(const TM_TeamMember *member) const;
    TM_TeamMember *GetTeamMemberByNetworkID(NetworkID teamMemberId);

    // Asks the host to balance the teams or not. False when unchanged.
    bool SetBalanceTeams(bool balance, unsigned char noTeamSubcategory);
    bool GetBalanceTeams() const { return balanceTeams; }
    // Takes that system as host; on becoming host, serves waiting requests.
    void SetHost(KelvorGUID guid);
    KelvorGUID GetHost() const { return hostGuid; }
    bool IsHost() const;
    // The largest member count balancing allows a team: 0 without teams,
    // 65535 without balancing.
    unsigned short GetBalancedTeamLimit() const;

    // Unreferences every team and member (none keeps a pointer into the world).
    void Clear();

  protected:
    friend class TM_Team;
    friend class TM_TeamMember;
    friend class TeamManager;

    // A request this system sent to the host and has no answer for yet; on
    // a host change it goes to the new host (team UNASSIGNED: any team).
    struct OutstandingRequest {
        NetworkID member;
        NetworkID team;
    };

    // What may become of a message, judged by its sender.
    enum Admission { ADMIT_APPLY, ADMIT_HOLD, ADMIT_FORWARD, ADMIT_DROP };

    bool IsParticipant(KelvorGUID guid) const;
    bool IsHostConnected() const;
    bool FromKnownSystem(KelvorGUID sender) const;
    Admission AdmitInternal(unsigned char operation, KelvorGUID sender, bool replaying) const;
    // Whether the message holds every field its operation has: only such a
    // message is held or passed on.
    static bool InternalWellFormed(const Packet *packet);
    void HandleInternal(Packet *packet, bool replaying);
    bool HandleTeamAssigned(Packet *packet, bool replaying);

    // Sending.
    void SendToParticipants(const BitStream &message, KelvorGUID except = UNASSIGNED_KELVOR_GUID);
    void SendToHost(const BitStream &message);
    void SendTo(const BitStream &message, KelvorGUID target);
    void WriteInternalHeader(BitStream &message, TeamManagerOperations operation) const;
    static void WriteSwitchBlock(BitStream &message, bool isSwitch, TM_Team *teamToLeave, bool trailingBit);
    void PushTeamAssigned(TM_TeamMember *member);
    void PushBitStream(const BitStream &message);
    void SendTeamAssigned(TM_TeamMember *member, KelvorGUID target);
    void BroadcastTeamAssigned(TM_TeamMember *member);
    void SendTeamFullOrLocked(MessageID id, TM_TeamMember *member, TM_Team *team);

    // The body of ID_TEAM_BALANCER_TEAM_ASSIGNED (also the end of a
    // member's construction data), checked whole before any of it is used.
    struct TeamAssignedBody {
        unsigned char worldId;
        NetworkID memberId;
        unsigned short teamCount;
        BitSize_t teamsOffset; // where the team identifiers start
        unsigned char noTeamId;
        JoinTeamType joinTeamType;
    };
    static bool ReadTeamAssignedBody(BitStream &in, TeamAssignedBody *body);
    // The member takes the teams, sub-category and join type of the body.
    void ApplyTeamAssigned(TM_TeamMember *member, BitStream &in, const TeamAssignedBody &body);
    static bool BodyListsTeam(BitStream &in, const TeamAssignedBody &body, NetworkID teamId);

    // Receive handlers (sender = the system that sent the message).
    void OnUpdateListsToNoTeam(BitStream &in, KelvorGUID sender, const Packet *packet);
    void OnUpdateTeamsRequestedToAny(BitStream &in);
    void OnUpdateTeamsRequestedToNoneAndAddTeam(BitStream &in);
    void OnRemoveFromTeamsRequestedAndAddTeam(BitStream &in);
    void OnAddToRequestedTeams(BitStream &in);
    void OnLeaveTeam(BitStream &in, KelvorGUID sender, const Packet *packet);
    void OnSetMemberLimit(BitStream &in, KelvorGUID sender, const Packet *packet);
    void OnSetJoinPermissions(BitStream &in, const Packet *packet);
    void OnSetBalanceTeams(BitStream &in, const Packet *packet);
    void OnSetBalanceTeamsInitial(BitStream &in);
    void Relay(const Packet *packet, KelvorGUID except);
    bool ReadMember(BitStream &in, TM_TeamMember **member);
    bool ReadTeam(BitStream &in, TM_Team **team);
    // The switch block: isSwitch, then hasTeamToLeave and the team when set.
    // An unknown team to leave is reported as missing through *unknownLeave.
    bool ReadSwitchBlock(BitStream &in, bool *isSwitch, TM_Team **teamToLeave, bool *unknownLeave);

    // The host's decisions.
    enum JoinTeamResult { JOIN_TEAM_JOINED, JOIN_TEAM_FULL, JOIN_TEAM_LOCKED };
    void OnJoinAnyTeam(TM_TeamMember *member, KelvorGUID sender);
    void OnJoinRequestedTeam(TM_TeamMember *member, TM_Team *team, bool isSwitch, TM_Team *teamToLeave,
                             KelvorGUID sender);
    JoinTeamResult JoinAnyTeam(TM_TeamMember *member, TM_Team **team);
    JoinTeamResult JoinSpecificTeam(TM_TeamMember *member, TM_Team *team, bool isSwitch, TM_Team *teamToLeave,
                                    const DataStructures::List<TM_Team *> &teamsToLeave);
    void TeamsToLeave(TM_TeamMember *member, bool isSwitch, TM_Team *teamToLeave,
                      DataStructures::List<TM_Team *> &out) const;
    void RemoveFromTeamsRequestedAndAddTeam(TM_TeamMember *member, TM_Team *team, bool isSwitch,
                                            TM_Team *teamToLeave);
    void FillRequestedSlots();
    void GetSortedJoinRequests(DataStructures::List<JoinRequestHelper> &out) const;
    int GetAvailableTeamIndexWithFewestMembers(unsigned short limit, unsigned char permissionMask) const;
    void EnforceTeamBalance(unsigned char noTeamSubcategory);
    void KickExcessMembers(unsigned char noTeamSubcategory);
    // Tells a requester whose request the host found already met what the
    // host holds for the member.
    void AnswerMetRequest(TM_TeamMember *member, KelvorGUID sender);

    // Requests this system sent.
    void RememberRequest(TM_TeamMember *member, TM_Team *team);
    void ForgetOldestRequest(NetworkID member);
    void ForgetRequestsOf(NetworkID member);
    void ResendOutstandingRequests();
    void SendJoinRequest(TM_TeamMember *member, const TM_TeamMember::RequestedTeam *request);

    DataStructures::Hash<NetworkID, TM_Team *, 256, &TM_Team::ToUint32> teamsById;
    DataStructures::Hash<NetworkID, TM_TeamMember *, 256, &TM_TeamMember::ToUint32> membersById;
    DataStructures::List<KelvorGUID> participants;
    DataStructures::List<TM_Team *> teams;
    DataStructures::List<TM_TeamMember *> teamMembers;
    KelvorGUID hostGuid;
    TeamManager *teamManager;
    bool balanceTeams;
    unsigned char worldId;
    bool autoManageConnections;
    unsigned int requestCounter;
    DataStructures::List<OutstandingRequest> outstandingRequests;
    // Set while the host balances, so that a member it removes does not
    // start a second balancing inside the first.
    bool balancing;
};

class KELVOR_API TeamManager : public PluginInterface2 {
  public:
    // World identifiers are 0 to 254.
    static constexpr unsigned int WORLD_SLOTS = 255;
    // Messages held across a host change, and the bytes they may take.
    static constexpr unsigned int MAX_HELD_MESSAGES = 256;
    static constexpr unsigned int MAX_HELD_BYTES = 256 * 1024;
    // Requests of this system awaiting the host's answer, per world.
    static constexpr unsigned int MAX_OUTSTANDING_REQUESTS = 256;

    static TeamManager *GetInstance();
    static void DestroyInstance(TeamManager *manager);

    TeamManager();
    ~TeamManager() override;

    // A new world with this system as its host; null for 255 or an
    // identifier in use. The world follows the host the mesh announces from
    // then on: one added after the announcement is given the host with
    // SetHost (FullyConnectedMesh2::GetHostSystem).
    TM_World *AddWorld(unsigned char worldId);
    void RemoveWorld(unsigned char worldId);
    unsigned int GetWorldCount() const { return worldList.Size(); }
    TM_World *GetWorldAtIndex(unsigned int index) const { return index < worldList.Size() ? worldList[index] : nullptr; }
    TM_World *GetWorldWithId(unsigned char worldId) const;
    void SetAutoManageConnections(bool autoManage);
    void SetTopology(TMTopology newTopology) { topology = newTopology; }
    TMTopology GetTopology() const { return topology; }

    // Decoders of the messages the application receives. Unknown worlds,
    // members and teams come back as null.
    void DecomposeTeamFull(Packet *packet, TM_World **world, TM_TeamMember **teamMember, TM_Team **team,
                           unsigned short &currentMembers, unsigned short &memberLimitIncludingBalancing,
                           bool &balancingIsActive, unsigned char &joinPermissions);
    void DecomposeTeamLocked(Packet *packet, TM_World **world, TM_TeamMember **teamMember, TM_Team **team,
                             unsigned short &currentMembers, unsigned short &memberLimitIncludingBalancing,
                             bool &balancingIsActive, unsigned char &joinPermissions);
    void DecodeTeamAssigned(Packet *packet, TM_World **world, TM_TeamMember **teamMember);
    void DecodeTeamCancelled(Packet *packet, TM_World **world, TM_TeamMember **teamMember, TM_Team **teamCancelled);

    // Removes every world.
    void Clear();

    static void EncodeTeamAssigned(BitStream *out, TM_TeamMember *member);
    static void EncodeTeamFull(BitStream *out, TM_TeamMember *member, TM_Team *team);
    static void EncodeTeamLocked(BitStream *out, TM_TeamMember *member, TM_Team *team);
    // With no team: UNASSIGNED_NETWORK_ID, 0 members, limit 0, no
    // balancing, permissions 0.
    static void EncodeTeamFullOrLocked(BitStream *out, TM_TeamMember *member, TM_Team *team);

    void OnAttach() override;
    void Update() override {}
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;

  protected:
    friend class TM_World;
    friend class TM_TeamMember;
    friend class TM_Team;

    struct HeldMessage {
        unsigned char worldId;
        KelvorGUID sender;
        SystemAddress senderAddress;
        unsigned char *data;
        unsigned int length;
    };

    // Keeps a copy of a message until the world's next host change.
    void Hold(const Packet *packet, unsigned char worldId);
    // Runs the world's held messages again (holding none a second time).
    void ReplayHeld(TM_World *world);
    void DropHeldOfWorld(unsigned char worldId);
    void DropHeldFrom(KelvorGUID sender);
    void FreeHeld(unsigned int index);
    void DecomposeFullOrLocked(Packet *packet, TM_World **world, TM_TeamMember **teamMember, TM_Team **team,
                               unsigned short &currentMembers, unsigned short &memberLimitIncludingBalancing,
                               bool &balancingIsActive, unsigned char &joinPermissions);
    ReceiveVerdict OnTeamCancelled(Packet *packet);
    ReceiveVerdict OnFullOrLocked(Packet *packet);

    TM_World *worldSlots[WORLD_SLOTS];
    DataStructures::List<TM_World *> worldList;
    bool autoManageConnections;
    TMTopology topology;
    DataStructures::List<HeldMessage> heldMessages;
    unsigned int heldBytes;
};

} // namespace Kelvor
