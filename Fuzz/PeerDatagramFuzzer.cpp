// Feeds every input to a started peer as one datagram from a remote system,
// through the same update cycle that handles datagrams from its sockets.
// Replies are captured instead of sent. The peer must neither crash nor grow
// without bound, whatever arrives.
#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPeer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace Kelvor;

// Stands in for the network behind socket 0.
class CapturingTransport : public SocketLayerOverride {
  public:
    int SendTo(const char *, int length, const SystemAddress &) override {
        ++sent;
        return length;
    }
    int RecvFrom(char data[MAXIMUM_MTU_SIZE], SystemAddress *sender, bool) override {
        if (pendingLength == 0) return 0;
        std::memcpy(data, pending, pendingLength);
        *sender = from;
        const int length = static_cast<int>(pendingLength);
        pendingLength = 0;
        return length;
    }

    unsigned char pending[MAXIMUM_MTU_SIZE];
    size_t pendingLength = 0;
    SystemAddress from{"127.0.0.1", 40000};
    unsigned long sent = 0;
};

KelPeer *peer = nullptr;
CapturingTransport *transport = nullptr;
BitStream *updateStream = nullptr;

void StartPeer() {
    peer = KelNew<KelPeer>(_FILE_AND_LINE_);
    transport = KelNew<CapturingTransport>(_FILE_AND_LINE_);
    updateStream = KelNew<BitStream>(_FILE_AND_LINE_, static_cast<unsigned int>(MAXIMUM_MTU_SIZE));
    peer->SetPollingMode(true);
    peer->SetMaximumIncomingConnections(4);
    const char response[] = "fuzzing";
    peer->SetOfflinePingResponse(response, sizeof(response) - 1);
    SocketDescriptor descriptor(0, "127.0.0.1");
    if (peer->Startup(4, &descriptor, 1) != STARTUP_OK) __builtin_trap();
    DataStructures::List<KelvorSocket2 *> sockets;
    peer->GetSockets(sockets);
    static_cast<KVS2_Windows *>(sockets[0])->SetSocketLayerOverride(transport);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (peer == nullptr) StartPeer();
    // The first byte picks one of a few senders, so state kept per sender is exercised.
    if (size > 0) {
        transport->from.SetPortHostOrder(static_cast<unsigned short>(40000 + (data[0] & 3)));
        ++data;
        --size;
    }
    transport->pendingLength = size < sizeof(transport->pending) ? size : sizeof(transport->pending);
    std::memcpy(transport->pending, data, transport->pendingLength);
    peer->RunUpdateCycle(*updateStream);
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) peer->DeallocatePacket(packet);
    return 0;
}
