// Length-prefixed messages: the reassembly of one stream under every split
// of its reads (fed read by read, as the socket delivered them), then
// PacketizedTCP over real sockets on 127.0.0.1, library to library.
#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"
#include "PacketReassembler.h"
#include "PacketizedTCP.h"
#include "TcpTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// The length is given apart from the payload, so a test can announce more than it sends. The cast
// to char keeps the low eight bits of each shift: 200000 is 0x00030D40 and gives the bytes 00 03
// 0D 40, highest first.
std::string Prefixed(uint32_t length, const std::string &payload) {
    std::string bytes = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    return bytes + payload;
}

// ---------------------------------------------------------------- reassembly

// Blocks from the allocation hooks come filled with 0xA5, so a part left
// unwritten cannot pass for zeros by chance.
void *GarbageMalloc(size_t size, const char *, unsigned int) {
    void *block = std::malloc(size);
    // A failed allocation is handed on as null; only a real block may be filled.
    if (block != nullptr) std::memset(block, 0xA5, size);
    return block;
}

// What came out, and after which read (counted from 1).
struct Output : PacketReassembler::Output {
    // A packet counts as a progress report only if both its size and its first byte fit; anything
    // else is recorded as a message. A report is one identifier byte, three 32-bit counts at
    // offset 1 and the part at offset 13. The packet belongs to this method, which copies what it
    // needs and then frees it.
    void Deliver(Packet *packet) override {
        char line[64];
        if (packet->length == PacketReassembler::PROGRESS_BYTES && packet->data[0] == ID_DOWNLOAD_PROGRESS) {
            uint32_t counts[3];
            // The counts begin at offset 1, which is not aligned for uint32_t, so they are copied
            // out instead of read through a cast pointer.
            std::memcpy(counts, packet->data + 1, sizeof(counts));
            std::snprintf(line, sizeof(line), "progress %u/%u part %u @%d", counts[0], counts[1], counts[2], read);
            // The message's first bytes as far as they came, zeros after them.
            const std::string part(reinterpret_cast<char *>(packet->data) + 13, PacketReassembler::PART_BYTES);
            // The comparison begins at offset 4 of the stream to skip the prefix. That holds only
            // while the message in progress is the first one of its stream, as it is in the
            // table's progress cases.
            EXPECT_EQ(part.compare(0, arrived, *stream, 4, arrived), 0) << line;
            EXPECT_EQ(part.find_first_not_of('\0', arrived), std::string::npos) << line;
        } else {
            std::snprintf(line, sizeof(line), "message %u @%d", packet->length, read);
            // Built from pointer and length, so zero bytes in the payload are kept, and copied
            // before the packet is freed below.
            messages.emplace_back(reinterpret_cast<char *>(packet->data), packet->length);
        }
        events.push_back(line);
        tcp->DeallocatePacket(packet);
    }
    // This instance is not started; it is here to free the delivered packets.
    TCPInterface *tcp = TCPInterface::GetInstance();
    ~Output() override { TCPInterface::DestroyInstance(tcp); }
    // The test raises this before each Add, so an event carries the number of the read that caused
    // it.
    int read = 0;
    const std::string *stream = nullptr;
    size_t arrived = 0; // payload bytes buffered once the current read is in
    std::vector<std::string> events, messages;
};

struct SplitCase {
    const char *name;
    std::string stream;
    // The list must not be empty, since the test takes the last entry for every read past its end.
    std::vector<size_t> reads; // sizes; the last one repeats until the stream ends
    // The cases that expect no limit pass 0 here.
    uint32_t maximum;
    std::vector<std::string> events;
    PacketReassembler::Result result;
};

class Reassembly : public ::testing::TestWithParam<SplitCase> {};

// The stream is cut into the reads of the case and fed to one reassembler. Events are compared as
// text that includes the read number, so a message delivered too late or twice fails just as a
// missing one does.
TEST_P(Reassembly, DeliversEveryMessageOnceAtTheReadThatCompletesIt) {
    const SplitCase &c = GetParam();
    const KelMallocExFunction usual = GetMalloc_Ex();
    // Set before the reassembler exists, so that whatever it allocates through the hook comes
    // filled with garbage. The hook in use before is kept and put back after the loop.
    SetMalloc_Ex(GarbageMalloc);
    PacketReassembler reassembler;
    Output output;
    output.stream = &c.stream;
    const SystemAddress from("127.0.0.1", 9);
    PacketReassembler::Result result = PacketReassembler::REASSEMBLY_OK;
    // The loop ends with the stream or at the first result other than OK; nothing is fed after a
    // refusal.
    for (size_t at = 0, r = 0; at < c.stream.size() && result == PacketReassembler::REASSEMBLY_OK; ++r) {
        // The size is limited by what is left of the stream. With reads of 5, 3, 2, 10 and 13
        // bytes in all, the last read becomes 3. Its total of 13 completes the second message,
        // while the first was complete at 7 bytes, within read 2.
        const size_t size = std::min(c.reads[std::min(r, c.reads.size() - 1)], c.stream.size() - at);
        ++output.read;
        // Taken before Add, because Deliver runs inside Add and needs the count that includes this
        // read.
        const size_t buffered = reassembler.BufferedBytes() + size;
        // The four prefix bytes are not payload. A first read of 65536 bytes gives 65532, while
        // 70000 buffered bytes give 69996, which is cut to the size of a part. With fewer than 4
        // bytes the subtraction would wrap, hence the test.
        output.arrived = std::min<size_t>(buffered > 4 ? buffered - 4 : 0, PacketReassembler::PART_BYTES);
        result = reassembler.Add(c.stream.data() + at, static_cast<unsigned int>(size), from, c.maximum, output);
        at += size;
    }
    // Put back before the checks, so that what follows allocates as usual again.
    SetMalloc_Ex(usual);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(output.events, c.events);
    // Each message holds its own payload, in stream order.
    size_t searchFrom = 0;
    // Each search starts behind the message found before, so swapped messages are not found. An
    // empty message is found where the search stands and does not move it: for ZeroLength the
    // positions are 0 and then 8.
    for (const std::string &message : output.messages) {
        const size_t at = c.stream.find(message, searchFrom);
        EXPECT_NE(at, std::string::npos);
        searchFrom = at == std::string::npos ? searchFrom : at + message.size();
    }
}

// Joining std::string objects keeps the zero bytes that the prefixes contain; C string functions
// would stop at the first one.
std::string Concatenated(std::initializer_list<std::string> pieces) {
    std::string all;
    for (const std::string &piece : pieces) all += piece;
    return all;
}

// The size lies between 3 x 65536 (196608) and 4 x 65536 (262144), so one message can give three
// progress reports and no fourth.
const std::string BIG = Pattern(200000);

// Each row gives the name, the stream, the read sizes, the limit, the expected events and the last
// result. OneByteReads, for example, has 4 + 5 bytes, so its message comes at read 9. In
// SecondPrefixOverTheLimit 2000 exceeds the limit of 1000, yet the message before it is still
// delivered.
INSTANTIATE_TEST_SUITE_P(
    Table, Reassembly,
    ::testing::Values(
        SplitCase{"TwoMessagesInOneRead", Concatenated({Prefixed(1, "a"), Prefixed(2, "bc")}), {64}, 0,
                  {"message 1 @1", "message 2 @1"}, PacketReassembler::REASSEMBLY_OK},
        SplitCase{"OneByteReads", Prefixed(5, "hello"), {1}, 0, {"message 5 @9"}, PacketReassembler::REASSEMBLY_OK},
        SplitCase{"PrefixSplitAcrossReads", Concatenated({Prefixed(3, "abc"), Prefixed(2, "de")}), {5, 3, 2, 10}, 0,
                  {"message 3 @2", "message 2 @4"}, PacketReassembler::REASSEMBLY_OK},
        SplitCase{"ZeroLength", Concatenated({Prefixed(0, ""), Prefixed(1, "z")}), {64}, 0,
                  {"message 0 @1", "message 1 @1"}, PacketReassembler::REASSEMBLY_OK},
        // 200004 bytes in reads of 10000, the last one 4 bytes: the buffer
        // passes 65536, 2 x 65536 and 3 x 65536 at reads 7, 14 and 20.
        SplitCase{"ProgressEvery64KiB", Prefixed(200000, BIG), {10000}, 0,
                  {"progress 1/3 part 65536 @7", "progress 2/3 part 65536 @14", "progress 3/3 part 65536 @20",
                   "message 200000 @21"},
                  PacketReassembler::REASSEMBLY_OK},
        // 65536 bytes hold the prefix and 65532 payload bytes: the part's last 4 are zero.
        SplitCase{"ProgressZeroesTheUnfilledPart", Prefixed(200000, BIG), {65536, 200000}, 0,
                  {"progress 1/3 part 65536 @1", "message 200000 @2"}, PacketReassembler::REASSEMBLY_OK},
        // n + 4 would wrap to 0 in 32 bits: the message is incomplete, not empty.
        SplitCase{"PrefixFFFFFFFC", Prefixed(0xFFFFFFFCu, "12345678"), {64}, 0, {}, PacketReassembler::REASSEMBLY_OK},
        SplitCase{"PrefixFFFFFFFFOverTheLimit", Prefixed(0xFFFFFFFFu, "12345678"), {64}, 1u << 20, {},
                  PacketReassembler::REASSEMBLY_TOO_LARGE},
        SplitCase{"SecondPrefixOverTheLimit", Concatenated({Prefixed(1, "a"), Prefixed(2000, "")}), {64}, 1000,
                  {"message 1 @1"}, PacketReassembler::REASSEMBLY_TOO_LARGE}),
    [](const ::testing::TestParamInfo<SplitCase> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- over sockets

TEST(PacketizedTCP, SendFramesEachMessageWithABigEndianLength) {
    // The receiving side is the plain interface, which does no framing, so the test sees the
    // prefixes as they were sent.
    Started<TCPInterface> server(1);
    Started<PacketizedTCP> client;
    ASSERT_TRUE(server.Ok() && client.Ok());
    const SystemAddress to = client->Connect("127.0.0.1", server.Port(), true);
    ASSERT_NE(to, UNASSIGNED_SYSTEM_ADDRESS);

    EXPECT_TRUE(client->Send("abc", 3, to, false));
    // The three blocks form one message of 2 + 0 + 3 = 5 bytes; the empty one in the middle adds
    // nothing and does not end the list.
    const char *blocks[3] = {"ab", "", "cde"};
    const unsigned int lengths[3] = {2, 0, 3};
    EXPECT_TRUE(client->SendList(blocks, lengths, 3, to, false));
    const unsigned int empty[3] = {0, 0, 0};
    EXPECT_FALSE(client->SendList(blocks, empty, 3, to, false)) << "all-empty blocks are no message";
    // One block more than the limit: the first call must refuse the whole list, the second passes
    // exactly the limit and must succeed.
    std::vector<const char *> many(PacketizedTCP::MAX_SEND_BLOCKS + 1, "x");
    std::vector<unsigned int> ones(PacketizedTCP::MAX_SEND_BLOCKS + 1, 1);
    EXPECT_FALSE(client->SendList(many.data(), ones.data(), PacketizedTCP::MAX_SEND_BLOCKS + 1, to, false));
    EXPECT_TRUE(client->SendList(many.data(), ones.data(), PacketizedTCP::MAX_SEND_BLOCKS, to, false));

    // Two whole messages, 4 + 3 and 4 + 5 bytes, and the prefix of the third: 00 00 01 ff is 511,
    // one byte for each block. A refused call that had sent anything would shift these bytes.
    const std::string expected = "00 00 00 03 61 62 63 00 00 00 05 61 62 63 64 65 00 00 01 ff";
    std::string received;
    // The 16 bytes are the first two messages, the 4 the last prefix.
    ASSERT_TRUE(ReceiveBytes(server.Get(), 16 + 4 + PacketizedTCP::MAX_SEND_BLOCKS, &received));
    EXPECT_EQ(Hex(received.data(), 20), expected);
    EXPECT_EQ(received.substr(20), std::string(PacketizedTCP::MAX_SEND_BLOCKS, 'x'));
}

TEST(PacketizedTCP, TwoClientsConnectingAtOnceLoseNothing) {
    // Two slots are just enough for one round, so each round depends on the slots of the round
    // before being free again.
    Started<PacketizedTCP> server(2);
    ASSERT_TRUE(server.Ok());
    // Each round two connections arrive together and speak at once: the data
    // of the second must not come before its connection is known.
    for (int round = 0; round < 100; ++round) {
        Started<PacketizedTCP> first, second;
        // Neither connect blocks, so both attempts are under way together; a blocking one would
        // finish the first before the second began.
        first->Connect("127.0.0.1", server.Port(), false);
        second->Connect("127.0.0.1", server.Port(), false);
        const SystemAddress toFirst = WaitForCompleted(first.Get()), toSecond = WaitForCompleted(second.Get());
        ASSERT_NE(toFirst, UNASSIGNED_SYSTEM_ADDRESS) << "round " << round;
        ASSERT_NE(toSecond, UNASSIGNED_SYSTEM_ADDRESS) << "round " << round;
        // The later connection speaks first, so its data comes before the
        // server has heard of it unless every event is taken.
        for (PacketizedTCP *client : {second.Get(), first.Get()}) {
            const std::string tag = client == first.Get() ? "first" : "second";
            for (int i = 0; i < 3; ++i) {
                const std::string message = tag + std::to_string(i);
                // The address must be the one this client got from its own completed attempt.
                client->Send(message.data(), static_cast<unsigned int>(message.size()),
                             client == first.Get() ? toFirst : toSecond, false);
            }
        }
        // Data is waiting before the server first looks, as it would on a
        // busy server.
        ASSERT_TRUE(WaitUntil([&] { return server->ReceiveHasPackets(); }));
        // Declared outside the wait, because messages may arrive over several polls and must add
        // up.
        std::vector<std::string> received;
        EXPECT_TRUE(WaitUntil([&] {
            for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) {
                received.emplace_back(reinterpret_cast<char *>(p->data), p->length);
                server->DeallocatePacket(p);
            }
            // Two clients with three messages each make six.
            return received.size() >= 6;
        })) << "round " << round << ": " << received.size() << " messages";
        // In order per connection, whatever the interleaving.
        std::string firsts, seconds;
        // The first letter tells the sender and the last character is the number, so first0,
        // second0, first1 leaves "01" in one string and "0" in the other. Only the order within a
        // connection is checked.
        for (const std::string &message : received) (message[0] == 'f' ? firsts : seconds) += message.back();
        ASSERT_EQ(firsts, "012") << "round " << round;
        ASSERT_EQ(seconds, "012") << "round " << round;
        // The clients go at the end of the round; their slots come back.
        first->Stop();
        second->Stop();
        // The server notices the closes in its own time. Going on before its count is 0 could
        // leave the next round without a free slot.
        ASSERT_TRUE(WaitUntil([&] {
            while (server->HasLostConnection() != UNASSIGNED_SYSTEM_ADDRESS) {
            }
            server->Receive();
            return server->GetConnectionCount() == 0;
        }));
    }
}

TEST(PacketizedTCP, TwoConnectionsToOneServerPortKeepTheirOwnBuffers) {
    // The server frames by hand, so that a message can stop halfway.
    Started<TCPInterface> server(2);
    // The client makes both connections itself, so it is started with room for two.
    Started<PacketizedTCP> client(0, 2);
    ASSERT_TRUE(server.Ok() && client.Ok());
    const SystemAddress a = client->Connect("127.0.0.1", server.Port(), true);
    const SystemAddress b = client->Connect("127.0.0.1", server.Port(), true);
    // Addresses compare equal without regard to systemIndex, so the index is all that tells these
    // two connections apart.
    ASSERT_TRUE(a == b && a.systemIndex != b.systemIndex) << "one server address, two slots";
    // The connects above blocked and ran one after the other, so the first event belongs to a and
    // the second to b.
    const SystemAddress atServerA = WaitForNewIncoming(server.Get());
    const SystemAddress atServerB = WaitForNewIncoming(server.Get());
    // Both connection events taken before any data.
    EXPECT_NE(client->HasCompletedConnectionAttempt(), UNASSIGNED_SYSTEM_ADDRESS);

    // An ASSERT inside the lambda leaves only the lambda, not the test; the failure is recorded
    // all the same.
    auto sendFrom = [&](const SystemAddress &to, const std::string &bytes) {
        ASSERT_TRUE(server->Send(bytes.data(), static_cast<unsigned int>(bytes.size()), to, false));
    };
    // The packet is left in *out, and the caller has to free it.
    auto nextMessage = [&](Packet **out) {
        return WaitUntil([&] { return (*out = client->Receive()) != nullptr; });
    };
    const std::string whole = Prefixed(10, "0123456789");
    // The message has 4 + 10 bytes. Nine of them are the prefix and "01234", so "56789" is still
    // owed.
    sendFrom(atServerA, whole.substr(0, 9)); // the first half of A's message
    // Without this wait the null below could mean that the bytes had not arrived yet, rather than
    // that the message is incomplete.
    ASSERT_TRUE(WaitUntil([&] { return client->ReceiveHasPackets(); }));
    EXPECT_EQ(client->Receive(), nullptr);
    // With one buffer for both connections, the next five bytes (00 00 00 03 and x) would complete
    // A's message with the wrong content.
    sendFrom(atServerB, Prefixed(3, "xyz"));
    Packet *p = nullptr;
    ASSERT_TRUE(nextMessage(&p));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), p->length), "xyz");
    // The address alone would not prove the origin, as both connections share it.
    EXPECT_EQ(p->systemAddress.systemIndex, b.systemIndex);
    client->DeallocatePacket(p);
    sendFrom(atServerA, whole.substr(9));
    ASSERT_TRUE(nextMessage(&p));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), p->length), "0123456789");
    EXPECT_EQ(p->systemAddress.systemIndex, a.systemIndex);
    client->DeallocatePacket(p);
}

TEST(PacketizedTCP, ASenderOverTheMessageLimitLosesOnlyItsOwnConnection) {
    Started<PacketizedTCP> server(2);
    // The rogue uses the plain interface because it must write a prefix that does not match its
    // data.
    Started<TCPInterface> rogue;
    Started<PacketizedTCP> honest;
    ASSERT_TRUE(server.Ok() && rogue.Ok() && honest.Ok());
    // The limit is 1048576 bytes and is set before either client connects.
    server->SetMaxMessageSize(1u << 20);
    const SystemAddress rogueTo = rogue->Connect("127.0.0.1", server.Port(), true);
    const SystemAddress honestTo = honest->Connect("127.0.0.1", server.Port(), true);
    ASSERT_NE(rogueTo, UNASSIGNED_SYSTEM_ADDRESS);
    ASSERT_NE(honestTo, UNASSIGNED_SYSTEM_ADDRESS);
    SystemAddress rogueAtServer;
    // The rogue connected first, so the first incoming event is its own. The address is kept to
    // compare with the lost one later.
    ASSERT_TRUE(WaitUntil([&] {
        server->Receive();
        rogueAtServer = server->HasNewIncomingConnection();
        return rogueAtServer != UNASSIGNED_SYSTEM_ADDRESS;
    }));

    // The prefix announces 4294967295 bytes and only 7 follow, so the server must judge by the
    // announcement and not by the amount received.
    const std::string announcement = Prefixed(0xFFFFFFFFu, "garbage");
    rogue->Send(announcement.data(), static_cast<unsigned int>(announcement.size()), rogueTo, false);
    honest->Send("still here", 10, honestTo, false);
    std::string delivered;
    SystemAddress lost = UNASSIGNED_SYSTEM_ADDRESS;
    // The loss and the honest message may come in either order, so the wait goes on until both are
    // seen.
    EXPECT_TRUE(WaitUntil([&] {
        for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) {
            delivered.append(reinterpret_cast<char *>(p->data), p->length);
            server->DeallocatePacket(p);
        }
        // Polled only until the first loss is found; a later empty poll would otherwise overwrite
        // it.
        if (lost == UNASSIGNED_SYSTEM_ADDRESS) lost = server->HasLostConnection();
        return lost != UNASSIGNED_SYSTEM_ADDRESS && !delivered.empty();
    }));
    EXPECT_EQ(delivered, "still here");
    EXPECT_EQ(lost, rogueAtServer);
    EXPECT_EQ(WaitForLost(rogue.Get()), rogueTo) << "the server closed the oversize sender";
    // One connection is left, the honest one.
    EXPECT_EQ(server->GetConnectionCount(), 1);
}

// Two packets are pushed back, the first under an address without a connection. Only the second
// may come out.
TEST(PacketizedTCP, APushedBackPacketComesBackOnlyForAKnownConnection) {
    Started<PacketizedTCP> server(1);
    Started<PacketizedTCP> client;
    ASSERT_TRUE(server.Ok() && client.Ok());
    ASSERT_NE(client->Connect("127.0.0.1", server.Port(), true), UNASSIGNED_SYSTEM_ADDRESS);
    SystemAddress known;
    ASSERT_TRUE(WaitUntil([&] { return (known = server->HasNewIncomingConnection()) != UNASSIGNED_SYSTEM_ADDRESS; }));

    Packet *stranger = server->AllocatePacket(1);
    // No client of this server has port 1 on this address.
    stranger->systemAddress = SystemAddress("127.0.0.1", 1);
    stranger->data[0] = 's';
    server->PushBackPacket(stranger, false);
    Packet *mine = server->AllocatePacket(4);
    mine->systemAddress = known;
    // Without the index the connection has to be found by its address alone.
    mine->systemAddress.systemIndex = UNASSIGNED_PLAYER_INDEX; // as an application names it
    std::memcpy(mine->data, "mine", 4);
    server->PushBackPacket(mine, false);

    Packet *back = server->Receive();
    // Pointers are compared, so a copy with the same bytes would fail.
    ASSERT_EQ(back, mine) << "the stranger's packet was dropped, this one returned as it is";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back->data), back->length), "mine");
    server->DeallocatePacket(back);
    // Shows that the stranger's packet was not merely put behind the other one.
    EXPECT_EQ(server->Receive(), nullptr);
}

} // namespace
