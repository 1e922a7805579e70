// The kelvor tool's forwarding across real NATs: a lab of network
// namespaces (Tests/Support/NatLab.h) whose clients sit behind symmetric
// NATs, so they cannot punch to each other and every forwarder must learn
// the ports their NATs chose. A coordinator, a proxy server and two routers
// run on the server. Two clients exchange messages through kelvor proxy;
// two more through a router (RouterLabClient), re-routed through the other
// when the first stops; a client whose NAT drops the bounces of the
// routers' confirmation finds no path. Also the tool over loopback, which
// needs no root: three chat users on a relay server, and wrong usage.
#include "HelperProcess.h"
#include "NatLab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using KelvorTest::HelperProcess;
using KelvorTest::NatKind;
using KelvorTest::NatLab;
using KelvorTest::NatSpec;
using KelvorTest::RunShellCommand;
using KelvorTest::ShellResult;

namespace {

const std::string KELVOR = KELVOR_CLI_PATH;
const std::string ROUTER_CLIENT = KELVOR_ROUTER_LAB_CLIENT_PATH;
const std::string COORDINATOR_PORT = "61000";
const std::string ROUTER_PORTS[2] = {"61001", "61002"};

// Drops the routers' confirmation bounces: out-of-band (byte 0 = 13)
// sub-identifier 6, payload byte 25.
const std::string BOUNCE_DROP_RULE = "meta l4proto udp @th,64,8 13 @th,264,8 6 drop";

// A file that does not exist yet reads as an empty string, which lets the two waiting functions
// below poll for files that another process has still to create.
std::string ReadAll(const std::string &path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Waits until the file holds the text, for at most timeoutMs.
bool AwaitText(const std::string &path, const std::string &text, int timeoutMs = 30000) {
    // Counts only the sleeps, 30000 / 20 = 1500 polls by default, so the real wait is somewhat
    // longer than timeoutMs.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ReadAll(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string AwaitLine(const std::string &path, int timeoutMs = 30000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        const std::string all = ReadAll(path);
        // The newline shows that the writer has finished the line; without this test a poll could
        // return half a GUID. "abc\ndef" gives "abc". The empty string stands for a time-out, and
        // callers test for it.
        if (!all.empty() && all.find('\n') != std::string::npos) return all.substr(0, all.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

// Runs a command in the background with its output in a file; its process id.
std::string Background(const std::string &command, const std::string &output) {
    // The command's own output goes to the file, so what RunShellCommand collects is just the
    // echoed process id and a newline, which the next line cuts off.
    const std::string pid = RunShellCommand(command + " > " + output + " 2>&1 & echo $!").output;
    return pid.substr(0, pid.find('\n'));
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Builds a fresh lab for each test and skips where NatLab reports that it cannot be used. The
// helpers below put together the command lines and file paths that the processes in the lab share.
class ForwardingLabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!NatLab::Usable(&why)) GTEST_SKIP() << why;
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        // The rule given to "drop" counts bits from the start of the UDP header, which is 8 bytes
        // long. Offset 64 is therefore payload byte 0, and offset 264 is byte 33 of the datagram,
        // which is payload byte 25.
        ASSERT_TRUE(lab.Build({NatSpec{"symA", NatKind::SYMMETRIC, {}}, NatSpec{"symB", NatKind::SYMMETRIC, {}},
                               NatSpec{"drop", NatKind::SYMMETRIC, {BOUNCE_DROP_RULE}}},
                              &error))
            << error;
        std::printf("lab built in %.1f s\n", Seconds(start));
    }
    void TearDown() override {
        // Processes are stopped before the lab they run in is taken down.
        lab.StopProcesses();
        lab.TearDown();
    }

    std::string File(const std::string &name) const { return lab.WorkDirectory() + "/" + name; }
    // The 90 second cap ends a tool that hangs, so the threads waiting for it can be joined and
    // the test fails with its output instead of blocking.
    std::string Kelvor(const std::string &arguments) const { return "timeout 90 " + KELVOR + " " + arguments; }
    std::string Server() const { return std::string(NatLab::SERVER_ADDRESSES[0]); }

    NatLab lab;
};

// Starts the servers in order of dependence, then runs three scenarios at the same time, each in
// its own thread. The threads pass GUIDs and the stop signal through files in the work directory,
// and store their results in variables that are checked only after every thread has been joined.
TEST_F(ForwardingLabTest, ProxyAndRoutersCarryMessagesBetweenSymmetricNats) {
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block closes the stream, and so flushes the password, before the coordinator
        // and the proxy server are pointed at the file.
        std::ofstream password(File("proxy.password"));
        password << "lab proxy password\n";
    }
    Background(lab.InServer(Kelvor("serve --port " + COORDINATOR_PORT + " --coordinator --proxy-password-file " +
                                   File("proxy.password"))),
               File("coordinator.out"));
    // Indexed like ROUTER_PORTS, so the stopper can find the process that belongs to the address
    // it reads.
    std::string routerPids[2];
    for (int i = 0; i < 2; ++i)
        routerPids[i] = Background(lab.InServer(Kelvor("serve --port " + ROUTER_PORTS[i] + " --router 4")),
                                   File("router" + std::to_string(i) + ".out"));
    // The proxy server logs in to the coordinator, so the coordinator has to be up before it is
    // started.
    ASSERT_TRUE(AwaitText(File("coordinator.out"), "coordinating UDP proxies")) << ReadAll(File("coordinator.out"));
    Background(lab.InServer(Kelvor("proxy-server " + Server() + " " + COORDINATOR_PORT + " --password-file " +
                                   File("proxy.password"))),
               File("proxy-server.out"));
    // Without this wait, a client could ask for a proxy before the coordinator has one to offer.
    ASSERT_TRUE(AwaitText(File("coordinator.out"), "logged in")) << ReadAll(File("coordinator.out"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(AwaitText(File("router" + std::to_string(i) + ".out"), "routing between clients"))
            << ReadAll(File("router" + std::to_string(i) + ".out"));
    std::printf("servers ready in %.1f s\n", Seconds(start));

    // Gives "ADDRESS:61001 ADDRESS:61002". The stopper compares against the same form.
    const std::string routers = Server() + ":" + ROUTER_PORTS[0] + " " + Server() + ":" + ROUTER_PORTS[1];
    // Each result is written by one thread and belongs to it until the joins are done. One whose
    // command never ran keeps its initial value, and the expected texts will then be missing from
    // its output.
    ShellResult proxyWaiter, proxyRequester, endpoint, source, dropSource;
    std::vector<std::thread> threads;
    // Through the proxy: symA waits, symB asks.
    threads.emplace_back([&] {
        std::thread waiter([&] {
            proxyWaiter = RunShellCommand(lab.InClient(
                "symA", Kelvor("proxy " + Server() + " " + COORDINATOR_PORT + " --guid-file " + File("proxy.guid") +
                               " --connect --timeout 30000")));
        });
        // The waiter writes its GUID to this file, and the requester needs it as its target. On a
        // time-out the requester is left out, and the waiter ends through its own limits.
        const std::string guid = AwaitLine(File("proxy.guid"));
        if (!guid.empty())
            proxyRequester = RunShellCommand(lab.InClient(
                "symB", Kelvor("proxy " + Server() + " " + COORDINATOR_PORT + " --to " + guid + " --connect --count 10")));
        waiter.join();
    });
    // Through a router, symA to symB; the router in use is stopped halfway.
    threads.emplace_back([&] {
        std::thread waiter([&] {
            endpoint = RunShellCommand(
                lab.InClient("symB", "timeout 90 " + ROUTER_CLIENT + " endpoint " + File("endpoint.guid") + " " + routers));
        });
        // Runs beside the source, since the router has to go while echoes are still under way. It
        // waits for a line in the stop file, whose path the source is given, and kills the router
        // whose address that line holds.
        std::thread stopper([&] {
            const std::string through = AwaitLine(File("stop"), 60000);
            for (int i = 0; i < 2; ++i)
                if (through == Server() + ":" + ROUTER_PORTS[i]) RunShellCommand("kill -TERM " + routerPids[i]);
        });
        const std::string guid = AwaitLine(File("endpoint.guid"));
        if (!guid.empty())
            source = RunShellCommand(lab.InClient("symA", "timeout 90 " + ROUTER_CLIENT + " source " + guid + " 20 " +
                                                              File("stop") + " " + routers));
        // If the source never ran or never got halfway, no router address can be expected in the
        // stop file, and the stopper would sit out its 60 seconds. "none" matches no router, so it
        // wakes the stopper without killing anything.
        if (guid.empty() || source.output.find("half the echoes") == std::string::npos) {
            std::ofstream unblock(File("stop")); // the stopper waits no longer
            unblock << "none\n";
        }
        // The stream above is closed by now, so its line is on disk before this join waits for the
        // stopper.
        stopper.join();
        waiter.join();
    });
    // A NAT that drops the bounces: both routers fail to confirm. Its
    // endpoint never sees a connection and is stopped once the source gave up.
    threads.emplace_back([&] {
        // Started in the background because this endpoint sees no connection and would otherwise
        // run until its 90 second cap. Its process id is needed for the kill below.
        const std::string endpointPid = Background(
            lab.InClient("symB", "timeout 90 " + ROUTER_CLIENT + " endpoint " + File("drop-endpoint.guid") + " " + routers),
            File("drop-endpoint.out"));
        const std::string guid = AwaitLine(File("drop-endpoint.guid"));
        if (!guid.empty())
            dropSource = RunShellCommand(lab.InClient("drop", "timeout 90 " + ROUTER_CLIENT + " source " + guid + " 2 " +
                                                                  File("drop-stop") + " " + routers));
        // Runs even when no GUID arrived, so the endpoint does not outlive its scenario.
        RunShellCommand("kill -TERM " + endpointPid);
    });
    // Joining here makes the results complete and lets this thread read them without a lock.
    for (std::thread &thread : threads) thread.join();
    std::printf("proxy, routing, re-routing and no path side by side: %.1f s\n", Seconds(start));

    // Gathers the output of all parties once, so whichever expectation fails shows both ends of
    // the exchange.
    const std::string proxyReport = "\nrequester:\n" + proxyRequester.output + "\nwaiter:\n" + proxyWaiter.output +
                                    "\nproxy server:\n" + ReadAll(File("proxy-server.out"));
    EXPECT_EQ(proxyRequester.status, 0) << proxyReport;
    EXPECT_EQ(proxyWaiter.status, 0) << proxyReport;
    EXPECT_NE(proxyRequester.output.find("proxy ready " + Server() + ":"), std::string::npos) << proxyReport;
    EXPECT_NE(proxyRequester.output.find("10 of 10 messages came back intact and in order"), std::string::npos)
        << proxyReport;
    EXPECT_NE(proxyWaiter.output.find("after echoing 10 messages"), std::string::npos) << proxyReport;

    const std::string routeReport = "\nsource:\n" + source.output + "\nendpoint:\n" + endpoint.output + "\nrouters:\n" +
                                    ReadAll(File("router0.out")) + ReadAll(File("router1.out"));
    EXPECT_EQ(source.status, 0) << routeReport;
    // All 20 echoes must arrive although a router was killed on the way, and "rerouted once" rules
    // out a run in which the kill had no effect as well as one that changed routers repeatedly.
    EXPECT_NE(source.output.find("20 of 20 echoes came back, rerouted once"), std::string::npos) << routeReport;
    EXPECT_NE(source.output.find("rerouted through " + Server() + ":"), std::string::npos) << routeReport;
    EXPECT_EQ(endpoint.status, 0) << routeReport;
    EXPECT_NE(endpoint.output.find("source left after 20 echoes"), std::string::npos) << routeReport;

    const std::string dropReport = "\nsource:\n" + dropSource.output + "\nendpoint:\n" + ReadAll(File("drop-endpoint.out"));
    // Here failure is the right outcome: the source has to give up with status 1 and say that
    // there is no path, not be ended by the timeout command, which would give 124.
    EXPECT_EQ(dropSource.status, 1) << dropReport;
    EXPECT_NE(dropSource.output.find("no path"), std::string::npos) << dropReport;
}

// ================================================================ over loopback

// A chat user: kelvor chat reading its input from a named pipe the test writes.
class ChatUser {
  public:
    ChatUser(const KelvorTest::TemporaryDirectory &directory, const std::string &port, const std::string &name)
        : pipePath(directory.File(name + ".in")) {
        // The pipe must exist before the shell opens it for input. Opening either end of a named
        // pipe blocks until the other end is opened too, so the process is started first and the
        // writing end opened after it; the other way round, open would wait for a reader that is
        // never started.
        RunShellCommand("mkfifo '" + pipePath + "'");
        // exec replaces the shell with the tool, so the exit status that Leave returns is the
        // tool's own and no shell stays in between.
        started = process.Start({"/bin/sh", "-c",
                                 "exec " + KELVOR + " chat 127.0.0.1 " + port + " --name " + name +
                                     " --group lobby --timeout 20000 < '" + pipePath + "'"});
        // Close-on-exec: a user started later must not hold this input open.
        if (started) input = open(pipePath.c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~ChatUser() {
        // Runs before the process member is destroyed, so a user who never called Leave still sees
        // the end of its input first.
        if (input >= 0) close(input);
    }
    bool Started() const { return started && input >= 0; }
    void Say(const std::string &line) {
        const std::string text = line + "\n";
        // A short or failed write is reported at once, instead of showing up later as a line that
        // another user waits for in vain.
        EXPECT_EQ(write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    bool Expect(const std::string &line) {
        std::string got;
        // The comparison asks for the whole line, so "joined lobby: alice, bob" does not pass for
        // "joined lobby: alice".
        return process.WaitForLine(line, &got, 30000) && got == line;
    }
    // Ends its input; its exit status.
    int Leave() {
        close(input);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another open file.
        input = -1;
        return process.Finish(30000);
    }
    const std::string &Output() const { return process.Output(); }

  private:
    std::string pipePath;
    HelperProcess process;
    bool started = false;
    int input = -1;
};

// Users join one at a time, each awaited before the next starts, so the member lists have a fixed
// order and the users already there can be checked for the "+name" line. The rest covers a group
// message, a private one, a command, a name already in use and leaving.
TEST(ForwardingTool, ChatServesThreeUsers) {
    // Declared first and so destroyed last, after the users whose pipes lie in it.
    KelvorTest::TemporaryDirectory directory;
    ASSERT_TRUE(directory.Valid());
    HelperProcess relay;
    // Port 0 lets the system choose a free port, so the test cannot collide with another server.
    // The port is then read from the line the relay prints.
    ASSERT_TRUE(relay.Start({KELVOR, "serve", "--bind", "127.0.0.1", "--port", "0", "--relay"}));
    std::string line;
    ASSERT_TRUE(relay.WaitForLine("serving on 127.0.0.1:", &line)) << relay.Output();
    const std::string marker = "serving on 127.0.0.1:";
    const std::string port = line.substr(marker.size(), line.find(',') - marker.size());

    ChatUser alice(directory, port, "alice");
    ASSERT_TRUE(alice.Started());
    ASSERT_TRUE(alice.Expect("joined lobby: alice")) << alice.Output();
    ChatUser bob(directory, port, "bob");
    ASSERT_TRUE(bob.Started());
    ASSERT_TRUE(bob.Expect("joined lobby: alice, bob")) << bob.Output();
    ASSERT_TRUE(alice.Expect("+bob")) << alice.Output();
    ChatUser carol(directory, port, "carol");
    ASSERT_TRUE(carol.Started());
    ASSERT_TRUE(carol.Expect("joined lobby: alice, bob, carol")) << carol.Output();
    EXPECT_TRUE(alice.Expect("+carol")) << alice.Output();
    EXPECT_TRUE(bob.Expect("+carol")) << bob.Output();

    alice.Say("hello all");
    EXPECT_TRUE(bob.Expect("<alice> hello all")) << bob.Output();
    EXPECT_TRUE(carol.Expect("<alice> hello all")) << carol.Output();
    // Sends a real escape byte. The expected text holds a backslash, x, 1 and b instead, so the
    // receiving tool must print control characters in visible form and not pass them to the
    // terminal. The brackets around the name mark a private message, where a group message has
    // "<alice>".
    bob.Say("@carol psst \x1b[2J");
    EXPECT_TRUE(carol.Expect("[bob] psst \\x1b[2J")) << carol.Output();
    carol.Say("/list");
    EXPECT_TRUE(carol.Expect("group lobby 3")) << carol.Output();

    std::string taken;
    // The first alice is still connected, so her name is in use. RunProgram returns once the
    // second one has been turned away with status 1.
    EXPECT_EQ(KelvorTest::RunProgram({KELVOR, "chat", "127.0.0.1", port, "--name", "alice"}, &taken), 1) << taken;
    EXPECT_NE(taken.find("register failed: RELAY_REGISTER_NAME_TAKEN"), std::string::npos) << taken;

    EXPECT_EQ(bob.Leave(), 0) << bob.Output();
    EXPECT_TRUE(alice.Expect("-bob")) << alice.Output();
    EXPECT_TRUE(carol.Expect("-bob")) << carol.Output();
    // Looked at only after alice has received the later "-bob", so an echo of her message would
    // have had time to appear.
    EXPECT_EQ(alice.Output().find("<alice>"), std::string::npos) << "a group message is not echoed to its sender";
    EXPECT_EQ(carol.Leave(), 0) << carol.Output();
    EXPECT_EQ(alice.Leave(), 0) << alice.Output();
    relay.Kill();
}

// Each case must end with status 2, which sets wrong usage apart from the status 1 of a refused
// registration above. The text is checked as well, so a case cannot pass because of some other
// usage error.
TEST(ForwardingTool, WrongUsage) {
    KelvorTest::TemporaryDirectory directory;
    ASSERT_TRUE(directory.Valid());
    // Lies in a new, empty directory and is never created, so opening it is sure to fail.
    const std::string missing = directory.File("no-such-password");
    struct Case {
        std::vector<std::string> arguments;
        const char *mentions;
    } cases[] = {
        {{"proxy-server", "127.0.0.1", "1"}, "--password-file is required"},
        {{"proxy-server", "127.0.0.1", "1", "--password-file", missing}, "no-such-password"},
        {{"proxy", "127.0.0.1"}, "needs HOST and PORT"},
        {{"proxy", "127.0.0.1", "1", "--to", "x"}, "--to"},
        {{"chat", "127.0.0.1", "1"}, "--name is required"},
        {{"serve", "--port", "0", "--coordinator", "--proxy-password-file", missing}, "no-such-password"},
        {{"serve", "--port", "0", "--router", "0"}, "--router"},
    };
    for (const Case &test : cases) {
        // The program's path goes first, followed by the arguments of the case.
        std::vector<std::string> arguments{KELVOR};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        std::string output;
        EXPECT_EQ(KelvorTest::RunProgram(arguments, &output), 2) << test.arguments[0] << ": " << output;
        EXPECT_NE(output.find(test.mentions), std::string::npos) << output;
    }
}

} // namespace
