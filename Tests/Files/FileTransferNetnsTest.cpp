// A directory download across a lossy link: `kelvor serve --share` in one
// network namespace, `kelvor download` in another, joined by a veth pair
// whose server end drops a fifth of the UDP datagrams it receives. The
// downloaded tree must be the shared one exactly. Creating namespaces needs
// root: the test skips where that is not possible. The namespaces, and what
// runs in them, are removed at the end whatever the outcome.
#include "FileTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <string>
#include <thread>
#include <vector>

namespace {

using FileTest::ShellResult;
using FileTest::RunShellCommand;

const char *const SERVER_ADDRESS = "10.214.0.1";
const char *const CLIENT_ADDRESS = "10.214.0.2";
const char *const PORT = "7777"; // the server's namespace is private, so any port is free

class FileTransferNamespaces : public ::testing::Test {
  protected:
    // Skips while it is still finding out whether the machine can do this at all, and fails once
    // the first namespace has proved usable. A namespace is put in created as soon as it exists,
    // because TearDown also runs after a skip or a failed assertion and removes just what is
    // listed there.
    void SetUp() override {
        const std::string pid = RunShellCommand("echo $PPID").output; // this test process
        // Cuts the newline that echo adds: "4711\n" becomes "4711", giving the namespaces kfs4711
        // and kfc4711. The process id keeps test processes running side by side apart, and is
        // short enough for the interface names built from it, which Linux limits to 15 characters.
        suffix = pid.substr(0, pid.find_first_not_of("0123456789"));
        serverSpace = "kfs" + suffix;
        clientSpace = "kfc" + suffix;
        if (RunShellCommand("test \"$(id -u)\" = 0").status != 0) GTEST_SKIP() << "creating network namespaces needs root";
        if (RunShellCommand("command -v nft").status != 0) GTEST_SKIP() << "nft (nftables) is not installed";
        if (RunShellCommand("ip netns add " + serverSpace).status != 0)
            GTEST_SKIP() << "cannot create network namespaces here (ip netns add failed)";
        created.push_back(serverSpace);
        if (RunShellCommand("ip -n " + serverSpace + " link show lo").status != 0)
            GTEST_SKIP() << "cannot enter network namespaces here";
        ASSERT_EQ(Checked("ip netns add " + clientSpace), 0);
        created.push_back(clientSpace);
        const std::string serverEnd = serverSpace + "v", clientEnd = clientSpace + "v";
        const std::string nft = "ip netns exec " + serverSpace + " nft ";
        // The order matters: the link must exist before its ends are brought up and addressed, and
        // the nft table before its chain and the chain before its rule. The generator yields 0 to
        // 99, so "< 20" drops 20 of 100 datagrams on average. The rule sits on the server's input
        // hook, so only traffic from the client to the server is thinned.
        for (const std::string &command :
             {"ip link add " + serverEnd + " netns " + serverSpace + " type veth peer name " + clientEnd + " netns " +
                  clientSpace,
              "ip -n " + serverSpace + " link set " + serverEnd + " up",
              "ip -n " + clientSpace + " link set " + clientEnd + " up",
              "ip -n " + serverSpace + " addr add " + SERVER_ADDRESS + "/24 dev " + serverEnd,
              "ip -n " + clientSpace + " addr add " + CLIENT_ADDRESS + "/24 dev " + clientEnd,
              "ip -n " + serverSpace + " link set lo up", "ip -n " + clientSpace + " link set lo up",
              nft + "add table inet kelvor",
              nft + "add chain inet kelvor input '{ type filter hook input priority 0; }'",
              nft + "add rule inet kelvor input meta l4proto udp numgen random mod 100 '<' 20 drop"})
            ASSERT_EQ(Checked(command), 0);
    }

    void TearDown() override {
        // Killing comes first because the server thread sits in RunShellCommand until kelvor serve
        // exits, so the join below could otherwise hang. With no process left, xargs -r runs
        // nothing.
        for (const std::string &space : created) RunShellCommand("ip netns pids " + space + " | xargs -r kill -KILL");
        // After a failed assertion the thread may still be joinable, and destroying a joinable
        // std::thread ends the whole program.
        if (serverThread.joinable()) serverThread.join();
        for (const std::string &space : created) RunShellCommand("ip netns delete " + space);
    }

    // Records a failure with the command's output but does not stop the caller; the ASSERT_EQ
    // around each call does that.
    int Checked(const std::string &command) {
        const ShellResult result = RunShellCommand(command);
        if (result.status != 0) ADD_FAILURE() << command << " failed (" << result.status << "):\n" << result.output;
        return result.status;
    }

    std::string InSpace(const std::string &space, const std::string &arguments) const {
        return "ip netns exec " + space + " " KELVOR_CLI_PATH " " + arguments;
    }

    std::string suffix, serverSpace, clientSpace;
    std::vector<std::string> created;
    std::thread serverThread;
    // Written by serverThread, so it may be read only after the join.
    ShellResult server;
};

TEST_F(FileTransferNamespaces, ATreeCrossesALossyLinkIntact) {
    FileTest::TemporaryDirectory share("share"), destination("dest");
    std::map<std::string, std::string> tree;
    // File 0 has 300000 bytes, more than four times the 65536 given as --chunk, while files 1 to
    // 19 have 1500 to 10500 bytes. The remainder by 3 spreads them over dir0, dir1 and dir2.
    for (unsigned i = 0; i < 20; ++i)
        tree["dir" + std::to_string(i % 3) + "/file" + std::to_string(i)] =
            FileTest::Bytes(i == 0 ? 300000 : 1000 + 500 * i, i);
    for (const auto &file : tree) ASSERT_TRUE(FileTest::WriteFile(share / file.first, file.second));

    const std::string serve = InSpace(serverSpace, std::string("serve --bind ") + SERVER_ADDRESS + " --port " + PORT +
                                                       " --share " + share.Path() + " --chunk 65536 --once");
    serverThread = std::thread([this, serve] { server = RunShellCommand(serve); });
    const std::string ping = InSpace(clientSpace, std::string("ping ") + SERVER_ADDRESS + " " + PORT + " --timeout 300");
    bool answered = false;
    // The server may still be starting, and the drop rule can swallow a ping, so a single failure
    // means nothing.
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) answered = RunShellCommand(ping).status == 0;
    ASSERT_TRUE(answered) << "kelvor serve did not answer pings in its namespace";

    const ShellResult download = RunShellCommand(InSpace(
        clientSpace, std::string("download ") + SERVER_ADDRESS + " " + PORT + " " + destination.Path() + " --timeout 30000"));
    EXPECT_EQ(download.status, 0) << download.output;
    // Comparing whole maps catches missing, extra and changed files alike. EXPECT_TRUE keeps the
    // binary contents out of the failure message.
    EXPECT_TRUE(FileTest::ReadTree(destination.Path()) == tree) << download.output;
    serverThread.join();
    EXPECT_EQ(server.status, 0) << server.output;
    std::printf("%s", download.output.c_str());
}

} // namespace
