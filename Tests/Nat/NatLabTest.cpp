// The kelvor tool across real NATs: a lab of network namespaces
// (Tests/Support/NatLab.h) with a facilitator and detection server, and
// clients behind NATs of every kind. Detection must name each kind; punches
// must succeed exactly where CanConnect says they can (and between the
// sequential NAT and a port-restricted one, by predicting the port), each
// side seeing the other's NAT address, and messages must cross a punched
// path. Also the tool over loopback, which needs no root.
#include "NatLab.h"

#include "NatTypeDetectionCommon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;
using KelvorTest::NatKind;
using KelvorTest::NatLab;
using KelvorTest::NatSpec;
using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;

namespace {

const std::string KELVOR = KELVOR_CLI_PATH;
const std::string FACILITATOR_PORT = "61000";

struct Host {
    const char *name;
    NATTypeDetectionResult type; // what detection must find
};

const Host HOSTS[] = {
    {"port", NAT_TYPE_PORT_RESTRICTED}, {"full", NAT_TYPE_FULL_CONE}, {"addr", NAT_TYPE_ADDRESS_RESTRICTED},
    {"sym", NAT_TYPE_SYMMETRIC},        {"sym2", NAT_TYPE_SYMMETRIC},  {"seq", NAT_TYPE_SYMMETRIC},
    {"lossy", NAT_TYPE_PORT_RESTRICTED},
};

NATTypeDetectionResult TypeOf(const std::string &name) {
    for (const Host &host : HOSTS)
        if (name == host.name) return host.type;
    return NAT_TYPE_UNKNOWN;
}

// The address after "punch succeeded ", without the port; empty if none.
std::string PunchedAddress(const std::string &output) {
    const std::string marker = "punch succeeded ";
    const size_t at = output.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return output.substr(start, output.find(':', start) - start);
}

std::string ReadFirstLine(const std::string &path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Waits until the file holds a line, for at most timeoutMs.
std::string AwaitLine(const std::string &path, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        const std::string line = ReadFirstLine(path);
        if (!line.empty()) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

class NatLabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!NatLab::Usable(&why)) GTEST_SKIP() << why;
        std::vector<NatSpec> nats;
        for (const Host &host : HOSTS) nats.push_back(NatSpec{host.name, KindOf(host.name), {}});
        nats.back().forwardRules.push_back(NatLab::PunchLossRule(20)); // lossy
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        ASSERT_TRUE(lab.Build(nats, &error)) << error;
        std::printf("lab built in %.1f s\n", Seconds(start));
        ASSERT_NO_FATAL_FAILURE(StartFacilitator());
    }

    void TearDown() override {
        lab.StopProcesses();
        if (server.joinable()) server.join();
        lab.TearDown();
    }

    static NatKind KindOf(const std::string &name) {
        if (name == "full") return NatKind::FULL_CONE;
        if (name == "addr") return NatKind::ADDRESS_RESTRICTED;
        if (name == "sym" || name == "sym2") return NatKind::SYMMETRIC;
        if (name == "seq") return NatKind::SEQUENTIAL;
        return NatKind::PORT_RESTRICTED;
    }

    static double Seconds(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }

    // The facilitator with detection, on every interface of the server (so
    // its sockets show as loopback, and clients reach them at the address
    // they connected to); ready once it answers pings from the open host.
    void StartFacilitator() {
        const std::string serve = KELVOR + " serve --port " + FACILITATOR_PORT +
                                  " --max-connections 64 --facilitator --detect " +
                                  NatLab::SERVER_ADDRESSES[1] + "," + NatLab::SERVER_ADDRESSES[2] + "," +
                                  NatLab::SERVER_ADDRESSES[3];
        server = std::thread([this, serve] { served = RunShellCommand(lab.InServer(serve)); });
        const std::string ping = KELVOR + " ping " + NatLab::SERVER_ADDRESSES[0] + " " + FACILITATOR_PORT + " --timeout 300";
        for (int attempt = 0; attempt < 50; ++attempt)
            if (RunShellCommand(lab.InOpenHost(ping)).status == 0) return;
        FAIL() << "the facilitator did not answer pings";
    }

    std::string Kelvor(const std::string &arguments) const {
        return "timeout 120 " + KELVOR + " " + arguments;
    }
    std::string FacilitatorArguments() const {
        return std::string(NatLab::SERVER_ADDRESSES[0]) + " " + FACILITATOR_PORT;
    }

    NatLab lab;
    std::thread server;
    ShellResult served;
};

TEST_F(NatLabTest, DetectionNamesEveryKindOfNat) {
    struct Run {
        std::string name;
        std::string command;
        NATTypeDetectionResult type;
        ShellResult result;
    };
    std::vector<Run> runs;
    const std::string natType = Kelvor("nat-type " + FacilitatorArguments() + " --timeout 20000");
    runs.push_back({"open host", lab.InOpenHost(natType), NAT_TYPE_NONE, {}});
    for (const Host &host : HOSTS) runs.push_back({host.name, lab.InClient(host.name, natType), host.type, {}});
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (Run &run : runs) threads.emplace_back([&run] { run.result = RunShellCommand(run.command); });
    for (std::thread &thread : threads) thread.join();
    std::printf("detection on %zu hosts side by side: %.1f s\n", runs.size(), Seconds(start));
    for (const Run &run : runs) {
        const std::string expected = std::string("NAT type: ") + NATTypeDetectionResultToString(run.type) + " (" +
                                     NATTypeDetectionResultToStringFriendly(run.type) + ")";
        EXPECT_EQ(run.result.status, 0) << run.name << ":\n" << run.result.output;
        EXPECT_NE(run.result.output.find(expected), std::string::npos)
            << run.name << ": expected " << expected << ":\n"
            << run.result.output;
    }
}

TEST_F(NatLabTest, PunchesSucceedWhereTheTypesAllow) {
    struct Pair {
        std::string requester, waiter;
        bool connect;
        ShellResult asked, waited;
    };
    std::vector<Pair> pairs = {
        {"port", "full", true, {}, {}},  {"port", "addr", false, {}, {}}, {"full", "addr", false, {}, {}},
        {"sym", "full", false, {}, {}},  {"sym", "addr", false, {}, {}},  {"sym", "port", false, {}, {}},
        {"sym", "sym2", false, {}, {}},  {"seq", "port", true, {}, {}},   {"lossy", "port", false, {}, {}},
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < pairs.size(); ++i) {
        threads.emplace_back([this, i, &pairs] {
            Pair &pair = pairs[i];
            const std::string guidFile = lab.WorkDirectory() + "/pair" + std::to_string(i) + ".guid";
            const std::string connect = pair.connect ? " --connect" : "";
            std::thread waiter([&] {
                pair.waited = RunShellCommand(lab.InClient(
                    pair.waiter,
                    Kelvor("punch " + FacilitatorArguments() + " --guid-file " + guidFile + connect + " --timeout 30000")));
            });
            const std::string guid = AwaitLine(guidFile, 30000);
            if (!guid.empty())
                pair.asked = RunShellCommand(lab.InClient(
                    pair.requester,
                    Kelvor("punch " + FacilitatorArguments() + " --to " + guid + connect + " --timeout 20000")));
            waiter.join();
        });
    }
    for (std::thread &thread : threads) thread.join();
    std::printf("%zu punches side by side: %.1f s\n", pairs.size(), Seconds(start));

    for (const Pair &pair : pairs) {
        SCOPED_TRACE(pair.requester + " to " + pair.waiter);
        // The sequential NAT counts as symmetric, but its next port is
        // predicted from the stride it measured.
        const bool predicted = pair.requester == "seq";
        const bool expected = CanConnect(TypeOf(pair.requester), TypeOf(pair.waiter)) || predicted;
        const std::string report = "\nrequester:\n" + pair.asked.output + "\nwaiter:\n" + pair.waited.output;
        EXPECT_EQ(pair.asked.status, expected ? 0 : 1) << report;
        EXPECT_EQ(pair.waited.status, expected ? 0 : 1) << report;
        if (expected) {
            EXPECT_EQ(PunchedAddress(pair.asked.output), lab.ExternalAddress(pair.waiter)) << report;
            EXPECT_EQ(PunchedAddress(pair.waited.output), lab.ExternalAddress(pair.requester)) << report;
        } else {
            EXPECT_NE(pair.asked.output.find("punch failed: ID_NAT_PUNCHTHROUGH_FAILED"), std::string::npos) << report;
        }
        if (predicted) {
            EXPECT_NE(pair.asked.output.find("port stride 1\n"), std::string::npos) << report;
        }
        if (pair.connect) {
            EXPECT_NE(pair.asked.output.find("10 of 10 messages came back intact and in order"), std::string::npos)
                << report;
            EXPECT_NE(pair.waited.output.find("after echoing 10 messages"), std::string::npos) << report;
        }
    }
}

// ================================================================ over loopback

// Runs a command in the background with its output in a file; its process id.
std::string Background(const std::string &command, const std::string &output) {
    return RunShellCommand(command + " > " + output + " 2>&1 & echo $!").output;
}

TEST(NatTool, PunchAndNatTypeOverLoopback) {
    const std::string made = RunShellCommand("mktemp -d").output;
    const std::string directory = made.substr(0, made.find('\n'));
    ASSERT_FALSE(directory.empty());
    const std::string serverOutput = directory + "/serve.out", guidFile = directory + "/guid";
    const std::string serverPid =
        Background(KELVOR + " serve --bind 127.0.0.1 --port 0 --facilitator --detect 127.0.0.2,127.0.0.3,127.0.0.4",
                   serverOutput);
    std::string port;
    for (int waited = 0; port.empty() && waited < 30000; waited += 20) {
        const std::string line = ReadFirstLine(serverOutput);
        const std::string marker = "serving on 127.0.0.1:";
        if (line.compare(0, marker.size(), marker) == 0) port = line.substr(marker.size(), line.find(',') - marker.size());
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(port.empty()) << ReadFirstLine(serverOutput);
    const std::string facilitator = "127.0.0.1 " + port;

    ShellResult waited;
    std::thread waiter([&] {
        waited = RunShellCommand("timeout 60 " + KELVOR + " punch " + facilitator + " --guid-file " + guidFile +
                                 " --connect --timeout 20000");
    });
    const std::string guid = AwaitLine(guidFile, 30000);
    const ShellResult asked =
        RunShellCommand("timeout 60 " + KELVOR + " punch " + facilitator + " --to " + guid + " --connect --count 5");
    waiter.join();
    EXPECT_EQ(asked.status, 0) << asked.output;
    EXPECT_EQ(waited.status, 0) << waited.output;
    EXPECT_EQ(waited.output.compare(0, 5 + guid.size(), "guid " + guid), 0) << waited.output;
    EXPECT_NE(asked.output.find("5 of 5 messages came back intact and in order"), std::string::npos) << asked.output;
    EXPECT_NE(waited.output.find("after echoing 5 messages"), std::string::npos) << waited.output;

    const ShellResult unknown = RunShellCommand("timeout 60 " + KELVOR + " punch " + facilitator + " --to 12345");
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("punch failed: ID_NAT_TARGET_NOT_CONNECTED"), std::string::npos) << unknown.output;
    const ShellResult natType = RunShellCommand("timeout 60 " + KELVOR + " nat-type " + facilitator);
    EXPECT_EQ(natType.status, 0) << natType.output;
    EXPECT_NE(natType.output.find("NAT type: None (Open)"), std::string::npos) << natType.output;
    for (const std::string &usage : std::vector<std::string>{"punch", "punch 127.0.0.1 " + port + " --to x",
                                                             "nat-type 127.0.0.1", "serve --port 0 --detect 1.2.3.4"})
        EXPECT_EQ(RunShellCommand(KELVOR + " " + usage).status, 2) << usage;

    RunShellCommand("kill " + serverPid);
    RunShellCommand("rm -rf '" + directory + "'");
}

} // namespace
