// A deterministic network for tests: datagrams between numbered endpoints on
// a virtual clock, dropped, duplicated, delayed and reordered by seeded
// rules. The same seed and the same sends give the same deliveries on every
// platform, so tests built on it are exact and fast (no sleeping, no sockets).
#pragma once

#include "KelvorTime.h"

#include <cstdint>
#include <queue>
#include <vector>

namespace KelvorTest {

// A small generator with a fixed sequence everywhere (std distributions are
// not specified bit for bit, so they are not used).
class SeededRandom {
  public:
    explicit SeededRandom(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t Next() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    // Uniform in [low, high].
    uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }
    bool Chance(double probability) { return probability > 0 && Unit() < probability; }

  private:
    uint64_t state;
};

struct LinkConditions {
    double loss = 0;          // each datagram is dropped with this probability
    double duplicate = 0;     // a delivered datagram arrives a second time
    double reorder = 0;       // a datagram is held back by reorderDelay, so later ones overtake it
    Kelvor::TimeUS latency = 10000; // one-way delay
    Kelvor::TimeUS jitter = 0;      // plus up to this much, uniformly
    Kelvor::TimeUS reorderDelay = 15000;
    uint64_t seed = 1;
};

struct Datagram {
    int from = 0;
    int to = 0;
    Kelvor::TimeUS arrival = 0;
    uint64_t order = 0; // ties on arrival go in send order
    std::vector<char> bytes;
};

class VirtualNetwork {
  public:
    explicit VirtualNetwork(const LinkConditions &initial) : conditions(initial), random(initial.seed) {}

    void SetConditions(const LinkConditions &c) { conditions = c; }
    const LinkConditions &Conditions() const { return conditions; }
    // While blocked, every datagram towards `to` is lost (an outage or a
    // one-way failure).
    void Block(int to, bool blocked);

    // Hands one datagram to the network at time now.
    void Transmit(int from, int to, const char *data, int length, Kelvor::TimeUS now);
    // Takes the next datagram that has arrived by now; false when none.
    bool PopArrived(Kelvor::TimeUS now, Datagram *out);
    bool Idle() const { return inFlight.empty(); }

    uint64_t sent = 0, dropped = 0, duplicated = 0, delivered = 0;

  private:
    struct Later {
        bool operator()(const Datagram &a, const Datagram &b) const {
            return a.arrival != b.arrival ? a.arrival > b.arrival : a.order > b.order;
        }
    };
    void Schedule(Datagram datagram, Kelvor::TimeUS now);

    LinkConditions conditions;
    SeededRandom random;
    std::priority_queue<Datagram, std::vector<Datagram>, Later> inFlight;
    std::vector<int> blockedEndpoints;
    uint64_t nextOrder = 0;
};

} // namespace KelvorTest
