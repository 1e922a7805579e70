// Connected peers over loopback: the handshake, messages in every mode,
// receipts, timestamps, pings, closing, reconnecting and queries.
#include "BitStream.h"
#include "GetTime.h"
#include "KelPeer.h"
#include "KelSleep.h"
#include "LogHandler.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;
using KelvorTest::LoopbackPeer;
using KelvorTest::WaitForPacket;
using KelvorTest::WaitForPacketId;

namespace {

// A single unsigned char, so it takes one byte at the head of each message, which the length
// checks below count on. SendListJoinsThePieces spells the same id as the byte 0x86, and that
// literal has to follow if the start of the user ids moves.
const unsigned char ID_TEST_MESSAGE = ID_USER_PACKET_ENUM;

// googletest builds a fresh fixture for each test, so a test may close, shut down or retune either
// peer without touching the next one. Members are destroyed in reverse order: the client goes
// before the server.
class ConnectedPair : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests below can take
        // two started and connected peers for granted.
        ASSERT_EQ(server.Outcome(), STARTUP_OK);
        ASSERT_EQ(client.Outcome(), STARTUP_OK);
        ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
        // Both addresses are built from the ports the peers really got, after startup. They are
        // not refreshed later: a test that restarts a peer on port 0 must not go on using the old
        // address.
        serverAddress = SystemAddress("127.0.0.1", server.Port());
        clientAddress = SystemAddress("127.0.0.1", client.Port());
    }

    LoopbackPeer server;
    LoopbackPeer client;
    SystemAddress serverAddress;
    SystemAddress clientAddress;
};

TEST_F(ConnectedPair, BothSidesSeeTheConnection) {
    EXPECT_EQ(client->GetConnectionState(serverAddress), LINK_CONNECTED);
    EXPECT_EQ(server->GetConnectionState(clientAddress), LINK_CONNECTED);
    // The same connection has to be found by GUID as well as by address, so both keys are tried.
    EXPECT_EQ(server->GetConnectionState(client->GetMyGUID()), LINK_CONNECTED);
    EXPECT_EQ(client->NumberOfConnections(), 1);
    EXPECT_EQ(server->NumberOfConnections(), 1);
    EXPECT_EQ(client->GetGuidFromSystemAddress(serverAddress), server->GetMyGUID());
    EXPECT_EQ(server->GetSystemAddressFromGuid(client->GetMyGUID()), clientAddress);
    // This is the address the other side sees the client at. Nothing translates addresses on
    // loopback, so it equals the client's own bound address.
    EXPECT_EQ(client->GetExternalID(serverAddress), clientAddress);

    // The two lists run in parallel: entry i of one and entry i of the other describe the same
    // system.
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    server->GetSystemList(addresses, guids);
    ASSERT_EQ(addresses.Size(), 1u);
    EXPECT_EQ(addresses[0], clientAddress);
    EXPECT_EQ(guids[0], client->GetMyGUID());

    SystemAddress list[4];
    // Goes in as the capacity of the array, 4, and comes back as the number of entries written, 1.
    unsigned short count = 4;
    ASSERT_TRUE(server->GetConnectionList(list, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0], clientAddress);
    const int index = server->GetIndexFromSystemAddress(clientAddress);
    // Fatal, because a negative index would turn into a huge unsigned one in the casts below.
    ASSERT_GE(index, 0);
    EXPECT_EQ(server->GetSystemAddressFromIndex(static_cast<unsigned int>(index)), clientAddress);
    EXPECT_EQ(server->GetGUIDFromIndex(static_cast<unsigned int>(index)), client->GetMyGUID());
}

// Every mode on several channels: reliable modes arrive exactly once and
// intact, ordered ones in order per channel, sequenced ones never older than
// one already delivered.
TEST_F(ConnectedPair, EveryModeOnSeveralChannels) {
    const PacketReliability modes[] = {DELIVER_UNRELIABLE,
                                       DELIVER_UNRELIABLE_SEQUENCED,
                                       DELIVER_RELIABLE,
                                       DELIVER_RELIABLE_ORDERED,
                                       DELIVER_RELIABLE_SEQUENCED,
                                       DELIVER_UNRELIABLE_RECEIPTED,
                                       DELIVER_RELIABLE_RECEIPTED,
                                       DELIVER_RELIABLE_ORDERED_RECEIPTED};
    // With eight modes this makes 8 * 3 * 40 = 960 messages. Four modes are reliable without being
    // sequenced, so 4 * 3 * 40 = 480 of them must arrive.
    const int channels = 3, perChannel = 40;
    int expectedReliable = 0;
    for (const PacketReliability mode : modes) {
        for (int channel = 0; channel < channels; ++channel) {
            for (int n = 0; n < perChannel; ++n) {
                // The message describes itself: id, mode and channel take one byte each and n
                // takes four, 7 bytes ahead of the payload. The receiver can therefore sort and
                // check it without any state shared with this loop.
                BitStream message;
                message.Write(ID_TEST_MESSAGE);
                message.Write(static_cast<unsigned char>(mode));
                message.Write(static_cast<unsigned char>(channel));
                message.Write(static_cast<int>(n));
                // Sizes up to several datagrams, so splitting is exercised too.
                const int payload = (n * 97) % 3000;
                // The size follows from n alone, so the receiver can work it out again: n = 0
                // gives no payload, n = 30 gives 2910 bytes, and n = 31 wraps to 3007 - 3000 = 7.
                // Adding n to the pattern makes the payloads of different messages differ, so
                // mixed-up pieces would show.
                for (int b = 0; b < payload; ++b) message.Write(static_cast<unsigned char>(b + n));
                // Send returns 0 for a refused message, in the modes without a receipt too, so a
                // refusal stops the test here and not as a timeout later.
                ASSERT_NE(client->Send(&message, PRIORITY_HIGH, mode, static_cast<char>(channel), serverAddress, false), 0u);
            }
            // Reliable sequenced messages may be skipped for newer ones.
            if (IsReliable(mode) && !IsSequenced(mode)) expectedReliable += perChannel;
        }
    }

    // Keyed by mode and channel, since order is checked within one channel. Each vector keeps the
    // numbers n in the order of arrival.
    std::map<std::pair<int, int>, std::vector<int>> arrivals;
    int reliableSeen = 0;
    const TimeMS start = GetTimeMS();
    // Only messages that must arrive decide when the loop ends. Waiting for unreliable or
    // sequenced ones could last forever, as those may be dropped; the 20 seconds bound a run in
    // which a reliable one is missing.
    while (reliableSeen < expectedReliable && ElapsedMS(GetTimeMS(), start) < 20000) {
        Packet *packet = server->Receive();
        if (packet == nullptr) {
            KelvorTest::Pause(1);
            continue;
        }
        // Other packets, such as notices about the connection, may still be in the queue. They are
        // passed over but still given back below.
        if (packet->data[0] == ID_TEST_MESSAGE) {
            BitStream in(packet->data, packet->length, false);
            unsigned char id, mode, channel;
            int n;
            ASSERT_TRUE(in.Read(id) && in.Read(mode) && in.Read(channel) && in.Read(n));
            const int payload = (n * 97) % 3000;
            // The length must match exactly: for n = 30 it is 7 + 2910 = 2917. A message put
            // together with a piece missing or added fails here, before its bytes are compared.
            ASSERT_EQ(packet->length, 7u + static_cast<unsigned int>(payload));
            for (int b = 0; b < payload; ++b) ASSERT_EQ(packet->data[7 + b], static_cast<unsigned char>(b + n));
            arrivals[{mode, channel}].push_back(n);
            const PacketReliability reliability = static_cast<PacketReliability>(mode);
            // The same condition as on the sending side. If the two differed, the loop would stop
            // early or run into its time limit.
            if (IsReliable(reliability) && !IsSequenced(reliability)) ++reliableSeen;
        }
        // Every packet goes back to the peer that handed it out, whatever its id.
        server->DeallocatePacket(packet);
    }
    EXPECT_EQ(reliableSeen, expectedReliable);

    for (const auto &entry : arrivals) {
        const PacketReliability mode = static_cast<PacketReliability>(entry.first.first);
        const std::vector<int> &seen = entry.second;
        if (IsReliable(mode) && !IsSequenced(mode)) {
            // Sorted as a copy, because the order of arrival in seen is still needed for the
            // checks below.
            std::vector<int> sorted = seen;
            std::sort(sorted.begin(), sorted.end());
            // unique returns the end when no two neighbours are equal, and it does not change the
            // size of the vector. No duplicates and a size of 40 together mean that each n from 0
            // to 39 arrived once.
            EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "duplicate in mode " << mode;
            EXPECT_EQ(sorted.size(), static_cast<size_t>(perChannel)) << "mode " << mode;
        }
        // Gaps are allowed here: 3, 7, 9 passes for a sequenced mode that skipped some messages,
        // while 3, 9, 7 fails.
        if (IsOrdered(mode) || IsSequenced(mode)) {
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "mode " << mode << " channel " << entry.first.second;
        }
        if (IsSequenced(mode)) {
            // is_sorted lets equal neighbours through, so 3, 3, 7 passes the check above and is
            // caught here. Looking at neighbours is enough once the order is known to be rising.
            EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "sequenced delivered twice";
        }
    }
}

TEST_F(ConnectedPair, WaitForPacketSleepsUntilAMessageIsQueued) {
    // Connecting can leave notices in the queue. Any packet left there would make the wait below
    // return true at once.
    for (Packet *stray = server->Receive(); stray != nullptr; stray = server->Receive()) server->DeallocatePacket(stray);
    EXPECT_FALSE(server->WaitForPacket(20));

    // A thread waiting well beyond the test's patience is woken by the message.
    bool woken = false;
    // Tells the loop below when to stop. woken can be a plain bool because it is read after join,
    // which orders the thread's write before the read.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        woken = server->WaitForPacket(30000);
        returned = true;
    });
    // Gives the thread time to be asleep inside WaitForPacket, so that the message has to wake it
    // and is not simply found in the queue.
    KelvorTest::Pause(20);
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 'w'};
    client->Send(message, sizeof(message), PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
    while (!returned) KelvorTest::Pause(1); // a polling client's cycles put it on the wire
    // The loop above ends when the wait returns for whatever reason, so woken has to tell a
    // message (true) from a wait that ran out (false).
    waiter.join();
    EXPECT_TRUE(woken);
    // A packet already waiting answers at once, and is still there to receive.
    EXPECT_TRUE(server->WaitForPacket(30000));
    Packet *packet = WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[1], 'w');
    server->DeallocatePacket(packet);
}

TEST_F(ConnectedPair, ReceiptsCarryTheNumberTheSendReturned) {
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 'r'};
    std::vector<uint32_t> receipts;
    // The three receipted modes are sent back to back and their answers are gathered afterwards,
    // so several receipts are outstanding at once.
    for (const PacketReliability mode : {DELIVER_RELIABLE_RECEIPTED, DELIVER_RELIABLE_ORDERED_RECEIPTED,
                                         DELIVER_UNRELIABLE_RECEIPTED}) {
        const uint32_t receipt = client->Send(message, sizeof(message), PRIORITY_HIGH, mode, 0, serverAddress, false);
        ASSERT_NE(receipt, 0u);
        receipts.push_back(receipt);
    }
    // One answer is expected for each send, with no assumption about the order. The number in the
    // answer is what ties it to its send.
    for (size_t answers = 0; answers < receipts.size(); ++answers) {
        Packet *answer = WaitForPacket(client.Get(), [](const Packet *p) {
            // A loss is accepted here so that it fails the check on the id below at once, and does
            // not look like an answer that never came.
            return p->data[0] == ID_SND_RECEIPT_ACKED || p->data[0] == ID_SND_RECEIPT_LOSS;
        });
        ASSERT_NE(answer, nullptr);
        // One byte of id and four bytes of receipt number.
        ASSERT_EQ(answer->length, 5u);
        EXPECT_EQ(answer->data[0], ID_SND_RECEIPT_ACKED); // loopback loses nothing
        // The sender's own peer makes this packet; it is not a message from the server.
        EXPECT_TRUE(answer->generatedLocally);
        uint32_t number;
        // The number starts at offset 1, which need not be aligned for a uint32_t, so it is copied
        // out and not read through a cast pointer.
        std::memcpy(&number, answer->data + 1, sizeof(number));
        EXPECT_TRUE(std::find(receipts.begin(), receipts.end(), number) != receipts.end()) << number;
        client->DeallocatePacket(answer);
    }
}

// A failure is reported as one: 0 (or false) where nothing could be sent,
// and the receipt counter does not move.
TEST_F(ConnectedPair, SendsThatCannotLeaveReturnTheirFailureValue) {
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE)};
    // The pointers are valid and the lengths are zero, so it is the empty total that gets refused
    // and not a null piece.
    const char *emptyPieces[] = {message, message};
    const int emptyLengths[] = {0, 0};
    // Read before the refused sends and compared after them. A refusal that used up a number would
    // leave a gap for callers who match receipts by number.
    const uint32_t nextReceipt = client->GetNextSendReceipt();
    EXPECT_EQ(client->Send(message, 0, PRIORITY_HIGH, DELIVER_RELIABLE_RECEIPTED, 0, serverAddress, false), 0u);
    EXPECT_EQ(client->SendList(emptyPieces, emptyLengths, 2, PRIORITY_HIGH, DELIVER_RELIABLE_RECEIPTED, 0,
                               serverAddress, false),
              0u);
    EXPECT_EQ(client->Send(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE_RECEIPTED, 0, SystemAddress("127.0.0.1", 9),
                           false),
              0u)
        << "no connection to that system";
    // A made-up GUID that no connected system has: the lookup by GUID must fail just as the lookup
    // by address does above.
    EXPECT_EQ(client->Send(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, KelvorGUID(12345), false), 0u);
    EXPECT_FALSE(client->SendOutOfBand("127.0.0.1", server.Port(), message, 0));
    EXPECT_EQ(client->GetNextSendReceipt(), nextReceipt);
    // Notices from connecting may still be queued, so the size is compared with its earlier value
    // and not with zero.
    const unsigned int waiting = client->GetReceiveBufferSize();
    client->SendLoopback(message, 0);
    EXPECT_EQ(client->GetReceiveBufferSize(), waiting) << "an empty packet was queued";
}

// Holds a peer's update thread in its update callback until released.
struct HeldUpdates {
    // hold is set by the test and read by the callback; holding goes the other way. Both are
    // atomic because the two sides run on different threads.
    std::atomic<bool> hold{true}, holding{false};
};
// Setting holding from inside the loop tells the test that the update thread is caught here and
// can process nothing queued after that. Clearing hold lets the callback return within about a
// millisecond.
void HoldUpdates(KelPeerInterface *, void *data) {
    HeldUpdates *held = static_cast<HeldUpdates *>(data);
    while (held->hold) {
        held->holding = true;
        KelSleep(1);
    }
}

// A receipted send whose connection closes before it leaves is reported lost.
TEST_F(ConnectedPair, ReceiptedSendsThatCannotLeaveAreReportedLost) {
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE)};
    // The close is queued first; the send, accepted while the connection
    // still stands, finds it gone. Nothing runs a cycle in between: a
    // polling peer waits for this thread, the update thread is held.
    HeldUpdates held;
    // A polling peer must not get this callback: its cycles run on the calling thread, and the
    // loop would spin on the very thread that has to clear hold.
    if (!client->IsPollingMode()) {
        client->SetUserUpdateThread(HoldUpdates, &held);
        // Without this wait a cycle could still be under way and handle the close before the send
        // is queued. The send would then be refused with 0 instead of being accepted and lost.
        ASSERT_TRUE(KelvorTest::WaitUntil([&] { return held.holding.load(); }));
    }
    client->CloseConnection(serverAddress, false);
    const uint32_t receipt =
        client->Send(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE_RECEIPTED, 0, serverAddress, false);
    // Release comes first so that the callback can return, then it is taken off the peer. held
    // lives on this stack frame, so the callback has to be gone before the test ends.
    held.hold = false;
    client->SetUserUpdateThread(nullptr, nullptr);
    // Checked only after the release: a fatal check returns at once and would leave the update
    // thread held.
    ASSERT_NE(receipt, 0u);
    Packet *loss = WaitForPacketId(client.Get(), ID_SND_RECEIPT_LOSS);
    ASSERT_NE(loss, nullptr);
    // The loss packet has the same form as an acknowledgement, the id and then the number, so the
    // application can tell which send was lost.
    uint32_t number;
    std::memcpy(&number, loss->data + 1, sizeof(number));
    EXPECT_EQ(number, receipt);
    client->DeallocatePacket(loss);
}

TEST_F(ConnectedPair, TimestampsArriveInTheReceiversClock) {
    // Layout of a timestamped message: the timestamp id in byte 0, the time in bytes 1 to 8, and
    // the application's own id in byte 9, ten bytes in all.
    BitStream message;
    message.Write(static_cast<MessageID>(ID_TIMESTAMP));
    // Taken just before the send, and it is also the very time the message carries, so it is the
    // lower bound for the rewritten stamp.
    const Time sent = GetTime();
    message.Write(sent);
    message.Write(ID_TEST_MESSAGE);
    client->Send(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
    Packet *packet = WaitForPacketId(server.Get(), ID_TIMESTAMP);
    // Read straight after the packet is in hand and before any check, which keeps the upper bound
    // tight.
    const Time received = GetTime();
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(packet->length, 10u);
    EXPECT_EQ(packet->data[9], ID_TEST_MESSAGE);
    BitStream in(packet->data, packet->length, false);
    in.IgnoreBytes(1);
    Time stamp;
    ASSERT_TRUE(in.Read(stamp));
    // Both peers share one clock here, so the rewritten time lies between
    // the send and the receipt, but for the error of the clock estimate:
    // half the round trip of the best ping sample, at most.
    const int lowestPing = server->GetLowestPing(clientAddress);
    ASSERT_GE(lowestPing, 0);
    // -1 stands for no such connection and 65535 for no sample yet. Neither may reach the
    // division: 65535 would allow an error of 32768 and make the bounds below mean nothing.
    ASSERT_NE(lowestPing, 65535);
    // The division rounds down and the 1 makes up for it: a lowest ping of 3 gives 3 / 2 + 1 = 2,
    // and a ping of 0 still leaves a margin of 1.
    const Time error = static_cast<Time>(lowestPing) / 2 + 1;
    EXPECT_GE(stamp + error, sent);
    EXPECT_LE(stamp, received + error);
    server->DeallocatePacket(packet);
}

// The peer-wide bound on split bytes reaches every connection: a message
// larger than it ends the connection that sends it.
TEST_F(ConnectedPair, SplitMessagesBeyondThePeersMemoryLimitEndTheirConnection) {
    // 65536 bytes, against a message of 262144 below. The message is four times the limit, so it
    // cannot be put together however its pieces arrive.
    server->SetSplitMessageMemoryLimit(64 * 1024);
    EXPECT_EQ(server->GetSplitMessageMemoryLimit(), 64u * 1024);
    std::vector<char> large(256 * 1024, 'x');
    large[0] = static_cast<char>(ID_TEST_MESSAGE);
    client->Send(large.data(), static_cast<int>(large.size()), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                 serverAddress, false);
    // The server, which enforces the limit, is the side that has to report the loss; the guid then
    // shows that it was the sender's connection that ended.
    Packet *lost = WaitForPacketId(server.Get(), ID_CONNECTION_LOST);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->guid, client->GetMyGUID());
    server->DeallocatePacket(lost);
}

// What the library logs, for tests that wait for a message.
std::mutex loggedMutex;
// Nothing empties this list, so it gathers text for the whole run of the program. A test that
// waits for a message needs one that no earlier test can have caused.
std::vector<std::string> logged;
// The handler can be called from a peer's update thread while the test thread searches, hence the
// lock. The text is stored as a string of its own, so nothing depends on the pointer after the
// call.
void KeepLogged(LogLevel, const char *text) {
    std::lock_guard<std::mutex> hold(loggedMutex);
    logged.push_back(text);
}
// Searches for a part of the text, so callers need not know the exact wording or any values logged
// with it. It is meant to be polled through WaitUntil.
bool WasLogged(const std::string &part) {
    std::lock_guard<std::mutex> hold(loggedMutex);
    for (const std::string &text : logged)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

// A connection may move to an address nobody holds, never onto another
// live connection's: that one's messages would arrive under the mover's
// identity.
TEST_F(ConnectedPair, AnAddressChangeOntoAnotherConnectionIsRefused) {
    LoopbackPeer other;
    ASSERT_TRUE(KelvorTest::ConnectPeers(other.Get(), server.Get(), server.Port()));
    const SystemAddress otherAddress("127.0.0.1", other.Port());
    // Installed before the change is asked for, since the refusal may be logged as soon as the
    // request is handled. It is removed again below so that later tests do not log into the list.
    SetLogHandler(KeepLogged);
    server->ChangeSystemAddress(client->GetMyGUID(), otherAddress);
    // The change is handled some time after the call returns. Waiting for the log line makes sure
    // the refusal has happened before the message below is sent.
    EXPECT_TRUE(KelvorTest::WaitUntil([] { return WasLogged("ChangeSystemAddress refused"); }));
    SetLogHandler(nullptr);
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 'o'};
    other->Send(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
    Packet *packet = WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(packet, nullptr);
    // Had the change gone through, the server would now know that address as the client, and this
    // message would carry the client's GUID.
    EXPECT_EQ(packet->guid, other->GetMyGUID());
    server->DeallocatePacket(packet);

    // An address no connection holds is taken.
    const SystemAddress unused("127.0.0.1", 9);
    server->ChangeSystemAddress(client->GetMyGUID(), unused);
    // Polled for the same reason as the refusal: the new address shows up once the request has
    // been handled.
    EXPECT_TRUE(KelvorTest::WaitUntil([&] { return server->GetSystemAddressFromGuid(client->GetMyGUID()) == unused; }));
}

// A message that says it is timestamped must hold the time and the
// identifier behind it; shorter ones never reach the application, whose
// readers would look past their end.
TEST_F(ConnectedPair, ShortTimestampedMessagesAreDropped) {
    // Rows are nine bytes wide and the shorter ones are filled up with zeros. What is sent is set
    // by the lengths below: the id alone, the id with part of a time, and the id with a whole time
    // but no identifier behind it, one byte short of the minimum of ten.
    const char truncated[][9] = {{static_cast<char>(ID_TIMESTAMP)},
                                 {static_cast<char>(ID_TIMESTAMP), 1, 2},
                                 {static_cast<char>(ID_TIMESTAMP), 1, 2, 3, 4, 5, 6, 7, 8}};
    const int lengths[] = {1, 3, 9};
    for (int i = 0; i < 3; ++i)
        client->Send(truncated[i], lengths[i], PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
    const char whole[] = {static_cast<char>(ID_TIMESTAMP), 0, 0, 0, 0, 0, 0, 0, 0, static_cast<char>(ID_TEST_MESSAGE)};
    client->Send(whole, sizeof(whole), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
    // All four messages are ordered on one channel, so a short one that got through would arrive
    // ahead of the whole one. Finding the whole one first shows that the others were dropped, with
    // no need to wait for something not to happen.
    Packet *first = WaitForPacketId(server.Get(), ID_TIMESTAMP);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->length, sizeof(whole)) << "the first to arrive was cut short";
    server->DeallocatePacket(first);
}

TEST_F(ConnectedPair, PingsProduceSamples) {
    client->Ping(serverAddress);
    // GetLastPing gives 65535 until there is a sample, so a change from that value means that a
    // ping was answered.
    EXPECT_TRUE(KelvorTest::WaitUntil([&] { return client->GetLastPing(serverAddress) != 65535; }));
    EXPECT_GE(client->GetAveragePing(serverAddress), 0);
    EXPECT_GE(client->GetLowestPing(serverAddress), 0);
    // The lowest sample cannot be above the average of the samples; this would catch the two being
    // mixed up.
    EXPECT_LE(client->GetLowestPing(serverAddress), client->GetAveragePing(serverAddress));
    // An address without a connection gives -1, which callers can tell apart from the 65535 of a
    // connection that has no sample yet.
    EXPECT_EQ(client->GetAveragePing(SystemAddress("127.0.0.1", 9)), -1);
    EXPECT_EQ(client->GetLastPing(SystemAddress("127.0.0.1", 9)), -1);
}

TEST_F(ConnectedPair, CloseWithNotificationReachesBothApplications) {
    client->CloseConnection(serverAddress, true);
    Packet *remote = WaitForPacketId(server.Get(), ID_DISCONNECTION_NOTIFICATION);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->guid, client->GetMyGUID());
    server->DeallocatePacket(remote);
    Packet *local = WaitForPacketId(client.Get(), ID_DISCONNECTION_NOTIFICATION);
    ASSERT_NE(local, nullptr);
    // Both sides get the same id. This flag is what tells the side that closed the connection from
    // the side that was told about it.
    EXPECT_TRUE(local->generatedLocally);
    client->DeallocatePacket(local);
    // Counted after both notices have been received, because CloseConnection only starts the
    // closing and the connection may stand for a while after it returns.
    EXPECT_EQ(client->NumberOfConnections(), 0);
    EXPECT_EQ(server->NumberOfConnections(), 0);
}

TEST_F(ConnectedPair, SilentCloseIsReportedLocallyAndTheOtherSideTimesOut) {
    // Shortened to 1000 ms so that the server's timeout falls well inside the 10000 ms wait below.
    // The unassigned address applies it to every connection, the existing one included.
    server->SetTimeoutTime(1000, UNASSIGNED_SYSTEM_ADDRESS);
    client->CloseConnection(serverAddress, false);
    // Without a notification the closing side gets ID_CONNECTION_LOST, not the disconnection id of
    // the test above.
    Packet *local = WaitForPacketId(client.Get(), ID_CONNECTION_LOST);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->generatedLocally);
    EXPECT_EQ(local->guid, server->GetMyGUID());
    client->DeallocatePacket(local);
    // Nothing tells the server that the client is gone, so it finds out only by running into its
    // timeout.
    Packet *lost = WaitForPacketId(server.Get(), ID_CONNECTION_LOST, 10000);
    ASSERT_NE(lost, nullptr);
    server->DeallocatePacket(lost);
}

TEST_F(ConnectedPair, ReconnectsAfterClosingAndAfterRestart) {
    client->CloseConnection(serverAddress, true);
    Packet *notice = WaitForPacketId(client.Get(), ID_DISCONNECTION_NOTIFICATION);
    ASSERT_NE(notice, nullptr);
    client->DeallocatePacket(notice);
    // Both notices are taken out before reconnecting. One left in the server's queue would be
    // mistaken below for the notice of the client's shutdown.
    notice = WaitForPacketId(server.Get(), ID_DISCONNECTION_NOTIFICATION);
    ASSERT_NE(notice, nullptr);
    server->DeallocatePacket(notice);
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));

    // The 300 gives the disconnection notice time to leave before the socket goes.
    // ASilentPeerIsReportedLost uses 0 for the opposite effect.
    client->Shutdown(300);
    Packet *gone = WaitForPacketId(server.Get(), ID_DISCONNECTION_NOTIFICATION);
    ASSERT_NE(gone, nullptr);
    server->DeallocatePacket(gone);
    // Port 0 lets the system choose again, so the restarted client may come back from another
    // address with the same GUID. The server has to accept it, and clientAddress may no longer
    // fit.
    SocketDescriptor descriptor(0, "127.0.0.1");
    ASSERT_EQ(client->Startup(8, &descriptor, 1), STARTUP_OK);
    EXPECT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
}

TEST_F(ConnectedPair, TimeoutSettingReachesExistingAndLaterConnections) {
    server->SetTimeoutTime(5000, UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(server->GetTimeoutTime(clientAddress), 5000u);
    // Asked with the unassigned address, the getter returns the value that new connections start
    // with.
    EXPECT_EQ(server->GetTimeoutTime(UNASSIGNED_SYSTEM_ADDRESS), 5000u);
    // Connected after the setting was made, to show that it is also handed to connections that did
    // not exist at the time.
    LoopbackPeer second;
    ASSERT_TRUE(KelvorTest::ConnectPeers(second.Get(), server.Get(), server.Port()));
    EXPECT_EQ(server->GetTimeoutTime(SystemAddress("127.0.0.1", second.Port())), 5000u);
    EXPECT_EQ(server->GetMTUSize(clientAddress), MAXIMUM_MTU_SIZE); // loopback carries the largest probe
}

TEST_F(ConnectedPair, TunedAndDefaultPeersExchangeEverythingInOrder) {
    // Only the server is tuned and the client keeps its defaults, so the traffic below runs
    // between two peers whose timing and windows differ.
    server->SetAckDelay(0);
    server->SetUpdateInterval(1);
    server->SetResendMargin(0);
    server->SetLossTolerance(10);
    // Four datagrams in flight at most, so the server's split messages have to wait for
    // acknowledgements before the rest can leave.
    server->SetMaximumSendWindow(4);
    EXPECT_EQ(server->GetAckDelay(), 0u);
    EXPECT_EQ(server->GetUpdateInterval(), 1u);
    EXPECT_EQ(server->GetResendMargin(), 0u);
    EXPECT_EQ(server->GetLossTolerance(), 10u);
    EXPECT_EQ(server->GetMaximumSendWindow(), 4u);
    // The client must still show the defaults: the settings belong to one peer and are not shared
    // within the process.
    EXPECT_EQ(client->GetAckDelay(), ACK_DELAY_DEFAULT_US);
    EXPECT_EQ(client->GetUpdateInterval(), UPDATE_INTERVAL_DEFAULT_MS);
    EXPECT_EQ(client->GetResendMargin(), RESEND_MARGIN_DEFAULT_US);
    EXPECT_EQ(client->GetLossTolerance(), 0u);
    EXPECT_EQ(client->GetMaximumSendWindow(), SEND_WINDOW_MAXIMUM_DATAGRAMS);

    // Both ways at once, small messages and split ones.
    const unsigned int count = 300;
    // Sender and receiver both build message i from its number, so nothing has to be stored for
    // the comparison. Every fiftieth message, from 0 to 250, has 6000 bytes and is split; the
    // others have 20 to 26, for example 20 + 299 % 7 = 25 for the last.
    auto messageOf = [](unsigned int i) {
        std::vector<char> bytes(i % 50 == 0 ? 6000 : 20 + i % 7, static_cast<char>(i));
        bytes[0] = static_cast<char>(ID_TEST_MESSAGE);
        // The fill byte repeats after 256 messages, so the full number is written too. Message 299
        // carries 1 and 43, which tells it from message 43 with 0 and 43.
        bytes[1] = static_cast<char>(i >> 8);
        bytes[2] = static_cast<char>(i);
        return bytes;
    };
    // Everything is queued in both directions before anything is received, so each side has to
    // send data and acknowledge the other's at the same time.
    for (unsigned int i = 0; i < count; ++i) {
        const std::vector<char> message = messageOf(i);
        client->Send(message.data(), static_cast<int>(message.size()), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                     serverAddress, false);
        server->Send(message.data(), static_cast<int>(message.size()), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                     clientAddress, false);
    }
    for (KelPeerInterface *receiver : {server.Get(), client.Get()}) {
        for (unsigned int i = 0; i < count; ++i) {
            Packet *packet = WaitForPacketId(receiver, ID_TEST_MESSAGE);
            ASSERT_NE(packet, nullptr) << "message " << i << " did not arrive";
            const std::vector<char> expected = messageOf(i);
            // Messages are matched by position alone: a lost, repeated or swapped one makes
            // message i differ from what is expected, in its length or in its number bytes.
            ASSERT_EQ(packet->length, expected.size()) << "message " << i;
            EXPECT_EQ(std::memcmp(packet->data, expected.data(), expected.size()), 0) << "message " << i;
            receiver->DeallocatePacket(packet);
        }
    }
}

// The profile is one call for five settings; a game reads them back as
// documented, and the window is what the other side's receive buffer holds.
TEST(PeerTuning, LowLatencyProfileSetsTheDocumentedValues) {
    LoopbackPeer peer;
    peer->UseLowLatencyProfile();
    EXPECT_EQ(peer->GetAckDelay(), LOW_LATENCY_ACK_DELAY_US);
    EXPECT_EQ(peer->GetUpdateInterval(), LOW_LATENCY_UPDATE_INTERVAL_MS);
    EXPECT_EQ(peer->GetResendMargin(), LOW_LATENCY_RESEND_MARGIN_US);
    EXPECT_EQ(peer->GetLossTolerance(), LOSS_TOLERANCE_ADAPTIVE);
    EXPECT_EQ(peer->GetMaximumSendWindow(), 128u);
    // The other side may hold an acknowledgement back for the length of its delay. With a margin
    // no larger than that, messages that did arrive would be sent again for nothing.
    EXPECT_GT(peer->GetResendMargin(), peer->GetAckDelay()) << "a resend waits out the other side's delay";
}

TEST(PeerTuning, SettingsAreKeptWithinTheirBounds) {
    LoopbackPeer peer;
    peer->SetAckDelay(ACK_DELAY_MAXIMUM_US + 1);
    EXPECT_EQ(peer->GetAckDelay(), ACK_DELAY_MAXIMUM_US);
    // Values outside the range are moved to the nearest bound and not ignored: 0 becomes 1, and
    // 5000 becomes 1000.
    peer->SetUpdateInterval(0);
    EXPECT_EQ(peer->GetUpdateInterval(), 1u);
    peer->SetUpdateInterval(5000);
    EXPECT_EQ(peer->GetUpdateInterval(), 1000u);
    peer->SetResendMargin(RESEND_MARGIN_MAXIMUM_US + 1);
    EXPECT_EQ(peer->GetResendMargin(), RESEND_MARGIN_MAXIMUM_US);
    peer->SetLossTolerance(LOSS_TOLERANCE_MAXIMUM_PERCENT + 1);
    EXPECT_EQ(peer->GetLossTolerance(), LOSS_TOLERANCE_MAXIMUM_PERCENT);
    // The adaptive setting is a special value and not a percentage, so the setter has to recognise
    // it before it applies the upper limit.
    peer->SetLossTolerance(LOSS_TOLERANCE_ADAPTIVE);
    EXPECT_EQ(peer->GetLossTolerance(), LOSS_TOLERANCE_ADAPTIVE) << "not clamped as a percentage";
    // A window of zero would let no datagram leave at all, so 1 is the smallest.
    peer->SetMaximumSendWindow(0);
    EXPECT_EQ(peer->GetMaximumSendWindow(), 1u);
    peer->SetMaximumSendWindow(SEND_WINDOW_MAXIMUM_DATAGRAMS + 1);
    EXPECT_EQ(peer->GetMaximumSendWindow(), SEND_WINDOW_MAXIMUM_DATAGRAMS);
}

TEST_F(ConnectedPair, ASilentPeerIsReportedLost) {
    server->SetTimeoutTime(1000, UNASSIGNED_SYSTEM_ADDRESS);
    // The client vanishes without a word: no notification, its socket gone.
    client->Shutdown(0);
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE)};
    // Gives the server a reliable message that nobody will acknowledge, so the loss is noticed
    // with data outstanding as well as silence.
    server->Send(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, clientAddress, false);
    Packet *lost = WaitForPacketId(server.Get(), ID_CONNECTION_LOST);
    ASSERT_NE(lost, nullptr);
    // The client is already shut down, but its GUID belongs to the peer and not to the run, so it
    // can still be compared.
    EXPECT_EQ(lost->guid, client->GetMyGUID());
    EXPECT_TRUE(lost->generatedLocally);
    server->DeallocatePacket(lost);
}

TEST(PeerSend, ToOneselfDeliversAndReceipts) {
    // A single peer with no connection: the target is its own GUID, so the message has to come
    // back through its own receive queue.
    LoopbackPeer peer;
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 'x'};
    const uint32_t receipt =
        peer->Send(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE_RECEIPTED, 0, peer->GetMyGUID(), false);
    ASSERT_NE(receipt, 0u);
    Packet *copy = WaitForPacketId(peer.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->length, 2u);
    EXPECT_EQ(copy->guid, peer->GetMyGUID());
    peer->DeallocatePacket(copy);
    // A receipted send to oneself brings two packets, the copy and the acknowledgement, so code
    // that waits for receipts needs no special case for its own GUID.
    Packet *ack = WaitForPacketId(peer.Get(), ID_SND_RECEIPT_ACKED);
    ASSERT_NE(ack, nullptr);
    uint32_t number;
    std::memcpy(&number, ack->data + 1, sizeof(number));
    EXPECT_EQ(number, receipt);
    peer->DeallocatePacket(ack);
}

TEST(PeerSend, RefusesWhatCannotBeSent) {
    LoopbackPeer peer;
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE)};
    EXPECT_EQ(peer->Send(nullptr, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, SystemAddress("127.0.0.1", 9), false), 0u);
    EXPECT_EQ(peer->Send(message, -1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, SystemAddress("127.0.0.1", 9), false), 0u);
    // An unassigned target without the broadcast flag names nobody, so it is refused. With the
    // flag set, below, the same target means everyone.
    EXPECT_EQ(peer->Send(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, AddressOrGUID(), false), 0u);
    const char *pieces[] = {message};
    const int lengths[] = {1};
    EXPECT_EQ(peer->SendList(nullptr, lengths, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, AddressOrGUID(), true), 0u);
    // Accepted although nobody is connected: a broadcast to no one is not an error. This shows
    // that the call above failed because of its null list.
    EXPECT_NE(peer->SendList(pieces, lengths, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, AddressOrGUID(), true), 0u);
    peer->Shutdown(0);
    // The same kind of broadcast that was accepted a moment ago is refused once the peer is
    // stopped.
    EXPECT_EQ(peer->Send(message, 1, PRIORITY_HIGH, DELIVER_RELIABLE, 0, AddressOrGUID(), true), 0u);
}

TEST(PeerSend, BroadcastWithANamedTargetSkipsIt) {
    LoopbackPeer server, first, second;
    ASSERT_TRUE(KelvorTest::ConnectPeers(first.Get(), server.Get(), server.Port()));
    ASSERT_TRUE(KelvorTest::ConnectPeers(second.Get(), server.Get(), server.Port()));
    const char message[] = {static_cast<char>(ID_TEST_MESSAGE), 'b'};
    // With the last argument true, the address names the one system to leave out and no longer the
    // one to send to.
    server->Send(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, SystemAddress("127.0.0.1", first.Port()), true);
    Packet *got = WaitForPacketId(second.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(got, nullptr);
    second->DeallocatePacket(got);
    // Something that must not arrive can only be waited for, here 300 ms. The second client
    // already has its copy by now, so the broadcast has gone out.
    EXPECT_EQ(WaitForPacketId(first.Get(), ID_TEST_MESSAGE, 300), nullptr);
}

TEST(PeerSend, SendListJoinsThePieces) {
    LoopbackPeer server, client;
    ASSERT_TRUE(KelvorTest::ConnectPeers(client.Get(), server.Get(), server.Port()));
    const char head[] = {static_cast<char>(ID_TEST_MESSAGE)};
    const char body[] = "abc";
    // A null piece is fine as long as its length is 0. The lengths decide: body holds four bytes
    // with its terminator, and the 3 leaves the terminator out.
    const char *pieces[] = {head, nullptr, body};
    const int lengths[] = {1, 0, 3};
    ASSERT_NE(client->SendList(pieces, lengths, 3, PRIORITY_HIGH, DELIVER_RELIABLE, 0,
                               SystemAddress("127.0.0.1", server.Port()), false),
              0u);
    Packet *got = WaitForPacketId(server.Get(), ID_TEST_MESSAGE);
    ASSERT_NE(got, nullptr);
    // The literal is cut in two because a, b and c are hex digits and would be read as part of the
    // \x86 escape. The 4 is the joined length, 1 + 0 + 3.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->data), got->length), std::string("\x86" "abc", 4));
    server->DeallocatePacket(got);
}

} // namespace
