// The facilitator of UDP hole punching. Attached to a peer on a publicly
// reachable address, it makes every system connected to that peer a user.
// When one user asks to reach another (ID_NAT_PUNCHTHROUGH_REQUEST), it asks
// both which external port they expect to use next, then tells both at once
// where to send and when to start (ID_NAT_CONNECT_AT_TIME); the punching
// itself is the clients' work (NatPunchthroughClient). Each user takes part in
// one attempt at a time; further requests wait their turn.
//
// A second socket on the peer (bound next to the first) lets clients measure
// how their NAT numbers new flows: it answers their out-of-band stride probes
// with the source port it saw, through the socket that received the probe.
//
// What any user learns: the addresses, internal ones included, of every user
// it names by GUID. Handing these out is the facilitator's job; run it only
// for systems that may know each other's addresses.
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"
#include "DS_OrderedList.h"
#include "KelPrintfFormat.h"
#include "KelString.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

// Receives the facilitator's diagnostic texts.
class KELVOR_API NatPunchthroughServerDebugInterface {
  public:
    virtual ~NatPunchthroughServerDebugInterface() = default;
    virtual void OnServerMessage(const char *msg) = 0;
};

// Prints each text and a newline to standard output.
class KELVOR_API NatPunchthroughServerDebugInterface_Printf : public NatPunchthroughServerDebugInterface {
  public:
    void OnServerMessage(const char *msg) override;
};

class KELVOR_API NatPunchthroughServer : public PluginInterface2 {
  public:
    // Waiting for the port reports of a started attempt ends after this long.
    static const Time ATTEMPT_TIMEOUT_MS = 10000;
    static const Time TIMEOUT_SCAN_INTERVAL_MS = 250;
    // The most socket addresses the facilitator reports.
    static const unsigned int MAX_BOUND_ADDRESSES = 10;

    static NatPunchthroughServer *GetInstance();
    static void DestroyInstance(NatPunchthroughServer *instance);

    NatPunchthroughServer();
    ~NatPunchthroughServer() override;

    // Null clears it; the sink is not owned.
    void SetDebugInterface(NatPunchthroughServerDebugInterface *i) { debugInterface = i; }

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;

    struct User;

    // One request to open a path between two users. It sits in the attempt
    // lists of both, and is deleted once.
    struct ConnectionAttempt {
        enum Phase { NAT_ATTEMPT_PHASE_NOT_STARTED = 0, NAT_ATTEMPT_PHASE_GETTING_RECENT_PORTS = 1 };

        User *sender = nullptr;
        User *recipient = nullptr;
        uint16_t sessionId = 0;
        Time phaseStartTime = 0;
        Phase phase = NAT_ATTEMPT_PHASE_NOT_STARTED;
    };

    // One connected system.
    struct KELVOR_API User {
        KelvorGUID guid;
        SystemAddress systemAddress;
        uint16_t mostRecentPort = 0; // reported for the running attempt; 0 = not yet
        bool readyForAttempt = true;
        DataStructures::List<ConnectionAttempt *> attempts;

        // Deletes the attempt if it is in this user's list, and removes it.
        void DeleteConnectionAttempt(ConnectionAttempt *ca);
        // Removes it from the list without deleting it.
        void DerefConnectionAttempt(ConnectionAttempt *ca);
        bool HasConnectionAttemptToUser(User *user);
        void LogConnectionAttempts(KelString &log);
    };

  protected:
    void OnNATPunchthroughRequest(Packet *packet);
    void OnGetMostRecentPort(Packet *packet);
    void OnClientReady(Packet *packet);
    void StartPunchthroughForUser(User *user);

    // The clock and the ping estimate the facilitator schedules with; tests
    // replace them to drive it through time and chosen round trips.
    virtual Time CurrentTime() const;
    virtual int AveragePing(const SystemAddress &systemAddress);

  public:
    // -1, 0 or 1 as the key sorts before, with or after the user's GUID.
    static int NatPunchthroughUserComp(const KelvorGUID &key, User *const &data);

  private:
    typedef DataStructures::OrderedList<KelvorGUID, User *, NatPunchthroughUserComp> UserList;

    User *FindUser(const KelvorGUID &guid) const;
    void SendToUser(const BitStream &message, const User *user);
    void SendGuidNotice(unsigned char id, const KelvorGUID &guid, const User *to);
    void SendGuidAndSessionNotice(unsigned char id, const KelvorGUID &guid, uint16_t sessionId, const User *to);
    void SendConnectAtTime(const User *to, const User *other, uint16_t sessionId, Time startTime, bool isRequester);
    void OnRequestBoundAddresses(Packet *packet);
    void OnStrideProbe(Packet *packet);
    void TimeOutAttempts(Time now);
    void Report(const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);

    Time lastTimeoutScan;
    UserList usersByGuid;
    uint16_t nextSessionId;
    NatPunchthroughServerDebugInterface *debugInterface;
    SystemAddress boundAddresses[MAX_BOUND_ADDRESSES];
    uint8_t boundAddressCount;
};

} // namespace Kelvor
