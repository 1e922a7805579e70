// EmailSender against real mail servers on 127.0.0.1: a stock aiosmtpd
// (plain, and a second one that requires AUTH after STARTTLS), and a
// scripted server for the replies no stock server gives. Where no helper
// program runs (the Windows build under Wine), an in-process scripted server
// shows that plain mail works and a password is refused without TLS.
#include "EmailSender.h"
#include "FileList.h"
#include "InternetTestSupport.h"
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const char *const SENDER = "alice@test.example";
const char *const RECIPIENT = "bob@test.example";

// What a receiver gives back for a body: its line ends as CR LF.
std::string WithCrLf(const std::string &body) {
    // A line feed gets a carriage return before it unless the input already has one there, so
    // "a\n.\nb" becomes "a\r\n.\r\nb" while "one\r\n" stays as it is. The test for i == 0 keeps
    // body[i - 1] from reading before the start when the body opens with a line feed.
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) out += '\r';
        out += body[i];
    }
    return out;
}

// The match is case-sensitive and at the start of the line only. compare clamps to the line's
// length, so a line shorter than the prefix simply does not match. An empty list gives false, so a
// check that something is absent needs another check that lines were logged at all.
bool HasLineStarting(const std::vector<std::string> &lines, const std::string &prefix) {
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// The messages and authentications a smtp_server.py logged, waited for.
Json LoggedEvent(HelperProcess &server, const std::string &event, size_t index) {
    // index counts from zero within one kind of event, so index + 1 lines must have arrived. The
    // prefix is compared as text: the helper has to write "event" as the first key, with one space
    // after the colon.
    const std::vector<std::string> lines = WaitForLines(server, "{\"event\": \"" + event + "\"", index + 1);
    Json json;
    if (lines.size() > index) {
        EXPECT_TRUE(ParseJson(lines[index], &json)) << lines[index];
    } else {
        // A non-fatal failure, because the fatal ASSERT macros cannot be used in a function that
        // returns a value. The caller goes on with an empty Json, and its own checks then fail as
        // well.
        ADD_FAILURE() << "no " << event << " " << index << " was logged: " << server.Output();
    }
    return json;
}

// Decodes an array of hex strings and keeps its order. Hex lets values that hold line ends or NUL
// bytes travel within one line of the log.
std::vector<std::string> HexList(const Json &array) {
    std::vector<std::string> out;
    for (const Json &item : array.items) out.push_back(FromHex(item.text));
    return out;
}

class MailServers : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from SetUp at once, so aiosmtpd is not looked for where helpers cannot
    // run, and googletest does not run the body of a test skipped here.
    void SetUp() override {
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
        if (!HasAiosmtpd()) GTEST_SKIP() << "aiosmtpd is not installed for /usr/bin/python3";
    }
    // A plain aiosmtpd; its port in *port.
    void StartPlain(HelperProcess *server, int *port) {
        std::string error;
        ASSERT_TRUE(StartHelper(server, "smtp_server.py", {}, port, &error)) << error;
    }
    // googletest builds a new fixture for each test, so tests do not share this object. Within a
    // test it serves several Send calls in a row, so a finished or failed Send must leave it ready
    // for another connection.
    EmailSender sender;
};

// Bodies whose lines start with dots come back exactly, and the whole
// message is the headers, the MIME and text/plain lines, then the body.
TEST_F(MailServers, BodiesArriveIntactFromAStockServer) {
    HelperProcess server;
    int port = 0;
    StartPlain(&server, &port);
    // SMTP ends a message at a line that holds a single dot, so a sender doubles a leading dot and
    // the receiver takes one away. Undoubled, "a\n.\nb" would end after "a", and ".x" would arrive
    // as "x". The last body mixes bare line feeds with CR LF and ends in a line end of its own.
    const std::vector<std::string> bodies = {".", "..", ".x", "a\n.\nb", "", "one\r\n.hidden\n..two\r\n.\r\nend\n"};
    // One server takes all the bodies, and each round sends exactly one message, so the round's
    // number is also the message's index in the log.
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE("body " + ToHex(bodies[i]));
        const std::string subject = "Body " + std::to_string(i);
        // SENDER and RECIPIENT form the envelope, the MAIL and RCPT commands, while the two named
        // forms after them only fill the From and To headers. Send returns null for success and a
        // text for failure.
        const char *result =
            sender.Send("127.0.0.1", static_cast<unsigned short>(port), SENDER, RECIPIENT, "Alice <alice@test.example>",
                        "Bob <bob@test.example>", subject.c_str(), bodies[i].c_str(), nullptr, false, nullptr);
        EXPECT_EQ(result, nullptr) << result;
        const Json message = LoggedEvent(server, "message", i);
        EXPECT_EQ(message.Hex("from"), SENDER);
        // Comparing whole vectors also checks the count: one recipient and no second one.
        EXPECT_EQ(HexList(message["to"]), std::vector<std::string>{RECIPIENT});
        // The terminator "\r\n.\r\n" after the body's own CR LF leaves one empty line.
        EXPECT_EQ(message.Hex("content"), "Subject: " + subject +
                                              "\r\nFrom: Alice <alice@test.example>\r\nTo: Bob <bob@test.example>\r\n"
                                              "MIME-version: 1.0\r\nContent-Type: text/plain; charset=\"US-ASCII\"\r\n"
                                              "\r\n" +
                                              WithCrLf(bodies[i]) + "\r\n\r\n");
    }
    // No envelope sender and no headers: "MAIL From: <>" and the MIME lines alone.
    EXPECT_EQ(sender.Send("127.0.0.1", static_cast<unsigned short>(port), nullptr, RECIPIENT, nullptr, nullptr, nullptr,
                          "x", nullptr, false, nullptr),
              nullptr);
    // The loop logged messages 0 to 5 for its six bodies, so this one has index 6, which is
    // bodies.size().
    const Json bare = LoggedEvent(server, "message", bodies.size());
    // The empty envelope sender is logged with its angle brackets, while a real address, as in the
    // loop above, comes without them.
    EXPECT_EQ(bare.Hex("from"), "<>");
    EXPECT_EQ(bare.Hex("content"),
              "MIME-version: 1.0\r\nContent-Type: text/plain; charset=\"US-ASCII\"\r\n\r\nx\r\n\r\n");
}

// Both sizes leave one byte over after groups of three, so both end in a padded BASE64 group:
// 102400 is 3 * 34133 + 1, which gives 34134 groups or 136536 characters.
TEST_F(MailServers, AttachmentsOfOneByteAndOneHundredKilobytesRoundTrip) {
    HelperProcess server;
    int port = 0;
    StartPlain(&server, &port);
    FileList files;
    // The single byte is NUL, so its size has to be passed explicitly; taken as a C string it
    // would look empty.
    const std::string one(1, '\0'), big = Pattern(100 * 1024, 7);
    files.AddFile("one.bin", "one.bin", one.data(), 1, 1, FileListNodeContext());
    files.AddFile("big.bin", "big.bin", big.data(), static_cast<uint32_t>(big.size()),
                  static_cast<uint32_t>(big.size()), FileListNodeContext());
    const char *result = sender.Send("127.0.0.1", static_cast<unsigned short>(port), SENDER, RECIPIENT, nullptr,
                                     nullptr, "files", "see attached", &files, false, nullptr);
    ASSERT_EQ(result, nullptr) << result << server.Output();
    const Json message = LoggedEvent(server, "message", 0);
    const std::vector<Json> &parts = message["parts"].items;
    // The body text is the first part, and the files follow in the order they were added. Fatal,
    // because the checks below index up to parts[2].
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]["filename"].kind, Json::NONE);
    // In MIME the line end just before a boundary belongs to the boundary. The one that remains
    // here is a further line end sent after the body.
    EXPECT_EQ(parts[0].Hex("payload"), "see attached\r\n");
    EXPECT_EQ(parts[1].Hex("filename"), "one.bin");
    EXPECT_EQ(parts[1].Hex("payload"), one);
    EXPECT_EQ(parts[2].Hex("filename"), "big.bin");
    // A plain comparison keeps 100 KB of binary data out of the failure output, where EXPECT_EQ
    // would print both strings.
    EXPECT_TRUE(parts[2].Hex("payload") == big) << "the 100 KB attachment differs";
    // One byte is announced as such and sent as four characters and a line end.
    const std::string content = message.Hex("content");
    // One zero byte is eight zero bits, filled up to two groups of six. Each group encodes as "A",
    // and two "=" complete the four characters.
    EXPECT_NE(content.find("SizeOnDisk=1; name=\"one.bin\"\r\nContent-Transfer-Encoding: BASE64\r\n"
                           "Content-Description: one.bin\r\n\r\nAA==\r\n\r\n--"),
              std::string::npos);
    const size_t boundaryAt = content.find("BOUNDARY=\"");
    ASSERT_NE(boundaryAt, std::string::npos);
    // BOUNDARY=" is 10 characters long, so the value starts at boundaryAt + 10. Were it shorter
    // than 60 characters, its closing quote would fall into this substring and fail the alphabet
    // check below.
    const std::string boundary = content.substr(boundaryAt + 10, 60);
    EXPECT_EQ(boundary.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    // The closing delimiter has two dashes on both sides of the boundary. Finding it also shows
    // that the boundary is not longer than the 60 characters taken above.
    EXPECT_NE(content.find("\r\n--" + boundary + "--\r\n"), std::string::npos);
}

// Line ends in any text put into a command or header are cut there, and an
// attachment name cannot close its quotes.
TEST_F(MailServers, InjectedCommandsAndHeadersAreNeutralised) {
    HelperProcess server;
    int port = 0;
    StartPlain(&server, &port);
    FileList files;
    // The name holds a quote, a backslash and a line end followed by a whole header line, so it
    // tests replacement and cutting in one string.
    files.AddFile("evil\"\\name\r\nX-Injected: 2", "evil", "z", 1, 1, FileListNodeContext());
    // Three fields carry extra lines: the envelope sender a second RCPT command, the From header a
    // line after a bare line feed, and the subject a Bcc after CR LF. Both kinds of line end must
    // be cut.
    const char *result = sender.Send(
        "127.0.0.1", static_cast<unsigned short>(port), "alice@test.example\r\nRCPT TO:<eve@test.example>", RECIPIENT,
        "Alice\nX-Injected: 1", nullptr, "Hello\r\nBcc: eve@test.example", "body", &files, false, nullptr);
    ASSERT_EQ(result, nullptr) << result;
    const Json message = LoggedEvent(server, "message", 0);
    EXPECT_EQ(message.Hex("from"), SENDER);
    // A second entry here would mean that the RCPT command inside the sender address had reached
    // the server as a command.
    EXPECT_EQ(HexList(message["to"]), std::vector<std::string>{RECIPIENT});
    EXPECT_EQ(message.Hex("subject"), "Hello");
    const std::vector<std::string> headers = HexList(message["headers"]);
    EXPECT_FALSE(HasLineStarting(headers, "Bcc")) << ::testing::PrintToString(headers);
    EXPECT_FALSE(HasLineStarting(headers, "X-Injected")) << ::testing::PrintToString(headers);
    ASSERT_EQ(message["parts"].items.size(), 2u);
    const Json &attachment = message["parts"].items[1];
    // The quote and the backslash each become an underscore, and everything from the carriage
    // return on is dropped: evil"\name turns into evil__name.
    EXPECT_EQ(attachment.Hex("filename"), "evil__name");
    EXPECT_FALSE(HasLineStarting(HexList(attachment["headers"]), "X-Injected"));
}

TEST_F(MailServers, AConnectionThatCannotBeMadeFails) {
    // Relies on nothing listening on the port that FreePort returns. EXPECT_STREQ compares the
    // text; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(sender.Send("127.0.0.1", FreePort(), SENDER, RECIPIENT, nullptr, nullptr, nullptr, "x", nullptr, false,
                             nullptr),
                 "Failed to connect to host");
}

// A password goes out only inside TLS whose certificate was checked.
TEST_F(MailServers, StartTlsThenAuthPlainIsAcceptedAndAWrongOrMissingPasswordIsNot) {
    // Declared before the server, so it is destroyed after it, and the certificate and password
    // files outlive the helper that was given their paths.
    TemporaryDirectory directory;
    TestCertificates certificates;
    std::string error;
    if (!TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
    ASSERT_TRUE(certificates.Make(directory, &error)) << error;
    const std::string password = TestSecret();
    ASSERT_TRUE(directory.Write("password", password));
    HelperProcess server;
    int port = 0;
    ASSERT_TRUE(StartHelper(&server, "smtp_server.py",
                            {"--cert", certificates.serverCertificate, "--key", certificates.serverKey, "--user",
                             SENDER, "--password-file", directory.File("password")},
                            &port, &error))
        << error;
    // Must come before the first Send, because the server's certificate is checked against this CA
    // file during the handshake.
    sender.SetTLSTrust(certificates.caFile.c_str(), nullptr);
    const unsigned short serverPort = static_cast<unsigned short>(port);

    const char *result = sender.Send("127.0.0.1", serverPort, SENDER, RECIPIENT, nullptr, nullptr, "secured",
                                     "over TLS", nullptr, false, password.c_str());
    EXPECT_EQ(result, nullptr) << result << " " << sender.GetTLSFailureReason();
    const Json accepted = LoggedEvent(server, "auth", 0);
    EXPECT_EQ(accepted.Hex("login"), SENDER);
    EXPECT_TRUE(accepted["success"].boolean);
    EXPECT_EQ(LoggedEvent(server, "message", 0).Hex("subject"), "secured");

    // This server demands authentication, so a Send without a password ends before any AUTH. It
    // adds no auth event, and the wrong password below is therefore event 1.
    EXPECT_STREQ(sender.Send("127.0.0.1", serverPort, SENDER, RECIPIENT, nullptr, nullptr, nullptr, "x", nullptr, false,
                             nullptr),
                 "Password needed");
    // Relies on TestSecret giving a different value on each call. The server answers bad
    // credentials with code 535.
    const std::string wrong = TestSecret();
    EXPECT_STREQ(sender.Send("127.0.0.1", serverPort, SENDER, RECIPIENT, nullptr, nullptr, nullptr, "x", nullptr, false,
                             wrong.c_str()),
                 "Failed on error code 535");
    EXPECT_FALSE(LoggedEvent(server, "auth", 1)["success"].boolean);
    // Still one message in all, the accepted one: neither of the two refused calls delivered
    // anything.
    EXPECT_EQ(LinesWithPrefix(server.Output(), "{\"event\": \"message\"").size(), 1u);
}

// Servers that would get the password unprotected: one without STARTTLS,
// one that slips plaintext in after its STARTTLS reply, and TLS servers
// whose certificates fail the checks. No AUTH line leaves in any case.
TEST_F(MailServers, NoAuthLineLeavesWithoutACheckedTlsSession) {
    if (!TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has no TLS";
    const std::string password = TestSecret();
    struct ScriptCase {
        const char *name;
        std::vector<std::string> steps;
        const char *expected;
    };
    // In the first script the server offers AUTH but no STARTTLS. In the second, the 220 that
    // answers STARTTLS arrives together with a ready-made EHLO reply in plaintext. If those bytes
    // were kept, they could pass for the reply to the EHLO sent inside TLS, so Send has to give up
    // there.
    const ScriptCase scripts[] = {
        {"no STARTTLS offered",
         {"send:220 hi\\r\\n", "line", "send:250-kelvor\\r\\n250 AUTH PLAIN LOGIN\\r\\n"},
         "The server offers no STARTTLS, so the password is not sent"},
        {"plaintext after the STARTTLS reply",
         {"send:220 hi\\r\\n", "line", "send:250-kelvor\\r\\n250-STARTTLS\\r\\n250 AUTH PLAIN\\r\\n", "line",
          "send:220 go ahead\\r\\n250-STARTTLS\\r\\n250 AUTH PLAIN\\r\\n"},
         "Bad reply from server"},
    };
    for (const ScriptCase &c : scripts) {
        SCOPED_TRACE(c.name);
        HelperProcess server;
        int port = 0;
        std::string error;
        ASSERT_TRUE(StartHelper(&server, "smtp_script_server.py", c.steps, &port, &error)) << error;
        EXPECT_STREQ(sender.Send("127.0.0.1", static_cast<unsigned short>(port), SENDER, RECIPIENT, nullptr, nullptr,
                                 nullptr, "x", nullptr, false, password.c_str()),
                     c.expected);
        // CLOSED is awaited before the log is read, so that the checks for absent lines look at
        // the whole dialogue and not at an early part of it.
        ASSERT_EQ(WaitForLines(server, "CLOSED", 1).size(), 1u) << server.Output();
        std::vector<std::string> sent;
        // "LINE " is five characters long; the rest of the logged line is the client's line in
        // hex.
        for (const std::string &line : LinesWithPrefix(server.Output(), "LINE "))
            sent.push_back(FromHex(line.substr(5)));
        EXPECT_EQ(sent.front(), "EHLO localhost\r\n");
        EXPECT_FALSE(HasLineStarting(sent, "AUTH"));
        // The message itself must not leave either: when the password cannot be sent, Send does
        // not fall back to mail without authentication.
        EXPECT_FALSE(HasLineStarting(sent, "MAIL"));
    }

    TemporaryDirectory directory;
    TestCertificates certificates;
    std::string error;
    ASSERT_TRUE(certificates.Make(directory, &error)) << error;
    ASSERT_TRUE(directory.Write("password", password));
    struct CertificateCase {
        const char *name;
        std::string certificate, key;
    };
    const CertificateCase badCertificates[] = {
        {"untrusted CA", certificates.untrustedCertificate, certificates.untrustedKey},
        {"wrong name", certificates.wrongNameCertificate, certificates.wrongNameKey},
    };
    // The same CA file as in the test where the login succeeds, so what makes these two sessions
    // fail is the certificate that the server presents.
    sender.SetTLSTrust(certificates.caFile.c_str(), nullptr);
    for (const CertificateCase &c : badCertificates) {
        SCOPED_TRACE(c.name);
        HelperProcess server;
        int port = 0;
        ASSERT_TRUE(StartHelper(
            &server, "smtp_server.py",
            {"--cert", c.certificate, "--key", c.key, "--user", SENDER, "--password-file", directory.File("password")},
            &port, &error))
            << error;
        EXPECT_STREQ(sender.Send("localhost", static_cast<unsigned short>(port), SENDER, RECIPIENT, nullptr, nullptr,
                                 nullptr, "x", nullptr, false, password.c_str()),
                     "TLS with the server failed, so the password is not sent");
        // Send returns one fixed text for a failed TLS session, and the cause comes from
        // GetTLSFailureReason. Looking for this phrase tells a rejected certificate from a
        // handshake that failed for another reason.
        EXPECT_NE(std::string(sender.GetTLSFailureReason()).find("certificate verify failed"), std::string::npos)
            << sender.GetTLSFailureReason();
        EXPECT_TRUE(LinesWithPrefix(server.Output(), "{\"event\": \"auth\"").empty());
    }
}

// Replies that stock servers do not give: each is read to its final line
// and decided on its code, whatever else it holds or however it is split.
struct ReplyCase {
    // Also ends the test's name, through the lambda at the end of the instantiation, so it must be
    // unique and hold only what googletest allows there: letters, digits and underscores.
    const char *name;
    // Run in order: "send:" writes a reply, "line" takes one line from the client, "data" takes
    // the message text, and "pause:", "close" and "hang" control timing and the connection. The
    // doubled backslashes pass the escapes on as text for the helper to turn into line ends.
    std::vector<std::string> steps;
    const char *expected; // null: the message was accepted
};

// googletest finds this overload through the namespace of ReplyCase and prints the case's name in
// its output in place of the raw bytes of the struct.
void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

// A fixture of its own, because the scripted server does not need aiosmtpd and these cases can run
// where that is not installed.
class MailReplies : public ::testing::TestWithParam<ReplyCase> {
  protected:
    void SetUp() override {
        if (!HelperProcess::Supported()) GTEST_SKIP() << "no helper programs on this platform";
    }
};

// Without a password the client's lines are EHLO, MAIL, RCPT and DATA, then the message text, then
// QUIT. Each script must take them in that order, and the step at which it departs from it decides
// the expected text.
TEST_P(MailReplies, EndTheDialogueOnTheirCode) {
    HelperProcess server;
    int port = 0;
    std::string error;
    ASSERT_TRUE(StartHelper(&server, "smtp_script_server.py", GetParam().steps, &port, &error)) << error;
    EmailSender sender;
    const char *result = sender.Send("127.0.0.1", static_cast<unsigned short>(port), SENDER, RECIPIENT, nullptr,
                                     nullptr, "s", "b", nullptr, false, nullptr);
    if (GetParam().expected == nullptr)
        EXPECT_EQ(result, nullptr) << result;
    else
        EXPECT_STREQ(result, GetParam().expected);
}

const std::string GREET = "send:220 kelvor-script ready\\r\\n";
// A space after the code marks the last line of a reply, and a hyphen announces more lines. This
// is therefore a complete reply and serves for EHLO, MAIL and RCPT alike.
const std::string OK = "send:250 ok\\r\\n";

// Replies hold misleading numbers on purpose: "250-SIZE 550" and "<user553@x>" are successes,
// while "550 5.1.1 <user2500@x>" is a refusal, so searching the text for a code would decide
// wrongly. In the accepted case the RCPT reply is split inside the word "ok", so a reply is
// complete only at its line end. A server that says nothing before its greeting and one that falls
// silent after it give different texts.
INSTANTIATE_TEST_SUITE_P(
    Script, MailReplies,
    ::testing::Values(
        // A dialogue whose replies mention other codes, split and multi-line: accepted.
        ReplyCase{"Accepted",
                  {GREET, "line", "send:250-kelvor\\r\\n250-SIZE 550\\r\\n", "pause:50", "send:250 HELP\\r\\n", "line",
                   "send:250 2.1.0 <user550@x> ok\\r\\n", "line", "send:250 2.1.5 <user553@x> o", "pause:50",
                   "send:k\\r\\n", "line", "send:354 go\\r\\n", "data", "send:250 queued as 550\\r\\n", "line",
                   "send:221 bye\\r\\n"},
                  nullptr},
        ReplyCase{"RejectedRecipientMentioning250",
                  {GREET, "line", OK, "line", OK, "line", "send:550 5.1.1 <user2500@x> unknown\\r\\n"},
                  "Failed on error code 550"},
        ReplyCase{"RejectionMentioning250",
                  {GREET, "line", OK, "line", "send:554 5.7.1 over 250 messages\\r\\n"},
                  "Failed on error code 554"},
        ReplyCase{"MultiLineRejection",
                  {GREET, "line", OK, "line", "send:553-5.1.8 sender 250 refused\\r\\n553 5.1.8 see above\\r\\n"},
                  "Failed on error code 553"},
        // The second half of a split EHLO reply is no reply to MAIL.
        ReplyCase{"SplitEhloReplyThenRejection",
                  {GREET, "line", "send:250-kelvor\\r\\n", "pause:100", "send:250 HELP\\r\\n", "line",
                   "send:451 4.3.0 try later\\r\\n"},
                  "Failed on error code 451"},
        ReplyCase{"GreetingRefusal", {"send:554 5.3.2 no service\\r\\n"}, "Failed on error code 554"},
        ReplyCase{"Garbled", {GREET, "line", "send:hello there\\r\\n"}, "Bad reply from server"},
        ReplyCase{"CloseAfterGreeting", {GREET, "close"}, "Connection to server lost."},
        ReplyCase{"CloseDuringData",
                  {GREET, "line", OK, "line", OK, "line", OK, "line", "send:354 go\\r\\n", "data", "close"},
                  "Connection to server lost."},
        ReplyCase{"SilentServer", {"hang"}, "Timeout while waiting for initial data from server."},
        ReplyCase{"SilenceAfterGreeting", {GREET, "hang"}, "Timed out"}),
    [](const ::testing::TestParamInfo<ReplyCase> &param) { return std::string(param.param.name); });

// The Windows build has no TLS: plain mail works, a password is refused
// before anything of it leaves.
TEST(MailWithoutTLS, PlainMailIsSentAndAPasswordIsRefused) {
    if (TCPInterface::IsTLSAvailable()) GTEST_SKIP() << "this build has TLS";
    const std::string reply = "send:250 ok\r\n";
    {
        // The inner block ends this server before the second one starts. Its script holds real
        // line ends, not the escaped ones that the helper program gets.
        InProcessScriptServer server({"send:220 hi\r\n", "line", reply, "line", reply, "line", reply, "line",
                                      "send:354 go\r\n", "data", reply, "line", "send:221 bye\r\n"});
        ASSERT_NE(server.Port(), 0);
        EmailSender sender;
        const char *result = sender.Send("127.0.0.1", server.Port(), SENDER, RECIPIENT, nullptr, nullptr, "s", ".dot",
                                         nullptr, false, nullptr);
        EXPECT_EQ(result, nullptr) << result;
        // EHLO, MAIL, RCPT, DATA, four header and blank lines, the body, the
        // terminator's two lines, QUIT.
        ASSERT_TRUE(WaitUntil([&] { return server.Lines().size() >= 12; }));
        const std::vector<std::string> lines = server.Lines();
        EXPECT_EQ(lines[0], "EHLO localhost\r\n");
        EXPECT_EQ(lines[1], std::string("MAIL From: <") + SENDER + ">\r\n");
        EXPECT_EQ(lines[2], std::string("RCPT TO: <") + RECIPIENT + ">\r\n");
        EXPECT_EQ(lines[3], "DATA\r\n");
        EXPECT_EQ(lines[8], "..dot\r\n");
    }
    // This server does offer STARTTLS, so the refusal can only come from the build's lack of TLS
    // and not from the server's offer.
    InProcessScriptServer server({"send:220 hi\r\n", "line", "send:250-kelvor\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"});
    ASSERT_NE(server.Port(), 0);
    EmailSender sender;
    EXPECT_STREQ(sender.Send("127.0.0.1", server.Port(), SENDER, RECIPIENT, nullptr, nullptr, nullptr, "x", nullptr,
                             false, "not sent"),
                 "This build has no TLS, so the password is not sent");
    EXPECT_FALSE(HasLineStarting(server.Lines(), "AUTH"));
    // STARTTLS is not even asked for, since a build without TLS could not carry on after the
    // server agreed.
    EXPECT_FALSE(HasLineStarting(server.Lines(), "STARTTLS"));
}

} // namespace
