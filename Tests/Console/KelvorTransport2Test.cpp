// The console over a peer's connections: lines and answers as
// ID_TRANSPORT_STRING messages between real peers on 127.0.0.1, what the
// plugin passes on and what it consumes, sends to every user, and who is a
// user at all (systems connected from elsewhere are not, unless allowed).
#include "BitStream.h"
#include "ConsoleServer.h"
#include "ConsoleTestSupport.h"
#include "KelvorTransport2.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const std::string WELCOME = "Connected to remote command console.\r\nType 'help' for help.\r\n";
const std::string PARSERS = "INSTALLED PARSERS:\r\n1. Test\r\n";
const std::string PROMPT = "> ";

std::string Message(unsigned char id, const std::string &text, bool zero) {
    std::string bytes(1, static_cast<char>(id));
    bytes += text;
    if (zero) bytes += '\0';
    return bytes;
}

// A server peer with the transport attached and a console on it.
class PeerConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server->AttachPlugin(&transport);
        console.AddCommandParser(&parser);
        console.SetPrompt(PROMPT.c_str());
        console.SetTransportProvider(&transport, 0);
    }
    void TearDown() override { server->DetachPlugin(&transport); }

    // A client's view: the console's texts, whole messages included.
    struct User {
        LoopbackPeer peer;
        std::string text;
        std::vector<std::string> messages;
        bool disconnected = false;
    };

    // Runs server, console and users until condition holds.
    bool Pump(std::vector<User *> users, const std::function<bool()> &condition) {
        return WaitUntil([&] {
            for (Packet *packet = server->Receive(); packet != nullptr; packet = server->Receive()) {
                serverApplication.push_back(packet->data[0]);
                server->DeallocatePacket(packet);
            }
            console.Update();
            for (User *user : users) {
                for (Packet *packet = user->peer->Receive(); packet != nullptr; packet = user->peer->Receive()) {
                    const std::string bytes(reinterpret_cast<const char *>(packet->data), packet->length);
                    if (packet->data[0] == ID_TRANSPORT_STRING) {
                        user->messages.push_back(bytes);
                        user->text += bytes.substr(1, bytes.size() - 2);
                    } else if (packet->data[0] == ID_DISCONNECTION_NOTIFICATION) {
                        user->disconnected = true;
                    }
                    user->peer->DeallocatePacket(packet);
                }
            }
            return condition();
        });
    }
    bool Join(User &user) {
        return ConnectPeers(user.peer.Get(), server.Get(), server.Port()) &&
               Pump({&user}, [&] { return user.text.size() >= WELCOME.size() + PARSERS.size() + PROMPT.size(); });
    }
    void Send(User &user, const std::string &bytes) {
        user.peer->Send(bytes.data(), static_cast<int>(bytes.size()), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                        server.Address(), false);
    }

    LoopbackPeer server;
    KelvorTransport2 transport;
    ConsoleServer console;
    RecordingParser parser;
    std::vector<unsigned char> serverApplication;
};

TEST_F(PeerConsoleTest, LinesAndAnswersTravelAsMessages) {
    User user;
    ASSERT_TRUE(Join(user));
    EXPECT_EQ(user.text, WELCOME + PARSERS + PROMPT);
    // One text a message: the identifier, the text, a zero byte.
    EXPECT_EQ(user.messages.front(), Message(ID_TRANSPORT_STRING, WELCOME, true));

    user.text.clear();
    Send(user, Message(ID_TRANSPORT_STRING, "say one", true));
    Send(user, Message(ID_TRANSPORT_STRING, "say two", false)); // no zero byte: one is added
    Send(user, Message(ID_TRANSPORT_STRING, "quit", true));
    ASSERT_TRUE(Pump({&user}, [&] { return user.disconnected && parser.departures == 1; })) << user.text;
    // The prompt after "Goodbye!" goes to a connection the peer is closing,
    // which takes no more messages.
    EXPECT_EQ(user.text, "say[one]\r\n" + PROMPT + "say[two]\r\n" + PROMPT + "Goodbye!\r\n");
    EXPECT_EQ(parser.originals, (std::vector<std::string>{"say one", "say two"}));
}

TEST_F(PeerConsoleTest, OtherMessagesPassOnAndALoneIdentifierIsConsumed) {
    User user;
    ASSERT_TRUE(Join(user));
    Send(user, std::string(1, static_cast<char>(ID_TRANSPORT_STRING)));
    Send(user, Message(ID_USER_PACKET_ENUM, "for the application", false));
    Send(user, Message(ID_TRANSPORT_STRING, "say after", true));
    ASSERT_TRUE(Pump({&user}, [&] { return !parser.originals.empty(); }));
    EXPECT_EQ(parser.originals, std::vector<std::string>{"say after"});
    std::vector<unsigned char> applicationMessages;
    for (unsigned char id : serverApplication)
        if (id >= ID_TRANSPORT_STRING && id != ID_NEW_INCOMING_CONNECTION) applicationMessages.push_back(id);
    EXPECT_EQ(applicationMessages, std::vector<unsigned char>{ID_USER_PACKET_ENUM});
}

TEST_F(PeerConsoleTest, TheUnassignedAddressReachesEveryUser) {
    User first, second;
    ASSERT_TRUE(Join(first));
    ASSERT_TRUE(Join(second));
    first.text.clear();
    second.text.clear();
    transport.Send(UNASSIGNED_SYSTEM_ADDRESS, "%s", "to everyone %n\r\n");
    EXPECT_TRUE(Pump({&first, &second}, [&] { return !first.text.empty() && !second.text.empty(); }));
    EXPECT_EQ(first.text, "to everyone %n\r\n");
    EXPECT_EQ(second.text, "to everyone %n\r\n");
}

// The plugin's callbacks, given what the peer would give them.
TEST(KelvorTransport2AccessTest, OnlySystemsOfThisHostAreUsersUnlessAllowed) {
    KelvorTransport2 transport;
    const SystemAddress remote("10.0.0.5", 1234), local("127.0.0.2", 1234);
    auto line = [](const SystemAddress &from, const std::string &bytes) {
        Packet packet{};
        packet.systemAddress = from;
        packet.data = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data()));
        packet.length = static_cast<uint32_t>(bytes.size());
        packet.bitSize = packet.length * 8;
        return packet;
    };
    const std::string help = Message(ID_TRANSPORT_STRING, "help", true);

    transport.OnNewConnection(remote, UNASSIGNED_KELVOR_GUID, true);
    EXPECT_EQ(transport.HasNewIncomingConnection(), UNASSIGNED_SYSTEM_ADDRESS);
    Packet fromRemote = line(remote, help);
    EXPECT_EQ(transport.OnReceive(&fromRemote), VERDICT_CONSUME);
    EXPECT_EQ(transport.Receive(), nullptr);
    transport.OnClosedConnection(remote, UNASSIGNED_KELVOR_GUID, LOST_REMOTE_NOTICE);
    EXPECT_EQ(transport.HasLostConnection(), UNASSIGNED_SYSTEM_ADDRESS);

    transport.OnNewConnection(local, UNASSIGNED_KELVOR_GUID, true);
    EXPECT_EQ(transport.HasNewIncomingConnection(), local);

    transport.SetAllowRemoteUsers(true);
    transport.OnNewConnection(remote, UNASSIGNED_KELVOR_GUID, true);
    EXPECT_EQ(transport.HasNewIncomingConnection(), remote);
    EXPECT_EQ(transport.OnReceive(&fromRemote), VERDICT_CONSUME);
    Packet *taken = transport.Receive();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->systemAddress, remote);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(taken->data), taken->length), std::string("help\0", 5));
    transport.DeallocatePacket(taken);

    // A line longer than a line is cut and ends in a zero byte; lines beyond
    // the queue's bound are dropped.
    const std::string longText = Message(ID_TRANSPORT_STRING, std::string(5000, 'x'), false);
    Packet longLine = line(local, longText);
    transport.OnReceive(&longLine);
    taken = transport.Receive();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->length, KelvorTransport2::MAX_LINE_LENGTH);
    EXPECT_EQ(taken->data[taken->length], 0);
    transport.DeallocatePacket(taken);
    Packet fromLocal = line(local, help);
    for (unsigned int i = 0; i <= KelvorTransport2::MAX_QUEUED_LINES; ++i) transport.OnReceive(&fromLocal);
    unsigned int queued = 0;
    for (Packet *packet = transport.Receive(); packet != nullptr; packet = transport.Receive(), ++queued)
        transport.DeallocatePacket(packet);
    EXPECT_EQ(queued, KelvorTransport2::MAX_QUEUED_LINES);
}

} // namespace
