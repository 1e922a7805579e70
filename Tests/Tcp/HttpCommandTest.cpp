// `kelvor http` end to end: the built tool fetching from nginx and from an
// openssl s_server with certificates made for the test, and refusing a
// server whose certificate names another host (Linux; the servers are
// started on 127.0.0.1 and killed by their pid when the test ends).
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace KelvorTest;

namespace {

class KelvorHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
    }
    // Runs kelvor http with the arguments; its exit status, its output in *output.
    int Http(const std::vector<std::string> &arguments, std::string *output) {
        std::vector<std::string> command = {KELVOR_CLI_PATH, "http"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProgram(command, output);
    }
};

TEST_F(KelvorHttp, FetchesFromNginxAndFailsOnAMissingFile) {
    NginxServer nginx;
    std::string error;
    if (!nginx.Start(&error)) {
        if (FindProgram("nginx").empty()) GTEST_SKIP() << error;
        FAIL() << error;
    }
    ASSERT_TRUE(nginx.Serve("hello.txt", "hello from nginx\n"));
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port());
    std::string output;
    EXPECT_EQ(Http({base + "/hello.txt"}, &output), 0) << output;
    EXPECT_NE(output.find("HTTP/1.1 200 OK"), std::string::npos) << output;
    EXPECT_NE(output.find("hello from nginx\n"), std::string::npos) << output;
    EXPECT_EQ(Http({base + "/missing.txt"}, &output), 1) << output;
    EXPECT_NE(output.find("404"), std::string::npos) << output;
}

TEST_F(KelvorHttp, FetchesOverTLSAndRefusesAWrongCertificate) {
    TemporaryDirectory directory;
    TestCertificates certificates;
    std::string error;
    if (!certificates.Make(directory, &error)) GTEST_SKIP() << error;
    ASSERT_TRUE(directory.Write("secret.txt", "over TLS\n"));
    HelperProcess good, wrong;
    for (HelperProcess *server : {&good, &wrong}) {
        const bool isGood = server == &good;
        ASSERT_TRUE(server->Start({FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:0", "-WWW", "-cert",
                                   isGood ? certificates.serverCertificate : certificates.wrongNameCertificate, "-key",
                                   isGood ? certificates.serverKey : certificates.wrongNameKey},
                                  directory.Path()));
    }
    const int goodPort = good.WaitForPort(), wrongPort = wrong.WaitForPort();
    ASSERT_TRUE(goodPort != 0 && wrongPort != 0) << good.Output() << wrong.Output();

    std::string output;
    int status = Http({"https://localhost:" + std::to_string(goodPort) + "/secret.txt", "--ca-file", certificates.caFile},
                      &output);
    if (status == 1 && output.find("no TLS") != std::string::npos) GTEST_SKIP() << "this build has no TLS";
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("over TLS\n"), std::string::npos) << output;

    status = Http({"https://localhost:" + std::to_string(wrongPort) + "/secret.txt", "--ca-file", certificates.caFile},
                  &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("certificate verify failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("over TLS"), std::string::npos) << output;
    // Without the test's CA the good server is not trusted either.
    EXPECT_EQ(Http({"https://localhost:" + std::to_string(goodPort) + "/secret.txt"}, &output), 1) << output;
}

TEST_F(KelvorHttp, WrongUsageExitsWithTwo) {
    std::string output;
    EXPECT_EQ(Http({}, &output), 2);
    EXPECT_EQ(Http({"ftp://127.0.0.1/"}, &output), 2);
    EXPECT_EQ(Http({"http://127.0.0.1/", "--timeout", "zero"}, &output), 2);
}

} // namespace
