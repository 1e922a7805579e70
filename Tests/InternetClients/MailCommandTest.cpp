// kelvor mail end to end, with the built tool: delivered to aiosmtpd plain,
// and with STARTTLS and a password; wrong usage and a server that is not
// there (Linux; the servers are started on 127.0.0.1 by the test).
#include "InternetTestSupport.h"
#include "TCPInterface.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KelvorTest;

namespace {

class KelvorMail : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
        // The second line starts with a dot, which SMTP doubles on the way; the payload check
        // below shows that it arrives single again.
        ASSERT_TRUE(directory.Write("body.txt", "Hello from kelvor mail.\n.dotted line\n"));
        ASSERT_TRUE(directory.Write("notes.txt", "attached notes\n"));
    }
    // Runs kelvor mail with the body file on standard input.
    int Mail(const std::vector<std::string> &arguments, std::string *output) {
        // exec replaces the shell with the tool, so the exit status is the tool's own. The quotes
        // keep an argument such as "try it" in one piece, which means that no argument may contain
        // a single quote.
        std::string command = std::string("exec '") + KELVOR_CLI_PATH + "' mail";
        for (const std::string &argument : arguments) command += " '" + argument + "'";
        command += " < '" + directory.File("body.txt") + "'";
        return RunProgram({"/bin/sh", "-c", command}, output);
    }
    TemporaryDirectory directory;
};

// Two deliveries in one test: a plain one whose message is checked part by part, then one over
// STARTTLS with a password, run once with the test's CA and once without it.
TEST_F(KelvorMail, DeliversPlainAndWithStartTlsAndAPassword) {
    if (!HasAiosmtpd()) GTEST_SKIP() << "aiosmtpd is not installed for /usr/bin/python3";
    HelperProcess plain;
    int port = 0;
    std::string error, output;
    ASSERT_TRUE(StartHelper(&plain, "smtp_server.py", {}, &port, &error)) << error;
    const std::string server = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Mail({"--server", server, "--from", "alice@test.example", "--to", "bob@test.example", "--subject",
                    "try it", "--attach", directory.File("notes.txt")},
                   &output),
              0)
        << output;
    // "attached notes" has 14 characters and its newline makes 15.
    EXPECT_NE(output.find("attaching notes.txt (15 bytes)"), std::string::npos) << output;
    EXPECT_NE(output.find("accepted by " + server), std::string::npos) << output;
    const std::vector<std::string> messages = WaitForLines(plain, "{\"event\": \"message\"", 1);
    ASSERT_EQ(messages.size(), 1u);
    Json message;
    ASSERT_TRUE(ParseJson(messages[0], &message));
    EXPECT_EQ(message.Hex("subject"), "try it");
    ASSERT_EQ(message["parts"].items.size(), 2u);
    // The body text arrives with its line ends turned into CRLF and one more added at the end,
    // while the attachment below keeps its single "\n" byte for byte.
    EXPECT_EQ(message["parts"].items[0].Hex("payload"), "Hello from kelvor mail.\r\n.dotted line\r\n\r\n");
    EXPECT_EQ(message["parts"].items[1].Hex("payload"), "attached notes\n");

    // The plain half has run by now, so its failures still count where the rest is skipped.
    if (!Kelvor::TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
    TestCertificates certificates;
    ASSERT_TRUE(certificates.Make(directory, &error)) << error;
    ASSERT_TRUE(directory.Write("password", TestSecret() + "\n"));
    HelperProcess secured;
    // port is overwritten with the second server's; the first one's address lives on in server.
    ASSERT_TRUE(StartHelper(&secured, "smtp_server.py",
                            {"--cert", certificates.serverCertificate, "--key", certificates.serverKey, "--user",
                             "alice", "--password-file", directory.File("password")},
                            &port, &error))
        << error;
    const std::string securedServer = "localhost:" + std::to_string(port);
    const std::vector<std::string> credentials = {
        "--server",         securedServer, "--from", "alice@test.example", "--to",
        "bob@test.example", "--user",      "alice",  "--password-file",    directory.File("password")};
    std::vector<std::string> trusted = credentials;
    // The CA file is the one difference between the two runs, so the second run's failure can be
    // put down to the certificate.
    trusted.insert(trusted.end(), {"--ca-file", certificates.caFile});
    EXPECT_EQ(Mail(trusted, &output), 0) << output;
    EXPECT_NE(output.find("accepted by " + securedServer), std::string::npos) << output;
    EXPECT_EQ(WaitForLines(secured, "{\"event\": \"message\"", 1).size(), 1u);
    // Without the test's CA the certificate fails its check: no password leaves.
    EXPECT_EQ(Mail(credentials, &output), 1) << output;
    EXPECT_NE(output.find("TLS with the server failed, so the password is not sent"), std::string::npos) << output;
    EXPECT_NE(output.find("certificate verify failed"), std::string::npos) << output;
    // The helper's output covers both runs: the one authentication is that of the delivered mail,
    // and the refused run added none.
    EXPECT_EQ(LinesWithPrefix(secured.Output(), "{\"event\": \"auth\"").size(), 1u);
}

// Exit status 2 means that the command line was not accepted, 1 that the mail could not be
// delivered.
TEST_F(KelvorMail, WrongUsageExitsWithTwoAndNoServerWithOne) {
    std::string output;
    EXPECT_EQ(Mail({"--from", "a@test.example", "--to", "b@test.example"}, &output), 2) << output;
    EXPECT_NE(output.find("usage: kelvor mail"), std::string::npos) << output;
    // A user without a password file is wrong usage. Status 2 rather than 1 shows that this is
    // found without an attempt to connect deciding the result.
    EXPECT_EQ(Mail({"--server", "127.0.0.1:1", "--from", "a@x", "--to", "b@x", "--user", "a"}, &output), 2) << output;
    // The same kind of call with complete arguments gets as far as connecting to a port where no
    // server was started, hence 1.
    EXPECT_EQ(Mail({"--server", "127.0.0.1:" + std::to_string(FreePort()), "--from", "a@x", "--to", "b@x"}, &output), 1)
        << output;
    EXPECT_NE(output.find("kelvor mail: Failed to connect to host"), std::string::npos) << output;
    // Run without the shell, as the help needs no body on standard input.
    EXPECT_EQ(RunProgram({KELVOR_CLI_PATH, "mail", "--help"}, &output), 0);
    EXPECT_NE(output.find("STARTTLS"), std::string::npos) << output;
}

} // namespace
