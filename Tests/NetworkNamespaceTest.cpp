// The kelvor tool across a real link: two network namespaces joined by a
// veth pair with an MTU of 1300, `kelvor serve` in one and `kelvor connect`
// in the other. The MTU probe (1492, 1200, 576) must settle at 1200 on both
// sides, and with a fifth of the server's incoming UDP dropped, ten thousand
// reliable ordered messages of 1 byte to 20 kB must still come back exactly
// once, in order and intact. Creating namespaces needs root: the tests skip
// where that is not possible. The namespaces, and everything running in
// them, are removed at the end whatever the outcome.
#include "ShellCommand.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;


// The MTUs a kelvor output reports ("..., MTU 1200").
std::vector<int> ReportedMtus(const std::string &output) {
    std::vector<int> mtus;
    const std::string marker = "MTU ";
    for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
        const size_t digits = at + marker.size();
        if (digits < output.size() && output[digits] >= '0' && output[digits] <= '9')
            mtus.push_back(std::atoi(output.c_str() + digits));
    }
    return mtus;
}

const char *const SERVER_ADDRESS = "10.213.0.1";
const char *const CLIENT_ADDRESS = "10.213.0.2";
const char *const PORT = "7777"; // the server's namespace is private, so any port is free

class NetworkNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        // $PPID of the shell is this test process: unique among tests running at once.
        const std::string pid = RunShellCommand("echo $PPID").output;
        suffix = pid.substr(0, pid.find_first_not_of("0123456789"));
        serverSpace = "kvs" + suffix;
        clientSpace = "kvc" + suffix;
        if (RunShellCommand("test \"$(id -u)\" = 0").status != 0) GTEST_SKIP() << "creating network namespaces needs root";
        if (RunShellCommand("ip netns add " + serverSpace).status != 0)
            GTEST_SKIP() << "cannot create network namespaces here (ip netns add failed)";
        created.push_back(serverSpace);
        // Entering a namespace needs a mount namespace of its own, which a
        // chroot without a mount point at / cannot give.
        if (RunShellCommand("ip -n " + serverSpace + " link show lo").status != 0)
            GTEST_SKIP() << "cannot enter network namespaces here";
        ASSERT_EQ(Checked("ip netns add " + clientSpace), 0);
        created.push_back(clientSpace);
        // The veth ends are made inside their namespaces, so nothing touches
        // the host's own interfaces or addresses.
        const std::string serverEnd = "kvs" + suffix + "v", clientEnd = "kvc" + suffix + "v";
        for (const std::string &command :
             {"ip link add " + serverEnd + " netns " + serverSpace + " type veth peer name " + clientEnd + " netns " +
                  clientSpace,
              "ip -n " + serverSpace + " link set " + serverEnd + " mtu 1300 up",
              "ip -n " + clientSpace + " link set " + clientEnd + " mtu 1300 up",
              "ip -n " + serverSpace + " addr add " + SERVER_ADDRESS + "/24 dev " + serverEnd,
              "ip -n " + clientSpace + " addr add " + CLIENT_ADDRESS + "/24 dev " + clientEnd,
              "ip -n " + serverSpace + " link set lo up", "ip -n " + clientSpace + " link set lo up"})
            ASSERT_EQ(Checked(command), 0);
    }

    void TearDown() override {
        // Whatever still runs in the namespaces (a server left waiting after
        // a failure) is stopped first, so that the server thread ends.
        for (const std::string &space : created)
            RunShellCommand("ip netns pids " + space + " | xargs -r kill -KILL");
        if (serverThread.joinable()) serverThread.join();
        for (const std::string &space : created) RunShellCommand("ip netns delete " + space);
    }

    // Runs the command; on failure prints it with its output.
    int Checked(const std::string &command) {
        const ShellResult result = RunShellCommand(command);
        if (result.status != 0) ADD_FAILURE() << command << " failed (" << result.status << "):\n" << result.output;
        return result.status;
    }

    std::string InSpace(const std::string &space, const std::string &kelvorArguments) const {
        return "ip netns exec " + space + " " KELVOR_CLI_PATH " " + kelvorArguments;
    }

    // Drops a fifth of the UDP datagrams that reach the server's namespace:
    // both the client's messages and its acknowledgements of the echoes.
    void DropIncomingUdpAtServer(int percent) {
        const std::string nft = "ip netns exec " + serverSpace + " nft ";
        if (RunShellCommand("command -v nft").status != 0) GTEST_SKIP() << "nft (nftables) is not installed";
        ASSERT_EQ(Checked(nft + "add table inet kelvor"), 0);
        ASSERT_EQ(Checked(nft + "add chain inet kelvor input '{ type filter hook input priority 0; }'"), 0);
        ASSERT_EQ(Checked(nft + "add rule inet kelvor input meta l4proto udp numgen random mod 100 '<' " +
                          std::to_string(percent) + " drop"),
                  0);
    }

    // Starts `kelvor serve --once` in the server's namespace and waits until
    // it answers pings from the client's namespace.
    void StartServer() {
        const std::string command = InSpace(serverSpace, std::string("serve --bind ") + SERVER_ADDRESS + " --port " +
                                                             PORT + " --max-connections 4 --once");
        serverThread = std::thread([this, command] { server = RunShellCommand(command); });
        const std::string ping = InSpace(clientSpace, std::string("ping ") + SERVER_ADDRESS + " " + PORT +
                                                          " --timeout 300");
        for (int attempt = 0; attempt < 50; ++attempt)
            if (RunShellCommand(ping).status == 0) return;
        FAIL() << "kelvor serve did not answer pings in its namespace";
    }

    ShellResult Connect(const std::string &options) {
        return RunShellCommand(InSpace(clientSpace, std::string("connect ") + SERVER_ADDRESS + " " + PORT + " " + options));
    }

    // Waits for the server to end on its own (--once: after the client left).
    ShellResult StopServer() {
        if (serverThread.joinable()) serverThread.join();
        return server;
    }

    std::string suffix;
    std::string serverSpace, clientSpace;
    std::vector<std::string> created;
    std::thread serverThread;
    ShellResult server;
};

TEST_F(NetworkNamespaces, MtuProbeSettlesAt1200OnBothSides) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Messages of up to 3000 bytes are split to fit the smaller datagrams.
    const ShellResult client = Connect("--count 200 --size 1-3000");
    EXPECT_EQ(client.status, 0) << client.output;
    const ShellResult served = StopServer();
    EXPECT_EQ(served.status, 0) << served.output;

    EXPECT_EQ(ReportedMtus(client.output), std::vector<int>{1200}) << client.output;
    EXPECT_EQ(ReportedMtus(served.output), std::vector<int>{1200}) << served.output;
}

TEST_F(NetworkNamespaces, LossyLinkDeliversEveryMessageOnceInOrderIntact) {
    ASSERT_NO_FATAL_FAILURE(DropIncomingUdpAtServer(20));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Sizes span 1 byte to 20 kB but are mostly small (mean about 150 bytes,
    // 30 above 10 kB): at this loss rate the sliding window carries a few
    // hundred kB/s, and the whole run stays within seconds.
    const ShellResult client = Connect("--count 10000 --size 1-20000 --spread small --window 256 --timeout 30000");
    EXPECT_EQ(client.status, 0) << client.output;
    EXPECT_NE(client.output.find("10000 of 10000 messages came back intact and in order"), std::string::npos)
        << client.output;
    const ShellResult served = StopServer();
    EXPECT_EQ(served.status, 0) << served.output;
    EXPECT_NE(served.output.find("after echoing 10000 messages"), std::string::npos) << served.output;
    std::printf("%s", client.output.c_str()); // the round-trip figures, for the log
}

} // namespace
