// Helpers for the remote-call tests: a peer whose Receive loop runs on a
// thread of its own (as a server's loop would, so its registered functions
// answer while the test's thread is blocked in CallBlocking), and a
// thread-safe record of what ran.
#pragma once

#include "KelPeerInterface.h"
#include "PluginInterface2.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KelvorTest {

// Receives on peer from a thread of its own until stopped or destroyed,
// sleeping in WaitForPacket between packets (a polling peer's cycles run
// here too). Each packet that reaches the application goes to
// onPacket, on that thread, and is then deallocated.
class PeerLoop {
  public:
    explicit PeerLoop(Kelvor::KelPeerInterface *peer, std::function<void(Kelvor::Packet *)> onPacket = nullptr);
    ~PeerLoop();
    PeerLoop(const PeerLoop &) = delete;
    PeerLoop &operator=(const PeerLoop &) = delete;

    // Returns once the loop has stopped; afterwards the peer belongs to the
    // caller's thread again.
    void Stop();

  private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Lines written by registered functions, which run on whichever thread
// receives; read from the test's thread.
class EventLog {
  public:
    void Add(const std::string &event);
    std::vector<std::string> Events();
    size_t Count(const std::string &event);
    void Clear();
    // Polls until count lines equal event, or timeoutMs passes.
    bool WaitFor(const std::string &event, size_t count = 1, unsigned int timeoutMs = 30000);

  private:
    std::mutex mutex;
    std::vector<std::string> events;
};

// Notes the payload byte after the identifier of every user message it
// sees, the first time it sees it (a packet held during a blocking call
// passes the plugins again when it is given back). Attached ahead of RPC4,
// it gives the order in which the messages arrived.
class ArrivalRecorder : public Kelvor::PluginInterface2 {
  public:
    Kelvor::ReceiveVerdict OnReceive(Kelvor::Packet *packet) override;
    std::vector<int> Arrivals();

  private:
    std::mutex mutex;
    std::vector<int> arrivals;
    std::vector<bool> seen = std::vector<bool>(256, false);
};

// The scenario shared by the loopback and the lossy-link tests. The server
// (an RPC4 on its own loop) answers the blocking call "burst" by first
// sending `messages` numbered user messages to the caller on four ordering
// channels; those that come before the answer reach the client during its
// wait. Checks that the call succeeds, and that afterwards the application
// receives every message exactly once, in the order they arrived.
void ExpectMessagesDuringWaitInArrivalOrder(unsigned int messages);

} // namespace KelvorTest
