// The HTTP clients over real sockets on 127.0.0.1. A library server speaks
// HTTP by hand, so a response can be cut exactly where a test wants it: the
// next piece is sent only once the client has taken the one before (both
// clients hand every packet on, so the test sees each arrive). nginx and
// openssl s_server are the real servers where they can run (Linux).
#include "HTTPConnection.h"
#include "HTTPConnection2.h"
#include "TcpTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// The server side of a test: accepts connections and collects what each sent.
class HandServer {
  public:
    HandServer() : server(4) {}
    bool Ok() const { return server.Ok(); }
    unsigned short Port() const { return server.Port(); }
    TCPInterface *Tcp() const { return server.Get(); }

    // Takes what arrived; once a request's header block (and Content-Length
    // body) is whole, returns it exactly as received, and its connection.
    // Called in a wait, beside what drives the client.
    bool Request(std::string *request, SystemAddress *from = nullptr) {
        // Drains every waiting connection event, so the list grows by one for each connection
        // accepted, whether or not a request has come on it yet.
        for (SystemAddress a = server->HasNewIncomingConnection(); a != UNASSIGNED_SYSTEM_ADDRESS;
             a = server->HasNewIncomingConnection())
            connections.push_back(a);
        // Bytes from all connections go into the one buffer, in the order the packets come. That
        // works as long as only one connection is sending at a time; two requests arriving
        // interleaved on different connections would be mixed together.
        for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) {
            pending.append(reinterpret_cast<char *>(p->data), p->length);
            last = p->systemAddress;
            server->DeallocatePacket(p);
        }
        // A partial request stays in the buffer and the caller's string is left untouched, so a
        // wait can simply call again until the rest has come.
        if (RequestLength() == std::string::npos) return false;
        const size_t length = RequestLength();
        *request = pending.substr(0, length);
        // Only the finished request is cut out; bytes of a following one stay for the next call.
        pending.erase(0, length);
        // This is the sender of the newest packet, which is the request's own sender only while
        // requests come one at a time.
        if (from) *from = last;
        return true;
    }
    void Reply(const SystemAddress &to, const std::string &bytes) {
        server->Send(bytes.data(), static_cast<unsigned int>(bytes.size()), to, false);
    }
    void Close(const SystemAddress &to) {
        // Waits for the queued reply bytes to leave before closing, so that the close does not cut
        // off the end of a response.
        WaitUntil([&] { return server->GetOutgoingDataBufferSize(to) == 0; });
        server->CloseConnection(to);
    }
    // Filled only inside Request and never shortened, so its size tells how many connections the
    // server has accepted over the whole test.
    std::vector<SystemAddress> connections;

  private:
    // Length of the first whole request in the buffer, or npos while its header block or body is
    // incomplete. "GET / HTTP/1.0\r\n\r\n" has its blank line at 14, so the result is 14 + 4 = 18;
    // with a Content-Length of 7 in the header, another 7 bytes must be present and are counted
    // in.
    size_t RequestLength() const {
        const size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) return std::string::npos;
        const size_t length = pending.find("Content-Length: ");
        // A match counts only before the end of the header block, so the same words in a body are
        // not taken for a header. The name is 16 characters long with its colon and space, and
        // stoul stops at the carriage return after the digits.
        const size_t body = length != std::string::npos && length < end ? std::stoul(pending.substr(length + 16)) : 0;
        return pending.size() >= end + 4 + body ? end + 4 + body : std::string::npos;
    }
    Started<> server;
    std::string pending;
    SystemAddress last;
};

// ---------------------------------------------------------------- HTTPConnection

// The application's loop around an HTTPConnection: Update, and every packet
// handed over. Returns how many packets came.
int Drive(HTTPConnection &http, TCPInterface *tcp) {
    // Update runs once per call, before the packets, so the connection advances only if the caller
    // keeps calling this in a wait.
    http.Update();
    int packets = 0;
    for (Packet *p = tcp->Receive(); p != nullptr; p = tcp->Receive(), ++packets) {
        // The packet is processed before it is given back, because its data may not be used after
        // DeallocatePacket.
        http.ProcessTCPPacket(p);
        tcp->DeallocatePacket(p);
    }
    return packets;
}

// Packets handed over without Update, so that nothing closes in between.
int Deliver(HTTPConnection &http, TCPInterface *tcp) {
    int packets = 0;
    for (Packet *p = tcp->Receive(); p != nullptr; p = tcp->Receive(), ++packets) {
        http.ProcessTCPPacket(p);
        tcp->DeallocatePacket(p);
    }
    return packets;
}

struct RequestCase {
    const char *name;
    bool post;
    const char *expected; // PORT stands for the server's port
};

class HTTPConnectionRequests : public ::testing::TestWithParam<RequestCase> {};

// Runs one GET or POST through its full life: the request as the server received it, the response
// as the client read it, and the return to idle.
TEST_P(HTTPConnectionRequests, AreSentExactlyAndTheResponseIsRead) {
    const RequestCase &c = GetParam();
    HandServer server;
    Started<> tcp;
    ASSERT_TRUE(server.Ok() && tcp.Ok());
    HTTPConnection http;
    http.Init(tcp.Get(), "127.0.0.1", server.Port());
    ASSERT_TRUE(c.post ? http.Post("/form", "a=1&b=2", "application/x-www-form-urlencoded") : http.Get("/index.html"));

    std::string request;
    SystemAddress client;
    // One condition moves both ends, as neither the client nor the hand-written server makes
    // progress in this test without being called.
    ASSERT_TRUE(WaitUntil([&] {
        Drive(http, tcp.Get());
        return server.Request(&request, &client);
    }));
    std::string expected = c.expected;
    // The port is known only once the server is listening, so the table holds a placeholder. Only
    // the first PORT is replaced; the method name POST does not match it.
    expected.replace(expected.find("PORT"), 4, std::to_string(server.Port()));
    EXPECT_EQ(request, expected);

    // The server keeps the connection open after this reply, so the client has to recognise the
    // end from the five bytes announced and not from a close.
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    server.Reply(client, response);
    ASSERT_TRUE(WaitUntil([&] {
        Drive(http, tcp.Get());
        return http.HasRead();
    }));
    // Read hands back the whole response, status line and headers included, and not just "hello".
    EXPECT_EQ(std::string(http.Read().C_String()), response);
    // Having a response to read does not yet mean idle; the client may need further updates before
    // it would count as free for another command.
    EXPECT_TRUE(WaitUntil([&] {
        Drive(http, tcp.Get());
        return !http.IsBusy();
    }));
}

// The POST body "a=1&b=2" is 7 bytes, which is the Content-Length expected. The case names become
// part of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HTTPConnectionRequests,
    ::testing::Values(RequestCase{"Get", false, "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\n\r\n"},
                      RequestCase{"Post", true,
                                  "POST /form HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nContent-Type: "
                                  "application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2"}),
    [](const ::testing::TestParamInfo<RequestCase> &param) { return std::string(param.param.name); });

struct BadStatusCase {
    const char *name;
    std::vector<std::string> pieces; // sent one after the other, each taken before the next
    // The status code expected from HasBadResponse; 0 when the server's answer holds no HTTP
    // status at all.
    int code;
};

class HTTPConnectionBadStatus : public ::testing::TestWithParam<BadStatusCase> {};

TEST_P(HTTPConnectionBadStatus, IsReportedOnceAndItsBodyIsNoResponse) {
    const BadStatusCase &c = GetParam();
    HandServer server;
    Started<> tcp;
    ASSERT_TRUE(server.Ok() && tcp.Ok());
    HTTPConnection http;
    http.Init(tcp.Get(), "127.0.0.1", server.Port());
    http.Get("/missing");
    std::string request;
    SystemAddress client;
    ASSERT_TRUE(WaitUntil([&] {
        Drive(http, tcp.Get());
        return server.Request(&request, &client);
    }));
    // Every piece arrives before the client may close: the body's pieces
    // come while it is still reading the connection.
    for (const std::string &piece : c.pieces) {
        // Waiting until each piece has been taken keeps TCP from joining it with the next, which
        // would undo the cut that the case is about.
        server.Reply(client, piece);
        ASSERT_TRUE(WaitUntil([&] { return Deliver(http, tcp.Get()) > 0; }));
    }
    server.Close(client);
    ASSERT_TRUE(WaitUntil([&] {
        Drive(http, tcp.Get());
        return !http.IsBusy();
    }));

    int code = 0;
    // Passing null for the text asks for the code alone and leaves the entry queued. The second
    // call takes the text and with it the entry, so the third finds nothing; that is how the test
    // proves a single report.
    ASSERT_TRUE(http.HasBadResponse(&code, nullptr));
    EXPECT_EQ(code, c.code);
    KelString text;
    ASSERT_TRUE(http.HasBadResponse(nullptr, &text)) << "asking for the code left it queued";
    // Nine characters cover "HTTP/1.1 " and lie inside the first piece of every case, so the check
    // also works where the status line was split.
    EXPECT_EQ(std::strncmp(text.C_String(), c.pieces[0].c_str(), 9), 0) << text.C_String();
    EXPECT_FALSE(http.HasBadResponse(&code, nullptr));
    EXPECT_FALSE(http.HasRead()) << "the failure's body is not a response of its own";
}

// In the first case the second piece looks like a complete 200 response but is the body of the
// 404, so it must not be reported as a read. The second cuts the code after its first digit:
// taking "HTTP/1.1 5" by itself would give 5 and not 503. The third never speaks HTTP and expects
// code 0.
INSTANTIATE_TEST_SUITE_P(
    Table, HTTPConnectionBadStatus,
    ::testing::Values(
        BadStatusCase{"WholeStatusLine",
                      {"HTTP/1.1 404 Not Found\r\nContent-Length: 38\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nnot a response"},
                      404},
        // The code is read from the whole line, not from byte 9 of a piece.
        BadStatusCase{"StatusLineSplit", {"HTTP/1.1 5", "03 Unavailable\r\n\r\n"}, 503},
        BadStatusCase{"NoHTTP", {"SSH-2.0-nonsense\r\n"}, 0}),
    [](const ::testing::TestParamInfo<BadStatusCase> &param) { return std::string(param.param.name); });

TEST(HTTPConnection, RefusesTextsThatWouldAddHeaderLines) {
    HandServer server;
    Started<> tcp;
    ASSERT_TRUE(server.Ok() && tcp.Ok());
    HTTPConnection http;
    http.Init(tcp.Get(), "127.0.0.1", server.Port());
    // A line break in the path would end the request line early and let the rest pass as headers
    // or as a second request. The next call tries the same through the content type, with a bare
    // line feed.
    EXPECT_FALSE(http.Get("/a HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b"));
    EXPECT_FALSE(http.Post("/a", "body", "text/plain\nX-Injected: 1"));
    EXPECT_FALSE(http.IsBusy()) << "nothing was queued";
    // Starts at -1 so that the 0 checked below must have been written by the call: a refused
    // request is reported as a bad response without a status.
    int code = -1;
    ASSERT_TRUE(http.HasBadResponse(&code, nullptr));
    EXPECT_EQ(code, 0);

    // The host is given to Init, so a bad one needs a client object of its own; here too it is Get
    // that refuses.
    HTTPConnection badHost;
    badHost.Init(tcp.Get(), "127.0.0.1\r\nX-Injected: 1", server.Port());
    EXPECT_FALSE(badHost.Get("/"));

    // The first bytes the server sees are those of the one good request.
    ASSERT_TRUE(http.Get("/good"));
    std::string request;
    ASSERT_TRUE(WaitUntil([&] {
        Drive(http, tcp.Get());
        return server.Request(&request);
    }));
    // "GET /good HTTP/1.0\r\n" is exactly 20 characters. Since these are the first bytes the
    // server received, nothing of the refused requests was sent ahead of them.
    EXPECT_EQ(request.compare(0, 20, "GET /good HTTP/1.0\r\n"), 0) << request;
    EXPECT_EQ(request.find("X-Injected"), std::string::npos);
}

TEST(HTTPConnection, AFailedConnectionEndsItsCommand) {
    Started<> tcp;
    ASSERT_TRUE(tcp.Ok());
    HTTPConnection http;
    http.Init(tcp.Get(), "127.0.0.1", FreePort()); // nothing listens there
    ASSERT_TRUE(http.Get("/"));
    int code = -1;
    ASSERT_TRUE(WaitUntil([&] {
        Drive(http, tcp.Get());
        // Both parts matter: the command must be over, so the client does not hang on a dead
        // connection, and the failure must be reported. The code is 0 because no status line ever
        // came.
        return !http.IsBusy() && http.HasBadResponse(&code, nullptr);
    }));
    EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------- HTTPConnection2

// A client TCP interface with HTTPConnection2 attached, driven as an
// application drives it: every event taken, every packet received.
class Client2 {
  public:
    Client2() : tcp(0, 8) { tcp->AttachPlugin(&http); }
    // Detaching comes first because members are destroyed in reverse order: http goes before tcp,
    // which would otherwise still hold a pointer to a destroyed plugin.
    ~Client2() { tcp->DetachPlugin(&http); }
    // Returns how many packets came.
    int Pump() {
        // The loops have no body because only taking the events matters here; each ends when its
        // queue returns the unassigned address.
        while (tcp->HasCompletedConnectionAttempt() != UNASSIGNED_SYSTEM_ADDRESS) {
        }
        while (tcp->HasFailedConnectionAttempt() != UNASSIGNED_SYSTEM_ADDRESS) {
        }
        while (tcp->HasLostConnection() != UNASSIGNED_SYSTEM_ADDRESS) {
        }
        int packets = 0;
        // The packets can be released unread, since the tests get their responses from the
        // attached plugin through GetResponse.
        for (Packet *p = tcp->Receive(); p != nullptr; p = tcp->Receive(), ++packets) tcp->DeallocatePacket(p);
        return packets;
    }
    struct Response {
        std::string host, text;
        // Negative until GetResponse fills it in, which makes Body empty. For "HTTP/1.1 200
        // OK\r\nContent-Length: 2\r\n\r\nA1" the body starts at offset 38, so Body returns "A1".
        int contentOffset = -2;
        std::string Body() const { return contentOffset >= 0 ? text.substr(static_cast<size_t>(contentOffset)) : ""; }
    };
    // Pumps the client until a finished response can be taken, and returns false if none comes in
    // time. The response's fields are meaningful only after true.
    bool Next(Response *response, int timeoutMs = 30000) {
        return WaitUntil(
            [&] {
                Pump();
                KelString request, host, text;
                SystemAddress connected;
                void *user = nullptr;
                unsigned int length = 0;
                if (!http.GetResponse(request, host, text, connected, response->contentOffset, &user, &length))
                    return false;
                response->host = host.C_String();
                // Copies by the reported length and not up to the first zero byte, so a body
                // containing zeros would be kept whole.
                response->text.assign(text.C_String(), length);
                return true;
            },
            timeoutMs);
    }

    Started<> tcp;
    HTTPConnection2 http;
};

// The Host header is chosen apart from the address connected to, so tests can name a.test and
// b.test while both connections go to 127.0.0.1.
std::string Get(const char *path, const char *host) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

struct Framing2Case {
    const char *name;
    std::vector<std::string> pieces;
    std::string body;
};

class HTTPConnection2Framing : public ::testing::TestWithParam<Framing2Case> {};

// The server never closes the connection here, so the client can only find the end of the body
// from Content-Length or the chunks.
TEST_P(HTTPConnection2Framing, FinishesOnlyWithTheWholeBodyWhereverTheReadsCutIt) {
    const Framing2Case &c = GetParam();
    HandServer server;
    Client2 client;
    ASSERT_TRUE(server.Ok() && client.tcp.Ok());
    const std::string request = Get("/", "127.0.0.1");
    ASSERT_TRUE(client.http.TransmitRequest(request.c_str(), "127.0.0.1", server.Port()));
    std::string received;
    SystemAddress connection;
    ASSERT_TRUE(WaitUntil([&] {
        client.Pump();
        return server.Request(&received, &connection);
    }));
    // The request string goes out byte for byte; nothing is added to what the caller wrote.
    EXPECT_EQ(received, request);
    for (const std::string &piece : c.pieces) {
        // Checked before every piece, the first included, so finishing too early on any prefix of
        // the response fails the test.
        EXPECT_FALSE(client.http.HasResponse()) << "finished before the piece " << Hex(piece.data(), piece.size());
        server.Reply(connection, piece);
        // Once a packet has been pumped, the piece has reached the plugin. That keeps it apart
        // from the next one and makes the check at the top of the loop meaningful.
        ASSERT_TRUE(WaitUntil([&] { return client.Pump() > 0; }));
    }
    Client2::Response response;
    // A short limit is enough, as all the bytes have already been received and only the finished
    // response has to be picked up.
    ASSERT_TRUE(client.Next(&response, 1000)) << "finished once the last piece came";
    EXPECT_EQ(response.Body(), c.body);
    EXPECT_EQ(response.text.compare(0, 15, "HTTP/1.1 200 OK"), 0) << "the status and headers are kept";
    EXPECT_FALSE(client.http.IsBusy());
}

// Chunk sizes are hexadecimal: "1" and "0" in separate packets make 10, which is 16 bytes, so
// acting on the lone "1" would be wrong. In ChunkCRLFSplit the cut falls between the two line-end
// characters after "hello", the next size carries an extension that is not part of the body, and
// the zero chunk does not finish the response until its closing empty line arrives. The last case
// has a 26-byte body that reads like a header.
INSTANTIATE_TEST_SUITE_P(
    Table, HTTPConnection2Framing,
    ::testing::Values(
        Framing2Case{"LengthInTwoPackets", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"}, "hello"},
        Framing2Case{"HeadersInTwoPackets", {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhello"}, "hello"},
        Framing2Case{"Chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, "hello"},
        Framing2Case{"ChunkSizeLineSplit",
                     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"},
                     "0123456789abcdef"},
        Framing2Case{"ChunkCRLFSplit",
                     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r", "\n3;ext=1\r\nabc\r\n0\r\n",
                      "\r\n"},
                     "helloabc"},
        // Header names are case-blind; "chunked" in a body means nothing.
        Framing2Case{"ChunkedOnlyInTheBody",
                     {"HTTP/1.1 200 OK\r\ncontent-length: 26\r\n\r\n", "Transfer-Encoding: chunked"},
                     "Transfer-Encoding: chunked"}),
    [](const ::testing::TestParamInfo<Framing2Case> &param) { return std::string(param.param.name); });

TEST(HTTPConnection2, ARequestGoesOnlyToItsOwnHost) {
    HandServer a;
    HangingListener b; // b's connection never comes
    // The test needs a connection attempt that stays undecided; if it failed or succeeded at once,
    // B's request would not be left waiting.
    if (!b.Hangs()) GTEST_SKIP() << "connects to a full backlog do not hang here";
    Client2 client;
    ASSERT_TRUE(a.Ok() && client.tcp.Ok());
    // B's request is queued between A's two, so a client that gave the next request in line to
    // whichever connection was free would send it to A.
    const std::string forA1 = Get("/1", "a.test"), forB = Get("/b", "b.test"), forA2 = Get("/2", "a.test");
    ASSERT_TRUE(client.http.TransmitRequest(forA1.c_str(), "127.0.0.1", a.Port()));
    ASSERT_TRUE(client.http.TransmitRequest(forB.c_str(), "127.0.0.1", b.Port()));
    ASSERT_TRUE(client.http.TransmitRequest(forA2.c_str(), "127.0.0.1", a.Port()));

    std::string request;
    SystemAddress connection;
    ASSERT_TRUE(WaitUntil([&] {
        client.Pump();
        return a.Request(&request, &connection);
    }));
    EXPECT_EQ(request, forA1);
    a.Reply(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nA1");
    Client2::Response response;
    ASSERT_TRUE(client.Next(&response));
    EXPECT_EQ(response.Body(), "A1");
    // The next request on A's connection is A's second, never B's.
    SystemAddress second;
    // A's second request needs no further prompting: it must follow by itself once the first has
    // been answered, even though B's older request is still stuck.
    ASSERT_TRUE(WaitUntil([&] {
        client.Pump();
        return a.Request(&request, &second);
    }));
    EXPECT_EQ(request, forA2);
    EXPECT_EQ(second.systemIndex, connection.systemIndex) << "on the same connection";
    // Together with the index check this shows reuse: a second connection would have added another
    // entry to the list.
    EXPECT_EQ(a.connections.size(), 1u);
    EXPECT_TRUE(client.http.IsBusy()) << "B's request still waits for its own connection";
}

// ---------------------------------------------------------------- real servers

TEST(HTTPConnection2, FetchesAMegabyteFromNginx) {
    if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
    NginxServer nginx;
    std::string error;
    if (!nginx.Start(&error)) {
        // Only a missing nginx skips the test. One that is installed but does not start is a
        // failure.
        if (FindProgram("nginx").empty()) GTEST_SKIP() << error;
        FAIL() << error;
    }
    std::string file = Pattern(1024 * 1024, 5);
    // Turns each byte into a letter from a to z: 200 % 26 is 18, which gives 's'. The cast to
    // unsigned char is needed because plain char may be signed, and a negative remainder would
    // land before 'a'.
    for (char &c : file) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26); // text
    ASSERT_TRUE(nginx.Serve("big.txt", file));
    Client2 client;
    const std::string request = Get("/big.txt", "127.0.0.1");
    ASSERT_TRUE(client.http.TransmitRequest(request.c_str(), "127.0.0.1", nginx.Port()));
    Client2::Response response;
    ASSERT_TRUE(client.Next(&response));
    EXPECT_EQ(response.text.compare(0, 15, "HTTP/1.1 200 OK"), 0) << response.text.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the body's size and not two megabytes
    // of text.
    EXPECT_TRUE(response.Body() == file) << "body of " << response.Body().size() << " bytes";

    const std::string missing = Get("/missing.txt", "127.0.0.1");
    ASSERT_TRUE(client.http.TransmitRequest(missing.c_str(), "127.0.0.1", nginx.Port()));
    ASSERT_TRUE(client.Next(&response));
    // Unlike HTTPConnection, which reports a 404 as a bad response, this client delivers it as an
    // ordinary response whose status the caller has to read.
    EXPECT_EQ(response.text.compare(0, 12, "HTTP/1.1 404"), 0);
}

TEST(HTTPConnection2, SecureRequestsSpeakTLSAndCheckTheServer) {
    if (!TCPInterface::IsTLSAvailable()) {
        Client2 client;
        // Without TLS support the call itself must fail, before anything could be sent in the
        // clear.
        EXPECT_FALSE(client.http.TransmitRequest("GET / HTTP/1.1\r\n\r\n", "127.0.0.1", 443, true))
            << "no plaintext for a caller asking for TLS";
        return;
    }
    if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
    // Declared before the server processes, so it is destroyed after them; they serve files out of
    // it.
    TemporaryDirectory directory;
    TestCertificates certificates;
    std::string error;
    if (!certificates.Make(directory, &error)) GTEST_SKIP() << error;
    ASSERT_TRUE(directory.Write("hello.txt", "secure hello"));
    // Port 0 lets the system choose a free port, and WaitForPort returns the one in use; the
    // callers treat 0 as a failed start.
    auto startServer = [&](HelperProcess &server, const std::string &certificate, const std::string &key) {
        // -WWW serves files of its working directory.
        server.Start({FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:0", "-cert", certificate, "-key", key,
                      "-WWW"},
                     directory.Path());
        return server.WaitForPort();
    };

    HelperProcess good;
    const int port = startServer(good, certificates.serverCertificate, certificates.serverKey);
    ASSERT_NE(port, 0) << good.Output();
    Client2 client;
    // The test's own authority has to be trusted before the request is made, or the good server's
    // certificate could not be verified either.
    ASSERT_TRUE(client.tcp->SetTLSTrust(certificates.caFile.c_str(), nullptr));
    // Both the Host header and the name connected to are "localhost", the name the server's
    // certificate is checked against.
    const std::string request = Get("/hello.txt", "localhost");
    ASSERT_TRUE(client.http.TransmitRequest(request.c_str(), "localhost", static_cast<unsigned short>(port), true));
    Client2::Response response;
    ASSERT_TRUE(client.Next(&response));
    EXPECT_EQ(response.Body(), "secure hello") << response.text;

    // A server whose certificate names another host gets nothing.
    HelperProcess wrong;
    const int wrongPort = startServer(wrong, certificates.wrongNameCertificate, certificates.wrongNameKey);
    ASSERT_NE(wrongPort, 0) << wrong.Output();
    ASSERT_TRUE(client.http.TransmitRequest(request.c_str(), "localhost", static_cast<unsigned short>(wrongPort), true));
    // A failed handshake must end the request and not leave the client busy for good.
    ASSERT_TRUE(WaitUntil([&] {
        client.Pump();
        return !client.http.IsBusy();
    }));
    EXPECT_FALSE(client.http.HasResponse());
    char reason[256];
    client.tcp->GetLastConnectionFailure(reason, sizeof(reason));
    // The recorded reason has to mention the certificate, which tells this refusal apart from a
    // server that could not be reached.
    EXPECT_NE(std::strstr(reason, "certificate"), nullptr) << reason;
}

} // namespace
