// What a hostile remote system can make one datagram cost: the receiving
// side's work for ACK and NAK datagrams whose ranges repeat over the whole
// history, for gapped data datagrams after a flood of them across the
// 24-bit wrap, and the ban list's lookup with thousands of bans. Each
// figure is CPU time per datagram (or per lookup); the unit tests show the
// behaviour, these show that the cost stays bounded.
#include "BanList.h"
#include "DatagramBuilder.h"
#include "GetTime.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLink.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const int A = ReliabilityLink::A;

// A sender with many datagrams in flight (the network delivers nothing), as
// the sender of a busy connection has.
void FillHistory(ReliabilityLink &link, int datagrams) {
    link.Network().Block(ReliabilityLink::A, true);
    link.Network().Block(ReliabilityLink::B, true);
    link.Layer(A).SetMaximumSendWindow(512);
    const std::vector<unsigned char> message(1000, ID_USER_PACKET_ENUM);
    for (int i = 0; i < datagrams; ++i) link.Send(A, message.data(), 1000, DELIVER_RELIABLE);
    // The window opens as datagrams are acknowledged; acknowledge none, but
    // let every queued message go out at least once.
    for (int step = 0; step < 2000 && link.Layer(A).IsOutgoingDataWaiting(); ++step) link.Step(100000);
}

// An ACK or NAK of 208 ranges, each over every datagram number.
void BM_RepeatedRangesOverTheHistory(benchmark::State &state) {
    const bool nak = state.range(0) != 0;
    ReliabilityLink link(LinkConditions{});
    FillHistory(link, 395);
    const std::vector<char> datagram = nak ? NakDatagram(std::vector<std::pair<uint32_t, uint32_t>>(208, {0, 0xFFFFFF}))
                                           : AckDatagram(std::vector<std::pair<uint32_t, uint32_t>>(208, {0, 0xFFFFFE}));
    for (auto _ : state) link.Inject(A, datagram);
    state.SetLabel(nak ? "NAK" : "ACK (nothing left to retire after the first)");
}
BENCHMARK(BM_RepeatedRangesOverTheHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A gapped data datagram (every other number lost) after 400,000 of them,
// the flood having crossed the 24-bit wrap; then an update.
void BM_GappedDatagramAfterAFlood(benchmark::State &state) {
    ReliabilityLink link(LinkConditions{});
    link.Network().Block(ReliabilityLink::A, true);
    link.Network().Block(ReliabilityLink::B, true);
    uint32_t number = 0xFFFFFF - 400000;
    link.SetSequenceOrigin(number);
    const std::vector<unsigned char> payload{ID_USER_PACKET_ENUM, 1};
    for (int i = 0; i < 400000; ++i, number = (number + 2) & 0xFFFFFF)
        link.Inject(A, DataDatagram(number, {Unreliable(payload)}));
    for (auto _ : state) {
        link.Inject(A, DataDatagram(number, {Unreliable(payload)}));
        number = (number + 2) & 0xFFFFFF;
    }
    link.Step();
}
BENCHMARK(BM_GappedDatagramAfterAFlood)->Unit(benchmark::kMicrosecond);

// One update of a connection that received 40,000 gapped datagrams.
void BM_UpdateAfterGappedDatagrams(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        ReliabilityLink link(LinkConditions{});
        link.Network().Block(ReliabilityLink::A, true);
        link.Network().Block(ReliabilityLink::B, true);
        const std::vector<unsigned char> payload{ID_USER_PACKET_ENUM, 1};
        for (uint32_t n = 0; n < 80000; n += 2) link.Inject(A, DataDatagram(n, {Unreliable(payload)}));
        state.ResumeTiming();
        link.UpdateAt(A, link.Now() + 10000);
    }
}
BENCHMARK(BM_UpdateAfterGappedDatagrams)->Unit(benchmark::kMicrosecond);

std::string Address(unsigned int n) {
    return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
           std::to_string(n & 255);
}

// A lookup, for every datagram from an address, with 3,000 bans in force.
void BM_BanLookupAmongThousands(benchmark::State &state) {
    BanList bans;
    const Time now = GetTime();
    for (unsigned int n = 0; n < 3000; ++n) bans.AddAutomatic(Address(n * 3).c_str(), 60000, now);
    const std::string notBanned = "192.0.2.77";
    for (auto _ : state) benchmark::DoNotOptimize(bans.IsBanned(notBanned.c_str(), now));
}
BENCHMARK(BM_BanLookupAmongThousands)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
