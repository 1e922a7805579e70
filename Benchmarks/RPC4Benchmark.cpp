// Remote procedure calls. Reported per run:
//   calls/s      calls per second of CPU time (in-process: no sockets)
//   p50, p99     of the round trip of one blocking call over loopback, in
//                microseconds of wall-clock time, server and client in
//                threaded or polling peers
//
// In-process, an RPC4 without a peer hands a call to itself: the call is
// encoded, decoded and its function run, all on this thread.
#include "BitStream.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelString.h"
#include "MessageIdentifiers.h"
#include "RPC4.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace Kelvor;

namespace {

void Nothing(BitStream *, Packet *) {}

void Echo(BitStream *parameters, BitStream *returnData, Packet *) {
    returnData->Write(parameters, parameters->GetNumberOfUnreadBits());
}

// Sixteen bytes of parameters, a typical small call.
void FillParameters(BitStream &parameters) {
    for (int i = 0; i < 4; ++i) parameters.Write(i);
}

void ReportCalls(benchmark::State &state) {
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Building and handing over one call message (nobody receives it).
void BM_CallEncode(benchmark::State &state) {
    RPC4 rpc;
    BitStream parameters;
    FillParameters(parameters);
    const AddressOrGUID elsewhere{KelvorGUID(12345)};
    for (auto _ : state)
        rpc.Call("move", &parameters, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, elsewhere, false);
    ReportCalls(state);
}
BENCHMARK(BM_CallEncode);

// A plain call encoded, decoded and run.
void BM_CallEncodeAndDecode(benchmark::State &state) {
    RPC4 rpc;
    rpc.RegisterFunction("move", Nothing);
    BitStream parameters;
    FillParameters(parameters);
    for (auto _ : state)
        rpc.Call("move", &parameters, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, UNASSIGNED_SYSTEM_ADDRESS, false);
    ReportCalls(state);
}
BENCHMARK(BM_CallEncodeAndDecode);

// A received blocking call: decoded, run, and its answer encoded (and, for
// lack of a peer, decoded again by the plugin, which finds no waiting call).
void BM_BlockingCallAnswered(benchmark::State &state) {
    RPC4 rpc;
    rpc.RegisterBlockingFunction("echo", Echo);
    BitStream call;
    call.Write(static_cast<unsigned char>(ID_RPC_PLUGIN));
    call.Write(static_cast<unsigned char>(RPC_SUB_CALL));
    KelString::SerializeCompressed("echo", &call, 0, false);
    call.Write(true);
    call.AlignWriteToByteBoundary();
    FillParameters(call);
    for (auto _ : state)
        rpc.SendUnified(&call, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, UNASSIGNED_SYSTEM_ADDRESS, false);
    ReportCalls(state);
}
BENCHMARK(BM_BlockingCallAnswered);

KelPeerInterface *StartPeer(bool polling) {
    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    peer->SetPollingMode(polling);
    SocketDescriptor descriptor(0, "127.0.0.1");
    peer->SetMaximumIncomingConnections(1);
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        KelPeerInterface::DestroyInstance(peer);
        return nullptr;
    }
    return peer;
}

bool Connect(KelPeerInterface *client, KelPeerInterface *server) {
    if (client->Connect("127.0.0.1", server->GetMyBoundAddress().GetPort(), nullptr, 0) != CONNECT_STARTED)
        return false;
    bool accepted = false, incoming = false;
    const TimeMS start = GetTimeMS();
    while (!(accepted && incoming) && ElapsedMS(GetTimeMS(), start) < 10000) {
        for (Packet *p = client->Receive(); p != nullptr; p = client->Receive()) {
            accepted = accepted || p->data[0] == ID_CONNECTION_REQUEST_ACCEPTED;
            client->DeallocatePacket(p);
        }
        for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) {
            incoming = incoming || p->data[0] == ID_NEW_INCOMING_CONNECTION;
            server->DeallocatePacket(p);
        }
        client->WaitForPacket(1);
        server->WaitForPacket(1);
    }
    return accepted && incoming;
}

// One blocking call after another over loopback; the server answers from
// its own loop thread, as a game server would. Arguments: polling peers (0
// or 1), and the call's priority (PRIORITY_IMMEDIATE sends at once;
// PRIORITY_HIGH waits for the threaded peer's next update round).
void BM_BlockingRoundTrip(benchmark::State &state) {
    const bool polling = state.range(0) != 0;
    const PacketPriority priority = static_cast<PacketPriority>(state.range(1));
    RPC4 serverRpc, clientRpc;
    serverRpc.RegisterBlockingFunction("echo", Echo);
    KelPeerInterface *server = StartPeer(polling);
    KelPeerInterface *client = StartPeer(polling);
    if (server == nullptr || client == nullptr) {
        state.SkipWithError("cannot start the peers");
        return;
    }
    server->AttachPlugin(&serverRpc);
    client->AttachPlugin(&clientRpc);
    if (!Connect(client, server)) {
        state.SkipWithError("cannot connect the peers");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread serverLoop([&] {
        while (!stop) {
            for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) server->DeallocatePacket(p);
            server->WaitForPacket(5);
        }
    });

    const SystemAddress target("127.0.0.1", server->GetMyBoundAddress().GetPort());
    clientRpc.SetBlockingTimeout(10000);
    BitStream parameters, reply;
    FillParameters(parameters);
    std::vector<double> roundTrips;
    for (auto _ : state) {
        const TimeUS start = GetTimeUS();
        if (!clientRpc.CallBlocking("echo", &parameters, priority, DELIVER_RELIABLE_ORDERED, 0, target, &reply)) {
            state.SkipWithError("a blocking call failed");
            break;
        }
        roundTrips.push_back(static_cast<double>(GetTimeUS() - start));
    }
    stop = true;
    serverLoop.join();
    if (!roundTrips.empty()) {
        std::sort(roundTrips.begin(), roundTrips.end());
        const auto at = [&](double q) { return roundTrips[static_cast<size_t>(q * (roundTrips.size() - 1))]; };
        state.counters["p50_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
        state.counters["calls/s"] = benchmark::Counter(static_cast<double>(roundTrips.size()),
                                                       benchmark::Counter::kIsRate);
    }
    client->DetachPlugin(&clientRpc);
    server->DetachPlugin(&serverRpc);
    client->Shutdown(0);
    server->Shutdown(0);
    KelPeerInterface::DestroyInstance(client);
    KelPeerInterface::DestroyInstance(server);
}
BENCHMARK(BM_BlockingRoundTrip)
    ->ArgNames({"polling", "priority"})
    ->Args({0, PRIORITY_IMMEDIATE})
    ->Args({0, PRIORITY_HIGH})
    ->Args({1, PRIORITY_IMMEDIATE})
    ->Args({1, PRIORITY_HIGH})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
