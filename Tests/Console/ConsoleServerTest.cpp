// The console server over a transport held in memory: how each kind of line
// is answered (exact texts), the password asked before anything else, the
// log channels and their subscribers, the packet console logger writing to
// one, and the Kelvor parser acting on a real peer.
#include "ConsoleServer.h"
#include "ConsoleTestSupport.h"
#include "KelvorCommandParser.h"
#include "LogCommandParser.h"
#include "MessageIdentifiers.h"
#include "PacketConsoleLogger.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const std::string WELCOME = "Connected to remote command console.\r\nType 'help' for help.\r\n";
const std::string PARSERS = "INSTALLED PARSERS:\r\n1. Kelvor\r\n2. Logger\r\n3. Test\r\n";
const std::string PROMPT = "> ";
const std::string UNKNOWN = "Unknown command:  Type 'help' for help.\r\n";
const std::string INSTRUCTIONS =
    "\r\nINSTRUCTIONS:\r\n"
    "Enter commands on your keyboard, using spaces to delineate parameters.\r\n"
    "You can use quotation marks to toggle space delineation.\r\n"
    "You can connect multiple times from the same computer.\r\n"
    "You can direct commands to a parser by prefixing the parser name or number.\r\n"
    "COMMANDS:\r\n"
    "help                                        Show this display.\r\n"
    "help <ParserName>                           Show help on a particular parser.\r\n"
    "help <CommandName>                          Show help on a particular command.\r\n"
    "quit                                        Disconnects from the server.\r\n"
    "[<ParserName>]   <Command> [<Parameters>]   Execute a command\r\n"
    "[<ParserNumber>] <Command> [<Parameters>]   Execute a command\r\n";
const std::string LOGGER_HELP = "The logger will accept user log data via the Log(...) function.\r\n"
                                "Each log is associated with a named channel.\r\n"
                                "You can subscribe to or unsubscribe from named channels.\r\n";
const std::string CONNECT_HELP =
    "( const char* host, unsigned short remotePort, const char *passwordData, int passwordDataLength );";

// A console with the Kelvor parser (on a started peer), the logger and a
// recording parser, talking to users held in memory.
class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kelvor.SetKelPeerInterface(peer.Get());
        console.AddCommandParser(&kelvor);
        console.AddCommandParser(&logger);
        console.AddCommandParser(&test);
        console.AddCommandParser(&sameNameAsLogger); // refused: names are unique without regard to case
        console.SetPrompt(PROMPT.c_str());
        console.SetTransportProvider(&transport, 0);
    }

    std::string Join(const SystemAddress &who) {
        transport.Arrive(who);
        console.Update();
        return transport.Take(who);
    }
    std::string Run(const std::string &line, const SystemAddress &who) {
        transport.Type(who, line);
        console.Update();
        return transport.Take(who);
    }
    std::string Run(const std::string &line) { return Run(line, user); }

    LoopbackPeer peer;
    MemoryTransport transport;
    ConsoleServer console;
    KelvorCommandParser kelvor;
    LogCommandParser logger;
    RecordingParser test;
    RecordingParser sameNameAsLogger{"LOGGER"};
    const SystemAddress user{"10.9.8.7", 4000};
};

TEST_F(ConsoleTest, EveryKindOfLineGetsItsAnswer) {
    EXPECT_EQ(Join(user), WELCOME + PARSERS + PROMPT);
    struct Case {
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        {"say \"hello world\" now", "say[hello world][now]\r\n" + PROMPT},
        {"      ", ""},
        {"HELP", INSTRUCTIONS + PARSERS + PROMPT},
        {"help logger",
         LOGGER_HELP + "CHANNELS:\r\nNone.\r\nCOMMAND LIST:\r\nSubscribe, Unsubscribe\r\n\r\n" + PROMPT},
        {"help Connect", "(4 parms): Connect " + CONNECT_HELP + "\r\n" + PROMPT},
        {"help subscribe",
         "(Variable parms): Subscribe [<ChannelName>] - Subscribes to a named channel, or all channels\r\n" + PROMPT},
        {"help %n%s", "Unknown help topic: %n%s.\r\n" + PROMPT},
        {"help a b", UNKNOWN + PROMPT},
        {"2 Subscribe", "Subscribed to all channels.\r\n" + PROMPT},
        {"3 say a b", "say[a][b]\r\n" + PROMPT},
        {"9 x", "Invalid index.\r\n" + UNKNOWN + PROMPT},
        {"99999999999999999999 say x", "Invalid index.\r\n" + UNKNOWN + PROMPT},
        {"0 x", "0[x]\r\n" + PROMPT},
        {"Logger Subscribe a b", "Subscribe takes either 0 or 1 parameters.\r\n" + PROMPT},
        {"Connect a b c", "Invalid parameter count.\r\n(4 parms): Connect " + CONNECT_HELP + "\r\n" + PROMPT},
        {"IsConnected 127.0.0.1|1 0", PROMPT},
        {"%n%s%x", UNKNOWN + PROMPT},
        {std::string("say x\0y", 7), "say[x]\r\n" + PROMPT},
        {"say \xff\x01", "say[\xff\x01]\r\n" + PROMPT},
        {"nosuch", UNKNOWN + PROMPT},
        {"quit now", UNKNOWN + PROMPT},
        {"quit", "Goodbye!\r\n" + PROMPT},
    };
    for (const Case &c : cases) EXPECT_EQ(Run(c.line), c.answer) << "line: " << c.line;
    ASSERT_EQ(transport.closed.size(), 1u);
    EXPECT_EQ(transport.closed[0], user);
}

TEST_F(ConsoleTest, ALongLineKeepsItsFirst2047Bytes) {
    Join(user);
    const std::string line = "say " + std::string(2096, 'x');
    Run(line);
    ASSERT_EQ(test.originals.size(), 1u);
    EXPECT_EQ(test.originals[0], line.substr(0, ConsoleServer::MAX_LINE_LENGTH));
}

TEST_F(ConsoleTest, APasswordComesBeforeAnyLine) {
    console.SetPassword("s3cret");
    // Users start without echo, so not even an early password shows.
    EXPECT_FALSE(transport.EchoOf(UNASSIGNED_SYSTEM_ADDRESS));
    std::string everything;

    EXPECT_EQ(Join(user), "Password: ");
    EXPECT_FALSE(transport.EchoOf(user));
    EXPECT_EQ(test.arrivals, 0);
    EXPECT_EQ(Run("say s3cret"), "Wrong password.\r\n");
    ASSERT_EQ(transport.closed.size(), 1u);
    EXPECT_EQ(transport.closed[0], user);
    console.Update(); // the close is reported: the parsers never knew the user
    EXPECT_EQ(test.departures, 0);

    const SystemAddress second("10.9.8.7", 4001), third("10.9.8.7", 4002);
    everything += Join(second);
    everything += Run("s3cret ", second);
    EXPECT_EQ(transport.closed.size(), 2u);

    EXPECT_EQ(Join(third), "Password: ");
    EXPECT_EQ(Run("s3cret", third), WELCOME + PARSERS + PROMPT);
    EXPECT_TRUE(transport.EchoOf(third));
    EXPECT_EQ(test.arrivals, 1);
    EXPECT_EQ(Run("say hi", third), "say[hi]\r\n" + PROMPT);
    EXPECT_EQ(test.originals, std::vector<std::string>{"say hi"});
    EXPECT_EQ(everything.find("s3cret"), std::string::npos);
}

TEST_F(ConsoleTest, LogLinesReachTheirSubscribers) {
    Join(user);
    EXPECT_EQ(Run("Subscribe"), "Subscribed to all channels.\r\n" + PROMPT);
    // A channel made after subscribing to all: its first line arrives.
    logger.WriteLog("later", "first line %d", 1);
    EXPECT_EQ(transport.Take(user), "first line 1\r\n");
    // The line is sent as text, never read as a format again.
    logger.WriteLog("later", "%s", "%n%s\n");
    EXPECT_EQ(transport.Take(user), "%n%s\r\n");
    // Every line ends in "\r\n" within 2047 characters, those just too long
    // for it too.
    for (size_t length : {2043, 2044, 2046, 2100}) {
        logger.WriteLog("later", "%s", std::string(length, 'x').c_str());
        EXPECT_EQ(transport.Take(user), std::string(std::min<size_t>(length, 2045), 'x') + "\r\n") << length;
    }

    // A channel named by a text that is gone by the time it is used.
    std::string *name = new std::string("temporary-channel");
    logger.AddChannel(name->c_str());
    name->assign(name->size(), '#');
    delete name;
    const SystemAddress other("10.9.8.6", 4000);
    Join(other);
    EXPECT_EQ(Run("Subscribe TEMPORARY-channel", other),
              "You are now subscribed to channel temporary-channel.\r\n" + PROMPT);
    EXPECT_EQ(Run("Unsubscribe later"), "You are now unsubscribed from channel later.\r\n" + PROMPT);
    EXPECT_EQ(Run("Subscribe nothing", other),
              "Cannot find channel nothing.\r\nCHANNELS:\r\n1. later\r\n2. temporary-channel\r\n" + PROMPT);
    logger.WriteLog("later", "to nobody");
    logger.WriteLog("temporary-channel", "to both");
    EXPECT_EQ(transport.Take(user), "to both\r\n");
    EXPECT_EQ(transport.Take(other), "to both\r\n");

    // A user who left takes their subscriptions along, even one made by
    // their last line, handled in the same update as their departure: the
    // next user on the same address starts with none.
    transport.Type(user, "Subscribe");
    transport.Leave(user);
    console.Update();
    Join(user);
    logger.WriteLog("temporary-channel", "only the other");
    EXPECT_EQ(transport.Take(user), "");
    EXPECT_EQ(transport.Take(other), "only the other\r\n");
}

// The logger's lines come from the peer's own threads; they reach the
// console's subscriber on the thread that calls Receive.
TEST(PacketConsoleLoggerTest, ItsLinesReachASubscriber) {
    LoopbackPeer server, client;
    MemoryTransport transport;
    ConsoleServer console;
    LogCommandParser logger;
    PacketConsoleLogger packets;
    console.AddCommandParser(&logger);
    console.SetTransportProvider(&transport, 0);
    packets.SetLogCommandParser(&logger);
    server->AttachPlugin(&packets);

    const SystemAddress user("10.9.8.7", 4000);
    transport.Arrive(user);
    transport.Type(user, "Subscribe PacketConsoleLogger");
    console.Update();
    EXPECT_NE(transport.Take(user).find("You are now subscribed to channel PacketConsoleLogger.\r\n"),
              std::string::npos);

    ASSERT_TRUE(ConnectPeers(client.Get(), server.Get(), server.Port()));
    std::string lines;
    EXPECT_TRUE(WaitUntil([&] {
        for (Packet *packet = server->Receive(); packet != nullptr; packet = server->Receive())
            server->DeallocatePacket(packet);
        lines += transport.Take(user);
        return lines.find("ID_NEW_INCOMING_CONNECTION") != std::string::npos;
    }));
    const size_t end = lines.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(lines.find(",Rcv,Nrm,"), std::string::npos) << lines.substr(0, 400);
    server->DetachPlugin(&packets);
}

// The Kelvor parser over a peer it starts itself.
TEST(KelvorCommandParserTest, RunsThePeersCalls) {
    KelPeerInterface *peer = CreatePeer();
    MemoryTransport transport;
    ConsoleServer console;
    KelvorCommandParser kelvor;
    kelvor.SetKelPeerInterface(peer);
    console.AddCommandParser(&kelvor);
    console.SetTransportProvider(&transport, 0);
    const SystemAddress user("10.9.8.7", 4000);
    transport.Arrive(user);
    console.Update();
    transport.Take(user);
    auto run = [&](const std::string &line) {
        transport.Type(user, line);
        console.Update();
        return transport.Take(user);
    };

    struct Case {
        std::string line;
        std::string answer;
    };
    const Case beforeConnecting[] = {
        {"GetConnectionList", "GetConnectionList() returned false.\r\n"},
        {"IsActive", "IsActive returned false.\r\n"},
        {"Startup 4 0 127.0.0.1 unused", "Startup returned 0.\r\n"},
        {"IsActive", "IsActive returned true.\r\n"},
        {"GetConnectionList", "GetConnectionList() returned no systems connected.\r\n"},
        {"InitializeSecurity", "InitializeSecurity returned false.\r\n"},
        {"AddToBanList 10.1.2.3 0", "Successfully called AddToBanList.\r\n"},
        {"IsBanned 10.1.2.3", "IsBanned returned true.\r\n"},
        {"RemoveFromBanList 10.1.2.3", "Successfully called RemoveFromBanList.\r\n"},
        {"IsBanned 10.1.2.3", "IsBanned returned false.\r\n"},
        // A length beyond the data is cut to it; a negative one is 0. Only
        // the length ever comes back.
        {"SetIncomingPassword abcdef 99", "Successfully called SetIncomingPassword.\r\n"},
        {"GetIncomingPassword", "GetIncomingPassword returned 6.\r\n"},
        {"SetIncomingPassword abcdef -5", "Successfully called SetIncomingPassword.\r\n"},
        {"GetIncomingPassword", "GetIncomingPassword returned 0.\r\n"},
        {"SetMaximumIncomingConnections 3", "Successfully called SetMaximumIncomingConnections.\r\n"},
        {"GetMaximumIncomingConnections", "GetMaximumIncomingConnections returned 3.\r\n"},
        {"99999999999999999999 IsActive", "Invalid index.\r\n" + UNKNOWN},
    };
    for (const Case &c : beforeConnecting) EXPECT_EQ(run(c.line), c.answer) << "line: " << c.line;

    LoopbackPeer client;
    ASSERT_TRUE(ConnectPeers(client.Get(), peer, peer->GetMyBoundAddress().GetPort()));
    const std::string clientText = client.Address().ToString(true);
    EXPECT_EQ(run("GetConnectionList"), "GetConnectionList() returned:\r\n0 " + clientText + "\r\n");
    const int index = peer->GetIndexFromSystemAddress(client.Address());
    EXPECT_EQ(run("GetIndexFromSystemAddress " + clientText),
              "GetIndexFromSystemAddress returned " + std::to_string(index) + ".\r\n");
    // The address form: the asking user's IP, then the result as IP:PORT.
    EXPECT_EQ(run("GetSystemAddressFromIndex " + std::to_string(index)),
              std::string("GetSystemAddressFromIndex returned 10.9.8.7 ") + client.Address().ToString(true, ':') +
                  "\r\n");
    EXPECT_EQ(run("CloseConnection " + clientText + " 1 0"), "Successfully called CloseConnection.\r\n");
    Packet *notice = WaitForPacketId(client.Get(), ID_DISCONNECTION_NOTIFICATION);
    EXPECT_NE(notice, nullptr);
    if (notice != nullptr) client->DeallocatePacket(notice);

    peer->Shutdown(0);
    DestroyPeer(peer);
}

} // namespace
