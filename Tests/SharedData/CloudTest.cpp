// The cloud key/value store with real peers in one process over 127.0.0.1:
// servers with a CloudServer, clients with a CloudClient, a second server
// federated with the first, and a "mute" server (a registered peer without
// the plugin) that never answers. Replies to one client come in the order
// its requests were handled, so "no reply" and "no notification" are seen
// as the absence of a packet ahead of a later, answered request.
#include "CloudClient.h"
#include "CloudServer.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;

namespace {

// The limit for one wait. Waits end as soon as their packet is there, so only a failing test takes
// this long.
const unsigned int WAIT_MS = 30000;

// Notes the server commands reaching a server, ahead of its CloudServer.
class CommandRecorder : public PluginInterface2 {
  public:
    ReceiveVerdict OnReceive(Packet *packet) override {
        // The byte after the identifier is the command, hence the check for two bytes before it is
        // read.
        if (packet->length >= 2 && packet->data[0] == ID_CLOUD_SERVER_TO_SERVER_COMMAND) commands.push_back(packet->data[1]);
        // Passing the packet on lets the CloudServer attached behind this plugin handle it as if
        // nobody had looked.
        return VERDICT_PASS_ON;
    }
    int Count(unsigned char command) const {
        int count = 0;
        for (unsigned char c : commands) count += c == command;
        return count;
    }
    std::vector<unsigned char> commands;
};

// One peer and its plugins; the packets that reach the application wait in
// its inbox until a test takes them.
struct Station {
    explicit Station(std::vector<PluginInterface2 *> attached) : plugins(std::move(attached)) {
        for (PluginInterface2 *plugin : plugins) peer->AttachPlugin(plugin);
    }
    // Packets go back while the peer they came from still exists, and the plugins are detached
    // after the shutdown. The plugins belong to the fixture and must still be alive here.
    ~Station() {
        for (Packet *packet : inbox) peer->DeallocatePacket(packet);
        peer->Shutdown(0);
        for (PluginInterface2 *plugin : plugins) peer->DetachPlugin(plugin);
    }
    void Poll() {
        // The inbox now owns the packet. Whoever takes it out must deallocate it through this
        // station's peer; the destructor does so for those left.
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) inbox.push_back(packet);
    }
    KelvorGUID Guid() const { return peer->GetMyGUID(); }

    LoopbackPeer peer;
    std::vector<PluginInterface2 *> plugins;
    std::deque<Packet *> inbox;
};

// A copy of a row that stays valid after the packet and the decoded result are released, with
// GUIDs as plain numbers to compare.
struct Row {
    std::string primary;
    uint32_t secondary;
    std::string value;
    uint64_t client;
    uint64_t server;
};

struct Notification {
    bool wasUpdated;
    Row row;
};

Row Plain(const CloudQueryRow &row) {
    return Row{row.key.primary.C_String(), row.key.secondary,
               std::string(reinterpret_cast<const char *>(row.data), row.data != nullptr ? row.length : 0),
               row.clientGuid.value, row.serverGuid.value};
}

// With the defaults the query asks for every row without subscribing: a maxRows of 0 sets no
// limit, as the page {2, 0} in RowsBySystemAndPages shows.
CloudQuery Query(const std::vector<CloudKey> &keys, bool subscribe = false, uint32_t firstRow = 0,
                 uint32_t maxRows = 0) {
    CloudQuery query;
    for (const CloudKey &key : keys) query.keys.Insert(key, _FILE_AND_LINE_);
    query.subscribe = subscribe;
    query.firstRow = firstRow;
    query.maxRows = maxRows;
    return query;
}

DataStructures::List<KelvorGUID> Guids(const std::vector<KelvorGUID> &guids) {
    DataStructures::List<KelvorGUID> list;
    for (const KelvorGUID &guid : guids) list.Insert(guid, _FILE_AND_LINE_);
    return list;
}

class Cloud : public ::testing::Test {
  protected:
    ~Cloud() override {
        // Stations go before the plugins they hold.
        stations.clear();
    }

    // Separate from AddServer so that a test can set limits and filters before the server is
    // attached to a peer.
    CloudServer &MakeServer() {
        servers.push_back(std::make_unique<CloudServer>());
        return *servers.back();
    }
    Station &AddServer(CloudServer &server, std::vector<PluginInterface2 *> before = {}) {
        // The server goes last, so plugins in before see each packet ahead of it. CommandRecorder
        // depends on this order.
        before.push_back(&server);
        stations.push_back(std::make_unique<Station>(before));
        return *stations.back();
    }
    Station &AddMute() {
        // With no plugin attached, server commands sent to this peer are left unanswered.
        stations.push_back(std::make_unique<Station>(std::vector<PluginInterface2 *>{}));
        return *stations.back();
    }
    // A client station connected to the server station.
    Station &AddClient(Station &server) {
        clients.push_back(std::make_unique<CloudClient>());
        stations.push_back(std::make_unique<Station>(std::vector<PluginInterface2 *>{clients.back().get()}));
        Station &client = *stations.back();
        Connect(client, server);
        // Each client has one home server, noted here; Post, Release and SendGet send to it
        // without the test naming it.
        clientOf[&client] = clients.back().get();
        serverOf[&client] = server.Guid();
        return client;
    }
    // ASSERT_TRUE returns from the function it stands in, which must therefore be void. On failure
    // the test is marked as failed but the caller runs on.
    void Connect(Station &from, Station &to) {
        ASSERT_TRUE(KelvorTest::ConnectPeers(from.peer.Get(), to.peer.Get(), to.peer.Port()));
    }
    // Only for stations made by AddClient. For any other the map would insert a null pointer,
    // which is then dereferenced.
    CloudClient &ClientOf(Station &client) { return *clientOf[&client]; }

    // Every station gets a turn, not just the one being waited for, because a reply may need work
    // from its server and from a second server behind that one.
    void PumpAll() {
        KelvorTest::DrivePeers();
        for (auto &station : stations) station->Poll();
    }

    // Takes the first packet of that identifier from the station's inbox,
    // waiting (while every station runs) until one is there.
    Packet *Await(Station &station, unsigned char id) {
        const TimeMS start = GetTimeMS();
        do {
            PumpAll();
            for (auto it = station.inbox.begin(); it != station.inbox.end(); ++it) {
                if ((*it)->length > 0 && (*it)->data[0] == id) {
                    // The pointer is taken out before erase invalidates the iterator, and the
                    // caller now owns the packet. Packets with other identifiers stay in the inbox
                    // in their order, for a later Await or for InboxIds.
                    Packet *packet = *it;
                    station.inbox.erase(it);
                    return packet;
                }
            }
            KelSleep(1);
        } while (ElapsedMS(GetTimeMS(), start) < WAIT_MS);
        // Null means time-out; callers must check before they decode.
        return nullptr;
    }
    void DropInbox(Station &station) {
        PumpAll();
        for (Packet *packet : station.inbox) station.peer->DeallocatePacket(packet);
        station.inbox.clear();
    }
    // Identifiers in the inbox, oldest first.
    static std::vector<unsigned char> InboxIds(const Station &station) {
        // Does not pump, so it shows what earlier waits brought in. An empty result says something
        // only after a later reply has been taken: whatever the server sent before that reply
        // would be lying here.
        std::vector<unsigned char> ids;
        for (const Packet *packet : station.inbox) ids.push_back(packet->data[0]);
        return ids;
    }

    void Post(Station &client, const CloudKey &key, const std::string &value) {
        // Sends the value's bytes without a terminator. Nothing tells the client whether the
        // server took the post, so tests find out with a later get.
        ClientOf(client).Post(&key, reinterpret_cast<const unsigned char *>(value.data()),
                              static_cast<uint32_t>(value.size()), serverOf[&client]);
    }
    void Release(Station &client, const std::vector<CloudKey> &keys) {
        DataStructures::List<CloudKey> list;
        for (const CloudKey &key : keys) list.Insert(key, _FILE_AND_LINE_);
        ClientOf(client).Release(list, serverOf[&client]);
    }
    void SendGet(Station &client, const CloudQuery &query, const std::vector<KelvorGUID> &specific = {}) {
        // An empty specific list asks for the rows of all systems. Success means that the request
        // was sent, not that a reply will come: FiltersAndQueriesWithoutKeysGetNothing sends two
        // that get none.
        ASSERT_TRUE(ClientOf(client).Get(&query, Guids(specific), serverOf[&client]));
    }
    // The rows of the next get response.
    std::vector<Row> AwaitRows(Station &client, CloudQuery *echoed = nullptr) {
        std::vector<Row> rows;
        Packet *packet = Await(client, ID_CLOUD_GET_RESPONSE);
        // An empty list is also a valid answer, so a missing reply is recorded as a failure here;
        // a test that expects no rows would otherwise pass on a time-out.
        EXPECT_NE(packet, nullptr) << "no get response";
        if (packet == nullptr) return rows;
        CloudQueryResult result;
        EXPECT_TRUE(ClientOf(client).OnGetReponse(&result, packet));
        // Rows and query are copied out first, because the two calls below release the decoded
        // result and then the packet, each through its own owner.
        for (unsigned int i = 0; i < result.rows.Size(); ++i) rows.push_back(Plain(*result.rows[i]));
        if (echoed != nullptr) *echoed = result.query;
        ClientOf(client).DeallocateWithDefaultAllocator(&result);
        client.peer->DeallocatePacket(packet);
        return rows;
    }
    // Takes the oldest get response in the inbox, so the rows belong to this query only if the
    // responses to earlier SendGet calls have already been taken.
    std::vector<Row> Get(Station &client, const CloudQuery &query, const std::vector<KelvorGUID> &specific = {}) {
        SendGet(client, query, specific);
        return AwaitRows(client);
    }
    // Returns once the server has handled everything this client sent
    // before: it answers in order.
    void Settle(Station &client) { Get(client, Query({CloudKey("settle", 0)})); }
    Notification AwaitNotification(Station &client) {
        // Without a packet the caller gets a removal with an empty row, next to the failure
        // recorded below. In a real notification wasUpdated is true for a post and false when the
        // row went away.
        Notification notification{false, {}};
        Packet *packet = Await(client, ID_CLOUD_SUBSCRIPTION_NOTIFICATION);
        EXPECT_NE(packet, nullptr) << "no notification";
        if (packet == nullptr) return notification;
        CloudQueryRow row;
        EXPECT_TRUE(ClientOf(client).OnSubscriptionNotification(&notification.wasUpdated, &row, packet));
        notification.row = Plain(row);
        ClientOf(client).DeallocateWithDefaultAllocator(&row);
        client.peer->DeallocatePacket(packet);
        return notification;
    }

    // Plugins first: members go in reverse order, the stations before them.
    std::vector<std::unique_ptr<CloudClient>> clients;
    std::vector<std::unique_ptr<CloudServer>> servers;
    // Lives in the fixture and is declared before stations, so it outlasts the station it is
    // attached to.
    CommandRecorder recorder;
    // Held by pointer so that a Station keeps its address as the vector grows: tests hold
    // references to stations, and both maps below use the address as key.
    std::vector<std::unique_ptr<Station>> stations;
    std::map<Station *, CloudClient *> clientOf;
    std::map<Station *, KelvorGUID> serverOf;
};

// Keeps the order of the rows, so comparing the result checks order as well as content.
std::vector<std::string> Values(const std::vector<Row> &rows) {
    std::vector<std::string> values;
    for (const Row &row : rows) values.push_back(row.value);
    return values;
}

TEST_F(Cloud, PostsAtTheInlineBoundaryReadBack) {
    CloudServer &server = MakeServer();
    Station &host = AddServer(server);
    Station &client = AddClient(host);
    // 32 and 33 bytes, the two sides of the inline limit, so that both ways of storing a value are
    // written and read.
    const std::string inlineValue(32, 'i'), blockValue = std::string(32, 'b') + "!";
    Post(client, CloudKey("k", 1), inlineValue);
    Post(client, CloudKey("k", 2), blockValue);
    std::vector<Row> rows = Get(client, Query({CloudKey("k", 2), CloudKey("k", 1), CloudKey("none", 0)}));
    // Three keys give two rows: a key nobody posted is left out and is no error.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value, blockValue); // in the order the query names the keys
    EXPECT_EQ(rows[0].secondary, 2u);
    EXPECT_EQ(rows[1].value, inlineValue);
    EXPECT_EQ(rows[1].primary, "k");
    EXPECT_EQ(rows[1].client, client.Guid().value);
    EXPECT_EQ(rows[1].server, host.Guid().value);

    // Replacing swaps between the two stores and counts no second row.
    Post(client, CloudKey("k", 1), blockValue);
    // Key 1 has just grown from 32 to 33 bytes and key 2 now shrinks from 33 to 32, so each value
    // moves to the other store.
    Post(client, CloudKey("k", 2), inlineValue);
    // An empty value is still a row: the query below returns three, the last of them empty,
    // whereas the key "none" above gave no row.
    Post(client, CloudKey("k", 3), "");
    rows = Get(client, Query({CloudKey("k", 1), CloudKey("k", 2), CloudKey("k", 3)}));
    EXPECT_EQ(Values(rows), (std::vector<std::string>{blockValue, inlineValue, ""}));
}

TEST_F(Cloud, RowsBySystemAndPages) {
    CloudServer &server = MakeServer();
    Station &host = AddServer(server);
    std::vector<Station *> posters = {&AddClient(host), &AddClient(host), &AddClient(host)};
    const CloudKey key("shared", 7);
    for (Station *poster : posters) {
        Post(*poster, key, std::to_string(poster->Guid().value));
        // Messages of different clients have no common order, so each poster waits until its own
        // post is handled. Otherwise the query from posters[0] could overtake the others.
        Settle(*poster);
    }
    std::vector<KelvorGUID> order;
    for (Station *poster : posters) order.push_back(poster->Guid());
    // Rows of one key come in the order of their uploaders' GUIDs, not of posting, so the sorted
    // GUIDs predict every result below.
    std::sort(order.begin(), order.end());

    std::vector<Row> rows = Get(*posters[0], Query({key}));
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].client, order[i].value) << "row " << i;

    // Specific systems in the order given, each once; an unknown one gives nothing.
    rows = Get(*posters[0], Query({key, key}), {order[2], KelvorGUID(12345), order[0], order[2]});
    // The key is named twice as well and counts once; otherwise two systems would give four rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].client, order[2].value);
    EXPECT_EQ(rows[1].client, order[0].value);

    // Each page is the first row, the maximum and the expected indexes into order. With three
    // rows, {1, 9} gives rows 1 and 2 because the list ends there, {2, 0} has no maximum and gives
    // row 2, and {3, 1} starts past the end and gives none.
    const struct {
        uint32_t firstRow, maxRows;
        std::vector<size_t> expected;
    } pages[] = {{1, 1, {1}}, {0, 2, {0, 1}}, {2, 0, {2}}, {1, 9, {1, 2}}, {3, 1, {}}};
    for (const auto &page : pages) {
        CloudQuery echoed;
        SendGet(*posters[1], Query({key}, false, page.firstRow, page.maxRows));
        rows = AwaitRows(*posters[1], &echoed);
        ASSERT_EQ(rows.size(), page.expected.size()) << "first " << page.firstRow << ", max " << page.maxRows;
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].client, order[page.expected[i]].value);
        // The response carries the query back, so a client can tell which request it answers.
        EXPECT_EQ(echoed.firstRow, page.firstRow);
        EXPECT_EQ(echoed.maxRows, page.maxRows);
    }
}

TEST_F(Cloud, ReleaseTakesOnlyTheNamedKeys) {
    CloudServer &server = MakeServer();
    Station &host = AddServer(server);
    Station &client = AddClient(host);
    Post(client, CloudKey("a", 0), "first");
    Post(client, CloudKey("b", 0), "second");
    // The key that was never posted is passed over and does not keep "a" from being released.
    Release(client, {CloudKey("a", 0), CloudKey("never posted", 0)});
    // No Settle is needed: the get comes from the client that released, so the server handles it
    // after the release.
    EXPECT_EQ(Values(Get(client, Query({CloudKey("a", 0), CloudKey("b", 0)}))), std::vector<std::string>{"second"});
}

TEST_F(Cloud, SubscribersHearOfPostsReleasesAndDepartures) {
    CloudServer &server = MakeServer();
    Station &host = AddServer(server);
    Station &watcher = AddClient(host);
    Station &uploader = AddClient(host);
    const CloudKey key("score", 1);
    // The answer also shows that the subscription is in place. Without waiting for it, the
    // uploader's first post could be handled before the subscription and go unheard.
    EXPECT_TRUE(Get(watcher, Query({key}, true)).empty());

    Post(uploader, key, "10");
    Notification n = AwaitNotification(watcher);
    EXPECT_TRUE(n.wasUpdated);
    EXPECT_EQ(n.row.value, "10");
    EXPECT_EQ(n.row.client, uploader.Guid().value);
    Post(uploader, key, "20");
    EXPECT_EQ(AwaitNotification(watcher).row.value, "20");
    Release(uploader, {key});
    n = AwaitNotification(watcher);
    EXPECT_FALSE(n.wasUpdated);
    EXPECT_EQ(n.row.value, "20"); // the last value
    Post(uploader, key, "30");
    EXPECT_EQ(AwaitNotification(watcher).row.value, "30");
    uploader.peer->CloseConnection(host.Guid(), true);
    // A departure looks like a release to subscribers: a removal carrying the last value, here
    // "30".
    n = AwaitNotification(watcher);
    EXPECT_FALSE(n.wasUpdated);
    EXPECT_EQ(n.row.value, "30");
    EXPECT_TRUE(Get(watcher, Query({key})).empty()); // a value lives while its uploader is connected
}

TEST_F(Cloud, SpecificSubscriptionsAndUnsubscribing) {
    CloudServer &server = MakeServer();
    Station &host = AddServer(server);
    Station &watcher = AddClient(host);
    Station &watched = AddClient(host);
    Station &other = AddClient(host);
    const CloudKey key("k", 0);
    SendGet(watcher, Query({key}, true), {watched.Guid()});
    // Waits until the subscription is in place, and takes the response so that the gets below read
    // their own.
    AwaitRows(watcher);

    // Only the watched system's row notifies; the get after it shows none
    // came for the other one.
    Post(other, key, "other");
    // Makes sure the server has handled this post before the watched one, so a notification for it
    // would already be ahead of the one awaited below.
    Settle(other);
    Post(watched, key, "watched");
    EXPECT_EQ(AwaitNotification(watcher).row.value, "watched");
    // Both rows are there, so the other system's post did arrive and only its notification was
    // held back.
    EXPECT_EQ(Get(watcher, Query({key})).size(), 2u);
    EXPECT_TRUE(InboxIds(watcher).empty());

    DataStructures::List<CloudKey> keys;
    keys.Insert(key, _FILE_AND_LINE_);
    ClientOf(watcher).Unsubscribe(keys, host.Guid());
    // The next post comes from another client, so the server must be known to have handled the
    // unsubscribing first.
    Settle(watcher);
    Post(watched, key, "unheard");
    // Proves that the post was handled. A notification for it would then precede the reply to the
    // watcher's next get and show up in its inbox.
    EXPECT_EQ(Values(Get(watched, Query({key}), {watched.Guid()})), std::vector<std::string>{"unheard"});
    EXPECT_EQ(Get(watcher, Query({key})).size(), 2u);
    EXPECT_TRUE(InboxIds(watcher).empty());
}

TEST_F(Cloud, UploadLimitLeavesEverythingAsItWas) {
    CloudServer &server = MakeServer();
    // The limit counts the bytes of the values a client holds at one time; exactly 40 is accepted
    // and 41 is not.
    server.SetMaxUploadBytesPerClient(40);
    Station &host = AddServer(server);
    Station &client = AddClient(host);
    Post(client, CloudKey("a", 0), std::string(30, 'a'));
    Post(client, CloudKey("b", 0), std::string(41, 'b')); // over the limit by itself
    Post(client, CloudKey("c", 0), std::string(11, 'c')); // 30 + 11 held
    Post(client, CloudKey("a", 0), std::string(40, 'A')); // replaces the 30: 40 held
    Post(client, CloudKey("d", 0), "d");                  // 41 held
    const std::vector<Row> rows = Get(client, Query({CloudKey("a", 0), CloudKey("b", 0), CloudKey("c", 0), CloudKey("d", 0)}));
    // Only "a" is left. Its second post was counted as 0 + 40 rather than 30 + 40, because a
    // replaced value no longer counts, and each refused post left no row.
    EXPECT_EQ(Values(rows), std::vector<std::string>{std::string(40, 'A')});
}

// Decides by the key of a post and by the number of keys in a get, so one client can send requests
// that pass and requests that do not. All releases are refused.
class Veto : public CloudServerQueryFilter {
  public:
    bool AllowPost(KelvorGUID, SystemAddress, const CloudKey *key, uint32_t, const unsigned char *) override {
        return key->primary != "secret";
    }
    bool AllowRelease(KelvorGUID, SystemAddress, const DataStructures::List<CloudKey> &) override { return false; }
    bool AllowGet(KelvorGUID, SystemAddress, const DataStructures::List<CloudKey> &keys,
                  const DataStructures::List<KelvorGUID> &) override {
        // Two keys are refused, while none or three pass this filter. A query without keys
        // therefore goes unanswered for a reason other than the filter.
        return keys.Size() != 2;
    }
    bool AllowUnsubscribe(KelvorGUID, SystemAddress, const DataStructures::List<CloudKey> &,
                          const DataStructures::List<KelvorGUID> &) override {
        return true;
    }
};

TEST_F(Cloud, FiltersAndQueriesWithoutKeysGetNothing) {
    CloudServer &server = MakeServer();
    // Static because the server keeps a pointer to it and is destroyed with the fixture, after the
    // locals of the test body.
    static Veto veto;
    server.AddQueryFilter(&veto);
    // Added twice but removed once below. The requests after the removal succeed, so the second
    // add made no second entry.
    server.AddQueryFilter(&veto);
    Station &host = AddServer(server);
    Station &client = AddClient(host);
    Post(client, CloudKey("secret", 0), "hidden");
    Post(client, CloudKey("open", 0), "shown");
    Release(client, {CloudKey("open", 0)});

    // Neither the vetoed query nor the one without keys is answered: the
    // first response is the third query's.
    SendGet(client, Query({CloudKey("open", 0), CloudKey("secret", 0)}));
    SendGet(client, Query({}));
    CloudQuery echoed;
    SendGet(client, Query({CloudKey("secret", 0), CloudKey("open", 0), CloudKey("open", 1)}));
    // One row for three keys: the post of "secret" was refused, the release of "open" was refused
    // and so left its value, and ("open", 1) was never posted.
    EXPECT_EQ(Values(AwaitRows(client, &echoed)), std::vector<std::string>{"shown"});
    // Three keys identify the third query; the two unanswered ones had two and none.
    EXPECT_EQ(echoed.keys.Size(), 3u);

    server.RemoveQueryFilter(&veto);
    Post(client, CloudKey("secret", 0), "now allowed");
    // This get names two keys, which the filter would have refused, so the removal is seen to
    // cover gets as well as posts.
    EXPECT_EQ(Get(client, Query({CloudKey("secret", 0), CloudKey("x", 0)})).size(), 1u);
}

TEST_F(Cloud, HostilePostsAreDroppedWhole) {
    CloudServer &server = MakeServer();
    Station &host = AddServer(server);
    Station &client = AddClient(host);
    const CloudKey key("k", 1);
    // All claim more than the 10 bytes sent. 1000 and 33 are above the 32 bytes kept inline and 11
    // is below, so both ways of storing a value meet one that ends early.
    const unsigned int claims[] = {1000, 33, 11};
    for (unsigned int claimed : claims) {
        // A length that the message does not carry: 10 bytes follow.
        BitStream post;
        post.Write(static_cast<MessageID>(ID_CLOUD_POST_REQUEST));
        key.Serialize(&post);
        post.Write(claimed);
        post.WriteAlignedBytes(reinterpret_cast<const unsigned char *>("0123456789"), 10);
        // Sent through the peer directly, since CloudClient::Post is given the value's real size
        // and could not produce such a message.
        client.peer->Send(&post, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, host.Guid(), false);
    }
    // Truncated requests of every kind change nothing either.
    for (MessageID id : {ID_CLOUD_POST_REQUEST, ID_CLOUD_RELEASE_REQUEST, ID_CLOUD_GET_REQUEST,
                         ID_CLOUD_UNSUBSCRIBE_REQUEST, ID_CLOUD_SERVER_TO_SERVER_COMMAND}) {
        // The identifier and two more bytes, which end inside the first fields of a request.
        const unsigned char truncated[3] = {id, 0, 5};
        client.peer->Send(reinterpret_cast<const char *>(truncated), 3, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                          host.Guid(), false);
    }
    // Requests of one client are handled in order, so by this reply all eight messages, three
    // posts and five truncated ones, have been dealt with and none left a row.
    EXPECT_TRUE(Get(client, Query({key})).empty());
    // The sender is still connected and served.
    Post(client, key, "fine");
    EXPECT_EQ(Values(Get(client, Query({key}))), std::vector<std::string>{"fine"});
}

TEST_F(Cloud, FederatedServersShareRowsAndChanges) {
    CloudServer &serverA = MakeServer(), &serverB = MakeServer();
    const CommandRecorder &atA = recorder;
    // The recorder sits on A to count what B asks of it; the end of the test needs that count.
    Station &hostA = AddServer(serverA, {&recorder});
    Station &hostB = AddServer(serverB);
    Station &local = AddClient(hostA);
    Station &remote = AddClient(hostB);
    const CloudKey key("world", 3);
    Post(local, key, "from A");
    Settle(local); // A holds the key before the servers meet
    // The connection comes first because AddServer ignores a system that is not connected.
    Connect(hostB, hostA);
    serverA.AddServer(hostB.Guid());
    serverB.AddServer(hostA.Guid());
    serverA.AddServer(hostB.Guid()); // known already: nothing more
    DataStructures::List<KelvorGUID> known;
    serverA.GetRemoteServers(known);
    ASSERT_EQ(known.Size(), 1u);

    // B answers with A's row; a subscription on B hears of A's changes.
    std::vector<Row> rows = Get(remote, Query({key}, true));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, "from A");
    // The row names the server that holds it, not the one that answered: B replies here with a row
    // of A.
    EXPECT_EQ(rows[0].server, hostA.Guid().value);
    EXPECT_EQ(rows[0].client, local.Guid().value);
    Post(remote, key, "from B");
    EXPECT_EQ(Get(remote, Query({key})).size(), 2u); // B has taken the post, and its subscriber heard of it
    // Get took only its response and left the notification in the inbox, where it is found now.
    EXPECT_EQ(AwaitNotification(remote).row.value, "from B");
    // Sharing works both ways: A's client gets its own row and the one held by B.
    EXPECT_EQ(Get(local, Query({key})).size(), 2u);
    Post(local, key, "changed on A");
    // The client subscribed on B only, so B has to extend the subscription to A for this change to
    // arrive.
    Notification n = AwaitNotification(remote);
    EXPECT_TRUE(n.wasUpdated);
    EXPECT_EQ(n.row.value, "changed on A");
    EXPECT_EQ(n.row.server, hostA.Guid().value);

    // Once A's value is released B stops asking A for the key.
    Release(local, {key});
    EXPECT_FALSE(AwaitNotification(remote).wasUpdated);
    // Each pass sends one query through B and compares A's count of get requests before and after.
    // If B did ask, it waits for A's answer before replying, so the count is settled when Get
    // returns. The loop allows for B learning a little later that A no longer holds the key, and
    // ends with the first query that leaves A alone.
    bool askedA = true;
    const TimeMS start = GetTimeMS();
    while (askedA && ElapsedMS(GetTimeMS(), start) < WAIT_MS) {
        const int before = atA.Count(CloudServer::SERVER_GET_REQUEST);
        EXPECT_EQ(Values(Get(remote, Query({key}))), std::vector<std::string>{"from B"});
        askedA = atA.Count(CloudServer::SERVER_GET_REQUEST) != before;
    }
    EXPECT_FALSE(askedA);
}

TEST_F(Cloud, AMuteServerIsWaitedForThreeToFourSeconds) {
    CloudServer &server = MakeServer();
    Station &host = AddServer(server);
    Station &mute = AddMute();
    Station &client = AddClient(host);
    Post(client, CloudKey("k", 0), "local");
    Settle(client); // answered at once: no other server yet
    Connect(mute, host);
    server.AddServer(mute.Guid());
    server.AddServer(KelvorGUID(42)); // not connected: ignored

    // Taken before the request is sent, so the measured time cannot be shorter than the server's
    // own wait.
    const TimeMS sent = GetTimeMS();
    SendGet(client, Query({CloudKey("k", 0)}));
    const std::vector<Row> rows = AwaitRows(client);
    const TimeMS waited = ElapsedMS(GetTimeMS(), sent);
    // When the time is up the client gets what the server has itself; a silent server costs time
    // but not the local rows.
    EXPECT_EQ(Values(rows), std::vector<std::string>{"local"});
    // The server answers only once the request is more than 3000 ms old.
    EXPECT_GE(waited, CloudServer::GET_REQUEST_TIMEOUT_MS);
}

// ---------------------------------------------------------------- decoders without a peer

struct Recorder : CloudClientCallback {
    // Adds one on top of the rows so that a call with an empty result is counted too: one call
    // with one row makes 2.
    void OnGetResult(CloudQueryResult *result, bool *) override { results += static_cast<int>(result->rows.Size()) + 1; }
    void OnRowNotification(CloudQueryRow *, bool, bool *) override { ++notifications; }
    int results = 0;
    int notifications = 0;
};

// The packet borrows the stream's buffer. The stream must outlive it and must not be written to
// meanwhile, as writing may move the buffer.
Packet PacketOf(BitStream &stream) {
    Packet packet{};
    packet.data = stream.GetData();
    packet.length = stream.GetNumberOfBytesUsed();
    packet.bitSize = stream.GetNumberOfBitsUsed();
    return packet;
}

TEST(CloudClientDecoders, TruncatedRepliesDeliverNothing) {
    CloudQueryRow row;
    row.key = CloudKey("k", 1);
    // The row points at a literal and the result below at this local row. Both are borrowed, so
    // they are only serialized here and not passed to DeallocateWithDefaultAllocator.
    row.data = reinterpret_cast<unsigned char *>(const_cast<char *>("0123456789"));
    row.length = 10;
    BitStream response;
    response.Write(static_cast<MessageID>(ID_CLOUD_GET_RESPONSE));
    CloudQueryResult result;
    result.query = Query({CloudKey("k", 1)});
    result.rows.Insert(&row, _FILE_AND_LINE_);
    result.Serialize(&response);
    BitStream notification;
    notification.Write(static_cast<MessageID>(ID_CLOUD_SUBSCRIPTION_NOTIFICATION));
    // The flag between the identifier and the row is what the decoder reports as wasUpdated.
    notification.Write(true);
    row.Serialize(&notification);

    CloudClient client;
    Recorder recorder;
    Packet whole = PacketOf(response);
    EXPECT_FALSE(client.OnGetReponse(&whole)); // no callback anywhere: nothing is decoded or called
    client.SetDefaultCallbacks(nullptr, &recorder);
    EXPECT_TRUE(client.OnGetReponse(&whole));
    EXPECT_EQ(recorder.results, 2);
    Packet note = PacketOf(notification);
    EXPECT_TRUE(client.OnSubscriptionNotification(&note));
    EXPECT_EQ(recorder.notifications, 1);
    EXPECT_FALSE(client.OnSubscriptionNotification(&whole)); // not a notification

    for (BitStream *message : {&response, &notification}) {
        // Every length from the identifier alone to one byte short of the whole, so that the cut
        // falls in each field of the message in turn.
        for (unsigned int bytes = 1; bytes < message->GetNumberOfBytesUsed(); ++bytes) {
            Packet cut = PacketOf(*message);
            // Only length is reduced; bitSize and the bytes behind the cut stay. A decoder that
            // read past length would find valid data and succeed, which the expectation below
            // would catch.
            cut.length = bytes;
            EXPECT_FALSE(message == &response ? client.OnGetReponse(&cut) : client.OnSubscriptionNotification(&cut))
                << bytes << " bytes";
        }
    }
    // Still the counts from the two whole messages, so none of the cut ones reached a callback.
    EXPECT_EQ(recorder.results, 2);
    EXPECT_EQ(recorder.notifications, 1);

    // A row count far beyond the message: nothing is allocated ahead of the rows.
    BitStream many;
    many.Write(static_cast<MessageID>(ID_CLOUD_GET_RESPONSE));
    Query({}).Serialize(&many);
    many.Write(false);
    // Claims 4294967295 rows while no row follows. Reserving space by this count would mean over
    // four billion pointers before the first read failed.
    many.Write(static_cast<uint32_t>(0xFFFFFFFFu));
    Packet manyRows = PacketOf(many);
    CloudQueryResult decoded;
    // This overload decodes into the caller's result and calls no callback. After the failure it
    // holds no rows, so there is nothing to release.
    EXPECT_FALSE(client.OnGetReponse(&decoded, &manyRows));
    EXPECT_EQ(decoded.rows.Size(), 0u);
}

} // namespace
