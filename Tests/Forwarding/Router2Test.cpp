// The router over loopback with real peers: a source and an endpoint that
// are not connected, and routers connected to both. A routing established
// and crossed by a real connection; refusals, including by the router that
// was chosen; no path; a confirmation whose bounce never comes; a re-route
// through a second router when the first stops, without a new handshake;
// the connection lost when no router is left; and forged messages.
#include "ForwardingTestSupport.h"

#include "Router2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Kelvor;
using KelvorTest::Bytes;
using KelvorTest::Node;
using KelvorTest::PumpUntil;

namespace {

const unsigned char USER_MESSAGE = ID_USER_PACKET_ENUM + 1;

// Consumes the relayed answers to the router's probes, so this system
// never bounces them back: its half of the confirmation never arrives.
struct DropMiniPunchReplies : PluginInterface2 {
    ReceiveVerdict OnReceive(Packet *packet) override {
        return packet->length >= 2 && packet->data[0] == ID_OUT_OF_BAND_INTERNAL && packet->data[1] == 5
                   ? VERDICT_CONSUME
                   : VERDICT_PASS_ON;
    }
};

// A router whose pings to everyone read as 50 ms.
struct SlowRouter : Router2 {
    int AveragePing(const KelvorGUID &) override { return 50; }
};

struct RoutedNode {
    explicit RoutedNode(int maximumForwardingRequests = 0, PluginInterface2 *before = nullptr, Router2 *plugin = nullptr)
        : owned(plugin != nullptr ? plugin : new Router2()), router(*owned) {
        if (before != nullptr) node->AttachPlugin(before);
        router.SetMaximumForwardingRequests(maximumForwardingRequests);
        node->AttachPlugin(&router);
    }
    ~RoutedNode() { node->DetachPlugin(&router); }
    Node node;
    std::unique_ptr<Router2> owned;
    Router2 &router;
};

class RouterTest : public ::testing::Test {
  protected:
    std::vector<Node *> Nodes() {
        std::vector<Node *> nodes{&source.node, &endpoint.node, &fake};
        for (auto &router : routers) nodes.push_back(&router->node);
        return nodes;
    }
    bool Pump(const std::function<bool()> &done, unsigned int timeoutMs = 10000) {
        return PumpUntil(Nodes(), done, timeoutMs);
    }
    bool Connect(Node &a, Node &b) { return KelvorTest::Connect(Nodes(), a, b); }

    // A router connected to source and endpoint.
    RoutedNode &AddRouter(int maximumForwardingRequests, Router2 *plugin = nullptr) {
        routers.emplace_back(new RoutedNode(maximumForwardingRequests, nullptr, plugin));
        RoutedNode &router = *routers.back();
        EXPECT_TRUE(Connect(source.node, router.node));
        EXPECT_TRUE(Connect(endpoint.node, router.node));
        return router;
    }

    // Waits for the routing's outcome at the source: its first byte.
    int Outcome() {
        int outcome = -1;
        Pump([&] {
            for (const Node::Received &received : source.node.inbox) {
                const unsigned char id = received.data.empty() ? 0 : received.data[0];
                if (id == ID_ROUTER_2_FORWARDING_ESTABLISHED || id == ID_ROUTER_2_FORWARDING_NO_PATH ||
                    id == ID_CONNECTION_LOST || id == ID_ROUTER_2_REROUTED)
                    outcome = id;
            }
            return outcome != -1;
        });
        return outcome;
    }

    // The forwarding port the last establishment or re-route named.
    unsigned short ForwardingPort(unsigned char id) {
        const Node::Received *received = source.node.Last(id);
        if (received == nullptr) return 0;
        BitStream in(const_cast<unsigned char *>(received->data.data()),
                     static_cast<unsigned int>(received->data.size()), false);
        in.IgnoreBytes(1);
        KelvorGUID guid;
        unsigned short port = 0;
        return in.Read(guid) && guid == endpoint.node.Guid() && in.Read(port) ? port : 0;
    }

    // Establishes a routing and connects through it; the router's port.
    unsigned short RouteAndConnect() {
        EXPECT_TRUE(source.router.EstablishRouting(endpoint.node.Guid()));
        EXPECT_EQ(Outcome(), ID_ROUTER_2_FORWARDING_ESTABLISHED);
        const unsigned short port = ForwardingPort(ID_ROUTER_2_FORWARDING_ESTABLISHED);
        EXPECT_NE(port, 0);
        EXPECT_EQ(source.node->Connect("127.0.0.1", port, nullptr, 0), CONNECT_STARTED);
        EXPECT_TRUE(Pump([&] {
            return source.node->GetConnectionState(endpoint.node.Guid()) == LINK_CONNECTED &&
                   endpoint.node->GetConnectionState(source.node.Guid()) == LINK_CONNECTED;
        }));
        return port;
    }

    // A message from source to endpoint arrives (and which address it came from there).
    bool MessageCrosses(unsigned char marker) {
        const unsigned char message[2] = {USER_MESSAGE, marker};
        source.node->Send(reinterpret_cast<const char *>(message), 2, HIGH_PRIORITY_FOR_TEST, DELIVER_RELIABLE_ORDERED, 0,
                          endpoint.node.Guid(), false);
        return Pump([&] {
            for (const Node::Received &received : endpoint.node.inbox)
                if (received.data.size() == 2 && received.data[0] == USER_MESSAGE && received.data[1] == marker)
                    return true;
            return false;
        });
    }
    static const PacketPriority HIGH_PRIORITY_FOR_TEST = PRIORITY_HIGH;

    RoutedNode source, endpoint;
    Node fake; // a plain peer that speaks the router's messages by hand
    std::vector<std::unique_ptr<RoutedNode>> routers;
};

TEST_F(RouterTest, EstablishedAndCrossedByAConnection) {
    RoutedNode &router = AddRouter(4);
    const unsigned short port = RouteAndConnect();
    EXPECT_EQ(endpoint.node->GetSystemAddressFromGuid(source.node.Guid()), SystemAddress("127.0.0.1", port))
        << "the connection arrives from the forwarding port";
    EXPECT_EQ(endpoint.node.Count(ID_ROUTER_2_REROUTED), 1u);
    EXPECT_TRUE(source.router.IsRoutedConnection(endpoint.node.Guid()));
    EXPECT_TRUE(endpoint.router.IsRoutedConnection(source.node.Guid()));
    EXPECT_EQ(router.router.GetMiniPunchCount(), 0u);
    EXPECT_TRUE(MessageCrosses(1));

    // Both sides raised the routed connection's time-out, by exactly 10 s,
    // and each further notice raises it by as much again.
    const SystemAddress endpointAsSeen = source.node->GetSystemAddressFromGuid(endpoint.node.Guid());
    const SystemAddress sourceAsSeen = endpoint.node->GetSystemAddressFromGuid(source.node.Guid());
    EXPECT_TRUE(Pump([&] { return endpoint.node->GetTimeoutTime(sourceAsSeen) == 20000; }));
    EXPECT_EQ(source.node->GetTimeoutTime(endpointAsSeen), 20000u);
    const unsigned char increase[2] = {ID_ROUTER_2_INTERNAL, 3};
    source.node->Send(reinterpret_cast<const char *>(increase), 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                      endpoint.node.Guid(), false);
    EXPECT_TRUE(Pump([&] { return endpoint.node->GetTimeoutTime(sourceAsSeen) == 30000; }));

    // Already connected: refused, nothing sent.
    EXPECT_FALSE(source.router.EstablishRouting(endpoint.node.Guid()));
    EXPECT_EQ(source.router.GetConnectionRequestCount(), 0u);
}

TEST_F(RouterTest, NoPath) {
    // Nobody connected at all; then only the endpoint (nobody to ask);
    // then a router that does not route for others.
    EXPECT_FALSE(source.router.EstablishRouting(endpoint.node.Guid()));
    ASSERT_TRUE(Connect(source.node, endpoint.node));
    source.node->CloseConnection(endpoint.node.Guid(), true);
    ASSERT_TRUE(Pump([&] { return source.node->GetConnectionState(endpoint.node.Guid()) >= LINK_CLOSED; }));

    AddRouter(0);
    ASSERT_TRUE(source.router.EstablishRouting(endpoint.node.Guid()));
    EXPECT_EQ(Outcome(), ID_ROUTER_2_FORWARDING_NO_PATH);
    const Node::Received *failure = source.node.Last(ID_ROUTER_2_FORWARDING_NO_PATH);
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->generatedLocally);
    EXPECT_EQ(failure->guid, endpoint.node.Guid());
    EXPECT_EQ(source.router.GetConnectionRequestCount(), 0u);
}

// The candidate that answered best refuses when asked: the next best is
// asked, not left waiting.
TEST_F(RouterTest, RefusalByTheChosenRouterMovesToTheNext) {
    RoutedNode &real = AddRouter(4, new SlowRouter());
    ASSERT_TRUE(Connect(source.node, fake));
    ASSERT_TRUE(source.router.EstablishRouting(endpoint.node.Guid()));
    const auto reply = [&](bool canForward) {
        BitStream out;
        out.Write(static_cast<MessageID>(ID_ROUTER_2_INTERNAL));
        out.Write(static_cast<MessageID>(1));
        out.Write(endpoint.node.Guid());
        out.Write(canForward);
        if (canForward) {
            out.Write(static_cast<uint16_t>(0));
            out.Write(static_cast<uint16_t>(0));
        }
        fake->Send(&out, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, source.node.Guid(), false);
    };
    ASSERT_TRUE(Pump([&] { return fake.Count(ID_ROUTER_2_INTERNAL, 0) == 1; }));
    reply(true); // a route of 0 ms against the real router's 50
    ASSERT_TRUE(Pump([&] { return fake.Count(ID_ROUTER_2_INTERNAL, 2) == 1; })) << "the fake is asked first";
    reply(false);
    EXPECT_EQ(Outcome(), ID_ROUTER_2_FORWARDING_ESTABLISHED);
    const Node::Received *established = source.node.Last(ID_ROUTER_2_FORWARDING_ESTABLISHED);
    ASSERT_NE(established, nullptr);
    EXPECT_EQ(established->guid, real.node.Guid());
}

TEST_F(RouterTest, UnconfirmedForwardingFailsAtItsDeadline) {
    DropMiniPunchReplies drop;
    RoutedNode silentEndpoint(0, &drop);
    routers.emplace_back(new RoutedNode(4));
    RoutedNode &router = *routers.back();
    std::vector<Node *> nodes = Nodes();
    nodes.push_back(&silentEndpoint.node);
    ASSERT_TRUE(KelvorTest::Connect(nodes, source.node, router.node));
    ASSERT_TRUE(KelvorTest::Connect(nodes, silentEndpoint.node, router.node));
    ASSERT_TRUE(source.router.EstablishRouting(silentEndpoint.node.Guid()));
    // The router confirms for a while (the source bounces, the endpoint
    // never does), then gives up and tells the source.
    ASSERT_TRUE(PumpUntil(nodes, [&] { return router.router.GetMiniPunchCount() == 1; }));
    ASSERT_TRUE(PumpUntil(nodes, [&] { return source.node.Count(ID_ROUTER_2_FORWARDING_NO_PATH) == 1; }));
    EXPECT_EQ(router.router.GetMiniPunchCount(), 0u);
    EXPECT_EQ(source.node.Count(ID_ROUTER_2_FORWARDING_ESTABLISHED), 0u);
    EXPECT_EQ(silentEndpoint.node.Count(ID_ROUTER_2_REROUTED), 0u);
    silentEndpoint.node->DetachPlugin(&drop);
}

TEST_F(RouterTest, ReroutedThroughASecondRouterWithoutANewHandshake) {
    RoutedNode &first = AddRouter(4);
    RouteAndConnect();
    ASSERT_TRUE(MessageCrosses(1));
    RoutedNode &second = AddRouter(4);

    source.node.inbox.clear();
    first.node->Shutdown(500);
    EXPECT_EQ(Outcome(), ID_ROUTER_2_REROUTED);
    const unsigned short port = ForwardingPort(ID_ROUTER_2_REROUTED);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(Pump([&] {
        return source.node->GetSystemAddressFromGuid(endpoint.node.Guid()) == SystemAddress("127.0.0.1", port) &&
               endpoint.node->GetSystemAddressFromGuid(source.node.Guid()) == SystemAddress("127.0.0.1", port);
    }));
    EXPECT_TRUE(MessageCrosses(2));
    EXPECT_EQ(endpoint.node.Count(ID_NEW_INCOMING_CONNECTION), 1u) << "no second handshake";
    EXPECT_EQ(source.node.Count(ID_CONNECTION_REQUEST_ACCEPTED), 0u) << "no second handshake";
    EXPECT_EQ(second.router.GetMiniPunchCount(), 0u);
}

TEST_F(RouterTest, ConnectionLostWhenNoRouterIsLeft) {
    RoutedNode &only = AddRouter(4);
    RouteAndConnect();
    source.node.inbox.clear();
    only.node->Shutdown(500);
    EXPECT_EQ(Outcome(), ID_CONNECTION_LOST);
    const Node::Received *lost = source.node.Last(ID_CONNECTION_LOST);
    ASSERT_NE(lost, nullptr);
    EXPECT_TRUE(lost->generatedLocally);
    EXPECT_EQ(lost->guid, endpoint.node.Guid());
    EXPECT_FALSE(source.router.IsRoutedConnection(endpoint.node.Guid()));
}

// Messages a connected system forges: a re-route of a direct connection,
// an establishment nobody asked for and a failure packet from the network.
TEST_F(RouterTest, ForgedMessagesMoveNothing) {
    ASSERT_TRUE(Connect(endpoint.node, fake));
    RoutedNode &router = AddRouter(4);
    const SystemAddress direct = endpoint.node->GetSystemAddressFromGuid(router.node.Guid());

    BitStream reroute;
    reroute.Write(static_cast<MessageID>(ID_ROUTER_2_REROUTED));
    reroute.Write(router.node.Guid());
    reroute.Write(static_cast<uint16_t>(9));
    fake->Send(&reroute, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, endpoint.node.Guid(), false);
    BitStream established;
    established.Write(static_cast<MessageID>(ID_ROUTER_2_FORWARDING_ESTABLISHED));
    established.Write(router.node.Guid());
    established.Write(static_cast<uint16_t>(9));
    fake->Send(&established, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0, endpoint.node.Guid(), false);
    const unsigned char noPath[2] = {ID_ROUTER_2_FORWARDING_NO_PATH, 0};
    fake->Send(reinterpret_cast<const char *>(noPath), 2, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0,
               endpoint.node.Guid(), false);
    const unsigned char marker[2] = {USER_MESSAGE, 7};
    fake->Send(reinterpret_cast<const char *>(marker), 2, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED, 0,
               endpoint.node.Guid(), false);
    ASSERT_TRUE(Pump([&] { return endpoint.node.Count(USER_MESSAGE) == 1; }));
    EXPECT_EQ(endpoint.node.Count(ID_ROUTER_2_REROUTED), 0u);
    EXPECT_EQ(endpoint.node.Count(ID_ROUTER_2_FORWARDING_ESTABLISHED), 0u);
    EXPECT_EQ(endpoint.node.Count(ID_ROUTER_2_FORWARDING_NO_PATH), 0u);
    EXPECT_FALSE(endpoint.router.IsRoutedConnection(router.node.Guid()));
    EXPECT_EQ(endpoint.node->GetSystemAddressFromGuid(router.node.Guid()), direct);
}

} // namespace
