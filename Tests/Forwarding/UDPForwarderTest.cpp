// The UDP forwarder over loopback: its answers to StartForwarding, relaying
// between two raw sockets that stand for the endpoints (on 127.0.0.2 and
// .3 where the platform lets sockets bind loopback aliases), strangers,
// empty and oversized datagrams, idle expiry, and endpoints whose NAT
// rewrote their port or that share one IP address.
#include "UDPForwarder.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackAliasesWork;
using KelvorTest::RawUdpSocket;

namespace {

typedef std::vector<unsigned char> Bytes;

SystemAddress Loopback(const char *ip, unsigned short port) { return SystemAddress(ip, port); }

// The next datagram on socket (true), with where it came from; false when
// none came within the bound.
bool Next(RawUdpSocket &socket, Bytes *data, unsigned short *fromPort = nullptr) {
    unsigned short port = 0;
    *data = socket.Receive(5000, &port);
    if (fromPort != nullptr) *fromPort = port;
    return port != 0;
}

class ForwarderTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(forwarder.Startup()); }

    // Two endpoints, on two addresses when the platform allows, and a
    // forwarding between them.
    void Open(const char *sourceIp, const char *destinationIp, unsigned int idleTimeoutMS = 10000) {
        source.reset(new RawUdpSocket(sourceIp));
        destination.reset(new RawUdpSocket(destinationIp));
        ASSERT_EQ(forwarder.StartForwarding(Loopback(sourceIp, source->Port()),
                                            Loopback(destinationIp, destination->Port()), idleTimeoutMS, nullptr, 2,
                                            &port, nullptr),
                  UDPFORWARDER_SUCCESS);
        ASSERT_NE(port, 0);
    }

    // Sends through the forwarding and checks that exactly the datagram
    // comes out on the other side, from the forwarding port.
    void ExpectRelayed(RawUdpSocket &from, RawUdpSocket &to, const Bytes &datagram) {
        ASSERT_TRUE(from.SendTo(datagram, SystemAddress("127.0.0.1", port)));
        Bytes received;
        unsigned short fromPort = 0;
        ASSERT_TRUE(Next(to, &received, &fromPort));
        EXPECT_EQ(received, datagram);
        EXPECT_EQ(fromPort, port);
    }

    UDPForwarder forwarder;
    std::unique_ptr<RawUdpSocket> source, destination;
    unsigned short port = 0;
};

TEST(UDPForwarder, StartForwardingAnswers) {
    UDPForwarder forwarder;
    const SystemAddress a("127.0.0.1", 40001), b("127.0.0.1", 40002), c("127.0.0.1", 40003),
        d("127.0.0.1", 40004), e("127.0.0.1", 40005);
    unsigned short port = 0;
    EXPECT_EQ(forwarder.StartForwarding(a, b, 1000, nullptr, 2, &port, nullptr), UDPFORWARDER_NOT_RUNNING);
    ASSERT_TRUE(forwarder.Startup());

    struct Case {
        const char *name;
        SystemAddress source, destination;
        unsigned int idleTimeoutMS;
        UDPForwarderResult result;
    } cases[] = {
        {"time-out 0", a, b, 0, UDPFORWARDER_INVALID_PARAMETERS},
        {"time-out 600001", a, b, 600001, UDPFORWARDER_INVALID_PARAMETERS},
        {"unassigned source", UNASSIGNED_SYSTEM_ADDRESS, b, 1000, UDPFORWARDER_INVALID_PARAMETERS},
        {"unassigned destination", a, UNASSIGNED_SYSTEM_ADDRESS, 1000, UDPFORWARDER_INVALID_PARAMETERS},
        {"time-out 600000", a, b, 600000, UDPFORWARDER_SUCCESS},
    };
    for (const Case &test : cases) {
        unsigned short out = 7;
        EXPECT_EQ(forwarder.StartForwarding(test.source, test.destination, test.idleTimeoutMS, nullptr, 2, &out,
                                            nullptr),
                  test.result)
            << test.name;
        if (test.result != UDPFORWARDER_SUCCESS) {
            EXPECT_EQ(out, 7) << test.name << ": port written on failure";
        }
    }
    EXPECT_EQ(forwarder.GetUsedForwardEntries(), 1);

    // The same pair, either way round: the existing port and socket.
    unsigned short firstPort = 0, againPort = 0, reversedPort = 0;
    unsigned int firstSocket = 0, reversedSocket = 1;
    ASSERT_EQ(forwarder.StartForwarding(c, d, 1000, nullptr, 2, &firstPort, &firstSocket), UDPFORWARDER_SUCCESS);
    EXPECT_EQ(forwarder.StartForwarding(c, d, 1000, nullptr, 2, &againPort, nullptr),
              UDPFORWARDER_FORWARDING_ALREADY_EXISTS);
    EXPECT_EQ(forwarder.StartForwarding(d, c, 1000, nullptr, 2, &reversedPort, &reversedSocket),
              UDPFORWARDER_FORWARDING_ALREADY_EXISTS);
    EXPECT_NE(firstPort, 0);
    EXPECT_EQ(againPort, firstPort);
    EXPECT_EQ(reversedPort, firstPort);
    EXPECT_EQ(reversedSocket, firstSocket);

    // A host address that is not one of this host's cannot be bound (Wine
    // binds any address to every interface), nor a name.
    if (LoopbackAliasesWork()) {
        EXPECT_EQ(forwarder.StartForwarding(b, c, 1000, "192.0.2.1", 2, nullptr, nullptr), UDPFORWARDER_BIND_FAILED);
    }
    EXPECT_EQ(forwarder.StartForwarding(b, d, 1000, "not-an-address", 2, nullptr, nullptr), UDPFORWARDER_BIND_FAILED);

    // The limit lets one entry more than itself exist.
    forwarder.SetMaxForwardEntries(1);
    EXPECT_EQ(forwarder.StartForwarding(a, e, 1000, nullptr, 2, nullptr, nullptr), UDPFORWARDER_NO_SOCKETS);
    forwarder.StopForwarding(d, c); // either order names the pair
    for (int waited = 0; forwarder.GetUsedForwardEntries() != 1 && waited < 10000; waited += 5) KelSleep(5);
    EXPECT_EQ(forwarder.GetUsedForwardEntries(), 1);
    EXPECT_EQ(forwarder.StartForwarding(a, e, 1000, nullptr, 2, nullptr, nullptr), UDPFORWARDER_SUCCESS);
    EXPECT_EQ(forwarder.StartForwarding(b, e, 1000, nullptr, 2, nullptr, nullptr), UDPFORWARDER_NO_SOCKETS);

    forwarder.Shutdown();
    EXPECT_EQ(forwarder.GetUsedForwardEntries(), 0);
    EXPECT_EQ(forwarder.StartForwarding(c, d, 1000, nullptr, 2, nullptr, nullptr), UDPFORWARDER_NOT_RUNNING);
    // It starts again.
    ASSERT_TRUE(forwarder.Startup());
    EXPECT_EQ(forwarder.StartForwarding(c, d, 1000, nullptr, 2, nullptr, nullptr), UDPFORWARDER_SUCCESS);
}

TEST_F(ForwarderTest, RelaysBothWaysWholeDatagramsOnly) {
    const bool aliases = LoopbackAliasesWork();
    ASSERT_NO_FATAL_FAILURE(Open(aliases ? "127.0.0.2" : "127.0.0.1", aliases ? "127.0.0.3" : "127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*source, *destination, Bytes{1, 2, 3}));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*destination, *source, Bytes{4, 5}));
    // The largest datagram that is relayed, and an empty one, which arrives once.
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*source, *destination, Bytes(UDPForwarder::MAX_DATAGRAM_BYTES, 0xAB)));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*destination, *source, Bytes{}));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*source, *destination, Bytes{6}));

    // One byte too long is dropped, not relayed cut; a stranger's datagram
    // is dropped; the forwarding keeps working, so the marker after them is
    // the next thing to arrive.
    const SystemAddress forwarding("127.0.0.1", port);
    ASSERT_TRUE(source->SendTo(Bytes(UDPForwarder::MAX_DATAGRAM_BYTES + 1, 0xCD), forwarding));
    RawUdpSocket sameIpStranger(aliases ? "127.0.0.2" : "127.0.0.1");
    ASSERT_TRUE(sameIpStranger.SendTo(Bytes{9, 9}, forwarding));
    if (aliases) {
        RawUdpSocket stranger("127.0.0.4");
        ASSERT_TRUE(stranger.SendTo(Bytes{8, 8}, forwarding));
    }
    ASSERT_TRUE(source->SendTo(Bytes{7}, forwarding));
    Bytes received;
    ASSERT_TRUE(Next(*destination, &received));
    EXPECT_EQ(received, Bytes{7});
    ASSERT_TRUE(destination->SendTo(Bytes{10}, forwarding));
    ASSERT_TRUE(Next(*source, &received));
    EXPECT_EQ(received, Bytes{10}) << "an empty datagram must arrive once, not again and again";
}

// Behind a NAT that rewrote their ports, the endpoints are taken on their
// first datagram by IP address alone; from then on only the learned exact
// address counts for that side.
TEST_F(ForwarderTest, LearnsRewrittenPorts) {
    if (!LoopbackAliasesWork()) GTEST_SKIP() << "sockets cannot bind loopback aliases here";
    RawUdpSocket realSource("127.0.0.2"), realDestination("127.0.0.3");
    // The configured ports are not the ones the endpoints send from.
    ASSERT_EQ(forwarder.StartForwarding(Loopback("127.0.0.2", 1), Loopback("127.0.0.3", 2), 10000, nullptr, 2, &port,
                                        nullptr),
              UDPFORWARDER_SUCCESS);
    const SystemAddress forwarding("127.0.0.1", port);
    // The source's first datagram goes to the configured destination, which
    // is nobody; then the destination speaks and both are learned.
    ASSERT_TRUE(realSource.SendTo(Bytes{1}, forwarding));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(realDestination, realSource, Bytes{2}));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(realSource, realDestination, Bytes{3}));

    RawUdpSocket otherPortOfSource("127.0.0.2");
    ASSERT_TRUE(otherPortOfSource.SendTo(Bytes{4}, forwarding));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(realSource, realDestination, Bytes{5}));
}

// Two endpoints behind one NAT share its address: the destination's first
// datagram, from its exact configured address, must not be taken for the
// source's.
TEST_F(ForwarderTest, TellsApartEndpointsSharingAnAddress) {
    ASSERT_NO_FATAL_FAILURE(Open("127.0.0.1", "127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*destination, *source, Bytes{1}));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*source, *destination, Bytes{2}));
}

TEST_F(ForwarderTest, IdleForwardingsExpire) {
    ASSERT_NO_FATAL_FAILURE(Open("127.0.0.1", "127.0.0.1", 1000));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(*source, *destination, Bytes{1}));
    EXPECT_EQ(forwarder.GetUsedForwardEntries(), 1);
    for (int waited = 0; forwarder.GetUsedForwardEntries() != 0 && waited < 30000; waited += 10) KelSleep(10);
    EXPECT_EQ(forwarder.GetUsedForwardEntries(), 0);
    // Its socket is closed: nothing is relayed any more.
    ASSERT_TRUE(source->SendTo(Bytes{2}, SystemAddress("127.0.0.1", port)));
    EXPECT_EQ(forwarder.StartForwarding(Loopback("127.0.0.1", source->Port()),
                                        Loopback("127.0.0.1", destination->Port()), 1000, nullptr, 2, nullptr, nullptr),
              UDPFORWARDER_SUCCESS)
        << "the pair can be forwarded again once its entry expired";
}

TEST_F(ForwarderTest, SendsFromAForwardingsSocket) {
    ASSERT_NO_FATAL_FAILURE(Open("127.0.0.1", "127.0.0.1"));
    const char probe[] = {42};
    ASSERT_TRUE(forwarder.SendFromForwarding(port, Loopback("127.0.0.1", destination->Port()), probe, 1));
    Bytes received;
    unsigned short fromPort = 0;
    ASSERT_TRUE(Next(*destination, &received, &fromPort));
    EXPECT_EQ(received, Bytes{42});
    EXPECT_EQ(fromPort, port);
    const std::vector<char> tooLong(UDPForwarder::MAX_DATAGRAM_BYTES + 1, 0);
    EXPECT_FALSE(forwarder.SendFromForwarding(port, Loopback("127.0.0.1", destination->Port()), tooLong.data(),
                                              static_cast<unsigned int>(tooLong.size())));
}

} // namespace
