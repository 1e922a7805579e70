// Tells every system whom its directly connected systems are connected to,
// and at what ping. A system that gains a connection announces it to its
// other connections and sends the newcomer its own list; one that loses a
// connection announces the loss. From what it hears the plugin answers
// questions about the wider graph: is A connected to B, what is the ping
// between two systems, which system has the lowest average ping.
//
// Trust: announcements are not authenticated. A connected system can claim
// connections it does not have and pings it did not measure; the answers
// here are only as true as the systems that sent them.
#pragma once

#include "DS_OrderedList.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

class BitStream;

class KELVOR_API ConnectionGraph2 : public PluginInterface2 {
  public:
    // The most connections kept for one remote system: a system cannot make
    // this one hold more however many it announces.
    static constexpr unsigned int MAX_CONNECTIONS_PER_REMOTE_SYSTEM = 4096;

    struct SystemAddressAndGuid {
        SystemAddress systemAddress;
        KelvorGUID guid;
        // The ping the remote system reported to that system (65535: unknown).
        uint16_t sendersPingToThatSystem;
    };
    static int SystemAddressAndGuidComp(const SystemAddressAndGuid &key, const SystemAddressAndGuid &data);

    typedef DataStructures::OrderedList<SystemAddressAndGuid, SystemAddressAndGuid, SystemAddressAndGuidComp>
        ConnectionList;

    // A directly connected system and what it said about its own connections.
    struct RemoteSystem {
        ConnectionList remoteConnections;
        KelvorGUID guid;
    };
    static int RemoteSystemComp(const KelvorGUID &key, RemoteSystem *const &data);

    static ConnectionGraph2 *GetInstance();
    static void DestroyInstance(ConnectionGraph2 *instance);

    ConnectionGraph2();
    ~ConnectionGraph2() override;

    // Copies up to *inOutLength of the remote system's connections into
    // whichever arrays are given and sets *inOutLength to the number copied.
    // False (and 0) when both arrays are null, the length is null or 0, or
    // the system is not a directly connected participant.
    bool GetConnectionListForRemoteSystem(KelvorGUID remoteSystemGuid, SystemAddress *saOut, KelvorGUID *guidOut,
                                          unsigned int *inOutLength) const;
    // Whether g1, a directly connected system, reported a connection to g2.
    bool ConnectionExists(KelvorGUID g1, KelvorGUID g2) const;
    // 0 for a system to itself, the measured ping when one side is this
    // peer, the reported ping otherwise; -1 when nothing is known.
    int GetPingBetweenSystems(KelvorGUID g1, KelvorGUID g2) const;
    // The system whose mean ping to its own connections is lowest, this
    // peer included; this peer's GUID when nothing better is known.
    KelvorGUID GetLowestAveragePingSystem() const;

    // On by default: every new connection becomes a participant.
    void SetAutoProcessNewConnections(bool b) { autoProcessNewConnections = b; }
    bool GetAutoProcessNewConnections() const { return autoProcessNewConnections; }
    // Announces the system to the other connections, sends it this peer's
    // list, and starts keeping what it reports.
    void AddParticipant(const SystemAddress &systemAddress, KelvorGUID guid);
    void GetParticipantList(DataStructures::OrderedList<KelvorGUID, KelvorGUID> &participantList) const;

    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;
    // After a shutdown no connection is left to report on.
    void OnKelPeerShutdown() override;

  protected:
    void Clear();
    RemoteSystem *FindRemoteSystem(KelvorGUID guid) const;
    void SendToOthers(BitStream &message, const SystemAddress &exclude);
    // Tells the others of the newcomer and the newcomer of the others.
    void AnnounceParticipant(const SystemAddress &systemAddress, KelvorGUID guid);

    DataStructures::OrderedList<KelvorGUID, RemoteSystem *, RemoteSystemComp> remoteSystems;
    bool autoProcessNewConnections;
};

} // namespace Kelvor
