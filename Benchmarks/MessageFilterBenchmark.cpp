// The message filter's cost per packet, and the file logger's lines per
// second. Reported per run:
//   packets/s    OnReceive calls per second of CPU time, the sender among
//                1,000 filtered systems (found by GUID, or by address)
//   lines/s      lines a PacketFileLogger formats and writes (and flushes)
//                per second, for received messages of a started peer
//
// Everything runs on this thread; the filter and the logger are called as
// the peer would call them.
#include "BitStream.h"
#include "GetTime.h"
#include "InternalPacket.h"
#include "KelPeerInterface.h"
#include "KelPlatform.h"
#include "KelString.h"
#include "MessageFilter.h"
#include "MessageIdentifiers.h"
#include "PacketFileLogger.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace Kelvor;

namespace {

const int SYSTEMS = 1000;
const int SET = 1;

void ReportRate(benchmark::State &state, const char *name) {
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

SystemAddress AddressOf(int i) {
    SystemAddress address("10.1.0.0", static_cast<unsigned short>(1000 + i));
    address.address.ip += static_cast<uint32_t>(i / 200) << 24; // a few hosts
    return address;
}

// A filter holding SYSTEMS systems, by GUID or by address, in one set that
// allows the user identifiers and the procedure "move".
void FillFilter(MessageFilter &filter, bool byGuid) {
    filter.SetAllowMessageID(true, ID_USER_PACKET_ENUM, 255, SET);
    filter.SetAllowRPC4(true, "move", SET);
    for (int i = 0; i < SYSTEMS; ++i) {
        if (byGuid) filter.SetSystemFilterSet(KelvorGUID(1000000 + static_cast<uint64_t>(i)), SET);
        else filter.SetSystemFilterSet(AddressOf(i), SET);
    }
}

Packet PacketFrom(std::vector<unsigned char> &bytes, int i, bool byGuid) {
    Packet packet = Packet();
    packet.systemAddress = AddressOf(i);
    packet.guid = byGuid ? KelvorGUID(1000000 + static_cast<uint64_t>(i)) : UNASSIGNED_KELVOR_GUID;
    packet.data = bytes.data();
    packet.length = static_cast<uint32_t>(bytes.size());
    packet.bitSize = packet.length * 8;
    return packet;
}

// arg 0: the sender found by GUID; 1: by address (the GUID lookup misses first).
void BM_FilterAllowedMessage(benchmark::State &state) {
    const bool byGuid = state.range(0) == 0;
    MessageFilter filter;
    FillFilter(filter, byGuid);
    std::vector<unsigned char> message(32, 0);
    message[0] = ID_USER_PACKET_ENUM;
    int i = 0;
    for (auto _ : state) {
        Packet packet = PacketFrom(message, i, byGuid);
        benchmark::DoNotOptimize(filter.OnReceive(&packet));
        i = (i + 7) % SYSTEMS;
    }
    ReportRate(state, "packets/s");
}
BENCHMARK(BM_FilterAllowedMessage)->Arg(0)->Arg(1);

// A disallowed identifier, dropped without callback or action.
void BM_FilterDisallowedMessage(benchmark::State &state) {
    MessageFilter filter;
    FillFilter(filter, true);
    std::vector<unsigned char> message(32, 0);
    message[0] = ID_RPC_REMOTE_ERROR;
    int i = 0;
    for (auto _ : state) {
        Packet packet = PacketFrom(message, i, true);
        benchmark::DoNotOptimize(filter.OnReceive(&packet));
        i = (i + 7) % SYSTEMS;
    }
    ReportRate(state, "packets/s");
}
BENCHMARK(BM_FilterDisallowedMessage);

// A remote call: its name is decoded and looked up.
void BM_FilterRpcCall(benchmark::State &state) {
    MessageFilter filter;
    FillFilter(filter, true);
    BitStream call;
    call.Write(static_cast<unsigned char>(ID_RPC_PLUGIN));
    call.Write(static_cast<unsigned char>(0)); // a call
    KelString::SerializeCompressed("move", &call, 0, false);
    call.Write(false);
    std::vector<unsigned char> message(call.GetData(), call.GetData() + call.GetNumberOfBytesUsed());
    int i = 0;
    for (auto _ : state) {
        Packet packet = PacketFrom(message, i, true);
        benchmark::DoNotOptimize(filter.OnReceive(&packet));
        i = (i + 7) % SYSTEMS;
    }
    ReportRate(state, "packets/s");
}
BENCHMARK(BM_FilterRpcCall);

// One line per received 100-byte message, into a file flushed at each line.
void BM_FileLoggerLines(benchmark::State &state) {
    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    SocketDescriptor descriptor(0, "127.0.0.1");
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        state.SkipWithError("cannot start a peer");
        KelPeerInterface::DestroyInstance(peer);
        return;
    }
    PacketFileLogger logger;
    logger.SetKelPeerInterface(peer); // for the local address of each line
    const std::string prefix = "MessageFilterBenchmark_" + std::to_string(GetTimeUS());
    if (!logger.StartLog(prefix.c_str())) {
        state.SkipWithError("cannot write the log");
    } else {
        std::vector<unsigned char> payload(100, 0x11);
        payload[0] = ID_USER_PACKET_ENUM;
        InternalPacket record;
        record.reliability = DELIVER_RELIABLE_ORDERED;
        record.payloadBits = static_cast<BitSize_t>(payload.size() * 8);
        record.data = payload.data();
        const SystemAddress remote("10.0.0.5", 60000);
        unsigned int number = 0;
        for (auto _ : state) {
            record.messageNumber = number++;
            logger.OnInternalPacket(&record, number / 4, remote, GetTimeMS(), 0);
        }
        ReportRate(state, "lines/s");
        logger.StopLog();
        Platform::RemoveFile(logger.GetFileName());
    }
    logger.SetKelPeerInterface(nullptr);
    KelPeerInterface::DestroyInstance(peer);
}
BENCHMARK(BM_FileLoggerLines);

} // namespace

BENCHMARK_MAIN();
