// The benchmark endpoint over an ENet host, driven the way its
// documentation recommends for low latency: enet_host_service waits on the
// socket, and the host is flushed right after sends.
#include "BenchHost.h"

#include <enet/enet.h>

#include <vector>

namespace KelvorBench {

namespace {

const enet_uint8 ORDERED_CHANNEL = 0;
const enet_uint8 SEQUENCED_CHANNEL = 1;
const size_t CHANNELS = 2;
// The socket buffers Kelvor's peer uses, so both libraries get the same.
const int RECEIVE_BUFFER_BYTES = 262144;
const int SEND_BUFFER_BYTES = 16384;

struct EnetLibrary {
    // The constructor records whether ENet came up, and the destructor undoes only a start that
    // succeeded.
    EnetLibrary() { ok = enet_initialize() == 0; }
    ~EnetLibrary() {
        if (ok) enet_deinitialize();
    }
    bool ok = false;
};

// The static object starts ENet on the first call and shuts it down at program exit. A failed
// start is remembered too: later calls return false without another try.
bool InitializeOnce() {
    static EnetLibrary library;
    return library.ok;
}

class EnetHost : public BenchHost {
  public:
    ~EnetHost() override { Stop(); }

    bool Start(unsigned short port, unsigned int maxConnections, const Tuning &) override {
        if (!InitializeOnce()) return false;
        ENetAddress address;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = port;
        // The two zeros leave ENet's incoming and outgoing bandwidth unlimited.
        host = enet_host_create(&address, maxConnections, CHANNELS, 0, 0);
        if (host == nullptr) return false;
        // These calls follow enet_host_create because it sets buffer sizes of its own, which would
        // replace earlier ones.
        enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, RECEIVE_BUFFER_BYTES);
        enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, SEND_BUFFER_BYTES);
        return true;
    }

    unsigned short Port() const override { return host->address.port; }

    bool Connect(unsigned short port) override {
        ENetAddress address;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = port;
        // True means only that the attempt began; its outcome comes later as an event from Poll.
        return enet_host_connect(host, &address, CHANNELS, 0) != nullptr;
    }

    // The connection number indexes peers, so it must be one that Poll has reported as CONNECTED.
    void Send(int connection, const unsigned char *data, size_t length, Delivery delivery) override {
        const bool ordered = delivery == Delivery::RELIABLE_ORDERED;
        ENetPacket *packet = enet_packet_create(data, length, ordered ? ENET_PACKET_FLAG_RELIABLE : 0);
        // A successful send hands the packet to ENet; after a failed one it still belongs to the
        // caller and has to be destroyed here.
        if (enet_peer_send(peers[static_cast<size_t>(connection)], ordered ? ORDERED_CHANNEL : SEQUENCED_CHANNEL,
                           packet) != 0)
            enet_packet_destroy(packet);
    }

    void Flush() override { enet_host_flush(host); }

    bool Poll(BenchEvent *event, int timeoutMS) override {
        // The message returned by the previous Poll ends here, so a caller must be done with
        // event->data before polling again.
        Release();
        ENetEvent happened;
        // A negative timeout becomes 0, since the cast to unsigned would turn it into a very long
        // wait. No event and a service error both return false.
        if (enet_host_service(host, &happened, static_cast<enet_uint32>(timeoutMS > 0 ? timeoutMS : 0)) <= 0)
            return false;
        *event = BenchEvent();
        switch (happened.type) {
        case ENET_EVENT_TYPE_CONNECT:
            // The index is taken before push_back, so the first peer gets 0 and the second 1.
            // Entries are never erased, which keeps the numbers handed out stable.
            happened.peer->data = reinterpret_cast<void *>(static_cast<intptr_t>(peers.size()));
            peers.push_back(happened.peer);
            event->kind = BenchEvent::CONNECTED;
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            event->kind = BenchEvent::DISCONNECTED;
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            // The event points into the packet instead of copying it, so held keeps the packet
            // alive.
            held = happened.packet;
            event->kind = BenchEvent::MESSAGE;
            event->data = held->data;
            event->length = held->dataLength;
            break;
        default:
            return false;
        }
        event->connection = static_cast<int>(reinterpret_cast<intptr_t>(happened.peer->data));
        return true;
    }

    // After what is queued has been delivered, like Kelvor's notification.
    void Disconnect(int connection) override { enet_peer_disconnect_later(peers[static_cast<size_t>(connection)], 0); }

    // Both pointers are cleared, so the destructor may call this again after an explicit Stop.
    void Stop() override {
        Release();
        if (host != nullptr) enet_host_destroy(host);
        host = nullptr;
    }

  private:
    void Release() {
        if (held != nullptr) enet_packet_destroy(held);
        held = nullptr;
    }

    ENetHost *host = nullptr;
    ENetPacket *held = nullptr;
    std::vector<ENetPeer *> peers;
};

} // namespace

std::unique_ptr<BenchHost> MakeEnetHost() { return std::unique_ptr<BenchHost>(new EnetHost()); }

const char *LibraryName(Library library) { return library == Library::KELVOR ? "Kelvor" : "ENet"; }

std::unique_ptr<BenchHost> MakeKelvorHost();

std::unique_ptr<BenchHost> MakeHost(Library library) {
    return library == Library::KELVOR ? MakeKelvorHost() : MakeEnetHost();
}

} // namespace KelvorBench
