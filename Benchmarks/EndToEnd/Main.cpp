// kelvor-bench: Kelvor and ENet side by side, end to end over loopback.
//
//   kelvor-bench [--scenario NAME] [--runs N] [--quick] [--json FILE]
//
// Each scenario runs once with each library per run (Kelvor twice: in its
// polling mode, the rows with targets, and with its default threads, the
// rows marked "threaded"), server and clients in separate processes (this
// program started again with a role), and the table shows the median of the
// runs for both and their ratio. Any lost,
// repeated, reordered or corrupted message fails the run and the program
// (exit status 1); a target that is not met does not.
#include "BenchHost.h"
#include "BenchMessage.h"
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
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace KelvorBench;

namespace {

const char *const USAGE = "usage: kelvor-bench [--scenario a-f|NAME] [--runs N] [--quick] [--json FILE]\n"
                          "scenarios: a game-server, b ping-pong, c in-flight, d bulk, e idle, f connect-storm\n";
// A row whose figure ends with this is Kelvor with its default threads; the
// others are Kelvor in polling mode.
const char *const THREADED_SUFFIX = ", threaded";
// Ten minutes, twice the limit a role process sets on itself, so a stuck child normally ends by
// its own alarm before this wait runs out.
const int LINE_TIMEOUT_MS = 600000;
const unsigned int ROLE_LIMIT_SECONDS = 300;
const unsigned int LOSS_PERCENT = 2;

// The named numbers of one result line. They are read with at(), which throws if a process did not
// report the expected name.
typedef std::map<std::string, double> Figures;

// Each character of scenarios is one scenario letter, run in that order; --scenario replaces the
// whole string with one letter.
struct Options {
    std::string scenarios = "abcdef";
    unsigned int runs = 5;
    bool quick = false;
    std::string jsonFile;
};

// What one run of one scenario with one library gave.
struct RunOutcome {
    // Stays false on each early return of RunOnce, so a partly filled outcome is not mistaken for
    // a good one.
    bool ok = false;
    std::string problem;
    Figures server;
    // One entry per client process, not per connection.
    std::vector<Figures> clients;
    uint64_t goNs = 0;
};

// The tuned and lossy flags decide which rows can share runs; polling only selects among the
// entrants inside a shared set.
struct Variant {
    bool tuned;
    bool lossy;
    bool polling; // Kelvor's mode; ENet runs the same way either way
};

// The three ways a scenario runs in every round: Kelvor in both modes, ENet.
enum Entrant { KELVOR_POLLING, KELVOR_THREADED, ENET, ENTRANT_COUNT };
const char *EntrantName(int entrant) {
    return entrant == KELVOR_POLLING ? "Kelvor (polling)" : entrant == KELVOR_THREADED ? "Kelvor (threaded)" : "ENet";
}

// One row of the table: how to read the figure out of a run, and its target.
struct RowPlan {
    const char *figure;
    Variant variant;
    std::function<double(const RunOutcome &, const ScenarioSizes &)> read;
    const char *target;                          // as printed
    std::function<bool(double kelvor, double enet)> met; // empty: reported only
};

// The figures start as NAN, so a skipped row prints "-" in the table and null in the JSON.
struct Row {
    std::string scenario, figure, target, met;
    double kelvor = NAN, enet = NAN, ratio = NAN;
};

std::string SelfPath() {
    char path[4096];
    // readlink does not terminate the text, so one byte is held back for the zero. The resolved
    // path lets children start the same binary whatever the working directory is; if it cannot be
    // read, the plain program name is used.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return "kelvor-bench";
    path[length] = '\0';
    return path;
}

// Takes the largest value over the client processes, or 0 when there are none.
double ClientMax(const RunOutcome &run, const char *key) {
    double best = 0;
    for (const Figures &figures : run.clients) best = std::max(best, figures.at(key));
    return best;
}

std::vector<std::string> RoleArguments(const std::vector<std::string> &prefix, const char *role, Library library,
                                       char scenario, bool quick, Variant variant, unsigned int clients,
                                       unsigned short port) {
    // The prefix has to come first: "ip netns exec NAME" runs the words after it as its command.
    // Outside the lossy variant it is empty and the program itself leads.
    std::vector<std::string> arguments = prefix;
    arguments.insert(arguments.end(), {SelfPath(), "--role", role, "--library",
                                       library == Library::KELVOR ? "kelvor" : "enet", "--scenario",
                                       std::string(1, scenario), "--clients", std::to_string(clients), "--port",
                                       std::to_string(port)});
    // Switches are passed on only when set, since main leaves each of them off by default.
    if (quick) arguments.push_back("--quick");
    if (variant.tuned) arguments.push_back("--tuned");
    if (variant.polling) arguments.push_back("--polling");
    if (variant.lossy) arguments.push_back("--lossy");
    return arguments;
}

bool ReadResult(ChildProcess &child, const char *who, Figures *figures, std::string *problem) {
    std::string line;
    if (!child.ReadLine(&line, LINE_TIMEOUT_MS)) {
        *problem = std::string("the ") + who + " gave no result";
        return false;
    }
    // A child may print something other than a result, such as an error; that line then becomes
    // the problem text.
    if (line.compare(0, 7, "result ") != 0) {
        *problem = std::string("the ") + who + ": " + line;
        return false;
    }
    *figures = ParseResult(line);
    return true;
}

// One run is a fixed exchange of lines: the server reports its port, the clients report ready, all
// get go, then the clients and last the server give their results. Any step that fails returns at
// once with the problem filled in and ok still false.
RunOutcome RunOnce(Library library, const ScenarioSizes &sizes, bool quick, Variant variant,
                   const std::vector<std::string> &prefix) {
    RunOutcome run;
    ChildProcess server;
    std::string line;
    // The server is started with port 0, so the system picks a free one and the server's first
    // line tells which.
    if (!server.Start(RoleArguments(prefix, "server", library, sizes.letter, quick, variant, sizes.clients, 0)) ||
        !server.ReadLine(&line, LINE_TIMEOUT_MS) || line.compare(0, 5, "port ") != 0) {
        run.problem = "the server did not start" + (line.empty() ? std::string() : ": " + line);
        return run;
    }
    // The number follows the five characters of "port ", so "port 40123" gives 40123.
    const unsigned short port = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (unsigned int p = 0; p < sizes.clientProcesses; ++p) {
        // The remainder goes to the first processes, one each: 10 clients over 4 processes become
        // 3, 3, 2 and 2.
        const unsigned int count =
            sizes.clients / sizes.clientProcesses + (p < sizes.clients % sizes.clientProcesses ? 1 : 0);
        clients.emplace_back(new ChildProcess());
        if (!clients.back()->Start(
                RoleArguments(prefix, "client", library, sizes.letter, quick, variant, count, port))) {
            run.problem = "a client process did not start";
            return run;
        }
    }
    // No client gets its go before all are ready, which keeps process start-up out of the measured
    // time.
    for (auto &client : clients) {
        if (!client->ReadLine(&line, LINE_TIMEOUT_MS) || line != "ready") {
            run.problem = "a client process was not ready" + (line.empty() ? std::string() : ": " + line);
            return run;
        }
    }
    // Taken before the first go is written, so the connect time of the storm scenario includes
    // handing out the signal. It is compared with timestamps the child processes report.
    run.goNs = NowNanoseconds();
    for (auto &client : clients) client->WriteLine("go");
    for (auto &client : clients) {
        run.clients.emplace_back();
        if (!ReadResult(*client, "client", &run.clients.back(), &run.problem)) return run;
    }
    if (!ReadResult(server, "server", &run.server, &run.problem)) return run;
    // A failure here does not return early, so the remaining processes are still finished. If
    // several fail, the last problem is the one reported.
    for (auto &client : clients)
        if (!client->Finish(LINE_TIMEOUT_MS)) run.problem = "a client process failed at its end";
    if (!server.Finish(LINE_TIMEOUT_MS)) run.problem = "the server process failed at its end";
    run.ok = run.problem.empty();
    return run;
}

// Works on its own copy, so sorting leaves the caller's order alone. An even count averages the
// middle two: 1, 2, 3, 4 gives 2.5. No values give NAN.
double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// For figures where less is better: with ENet at 10 and a factor of 1.5, Kelvor passes up to 15.
// AtLeast is the counterpart for throughput.
bool AtMost(double kelvor, double enet, double factor) { return kelvor <= enet * factor; }
bool AtLeast(double kelvor, double enet, double factor) { return kelvor >= enet * factor; }

std::vector<RowPlan> PlansOf(char letter) {
    // All three are polling variants, because WithThreadedRows derives the threaded row from each
    // of them.
    const Variant plain{false, false, true}, tuned{true, false, true}, lossy{true, true, true};
    using namespace std::placeholders;
    switch (letter) {
    case 'a':
        return {{"server CPU/message (us)", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) {
                     // CPU seconds become microseconds per message: 0.5 s over 250000 messages is
                     // 2 us.
                     return r.server.at("server_cpu_s") * 1e6 / r.server.at("server_messages");
                 },
                 "<= 1.0x", std::bind(AtMost, _1, _2, 1.0)},
                {"p99 delivery (ms)", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.server.at("delivery_p99_ms"); }, "<= 1.0x",
                 std::bind(AtMost, _1, _2, 1.0)}};
    case 'b':
        // The round-trip figures come from the first client process alone, so the scenario needs
        // at least one.
        return {{"RTT p50 (us)", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.clients[0].at("rtt_p50_us"); }, "<= 1.5x",
                 std::bind(AtMost, _1, _2, 1.5)},
                {"RTT p99 (us)", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.clients[0].at("rtt_p99_us"); }, "<= 2.0x",
                 std::bind(AtMost, _1, _2, 2.0)}};
    case 'c':
        // A null function for the target makes the row report only, and RunScenario then shows "-"
        // under met.
        return {{"msgs/s, default settings", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.clients[0].at("messages_per_s"); }, "-",
                 nullptr},
                {"msgs/s, tuned", tuned,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.clients[0].at("messages_per_s"); },
                 ">= 0.5x", std::bind(AtLeast, _1, _2, 0.5)}};
    case 'd':
        // The three variants differ in tuned or lossy, so each of these rows gets a set of runs of
        // its own.
        return {{"MB/s, default settings", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.clients[0].at("megabytes_per_s"); }, "-",
                 nullptr},
                {"MB/s, tuned", tuned,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.clients[0].at("megabytes_per_s"); },
                 ">= 1.0x", std::bind(AtLeast, _1, _2, 1.0)},
                {"MB/s, tuned, 2 % loss", lossy,
                 [](const RunOutcome &r, const ScenarioSizes &) { return r.clients[0].at("megabytes_per_s"); },
                 ">= 1.0x", std::bind(AtLeast, _1, _2, 1.0)}};
    case 'e':
        // The memory target has a floor: with ENet at 5 KiB the limit is 16, with ENet at 12 KiB
        // it is 24.
        return {{"RSS/connection (KiB)", plain,
                 [](const RunOutcome &r, const ScenarioSizes &s) {
                     // Growth of the server's resident memory, shared among the connections:
                     // 2048000 bytes over 100 clients is 20 KiB each.
                     return (r.server.at("resident_after") - r.server.at("resident_before")) / s.clients / 1024.0;
                 },
                 "<= max(2x ENet, 16 KiB)",
                 [](double kelvor, double enet) { return kelvor <= std::max(2 * enet, 16.0); }},
                {"idle server CPU (%)", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) {
                     // CPU time over elapsed time, so 0.05 s in 10 s is 0.5 %. Several busy
                     // threads can take it above 100.
                     return r.server.at("server_cpu_s") / r.server.at("server_seconds") * 100.0;
                 },
                 "<= 1.0x", std::bind(AtMost, _1, _2, 1.0)}};
    default:
        // The default case serves scenario f, and would also serve a letter that none of the cases
        // above names.
        return {{"time to all connected (ms)", plain,
                 [](const RunOutcome &r, const ScenarioSizes &) {
                     // A connection counts once both ends know of it, so the later of the server's
                     // and the clients' last timestamps ends the measurement.
                     const double last = std::max(r.server.at("last_connected_ns"), ClientMax(r, "last_connected_ns"));
                     return (last - static_cast<double>(r.goNs)) / 1e6;
                 },
                 "<= 1.0x", std::bind(AtMost, _1, _2, 1.0)}};
    }
}

// Every row once for Kelvor in polling mode (with its target) and once for
// Kelvor with its default threads (reported only), from the same runs.
std::vector<RowPlan> WithThreadedRows(const std::vector<RowPlan> &plans) {
    std::vector<RowPlan> rows;
    for (const RowPlan &plan : plans) {
        rows.push_back(plan);
        RowPlan threaded = plan;
        // Only the mode changes; tuned and lossy stay as they were, so the row finds the same
        // stored runs as its polling twin.
        threaded.variant.polling = false;
        threaded.target = "-";
        threaded.met = nullptr;
        rows.push_back(threaded);
    }
    return rows;
}

std::string Number(double value) {
    if (std::isnan(value)) return "-";
    char text[64];
    const double magnitude = std::fabs(value);
    // Larger values get fewer decimals: 1234.6 prints as 1235, 12.34 as 12.3 and 0.5 as 0.500.
    std::snprintf(text, sizeof(text), magnitude >= 1000 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.3f", value);
    return text;
}

void PrintTable(const std::vector<Row> &rows) {
    const char *const heads[] = {"scenario", "figure", "Kelvor", "ENet", "ratio", "target", "met"};
    std::vector<std::vector<std::string>> cells;
    for (const Row &row : rows)
        cells.push_back({row.scenario, row.figure, Number(row.kelvor), Number(row.enet), Number(row.ratio),
                         row.target, row.met});
    // The seven here, in the loops below and in the heading list must change together with the
    // cells built for each row.
    size_t widths[7];
    for (int c = 0; c < 7; ++c) {
        widths[c] = std::strlen(heads[c]);
        for (const auto &line : cells) widths[c] = std::max(widths[c], line[static_cast<size_t>(c)].size());
    }
    auto print = [&](const std::vector<std::string> &line) {
        std::string text = "|";
        for (int c = 0; c < 7; ++c) {
            const std::string &cell = line[static_cast<size_t>(c)];
            // The padding is an unsigned difference; it cannot wrap because each width is at least
            // that of the longest cell in its column.
            text += " " + cell + std::string(widths[c] - cell.size(), ' ') + " |";
        }
        std::printf("%s\n", text.c_str());
    };
    print(std::vector<std::string>(heads, heads + 7));
    std::string rule = "|";
    // The extra two cover the spaces on either side of a cell.
    for (int c = 0; c < 7; ++c) rule += std::string(widths[c] + 2, '-') + "|";
    std::printf("%s\n", rule.c_str());
    for (const auto &line : cells) print(line);
}

// Escapes quotes and backslashes only, so the text passed in must hold no control characters.
std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string JsonNumber(double value) {
    // JSON has no NaN, so a figure without a value is written as null.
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
        // Both "-" and a "skipped: ..." text become null; true and false are kept for targets that
        // were judged.
        const std::string met = row.met == "yes" ? "true" : row.met == "no" ? "false" : "null";
        std::fprintf(file,
                     "  {\"scenario\": %s, \"figure\": %s, \"kelvor\": %s, \"enet\": %s, \"ratio\": %s, "
                     "\"target\": %s, \"met\": %s}%s\n",
                     JsonString(row.scenario).c_str(), JsonString(row.figure).c_str(), JsonNumber(row.kelvor).c_str(),
                     JsonNumber(row.enet).c_str(), JsonNumber(row.ratio).c_str(), JsonString(row.target).c_str(),
                     met.c_str(), i + 1 < rows.size() ? "," : "");
    }
    std::fprintf(file, "]\n");
    // Buffered output may reach the disk only at the close, so a write error can first show here.
    return std::fclose(file) == 0;
}

// Runs every row of one scenario; false when a run failed.
bool RunScenario(char letter, const Options &options, std::vector<Row> *rows) {
    const ScenarioSizes sizes = SizesOf(letter, options.quick);
    // Quick mode does one run, whatever --runs says.
    const unsigned int runs = options.quick ? 1 : options.runs;
    const std::vector<RowPlan> plans = WithThreadedRows(PlansOf(letter));
    // Rows of the same settings share their runs: in each round both Kelvor
    // modes and ENet run once.
    std::map<std::pair<bool, bool>, std::vector<RunOutcome>[ENTRANT_COUNT]> outcomes;
    for (const RowPlan &plan : plans) {
        // The mode is left out of the key, so a polling row and its threaded twin meet in the same
        // entry.
        const auto key = std::make_pair(plan.variant.tuned, plan.variant.lossy);
        Row row;
        row.scenario = std::string(1, letter) + " " + sizes.name;
        row.figure = std::string(plan.figure) + (plan.variant.polling ? "" : THREADED_SUFFIX);
        row.target = plan.target;
        // A skipped row is not a failure: it is listed with its reason, and the scenario goes on.
        if (plan.variant.lossy && !LossyNetwork::Unavailable().empty()) {
            row.met = "skipped: " + LossyNetwork::Unavailable();
            std::fprintf(stderr, "%s %s: skipped (%s)\n", row.scenario.c_str(), plan.figure,
                         LossyNetwork::Unavailable().c_str());
            rows->push_back(row);
            continue;
        }
        // The first row with a given key does all the runs for it and later rows only read them.
        // With 5 runs that is 15 calls of RunOnce, one per entrant in each round.
        if (outcomes.find(key) == outcomes.end()) {
            // Its destructor removes the namespace at the end of this block, also on the early
            // returns. When the variant is not lossy, it was never created and there is nothing to
            // remove.
            LossyNetwork network;
            std::vector<std::string> prefix;
            if (plan.variant.lossy) {
                std::string problem;
                if (!network.Create(LOSS_PERCENT, &problem)) {
                    std::fprintf(stderr, "%s: %s\n", row.scenario.c_str(), problem.c_str());
                    return false;
                }
                prefix = network.Prefix();
            }
            auto &slot = outcomes[key];
            for (unsigned int r = 0; r < runs; ++r) {
                // Rotate which goes first, so none always meets a machine
                // another has just warmed or loaded.
                for (int turn = 0; turn < ENTRANT_COUNT; ++turn) {
                    // In round 0 the order is 0, 1, 2; in round 1 it is 1, 2, 0; in round 2 it is
                    // 2, 0, 1.
                    const int entrant = static_cast<int>((static_cast<unsigned int>(turn) + r) % ENTRANT_COUNT);
                    const Library library = entrant == ENET ? Library::ENET : Library::KELVOR;
                    Variant variant = plan.variant;
                    // The plan's own mode is overridden, since the shared set needs both Kelvor
                    // modes. ENet's processes are started without --polling.
                    variant.polling = entrant == KELVOR_POLLING;
                    std::fprintf(stderr, "%s (%s%s), run %u of %u, %s ...\n", row.scenario.c_str(),
                                 plan.variant.tuned ? "tuned" : "default", plan.variant.lossy ? ", lossy" : "", r + 1,
                                 runs, EntrantName(entrant));
                    RunOutcome outcome = RunOnce(library, SizesOf(letter, options.quick, plan.variant.lossy),
                                                 options.quick, variant, prefix);
                    if (!outcome.ok) {
                        std::fprintf(stderr, "FAILED: %s, %s: %s\n", row.scenario.c_str(), EntrantName(entrant),
                                     outcome.problem.c_str());
                        // One bad run ends the scenario, and the row being worked on is not added;
                        // rows finished earlier stay in the list.
                        return false;
                    }
                    slot[entrant].push_back(outcome);
                }
            }
        }
        std::vector<double> values[2];
        const int kelvor = plan.variant.polling ? KELVOR_POLLING : KELVOR_THREADED;
        for (const RunOutcome &outcome : outcomes[key][kelvor]) values[0].push_back(plan.read(outcome, sizes));
        // Both rows of a pair read the same ENet outcomes, so their ENet column is the same.
        for (const RunOutcome &outcome : outcomes[key][ENET]) values[1].push_back(plan.read(outcome, sizes));
        // Each figure has its own median, so two rows of one set may take theirs from different
        // runs.
        row.kelvor = Median(values[0]);
        row.enet = Median(values[1]);
        // This is the ratio of the two medians, not a median of ratios per run. An ENet figure of
        // 0 leaves it without a value.
        row.ratio = row.enet != 0 ? row.kelvor / row.enet : NAN;
        // The target is checked against the medians themselves, so it still gets an answer when
        // the ratio has none.
        row.met = !plan.met ? "-" : plan.met(row.kelvor, row.enet) ? "yes" : "no";
        rows->push_back(row);
    }
    return true;
}

// Stops at the first scenario that fails but still prints and writes the rows gathered so far. A
// missed target does not change the exit status; a failed run or an unwritable JSON file gives 1.
int Orchestrate(const Options &options) {
    std::vector<Row> rows;
    bool ok = true;
    for (char letter : options.scenarios) {
        if (!RunScenario(letter, options, &rows)) {
            ok = false;
            break;
        }
    }
    PrintTable(rows);
    if (!options.jsonFile.empty() && !WriteJson(rows, options.jsonFile)) {
        std::fprintf(stderr, "kelvor-bench: cannot write %s\n", options.jsonFile.c_str());
        return 1;
    }
    if (!ok) std::fprintf(stderr, "kelvor-bench: a run failed (see above)\n");
    return ok ? 0 : 1;
}

// Status 2 keeps a wrong command line apart from a failed benchmark, which gives 1.
int Usage(const char *problem) {
    std::fprintf(stderr, "kelvor-bench: %s\n%s", problem, USAGE);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    RoleSettings role;
    std::string roleName;
    // One loop serves both uses of the program: options fills the orchestrator's settings and role
    // those of a child process. An option that lacks its value matches no branch and is reported
    // as unknown.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--quick") {
            options.quick = role.quick = true;
        } else if (argument == "--lossy") {
            role.lossy = true;
        } else if (argument == "--tuned") {
            role.tuning.enabled = true;
        } else if (argument == "--polling") {
            role.tuning.polling = true;
        } else if (argument == "--scenario" && hasValue) {
            char letter;
            if (!ParseScenario(argv[++i], &letter)) return Usage("unknown scenario");
            options.scenarios = std::string(1, letter);
            role.scenario = letter;
        } else if (argument == "--runs" && hasValue) {
            const int runs = std::atoi(argv[++i]);
            // atoi gives 0 for text that is not a number, so the lower bound rejects that too.
            if (runs < 1 || runs > 1000) return Usage("--runs takes 1 to 1000");
            options.runs = static_cast<unsigned int>(runs);
        } else if (argument == "--json" && hasValue) {
            options.jsonFile = argv[++i];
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
    // A child's exit status is whatever its role function returns; without --role the program runs
    // the whole benchmark.
    if (roleName == "server") return RunServer(role);
    if (roleName == "client") return RunClients(role);
    if (!roleName.empty()) return Usage("unknown role");
    return Orchestrate(options);
}
