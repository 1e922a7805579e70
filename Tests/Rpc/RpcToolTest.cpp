// kelvor call against kelvor serve --rpc, both the built tool, as separate
// processes over 127.0.0.1: what each call prints and its exit status, and
// the line the server prints for each call.
#include "ShellCommand.h"
#include "GetTime.h"
#include "KelSleep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;


// Runs the built tool through a shell and judges it by its printed text and exit status alone. A
// server starts in the background with its output going to a temporary file, and polling that file
// tells a test when the server is up, which port it got and which calls it printed. The fixture
// keeps the log path, process id and port for its calls and its tear-down; the time-out test
// repeats these steps itself, as it needs a server without --rpc. The server is told to stop
// before its log is removed.
std::string ReadFile(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A new empty file of its own, for a server's output.
std::string TemporaryFile() {
    const std::string path = RunShellCommand("mktemp").output;
    // The newline after the path would otherwise end up inside the quoted file name in the
    // server's command line.
    return path.substr(0, path.find('\n'));
}

// Polls the file until it holds the text (or 30 s pass); its content.
std::string WaitForText(const std::string &path, const std::string &text) {
    const Kelvor::TimeMS start = Kelvor::GetTimeMS();
    std::string content = ReadFile(path);
    // Running out of time is not reported here: the last content is returned either way, so
    // callers search it again.
    while (content.find(text) == std::string::npos && Kelvor::ElapsedMS(Kelvor::GetTimeMS(), start) < 30000) {
        Kelvor::KelSleep(5);
        content = ReadFile(path);
    }
    return content;
}

// `kelvor serve --rpc` in the background, stopped (by its process id) at the end.
class RpcServer : public ::testing::Test {
  protected:
    void SetUp() override {
        log = TemporaryFile();
        const ShellResult started = RunShellCommand(std::string(KELVOR_CLI_PATH) +
                                                 " serve --bind 127.0.0.1 --port 0 --rpc >'" + log +
                                                 "' 2>&1 & echo $!");
        // Keeps the leading digits: "4711\n" gives "4711", and output that starts with anything
        // else gives an empty id, which fails the set-up.
        pid = started.output.substr(0, started.output.find_first_not_of("0123456789"));
        ASSERT_FALSE(pid.empty()) << started.output;
        const std::string content = WaitForText(log, "answering remote calls");
        const size_t at = content.find("serving on 127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << content;
        port = std::to_string(std::atoi(content.c_str() + at + 21));
    }

    void TearDown() override {
        // Googletest runs TearDown after a failed SetUp too, so there may be no process to stop.
        if (!pid.empty()) RunShellCommand("kill " + pid);
        WaitForText(log, "stopped");
        std::remove(log.c_str());
    }

    ShellResult Call(const std::string &arguments) {
        // The arguments go in unquoted, so the shell splits them into words; an empty string
        // leaves the call without a NAME.
        return RunShellCommand(std::string(KELVOR_CLI_PATH) + " call 127.0.0.1 " + port + " " + arguments);
    }

    std::string log, pid, port;
};

TEST_F(RpcServer, CallsPrintTheirOutcomeAndTheServerEachCall) {
    struct Case {
        std::string arguments;
        int status;
        std::string line;
    };
    // Status 0 is a call that went through, 1 one that failed, 2 wrong usage. Integers come back
    // as four bytes, highest first: 258 is 00 00 01 02, and "hi" follows its two-byte length 00
    // 02. The empty item in -1,,-2 adds nothing to the sum, -3.
    const std::vector<Case> cases = {
        {"add --blocking --ints 2,3", 0, "reply: 00 00 00 05\n"},
        {"add --blocking --ints -1,,-2", 0, "reply: FF FF FF FD\n"},
        {"echo --blocking --ints 258 --text hi", 0, "reply: 00 00 01 02 00 02 68 69\n"},
        {"echo --blocking", 0, "reply: (empty)\n"},
        {"print --text hi", 0, "called print on 127.0.0.1:"},
        {"hello --signal", 0, "signalled hello on 127.0.0.1:"},
        {"absent --blocking", 1, "not registered: absent\n"},
        {"add", 1, "not registered: add\n"},
        {"add --ints 1,x", 2, "usage: kelvor call"},
        {"add --blocking --signal", 2, "usage: kelvor call"},
        {"", 2, "needs HOST, PORT and NAME"},
    };
    for (const Case &c : cases) {
        const ShellResult result = Call(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments << ":\n" << result.output;
        EXPECT_NE(result.output.find(c.line), std::string::npos) << c.arguments << ":\n" << result.output;
    }
    // A signal brings no reply, so the server may print its line after the tool has exited.
    const std::string served = WaitForText(log, "rpc hello from 127.0.0.1:");
    for (const char *line : {"rpc add from 127.0.0.1:", "rpc echo from 127.0.0.1:", "rpc print from 127.0.0.1:",
                             "rpc hello from 127.0.0.1:"})
        EXPECT_NE(served.find(line), std::string::npos) << line << " missing from:\n" << served;
    EXPECT_NE(served.find(": \"hi\""), std::string::npos) << served;
}

TEST(RpcTool, NoReplyWithinTheTimeOut) {
    // A server that echoes but answers no calls.
    const std::string log = TemporaryFile();
    const ShellResult started =
        RunShellCommand(std::string(KELVOR_CLI_PATH) + " serve --bind 127.0.0.1 --port 0 >'" + log + "' 2>&1 & echo $!");
    const std::string pid = started.output.substr(0, started.output.find_first_not_of("0123456789"));
    ASSERT_FALSE(pid.empty());
    const std::string content = WaitForText(log, "serving on 127.0.0.1:");
    const size_t at = content.find("serving on 127.0.0.1:");
    // An ASSERT here would return at once and leave the server running; a missing address is
    // reported after the clean-up instead.
    if (at != std::string::npos) {
        const std::string port = std::to_string(std::atoi(content.c_str() + at + 21));
        const ShellResult result =
            RunShellCommand(std::string(KELVOR_CLI_PATH) + " call 127.0.0.1 " + port + " add --blocking --timeout 300");
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("no reply within 300 ms"), std::string::npos) << result.output;
    }
    RunShellCommand("kill " + pid);
    WaitForText(log, "stopped");
    std::remove(log.c_str());
    EXPECT_NE(at, std::string::npos) << content;
}

} // namespace
