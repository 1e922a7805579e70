// The platform layer itself, on loopback only: what the peer and the TCP
// interface rely on behaves alike on every platform.
#include "KelThread.h"
#include "KelPlatform.h"
#include "SignaledEvent.h"
#include "WSAStartupSingleton.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

namespace P = Kelvor::Platform;

// The address is built byte by byte in memory order, which is network order, so it is right on any
// processor; on a little-endian one the number reads 0x0100007F. Compare it with other addresses
// as a whole, never with a written-out number.
uint32_t Loopback() {
    uint32_t address;
    const unsigned char bytes[4] = {127, 0, 0, 1};
    std::memcpy(&address, bytes, 4);
    return address;
}

// Port 0 lets the system choose a free port at bind time, so tests do not collide over fixed ones.
// A port read back from a bound socket is passed on unconverted.
P::IPv4Endpoint LoopbackEndpoint(uint16_t port = 0) { return P::IPv4Endpoint{Loopback(), port}; }

unsigned char FirstByte(uint32_t address) { return reinterpret_cast<const unsigned char *>(&address)[0]; }

// Every test holds a reference on the socket library, as peers do.
class PlatformSockets : public testing::Test {
  protected:
    void SetUp() override { WSAStartupSingleton::AddRef(); }
    void TearDown() override {
        // Sockets are closed before the library reference goes, since on Windows the last release
        // may end the library under them. A test must not close a handle listed here itself, or it
        // would be closed twice.
        for (P::SocketHandle s : opened) P::SocketClose(s);
        WSAStartupSingleton::Deref();
    }

    P::SocketHandle Open(P::SocketKind kind) {
        const P::SocketHandle s = P::SocketOpen(kind, 0);
        // EXPECT rather than ASSERT, because ASSERT can only leave a function that returns void.
        // After a failure the invalid handle is still returned, but not listed for closing.
        EXPECT_NE(s, P::INVALID_SOCKET_HANDLE);
        if (s != P::INVALID_SOCKET_HANDLE) opened.push_back(s);
        return s;
    }

    // A socket bound to an ephemeral loopback port, and that endpoint.
    P::SocketHandle Bound(P::SocketKind kind, P::IPv4Endpoint *local) {
        const P::SocketHandle s = Open(kind);
        EXPECT_TRUE(P::SocketBind(s, LoopbackEndpoint()));
        // Must follow the bind: only then has the system replaced port 0 with a real one, which is
        // what senders need to reach this socket.
        EXPECT_TRUE(P::SocketLocalEndpoint(s, local));
        EXPECT_EQ(local->address, Loopback());
        EXPECT_NE(local->port, 0);
        return s;
    }

    // Handles that TearDown closes. Open adds its own; sockets that come from SocketAccept have to
    // be added by the test.
    std::vector<P::SocketHandle> opened;
};

TEST_F(PlatformSockets, UdpLoopbackDeliversTheDatagramAndItsSender) {
    P::IPv4Endpoint senderEnd, receiverEnd;
    const P::SocketHandle sender = Bound(P::SOCKET_KIND_DATAGRAM, &senderEnd);
    const P::SocketHandle receiver = Bound(P::SOCKET_KIND_DATAGRAM, &receiverEnd);

    // One thread can do both halves: the datagram waits in the receiver's buffer, so the blocking
    // receive below finds it.
    ASSERT_EQ(P::SocketSendTo(sender, "hello", 5, receiverEnd), 5);
    char buffer[64];
    P::IPv4Endpoint from = {0, 0};
    ASSERT_EQ(P::SocketReceiveFrom(receiver, buffer, sizeof(buffer), &from), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(from.address, senderEnd.address);
    EXPECT_EQ(from.port, senderEnd.port);
}

TEST_F(PlatformSockets, SecondBindOfABoundPortFails) {
    P::IPv4Endpoint firstEnd;
    Bound(P::SOCKET_KIND_DATAGRAM, &firstEnd);
    const P::SocketHandle second = Open(P::SOCKET_KIND_DATAGRAM);
    // firstEnd holds the port the system gave the first socket, so this asks for exactly the same
    // address and port.
    EXPECT_FALSE(P::SocketBind(second, firstEnd));
    // Read directly after the failed bind, because a later socket call may replace the last error.
    EXPECT_NE(P::SocketLastError(), 0);
    char text[256];
    P::SocketErrorText(P::SocketLastError(), text, sizeof(text));
    EXPECT_GT(std::strlen(text), 0u);
}

TEST_F(PlatformSockets, OversizedDatagramIsReportedTruncatedAndConsumed) {
    P::IPv4Endpoint senderEnd, receiverEnd;
    const P::SocketHandle sender = Bound(P::SOCKET_KIND_DATAGRAM, &senderEnd);
    const P::SocketHandle receiver = Bound(P::SOCKET_KIND_DATAGRAM, &receiverEnd);

    // 300 bytes against the 100-byte buffer below, so the first receive cannot hold the datagram.
    std::vector<char> large(300, 'L');
    ASSERT_EQ(P::SocketSendTo(sender, large.data(), static_cast<int>(large.size()), receiverEnd), 300);
    ASSERT_EQ(P::SocketSendTo(sender, "next", 4, receiverEnd), 4);

    char buffer[100];
    P::IPv4Endpoint from = {0, 0};
    // Truncation has a result of its own instead of a length, and the sender is still filled in,
    // so a caller can tell whose datagram was too large.
    EXPECT_EQ(P::SocketReceiveFrom(receiver, buffer, sizeof(buffer), &from), P::SOCKET_RESULT_TRUNCATED);
    EXPECT_EQ(from.port, senderEnd.port);
    // The rest of the oversized datagram is gone; the next one arrives whole.
    ASSERT_EQ(P::SocketReceiveFrom(receiver, buffer, sizeof(buffer), &from), 4);
    EXPECT_EQ(std::string(buffer, 4), "next");
}

TEST_F(PlatformSockets, DatagramBeyondTheUdpLimitIsTooLongToSend) {
    P::IPv4Endpoint senderEnd, receiverEnd;
    const P::SocketHandle sender = Bound(P::SOCKET_KIND_DATAGRAM, &senderEnd);
    Bound(P::SOCKET_KIND_DATAGRAM, &receiverEnd);
    // A UDP datagram over IPv4 carries at most 65535 - 20 - 8 = 65507 bytes, so 70000 can never be
    // sent, whatever the buffer sizes.
    std::vector<char> huge(70000, 'H');
    EXPECT_EQ(P::SocketSendTo(sender, huge.data(), static_cast<int>(huge.size()), receiverEnd),
              P::SOCKET_RESULT_MESSAGE_TOO_LONG);
}

TEST_F(PlatformSockets, NonBlockingReceiveWithNothingQueuedWouldBlock) {
    P::IPv4Endpoint end;
    const P::SocketHandle s = Bound(P::SOCKET_KIND_DATAGRAM, &end);
    // Nothing is ever sent to this socket, so without this the receive below would wait forever.
    ASSERT_TRUE(P::SocketSetNonBlocking(s, true));
    char buffer[16];
    EXPECT_EQ(P::SocketReceiveFrom(s, buffer, sizeof(buffer), nullptr), P::SOCKET_RESULT_WOULD_BLOCK);
}

TEST_F(PlatformSockets, SendToAClosedPortDoesNotBreakLaterReceives) {
    P::IPv4Endpoint mainEnd, closedEnd, otherEnd;
    const P::SocketHandle main = Bound(P::SOCKET_KIND_DATAGRAM, &mainEnd);
    // Opened directly rather than through Open, because the test closes it itself to get a port
    // that nobody listens on.
    const P::SocketHandle gone = P::SocketOpen(P::SOCKET_KIND_DATAGRAM, 0);
    ASSERT_TRUE(P::SocketBind(gone, LoopbackEndpoint()));
    ASSERT_TRUE(P::SocketLocalEndpoint(gone, &closedEnd));
    P::SocketClose(gone);

    // The port-unreachable answer to this must not surface as a receive error.
    ASSERT_EQ(P::SocketSendTo(main, "void", 4, closedEnd), 4);
    const P::SocketHandle other = Bound(P::SOCKET_KIND_DATAGRAM, &otherEnd);
    ASSERT_EQ(P::SocketSendTo(other, "real", 4, mainEnd), 4);
    char buffer[16];
    P::IPv4Endpoint from = {0, 0};
    // Windows can report the earlier unreachable port as a connection reset on this receive. The
    // result must be the 4 bytes of "real", with the sender's port showing where they came from.
    ASSERT_EQ(P::SocketReceiveFrom(main, buffer, sizeof(buffer), &from), 4);
    EXPECT_EQ(std::string(buffer, 4), "real");
    EXPECT_EQ(from.port, otherEnd.port);
}

// Shared by the test and its receiving thread. It lives on the test's stack, so the thread has to
// be joined before the test returns.
struct BlockedReceive {
    P::SocketHandle socket;
    int result;
    Kelvor::SignaledEvent returned;
};

void ReceiveOnce(void *argument) {
    BlockedReceive *state = static_cast<BlockedReceive *>(argument);
    char buffer[64];
    // The result is stored before the event is set, so whoever sees the event also finds the
    // result.
    state->result = P::SocketReceiveFrom(state->socket, buffer, sizeof(buffer), nullptr);
    state->returned.SetEvent();
}

TEST_F(PlatformSockets, WakeAndSelfSendUnblockAReceivingThread) {
    BlockedReceive state;
    P::IPv4Endpoint end;
    state.socket = Bound(P::SOCKET_KIND_DATAGRAM, &end);
    // Stands for "not written yet". The last check asks only that the receive returned, since
    // either the wake or the datagram may have ended it.
    state.result = -100;
    state.returned.InitEvent();

    Kelvor::KelThread::Handle thread = nullptr;
    ASSERT_EQ(Kelvor::KelThread::CreateJoinable(ReceiveOnce, &state, Kelvor::KelThread::NormalPriority(), &thread), 0);
    // Let the thread reach the blocking receive (not needed for correctness).
    P::SleepMilliseconds(50);

    // What a peer's shutdown does: wake, then send the socket a datagram of its own.
    P::SocketWakeReceiver(state.socket);
    const char zeros[4] = {0, 0, 0, 0};
    // The datagram stays queued on the socket, so a thread that enters the receive only after the
    // wake still finds something and returns.
    P::SocketSendTo(state.socket, zeros, 4, end);
    EXPECT_TRUE(state.returned.WaitOnEvent(20000)) << "the receiving thread stayed blocked";
    // The join comes before result is read and before state goes out of scope, as the thread may
    // still be inside SetEvent when the wait returns.
    Kelvor::KelThread::Join(thread);
    EXPECT_NE(state.result, -100);
}

TEST(PlatformNames, ResolvesDottedTextAndLocalhost) {
    WSAStartupSingleton::AddRef();
    uint32_t address = 0;
    ASSERT_TRUE(P::ResolveHostIPv4("127.0.0.1", &address));
    EXPECT_EQ(address, Loopback());
    // Cleared so that the answer to the previous lookup cannot pass for this one.
    address = 0;
    ASSERT_TRUE(P::ResolveHostIPv4("localhost", &address));
    // Only the first byte is checked: a machine may map localhost to another address within
    // 127.x.x.x.
    EXPECT_EQ(FirstByte(address), 127);
    EXPECT_FALSE(P::ResolveHostIPv4("", &address));
    EXPECT_FALSE(P::ResolveHostIPv4(nullptr, &address));
    WSAStartupSingleton::Deref();
}

TEST(PlatformNames, ResolvesWithoutAStartedSocketLibrary) {
    // Holds only if every earlier test in the same process gave back each reference it took, so a
    // leaked AddRef elsewhere shows up here.
    ASSERT_EQ(WSAStartupSingleton::GetRefCount(), 0);
    uint32_t address = 0;
    ASSERT_TRUE(P::ResolveHostIPv4("127.0.0.1", &address));
    EXPECT_EQ(address, Loopback());
}

TEST(PlatformInterfaces, ListsLocalAddressesWithTheirNetmasks) {
    uint32_t addresses[10];
    const int count = P::LocalIPv4Addresses(addresses, 10);
    // At least one address is expected even on a machine without a network, where loopback is the
    // one listed.
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; ++i) {
        EXPECT_NE(addresses[i], 0u);
        uint32_t mask = 0;
        EXPECT_TRUE(P::InterfaceNetmask(addresses[i], &mask)) << i;
        EXPECT_NE(mask, 0u);
    }
    // Loopback is listed only when it is the only address.
    if (count > 1) {
        for (int i = 0; i < count; ++i) EXPECT_NE(FirstByte(addresses[i]), 127) << i;
    }
    // With room for no entries the count is 0, not the number of addresses that exist.
    EXPECT_EQ(P::LocalIPv4Addresses(addresses, 0), 0);
}

TEST(PlatformInterfaces, NetmaskOfLoopbackAndOfAnUnknownAddress) {
    uint32_t mask = 0;
    ASSERT_TRUE(P::InterfaceNetmask(Loopback(), &mask));
    // The mask has the same memory order as the addresses, so it is compared as bytes: 255.0.0.0.
    const unsigned char expected[4] = {255, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&mask, expected, 4), 0);
    EXPECT_FALSE(P::InterfaceNetmask(0, &mask));
}

TEST_F(PlatformSockets, UdpOptionsAreAccepted) {
    P::IPv4Endpoint end;
    const P::SocketHandle s = Bound(P::SOCKET_KIND_DATAGRAM, &end);
    EXPECT_TRUE(P::SocketSetBroadcast(s, true));
    EXPECT_TRUE(P::SocketSetDontFragment(s, true));
    // Both directions are tried, because turning the option off has to work as well as turning it
    // on.
    EXPECT_TRUE(P::SocketSetDontFragment(s, false));
    EXPECT_TRUE(P::SocketSetTimeToLive(s, 7));
    int ttl = 0;
    ASSERT_TRUE(P::SocketGetTimeToLive(s, &ttl));
    EXPECT_EQ(ttl, 7);
    P::SocketSetBufferSizes(s, 262144, 16384);
    P::SocketSetLingerOff(s);
    // Still usable after all of that.
    ASSERT_EQ(P::SocketSendTo(s, "self", 4, end), 4);
    char buffer[8];
    EXPECT_EQ(P::SocketReceiveFrom(s, buffer, sizeof(buffer), nullptr), 4);
}

// Receives exactly length bytes from a stream socket.
std::string ReceiveExactly(P::SocketHandle s, int length) {
    std::string data;
    char buffer[256];
    while (static_cast<int>(data.size()) < length) {
        // TCP keeps no message borders, so one send may arrive in pieces. Only the missing bytes
        // are asked for: with 2 of 5 received, the next call asks for 3 and leaves later data
        // alone. The first call asks for the full length, so length must not exceed the 256 bytes
        // of buffer.
        const int got = P::SocketReceive(s, buffer, length - static_cast<int>(data.size()));
        // A close or an error ends the loop with a short string, which the caller's comparison
        // then reports.
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

TEST_F(PlatformSockets, TcpConnectAcceptSendAndReceive) {
    P::IPv4Endpoint listenEnd;
    const P::SocketHandle listener = Bound(P::SOCKET_KIND_STREAM, &listenEnd);
    ASSERT_TRUE(P::SocketListen(listener, 4));

    const P::SocketHandle client = Open(P::SOCKET_KIND_STREAM);
    // This blocking connect returns before anyone accepts, because the system completes
    // connections for a listening socket and queues them. That lets one thread play both ends.
    ASSERT_EQ(P::SocketConnect(client, listenEnd), 0);
    EXPECT_TRUE(P::SocketSetNoDelay(client, true));
    P::IPv4Endpoint clientEnd, clientRemote;
    ASSERT_TRUE(P::SocketLocalEndpoint(client, &clientEnd));
    ASSERT_TRUE(P::SocketRemoteEndpoint(client, &clientRemote));
    EXPECT_EQ(clientRemote.port, listenEnd.port);

    P::IPv4Endpoint acceptedFrom = {0, 0};
    const P::SocketHandle server = P::SocketAccept(listener, &acceptedFrom);
    ASSERT_NE(server, P::INVALID_SOCKET_HANDLE);
    opened.push_back(server);
    // The address the listener sees must be the client's own local endpoint.
    EXPECT_EQ(acceptedFrom.address, clientEnd.address);
    EXPECT_EQ(acceptedFrom.port, clientEnd.port);

    ASSERT_EQ(P::SocketSend(client, "ping!", 5), 5);
    EXPECT_EQ(ReceiveExactly(server, 5), "ping!");
    ASSERT_EQ(P::SocketSend(server, "pong", 4), 4);
    EXPECT_EQ(ReceiveExactly(client, 4), "pong");

    // An orderly close reads as 0 bytes on the other end.
    P::SocketShutdownBoth(client);
    char buffer[8];
    EXPECT_EQ(P::SocketReceive(server, buffer, sizeof(buffer)), 0);
}

TEST_F(PlatformSockets, NonBlockingConnectCompletesThroughPoll) {
    P::IPv4Endpoint listenEnd;
    const P::SocketHandle listener = Bound(P::SOCKET_KIND_STREAM, &listenEnd);
    ASSERT_TRUE(P::SocketListen(listener, 4));

    // Both start as true, so the false expected below must have been written by the poll.
    bool readable[1] = {true};
    bool writable[1] = {true};
    // Nothing pending yet: the poll times out.
    EXPECT_EQ(P::SocketPoll(&listener, 1, readable, writable, false, 0), 0);
    EXPECT_FALSE(readable[0]);

    const P::SocketHandle client = Open(P::SOCKET_KIND_STREAM);
    ASSERT_TRUE(P::SocketSetNonBlocking(client, true));
    const int started = P::SocketConnect(client, listenEnd);
    // On loopback the connection may be complete at once or still under way; both are correct, and
    // the poll below serves either.
    ASSERT_TRUE(started == 0 || started == P::SOCKET_RESULT_WOULD_BLOCK) << started;

    ASSERT_EQ(P::SocketPoll(&client, 1, readable, writable, true, 20000), 1);
    EXPECT_TRUE(writable[0]);
    // Writable alone does not mean connected, since a failed connect also shows as writable. Only
    // a pending error of 0 tells them apart.
    EXPECT_EQ(P::SocketPendingError(client), 0);

    // The listener now has a connection to accept.
    ASSERT_EQ(P::SocketPoll(&listener, 1, readable, writable, false, 20000), 1);
    EXPECT_TRUE(readable[0]);
    const P::SocketHandle server = P::SocketAccept(listener, nullptr);
    ASSERT_NE(server, P::INVALID_SOCKET_HANDLE);
    opened.push_back(server);

    char buffer[4];
    // The server has sent nothing, so this also shows that the client is still non-blocking after
    // connecting.
    EXPECT_EQ(P::SocketReceive(client, buffer, sizeof(buffer)), P::SOCKET_RESULT_WOULD_BLOCK);
}

TEST_F(PlatformSockets, ConnectToAPortWithoutListenerFails) {
    P::IPv4Endpoint idleEnd;
    // Keeping the port bound stops another program from listening on it meanwhile, so the connect
    // is sure to be refused.
    Bound(P::SOCKET_KIND_STREAM, &idleEnd); // bound, never listening
    const P::SocketHandle client = Open(P::SOCKET_KIND_STREAM);
    EXPECT_EQ(P::SocketConnect(client, idleEnd), P::SOCKET_RESULT_ERROR);
}

TEST_F(PlatformSockets, FailedNonBlockingConnectShowsInPollAndPendingError) {
    P::IPv4Endpoint idleEnd;
    Bound(P::SOCKET_KIND_STREAM, &idleEnd);
    const P::SocketHandle client = Open(P::SOCKET_KIND_STREAM);
    ASSERT_TRUE(P::SocketSetNonBlocking(client, true));
    const int started = P::SocketConnect(client, idleEnd);
    if (started == P::SOCKET_RESULT_ERROR) return; // refused at once: nothing left to poll
    ASSERT_EQ(started, P::SOCKET_RESULT_WOULD_BLOCK);
    bool readable[1] = {false};
    bool writable[1] = {false};
    // Windows reports a failed connect as an exception, POSIX as writable
    // with an error; either way the caller sees it as writable.
    ASSERT_EQ(P::SocketPoll(&client, 1, readable, writable, true, 20000), 1);
    EXPECT_TRUE(writable[0]);
    EXPECT_NE(P::SocketPendingError(client), 0);
}

TEST(PlatformThreads, EachThreadHasItsOwnId) {
    // Static because the thread function is a lambda without captures and could not reach a local
    // variable. The join below makes the write visible before it is read.
    static uint64_t otherId = 0;
    Kelvor::KelThread::Handle handle = nullptr;
    ASSERT_EQ(Kelvor::KelThread::CreateJoinable([](void *) { otherId = P::CurrentThreadId(); }, nullptr,
                                                Kelvor::KelThread::NormalPriority(), &handle),
              0);
    Kelvor::KelThread::Join(handle);
    EXPECT_NE(otherId, P::CurrentThreadId());
    EXPECT_EQ(P::CurrentThreadId(), P::CurrentThreadId());
}

TEST(PlatformClock, IsMonotonicAndTheWallClockIsPastTheEpoch) {
    uint64_t previous = P::MonotonicMicroseconds();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = P::MonotonicMicroseconds();
        // Equal readings are allowed, as two calls may fall within one step of the clock.
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_GT(P::WallClockSeconds(), 1577836800); // 2020-01-01
}

// Files each entry under its name and returns true to go on. A name reported twice would take one
// place, so the map's size counts distinct names.
bool Collect(const P::DirectoryEntry &entry, void *context) {
    (*static_cast<std::map<std::string, P::DirectoryEntry> *>(context))[entry.name] = entry;
    return true;
}

// Counts the visit before returning false to stop, so a listing that obeys leaves the count at 1.
bool StopAtFirst(const P::DirectoryEntry &, void *context) {
    ++*static_cast<int *>(context);
    return false;
}

// Gives each test a fresh directory holding one 5-byte file, data.bin, and one empty subdirectory,
// sub.
class PlatformDirectories : public testing::Test {
  protected:
    void SetUp() override {
        // Relative to the test's working directory, unique per run.
        root = "kelvor_platform_dir_" + std::to_string(P::MonotonicMicroseconds());
        ASSERT_TRUE(P::MakeDirectory(root.c_str()));
        file = root + "/data.bin";
        sub = root + "/sub";
        std::FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("12345", 1, 5, f);
        std::fclose(f);
        ASSERT_TRUE(P::MakeDirectory(sub.c_str()));
    }
    void TearDown() override {
        // The contents go first, because the root can only be removed once empty. Results are
        // ignored, since a test may already have removed the file or the subdirectory.
        std::remove(file.c_str());
        P::RemoveEmptyDirectory(sub.c_str());
        P::RemoveEmptyDirectory(root.c_str());
    }
    std::string root, file, sub;
};

TEST_F(PlatformDirectories, ListsFilesAndSubdirectoriesWithoutDotEntries) {
    for (const std::string &path : {root, root + "/"}) {
        std::map<std::string, P::DirectoryEntry> entries;
        ASSERT_TRUE(P::ListDirectory(path.c_str(), Collect, &entries)) << path;
        // Exactly two entries means that "." and ".." were left out, with or without a slash at
        // the end of the path.
        ASSERT_EQ(entries.size(), 2u) << path;
        // Checked before the lookups below, because operator[] would add an empty entry for a
        // missing name.
        ASSERT_EQ(entries.count("data.bin"), 1u);
        EXPECT_EQ(entries["data.bin"].kind, P::ENTRY_REGULAR_FILE);
        EXPECT_FALSE(entries["data.bin"].hidden);
        EXPECT_EQ(entries["data.bin"].size, 5u);
        ASSERT_EQ(entries.count("sub"), 1u);
        EXPECT_EQ(entries["sub"].kind, P::ENTRY_DIRECTORY);
    }
}

TEST_F(PlatformDirectories, EitherSeparatorNamesTheSameFileAndFilesCanBeRemoved) {
    std::map<std::string, P::DirectoryEntry> entries;
    EXPECT_TRUE(P::ListDirectory((root + "\\").c_str(), Collect, &entries));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(P::IsDirectory((root + "\\sub").c_str()));
    std::FILE *f = P::OpenFile((root + "\\data.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char bytes[8] = {};
    // Asks for 8 bytes and gets 5, so the whole file was read through the backslash path.
    EXPECT_EQ(std::fread(bytes, 1, sizeof(bytes), f), 5u);
    std::fclose(f);
    EXPECT_EQ(P::OpenFile((root + "/missing.bin").c_str(), "rb"), nullptr);

    EXPECT_FALSE(P::RemoveFile(sub.c_str())); // a directory is not a file
    EXPECT_TRUE(P::RemoveFile((root + "\\data.bin").c_str()));
    // The file was removed under its backslash name; failing under the slash name shows that both
    // meant the same file.
    EXPECT_FALSE(P::RemoveFile(file.c_str()));
}

TEST_F(PlatformDirectories, VisitorCanStopTheListing) {
    int visits = 0;
    // Stopping early is still a success; false is for a directory that cannot be listed. The
    // directory has two entries, so a single visit proves the stop.
    EXPECT_TRUE(P::ListDirectory(root.c_str(), StopAtFirst, &visits));
    EXPECT_EQ(visits, 1);
}

TEST_F(PlatformDirectories, CreationRemovalAndQueries) {
    EXPECT_TRUE(P::IsDirectory(root.c_str()));
    EXPECT_TRUE(P::IsDirectory(sub.c_str()));
    EXPECT_FALSE(P::IsDirectory(file.c_str()));
    // Succeeds for an existing directory, so callers need not check first.
    EXPECT_TRUE(P::MakeDirectory(sub.c_str())); // already there
    EXPECT_FALSE(P::RemoveEmptyDirectory(root.c_str())); // not empty
    EXPECT_TRUE(P::RemoveEmptyDirectory(sub.c_str()));
    EXPECT_FALSE(P::IsDirectory(sub.c_str()));

    std::map<std::string, P::DirectoryEntry> entries;
    const std::string missing = root + "/missing";
    // The listing fails without calling the visitor, which is why the map stays empty.
    EXPECT_FALSE(P::ListDirectory(missing.c_str(), Collect, &entries));
    EXPECT_TRUE(entries.empty());
}

} // namespace
