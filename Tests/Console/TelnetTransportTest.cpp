// The telnet transport: its line editor segment by segment (exact echo and
// lines), then real clients on 127.0.0.1 — the library's own TCP client
// (piped lines, the bind address, the console password), and on Linux a
// Python client typing a key per write, nc with piped input and a real
// telnet under tmux.
#include "ConsoleServer.h"
#include "ConsoleTestSupport.h"
#include "HelperProcess.h"
#include "KelSleep.h"
#include "KelvorCommandParser.h"
#include "LogCommandParser.h"
#include "PeerTestSupport.h"
#include "TcpTestSupport.h"
#include "TelnetLineEditor.h"
#include "TelnetTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const std::string WILL_ECHO = "\xff\xfb\x01";
const std::string WELCOME = "Connected to remote command console.\r\nType 'help' for help.\r\n";
const std::string PROMPT = "> ";

// ---------------------------------------------------------------- the line editor

struct CollectedReply : TelnetLineEditor::Reply {
    void Send(const char *bytes, size_t length) override { text.append(bytes, length); }
    std::string text;
};

// A segment of this text turns echo on instead of being typed.
const char *const ECHO_ON = "<echo on>";

struct EditorCase {
    const char *what;
    bool echo;
    std::vector<std::string> segments;
    std::vector<std::string> lines;
    std::string reply;
};

TEST(TelnetLineEditorTest, SegmentsMakeLinesAndEcho) {
    const EditorCase cases[] = {
        {"a key per segment, with a backspace", true, {"a", "b", "\b", "c", "\n"}, {"ac"}, "ab\b \bc\n"},
        {"Enter alone", true, {"\r\n"}, {}, "\r\n"},
        {"up arrow before any line", true, {"\x1b[A", "x\n"}, {"x"}, "x\n"},
        {"up arrow after a line", true, {"status\n", "x", "y", "\x1b[A", "\n"}, {"status", "status"},
         "status\nxy\b\bstatus\n"},
        {"several lines and a tail in one segment", true, {"one\ntwo\nthr", "ee\n"}, {"one", "two", "three"},
         "one\ntwo\nthree\n"},
        {"a line of 2100 characters", true, {std::string(2100, 'x') + "\n"}, {std::string(2047, 'x')},
         std::string(2100, 'x') + "\n"},
        {"other keys and telnet commands", true, {"\x1b[B", "\tab\n", "\xff\xfd\x01", "ok\n"}, {"ok"}, "ok\n"},
        {"control bytes and bytes above 126 inside a line", true, {"a\x01\xff" "b\r\n"}, {"ab"},
         "a\x01\xff" "b\r\n"},
        {"backspace at the start", true, {"\b\b", "a\n"}, {"a"}, "\b \b\b \ba\n"},
        {"echo off: not shown, not recalled", false, {"pw\n", "\x1b[A", ECHO_ON, "\x1b[A", "x\n"}, {"pw", "x"},
         "x\n"},
    };
    for (const EditorCase &c : cases) {
        TelnetLineEditor editor;
        editor.Reset(c.echo);
        CollectedReply reply;
        std::vector<std::string> lines;
        for (const std::string &segment : c.segments) {
            if (segment == ECHO_ON) {
                editor.SetEcho(true);
                continue;
            }
            const unsigned char *data = reinterpret_cast<const unsigned char *>(segment.data());
            size_t offset = 0;
            while (editor.Feed(data, segment.size(), &offset, reply)) {
                lines.emplace_back(editor.Line(), editor.LineLength());
                editor.ForgetLine();
            }
        }
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(reply.text, c.reply) << c.what;
    }
}

// ---------------------------------------------------------------- library clients

// A console on a telnet transport on 127.0.0.1, with a recording parser.
class TelnetConsole {
  public:
    explicit TelnetConsole(const char *password = nullptr) {
        console.AddCommandParser(&parser);
        console.SetPrompt(PROMPT.c_str());
        console.SetPassword(password);
        console.SetTransportProvider(&transport, 0);
    }
    unsigned short Port() const { return transport.GetListenPort(); }

    TelnetTransport transport;
    ConsoleServer console;
    RecordingParser parser;
};

// A client of the library's own TCP interface and what it received.
class LibraryClient {
  public:
    explicit LibraryClient(unsigned short port) { server = client->Connect("127.0.0.1", port, true); }
    bool Connected() const { return server != UNASSIGNED_SYSTEM_ADDRESS; }
    void Type(const std::string &bytes) {
        client->Send(bytes.data(), static_cast<unsigned int>(bytes.size()), server, false);
    }
    // Runs the console until the text holds what (with what empty: until the
    // connection ended).
    bool Await(ConsoleServer &console, const std::string &what) {
        return WaitUntil([&] {
            console.Update();
            for (Packet *packet = client->Receive(); packet != nullptr; packet = client->Receive()) {
                received.append(reinterpret_cast<const char *>(packet->data), packet->length);
                client->DeallocatePacket(packet);
            }
            if (client->HasLostConnection() != UNASSIGNED_SYSTEM_ADDRESS) ended = true;
            return what.empty() ? ended : received.find(what) != std::string::npos;
        });
    }

    Started<> client;
    SystemAddress server;
    std::string received;
    bool ended = false;
};

TEST(TelnetTransportTest, PipedLinesAllComeOutAndQuitClosesAfterGoodbye) {
    TelnetConsole telnet;
    ASSERT_NE(telnet.Port(), 0);
    LibraryClient user(telnet.Port());
    ASSERT_TRUE(user.Connected());
    ASSERT_TRUE(user.Await(telnet.console, PROMPT));
    EXPECT_EQ(user.received, WILL_ECHO + WELCOME + "INSTALLED PARSERS:\r\n1. Test\r\n" + PROMPT);

    user.received.clear();
    user.Type("say one\nsay two\r\nquit\r\n");
    ASSERT_TRUE(user.Await(telnet.console, ""));
    EXPECT_EQ(user.received, "say one\nsay[one]\r\n" + PROMPT + "say two\r\nsay[two]\r\n" + PROMPT + "quit\r\n" +
                                 "Goodbye!\r\n" + PROMPT);
    EXPECT_TRUE(WaitUntil([&] {
        telnet.console.Update();
        return telnet.parser.departures == 1 && telnet.transport.GetUserCount() == 0;
    }));
}

TEST(TelnetTransportTest, ListensOnLoopbackUnlessToldOtherwise) {
    if (!LoopbackAliasesWork()) GTEST_SKIP() << "this platform binds loopback addresses to every interface";
    for (const char *bind : {static_cast<const char *>(nullptr), "0.0.0.0"}) {
        TelnetTransport transport;
        if (bind != nullptr) transport.SetBindAddress(bind);
        ASSERT_TRUE(transport.Start(0, true));
        Started<> client;
        const SystemAddress other = client->Connect("127.0.0.2", transport.GetListenPort(), true);
        EXPECT_EQ(other != UNASSIGNED_SYSTEM_ADDRESS, bind != nullptr)
            << "127.0.0.2 reached a transport bound to " << (bind != nullptr ? bind : "the default");
        EXPECT_NE(client->Connect("127.0.0.1", transport.GetListenPort(), true), UNASSIGNED_SYSTEM_ADDRESS);
    }
}

TEST(TelnetTransportTest, APasswordIsNeverEchoedAndNoLineComesBeforeIt) {
    TelnetConsole telnet("s3cret");
    LibraryClient wrong(telnet.Port());
    ASSERT_TRUE(wrong.Await(telnet.console, "Password: "));
    wrong.Type("say s3cret-guess\r\n");
    ASSERT_TRUE(wrong.Await(telnet.console, ""));
    EXPECT_EQ(wrong.received, WILL_ECHO + "Password: Wrong password.\r\n");

    LibraryClient right(telnet.Port());
    ASSERT_TRUE(right.Await(telnet.console, "Password: "));
    right.Type("s3cret\r\n");
    ASSERT_TRUE(right.Await(telnet.console, PROMPT));
    EXPECT_EQ(right.received, WILL_ECHO + "Password: " + WELCOME + "INSTALLED PARSERS:\r\n1. Test\r\n" + PROMPT);
    right.received.clear();
    right.Type("say hi\r\n");
    ASSERT_TRUE(right.Await(telnet.console, "say[hi]\r\n" + PROMPT));
    EXPECT_EQ(right.received, "say hi\r\nsay[hi]\r\n" + PROMPT); // echo is back on
    EXPECT_EQ(telnet.parser.originals, std::vector<std::string>{"say hi"});
}

// ---------------------------------------------------------------- real programs (Linux)

bool ProgramsUsable(const std::vector<std::string> &programs, std::string *missing) {
    if (!HelperProcess::Supported()) {
        *missing = "no helper programs on this platform";
        return false;
    }
    for (const std::string &program : programs) {
        if (!FindProgram(program).empty()) continue;
        *missing = program + " is not installed";
        return false;
    }
    return true;
}

// Runs the transport (taking users, their lines, never their departures)
// while the program runs; the lines, in order.
std::vector<std::string> LinesWhileRunning(TelnetTransport &transport, HelperProcess &program,
                                           std::vector<SystemAddress> *arrivals = nullptr) {
    std::vector<std::string> lines;
    WaitUntil([&] {
        for (SystemAddress user = transport.HasNewIncomingConnection(); user != UNASSIGNED_SYSTEM_ADDRESS;
             user = transport.HasNewIncomingConnection())
            if (arrivals != nullptr) arrivals->push_back(user);
        for (Packet *line = transport.Receive(); line != nullptr; line = transport.Receive()) {
            lines.emplace_back(reinterpret_cast<const char *>(line->data), line->length);
            transport.DeallocatePacket(line);
        }
        return program.Exited();
    });
    return lines;
}

std::string KeysScript(const std::string &keys) {
    static const char *const HEX = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : keys) hex += std::string(1, HEX[c >> 4]) + HEX[c & 15];
    return hex;
}

TEST(TelnetTransportProgramsTest, APythonClientTypingAKeyPerWrite) {
    std::string missing;
    if (!ProgramsUsable({"python3"}, &missing)) GTEST_SKIP() << missing;
    TelnetTransport transport;
    ASSERT_TRUE(transport.Start(0, true));
    // Each write waits for its echo; the up arrow for its recall (two
    // backspaces and "status").
    std::vector<std::string> arguments{"python3", HelpersDirectory() + "/telnet_keys.py",
                                       std::to_string(transport.GetListenPort()), "wait:3", "0a:1"};
    for (char key : std::string("ab\bc\nstatus\nxy"))
        arguments.push_back(KeysScript(std::string(1, key)) + (key == '\b' ? ":3" : ":1"));
    arguments.push_back("1b5b41:8");
    arguments.push_back("0a:1");
    HelperProcess client;
    ASSERT_TRUE(client.Start(arguments));
    const std::vector<std::string> lines = LinesWhileRunning(transport, client);
    ASSERT_EQ(client.Finish(), 0) << client.Output();
    EXPECT_EQ(lines, (std::vector<std::string>{"ac", "status", "status"}));
    const size_t at = client.Output().find("BYTES ");
    ASSERT_NE(at, std::string::npos) << client.Output();
    EXPECT_EQ(client.Output().substr(at + 6, client.Output().find('\n', at) - at - 6),
              "fffb01" "0a" "6162082008630a" "7374617475730a" "7879" "0808737461747573" "0a");
}

TEST(TelnetTransportProgramsTest, AReconnectingAddressKeepsOneRecordStartedAfresh) {
    std::string missing;
    if (!ProgramsUsable({"python3"}, &missing)) GTEST_SKIP() << missing;
    TelnetTransport transport;
    ASSERT_TRUE(transport.Start(0, true));
    const std::string script = HelpersDirectory() + "/telnet_keys.py", port = std::to_string(transport.GetListenPort());
    std::vector<SystemAddress> arrivals;

    // "a" typed, no line end, then a reset: the record stays (its loss is not taken).
    HelperProcess first;
    ASSERT_TRUE(first.Start({"python3", script, port, "--reset", "wait:3", "61:1"}));
    EXPECT_TRUE(LinesWhileRunning(transport, first, &arrivals).empty());
    ASSERT_EQ(first.Finish(), 0) << first.Output();
    const int localPort = std::atoi(first.Output().c_str() + first.Output().find("PORT ") + 5);

    HelperProcess second;
    ASSERT_TRUE(second.Start({"python3", script, port, "--bind-port", std::to_string(localPort), "wait:3", "62:1",
                              "0a:1"}));
    const std::vector<std::string> lines = LinesWhileRunning(transport, second, &arrivals);
    ASSERT_EQ(second.Finish(), 0) << second.Output();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0], arrivals[1]);
    EXPECT_EQ(transport.GetUserCount(), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{"b"});
}

TEST(TelnetTransportProgramsTest, NcWithPipedLinesGetsEveryAnswer) {
    std::string missing;
    if (!ProgramsUsable({"nc", "sh"}, &missing)) GTEST_SKIP() << missing;
    TelnetConsole telnet;
    // -N closes nc's sending side after the input, as -q does, but nc then
    // ends when the console closes instead of after a fixed time.
    HelperProcess nc;
    ASSERT_TRUE(nc.Start({"sh", "-c", "printf 'say one\\r\\nsay two\\r\\nquit\\r\\n' | nc -N 127.0.0.1 " +
                                          std::to_string(telnet.Port())}));
    EXPECT_TRUE(WaitUntil([&] {
        telnet.console.Update();
        return nc.Exited();
    }));
    EXPECT_EQ(nc.Finish(), 0);
    EXPECT_EQ(nc.Output(), WILL_ECHO + WELCOME + "INSTALLED PARSERS:\r\n1. Test\r\n" + PROMPT +
                               "say one\r\nsay[one]\r\n" +
                               PROMPT + "say two\r\nsay[two]\r\n" + PROMPT + "quit\r\nGoodbye!\r\n" + PROMPT);
}

// A real telnet in a tmux session of a tmux server of the test's own.
class TmuxTelnet {
  public:
    explicit TmuxTelnet(unsigned short port)
        : server("kelvor-console-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(port)) {
        // The pane stays once telnet ends, so that its last screen can be read.
        started = RunProgram({"tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "50",
                              "telnet", "127.0.0.1", std::to_string(port), ";", "set-option", "-g", "remain-on-exit",
                              "on"}) == 0;
    }
    ~TmuxTelnet() { RunProgram({"tmux", "-L", server, "kill-server"}); }
    TmuxTelnet(const TmuxTelnet &) = delete;
    TmuxTelnet &operator=(const TmuxTelnet &) = delete;

    bool Started() const { return started; }
    void Type(const std::string &text) { RunProgram({"tmux", "-L", server, "send-keys", "-l", text}); }
    void Enter() { RunProgram({"tmux", "-L", server, "send-keys", "Enter"}); }
    std::string Screen() {
        std::string text;
        RunProgram({"tmux", "-L", server, "capture-pane", "-p", "-S", "-200"}, &text);
        return text;
    }
    bool Shows(const std::string &text) {
        return WaitUntil([&] { return Screen().find(text) != std::string::npos; });
    }

  private:
    std::string server;
    bool started = false;
};

// The console runs on a thread of its own while the test types.
class ConsoleThread {
  public:
    explicit ConsoleThread(ConsoleServer &console)
        : thread([this, &console] {
              while (!stop.load()) {
                  console.Update();
                  KelSleep(1);
              }
          }) {}
    ~ConsoleThread() { Stop(); }
    // After it, what the console did may be read.
    void Stop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }

  private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(TelnetTransportProgramsTest, ARealTelnetUsesTheConsole) {
    std::string missing;
    if (!ProgramsUsable({"tmux", "telnet"}, &missing)) GTEST_SKIP() << missing;
    LoopbackPeer peer;
    KelvorCommandParser kelvor;
    kelvor.SetKelPeerInterface(peer.Get());
    LogCommandParser logger;
    TelnetTransport transport;
    ConsoleServer console;
    console.AddCommandParser(&kelvor);
    console.AddCommandParser(&logger);
    console.SetPrompt("kelvor> ");
    console.SetTransportProvider(&transport, 0);
    ConsoleThread running(console);

    TmuxTelnet telnet(transport.GetListenPort());
    ASSERT_TRUE(telnet.Started());
    ASSERT_TRUE(telnet.Shows("Type 'help' for help.")) << telnet.Screen();
    telnet.Type("help");
    telnet.Enter();
    EXPECT_TRUE(telnet.Shows("[<ParserNumber>] <Command> [<Parameters>]   Execute a command")) << telnet.Screen();
    telnet.Type("GetConnectionList");
    telnet.Enter();
    EXPECT_TRUE(telnet.Shows("GetConnectionList() returned no systems connected.")) << telnet.Screen();
    telnet.Type("quit");
    telnet.Enter();
    EXPECT_TRUE(telnet.Shows("Goodbye!")) << telnet.Screen();
    EXPECT_TRUE(telnet.Shows("Connection closed by foreign host.")) << telnet.Screen();
}

TEST(TelnetTransportProgramsTest, ARealTelnetTypingThePassword) {
    std::string missing;
    if (!ProgramsUsable({"tmux", "telnet"}, &missing)) GTEST_SKIP() << missing;
    TelnetConsole telnet("s3cret-word");
    ConsoleThread running(telnet.console);

    TmuxTelnet wrong(telnet.Port());
    ASSERT_TRUE(wrong.Started());
    ASSERT_TRUE(wrong.Shows("Password:")) << wrong.Screen();
    wrong.Type("guess-word");
    wrong.Enter();
    EXPECT_TRUE(wrong.Shows("Wrong password.")) << wrong.Screen();
    EXPECT_TRUE(wrong.Shows("Connection closed by foreign host.")) << wrong.Screen();
    EXPECT_EQ(wrong.Screen().find("guess-word"), std::string::npos) << wrong.Screen();

    TmuxTelnet right(telnet.Port());
    ASSERT_TRUE(right.Shows("Password:")) << right.Screen();
    right.Type("s3cret-word");
    right.Enter();
    EXPECT_TRUE(right.Shows("Type 'help' for help.")) << right.Screen();
    right.Type("say typed");
    right.Enter();
    EXPECT_TRUE(right.Shows("say[typed]")) << right.Screen();
    EXPECT_EQ(right.Screen().find("s3cret-word"), std::string::npos) << right.Screen();
    running.Stop();
    EXPECT_EQ(telnet.parser.originals, std::vector<std::string>{"say typed"});
}

} // namespace
