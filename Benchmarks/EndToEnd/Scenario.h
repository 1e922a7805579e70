// The six scenarios and their sizes, shared by the orchestrating process
// and the server and client processes it starts.
#pragma once

#include "BenchHost.h"

#include <string>

namespace KelvorBench {

struct ScenarioSizes {
    char letter = 'a';
    const char *name = "";
    unsigned int clients = 1;          // connections to the server
    unsigned int clientProcesses = 1;  // the clients are spread over these
    // (a) game server
    double seconds = 0;                // sending time, (e) idle time
    unsigned int rate = 30;            // sends a second per client
    size_t stateSize = 100;
    size_t eventSize = 32;
    // (b) ping-pong, (c) in flight
    unsigned int warmup = 0;
    unsigned int messages = 0;
    unsigned int inFlight = 1;
    size_t messageSize = 32;
    // (b), (c), (d) stop sending after this long (warm-up not counted) even
    // when fewer messages went: a mode that crawls is measured on what it
    // moved in that time instead of holding the whole run up.
    double sendingLimitSeconds = 0;
    double warmupLimitSeconds = 1;
    // (d) bulk
    unsigned int bulkMessages = 0;     // of bulkSize bytes
    size_t bulkSize = 1 << 20;
    unsigned int bulkWindow = 8;       // messages sent and not yet acknowledged
};

// 'a' to 'f' or the scenario's name; false when neither.
bool ParseScenario(const std::string &text, char *letter);
// `lossy`: the bulk scenario across the lossy namespace moves less, since a
// library may crawl there (the table says how fast).
ScenarioSizes SizesOf(char letter, bool quick, bool lossy = false);

// What a server or client process is told on its command line.
struct RoleSettings {
    Library library = Library::KELVOR;
    char scenario = 'a';
    bool quick = false;
    bool lossy = false;
    Tuning tuning;
    unsigned int clients = 1; // the server: all of them; a client process: its own
    unsigned short port = 0;
};

// The process bodies; each prints "port N", "ready", "result k=v ..." or
// "fail REASON" lines on standard output and returns the exit status.
int RunServer(const RoleSettings &settings);
int RunClients(const RoleSettings &settings);

} // namespace KelvorBench
