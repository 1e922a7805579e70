// The fully connected mesh over real peers on loopback: the host election
// as peers join in several orders and leave, the verified join, and what a
// hostile connected system can and cannot make a mesh do.
#include "SessionTestSupport.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const unsigned char ID_MARKER = ID_USER_PACKET_ENUM;

// Lets a test look at what the election keeps to itself.
class InspectableMesh : public FullyConnectedMesh2 {
  public:
    bool AllIdentifiersKnown() const {
        if (ourFCMGuid == 0) return false;
        for (unsigned int i = 0; i < participants.Size(); ++i)
            if (participants[i]->fcmGuid == 0) return false;
        return true;
    }
    bool HasIdentifier() const { return ourFCMGuid != 0; }
    uint32_t UpperHalf() const { return static_cast<uint32_t>(static_cast<uint64_t>(ourFCMGuid) >> 32); }
    // Sets the identifiers by hand, for the order and host rules.
    void SetIdentifiers(FCM2Guid own, const std::vector<std::pair<KelvorGUID, FCM2Guid>> &others) {
        Clear();
        ourFCMGuid = own;
        for (const auto &other : others) {
            FCM2Participant *participant = KelNew<FCM2Participant>(_FILE_AND_LINE_);
            participant->guid = other.first;
            participant->fcmGuid = other.second;
            participants.Push(participant, _FILE_AND_LINE_);
        }
    }
    KelvorGUID Host() const {
        KelvorGUID host;
        FCM2Guid identifier;
        CalculateHost(&host, &identifier);
        return host;
    }
};

InspectableMesh &Inspect(SessionNode &node) { return static_cast<InspectableMesh &>(*node.mesh); }

std::unique_ptr<SessionNode> MeshNode(unsigned int plugins = WITH_MESH, unsigned int maxConnections = 8) {
    return std::make_unique<SessionNode>(plugins, std::make_unique<InspectableMesh>(), maxConnections);
}

// Nodes started 300 ms apart: the election compares running times, and the
// gap keeps that comparison well clear of the one-way latency.
std::vector<std::unique_ptr<SessionNode>> StartApart(int count, unsigned int plugins) {
    std::vector<std::unique_ptr<SessionNode>> nodes;
    for (int i = 0; i < count; ++i) {
        if (i > 0) PumpFor(300);
        nodes.push_back(MeshNode(plugins));
    }
    return nodes;
}

void SendMarker(SessionNode &from, SessionNode &to) { SendRaw(from.peer, Message(ID_MARKER), to.Guid()); }

// Waits until the node's application has the marker from that sender: every
// message sent before it on the same channel has been handled by then.
bool MarkerArrived(SessionNode &node, KelvorGUID from) { return WaitForReceived(node, ID_MARKER, from); }

// ---------------------------------------------------------------- election table

struct Step {
    enum Kind {
        CONNECT,   // a connects to b
        MESHED,    // every running node that joined takes part with every other, and all agree that b is host
        HOST_AT,   // node a knows every identifier of its participants and takes b as host
        LEAVE,     // a shuts down telling the others
        LOSE       // a goes silent; the others time it out
    } kind;
    int a;
    int b;
};

struct ElectionCase {
    const char *name;
    bool graph; // connection graphs attached: the mesh connects to the systems they announce
    std::vector<Step> steps;
    // Per node, the host changes its application receives: (host, previous), -1 unassigned.
    std::vector<std::vector<std::pair<int, int>>> expected;
    // Per node, the upper half of its identifier (empty: not checked).
    std::vector<uint32_t> upperHalves;
};

std::ostream &operator<<(std::ostream &out, const ElectionCase &c) { return out << c.name; }

// Every running node that joined the session takes part with every other,
// knows every identifier and takes host as host.
bool Meshed(std::vector<std::unique_ptr<SessionNode>> &nodes, const std::vector<bool> &joined, int host) {
    std::vector<KelvorGUID> running;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i]->Running() && joined[i]) running.push_back(nodes[i]->Guid());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto &node = nodes[i];
        if (!node->Running() || !joined[i]) continue;
        std::vector<KelvorGUID> others;
        for (const KelvorGUID &guid : running)
            if (guid != node->Guid()) others.push_back(guid);
        std::sort(others.begin(), others.end());
        if (node->Participants() != others || !Inspect(*node).AllIdentifiersKnown() ||
            node->mesh->GetConnectedHost() != nodes[static_cast<size_t>(host)]->Guid())
            return false;
    }
    return true;
}

std::string Describe(std::vector<std::unique_ptr<SessionNode>> &nodes) {
    std::string text;
    for (size_t i = 0; i < nodes.size(); ++i) {
        SessionNode &node = *nodes[i];
        if (!node.Running()) continue;
        text += "node " + std::to_string(i) + " (" + node.Guid().ToString() + "): participants " +
                GuidList(node.Participants()) + ", identifiers " +
                (Inspect(node).AllIdentifiersKnown() ? "known" : "not all known") + ", host " +
                node.mesh->GetConnectedHost().ToString() + ", order " + GuidList(node.HostOrder()) + "\n";
    }
    return text;
}

class Election : public ::testing::TestWithParam<ElectionCase> {};

TEST_P(Election, EveryApplicationHearsOfExactlyItsHostChangesAndTheOrderAgrees) {
    const ElectionCase &c = GetParam();
    auto nodes = StartApart(static_cast<int>(c.expected.size()), WITH_MESH | (c.graph ? static_cast<unsigned int>(WITH_GRAPH) : 0u));
    for (const auto &node : nodes) ASSERT_TRUE(node->Running());

    std::vector<bool> joined(nodes.size(), false);
    std::vector<uint32_t> upperHalves(nodes.size(), 0); // as last seen while running
    for (const Step &step : c.steps) {
        SessionNode &a = *nodes[static_cast<size_t>(step.a < 0 ? 0 : step.a)];
        switch (step.kind) {
        case Step::CONNECT:
            ASSERT_TRUE(Connect(a, *nodes[static_cast<size_t>(step.b)])) << step.a << " -> " << step.b;
            joined[static_cast<size_t>(step.a)] = joined[static_cast<size_t>(step.b)] = true;
            break;
        case Step::MESHED:
            ASSERT_TRUE(PumpUntil([&] { return Meshed(nodes, joined, step.b); }))
                << "no agreement on host " << step.b << ":\n"
                << Describe(nodes);
            for (size_t i = 0; i < nodes.size(); ++i)
                if (nodes[i]->Running() && joined[i]) upperHalves[i] = Inspect(*nodes[i]).UpperHalf();
            break;
        case Step::HOST_AT:
            ASSERT_TRUE(PumpUntil([&] {
                return Inspect(a).AllIdentifiersKnown() &&
                       a.mesh->GetConnectedHost() == nodes[static_cast<size_t>(step.b)]->Guid();
            })) << "node " << step.a << " never took " << step.b << " as host";
            break;
        case Step::LEAVE:
            a.Leave(true);
            break;
        case Step::LOSE:
            // The others notice the silence after a second instead of ten.
            for (const auto &node : nodes)
                if (node->Running() && node.get() != &a) node->peer->SetTimeoutTime(1000, a.Address());
            a.Leave(false);
            break;
        }
    }

    std::vector<KelvorGUID> agreedOrder;
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::vector<HostChange> expected;
        for (const auto &change : c.expected[i])
            expected.push_back(HostChange{nodes[static_cast<size_t>(change.first)]->Guid(),
                                          change.second < 0 ? UNASSIGNED_KELVOR_GUID
                                                            : nodes[static_cast<size_t>(change.second)]->Guid()});
        const std::vector<HostChange> got = nodes[i]->HostChanges();
        EXPECT_EQ(got.size(), expected.size()) << "node " << i;
        for (size_t k = 0; k < got.size() && k < expected.size(); ++k) {
            EXPECT_EQ(got[k].host, expected[k].host) << "node " << i << ", change " << k;
            EXPECT_EQ(got[k].previous, expected[k].previous) << "node " << i << ", change " << k;
        }
        if (!c.upperHalves.empty()) {
            EXPECT_EQ(upperHalves[i], c.upperHalves[i]) << "node " << i;
        }
        if (!nodes[i]->Running()) continue;
        if (agreedOrder.empty()) agreedOrder = nodes[i]->HostOrder();
        else EXPECT_EQ(GuidList(nodes[i]->HostOrder()), GuidList(agreedOrder)) << "node " << i;
    }
}

typedef std::vector<std::pair<int, int>> Changes;
const Changes FIRST_IS_HOST{{0, -1}};

INSTANTIATE_TEST_SUITE_P(
    Mesh, Election,
    ::testing::Values(
        ElectionCase{"TwoPeersTheYoungerConnects",
                     false,
                     {{Step::CONNECT, 1, 0}, {Step::MESHED, -1, 0}},
                     {FIRST_IS_HOST, FIRST_IS_HOST},
                     {1, 2}},
        ElectionCase{"TwoPeersTheOlderConnects",
                     false,
                     {{Step::CONNECT, 0, 1}, {Step::MESHED, -1, 0}},
                     {FIRST_IS_HOST, FIRST_IS_HOST},
                     {1, 2}},
        ElectionCase{"ThirdJoinsThroughTheHost",
                     false,
                     {{Step::CONNECT, 1, 0},
                      {Step::MESHED, -1, 0},
                      {Step::CONNECT, 2, 0},
                      {Step::HOST_AT, 2, 0},
                      {Step::CONNECT, 2, 1},
                      {Step::MESHED, -1, 0}},
                     {FIRST_IS_HOST, FIRST_IS_HOST, FIRST_IS_HOST},
                     {1, 2, 3}},
        // Knowing only the second system, the third takes it as host until
        // it meets the first, which has been in the session longer.
        ElectionCase{"ThirdJoinsThroughTheOther",
                     false,
                     {{Step::CONNECT, 1, 0},
                      {Step::MESHED, -1, 0},
                      {Step::CONNECT, 2, 1},
                      {Step::HOST_AT, 2, 1},
                      {Step::CONNECT, 2, 0},
                      {Step::MESHED, -1, 0}},
                     {FIRST_IS_HOST, FIRST_IS_HOST, {{1, -1}, {0, 1}}},
                     {1, 2, 3}},
        ElectionCase{"ThirdConnectsToTheOtherByItself",
                     true,
                     {{Step::CONNECT, 1, 0}, {Step::MESHED, -1, 0}, {Step::CONNECT, 2, 0}, {Step::MESHED, -1, 0}},
                     {FIRST_IS_HOST, FIRST_IS_HOST, FIRST_IS_HOST},
                     {1, 2, 3}},
        ElectionCase{"FivePeersLoseTheirHostGracefullyThenByTimeOutThenANonHost",
                     true,
                     {{Step::CONNECT, 1, 0},
                      {Step::MESHED, -1, 0},
                      {Step::CONNECT, 2, 0},
                      {Step::MESHED, -1, 0},
                      {Step::CONNECT, 3, 0},
                      {Step::MESHED, -1, 0},
                      {Step::CONNECT, 4, 0},
                      {Step::MESHED, -1, 0},
                      {Step::LEAVE, 0, -1},
                      {Step::MESHED, -1, 1},
                      {Step::LOSE, 1, -1},
                      {Step::MESHED, -1, 2},
                      {Step::LEAVE, 4, -1},
                      {Step::MESHED, -1, 2}},
                     {FIRST_IS_HOST,
                      {{0, -1}, {1, 0}},
                      {{0, -1}, {1, 0}, {2, 1}},
                      {{0, -1}, {1, 0}, {2, 1}},
                      {{0, -1}, {1, 0}, {2, 1}}},
                     {1, 2, 3, 4, 5}}),
    [](const ::testing::TestParamInfo<ElectionCase> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- host rules

TEST(MeshHost, WithoutAnIdentifierThisSystemIsItsOwnHostButNoConnectedHost) {
    auto node = MeshNode();
    EXPECT_EQ(node->mesh->GetHostSystem(), node->Guid());
    EXPECT_TRUE(node->mesh->IsHostSystem());
    EXPECT_EQ(node->mesh->GetConnectedHost(), UNASSIGNED_KELVOR_GUID);
    EXPECT_FALSE(node->mesh->IsConnectedHost());
    EXPECT_EQ(node->HostOrder(), std::vector<KelvorGUID>{node->Guid()});
}

// Identifiers set by hand: equal ones go to this system first, then to the
// participant met first; the order lists unknown identifiers (0) first and
// only one system per identifier.
TEST(MeshHost, TiesGoToThisSystemThenListOrderAndTheOrderKeepsOneOfEach) {
    InspectableMesh mesh;
    const KelvorGUID me = mesh.GetMyGUIDUnified(); // unattached: the unassigned GUID
    const KelvorGUID a(10), b(20), c(30), d(40);

    mesh.SetIdentifiers(5, {{a, 5}, {b, 7}});
    EXPECT_EQ(mesh.Host(), me);
    mesh.SetIdentifiers(9, {{b, 5}, {a, 5}, {c, 3 - (int64_t(1) << 40)}});
    EXPECT_EQ(mesh.Host(), c) << "identifiers compare as signed numbers";
    mesh.SetIdentifiers(9, {{b, 5}, {a, 5}});
    EXPECT_EQ(mesh.Host(), b);

    mesh.SetIdentifiers(7, {{a, 0}, {b, 7}, {c, 3}, {d, 3}});
    DataStructures::List<KelvorGUID> order;
    mesh.GetHostOrder(order);
    EXPECT_EQ(GuidList(std::vector<KelvorGUID>(order.begin(), order.end())), GuidList({a, c, me}));
}

// Both systems start the election over at once. Each hears the other's
// request (no identifier) before any answer, while it still knows the
// other's old identifier: a host worked out then would be itself with 0.
// No host is announced until a system has its new identifier, and both end
// agreeing.
TEST(MeshHost, AfterAResetNoHostIsAnnouncedBeforeTheNewIdentifier) {
    auto nodes = StartApart(2, WITH_MESH);
    ASSERT_TRUE(Connect(*nodes[1], *nodes[0]));
    ASSERT_TRUE(PumpUntil([&] {
        return Inspect(*nodes[0]).AllIdentifiersKnown() && Inspect(*nodes[1]).AllIdentifiersKnown() &&
               nodes[1]->mesh->GetConnectedHost() == nodes[0]->Guid();
    }));
    int announcedWithoutIdentifier = 0;
    for (auto &node : nodes)
        node->onPacket = [&](SessionNode &self, Packet *packet) {
            if (packet->data[0] == ID_FCM2_NEW_HOST && !Inspect(self).HasIdentifier()) ++announcedWithoutIdentifier;
        };
    nodes[0]->mesh->ResetHostCalculation();
    nodes[1]->mesh->ResetHostCalculation();
    ASSERT_TRUE(PumpUntil([&] {
        return Inspect(*nodes[0]).AllIdentifiersKnown() && Inspect(*nodes[1]).AllIdentifiersKnown() &&
               nodes[0]->mesh->GetConnectedHost() != UNASSIGNED_KELVOR_GUID &&
               nodes[0]->mesh->GetConnectedHost() == nodes[1]->mesh->GetConnectedHost();
    }));
    EXPECT_EQ(announcedWithoutIdentifier, 0);
    EXPECT_EQ(GuidList(nodes[0]->HostOrder()), GuidList(nodes[1]->HostOrder()));
}

std::string ChangesText(const std::vector<HostChange> &changes) {
    std::string text;
    for (const HostChange &change : changes)
        text += std::string(text.empty() ? "" : ", ") + change.host.ToString() + " after " + change.previous.ToString();
    return text;
}

struct UnknownIdentifierCase {
    const char *name;
    bool answers; // the participant whose identifier is missing sends it, or leaves instead
};

std::ostream &operator<<(std::ostream &out, const UnknownIdentifierCase &c) { return out << c.name; }

class HostLeavesBeforeAnIdentifier : public ::testing::TestWithParam<UnknownIdentifierCase> {};

// The host leaves while a participant's identifier is still on its way (a
// raw peer that has not answered yet): that participant may come first, so
// no host is named, and this system does not take itself for host, until
// it answers (it is then named, after the departed host) or leaves (this
// system is then named).
TEST_P(HostLeavesBeforeAnIdentifier, NoHostIsNamedUntilEveryIdentifierLeftIsKnown) {
    auto nodes = StartApart(2, WITH_MESH);
    SessionNode &host = *nodes[0], &x = *nodes[1];
    ASSERT_TRUE(Connect(x, host));
    ASSERT_TRUE(PumpUntil([&] { return Inspect(x).AllIdentifiersKnown() && x.mesh->GetConnectedHost() == host.Guid(); }));
    SessionNode raw(0);
    ASSERT_TRUE(Connect(raw, x));
    ASSERT_TRUE(x.mesh->HasParticipant(raw.Guid()));
    const std::vector<HostChange> first{{host.Guid(), UNASSIGNED_KELVOR_GUID}};
    ASSERT_EQ(ChangesText(x.HostChanges()), ChangesText(first));

    host.Leave(true);
    ASSERT_TRUE(PumpUntil([&] { return !x.mesh->HasParticipant(host.Guid()); }));
    EXPECT_EQ(ChangesText(x.HostChanges()), ChangesText(first));
    EXPECT_STREQ(x.mesh->GetConnectedHost().ToString(), UNASSIGNED_KELVOR_GUID.ToString());

    KelvorGUID next = x.Guid();
    if (GetParam().answers) {
        // An identifier below any a system here could have been given.
        SendRaw(raw.peer, Message(ID_FCM2_INFORM_FCMGUID, [](BitStream &out) {
                    out.Write(static_cast<FCM2Guid>(1));
                    out.Write(static_cast<uint32_t>(0));
                }),
                x.Guid());
        next = raw.Guid();
    } else {
        raw.Leave(true);
    }
    ASSERT_TRUE(PumpUntil([&] { return x.HostChanges().size() > 1; }));
    std::vector<HostChange> expected = first;
    expected.push_back(HostChange{next, host.Guid()});
    EXPECT_EQ(ChangesText(x.HostChanges()), ChangesText(expected));
    EXPECT_STREQ(x.mesh->GetConnectedHost().ToString(), next.ToString());
}

INSTANTIATE_TEST_SUITE_P(Mesh, HostLeavesBeforeAnIdentifier,
                         ::testing::Values(UnknownIdentifierCase{"ItAnswers", true},
                                           UnknownIdentifierCase{"ItLeaves", false}),
                         [](const ::testing::TestParamInfo<UnknownIdentifierCase> &param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------- verified join

// A mesh whose verified-join hooks carry data: per participant a tag the
// joiner must see in its processing list, and from the joiner a tag the
// requester reads after SkipToVJCUserData.
class JoinMesh : public InspectableMesh {
  public:
    static uint32_t TagFor(KelvorGUID participant) { return 0xA5000000u | static_cast<uint32_t>(participant.value & 0xFFFF); }
    static constexpr uint32_t JOINER_TAG = 0x5A5A0001u;
    void WriteVJSUserData(BitStream *out, KelvorGUID participant) override { out->Write(TagFor(participant)); }
    void WriteVJCUserData(BitStream *out) override { out->Write(JOINER_TAG); }
};

enum class Decision { ACCEPT, REJECT, NONE };

struct JoinCase {
    const char *name;
    bool connectedToAllFirst; // the joiner is connected to every participant before the start
    bool oneUnreachable;      // one participant refuses the joiner's connection
    bool joinerConnects;      // the joiner's application connects to the members it is sent
    Decision decision;        // what the requester's application answers
    bool requesterLeaves;     // the requester leaves while the join waits for its members
    unsigned char outcome;    // what the joiner's application hears at the end
};

std::ostream &operator<<(std::ostream &out, const JoinCase &c) { return out << c.name; }

std::string Text(BitStream &stream) {
    std::string text;
    for (unsigned int i = 0; i < stream.GetNumberOfBytesUsed(); ++i) text += static_cast<char>(stream.GetData()[i]);
    return text;
}

class VerifiedJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(VerifiedJoin, TheJoinerIsAcceptedOnlyOnceItReachedEveryParticipant) {
    const JoinCase &c = GetParam();
    auto makeNode = [](unsigned short maxIncoming) {
        auto node = std::make_unique<SessionNode>(WITH_MESH, std::make_unique<JoinMesh>(), 8);
        node->peer->SetMaximumIncomingConnections(maxIncoming);
        node->mesh->SetAutoparticipateConnections(false);
        return node;
    };
    // The session: host H and members B and M (M refuses incoming
    // connections in the unreachable case), and the joiner J.
    // The session forms one system at a time, so that each newcomer counts
    // after those already in it.
    auto host = makeNode(8);
    PumpFor(300);
    auto b = makeNode(8);
    PumpFor(300);
    auto m = makeNode(c.oneUnreachable ? 0 : 8);
    auto joiner = makeNode(8);
    auto hostIsAgreed = [&](std::initializer_list<SessionNode *> members) {
        return PumpUntil([&] {
            for (SessionNode *member : members)
                if (member->mesh->GetConnectedHost() != host->Guid()) return false;
            return true;
        });
    };
    ASSERT_TRUE(Connect(*b, *host));
    host->mesh->AddParticipant(b->Guid());
    b->mesh->AddParticipant(host->Guid());
    ASSERT_TRUE(hostIsAgreed({host.get(), b.get()}));
    ASSERT_TRUE(Connect(*m, *host));
    ASSERT_TRUE(Connect(*m, *b));
    host->mesh->AddParticipant(m->Guid());
    b->mesh->AddParticipant(m->Guid());
    m->mesh->AddParticipant(host->Guid());
    m->mesh->AddParticipant(b->Guid());
    ASSERT_TRUE(hostIsAgreed({host.get(), b.get(), m.get()}));

    ASSERT_TRUE(Connect(*joiner, *host));
    if (c.connectedToAllFirst) {
        ASSERT_TRUE(Connect(*joiner, *b));
        ASSERT_TRUE(Connect(*joiner, *m));
    }

    // The joiner's application connects to the members it is sent, and
    // checks the data the host wrote for each.
    std::set<KelvorGUID> tagged;
    joiner->onPacket = [&](SessionNode &self, Packet *packet) {
        if (packet->data[0] != ID_FCM2_VERIFIED_JOIN_START || !c.joinerConnects) return;
        DataStructures::List<SystemAddress> addresses;
        DataStructures::List<KelvorGUID> guids;
        DataStructures::List<BitStream *> userData;
        self.mesh->GetVerifiedJoinRequiredProcessingList(packet->guid, addresses, guids, userData);
        for (unsigned int i = 0; i < addresses.Size(); ++i) {
            uint32_t tag = 0;
            if (userData[i] != nullptr && userData[i]->Read(tag) && tag == JoinMesh::TagFor(guids[i]))
                tagged.insert(guids[i]);
            char ip[SystemAddress::TEXT_SIZE];
            addresses[i].ToString(false, ip);
            self.peer->Connect(ip, addresses[i].GetPort(), nullptr, 0);
        }
    };
    // The host's application reads the joiner's data and decides.
    uint32_t joinerTag = 0;
    host->onPacket = [&](SessionNode &self, Packet *packet) {
        if (packet->data[0] != ID_FCM2_VERIFIED_JOIN_CAPABLE || c.decision == Decision::NONE) return;
        BitStream capable(packet->data, packet->length, false);
        FullyConnectedMesh2::SkipToVJCUserData(&capable);
        capable.Read(joinerTag);
        BitStream answer;
        answer.Write("answer", 6);
        self.mesh->RespondOnVerifiedJoinCapable(packet, c.decision == Decision::ACCEPT, &answer);
    };

    host->mesh->StartVerifiedJoin(joiner->Guid());
    if (c.requesterLeaves) {
        ASSERT_TRUE(WaitForReceived(*joiner, ID_FCM2_VERIFIED_JOIN_START, host->Guid()));
        host->Leave(true);
    }
    ASSERT_TRUE(WaitForReceived(*joiner, c.outcome, host->Guid())) << "no " << int(c.outcome) << " at the joiner";

    const bool startReachedApplication = joiner->CountReceived(ID_FCM2_VERIFIED_JOIN_START) > 0;
    EXPECT_EQ(startReachedApplication, !c.connectedToAllFirst)
        << "a join whose members are all connected completes without the application";
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    DataStructures::List<BitStream *> userData;
    joiner->mesh->GetVerifiedJoinRequiredProcessingList(host->Guid(), addresses, guids, userData);
    EXPECT_EQ(addresses.Size(), 0u) << "the join is over";

    if (c.outcome == ID_FCM2_VERIFIED_JOIN_ACCEPTED) {
        if (!c.connectedToAllFirst) {
            EXPECT_EQ(tagged, (std::set<KelvorGUID>{b->Guid(), m->Guid()})) << "the data written for each participant";
        }
        EXPECT_EQ(joinerTag, JoinMesh::JOINER_TAG);
        // Everyone takes the joiner in, and the joiner everyone.
        std::vector<KelvorGUID> session{host->Guid(), b->Guid(), m->Guid()};
        std::sort(session.begin(), session.end());
        ASSERT_TRUE(PumpUntil([&] {
            return host->mesh->HasParticipant(joiner->Guid()) && b->mesh->HasParticipant(joiner->Guid()) &&
                   m->mesh->HasParticipant(joiner->Guid()) && joiner->Participants() == session &&
                   joiner->mesh->GetConnectedHost() == host->Guid();
        }));
        EXPECT_EQ(host->CountReceived(ID_FCM2_VERIFIED_JOIN_ACCEPTED), 1u) << "the host's own copy";
        ASSERT_TRUE(WaitForReceived(*b, ID_FCM2_VERIFIED_JOIN_ACCEPTED, host->Guid()));
        for (SessionNode *node : {joiner.get(), b.get()}) {
            const auto found = std::find_if(node->received.begin(), node->received.end(), [](const Received &r) {
                return r.Id() == ID_FCM2_VERIFIED_JOIN_ACCEPTED;
            });
            ASSERT_NE(found, node->received.end());
            Packet packet{found->systemAddress, found->guid, static_cast<uint32_t>(found->data.size()),
                          static_cast<BitSize_t>(found->data.size() * 8), found->data.data(), false, false};
            bool thisSystem = false;
            DataStructures::List<KelvorGUID> accepted;
            BitStream additional;
            node->mesh->GetVerifiedJoinAcceptedAdditionalData(&packet, &thisSystem, accepted, &additional);
            std::vector<KelvorGUID> acceptedBy(accepted.begin(), accepted.end());
            std::sort(acceptedBy.begin(), acceptedBy.end());
            if (node == joiner.get()) {
                EXPECT_TRUE(thisSystem);
                EXPECT_EQ(acceptedBy, session);
            } else {
                EXPECT_FALSE(thisSystem);
                EXPECT_EQ(acceptedBy, std::vector<KelvorGUID>{joiner->Guid()});
            }
            EXPECT_EQ(Text(additional), "answer");
        }
        return;
    }

    // A failed or rejected join closes what the joiner opened for it.
    EXPECT_FALSE(host->mesh->HasParticipant(joiner->Guid()));
    if (c.outcome == ID_FCM2_VERIFIED_JOIN_REJECTED) {
        const auto found = std::find_if(joiner->received.begin(), joiner->received.end(),
                                        [](const Received &r) { return r.Id() == ID_FCM2_VERIFIED_JOIN_REJECTED; });
        Packet packet{found->systemAddress, found->guid, static_cast<uint32_t>(found->data.size()),
                      static_cast<BitSize_t>(found->data.size() * 8), found->data.data(), false, false};
        BitStream additional;
        joiner->mesh->GetVerifiedJoinRejectedAdditionalData(&packet, &additional);
        EXPECT_EQ(Text(additional), "answer");
    }
    if (c.requesterLeaves) {
        const auto found = std::find_if(joiner->received.begin(), joiner->received.end(),
                                        [](const Received &r) { return r.Id() == ID_FCM2_VERIFIED_JOIN_FAILED; });
        EXPECT_TRUE(found->generatedLocally);
        return;
    }
    EXPECT_TRUE(PumpUntil([&] { return joiner->peer->GetConnectionState(AddressOrGUID(b->Guid())) != LINK_CONNECTED; }))
        << "the connection opened for the join stays";
    EXPECT_EQ(joiner->peer->GetConnectionState(AddressOrGUID(host->Guid())), LINK_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    Mesh, VerifiedJoin,
    ::testing::Values(
        JoinCase{"EveryMemberAlreadyConnected", true, false, true, Decision::ACCEPT, false,
                 ID_FCM2_VERIFIED_JOIN_ACCEPTED},
        JoinCase{"MembersToConnectAccepted", false, false, true, Decision::ACCEPT, false,
                 ID_FCM2_VERIFIED_JOIN_ACCEPTED},
        JoinCase{"OneMemberUnreachable", false, true, true, Decision::ACCEPT, false, ID_FCM2_VERIFIED_JOIN_FAILED},
        JoinCase{"Rejected", false, false, true, Decision::REJECT, false, ID_FCM2_VERIFIED_JOIN_REJECTED},
        JoinCase{"RequesterLostMidJoin", false, false, false, Decision::NONE, true, ID_FCM2_VERIFIED_JOIN_FAILED}),
    [](const ::testing::TestParamInfo<JoinCase> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- hostile input

std::atomic<size_t> largestAllocation{0};
KelMallocExFunction savedMalloc = nullptr;
KelReallocExFunction savedRealloc = nullptr;

void NoteSize(size_t size) {
    size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
}
void *NotingMalloc(size_t size, const char *file, unsigned int line) {
    NoteSize(size);
    return savedMalloc(size, file, line);
}
void *NotingRealloc(void *p, size_t size, const char *file, unsigned int line) {
    NoteSize(size);
    return savedRealloc(p, size, file, line);
}

void WriteAnnouncement(BitStream &out, uint32_t count, const std::vector<std::pair<SystemAddress, KelvorGUID>> &entries) {
    out.Write(count);
    for (const auto &entry : entries) {
        out.Write(entry.first);
        out.Write(entry.second);
        out.Write(static_cast<uint16_t>(5));
    }
}

struct HostileCase {
    const char *name;
    // Builds the message from the raw peer r to the mesh m; b is a third
    // system m is connected to.
    std::function<std::vector<unsigned char>(SessionNode &m, SessionNode &r, SessionNode &b)> message;
    bool consumed; // the application never sees it
    // What must hold once m handled it.
    std::function<void(SessionNode &m, SessionNode &r, SessionNode &b)> check;
};

std::ostream &operator<<(std::ostream &out, const HostileCase &c) { return out << c.name; }

const SystemAddress NOBODY("127.0.0.1", 9); // the discard port: nothing answers
const KelvorGUID NOBODY_GUID(0x1234);

void ExpectNoAttempt(SessionNode &m, const SystemAddress &address) {
    EXPECT_EQ(m.peer->GetConnectionState(AddressOrGUID(address)), LINK_NONE) << address.ToString();
}

void ExpectNoJoin(SessionNode &m, SessionNode &r) {
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    DataStructures::List<BitStream *> userData;
    m.mesh->GetVerifiedJoinRequiredProcessingList(r.Guid(), addresses, guids, userData);
    EXPECT_EQ(addresses.Size(), 0u);
}

// The allocation hooks note the largest block asked for. They are set while
// no peer runs (the hooks are no thing to change under running threads).
class Hostile : public ::testing::TestWithParam<HostileCase> {
  protected:
    void SetUp() override {
        savedMalloc = GetMalloc_Ex();
        savedRealloc = GetRealloc_Ex();
        SetMalloc_Ex(NotingMalloc);
        SetRealloc_Ex(NotingRealloc);
    }
    void TearDown() override {
        SetMalloc_Ex(savedMalloc);
        SetRealloc_Ex(savedRealloc);
    }
};

// A raw peer (no plugins) connected to a mesh that takes no one part by
// itself sends one crafted message, then a marker: by the time the marker
// reaches the mesh's application the message has been handled.
TEST_P(Hostile, TheMeshDoesNothingItWasNotEntitledToAndKeepsTheSender) {
    const HostileCase &c = GetParam();
    auto m = MeshNode(WITH_GRAPH | WITH_MESH | WITH_READY);
    m->mesh->SetAutoparticipateConnections(false);
    SessionNode r(0), b(0);
    ASSERT_TRUE(Connect(r, *m));
    ASSERT_TRUE(Connect(*m, b));

    const std::vector<unsigned char> message = c.message(*m, r, b);
    largestAllocation = 0;
    SendRaw(r.peer, message, m->Guid());
    SendMarker(r, *m);
    ASSERT_TRUE(MarkerArrived(*m, r.Guid()));

    EXPECT_EQ(m->CountReceived(message[0], r.Guid()), c.consumed ? 0u : 1u);
    EXPECT_LT(largestAllocation.load(), size_t(1) << 20) << "an allocation the message's own counts asked for";
    c.check(*m, r, b);
    EXPECT_EQ(m->peer->GetConnectionState(AddressOrGUID(r.Guid())), LINK_CONNECTED) << "the sender stays connected";
    EXPECT_TRUE(RoundTrip(*m, b)) << "a system the message named stays connected";
    EXPECT_FALSE(m->mesh->HasParticipant(b.Guid()));
    EXPECT_EQ(m->CountReceived(ID_FCM2_NEW_HOST), 0u);
}

std::vector<unsigned char> StartWithOneMember(uint16_t count, uint32_t userDataBits) {
    return Message(ID_FCM2_VERIFIED_JOIN_START, [&](BitStream &out) {
        out.Write(count);
        out.Write(NOBODY_GUID);
        out.Write(NOBODY);
        out.Write(userDataBits);
        out.Write(static_cast<uint32_t>(0xCAFE));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Mesh, Hostile,
    ::testing::Values(
        HostileCase{"AnnouncementCountBeyondItsEntries",
                    [](SessionNode &, SessionNode &, SessionNode &) {
                        return Message(ID_REMOTE_NEW_INCOMING_CONNECTION, [](BitStream &out) {
                            WriteAnnouncement(out, 0xFFFFFFFFu, {{NOBODY, NOBODY_GUID}});
                        });
                    },
                    true,
                    [](SessionNode &m, SessionNode &r, SessionNode &) {
                        ExpectNoAttempt(m, NOBODY);
                        EXPECT_FALSE(m.graph->ConnectionExists(r.Guid(), NOBODY_GUID));
                    }},
        HostileCase{"AnnouncementFromANonParticipant",
                    [](SessionNode &, SessionNode &, SessionNode &) {
                        return Message(ID_REMOTE_NEW_INCOMING_CONNECTION,
                                       [](BitStream &out) { WriteAnnouncement(out, 1, {{NOBODY, NOBODY_GUID}}); });
                    },
                    false, [](SessionNode &m, SessionNode &, SessionNode &) { ExpectNoAttempt(m, NOBODY); }},
        HostileCase{"StartMemberCountBeyondItsMembers",
                    [](SessionNode &, SessionNode &, SessionNode &) { return StartWithOneMember(60000, 32); }, true,
                    [](SessionNode &m, SessionNode &r, SessionNode &) { ExpectNoJoin(m, r); }},
        HostileCase{"StartUserDataBeyondTheMessage",
                    [](SessionNode &, SessionNode &, SessionNode &) { return StartWithOneMember(1, 0xFFFFFFF0u); },
                    true, [](SessionNode &m, SessionNode &r, SessionNode &) { ExpectNoJoin(m, r); }},
        HostileCase{"CapableMemberCountBeyondItsMembers",
                    [](SessionNode &, SessionNode &, SessionNode &) {
                        return Message(ID_FCM2_VERIFIED_JOIN_CAPABLE, [](BitStream &out) {
                            out.Write(static_cast<uint16_t>(500));
                            out.Write(NOBODY_GUID);
                            out.Write(NOBODY);
                            out.Write(static_cast<uint8_t>(2));
                        });
                    },
                    true, [](SessionNode &, SessionNode &, SessionNode &) {}},
        HostileCase{"AcceptedListsBeyondTheMessage",
                    [](SessionNode &, SessionNode &, SessionNode &b) {
                        return Message(ID_FCM2_VERIFIED_JOIN_ACCEPTED, [&](BitStream &out) {
                            out.Write(b.Guid());
                            out.Write(static_cast<uint16_t>(0xFFFF));
                            out.Write(b.Guid());
                        });
                    },
                    true, [](SessionNode &, SessionNode &, SessionNode &) {}},
        // r is no participant of m: its word that b joined does not count.
        HostileCase{"AcceptedFromANonParticipant",
                    [](SessionNode &, SessionNode &, SessionNode &b) {
                        return Message(ID_FCM2_VERIFIED_JOIN_ACCEPTED, [&](BitStream &out) {
                            out.Write(b.Guid());
                            out.Write(static_cast<uint16_t>(0));
                            out.Write(static_cast<uint16_t>(0));
                        });
                    },
                    false, [](SessionNode &, SessionNode &, SessionNode &) {}},
        // m asked nobody to join: it closes nothing.
        HostileCase{"AcceptedForAJoinThatDoesNotExist",
                    [](SessionNode &m, SessionNode &, SessionNode &b) {
                        return Message(ID_FCM2_VERIFIED_JOIN_ACCEPTED, [&](BitStream &out) {
                            out.Write(m.Guid());
                            out.Write(static_cast<uint16_t>(1));
                            out.Write(b.Guid());
                            out.Write(static_cast<uint16_t>(0));
                        });
                    },
                    false, [](SessionNode &, SessionNode &, SessionNode &) {}},
        HostileCase{"NewHostFromTheNetwork",
                    [](SessionNode &, SessionNode &r, SessionNode &) {
                        return Message(ID_FCM2_NEW_HOST, [&](BitStream &out) {
                            out.Write(r.Guid());
                            out.Write(static_cast<uint64_t>(0));
                        });
                    },
                    true,
                    [](SessionNode &m, SessionNode &, SessionNode &) {
                        EXPECT_EQ(m.mesh->GetConnectedHost(), UNASSIGNED_KELVOR_GUID);
                    }},
        HostileCase{"ForcingFromOffTheWaitList",
                    [](SessionNode &m, SessionNode &, SessionNode &b) {
                        m.ready->AddToWaitList(3, b.Guid());
                        return Message(ID_READY_EVENT_FORCE_ALL_SET, [](BitStream &out) { out.Write(3); });
                    },
                    false,
                    [](SessionNode &m, SessionNode &, SessionNode &) { EXPECT_FALSE(m.ready->IsEventCompleted(3)); }},
        HostileCase{"ReadyMessageTooShortForItsEvent",
                    [](SessionNode &m, SessionNode &r, SessionNode &) {
                        m.ready->AddToWaitList(4, r.Guid());
                        return std::vector<unsigned char>{ID_READY_EVENT_ALL_SET, 0, 0, 4};
                    },
                    true,
                    [](SessionNode &m, SessionNode &r, SessionNode &) {
                        EXPECT_EQ(m.ready->GetReadyStatus(4, r.Guid()), READY_WAITING);
                    }}),
    [](const ::testing::TestParamInfo<HostileCase> &param) { return std::string(param.param.name); });

// The joiner acts on an accepted message only for its own join with the
// sender, and closes only members of that join, whatever the list says.
TEST(MeshHostile, AcceptedClosesOnlyMembersOfTheJoin) {
    auto m = MeshNode(WITH_MESH);
    m->mesh->SetAutoparticipateConnections(false);
    SessionNode r(0), b(0);
    ASSERT_TRUE(Connect(r, *m));
    ASSERT_TRUE(Connect(*m, b));
    SendRaw(r.peer, StartWithOneMember(1, 32), m->Guid());
    ASSERT_TRUE(WaitForReceived(*m, ID_FCM2_VERIFIED_JOIN_START, r.Guid())) << "a member to connect to: the application decides";
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    DataStructures::List<BitStream *> userData;
    m->mesh->GetVerifiedJoinRequiredProcessingList(r.Guid(), addresses, guids, userData);
    ASSERT_EQ(addresses.Size(), 1u);

    SendRaw(r.peer, Message(ID_FCM2_VERIFIED_JOIN_ACCEPTED, [&](BitStream &out) {
                out.Write(m->Guid());
                out.Write(static_cast<uint16_t>(2));
                out.Write(b.Guid());
                out.Write(NOBODY_GUID);
                out.Write(static_cast<uint16_t>(0));
            }),
            m->Guid());
    SendMarker(r, *m);
    ASSERT_TRUE(MarkerArrived(*m, r.Guid()));
    m->mesh->GetVerifiedJoinRequiredProcessingList(r.Guid(), addresses, guids, userData);
    EXPECT_EQ(addresses.Size(), 0u) << "the join is over";
    EXPECT_TRUE(m->mesh->HasParticipant(r.Guid())) << "the requester takes part";
    ASSERT_TRUE(RoundTrip(*m, b)) << "b was never a member: its connection stays";
}

// ---------------------------------------------------------------- automatic connection

// A participant announces systems: this peer itself and systems it is
// connected to are passed over and cost no slot; beyond the free slots
// nothing is attempted.
TEST(MeshAutomaticConnection, SkipsItselfAndConnectedSystemsAndStopsAtTheFreeSlots) {
    auto m = MeshNode(WITH_MESH, 3);
    SessionNode r(0);
    ASSERT_TRUE(Connect(r, *m));
    ASSERT_TRUE(PumpUntil([&] { return m->mesh->HasParticipant(r.Guid()); }));
    const SystemAddress first("127.0.0.1", 9), second("127.0.0.1", 13), third("127.0.0.1", 17);
    SendRaw(r.peer, Message(ID_REMOTE_NEW_INCOMING_CONNECTION, [&](BitStream &out) {
                WriteAnnouncement(out, 5, {{m->Address(), m->Guid()}, {r.Address(), r.Guid()}, {first, KelvorGUID(1)},
                                          {second, KelvorGUID(2)}, {third, KelvorGUID(3)}});
            }),
            m->Guid());
    ASSERT_TRUE(WaitForReceived(*m, ID_REMOTE_NEW_INCOMING_CONNECTION, r.Guid()));
    EXPECT_EQ(m->peer->GetConnectionState(AddressOrGUID(first)), LINK_PENDING);
    EXPECT_EQ(m->peer->GetConnectionState(AddressOrGUID(second)), LINK_PENDING);
    EXPECT_EQ(m->peer->GetConnectionState(AddressOrGUID(third)), LINK_NONE) << "3 slots: r and two attempts";
    EXPECT_EQ(m->peer->NumberOfConnections(), 1u);
}

// The system reached at an announced address must be the announced one:
// under another GUID it is closed and never takes part.
TEST(MeshAutomaticConnection, TheSystemReachedMustHaveTheAnnouncedGuid) {
    for (const bool sameGuid : {true, false}) {
        SCOPED_TRACE(sameGuid ? "announced GUID" : "another GUID");
        auto m = MeshNode(WITH_MESH);
        SessionNode r(0), x(0);
        ASSERT_TRUE(Connect(r, *m));
        ASSERT_TRUE(PumpUntil([&] { return m->mesh->HasParticipant(r.Guid()); }));
        const KelvorGUID announced = sameGuid ? x.Guid() : KelvorGUID(x.Guid().value ^ 1);
        // Whether x took part by the time the application heard of the connection.
        bool participatedEarly = false;
        m->onPacket = [&](SessionNode &self, Packet *packet) {
            if (packet->data[0] == ID_CONNECTION_REQUEST_ACCEPTED && packet->guid == x.Guid())
                participatedEarly = self.mesh->HasParticipant(x.Guid());
        };
        SendRaw(r.peer, Message(ID_REMOTE_NEW_INCOMING_CONNECTION,
                                [&](BitStream &out) { WriteAnnouncement(out, 1, {{x.Address(), announced}}); }),
                m->Guid());
        ASSERT_TRUE(WaitForReceived(*m, ID_CONNECTION_REQUEST_ACCEPTED, x.Guid()));
        if (sameGuid) {
            EXPECT_TRUE(participatedEarly);
            ASSERT_TRUE(RoundTrip(*m, x));
            EXPECT_TRUE(m->mesh->HasParticipant(x.Guid()));
            continue;
        }
        EXPECT_FALSE(participatedEarly);
        ASSERT_TRUE(WaitForReceived(*m, ID_DISCONNECTION_NOTIFICATION, x.Guid())) << "the impostor stays connected";
        EXPECT_FALSE(m->mesh->HasParticipant(x.Guid()));
    }
}

#if defined(KELVOR_ANNOUNCEMENT_SINK)
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// 1,000 addresses announced at once, towards a UDP sink on 0.0.0.0 that
// counts the datagrams for each 127.0.x.y it is sent to. The sink holds its
// answers until every address it has heard of was tried twice (each attempt
// repeats its first request after 500 ms, so every attempt the mesh started
// at once is visible by then), then refuses every request, which ends the
// attempts one by one.
TEST(MeshAutomaticConnection, AThousandAnnouncedAddressesCostAtMostTheFreeSlotsEightAtATime) {
    const std::string work = ::testing::TempDir() + "kelvor_sink_" + std::to_string(GetTimeUS());
    const std::string portFile = work + ".port", logFile = work + ".log", pidFile = work + ".pid";
    const std::string command = std::string(KELVOR_PYTHON3) + " " KELVOR_ANNOUNCEMENT_SINK " " + portFile + " " +
                                logFile + " >/dev/null 2>&1 & echo $! > " + pidFile;
    ASSERT_EQ(std::system(command.c_str()), 0);
    struct Cleanup {
        std::string pid, port, log;
        ~Cleanup() {
            const std::string kill = "kill $(cat " + pid + ") 2>/dev/null; rm -f " + pid + " " + port + " " + log;
            if (std::system(kill.c_str()) != 0) std::fprintf(stderr, "could not stop the sink\n");
        }
    } cleanup{pidFile, portFile, logFile};
    unsigned short sinkPort = 0;
    ASSERT_TRUE(PumpUntil([&] {
        sinkPort = static_cast<unsigned short>(std::atoi(ReadFile(portFile).c_str()));
        return sinkPort != 0;
    })) << "the sink did not start";

    const unsigned int slots = 32;
    auto m = MeshNode(WITH_MESH, slots);
    SessionNode r(0);
    ASSERT_TRUE(Connect(r, *m));
    ASSERT_TRUE(PumpUntil([&] { return m->mesh->HasParticipant(r.Guid()); }));
    std::vector<std::pair<SystemAddress, KelvorGUID>> entries;
    for (unsigned int i = 0; i < 1000; ++i) {
        char ip[32];
        std::snprintf(ip, sizeof(ip), "127.0.%u.%u", 1 + i / 250, 1 + i % 250);
        entries.push_back({SystemAddress(ip, sinkPort), KelvorGUID(1000 + i)});
    }
    SendRaw(r.peer, Message(ID_REMOTE_NEW_INCOMING_CONNECTION, [&](BitStream &out) {
                WriteAnnouncement(out, static_cast<uint32_t>(entries.size()), entries);
            }),
            m->Guid());

    const unsigned int free = slots - 1;
    ASSERT_TRUE(PumpUntil([&] { return m->CountReceived(ID_NO_FREE_INCOMING_CONNECTIONS) >= free; }))
        << "the attempts did not end:\n" << ReadFile(logFile);
    std::map<std::string, int> datagrams;
    int heldDestinations = -1;
    std::istringstream log(ReadFile(logFile));
    for (std::string word, address; log >> word >> address;) {
        if (word == "held") heldDestinations = std::atoi(address.c_str());
        else if (word == "to") ++datagrams[address];
    }
    EXPECT_EQ(heldDestinations, static_cast<int>(FullyConnectedMesh2::DEFAULT_CONCURRENT_CONNECTION_ATTEMPTS))
        << "attempts started at once";
    EXPECT_EQ(datagrams.size(), free) << "addresses tried";
    for (const auto &destination : datagrams) EXPECT_LE(destination.second, 13) << destination.first;
    EXPECT_EQ(m->CountReceived(ID_NO_FREE_INCOMING_CONNECTIONS), free);
}
#endif

} // namespace
