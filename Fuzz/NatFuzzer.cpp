// Feeds every input to the NAT plugins as a packet that reached a peer: its
// first byte picks the plugin (the punchthrough facilitator or client, the
// type detection client or server), the sender among four systems, whether
// the packet claims to be made locally, and how far the clock moves on
// before the plugins' update; the rest is the packet. The peer is connected
// to a second one in the same process, which stands for the facilitator and
// detection server, so the clients' paths behind "from the server I asked"
// are reached too. Nothing leaves for the network: the datagrams the plugins
// send through the peer's first socket are counted and dropped. The plugins
// must neither crash nor grow without bound, whatever arrives.
#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeer.h"
#include "MessageIdentifiers.h"
#include "NatPunchthroughClient.h"
#include "NatPunchthroughServer.h"
#include "NatTypeDetectionClient.h"
#include "NatTypeDetectionServer.h"
#include "PluginBench.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace Kelvor;

Time fuzzClock = 1000000;

class FuzzedServer : public NatPunchthroughServer {
  protected:
    Time CurrentTime() const override { return fuzzClock; }
};

class FuzzedClient : public NatPunchthroughClient {
  protected:
    Time CurrentTime() const override { return fuzzClock; }
};

struct Lab : KelvorFuzz::PluginBench {
    FuzzedServer *facilitator = nullptr;
    FuzzedClient *client = nullptr;
    NatTypeDetectionClient *detectionClient = nullptr;
    NatTypeDetectionServer *detectionServer = nullptr;
};

Lab lab;

void Start() {
    lab.Start();
    lab.facilitator = KelNew<FuzzedServer>(_FILE_AND_LINE_);
    lab.client = KelNew<FuzzedClient>(_FILE_AND_LINE_);
    lab.client->GetPunchthroughConfiguration()->retryOnceOnFailure = true;
    lab.detectionClient = KelNew<NatTypeDetectionClient>(_FILE_AND_LINE_);
    lab.detectionServer = KelNew<NatTypeDetectionServer>(_FILE_AND_LINE_);
    lab.peer->AttachPlugin(lab.facilitator);
    lab.peer->AttachPlugin(lab.client);
    lab.peer->AttachPlugin(lab.detectionClient);
    lab.peer->AttachPlugin(lab.detectionServer);
    if (!lab.detectionServer->Startup("127.0.0.1", "127.0.0.1", "127.0.0.1")) __builtin_trap();

    // Every sender is a user of the facilitator.
    for (int i = 0; i < 4; ++i) lab.facilitator->OnNewConnection(lab.senders[i], lab.guids[i], true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (lab.peer == nullptr) Start();
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    if (size > MAXIMUM_MTU_SIZE) size = MAXIMUM_MTU_SIZE;

    if (!lab.detectionClient->IsInProgress()) lab.detectionClient->DetectNATType(lab.senders[0]);

    PluginInterface2 *const plugins[4] = {lab.facilitator, lab.client, lab.detectionClient, lab.detectionServer};
    if (size > 0)
        lab.Deliver(plugins[selector & 3], data, size, (selector >> 3) & 3, (selector & 4) != 0,
                    static_cast<unsigned char>((selector >> 7) & 1));

    fuzzClock += static_cast<Time>((selector >> 5) & 3) * 700;
    lab.Cycle();
    return 0;
}
