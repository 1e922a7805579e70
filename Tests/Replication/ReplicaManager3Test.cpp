// The replica manager between real peers over 127.0.0.1: what each side
// sends and receives through the lifecycle of replicas (downloads, later
// batches, refusals, queries asked again, pop actions, relays, grouped
// downloads, worlds), hostile construction and serialize messages made by
// hand, and the serialization pass (outcomes, shared state, the split by
// send parameters).
#include "ReplicationFixtures.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

using namespace Kelvor;
using namespace ReplicationTest;

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes BytesOf(const BitStream &bs) { return Bytes(bs.GetData(), bs.GetData() + bs.GetNumberOfBytesUsed()); }

void PatchUint32(BitStream &bs, BitSize_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bs.GetData()[at / 8 + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

void WriteName(BitStream &bs, const std::string &name) {
    bs.Write(static_cast<uint8_t>(name.size()));
    bs.Write(name.data(), static_cast<unsigned int>(name.size()));
}

// Ways a test bends an entry's offsets.
enum Bend { STRAIGHT, END_BEFORE_ENTRY, END_PAST_MESSAGE, ALLOCATION_PAST_ENTRY };

// A construction message written field by field as the format lays it out,
// so tests can compare what the manager sends and make what it must refuse.
class ConstructionMessage {
  public:
    explicit ConstructionMessage(uint16_t count, unsigned char world = 0) {
        bs.Write(static_cast<MessageID>(ID_REPLICA_MANAGER_CONSTRUCTION));
        bs.Write(world);
        bs.Write(count);
    }

    ConstructionMessage &Created(NetworkID id, KelvorGUID creator, Kind kind, const std::string &name, int32_t state,
                                 Bend bend = STRAIGHT) {
        const BitSize_t start = bs.GetWriteOffset();
        bs.Write(static_cast<uint32_t>(0));
        bs.Write(id);
        bs.Write(true);
        bs.AlignWriteToByteBoundary();
        bs.Write(creator);
        const BitSize_t allocationAt = bs.GetWriteOffset();
        bs.Write(static_cast<uint32_t>(0));
        bs.AlignWriteToByteBoundary();
        bs.Write(static_cast<uint8_t>(kind));
        PatchUint32(bs, allocationAt, bs.GetWriteOffset() + (bend == ALLOCATION_PAST_ENTRY ? 4000 : 0));
        bs.AlignWriteToByteBoundary();
        WriteName(bs, name);
        bs.Write(state);
        bs.AlignWriteToByteBoundary();
        const uint32_t end = bend == END_BEFORE_ENTRY   ? start
                             : bend == END_PAST_MESSAGE ? bs.GetWriteOffset() + 100000
                                                        : bs.GetWriteOffset();
        PatchUint32(bs, start, end);
        return *this;
    }

    ConstructionMessage &Existing(NetworkID id) {
        const BitSize_t start = bs.GetWriteOffset();
        bs.Write(static_cast<uint32_t>(0));
        bs.Write(id);
        bs.Write(false);
        bs.AlignWriteToByteBoundary();
        PatchUint32(bs, start, bs.GetWriteOffset());
        return *this;
    }

    ConstructionMessage &NoPost() {
        bs.Write0();
        return *this;
    }

    ConstructionMessage &Post(NetworkID id, const std::string &data) {
        bs.Write1();
        bs.AlignWriteToByteBoundary();
        const BitSize_t start = bs.GetWriteOffset();
        bs.Write(static_cast<uint32_t>(0));
        bs.Write(id);
        bs.AlignWriteToByteBoundary();
        WriteName(bs, data);
        bs.AlignWriteToByteBoundary();
        PatchUint32(bs, start, bs.GetWriteOffset());
        return *this;
    }

    ConstructionMessage &Destructions(uint16_t count) {
        bs.AlignWriteToByteBoundary();
        bs.Write(count);
        return *this;
    }

    ConstructionMessage &Destruction(NetworkID id, KelvorGUID deleting, Bend bend = STRAIGHT) {
        bs.Write(id);
        const BitSize_t endAt = bs.GetWriteOffset();
        bs.Write(static_cast<uint32_t>(0));
        bs.Write(deleting);
        bs.Write(static_cast<uint8_t>(0x5A));
        bs.AlignWriteToByteBoundary();
        PatchUint32(bs, endAt, bs.GetWriteOffset() + (bend == END_PAST_MESSAGE ? 100000 : 0));
        return *this;
    }

    BitStream bs;
};

// A serialize message: the header, then each channel present or not.
Bytes SerializeMessage(NetworkID id, const std::vector<std::vector<unsigned char>> &channels, unsigned char world = 0) {
    BitStream bs;
    bs.Write(static_cast<MessageID>(ID_REPLICA_MANAGER_SERIALIZE));
    bs.Write(world);
    bs.Write(id);
    for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c) {
        const bool present = c < channels.size() && !channels[c].empty();
        bs.Write(present);
        if (!present) continue;
        bs.WriteCompressed(static_cast<uint32_t>(channels[c].size() * 8));
        bs.AlignWriteToByteBoundary();
        bs.Write(channels[c].data(), static_cast<unsigned int>(channels[c].size()));
    }
    return BytesOf(bs);
}

// The messages that reached the application from index on, whose
// replication identifier (after any time stamp) is id.
std::vector<Bytes> MessagesWithId(const Side &side, unsigned char id, size_t from = 0) {
    std::vector<Bytes> found;
    for (size_t i = from; i < side.received.size(); ++i) {
        const Bytes &message = side.received[i];
        const size_t at = !message.empty() && message[0] == ID_TIMESTAMP ? 9 : 0;
        if (at < message.size() && message[at] == id) found.push_back(message);
    }
    return found;
}

std::vector<unsigned char> Prefix(const std::vector<unsigned char> &ids, size_t count) {
    return std::vector<unsigned char>(ids.begin(), ids.begin() + static_cast<long>(std::min(count, ids.size())));
}

// No serialization pass runs until RunPasses.
const Time NO_PASSES = std::numeric_limits<Time>::max();

// Exactly count serialization passes on the side: every Receive runs the
// manager's Update once, and with interval 0 each Update is a pass.
void RunPasses(Side &side, int count) {
    side.manager.SetAutoSerializeInterval(0);
    for (int i = 0; i < count; ++i) {
        if (Packet *packet = side.Peer()->Receive()) {
            side.received.emplace_back(packet->data, packet->data + packet->length);
            side.Peer()->DeallocatePacket(packet);
        }
    }
    side.manager.SetAutoSerializeInterval(NO_PASSES);
}

const unsigned char A2 = ID_REPLICA_MANAGER_DOWNLOAD_STARTED, C27 = ID_REPLICA_MANAGER_CONSTRUCTION,
                    S29 = ID_REPLICA_MANAGER_SERIALIZE, B2 = ID_REPLICA_MANAGER_DOWNLOAD_COMPLETE;

// ---------------------------------------------------------------- lifecycle

// Validated with nothing to send, no batch goes out; the first non-empty
// batch is a download (started, constructions, initial state, complete),
// later batches are not; a system joining late gets everything as its
// download. The construction message is compared field by field.
TEST(ReplicaManager3, FirstNonEmptyBatchIsTheDownload) {
    Side server, client;
    server.manager.SetAutoSerializeInterval(NO_PASSES); // only the initial state is sent
    ASSERT_TRUE(Connect(client, server));
    EXPECT_TRUE(client.ReplicationIds().empty());

    TestReplica *a = server.Make("a");
    a->state = 5;
    a->postData = "p";
    ASSERT_TRUE(Until({&server, &client}, [&] { return client.HasEvent("download complete"); }));
    EXPECT_EQ(Prefix(client.ReplicationIds(), 4), (std::vector<unsigned char>{A2, C27, S29, B2}));
    const std::vector<Bytes> constructions = MessagesWithId(client, C27);
    ASSERT_EQ(constructions.size(), 1u);
    ConstructionMessage expected(1);
    expected.Created(a->GetNetworkID(), server.Guid(), KIND_PLAIN, "a", 5).Post(a->GetNetworkID(), "p").Destructions(0);
    EXPECT_EQ(constructions[0], BytesOf(expected.bs));
    TestReplica *copy = client.Find("a");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->state, 5);
    EXPECT_EQ(copy->GetCreatingSystemGUID(), server.Guid());
    EXPECT_EQ(copy->GetNetworkID(), a->GetNetworkID());
    EXPECT_EQ(client.events, (std::vector<std::string>{"constructed a", "post a p", "state a=5", "download complete"}));
    EXPECT_TRUE(client.ConnectionTo(server)->GetDownloadWasCompleted());

    const size_t before = client.received.size();
    server.Make("b")->state = 6;
    ASSERT_TRUE(Until({&server, &client}, [&] { return client.HasEvent("state b=6"); }));
    std::vector<unsigned char> later;
    for (size_t i = before; i < client.received.size(); ++i)
        if (client.received[i][0] != ID_REPLICA_MANAGER_SCOPE_CHANGE) later.push_back(client.received[i][0]);
    EXPECT_EQ(Prefix(later, 2), (std::vector<unsigned char>{C27, S29}));
    EXPECT_EQ(client.CountEvents("download complete"), 1u);

    Side late;
    ASSERT_TRUE(Connect(late, server));
    ASSERT_TRUE(Until({&server, &late}, [&] { return late.HasEvent("download complete"); }));
    EXPECT_EQ(Prefix(late.ReplicationIds(), 5), (std::vector<unsigned char>{A2, C27, S29, S29, B2}));
    EXPECT_NE(late.Find("a"), nullptr);
    EXPECT_NE(late.Find("b"), nullptr);
}

// One refused entry in the middle of a batch: the others are applied, and a
// refused new object goes back through DeallocReplica.
TEST(ReplicaManager3, RefusedEntriesAreSkipped) {
    struct Row {
        const char *name;
        Kind kind;
        RM3ConstructionDecision decision;
        std::vector<std::string> events; // of the refused entry, at the receiver
    };
    const Row rows[] = {
        {"AllocReplica gives null", KIND_NOT_ALLOCATED, RM3CD_SEND_CONSTRUCTION, {"not allocated"}},
        {"QueryRemoteConstruction refuses", KIND_REFUSES_REMOTE, RM3CD_SEND_CONSTRUCTION, {"dealloc ?"}},
        {"DeserializeConstruction refuses", KIND_REFUSES_DATA, RM3CD_SEND_CONSTRUCTION,
         {"constructed mid", "dealloc mid"}},
        {"an existing-object entry names an unknown object", KIND_PLAIN, RM3CD_EXISTS_REMOTELY, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Side server, client;
        ASSERT_TRUE(Connect(client, server));
        server.Make("first");
        TestReplica *mid = new TestReplica(&server, "mid", row.kind);
        mid->construction = row.decision;
        server.manager.Reference(mid);
        server.Make("last");
        ASSERT_TRUE(Until({&server, &client}, [&] { return client.HasEvent("download complete"); }));
        EXPECT_NE(client.Find("first"), nullptr);
        EXPECT_NE(client.Find("last"), nullptr);
        EXPECT_EQ(client.live.size(), 2u);
        std::vector<std::string> midEvents;
        for (const std::string &event : client.events)
            if (event.find("first") == std::string::npos && event.find("last") == std::string::npos &&
                event != "download complete")
                midEvents.push_back(event);
        EXPECT_EQ(midEvents, row.events);
        EXPECT_EQ(client.manager.GetReplicaCount(), 2u);
    }
}

// An object both sides made under the same identifier is not made twice:
// the construction marks it as constructed for its sender.
TEST(ReplicaManager3, ExistingIdentifierMakesNoSecondObject) {
    Side server, client;
    ASSERT_TRUE(Connect(client, server));
    auto makeStatic = [](Side &side, RM3ConstructionDecision decision) {
        TestReplica *replica = new TestReplica(&side, "static");
        replica->SetNetworkID(777);
        replica->construction = decision;
        side.manager.Reference(replica);
        return replica;
    };
    TestReplica *serverCopy = makeStatic(server, RM3CD_SEND_CONSTRUCTION);
    TestReplica *clientCopy = makeStatic(client, RM3CD_NO_ACTION);
    ASSERT_TRUE(Until({&server, &client}, [&] {
        return client.ConnectionTo(server)->HasReplicaConstructed(clientCopy) &&
               server.ConnectionTo(client)->HasReplicaConstructed(serverCopy);
    }));
    EXPECT_EQ(client.live.size(), 1u);
    EXPECT_FALSE(client.HasEvent("constructed static"));
    EXPECT_EQ(client.ids.GET_OBJECT_FROM_ID<TestReplica *>(777), clientCopy);
}

// Answer 4 leaves the replica waiting and it is asked again on later
// updates; a destruction sent from the query puts it back among those to
// construct, so it is asked about construction again.
TEST(ReplicaManager3, QueriesAreAskedAgain) {
    Side server, client;
    ASSERT_TRUE(Connect(client, server));
    TestReplica *waits = server.Make("waits");
    waits->constructionAnswers = {RM3CD_NO_ACTION, RM3CD_NO_ACTION, RM3CD_NO_ACTION};
    TestReplica *returns = server.Make("returns");
    returns->destructionAnswers = {RM3DD_NO_ACTION, RM3DD_SEND_DESTRUCTION};
    // What the initial state of each construction sees as sent before:
    // nothing, also the second time, though passes have sent state since.
    std::vector<BitSize_t> lastSentSeenFirst;
    returns->channelWriter = [&lastSentSeenFirst](SerializeParameters *sp) {
        if (sp->whenLastSerialized == 0) lastSentSeenFirst.push_back(sp->channelLastSent[0]->GetNumberOfBitsUsed());
        sp->channelOutput[0].Write(static_cast<int32_t>(3));
    };
    ASSERT_TRUE(Until({&server, &client}, [&] {
        return client.Find("waits") != nullptr && client.CountEvents("constructed returns") == 2;
    }));
    EXPECT_GE(waits->constructionQueries, 4);
    std::vector<std::string> returned;
    for (const std::string &event : client.events)
        if (event.find("returns") != std::string::npos && event.find("state") == std::string::npos &&
            event.find("post") == std::string::npos)
            returned.push_back(event);
    EXPECT_EQ(returned, (std::vector<std::string>{"constructed returns", "destruction returns",
                                                  "pre-destruction returns", "dealloc returns",
                                                  "constructed returns"}));
    EXPECT_EQ(client.CountNamed("returns"), 1u);
    EXPECT_EQ(lastSentSeenFirst, (std::vector<BitSize_t>{0, 0}));
}

// A server between two clients: destructions from one client are relayed to
// the other unless the server's copy declines; when a client leaves, the
// server applies each of its objects' pop actions.
TEST(ReplicaManager3, RelaysAndPopActions) {
    Side server, a, b;
    server.onConstructed = [](TestReplica *replica) {
        if (replica->name == "keep") replica->popAction = RM3PA_KEEP_REPLICA;
        if (replica->name == "gone") replica->popAction = RM3PA_DELETE_AND_BROADCAST;
        if (replica->name == "unrelayed") replica->relay = false;
    };
    ASSERT_TRUE(Connect(a, server));
    ASSERT_TRUE(Connect(b, server));
    const char *names[] = {"keep", "drop", "gone", "relayed", "unrelayed"};
    for (const char *name : names) a.Make(name);
    ASSERT_TRUE(Until({&server, &a, &b}, [&] { return b.live.size() == 5; }));
    for (const char *name : names) {
        ASSERT_NE(b.Find(name), nullptr) << name;
        EXPECT_EQ(b.Find(name)->GetCreatingSystemGUID(), a.Guid()) << name;
    }

    for (const char *name : {"relayed", "unrelayed"}) {
        TestReplica *replica = a.Find(name);
        replica->BroadcastDestruction();
        delete replica;
    }
    const NetworkID relayedId = b.Find("relayed")->GetNetworkID();
    const size_t before = b.received.size();
    ASSERT_TRUE(Until({&server, &a, &b}, [&] {
        return server.Find("relayed") == nullptr && server.Find("unrelayed") == nullptr && b.Find("relayed") == nullptr;
    }));
    EXPECT_NE(b.Find("unrelayed"), nullptr);
    // The relayed message, destruction only, names the system that destroyed it.
    ConstructionMessage relayed(0);
    relayed.Destructions(1).Destruction(relayedId, a.Guid());
    EXPECT_EQ(MessagesWithId(b, C27, before), std::vector<Bytes>{BytesOf(relayed.bs)});

    a.Peer()->CloseConnection(server.Address(), true);
    ASSERT_TRUE(Until({&server, &a, &b}, [&] { return server.Find("gone") == nullptr && b.Find("gone") == nullptr; }));
    EXPECT_NE(server.Find("keep"), nullptr);
    EXPECT_EQ(server.Find("drop"), nullptr);
    EXPECT_TRUE(server.HasEvent("pre-destruction drop"));
    // Deleted without a broadcast, the dropped object stays with b.
    EXPECT_NE(b.Find("drop"), nullptr);
    EXPECT_NE(b.Find("keep"), nullptr);
    EXPECT_EQ(server.manager.GetConnectionCount(), 1u);
}

// A grouped download held until its download-complete, with a destruction
// already queued behind it: the held messages run first, so the object is
// made and then destroyed, leaving no ghost.
TEST(ReplicaManager3, GroupedDownloadThenDestructionLeavesNoGhost) {
    Side server, client;
    client.groupDownloads = true;
    ASSERT_TRUE(Connect(client, server));
    TestReplica *ghost = server.Make("ghost");
    ghost->outcome = RM3SO_SKIP; // the download is started, construction, complete
    ASSERT_TRUE(Until({&server}, [&] { return server.ConnectionTo(client)->HasReplicaConstructed(ghost); }));
    ghost->BroadcastDestruction();
    delete ghost;
    server.SendMarker(client, 1);
    // The five messages wait in the client's queue before it looks at any.
    ASSERT_TRUE(Until({&server}, [&] { return client.Peer()->GetReceiveBufferSize() >= 5; }));
    ASSERT_TRUE(Until({&client}, [&] { return client.SawMarker(1); }));
    EXPECT_EQ(client.Find("ghost"), nullptr);
    EXPECT_EQ(client.events, (std::vector<std::string>{"constructed ghost", "post ghost -", "download complete",
                                                       "destruction ghost", "pre-destruction ghost",
                                                       "dealloc ghost"}));
    EXPECT_EQ(client.ReplicationIds(), (std::vector<unsigned char>{A2, C27, B2, C27}));
}

// Worlds keep their objects apart; a replica's own destruction broadcast and
// its destructor use its world; misuse of worlds is refused.
TEST(ReplicaManager3, WorldsZeroAndThree) {
    NetworkIDManager serverIds3, clientIds3; // outlive the sides that use them
    Side server, client;
    ASSERT_TRUE(Connect(client, server));
    for (auto [side, ids] : {std::pair<Side *, NetworkIDManager *>{&server, &serverIds3}, {&client, &clientIds3}}) {
        side->manager.AddWorld(3);
        side->manager.AddWorld(3);
        side->manager.SetNetworkIDManager(ids, 3);
    }
    Connection_RM3 *serverTo3 = server.manager.AllocConnection(server.ConnectionTo(client)->GetSystemAddress(), client.Guid());
    Connection_RM3 *clientTo3 = client.manager.AllocConnection(client.ConnectionTo(server)->GetSystemAddress(), server.Guid());
    ASSERT_TRUE(server.manager.PushConnection(serverTo3, 3));
    ASSERT_TRUE(client.manager.PushConnection(clientTo3, 3));
    EXPECT_FALSE(server.manager.PushConnection(serverTo3, 0)); // pushed already
    ASSERT_TRUE(Until({&server, &client}, [&] { return serverTo3->IsValidated() && clientTo3->IsValidated(); }));

    TestReplica *inThree = server.Make("three", 3);
    server.Make("zero", 0);
    ASSERT_TRUE(Until({&server, &client}, [&] { return client.Find("three") && client.Find("zero"); }));
    EXPECT_EQ(client.Find("three")->GetWorldId(), 3);
    EXPECT_EQ(client.Find("zero")->GetWorldId(), 0);
    EXPECT_EQ(client.manager.GetReplicaCount(3), 1u);
    EXPECT_EQ(client.manager.GetReplicaCount(0), 1u);
    EXPECT_EQ(clientIds3.GET_OBJECT_FROM_ID<TestReplica *>(inThree->GetNetworkID()), client.Find("three"));

    inThree->state = 9;
    ASSERT_TRUE(Until({&server, &client}, [&] { return client.HasEvent("state three=9"); }));
    inThree->BroadcastDestruction();
    delete inThree;
    EXPECT_EQ(server.manager.GetReplicaCount(3), 0u);
    ASSERT_TRUE(Until({&server, &client}, [&] { return client.Find("three") == nullptr; }));
    EXPECT_NE(client.Find("zero"), nullptr);

    TestReplica *stray = new TestReplica(&server, "stray");
    EXPECT_FALSE(server.manager.Reference(stray, 7));
    server.manager.AddWorld(5);
    EXPECT_FALSE(server.manager.Reference(stray, 5)); // no identifier manager there
    EXPECT_EQ(server.manager.PopConnection(0u, 7), nullptr);
    EXPECT_EQ(server.manager.GetConnectionCount(7), 0u);
    server.manager.RemoveWorld(0);
    EXPECT_TRUE(server.manager.HasWorld(0));
    ASSERT_TRUE(server.manager.Reference(stray, 3));
    server.manager.RemoveWorld(3);
    EXPECT_FALSE(server.manager.HasWorld(3));
    EXPECT_EQ(stray->GetReplicaManager(), nullptr);
    EXPECT_EQ(stray->GetNetworkID(), UNASSIGNED_NETWORK_ID);
    EXPECT_EQ(server.manager.GetConnectionCount(0), 1u);
}

// In connection-list mode the connection names what to construct and
// destroy: a listed replica comes and goes as often as it is listed, one
// of no world of this manager is left out, and no record is left over (the
// leak check of the sanitizer leg sees any).
TEST(ReplicaManager3, ConnectionListsMode) {
    Side server, client;
    server.mode = RM3QM_CONNECTION_LISTS;
    ASSERT_TRUE(Connect(client, server));
    TestReplica *listed = server.Make("listed");
    TestReplica stray(&server, "stray"); // referenced nowhere
    for (int round = 0; round < 2; ++round) {
        server.listedNew = {listed, &stray};
        ASSERT_TRUE(Until({&server, &client}, [&] { return client.Find("listed") != nullptr; }));
        EXPECT_TRUE(server.ConnectionTo(client)->HasReplicaConstructed(listed));
        EXPECT_FALSE(server.ConnectionTo(client)->HasReplicaConstructed(&stray));
        server.listedDestroyed = {listed};
        ASSERT_TRUE(Until({&server, &client}, [&] { return client.Find("listed") == nullptr; }));
        EXPECT_FALSE(server.ConnectionTo(client)->HasReplicaConstructed(listed));
    }
    server.listedNew = {listed};
    server.listedNew.push_back(listed); // listed twice in one answer: one record
    ASSERT_TRUE(Until({&server, &client}, [&] { return client.Find("listed") != nullptr; }));
    DataStructures::List<Replica3 *> constructed;
    server.ConnectionTo(client)->GetConstructedReplicas(constructed);
    EXPECT_EQ(constructed.Size(), 1u);
    EXPECT_EQ(client.CountEvents("constructed stray"), 0u);
    EXPECT_EQ(client.CountNamed("listed"), 1u);
}

// A download longer than the connection may hold closes the connection;
// nothing of it takes effect.
TEST(ReplicaManager3, DownloadPastTheHeldLimitClosesTheConnection) {
    Side server, client;
    client.groupDownloads = true;
    client.manager.SetMaximumHeldDownloadPackets(3);
    ASSERT_TRUE(Connect(client, server));
    for (const char *name : {"a", "b", "c"}) server.Make(name); // started, construction, three states
    ASSERT_TRUE(Until({&server, &client}, [&] {
        return client.manager.GetConnectionCount() == 0 && server.manager.GetConnectionCount() == 0;
    }));
    EXPECT_TRUE(client.live.empty());
    EXPECT_EQ(client.Peer()->NumberOfConnections(), 0u);
}

// A connection that lists what to serialize gets only the listed replicas
// constructed to it; one that said never is not asked again.
TEST(ReplicaManager3, SerializationListServesOnlyTheListed) {
    Side server, client;
    server.manager.SetAutoSerializeInterval(NO_PASSES);
    server.useSerializationList = true;
    ASSERT_TRUE(Connect(client, server));
    TestReplica *listed = server.Make("listed");
    TestReplica *unlisted = server.Make("unlisted");
    TestReplica *never = server.Make("never");
    never->serializeQuery = RM3SQ_NEVER_SERIALIZE;
    TestReplica elsewhere(&server, "elsewhere"); // constructed to no one
    ASSERT_TRUE(Until({&server, &client}, [&] { return client.HasEvent("download complete"); }));
    server.serializationList = {listed, never, &elsewhere, never};
    for (TestReplica *replica : {listed, unlisted, never}) replica->serializeCalls = replica->serializationQueries = 0;
    RunPasses(server, 3);
    EXPECT_EQ(listed->serializationQueries, 3);
    EXPECT_EQ(unlisted->serializationQueries, 0);
    EXPECT_EQ(never->serializationQueries, 1);
    EXPECT_EQ(elsewhere.serializationQueries, 0);
}

// The usual answers, by who created the object and who asks.
TEST(ReplicaManager3, QueryHelpers) {
    Side side;
    TestReplica mine(&side, "mine"), theirs(&side, "theirs");
    side.manager.Reference(&mine);
    side.manager.Reference(&theirs);
    const KelvorGUID creator(77);
    theirs.creatingSystemGUID = creator;
    TestConnection toCreator(UNASSIGNED_SYSTEM_ADDRESS, creator, &side), toOther(UNASSIGNED_SYSTEM_ADDRESS, KelvorGUID(78), &side);
    struct Row {
        const char *name;
        int got, expected;
    };
    const Row rows[] = {
        {"client construction, mine, on a client", mine.QueryConstruction_ClientConstruction(&toOther, false), RM3CD_SEND_CONSTRUCTION},
        {"client construction, theirs, on a client", theirs.QueryConstruction_ClientConstruction(&toOther, false), RM3CD_NEVER_CONSTRUCT},
        {"client construction, theirs, on the server", theirs.QueryConstruction_ClientConstruction(&toOther, true), RM3CD_SEND_CONSTRUCTION},
        {"server construction on a client", mine.QueryConstruction_ServerConstruction(&toOther, false), RM3CD_NEVER_CONSTRUCT},
        {"server construction on the server", theirs.QueryConstruction_ServerConstruction(&toOther, true), RM3CD_SEND_CONSTRUCTION},
        {"a server refuses client objects", theirs.QueryRemoteConstruction_ServerConstruction(&toCreator, true), false},
        {"a client takes server objects", theirs.QueryRemoteConstruction_ServerConstruction(&toCreator, false), true},
        {"peer to peer, single owner, theirs", theirs.QueryConstruction_PeerToPeer(&toOther, P2P_SINGLE_OWNER), RM3CD_NEVER_CONSTRUCT},
        {"peer to peer, single owner, mine", mine.QueryConstruction_PeerToPeer(&toOther, P2P_SINGLE_OWNER), RM3CD_SEND_CONSTRUCTION},
        {"peer to peer, multi-owner authoritative", theirs.QueryConstruction_PeerToPeer(&toOther, P2P_MULTI_OWNER_AUTHORITATIVE), RM3CD_SEND_CONSTRUCTION},
        {"peer to peer, multi-owner not authoritative", theirs.QueryConstruction_PeerToPeer(&toOther, P2P_MULTI_OWNER_NOT_AUTHORITATIVE), RM3CD_EXISTS_REMOTELY},
        {"peer to peer, static authoritative", theirs.QueryConstruction_PeerToPeer(&toOther, P2P_STATIC_AUTHORITATIVE), RM3CD_EXISTS_REMOTELY},
        {"peer to peer, static not authoritative", theirs.QueryConstruction_PeerToPeer(&toOther, P2P_STATIC_NOT_AUTHORITATIVE), RM3CD_EXISTS_REMOTELY_NO_MESSAGE},
        {"client serializable: the server passes a client's object on", theirs.QuerySerialization_ClientSerializable(&toOther, true), RM3SQ_CALL_SERIALIZE},
        {"client serializable: not back to its creator", theirs.QuerySerialization_ClientSerializable(&toCreator, true), RM3SQ_NEVER_SERIALIZE},
        {"client serializable: a client sends its own", mine.QuerySerialization_ClientSerializable(&toOther, false), RM3SQ_CALL_SERIALIZE},
        {"client serializable: a client not another's", theirs.QuerySerialization_ClientSerializable(&toOther, false), RM3SQ_NEVER_SERIALIZE},
        {"server serializable on a client", mine.QuerySerialization_ServerSerializable(&toOther, false), RM3SQ_NEVER_SERIALIZE},
        {"peer to peer serialization, single owner, theirs", theirs.QuerySerialization_PeerToPeer(&toOther, P2P_SINGLE_OWNER), RM3SQ_NEVER_SERIALIZE},
        {"peer to peer serialization, static authoritative", theirs.QuerySerialization_PeerToPeer(&toOther, P2P_STATIC_AUTHORITATIVE), RM3SQ_CALL_SERIALIZE},
        {"peer to peer serialization, not authoritative", theirs.QuerySerialization_PeerToPeer(&toOther, P2P_MULTI_OWNER_NOT_AUTHORITATIVE), RM3SQ_SKIP_THIS_TIME},
        {"pop, server", mine.QueryActionOnPopConnection_Server(&toOther), RM3PA_DELETE_AND_BROADCAST},
        {"pop, client", mine.QueryActionOnPopConnection_Client(&toOther), RM3PA_DELETE_REPLICA},
    };
    for (const Row &row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
}

// ---------------------------------------------------------------- hostile messages

// Construction messages made by hand, from a connected system. Each stops
// at its first bad entry (the entries before stand), and the connection
// still takes a sound message afterwards.
TEST(ReplicaManager3, HandMadeConstructionMessages) {
    Side server, client;
    ASSERT_TRUE(Connect(client, server));
    const KelvorGUID from = client.Guid();
    NetworkID next = 0x5000;
    auto fresh = [&next] { return next++; };
    NetworkIDObject notAReplica;
    notAReplica.SetNetworkID(0x4FFF);
    notAReplica.SetNetworkIDManager(&server.ids);

    struct Row {
        const char *name;
        std::function<Bytes()> build;
        std::vector<std::string> present, absent, events;
        std::function<void()> check;
    };
    std::map<std::string, TestReplica *> victims;
    for (const char *name : {"v1", "v2", "v4", "v9a", "v9b"}) victims[name] = server.Make(name);
    auto id = [&](const char *name) { return victims[name]->GetNetworkID(); };

    const Row rows[] = {
        {"an unknown destruction is skipped, the next one applied",
         [&] {
             ConstructionMessage m(0);
             m.Destructions(2).Destruction(0x777777, from).Destruction(id("v1"), from);
             return BytesOf(m.bs);
         },
         {}, {"v1"}, {"destruction v1", "dealloc v1"}, nullptr},
        {"post-construction data and destructions in one message",
         [&] {
             ConstructionMessage m(1);
             const NetworkID x = next++;
             m.Created(x, from, KIND_PLAIN, "c2", 2).Post(x, "hello").Destructions(1).Destruction(id("v2"), from);
             return BytesOf(m.bs);
         },
         {"c2"}, {"v2"}, {"post c2 hello", "dealloc v2"}, nullptr},
        {"an entry naming the unassigned identifier is skipped",
         [&] {
             ConstructionMessage m(2);
             m.Created(UNASSIGNED_NETWORK_ID, from, KIND_PLAIN, "u3", 3).Created(fresh(), from, KIND_PLAIN, "after3", 3);
             m.NoPost().NoPost().Destructions(0);
             return BytesOf(m.bs);
         },
         {"after3"}, {"u3"}, {}, nullptr},
        {"an end offset before its entry stops the message",
         [&] {
             ConstructionMessage m(2);
             m.Created(fresh(), from, KIND_PLAIN, "a4", 4);
             m.Created(fresh(), from, KIND_PLAIN, "b4", 4, END_BEFORE_ENTRY);
             m.NoPost().NoPost().Destructions(1).Destruction(id("v4"), from);
             return BytesOf(m.bs);
         },
         {"a4", "v4"}, {"b4"}, {"post a4 -"}, nullptr},
        {"an end offset past the message stops it",
         [&] {
             ConstructionMessage m(2);
             m.Created(fresh(), from, KIND_PLAIN, "a5", 5);
             m.Created(fresh(), from, KIND_PLAIN, "b5", 5, END_PAST_MESSAGE);
             m.NoPost().NoPost().Destructions(0);
             return BytesOf(m.bs);
         },
         {"a5"}, {"b5"}, {}, nullptr},
        {"an allocation end past its entry stops the message",
         [&] {
             ConstructionMessage m(2);
             m.Created(fresh(), from, KIND_PLAIN, "a6", 6);
             m.Created(fresh(), from, KIND_PLAIN, "b6", 6, ALLOCATION_PAST_ENTRY);
             m.NoPost().NoPost().Destructions(0);
             return BytesOf(m.bs);
         },
         {"a6"}, {"b6"}, {}, nullptr},
        {"a count larger than the entries: those there stand, finished",
         [&] {
             ConstructionMessage m(3);
             m.Created(next++, from, KIND_PLAIN, "a7", 7);
             return BytesOf(m.bs);
         },
         {"a7"}, {}, {"post a7 -"}, nullptr},
        {"a creator left unassigned, or naming the receiver, becomes the sender",
         [&] {
             ConstructionMessage m(3);
             m.Created(fresh(), UNASSIGNED_KELVOR_GUID, KIND_PLAIN, "g8a", 8);
             m.Created(fresh(), server.Guid(), KIND_PLAIN, "g8b", 8);
             m.Created(fresh(), KelvorGUID(1234), KIND_PLAIN, "g8c", 8);
             m.NoPost().NoPost().NoPost().Destructions(0);
             return BytesOf(m.bs);
         },
         {"g8a", "g8b", "g8c"}, {}, {},
         [&] {
             EXPECT_EQ(server.Find("g8a")->GetCreatingSystemGUID(), from);
             EXPECT_EQ(server.Find("g8b")->GetCreatingSystemGUID(), from);
             EXPECT_EQ(server.Find("g8c")->GetCreatingSystemGUID(), KelvorGUID(1234));
         }},
        {"a destruction whose end is past the message stops there",
         [&] {
             ConstructionMessage m(0);
             m.Destructions(2).Destruction(id("v9a"), from).Destruction(id("v9b"), from, END_PAST_MESSAGE);
             return BytesOf(m.bs);
         },
         {"v9b"}, {"v9a"}, {"dealloc v9a"}, nullptr},
        {"an identifier held by an object of another class is not taken",
         [&] {
             ConstructionMessage m(1);
             m.Created(0x4FFF, from, KIND_PLAIN, "z10", 10).NoPost().Destructions(0);
             return BytesOf(m.bs);
         },
         {}, {"z10"}, {}, [&] { EXPECT_EQ(server.ids.GET_BASE_OBJECT_FROM_ID(0x4FFF), &notAReplica); }},
    };

    unsigned char tag = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ++tag;
        client.SendRaw(server, row.build());
        const std::string after = "after-" + std::to_string(tag);
        ConstructionMessage sound(1);
        sound.Created(next++, from, KIND_PLAIN, after, 0).NoPost().Destructions(0);
        client.SendRaw(server, BytesOf(sound.bs));
        client.SendMarker(server, tag);
        ASSERT_TRUE(Until({&server, &client}, [&] { return server.SawMarker(tag); }));
        for (const std::string &name : row.present) EXPECT_EQ(server.CountNamed(name), 1u) << name;
        for (const std::string &name : row.absent) EXPECT_EQ(server.CountNamed(name), 0u) << name;
        for (const std::string &event : row.events) EXPECT_TRUE(server.HasEvent(event)) << event;
        EXPECT_EQ(server.CountNamed(after), 1u);
        if (row.check) row.check();
    }
    notAReplica.SetNetworkIDManager(nullptr);
}

// Packets too short for their frame or naming no world of this manager: the
// plugin takes what is its own and broken, and passes everything else on
// (a time stamp with no identifier after it never gets past the peer).
TEST(ReplicaManager3, ShortPacketsAndUnknownWorlds) {
    Side server, client;
    ASSERT_TRUE(Connect(client, server));
    const unsigned char T = ID_TIMESTAMP;
    struct Row {
        Bytes bytes;
        bool reachesApplication;
    };
    const Row rows[] = {
        {{C27}, false},                                 // a replication message without its world byte
        {{T, 0, 0, 0, 0, 0, 0, 0, 1, C27}, false},      // the same, time-stamped (10 bytes)
        {{T, 0, 0, 0, 0, 0, 0, 0, 1}, false},           // a time stamp and nothing after it: the peer drops it
        {{T, 0, 0, 0, 0, 0, 0, 0, 1, 0x86, 0}, true},   // a time-stamped message of another kind
        {{C27, 255, 0, 0}, true},                       // world 255 is never a world
        {{C27, 9, 0, 0}, true},                         // a world this side does not have
        {{S29, 0, 1, 2}, true},                         // too short for an identifier: read nothing
    };
    for (const Row &row : rows) client.SendRaw(server, row.bytes);
    client.SendMarker(server, 1);
    ASSERT_TRUE(Until({&server, &client}, [&] { return server.SawMarker(1); }));
    // The peer turns a leading time stamp into local time on the way.
    auto same = [T](const Bytes &sent, const Bytes &got) {
        if (sent.size() != got.size() || sent[0] != got[0]) return false;
        const size_t from = sent[0] == T ? 9 : 0;
        return std::equal(sent.begin() + static_cast<long>(from), sent.end(), got.begin() + static_cast<long>(from));
    };
    for (const Row &row : rows) {
        const bool reached = std::any_of(server.received.begin(), server.received.end(),
                                         [&](const Bytes &got) { return same(row.bytes, got); });
        EXPECT_EQ(reached, row.reachesApplication) << "message of " << row.bytes.size() << " bytes";
    }
}

// A serialize message whose channel claims more bits than follow is
// dropped whole; the next sound one is applied.
TEST(ReplicaManager3, SerializeChannelLongerThanTheMessageIsDropped) {
    Side server, client;
    ASSERT_TRUE(Connect(client, server));
    TestReplica *target = server.Make("target");
    BitStream bad;
    bad.Write(static_cast<MessageID>(ID_REPLICA_MANAGER_SERIALIZE));
    bad.Write(static_cast<unsigned char>(0));
    bad.Write(target->GetNetworkID());
    bad.Write1();
    bad.WriteCompressed(static_cast<uint32_t>(4000));
    bad.AlignWriteToByteBoundary();
    bad.Write(static_cast<int32_t>(66));
    client.SendRaw(server, bad);
    client.SendRaw(server, SerializeMessage(0x123456, {{0, 0, 0, 1}})); // an unknown replica
    client.SendRaw(server, SerializeMessage(target->GetNetworkID(), {{0, 0, 0, 42}}));
    client.SendMarker(server, 1);
    ASSERT_TRUE(Until({&server, &client}, [&] { return server.SawMarker(1); }));
    EXPECT_EQ(server.events, (std::vector<std::string>{"state target=42"}));
}

// ---------------------------------------------------------------- serialization

// Each outcome (and query answer) over three passes of unchanged data: the
// messages each pass sends, the empty transmissions, the Serialize calls,
// and the messages that reach the other side.
TEST(ReplicaManager3, SerializeOutcomesOverThreePasses) {
    struct Row {
        int outcome;
        RM3SerializeQuery query;
        std::vector<int> sentPerPass, emptyPerPass;
        int serializeCalls;
    };
    const Row rows[] = {
        {RM3SO_BROADCAST_IDENTICALLY, RM3SQ_CALL_SERIALIZE, {1, 0, 0}, {0, 1, 1}, 3},
        {RM3SO_BROADCAST_IDENTICALLY_FORCED, RM3SQ_CALL_SERIALIZE, {1, 1, 1}, {0, 0, 0}, 3},
        {RM3SO_UNIQUE_PER_CONNECTION, RM3SQ_CALL_SERIALIZE, {1, 0, 0}, {0, 1, 1}, 3},
        {RM3SO_ALWAYS, RM3SQ_CALL_SERIALIZE, {1, 1, 1}, {0, 0, 0}, 3},
        {RM3SO_ALWAYS_IDENTICALLY, RM3SQ_CALL_SERIALIZE, {1, 1, 1}, {0, 0, 0}, 3},
        {RM3SO_SKIP, RM3SQ_CALL_SERIALIZE, {0, 0, 0}, {0, 0, 0}, 3},
        {RM3SO_NEVER_FOR_THIS_CONNECTION, RM3SQ_CALL_SERIALIZE, {0, 0, 0}, {0, 0, 0}, 1},
        {99, RM3SQ_CALL_SERIALIZE, {1, 0, 0}, {0, 1, 1}, 3},
        {RM3SO_BROADCAST_IDENTICALLY, RM3SQ_SKIP_THIS_TIME, {0, 0, 0}, {0, 0, 0}, 0},
        {RM3SO_BROADCAST_IDENTICALLY, RM3SQ_NEVER_SERIALIZE, {0, 0, 0}, {0, 0, 0}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("outcome " + std::to_string(row.outcome) + ", query " + std::to_string(row.query));
        Side server, client;
        server.manager.SetAutoSerializeInterval(NO_PASSES);
        ASSERT_TRUE(Connect(client, server));
        TestReplica *replica = server.Make("r");
        replica->outcome = static_cast<RM3SerializeOutcome>(row.outcome);
        replica->serializeQuery = row.query;
        ASSERT_TRUE(Until({&server, &client}, [&] { return client.HasEvent("download complete"); }));
        replica->serializeCalls = replica->transmissions = replica->emptyTransmissions = 0;
        const size_t before = client.received.size();

        std::vector<int> sent, empty;
        for (int pass = 0; pass < 3; ++pass) {
            const int transmissions = replica->transmissions, empties = replica->emptyTransmissions;
            RunPasses(server, 1);
            sent.push_back(replica->transmissions - transmissions);
            empty.push_back(replica->emptyTransmissions - empties);
        }
        EXPECT_EQ(sent, row.sentPerPass);
        EXPECT_EQ(empty, row.emptyPerPass);
        EXPECT_EQ(replica->serializeCalls, row.serializeCalls);
        if (row.query == RM3SQ_NEVER_SERIALIZE) {
            EXPECT_EQ(replica->serializationQueries, 1);
        }
        EXPECT_TRUE(server.ConnectionTo(client)->HasReplicaConstructed(replica));
        server.SendMarker(client, 1);
        ASSERT_TRUE(Until({&server, &client}, [&] { return client.SawMarker(1); }));
        int total = 0;
        for (int n : row.sentPerPass) total += n;
        EXPECT_EQ(MessagesWithId(client, S29, before).size(), static_cast<size_t>(total));
    }
}

// Shared state is computed once per pass and the same changed channel goes
// to every connection.
TEST(ReplicaManager3, SharedStateOncePerPassForThreeConnections) {
    Side server;
    server.manager.SetAutoSerializeInterval(NO_PASSES);
    std::vector<std::unique_ptr<Side>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Side>());
        ASSERT_TRUE(Connect(*clients.back(), server));
    }
    std::vector<Side *> everyone{&server};
    for (auto &client : clients) everyone.push_back(client.get());
    TestReplica *replica = server.Make("shared");
    ASSERT_TRUE(Until(everyone, [&] {
        for (auto &client : clients)
            if (!client->HasEvent("download complete")) return false;
        return true;
    }));
    std::vector<size_t> before;
    for (auto &client : clients) before.push_back(client->received.size());
    for (int pass = 0; pass < 3; ++pass) {
        replica->state = 100 + pass;
        const int calls = replica->serializeCalls, transmissions = replica->transmissions;
        RunPasses(server, 1);
        EXPECT_EQ(replica->serializeCalls - calls, 1);
        EXPECT_EQ(replica->transmissions - transmissions, 3);
    }
    for (auto &client : clients) server.SendMarker(*client, 1);
    ASSERT_TRUE(Until(everyone, [&] {
        for (auto &client : clients)
            if (!client->SawMarker(1)) return false;
        return true;
    }));
    std::vector<Bytes> expected;
    for (int pass = 0; pass < 3; ++pass) {
        const int32_t state = 100 + pass;
        const Bytes channel{0, 0, 0, static_cast<unsigned char>(state)};
        expected.push_back(SerializeMessage(replica->GetNetworkID(), {channel}));
    }
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(MessagesWithId(*clients[i], S29, before[i]), expected);
}

// Channels with different send parameters go in one message per run of
// equal parameters, the others marked absent in it; a time stamp one
// replica sets does not carry over to the next one. The second connection
// of the pass, which gets the shared data again, gets it with the stamp
// and parameters it was made with.
TEST(ReplicaManager3, SendParametersSplitMessagesExactly) {
    Side server, first, second;
    server.manager.SetAutoSerializeInterval(NO_PASSES);
    ASSERT_TRUE(Connect(first, server));
    ASSERT_TRUE(Connect(second, server));
    TestReplica *stamped = server.Make("stamped");
    stamped->channelWriter = [](SerializeParameters *sp) {
        sp->channelOutput[0].Write(static_cast<uint8_t>(0x51));
        sp->messageTimestamp = GetTime();
        sp->sendParameters[0].orderingChannel = 7;
    };
    TestReplica *split = server.Make("split");
    uint8_t counter = 0;
    split->channelWriter = [&counter](SerializeParameters *sp) {
        ++counter;
        sp->channelOutput[0].Write(static_cast<uint8_t>(0xA0 + counter));
        sp->channelOutput[1].Write(static_cast<uint8_t>(0xB0 + counter));
        sp->channelOutput[2].Write(static_cast<uint8_t>(0xC0 + counter));
        sp->sendParameters[2].orderingChannel = 5;
        sp->channelOutput[4].Write(static_cast<uint8_t>(0xE0 + counter));
    };
    Side *clients[] = {&first, &second};
    std::vector<Time> stamps[2];
    size_t before[2];
    for (int k = 0; k < 2; ++k) {
        Side &client = *clients[k];
        ASSERT_TRUE(Until({&server, &client}, [&] { return client.HasEvent("download complete"); }));
        for (const char *name : {"stamped", "split"})
            client.Find(name)->channelReader = [&stamps, k](DeserializeParameters *dp) {
                stamps[k].push_back(dp->timeStamp);
            };
        before[k] = client.received.size();
    }
    const uint8_t calls = counter;
    RunPasses(server, 1);
    EXPECT_EQ(counter, calls + 1); // shared: one Serialize for both connections
    for (Side *client : clients) server.SendMarker(*client, 1);
    ASSERT_TRUE(Until({&server, &first, &second}, [&] { return first.SawMarker(1) && second.SawMarker(1); }));

    const NetworkID id = split->GetNetworkID();
    const unsigned char n = counter;
    std::vector<Bytes> expected{
        SerializeMessage(id, {{static_cast<unsigned char>(0xA0 + n)}, {static_cast<unsigned char>(0xB0 + n)}}),
        SerializeMessage(id, {{}, {}, {static_cast<unsigned char>(0xC0 + n)}}),
        SerializeMessage(id, {{}, {}, {}, {}, {static_cast<unsigned char>(0xE0 + n)}}),
    };
    std::sort(expected.begin(), expected.end());
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "first connection" : "second connection");
        std::vector<Bytes> unstamped, stampedMessages;
        for (const Bytes &message : MessagesWithId(*clients[k], S29, before[k]))
            (message[0] == ID_TIMESTAMP ? stampedMessages : unstamped).push_back(message);
        std::sort(unstamped.begin(), unstamped.end());
        EXPECT_EQ(unstamped, expected);
        ASSERT_EQ(stampedMessages.size(), 1u);
        const Bytes stampedBody(stampedMessages[0].begin() + 9, stampedMessages[0].end());
        EXPECT_EQ(stampedBody, SerializeMessage(stamped->GetNetworkID(), {{0x51}}));
        ASSERT_EQ(stamps[k].size(), 4u);
        EXPECT_EQ(std::count(stamps[k].begin(), stamps[k].end(), Time(0)), 3);
    }
}

} // namespace
