// TCPInterface::StartTLS: a plain connection turned into TLS where it
// stands, against the TLS helper server of the TCP tests (which takes a TLS
// handshake as the first bytes of a connection), with the test's
// certificates; and a build without TLS, which leaves the connection plain.
#include "InternetTestSupport.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

TEST(StartTLS, UpgradesAPlainConnectionAndClosesOneWhoseCertificateFails) {
    if (!TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
    if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
    TemporaryDirectory directory;
    TestCertificates certificates;
    std::string error;
    ASSERT_TRUE(certificates.Make(directory, &error)) << error;
    HelperProcess good, wrong;
    int goodPort = 0, wrongPort = 0;
    ASSERT_TRUE(StartHelper(&good, "tls_server.py",
                            {"--cert", certificates.serverCertificate, "--key", certificates.serverKey}, &goodPort,
                            &error))
        << error;
    ASSERT_TRUE(StartHelper(&wrong, "tls_server.py",
                            {"--cert", certificates.wrongNameCertificate, "--key", certificates.wrongNameKey},
                            &wrongPort, &error))
        << error;
    Started<> client(0, 2);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client->SetTLSTrust(certificates.caFile.c_str(), nullptr));

    const SystemAddress upgraded = client->Connect("127.0.0.1", static_cast<unsigned short>(goodPort), true);
    ASSERT_NE(upgraded, UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_FALSE(client->IsTLSConnection(upgraded));
    ASSERT_TRUE(client->StartTLS(upgraded, "localhost"));
    EXPECT_TRUE(client->IsTLSConnection(upgraded));
    ASSERT_TRUE(client->Send("hello", 5, upgraded, false));
    std::string echoed;
    ASSERT_TRUE(ReceiveBytes(client.Get(), 5, &echoed));
    EXPECT_EQ(echoed, "hello");
    EXPECT_TRUE(good.WaitForLine("HANDSHAKE OK", nullptr));
    // Once TLS, or for no connection at all, there is nothing to upgrade.
    EXPECT_FALSE(client->StartTLS(upgraded, "localhost"));
    EXPECT_FALSE(client->StartTLS(SystemAddress("127.0.0.1", 9), "localhost"));

    const SystemAddress refused = client->Connect("127.0.0.1", static_cast<unsigned short>(wrongPort), true);
    ASSERT_NE(refused, UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_FALSE(client->StartTLS(refused, "localhost"));
    char reason[256];
    client->GetLastConnectionFailure(reason, sizeof(reason));
    EXPECT_NE(std::string(reason).find("certificate verify failed"), std::string::npos) << reason;
    EXPECT_EQ(WaitForLost(client.Get()), refused);
    // Nothing of the application went out on it.
    EXPECT_TRUE(wrong.WaitForLine("HANDSHAKE FAILED", nullptr)) << wrong.Output();
    EXPECT_EQ(wrong.Output().find("RECEIVED"), std::string::npos);
    EXPECT_EQ(client->GetConnectionCount(), 1);
}

TEST(StartTLS, WithoutTLSTheConnectionStaysPlainAndWorks) {
    if (TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has TLS";
    Started<> server(1), client(0, 1);
    ASSERT_TRUE(server.Ok() && client.Ok());
    const SystemAddress connection = client->Connect("127.0.0.1", server.Port(), true);
    ASSERT_NE(connection, UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_FALSE(client->StartTLS(connection, "localhost"));
    EXPECT_EQ(client->GetConnectionCount(), 1);
    ASSERT_TRUE(client->Send("plain", 5, connection, false));
    std::string received;
    ASSERT_TRUE(ReceiveBytes(server.Get(), 5, &received));
    EXPECT_EQ(received, "plain");
}

} // namespace
