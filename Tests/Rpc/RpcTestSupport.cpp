/*
 * Runs peers on background threads, logs events across threads, and tests that messages reaching a
 * client during a blocking RPC are later handed out in arrival order. In that test the server's
 * handler sends a burst of numbered messages and then its answer, while a plugin on the client
 * notes each number as it arrives. The client then receives the messages normally, and the two
 * orders must match. The log and the recorder each guard their data with a mutex, because writer
 * and reader may be on different threads.
 */
#include "RpcTestSupport.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "PeerTestSupport.h"
#include "RPC4.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace KelvorTest {

using namespace Kelvor;

// The callback runs on the loop's thread and must not free or keep the packet, which is
// deallocated right after it returns. The peer is held as a bare pointer, so it must outlive the
// loop.
PeerLoop::PeerLoop(KelPeerInterface *peer, std::function<void(Packet *)> onPacket)
    : thread([this, peer, onPacket] {
          BitStream updateStream;
          while (!stopping.load()) {
              for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
                  if (onPacket) onPacket(packet);
                  peer->DeallocatePacket(packet);
              }
              // A polling peer's WaitForPacket keeps its cycle lock while it
              // sleeps, and the test's thread, whose helpers drive every
              // polling peer, would hardly ever get it: this loop runs one
              // cycle at a time and sleeps outside it.
              if (peer->IsPollingMode()) {
                  peer->RunUpdateCycle(updateStream);
                  KelSleep(1);
              } else {
                  peer->WaitForPacket(5);
              }
          }
      }) {}

PeerLoop::~PeerLoop() { Stop(); }

void PeerLoop::Stop() {
    stopping = true;
    // The joinable check lets the destructor run after an explicit Stop, when the thread is
    // already joined.
    if (thread.joinable()) thread.join();
}

void EventLog::Add(const std::string &event) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(event);
}

std::vector<std::string> EventLog::Events() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
}

size_t EventLog::Count(const std::string &event) {
    std::lock_guard<std::mutex> hold(mutex);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

void EventLog::Clear() {
    std::lock_guard<std::mutex> hold(mutex);
    events.clear();
}

// Count locks only for its own call, so other threads can add events during the pause. The count
// is tested before the clock, so a timeout of 0 still gets one check.
bool EventLog::WaitFor(const std::string &event, size_t count, unsigned int timeoutMs) {
    const TimeMS start = GetTimeMS();
    while (Count(event) < count) {
        if (ElapsedMS(GetTimeMS(), start) >= timeoutMs) return false;
        Pause(2);
    }
    return true;
}

ReceiveVerdict ArrivalRecorder::OnReceive(Packet *packet) {
    if (packet->length >= 2 && packet->data[0] == ID_USER_PACKET_ENUM) {
        std::lock_guard<std::mutex> hold(mutex);
        // Only the first sighting counts: a number seen again keeps its original place in the
        // order.
        if (!seen[packet->data[1]]) {
            seen[packet->data[1]] = true;
            arrivals.push_back(packet->data[1]);
        }
    }
    return VERDICT_PASS_ON;
}

std::vector<int> ArrivalRecorder::Arrivals() {
    std::lock_guard<std::mutex> hold(mutex);
    return arrivals;
}

namespace {

KelPeerInterface *burstServer = nullptr;
unsigned int burstMessages = 0;

void Burst(BitStream *, BitStream *returnData, Packet *packet) {
    for (unsigned int i = 0; i < burstMessages; ++i) {
        const char message[2] = {static_cast<char>(ID_USER_PACKET_ENUM), static_cast<char>(i)};
        // Four ordering channels share the burst: with 10 messages, channel 0 carries 0, 4 and 8.
        // Order is kept only within a channel, so arrivals may interleave across them.
        burstServer->Send(message, 2, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, static_cast<char>(i % 4),
                          AddressOrGUID(packet), false);
    }
    returnData->Write(static_cast<unsigned char>(0xB5));
}

} // namespace

void ExpectMessagesDuringWaitInArrivalOrder(unsigned int messages) {
    // The number travels in one byte, so a message 256 would wrap to 0 and look like a repeat.
    ASSERT_LE(messages, 256u);
    // Plugins first: the peers, destroyed before them, never call a freed one.
    RPC4 serverRpc, clientRpc;
    ArrivalRecorder recorder;
    LoopbackPeer server, client;
    ASSERT_EQ(server.Outcome(), STARTUP_OK);
    ASSERT_EQ(client.Outcome(), STARTUP_OK);
    server->AttachPlugin(&serverRpc);
    client->AttachPlugin(&recorder);
    client->AttachPlugin(&clientRpc);
    burstServer = server.Get();
    burstMessages = messages;
    ASSERT_TRUE(serverRpc.RegisterBlockingFunction("burst", Burst));
    ASSERT_TRUE(ConnectPeers(client.Get(), server.Get(), server.Port()));

    std::vector<int> received;
    {
        // CallBlocking occupies this thread, so the server needs its own to run the handler. If an
        // ASSERT returns early, the destructor still joins it before the server is destroyed.
        PeerLoop serverLoop(server.Get());
        BitStream reply;
        ASSERT_TRUE(clientRpc.CallBlocking("burst", nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                                           SystemAddress("127.0.0.1", server.Port()), &reply));
        unsigned char answer = 0;
        EXPECT_TRUE(reply.Read(answer));
        EXPECT_EQ(answer, 0xB5);
        // Those on channel 0 were sent ahead of the answer on the same
        // channel: they were held during the wait at least.
        const std::vector<int> heldAtLeast = recorder.Arrivals();
        // Rounds up to channel 0's share: 10 messages give 13 / 4 = 3.
        EXPECT_GE(heldAtLeast.size(), static_cast<size_t>((messages + 3) / 4));
        while (received.size() < messages) {
            Packet *packet = WaitForPacketId(client.Get(), ID_USER_PACKET_ENUM, 30000);
            ASSERT_NE(packet, nullptr) << received.size() << " of " << messages << " messages came";
            received.push_back(packet->data[1]);
            client->DeallocatePacket(packet);
        }
        serverLoop.Stop();
    }
    EXPECT_EQ(received, recorder.Arrivals());
    std::vector<int> sorted = received;
    std::sort(sorted.begin(), sorted.end());
    // With exactly this many received, matching 0, 1, 2 and so on rules out both losses and
    // duplicates.
    for (unsigned int i = 0; i < messages; ++i) EXPECT_EQ(sorted[i], static_cast<int>(i));
}

} // namespace KelvorTest
