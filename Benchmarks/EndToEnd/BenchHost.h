// One network endpoint of the end-to-end benchmark, the same for both
// libraries: a server with many connections or a client with one. The
// scenarios are written once against this interface, so both libraries get
// the same message sizes, counts and delivery guarantees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace KelvorBench {

// The two guarantees the scenarios use. Each travels on its own channel,
// so the unreliable stream never waits for, nor is dropped behind, the
// reliable one.
enum class Delivery { UNRELIABLE_SEQUENCED, RELIABLE_ORDERED };

struct BenchEvent {
    enum Kind { NONE, CONNECTED, DISCONNECTED, MESSAGE };
    Kind kind = NONE;
    int connection = -1; // numbered from 0 in the order the connections came up
    const unsigned char *data = nullptr; // valid until the next Poll
    size_t length = 0;
};

// How Kelvor runs; ENet has no such choices and runs as it is, always in
// the application's thread. `lowLatency` is Kelvor's one documented call for
// the low-latency profile (UseLowLatencyProfile) and nothing else; without
// it every setting is the default. `polling` runs Kelvor in its polling mode
// (no threads, the benchmark's loop runs the cycles); without it Kelvor runs
// its default threads. `high` sends with PRIORITY_HIGH, the README's
// example, instead of PRIORITY_IMMEDIATE.
struct Tuning {
    bool lowLatency = false;
    bool polling = false;
    bool high = false;
};

class BenchHost {
  public:
    virtual ~BenchHost() = default;
    // Binds 127.0.0.1 on `port` (0: any free port) for up to maxConnections.
    virtual bool Start(unsigned short port, unsigned int maxConnections, const Tuning &tuning) = 0;
    virtual unsigned short Port() const = 0;
    // Starts connecting to 127.0.0.1:port; the outcome comes as an event.
    virtual bool Connect(unsigned short port) = 0;
    virtual void Send(int connection, const unsigned char *data, size_t length, Delivery delivery) = 0;
    // Puts everything sent so far on the wire (the low-latency way to drive
    // a library that batches until told).
    virtual void Flush() = 0;
    // The next event, waiting up to timeoutMS for one when none is ready;
    // false when none came.
    virtual bool Poll(BenchEvent *event, int timeoutMS) = 0;
    virtual void Disconnect(int connection) = 0;
    // Stops the host; what is still queued may be dropped.
    virtual void Stop() = 0;
};

enum class Library { KELVOR, ENET };

const char *LibraryName(Library library);
std::unique_ptr<BenchHost> MakeHost(Library library);

} // namespace KelvorBench
