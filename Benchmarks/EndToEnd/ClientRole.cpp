// A client process: one host per client (each its own socket, as separate
// players would have), all driven from this thread. It connects when the
// orchestrating process says "go", plays its scenario, checks every echo
// and reports what it measured.
#include "BenchMessage.h"
#include "ProcessFigures.h"
#include "Scenario.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace KelvorBench {

namespace {

// Time the last disconnection notices get to leave.
const uint64_t GOODBYE_NS = 200000000ull;

// One simulated player. started and stopped follow the server's control messages, and Goodbye sets
// stopped too. eventEchoes demands every number in turn, while stateEchoes accepts gaps and counts
// them.
struct Client {
    std::unique_ptr<BenchHost> host;
    bool connected = false;
    bool started = false;
    bool stopped = false;
    StreamCheck eventEchoes{true};
    StreamCheck stateEchoes{false};
    // Doubles as the sequence number of the next message, so numbering starts at 0 as StreamCheck
    // expects.
    uint32_t sent = 0;          // messages of the main stream
    uint64_t nextSendNs = 0;
    bool doneSent = false;
};

// Runs one scenario from start to result. The Play methods send, and whatever arrives goes from
// Pump through Handle to OnMessage, which updates the counters that the Finished and All
// conditions read. A false return travels back up the same way with the reason in problem, and the
// Play method turns it into a failure. echoes and lastEchoNs are shared by all clients, so the
// scenarios that rely on them drive clients[0] alone.
class Clients {
  public:
    explicit Clients(const RoleSettings &roleSettings)
        : settings(roleSettings), sizes(SizesOf(roleSettings.scenario, roleSettings.quick, roleSettings.lossy)),
          clients(roleSettings.clients) {}

    int Run();

  private:
    // Polls every host once (waiting a little when nothing came); false on a
    // broken stream.
    bool Pump();
    bool Handle(Client &client, const BenchEvent &event);
    bool OnMessage(Client &client, const BenchEvent &event);
    bool RunUntil(bool (Clients::*finished)() const);
    bool AllConnected() const;
    bool AllStarted() const;
    bool AllStopped() const;
    bool GameFinished() const;
    bool PingPongFinished() const;
    bool BulkFinished() const;
    int PlayGame();
    int PlayPingPong();
    int PlayInFlight();
    int PlayBulk();
    int WaitForStop();
    void SendDone(Client &client);
    void Goodbye();

    // A reference, so the caller's settings must outlive this object.
    const RoleSettings &settings;
    const ScenarioSizes sizes;
    std::vector<Client> clients;
    // Scratch buffer for outgoing messages, overwritten by each build, including the one in
    // SendDone.
    std::vector<unsigned char> message;
    // Reset by each arriving message; it holds a reason once Handle has returned false.
    std::string problem;
    uint64_t lastConnectedNs = 0;
    // (b): the echo of the message in flight came back
    uint32_t echoes = 0;
    uint64_t lastEchoNs = 0;
    // (d): the messages the run moves (fewer when the time limit came first)
    uint32_t bulkGoal = 0;
};

// The order matters to the orchestrator: the hosts are bound before "ready" is reported, and no
// connection is attempted before "go" is read. Port 0 gives every client a free port of its own.
int Clients::Run() {
    for (Client &client : clients) {
        client.host = MakeHost(settings.library);
        if (!client.host->Start(0, 1, settings.tuning)) return Fail("a client could not start");
    }
    Report("ready");
    std::string go;
    if (!std::getline(std::cin, go) || go != "go") return Fail("no go from the orchestrator");
    for (Client &client : clients)
        if (!client.host->Connect(settings.port)) return Fail("a client could not start connecting");
    if (!RunUntil(&Clients::AllConnected)) return Fail(problem.empty() ? "not all clients connected" : problem);
    switch (settings.scenario) {
    case 'a':
        return PlayGame();
    case 'b':
        return PlayPingPong();
    case 'c':
        return PlayInFlight();
    case 'd':
        return PlayBulk();
    // Other scenarios send nothing: the clients hold their connections until the server says stop.
    default:
        return WaitForStop();
    }
}

// Drains each host before moving to the next. An event's data lasts until the next Poll, so Handle
// has to finish with it inside the loop.
bool Clients::Pump() {
    bool any = false;
    // A lone client can wait inside Poll and wake as soon as something arrives. With many, a wait
    // of 1 ms per host would add up, 100 ms a round for 100 idle clients, so they are polled
    // without waiting and share one short sleep below.
    const int wait = clients.size() == 1 ? 1 : 0;
    for (Client &client : clients) {
        BenchEvent event;
        while (client.host->Poll(&event, any ? 0 : wait)) {
            any = true;
            if (!Handle(client, event)) return false;
        }
    }
    if (!any && clients.size() > 1) usleep(500);
    return true;
}

// Tests the condition before pumping, so one that already holds returns at once. It ends when the
// condition holds or a stream breaks.
bool Clients::RunUntil(bool (Clients::*finished)() const) {
    while (!(this->*finished)()) {
        if (!Pump()) return false;
    }
    return true;
}

bool Clients::Handle(Client &client, const BenchEvent &event) {
    switch (event.kind) {
    case BenchEvent::CONNECTED:
        client.connected = true;
        // Overwritten by each connection, so the time of the last one remains.
        lastConnectedNs = NowNanoseconds();
        return true;
    case BenchEvent::DISCONNECTED:
        // After the server's stop a closed connection is expected; before it, the run has failed.
        if (client.stopped) return true;
        problem = client.connected ? "the server closed a connection before the end (" +
                                         std::to_string(client.eventEchoes.Received()) + " of " +
                                         std::to_string(client.sent) + " echoes back)"
                                   : "a connection attempt failed";
        return false;
    case BenchEvent::MESSAGE:
        return OnMessage(client, event);
    default:
        return true;
    }
}

// Checks the bytes first, then the place of the message in its stream. Bulk acknowledgements
// arrive as control messages but are counted in eventEchoes, not in echoes.
bool Clients::OnMessage(Client &client, const BenchEvent &event) {
    MessageView view;
    problem = ReadMessage(event.data, event.length, &view);
    if (!problem.empty()) return false;
    if (view.kind == Kind::CONTROL) {
        if (view.sequence == CONTROL_START) {
            client.started = true;
        } else if (view.sequence == CONTROL_STOP) {
            client.stopped = true;
        } else if (view.sequence == CONTROL_BULK_ACK_BASE + client.eventEchoes.Received()) {
            problem = client.eventEchoes.Accept(view.sequence - CONTROL_BULK_ACK_BASE);
        } else {
            problem = "unexpected control " + std::to_string(view.sequence);
        }
        return problem.empty();
    }
    if (view.kind == Kind::STATE) {
        problem = client.stateEchoes.Accept(view.sequence);
    } else {
        problem = client.eventEchoes.Accept(view.sequence);
        ++echoes;
        // Taken after the checksum was verified, so measured times include checking the echo.
        lastEchoNs = NowNanoseconds();
        if (event.length != (settings.scenario == 'a' ? sizes.eventSize : sizes.messageSize))
            problem = "an echo of " + std::to_string(event.length) + " bytes";
    }
    return problem.empty();
}

bool Clients::AllConnected() const {
    for (const Client &client : clients)
        if (!client.connected) return false;
    return true;
}
bool Clients::AllStarted() const {
    for (const Client &client : clients)
        if (!client.started) return false;
    return true;
}
bool Clients::AllStopped() const {
    for (const Client &client : clients)
        if (!client.stopped) return false;
    return true;
}

// Sends one state and one event per client and tick, both with the same sequence number, then
// waits for the event echoes. States may be dropped, so their echoes are not waited for.
int Clients::PlayGame() {
    if (!RunUntil(&Clients::AllStarted)) return Fail(problem);
    const uint32_t ticks = static_cast<uint32_t>(sizes.seconds * sizes.rate);
    // At a rate of 20 a tick lasts 50 ms. The rate must not be 0.
    const uint64_t period = 1000000000ull / sizes.rate;
    // The clients' ticks are spread over the period, as unsynchronised
    // players' would be.
    const uint64_t begin = NowNanoseconds();
    // Four clients with a period of 50 ms start at 0, 12.5, 25 and 37.5 ms.
    for (size_t i = 0; i < clients.size(); ++i) clients[i].nextSendNs = begin + period * i / clients.size();
    std::vector<unsigned char> state;
    for (;;) {
        const uint64_t now = NowNanoseconds();
        bool allSent = true;
        for (Client &client : clients) {
            if (client.sent < ticks && now >= client.nextSendNs) {
                BuildMessage(Kind::STATE, client.sent, sizes.stateSize, state);
                client.host->Send(0, state.data(), state.size(), Delivery::UNRELIABLE_SEQUENCED);
                BuildMessage(Kind::EVENT, client.sent, sizes.eventSize, message);
                client.host->Send(0, message.data(), message.size(), Delivery::RELIABLE_ORDERED);
                client.host->Flush();
                ++client.sent;
                // Advances from the planned time, not from now, so a late tick does not shift the
                // later ones. A client that fell behind catches up by one tick per pass.
                client.nextSendNs += period;
            }
            if (client.sent < ticks) allSent = false;
            else if (!client.doneSent) SendDone(client);
        }
        if (allSent) break;
        if (!Pump()) return Fail(problem);
    }
    if (!RunUntil(&Clients::GameFinished)) return Fail(problem);
    // Nobody leaves before every client of every process has all its
    // echoes: the server says when.
    for (Client &client : clients) {
        BuildMessage(Kind::CONTROL, CONTROL_FINISHED, MINIMUM_MESSAGE_SIZE, message);
        client.host->Send(0, message.data(), message.size(), Delivery::RELIABLE_ORDERED);
        client.host->Flush();
    }
    if (!RunUntil(&Clients::AllStopped)) return Fail(problem);
    uint64_t skipped = 0;
    // Gaps are noticed when a later state arrives, so states missing at the very end are not in
    // this sum.
    for (const Client &client : clients) skipped += client.stateEchoes.Skipped();
    Goodbye();
    Report("result unreliable_lost=" + std::to_string(skipped));
    return 0;
}

bool Clients::GameFinished() const {
    // Must be the same calculation as in PlayGame, or the wait would end early or not at all.
    const uint32_t ticks = static_cast<uint32_t>(sizes.seconds * sizes.rate);
    for (const Client &client : clients)
        if (client.eventEchoes.Received() < ticks) return false;
    return true;
}

// Keeps one message in flight: each pass waits for the echo before the next send. Warm-up ends by
// count or by time, and its round trips are not recorded.
int Clients::PlayPingPong() {
    Client &client = clients[0];
    std::vector<double> roundTrips;
    const uint32_t total = sizes.warmup + sizes.messages;
    const uint64_t begin = NowNanoseconds();
    uint64_t measuring = 0; // when the warm-up ended
    for (uint32_t i = 0; i < total; ++i) {
        const uint64_t now = NowNanoseconds();
        // If the time limit ends a warm-up of 100 at message 40, measuring starts there and may
        // cover the remaining messages up to total.
        const bool warming = i < sizes.warmup && (now - begin) / 1e9 < sizes.warmupLimitSeconds;
        if (!warming && measuring == 0) measuring = now;
        // The limit counts from the end of the warm-up, so a slow warm-up does not shorten the
        // measurement.
        if (!warming && (now - measuring) / 1e9 >= sizes.sendingLimitSeconds) break;
        BuildMessage(Kind::EVENT, i, sizes.messageSize, message);
        // Read after the message is built, so filling and checksumming it stay out of the round
        // trip.
        const uint64_t sentAt = NowNanoseconds();
        client.host->Send(0, message.data(), message.size(), Delivery::RELIABLE_ORDERED);
        client.host->Flush();
        client.sent = i + 1;
        if (!RunUntil(&Clients::PingPongFinished)) return Fail(problem);
        if (!warming) roundTrips.push_back(static_cast<double>(lastEchoNs - sentAt) / 1e3);
    }
    SendDone(client);
    Goodbye();
    char line[256];
    std::snprintf(line, sizeof(line),
                  "result rtt_p50_us=%.3f rtt_p90_us=%.3f rtt_p99_us=%.3f rtt_p999_us=%.3f round_trips=%zu",
                  Percentile(roundTrips, 50), Percentile(roundTrips, 90), Percentile(roundTrips, 99),
                  Percentile(roundTrips, 99.9), roundTrips.size());
    Report(line);
    return 0;
}

bool Clients::PingPongFinished() const { return echoes >= clients[0].sent; }

// Keeps up to inFlight messages unanswered. With a window of 64, 100 sent and 40 echoed, 60 are
// under way and 4 more go out.
int Clients::PlayInFlight() {
    Client &client = clients[0];
    const uint64_t begin = NowNanoseconds();
    uint32_t goal = sizes.messages;
    while (echoes < goal) {
        // When time is up the goal shrinks to what was already sent: nothing new goes out, the
        // outstanding echoes are still awaited, and the rate is computed from the messages that
        // really made the trip.
        if (goal == sizes.messages && (NowNanoseconds() - begin) / 1e9 >= sizes.sendingLimitSeconds) goal = client.sent;
        bool sentAny = false;
        while (client.sent < goal && client.sent - echoes < sizes.inFlight) {
            BuildMessage(Kind::EVENT, client.sent, sizes.messageSize, message);
            client.host->Send(0, message.data(), message.size(), Delivery::RELIABLE_ORDERED);
            ++client.sent;
            sentAny = true;
        }
        // One flush for the whole batch lets the library pack several messages together.
        if (sentAny) client.host->Flush();
        if (!Pump()) return Fail(problem);
    }
    // Ends at the last echo rather than now, and before Goodbye, whose waiting must not count.
    const double seconds = static_cast<double>(lastEchoNs - begin) / 1e9;
    SendDone(client);
    Goodbye();
    char line[160];
    std::snprintf(line, sizeof(line), "result messages_per_s=%.1f", goal / seconds);
    Report(line);
    return 0;
}

int Clients::PlayBulk() {
    Client &client = clients[0];
    const uint64_t begin = NowNanoseconds();
    // Set before the loop, because BulkFinished would hold at once against the initial goal of 0.
    bulkGoal = sizes.bulkMessages;
    while (!BulkFinished()) {
        // Requiring a sent message keeps the goal from shrinking to 0, which would end the run
        // with nothing measured.
        if (bulkGoal == sizes.bulkMessages && client.sent > 0 &&
            (NowNanoseconds() - begin) / 1e9 >= sizes.sendingLimitSeconds)
            bulkGoal = client.sent;
        bool sentAny = false;
        // The window counts messages not yet acknowledged by the server; no bulk data has to come
        // back.
        while (client.sent < bulkGoal && client.sent - client.eventEchoes.Received() < sizes.bulkWindow) {
            BuildMessage(Kind::EVENT, client.sent, sizes.bulkSize, message);
            client.host->Send(0, message.data(), message.size(), Delivery::RELIABLE_ORDERED);
            ++client.sent;
            sentAny = true;
        }
        if (sentAny) client.host->Flush();
        if (!Pump()) return Fail(problem);
    }
    const double seconds = static_cast<double>(NowNanoseconds() - begin) / 1e9;
    SendDone(client);
    Goodbye();
    char line[160];
    // Megabytes are units of 1048576 bytes: 10 messages of that size in 2 seconds give 5.00.
    std::snprintf(line, sizeof(line), "result megabytes_per_s=%.2f",
                  static_cast<double>(bulkGoal) * static_cast<double>(sizes.bulkSize) / (1 << 20) / seconds);
    Report(line);
    return 0;
}

bool Clients::BulkFinished() const { return clients[0].eventEchoes.Received() >= bulkGoal; }

int Clients::WaitForStop() {
    if (!RunUntil(&Clients::AllStopped)) return Fail(problem);
    Goodbye();
    // An absolute reading of the monotonic clock, not a duration; it means something only beside
    // another reading of that clock.
    Report("result last_connected_ns=" + std::to_string(lastConnectedNs));
    return 0;
}

void Clients::SendDone(Client &client) {
    BuildMessage(Kind::CONTROL, CONTROL_DONE, MINIMUM_MESSAGE_SIZE, message);
    client.host->Send(0, message.data(), message.size(), Delivery::RELIABLE_ORDERED);
    client.host->Flush();
    client.doneSent = true;
}

// Says goodbye on every connection and gives the notices a moment to leave.
void Clients::Goodbye() {
    // Notices go out on all connections first, so the clients share one waiting period instead of
    // each adding its own.
    for (Client &client : clients) {
        client.stopped = true;
        client.host->Disconnect(0);
        client.host->Flush();
    }
    const uint64_t until = NowNanoseconds() + GOODBYE_NS;
    // Runs for the full 200 ms even when nothing arrives. Polling keeps hosts without threads of
    // their own working, and events are discarded without Handle, so closing connections are not
    // taken for failures.
    while (NowNanoseconds() < until) {
        bool any = false;
        for (Client &client : clients) {
            BenchEvent event;
            while (client.host->Poll(&event, 0)) any = true;
        }
        if (!any) usleep(1000);
    }
    // Stopping may drop what is still queued, so it has to come after the wait.
    for (Client &client : clients) client.host->Stop();
}

} // namespace

// Returns 0 when the scenario completed, otherwise the result of Fail.
int RunClients(const RoleSettings &settings) {
    Clients clients(settings);
    return clients.Run();
}

} // namespace KelvorBench
