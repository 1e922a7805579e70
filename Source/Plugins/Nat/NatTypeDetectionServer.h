// The server side of NAT type detection, on a host with four IPv4 addresses
// of its own: the peer's, and one each for the full-cone, the port and the
// no-NAT probes (Startup). For every client that asks, it sends a fixed
// sequence of probes, each twice and one step apart (three times the
// client's ping plus 50 ms): from a port the client never talked to, from
// another address, from the peer's address on another port, and last it has
// the client send to its port-test socket, to see whether the client's NAT
// keeps the external port for a new destination.
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"
#include "KelvorSocket2.h"
#include "KelvorTypes.h"
#include "NatTypeDetectionCommon.h"
#include "PluginInterface2.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API NatTypeDetectionServer : public PluginInterface2, public KVS2EventHandler {
  public:
    // The longest address text Startup takes for the port test.
    static const unsigned int PORT_TEST_IP_TEXT_SIZE = 64;

    static NatTypeDetectionServer *GetInstance();
    static void DestroyInstance(NatTypeDetectionServer *instance);

    NatTypeDetectionServer();
    ~NatTypeDetectionServer() override;

    // Binds the four probe sockets, each on a free port: one on the peer's
    // own address (every interface when the peer listens on all), and one on
    // each address given (dotted decimal, addresses of this host other than
    // the peer's). The peer must be started. False when a socket cannot be
    // bound: then none is kept, and clients that ask get NAT_TYPE_UNKNOWN.
    bool Startup(const char *fullConeTestIP, const char *portTestIP, const char *noneTestIP);
    // Closes the sockets and drops what they received; the clients' attempts stay.
    void Shutdown();

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

    void OnKVS2Recv(KVS2RecvStruct *recvStruct) override;
    void DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) override;
    KVS2RecvStruct *AllocKVS2RecvStruct(const char *file, unsigned int line) override;

    // One client under test.
    struct NATDetectionAttempt {
        SystemAddress systemAddress;
        int detectionState = 0;
        TimeMS nextStateTime = 0;
        TimeMS timeBetweenAttempts = 0;
        uint16_t testPort = 0;
        KelvorGUID guid;
    };

  private:
    void OnDetectionRequest(Packet *packet);
    void TakePortProbes();
    void RunStep(NATDetectionAttempt &attempt);
    void SendRaw(KelvorSocket2 *socket, const unsigned char *data, unsigned int length, const SystemAddress &to);
    void SendTypeProbe(KelvorSocket2 *socket, unsigned char type, const SystemAddress &to);
    void SendResult(const SystemAddress &to, NATTypeDetectionResult result);
    unsigned int FindAttempt(const SystemAddress &systemAddress) const;

    NatTestDatagramQueue receivedDatagrams;
    DataStructures::List<NATDetectionAttempt> attempts;
    KelvorSocket2 *sameIPSocket;
    KelvorSocket2 *fullConeSocket;
    KelvorSocket2 *portTestSocket;
    KelvorSocket2 *noneTestSocket;
    char portTestIPText[PORT_TEST_IP_TEXT_SIZE];
};

} // namespace Kelvor
