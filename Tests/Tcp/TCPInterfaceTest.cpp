// The TCP interface over real sockets on 127.0.0.1: a library server and
// client in one test (these run everywhere, Wine included), and TLS against
// a Python server with certificates made for the test (Linux builds with TLS).
#include "KelPlatform.h"
#include "KelSleep.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// ---------------------------------------------------------------- connects

struct ConnectCase {
    // Also used as the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits or underscores.
    const char *name;
    const char *host;
    // Whether Connect waits for the result. In either mode the result also arrives in a queue.
    bool block;
    bool listening; // false: nothing listens, the connect is refused
};

class TCPConnect : public ::testing::TestWithParam<ConnectCase> {};

// Each row makes one attempt and looks at three places: the value returned by Connect, the queue
// for completed attempts and the queue for failed ones. Exactly one event is expected in the right
// queue and none in the other.
TEST_P(TCPConnect, ReportsItsResultOnceInTheMatchingQueue) {
    const ConnectCase &c = GetParam();
    Started<> server(4);
    Started<> client;
    ASSERT_TRUE(server.Ok() && client.Ok());
    // The server runs in each case; a refused row simply aims at another port, where nothing
    // listens.
    const unsigned short port = c.listening ? server.Port() : FreePort();

    const SystemAddress returned = client->Connect(c.host, port, c.block);
    // An address comes back only from a blocking connect that succeeds. A connect that does not
    // block returns UNASSIGNED_SYSTEM_ADDRESS even if it completes later, so that value alone does
    // not mean failure.
    EXPECT_EQ(returned != UNASSIGNED_SYSTEM_ADDRESS, c.block && c.listening);
    if (c.listening) {
        const SystemAddress completed = WaitForCompleted(client.Get());
        EXPECT_EQ(completed.GetPort(), port);
        // For the ByName row this shows that the event carries the resolved address and not the
        // name that was given.
        EXPECT_EQ(completed, SystemAddress("127.0.0.1", port));
        if (c.block) {
            // Equality of addresses ignores systemIndex, so the slot is compared on its own.
            // Without blocking there is no returned slot to compare.
            EXPECT_EQ(completed.systemIndex, returned.systemIndex);
        }
        EXPECT_NE(WaitForNewIncoming(server.Get()), UNASSIGNED_SYSTEM_ADDRESS);
        EXPECT_EQ(client->GetConnectionCount(), 1);
    } else {
        // The failed event names the port of the attempt, by which a caller can tell several
        // attempts apart.
        EXPECT_EQ(WaitForFailed(client.Get()).GetPort(), port);
        EXPECT_EQ(client->GetConnectionCount(), 0);
    }
    // One event per attempt, in one queue only.
    EXPECT_EQ(client->HasCompletedConnectionAttempt(), UNASSIGNED_SYSTEM_ADDRESS);
    // The waits above took the one event, so both queues must now be empty, whichever way the
    // attempt went.
    EXPECT_EQ(client->HasFailedConnectionAttempt(), UNASSIGNED_SYSTEM_ADDRESS);
}

// Success is tried blocking, not blocking and by host name, refusal blocking and not blocking.
INSTANTIATE_TEST_SUITE_P(Table, TCPConnect,
                         ::testing::Values(ConnectCase{"Blocking", "127.0.0.1", true, true},
                                           ConnectCase{"NotBlocking", "127.0.0.1", false, true},
                                           ConnectCase{"ByName", "localhost", false, true},
                                           ConnectCase{"RefusedBlocking", "127.0.0.1", true, false},
                                           ConnectCase{"RefusedNotBlocking", "127.0.0.1", false, false}),
                         [](const ::testing::TestParamInfo<ConnectCase> &param) { return std::string(param.param.name); });

// A client connected to a server, both sides' addresses known.
struct Pair {
    // More slots than the one connection needs, so a test can connect again.
    Started<> server{8};
    Started<> client;
    SystemAddress atClient;  // the server, as the client names it
    SystemAddress atServer;  // the client, as the server names it

    // Takes the incoming event of the server and the completed event of the client, so a test
    // starts with both used up. The addresses stay valid names for the connection until it is
    // closed. The wait for the client's event runs only if both addresses are known.
    bool Connect() {
        if (!server.Ok() || !client.Ok()) return false;
        atClient = client->Connect("127.0.0.1", server.Port(), true);
        atServer = WaitForNewIncoming(server.Get());
        return atClient != UNASSIGNED_SYSTEM_ADDRESS && atServer != UNASSIGNED_SYSTEM_ADDRESS &&
               WaitForCompleted(client.Get()) == atClient;
    }
};

// The server sends, waits until its queue is empty and closes. The client must then show the loss
// once, while the data sent before it can still be read.
TEST(TCPInterface, APeerThatClosesGivesItsDataThenOneLostEventAndNothingMore) {
    Pair pair;
    ASSERT_TRUE(pair.Connect());
    const std::string goodbye = "the last words";
    ASSERT_TRUE(pair.server->Send(goodbye.data(), static_cast<unsigned int>(goodbye.size()), pair.atServer, false));
    // Closing drops what is still queued: wait until it has left.
    ASSERT_TRUE(WaitUntil([&] { return pair.server->GetOutgoingDataBufferSize(pair.atServer) == 0; }));
    pair.server->CloseConnection(pair.atServer);

    // The loss is awaited before any packet is read, so the loop below proves that a lost
    // connection does not take its unread data with it.
    EXPECT_EQ(WaitForLost(pair.client.Get()), pair.atClient);
    // Everything sent before the close was queued before the loss.
    std::string received;
    // The bytes may come in several packets, as TCP keeps no message borders; they are joined
    // before the comparison.
    for (Packet *p = pair.client->Receive(); p != nullptr; p = pair.client->Receive()) {
        EXPECT_EQ(p->data[p->length], 0) << "a received block ends with a zero byte beyond its length";
        EXPECT_EQ(p->systemAddress, pair.atClient);
        received.append(reinterpret_cast<const char *>(p->data), p->length);
        pair.client->DeallocatePacket(p);
    }
    EXPECT_EQ(received, goodbye);
    // The event was taken above, and reading the data must not bring a second one.
    EXPECT_EQ(pair.client->HasLostConnection(), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(pair.client->GetConnectionCount(), 0);
    // A send to an address without a connection queues nothing.
    EXPECT_TRUE(pair.client->Send("x", 1, pair.atClient, false));
    // Send returned true above, so its result does not tell whether anything was queued; the size
    // of the buffer does.
    EXPECT_EQ(pair.client->GetOutgoingDataBufferSize(pair.atClient), 0u);
}

// Data is left unread in the server when it stops. After a new start on the same object, neither
// that data nor the old connection may show, and the client, which was not stopped, can connect
// again.
TEST(TCPInterface, StartsAgainAfterStopWithNothingLeftOver) {
    Pair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.client->Send("before", 6, pair.atClient, false));
    // The data must have reached the server before Stop, or the empty Receive after the restart
    // would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return pair.server->ReceiveHasPackets(); }));
    pair.server->Stop();
    EXPECT_FALSE(pair.server->WasStarted());
    EXPECT_EQ(pair.server->GetConnectionCount(), 0);
    // The client hears of the stop as an ordinary lost connection.
    EXPECT_EQ(WaitForLost(pair.client.Get()), pair.atClient);

    // Port 0 lets the system choose, so the port may differ from the first one and is asked for
    // again below.
    ASSERT_TRUE(pair.server->Start(0, 2, 2, TCPInterface::NORMAL_PRIORITY, 2, "127.0.0.1"));
    EXPECT_EQ(pair.server->Receive(), nullptr) << "what came before Stop is gone";
    const SystemAddress again = pair.client->Connect("127.0.0.1", pair.server->GetListenPort(), true);
    ASSERT_NE(again, UNASSIGNED_SYSTEM_ADDRESS);
    ASSERT_TRUE(pair.client->Send("after", 5, again, false));
    std::string received;
    // If "before" had survived, its bytes would come first and the comparison would fail.
    EXPECT_TRUE(ReceiveBytes(pair.server.Get(), 5, &received));
    EXPECT_EQ(received, "after");
}

// Fills each of the server's slots and then connects once more. The extra connection must end with
// one lost event at the client, while the 64 others stay.
TEST(TCPInterface, AConnectionBeyondTheSlotsIsClosedAtOnce) {
    const unsigned short slots = 64;
    Started<> server(slots);
    // Room for 65 connections, so the limit that is met is the server's and not the client's own.
    Started<> client(0, slots + 1);
    ASSERT_TRUE(server.Ok() && client.Ok());
    for (unsigned int i = 0; i < slots; ++i) {
        ASSERT_NE(client->Connect("127.0.0.1", server.Port(), true), UNASSIGNED_SYSTEM_ADDRESS) << i;
        // Waiting for the event in each turn makes sure that the server has given out the slot
        // before the next connect.
        ASSERT_NE(WaitForNewIncoming(server.Get()), UNASSIGNED_SYSTEM_ADDRESS) << i;
    }
    // The system accepts the 65th connection; the server finds no slot for it.
    const SystemAddress extra = client->Connect("127.0.0.1", server.Port(), true);
    // The connect itself succeeds, because the system completes it before the server looks for a
    // slot. The refusal is seen only as the loss that follows.
    ASSERT_NE(extra, UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(WaitForLost(client.Get()), extra);
    EXPECT_EQ(client->HasLostConnection(), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(server->GetConnectionCount(), slots);
    // The refused connection must not be announced to the server's application.
    EXPECT_EQ(server->HasNewIncomingConnection(), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(client->GetConnectionCount(), slots);
}

// With the broadcast flag set, the address given to Send names the connection to leave out and not
// the one to reach.
TEST(TCPInterface, BroadcastGoesToEveryConnectionButTheNamedOne) {
    Started<> server(3);
    Started<> clients[3];
    SystemAddress atServer[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(clients[i]->Connect("127.0.0.1", server.Port(), true), UNASSIGNED_SYSTEM_ADDRESS);
        // Taken after each connect, so that atServer[i] belongs to clients[i].
        atServer[i] = WaitForNewIncoming(server.Get());
        ASSERT_NE(atServer[i], UNASSIGNED_SYSTEM_ADDRESS);
    }
    ASSERT_TRUE(server->Send("all but one|", 12, atServer[1], true));
    // The unassigned address matches no connection, so nobody is left out.
    ASSERT_TRUE(server->Send("everyone|", 9, UNASSIGNED_SYSTEM_ADDRESS, true));
    // The bar marks where each send ends, since TCP keeps no borders. Client 1 is the one left out
    // and gets 9 bytes, the others 12 + 9 = 21.
    const std::string expected[3] = {"all but one|everyone|", "everyone|", "all but one|everyone|"};
    for (int i = 0; i < 3; ++i) {
        std::string received;
        EXPECT_TRUE(ReceiveBytes(clients[i].Get(), expected[i].size(), &received));
        EXPECT_EQ(received, expected[i]) << "client " << i;
    }
}

// A plugin that records what the TCP interface tells it.
class Recorder : public PluginInterface2 {
  public:
    // Counted, so that attaching the same plugin twice can be told from attaching it once.
    void OnAttach() override { ++attached; }
    void OnKelPeerShutdown() override { ++shutdowns; }
    // Both lists grow together, so the entries at one index describe the same connection.
    void OnNewConnection(const SystemAddress &address, KelvorGUID, bool isIncoming) override {
        connections.push_back(address);
        incoming.push_back(isIncoming);
    }
    // Copies the bytes and passes the packet on, so the application still receives it. That lets a
    // test compare what the plugin saw with what Receive returned.
    ReceiveVerdict OnReceive(Packet *packet) override {
        received.append(reinterpret_cast<const char *>(packet->data), packet->length);
        return VERDICT_PASS_ON;
    }
    // The Unified helpers are protected in spirit: the plugin itself calls them.
    using PluginInterface2::AllocatePacketUnified;

    int attached = 0, shutdowns = 0;
    std::vector<SystemAddress> connections;
    std::vector<bool> incoming;
    std::string received;
};

// First the plugin calls on an interface that was never started, then the same plugins on a
// connected pair: connection events, sending through the helpers, and a packet pushed back by a
// plugin.
TEST(TCPInterface, PluginsHearOfConnectionsAndTheirUnifiedHelpersUseTheInterface) {
    // Declared before the pair and so destroyed after it. If an ASSERT leaves the test early, the
    // interfaces go while their plugins still exist.
    Recorder serverPlugin, clientPlugin;
    TCPInterface *unstarted = TCPInterface::GetInstance();
    unstarted->AttachPlugin(&clientPlugin);
    // The second attach of the same plugin must change nothing, so the count stays at 1.
    unstarted->AttachPlugin(&clientPlugin);
    EXPECT_EQ(clientPlugin.attached, 1);
    unstarted->Stop(); // without Start: only the plugins hear of it
    EXPECT_EQ(clientPlugin.shutdowns, 1);
    // The plugin is used again with the pair below, so it must first let go of this interface,
    // which is about to be destroyed.
    unstarted->DetachPlugin(&clientPlugin);
    EXPECT_EQ(clientPlugin.GetTCPInterface(), nullptr);
    TCPInterface::DestroyInstance(unstarted);

    Pair pair;
    // Attached before Connect, as the connection would otherwise be announced before the plugins
    // could hear of it.
    pair.server->AttachPlugin(&serverPlugin);
    pair.client->AttachPlugin(&clientPlugin);
    EXPECT_FALSE(pair.server->Start(0, 1)) << "a started interface does not start again";
    ASSERT_TRUE(pair.Connect());
    ASSERT_EQ(serverPlugin.incoming, std::vector<bool>{true});
    ASSERT_EQ(clientPlugin.incoming, std::vector<bool>{false}) << "a completed outgoing attempt is not incoming";
    EXPECT_EQ(clientPlugin.connections[0], pair.atClient);

    // SendUnified and SendListUnified reach the connection.
    serverPlugin.SendUnified("unified|", 8, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, pair.atServer, false);
    // Two blocks of two bytes, sent as "list". With the 8 bytes of "unified|" that makes the 12
    // awaited below.
    const char *blocks[2] = {"li", "st"};
    const int lengths[2] = {2, 2};
    EXPECT_TRUE(serverPlugin.SendListUnified(blocks, lengths, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                                             pair.atServer, false));
    // The helper takes signed lengths, so a negative one is possible. The whole list is refused,
    // including its valid first block.
    const int negative[2] = {2, -1};
    EXPECT_FALSE(serverPlugin.SendListUnified(blocks, negative, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                                              pair.atServer, false));
    std::string received;
    EXPECT_TRUE(ReceiveBytes(pair.client.Get(), 12, &received));
    EXPECT_EQ(received, "unified|list");
    EXPECT_EQ(clientPlugin.received, received) << "the plugin saw the packets first";

    // A packet the plugin makes and pushes back comes out of Receive unchanged.
    Packet *made = clientPlugin.AllocatePacketUnified(3);
    ASSERT_NE(made, nullptr);
    std::memcpy(made->data, "own", 3);
    clientPlugin.PushBackPacketUnified(made, false);
    Packet *back = pair.client->Receive();
    // The same packet object must come back, not a copy of it.
    ASSERT_EQ(back, made);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back->data), back->length), "own");
    clientPlugin.DeallocPacketUnified(back);

    pair.server->DetachPlugin(&serverPlugin);
    pair.client->DetachPlugin(&clientPlugin);
}

// ---------------------------------------------------------------- failure and load

TEST(TCPInterface, TenMegabytesToAPeerThatClosesLosesTheConnectionWithoutASignal) {
    // The server sends one byte to fill the client's unread limit, the client queues ten
    // megabytes, and the server closes in the middle of them.
    Pair pair;
    ASSERT_TRUE(pair.Connect());
    // The client stops reading (its unread limit is full), so it learns of
    // the close only from a failing send: the send path must not raise SIGPIPE.
    pair.client->SetMaximumUnreadBytes(1);
    ASSERT_TRUE(pair.server->Send("z", 1, pair.atServer, false));
    // The byte is only waited for and not received. Taking it would free the unread limit, and the
    // client would read again.
    ASSERT_TRUE(WaitUntil([&] { return pair.client->ReceiveHasPackets(); }));
    const std::string big = Pattern(10 * 1024 * 1024);
    ASSERT_TRUE(pair.client->Send(big.data(), static_cast<unsigned int>(big.size()), pair.atClient, false));
    // Fewer bytes queued than were sent means that the transfer has begun, so the close comes
    // during it and not before.
    ASSERT_TRUE(WaitUntil([&] { return pair.client->GetOutgoingDataBufferSize(pair.atClient) < big.size(); }));
    pair.server->CloseConnection(pair.atServer);
    EXPECT_EQ(WaitForLost(pair.client.Get()), pair.atClient);
    // What was still queued goes with the connection.
    EXPECT_EQ(pair.client->GetOutgoingDataBufferSize(pair.atClient), 0u);
}

// The data is 1048576 bytes and the unread limit 65536, a sixteenth of it. The reader therefore
// has to stop and go on many times without a gap or a lost connection.
TEST(TCPInterface, AReaderThatFallsBehindSlowsTheSenderAndLosesNothing) {
    Pair pair;
    ASSERT_TRUE(pair.Connect());
    pair.client->SetMaximumUnreadBytes(64 * 1024);
    const std::string data = Pattern(1024 * 1024, 7);
    ASSERT_TRUE(pair.server->Send(data.data(), static_cast<unsigned int>(data.size()), pair.atServer, false));
    std::string received;
    EXPECT_TRUE(ReceiveBytes(pair.client.Get(), data.size(), &received));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, a megabyte each, on
    // failure.
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
    EXPECT_EQ(pair.client->HasLostConnection(), UNASSIGNED_SYSTEM_ADDRESS);
}

// Stop is called while a connect is still waiting for an answer. It must return soon, leave the
// interface stopped and report no completed attempt.
TEST(TCPInterface, StopEndsAConnectThatHangs) {
    HangingListener hanging;
    // Whether such a connect hangs depends on the system, so this is tried first and the test
    // skipped where it does not.
    if (!hanging.Hangs()) GTEST_SKIP() << "connects to a full backlog do not hang here";
    Started<> client;
    ASSERT_TRUE(client.Ok());
    EXPECT_EQ(client->Connect("127.0.0.1", hanging.Port(), false), UNASSIGNED_SYSTEM_ADDRESS);
    // Time for the connect's thread to be inside its wait (were it not yet,
    // Stop would only be quicker; nothing below depends on it).
    KelSleep(200);
    // The steady clock is used because a change of the system time must not alter the measured
    // span.
    const auto before = std::chrono::steady_clock::now();
    client->Stop();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    std::printf("Stop during a hanging connect took %lld ms\n", static_cast<long long>(took));
    // Without the wake-up Stop would wait for the system to give up (minutes);
    // the bound is far above what it takes, so a busy machine cannot fail it.
    EXPECT_LT(took, 20000);
    EXPECT_FALSE(client->WasStarted());
    EXPECT_EQ(client->HasCompletedConnectionAttempt(), UNASSIGNED_SYSTEM_ADDRESS);
}

// Holds 1100 sockets open and then runs an ordinary transfer of one megabyte, so that the
// library's own sockets get high descriptor numbers.
TEST(TCPInterface, ATransferWorksWithMoreThanAThousandDescriptorsOpen) {
    // Descriptors past 1024 are where a select-based wait would fail.
    std::vector<Platform::SocketHandle> held;
    // Datagram sockets serve only to use up descriptors; they carry no data. The loop stops at the
    // first failure, which is how a lower limit of the process shows.
    for (int i = 0; i < 1100; ++i) {
        const Platform::SocketHandle s = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
        if (s == Platform::INVALID_SOCKET_HANDLE) break;
        held.push_back(s);
    }
    const bool enough = held.size() == 1100;
    if (enough) {
        // POSIX systems give a new descriptor the lowest free number, so with 1100 held the
        // sockets of the pair lie past 1024. The pair must therefore be made here and not before
        // the loop.
        Pair pair;
        ASSERT_TRUE(pair.Connect());
        const std::string data = Pattern(1024 * 1024, 3);
        ASSERT_TRUE(pair.client->Send(data.data(), static_cast<unsigned int>(data.size()), pair.atClient, false));
        std::string received;
        EXPECT_TRUE(ReceiveBytes(pair.server.Get(), data.size(), &received));
        EXPECT_TRUE(received == data);
    }
    for (Platform::SocketHandle s : held) Platform::SocketClose(s);
    // Skipped only after the sockets are closed, since GTEST_SKIP returns at once and the tests
    // that follow need the descriptors.
    if (!enough) GTEST_SKIP() << "this process may not open 1100 descriptors";
}

// A Python client sends ordinary data with an urgent byte in it. The server must neither take the
// signal for the end of the connection nor mix the byte into the stream.
TEST(TCPInterface, UrgentDataIsNoLostConnection) {
    if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
    Started<> server(1);
    ASSERT_TRUE(server.Ok());
    const std::string python = FindProgram("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    HelperProcess helper;
    ASSERT_TRUE(helper.Start({python, HelpersDirectory() + "/urgent_client.py", std::to_string(server.Port())}));
    const SystemAddress client = WaitForNewIncoming(server.Get());
    ASSERT_NE(client, UNASSIGNED_SYSTEM_ADDRESS);
    // "before" and "after" make 11 bytes.
    std::string received;
    EXPECT_TRUE(ReceiveBytes(server.Get(), 11, &received));
    EXPECT_EQ(received, "beforeafter") << "the urgent byte stays out of the stream";
    EXPECT_EQ(server->HasLostConnection(), UNASSIGNED_SYSTEM_ADDRESS);
    // The reply shows that the connection still carries data the other way, and the helper's exit
    // status adds its own verdict.
    ASSERT_TRUE(server->Send("done", 4, client, false));
    EXPECT_EQ(helper.Finish(), 0) << helper.Output();
}

// ---------------------------------------------------------------- TLS

class TLSConnections : public ::testing::Test {
  protected:
    // Runs once for each suite that uses this fixture, so the certificates are made once for
    // TLSConnections and once for TLSRefused, not for each test. On any failure certificates stays
    // null, and SetUp then skips the tests.
    static void SetUpTestSuite() {
        if (!TCPInterface::IsTLSAvailable() || !HelperProcess::Supported()) return;
        directory = new TemporaryDirectory();
        certificates = new TestCertificates();
        // The reason is kept in certificateError for the skip message. The directory stays and is
        // deleted in TearDownTestSuite.
        if (!certificates->Make(*directory, &certificateError)) {
            delete certificates;
            certificates = nullptr;
        }
    }
    // The pointers are set back to null because the derived suite uses the same static members and
    // starts from them. Deleting a null pointer does nothing, so this also works when the setup
    // stopped early.
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
        delete directory;
        directory = nullptr;
    }

    // The first two conditions are those under which the suite's setup returned early, so when the
    // third is reached, certificateError holds a real reason. A skip here keeps the test body from
    // running.
    void SetUp() override {
        if (!TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
        if (certificates == nullptr) GTEST_SKIP() << certificateError;
        ASSERT_TRUE(client.Ok());
        // The client trusts the test's own authority, without which the good server would be
        // refused as well.
        ASSERT_TRUE(client->SetTLSTrust(certificates->caFile.c_str(), nullptr));
    }

    // The Python TLS server with a certificate, in a mode.
    int StartServer(const std::string &certificate, const std::string &key, const std::vector<std::string> &mode) {
        // The mode's arguments follow the certificate and the key; an empty mode leaves the helper
        // at its defaults.
        std::vector<std::string> arguments = {"--cert", certificate, "--key", key};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        int port = 0;
        std::string error;
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded
        // here and port 0 returned, which the callers check before they go on.
        if (!StartPythonHelper(&tlsServer, "tls_server.py", arguments, &port, &error)) ADD_FAILURE() << error;
        return port;
    }

    static TemporaryDirectory *directory;
    static TestCertificates *certificates;
    static std::string certificateError;
    // Not static, so each test has a client of its own and no events left by another test.
    Started<> client;
    HelperProcess tlsServer; // killed by its pid when the test ends
};

// Null until SetUpTestSuite has succeeded; SetUp relies on this.
TemporaryDirectory *TLSConnections::directory = nullptr;
TestCertificates *TLSConnections::certificates = nullptr;
std::string TLSConnections::certificateError;

// The whole pattern is queued in one call and read back while it is still being sent, so TLS reads
// and writes overlap on one connection.
TEST_F(TLSConnections, TenMegabytesComeBackFromAnEchoServer) {
    const int port = StartServer(certificates->serverCertificate, certificates->serverKey, {"--mode", "echo"});
    ASSERT_NE(port, 0);
    // Checked against the IP address in the certificate (no name given).
    const SystemAddress server = client->ConnectTLS("127.0.0.1", static_cast<unsigned short>(port), true);
    // The message after the condition is evaluated only on failure, so the lambda asks for the
    // reason only when there is one.
    ASSERT_NE(server, UNASSIGNED_SYSTEM_ADDRESS) << [&] {
        char reason[256];
        client->GetLastConnectionFailure(reason, sizeof(reason));
        return std::string(reason);
    }();
    EXPECT_TRUE(client->IsTLSConnection(server));
    const std::string data = Pattern(10 * 1024 * 1024, 11);
    ASSERT_TRUE(client->Send(data.data(), static_cast<unsigned int>(data.size()), server, false));
    std::string echoed;
    // The echo may come in many pieces; the comparison needs them all, in order.
    EXPECT_TRUE(ReceiveBytes(client.Get(), data.size(), &echoed));
    EXPECT_TRUE(echoed == data) << "echoed " << echoed.size() << " bytes";
}

struct RefusedCase {
    const char *name;
    // Chooses the certificate: true for the one from the other authority, false for the one with
    // the wrong name.
    bool untrusted;         // the certificate comes from a CA nobody trusts
    const char *serverName; // the name the client checks
};

class TLSRefused : public TLSConnections, public ::testing::WithParamInterface<RefusedCase> {};

// The client must refuse the certificate, report one failed attempt with a reason, and send none
// of the application's data. The last point is checked in the output of the server.
TEST_P(TLSRefused, FailsBeforeAnyApplicationByte) {
    const RefusedCase &c = GetParam();
    const int port = c.untrusted ? StartServer(certificates->untrustedCertificate, certificates->untrustedKey, {})
                                 : StartServer(certificates->wrongNameCertificate, certificates->wrongNameKey, {});
    ASSERT_NE(port, 0);
    const unsigned short serverPort = static_cast<unsigned short>(port);
    // Not blocking, so that the Send below is made while the handshake may still be running.
    EXPECT_EQ(client->ConnectTLS("127.0.0.1", serverPort, false, c.serverName), UNASSIGNED_SYSTEM_ADDRESS);
    // Sent at once: it must wait for a connection that never comes.
    client->Send("secret", 6, SystemAddress("127.0.0.1", serverPort), false);
    EXPECT_EQ(WaitForFailed(client.Get()).GetPort(), serverPort);
    char reason[256];
    client->GetLastConnectionFailure(reason, sizeof(reason));
    // Both rows must name the certificate as the cause; a refused or broken connection would fail
    // the test as well, but for another reason.
    EXPECT_NE(std::strstr(reason, "certificate"), nullptr) << reason;
    EXPECT_EQ(client->HasCompletedConnectionAttempt(), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(client->GetConnectionCount(), 0);

    std::string line;
    // Waits until the server has reported the end of the handshake. Looking for "RECEIVED" any
    // earlier could find nothing merely because the server was not that far.
    ASSERT_TRUE(tlsServer.WaitForLine("HANDSHAKE", &line)) << tlsServer.Output();
    // The text compared has exactly 16 characters; whatever detail follows it is ignored.
    EXPECT_EQ(line.compare(0, 16, "HANDSHAKE FAILED"), 0) << line;
    // 22 is the TLS record type of a handshake message. The line end in the search text keeps a
    // longer number such as 220 from matching.
    EXPECT_NE(tlsServer.Output().find("FIRST BYTE 22\n"), std::string::npos) << "the client spoke TLS from its first byte";
    EXPECT_EQ(tlsServer.Output().find("RECEIVED"), std::string::npos) << tlsServer.Output();
}

// Both rows check for "localhost", so the only thing that differs is the certificate that the
// server shows.
INSTANTIATE_TEST_SUITE_P(Table, TLSRefused,
                         ::testing::Values(RefusedCase{"WrongName", false, "localhost"},
                                           RefusedCase{"UntrustedAuthority", true, "localhost"}),
                         [](const ::testing::TestParamInfo<RefusedCase> &param) { return std::string(param.param.name); });

// The limit of 65536 bytes is a small part of the 10485760 queued, so the server closes while the
// client still has most of its data to write.
TEST_F(TLSConnections, APeerClosingMidWriteLosesTheConnectionOnly) {
    const int port =
        StartServer(certificates->serverCertificate, certificates->serverKey, {"--mode", "close-after", "--limit", "65536"});
    ASSERT_NE(port, 0);
    const SystemAddress server = client->ConnectTLS("127.0.0.1", static_cast<unsigned short>(port), true, "localhost");
    ASSERT_NE(server, UNASSIGNED_SYSTEM_ADDRESS);
    const std::string data = Pattern(10 * 1024 * 1024);
    ASSERT_TRUE(client->Send(data.data(), static_cast<unsigned int>(data.size()), server, false));
    EXPECT_EQ(WaitForLost(client.Get()), server);
    std::string line;
    EXPECT_TRUE(tlsServer.WaitForLine("RECEIVED", &line));
    // Only the connection may end; the interface itself goes on running.
    EXPECT_TRUE(client->WasStarted());
}

// The other side is a plain TCP server of the library. The connection is made, but the handshake
// never gets an answer, so only the timeout can end the attempt.
TEST(TCPInterface, ATLSHandshakeThatGetsNoAnswerFailsInItsTime) {
    if (!TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
    Started<> silent(1); // accepts, and never says a word
    Started<> client;
    ASSERT_TRUE(silent.Ok() && client.Ok());
    // Set before ConnectTLS, so that it covers this attempt and the test need not wait for the
    // default.
    client->SetTLSHandshakeTimeout(200);
    EXPECT_EQ(client->ConnectTLS("127.0.0.1", silent.Port(), false, "localhost"), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(WaitForFailed(client.Get()).GetPort(), silent.Port());
    char reason[256];
    client->GetLastConnectionFailure(reason, sizeof(reason));
    // The reason must tell a timeout from a refused certificate or a refused connection.
    EXPECT_NE(std::strstr(reason, "timed out"), nullptr) << reason;
    // The TCP connection did exist for a while; after the failed handshake it must not count any
    // more.
    EXPECT_EQ(client->GetConnectionCount(), 0);
}

// Runs only in builds without TLS, where the TLS tests above are skipped.
TEST(TCPInterface, ATLSConnectWithoutTLSFailsCleanly) {
    if (TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has TLS";
    Started<> server(1);
    Started<> client;
    ASSERT_TRUE(server.Ok() && client.Ok());
    EXPECT_FALSE(client->SetTLSTrust(nullptr, nullptr));
    // Even without TLS the attempt is reported like any other failure: no address is returned, and
    // one event with the port stands in the failed queue.
    EXPECT_EQ(client->ConnectTLS("127.0.0.1", server.Port(), true), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(WaitForFailed(client.Get()).GetPort(), server.Port());
    EXPECT_EQ(client->GetConnectionCount(), 0);
    EXPECT_EQ(server->HasNewIncomingConnection(), UNASSIGNED_SYSTEM_ADDRESS) << "no plaintext connection instead";
}

} // namespace
