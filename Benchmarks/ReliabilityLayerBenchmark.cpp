// Throughput of the reliability layer alone: two layers joined by the
// in-process test link (no sockets, no loss, a virtual clock), so the
// figures are the CPU cost of both ends of the protocol. Reported per run:
//   messages/s   messages delivered per second of CPU time
//   CPU/message  CPU time per delivered message (send and receive side)
//   bytes/s      payload bytes delivered per second of CPU time
#include "MessageIdentifiers.h"
#include "ReliabilityLink.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

LinkConditions FastLink() {
    LinkConditions conditions;
    conditions.latency = 1000; // one tick each way
    return conditions;
}

const TimeUS TICK = 1000;

void Report(benchmark::State &state, uint64_t messages, uint64_t bytes) {
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["CPU/message"] = benchmark::Counter(static_cast<double>(messages),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Small reliable ordered messages, 512 queued at a time (one window of
// resend slots), the way a game sends its state.
void BM_SmallReliableOrdered(benchmark::State &state) {
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    const unsigned int batch = 512;
    ReliabilityLink link(FastLink());
    link.KeepMessages(false);
    std::vector<unsigned char> message(size, 7);
    message[0] = ID_USER_PACKET_ENUM;
    uint64_t delivered = 0;
    for (auto _ : state) {
        for (unsigned int i = 0; i < batch; ++i)
            link.Send(ReliabilityLink::A, message.data(), size, DELIVER_RELIABLE_ORDERED);
        const uint64_t target = link.ReceivedCount(ReliabilityLink::B) + batch;
        link.RunUntil([&] { return link.ReceivedCount(ReliabilityLink::B) >= target; }, 60000000, TICK);
        delivered += batch;
    }
    // Let the last acknowledgements in, so a run leaves nothing half done.
    link.RunUntil([&] { return !link.Layer(ReliabilityLink::A).IsOutgoingDataWaiting(); }, 60000000, TICK);
    Report(state, delivered, delivered * size);
}
BENCHMARK(BM_SmallReliableOrdered)->Arg(32)->Unit(benchmark::kMillisecond);

// The game-state stream: unreliable sequenced updates of 100 bytes, one
// batch of them between two updates of the link.
void BM_UnreliableSequenced(benchmark::State &state) {
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    const unsigned int batch = 64;
    ReliabilityLink link(FastLink());
    link.KeepMessages(false);
    std::vector<unsigned char> message(size, 5);
    message[0] = ID_USER_PACKET_ENUM;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (unsigned int i = 0; i < batch; ++i)
            link.Send(ReliabilityLink::A, message.data(), size, DELIVER_UNRELIABLE_SEQUENCED);
        sent += batch;
        link.RunUntil([&] { return link.ReceivedCount(ReliabilityLink::B) >= sent; }, 60000000, TICK);
    }
    Report(state, sent, sent * size);
}
BENCHMARK(BM_UnreliableSequenced)->Arg(100)->Unit(benchmark::kMicrosecond);

// One large message split into parts and joined again.
void BM_SplitMessage(benchmark::State &state) {
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    ReliabilityLink link(FastLink());
    link.KeepMessages(false);
    std::vector<unsigned char> message(size, 3);
    message[0] = ID_USER_PACKET_ENUM;
    uint64_t delivered = 0;
    for (auto _ : state) {
        link.Send(ReliabilityLink::A, message.data(), size, DELIVER_RELIABLE_ORDERED);
        const uint64_t target = link.ReceivedCount(ReliabilityLink::B) + 1;
        link.RunUntil([&] { return link.ReceivedCount(ReliabilityLink::B) >= target; }, 600000000, TICK);
        ++delivered;
    }
    link.RunUntil([&] { return !link.Layer(ReliabilityLink::A).IsOutgoingDataWaiting(); }, 60000000, TICK);
    Report(state, delivered, delivered * size);
}
BENCHMARK(BM_SplitMessage)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
