/// \file
/// Lets systems that are all connected to one server, but not to each
/// other, exchange messages through it by name. On the server each system
/// may register a unique name, send to another name, join one named group at
/// a time and send to everyone else in it. The same class runs on the
/// clients, where its operations only send requests: the server's answers
/// and relayed messages reach the application as ID_RELAY_PLUGIN packets.
#pragma once

#include "KelvorExport.h"

#include "KelString.h"
#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "PluginInterface2.h"

#include <map>
#include <string>
#include <vector>

namespace Kelvor {

class BitStream;

/// The sub-identifiers after ID_RELAY_PLUGIN.
enum RelayPluginEnums {
    RELAY_FORWARD_TO_PARTICIPANT = 0,   ///< client: priority, reliability, channel, target name, payload
    RELAY_REGISTER_REQUEST = 1,         ///< client: name
    RELAY_UNREGISTER_REQUEST = 2,       ///< client
    RELAY_GROUP_MESSAGE_REQUEST = 3,    ///< client: priority, reliability, channel, payload
    RELAY_JOIN_GROUP_REQUEST = 4,       ///< client: group name
    RELAY_LEAVE_GROUP_REQUEST = 5,      ///< client
    RELAY_GROUP_LIST_REQUEST = 6,       ///< client
    RELAY_MESSAGE_FROM_PARTICIPANT = 7, ///< server: sender's name, aligned payload
    RELAY_REGISTER_REFUSED = 8,         ///< server: the requested name
    RELAY_REGISTER_NOT_CONNECTED = 9,
    RELAY_REGISTER_NAME_TAKEN = 10,
    RELAY_REGISTER_ACCEPTED = 11,
    RELAY_MEMBER_JOINED = 12,           ///< server: the joiner's name
    RELAY_MEMBER_LEFT = 13,             ///< server: the leaver's name
    RELAY_GROUP_MESSAGE = 14,           ///< server: sender's name, aligned payload
    RELAY_GROUP_LIST = 15,              ///< server: count; per group its name and member count
    RELAY_JOIN_GROUP_ACCEPTED = 16,     ///< server: member count, names in joining order
    RELAY_JOIN_GROUP_REFUSED = 17       ///< server
};

/// "RELAY_REGISTER_ACCEPTED", ...; "unknown" for other values.
KELVOR_API const char *RelayPluginMessageName(int subIdentifier);

class KELVOR_API RelayPlugin : public PluginInterface2 {
  public:
    /// The longest name or group name the server takes (characters).
    static const unsigned int MAX_NAME_LENGTH = 255;

    static RelayPlugin *GetInstance();
    static void DestroyInstance(RelayPlugin *instance);

    RelayPlugin();
    ~RelayPlugin() override;

    // ------------------------------------------------------------ client side

    void AddParticipantRequestFromClient(const KelString &name, const KelvorGUID &relayServerGuid);
    void RemoveParticipantRequestFromClient(const KelvorGUID &relayServerGuid);
    /// The unread bits of payload go to the participant registered as name,
    /// with these send settings on both legs.
    void SendToParticipant(const KelvorGUID &relayServerGuid, const KelString &name, BitStream *payload,
                           PacketPriority priority, PacketReliability reliability, char orderingChannel);
    /// The unread bits of payload go to everyone else in this system's group.
    void SendGroupMessage(const KelvorGUID &relayServerGuid, BitStream *payload, PacketPriority priority,
                          PacketReliability reliability, char orderingChannel);
    void JoinGroupRequest(const KelvorGUID &relayServerGuid, KelString groupName);
    void LeaveGroup(const KelvorGUID &relayServerGuid);
    void GetGroupList(const KelvorGUID &relayServerGuid);

    // ------------------------------------------------------------ server side

    /// False by default: registration requests from clients are refused.
    void SetAcceptAddParticipantRequests(bool accept) { acceptAddParticipantRequests = accept; }
    /// Registers a connected system under a free name: RELAY_REGISTER_ACCEPTED,
    /// RELAY_REGISTER_NAME_TAKEN or RELAY_REGISTER_NOT_CONNECTED. A system
    /// registered under another name leaves its group and that name first.
    RelayPluginEnums AddParticipantOnServer(const KelString &name, const KelvorGUID &guid);
    void RemoveParticipantOnServer(const KelvorGUID &guid);
    unsigned int GetParticipantCount() const { return static_cast<unsigned int>(participantsByGuid.size()); }
    unsigned int GetGroupCount() const { return static_cast<unsigned int>(groups.size()); }

    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

    struct StrAndGuidAndRoom {
        KelString str;
        KelvorGUID guid;
        KelString currentRoom;
    };
    struct StrAndGuid {
        KelString str;
        KelvorGUID guid;
    };
    struct RP_Group {
        KelString roomName;
        std::vector<StrAndGuid> usersInRoom;
    };

  private:
    void OnForwardToParticipant(Packet *packet);
    void OnRegisterRequest(Packet *packet);
    void OnGroupMessageRequest(Packet *packet);
    void OnJoinGroupRequest(Packet *packet);
    void OnGroupListRequest(Packet *packet);
    void LeaveGroup(StrAndGuidAndRoom *participant);
    StrAndGuidAndRoom *FindByGuid(const KelvorGUID &guid) const;
    RP_Group *FindGroup(const KelString &name) const;
    void SendName(unsigned char subIdentifier, const KelString &name, const KelvorGUID &to);
    void SendToServer(const BitStream &message, const KelvorGUID &relayServerGuid);

    std::map<std::string, StrAndGuidAndRoom *> participantsByName;
    std::map<uint64_t, StrAndGuidAndRoom *> participantsByGuid;
    std::vector<RP_Group *> groups;
    bool acceptAddParticipantRequests;
};

} // namespace Kelvor
