// Learns which kind of NAT stands between this peer and the internet, with
// the help of a NatTypeDetectionServer the peer is connected to. The server
// sends probes from other addresses and ports; the first that reaches this
// peer tells the type. The result arrives as a packet of three bytes:
// ID_NAT_TYPE_DETECTION_RESULT, the NATTypeDetectionResult, and a spare byte.
#pragma once

#include "KelvorExport.h"

#include "KelvorSocket2.h"
#include "KelvorTypes.h"
#include "NatTypeDetectionCommon.h"
#include "PluginInterface2.h"

namespace Kelvor {

class KELVOR_API NatTypeDetectionClient : public PluginInterface2, public KVS2EventHandler {
  public:
    static NatTypeDetectionClient *GetInstance();
    static void DestroyInstance(NatTypeDetectionClient *instance);

    NatTypeDetectionClient();
    ~NatTypeDetectionClient() override;

    // Starts a detection against a server the peer is connected to; does
    // nothing while one runs, or when the peer is not connected to it. A
    // detection ends with its result, or without one when the connection to
    // the server closes, the peer shuts down or the plugin is detached.
    void DetectNATType(SystemAddress serverAddress);
    bool IsInProgress() const { return serverAddress != UNASSIGNED_SYSTEM_ADDRESS; }

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnKelPeerShutdown() override;
    void OnDetach() override;

    // The test socket's receive thread hands its datagrams over here.
    void OnKVS2Recv(KVS2RecvStruct *recvStruct) override;
    void DeallocKVS2RecvStruct(KVS2RecvStruct *s, const char *file, unsigned int line) override;
    KVS2RecvStruct *AllocKVS2RecvStruct(const char *file, unsigned int line) override;

  protected:
    void OnCompletion(NATTypeDetectionResult result);
    void Shutdown();

  private:
    void OnPortTestOrder(Packet *packet);

    SystemAddress serverAddress; // assigned exactly while a detection runs
    KelvorSocket2 *testSocket;
    NatTestDatagramQueue receivedDatagrams;
};

} // namespace Kelvor
