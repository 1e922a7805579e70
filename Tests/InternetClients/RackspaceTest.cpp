// The cloud-server REST client against Tests/Helpers/rest_server.py, an
// http.server over TLS on 127.0.0.1 with the test's certificates: requests
// byte for byte, the order around the authentication, statuses, escaping,
// a refused certificate and two requests in flight at once.
#include "Rackspace.h"
#include "InternetTestSupport.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const char *const USER = "kelvor-user";
const char *const XML_NAMESPACE = "urn:kelvor-test:cloud-servers";

// One callback as it was recorded. The reply is copied into a string so that it can be checked
// after the callback has returned.
struct Result {
    std::string what;
    RackspaceEventType event;
    std::string reply;
    // The operations as they stood when an authentication's result came.
    std::vector<std::pair<RackspaceOperationType, bool>> operationsThen;
};

// Keeps the callbacks in the order they came. Replies go to results and failed connection attempts
// to failures; Pump counts results alone, so a test that expects a failure looks at failures
// directly.
class Recorder : public Rackspace2EventCallback {
  public:
    explicit Recorder(const Rackspace &r) : rackspace(r) {}
    void OnAuthenticationResult(RackspaceEventType event, const char *reply) override {
        Result result{"authentication", event, reply, {}};
        // Taken inside the callback, because the list of operations changes as soon as replies
        // arrive; by the time Pump returns it may be empty.
        for (unsigned int i = 0; i < rackspace.GetOperationCount(); ++i)
            result.operationsThen.emplace_back(rackspace.GetOperation(i).type,
                                               rackspace.GetOperation(i).isPendingAuthentication);
        results.push_back(result);
    }
    void OnListServersResult(RackspaceEventType event, const char *reply) override {
        Add("list servers", event, reply);
    }
    void OnCreateServerResult(RackspaceEventType event, const char *reply) override {
        Add("create server", event, reply);
    }
    void OnGetServerDetailsResult(RackspaceEventType event, const char *reply) override {
        Add("server details", event, reply);
    }
    void OnGetImageDetailsResult(RackspaceEventType event, const char *reply) override {
        Add("image details", event, reply);
    }
    void OnCreateSharedIPGroupResult(RackspaceEventType event, const char *reply) override {
        Add("create group", event, reply);
    }
    void OnConnectionAttemptFailure(RackspaceOperationType type, const char *host) override {
        failures.emplace_back(type, host);
    }

    std::vector<Result> results;
    std::vector<std::pair<RackspaceOperationType, std::string>> failures;

  private:
    void Add(const char *what, RackspaceEventType event, const char *reply) {
        results.push_back({what, event, reply, {}});
    }
    // A reference, so the Rackspace object must outlive the recorder.
    const Rackspace &rackspace;
};

// A request's secrets replaced, for messages.
std::string Redacted(std::string text, const std::vector<std::string> &secrets) {
    // Searches from the start after each replacement, so a secret must not be empty or occur
    // within "(secret)", or the loop would not end. The 24 random characters of TestSecret meet
    // this.
    for (const std::string &secret : secrets)
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret))
            text.replace(at, secret.size(), "(secret)");
    return text;
}

// A fresh service, client and pair of secrets for each test. Replies reach the client only while
// Pump runs, which lets a test decide when the client learns of a packet or a closed connection.
class RestService : public ::testing::Test {
  protected:
    // The order matters: the certificates and the token file must exist before the service starts,
    // and the service's port must be known before the client is told where to authenticate.
    void SetUp() override {
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
        if (!TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
        std::string error;
        ASSERT_TRUE(certificates.Make(directory, &error)) << error;
        ASSERT_TRUE(directory.Write("token", token));
        StartService(&service, certificates.serverCertificate, certificates.serverKey, &port);
        ASSERT_TRUE(tcp.Ok());
        ASSERT_TRUE(tcp->SetTLSTrust(certificates.caFile.c_str(), nullptr));
        rackspace.AddEventCallback(&recorder);
        // If the second registration counted, replies would be recorded twice and the result
        // counts of the tests would be wrong.
        rackspace.AddEventCallback(&recorder); // once only
        rackspace.SetXmlNamespace(XML_NAMESPACE);
        rackspace.SetAuthenticationPort(static_cast<unsigned short>(port));
    }
    // Takes the certificate as a parameter so that a test can start a second service with another
    // one. The port it listens on goes to *at.
    void StartService(HelperProcess *server, const std::string &certificate, const std::string &key, int *at) {
        std::string error;
        ASSERT_TRUE(StartHelper(server, "rest_server.py",
                                {"--cert", certificate, "--key", key, "--token-file", directory.File("token")}, at,
                                &error))
            << error;
    }
    // Feeds the interface's packets and lost connections to the client until
    // count results have come.
    bool Pump(size_t count) {
        // count is the total since the test began, not the number of new results: after
        // Authenticated(), which brings one, two more requests need Pump(3).
        return WaitUntil([&] {
            // The packets before each lost connection, so its reply is whole.
            for (;;) {
                for (Packet *p = tcp->Receive(); p != nullptr; p = tcp->Receive()) {
                    rackspace.OnReceive(p);
                    tcp->DeallocatePacket(p);
                }
                const SystemAddress lost = tcp->HasLostConnection();
                if (lost == UNASSIGNED_SYSTEM_ADDRESS) break;
                rackspace.OnClosedConnection(lost);
            }
            // These two queues are emptied and their entries dropped; the client is told of
            // packets and closed connections only.
            while (tcp->HasCompletedConnectionAttempt() != UNASSIGNED_SYSTEM_ADDRESS) {
            }
            while (tcp->HasFailedConnectionAttempt() != UNASSIGNED_SYSTEM_ADDRESS) {
            }
            // A single pass can deliver several replies, so there may be more results than asked
            // for.
            return recorder.results.size() >= count;
        });
    }
    // For tests that start with a working login: adds one result, at index 0 when nothing came
    // before it, and demands that it is the 204.
    bool Authenticated() {
        const size_t before = recorder.results.size();
        if (rackspace.Authenticate(tcp.Get(), "127.0.0.1", USER, apiKey.c_str()) == UNASSIGNED_SYSTEM_ADDRESS)
            return false;
        return Pump(before + 1) && recorder.results.back().event == RET_Success_204;
    }
    std::vector<std::string> Requests(size_t count) {
        std::vector<std::string> requests;
        // The service prints a request as one line, "REQUEST " and then hex, because the request
        // has line ends of its own. The prefix is 8 characters long.
        for (const std::string &line : WaitForLines(service, "REQUEST ", count))
            requests.push_back(FromHex(line.substr(8)));
        return requests;
    }
    std::string Management() const { return "127.0.0.1:" + std::to_string(port); }
    // What every management request looks like.
    std::string ManagementRequest(const std::string &method, const std::string &path, const std::string &xml) const {
        // The tests compare whole strings, so a header in another place or one more space fails
        // them. Content-Length counts the XML alone: the line ends written after it are not
        // included, and a request without a body says 0 and ends after one blank line.
        std::string text = method + " /v1.0/acct/" + path + " HTTP/1.1\nHost: " + Management() +
                           "\nContent-Type: application/xml\nContent-Length: " + std::to_string(xml.size()) +
                           "\nAccept: application/xml\nX-Auth-Token: " + token + "\n";
        if (!xml.empty()) text += "\n" + xml + "\n";
        return text + "\n";
    }
    std::string Xml(const std::string &element) const {
        // Leaves the element open: the caller adds the attributes and closes it.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + element;
    }

    TemporaryDirectory directory;
    TestCertificates certificates;
    // Declared before the service and used by SetUp to write the token file; the API key is not
    // written there.
    const std::string token = TestSecret(), apiKey = TestSecret();
    HelperProcess service;
    int port = 0;
    Started<> tcp{0, 8};
    Rackspace rackspace;
    // Declared after rackspace, which it refers to, so it is also destroyed first.
    Recorder recorder{rackspace};
};

// Follows two requests made while the authentication is still under way: held back at first, sent
// once the 204 is there, and already marked as sent when the application hears of it.
TEST_F(RestService, RequestsWaitingForTheAuthenticationGoOutAfterIts204AndBeforeItsCallback) {
    const SystemAddress authentication = rackspace.Authenticate(tcp.Get(), "127.0.0.1", USER, apiKey.c_str());
    ASSERT_NE(authentication, UNASSIGNED_SYSTEM_ADDRESS);
    rackspace.ListServers();
    rackspace.CreateServer("web", "img-1", "flavor-2");
    ASSERT_EQ(rackspace.GetOperationCount(), 3u);
    // Index 0 is the authentication itself, so the waiting requests start at 1.
    EXPECT_TRUE(rackspace.GetOperation(1).isPendingAuthentication);
    // One authentication at a time: the second call sends nothing.
    EXPECT_EQ(rackspace.Authenticate(tcp.Get(), "127.0.0.1", USER, apiKey.c_str()), authentication);

    // Three results: the authentication, the server list and the created server.
    ASSERT_TRUE(Pump(3));
    const Result &auth = recorder.results[0];
    EXPECT_EQ(auth.what, "authentication");
    EXPECT_EQ(auth.event, RET_Success_204);
    EXPECT_NE(auth.reply.find("X-Auth-Token: " + token), std::string::npos);
    // The authentication is no longer among the operations when its callback runs, and neither
    // request is pending any more.
    const std::vector<std::pair<RackspaceOperationType, bool>> sentThen = {{RO_LIST_SERVERS, false},
                                                                           {RO_CREATE_SERVER, false}};
    EXPECT_EQ(auth.operationsThen, sentThen);
    std::vector<std::string> later = {recorder.results[1].what, recorder.results[2].what};
    // The two replies may come in either order, so the names are sorted before they are compared.
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, (std::vector<std::string>{"create server", "list servers"}));
    EXPECT_EQ(recorder.results[1].event, RET_Success_200) << recorder.results[1].what << recorder.results[1].reply;
    EXPECT_EQ(recorder.results[2].event, RET_Success_200) << recorder.results[2].what << recorder.results[2].reply;
    // The management address is kept in two parts, the host with its port and the path without a
    // final slash; ManagementRequest expects requests built from both.
    EXPECT_STREQ(rackspace.GetServerManagementDomain().C_String(), Management().c_str());
    EXPECT_STREQ(rackspace.GetServerManagementPath().C_String(), "/v1.0/acct");
    EXPECT_EQ(rackspace.GetOperationCount(), 0u);

    std::vector<std::string> requests = Requests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(LinesWithPrefix(service.Output(), "REQUEST ").size(), 3u); // the second Authenticate sent nothing
    const std::string authRequest =
        "GET /v1.0 HTTP/1.1\nHost: 127.0.0.1\nX-Auth-User: " + std::string(USER) + "\nX-Auth-Key: " + apiKey + "\n\n";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, and with them the
    // key, when they differ.
    EXPECT_TRUE(requests[0] == authRequest) << Redacted(requests[0], {apiKey});
    std::vector<std::string> expected = {
        ManagementRequest("GET", "servers", ""),
        ManagementRequest("POST", "servers",
                          Xml("server xmlns=\"") + XML_NAMESPACE +
                              "\" name=\"web\" imageId=\"img-1\" flavorId=\"flavor-2\"></server>")};
    // The authentication's request is the first, since the others had to wait for its reply. It is
    // removed before the sort, which is needed because the other two may arrive in either order.
    requests.erase(requests.begin());
    std::sort(requests.begin(), requests.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(requests == expected) << Redacted(requests[0] + "\n" + requests[1], {token}) << "\nexpected\n"
                                      << Redacted(expected[0] + "\n" + expected[1], {token});
}

// The user name "refused" makes the service answer 401.
TEST_F(RestService, AFailedAuthenticationLeavesRequestsWaitingForALaterOne) {
    ASSERT_NE(rackspace.Authenticate(tcp.Get(), "127.0.0.1", "refused", apiKey.c_str()), UNASSIGNED_SYSTEM_ADDRESS);
    rackspace.ListServers();
    ASSERT_TRUE(Pump(1));
    EXPECT_EQ(recorder.results[0].event, RET_Unauthorized_401);
    // The authentication has left the list, while the request stays in it, still pending.
    ASSERT_EQ(rackspace.GetOperationCount(), 1u);
    EXPECT_TRUE(rackspace.GetOperation(0).isPendingAuthentication);
    ASSERT_TRUE(Authenticated());
    // In order, the results are the 401, the 204 of the second login and the server list, which
    // was requested once and not repeated here.
    ASSERT_TRUE(Pump(3));
    EXPECT_EQ(recorder.results[2].what, "list servers");
    EXPECT_EQ(recorder.results[2].event, RET_Success_200);
}

// The path of a case is passed as the server's id, and the service chooses its answer by it.
// "noreply" stands for a connection closed without a reply and "418" for a status that has no
// event type of its own. The expected text is the enumerator's name without RET_, spelling
// included.
TEST_F(RestService, EveryStatusBecomesItsEventType) {
    ASSERT_TRUE(Authenticated());
    struct Case {
        const char *path;
        RackspaceEventType event;
        const char *text;
    };
    const Case cases[] = {
        {"200", RET_Success_200, "Success_200"},
        {"201", RET_Success_201, "Success_201"},
        {"202", RET_Success_202, "Success_202"},
        {"203", RET_Success_203, "Success_203"},
        {"204", RET_Success_204, "Success_204"},
        {"500", RET_Cloud_Servers_Fault_500, "Cloud_Servers_Fault_500"},
        {"503", RET_Service_Unavailable_503, "Service_Unavailable_503"},
        {"401", RET_Unauthorized_401, "Unauthorized_401"},
        {"400", RET_Bad_Request_400, "Bad_Request_400"},
        {"413", RET_Over_Limit_413, "Over_Limit_413"},
        {"415", RET_Bad_Media_Type_415, "Bad_Media_Type_415"},
        {"404", RET_Item_Not_Found_404, "Item_Not_Found_404"},
        {"409", RET_Build_In_Progress_409, "Build_In_Progress_409"},
        {"403", RET_Resize_Not_Allowed_403, "Resize_Not_Allowed_403"},
        {"noreply", RET_Connection_Closed_Without_Reponse, "Connection_Closed_Without_Reponse"},
        {"418", RET_Unknown_Failure, "Unknown_Failure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const size_t before = recorder.results.size();
        rackspace.GetServerDetails(c.path);
        // Waits for the reply before the next case starts, so the last result belongs to this one.
        ASSERT_TRUE(Pump(before + 1));
        EXPECT_EQ(recorder.results.back().event, c.event);
        EXPECT_STREQ(Rackspace::EventTypeToString(recorder.results.back().event), c.text);
    }
    // 99 is none of the event types, which leads to the fallback text.
    EXPECT_STREQ(Rackspace::EventTypeToString(static_cast<RackspaceEventType>(99)), "Unknown event type (bug)");
}

TEST_F(RestService, CallerTextsAreEscapedAndLineEndsRefused) {
    // Texts that would add header lines are refused before any connection.
    const std::string badKey = apiKey + "\r\nX-Injected: 1";
    EXPECT_EQ(rackspace.Authenticate(tcp.Get(), "127.0.0.1", "user\nX-Injected: 1", apiKey.c_str()),
              UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(rackspace.Authenticate(tcp.Get(), "127.0.0.1", USER, badKey.c_str()), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(rackspace.Authenticate(tcp.Get(), "127.0.0.1\r", USER, apiKey.c_str()), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(tcp->GetConnectionCount(), 0);
    // A refused text is reported by the returned address only; no failure callback comes.
    EXPECT_TRUE(recorder.failures.empty());

    ASSERT_TRUE(Authenticated());
    // In XML the markup characters become entities, so the name is sent as a&quot;&lt;&amp;&gt;b,
    // while the space in "img 1" and the slash in "f/2" stay as they are.
    rackspace.CreateServer("a\"<&>b", "img 1", "f/2");
    // In a path the id is percent-encoded instead. With the slashes turned into %2F the ".." stays
    // inside one path segment, and %3F keeps the rest from becoming a query.
    rackspace.GetServerDetails("a b/../c?d");
    rackspace.CreateSharedIPGroup("g<1>", "s\"2");
    rackspace.UpdateServerNameOrPassword("7", "", ""); // nothing to change: nothing sent
    EXPECT_EQ(rackspace.GetOperationCount(), 3u);
    // The login and the three requests; the update above adds no result to wait for.
    ASSERT_TRUE(Pump(4));
    std::vector<std::string> requests = Requests(4);
    ASSERT_EQ(requests.size(), 4u);
    requests.erase(requests.begin());
    std::vector<std::string> expected = {
        ManagementRequest("POST", "servers",
                          Xml("server xmlns=\"") + XML_NAMESPACE +
                              "\" name=\"a&quot;&lt;&amp;&gt;b\" imageId=\"img 1\" flavorId=\"f/2\"></server>"),
        ManagementRequest("GET", "servers/a%20b%2F..%2Fc%3Fd", ""),
        ManagementRequest("POST", "shared_ip_groups",
                          Xml("sharedIpGroup xmlns=\"") + XML_NAMESPACE +
                              "\" name=\"g&lt;1&gt;\"><server id=\"s&quot;2\"/></sharedIpGroup>")};
    std::sort(requests.begin(), requests.end());
    std::sort(expected.begin(), expected.end());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(requests[i] == expected[i]) << Redacted(requests[i], {token}) << "\nexpected\n"
                                                << Redacted(expected[i], {token});
}

// A certificate that fails its check ends the attempt before the request
// (and so the key) leaves; a request before any authentication has no
// server to go to.
TEST_F(RestService, AWrongCertificateFailsBeforeAnythingIsSent) {
    // With no authentication done or under way, the request is not kept for later: the failure is
    // recorded during the call itself, without Pump, and the operation is gone.
    rackspace.ListServers();
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].first, RO_LIST_SERVERS);
    EXPECT_EQ(rackspace.GetOperationCount(), 0u);

    HelperProcess wrongName;
    int wrongPort = 0;
    StartService(&wrongName, certificates.wrongNameCertificate, certificates.wrongNameKey, &wrongPort);
    // The first service keeps running; from here on authentication goes to the second one's port.
    rackspace.SetAuthenticationPort(static_cast<unsigned short>(wrongPort));
    // The attempt is over when the call returns, so the failure can be checked without Pump.
    EXPECT_EQ(rackspace.Authenticate(tcp.Get(), "127.0.0.1", USER, apiKey.c_str()), UNASSIGNED_SYSTEM_ADDRESS);
    ASSERT_EQ(recorder.failures.size(), 2u);
    EXPECT_EQ(recorder.failures[1], std::make_pair(RO_CONNECT_AND_AUTHENTICATE, std::string("127.0.0.1")));
    // Waits until the service too has seen the handshake fail; after that, the lack of a REQUEST
    // line means something.
    EXPECT_TRUE(wrongName.WaitForLine("HANDSHAKE FAILED", nullptr)) << wrongName.Output();
    EXPECT_TRUE(LinesWithPrefix(wrongName.Output(), "REQUEST ").empty());
    EXPECT_EQ(tcp->GetConnectionCount(), 0);
}

// Two requests to the same service at once (the service answers the first
// only once the second has arrived): each gets its own reply.
TEST_F(RestService, TwoRequestsInFlightGetTheirOwnReplies) {
    ASSERT_TRUE(Authenticated());
    rackspace.GetServerDetails("slowA");
    rackspace.GetImageDetails("slowB");
    // Result 0 is the login, so the two replies are at 1 and 2, in either order.
    ASSERT_TRUE(Pump(3));
    for (size_t i = 1; i < 3; ++i) {
        const Result &result = recorder.results[i];
        SCOPED_TRACE(result.what);
        EXPECT_EQ(result.event, RET_Success_200);
        // The service answers slowA with the body "A" and slowB with "B", so swapped replies would
        // show.
        const std::string body = result.what == "image details" ? "B" : "A";
        // The last five characters are the blank line that ends the headers, four characters, and
        // the body of one.
        EXPECT_EQ(result.reply.substr(result.reply.size() - 5), "\r\n\r\n" + body);
        // The search starts at 1 to pass over the reply's own status line at 0; another one
        // further on would mean that two replies were joined.
        EXPECT_EQ(result.reply.find("HTTP/1.1 ", 1), std::string::npos) << result.reply;
    }
    // The loop would also accept the same reply twice; this makes sure that both requests were
    // answered.
    EXPECT_NE(recorder.results[1].what, recorder.results[2].what);
}

// A request whose connection has closed, before the application has fed
// that close: a new request may get the same slot, and must not be taken
// for the old one.
TEST_F(RestService, AClosedConnectionNotYetFedIsNotTakenForANewOne) {
    ASSERT_TRUE(Authenticated());
    rackspace.GetServerDetails("200");
    // Waits without Pump, so the client has been given neither the reply nor the close when the
    // next request starts; both are still queued in the interface.
    ASSERT_TRUE(WaitUntil([&] { return tcp->GetConnectionCount() == 0; })); // answered and closed
    // Asks for another status than the first request, so that a reply credited to the wrong
    // request shows in its event and its body.
    rackspace.GetImageDetails("201");
    ASSERT_TRUE(Pump(3));
    for (size_t i = 1; i < 3; ++i) {
        const Result &result = recorder.results[i];
        SCOPED_TRACE(result.what);
        const bool image = result.what == "image details";
        EXPECT_EQ(result.event, image ? RET_Success_201 : RET_Success_200);
        EXPECT_NE(result.reply.find(image ? "<status code='201'/>" : "<status code='200'/>"), std::string::npos)
            << result.reply;
        // As above, a second status line would mean that the new connection's reply was added to
        // the old one's.
        EXPECT_EQ(result.reply.find("HTTP/1.1 ", 1), std::string::npos) << result.reply;
    }
    EXPECT_NE(recorder.results[1].what, recorder.results[2].what);
}

// The Windows build has no TLS: nothing is sent in plain instead.
TEST(RackspaceWithoutTLS, AuthenticationFailsCleanly) {
    if (TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has TLS";
    Started<> tcp(0, 2);
    ASSERT_TRUE(tcp.Ok());
    Rackspace rackspace;
    Recorder recorder(rackspace);
    rackspace.AddEventCallback(&recorder);
    // No service is started for this: the call has to fail by itself, and the failure must be
    // recorded by the time it returns.
    EXPECT_EQ(rackspace.Authenticate(tcp.Get(), "127.0.0.1", USER, "key"), UNASSIGNED_SYSTEM_ADDRESS);
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].first, RO_CONNECT_AND_AUTHENTICATE);
    // No connection may be left open after the refused attempt.
    EXPECT_EQ(tcp->GetConnectionCount(), 0);
}

} // namespace
