// The relay plugin with a real server and three real clients over
// loopback: registration, direct and group messages, groups joined, left
// and listed, and requests the server must refuse or drop.
#include "ForwardingTestSupport.h"

#include "RelayPlugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

using namespace Kelvor;
using KelvorTest::Bytes;
using KelvorTest::Node;
using KelvorTest::PumpUntil;

namespace {

struct RelayNode {
    RelayNode() { node->AttachPlugin(&relay); }
    ~RelayNode() { node->DetachPlugin(&relay); }
    Node node{16};
    RelayPlugin relay;
};

// One reply as the client sees it: its sub-identifier and the names and
// numbers it carries, read in the order the sub-identifier has them.
struct Reply {
    int subId = -1;
    std::vector<std::string> names;
    std::vector<int> numbers;
    Bytes payload;
};

// A relayed payload as text. Messages are whole bytes, so the sender's
// bits arrive with the zero bits that filled its last byte: at most one
// byte of zeros after the text.
std::string Text(const Bytes &payload) {
    std::string text(payload.begin(), payload.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

Reply Parse(const Bytes &data) {
    Reply reply;
    BitStream in(const_cast<unsigned char *>(data.data()), static_cast<unsigned int>(data.size()), false);
    in.IgnoreBytes(1);
    unsigned char subId = 0;
    in.Read(subId);
    reply.subId = subId;
    KelString name;
    unsigned short count = 0;
    switch (subId) {
    case RELAY_MESSAGE_FROM_PARTICIPANT:
    case RELAY_GROUP_MESSAGE:
        in.ReadCompressed(name);
        reply.names.push_back(name.C_String());
        in.AlignReadToByteBoundary();
        reply.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(in.GetReadOffset() / 8), data.end());
        break;
    case RELAY_GROUP_LIST:
        in.Read(count);
        for (unsigned short i = 0; i < count; ++i) {
            unsigned short members = 0;
            in.ReadCompressed(name);
            in.Read(members);
            reply.names.push_back(name.C_String());
            reply.numbers.push_back(members);
        }
        break;
    case RELAY_JOIN_GROUP_ACCEPTED:
        in.Read(count);
        for (unsigned short i = 0; i < count; ++i) {
            in.ReadCompressed(name);
            reply.names.push_back(name.C_String());
        }
        break;
    case RELAY_JOIN_GROUP_REFUSED: break;
    default:
        in.ReadCompressed(name);
        reply.names.push_back(name.C_String());
    }
    return reply;
}

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.relay.SetAcceptAddParticipantRequests(true);
        for (RelayNode *client : {&a, &b, &c}) ASSERT_TRUE(KelvorTest::Connect(Nodes(), client->node, server.node));
    }
    std::vector<Node *> Nodes() { return {&server.node, &a.node, &b.node, &c.node}; }
    KelvorGUID Server() const { return server.node.Guid(); }

    // The next relay message to reach the client's application after
    // the ones already seen.
    Reply Next(RelayNode &client) {
        size_t &seen = consumed[&client];
        Reply reply;
        PumpUntil(Nodes(), [&] {
            for (; seen < client.node.inbox.size(); ++seen) {
                const Node::Received &received = client.node.inbox[seen];
                if (received.data.size() >= 2 && received.data[0] == ID_RELAY_PLUGIN) {
                    reply = Parse(received.data);
                    ++seen;
                    return true;
                }
            }
            return false;
        });
        return reply;
    }
    void Register(RelayNode &client, const char *name) {
        client.relay.AddParticipantRequestFromClient(KelString::NonVariadic(name), Server());
        const Reply reply = Next(client);
        ASSERT_EQ(reply.subId, RELAY_REGISTER_ACCEPTED) << name;
    }
    void Join(RelayNode &client, const char *group) {
        client.relay.JoinGroupRequest(Server(), KelString::NonVariadic(group));
        ASSERT_EQ(Next(client).subId, RELAY_JOIN_GROUP_ACCEPTED);
    }
    static void Fill(BitStream &payload, const char *text) {
        payload.Write(text, static_cast<unsigned int>(std::strlen(text)));
    }

    RelayNode server, a, b, c;
    std::map<RelayNode *, size_t> consumed;
};

TEST_F(RelayTest, Registration) {
    struct Case {
        RelayNode *who;
        const char *name;
        int answer;
    } cases[] = {
        {&a, "alice", RELAY_REGISTER_ACCEPTED},
        {&b, "alice", RELAY_REGISTER_NAME_TAKEN},
        {&a, "alice", RELAY_REGISTER_NAME_TAKEN}, // even for its owner
        {&b, "bob", RELAY_REGISTER_ACCEPTED},
    };
    for (const Case &test : cases) {
        test.who->relay.AddParticipantRequestFromClient(KelString::NonVariadic(test.name), Server());
        const Reply reply = Next(*test.who);
        EXPECT_EQ(reply.subId, test.answer) << test.name;
        EXPECT_EQ(reply.names, std::vector<std::string>{test.name});
    }
    const std::string tooLong(RelayPlugin::MAX_NAME_LENGTH + 1, 'x');
    c.relay.AddParticipantRequestFromClient(KelString::NonVariadic(tooLong.c_str()), Server());
    EXPECT_EQ(Next(c).subId, RELAY_REGISTER_REFUSED);

    server.relay.SetAcceptAddParticipantRequests(false);
    c.relay.AddParticipantRequestFromClient(KelString::NonVariadic("carol"), Server());
    EXPECT_EQ(Next(c).subId, RELAY_REGISTER_REFUSED);
    // The server application itself still registers.
    EXPECT_EQ(server.relay.AddParticipantOnServer(KelString::NonVariadic("carol"), c.node.Guid()),
              RELAY_REGISTER_ACCEPTED);
    EXPECT_EQ(server.relay.AddParticipantOnServer(KelString::NonVariadic("dave"), KelvorGUID(4242)),
              RELAY_REGISTER_NOT_CONNECTED);
    EXPECT_EQ(server.relay.GetParticipantCount(), 3u);

    // A lost connection unregisters: the name is free again.
    a.node->CloseConnection(server.node.Guid(), true);
    ASSERT_TRUE(PumpUntil(Nodes(), [&] { return server.relay.GetParticipantCount() == 2; }));
    EXPECT_EQ(server.relay.AddParticipantOnServer(KelString::NonVariadic("alice"), b.node.Guid()),
              RELAY_REGISTER_ACCEPTED);
}

TEST_F(RelayTest, DirectMessagesKeepTheirSendSettings) {
    Register(a, "alice");
    Register(b, "bob");
    BitStream unknownTarget;
    Fill(unknownTarget, "lost");
    a.relay.SendToParticipant(Server(), KelString::NonVariadic("nobody"), &unknownTarget, PRIORITY_HIGH,
                              DELIVER_RELIABLE_ORDERED, 0);
    // From an unregistered sender: dropped, nobody told.
    BitStream fromStranger;
    Fill(fromStranger, "who");
    c.relay.SendToParticipant(Server(), KelString::NonVariadic("bob"), &fromStranger, PRIORITY_HIGH,
                              DELIVER_RELIABLE_ORDERED, 0);
    // Send settings as unsigned bytes: 0xFF is no reliability at all.
    BitStream forged;
    forged.Write(static_cast<MessageID>(ID_RELAY_PLUGIN));
    forged.Write(static_cast<MessageID>(RELAY_FORWARD_TO_PARTICIPANT));
    forged.Write(static_cast<unsigned char>(PRIORITY_HIGH));
    forged.Write(static_cast<unsigned char>(0xFF));
    forged.Write(static_cast<unsigned char>(0));
    forged.WriteCompressed(KelString::NonVariadic("bob"));
    forged.Write("bad", 3);
    a.node->Send(&forged, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, Server(), false);

    BitStream hello;
    Fill(hello, "hello");
    a.relay.SendToParticipant(Server(), KelString::NonVariadic("bob"), &hello, PRIORITY_MEDIUM, DELIVER_RELIABLE_ORDERED,
                              7);
    const Reply reply = Next(b);
    EXPECT_EQ(reply.subId, RELAY_MESSAGE_FROM_PARTICIPANT);
    EXPECT_EQ(reply.names, std::vector<std::string>{"alice"});
    EXPECT_EQ(Text(reply.payload), "hello") << "payload from the byte boundary";
    BitStream second;
    Fill(second, "again");
    a.relay.SendToParticipant(Server(), KelString::NonVariadic("bob"), &second, PRIORITY_LOW, DELIVER_RELIABLE_ORDERED,
                              31);
    const Reply again = Next(b);
    EXPECT_EQ(Text(again.payload), "again");
    // The unknown target, the unregistered sender and the forged settings
    // (all sent well before) were dropped, not relayed.
    EXPECT_EQ(b.node.Count(ID_RELAY_PLUGIN), 3u) << "bob's registration and the two messages";
    EXPECT_EQ(a.node.Count(ID_RELAY_PLUGIN), 1u) << "alice's registration and nothing else: no answer to drops";
}

TEST_F(RelayTest, Groups) {
    Register(a, "alice");
    Register(b, "bob");
    Register(c, "carol");
    // Not registered, empty name, the group one is in: refused.
    RelayNode stranger;
    ASSERT_TRUE(KelvorTest::Connect({&server.node, &stranger.node}, stranger.node, server.node));
    stranger.relay.JoinGroupRequest(Server(), KelString::NonVariadic("lobby"));
    ASSERT_TRUE(PumpUntil({&server.node, &stranger.node}, [&] { return stranger.node.Count(ID_RELAY_PLUGIN) == 1; }));
    EXPECT_EQ(Parse(stranger.node.Last(ID_RELAY_PLUGIN)->data).subId, RELAY_JOIN_GROUP_REFUSED);
    a.relay.JoinGroupRequest(Server(), KelString());
    EXPECT_EQ(Next(a).subId, RELAY_JOIN_GROUP_REFUSED);

    Join(a, "lobby");
    b.relay.JoinGroupRequest(Server(), KelString::NonVariadic("lobby"));
    Reply joined = Next(b);
    EXPECT_EQ(joined.subId, RELAY_JOIN_GROUP_ACCEPTED);
    EXPECT_EQ(joined.names, (std::vector<std::string>{"alice", "bob"}));
    Reply notice = Next(a);
    EXPECT_EQ(notice.subId, RELAY_MEMBER_JOINED);
    EXPECT_EQ(notice.names, std::vector<std::string>{"bob"});
    Join(c, "lobby");
    Next(a);
    Next(b);
    b.relay.JoinGroupRequest(Server(), KelString::NonVariadic("lobby"));
    EXPECT_EQ(Next(b).subId, RELAY_JOIN_GROUP_REFUSED) << "already in it";

    // A group message reaches the others, not its sender.
    BitStream hi;
    Fill(hi, "hi all");
    a.relay.SendGroupMessage(Server(), &hi, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0);
    for (RelayNode *other : {&b, &c}) {
        const Reply message = Next(*other);
        EXPECT_EQ(message.subId, RELAY_GROUP_MESSAGE);
        EXPECT_EQ(message.names, std::vector<std::string>{"alice"});
        EXPECT_EQ(Text(message.payload), "hi all");
    }

    // Joining another group leaves the first, whose others are told.
    Join(c, "den");
    for (RelayNode *other : {&a, &b}) {
        const Reply left = Next(*other);
        EXPECT_EQ(left.subId, RELAY_MEMBER_LEFT);
        EXPECT_EQ(left.names, std::vector<std::string>{"carol"});
    }
    // Re-registering under a new name leaves the group under the old one.
    b.relay.AddParticipantRequestFromClient(KelString::NonVariadic("robert"), Server());
    EXPECT_EQ(Next(b).subId, RELAY_REGISTER_ACCEPTED);
    const Reply gone = Next(a);
    EXPECT_EQ(gone.subId, RELAY_MEMBER_LEFT);
    EXPECT_EQ(gone.names, std::vector<std::string>{"bob"});

    a.relay.GetGroupList(Server());
    Reply list = Next(a);
    EXPECT_EQ(list.subId, RELAY_GROUP_LIST);
    EXPECT_EQ(list.names, (std::vector<std::string>{"lobby", "den"}));
    EXPECT_EQ(list.numbers, (std::vector<int>{1, 1}));

    // The last member leaving deletes the group.
    c.relay.LeaveGroup(Server());
    ASSERT_TRUE(PumpUntil(Nodes(), [&] { return server.relay.GetGroupCount() == 1; }));
    a.relay.GetGroupList(Server());
    list = Next(a);
    EXPECT_EQ(list.names, std::vector<std::string>{"lobby"});
    EXPECT_EQ(list.numbers, std::vector<int>{1});
}

} // namespace
