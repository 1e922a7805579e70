// The peer as the application sees it. Create one with GetInstance, start it
// with Startup, poll Receive in the application's loop and hand every packet
// back through DeallocatePacket; DestroyInstance frees it.
#pragma once

#include "DS_List.h"
#include "KelvorSocket2.h"
#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "SocketDescriptor.h"

#include <cstdint>

namespace Kelvor {

class BitStream;
class KelPeerInterface;

enum StartupOutcome {
    STARTUP_OK = 0,
    STARTUP_ALREADY_ACTIVE = 1,
    STARTUP_BAD_SOCKET_LIST = 2,
    STARTUP_BAD_CONNECTION_LIMIT = 3,
    STARTUP_FAMILY_UNSUPPORTED = 4,
    STARTUP_PORT_IN_USE = 5,
    STARTUP_TEST_SEND_FAILED = 7,
    STARTUP_THREAD_FAILED = 9,
    STARTUP_NO_GUID = 10
};

// Called on the update thread at the top of every update loop round.
typedef void (*UserUpdateThreadFunction)(KelPeerInterface *peer, void *data);
// Called on a socket's receive thread for every datagram; false discards it.
typedef bool (*IncomingDatagramEventHandler)(KVS2RecvStruct *recvStruct);

// The most bytes an unconnected pong or an out-of-band message may carry.
const unsigned int MAX_OFFLINE_DATA_LENGTH = 400;

class KelPeerInterface {
  public:
    virtual ~KelPeerInterface() = default;

    static KelPeerInterface *GetInstance();
    static void DestroyInstance(KelPeerInterface *peer);
    // A 64-bit number that differs between peers started on one host at the
    // same moment: the clock, with timing jitter mixed into its top bits.
    static uint64_t Get64BitUniqueRandomNumber();

    // Binds one socket per descriptor and starts the receive threads and the
    // update thread. threadPriority -99999 means the platform's normal one.
    virtual StartupOutcome Startup(unsigned int maxConnections, SocketDescriptor *socketDescriptors,
                                   unsigned socketDescriptorCount, int threadPriority = -99999) = 0;

    virtual void SetMaximumIncomingConnections(unsigned short numberAllowed) = 0;
    virtual unsigned int GetMaximumIncomingConnections() const = 0;

    // Optionally waits up to blockDuration ms for disconnection notices to be
    // acknowledged, then stops the threads and releases every connection and
    // socket. The peer can be started again. Packets the application still
    // holds stay valid until DeallocatePacket. Called from the peer's own
    // update thread (an update callback), it refuses and does nothing.
    virtual void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                          PacketPriority disconnectionNotificationPriority = PRIORITY_LOW) = 0;
    virtual bool IsActive() const = 0;

    // The next packet for the application, or null.
    virtual Packet *Receive() = 0;
    virtual void DeallocatePacket(Packet *packet) = 0;
    virtual unsigned int GetMaximumNumberOfPeers() const = 0;

    // Sends an unconnected ping; the answer arrives as ID_UNCONNECTED_PONG.
    virtual bool Ping(const char *host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                      unsigned connectionSocketIndex = 0) = 0;

    // The bytes every unconnected pong carries (at most MAX_OFFLINE_DATA_LENGTH - 1).
    virtual void SetOfflinePingResponse(const char *data, const unsigned int length) = 0;
    virtual void GetOfflinePingResponse(char **data, unsigned int *length) = 0;

    virtual const KelvorGUID GetMyGUID() const = 0;
    virtual SystemAddress GetMyBoundAddress(const int socketIndex = 0) = 0;

    virtual unsigned int GetNumberOfAddresses() = 0;
    virtual const char *GetLocalIP(unsigned int index) = 0;
    virtual bool IsLocalIP(const char *ip) = 0;

    virtual void PushBackPacket(Packet *packet, bool pushAtHead) = 0;
    virtual Packet *AllocatePacket(unsigned dataSize) = 0;

    virtual KelvorSocket2 *GetSocket(const SystemAddress target) = 0;
    virtual void GetSockets(DataStructures::List<KelvorSocket2 *> &sockets) = 0;
    virtual void ReleaseSockets(DataStructures::List<KelvorSocket2 *> &sockets) = 0;

    virtual void SetUserUpdateThread(UserUpdateThreadFunction function, void *data) = 0;
    virtual void SetIncomingDatagramEventHandler(IncomingDatagramEventHandler handler) = 0;

    // There is no network simulator: the first does nothing, the second returns false.
    virtual void ApplyNetworkSimulator(float packetloss, unsigned short minExtraPing,
                                       unsigned short extraPingVariance) = 0;
    virtual bool IsNetworkSimulatorActive() = 0;

    virtual unsigned int GetReceiveBufferSize() = 0;

    // One update cycle. The update thread runs it; with SetManualUpdate(true)
    // before Startup the application runs it instead, from one thread.
    virtual bool RunUpdateCycle(BitStream &updateBitStream) = 0;
};

} // namespace Kelvor
