// Opens a direct UDP path to another peer behind a NAT. Both peers are
// connected to the same facilitator (NatPunchthroughServer); OpenNAT asks it
// to pair them, it gives both the same start time, and from then each fires
// short out-of-band datagrams at the other's internal addresses and at the
// external ports it expects, on a fixed schedule, until one gets through. The
// application learns the outcome from a packet: ID_NAT_PUNCHTHROUGH_SUCCEEDED
// (its systemAddress is the address that worked, ready for Connect) or
// ID_NAT_PUNCHTHROUGH_FAILED; the second byte is 1 on the side that asked.
//
// Before its first request the client measures how its NAT numbers new
// flows (the port stride) by probing the facilitator's second socket, so that
// it can predict the external port its next flow will get.
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"
#include "DS_Queue.h"
#include "KelPrintfFormat.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

// Receives the client's diagnostic texts.
class KELVOR_API NatPunchthroughDebugInterface {
  public:
    virtual ~NatPunchthroughDebugInterface() = default;
    virtual void OnClientMessage(const char *msg) = 0;
};

// Prints each text and a newline to standard output.
class KELVOR_API NatPunchthroughDebugInterface_Printf : public NatPunchthroughDebugInterface {
  public:
    void OnClientMessage(const char *msg) override;
};

// Timing and counts of an attempt; times in milliseconds.
struct KELVOR_API PunchthroughConfiguration {
    PunchthroughConfiguration();

    Time timeBetweenInternalPunches; // spacing of sends to internal addresses (15)
    Time timeBetweenExternalPunches; // spacing of sends to one external port (50)
    int sendsPerInternalAddress;     // 2
    int sendsPerExternalPort;        // 8
    int waitAfterInternalAttempts;   // pause after the last internal send (30)
    int externalPortRange;           // highest offset tried above the remote's reported port (2)
    int waitAfterFirstTTL;           // pause after the low time-to-live datagram (100)
    int waitBetweenExternalPorts;    // pause before the next external port (200)
    int waitAfterAllAttempts;        // pause before the attempt fails (200)
    int internalAddressesToCheck;    // how many of the remote's internal addresses are tried (5, at most 10)
    bool retryOnceOnFailure;         // ask the facilitator once more after a failure (false)
};

class KELVOR_API NatPunchthroughClient : public PluginInterface2 {
  public:
    // The remote's internal addresses an attempt carries.
    static const int MAX_INTERNAL_ADDRESSES = 10;
    // A stride measurement that has no answer by then is given up.
    static const Time STRIDE_PROBE_TIMEOUT_MS = 5000;
    // Remotes whose first attempt failed and that wait for a second one: at
    // most this many; beyond, a failure is final at once.
    static const unsigned int MAX_FAILED_ATTEMPTS = 32;
    // After a success, the remote's punches of that attempt are answered
    // this long (at most sendsPerExternalPort of them): it may not have
    // heard ours yet.
    static const Time ANSWER_AFTER_SUCCESS_MS = 3000;

    enum PortStrideState {
        HAS_PORT_STRIDE = 0,
        UNTESTED_PORT_STRIDE = 1,
        CALCULATING_PORT_STRIDE = 2,
        INCAPABLE_PORT_STRIDE = 3
    };

    static NatPunchthroughClient *GetInstance();
    static void DestroyInstance(NatPunchthroughClient *instance);

    NatPunchthroughClient();
    ~NatPunchthroughClient() override;

    // Asks the facilitator for a path to destination. False when the peer
    // is not connected to the facilitator; otherwise the request is sent (or
    // queued behind the stride measurement) and the answer comes as a packet.
    bool OpenNAT(KelvorGUID destination, const SystemAddress &facilitator);
    PunchthroughConfiguration *GetPunchthroughConfiguration() { return &configuration; }
    // Null clears it; the sink is not owned.
    void SetDebugInterface(NatPunchthroughDebugInterface *i) { debugInterface = i; }
    // Starts a stride measurement (OpenNAT does so itself the first time).
    // Useful on a side that only waits to be reached: its reports then carry
    // a prediction too.
    void FindRouterPortStride(const SystemAddress &facilitator);
    // Decimal texts of the external port (as the facilitator sees it) and of
    // the first socket's local port, into buffers of at least 6 characters.
    void GetUPNPPortMappings(char *externalPort, char *internalPort, const SystemAddress &facilitator);
    // Ends the current attempt and forgets retries and queued requests.
    void Clear();

    PortStrideState GetPortStrideState() const { return strideState; }
    uint16_t GetPortStride() const { return portStride; }

    void OnAttach() override;
    void OnDetach() override;
    void OnKelPeerShutdown() override;
    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;

    // The attempt in progress (or the last one).
    struct KELVOR_API SendPing {
        enum TestMode {
            TESTING_INTERNAL_IPS = 0,
            WAITING_FOR_INTERNAL_IPS_RESPONSE = 1,
            TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_FACILITATOR_PORT = 2,
            TESTING_EXTERNAL_IPS_1024_TO_FACILITATOR_PORT = 3,
            TESTING_EXTERNAL_IPS_FACILITATOR_PORT_TO_1024 = 4,
            TESTING_EXTERNAL_IPS_1024_TO_1024 = 5,
            WAITING_AFTER_ALL_ATTEMPTS = 6,
            PUNCHING_FIXED_PORT = 7
        };
        static const char *TestModeToString(TestMode mode);

        Time nextStepTime = 0; // 0 = no attempt in progress
        SystemAddress remoteAddress; // from the facilitator; later the address that answered
        SystemAddress facilitatorAddress;
        SystemAddress remoteInternalAddresses[MAX_INTERNAL_ADDRESSES];
        KelvorGUID remoteGuid;
        bool isRequester = false;
        int attemptIndex = 0;
        int sendsAtStep = 0;
        int fixedPortSendLimit = 0;
        uint16_t sessionId = 0;
        bool ttlSent = false;
        TestMode mode = TESTING_INTERNAL_IPS;
        // The external address the facilitator gave: punches count only from
        // its IP or from one of the internal addresses.
        SystemAddress remoteExternalAddress;
    };

    struct AddrAndGuid {
        SystemAddress address;
        KelvorGUID guid;
        bool isRequester = false;
    };

    struct DSTAndFac {
        KelvorGUID destinationGuid;
        SystemAddress facilitatorAddress;
    };

  protected:
    // The clock the schedule runs on; tests replace it to step through time.
    virtual Time CurrentTime() const;

    void OnGetMostRecentPort(Packet *packet);
    void OnConnectAtTime(Packet *packet);
    void OnPunchthroughFailure();
    void OnReadyForNextPunchthrough();
    void SendPunchthrough(KelvorGUID destination, const SystemAddress &facilitator);
    void SendQueuedOpenNAT();

  private:
    void RunScheduleStep();
    void CountExternalSend(Time stepTime);
    ReceiveVerdict OnPunch(Packet *packet);
    void OnUnidirectionalPunch(Packet *packet);
    void OnBidirectionalPunch(Packet *packet, uint16_t ourExternalPort);
    bool AnswersRecentSuccess(const Packet *packet, uint16_t sessionId, Time now) const;
    void OnBoundAddresses(Packet *packet);
    void OnStrideProbeReply(Packet *packet);
    void OnFacilitatorReply(Packet *packet);
    void OnLostFacilitator();
    void SendPunch(const SystemAddress &target, unsigned char subIdentifier);
    void SendLowTTL(const SystemAddress &target);
    void PushOutcome(unsigned char id, const SystemAddress &address, const KelvorGUID &guid, bool isRequester);
    bool RemoveFailedAttempt(const KelvorGUID &guid);
    void Report(const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);

    SendPing currentAttempt;
    uint16_t mostRecentExternalPort;
    PunchthroughConfiguration configuration;
    NatPunchthroughDebugInterface *debugInterface;
    DataStructures::List<AddrAndGuid> failedAttempts;
    DataStructures::Queue<DSTAndFac> queuedOpenNat;
    uint16_t portStride;
    PortStrideState strideState;
    Time strideProbeDeadline;
    // Where the stride measurement asked and probed: replies count only from
    // their IPs.
    SystemAddress strideFacilitator;
    SystemAddress strideProbeTarget;
    // The session of the facilitator's last port query: the start notice
    // must come from there, with that session.
    bool portQueryPending;
    uint16_t portQuerySession;
    // The last success, whose remote's punches are answered for a while.
    SendPing lastSuccess;
    Time lastSuccessTime;
    int successAnswersLeft;
};

} // namespace Kelvor
