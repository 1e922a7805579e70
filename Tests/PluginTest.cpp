// Plugins attached to real peers: which callbacks arrive, in which order and
// with which arguments; verdicts; attaching and detaching while callbacks run.
#include "BitStream.h"
#include "KelPeer.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "HandMadePeer.h"
#include "PeerTestSupport.h"
#include "PluginInterface2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;
using KelvorTest::WaitForPacketId;

namespace {

const unsigned char ID_TEST_MESSAGE = ID_USER_PACKET_ENUM;

// Writes down every callback except Update (which runs on every Receive).
class RecordingPlugin : public PluginInterface2 {
  public:
    explicit RecordingPlugin(ReceiveVerdict verdictForTest = VERDICT_PASS_ON) : verdict(verdictForTest) {}

    void OnAttach() override { Record("attach"); }
    void OnDetach() override { Record("detach"); }
    void Update() override { ++updates; }
    ReceiveVerdict OnReceive(Packet *packet) override {
        // The first byte is logged in decimal: a packet starting with 0x86 becomes "receive 134".
        // Id() builds the same text for the expected side.
        Record("receive " + std::to_string(packet->data[0]));
        // The chosen verdict applies to test messages only. Connection notices are passed on
        // whatever the verdict, so the application still gets them.
        if (packet->data[0] != ID_TEST_MESSAGE) return VERDICT_PASS_ON;
        // Keeping a packet makes this plugin its owner. The test that asked for VERDICT_KEEP must
        // release it, through the peer or through DeallocPacketUnified.
        if (verdict == VERDICT_KEEP) kept.push_back(packet);
        return verdict;
    }
    void OnKelPeerStartup() override { Record("startup"); }
    void OnKelPeerShutdown() override { Record("shutdown"); }
    void OnClosedConnection(const SystemAddress &, KelvorGUID guid, PI2_LostConnectionReason reason) override {
        Record("closed " + std::to_string(reason));
        lastGuid = guid;
    }
    void OnNewConnection(const SystemAddress &, KelvorGUID guid, bool isIncoming) override {
        Record(std::string("new ") + (isIncoming ? "incoming" : "outgoing"));
        lastGuid = guid;
    }
    void OnFailedConnectionAttempt(Packet *, PI2_FailedConnectionAttemptReason reason) override {
        Record("failed " + std::to_string(reason));
    }
    void OnPushBackPacket(const char *data, BitSize_t, SystemAddress) override {
        Record("pushed " + std::to_string(static_cast<unsigned char>(data[0])));
    }

    std::vector<std::string> Calls() {
        // The list is copied under the lock, so a caller can walk the result while further
        // callbacks are being recorded.
        std::lock_guard<std::mutex> hold(mutex);
        return calls;
    }
    void Record(const std::string &call) {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back(call);
    }

    ReceiveVerdict verdict;
    // Counted apart from the list because the number of updates depends on how often the peer is
    // polled, which would make exact comparisons of the list impossible.
    std::atomic<int> updates{0};
    std::vector<Packet *> kept;
    // Holds the guid of the latest new or closed connection; each such callback overwrites the one
    // before.
    KelvorGUID lastGuid;

  private:
    std::mutex mutex;
    std::vector<std::string> calls;
};

// Comparing one joined string makes a failed check print the whole sequence. {"attach", "startup"}
// gives "attach, startup", and an empty list gives an empty string.
std::string Join(const std::vector<std::string> &calls) {
    std::string text;
    for (const std::string &call : calls) text += (text.empty() ? "" : ", ") + call;
    return text;
}

// Drains a peer until a packet with this identifier went by (plugins see it
// on the way); the application's copy is released.
void PumpUntil(KelPeerInterface *peer, unsigned char id) {
    Packet *packet = WaitForPacketId(peer, id);
    // A wait that ends without the packet is not reported here; it shows up in the caller's
    // checks, where the expected call is missing.
    if (packet != nullptr) peer->DeallocatePacket(packet);
}

std::string Id(unsigned char id) { return std::to_string(id); }

TEST(PluginCallbacks, ConnectionLifecycleInOrder) {
    RecordingPlugin serverPlugin, clientPlugin;
    KelPeerInterface *server = KelvorTest::CreatePeer();
    KelPeerInterface *client = KelvorTest::CreatePeer();
    // Attached before Startup, so that "startup" is recorded and comes after "attach".
    server->AttachPlugin(&serverPlugin);
    client->AttachPlugin(&clientPlugin);
    // Port 0 lets the system pick a free port, so the real number can be read only after Startup
    // has bound the socket.
    SocketDescriptor serverSocket(0, "127.0.0.1"), clientSocket(0, "127.0.0.1");
    server->SetMaximumIncomingConnections(4);
    ASSERT_EQ(server->Startup(4, &serverSocket, 1), STARTUP_OK);
    ASSERT_EQ(client->Startup(4, &clientSocket, 1), STARTUP_OK);
    const unsigned short port = server->GetMyBoundAddress().GetPort();

    ASSERT_EQ(client->Connect("127.0.0.1", port, nullptr, 0), CONNECT_STARTED);
    // Both sides are drained before anything is sent, so each has recorded its new connection
    // ahead of the test message.
    PumpUntil(client, ID_CONNECTION_REQUEST_ACCEPTED);
    PumpUntil(server, ID_NEW_INCOMING_CONNECTION);
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 1};
    client->Send(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, SystemAddress("127.0.0.1", port), false);
    PumpUntil(server, ID_TEST_MESSAGE);
    // Closing with true notifies the other side. Both peers are then drained, because "closed" has
    // to be recorded on each before Shutdown.
    client->CloseConnection(SystemAddress("127.0.0.1", port), true);
    PumpUntil(server, ID_DISCONNECTION_NOTIFICATION);
    PumpUntil(client, ID_DISCONNECTION_NOTIFICATION);
    // Shutdown comes before DetachPlugin; in the other order the plugins would already be gone and
    // "shutdown" would be missing from both lists.
    client->Shutdown(0);
    server->Shutdown(0);
    client->DetachPlugin(&clientPlugin);
    server->DetachPlugin(&serverPlugin);

    // The connection callback comes before the packet that reports the same event: "new incoming"
    // precedes its "receive", and "closed" precedes the disconnection notice.
    const std::vector<std::string> expectedServer = {"attach",
                                                     "startup",
                                                     "new incoming",
                                                     "receive " + Id(ID_NEW_INCOMING_CONNECTION),
                                                     "receive " + Id(ID_TEST_MESSAGE),
                                                     "closed " + std::to_string(LOST_REMOTE_NOTICE),
                                                     "receive " + Id(ID_DISCONNECTION_NOTIFICATION),
                                                     "shutdown",
                                                     "detach"};
    // The client closed the connection itself, yet its own plugin is also told LOST_REMOTE_NOTICE
    // and its application also gets a disconnection packet.
    const std::vector<std::string> expectedClient = {"attach",
                                                     "startup",
                                                     "new outgoing",
                                                     "receive " + Id(ID_CONNECTION_REQUEST_ACCEPTED),
                                                     "closed " + std::to_string(LOST_REMOTE_NOTICE),
                                                     "receive " + Id(ID_DISCONNECTION_NOTIFICATION),
                                                     "shutdown",
                                                     "detach"};
    EXPECT_EQ(Join(serverPlugin.Calls()), Join(expectedServer));
    EXPECT_EQ(Join(clientPlugin.Calls()), Join(expectedClient));
    EXPECT_EQ(serverPlugin.lastGuid, client->GetMyGUID());
    EXPECT_GT(serverPlugin.updates.load(), 0);
    KelvorTest::DestroyPeer(client);
    KelvorTest::DestroyPeer(server);
}

TEST(PluginCallbacks, RefusalsAndLossesCarryTheirReasons) {
    // A full server refuses; a silent close is reported as a lost connection.
    {
        // With no incoming slots the server refuses even the first connection.
        LoopbackPeer server(1, 0);
        LoopbackPeer client;
        RecordingPlugin plugin;
        client->AttachPlugin(&plugin);
        ASSERT_EQ(client->Connect("127.0.0.1", server.Port(), nullptr, 0), CONNECT_STARTED);
        PumpUntil(client.Get(), ID_NO_FREE_INCOMING_CONNECTIONS);
        client->DetachPlugin(&plugin);
        const std::vector<std::string> calls = plugin.Calls();
        // Guards the two indexed reads below. The client was already started when the plugin was
        // attached, so there is no "startup": index 0 is "attach", 1 the failure, 2 its packet,
        // and "detach" follows.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[1], "failed " + std::to_string(ATTEMPT_FAILED_NO_FREE_SLOTS));
        EXPECT_EQ(calls[2], "receive " + Id(ID_NO_FREE_INCOMING_CONNECTIONS));
    }
    {
        LoopbackPeer server;
        LoopbackPeer client;
        ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
        RecordingPlugin plugin;
        // Attached only after the connection stands, so no "new outgoing" is recorded and the
        // close lands at index 1.
        client->AttachPlugin(&plugin);
        // The false asks for a close without notice, which changes both the reason and the packet:
        // LOST_NO_RESPONSE with ID_CONNECTION_LOST instead of the disconnection notification.
        client->CloseConnection(SystemAddress("127.0.0.1", server.Port()), false);
        PumpUntil(client.Get(), ID_CONNECTION_LOST);
        client->DetachPlugin(&plugin);
        const std::vector<std::string> calls = plugin.Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[1], "closed " + std::to_string(LOST_NO_RESPONSE)) << Join(calls);
        EXPECT_EQ(calls[2], "receive " + Id(ID_CONNECTION_LOST)) << Join(calls);
    }
}

TEST(PluginVerdicts, ConsumeKeepAndPassInAttachmentOrder) {
    LoopbackPeer server, client;
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const SystemAddress serverAddress("127.0.0.1", server.Port());
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 7};

    struct Case {
        ReceiveVerdict first;
        bool secondSees;
        bool applicationSees;
    };
    // Only VERDICT_PASS_ON lets the message go further. The other two stop it at the first plugin,
    // so neither the second plugin nor the application sees it.
    const Case cases[] = {{VERDICT_PASS_ON, true, true}, {VERDICT_CONSUME, false, false}, {VERDICT_KEEP, false, false}};
    for (const Case &c : cases) {
        // New plugins for each case start with empty call lists and no kept packets, so one case
        // cannot satisfy the checks of the next.
        RecordingPlugin first(c.first), second;
        server->AttachPlugin(&first);
        server->AttachPlugin(&second);
        client->Send(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
        // The wait also drives the plugins, so it is needed even when no packet should come out. A
        // packet that must not arrive costs the full wait, hence 500 instead of 5000.
        Packet *seen = WaitForPacketId(server.Get(), ID_TEST_MESSAGE, c.applicationSees ? 5000 : 500);
        EXPECT_EQ(seen != nullptr, c.applicationSees) << "verdict " << c.first;
        server->DeallocatePacket(seen);
        const std::vector<std::string> secondCalls = second.Calls();
        const bool secondSaw =
            std::find(secondCalls.begin(), secondCalls.end(), "receive " + Id(ID_TEST_MESSAGE)) != secondCalls.end();
        EXPECT_EQ(secondSaw, c.secondSees) << "verdict " << c.first;
        if (c.first == VERDICT_KEEP) {
            // A kept packet must still be intact after the server has been drained. It never
            // reached the application, so the test gives it back to the server itself.
            ASSERT_EQ(first.kept.size(), 1u);
            EXPECT_EQ(first.kept[0]->data[1], 7);
            server->DeallocatePacket(first.kept[0]);
        }
        server->DetachPlugin(&second);
        server->DetachPlugin(&first);
    }
}

TEST(PluginLists, AttachDetachRules) {
    LoopbackPeer peer;
    RecordingPlugin a, b, c, stranger;
    peer->AttachPlugin(&a);
    // The second attach of the same plugin is ignored: OnAttach is not called again, and the list
    // stays "attach" rather than "attach, attach".
    peer->AttachPlugin(&a);
    EXPECT_EQ(Join(a.Calls()), "attach");
    EXPECT_EQ(a.GetKelPeerInterface(), peer.Get());

    peer->DetachPlugin(&stranger); // never attached: still told
    EXPECT_EQ(Join(stranger.Calls()), "detach");

    // Detaching A from A, B, C leaves C, B: the last takes its place.
    peer->AttachPlugin(&b);
    peer->AttachPlugin(&c);
    peer->DetachPlugin(&a);
    // The byte 0x86 (134) has to equal ID_TEST_MESSAGE, or PumpUntil would wait for a packet that
    // never comes.
    peer->SendLoopback("\x86", 1);
    PumpUntil(peer.Get(), ID_TEST_MESSAGE);
    const std::vector<std::string> bCalls = b.Calls(), cCalls = c.Calls();
    EXPECT_EQ(cCalls.back(), "receive " + Id(ID_TEST_MESSAGE));
    EXPECT_EQ(bCalls.back(), "receive " + Id(ID_TEST_MESSAGE));
    peer->DetachPlugin(&b);
    peer->DetachPlugin(&c);

    // Detaching from a peer that does not hold the plugin leaves its link alone.
    LoopbackPeer other;
    peer->AttachPlugin(&a);
    other->DetachPlugin(&a);
    EXPECT_EQ(a.GetKelPeerInterface(), peer.Get());
    peer->DetachPlugin(&a);
    // Only the detach by the peer that holds the plugin clears the link.
    EXPECT_EQ(a.GetKelPeerInterface(), nullptr);
}

// The order of C and B after detaching A, seen through which plugin gets a
// packet first.
class OrderPlugin : public PluginInterface2 {
  public:
    OrderPlugin(std::vector<char> &journal, char letter) : log(journal), name(letter) {}
    ReceiveVerdict OnReceive(Packet *) override {
        log.push_back(name);
        return VERDICT_PASS_ON;
    }
    // One journal shared by several plugins, which is what makes the order between them visible.
    // It is held by reference, so the vector must outlive the plugins.
    std::vector<char> &log;
    char name;
};

TEST(PluginLists, DetachMovesTheLastIntoTheHole) {
    LoopbackPeer peer;
    std::vector<char> log;
    OrderPlugin a(log, 'A'), b(log, 'B'), c(log, 'C');
    peer->AttachPlugin(&a);
    peer->AttachPlugin(&b);
    peer->AttachPlugin(&c);
    peer->DetachPlugin(&a);
    peer->SendLoopback("\x86", 1);
    PumpUntil(peer.Get(), ID_TEST_MESSAGE);
    // From A, B, C the last plugin moves into slot 0, leaving C, B. Closing the gap by shifting
    // would give "BC", and calling a plugin twice would give a third letter.
    EXPECT_EQ(std::string(log.begin(), log.end()), "CB");
    peer->DetachPlugin(&b);
    peer->DetachPlugin(&c);
}

// A plugin that, on its first packet, detaches itself and deletes another.
class DetachingPlugin : public PluginInterface2 {
  public:
    ReceiveVerdict OnReceive(Packet *) override {
        ++seen;
        // The victim goes first because detaching this plugin clears its peer link, and
        // GetKelPeerInterface() would then return null. The victim is detached before it is
        // deleted so the peer keeps no pointer to it, and the null stops a second delete on a
        // later packet.
        if (victim != nullptr) {
            GetKelPeerInterface()->DetachPlugin(victim);
            delete victim;
            victim = nullptr;
        }
        if (detachSelf) GetKelPeerInterface()->DetachPlugin(this);
        return VERDICT_PASS_ON;
    }
    RecordingPlugin *victim = nullptr;
    bool detachSelf = false;
    int seen = 0;
};

TEST(PluginLists, DetachingDuringDispatchSkipsNothingAndUsesNothingFreed) {
    LoopbackPeer peer;
    DetachingPlugin detacher;
    detacher.detachSelf = true;
    // On the heap, because OnReceive deletes it.
    detacher.victim = new RecordingPlugin();
    RecordingPlugin survivor;
    // The order sets up the hard case. Detaching the victim from detacher, victim, survivor leaves
    // detacher, survivor; detaching the detacher then moves the survivor into slot 0, which the
    // running dispatch has already passed. Simply going on to slot 1 would miss the survivor for
    // this packet.
    peer->AttachPlugin(&detacher);
    peer->AttachPlugin(detacher.victim);
    peer->AttachPlugin(&survivor);
    for (int i = 0; i < 3; ++i) peer->SendLoopback("\x86", 1);
    for (int i = 0; i < 3; ++i) PumpUntil(peer.Get(), ID_TEST_MESSAGE);
    // Three packets were queued, but the detacher left during the first, so it counts 1 while the
    // survivor must count all 3.
    EXPECT_EQ(detacher.seen, 1);
    EXPECT_EQ(detacher.GetKelPeerInterface(), nullptr);
    int survivorSaw = 0;
    for (const std::string &call : survivor.Calls())
        if (call == "receive " + Id(ID_TEST_MESSAGE)) ++survivorSaw;
    EXPECT_EQ(survivorSaw, 3);
    peer->DetachPlugin(&survivor);
}

// Reliability-layer plugins are called from the update thread too.
class RawPlugin : public PluginInterface2 {
  public:
    // Returning true is what asks for the datagram callbacks below.
    bool UsesReliabilityLayer() const override { return true; }
    void OnDirectSocketSend(const char *, BitSize_t bits, SystemAddress) override {
        sends += 1;
        lastBits = bits;
    }
    void OnDirectSocketReceive(const char *, BitSize_t, SystemAddress) override { receives += 1; }
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
    std::atomic<unsigned int> lastBits{0};
};

TEST(PluginLists, ReliabilityLayerPluginsSeeRawDatagramsAndSurviveChurn) {
    LoopbackPeer server, client;
    RawPlugin raw;
    client->AttachPlugin(&raw);
    ASSERT_TRUE(client->Ping("127.0.0.1", server.Port(), false));
    // Checked straight after Ping with no draining in between, so the datagram has to be sent, and
    // shown to the plugin, inside the call itself.
    EXPECT_EQ(raw.sends.load(), 1);
    // The size is passed in bits: 33 bytes are 264.
    EXPECT_EQ(raw.lastBits.load(), 33u * 8);
    PumpUntil(client.Get(), ID_UNCONNECTED_PONG);
    EXPECT_GE(raw.receives.load(), 1);
    client->DetachPlugin(&raw);

    // Attach and detach fresh plugins from this thread while the update
    // thread handshakes and carries traffic.
    std::atomic<bool> done{false};
    // Each plugin is deleted as soon as DetachPlugin returns, so that call must not return while
    // the update thread is still inside one of the plugin's callbacks.
    std::thread churn([&] {
        while (!done) {
            RawPlugin *plugin = new RawPlugin();
            server->AttachPlugin(plugin);
            // Gives the update thread a chance to run while the plugin is attached.
            KelSleep(0);
            server->DetachPlugin(plugin);
            delete plugin;
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client->Ping("127.0.0.1", server.Port(), false));
        PumpUntil(client.Get(), ID_UNCONNECTED_PONG);
    }
    // Has to be set before the join, since the churning thread loops until it sees it.
    done = true;
    churn.join();
}

// Counts the offline datagrams it is shown, by identifier.
class DatagramCounter : public PluginInterface2 {
  public:
    bool UsesReliabilityLayer() const override { return true; }
    void OnDirectSocketReceive(const char *data, BitSize_t bits, SystemAddress) override {
        // At least 8 bits are needed before the first byte may be read. The cast keeps the index
        // in 0 to 255: as a signed char, 0x86 would be -122.
        if (bits >= 8) ++counts[static_cast<unsigned char>(data[0])];
    }
    std::atomic<int> counts[256] = {};
};

// Each handshake datagram is shown once, like every other: server side the
// first request, client side both replies (from a hand-made server that
// sends exactly one of each).
TEST(PluginCallbacks, EachHandshakeDatagramIsShownOnce) {
    LoopbackPeer server;
    DatagramCounter atServer;
    server->AttachPlugin(&atServer);
    // A bare socket never repeats a request on its own, so the server's count can be checked for
    // exactly 1.
    KelvorTest::RawUdpSocket raw;
    KelvorTest::Bytes request = KelvorTest::OfflineHeader(ID_OPEN_CONNECTION_REQUEST_1);
    request.push_back(KELVOR_PROTOCOL_VERSION);
    request.resize(548, 0);
    ASSERT_TRUE(raw.SendTo(request, server.Port()));
    // The reply proves that the server has handled the request, so the counter is final when it is
    // read.
    const KelvorTest::Bytes reply = raw.Receive();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], ID_OPEN_CONNECTION_REPLY_1);
    EXPECT_EQ(atServer.counts[ID_OPEN_CONNECTION_REQUEST_1].load(), 1);
    server->DetachPlugin(&atServer);

    LoopbackPeer client;
    DatagramCounter atClient;
    client->AttachPlugin(&atClient);
    KelvorTest::HandMadePeer fakeServer;
    ASSERT_EQ(client->Connect("127.0.0.1", fakeServer.Port(), nullptr, 0), CONNECT_STARTED);
    ASSERT_TRUE(fakeServer.AcceptSlot());
    // The connection request follows the second reply, once the client has
    // handled it and every first reply before it (one for each first request
    // that reached the server: on a slow machine the client may repeat it).
    ASSERT_TRUE(fakeServer.WaitForMessageId(ID_CONNECTION_REQUEST));
    EXPECT_EQ(atClient.counts[ID_OPEN_CONNECTION_REPLY_1].load(), fakeServer.FirstRepliesSent());
    EXPECT_EQ(atClient.counts[ID_OPEN_CONNECTION_REPLY_2].load(), 1);
    client->DetachPlugin(&atClient);
}

// Sees every message inside the reliability layers, on the update thread.
class InternalPacketPlugin : public PluginInterface2 {
  public:
    bool UsesReliabilityLayer() const override { return true; }
    void OnInternalPacket(InternalPacket *, unsigned, SystemAddress, TimeMS, int isSend) override {
        (isSend ? sent : received) += 1;
    }
    void OnAck(unsigned, SystemAddress, TimeMS) override { acks += 1; }
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
    std::atomic<int> acks{0};
};

TEST(PluginCallbacks, ReliabilityLayerPluginsSeeMessagesAndAcknowledgements) {
    LoopbackPeer server, client;
    InternalPacketPlugin watcher;
    // Attached before connecting, so the handshake's messages are counted too.
    client->AttachPlugin(&watcher);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 3};
    for (int i = 0; i < 5; ++i)
        client->Send(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, SystemAddress("127.0.0.1", server.Port()),
                     false);
    for (int i = 0; i < 5; ++i) PumpUntil(server.Get(), ID_TEST_MESSAGE);
    // The server having the messages does not mean that their acknowledgements are back at the
    // client. The plugin stays attached until they are; if the wait runs out, the last check below
    // fails.
    KelvorTest::WaitUntil([&] { return watcher.acks >= 5; });
    client->DetachPlugin(&watcher);
    EXPECT_GE(watcher.sent.load(), 5);
    EXPECT_GE(watcher.received.load(), 1); // the handshake's replies at least
    EXPECT_GE(watcher.acks.load(), 5);
}

TEST(PluginUnified, WithoutATransport) {
    // Never attached to a peer, so its call list starts empty, without "attach".
    RecordingPlugin plugin;
    Packet *packet = plugin.AllocatePacketUnified(10);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->length, 10u);
    // Both sizes are set from the one argument: 10 bytes are 80 bits.
    EXPECT_EQ(packet->bitSize, 80u);
    EXPECT_TRUE(packet->separateData);
    plugin.DeallocPacketUnified(packet);

    const char message[] = {static_cast<char>(ID_TEST_MESSAGE)};
    plugin.SendUnified(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, SystemAddress("127.0.0.1", 1), false);
    // The message comes back through OnReceive before SendUnified returns, together with one
    // Update; nothing has to be drained.
    EXPECT_EQ(Join(plugin.Calls()), "receive " + Id(ID_TEST_MESSAGE));
    EXPECT_EQ(plugin.updates.load(), 1);
    // Neither a message to this guid nor a broadcast is handed back, so the list still holds the
    // single call from above.
    plugin.SendUnified(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, KelvorGUID(5), false);
    plugin.SendUnified(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, SystemAddress("127.0.0.1", 1), true);
    EXPECT_EQ(plugin.Calls().size(), 1u);
}

// Without a transport a plugin is handed its own message in a packet of its
// own: one it keeps holds its bytes after the caller's buffer changed.
TEST(PluginUnified, AKeptPacketWithoutATransportIsTheKeepersOwn) {
    RecordingPlugin plugin(VERDICT_KEEP);
    char message[] = {static_cast<char>(ID_TEST_MESSAGE), 'k'};
    plugin.SendUnified(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE, 0, SystemAddress("127.0.0.1", 1), false);
    ASSERT_EQ(plugin.kept.size(), 1u);
    // Changed after the send: the kept packet must still read 'k', which it could not if it
    // pointed into this buffer.
    message[1] = 'x';
    Packet *kept = plugin.kept[0];
    ASSERT_EQ(kept->length, 2u);
    EXPECT_EQ(kept->data[1], 'k');
    EXPECT_NE(kept->data, reinterpret_cast<unsigned char *>(message));
    plugin.DeallocPacketUnified(kept);
}

TEST(PluginCallbacks, TimestampedPacketsNeverLookLikeConnectionEvents) {
    LoopbackPeer peer;
    RecordingPlugin plugin;
    peer->AttachPlugin(&plugin);
    // Ten bytes: the timestamp identifier at 0, eight bytes of time at 1 to 8, and the identifier
    // of the message itself at 9.
    Packet *packet = peer->AllocatePacket(10);
    packet->data[0] = ID_TIMESTAMP;
    std::memset(packet->data + 1, 0, 8);
    packet->data[9] = ID_NEW_INCOMING_CONNECTION;
    peer->PushBackPacket(packet, false);
    // The packet is found by its first byte, ID_TIMESTAMP; the connection identifier at byte 9
    // plays no part in the search.
    PumpUntil(peer.Get(), ID_TIMESTAMP);
    peer->DetachPlugin(&plugin);
    // rfind with position 0 returns 0 only when the text begins with "new", so this rejects both
    // "new incoming" and "new outgoing".
    for (const std::string &call : plugin.Calls()) EXPECT_NE(call.rfind("new", 0), 0u) << call;
}

} // namespace
