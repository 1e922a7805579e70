// The UDP proxy in one process over loopback: a coordinator, proxy servers
// and clients as real peers. Logins; a forwarding through one server that
// real connections then cross; server choice by crafted ping reports (the
// endpoints are plain peers answering the coordinator by hand, so no kernel
// delay decides); servers that are full, refuse or stay silent; refusals at
// the coordinator; and what the client takes from whom.
#include "ForwardingTestSupport.h"

#include "UDPProxyClient.h"
#include "UDPProxyCommon.h"
#include "UDPProxyCoordinator.h"
#include "UDPProxyServer.h"

#include <gtest/gtest.h>

#include <string>

using namespace Kelvor;
using KelvorTest::Bytes;
using KelvorTest::Node;
using KelvorTest::PumpUntil;

namespace {

// Keeps each login answer as its message number, in arrival order. Tests wait until the list is no
// longer empty and then compare numbers, so the four callbacks need no checks of their own.
struct ServerEvents : UDPProxyServerResultHandler {
    std::vector<int> replies;
    void OnCoordinatorAcceptedLogin(KelString, UDPProxyServer *) override { replies.push_back(UDPPROXY_LOGIN_ACCEPTED); }
    void OnCoordinatorDuplicateLogin(KelString, UDPProxyServer *) override { replies.push_back(UDPPROXY_LOGIN_DUPLICATE); }
    void OnCoordinatorHasNoPassword(KelString, UDPProxyServer *) override { replies.push_back(UDPPROXY_LOGIN_NO_PASSWORD); }
    void OnCoordinatorRejectedPassword(KelString, UDPProxyServer *) override {
        replies.push_back(UDPPROXY_LOGIN_BAD_PASSWORD);
    }
};

// Flattens the plugin's different callbacks into one list, with the message number in what telling
// them apart. The target GUID and the plugin pointer are dropped, so a test tells requests apart
// by addresses and by order of arrival.
struct ClientEvents : UDPProxyClientResultHandler {
    struct Event {
        int what;
        std::string ip;
        unsigned short port;
        SystemAddress coordinator, source, target;
    };
    // Nothing here clears this list, so a test that makes several requests waits for its size to
    // grow rather than for it to be non-empty.
    std::vector<Event> events;
    void Add(int what, const char *ip, unsigned short port, SystemAddress coordinator, SystemAddress source,
             SystemAddress target) {
        // The refusals pass a null ip, and building a std::string from a null pointer is
        // undefined, so null is stored as an empty string.
        events.push_back(Event{what, ip != nullptr ? ip : "", port, coordinator, source, target});
    }
    void OnProxyReady(const char *ip, unsigned short port, SystemAddress c, SystemAddress s, SystemAddress t, KelvorGUID,
                      UDPProxyClient *) override {
        Add(UDPPROXY_READY, ip, port, c, s, t);
    }
    void OnProxyReadyNotice(const char *ip, unsigned short port, SystemAddress c, SystemAddress s, SystemAddress t,
                            KelvorGUID, UDPProxyClient *) override {
        Add(UDPPROXY_READY_NOTICE, ip, port, c, s, t);
    }
    void OnServerListEmpty(SystemAddress c, SystemAddress s, SystemAddress t, KelvorGUID, UDPProxyClient *) override {
        Add(UDPPROXY_SERVER_LIST_EMPTY, nullptr, 0, c, s, t);
    }
    void OnTargetNotConnected(SystemAddress c, SystemAddress s, SystemAddress t, KelvorGUID, UDPProxyClient *) override {
        Add(UDPPROXY_TARGET_NOT_CONNECTED, nullptr, 0, c, s, t);
    }
    void OnServersExhausted(SystemAddress c, SystemAddress s, SystemAddress t, KelvorGUID, UDPProxyClient *) override {
        Add(UDPPROXY_SERVERS_EXHAUSTED, nullptr, 0, c, s, t);
    }
    void OnAlreadyForwarding(const char *ip, unsigned short port, SystemAddress c, SystemAddress s, SystemAddress t,
                             KelvorGUID, UDPProxyClient *) override {
        Add(UDPPROXY_ALREADY_FORWARDING, ip, port, c, s, t);
    }
    // The pointer leads into the vector and is good only until the next event is added. Copy the
    // event if more pumping follows, and check for null when nothing may have arrived.
    const Event *Last() const { return events.empty() ? nullptr : &events.back(); }
};

// A proxy server: its peer, plugin and handler.
struct Server {
    // Members are destroyed in reverse order, so plugin and events go before node. The destructor
    // therefore detaches the plugin first, or the peer would be left holding a pointer to a
    // destroyed object.
    Node node;
    UDPProxyServer plugin;
    ServerEvents events;
    Server() {
        // The handler is set before the plugin is attached, so no answer can arrive while there is
        // nobody to record it.
        plugin.SetResultHandler(&events);
        node->AttachPlugin(&plugin);
    }
    ~Server() { node->DetachPlugin(&plugin); }
};

// A client endpoint with the client plugin.
struct Client {
    Node node;
    UDPProxyClient plugin;
    ClientEvents events;
    Client() {
        plugin.SetResultHandler(&events);
        node->AttachPlugin(&plugin);
    }
    ~Client() { node->DetachPlugin(&plugin); }
    // Lets a test write a->Connect(...) for the peer itself, while a.plugin and a.node reach the
    // other parts.
    KelPeerInterface *operator->() const { return node.peer.Get(); }
    SystemAddress Address() const { return node.Address(); }
    KelvorGUID Guid() const { return node.Guid(); }
};

// Shared by the coordinator and AddServer, so the two always match. Logins tries variants of it
// that differ only at the end; change those along with it.
const char PASSWORD[] = "correct horse";

// A coordinator, the proxy servers added to it, two client endpoints with
// the plugin and two plain ones whose answers the test crafts.
class World {
  public:
    World() {
        coordinatorNode->AttachPlugin(&coordinator);
        coordinator.SetRemoteLoginPassword(KelString::NonVariadic(PASSWORD));
        // Kept short because the silent server in ServerChoice costs this whole wait before the
        // next server is asked.
        coordinator.SetServerReplyWait(300);
    }
    ~World() { coordinatorNode->DetachPlugin(&coordinator); }

    // Built anew on every call, so servers added since the last one are included. A node held
    // outside servers, like the one in Logins, must be appended by the test or it is not pumped.
    std::vector<Node *> Nodes() {
        std::vector<Node *> nodes{&coordinatorNode, &a.node, &b.node, &plainSource, &plainTarget};
        for (auto &server : servers) nodes.push_back(&server->node);
        return nodes;
    }
    bool Pump(const std::function<bool()> &done) { return PumpUntil(Nodes(), done); }
    bool Connect(Node &from, Node &to) { return KelvorTest::Connect(Nodes(), from, to); }

    // A proxy server logged in to the coordinator.
    Server &AddServer() {
        // Each server is allocated on its own, so growing the vector does not move it. The
        // returned reference, the pointers from Nodes() and the plugin pointer given to the peer
        // all stay valid when more servers are added.
        servers.emplace_back(new Server());
        Server &server = *servers.back();
        // The connection has to come first: LoginToCoordinator returns false for a coordinator the
        // server is not connected to.
        EXPECT_TRUE(Connect(server.node, coordinatorNode));
        EXPECT_TRUE(server.plugin.LoginToCoordinator(KelString::NonVariadic(PASSWORD), coordinatorNode.Address()));
        EXPECT_TRUE(Pump([&] { return !server.events.replies.empty(); }));
        // Comparing whole vectors also checks that exactly one reply came. These are EXPECTs
        // because the ASSERT macros return without a value, which a function returning a reference
        // cannot do.
        EXPECT_EQ(server.events.replies, std::vector<int>{UDPPROXY_LOGIN_ACCEPTED});
        return server;
    }

    // The coordinator's ping request as a plain peer sees it, answered by
    // hand with these pings for the servers in login order.
    void AnswerProbe(Node &endpoint, const std::vector<unsigned short> &pings) {
        ASSERT_TRUE(Pump([&] { return endpoint.Count(ID_UDP_PROXY_GENERAL, UDPPROXY_PROBE_SERVERS) > 0; }));
        // This is a reference into the node's stored message, so it must be read before anything
        // is pumped again. The code below reads it all and only then queues the answer.
        const Bytes &probe = endpoint.Last(ID_UDP_PROXY_GENERAL)->data;
        BitStream in(const_cast<unsigned char *>(probe.data()), static_cast<unsigned int>(probe.size()), false);
        // Skips the message number and the sub-number, one byte each.
        in.IgnoreBytes(2);
        SystemAddress source, target;
        KelvorGUID guid;
        unsigned short count = 0;
        // The fields must be read in the order they were written. The GUID is read only to get
        // past it: the report carries source, target and count, then an address and a ping for
        // each server.
        ASSERT_TRUE(in.Read(source) && in.Read(target) && in.Read(guid) && in.Read(count));
        // Also guards pings[i] below: with a count larger than the vector the loop would read past
        // its end.
        ASSERT_EQ(count, pings.size());
        BitStream out;
        out.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
        out.Write(static_cast<MessageID>(UDPPROXY_PROBE_RESULTS));
        out.Write(source);
        out.Write(target);
        out.Write(count);
        for (unsigned short i = 0; i < count; ++i) {
            SystemAddress server;
            // Each address is sent back just as it was listed, so pings[0] goes to the first
            // server in the request, pings[1] to the second, and so on.
            ASSERT_TRUE(in.Read(server));
            out.Write(server);
            out.Write(pings[i]);
        }
        endpoint->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, coordinatorNode.Address(), false);
    }

    // The requester's outcome for a request between the plain endpoints
    // whose pings are crafted.
    const ClientEvents::Event *RequestBetweenPlainEndpoints(const std::vector<unsigned short> &sourcePings,
                                                            const std::vector<unsigned short> &targetPings) {
        // The requester a is neither source nor target here. That is allowed only because
        // plainSource is connected to the coordinator; otherwise the answer would be
        // UDPPROXY_TARGET_NOT_CONNECTED, as RefusalsAtTheCoordinator shows.
        EXPECT_TRUE(Connect(a.node, coordinatorNode) && Connect(plainSource, coordinatorNode) &&
                    Connect(plainTarget, coordinatorNode));
        EXPECT_TRUE(a.plugin.RequestForwarding(coordinatorNode.Address(), plainSource.Address(), plainTarget.Guid(),
                                               10000));
        // A failed ASSERT inside AnswerProbe returns from that method only, so this one carries
        // on. The result may then be null, which callers must check.
        AnswerProbe(plainSource, sourcePings);
        AnswerProbe(plainTarget, targetPings);
        EXPECT_TRUE(Pump([&] { return !a.events.events.empty(); }));
        return a.events.Last();
    }

    // Declared first and so destroyed last, after the coordinator plugin attached to it. That is
    // why the destructor of World detaches the plugin by hand.
    Node coordinatorNode{16};
    UDPProxyCoordinator coordinator;
    // In login order. ServerChoice uses the same index for its pings, its kinds and the chosen
    // server.
    std::vector<std::unique_ptr<Server>> servers;
    Client a, b;
    Node plainSource, plainTarget;
};

// World is a base, so each test starts with its own coordinator and no servers. ServerChoice is a
// plain TEST instead, because it needs a fresh World for every case.
class ProxyTest : public ::testing::Test, public World {};

TEST_F(ProxyTest, Logins) {
    // Not made by AddServer, which logs in at once and expects to be accepted, while this test
    // needs the refusals first.
    Server server;
    std::vector<Node *> nodes = Nodes();
    nodes.push_back(&server.node);
    ASSERT_TRUE(KelvorTest::Connect(nodes, server.node, coordinatorNode));
    const auto login = [&](const char *password) {
        // Old replies are cleared so that the wait ends on the answer to this attempt and not on
        // an earlier one.
        server.events.replies.clear();
        EXPECT_TRUE(server.plugin.LoginToCoordinator(KelString::NonVariadic(password), coordinatorNode.Address()));
        EXPECT_TRUE(PumpUntil(nodes, [&] { return !server.events.replies.empty(); }));
        // The EXPECT above does not stop on a time-out, so the empty list is handled here; -1 then
        // stands for no answer.
        return server.events.replies.empty() ? -1 : server.events.replies[0];
    };

    coordinator.SetRemoteLoginPassword(KelString());
    EXPECT_EQ(login(PASSWORD), UDPPROXY_LOGIN_NO_PASSWORD);
    coordinator.SetRemoteLoginPassword(KelString::NonVariadic(PASSWORD));
    // One attempt has the right length with a wrong last letter, the next is the right password
    // without its last letter. A comparison that stopped early or ignored the length would accept
    // one of them.
    EXPECT_EQ(login("correct horsf"), UDPPROXY_LOGIN_BAD_PASSWORD);
    EXPECT_EQ(login("correct hors"), UDPPROXY_LOGIN_BAD_PASSWORD);
    EXPECT_EQ(login(PASSWORD), UDPPROXY_LOGIN_ACCEPTED);
    EXPECT_TRUE(server.plugin.IsLoggedInTo(coordinatorNode.Address()));
    EXPECT_FALSE(server.plugin.LoginToCoordinator(KelString::NonVariadic(PASSWORD), coordinatorNode.Address())) << "already logged in";
    // The three refused logins before the accepted one left no entry behind.
    EXPECT_EQ(coordinator.GetServerList().size(), 1u);

    // Detached and attached again over the same connection: the coordinator
    // still lists it.
    server.node->DetachPlugin(&server.plugin);
    server.node->AttachPlugin(&server.plugin);
    // Detaching made the plugin forget its login, although the connection stayed up. Without that
    // the next call would be refused locally, as above, and the coordinator could not answer with
    // a duplicate.
    EXPECT_FALSE(server.plugin.IsLoggedInTo(coordinatorNode.Address()));
    EXPECT_EQ(login(PASSWORD), UDPPROXY_LOGIN_DUPLICATE);
    EXPECT_FALSE(server.plugin.LoginToCoordinator(KelString::NonVariadic(PASSWORD), UNASSIGNED_SYSTEM_ADDRESS)) << "not connected";
}

TEST_F(ProxyTest, OneServerForwardsRealConnections) {
    Server &server = AddServer();
    ASSERT_TRUE(Connect(a.node, coordinatorNode) && Connect(b.node, coordinatorNode));
    // An unassigned source stands for the requester itself, which the check of ready.source
    // against a's address confirms below.
    ASSERT_TRUE(a.plugin.RequestForwarding(coordinatorNode.Address(), UNASSIGNED_SYSTEM_ADDRESS, b.Guid(), 10000));
    // Waits for both sides, since the answer to a and the notice to b travel over different
    // connections and either may come first.
    ASSERT_TRUE(Pump([&] { return !a.events.events.empty() && !b.events.events.empty(); }));
    // Copies, not pointers: b receives another event further down, and that may move the stored
    // ones.
    const ClientEvents::Event ready = *a.events.Last(), notice = *b.events.Last();
    ASSERT_EQ(ready.what, UDPPROXY_READY);
    ASSERT_EQ(notice.what, UDPPROXY_READY_NOTICE);
    EXPECT_EQ(ready.ip, "127.0.0.1");
    EXPECT_NE(ready.port, 0);
    EXPECT_EQ(notice.port, ready.port);
    EXPECT_EQ(ready.source, a.Address());
    EXPECT_EQ(ready.target, b.Address());
    EXPECT_EQ(ready.coordinator, coordinatorNode.Address());
    EXPECT_EQ(a.node.Count(ID_UDP_PROXY_GENERAL, UDPPROXY_PROBE_SERVERS), 0u) << "one server needs no pings";
    EXPECT_EQ(server.plugin.GetForwarder().GetUsedForwardEntries(), 1);

    // A second request for the pair, either way round, while it lasts.
    ASSERT_TRUE(b.plugin.RequestForwarding(coordinatorNode.Address(), UNASSIGNED_SYSTEM_ADDRESS, a.Guid(), 10000));
    // Two, because b already holds the notice from a's request; the second event is the answer to
    // its own.
    ASSERT_TRUE(Pump([&] { return b.events.events.size() == 2; }));
    EXPECT_EQ(b.events.Last()->what, UDPPROXY_ALREADY_FORWARDING);
    // The coordinator answers this from its own record of the request, without asking the server,
    // and gives no address or port. When the server itself reports an existing forwarding both are
    // filled in, as SucceededRequestsExpire checks.
    EXPECT_EQ(b.events.Last()->ip, "");
    EXPECT_EQ(b.events.Last()->port, 0);

    // The source connects to the forwarding port; the target sees the
    // connection arrive from it.
    ASSERT_EQ(a->Connect("127.0.0.1", ready.port, nullptr, 0), CONNECT_STARTED);
    // Asked of b, because the connection must be complete at the target, which did nothing to
    // start it.
    ASSERT_TRUE(Pump([&] { return b->GetConnectionState(a.Guid()) == LINK_CONNECTED; }));
    EXPECT_EQ(b->GetSystemAddressFromGuid(a.Guid()), SystemAddress("127.0.0.1", ready.port));
}

// A forwarding that succeeded is remembered for its idle time-out only:
// then a request for the pair is asked of the server again, which answers
// with the forwarding's port while it still has it.
TEST_F(ProxyTest, SucceededRequestsExpire) {
    AddServer();
    ASSERT_TRUE(Connect(a.node, coordinatorNode) && Connect(b.node, coordinatorNode));
    ASSERT_TRUE(a.plugin.RequestForwarding(coordinatorNode.Address(), UNASSIGNED_SYSTEM_ADDRESS, b.Guid(), 300));
    ASSERT_TRUE(Pump([&] { return !a.events.events.empty(); }));
    ASSERT_EQ(a.events.Last()->what, UDPPROXY_READY);
    const unsigned short port = a.events.Last()->port;
    // Success does not remove the request. It stays pending for the time-out given above, and that
    // is what makes an early repeat end in UDPPROXY_ALREADY_FORWARDING.
    EXPECT_EQ(coordinator.GetPendingRequestCount(), 1u);
    ASSERT_TRUE(Pump([&] { return coordinator.GetPendingRequestCount() == 0; }));
    ASSERT_TRUE(a.plugin.RequestForwarding(coordinatorNode.Address(), UNASSIGNED_SYSTEM_ADDRESS, b.Guid(), 300));
    ASSERT_TRUE(Pump([&] { return a.events.events.size() == 2; }));
    const ClientEvents::Event &again = *a.events.Last();
    // Both outcomes are right, because the coordinator's record and the server's entry expire
    // separately. If the entry is still there, its old port comes back; if it is gone, a new
    // forwarding is made, whose port may differ and so is not compared.
    if (again.what == UDPPROXY_ALREADY_FORWARDING) {
        EXPECT_EQ(again.port, port) << "the server's own forwarding, not the coordinator's pending request";
        EXPECT_EQ(again.ip, "127.0.0.1");
    } else {
        EXPECT_EQ(again.what, UDPPROXY_READY) << UDPProxyMessageName(again.what);
    }
}

TEST_F(ProxyTest, RefusalsAtTheCoordinator) {
    ASSERT_TRUE(Connect(a.node, coordinatorNode) && Connect(b.node, coordinatorNode));
    const SystemAddress coordinatorAddress = coordinatorNode.Address();
    // Must run before AddServer below, since the empty list is the thing under test.
    ASSERT_TRUE(a.plugin.RequestForwarding(coordinatorAddress, UNASSIGNED_SYSTEM_ADDRESS, b.Guid(), 10000));
    ASSERT_TRUE(Pump([&] { return !a.events.events.empty(); }));
    EXPECT_EQ(a.events.Last()->what, UDPPROXY_SERVER_LIST_EMPTY);

    AddServer();
    // byAddress picks the overload that is called, and with it which of the two target fields
    // counts; the other is just a filler.
    struct Case {
        const char *name;
        SystemAddress source;
        bool byAddress;
        SystemAddress targetAddress;
        KelvorGUID targetGuid;
    } cases[] = {
        {"unknown GUID", UNASSIGNED_SYSTEM_ADDRESS, false, UNASSIGNED_SYSTEM_ADDRESS, KelvorGUID(12345)},
        {"address of nobody connected", UNASSIGNED_SYSTEM_ADDRESS, true, SystemAddress("127.0.0.1", 9), {}},
        {"a source that is neither the requester nor connected", SystemAddress("127.0.0.1", 9), false,
         UNASSIGNED_SYSTEM_ADDRESS, b.Guid()},
    };
    for (const Case &test : cases) {
        // The list already holds the answer from the empty server list, so each case waits for one
        // more: the first goes from 1 to 2, the second from 2 to 3.
        const size_t before = a.events.events.size();
        ASSERT_TRUE(test.byAddress
                        ? a.plugin.RequestForwarding(coordinatorAddress, test.source, test.targetAddress, 10000)
                        : a.plugin.RequestForwarding(coordinatorAddress, test.source, test.targetGuid, 10000));
        ASSERT_TRUE(Pump([&] { return a.events.events.size() > before; })) << test.name;
        EXPECT_EQ(a.events.Last()->what, UDPPROXY_TARGET_NOT_CONNECTED) << test.name;
    }
    // The refusals were decided at the coordinator, so no forwarding was opened on the server.
    EXPECT_EQ(servers[0]->plugin.GetForwarder().GetUsedForwardEntries(), 0);

    // Without a handler, or without a connection to the coordinator, nothing is sent.
    UDPProxyClient unattached;
    EXPECT_FALSE(unattached.RequestForwarding(coordinatorAddress, UNASSIGNED_SYSTEM_ADDRESS, b.Guid(), 10000));
    EXPECT_FALSE(a.plugin.RequestForwarding(SystemAddress("127.0.0.1", 9), UNASSIGNED_SYSTEM_ADDRESS, b.Guid(), 10000));
}

// Which server is asked, from crafted ping reports. Servers in login
// order; "full" ones answer UDPFORWARDER_NO_SOCKETS, "silent" ones were
// re-attached and never answer.
TEST(UDPProxy, ServerChoice) {
    struct Case {
        const char *name;
        // One ping for each server, in login order. Both lists must be as long as kinds, or
        // AnswerProbe fails on the count. In the first case the sums are 100 + 50 = 150 and 10 +
        // 80 = 90, so server 1 is chosen.
        std::vector<unsigned short> sourcePings, targetPings;
        std::vector<const char *> kinds;
        int outcome;
        int chosen; // the server whose forwarder has the entry; -1 none
    } cases[] = {
        {"smaller sum first", {100, 10}, {50, 80}, {"ok", "ok"}, UDPPROXY_READY, 1},
        {"equal sums keep login order", {40, 60}, {60, 40}, {"ok", "ok"}, UDPPROXY_READY, 0},
        {"equal sums, the first full: the second still tried", {50, 50}, {50, 50}, {"full", "ok"}, UDPPROXY_READY, 1},
        {"unanswered pings score alike", {1000, 1000}, {1000, 1000}, {"full", "ok"}, UDPPROXY_READY, 1},
        {"a silent server is passed over", {10, 90}, {10, 90}, {"silent", "ok"}, UDPPROXY_READY, 1},
        {"every server full", {10, 20}, {10, 20}, {"full", "full"}, UDPPROXY_SERVERS_EXHAUSTED, -1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        World world;
        for (const char *kind : test.kinds) {
            Server &server = world.AddServer();
            const std::string what = kind;
            if (what == "full") {
                // The limit lets one more than itself exist: fill that one.
                server.plugin.GetForwarder().SetMaxForwardEntries(0);
                // The two endpoints never send anything; the long time-out keeps their entry in
                // place until the case is over, so the server stays full.
                ASSERT_EQ(server.plugin.GetForwarder().StartForwarding(SystemAddress("127.0.0.1", 1),
                                                                       SystemAddress("127.0.0.1", 2), 60000, nullptr,
                                                                       2, nullptr, nullptr),
                          UDPFORWARDER_SUCCESS);
            } else if (what == "silent") {
                // The coordinator still lists the server, but the plugin no longer counts itself
                // as logged in, as Logins shows. In the silent case its sum of 20 beats 180, so it
                // is asked first and the other only after the reply wait.
                server.node->DetachPlugin(&server.plugin);
                server.node->AttachPlugin(&server.plugin);
            }
        }
        const ClientEvents::Event *outcome = world.RequestBetweenPlainEndpoints(test.sourcePings, test.targetPings);
        ASSERT_NE(outcome, nullptr);
        EXPECT_EQ(outcome->what, test.outcome) << UDPProxyMessageName(outcome->what);
        for (size_t i = 0; i < world.servers.size(); ++i) {
            const int used = world.servers[i]->plugin.GetForwarder().GetUsedForwardEntries();
            // A full server always holds its filler entry, and the chosen one holds the new
            // forwarding. For "full", "ok" with server 1 chosen that gives 1 + 0 and 0 + 1; when
            // every server is full, each keeps just its filler.
            const int expected = (std::string(test.kinds[i]) == "full" ? 1 : 0) + (static_cast<int>(i) == test.chosen ? 1 : 0);
            EXPECT_EQ(used, expected) << "server " << i;
        }
        if (test.outcome == UDPPROXY_READY) {
            EXPECT_TRUE(world.Pump([&] {
                // plainTarget has no client plugin to turn the notice into a callback, so the raw
                // message is counted.
                return world.plainTarget.Count(ID_UDP_PROXY_GENERAL, UDPPROXY_READY_NOTICE) == 1;
            }));
            EXPECT_EQ(outcome->source, world.plainSource.Address());
        }
    }
}

// The client takes answers only from the coordinator it asked, for the
// pair it asked about; a ping request with more servers than allowed is
// dropped; unanswered servers are reported with ping 1000.
TEST_F(ProxyTest, ClientTakesAnswersOnlyForItsRequests) {
    // Plain peers without a coordinator plugin, so the test decides every byte a receives. The
    // real coordinator takes no part.
    Node &fakeCoordinator = plainSource, &other = plainTarget;
    ASSERT_TRUE(Connect(a.node, fakeCoordinator) && Connect(a.node, other));
    // Writes the layout of a ready answer whatever the sub-number, so the refusal below also
    // carries an address and a port.
    const auto answer = [&](Node &from, unsigned char subId, const SystemAddress &source, const SystemAddress &target,
                            KelvorGUID guid) {
        BitStream out;
        out.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
        out.Write(subId);
        out.Write(source);
        out.Write(target);
        out.Write(guid);
        out.Write(KelString::NonVariadic("127.0.0.1"));
        out.Write(static_cast<unsigned short>(5555));
        from->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, a.Address(), false);
    };
    // Belongs to no node, which does not matter here because the fake coordinator looks nothing
    // up.
    const KelvorGUID target(777);
    ASSERT_TRUE(a.plugin.RequestForwarding(fakeCoordinator.Address(), UNASSIGNED_SYSTEM_ADDRESS, target, 10000));
    answer(other, UDPPROXY_READY, a.Address(), other.Address(), target);                 // not the coordinator asked
    answer(fakeCoordinator, UDPPROXY_READY, a.Address(), other.Address(), KelvorGUID(778)); // not the pair asked about
    // Sent after the wrong pair on the same ordered connection, so that one has been handled by
    // the time this arrives. Had it been accepted, the first event would be UDPPROXY_READY.
    answer(fakeCoordinator, UDPPROXY_SERVERS_EXHAUSTED, a.Address(), other.Address(), target);
    // The request must be closed before the next answer is sent, or that answer would still be a
    // valid one.
    ASSERT_TRUE(Pump([&] { return !a.events.events.empty(); }));
    answer(fakeCoordinator, UDPPROXY_READY, a.Address(), other.Address(), target); // the request is answered already
    answer(other, UDPPROXY_READY_NOTICE, other.Address(), a.Address(), target);    // notices come from any connection
    ASSERT_TRUE(Pump([&] { return a.events.events.size() == 2; }));
    EXPECT_EQ(a.events.events[0].what, UDPPROXY_SERVERS_EXHAUSTED);
    EXPECT_EQ(a.events.events[1].what, UDPPROXY_READY_NOTICE);

    // Ping requests: one with too many servers is dropped; then one naming a
    // silent address and a real peer.
    KelvorTest::RawUdpSocket silentSocket;
    // The socket stays open but never answers, which also keeps any other program from taking the
    // port and replying.
    const SystemAddress silentAddress("127.0.0.1", silentSocket.Port());
    // The source serves as a label: the report repeats it, so port 1 or 2 tells which of the two
    // requests was answered.
    const auto probe = [&](const SystemAddress &source, const std::vector<SystemAddress> &serverAddresses) {
        BitStream out;
        out.Write(static_cast<MessageID>(ID_UDP_PROXY_GENERAL));
        out.Write(static_cast<MessageID>(UDPPROXY_PROBE_SERVERS));
        out.Write(source);
        out.Write(a.Address());
        out.Write(a.Guid());
        out.Write(static_cast<unsigned short>(serverAddresses.size()));
        for (const SystemAddress &server : serverAddresses) out.Write(server);
        fakeCoordinator->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, a.Address(), false);
    };
    // One address more than the limit. It goes out first on the same ordered connection, so it is
    // handled before the valid request.
    probe(SystemAddress("127.0.0.1", 1), std::vector<SystemAddress>(UDPPROXY_MAX_PING_SERVERS + 1, other.Address()));
    probe(SystemAddress("127.0.0.1", 2), {silentAddress, other.Address()});
    ASSERT_TRUE(Pump([&] { return fakeCoordinator.Count(ID_UDP_PROXY_GENERAL, UDPPROXY_PROBE_RESULTS) > 0; }));
    const Bytes &report = fakeCoordinator.Last(ID_UDP_PROXY_GENERAL)->data;
    BitStream in(const_cast<unsigned char *>(report.data()), static_cast<unsigned int>(report.size()), false);
    in.IgnoreBytes(2);
    SystemAddress source, reportTarget, first, second;
    unsigned short count = 0, firstPing = 0, secondPing = 0;
    // The same layout that AnswerProbe writes by hand: no GUID, and the count followed by pairs of
    // address and ping. A change to the format has to be made in both places.
    ASSERT_TRUE(in.Read(source) && in.Read(reportTarget) && in.Read(count));
    EXPECT_EQ(source, SystemAddress("127.0.0.1", 2)) << "the oversized request must not be pinged";
    ASSERT_EQ(count, 2);
    ASSERT_TRUE(in.Read(first) && in.Read(firstPing) && in.Read(second) && in.Read(secondPing));
    EXPECT_EQ(first, silentAddress);
    EXPECT_EQ(firstPing, UDPPROXY_UNANSWERED_PING);
    EXPECT_EQ(second, other.Address());
    // Strictly below the value for no answer, so a real ping was measured and the silent server
    // did not spoil the result of the other.
    EXPECT_LT(secondPing, UDPPROXY_UNANSWERED_PING);
}

} // namespace
