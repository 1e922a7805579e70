// The UDP forwarder on loopback: datagrams per second through one
// forwarding against a direct socket pair, and the CPU its thread uses
// while 100 forwardings sit idle (it sleeps in the socket wait, so near
// none).
#include "KelPlatform.h"
#include "KelSleep.h"
#include "UDPForwarder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

using namespace Kelvor;

namespace {

// The throughput benchmarks send a batch of datagrams from one socket and wait until as many have
// reached another, first directly and then by way of a forwarder, so the difference between them
// is the cost of the extra hop. RoundOfBatch is the shared step, and only the destination changes.
// The idle benchmark sends nothing and compares the process's CPU time with the time slept.
const int BATCH = 32;
const int DATAGRAM_BYTES = 100;

// Copies the bytes in memory order, which gives the address in network order whatever the
// machine's byte order.
uint32_t Loopback() {
    const unsigned char bytes[4] = {127, 0, 0, 1};
    uint32_t ip;
    std::memcpy(&ip, bytes, sizeof(ip));
    return ip;
}

// Owns its handle and closes it on destruction, so it is passed by reference: a copy would close
// the same handle twice. It binds to port 0 and reads back the port the system chose, which must
// happen before Address or local is used.
struct Socket {
    Platform::SocketHandle handle = Platform::INVALID_SOCKET_HANDLE;
    Platform::IPv4Endpoint local{0, 0};
    Socket() {
        handle = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
        Platform::SocketBind(handle, Platform::IPv4Endpoint{Loopback(), 0});
        Platform::SocketLocalEndpoint(handle, &local);
        Platform::SocketSetReceiveBufferSize(handle, 1 << 20);
    }
    ~Socket() { Platform::SocketClose(handle); }
    SystemAddress Address() const {
        SystemAddress address;
        address.address.ip = local.address;
        address.SetPortNetworkOrder(local.port);
        return address;
    }
};

// Sends a batch to `to` and takes it back on receiver; false on a loss.
bool RoundOfBatch(Socket &sender, Socket &receiver, const Platform::IPv4Endpoint &to) {
    char datagram[DATAGRAM_BYTES] = {1};
    // The whole batch goes out before anything is read, so the receiver's buffer has to hold all
    // 32 datagrams, 3,200 bytes of payload.
    for (int i = 0; i < BATCH; ++i) Platform::SocketSendTo(sender.handle, datagram, DATAGRAM_BYTES, to);
    char buffer[2048];
    for (int i = 0; i < BATCH; ++i) {
        bool readable = false;
        // Waits anew for each datagram, so a missing one ends the round with false instead of
        // blocking for good in the receive.
        if (Platform::SocketPoll(&receiver.handle, 1, &readable, nullptr, false, 1000) <= 0) return false;
        Platform::IPv4Endpoint from;
        Platform::SocketReceiveFrom(receiver.handle, buffer, sizeof(buffer), &from);
    }
    return true;
}

void BM_DirectSocketPair(benchmark::State &state) {
    Socket sender, receiver;
    for (auto _ : state)
        if (!RoundOfBatch(sender, receiver, receiver.local)) state.SkipWithError("datagrams lost");
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_DirectSocketPair)->UseRealTime();

void BM_ThroughOneForwarding(benchmark::State &state) {
    Socket sender, receiver;
    UDPForwarder forwarder;
    forwarder.Startup();
    unsigned short port = 0;
    // Both sockets are already bound, so the forwarder is given the exact address of each end. It
    // returns in port where the sender must aim.
    if (forwarder.StartForwarding(sender.Address(), receiver.Address(), 60000, nullptr, 2, &port, nullptr) !=
        UDPFORWARDER_SUCCESS) {
        state.SkipWithError("no forwarding");
        return;
    }
    // Swaps the port's two bytes, because the endpoint holds it in network order. On a
    // little-endian machine, port 8080 is 0x1F90 and becomes 0x901F.
    const Platform::IPv4Endpoint forwarding{Loopback(), static_cast<uint16_t>((port >> 8) | ((port & 0xFF) << 8))};
    for (auto _ : state)
        if (!RoundOfBatch(sender, receiver, forwarding)) state.SkipWithError("datagrams lost");
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_ThroughOneForwarding)->UseRealTime();

// The process's CPU while the forwarder holds 100 idle forwardings and
// this thread sleeps: what the forwarder's thread takes, per second.
void BM_IdleForwardingsCpu(benchmark::State &state) {
    UDPForwarder forwarder;
    forwarder.Startup();
    // Raised before the loop so that all 100 forwardings fit.
    forwarder.SetMaxForwardEntries(200);
    for (unsigned short i = 0; i < 100; ++i)
        forwarder.StartForwarding(SystemAddress("127.0.0.1", static_cast<unsigned short>(20000 + i)),
                                  SystemAddress("127.0.0.1", static_cast<unsigned short>(30000 + i)), 600000, nullptr,
                                  2, nullptr, nullptr);
    double cpuSeconds = 0, wallSeconds = 0;
    for (auto _ : state) {
        // On POSIX systems std::clock counts the CPU time of all the process's threads, so the
        // forwarder's thread is included while this one sleeps and adds next to nothing.
        const std::clock_t before = std::clock();
        KelSleep(500);
        cpuSeconds += static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
        wallSeconds += 0.5;
    }
    // Reports how many forwardings were really held, since the loop above does not look at the
    // results of starting them.
    state.counters["forwardings"] = forwarder.GetUsedForwardEntries();
    // With four sleeps the wall time is 2 s, so 0.001 s of CPU in all would be reported as 0.5 ms
    // per second.
    state.counters["cpu_ms_per_s"] = wallSeconds > 0 ? 1000.0 * cpuSeconds / wallSeconds : 0;
}
BENCHMARK(BM_IdleForwardingsCpu)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
