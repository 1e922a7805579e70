// kelvor-bench: Kelvor and ENet side by side, end to end over loopback.
//
//   kelvor-bench [--scenario NAME] [--runs N] [--quick] [--json FILE] [--chart FILE.svg]
//
// Each scenario runs once with each entrant per round: Kelvor in five ways
// (its default threads sending with PRIORITY_HIGH and with
// PRIORITY_IMMEDIATE, polling mode with default settings, and both modes with
// the low-latency profile) and ENet, server and clients in separate processes
// (this program started again with a role). The table shows, for every
// figure and Kelvor mode, the median of the rounds beside ENet's median from
// the same rounds, their ratio and the target where there is one. Any lost,
// repeated, reordered or corrupted message fails the run and the program
// (exit status 1); a target that is not met does not.
#include "BenchHost.h"
#include "BenchMessage.h"
#include "Chart.h"
#include "ChildProcess.h"
#include "LossyNetwork.h"
#include "ProcessFigures.h"
#include "Scenario.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace KelvorBench;

namespace {

// The switches that start a role (--role, --library, --clients, --port and the tuning ones) are
// left out here: main parses them, but they are meant for the command lines RoleArguments builds.
const char *const USAGE =
    "usage: kelvor-bench [--scenario a-f|NAME] [--runs N] [--quick] [--json FILE] [--chart FILE.svg]\n"
    "scenarios: a game-server, b ping-pong, c in-flight, d bulk, e idle, f connect-storm\n";
// How long the orchestrator waits for one line of a child, or for its end: 600 s. It is twice
// ROLE_LIMIT_SECONDS, so a child that hangs is ended by its own alarm before this wait runs out.
const int LINE_TIMEOUT_MS = 600000;
const unsigned int ROLE_LIMIT_SECONDS = 300;
// The texts "2 % loss" in PlansOf and RunRounds are written out by hand, so they have to change
// together with this number.
const unsigned int LOSS_PERCENT = 2;

// Figures by name, as ParseResult reads them from a child's result line. Readers use at(), which
// throws when a name is absent, so a renamed figure stops the program instead of counting as zero.
typedef std::map<std::string, double> Figures;

// What the orchestrator was asked to do. Each character of scenarios is one scenario letter, run
// in that order; --scenario replaces the whole string with a single letter. An empty file name
// means that output is not written.
struct Options {
    std::string scenarios = "abcdef";
    unsigned int runs = 5;
    bool quick = false;
    std::string jsonFile;
    std::string chartFile;
};

// The ways a scenario runs in every round.
struct Entrant {
    // Also the label in the progress lines, the legend and the chart's bars.
    const char *mode; // as the table and the chart name it
    Library library;
    Tuning tuning;
};
// The values index ENTRANTS, Outcomes and FigureResult::values, and serve as colour numbers in the
// chart. ENET has to stay the last one before the count, because loops that run while entrant <
// ENET are how the Kelvor modes are picked out.
enum EntrantIndex {
    THREADED_HIGH,
    THREADED_IMMEDIATE,
    POLLING_DEFAULT,
    POLLING_LOW_LATENCY,
    THREADED_LOW_LATENCY,
    ENET,
    ENTRANT_COUNT
};
// In the order of EntrantIndex. The three flags of a tuning are low latency, polling and high
// priority, so {true, true, false} is polling with the low-latency profile and immediate sends.
const Entrant ENTRANTS[ENTRANT_COUNT] = {
    {"threaded, HIGH", Library::KELVOR, {false, false, true}},
    {"threaded, IMMEDIATE", Library::KELVOR, {false, false, false}},
    {"polling", Library::KELVOR, {false, true, false}},
    {"polling, low-latency", Library::KELVOR, {true, true, false}},
    {"threaded, low-latency", Library::KELVOR, {true, false, false}},
    {"ENet", Library::ENET, {}},
};
// Across the loss only the low-latency profile (which the target is for)
// runs beside ENet: with default settings a mode moves a few hundred KB/s
// there and would take the whole time limit of every round.
bool RunsAcrossLoss(int entrant) {
    return entrant == POLLING_LOW_LATENCY || entrant == THREADED_LOW_LATENCY || entrant == ENET;
}

// What one run of one scenario with one entrant gave.
struct RunOutcome {
    // Set only at the very end of RunOnce, so a run that returns early counts as failed and
    // problem says why.
    bool ok = false;
    std::string problem;
    Figures server;
    std::vector<Figures> clients;
    // The moment just before the first "go" was written. The connect-storm figure subtracts it
    // from times the children report, so both sides have to read the same clock.
    uint64_t goNs = 0;
};

// A target of one figure for one Kelvor mode: a ratio to ENet's figure
// (factor > 0, at most or at least), or a value of its own (limit > 0).
struct Target {
    // The EntrantIndex of the mode this target holds for; other modes show "-" in the table.
    int entrant;
    const char *text;
    double factor;
    double limit;
    bool atLeast;
    // The bound itself counts as met. With factor 1.5 and ENet at 40, the bound is 60: a Kelvor
    // figure of 60 passes and 61 does not, unless atLeast turns the comparison round. A NaN figure
    // never meets a target, since comparisons with NaN are false.
    bool Met(double kelvor, double enet) const {
        const double bound = limit > 0 ? limit : enet * factor;
        return atLeast ? kelvor >= bound : kelvor <= bound;
    }
    // The same bound as a plain number, for the mark DrawChart puts at the mode's bar.
    double Bound(double enet) const { return limit > 0 ? limit : enet * factor; }
};

// One figure of a scenario: how to read it out of a run, and its targets.
struct FigurePlan {
    const char *figure;
    // Chooses which variant's runs the figure is read from: those inside the lossy namespace or
    // those over the plain loopback.
    bool lossy;
    bool higherIsBetter;
    std::function<double(const RunOutcome &, const ScenarioSizes &)> read;
    std::vector<Target> targets;
};

// One line of the table and one object of the JSON file. Numbers start as NaN, which prints as "-"
// and is written as null, so a skipped figure needs only its names and the reason in met.
struct Row {
    std::string scenario, figure, mode, target, met;
    double kelvor = NAN, enet = NAN, ratio = NAN;
};

// The medians of every figure for every entrant, for the chart.
struct FigureResult {
    std::string scenario;
    const FigurePlan *plan = nullptr;
    // By EntrantIndex; NaN for an entrant that had no runs, which DrawChart leaves out.
    double values[ENTRANT_COUNT];
};

// Children are started from the running executable itself, whatever directory or name it was
// called by, so both sides of a run are the same build.
std::string SelfPath() {
    char path[4096];
    // readlink does not end the text with a zero, so one byte is kept back for it.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return "kelvor-bench";
    path[length] = '\0';
    return path;
}

// The largest value any client process reported, for figures where the slowest one decides. It
// starts from 0, so it suits figures that are not negative.
double ClientMax(const RunOutcome &run, const char *key) {
    double best = 0;
    for (const Figures &figures : run.clients) best = std::max(best, figures.at(key));
    return best;
}

// Builds the command line of one child; main parses these same switches, so a new one has to be
// added in both places. The prefix comes first because it is the command that runs the rest inside
// the namespace; without loss it is empty and the program starts directly.
std::vector<std::string> RoleArguments(const std::vector<std::string> &prefix, const char *role, const Entrant &entrant,
                                       char scenario, bool quick, bool lossy, unsigned int clients,
                                       unsigned short port) {
    const Library library = entrant.library;
    std::vector<std::string> arguments = prefix;
    arguments.insert(arguments.end(), {SelfPath(), "--role", role, "--library",
                                       library == Library::KELVOR ? "kelvor" : "enet", "--scenario",
                                       std::string(1, scenario), "--clients", std::to_string(clients), "--port",
                                       std::to_string(port)});
    if (quick) arguments.push_back("--quick");
    if (entrant.tuning.lowLatency) arguments.push_back("--low-latency");
    if (entrant.tuning.polling) arguments.push_back("--polling");
    if (entrant.tuning.high) arguments.push_back("--high");
    if (lossy) arguments.push_back("--lossy");
    return arguments;
}

// Reads the one line a role ends its work with. A line that does not begin with "result " is taken
// as the child's own account of what went wrong and passed on as the problem.
bool ReadResult(ChildProcess &child, const char *who, Figures *figures, std::string *problem) {
    std::string line;
    if (!child.ReadLine(&line, LINE_TIMEOUT_MS)) {
        *problem = std::string("the ") + who + " gave no result";
        return false;
    }
    if (line.compare(0, 7, "result ") != 0) {
        *problem = std::string("the ") + who + ": " + line;
        return false;
    }
    *figures = ParseResult(line);
    return true;
}

// One run in lockstep: the server starts and names its port, the clients start and each says
// "ready", all get "go", then the results are read and the processes are waited for. Any step that
// fails ends the run with ok still false.
RunOutcome RunOnce(const Entrant &entrant, const ScenarioSizes &sizes, bool quick, bool lossy,
                   const std::vector<std::string> &prefix) {
    RunOutcome run;
    ChildProcess server;
    std::string line;
    // Port 0 lets the system choose a free port, and the server's first line tells which: "port
    // 40123" gives 40123 from its sixth character on.
    if (!server.Start(RoleArguments(prefix, "server", entrant, sizes.letter, quick, lossy, sizes.clients, 0)) ||
        !server.ReadLine(&line, LINE_TIMEOUT_MS) || line.compare(0, 5, "port ") != 0) {
        run.problem = "the server did not start" + (line.empty() ? std::string() : ": " + line);
        return run;
    }
    const unsigned short port = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (unsigned int p = 0; p < sizes.clientProcesses; ++p) {
        // Shares the clients out evenly, the first processes taking one more each when it does not
        // divide: 10 clients over 4 processes become 3, 3, 2 and 2.
        const unsigned int count =
            sizes.clients / sizes.clientProcesses + (p < sizes.clients % sizes.clientProcesses ? 1 : 0);
        clients.emplace_back(new ChildProcess());
        if (!clients.back()->Start(
                RoleArguments(prefix, "client", entrant, sizes.letter, quick, lossy, count, port))) {
            run.problem = "a client process did not start";
            return run;
        }
    }
    // No client gets "go" before all are ready, so the time a process needs to start is not part
    // of what is measured.
    for (auto &client : clients) {
        if (!client->ReadLine(&line, LINE_TIMEOUT_MS) || line != "ready") {
            run.problem = "a client process was not ready" + (line.empty() ? std::string() : ": " + line);
            return run;
        }
    }
    run.goNs = NowNanoseconds();
    for (auto &client : clients) client->WriteLine("go");
    for (auto &client : clients) {
        run.clients.emplace_back();
        if (!ReadResult(*client, "client", &run.clients.back(), &run.problem)) return run;
    }
    // The server's result is read after those of all clients, and no process is waited for with
    // Finish before every result is in.
    if (!ReadResult(server, "server", &run.server, &run.problem)) return run;
    for (auto &client : clients)
        if (!client->Finish(LINE_TIMEOUT_MS)) run.problem = "a client process failed at its end";
    if (!server.Finish(LINE_TIMEOUT_MS)) run.problem = "the server process failed at its end";
    // A child can give a good result and still fail at its end; that sets problem above and fails
    // the run too.
    run.ok = run.problem.empty();
    return run;
}

// Takes a copy, since it sorts. With an even count it is the mean of the middle two: 1, 2, 4 and 9
// give 3. No values give NaN, which marks an entrant that did not run.
double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Reads the first client process only; figures that must take in all of them go through ClientMax.
double ClientFigure(const RunOutcome &run, const char *key) { return run.clients[0].at(key); }

// The targets every scenario's figures are held to (ratios to ENet in the
// same rounds), and the figures reported beside them.
std::vector<FigurePlan> PlansOf(char letter) {
    const Target immediateAtMost1_5{THREADED_IMMEDIATE, "<= 1.5x", 1.5, 0, false};
    switch (letter) {
    case 'a':
        return {{"server CPU/message (us)", false, false,
                 [](const RunOutcome &r, const ScenarioSizes &) {
                     // Seconds of CPU to microseconds per message: 0.5 s over 200000 messages is
                     // 2.5 us.
                     return r.server.at("server_cpu_s") * 1e6 / r.server.at("server_messages");
                 },
                 {immediateAtMost1_5, {POLLING_LOW_LATENCY, "<= 1.0x", 1.0, 0, false}}},
                {"p99 delivery (ms)", false, false,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.server.at("delivery_p99_ms"); },
                 {immediateAtMost1_5, {POLLING_LOW_LATENCY, "<= 1.0x", 1.0, 0, false}}}};
    case 'b':
        // With default settings a PRIORITY_HIGH message waits for the
        // update thread's tick and its reply for the other side's: at most
        // one update interval plus the acknowledgement delay at the median.
        return {{"RTT p50 (us)", false, false,
                 [](const RunOutcome &r, const ScenarioSizes &) { return ClientFigure(r, "rtt_p50_us"); },
                 {immediateAtMost1_5, {THREADED_HIGH, "<= 20000 us (interval + ack delay)", 0, 20000, false}}},
                {"RTT p99 (us)", false, false,
                 [](const RunOutcome &r, const ScenarioSizes &) { return ClientFigure(r, "rtt_p99_us"); },
                 {immediateAtMost1_5}}};
    case 'c':
        return {{"msgs/s", false, true,
                 [](const RunOutcome &r, const ScenarioSizes &) { return ClientFigure(r, "messages_per_s"); },
                 {{THREADED_LOW_LATENCY, ">= 0.8x", 0.8, 0, true}}}};
    case 'd':
        // Both figures read the same key; the lossy flag decides which runs they are read from.
        return {{"MB/s", false, true,
                 [](const RunOutcome &r, const ScenarioSizes &) { return ClientFigure(r, "megabytes_per_s"); },
                 {{THREADED_LOW_LATENCY, ">= 1.0x", 1.0, 0, true}}},
                {"MB/s, 2 % loss", true, true,
                 [](const RunOutcome &r, const ScenarioSizes &) { return ClientFigure(r, "megabytes_per_s"); },
                 {{POLLING_LOW_LATENCY, ">= 1.0x", 1.0, 0, true}, {THREADED_LOW_LATENCY, ">= 1.0x", 1.0, 0, true}}}};
    case 'e': {
        std::vector<Target> memory;
        // Every Kelvor mode gets the same fixed limit, so ENet's figure plays no part in it:
        // factor is 0 and limit is 4.
        for (int entrant = 0; entrant < ENET; ++entrant) memory.push_back({entrant, "<= 4 KiB", 0, 4, false});
        return {{"RSS/connection (KiB)", false, false,
                 [](const RunOutcome &r, const ScenarioSizes &s) {
                     // Growth in resident bytes shared among the connections, in KiB: 2048000
                     // bytes more with 1000 clients is 2 KiB each.
                     return (r.server.at("resident_after") - r.server.at("resident_before")) / s.clients / 1024.0;
                 },
                 memory},
                {"idle server CPU (%)", false, false,
                 [](const RunOutcome &r, const ScenarioSizes &) {
                     return r.server.at("server_cpu_s") / r.server.at("server_seconds") * 100.0;
                 },
                 {}}};
    }
    default:
        return {{"time to all connected (ms)", false, false,
                 [](const RunOutcome &r, const ScenarioSizes &) {
                     // Both sides have to see the last connection, so the later of the two times
                     // counts. The difference from goNs is in nanoseconds, and 1e6 of them make a
                     // millisecond.
                     const double last = std::max(r.server.at("last_connected_ns"), ClientMax(r, "last_connected_ns"));
                     return (last - static_cast<double>(r.goNs)) / 1e6;
                 },
                 {}}};
    }
}

// The ping-pong round trip by percentile, for the chart's distribution panel.
const char *const RTT_PERCENTILE_KEYS[] = {"rtt_p50_us", "rtt_p90_us", "rtt_p99_us", "rtt_p999_us"};
// Paired with the keys above by position, so both lists have to keep the same length and order.
const char *const RTT_PERCENTILE_NAMES[] = {"p50", "p90", "p99", "p99.9"};

std::string Number(double value) {
    if (std::isnan(value)) return "-";
    char text[64];
    const double magnitude = std::fabs(value);
    std::snprintf(text, sizeof(text), magnitude >= 1000 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.3f", value);
    return text;
}

void PrintTable(const std::vector<Row> &rows) {
    const int columns = 8;
    const char *const heads[columns] = {"scenario", "figure", "Kelvor mode", "Kelvor", "ENet", "ratio", "target", "met"};
    std::vector<std::vector<std::string>> cells;
    for (const Row &row : rows)
        cells.push_back({row.scenario, row.figure, row.mode, Number(row.kelvor), Number(row.enet), Number(row.ratio),
                         row.target, row.met});
    // Each column is as wide as its longest cell or its heading, so the padding count in print
    // cannot go below zero. Widths are counted in bytes, so only ASCII text lines up.
    size_t widths[columns];
    for (int c = 0; c < columns; ++c) {
        widths[c] = std::strlen(heads[c]);
        for (const auto &line : cells) widths[c] = std::max(widths[c], line[static_cast<size_t>(c)].size());
    }
    auto print = [&](const std::vector<std::string> &line) {
        std::string text = "|";
        for (int c = 0; c < columns; ++c) {
            const std::string &cell = line[static_cast<size_t>(c)];
            text += " " + cell + std::string(widths[c] - cell.size(), ' ') + " |";
        }
        std::printf("%s\n", text.c_str());
    };
    print(std::vector<std::string>(heads, heads + columns));
    std::string rule = "|";
    // Two more dashes than the width, for the space on each side of a cell.
    for (int c = 0; c < columns; ++c) rule += std::string(widths[c] + 2, '-') + "|";
    std::printf("%s\n", rule.c_str());
    for (const auto &line : cells) print(line);
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string JsonNumber(double value) {
    // JSON has no NaN, so a missing figure becomes null.
    if (std::isnan(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

bool WriteJson(const std::vector<Row> &rows, const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    std::fprintf(file, "[\n");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        // Only "yes" and "no" become booleans. A mode without a target and a skipped figure both
        // become null, so the reason for skipping is found in the table but not in the file.
        const std::string met = row.met == "yes" ? "true" : row.met == "no" ? "false" : "null";
        std::fprintf(file,
                     "  {\"scenario\": %s, \"figure\": %s, \"mode\": %s, \"kelvor\": %s, \"enet\": %s, \"ratio\": %s, "
                     "\"target\": %s, \"met\": %s}%s\n",
                     JsonString(row.scenario).c_str(), JsonString(row.figure).c_str(), JsonString(row.mode).c_str(),
                     JsonNumber(row.kelvor).c_str(), JsonNumber(row.enet).c_str(), JsonNumber(row.ratio).c_str(),
                     JsonString(row.target).c_str(), met.c_str(), i + 1 < rows.size() ? "," : "");
    }
    std::fprintf(file, "]\n");
    // fclose writes out what is still buffered, so a write that fails at that point is reported as
    // well.
    return std::fclose(file) == 0;
}

// Every entrant's runs of one variant (lossy or not) of a scenario.
typedef std::vector<RunOutcome> Outcomes[ENTRANT_COUNT];

// Runs the rounds of one variant; false when a run failed.
bool RunRounds(char letter, bool lossy, const Options &options, Outcomes &outcomes) {
    const ScenarioSizes sizes = SizesOf(letter, options.quick, lossy);
    // A quick run has one round, whatever --runs says.
    const unsigned int runs = options.quick ? 1 : options.runs;
    // Lives for the whole function, as every round runs inside the one namespace; its destructor
    // takes the namespace away on each way out.
    LossyNetwork network;
    std::vector<std::string> prefix;
    if (lossy) {
        std::string problem;
        if (!network.Create(LOSS_PERCENT, &problem)) {
            std::fprintf(stderr, "%c %s: %s\n", letter, sizes.name, problem.c_str());
            return false;
        }
        prefix = network.Prefix();
    }
    for (unsigned int r = 0; r < runs; ++r) {
        // Rotate which goes first, so none always meets a machine another
        // has just warmed or loaded.
        for (int turn = 0; turn < ENTRANT_COUNT; ++turn) {
            // Round 0 goes 0, 1, 2, 3, 4, 5 and round 2 goes 2, 3, 4, 5, 0, 1: each round still
            // takes every entrant once.
            const int entrant = static_cast<int>((static_cast<unsigned int>(turn) + r) % ENTRANT_COUNT);
            if (lossy && !RunsAcrossLoss(entrant)) continue;
            std::fprintf(stderr, "%c %s%s, round %u of %u, %s ...\n", letter, sizes.name, lossy ? " (2 % loss)" : "",
                         r + 1, runs, ENTRANTS[entrant].mode);
            RunOutcome outcome = RunOnce(ENTRANTS[entrant], sizes, options.quick, lossy, prefix);
            if (!outcome.ok) {
                std::fprintf(stderr, "FAILED: %c %s, %s: %s\n", letter, sizes.name, ENTRANTS[entrant].mode,
                             outcome.problem.c_str());
                return false;
            }
            outcomes[entrant].push_back(outcome);
        }
    }
    return true;
}

double MedianOf(const std::vector<RunOutcome> &runs, const std::function<double(const RunOutcome &)> &read) {
    std::vector<double> values;
    for (const RunOutcome &run : runs) values.push_back(read(run));
    return Median(values);
}

// Runs every figure of one scenario; false when a run failed.
bool RunScenario(char letter, const Options &options, std::vector<Row> *rows, std::vector<FigureResult> *results,
                 std::vector<ChartLines> *lines) {
    const ScenarioSizes sizes = SizesOf(letter, options.quick);
    // Static because each FigureResult keeps a pointer to its plan, and DrawChart follows it after
    // this function has returned. The pointers hold as long as a letter is not run a second time,
    // which would replace its plans.
    static std::map<char, std::vector<FigurePlan>> plans;
    plans[letter] = PlansOf(letter);
    // Keyed by the lossy flag, so each variant runs at most once, when the first figure that needs
    // it comes up.
    std::map<bool, Outcomes> outcomes;
    const std::string scenario = std::string(1, letter) + " " + sizes.name;
    for (const FigurePlan &plan : plans[letter]) {
        if (plan.lossy && !LossyNetwork::Unavailable().empty()) {
            Row row;
            row.scenario = scenario;
            row.figure = plan.figure;
            // A figure skipped for want of a namespace gets a row with the reason, and does not
            // fail the program.
            row.met = "skipped: " + LossyNetwork::Unavailable();
            std::fprintf(stderr, "%s %s: skipped (%s)\n", scenario.c_str(), plan.figure,
                         LossyNetwork::Unavailable().c_str());
            rows->push_back(row);
            continue;
        }
        // The look with find has to come before outcomes[...], which creates the entry and would
        // make the variant seem to have run.
        if (outcomes.find(plan.lossy) == outcomes.end() &&
            !RunRounds(letter, plan.lossy, options, outcomes[plan.lossy]))
            return false;
        Outcomes &runs = outcomes[plan.lossy];
        FigureResult result;
        result.scenario = scenario;
        result.plan = &plan;
        for (int entrant = 0; entrant < ENTRANT_COUNT; ++entrant)
            result.values[entrant] =
                MedianOf(runs[entrant], [&](const RunOutcome &run) { return plan.read(run, sizes); });
        results->push_back(result);
        for (int entrant = 0; entrant < ENET; ++entrant) {
            // Modes that RunsAcrossLoss keeps out have no runs here and get no row.
            if (runs[entrant].empty()) continue;
            Row row;
            row.scenario = scenario;
            row.figure = plan.figure;
            row.mode = ENTRANTS[entrant].mode;
            row.kelvor = result.values[entrant];
            row.enet = result.values[ENET];
            // A ratio to zero is shown as missing instead of as infinity.
            row.ratio = row.enet != 0 ? row.kelvor / row.enet : NAN;
            row.target = "-";
            row.met = "-";
            // A row has room for one target, so if a figure had two for the same mode the last
            // would be shown.
            for (const Target &target : plan.targets) {
                if (target.entrant != entrant) continue;
                row.target = target.text;
                row.met = target.Met(row.kelvor, row.enet) ? "yes" : "no";
            }
            rows->push_back(row);
        }
    }
    // The chart's distribution panel needs no runs of its own: it reads more percentiles out of
    // the lossless ping-pong runs already made for the table.
    if (letter == 'b') {
        ChartLines distribution;
        distribution.title = "b ping-pong: round trip by percentile";
        distribution.unit = "us";
        distribution.xLabels.assign(std::begin(RTT_PERCENTILE_NAMES), std::end(RTT_PERCENTILE_NAMES));
        for (int entrant = 0; entrant < ENTRANT_COUNT; ++entrant) {
            ChartSeries series;
            series.label = ENTRANTS[entrant].mode;
            series.colour = entrant;
            for (const char *key : RTT_PERCENTILE_KEYS)
                series.values.push_back(
                    MedianOf(outcomes[false][entrant], [key](const RunOutcome &run) { return ClientFigure(run, key); }));
            distribution.series.push_back(series);
        }
        lines->push_back(distribution);
    }
    return true;
}

bool DrawChart(const std::string &path, const std::vector<FigureResult> &results, const std::vector<ChartLines> &lines,
               const Options &options) {
    std::vector<ChartPanel> panels;
    for (const FigureResult &result : results) {
        ChartPanel panel;
        panel.title = result.scenario + ": " + result.plan->figure;
        panel.higherIsBetter = result.plan->higherIsBetter;
        for (int entrant = 0; entrant < ENTRANT_COUNT; ++entrant) {
            if (std::isnan(result.values[entrant])) continue;
            // The mark comes before its bar, while bars.size() is still the index that bar will
            // get. It can differ from the entrant: across the loss, entrant 3 is the first with a
            // value and becomes bar 0, but keeps colour 3.
            for (const Target &target : result.plan->targets)
                if (target.entrant == entrant)
                    panel.marks.push_back({panel.bars.size(), target.Bound(result.values[ENET])});
            panel.bars.push_back({ENTRANTS[entrant].mode, result.values[entrant], entrant});
        }
        panels.push_back(panel);
    }
    std::vector<std::string> legend;
    for (const Entrant &entrant : ENTRANTS) legend.push_back(entrant.mode);
    char heading[160];
    const time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M", std::localtime(&now));
    std::snprintf(heading, sizeof(heading), "kelvor-bench, %s, medians of %u rounds, Kelvor's modes beside ENet",
                  date, options.quick ? 1 : options.runs);
    return WriteChart(path, heading, legend, panels, lines);
}

int Orchestrate(const Options &options) {
    std::vector<Row> rows;
    std::vector<FigureResult> results;
    std::vector<ChartLines> lines;
    bool ok = true;
    // Stops at the first scenario that fails, but the table and the files are still written with
    // the rows gathered so far, and the exit status is 1.
    for (char letter : options.scenarios) {
        if (!RunScenario(letter, options, &rows, &results, &lines)) {
            ok = false;
            break;
        }
    }
    PrintTable(rows);
    if (!options.jsonFile.empty() && !WriteJson(rows, options.jsonFile)) {
        std::fprintf(stderr, "kelvor-bench: cannot write %s\n", options.jsonFile.c_str());
        return 1;
    }
    if (!options.chartFile.empty() && !DrawChart(options.chartFile, results, lines, options)) {
        std::fprintf(stderr, "kelvor-bench: cannot write %s\n", options.chartFile.c_str());
        return 1;
    }
    if (!ok) std::fprintf(stderr, "kelvor-bench: a run failed (see above)\n");
    return ok ? 0 : 1;
}

// Status 2 tells a wrong command line from a failed run, which gives 1.
int Usage(const char *problem) {
    std::fprintf(stderr, "kelvor-bench: %s\n%s", problem, USAGE);
    return 2;
}

} // namespace

// One parser for both uses of the program: with --role it becomes a server or client child,
// without it the orchestrator. A switch that needs a value but comes last falls through to the
// unknown option message.
int main(int argc, char **argv) {
    Options options;
    RoleSettings role;
    std::string roleName;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--quick") {
            options.quick = role.quick = true;
        } else if (argument == "--lossy") {
            role.lossy = true;
        } else if (argument == "--low-latency") {
            role.tuning.lowLatency = true;
        } else if (argument == "--polling") {
            role.tuning.polling = true;
        } else if (argument == "--high") {
            role.tuning.high = true;
        } else if (argument == "--scenario" && hasValue) {
            char letter;
            if (!ParseScenario(argv[++i], &letter)) return Usage("unknown scenario");
            // Set for both uses: the orchestrator reads options, a child reads role.
            options.scenarios = std::string(1, letter);
            role.scenario = letter;
        } else if (argument == "--runs" && hasValue) {
            const int runs = std::atoi(argv[++i]);
            // atoi gives 0 for text that is not a number, so that is refused here too.
            if (runs < 1 || runs > 1000) return Usage("--runs takes 1 to 1000");
            options.runs = static_cast<unsigned int>(runs);
        } else if (argument == "--json" && hasValue) {
            options.jsonFile = argv[++i];
        } else if (argument == "--chart" && hasValue) {
            options.chartFile = argv[++i];
        } else if (argument == "--role" && hasValue) {
            roleName = argv[++i];
        } else if (argument == "--library" && hasValue) {
            role.library = std::string(argv[++i]) == "enet" ? Library::ENET : Library::KELVOR;
        } else if (argument == "--clients" && hasValue) {
            role.clients = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--port" && hasValue) {
            role.port = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else {
            return Usage(("unknown option " + argument).c_str());
        }
    }
    // A server or client that waits for something that never comes ends
    // itself, so the orchestrator sees its end instead of waiting forever.
    if (!roleName.empty()) alarm(ROLE_LIMIT_SECONDS);
    // A child's exit status is whatever its role returns.
    if (roleName == "server") return RunServer(role);
    if (roleName == "client") return RunClients(role);
    if (!roleName.empty()) return Usage("unknown role");
    return Orchestrate(options);
}
