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

// Bulk data across a lossy link, in the link's virtual time: 16 MB in 1 MB
// reliable ordered messages, four queued at a time, 0.2 ms one way (about a
// veth pair). The figure "virtual MB/s" is deterministic (seeded loss,
// virtual clock), so it shows what the window does after losses, not how
// fast the machine is. Arguments: the resend margin (us), the loss tolerance
// (%), the loss each way (%) and the acknowledgement delay (us).
void BM_BulkAcrossLoss(benchmark::State &state) {
    const TimeUS margin = static_cast<TimeUS>(state.range(0));
    // A tolerance of -1 stands for the adaptive one.
    const bool adaptive = state.range(1) < 0;
    const double tolerance = adaptive ? 0 : static_cast<double>(state.range(1)) / 100.0;
    const unsigned int size = 1 << 20, messages = 16, queued = 4;
    const TimeUS tick = 250;
    double virtualSeconds = 0;
    for (auto _ : state) {
        LinkConditions conditions;
        conditions.loss = static_cast<double>(state.range(2)) / 100.0;
        conditions.latency = 200;
        conditions.seed = 7;
        ReliabilityLink link(conditions);
        link.KeepMessages(false);
        for (int side : {ReliabilityLink::A, ReliabilityLink::B}) {
            link.Layer(side).SetAckDelay(static_cast<TimeUS>(state.range(3)));
            link.Layer(side).SetResendMargin(margin);
            link.Layer(side).SetLossTolerance(tolerance);
            link.Layer(side).SetAdaptiveLossTolerance(adaptive);
        }
        std::vector<unsigned char> message(size, 3);
        message[0] = ID_USER_PACKET_ENUM;
        const TimeUS start = link.Now();
        unsigned int sent = 0;
        while (link.ReceivedCount(ReliabilityLink::B) < messages) {
            while (sent < messages && sent - link.ReceivedCount(ReliabilityLink::B) < queued) {
                link.Send(ReliabilityLink::A, message.data(), size, DELIVER_RELIABLE_ORDERED);
                ++sent;
            }
            const uint64_t next = link.ReceivedCount(ReliabilityLink::B) + 1;
            if (!link.RunUntil([&] { return link.ReceivedCount(ReliabilityLink::B) >= next; }, 600000000, tick)) {
                state.SkipWithError("the transfer did not finish");
                return;
            }
        }
        virtualSeconds += static_cast<double>(link.Now() - start) / 1e6;
    }
    state.counters["virtual MB/s"] =
        static_cast<double>(state.iterations()) * messages * size / 1e6 / virtualSeconds;
}
BENCHMARK(BM_BulkAcrossLoss)
    ->Args({30000, 0, 2, 1000}) // the default margin and tolerance
    ->Args({2000, 0, 2, 1000})
    ->Args({30000, 10, 2, 1000})
    ->Args({2000, 10, 2, 1000}) // as kelvor-bench tunes its lossy row
    ->Args({2000, 10, 0, 1000}) // no loss: the window alone
    ->Args({2000, 10, 10, 1000}) // loss above the tolerance backs off again
    ->Args({2000, -1, 0, 200})     // adaptive, as the low-latency profile sets it
    ->Args({2000, -1, 2, 200})
    ->Args({2000, -1, 10, 200})
    ->Args({2000, 0, 2, 200})      // the same without a tolerance
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
