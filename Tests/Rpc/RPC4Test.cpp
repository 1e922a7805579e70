// Remote procedure calls between real peers on 127.0.0.1: the bytes on the
// wire (read by a peer without RPC4), calls of every kind and their errors,
// the blocking wait (answers, errors, lost targets, the time-out, packets
// that arrive meanwhile, a wait inside a wait), slots and local callbacks,
// and what a forging or careless peer sends.
#include "BitStream.h"
#include "GetTime.h"
#include "KelString.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "RPC4.h"
#include "RpcTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

typedef std::vector<unsigned char> Bytes;

EventLog &Log() {
    static EventLog log;
    return log;
}

std::string Hex(const unsigned char *data, size_t length) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

std::string Hex(const Bytes &bytes) { return Hex(bytes.data(), bytes.size()); }

// The bits from the read offset on, as bytes.
Bytes Unread(BitStream *stream) {
    Bytes bytes((stream->GetNumberOfUnreadBits() + 7) / 8);
    if (!bytes.empty()) stream->ReadBits(bytes.data(), stream->GetNumberOfUnreadBits(), false);
    return bytes;
}

std::unique_ptr<BitStream> Stream(const Bytes &bytes) {
    std::unique_ptr<BitStream> stream(new BitStream);
    stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
    return stream;
}

Bytes PacketBytes(const Packet *packet) { return Bytes(packet->data, packet->data + packet->length); }

void SendBytes(KelPeerInterface *from, const Bytes &bytes, const SystemAddress &to) {
    from->Send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), PRIORITY_HIGH,
               DELIVER_RELIABLE_ORDERED, 0, to, false);
}

Bytes RemoteError(const std::string &name) {
    Bytes bytes(name.size() + 3, 0);
    bytes[0] = ID_RPC_REMOTE_ERROR;
    bytes[1] = RPC_ERR_NOT_REGISTERED;
    std::copy(name.begin(), name.end(), bytes.begin() + 2);
    return bytes;
}

// A plain call as another implementation would write it (for input only).
Bytes CallBytes(const char *name) {
    BitStream call;
    call.Write(static_cast<unsigned char>(ID_RPC_PLUGIN));
    call.Write(static_cast<unsigned char>(RPC_SUB_CALL));
    KelString::SerializeCompressed(name, &call, 0, false);
    call.Write(false);
    return Bytes(call.GetData(), call.GetData() + call.GetNumberOfBytesUsed());
}

Packet *WaitForBytesFrom(KelPeerInterface *peer, unsigned char id) { return WaitForPacketId(peer, id, 30000); }

// ---------------------------------------------------------------- functions the server offers

void Echo(BitStream *parameters, BitStream *returnData, Packet *) {
    returnData->Write(parameters, parameters->GetNumberOfUnreadBits());
}

void Silent(BitStream *, BitStream *, Packet *) { Log().Add("silent"); }

void Note(BitStream *parameters, Packet *) {
    const Bytes bytes = Unread(parameters);
    Log().Add("note " + Hex(bytes));
}

// Notes forged answers and errors from one system as they pass, ahead of RPC4.
class ForgeryWatcher : public PluginInterface2 {
  public:
    ReceiveVerdict OnReceive(Packet *packet) override {
        if (packet->guid != forger || packet->length < 2) return VERDICT_PASS_ON;
        if (packet->data[0] == ID_RPC_PLUGIN && packet->data[1] == RPC_SUB_RETURN) answerSeen = true;
        if (packet->data[0] == ID_RPC_REMOTE_ERROR) errorSeen = true;
        return VERDICT_PASS_ON;
    }
    KelvorGUID forger;
    std::atomic<bool> answerSeen{false}, errorSeen{false};
};

// A server and a client, both with an RPC4, connected over loopback. The
// server's loop runs on a thread of its own once StartServerLoop is called,
// so the test's thread can block in CallBlocking.
class RemoteCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        Log().Clear();
        ASSERT_EQ(server.Outcome(), STARTUP_OK);
        ASSERT_EQ(client.Outcome(), STARTUP_OK);
        server->AttachPlugin(&serverRpc);
        client->AttachPlugin(&clientRpc);
        ASSERT_TRUE(serverRpc.RegisterBlockingFunction("echo", Echo));
        ASSERT_TRUE(serverRpc.RegisterBlockingFunction("silent", Silent));
        ASSERT_TRUE(serverRpc.RegisterFunction("note", Note));
        ASSERT_TRUE(ConnectPeers(client.Get(), server.Get(), server.Port()));
        serverAddress = SystemAddress("127.0.0.1", server.Port());
    }

    void StartServerLoop() { serverLoop.reset(new PeerLoop(server.Get())); }

    // A third peer without RPC4, connected to the client, that says what a
    // test makes it say.
    void ConnectForger() {
        forger.reset(new LoopbackPeer);
        ASSERT_EQ(forger->Outcome(), STARTUP_OK);
        ASSERT_TRUE(ConnectPeers(forger->Get(), client.Get(), client.Port()));
        forgerAddress = SystemAddress("127.0.0.1", forger->Port());
        clientAddress = SystemAddress("127.0.0.1", client.Port());
    }

    bool Blocking(const char *name, BitStream *parameters, const AddressOrGUID &target, BitStream *reply) {
        return clientRpc.CallBlocking(name, parameters, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, target, reply);
    }

    // Plugins before peers: the peers go first and never call a freed plugin.
    RPC4 serverRpc, clientRpc;
    ForgeryWatcher watcher;
    LoopbackPeer server, client;
    std::unique_ptr<LoopbackPeer> forger;
    SystemAddress serverAddress, forgerAddress, clientAddress;
    std::unique_ptr<PeerLoop> forgerLoop;
    std::unique_ptr<PeerLoop> serverLoop;
};

// ---------------------------------------------------------------- the wire

TEST_F(RemoteCalls, MessagesAreBitForBitAtAPeerWithoutRpc) {
    ConnectForger();
    struct Case {
        const char *kind;
        const char *name;
        Bytes parameters;
        bool withParameters;
        Bytes wire;
    };
    // "abc" compresses to 33 bits of length (16) and 16 code bits; the
    // blocking bit follows, then the parameters from the next byte.
    const std::vector<Case> cases = {
        {"call", "abc", {}, false, {0x4A, 0x00, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x00}},
        {"call", "abc", {0xAB, 0xCD}, true, {0x4A, 0x00, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x00, 0xAB, 0xCD}},
        {"call", "abc", {}, true, {0x4A, 0x00, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x00}},
        {"call", "", {0x01}, true, {0x4A, 0x00, 0xF0, 0x00, 0x01}},
        {"blocking", "abc", {}, false, {0x4A, 0x00, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x40}},
        {"blocking", "abc", {0x7F}, true, {0x4A, 0x00, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x40, 0x7F}},
        {"signal", "abc", {}, false, {0x4A, 0x02, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x00}},
        {"signal", "abc", {0x55}, true, {0x4A, 0x02, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x00, 0x55}},
    };
    // The blocking rows give up at once: the forger never answers.
    clientRpc.SetBlockingTimeout(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " \"" + c.name + "\" with " + Hex(c.parameters));
        std::unique_ptr<BitStream> parameters = Stream(c.parameters);
        BitStream *given = c.withParameters ? parameters.get() : nullptr;
        const std::string kind = c.kind;
        if (kind == "call") clientRpc.Call(c.name, given, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, forgerAddress, false);
        else if (kind == "signal")
            clientRpc.Signal(c.name, given, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, forgerAddress, false, false);
        else EXPECT_FALSE(Blocking(c.name, given, forgerAddress, nullptr));
        Packet *packet = WaitForBytesFrom(forger->Get(), ID_RPC_PLUGIN);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(Hex(PacketBytes(packet)), Hex(c.wire));
        (*forger)->DeallocatePacket(packet);
    }

    // What the client answers: the remote error for an unknown name, and
    // the return of a blocking function (its bits from byte 2 on).
    ASSERT_TRUE(clientRpc.RegisterBlockingFunction("abc", [](BitStream *, BitStream *returnData, Packet *) {
        returnData->Write(static_cast<unsigned short>(0x1234));
    }));
    PeerLoop clientLoop(client.Get());
    SendBytes(forger->Get(), cases[0].wire, clientAddress);
    Packet *error = WaitForBytesFrom(forger->Get(), ID_RPC_REMOTE_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Hex(PacketBytes(error)), "49 00 61 62 63 00");
    (*forger)->DeallocatePacket(error);
    SendBytes(forger->Get(), cases[4].wire, clientAddress);
    Packet *answer = WaitForBytesFrom(forger->Get(), ID_RPC_PLUGIN);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Hex(PacketBytes(answer)), "4A 01 12 34");
    (*forger)->DeallocatePacket(answer);
}

// ---------------------------------------------------------------- calls

TEST_F(RemoteCalls, CallsRunTheirFunctionWithTheParameters) {
    StartServerLoop();
    struct Case {
        bool blocking;
        const char *name;
        Bytes parameters;
        bool withParameters;
        std::string logged; // by the function, or "" for none
        Bytes reply;
    };
    const std::vector<Case> cases = {
        {true, "echo", {1, 2, 3}, true, "", {1, 2, 3}},
        {true, "echo", {}, false, "", {}},
        {true, "silent", {9}, true, "silent", {}},
        {false, "note", {7, 8}, true, "note 07 08", {}},
        {false, "note", {}, false, "note ", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.blocking ? "blocking " : "plain ") + c.name + " with " + Hex(c.parameters));
        Log().Clear();
        std::unique_ptr<BitStream> parameters = Stream(c.parameters);
        BitStream *given = c.withParameters ? parameters.get() : nullptr;
        if (c.blocking) {
            BitStream reply;
            reply.Write(static_cast<unsigned char>(0xEE)); // cleared by the call
            ASSERT_TRUE(Blocking(c.name, given, serverAddress, &reply));
            EXPECT_EQ(Hex(Unread(&reply)), Hex(c.reply));
        } else {
            clientRpc.Call(c.name, given, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(Log().WaitFor(c.logged));
        }
    }
}

TEST_F(RemoteCalls, UnknownNamesAnswerWithTheRemoteError) {
    StartServerLoop();
    struct Case {
        bool blocking;
        const char *name;
    };
    // The plain and blocking tables are separate: a name in one is unknown
    // to calls of the other kind.
    const std::vector<Case> cases = {{false, "absent"}, {true, "absent"}, {true, "note"}, {false, "echo"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.blocking ? "blocking " : "plain ") + c.name);
        if (c.blocking) {
            BitStream reply;
            EXPECT_FALSE(Blocking(c.name, nullptr, serverAddress, &reply));
        } else {
            clientRpc.Call(c.name, nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
        }
        // After a failed blocking call the error still reaches the application.
        Packet *error = WaitForBytesFrom(client.Get(), ID_RPC_REMOTE_ERROR);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Hex(PacketBytes(error)), Hex(RemoteError(c.name)));
        EXPECT_EQ(error->guid, server->GetMyGUID());
        client->DeallocatePacket(error);
    }
}

TEST_F(RemoteCalls, CallLoopbackRunsThroughTheReceiveQueue) {
    ASSERT_TRUE(clientRpc.RegisterFunction("here", [](BitStream *parameters, Packet *packet) {
        Log().Add("here " + Hex(Unread(parameters)) + (packet->systemAddress == UNASSIGNED_SYSTEM_ADDRESS ? " local" : ""));
    }));
    std::unique_ptr<BitStream> parameters = Stream({0x42});
    clientRpc.CallLoopback("here", parameters.get());
    clientRpc.CallLoopback("gone", nullptr);
    // The call runs in Receive, like a call from another system; the
    // unknown name comes back as the remote error, after it.
    Packet *error = WaitForBytesFrom(client.Get(), ID_RPC_REMOTE_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Hex(PacketBytes(error)), Hex(RemoteError("gone")));
    EXPECT_EQ(error->guid, client->GetMyGUID());
    client->DeallocatePacket(error);
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"here 42 local"});
}

TEST_F(RemoteCalls, CallBlockingRefusesWhatItCannotSend) {
    BitStream reply;
    RPC4 unattached;
    EXPECT_FALSE(unattached.CallBlocking("echo", nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress,
                                         &reply));
    EXPECT_FALSE(Blocking(nullptr, nullptr, serverAddress, &reply));
    // Connected to nobody there: refused at once, whatever the time-out.
    LoopbackPeer stranger;
    EXPECT_FALSE(Blocking("echo", nullptr, SystemAddress("127.0.0.1", stranger.Port()), &reply));
    EXPECT_FALSE(Blocking("echo", nullptr, stranger->GetMyGUID(), &reply));
}

// ---------------------------------------------------------------- the wait

TEST_F(RemoteCalls, LostTargetEndsTheWait) {
    ConnectForger();
    KelPeerInterface *forgerPeer = forger->Get();
    forgerLoop.reset(new PeerLoop(forgerPeer, [forgerPeer](Packet *packet) {
        if (packet->data[0] == ID_RPC_PLUGIN) forgerPeer->CloseConnection(AddressOrGUID(packet), true);
    }));
    BitStream reply;
    EXPECT_FALSE(Blocking("echo", nullptr, forgerAddress, &reply));
    // The notice that ended the wait is the application's too.
    Packet *notice = WaitForPacket(client.Get(), [&](const Packet *p) {
        return p->data[0] == ID_DISCONNECTION_NOTIFICATION || p->data[0] == ID_CONNECTION_LOST;
    });
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->guid, forgerPeer->GetMyGUID());
    client->DeallocatePacket(notice);
}

TEST_F(RemoteCalls, TimeOutGivesUpAndTheLateAnswerIsDropped) {
    ConnectForger();
    KelPeerInterface *forgerPeer = forger->Get();
    std::atomic<int> calls{0};
    PeerLoop loop(forgerPeer, [forgerPeer, &calls](Packet *packet) {
        if (packet->data[0] != ID_RPC_PLUGIN) return;
        // The first call gets no answer in time; with the second come the
        // late answer to the first and then the answer to the second.
        if (++calls == 2) {
            SendBytes(forgerPeer, {ID_RPC_PLUGIN, RPC_SUB_RETURN, 0xAA}, packet->systemAddress);
            SendBytes(forgerPeer, {ID_RPC_PLUGIN, RPC_SUB_RETURN, 0xBB}, packet->systemAddress);
        }
    });
    BitStream reply;
    clientRpc.SetBlockingTimeout(200);
    EXPECT_FALSE(Blocking("first", nullptr, forgerAddress, &reply));
    EXPECT_EQ(reply.GetNumberOfBitsUsed(), 0u);
    clientRpc.SetBlockingTimeout(30000);
    ASSERT_TRUE(Blocking("second", nullptr, forgerAddress, &reply));
    EXPECT_EQ(Hex(Unread(&reply)), "BB");
}

TEST(RemoteCallWait, MessagesArrivingDuringTheWaitKeepTheirArrivalOrder) {
    ExpectMessagesDuringWaitInArrivalOrder(50);
}

struct GateContext {
    KelPeerInterface *forger;
    SystemAddress client;
    ForgeryWatcher *watcher;
};
GateContext gate;

// The server answers only once the client has seen a forged answer and a
// forged error (for this very function) from the third system.
void Gate(BitStream *, BitStream *returnData, Packet *) {
    SendBytes(gate.forger, {ID_RPC_PLUGIN, RPC_SUB_RETURN, 0x66}, gate.client);
    SendBytes(gate.forger, RemoteError("gate"), gate.client);
    const TimeMS start = GetTimeMS();
    while (!(gate.watcher->answerSeen && gate.watcher->errorSeen) && ElapsedMS(GetTimeMS(), start) < 30000)
        KelSleep(1);
    returnData->Write(static_cast<unsigned char>(0x99));
}

TEST_F(RemoteCalls, AnswersAndErrorsFromAThirdSystemAreIgnored) {
    ConnectForger();
    watcher.forger = (*forger)->GetMyGUID();
    client->DetachPlugin(&clientRpc);
    client->AttachPlugin(&watcher);
    client->AttachPlugin(&clientRpc);
    gate = GateContext{forger->Get(), clientAddress, &watcher};
    ASSERT_TRUE(serverRpc.RegisterBlockingFunction("gate", Gate));
    forgerLoop.reset(new PeerLoop(forger->Get()));
    StartServerLoop();
    BitStream reply;
    const bool answered = Blocking("gate", nullptr, serverAddress, &reply);
    EXPECT_TRUE(watcher.answerSeen && watcher.errorSeen);
    ASSERT_TRUE(answered);
    EXPECT_EQ(Hex(Unread(&reply)), "99");
    // The forged error was for the application, not for the call.
    Packet *error = WaitForBytesFrom(client.Get(), ID_RPC_REMOTE_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->guid, (*forger)->GetMyGUID());
    client->DeallocatePacket(error);
}

struct NestedContext {
    RPC4 *server;
    RPC4 *client;
    SystemAddress serverAddress;
};
NestedContext nested;

// On the server: "outer" makes the client run "during-outer" (which calls
// "inner" back) before it answers, so the outer answer arrives while the
// client waits for the inner one.
void Outer(BitStream *, BitStream *returnData, Packet *packet) {
    nested.server->Call("during-outer", nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(packet),
                        false);
    returnData->Write(static_cast<unsigned char>(0x01));
}

void Inner(BitStream *, BitStream *returnData, Packet *) { returnData->Write(static_cast<unsigned char>(0x02)); }

void DuringOuter(BitStream *, Packet *) {
    BitStream reply;
    const bool answered = nested.client->CallBlocking("inner", nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                                                      nested.serverAddress, &reply);
    Log().Add(std::string("inner ") + (answered ? "answered " : "failed ") + Hex(Unread(&reply)));
}

TEST_F(RemoteCalls, BlockingCallInsideTheWaitKeepsBothAnswers) {
    nested = NestedContext{&serverRpc, &clientRpc, serverAddress};
    ASSERT_TRUE(serverRpc.RegisterBlockingFunction("outer", Outer));
    ASSERT_TRUE(serverRpc.RegisterBlockingFunction("inner", Inner));
    ASSERT_TRUE(clientRpc.RegisterFunction("during-outer", DuringOuter));
    StartServerLoop();
    BitStream reply;
    ASSERT_TRUE(Blocking("outer", nullptr, serverAddress, &reply));
    EXPECT_EQ(Hex(Unread(&reply)), "01");
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"inner answered 02"});
}

// ---------------------------------------------------------------- bad input

TEST_F(RemoteCalls, MalformedMessagesRunNothingAndGetNoAnswer) {
    ConnectForger();
    const auto logged = [](BitStream *, Packet *packet) { Log().Add("ran for " + Hex(PacketBytes(packet))); };
    ASSERT_TRUE(clientRpc.RegisterFunction("abc", logged));
    ASSERT_TRUE(clientRpc.RegisterFunction("", logged));
    ASSERT_TRUE(clientRpc.RegisterBlockingFunction(
        "", [](BitStream *, BitStream *, Packet *packet) { Log().Add("ran for " + Hex(PacketBytes(packet))); }));
    clientRpc.RegisterSlot("", logged, 0);
    clientRpc.RegisterSlot("abc", logged, 0);
    PeerLoop clientLoop(client.Get());
    const std::vector<Bytes> malformed = {
        {ID_RPC_PLUGIN},                                         // no sub-identifier
        {ID_RPC_PLUGIN, RPC_SUB_CALL},                           // no name
        {ID_RPC_PLUGIN, RPC_SUB_CALL, 0x00, 0x00, 0x00, 0x08, 0x31}, // the bits of "abc" cut short
        {ID_RPC_PLUGIN, RPC_SUB_CALL, 0xF0},                     // "" and no blocking bit
        {ID_RPC_PLUGIN, RPC_SUB_CALL, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}, // a length no message holds
        {ID_RPC_PLUGIN, RPC_SUB_SIGNAL},                         // a signal without a name
        {ID_RPC_PLUGIN, RPC_SUB_RETURN, 0x01},                   // an answer nobody waits for
        {ID_RPC_PLUGIN, 0x07, 0x00, 0x00, 0x00, 0x00, 0x08, 0x31, 0xF4, 0x00}, // an unknown sub-identifier
        {ID_RPC_REMOTE_ERROR, RPC_ERR_NOT_REGISTERED, 'a', 'b'}, // an error without its terminator
    };
    for (const Bytes &bytes : malformed) SendBytes(forger->Get(), bytes, clientAddress);
    // A good call to an unknown name, behind them on the same ordered
    // channel: its error must be the first answer the forger gets.
    SendBytes(forger->Get(), CallBytes("zzz"), clientAddress);
    Packet *first = WaitForPacket(forger->Get(), [](const Packet *p) {
        return p->data[0] == ID_RPC_PLUGIN || p->data[0] == ID_RPC_REMOTE_ERROR;
    }, 30000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Hex(PacketBytes(first)), Hex(RemoteError("zzz")));
    (*forger)->DeallocatePacket(first);
    EXPECT_EQ(client->GetConnectionState(forgerAddress), LINK_CONNECTED);
    clientLoop.Stop();
    const std::vector<std::string> ran = Log().Events();
    EXPECT_TRUE(ran.empty()) << ran.size() << " functions ran, the first " << ran.front();
}

// ---------------------------------------------------------------- slots

void SlotFive(BitStream *parameters, Packet *) {
    int value = 0;
    parameters->Read(value);
    Log().Add("first five " + std::to_string(value));
}
void SlotTen(BitStream *parameters, Packet *) {
    int value = 0;
    parameters->Read(value);
    Log().Add("ten " + std::to_string(value));
}
void SlotOtherFive(BitStream *parameters, Packet *) {
    int value = 0;
    parameters->Read(value);
    Log().Add("second five " + std::to_string(value));
}

RPC4 *interrupting = nullptr;
void InterruptOnce(BitStream *, Packet *) {
    Log().Add("interrupt");
    if (interrupting != nullptr) interrupting->InterruptSignal();
    interrupting = nullptr;
}

TEST_F(RemoteCalls, SlotsRunByPriorityThenRegistrationEachFromTheStart) {
    serverRpc.RegisterSlot("order", SlotFive, 5);
    serverRpc.RegisterSlot("order", SlotTen, 10);
    serverRpc.RegisterSlot("order", SlotOtherFive, 5);
    StartServerLoop();
    BitStream parameters;
    parameters.Write(42);
    clientRpc.Signal("order", &parameters, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false, false);
    clientRpc.Signal("nobody-listens", &parameters, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false,
                     false);
    ASSERT_TRUE(Log().WaitFor("second five 42"));
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"ten 42", "first five 42", "second five 42"}));
}

TEST_F(RemoteCalls, InterruptStopsOnlyTheDispatchItIsCalledIn) {
    serverRpc.RegisterSlot("stop", SlotTen, 10);
    serverRpc.RegisterSlot("stop", InterruptOnce, 7);
    serverRpc.RegisterSlot("stop", SlotFive, 5);
    interrupting = &serverRpc;
    StartServerLoop();
    BitStream parameters;
    parameters.Write(1);
    for (int i = 0; i < 2; ++i)
        clientRpc.Signal("stop", &parameters, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false, false);
    ASSERT_TRUE(Log().WaitFor("first five 1"));
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"ten 1", "interrupt", "ten 1", "interrupt", "first five 1"}));
}

void LocalOrRemote(BitStream *parameters, Packet *packet) {
    const Bytes read = Unread(parameters);
    std::string line = packet->generatedLocally ? "local " : "remote ";
    line += Hex(read);
    if (packet->generatedLocally) line += " packet " + Hex(packet->data, packet->length);
    Log().Add(line);
}

TEST(Slots, InvokeLocalRunsAfterTheSendWithAPacketOverTheParameters) {
    Log().Clear();
    // Without a peer a signal to no one in particular is delivered to this
    // plugin itself, in the send: so the send's slots run first.
    RPC4 rpc;
    rpc.RegisterSlot("both", LocalOrRemote, 0);
    BitStream parameters;
    parameters.Write(static_cast<unsigned short>(0x0506));
    rpc.Signal("both", &parameters, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, UNASSIGNED_SYSTEM_ADDRESS, false, true);
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"remote 05 06", "local 05 06 packet 05 06"}));
}

// ---------------------------------------------------------------- local callbacks

void Alpha(BitStream *reader, Packet *) { Log().Add("alpha " + Hex(Unread(reader))); }
void Zeta(BitStream *reader, Packet *) { Log().Add("zeta " + Hex(Unread(reader))); }

TEST_F(RemoteCalls, LocalCallbacksRunByNameFromTheIdentifierAndPassThePacketOn) {
    const MessageID id = ID_USER_PACKET_ENUM + 1;
    ASSERT_TRUE(clientRpc.RegisterFunction("zeta", Zeta));
    ASSERT_TRUE(clientRpc.RegisterFunction("alpha", Alpha));
    clientRpc.RegisterLocalCallback("zeta", id);
    clientRpc.RegisterLocalCallback("alpha", id);
    clientRpc.RegisterLocalCallback("alpha", id);
    clientRpc.RegisterLocalCallback("not-a-function", id);
    const auto deliver = [&] {
        SendBytes(server.Get(), {id, 0x33}, SystemAddress("127.0.0.1", client.Port()));
        Packet *packet = WaitForBytesFrom(client.Get(), id);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(Hex(PacketBytes(packet)), "87 33");
        client->DeallocatePacket(packet);
    };
    deliver();
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"alpha 87 33", "zeta 87 33"}));

    // Removing one of several names says false, yet the name is gone.
    EXPECT_FALSE(clientRpc.UnregisterLocalCallback("zeta", id));
    EXPECT_FALSE(clientRpc.UnregisterLocalCallback("zeta", id));
    EXPECT_FALSE(clientRpc.UnregisterLocalCallback("alpha", id + 1));
    Log().Clear();
    deliver();
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"alpha 87 33"});
    EXPECT_FALSE(clientRpc.UnregisterLocalCallback("not-a-function", id));
    EXPECT_TRUE(clientRpc.UnregisterLocalCallback("alpha", id));
}

// ---------------------------------------------------------------- registration

TEST(Registrations, FunctionsAndSlotsAndTheirRemoval) {
    RPC4 rpc;
    const auto plain = [](BitStream *, Packet *) {};
    const auto blocking = [](BitStream *, BitStream *, Packet *) {};
    EXPECT_TRUE(rpc.RegisterFunction("f", plain));
    EXPECT_FALSE(rpc.RegisterFunction("f", plain));
    EXPECT_TRUE(rpc.RegisterBlockingFunction("f", blocking));
    EXPECT_FALSE(rpc.RegisterBlockingFunction("f", blocking));
    EXPECT_TRUE(rpc.RegisterFunction("%s%n", plain)); // a name, not a format
    EXPECT_TRUE(rpc.UnregisterFunction("%s%n"));
    EXPECT_TRUE(rpc.UnregisterFunction("f"));
    EXPECT_FALSE(rpc.UnregisterFunction("f"));
    EXPECT_TRUE(rpc.UnregisterBlockingFunction("f"));
    EXPECT_FALSE(rpc.UnregisterBlockingFunction("f"));
    EXPECT_TRUE(rpc.GetLocalSlotIndex("s").IsInvalid());
    rpc.RegisterSlot("s", plain, 1);
    rpc.RegisterSlot("s", plain, 1);
    EXPECT_FALSE(rpc.GetLocalSlotIndex("s").IsInvalid());
    EXPECT_TRUE(rpc.UnregisterSlot("s"));
    EXPECT_FALSE(rpc.UnregisterSlot("s"));
    EXPECT_TRUE(rpc.GetLocalSlotIndex("s").IsInvalid());
}

RPC4 *dispatching = nullptr;

void UnregisterMySlot(BitStream *, Packet *) {
    Log().Add("unregisters the slot");
    dispatching->UnregisterSlot("self");
}
void AfterTheRemoval(BitStream *, Packet *) { Log().Add("runs after the removal"); }
void UnregisterMyCallback(BitStream *, Packet *) {
    Log().Add("unregisters the callbacks");
    dispatching->UnregisterLocalCallback("remover", ID_USER_PACKET_ENUM);
    dispatching->UnregisterLocalCallback("second", ID_USER_PACKET_ENUM);
    dispatching->UnregisterFunction("remover");
}
void Second(BitStream *, Packet *) { Log().Add("second"); }

void DeliverToItself(RPC4 &rpc, const Bytes &bytes) {
    Packet *packet = rpc.AllocatePacketUnified(static_cast<unsigned int>(bytes.size()));
    ASSERT_NE(packet, nullptr);
    std::copy(bytes.begin(), bytes.end(), packet->data);
    rpc.PushBackPacketUnified(packet, false);
}

// Functions that unregister what is being dispatched: the dispatch goes on
// over what was registered when it began, and nothing freed is touched.
TEST(Registrations, UnregisteringDuringADispatchIsSafe) {
    Log().Clear();
    RPC4 rpc;
    dispatching = &rpc;
    rpc.RegisterSlot("self", UnregisterMySlot, 2);
    rpc.RegisterSlot("self", AfterTheRemoval, 1);
    for (int i = 0; i < 2; ++i)
        rpc.Signal("self", nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, UNASSIGNED_SYSTEM_ADDRESS, false, true);
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"unregisters the slot", "runs after the removal"}));

    Log().Clear();
    ASSERT_TRUE(rpc.RegisterFunction("remover", UnregisterMyCallback));
    ASSERT_TRUE(rpc.RegisterFunction("second", Second));
    rpc.RegisterLocalCallback("remover", ID_USER_PACKET_ENUM);
    rpc.RegisterLocalCallback("second", ID_USER_PACKET_ENUM);
    for (int i = 0; i < 2; ++i) DeliverToItself(rpc, {ID_USER_PACKET_ENUM});
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"unregisters the callbacks", "second"}));
}

// ---------------------------------------------------------------- global registrations

void GlobalSlot(BitStream *, Packet *) { Log().Add("global slot"); }
void GlobalBlocking(BitStream *, BitStream *returnData, Packet *) {
    returnData->Write(static_cast<unsigned char>(0x61));
}
void GlobalPlain(BitStream *, Packet *packet) { Log().Add("global " + std::to_string(packet->length)); }

const RPC4GlobalRegistration globalSlot("global-slot", GlobalSlot, -1); // a slot, whatever its priority
const RPC4GlobalRegistration globalBlocking("global-blocking", GlobalBlocking);
const RPC4GlobalRegistration globalCallback("global-plain", static_cast<MessageID>(ID_USER_PACKET_ENUM + 2));

std::string LongName(int i) {
    std::string name = "global-" + std::to_string(i) + "-";
    name.resize(100, 'x');
    return name;
}

TEST(GlobalRegistrations, AppliedOncePerInstanceWithoutLimits) {
    Log().Clear();
    for (int i = 0; i < 60; ++i) RPC4GlobalRegistration(LongName(i).c_str(), GlobalPlain);
    const RPC4GlobalRegistration plain("global-plain", GlobalPlain);

    RPC4 rpc;
    LoopbackPeer peer, other;
    peer->AttachPlugin(&rpc);
    peer->DetachPlugin(&rpc);
    other->AttachPlugin(&rpc);
    other->DetachPlugin(&rpc);
    peer->AttachPlugin(&rpc);

    // Each of the 60 long names is a plain function now: its call runs.
    for (int i = 0; i < 60; ++i) rpc.CallLoopback(LongName(i).c_str(), nullptr);
    rpc.CallLoopback("sentinel", nullptr);
    Packet *sentinel = WaitForBytesFrom(peer.Get(), ID_RPC_REMOTE_ERROR);
    ASSERT_NE(sentinel, nullptr);
    peer->DeallocatePacket(sentinel);
    const std::vector<std::string> events = Log().Events();
    ASSERT_EQ(events.size(), 60u);

    // The slot was added once for all three attachments.
    Log().Clear();
    rpc.Signal("global-slot", nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, UNASSIGNED_SYSTEM_ADDRESS, false,
               true);
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"global slot"});
    // The blocking registration went to the blocking table.
    const auto plainFunction = [](BitStream *, Packet *) {};
    EXPECT_FALSE(rpc.RegisterBlockingFunction("global-blocking", GlobalBlocking));
    EXPECT_TRUE(rpc.RegisterFunction("global-blocking", plainFunction));
    // And the local callback runs the plain function of its name.
    Log().Clear();
    peer->SendLoopback(std::string(1, static_cast<char>(ID_USER_PACKET_ENUM + 2)).c_str(), 1);
    Packet *own = WaitForBytesFrom(peer.Get(), ID_USER_PACKET_ENUM + 2);
    ASSERT_NE(own, nullptr);
    peer->DeallocatePacket(own);
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"global 1"});
    peer->DetachPlugin(&rpc);
}

} // namespace
