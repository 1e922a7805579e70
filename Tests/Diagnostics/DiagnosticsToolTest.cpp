// kelvor serve's filter and packet log, and kelvor connect's --id and
// --packet-log, with the built tool in separate processes over 127.0.0.1;
// the logs are read with Python's csv module.
#include "HelperProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace KelvorTest;

namespace {

// Each test runs the command-line tool as a child process and judges it by exit status, printed
// text and the log files it leaves. Server keeps a `serve` process running on a port the system
// picks and reads that port from its first status line, so a test must check Started() before
// passing Port() to Connect. Connect runs a client to its end and returns its status. For the log
// test, LogFile finds the file each side wrote and Summary turns it into named counts.
const std::string CLI = KELVOR_CLI_PATH;

// `kelvor serve` with these options, stopped (by its pid) with the object.
class Server {
  public:
    explicit Server(std::vector<std::string> options) {
        // Port 0 lets the system choose a free port, so tests need no fixed one. The caller's
        // options follow these defaults.
        std::vector<std::string> arguments{CLI, "serve", "--bind", "127.0.0.1", "--port", "0"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string line;
        // On failure the port stays empty, which is what Started() tests.
        if (!process.Start(arguments) || !process.WaitForLine("serving on 127.0.0.1:", &line)) return;
        port = line.substr(21, line.find(',') - 21);
    }
    bool Started() const { return !port.empty(); }
    std::string Port() const { return port; }
    bool WaitForLine(const std::string &prefix, std::string *line) { return process.WaitForLine(prefix, line); }
    const std::string &Output() const { return process.Output(); }

  private:
    HelperProcess process;
    std::string port;
};

int Connect(const std::string &port, std::vector<std::string> options, std::string *output) {
    std::vector<std::string> arguments{CLI, "connect", "127.0.0.1", port};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunProgram(arguments, output);
}

// The one file in the directory whose name starts with prefix.
std::string LogFile(const TemporaryDirectory &directory, const std::string &prefix) {
    std::string names;
    // The pattern admits only digits and hyphens between the underscore and ".csv". The path
    // stands in single quotes for the shell, so it must not contain one.
    RunProgram({"sh", "-c", "ls '" + directory.Path() + "' | grep '^" + prefix + "_[0-9-]*\\.csv$'"}, &names);
    return names.empty() ? std::string() : directory.File(names.substr(0, names.find('\n')));
}

std::map<std::string, int> Summary(const std::string &file, const std::string &id) {
    std::string text;
    std::map<std::string, int> summary;
    // A failed script gives an empty map. Looking up a missing name then yields 0, so the nonzero
    // expectations on "header" and "rows" fail, while "bad" alone would pass.
    if (RunProgram({"python3", HelpersDirectory() + "/packet_log_summary.py", file, id}, &text) != 0) return summary;
    std::istringstream lines(text);
    std::string name;
    // Reads pairs of name and number until one does not parse.
    for (int value = 0; lines >> name >> value;) summary[name] = value;
    return summary;
}

TEST(DiagnosticsTool, ServerFilterClosesAClientSendingADisallowedIdentifier) {
    Server server({"--allow-ids", "134", "--on-disallowed", "kick"});
    ASSERT_TRUE(server.Started()) << server.Output();
    std::string output;
    EXPECT_EQ(Connect(server.Port(), {"--id", "135"}, &output), 1);
    EXPECT_NE(output.find("disconnected by 127.0.0.1:" + server.Port() + " after 0 of 100 messages"),
              std::string::npos)
        << output;
    std::string line;
    // The server is a separate process, so its report is waited for rather than looked up in the
    // output so far.
    ASSERT_TRUE(server.WaitForLine("disallowed message 135 from 127.0.0.1:", &line)) << server.Output();
    EXPECT_NE(line.find(": kicked"), std::string::npos) << line;
    // What the list allows is echoed.
    EXPECT_EQ(Connect(server.Port(), {"--count", "20"}, &output), 0) << output;
}

TEST(DiagnosticsTool, PacketLogsOfAThousandMessagesOnBothSides) {
    // Declared before the server so that it is destroyed after it: the directory outlives the
    // process logging into it.
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.Valid());
    Server server({"--packet-log", directory.File("server")});
    ASSERT_TRUE(server.Started()) << server.Output();
    std::string output;
    ASSERT_EQ(Connect(server.Port(), {"--count", "1000", "--packet-log", directory.File("client")}, &output), 0)
        << output;
    EXPECT_NE(output.find("packet log: " + directory.File("client") + "_"), std::string::npos) << output;
    const std::string clientLog = LogFile(directory, "client"), serverLog = LogFile(directory, "server");
    ASSERT_FALSE(clientLog.empty());
    ASSERT_FALSE(serverLog.empty());
    // A resent message logs again with its number: each number is a message.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {clientLog, {"sent", "received"}}, {serverLog, {"received", "sent"}}};
    for (const auto &log : expected) {
        SCOPED_TRACE(log.first);
        std::map<std::string, int> summary = Summary(log.first, "134");
        EXPECT_EQ(summary["header"], 16);
        // 1000 sent and 1000 received make 2000 rows, so at least one further row is required. The
        // server's log is read while the server still runs.
        EXPECT_GT(summary["rows"], 2000);
        EXPECT_EQ(summary["bad"], 0);
        EXPECT_EQ(summary[log.second[0]], 1000);
        EXPECT_EQ(summary[log.second[1]], 1000);
    }
}

TEST(DiagnosticsTool, BadOptionsAreUsageErrorsAndAnUnwritableLogAFailure) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string text;
    };
    // Status 2 marks a rejected command line, 1 a log that cannot be created. Identifiers end at
    // 255, so 256 and 300 are refused, as are a reversed range and an empty list item.
    const std::vector<Case> cases = {
        {{"serve", "--port", "0", "--allow-ids", "300"}, 2, "usage: kelvor serve"},
        {{"serve", "--port", "0", "--allow-ids", "140-134"}, 2, "--allow-ids takes identifiers"},
        {{"serve", "--port", "0", "--allow-ids", "134,,140"}, 2, "--allow-ids takes identifiers"},
        {{"serve", "--port", "0", "--allow-ids", "134", "--on-disallowed", "explode"}, 2, "usage: kelvor serve"},
        {{"serve", "--port", "0", "--allow-ids", "134", "--on-disallowed", "ban:soon"}, 2, "must be drop, kick or ban:MS"},
        {{"serve", "--port", "0", "--on-disallowed", "kick"}, 2, "--on-disallowed needs --allow-ids"},
        {{"serve", "--port", "0", "--max-time", "0"}, 2, "--max-time must be"},
        {{"serve", "--port", "0", "--packet-log", "/nonexistent/folder/log"}, 1, "cannot write the packet log"},
        {{"connect", "127.0.0.1", "1", "--id", "256"}, 2, "usage: kelvor connect"},
        {{"connect", "127.0.0.1", "1", "--id"}, 2, "--id needs a value"},
        {{"connect", "127.0.0.1", "1", "--packet-log", "/nonexistent/folder/log"}, 1, "cannot write the packet log"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments{CLI};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string output;
        EXPECT_EQ(RunProgram(arguments, &output), c.status) << c.arguments[0] << " " << c.arguments.back() << ":\n" << output;
        // The text matters as well as the status, since a client that gets disconnected also exits
        // with 1.
        EXPECT_NE(output.find(c.text), std::string::npos) << output;
    }
}

} // namespace
