// kelvor-stress: many clients against one server, round after round. Exits
// 0 when every round lost nothing and left no connection behind, the
// library's memory after each round stayed within a pool allowance of its
// level after round 1, and it came back to its starting level exactly once
// the peers were gone.
#include "AllocationCounter.h"
#include "StressTest.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "Options.h"
#include "Printing.h"

#include <cstdio>
#include <string>
#include <vector>

using KelvorTool::Line;
using namespace KelvorStress;

namespace {

const char *const USAGE =
    "usage: kelvor-stress [--clients N] [--rounds R] [--seconds S]\n"
    "  N clients (200) connect to one server over loopback, each round exchanges\n"
    "  echoed messages for S seconds (2) and disconnects, R rounds (3); exit status\n"
    "  0 when no message was lost, no connection slot kept and no memory held on to\n";

// The library's pools (received datagrams, packets, commands, queue
// capacities) keep what their busiest moment needed, so a busier round
// leaves a little more behind than round 1 did. Growth beyond this share of
// round 1's level, plus a fixed allowance, is taken for a leak.
const uint64_t MEMORY_TOLERANCE_PERCENT = 10;
const uint64_t MEMORY_TOLERANCE_BYTES = 256 * 1024;

std::string Bytes(uint64_t bytes) {
    char text[32];
    if (bytes >= 1000000) std::snprintf(text, sizeof(text), "%.2f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 10000) std::snprintf(text, sizeof(text), "%.1f kB", static_cast<double>(bytes) / 1e3);
    else std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

// Where the blocks added since `then` were taken.
void PrintGrowth(const OriginTable &then) {
    for (const std::string &origin : GrowthByOrigin(then, OutstandingByOrigin(), 8)) Line("    %s", origin.c_str());
}

std::string SignedBytes(uint64_t now, uint64_t then) {
    return now >= then ? "+" + Bytes(now - then) : "-" + Bytes(then - now);
}

// The update threads free records a moment after a connection closes; wait
// until the figure holds still.
AllocationFigures SettledAllocations() {
    AllocationFigures last = CurrentAllocations();
    const Kelvor::TimeMS start = Kelvor::GetTimeMS();
    while (Kelvor::ElapsedMS(Kelvor::GetTimeMS(), start) < 3000) {
        Kelvor::KelSleep(100);
        const AllocationFigures now = CurrentAllocations();
        if (now.bytesOutstanding == last.bytesOutstanding && now.blocksOutstanding == last.blocksOutstanding)
            return now;
        last = now;
    }
    return last;
}

// -1 to run, else the exit status: 0 after --help, 2 on wrong usage.
int ParseSettings(int argc, char **argv, StressSettings *settings) {
    KelvorTool::Options options(std::vector<std::string>(argv + 1, argv + argc), {"clients", "rounds", "seconds"},
                                {"help"});
    long long clients = 0, rounds = 0, seconds = 0;
    std::string problem;
    if (options.Ok() && options.Has("help")) {
        std::printf("%s", USAGE);
        return 0;
    }
    if (!options.Ok()) problem = options.Error();
    else if (!options.Positional().empty()) problem = "unexpected argument '" + options.Positional()[0] + "'";
    else if (!options.Number("clients", 1, 1000, 200, &clients) || !options.Number("rounds", 1, 10000, 3, &rounds) ||
             !options.Number("seconds", 0, 3600, 2, &seconds))
        problem = options.Error();
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor-stress: %s\n%s", problem.c_str(), USAGE);
        return 2;
    }
    settings->clients = static_cast<unsigned>(clients);
    settings->rounds = static_cast<unsigned>(rounds);
    settings->seconds = static_cast<unsigned>(seconds);
    return -1;
}

void PrintRound(unsigned round, const RoundResult &result, const AllocationFigures &memory,
                const AllocationFigures &afterFirst, const AllocationFigures &afterLast, unsigned clients) {
    Line("round %u: %u of %u connected in %.2f s; %llu messages (%s) echoed, %llu missing, %llu wrong; "
         "%u disconnected; %u connections left, %u slots not closed; memory %s in %llu blocks "
         "(%s since round 1, %s since the round before) %s",
         round, result.connected, clients, result.connectSeconds,
         static_cast<unsigned long long>(result.messagesEchoed), Bytes(result.bytesEchoed).c_str(),
         static_cast<unsigned long long>(result.messagesMissing), static_cast<unsigned long long>(result.messagesWrong),
         result.disconnected, result.connectionsLeft, result.slotsNotClosed, Bytes(memory.bytesOutstanding).c_str(),
         static_cast<unsigned long long>(memory.blocksOutstanding),
         SignedBytes(memory.bytesOutstanding, afterFirst.bytesOutstanding).c_str(),
         SignedBytes(memory.bytesOutstanding, afterLast.bytesOutstanding).c_str(), result.Passed() ? "ok" : "FAILED");
    for (const std::string &problem : result.problems) Line("  %s", problem.c_str());
}

} // namespace

int main(int argc, char **argv) {
    StressSettings settings;
    const int usage = ParseSettings(argc, argv, &settings);
    if (usage >= 0) return usage;
    InstallAllocationCounter();
    // A first small run makes what the library creates once per process (its
    // function-local statics), so that the figure taken next is the level
    // the library must return to once every peer is gone.
    {
        StressSettings warmUp;
        warmUp.clients = 1;
        warmUp.rounds = 1;
        warmUp.seconds = 0;
        StressTest test(warmUp);
        if (!test.Start() || !test.RunRound().Passed()) {
            Line("stress: the warm-up run with one client failed");
            return 1;
        }
    }
    const AllocationFigures before = SettledAllocations();
    const OriginTable originsBefore = OutstandingByOrigin();
    Line("stress: %u clients, %u rounds of %u s, over 127.0.0.1", settings.clients, settings.rounds, settings.seconds);

    bool passed = true;
    {
        StressTest test(settings);
        if (!test.Start()) return 1;
        const AllocationFigures started = SettledAllocations();
        Line("started: memory %s in %llu blocks", Bytes(started.bytesOutstanding).c_str(),
             static_cast<unsigned long long>(started.blocksOutstanding));

        AllocationFigures afterFirst, afterLast;
        OriginTable originsAfterFirst;
        for (unsigned round = 1; round <= settings.rounds; ++round) {
            const RoundResult result = test.RunRound();
            const AllocationFigures memory = SettledAllocations();
            if (round == 1) {
                afterFirst = memory;
                originsAfterFirst = OutstandingByOrigin();
            }
            PrintRound(round, result, memory, afterFirst, round == 1 ? memory : afterLast, settings.clients);
            afterLast = memory;
            passed = passed && result.Passed();
            const uint64_t allowed =
                afterFirst.bytesOutstanding + afterFirst.bytesOutstanding * MEMORY_TOLERANCE_PERCENT / 100 +
                MEMORY_TOLERANCE_BYTES;
            if (memory.bytesOutstanding > allowed) {
                Line("  memory grew by %s since round 1, taken at:",
                     Bytes(memory.bytesOutstanding - afterFirst.bytesOutstanding).c_str());
                PrintGrowth(originsAfterFirst);
                passed = false;
            }
        }
    }

    const AllocationFigures after = SettledAllocations();
    Line("all peers destroyed: memory %s in %llu blocks (%s in %llu blocks before they were created)",
         Bytes(after.bytesOutstanding).c_str(), static_cast<unsigned long long>(after.blocksOutstanding),
         Bytes(before.bytesOutstanding).c_str(), static_cast<unsigned long long>(before.blocksOutstanding));
    if (after.bytesOutstanding != before.bytesOutstanding || after.blocksOutstanding != before.blocksOutstanding) {
        Line("the library kept %s that it took while the peers ran, taken at:",
             SignedBytes(after.bytesOutstanding, before.bytesOutstanding).c_str());
        PrintGrowth(originsBefore);
        passed = false;
    }
    Line(passed ? "stress: passed" : "stress: FAILED");
    return passed ? 0 : 1;
}
