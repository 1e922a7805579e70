// The kelvor tool's cloud commands as separate processes over 127.0.0.1:
// `kelvor serve --cloud --stats 1`, a watcher, a poster that holds its value
// until interrupted, and a get; then an unreachable server and wrong usage. Every
// wait is for a line to appear, with a generous bound.
#include "ShellCommand.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;

const std::string KELVOR = KELVOR_CLI_PATH;
const int WAIT_SECONDS = 60;


std::string Read(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class CloudTool : public ::testing::Test {
  protected:
    void SetUp() override {
        const ShellResult made = RunShellCommand("mktemp -d");
        ASSERT_EQ(made.status, 0);
        directory = made.output.substr(0, made.output.find('\n'));
    }
    void TearDown() override {
        for (const char *name : {"server", "watch", "post"}) RunShellCommand("kill $(cat " + File(name) + ".pid) 2>/dev/null");
        RunShellCommand("rm -rf " + directory);
    }
    std::string File(const std::string &name) const { return directory + "/" + name; }

    // Starts `kelvor ARGUMENTS` in the background as NAME: its output goes
    // to NAME.out, its process id to NAME.pid, its exit status to NAME.status.
    void Start(const std::string &name, const std::string &arguments) {
        const std::string out = File(name);
        ASSERT_EQ(RunShellCommand("( " + KELVOR + " " + arguments + " >" + out + ".out 2>&1 & echo $! >" + out + ".pid; wait $!; echo $? >" +
                      out + ".status ) >/dev/null 2>&1 & true")
                      .status,
                  0);
    }
    // Waits until NAME's output holds the text; returns that output.
    std::string AwaitOutput(const std::string &name, const std::string &text) {
        std::string output;
        for (int waited = 0; waited < WAIT_SECONDS * 50; ++waited) {
            output = Read(File(name) + ".out");
            if (output.find(text) != std::string::npos) return output;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no \"" << text << "\" from " << name << "; it printed:\n" << output;
        return output;
    }
    // Interrupts NAME and returns its exit status once it has ended.
    int Interrupt(const std::string &name) {
        RunShellCommand("kill -INT $(cat " + File(name) + ".pid)");
        for (int waited = 0; waited < WAIT_SECONDS * 50; ++waited) {
            const std::string status = Read(File(name) + ".status");
            if (!status.empty()) return std::atoi(status.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << name << " did not end after an interrupt";
        return -1;
    }

    std::string directory;
};

TEST_F(CloudTool, PostGetAndWatchFromThreeProcesses) {
    Start("server", "serve --cloud --bind 127.0.0.1 --port 0 --stats 1");
    const std::string served = AwaitOutput("server", "any connected system may post, read and watch any key");
    const size_t at = served.find("serving on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << served;
    const std::string port = std::to_string(std::atoi(served.c_str() + at + 21));
    const std::string cloud = "cloud 127.0.0.1 " + port + " ";

    Start("watch", cloud + "watch score 1");
    AwaitOutput("watch", "watching score/1 on 127.0.0.1:" + port + ": 0 rows now");
    Start("post", cloud + "post score 1 'hello world'");
    AwaitOutput("post", "posted score/1 (11 bytes) to 127.0.0.1:" + port);
    AwaitOutput("watch", "updated score/1 by client ");

    const ShellResult got = RunShellCommand(KELVOR + " " + cloud + "get score 1");
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_NE(got.output.find("1 row under score/1\n"), std::string::npos) << got.output;
    EXPECT_NE(got.output.find("): \"hello world\"\n"), std::string::npos) << got.output;

    // --stats adds each connection's history to the statistics.
    AwaitOutput("server", "over 30 s: ping average ");

    // The value goes with its uploader.
    EXPECT_EQ(Interrupt("post"), 0);
    const std::string watched = AwaitOutput("watch", "released score/1 by client ");
    EXPECT_NE(watched.find("\"hello world\"\n"), std::string::npos) << watched;
    const ShellResult after = RunShellCommand(KELVOR + " " + cloud + "get score 1");
    EXPECT_NE(after.output.find("0 rows under score/1\n"), std::string::npos) << after.output;
    EXPECT_EQ(Interrupt("watch"), 0);
    EXPECT_EQ(Interrupt("server"), 0);
}

TEST_F(CloudTool, UnreachableServerAndWrongUsage) {
    const ShellResult unreachable = RunShellCommand(KELVOR + " cloud 127.0.0.1 1 get score 1 --timeout 1000");
    EXPECT_EQ(unreachable.status, 1) << unreachable.output;
    EXPECT_NE(unreachable.output.find("cannot reach 127.0.0.1 port 1"), std::string::npos) << unreachable.output;
    for (const char *arguments : {"cloud", "cloud 127.0.0.1 1 fetch score 1", "cloud 127.0.0.1 1 post score 1",
                                  "cloud 127.0.0.1 1 watch score 1 --max 2", "cloud 127.0.0.1 1 get score -1",
                                  "serve --port 0 --upload-limit 10"})
        EXPECT_EQ(RunShellCommand(KELVOR + " " + arguments).status, 2) << arguments;
}

} // namespace
