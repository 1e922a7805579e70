// kelvor serve --console/--console-peer and kelvor console, the built tool
// in separate processes on 127.0.0.1: the commands a new user runs, the
// server's events on channel "kelvor", the console password read from a
// file, the exit codes; and as root, across two network namespaces, that a
// system of another host is a console user only with a password.
#include "HelperProcess.h"
#include "ShellCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace KelvorTest;

namespace {

const std::string KELVOR = KELVOR_CLI_PATH;

// The port in the line of output that starts with prefix ("...:PORT ..." or "...:PORT,").
int PortAfter(const std::string &output, const std::string &prefix) {
    const size_t at = output.find(prefix);
    if (at == std::string::npos) return 0;
    return std::atoi(output.c_str() + at + prefix.size());
}

// Runs a shell command line; its exit status and output.
int Shell(const std::string &command, std::string *output, int timeoutMs = 60000) {
    return RunProgram({"sh", "-c", command}, output, timeoutMs);
}

class ConsoleToolTest : public ::testing::Test {
  protected:
    // kelvor serve on 127.0.0.1 with both consoles and these options.
    void StartServer(const std::vector<std::string> &options = {}) {
        std::vector<std::string> arguments{KELVOR, "serve", "--port", "0", "--bind", "127.0.0.1", "--console", "0",
                                           "--console-peer"};
        if (!options.empty()) arguments.insert(arguments.end(), options.begin(), options.end());
        ASSERT_TRUE(server.Start(arguments));
        std::string line;
        ASSERT_TRUE(server.WaitForLine("console over the peer", &line)) << server.Output();
        peerPort = PortAfter(server.Output(), "serving on 127.0.0.1:");
        telnetPort = PortAfter(server.Output(), "console on 127.0.0.1:");
        ASSERT_NE(peerPort, 0) << server.Output();
        ASSERT_NE(telnetPort, 0) << server.Output();
    }
    // kelvor console with these lines on its input.
    int Console(const std::string &lines, const std::string &options, std::string *output) {
        return Shell("printf '" + lines + "' | " + KELVOR + " console 127.0.0.1 " + std::to_string(peerPort) + " " +
                         options,
                     output);
    }

    void SetUp() override {
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
    }

    TemporaryDirectory directory;
    HelperProcess server;
    int peerPort = 0, telnetPort = 0;
};

TEST_F(ConsoleToolTest, ANewUserOverThePeer) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string output;
    EXPECT_EQ(Console("help\\nGetConnectionList\\nhelp Logger\\nquit\\n", "", &output), 0) << output;
    for (const char *expected :
         {"connected to console 127.0.0.1:", "Type 'help' for help.\nINSTALLED PARSERS:\n1. Kelvor\n2. Logger\n",
          "help <CommandName>                          Show help on a particular command.\n",
          "GetConnectionList() returned:\n0 127.0.0.1|", "CHANNELS:\n1. kelvor\n", "Goodbye!\n"})
        EXPECT_NE(output.find(expected), std::string::npos) << expected << " not in:\n" << output;
    // The input ending is an end too.
    EXPECT_EQ(Console("IsActive\\n", "", &output), 0) << output;
    EXPECT_NE(output.find("IsActive returned true."), std::string::npos) << output;
}

TEST_F(ConsoleToolTest, TheServersEventsReachATelnetSubscriber) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // A telnet user subscribed to channel "kelvor" until a ping shows there.
    HelperProcess subscriber;
    ASSERT_TRUE(subscriber.Start(
        {"python3", "-c",
         "import socket, sys\n"
         "s = socket.create_connection(('127.0.0.1', " + std::to_string(telnetPort) + "), 60)\n"
         "s.sendall(b'Subscribe kelvor\\r\\n')\n"
         "data = b''\n"
         "told = False\n"
         "while b'answered' not in data:\n"
         "    chunk = s.recv(4096)\n"
         "    if not chunk: sys.exit(1)\n"
         "    data += chunk\n"
         "    if not told and b'subscribed to channel kelvor' in data:\n"
         "        print('SUBSCRIBED', flush=True)\n"
         "        told = True\n"
         "print(data.decode('latin-1').replace('\\r', ''))\n"}));
    std::string line;
    ASSERT_TRUE(subscriber.WaitForLine("SUBSCRIBED", &line)) << subscriber.Output();
    std::string pinged;
    EXPECT_EQ(Shell(KELVOR + " ping 127.0.0.1 " + std::to_string(peerPort), &pinged), 0) << pinged;
    EXPECT_EQ(subscriber.Finish(), 0) << subscriber.Output();
    EXPECT_NE(subscriber.Output().find("ping from 127.0.0.1:"), std::string::npos) << subscriber.Output();
}

TEST_F(ConsoleToolTest, ThePasswordComesFromAFileAndIsShownNowhere) {
    const std::string secret = "c0nsole-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    ASSERT_TRUE(directory.Write("right", secret + "\n"));
    ASSERT_TRUE(directory.Write("wrong", "not-" + secret + "\n"));
    ASSERT_NO_FATAL_FAILURE(StartServer({"--console-password-file", directory.File("right")}));
    EXPECT_NE(server.Output().find("password required"), std::string::npos) << server.Output();

    std::string right, wrong, none;
    EXPECT_EQ(Console("GetConnectionList\\nquit\\n", "--password-file " + directory.File("right"), &right), 0)
        << right;
    EXPECT_NE(right.find("Password: \nConnected to remote command console."), std::string::npos) << right;
    EXPECT_NE(right.find("Goodbye!"), std::string::npos) << right;
    EXPECT_EQ(Console("IsActive\\n", "--password-file " + directory.File("wrong"), &wrong), 1) << wrong;
    EXPECT_NE(wrong.find("Wrong password."), std::string::npos) << wrong;
    EXPECT_EQ(Console("IsActive\\n", "", &none), 1) << none;
    EXPECT_NE(none.find("asks for a password"), std::string::npos) << none;
    for (const std::string *output : std::vector<const std::string *>{&right, &wrong, &none, &server.Output()})
        EXPECT_EQ(output->find(secret), std::string::npos) << *output;
}

TEST_F(ConsoleToolTest, ExitCodes) {
    std::string output;
    // Beyond this host without a password: refused before anything listens.
    EXPECT_EQ(Shell(KELVOR + " serve --port 0 --console 0 --console-bind 0.0.0.0", &output), 2) << output;
    EXPECT_NE(output.find("it needs --console-password-file"), std::string::npos) << output;
    EXPECT_EQ(output.find("serving on"), std::string::npos) << output;
    EXPECT_EQ(Shell(KELVOR + " serve --port 0 --console 0 --console-bind nowhere..", &output), 2) << output;
    EXPECT_EQ(Shell(KELVOR + " console 127.0.0.1", &output), 2) << output;
    EXPECT_EQ(Shell(KELVOR + " console 127.0.0.1 1 --password-file " + directory.File("absent"), &output), 2)
        << output;
    EXPECT_EQ(Shell(KELVOR + " console --help", &output), 0) << output;
    // Nothing answers there.
    EXPECT_EQ(Shell(KELVOR + " console 127.0.0.1 9 --timeout 300 </dev/null", &output), 1) << output;
}

// Two namespaces joined by a veth pair: kelvor serve --console-peer in one,
// kelvor console in the other (as root; skipped otherwise).
class RemoteConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (ShellQuiet("test \"$(id -u)\" = 0") != 0) GTEST_SKIP() << "creating network namespaces needs root";
        const std::string pid = RunShellCommand("echo $PPID").output;
        const std::string suffix = pid.substr(0, pid.find_first_not_of("0123456789"));
        serverSpace = "kcs" + suffix;
        clientSpace = "kcc" + suffix;
        if (ShellQuiet("ip netns add " + serverSpace) != 0) GTEST_SKIP() << "cannot create network namespaces here";
        created.push_back(serverSpace);
        if (ShellQuiet("ip -n " + serverSpace + " link show lo") != 0) GTEST_SKIP() << "cannot enter namespaces here";
        ASSERT_EQ(ShellQuiet("ip netns add " + clientSpace), 0);
        created.push_back(clientSpace);
        const std::string serverEnd = serverSpace + "v", clientEnd = clientSpace + "v";
        for (const std::string &command :
             {"ip link add " + serverEnd + " netns " + serverSpace + " type veth peer name " + clientEnd + " netns " +
                  clientSpace,
              "ip -n " + serverSpace + " addr add 10.214.0.1/24 dev " + serverEnd,
              "ip -n " + clientSpace + " addr add 10.214.0.2/24 dev " + clientEnd,
              "ip -n " + serverSpace + " link set " + serverEnd + " up",
              "ip -n " + clientSpace + " link set " + clientEnd + " up",
              "ip -n " + serverSpace + " link set lo up", "ip -n " + clientSpace + " link set lo up"})
            ASSERT_EQ(ShellQuiet(command), 0) << command;
    }
    void TearDown() override {
        for (const std::string &space : created) {
            RunShellCommand("ip netns pids " + space + " | xargs -r kill -KILL");
            RunShellCommand("ip netns delete " + space);
        }
    }
    static int ShellQuiet(const std::string &command) { return RunShellCommand(command).status; }

    int Console(const std::string &port, const std::string &options, std::string *output) {
        return Shell("printf 'GetConnectionList\\nquit\\n' | ip netns exec " + clientSpace + " " + KELVOR +
                         " console 10.214.0.1 " + port + " --timeout 2000 " + options,
                     output);
    }

    std::string serverSpace, clientSpace;
    std::vector<std::string> created;
    TemporaryDirectory directory;
    HelperProcess localOnly, withPassword;
};

TEST_F(RemoteConsoleTest, ASystemOfAnotherHostIsAUserOnlyWithAPassword) {
    ASSERT_TRUE(directory.Write("password", "remote-secret\n"));
    // Without a password the peer console serves this host only: the
    // other host connects, and gets no welcome.
    ASSERT_TRUE(localOnly.Start({"ip", "netns", "exec", serverSpace, KELVOR, "serve", "--bind", "10.214.0.1", "--port",
                                 "7777", "--console-peer"}));
    std::string line, output;
    ASSERT_TRUE(localOnly.WaitForLine("console over the peer", &line)) << localOnly.Output();
    EXPECT_NE(line.find("users on this host only"), std::string::npos) << line;
    EXPECT_EQ(Console("7777", "", &output), 1) << output;
    EXPECT_NE(output.find("connected to console 10.214.0.1:7777"), std::string::npos) << output;
    EXPECT_NE(output.find("no welcome from the console"), std::string::npos) << output;
    localOnly.Kill();

    // With one, it lets the other host in (SetAllowRemoteUsers) behind it.
    ASSERT_TRUE(withPassword.Start({"ip", "netns", "exec", serverSpace, KELVOR, "serve", "--bind", "10.214.0.1",
                                    "--port", "7778", "--console-peer", "--console-password-file",
                                    directory.File("password")}));
    ASSERT_TRUE(withPassword.WaitForLine("console over the peer", &line)) << withPassword.Output();
    EXPECT_EQ(Console("7778", "--password-file " + directory.File("password"), &output), 0) << output;
    EXPECT_NE(output.find("GetConnectionList() returned:\n0 10.214.0.2|"), std::string::npos) << output;
    EXPECT_NE(output.find("Goodbye!"), std::string::npos) << output;
}

} // namespace
