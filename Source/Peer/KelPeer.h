// KelPeer: one endpoint of the protocol. It owns its UDP sockets (each with a
// receive thread), an update thread that does all protocol work, a table of
// remote-system slots each with its reliability layer, and the queues that
// hand datagrams, commands and packets between those threads and the
// application. In polling mode there are no threads: the application's
// thread does the same work in its own loop.
//
// The unit is split by subject: KelPeer.cpp (the frame: startup, shutdown,
// threads, queues, packets), KelPeerPolling.cpp (the polling mode: cycles run
// by the application, sockets drained without receive threads, sends handed
// straight to the layers), KelPeerOffline.cpp (offline datagrams and the
// connection handshake), KelPeerConnections.cpp (connected systems: sending,
// closing, pings and the per-slot update work) and KelPeerQueries.cpp (slot
// lookups and the application's questions about its connections).
#pragma once

#include "BanList.h"
#include "BitStream.h"
#include "DS_List.h"
#include "DS_Queue.h"
#include "KelPeerInterface.h"
#include "KelThread.h"
#include "PluginInterface2.h"
#include "Rand.h"
#include "ReliabilityLayer.h"
#include "RemoteSystemLookup.h"
#include "SignaledEvent.h"
#include "SimpleMutex.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace Kelvor {

// Marks every offline datagram; always written byte-aligned.
extern const unsigned char OFFLINE_MESSAGE_DATA_ID[16];
const unsigned int MAXIMUM_NUMBER_OF_INTERNAL_IDS = 10;
const unsigned char KELVOR_PROTOCOL_VERSION = 6;
const int NUMBER_OF_MTU_SIZES = 3;
extern const int mtuSizes[NUMBER_OF_MTU_SIZES];
const int UDP_HEADER_SIZE = 28;
const unsigned int PING_TIMES_ARRAY_SIZE = 5;

// The state of one remote-system slot.
enum ConnectMode {
    MODE_IDLE = 0,
    MODE_CLOSE_WHEN_SENT = 1,          // close once everything queued has been sent
    MODE_CLOSE_SILENTLY_WHEN_SENT = 2, // the same, without telling the application
    MODE_CLOSE_WHEN_ACKED = 3,         // close once nothing awaits acknowledgement
    MODE_REQUEST_SENT = 4,             // we sent ID_CONNECTION_REQUEST
    MODE_REQUEST_ACCEPTED = 5,         // we accepted a request
    MODE_UNVERIFIED = 6,               // reserved by ID_OPEN_CONNECTION_REQUEST_2
    MODE_CONNECTED = 7
};

class KelPeer : public KelPeerInterface, public KVS2EventHandler {
  public:
    KelPeer();
    ~KelPeer() override;

    // ---- KelPeerInterface
    StartupOutcome Startup(unsigned int maxConnections, SocketDescriptor *socketDescriptors,
                           unsigned socketDescriptorCount, int threadPriority = -99999) override;
    bool InitializeSecurity(const char *publicKey, const char *privateKey, bool requireClientKey = false) override;
    void DisableSecurity() override;
    void AddToSecurityExceptionList(const char *ip) override;
    void RemoveFromSecurityExceptionList(const char *ip) override;
    bool IsInSecurityExceptionList(const char *ip) override;
    void SetMaximumIncomingConnections(unsigned short numberAllowed) override;
    unsigned int GetMaximumIncomingConnections() const override;
    void SetUnverifiedConnectionLimit(unsigned int perAddress) override;
    unsigned int GetUnverifiedConnectionLimit() const override;
    unsigned short NumberOfConnections() const override;
    void SetIncomingPassword(const char *passwordData, int passwordDataLength) override;
    void GetIncomingPassword(char *passwordData, int *passwordDataLength) override;
    ConnectOutcome Connect(const char *host, unsigned short remotePort, const char *passwordData,
                           int passwordDataLength, const char *publicKey = nullptr, unsigned connectionSocketIndex = 0,
                           unsigned sendConnectionAttemptCount = 12, unsigned timeBetweenSendConnectionAttemptsMS = 500,
                           TimeMS timeoutTime = 0) override;
    ConnectOutcome ConnectWithSocket(const char *host, unsigned short remotePort, const char *passwordData,
                                     int passwordDataLength, KelvorSocket2 *socket, const char *publicKey = nullptr,
                                     unsigned sendConnectionAttemptCount = 12,
                                     unsigned timeBetweenSendConnectionAttemptsMS = 500,
                                     TimeMS timeoutTime = 0) override;
    void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                  PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) override;
    bool IsActive() const override;
    bool GetConnectionList(SystemAddress *remoteSystems, unsigned short *numberOfSystems) const override;
    uint32_t GetNextSendReceipt() override;
    uint32_t IncrementNextSendReceipt() override;
    uint32_t Send(const char *data, const int length, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                  uint32_t forceReceiptNumber = 0) override;
    void SendLoopback(const char *data, const int length) override;
    uint32_t Send(const BitStream *bitStream, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                  uint32_t forceReceiptNumber = 0) override;
    uint32_t SendList(const char **data, const int *lengths, const int numParameters, PacketPriority priority,
                      PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                      bool broadcast, uint32_t forceReceiptNumber = 0) override;
    Packet *Receive() override;
    bool WaitForPacket(unsigned int maximumWaitMS) override;
    void DeallocatePacket(Packet *packet) override;
    unsigned int GetMaximumNumberOfPeers() const override;
    void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                         unsigned char orderingChannel = 0,
                         PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) override;
    LinkState GetConnectionState(const AddressOrGUID systemIdentifier) override;
    void CancelConnectionAttempt(const SystemAddress target) override;
    int GetIndexFromSystemAddress(const SystemAddress systemAddress) const override;
    SystemAddress GetSystemAddressFromIndex(unsigned int index) override;
    KelvorGUID GetGUIDFromIndex(unsigned int index) override;
    void GetSystemList(DataStructures::List<SystemAddress> &addresses,
                       DataStructures::List<KelvorGUID> &guids) const override;
    void AddToBanList(const char *IP, TimeMS milliseconds = 0) override;
    void RemoveFromBanList(const char *IP) override;
    void ClearBanList() override;
    bool IsBanned(const char *IP) override;
    void SetLimitIPConnectionFrequency(bool b) override;
    void Ping(const SystemAddress target) override;
    bool Ping(const char *host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
              unsigned connectionSocketIndex = 0) override;
    int GetAveragePing(const AddressOrGUID systemIdentifier) override;
    int GetLastPing(const AddressOrGUID systemIdentifier) const override;
    int GetLowestPing(const AddressOrGUID systemIdentifier) const override;
    void SetOccasionalPing(bool doPing) override;
    Time GetClockDifferential(const AddressOrGUID systemIdentifier) override;
    void SetOfflinePingResponse(const char *data, const unsigned int length) override;
    void GetOfflinePingResponse(char **data, unsigned int *length) override;
    SystemAddress GetInternalID(const SystemAddress systemAddress = UNASSIGNED_SYSTEM_ADDRESS,
                                const int index = 0) const override;
    void SetInternalID(SystemAddress systemAddress, int index = 0) override;
    SystemAddress GetExternalID(const SystemAddress target) const override;
    const KelvorGUID GetMyGUID() const override;
    SystemAddress GetMyBoundAddress(const int socketIndex = 0) override;
    const KelvorGUID &GetGuidFromSystemAddress(const SystemAddress input) const override;
    SystemAddress GetSystemAddressFromGuid(const KelvorGUID input) const override;
    bool GetClientPublicKeyFromSystemAddress(const SystemAddress input, char *client_public_key) const override;
    void SetTimeoutTime(TimeMS timeMS, const SystemAddress target) override;
    TimeMS GetTimeoutTime(const SystemAddress target) override;
    int GetMTUSize(const SystemAddress target) const override;
    unsigned int GetNumberOfAddresses() override;
    const char *GetLocalIP(unsigned int index) override;
    bool IsLocalIP(const char *ip) override;
    void AllowConnectionResponseIPMigration(bool allow) override;
    bool AdvertiseSystem(const char *host, unsigned short remotePort, const char *data, int dataLength,
                         unsigned connectionSocketIndex = 0) override;
    void SetSplitMessageProgressInterval(int interval) override;
    int GetSplitMessageProgressInterval() const override;
    void SetUnreliableTimeout(TimeMS timeoutMS) override;
    void SetAckDelay(TimeUS delayUS) override;
    TimeUS GetAckDelay() const override;
    void SetUpdateInterval(unsigned int milliseconds) override;
    unsigned int GetUpdateInterval() const override;
    void SetResendMargin(TimeUS marginUS) override;
    TimeUS GetResendMargin() const override;
    void SetLossTolerance(unsigned int percent) override;
    unsigned int GetLossTolerance() const override;
    void SetMaximumSendWindow(unsigned int datagrams) override;
    unsigned int GetMaximumSendWindow() const override;
    void UseLowLatencyProfile() override;
    void SetSplitMessageMemoryLimit(uint64_t bytes) override;
    uint64_t GetSplitMessageMemoryLimit() const override;
    int SendTTL(const char *host, unsigned short remotePort, int ttl, unsigned connectionSocketIndex = 0) override;
    void AttachPlugin(PluginInterface2 *plugin) override;
    void DetachPlugin(PluginInterface2 *plugin) override;
    void PushBackPacket(Packet *packet, bool pushAtHead) override;
    void ChangeSystemAddress(KelvorGUID guid, const SystemAddress &systemAddress) override;
    Packet *AllocatePacket(unsigned dataSize) override;
    KelvorSocket2 *GetSocket(const SystemAddress target) override;
    void GetSockets(DataStructures::List<KelvorSocket2 *> &sockets) override;
    void ReleaseSockets(DataStructures::List<KelvorSocket2 *> &sockets) override;
    void WriteOutOfBandHeader(BitStream *bitStream) override;
    void SetUserUpdateThread(UserUpdateThreadFunction function, void *data) override;
    void SetIncomingDatagramEventHandler(IncomingDatagramEventHandler handler) override;
    void ApplyNetworkSimulator(float packetloss, unsigned short minExtraPing,
                               unsigned short extraPingVariance) override;
    void SetPerConnectionOutgoingBandwidthLimit(unsigned maxBitsPerSecond) override;
    bool IsNetworkSimulatorActive() override;
    KelvorStatistics *GetStatistics(const SystemAddress systemAddress, KelvorStatistics *rns = nullptr) override;
    bool GetStatistics(const unsigned int index, KelvorStatistics *rns) override;
    void GetStatisticsList(DataStructures::List<SystemAddress> &addresses, DataStructures::List<KelvorGUID> &guids,
                           DataStructures::List<KelvorStatistics> &statistics) override;
    unsigned int GetReceiveBufferSize() override;
    bool RunUpdateCycle(BitStream &updateBitStream) override;
    bool SendOutOfBand(const char *host, unsigned short remotePort, const char *data, unsigned int dataLength,
                       unsigned connectionSocketIndex = 0) override;
    void SetPollingMode(bool polling) override;
    bool IsPollingMode() const override;

    // ---- KVS2EventHandler (called on the sockets' receive threads)
    void OnKVS2Recv(KVS2RecvStruct *recvStruct) override;
    void DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) override;
    KVS2RecvStruct *AllocKVS2RecvStruct(const char *file, unsigned int line) override;

    // Handles one received datagram as the update cycle does. Only the thread
    // that runs the update cycle may call it.
    void ProcessNetworkPacket(const SystemAddress &systemAddress, const char *data, const int length,
                              KelvorSocket2 *socket, TimeUS timeRead);

  private:
    // ---------------------------------------------------------------- records

    struct PingAndClockDifferential {
        uint16_t pingTime;      // ms; 65535 = no sample
        Time clockDifferential; // remote clock minus ours, used as a signed value
    };

    // One remote-system slot. Fields that application threads read (state,
    // addresses, GUID, pings, MTU, time-out) change only under
    // remoteSystemsMutex; everything else belongs to the update thread.
    struct RemoteSystemStruct {
        // What every datagram and every update of the slot reads comes first,
        // next to the start of the reliability layer, which keeps its own
        // such fields at its start: with many connections each of them begins
        // out of the cache, and this way it begins with a few lines.
        bool isActive = false;
        // In the list of slots the next cycle updates, whatever the interval.
        bool sweepPending = false;
        // The remote system passed the handshake's checks (the password, on a
        // server; on a client, the server it chose): only then may it deliver
        // application messages or receive broadcasts.
        bool verified = false;
        // The layer's time-out as the application last set or the peer
        // applied it; the update thread hands a changed value to the layer.
        bool timeoutChanged = false;
        TimeMS timeoutTime = 0;
        ConnectMode connectMode = MODE_IDLE;
        int MTUSize = 0;
        uint16_t lowestPing = 65535;
        SystemIndex remoteSystemIndex = 0;
        KelvorSocket2 *kelvorSocket = nullptr;
        Time nextPingTime = 0;
        Time lastReliableSend = 0;
        Time connectionTime = 0;
        SystemAddress systemAddress;
        KelvorGUID guid;
        ReliabilityLayer reliabilityLayer;

        bool weInitiatedTheConnection = false;
        SystemAddress myExternalSystemAddress;
        SystemAddress theirInternalSystemAddress[MAXIMUM_NUMBER_OF_INTERNAL_IDS];
        PingAndClockDifferential pingAndClockDifferential[PING_TIMES_ARRAY_SIZE];
        Time pingAndClockDifferentialWriteIndex = 0;
    };

    // One outgoing connection attempt.
    struct RequestedConnectionStruct {
        SystemAddress systemAddress;
        Time nextRequestTime = 0;
        unsigned char requestsMade = 0;
        char outgoingPassword[256];
        unsigned char outgoingPasswordLength = 0;
        unsigned int socketIndex = 0;
        unsigned int sendConnectionAttemptCount = 12;
        unsigned int timeBetweenSendConnectionAttemptsMS = 500;
        TimeMS timeoutTime = 0;
        KelvorSocket2 *socket = nullptr;
    };

    // One command from an application thread to the update thread.
    struct BufferedCommandStruct {
        enum Command {
            BCS_SEND = 0,
            BCS_CLOSE_CONNECTION = 1,
            BCS_GET_SOCKET = 2,
            BCS_CHANGE_SYSTEM_ADDRESS = 3
        };
        BitSize_t numberOfBitsToSend = 0;
        PacketPriority priority = PRIORITY_LOW;
        PacketReliability reliability = DELIVER_UNRELIABLE;
        char orderingChannel = 0;
        AddressOrGUID systemIdentifier;
        bool broadcast = false;
        ConnectMode connectionMode = MODE_IDLE;
        char *data = nullptr;
        uint32_t receipt = 0;     // a send's; a socket query's number
        Command command = BCS_SEND;
    };

    // The answer to one socket query, with the query's number: an answer
    // that comes after its caller gave up is known as stale, never taken
    // for the next caller's.
    struct SocketQueryOutput {
        DataStructures::List<KelvorSocket2 *> sockets;
        uint32_t query = 0;
    };

    // ---------------------------------------------------------------- frame (KelPeer.cpp)

    static void UpdateNetworkLoop(void *argument);
    // The update thread's sleep between cycles: until the next tick of the
    // update interval (the ticks keep their pace whatever wakes the thread
    // in between), or until another thread hands it work and wakes it.
    void WaitForUpdateWork(TimeUS *nextTickUS);
    // Work the update thread has at once, without sleeping.
    bool HasUpdateWork() const;
    // Ends the update thread's sleep, if it sleeps; the work that asks for
    // it is queued first. Costs nothing while the thread is awake.
    void WakeUpdateThread();
    // One cycle with the reliability-layer plugins held for its duration.
    void RunCycleHoldingPlugins(BitStream &updateBitStream);
    void RunUpdateCycleSteps(BitStream &updateBitStream);
    bool IsOnUpdateThread() const;
    Packet *AllocPacket(unsigned dataSize, const char *file, unsigned int line);
    Packet *AllocPacket(unsigned dataSize, unsigned char *data, const char *file, unsigned int line);
    void AddPacketToProducer(Packet *packet);
    // True when an application thread waited and was signalled.
    bool WakePacketWaiters();
    bool HasQueuedPacket();
    void ReleasePacketRecord(Packet *packet);
    BufferedCommandStruct *AllocateCommand();
    void QueueCommand(BufferedCommandStruct *command);
    // Every queued command into batch (the update thread's), in order, and
    // all of them back to the free list afterwards, one locking each.
    void TakeCommands(DataStructures::List<BufferedCommandStruct *> &batch);
    void ReleaseCommands(DataStructures::List<BufferedCommandStruct *> &batch);
    void ReleaseCommand(BufferedCommandStruct *command);
    void ExecuteCommand(BufferedCommandStruct *command, TimeUS timeUS);
    // Asks the update thread for the sockets of target (all of them for an
    // undefined one); false when no answer came within the time limit.
    bool QuerySockets(const AddressOrGUID &target, DataStructures::List<KelvorSocket2 *> &result, TimeMS timeLimit);
    void AnswerSocketQuery(const AddressOrGUID &target, uint32_t query);
    void FillIPList();
    void GenerateGUID();
    void DestroySockets();
    void ClearQueues();
    void ClearRequestedConnectionList();
    void ReleaseDatagramRecords();
    bool CreateRemoteSystemTable(unsigned int slots);
    void DestroyRemoteSystemTable();
    KelvorSocket2 *SocketByIndex(unsigned int userConnectionSocketIndex) const;
    int SendThroughSocket(KelvorSocket2 *socket, const char *data, int length, const SystemAddress &to, int ttl = 0);

    // ---------------------------------------------------------------- polling mode (KelPeerPolling.cpp)

    // A cycle run by the application; false when none could run (stopped,
    // or asked for from inside a cycle).
    bool RunPollingCycle(BitStream &updateBitStream);
    // The same with cycleMutex already held.
    bool RunPollingCycleLocked(BitStream &updateBitStream);
    bool WaitForPacketPolling(unsigned int maximumWaitMS);
    // Disconnection notices are acknowledged while Shutdown waits: it runs
    // the cycles itself.
    void DriveUntilDisconnected(unsigned int blockDuration);
    // The datagrams waiting in the backlog and on the sockets, handled as
    // received (at most a cycle's worth). Returns how many were handled.
    unsigned int ReceiveFromSockets();
    // Moves what the sockets hold into the backlog without handling it.
    void PullFromSockets();
    // Called before each connection's update: a long run of updates stops
    // now and then to empty the sockets.
    void PullDuringUpdates();
    // Work the next polling cycle has at once: datagrams in the backlog, or
    // slots kept marked to send what their own update queued.
    bool HasBacklog() const { return !socketBacklog.IsEmpty() || pendingSweepCount > 0; }
    int ArmRecords(unsigned int count);
    void ReturnSpareRecord(KVS2RecvStruct *record);
    // Sleeps in the platform's poll until a socket is readable or the time
    // is up, holding no lock; the caller counted itself in socketWaiters
    // under cycleMutex, and the wait counts it out.
    void WaitOnSockets(unsigned int milliseconds);
    // Returns once no thread sleeps in WaitOnSockets (each does for at most
    // an update interval): Shutdown, holding cycleMutex, may then close the
    // sockets.
    void WaitForSocketWaiters();
    bool StartPolling();
    void StopPolling();
    // A send from the thread that runs the cycles goes straight into the
    // layers, so several in one cycle share datagrams. False when it must be
    // queued instead (another thread, inside a cycle, commands waiting).
    bool SendDirect(const char *data, BitSize_t bits, PacketPriority priority, PacketReliability reliability,
                    char orderingChannel, const AddressOrGUID &target, bool broadcast, bool adoptData,
                    uint32_t receipt);
    KelvorSocket2 *GetSocketPolling(const SystemAddress &target);
    // Keeps polling cycles out while the caller reads what they change:
    // cycleMutex in polling mode, unless this thread is inside a cycle
    // (which holds it already); nothing with threads.
    std::unique_lock<std::mutex> HoldCycles();

    // ---------------------------------------------------------------- offline and handshake (KelPeerOffline.cpp)

    bool ProcessOfflineNetworkPacket(const SystemAddress &systemAddress, const char *data, const int length,
                                     KelvorSocket2 *socket);
    void AnswerUnconnectedPing(const SystemAddress &systemAddress, const unsigned char *data, int length,
                               KelvorSocket2 *socket);
    void DeliverUnconnectedPong(const SystemAddress &systemAddress, const unsigned char *data, int length);
    void DeliverOutOfBand(const SystemAddress &systemAddress, const unsigned char *data, int length,
                          const KelvorSocket2 *socket);
    void OnOpenConnectionRequest1(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                  KelvorSocket2 *socket);
    void OnOpenConnectionReply1(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                KelvorSocket2 *socket);
    void OnOpenConnectionRequest2(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                  KelvorSocket2 *socket);
    void OnOpenConnectionReply2(const SystemAddress &systemAddress, const unsigned char *data, int length,
                                KelvorSocket2 *socket);
    void OnConnectionRefused(const SystemAddress &systemAddress, const unsigned char *data, int length);
    void SendOfflineReply(KelvorSocket2 *socket, const SystemAddress &to, unsigned char id);
    ConnectOutcome SendConnectionRequest(const char *host, unsigned short remotePort, const char *passwordData,
                                         int passwordDataLength, unsigned connectionSocketIndex, unsigned int extraData,
                                         unsigned sendConnectionAttemptCount,
                                         unsigned timeBetweenSendConnectionAttemptsMS, TimeMS timeoutTime,
                                         KelvorSocket2 *socket);
    void ProcessConnectionAttempts(TimeUS timeUS);
    // Removes and returns the queued attempt to this address, or null.
    RequestedConnectionStruct *TakeRequestedConnection(const SystemAddress &systemAddress);
    bool IsRequestedConnectionQueued(const SystemAddress &systemAddress);
    bool AcceptsIncomingConnections() const;
    // Whether a new unverified slot may go to this source address (update
    // thread): within its share of half-open handshakes, and not into the
    // slots kept for addresses holding none.
    bool AdmitsHandshakeFrom(const SystemAddress &systemAddress) const;
    // Incoming connections accepted or connected, other than this slot: the
    // count the incoming limit is held to when a request is accepted.
    unsigned int AcceptedIncomingConnections(const RemoteSystemStruct *except) const;
    RemoteSystemStruct *AssignSystemAddressToRemoteSystemList(const SystemAddress &systemAddress,
                                                              ConnectMode connectionMode, KelvorSocket2 *socket,
                                                              bool *thisIPConnectedRecently, int incomingMTU,
                                                              const KelvorGUID &guid, TimeUS timeUS);
    bool IsLoopbackAddress(const AddressOrGUID &systemIdentifier, bool matchPort) const;
    void OnConnectionRequest(RemoteSystemStruct *remoteSystem, Time incomingTimestamp);
    void ParseConnectionRequestPacket(RemoteSystemStruct *remoteSystem, const unsigned char *data, int length);
    void OnConnectionRequestAccepted(RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                                     TimeUS timeUS);
    void OnNewIncomingConnection(RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                                 TimeUS timeUS);

    // ---------------------------------------------------------------- connected systems (KelPeerConnections.cpp,
    // KelPeerQueries.cpp)

    // A send's way into the layers, queued or direct: a receipted message no
    // connection took is answered with its loss at once. True when a layer
    // adopted data (only offered when adopt is set).
    bool SendToLayers(char *data, BitSize_t bits, PacketPriority priority, PacketReliability reliability,
                      char orderingChannel, const AddressOrGUID &target, bool broadcast, bool adopt, TimeUS timeUS,
                      uint32_t receipt);
    // Hands a message to the target's reliability layer (or every verified
    // one's, for a broadcast). Returns whether the caller's block was taken
    // over; *delivered tells whether any layer accepted the message.
    bool SendImmediate(char *data, BitSize_t numberOfBitsToSend, PacketPriority priority,
                       PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                       bool broadcast, bool useCallerDataAllocation, TimeUS currentTime, uint32_t receipt,
                       bool *delivered = nullptr);
    void QueueSendReceiptLoss(uint32_t receipt, const AddressOrGUID &target);
    // Send and Send(BitStream): the checks, oneself, and the command queue.
    uint32_t SendBits(const char *data, BitSize_t bits, PacketPriority priority, PacketReliability reliability,
                      char orderingChannel, const AddressOrGUID &systemIdentifier, bool broadcast,
                      uint32_t forceReceiptNumber);
    // Hands a message from a slot to the application: the packet adopts data
    // (which is freed when no packet can be had).
    void DeliverFromSlot(const RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                         bool generatedLocally);
    // Records what the handshake told about addresses on both sides.
    void StoreHandshakeAddresses(RemoteSystemStruct *remoteSystem, const SystemAddress &externalID,
                                 const SystemAddress *theirInternal);
    bool SendImmediateCopy(const BitStream &message, PacketPriority priority, PacketReliability reliability,
                           char orderingChannel, const AddressOrGUID &target, bool broadcast, TimeUS currentTime);
    void SendBuffered(const char *data, BitSize_t numberOfBitsToSend, PacketPriority priority,
                      PacketReliability reliability, char orderingChannel, const AddressOrGUID systemIdentifier,
                      bool broadcast, ConnectMode connectionMode, uint32_t receipt);
    bool ValidSendTarget(const AddressOrGUID &target, bool broadcast) const;
    // Whether target has an active slot that is not closing (application
    // threads: under remoteSystemsMutex).
    bool HasOpenConnection(const AddressOrGUID &target) const;
    void UpdateRemoteSystems(TimeUS timeUS, BitStream &updateBitStream);
    // Only the slots marked since their last update.
    void UpdatePendingRemoteSystems(TimeUS timeUS, BitStream &updateBitStream);
    // As many of the active slots, in turn, as the time since the last cycle
    // earns at one round per update interval: the timers of quiet
    // connections are served without a cycle ever updating them all at once.
    void UpdateRemoteSystemsInTurn(TimeUS timeUS, BitStream &updateBitStream);
    void MarkForSweep(RemoteSystemStruct *remoteSystem);
    void ClearPendingSweeps();
    // False when the slot was closed (the caller moves on to the next slot).
    bool UpdateOneRemoteSystem(RemoteSystemStruct *remoteSystem, TimeUS timeUS, BitStream &updateBitStream);
    // Hands on the messages the slot's layer completed and sets when its
    // next turn is due; false when the slot closed meanwhile.
    bool DeliverAndScheduleTurn(RemoteSystemStruct *remoteSystem, TimeUS timeUS);
    // False when messages were left in the layer for a later update.
    bool DeliverRemoteSystemMessages(RemoteSystemStruct *remoteSystem, TimeUS timeUS);
    // When this connection's turn next has something to do, if nothing
    // arrives for it and nothing is sent to it meanwhile.
    TimeUS GetNextTurnTime(RemoteSystemStruct &remoteSystem, TimeUS timeUS);
    void HandleConnectedMessage(RemoteSystemStruct *remoteSystem, unsigned char *data, BitSize_t bits,
                                bool generatedLocally, TimeUS timeUS, bool *deferRest);
    void PingInternal(const SystemAddress &target, bool performImmediate, PacketReliability reliability);
    void OnConnectedPong(Time sendPingTime, Time sendPongTime, RemoteSystemStruct *remoteSystem);
    void CloseConnectionInternal(const AddressOrGUID &systemIdentifier, bool sendDisconnectionNotification,
                                 bool performImmediate, unsigned char orderingChannel, PacketPriority priority);
    void NotifyAndFlagForShutdown(const SystemAddress &systemAddress, bool performImmediate,
                                  unsigned char orderingChannel, PacketPriority priority);
    void CloseSlot(RemoteSystemStruct *remoteSystem);
    void QueueConnectionNotice(unsigned char id, const RemoteSystemStruct *remoteSystem);
    void ApplySettingsToLayer(RemoteSystemStruct *remoteSystem);
    void ShiftIncomingTimestamp(unsigned char *data, const SystemAddress &systemAddress) const;
    Time GetBestClockDifferential(const SystemAddress &systemAddress) const;
    static Time GetClockDifferentialInt(const RemoteSystemStruct *remoteSystem);

    // Slot lookups. The update thread uses the address lookup; application
    // threads scan under remoteSystemsMutex and never follow its chains.
    RemoteSystemStruct *GetRemoteSystemFromSystemAddress(const SystemAddress &systemAddress, bool calledFromNetworkThread,
                                                         bool onlyActive) const;
    RemoteSystemStruct *GetRemoteSystem(const AddressOrGUID &systemIdentifier, bool calledFromNetworkThread,
                                        bool onlyActive) const;
    RemoteSystemStruct *GetRemoteSystemFromGUID(const KelvorGUID &guid, bool onlyActive) const;
    int GetIndexFromSystemAddress(const SystemAddress &systemAddress, bool calledFromNetworkThread) const;
    int GetIndexFromGuid(const KelvorGUID &guid) const;
    void ReferenceRemoteSystem(const SystemAddress &systemAddress, unsigned int remoteSystemListIndex);
    void RemoveFromActiveSystemList(const RemoteSystemStruct *remoteSystem);

    // ---------------------------------------------------------------- settings and state

    std::atomic<bool> active;
    std::atomic<bool> updateThreadRunning;
    std::atomic<uint64_t> updateThreadId;

    // ---- polling mode
    std::atomic<bool> pollingMode{false};
    // The thread that ran the last polling cycle: its sends go direct.
    std::atomic<uint64_t> drivingThreadId{0};
    // The thread inside a polling cycle right now, 0 when none is.
    std::atomic<uint64_t> cycleThreadId{0};
    // Held by every polling cycle, direct send and socket wait, and by the
    // end of Shutdown: so a cycle never meets another one, nor a peer
    // being torn down, whichever threads the application uses.
    std::mutex cycleMutex;
    // Threads sleeping in the sockets' poll without cycleMutex.
    std::atomic<int> socketWaiters{0};
    // Datagrams taken from the sockets and not handled yet, oldest first:
    // the sockets are emptied more often than their datagrams are handled,
    // so a burst waits here instead of overflowing a socket's buffer.
    DataStructures::Queue<KVS2RecvStruct *> socketBacklog;
    // The records the next receive call fills, kept between calls so that a
    // look at an empty socket costs nothing beyond the call; records whose
    // datagrams moved to the backlog are replaced from the spares.
    DataStructures::List<KVS2RecvStruct *> armedRecords;
    DataStructures::List<KVS2RecvStruct *> spareRecords;
    unsigned int updatesSincePull = 0;
    intptr_t *pollHandles = nullptr; // the sockets' handles, for the wait
    BitStream pollingBitStream;      // for cycles the peer runs itself
    // The turn of the connections that nothing else brings to an update.
    TimeUS lastTurnUS = 0;
    double turnCredit = 0; // connections owed an update by the time passed
    unsigned int turnCursor = 0;
    // Per slot, when its turn next has something to do (GetNextTurnTime): a
    // turn before then is passed over without touching the connection.
    TimeUS *turnDueTimes = nullptr;

    std::atomic<unsigned short> maximumIncomingConnections;
    std::atomic<unsigned int> unverifiedConnectionLimit{UNVERIFIED_CONNECTIONS_PER_ADDRESS_DEFAULT};
    std::atomic<unsigned int> maximumNumberOfPeers;
    int defaultMTUSize;
    std::atomic<TimeMS> defaultTimeoutTime;
    std::atomic<TimeMS> unreliableTimeout;
    std::atomic<TimeUS> ackDelay{ACK_DELAY_DEFAULT_US};
    std::atomic<unsigned int> updateInterval{UPDATE_INTERVAL_DEFAULT_MS};
    std::atomic<TimeUS> resendMargin{RESEND_MARGIN_DEFAULT_US};
    std::atomic<unsigned int> lossTolerancePercent{0};
    std::atomic<unsigned int> maximumSendWindow{SEND_WINDOW_MAXIMUM_DATAGRAMS};
    std::atomic<int> splitMessageProgressInterval;
    std::atomic<bool> layerSettingsChanged;
    std::atomic<uint32_t> perConnectionOutgoingBandwidthLimit;
    std::atomic<bool> occasionalPing;
    std::atomic<bool> allowConnectionResponseIPMigration;
    std::atomic<bool> limitIPConnectionFrequency;
    SystemAddress firstExternalAddress;
    KelvorGUID myGuid;
    SystemAddress ipList[MAXIMUM_NUMBER_OF_INTERNAL_IDS];

    char incomingPassword[256];
    unsigned char incomingPasswordLength;
    mutable SimpleMutex incomingPasswordMutex;

    BitStream offlinePingResponse;
    SimpleMutex offlinePingResponseMutex;

    // Set by the application, called by the update loop: the pair changes
    // and is read under its mutex, so a call never mixes one setting's
    // function with another's data.
    UserUpdateThreadFunction userUpdateThreadPtr;
    void *userUpdateThreadData;
    SimpleMutex userUpdateThreadMutex;
    void CallUserUpdateThread();
    std::atomic<IncomingDatagramEventHandler> incomingDatagramEventHandler;

    DataStructures::List<KelvorSocket2 *> socketList;
    // Held shared by application threads that send through a socket of the
    // list (pings, out-of-band messages, SendTTL) or read it, and exclusive
    // by Startup and Shutdown where they change it, so no socket is freed
    // under a send. The update thread needs none: Shutdown frees the
    // sockets only after it has stopped (or, polling, under cycleMutex).
    mutable std::shared_mutex socketListMutex;
    KelThread::Handle updateThread;
    SignaledEvent updateEvent;
    // Where the update thread sleeps, if it does, and whether something asked
    // it not to: a thread that queues work signals only a sleeping one.
    enum UpdateSleep { UPDATE_AWAKE = 0, UPDATE_SLEEPS = 1 };
    std::atomic<int> updateThreadSleep{UPDATE_AWAKE};
    std::atomic<bool> updateWakeRequested{false};
    // Update thread only: packets queued during a cycle wake a waiting
    // application once, at the cycle's end.
    bool deferPacketWakes = false;
    bool packetWakeDeferred = false;
    // Update thread only: the last cycle woke an application thread, whose
    // answer (a reply Sent at once) the update thread waits for awake a
    // little while instead of being woken for it.
    bool awaitingApplicationReply = false;
    // Signalled when a packet is queued for the application while a thread
    // waits in WaitForPacket; packetWaiters counts those threads, so queueing
    // costs nothing when nobody waits.
    SignaledEvent packetEvent;
    std::atomic<int> packetWaiters{0};

    // The remote-system table, its active list (update-thread order) and the
    // address lookup. Null while the peer is stopped.
    RemoteSystemStruct *remoteSystemList;
    RemoteSystemStruct **activeSystemList;
    unsigned int activeSystemListSize;
    // Slots that received a datagram or were handed a message since they were
    // last updated: a cycle updates these at once and every active slot only
    // at the update interval (or when something else may have changed one).
    RemoteSystemStruct **pendingSweepList = nullptr;
    unsigned int pendingSweepCount = 0;
    // The slot whose sweep update runs, and whether something was sent to it
    // meanwhile (a reply to one of its messages): it then stays marked for
    // the next cycle instead of waiting for its turn.
    RemoteSystemStruct *sweepingNow = nullptr;
    bool sweepingNowMarkedAgain = false;
    bool fullSweepWanted = false;
    RemoteSystemLookup remoteSystemLookup;
    mutable SimpleMutex remoteSystemsMutex;
    KelvorRandom *random;
    BitStream receiveBitStream; // handed to the layers while they read datagrams
    // Message records of all the slots' layers, which only the thread that
    // runs the cycle uses; outlives the table.
    InternalPacketPool layerRecordPool;
    // Split bytes of all the slots' layers together; outlives the table.
    SplitMessageBudget splitMessageBudget{SPLIT_MESSAGE_MEMORY_LIMIT_DEFAULT};

    DataStructures::Queue<RequestedConnectionStruct *> requestedConnectionQueue;
    mutable SimpleMutex requestedConnectionQueueMutex;
    // Attempts queued, readable without the mutex by the update cycle.
    std::atomic<unsigned int> requestedConnectionCount;

    BanList banList;
    DataStructures::List<char *> securityExceptionList;
    SimpleMutex securityExceptionMutex;

    uint32_t sendReceiptSerial;
    SimpleMutex sendReceiptSerialMutex;

    DataStructures::Queue<Packet *> packetReturnQueue; // the receive queue
    SimpleMutex packetReturnMutex;
    // The queue's size, changed under its mutex: an empty queue is seen
    // without taking the mutex.
    std::atomic<unsigned int> packetReturnCount{0};
    DataStructures::List<Packet *> packetPool; // free packet records
    SimpleMutex packetAllocationPoolMutex;

    DataStructures::Queue<BufferedCommandStruct *> bufferedCommands;
    DataStructures::List<BufferedCommandStruct *> freeCommands;
    SimpleMutex bufferedCommandsMutex;
    std::atomic<unsigned int> bufferedCommandCount;
    DataStructures::List<BufferedCommandStruct *> commandBatch; // the cycle's, reused

    DataStructures::Queue<SocketQueryOutput *> socketQueryOutput;
    SimpleMutex socketQueryOutputMutex;
    // One socket query at a time, numbered; taken by GetSocket and GetSockets alike.
    SimpleMutex socketQueryMutex;
    uint32_t lastSocketQuery = 0;

    DataStructures::Queue<KVS2RecvStruct *> bufferedPacketsFreePool;
    SimpleMutex bufferedPacketsFreePoolMutex;
    DataStructures::Queue<KVS2RecvStruct *> bufferedPacketsQueue;
    SimpleMutex bufferedPacketsQueueMutex;
    std::atomic<unsigned int> bufferedPacketsCount;

    // ---- plugins (KelPeerPlugins.cpp)
    // One attachment of a plugin. Records are never freed while the peer
    // lives (a detached one is reused by a later attachment, with a new
    // number), so a snapshot may always look at its records; the number
    // tells whether the attachment it copied is still the record's.
    struct PluginRecord {
        PluginInterface2 *plugin = nullptr;
        uint32_t attachment = 0;
        bool attached = false;
        // Calls into the plugin under way on any thread: DetachPlugin
        // returns only once none is left but its caller's own.
        std::atomic<int> callsInFlight{0};
    };
    typedef DataStructures::List<PluginRecord *> PluginList;

    // A copy of the plugin lists, walked while callbacks may attach and
    // detach: a plugin detached meanwhile is skipped, never called.
    class PluginSnapshot {
      public:
        PluginSnapshot(KelPeer &peer, bool includeApplicationPlugins);
        ~PluginSnapshot();
        PluginSnapshot(const PluginSnapshot &) = delete;
        PluginSnapshot &operator=(const PluginSnapshot &) = delete;
        unsigned int Size() const { return count; }
        // Calls call(plugin) on the plugin at i when it is still attached,
        // counted in flight meanwhile; false when it was detached.
        template <class Call>
        bool CallIfAttached(unsigned int i, Call call) {
            PluginRecord *record = owner.EnterPlugin(entries[i].record, entries[i].attachment);
            if (record == nullptr) return false;
            PluginCallScope scope(record);
            call(record->plugin);
            return true;
        }

      private:
        struct Entry {
            PluginRecord *record;
            uint32_t attachment;
        };
        static const unsigned int INLINE_ENTRIES = 32;
        KelPeer &owner;
        Entry inlineEntries[INLINE_ENTRIES];
        Entry *entries;
        unsigned int count;
    };

    // A call into a plugin in flight, on this thread, for its duration.
    class PluginCallScope {
      public:
        explicit PluginCallScope(PluginRecord *record);
        ~PluginCallScope();
        PluginCallScope(const PluginCallScope &) = delete;
        PluginCallScope &operator=(const PluginCallScope &) = delete;
        // Calls into this record the calling thread has under way.
        static int OnThisThread(const PluginRecord *record);

      private:
        PluginRecord *record;
    };

    // Calls call(plugin) on every attached plugin (plugins, then the
    // reliability-layer ones), or on the reliability-layer ones only.
    template <class Call>
    void ForEachPlugin(Call call) {
        PluginSnapshot snapshot(*this, true);
        for (unsigned int i = 0; i < snapshot.Size(); ++i) snapshot.CallIfAttached(i, call);
    }
    template <class Call>
    void ForEachReliabilityLayerPlugin(Call call) {
        if (reliabilityPluginCount == 0) return;
        // Held across the calls, whatever thread this is: a cycle that began
        // with no such plugins does not hold the mutex, and the update
        // thread's layers call these plugins while it holds it.
        SimpleMutexLock hold(reliabilityPluginsMutex);
        PluginSnapshot snapshot(*this, false);
        for (unsigned int i = 0; i < snapshot.Size(); ++i) snapshot.CallIfAttached(i, call);
    }

    // The record when the attachment is still its own, counted in flight; else null.
    PluginRecord *EnterPlugin(PluginRecord *record, uint32_t attachment);
    // At destruction: every record, of attached plugins too (the peer never
    // detaches nor deletes plugins itself).
    void FreePluginRecords();
    void CallPluginCallbacks(Packet *packet);
    // Dispatches a packet; false when a plugin consumed or kept it.
    bool DispatchToPlugins(Packet *packet);
    void RawSendToPlugins(const char *data, BitSize_t bits, const SystemAddress &to);
    void RawReceiveToPlugins(const char *data, BitSize_t bits, const SystemAddress &from);
    void RefreshUpdateThreadPluginList();

    // Both lists change under reliabilityPluginsMutex.
    PluginList plugins;
    PluginList reliabilityLayerPlugins;
    PluginList freePluginRecords; // detached, for reuse
    uint32_t nextPluginAttachment;
    SimpleMutex reliabilityPluginsMutex;
    std::atomic<bool> reliabilityPluginsChanged;
    std::atomic<unsigned int> reliabilityPluginCount;
    // Plugins of both lists; a walk with none attached takes no mutex.
    std::atomic<unsigned int> attachedPluginCount{0};
    // The update thread's copy of the reliability-layer plugins, handed to
    // every reliability layer; valid while the update thread holds
    // reliabilityPluginsMutex for its cycle.
    DataStructures::List<ReliabilityLayerObserver *> pluginListNTS;
};

} // namespace Kelvor
