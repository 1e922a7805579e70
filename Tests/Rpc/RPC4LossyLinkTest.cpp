// The blocking wait over a lossy link. The test runs this program again
// inside a network namespace it makes, in which nftables drops a fifth of
// all incoming UDP (both peers are on its loopback, so both directions
// lose); there the packets that arrive during a blocking call must still
// reach the application once each, in their arrival order. Making
// namespaces needs root: the test skips without it. The namespace is
// removed at the end whatever the outcome.
#include "ShellCommand.h"
#include "RpcTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;

const char *const INSIDE = "KELVOR_RPC_LOSSY_INSIDE";


class LossyNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv(INSIDE) != nullptr) return;
        // $PPID of the shell is this test process: unique among tests running at once.
        const std::string pid = RunShellCommand("echo $PPID").output;
        space = "kvrpc" + pid.substr(0, pid.find_first_not_of("0123456789"));
        if (RunShellCommand("test \"$(id -u)\" = 0").status != 0) GTEST_SKIP() << "creating network namespaces needs root";
        if (RunShellCommand("command -v nft").status != 0) GTEST_SKIP() << "nft (nftables) is not installed";
        if (RunShellCommand("ip netns add " + space).status != 0)
            GTEST_SKIP() << "cannot create network namespaces here (ip netns add failed)";
        created = true;
        if (RunShellCommand("ip -n " + space + " link set lo up").status != 0)
            GTEST_SKIP() << "cannot enter network namespaces here";
        const std::string nft = "ip netns exec " + space + " nft ";
        for (const std::string &command :
             {nft + "add table inet kelvor",
              nft + "add chain inet kelvor input '{ type filter hook input priority 0; }'",
              nft + "add rule inet kelvor input meta l4proto udp numgen random mod 100 '<' 20 drop"}) {
            const ShellResult result = RunShellCommand(command);
            ASSERT_EQ(result.status, 0) << command << ":\n" << result.output;
        }
    }

    void TearDown() override {
        if (!created) return;
        RunShellCommand("ip netns pids " + space + " | xargs -r kill -KILL");
        RunShellCommand("ip netns delete " + space);
    }

    // Runs the current test of this program again inside the namespace.
    ShellResult RunInside() const {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        return RunShellCommand("ip netns exec " + space + " env " + INSIDE + "=1 '" + self + "' --gtest_filter=" +
                          test->test_suite_name() + "." + test->name());
    }

    static bool Inside() { return std::getenv(INSIDE) != nullptr; }

    std::string space;
    bool created = false;
};

TEST_F(LossyNamespace, MessagesArrivingDuringTheWaitKeepTheirArrivalOrder) {
    if (Inside()) {
        KelvorTest::ExpectMessagesDuringWaitInArrivalOrder(100);
        return;
    }
    const ShellResult inside = RunInside();
    EXPECT_EQ(inside.status, 0) << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output;
}

} // namespace
