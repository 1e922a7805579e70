// DynDNS against the two endpoints of a dynamic-DNS service played by
// Tests/Helpers/dyndns_server.py on 127.0.0.1: the check page (plain) and the
// update endpoint (TLS with the test's certificates, or plain when set
// insecure). Where no helper program runs, in-process servers show the plain
// paths and the clean failure of the TLS update.
#include "DynDNS.h"
#include "DynDNSAnswer.h"
#include "InternetTestSupport.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <unistd.h>
#endif

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const char *const NO_ADDRESS_PAGE = "HTTP/1.0 200 OK\\r\\n\\r\\n<html>no address here</html>";

// An encoder of its own, to check the library's.
std::string Base64(const std::string &bytes) {
    static const char map[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (size_t j = 0; j < 4; ++j) out += j <= n ? map[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

std::string UpdateRequest(const std::string &query, const std::string &host, const std::string &credentials) {
    return "GET /nic/update?" + query + "&wildcard=NOCHG&mx=NOCHG&backmx=NOCHG HTTP/1.0\nHost: " + host +
           "\nAuthorization: Basic " + Base64(credentials) + "\r\nUser-Agent: Halden Software LLC - PC - 1.0\n\n";
}

// The request with its credentials blanked, for messages.
std::string Redacted(std::string request) {
    const size_t at = request.find("Basic ");
    if (at != std::string::npos) request.replace(at + 6, request.find('\r', at) - at - 6, "(credentials)");
    return request;
}

// Drives a request to its end.
bool RunToEnd(DynDNS &client, int timeoutMs = 30000) {
    return WaitUntil(
        [&] {
            client.Update();
            return !client.IsRunning();
        },
        timeoutMs);
}

std::vector<std::string> Requests(HelperProcess &server, size_t count, int timeoutMs = 30000) {
    std::vector<std::string> requests;
    for (const std::string &line : WaitForLines(server, "REQUEST ", count, timeoutMs))
        requests.push_back(FromHex(line.substr(8)));
    return requests;
}

#if !defined(_WIN32)
// This process's TCP sockets that listen (Linux).
size_t ListeningSocketsOfThisProcess() {
    std::set<std::string> ours;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(fds)) {
            char target[128] = {0};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
                std::string(target).compare(0, 8, "socket:[") == 0)
                ours.insert(std::string(target).substr(8, std::string(target).size() - 9));
        }
        closedir(fds);
    }
    size_t listening = 0;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        char local[64], remote[64], state[8];
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) ==
                4 &&
            std::string(state) == "0A" && ours.count(std::to_string(inode)) > 0)
            ++listening;
    }
    return listening;
}
#else
size_t ListeningSocketsOfThisProcess() { return 0; }
#endif

class DynDNSServers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
        if (!TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
        std::string error;
        ASSERT_TRUE(certificates.Make(directory, &error)) << error;
        credentials = "kelvor-test:" + TestSecret();
    }
    void StartCheck(HelperProcess *server, const std::vector<std::string> &options) {
        std::vector<std::string> arguments = {"--role", "check"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string error;
        ASSERT_TRUE(StartHelper(server, "dyndns_server.py", arguments, &checkPort, &error)) << error;
    }
    // The update endpoint over TLS with answers (JSON) by host name.
    void StartUpdate(HelperProcess *server, const std::string &answers, bool tls = true, bool wrongName = false) {
        ASSERT_TRUE(directory.Write("answers.json", answers));
        std::vector<std::string> arguments = {"--role", "update", "--answers", directory.File("answers.json")};
        if (tls) {
            arguments.insert(arguments.end(),
                             {"--cert", wrongName ? certificates.wrongNameCertificate : certificates.serverCertificate,
                              "--key", wrongName ? certificates.wrongNameKey : certificates.serverKey});
        }
        std::string error;
        ASSERT_TRUE(StartHelper(server, "dyndns_server.py", arguments, &updatePort, &error)) << error;
    }
    void Configure(DynDNS &client) {
        ASSERT_TRUE(client.SetCheckEndpoint("127.0.0.1", static_cast<unsigned short>(checkPort)));
        ASSERT_TRUE(client.SetUpdateEndpoint("127.0.0.1", static_cast<unsigned short>(updatePort)));
        client.SetTLSTrust(certificates.caFile.c_str(), nullptr);
    }

    TemporaryDirectory directory;
    TestCertificates certificates;
    std::string credentials;
    int checkPort = 0, updatePort = 0;
};

struct AnswerCase {
    const char *host;
    std::string reply; // "" for a mode
    const char *mode;
    size_t split; // 0: in one piece
    DynDnsResultCode code;
    const char *publicAddress;
};

std::string AnswersJson(const std::vector<AnswerCase> &cases) {
    std::string json = "{";
    for (const AnswerCase &c : cases) {
        if (json.size() > 1) json += ",";
        std::string reply;
        for (char ch : c.reply)
            reply += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
        json += "\"" + std::string(c.host) + "\": {\"mode\": \"" + c.mode + "\", \"reply\": \"" + reply + "\"";
        if (c.split != 0) json += ", \"split\": " + std::to_string(c.split);
        json += "}";
    }
    return json + "}";
}

std::string Answer(const std::string &word) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + word;
}

// Every answer word in table order, a prefix, an unknown word, no anchor,
// split answers, silence and an early close; each with the exact request.
TEST_F(DynDNSServers, AnswersBecomeTheirCodesAndTheRequestIsExact) {
    const std::string splitWord = Answer("badauth"), splitAddress = Answer("good 127.0.0.9");
    const std::vector<AnswerCase> cases = {
        {"case-good", Answer("good 127.0.0.9"), "reply", 0, RC_SUCCESS, "127.0.0.9"},
        {"case-nochg", Answer("nochg 127.0.0.9"), "reply", 0, RC_NO_CHANGE, ""},
        {"case-abuse", Answer("abuse"), "reply", 0, RC_ABUSE, ""},
        {"case-badagent", Answer("badagent"), "reply", 0, RC_BAD_AGENT, ""},
        {"case-badauth", Answer("badauth"), "reply", 0, RC_BAD_AUTH, ""},
        {"case-badsys", Answer("badsys"), "reply", 0, RC_BAD_SYS, ""},
        {"case-dnserr", Answer("dnserr"), "reply", 0, RC_DNS_ERROR, ""},
        {"case-donator", Answer("!donator"), "reply", 0, RC_NOT_DONATOR, ""},
        {"case-nohost", Answer("nohost"), "reply", 0, RC_NO_HOST, ""},
        {"case-notfqdn", Answer("notfqdn"), "reply", 0, RC_NOT_FQDN, ""},
        {"case-numhost", Answer("numhost"), "reply", 0, RC_NUM_HOST, ""},
        {"case-yours", Answer("!yours"), "reply", 0, RC_NOT_YOURS, ""},
        {"case-911", Answer("911"), "reply", 0, RC_911, ""},
        {"case-prefix", Answer("goodbye"), "reply", 0, RC_SUCCESS, ""},
        {"case-unknown", Answer("whatever"), "reply", 0, RC_UNKNOWN_RESULT, ""},
        {"case-no-anchor", "HTTP/1.0 200 OK\r\n\r\ngood 127.0.0.9", "reply", 0, RC_PARSING_FAILURE, ""},
        {"case-split-word", splitWord, "reply", splitWord.size() - 4, RC_BAD_AUTH, ""},
        {"case-split-address", splitAddress, "reply", splitAddress.size() - 4, RC_SUCCESS, "127.0.0.9"},
        {"case-silent", "", "silent", 0, RC_DYNDNS_TIMEOUT, ""},
        {"case-close", "", "close", 0, RC_CONNECTION_LOST_WITHOUT_RESPONSE, ""},
    };
    HelperProcess check, update;
    StartCheck(&check, {"--page", NO_ADDRESS_PAGE});
    StartUpdate(&update, AnswersJson(cases));
    for (size_t i = 0; i < cases.size(); ++i) {
        const AnswerCase &c = cases[i];
        SCOPED_TRACE(c.host);
        DynDNS client;
        Configure(client);
        client.UpdateHostIPAsynch(c.host, nullptr, credentials.c_str());
        ASSERT_TRUE(RunToEnd(client));
        EXPECT_EQ(client.GetResultCode(), c.code) << client.GetResultText();
        EXPECT_STREQ(client.GetResultText(), DynDNSResultText(c.code));
        EXPECT_STREQ(client.GetPublicAddressText(), c.publicAddress);
        const std::vector<std::string> requests = Requests(update, i + 1);
        ASSERT_EQ(requests.size(), i + 1);
        const std::string expected = UpdateRequest(std::string("hostname=") + c.host, "127.0.0.1", credentials);
        EXPECT_TRUE(requests[i] == expected) << Redacted(requests[i]) << "\nexpected\n" << Redacted(expected);
    }
    EXPECT_STREQ(DynDNSResultText(RC_SUCCESS),
                 "DNS update success.\nPlease wait up to 60 seconds for the change to take effect.\n");
    EXPECT_STREQ(DynDNSResultText(RC_ABUSE), "Host has been blocked. You will need to contact DynDNS to reenable.");
}

// The check page decides whether the update is needed at all; what it shows
// stays the public address unless the service says another.
TEST_F(DynDNSServers, NoUpdateWhenTheNameResolvesToTheCheckedAddress) {
    HelperProcess check, update;
    StartCheck(&check, {"--page", "HTTP/1.0 200 OK\\r\\n\\r\\n<body>Current IP Address: 127.0.0.1</body>"});
    StartUpdate(&update, "{\"127.0.0.2\": {\"reply\": \"" +
                             std::string("HTTP/1.0 200 OK\\r\\nConnection: close\\r\\n\\r\\nnochg") + "\"}}");
    DynDNS client;
    Configure(client);
    client.UpdateHostIPAsynch("localhost", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_DNS_ALREADY_SET);
    EXPECT_STREQ(client.GetResultText(), "No action needed");
    EXPECT_STREQ(client.GetPublicAddressText(), "127.0.0.1");
    EXPECT_EQ(Requests(check, 1), std::vector<std::string>{"GET\n\n"});

    // Another address: the update goes out, its values percent-encoded.
    client.UpdateHostIPAsynch("127.0.0.2", "10.0.0.1 &x", credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_NO_CHANGE);
    EXPECT_STREQ(client.GetPublicAddressText(), "127.0.0.1");
    const std::vector<std::string> requests = Requests(update, 1);
    ASSERT_EQ(requests.size(), 1u);
    const std::string expected = UpdateRequest("hostname=127.0.0.2&myip=10.0.0.1%20%26x", "127.0.0.1", credentials);
    EXPECT_TRUE(requests[0] == expected) << Redacted(requests[0]);
}

// A check page that never comes is skipped after its second; meanwhile the
// client listens on no socket, so nobody else can hand it a page.
TEST_F(DynDNSServers, ASilentCheckIsSkippedAndNothingListens) {
    HelperProcess check, update;
    StartCheck(&check, {"--silent"});
    StartUpdate(&update,
                "{\"case-good\": {\"reply\": \"HTTP/1.0 200 OK\\r\\nConnection: close\\r\\n\\r\\ngood 127.0.0.7\"}}");
    DynDNS client;
    Configure(client);
    client.UpdateHostIPAsynch("case-good", nullptr, credentials.c_str());
    ASSERT_TRUE(WaitUntil([&] {
        client.Update();
        return client.GetPhase() == DynDNS::PHASE_WAITING_FOR_CHECK;
    }));
    EXPECT_EQ(ListeningSocketsOfThisProcess(), 0u);
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_SUCCESS);
    EXPECT_STREQ(client.GetPublicAddressText(), "127.0.0.7");
}

// What the check connection sends after its page is no answer to the update.
TEST_F(DynDNSServers, StrayDataFromTheCheckConnectionIsIgnored) {
    HelperProcess check, update;
    StartCheck(&check, {"--flood", "--page", "HTTP/1.0 200 OK\\r\\n\\r\\nCurrent IP Address: 127.0.0.1\\r\\n"});
    StartUpdate(&update, "{\"127.0.0.3\": {\"reply\": \"HTTP/1.0 200 OK\\r\\nConnection: close\\r\\n\\r\\nnochg\"}}");
    DynDNS client;
    Configure(client);
    client.UpdateHostIPAsynch("127.0.0.3", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_NO_CHANGE) << client.GetResultText();
}

TEST_F(DynDNSServers, ASecondRequestWhileOneRunsEndsBothWithCode8) {
    HelperProcess check, update;
    StartCheck(&check, {"--silent"});
    StartUpdate(&update, "{}");
    DynDNS client;
    Configure(client);
    client.UpdateHostIPAsynch("case-a", nullptr, credentials.c_str());
    EXPECT_TRUE(client.IsRunning());
    client.UpdateHostIPAsynch("case-b", nullptr, credentials.c_str());
    EXPECT_FALSE(client.IsRunning());
    EXPECT_EQ(client.GetResultCode(), RC_TCP_FAILED_TO_START);
    EXPECT_STREQ(client.GetResultText(), "TCP failed to start");
    client.Update(); // idle: nothing happens
    EXPECT_EQ(client.GetResultCode(), RC_TCP_FAILED_TO_START);
}

// The credentials travel only over TLS whose certificate passed, unless the
// application chose plain HTTP; endpoints that cannot be reached end with 9.
TEST_F(DynDNSServers, TheUpdateNeedsACheckedCertificateUnlessSetInsecure) {
    const std::string answers =
        "{\"case-good\": {\"reply\": \"HTTP/1.0 200 OK\\r\\nConnection: close\\r\\n\\r\\ngood\"}}";
    HelperProcess check, wrongName;
    StartCheck(&check, {"--page", NO_ADDRESS_PAGE});
    StartUpdate(&wrongName, answers, true, true);
    DynDNS client;
    Configure(client);
    client.UpdateHostIPAsynch("case-good", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_TCP_DID_NOT_CONNECT);
    EXPECT_TRUE(wrongName.WaitForLine("HANDSHAKE FAILED", nullptr)) << wrongName.Output();
    EXPECT_TRUE(LinesWithPrefix(wrongName.Output(), "REQUEST ").empty());

    HelperProcess plain;
    StartUpdate(&plain, answers, false);
    Configure(client);
    client.SetInsecurePlainUpdate(true);
    client.UpdateHostIPAsynch("case-good", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_SUCCESS);
    const std::vector<std::string> requests = Requests(plain, 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0] == UpdateRequest("hostname=case-good", "127.0.0.1", credentials)) << Redacted(requests[0]);

    // Nothing listens on the update port, then on the check port.
    ASSERT_TRUE(client.SetUpdateEndpoint("127.0.0.1", FreePort()));
    client.UpdateHostIPAsynch("case-good", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_TCP_DID_NOT_CONNECT);
    ASSERT_TRUE(client.SetCheckEndpoint("127.0.0.1", FreePort()));
    client.UpdateHostIPAsynch("case-good", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_TCP_DID_NOT_CONNECT);
    EXPECT_STREQ(client.GetResultText(), "Could not connect to DynDNS");
    // A line end or a space in an endpoint's host is refused.
    EXPECT_FALSE(client.SetUpdateEndpoint("127.0.0.1\r\nX-Injected: 1"));
}

// The Windows build has no TLS: the check page works, the update fails
// cleanly unless set plain.
TEST(DynDNSWithoutTLS, TheCheckWorksAndOnlyAPlainUpdateGoesOut) {
    if (TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has TLS";
    const std::string credentials = "kelvor-test:" + TestSecret();
    InProcessScriptServer check({"line", "line", "send:HTTP/1.0 200 OK\r\n\r\nCurrent IP Address: 127.0.0.1\r\n"});
    ASSERT_NE(check.Port(), 0);
    DynDNS client;
    ASSERT_TRUE(client.SetCheckEndpoint("127.0.0.1", check.Port()));
    ASSERT_TRUE(client.SetUpdateEndpoint("127.0.0.1", FreePort()));
    client.UpdateHostIPAsynch("127.0.0.2", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_TCP_DID_NOT_CONNECT);
    EXPECT_STREQ(client.GetPublicAddressText(), "127.0.0.1");

    InProcessScriptServer check2({"line", "line", "send:HTTP/1.0 200 OK\r\n\r\nCurrent IP Address: 127.0.0.1\r\n"});
    InProcessScriptServer update(
        {"line", "line", "line", "line", "line", "send:HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nnochg 127.0.0.1"});
    ASSERT_TRUE(client.SetCheckEndpoint("127.0.0.1", check2.Port()));
    ASSERT_TRUE(client.SetUpdateEndpoint("127.0.0.1", update.Port()));
    client.SetInsecurePlainUpdate(true);
    client.UpdateHostIPAsynch("127.0.0.2", nullptr, credentials.c_str());
    ASSERT_TRUE(RunToEnd(client));
    EXPECT_EQ(client.GetResultCode(), RC_NO_CHANGE);
    const std::vector<std::string> lines = update.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "Host: 127.0.0.1\n");
    EXPECT_TRUE(lines[2] == "Authorization: Basic " + Base64(credentials) + "\r\n");
}

// The answer reader on its own: a text that could still become an answer
// word waits, one that cannot is decided at once.
TEST(DynDNSAnswer, WaitsOnlyWhileTheTextCouldStillGrowIntoAWord) {
    struct Case {
        const char *text;
        bool final;
        bool decided;
        int code;
        const char *address;
    };
    const Case cases[] = {
        {"Connection: clo", false, false, 0, ""},
        {"Connection: close\r\n\r\n", false, false, 0, ""},
        {"Connection: close\r\n\r\nbad", false, false, 0, ""},
        {"Connection: close\r\n\r\nbad", true, true, 10, ""},
        {"Connection: close\r\n\r\nbadx", false, true, 10, ""},
        {"Connection: close\r\n\r\ngood 1.2.", false, false, 0, ""},
        {"Connection: close\r\n\r\ngood 1.2.3.4\n", false, true, 0, "1.2.3.4"},
        // Written as its digits, not as the name of the unassigned address.
        {"Connection: close\r\n\r\ngood 0.0.0.0\n", false, true, 0, "0.0.0.0"},
        {"Connection: close\r\n\r\ngood", true, true, 0, ""},
        {"no anchor at all", true, true, 11, ""},
        {"Connection: close\r\n\r\n!yours trailing", false, true, 6, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int code = -1;
        char address[32] = "unchanged";
        const bool decided = ReadUpdateAnswer(c.text, std::strlen(c.text), c.final, &code, address, sizeof(address));
        EXPECT_EQ(decided, c.decided);
        if (decided) {
            EXPECT_EQ(code, c.code);
            EXPECT_STREQ(address, c.address);
        }
    }
}

} // namespace
