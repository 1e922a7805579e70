// KelPeer: one endpoint of the protocol. It owns its UDP sockets (each with a
// receive thread), an update thread that does all protocol work, and the
// queues that hand datagrams, commands and packets between those threads and
// the application.
#pragma once

#include "BitStream.h"
#include "DS_List.h"
#include "DS_Queue.h"
#include "KelPeerInterface.h"
#include "KelThread.h"
#include "SignaledEvent.h"
#include "SimpleMutex.h"

#include <atomic>
#include <cstdint>

namespace Kelvor {

// Marks every offline datagram; always written byte-aligned.
extern const unsigned char OFFLINE_MESSAGE_DATA_ID[16];
// Sizes the fixed array ipList, so an index into that array must stay below 10.
const unsigned int MAXIMUM_NUMBER_OF_INTERNAL_IDS = 10;

// Several threads meet in this class. Sockets call in on their receive threads, the application
// calls the interface from its own, and the thread that runs the update cycle works between them.
// Each queue that crosses a thread boundary has a mutex of its own, and flags or counters read
// without a lock are atomic. A new member touched by more than one of these threads needs one or
// the other.
class KelPeer : public KelPeerInterface, public KVS2EventHandler {
  public:
    KelPeer();
    ~KelPeer() override;

    // ---- KelPeerInterface
    StartupOutcome Startup(unsigned int maxConnections, SocketDescriptor *socketDescriptors,
                           unsigned socketDescriptorCount, int threadPriority = -99999) override;
    void SetMaximumIncomingConnections(unsigned short numberAllowed) override;
    unsigned int GetMaximumIncomingConnections() const override;
    void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                  PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) override;
    bool IsActive() const override;
    Packet *Receive() override;
    void DeallocatePacket(Packet *packet) override;
    unsigned int GetMaximumNumberOfPeers() const override;
    bool Ping(const char *host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
              unsigned connectionSocketIndex = 0) override;
    // The response is limited to 399 bytes: with the 33-byte pong header that makes 432, the
    // longest pong DeliverUnconnectedPong accepts on the receiving peer.
    void SetOfflinePingResponse(const char *data, const unsigned int length) override;
    void GetOfflinePingResponse(char **data, unsigned int *length) override;
    const KelvorGUID GetMyGUID() const override;
    SystemAddress GetMyBoundAddress(const int socketIndex = 0) override;
    unsigned int GetNumberOfAddresses() override;
    const char *GetLocalIP(unsigned int index) override;
    bool IsLocalIP(const char *ip) override;
    void PushBackPacket(Packet *packet, bool pushAtHead) override;
    Packet *AllocatePacket(unsigned dataSize) override;
    KelvorSocket2 *GetSocket(const SystemAddress target) override;
    void GetSockets(DataStructures::List<KelvorSocket2 *> &sockets) override;
    void ReleaseSockets(DataStructures::List<KelvorSocket2 *> &sockets) override;
    void SetUserUpdateThread(UserUpdateThreadFunction function, void *data) override;
    void SetIncomingDatagramEventHandler(IncomingDatagramEventHandler handler) override;
    void ApplyNetworkSimulator(float packetloss, unsigned short minExtraPing,
                               unsigned short extraPingVariance) override;
    bool IsNetworkSimulatorActive() override;
    unsigned int GetReceiveBufferSize() override;
    bool RunUpdateCycle(BitStream &updateBitStream) override;

    // ---- KVS2EventHandler (called on the sockets' receive threads)
    void OnKVS2Recv(KVS2RecvStruct *recvStruct) override;
    void DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) override;
    KVS2RecvStruct *AllocKVS2RecvStruct(const char *file, unsigned int line) override;

    // With manual update on (set before Startup), Startup starts no update
    // thread: the application calls RunUpdateCycle itself, from one thread.
    void SetManualUpdate(bool manual) { manualUpdate = manual; }

    // Handles one received datagram as the update cycle does. Only the thread
    // that runs the update cycle may call it.
    void ProcessNetworkPacket(const SystemAddress &systemAddress, const char *data, const int length,
                              KelvorSocket2 *socket, TimeUS timeRead);

  private:
    // One command from an application thread to the update thread.
    struct BufferedCommandStruct {
        enum Command { BCS_SEND = 0, BCS_CLOSE_CONNECTION = 1, BCS_GET_SOCKET = 2, BCS_CHANGE_SYSTEM_ADDRESS = 3 };
        // These initialisers run only when a record is constructed. A record reused from
        // freeCommands keeps its last contents until they are set again, so whoever fills one must
        // not count on the defaults.
        int bitCount = 0;
        PacketPriority priority = PRIORITY_LOW;
        PacketReliability reliability = DELIVER_UNRELIABLE;
        char orderingChannel = 0;
        AddressOrGUID target;
        bool broadcast = false;
        int modeAfterSend = 0;
        char *data = nullptr;
        uint32_t receipt = 0;
        Command command = BCS_SEND;
    };

    // The answer to one socket query.
    struct SocketQueryOutput {
        // An empty list is still an answer: the queue then holds a record without sockets, which
        // differs from a queue without a record.
        DataStructures::List<KelvorSocket2 *> sockets;
    };

    // Being static it has no this, so the peer has to come in through argument.
    static void UpdateNetworkLoop(void *argument);
    // Matters to calls that wait for the update thread. Shutdown refuses there, because a thread
    // that waits for its own end never gets any further.
    bool IsOnUpdateThread() const;

    // Offline datagrams: classification and the unconnected ping exchange.
    bool ProcessOfflineNetworkPacket(const SystemAddress &systemAddress, const char *data, const int length,
                                     KelvorSocket2 *socket);
    // Expects a datagram already recognised as a ping, hence at least 25 bytes long; it reads the
    // time at offset 1 without checking the length again.
    void AnswerUnconnectedPing(const SystemAddress &systemAddress, const unsigned char *data, int length,
                               KelvorSocket2 *socket);
    // Expects a datagram already recognised as a pong, hence at least 33 bytes long. With fewer,
    // length - 33 would be negative and turn into a huge copy size.
    void DeliverUnconnectedPong(const SystemAddress &systemAddress, const unsigned char *data, int length);
    bool AcceptsIncomingConnections() const;
    int SendThroughSocket(KelvorSocket2 *socket, const char *data, int length, const SystemAddress &to);

    // Packets.
    Packet *AllocPacket(unsigned dataSize, const char *file, unsigned int line);
    Packet *AllocPacket(unsigned dataSize, unsigned char *data, const char *file, unsigned int line);
    // Gives the packet away: the application may receive and release it at once, so the caller
    // must have filled every field before and must not touch it afterwards.
    void AddPacketToProducer(Packet *packet);
    void ReleasePacketRecord(Packet *packet);

    // Commands and queries.
    BufferedCommandStruct *AllocateCommand();
    void QueueCommand(BufferedCommandStruct *command);
    BufferedCommandStruct *PopCommand();
    void ReleaseCommand(BufferedCommandStruct *command);
    void ExecuteCommand(BufferedCommandStruct *command, TimeUS timeUS);
    bool WaitForSocketQuery(DataStructures::List<KelvorSocket2 *> &result, TimeMS timeLimit);
    void AnswerSocketQuery(const AddressOrGUID &target);

    // Startup and shutdown helpers.
    void FillIPList();
    void GenerateGUID();
    void DestroySockets();
    void ClearQueues();
    void ReleaseDatagramRecords();

    // ---- settings and state
    std::atomic<bool> active;
    std::atomic<bool> updateThreadRunning;
    std::atomic<uint64_t> updateThreadId;
    // A plain bool, so it has to be settled before Startup creates threads; changing it while they
    // run would be a data race.
    bool manualUpdate;
    // Zero means that no connection is accepted, and pings that ask only for accepting peers then
    // go unanswered.
    unsigned short maximumIncomingConnections;
    unsigned int maximumNumberOfPeers;
    int defaultMTUSize;
    TimeMS defaultTimeoutTime;
    TimeMS unreliableTimeout;
    int splitMessageProgressInterval;
    uint32_t perConnectionOutgoingBandwidthLimit;
    bool occasionalPing;
    bool allowConnectionResponseIPMigration;
    bool limitIPConnectionFrequency;
    SystemAddress firstExternalAddress;
    // Written into each unconnected ping and pong, so it has to be set before the first of them
    // goes out.
    KelvorGUID myGuid;
    SystemAddress ipList[MAXIMUM_NUMBER_OF_INTERNAL_IDS];

    // Copied into each pong while an application thread may be replacing it, so every access has
    // to hold offlinePingResponseMutex.
    BitStream offlinePingResponse;
    SimpleMutex offlinePingResponseMutex;

    // May be null, and the call is then skipped; otherwise it receives this peer and
    // userUpdateThreadData.
    UserUpdateThreadFunction userUpdateThreadPtr;
    void *userUpdateThreadData;
    // Atomic so that the application can swap the handler while datagrams arrive. Load it once and
    // test that copy: a second load could return null after the test has passed.
    std::atomic<IncomingDatagramEventHandler> incomingDatagramEventHandler;

    // The position in this list is not the index the application knows a socket by; Ping looks for
    // a matching GetUserConnectionSocketIndex instead.
    DataStructures::List<KelvorSocket2 *> socketList;
    KelThread::Handle updateThread;
    SignaledEvent updateEvent;

    DataStructures::Queue<Packet *> packetReturnQueue; // the receive queue
    SimpleMutex packetReturnMutex;
    // Locked apart from the receive queue: packets are allocated where datagrams are processed and
    // come back from application threads.
    DataStructures::List<Packet *> packetPool; // free packet records
    SimpleMutex packetAllocationPoolMutex;

    DataStructures::Queue<BufferedCommandStruct *> bufferedCommands;
    DataStructures::List<BufferedCommandStruct *> freeCommands;
    SimpleMutex bufferedCommandsMutex;
    // Lets a thread see whether commands are waiting without taking bufferedCommandsMutex, as
    // SendDirect does before it bypasses the queue. The value is a snapshot and may be out of date
    // at once.
    std::atomic<unsigned int> bufferedCommandCount;

    DataStructures::Queue<SocketQueryOutput *> socketQueryOutput;
    SimpleMutex socketQueryOutputMutex;

    // Records wait here for reuse and in bufferedPacketsQueue for processing. A record must never
    // be in both, or a new datagram would overwrite one that has not been processed yet.
    DataStructures::Queue<KVS2RecvStruct *> bufferedPacketsFreePool;
    SimpleMutex bufferedPacketsFreePoolMutex;
    DataStructures::Queue<KVS2RecvStruct *> bufferedPacketsQueue;
    SimpleMutex bufferedPacketsQueueMutex;
    std::atomic<unsigned int> bufferedPacketsCount;
};

} // namespace Kelvor
