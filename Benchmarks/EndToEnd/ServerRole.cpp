// The server process of every scenario: accepts the clients, echoes or
// acknowledges what they send, checks every stream, and measures itself.
#include "BenchMessage.h"
#include "ProcessFigures.h"
#include "Scenario.h"

#include <cstdio>
#include <string>
#include <vector>

namespace KelvorBench {

namespace {

// How long the server goes on after its figures, for the clients to get
// their last echoes (a datagram dropped by a full socket buffer waits for
// its resend) and to say goodbye.
const uint64_t GOODBYE_NS = 60000000000ull;
// After the idle clients connect, their handshakes settle before measuring.
const double IDLE_SETTLE_SECONDS = 0.5;

// Per-client state. Events and states number their messages separately, so each has its own check.
// The two flags let a client count only once towards the server's done and finished totals.
struct Connection {
    StreamCheck events{true};
    StreamCheck states{false};
    bool done = false;
    bool finished = false;
};

// Runs one scenario as a single loop: connect, measure, report, then keep serving until the
// clients have left. The counters decide when each phase ends, and a handler that returns false
// has put the reason in problem, which Run prints.
class Server {
  public:
    explicit Server(const RoleSettings &roleSettings)
        : settings(roleSettings), sizes(SizesOf(roleSettings.scenario, roleSettings.quick, roleSettings.lossy)) {}

    int Run();

  private:
    bool Handle(const BenchEvent &event);
    bool OnMessage(const BenchEvent &event);
    void OnAllConnected();
    void Broadcast(Control control);
    void ReportFigures();

    // A reference, so the caller's settings must outlive the server.
    const RoleSettings &settings;
    const ScenarioSizes sizes;
    std::unique_ptr<BenchHost> host;
    // Indexed by the host's connection number.
    std::vector<Connection> connections;
    std::vector<unsigned char> scratch;
    std::vector<double> delays; // one-way, milliseconds
    std::string problem;
    unsigned int connected = 0;
    unsigned int disconnected = 0;
    unsigned int done = 0;
    unsigned int finished = 0;
    uint64_t messages = 0;
    uint64_t lastConnectNs = 0;
    double cpuAtStart = 0;
    uint64_t startNs = 0;
    // Read before the host exists, so the growth up to the report includes the host's own memory.
    uint64_t residentBefore = 0;
    bool reported = false;
};

int Server::Run() {
    residentBefore = ResidentBytes();
    host = MakeHost(settings.library);
    if (!host->Start(0, settings.clients, settings.tuning)) return Fail("the server could not start");
    Report("port " + std::to_string(host->Port()));
    uint64_t goodbyeDeadline = 0;
    for (;;) {
        BenchEvent event;
        if (host->Poll(&event, 1)) {
            if (!Handle(event)) return Fail(problem);
            // Everything that is ready, then one flush for the batch.
            while (host->Poll(&event, 0))
                if (!Handle(event)) return Fail(problem);
        }
        host->Flush();
        // No message ends the idle scenario, so the loop watches the clock. The connected test
        // must come first: startNs stays 0 until everyone is in, and the elapsed time would look
        // huge.
        if (sizes.letter == 'e' && connected == settings.clients && !reported &&
            (NowNanoseconds() - startNs) / 1e9 >= sizes.seconds) {
            ReportFigures();
            Broadcast(CONTROL_STOP);
        }
        if (reported) {
            const uint64_t now = NowNanoseconds();
            // Set once, on the first pass after the report; until then the loop has no time limit
            // of its own.
            if (goodbyeDeadline == 0) goodbyeDeadline = now + GOODBYE_NS;
            if (disconnected >= settings.clients || now >= goodbyeDeadline) break;
        }
    }
    host->Stop();
    return 0;
}

bool Server::Handle(const BenchEvent &event) {
    switch (event.kind) {
    case BenchEvent::CONNECTED:
        // Numbers need not arrive in order: if 5 comes first, the table grows to six entries, and
        // it never shrinks.
        if (event.connection >= static_cast<int>(connections.size()))
            connections.resize(static_cast<size_t>(event.connection) + 1);
        ++connected;
        // Must precede OnAllConnected, which in scenario 'f' prints this time at once.
        lastConnectNs = NowNanoseconds();
        if (connected == settings.clients) OnAllConnected();
        return true;
    case BenchEvent::DISCONNECTED:
        ++disconnected;
        // Once the figures are out, leaving is the normal end. In 'e' and 'f' an early departure
        // is tolerated too, but still counts towards the total that ends Run.
        if (!reported && sizes.letter != 'e' && sizes.letter != 'f') {
            problem = "a client went away before the end";
            return false;
        }
        return true;
    case BenchEvent::MESSAGE:
        return OnMessage(event);
    default:
        return true;
    }
}

bool Server::OnMessage(const BenchEvent &event) {
    MessageView view;
    problem = ReadMessage(event.data, event.length, &view);
    if (!problem.empty() || event.connection < 0 || event.connection >= static_cast<int>(connections.size())) {
        if (problem.empty()) problem = "a message from an unknown connection";
        return false;
    }
    Connection &from = connections[static_cast<size_t>(event.connection)];
    if (view.kind == Kind::CONTROL) {
        // (a): a client has every echo; when all have, they may go.
        if (view.sequence == CONTROL_FINISHED && from.done && !from.finished) {
            from.finished = true;
            if (++finished == settings.clients) Broadcast(CONTROL_STOP);
            return true;
        }
        if (view.sequence != CONTROL_DONE || from.done) {
            problem = "unexpected control " + std::to_string(view.sequence);
            return false;
        }
        from.done = true;
        // The last client to finish sending closes the measurement, so work done while the
        // remaining echoes drain stays out of the figures.
        if (++done == settings.clients) ReportFigures();
        return true;
    }
    const bool ordered = view.kind == Kind::EVENT;
    // Accept returns an empty string when the sequence number is acceptable.
    problem = (ordered ? from.events : from.states).Accept(view.sequence);
    if (!problem.empty()) return false;
    ++messages;
    if (sizes.letter == 'd') {
        // Bulk data is answered with a small control message instead of an echo. The sequence
        // number is carried in the control value: message 3 is acknowledged as
        // CONTROL_BULK_ACK_BASE + 3. No delay is recorded on this path, so both percentiles print
        // as 0.
        BuildMessage(Kind::CONTROL, CONTROL_BULK_ACK_BASE + view.sequence, MINIMUM_MESSAGE_SIZE, scratch);
        host->Send(event.connection, scratch.data(), scratch.size(), Delivery::RELIABLE_ORDERED);
        return true;
    }
    // Subtracts the sender's timestamp from this process's clock, so both must read the same
    // clock. 1500000 ns becomes 1.5 ms.
    delays.push_back(static_cast<double>(NowNanoseconds() - view.sentAt) / 1e6);
    // The bytes go back unchanged, with the delivery guarantee that matches their kind.
    host->Send(event.connection, event.data, event.length,
               ordered ? Delivery::RELIABLE_ORDERED : Delivery::UNRELIABLE_SEQUENCED);
    return true;
}

// Runs once the last expected client has connected, and takes the baselines that ReportFigures
// subtracts.
void Server::OnAllConnected() {
    if (sizes.letter == 'a') Broadcast(CONTROL_START);
    // This scenario is over when everyone is in, so it reports here without waiting for any
    // message.
    if (sizes.letter == 'f') {
        ReportFigures();
        Broadcast(CONTROL_STOP);
    }
    if (sizes.letter == 'e') {
        // Let the last handshakes and their first pings pass first.
        const uint64_t settleUntil = NowNanoseconds() + static_cast<uint64_t>(IDLE_SETTLE_SECONDS * 1e9);
        BenchEvent event;
        while (NowNanoseconds() < settleUntil) {
            // Polling keeps the host serviced while the events themselves are dropped.
            while (host->Poll(&event, 1)) {
            }
            host->Flush();
        }
    }
    // Read after the settling time, which keeps the handshakes' CPU cost out of the idle figure.
    cpuAtStart = ProcessCpuSeconds();
    startNs = NowNanoseconds();
}

void Server::Broadcast(Control control) {
    BuildMessage(Kind::CONTROL, control, MINIMUM_MESSAGE_SIZE, scratch);
    for (size_t i = 0; i < connections.size(); ++i)
        host->Send(static_cast<int>(i), scratch.data(), scratch.size(), Delivery::RELIABLE_ORDERED);
    // Flushed here so the control message does not wait for the main loop's next flush.
    host->Flush();
}

void Server::ReportFigures() {
    // Moves Run into its goodbye phase and makes later disconnects acceptable.
    reported = true;
    // CPU and elapsed time are taken before the percentiles, whose copying and partial sorting
    // would otherwise be charged to the run.
    const double cpu = ProcessCpuSeconds() - cpuAtStart;
    const double seconds = static_cast<double>(NowNanoseconds() - startNs) / 1e9;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "result server_messages=%llu server_cpu_s=%.6f server_seconds=%.6f delivery_p50_ms=%.4f "
                  "delivery_p99_ms=%.4f last_connected_ns=%llu resident_before=%llu resident_after=%llu",
                  static_cast<unsigned long long>(messages), cpu, seconds, Percentile(delays, 50),
                  Percentile(delays, 99), static_cast<unsigned long long>(lastConnectNs),
                  static_cast<unsigned long long>(residentBefore), static_cast<unsigned long long>(ResidentBytes()));
    Report(line);
}

} // namespace

int RunServer(const RoleSettings &settings) {
    Server server(settings);
    return server.Run();
}

} // namespace KelvorBench
