// A 256 MB file sent by reference between two peers over loopback, beside
// the peers' own bulk figure (256 MB in 1 MB reliable ordered messages) in
// the same run, both with the tuned settings of the README. The receiver
// takes the chunks as they come (it keeps no copy of the file) and checks
// their sum. Besides the rate, each row reports the most memory the
// library held at once through its allocation hooks, both sides together:
// it follows the chunk size, not the file's.
//
//   build/default/Benchmarks/bench_file_transfer --benchmark_repetitions=3
#include "FileList.h"
#include "FileListTransfer.h"
#include "IncrementalReadInterface.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace Kelvor;

// Equal to BULK_MESSAGES * BULK_MESSAGE_BYTES (268,435,456), so both benchmarks move the same
// amount. It must stay a multiple of the 1 MiB block that BigFile writes.
const uint32_t FILE_BYTES = 256u * 1024 * 1024;
const int BULK_MESSAGE_BYTES = 1024 * 1024;
const int BULK_MESSAGES = 256;
const int BULK_WINDOW = 8;

// ---------------------------------------------------------------- memory held by the library

std::atomic<long long> liveBytes{0};
// Without glibc the hooks are not compiled in, both counters stay 0 and peak_MB reads 0.
std::atomic<long long> peakBytes{0};
KelMallocExFunction plainMalloc = nullptr;
KelReallocExFunction plainRealloc = nullptr;
KelFreeExFunction plainFree = nullptr;

#if defined(__GLIBC__)
// Safe to call from several threads at once: fetch_add returns the total before the change, so
// adding the change again gives this call's own total. A failed exchange reloads peak, and the
// loop ends once the stored peak is at least that total.
void Count(long long change) {
    const long long now = liveBytes.fetch_add(change) + change;
    long long peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}
void *CountedMalloc(size_t size, const char *file, unsigned int line) {
    void *p = plainMalloc(size, file, line);
    // Counts the usable size, not the requested one, because a free is told no size; measuring the
    // same way on both sides lets the two cancel out.
    if (p != nullptr) Count(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
void *CountedRealloc(void *p, size_t size, const char *file, unsigned int line) {
    // Read before the call, since the old block may no longer exist after it.
    const long long before = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void *grown = plainRealloc(p, size, file, line);
    // A failed realloc leaves the old block allocated, so nothing is counted; a null result for
    // size 0 counts as a free. Growing from 1,000 to 3,000 usable bytes adds 2,000.
    if (grown != nullptr || size == 0) Count((grown != nullptr ? static_cast<long long>(malloc_usable_size(grown)) : 0) - before);
    return grown;
}
void CountedFree(void *p, const char *file, unsigned int line) {
    if (p != nullptr) Count(-static_cast<long long>(malloc_usable_size(p)));
    plainFree(p, file, line);
}
// The global instance installs the hooks before main runs. The plain functions are fetched first
// because the counted ones call through them.
struct Hooks {
    Hooks() {
        plainMalloc = GetMalloc_Ex();
        plainRealloc = GetRealloc_Ex();
        plainFree = GetFree_Ex();
        SetMalloc_Ex(CountedMalloc);
        SetRealloc_Ex(CountedRealloc);
        SetFree_Ex(CountedFree);
    }
} hooks;
#endif

// Lowers the peak to what is held now, so an earlier row's peak does not carry over. Call it right
// after reading the base.
void StartMeasuringMemory() { peakBytes.store(liveBytes.load()); }
// In decimal megabytes: a peak 5,000,000 bytes above the base gives 5.
double PeakMegabytesSince(long long base) { return static_cast<double>(peakBytes.load() - base) / 1e6; }

// ---------------------------------------------------------------- two tuned peers

KelPeerInterface *TunedPeer() {
    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    peer->SetAckDelay(200);
    peer->SetUpdateInterval(1);
    peer->SetResendMargin(2000);
    peer->SetLossTolerance(10);
    peer->SetMaximumSendWindow(128);
    // Port 0 lets the system pick a free port, so two peers can run side by side; Pair asks each
    // for the port it got.
    SocketDescriptor socket(0, "127.0.0.1");
    peer->SetMaximumIncomingConnections(1);
    if (peer->Startup(1, &socket, 1) != STARTUP_OK) {
        KelPeerInterface::DestroyInstance(peer);
        return nullptr;
    }
    return peer;
}

// Connects the receiver to the sender and waits until both ends have reported it. If a peer did
// not start or the connection did not come about, connected stays false, and callers must check it
// before using the addresses.
struct Pair {
    Pair() : sender(TunedPeer()), receiver(TunedPeer()) {
        if (sender == nullptr || receiver == nullptr) return;
        receiver->Connect("127.0.0.1", sender->GetMyBoundAddress().GetPort(), nullptr, 0);
        bool accepted = false, incoming = false;
        // Polls both peers from this one thread and gives up after 5,000 rounds, so a failed
        // connection ends in connected == false instead of a hang.
        for (int i = 0; i < 5000 && !(accepted && incoming); ++i) {
            for (Packet *p = receiver->Receive(); p != nullptr; p = receiver->Receive()) {
                accepted = accepted || p->data[0] == ID_CONNECTION_REQUEST_ACCEPTED;
                receiver->DeallocatePacket(p);
            }
            for (Packet *p = sender->Receive(); p != nullptr; p = sender->Receive()) {
                incoming = incoming || p->data[0] == ID_NEW_INCOMING_CONNECTION;
                sender->DeallocatePacket(p);
            }
            receiver->WaitForPacket(1);
        }
        connected = accepted && incoming;
        senderAddress = SystemAddress("127.0.0.1", sender->GetMyBoundAddress().GetPort());
        receiverAddress = SystemAddress("127.0.0.1", receiver->GetMyBoundAddress().GetPort());
    }
    ~Pair() {
        for (KelPeerInterface *peer : {sender, receiver}) {
            // Either peer may be null when its start failed.
            if (peer == nullptr) continue;
            peer->Shutdown(0);
            KelPeerInterface::DestroyInstance(peer);
        }
    }
    KelPeerInterface *sender, *receiver;
    bool connected = false;
    SystemAddress senderAddress, receiverAddress;
};

// ---------------------------------------------------------------- the peers' own bulk figure

void BM_PeerBulk(benchmark::State &state) {
    std::vector<char> message(BULK_MESSAGE_BYTES, 'b');
    // The first byte is the message identifier, which the receiving loop checks before it counts a
    // message.
    message[0] = static_cast<char>(ID_USER_PACKET_ENUM);
    for (auto _ : state) {
        state.PauseTiming();
        Pair pair;
        if (!pair.connected) {
            state.SkipWithError("the peers did not connect");
            return;
        }
        // Taken once the peers are connected, so what they hold at rest is left out of the peak.
        const long long base = liveBytes.load();
        StartMeasuringMemory();
        state.ResumeTiming();
        int sent = 0, received = 0;
        while (received < BULK_MESSAGES) {
            // Counts whole messages that reached the receiver, which works because one thread
            // drives both ends. With 3 received, sending stops at 11 sent.
            while (sent < BULK_MESSAGES && sent - received < BULK_WINDOW) {
                pair.sender->Send(message.data(), BULK_MESSAGE_BYTES, PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0,
                                  pair.receiverAddress, false);
                ++sent;
            }
            bool any = false;
            for (Packet *p = pair.receiver->Receive(); p != nullptr; p = pair.receiver->Receive()) {
                // Adds 1 only for a full-size message with the right identifier; other packets are
                // just released.
                received += p->data[0] == ID_USER_PACKET_ENUM && p->length == static_cast<unsigned>(BULK_MESSAGE_BYTES);
                pair.receiver->DeallocatePacket(p);
                any = true;
            }
            for (Packet *p = pair.sender->Receive(); p != nullptr; p = pair.sender->Receive()) pair.sender->DeallocatePacket(p);
            // Waits only after a round that brought nothing, so arrivals refill the window at
            // once.
            if (!any) pair.receiver->WaitForPacket(1);
        }
        state.PauseTiming();
        state.counters["peak_MB"] = PeakMegabytesSince(base);
        state.ResumeTiming();
    }
    // The cast comes first to keep the product in 64 bits; 8 iterations would already reach 2^31.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BULK_MESSAGES * BULK_MESSAGE_BYTES);
}

// ---------------------------------------------------------------- a reference file

// The file on disk, made once: 256 MB of varied bytes, and their sum.
struct BigFile {
    // Any failure to open, write or close leaves ready false, which the benchmark reports as an
    // error.
    BigFile() : path("kelvor_bench_256mb.bin") {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return;
        std::vector<unsigned char> block(1 << 20);
        uint32_t x = 12345;
        for (uint32_t written = 0; written < FILE_BYTES; written += static_cast<uint32_t>(block.size())) {
            for (unsigned char &b : block) {
                // The arithmetic wraps modulo 2^32 and the fixed seed gives the same bytes on
                // every run. The top byte is used because the low bits of such a generator repeat
                // after short periods.
                x = x * 1664525u + 1013904223u;
                b = static_cast<unsigned char>(x >> 24);
                sum += b;
            }
            if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) return;
        }
        // Closing flushes the last buffered bytes, so a full disk may show only here.
        ready = std::fclose(file) == 0;
    }
    ~BigFile() { std::remove(path.c_str()); }
    std::string path;
    // Needs 64 bits: 256 MiB of bytes can add up to about 68 billion.
    uint64_t sum = 0;
    bool ready = false;
};

// Made on first use, so a run of the bulk benchmark alone never writes the file. Later rows share
// it, and it is removed when the program exits.
BigFile &TheFile() {
    static BigFile file;
    return file;
}

// Takes every chunk as it comes and adds it up; keeps nothing.
class Summer : public FileListTransferCBInterface {
  public:
    bool OnFile(OnFileStruct *) override { return true; }
    void OnFileProgress(FileProgressStruct *progress) override {
        progress->allocateChunkAutomatically = false;
        // A progress call may carry no data; there is nothing to add then.
        if (progress->chunkData == nullptr) return;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(progress->chunkData);
        // This runs while the clock does, so the reported rate includes the summing.
        for (uint32_t i = 0; i < progress->chunkLength; ++i) sum += bytes[i];
    }
    bool OnDownloadComplete(DownloadCompleteStruct *) override {
        done = true;
        return false;
    }
    uint64_t sum = 0;
    bool done = false;
};

// Arguments: chunk size in KiB, reader threads.
void BM_ReferenceFile(benchmark::State &state) {
    // Fetched before the loop, so writing the file is not timed.
    BigFile &big = TheFile();
    if (!big.ready) {
        state.SkipWithError("cannot write the 256 MB file");
        return;
    }
    const unsigned int chunk = static_cast<unsigned int>(state.range(0)) * 1024;
    for (auto _ : state) {
        state.PauseTiming();
        Pair pair;
        FileListTransfer sending, receiving;
        pair.sender->AttachPlugin(&sending);
        pair.receiver->AttachPlugin(&receiving);
        // With 0 threads the call is left out altogether.
        if (state.range(1) > 0) sending.StartIncrementalReadThreads(static_cast<int>(state.range(1)));
        IncrementalReadInterface reader;
        FileList list;
        // No data pointer is given, only the path and the length; the contents are read through
        // reader during the transfer.
        list.AddFile("big.bin", big.path.c_str(), nullptr, FILE_BYTES, FILE_BYTES, FileListNodeContext(), true);
        Summer summer;
        // Must come before Send, which needs the set number it returns to address this receive.
        const unsigned short set = receiving.SetupReceive(&summer, false, pair.senderAddress);
        const long long base = liveBytes.load();
        StartMeasuringMemory();
        state.ResumeTiming();

        sending.Send(&list, pair.sender, pair.receiverAddress, set, PRIORITY_HIGH, 0, &reader, chunk);
        // Only OnDownloadComplete ends this loop; packets from either peer merely decide whether
        // to wait.
        while (!summer.done) {
            bool any = false;
            for (Packet *p = pair.receiver->Receive(); p != nullptr; p = pair.receiver->Receive()) {
                pair.receiver->DeallocatePacket(p);
                any = true;
            }
            for (Packet *p = pair.sender->Receive(); p != nullptr; p = pair.sender->Receive()) {
                pair.sender->DeallocatePacket(p);
                any = true;
            }
            if (!any) pair.receiver->WaitForPacket(1);
        }

        state.PauseTiming();
        state.counters["peak_MB"] = PeakMegabytesSince(base);
        // Checked with the clock paused. The sum does not depend on how the file was cut into
        // chunks, so one expected value serves every row.
        if (summer.sum != big.sum) state.SkipWithError("the bytes that arrived are not the file's");
        // The plugins are declared after pair and so are destroyed before its peers; detaching
        // them keeps the peers from being left with dangling pointers.
        pair.sender->DetachPlugin(&sending);
        pair.receiver->DetachPlugin(&receiving);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_BYTES);
}

// Wall-clock time, because this thread's CPU time would miss what it spends waiting for packets.
// One iteration is one whole 256 MB transfer; the repetitions flag gives the spread.
BENCHMARK(BM_PeerBulk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Three chunk sizes without reader threads, then 1,024 KiB again with two, to be compared with the
// second row.
BENCHMARK(BM_ReferenceFile)
    ->ArgNames({"chunk_KiB", "threads"})
    ->Args({256, 0})
    ->Args({1024, 0})
    ->Args({4096, 0})
    ->Args({1024, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
