// Variable deltas across a lossy link: a replica whose forty variables go
// unreliably with receipts, while a fifth of all UDP datagrams is dropped.
// Lost sends are written again from their receipts, so once the changes
// stop the other side ends with exactly the same values.
//
// The test makes a network namespace of its own (which needs root; it
// skips otherwise), drops the datagrams there with nftables, and runs this
// same program inside it, where both peers talk over its loopback. The
// namespace, and whatever still runs in it, is removed at the end.
#include "ShellCommand.h"
#include "ReplicationFixtures.h"
#include "VariableDeltaSerializer.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Kelvor;
using namespace ReplicationTest;

namespace {

using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;

const char *const INSIDE = "KELVOR_REPLICATION_IN_NAMESPACE";
const size_t VARIABLES = 40;
const TimeMS CHANGING_MS = 1500;


// The run itself, inside the namespace.
void ConvergeAcrossLoss() {
    Side server, client;
    std::vector<int32_t> sent(VARIABLES, 0), seen(VARIABLES, -1);
    VariableDeltaSerializer serializer;
    VariableDeltaSerializer::SerializationContext context;
    int losses = 0;

    client.onConstructed = [&seen](TestReplica *replica) {
        replica->channelReader = [&seen](DeserializeParameters *dp) {
            if (!dp->channelPresent[0]) return;
            VariableDeltaSerializer reader;
            VariableDeltaSerializer::DeserializationContext in;
            reader.BeginDeserialize(&in, &dp->channelInput[0]);
            for (int32_t &value : seen) reader.DeserializeVariable(&in, value);
        };
    };
    server.onPacket = [&](Packet *packet) {
        const unsigned char id = packet->data[0];
        if ((id != ID_SND_RECEIPT_ACKED && id != ID_SND_RECEIPT_LOSS) || packet->length < 5) return;
        uint32_t receipt = 0;
        std::memcpy(&receipt, packet->data + 1, sizeof(receipt));
        if (id == ID_SND_RECEIPT_LOSS) ++losses;
        serializer.OnMessageReceipt(packet->guid, receipt, id == ID_SND_RECEIPT_ACKED);
    };
    ASSERT_TRUE(Connect(client, server));
    // Connected first: the loss starts now.
    ASSERT_EQ(RunShellCommand("nft add rule inet kelvor input meta l4proto udp numgen random mod 100 '<' 20 drop").status,
              0);

    server.manager.SetAutoSerializeInterval(10);
    TestReplica *replica = server.Make("lossy");
    replica->outcome = RM3SO_ALWAYS; // the serializer decides what changed
    replica->onTick = [&serializer] { serializer.OnPreSerializeTick(); };
    replica->channelWriter = [&](SerializeParameters *sp) {
        const uint32_t receipt = server.Peer()->IncrementNextSendReceipt();
        sp->sendParameters[0].reliability = DELIVER_UNRELIABLE_RECEIPTED;
        sp->sendParameters[0].sendReceipt = receipt;
        serializer.BeginUnreliableAckedSerialize(&context, sp->destinationConnection->GetKelvorGUID(),
                                                 &sp->channelOutput[0], receipt);
        for (int32_t value : sent) serializer.SerializeVariable(&context, value);
        serializer.EndSerialize(&context);
    };

    uint32_t seed = 12345;
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < CHANGING_MS) {
        seed = seed * 1103515245u + 12345u;
        sent[(seed >> 16) % VARIABLES] = static_cast<int32_t>(seed & 0xFFFF);
        server.Poll();
        client.Poll();
        KelvorTest::DrivePeers();
        KelSleep(2);
    }
    EXPECT_TRUE(Until({&server, &client}, [&] { return seen == sent; }, 60000));
    EXPECT_GT(losses, 0) << "no send was reported lost: the loss path went untried";
}

class ReplicationAcrossLoss : public ::testing::Test {
  protected:
    void TearDown() override {
        if (space.empty()) return;
        RunShellCommand("ip netns pids " + space + " | xargs -r kill -KILL");
        RunShellCommand("ip netns delete " + space);
    }
    std::string space;
};

TEST_F(ReplicationAcrossLoss, DeltasConvergeOnceChangesStop) {
    if (std::getenv(INSIDE) != nullptr) {
        ConvergeAcrossLoss();
        return;
    }
    if (RunShellCommand("test \"$(id -u)\" = 0").status != 0) GTEST_SKIP() << "creating network namespaces needs root";
    if (RunShellCommand("command -v nft").status != 0) GTEST_SKIP() << "nft (nftables) is not installed";
    const std::string pid = RunShellCommand("echo $PPID").output;
    const std::string name = "kvr" + pid.substr(0, pid.find_first_not_of("0123456789"));
    if (RunShellCommand("ip netns add " + name).status != 0) GTEST_SKIP() << "cannot create network namespaces here";
    space = name;
    if (RunShellCommand("ip -n " + space + " link set lo up").status != 0) GTEST_SKIP() << "cannot enter namespaces here";
    const std::string nft = "ip netns exec " + space + " nft ";
    ASSERT_EQ(RunShellCommand(nft + "add table inet kelvor").status, 0);
    ASSERT_EQ(RunShellCommand(nft + "add chain inet kelvor input '{ type filter hook input priority 0; }'").status, 0);
    const ShellResult run = RunShellCommand("ip netns exec " + space + " env " + INSIDE + "=1 " KELVOR_SELF_PATH
                                         " --gtest_filter=ReplicationAcrossLoss.DeltasConvergeOnceChangesStop");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

} // namespace
