// A simple team scheme: teams are small integers with a size limit each,
// every member (a NetworkID the application picks, owned by the system
// that asks for it) is on at most one team, and one host decides every
// assignment. Each system keeps the members it owns; the host keeps the
// record of all of them, assigns teams on request, keeps teams even when
// asked to, swaps members who want each other's team, and fills places
// that free up from waiting requests. The host is this system until the
// mesh (FullyConnectedMesh2) announces another; then every system reports
// its members to the new host.
//
// Attach either this or TeamManager to a peer, not both: they share
// ID_TEAM_BALANCER_INTERNAL.
#pragma once

#include "DS_List.h"
#include "KelMemoryOverride.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>
#include <functional>
#include <unordered_map>

namespace Kelvor {

// Team identifiers are below the number of teams; this one means none.
const unsigned char TEAM_ID_NONE = 255;

enum DefaultAssigmentAlgorithm {
    ASSIGN_SMALLEST_TEAM = 0,      // the team with the fewest members (ties: the lowest identifier)
    ASSIGN_FIRST_NON_FULL_TEAM = 1 // the lowest identifier with room
};

enum TeamBalancerOperation : unsigned char {
    TB_STATUS_UPDATE_TO_NEW_HOST = 0,
    TB_CANCEL_TEAM_REQUEST = 1,
    TB_REQUEST_ANY_TEAM = 2,
    TB_REQUEST_SPECIFIC_TEAM = 3
};

class KELVOR_API TeamBalancer : public PluginInterface2 {
  public:
    // One status report lists at most this many members; more go in
    // several reports.
    static constexpr unsigned int MAX_REPORT_ENTRIES = 255;
    // The host keeps at most this many records (team sizes are 16-bit).
    static constexpr unsigned int MAX_HOST_RECORDS = 65535;

    // A member this system owns.
    struct MyTeamMembers {
        NetworkID memberId;
        unsigned char currentTeam;
        unsigned char requestedTeam; // TEAM_ID_NONE when none
    };

    // The host's record of any member, named by (memberId, memberGuid).
    struct TeamMember {
        KelvorGUID memberGuid;
        NetworkID memberId;
        unsigned char currentTeam;
        unsigned char requestedTeam;
    };

    static TeamBalancer *GetInstance();
    static void DestroyInstance(TeamBalancer *instance);

    TeamBalancer();
    ~TeamBalancer() override;

    // Sets a team's limit; teams below it that did not exist are made with
    // limit 0. Team TEAM_ID_NONE is not a team: refused.
    void SetTeamSizeLimit(unsigned char team, unsigned short limit);
    void SetDefaultAssignmentAlgorithm(DefaultAssigmentAlgorithm algorithm);
    // On the host, turning it on evens the teams at once (unless locked).
    void SetForceEvenTeams(bool force);
    // While locked the host moves nobody on request; unlocking serves the
    // requests that waited (mutual ones first).
    void SetLockTeams(bool lock);
    // Asks the host for a team (TEAM_ID_NONE: for no team) for a member
    // this system owns.
    void RequestSpecificTeam(NetworkID memberId, unsigned char team);
    void CancelRequestSpecificTeam(NetworkID memberId);
    void RequestAnyTeam(NetworkID memberId);
    // The member's team as this system knows it, TEAM_ID_NONE when none.
    unsigned char GetMyTeam(NetworkID memberId) const;
    // Forgets a member of this system (and its record, on the host); sends nothing.
    void DeleteMember(NetworkID memberId);

    void OnAttach() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

  protected:
    struct RecordKey {
        NetworkID memberId;
        uint64_t guid;
        bool operator==(const RecordKey &other) const { return memberId == other.memberId && guid == other.guid; }
    };
    struct RecordKeyHash {
        size_t operator()(const RecordKey &key) const {
            return std::hash<uint64_t>()(key.memberId * 0x9E3779B97F4A7C15ull ^ key.guid);
        }
    };
    // Where each record sits in hostMembers, so that lookups stay cheap
    // however many members there are.
    typedef std::unordered_map<RecordKey, unsigned int, RecordKeyHash, std::equal_to<RecordKey>,
                               KelAllocator<std::pair<const RecordKey, unsigned int>>>
        RecordIndex;

    bool IsHost() const;
    KelvorGUID MyGuid() const;
    unsigned int TeamCount() const { return teamSizeLimits.Size(); }
    bool ValidTeam(unsigned char team) const { return team < TeamCount(); }
    int LocalIndex(NetworkID memberId) const;
    int RecordIndexOf(NetworkID memberId, KelvorGUID owner) const;
    void SendToHost(TeamBalancerOperation operation, NetworkID memberId, unsigned char team, bool withTeam);
    void SendStatusReports();
    void SendTeamMessage(MessageID id, unsigned char team, NetworkID memberId, bool withMember, KelvorGUID to);

    // Host side.
    void OnRequestAnyTeam(NetworkID memberId, KelvorGUID owner);
    void OnRequestSpecificTeam(NetworkID memberId, unsigned char team, KelvorGUID owner);
    void OnCancelTeamRequest(NetworkID memberId, KelvorGUID owner);
    void OnStatusUpdateToNewHost(BitStream &message, KelvorGUID owner);
    unsigned char GetNextDefaultTeam() const;
    bool TeamWouldBeOverpopulatedOnAddition(unsigned char team, unsigned int memberCount) const;
    bool TeamWouldBeUnderpopulatedOnLeave(unsigned char team, unsigned int memberCount) const;
    bool TeamsWouldBeEvenOnSwitch(unsigned char to, unsigned char from) const;
    bool AddTeamMember(const TeamMember &record);
    void RemoveTeamMember(unsigned int index);
    void SwitchMemberTeam(unsigned int index, unsigned char team);
    void SwapTeamMembersByRequest(unsigned int first, unsigned int second);
    void NotifyTeamAssigment(unsigned int index);
    void EvenTeams();
    void MoveMemberThatWantsToJoinTeam(unsigned char team);
    void ClearHostRecords();

    KelvorGUID hostGuid;
    DefaultAssigmentAlgorithm defaultAssigmentAlgorithm;
    bool forceEvenTeams;
    bool lockTeams;
    DataStructures::List<MyTeamMembers> localMembers;
    DataStructures::List<unsigned short> teamSizeLimits;
    DataStructures::List<unsigned short> teamSizes;
    DataStructures::List<TeamMember> hostMembers;
    RecordIndex hostIndex;
};

} // namespace Kelvor
