// Peers with the session plugins for the mesh, graph and ready-event tests.
// Session plugins only act when their application calls Receive, so while a
// test waits every node made here is pumped: its packets are taken,
// recorded and released.
#pragma once

#include "BitStream.h"
#include "ConnectionGraph2.h"
#include "FullyConnectedMesh2.h"
#include "KelPeerInterface.h"
#include "ReadyEvent.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KelvorTest {

// What the application of a node received.
struct Received {
    std::vector<unsigned char> data;
    Kelvor::KelvorGUID guid;
    Kelvor::SystemAddress systemAddress;
    bool generatedLocally = false;
    unsigned char Id() const { return data.empty() ? 0 : data[0]; }
};

// One ID_FCM2_NEW_HOST: the new host (the packet's GUID) and the previous
// one (bytes 1-8).
struct HostChange {
    Kelvor::KelvorGUID host;
    Kelvor::KelvorGUID previous;
    bool operator==(const HostChange &other) const { return host == other.host && previous == other.previous; }
};

enum SessionPlugins : unsigned int { WITH_GRAPH = 1, WITH_MESH = 2, WITH_READY = 4 };

class SessionNode {
  public:
    // A started peer on 127.0.0.1 (port 0) with the plugins asked for,
    // attached before Startup; mesh, when given, replaces the plain one.
    explicit SessionNode(unsigned int plugins, std::unique_ptr<Kelvor::FullyConnectedMesh2> mesh = nullptr,
                         unsigned int maxConnections = 8);
    ~SessionNode();
    SessionNode(const SessionNode &) = delete;
    SessionNode &operator=(const SessionNode &) = delete;

    Kelvor::KelPeerInterface *peer;
    std::unique_ptr<Kelvor::ConnectionGraph2> graph;
    std::unique_ptr<Kelvor::FullyConnectedMesh2> mesh;
    std::unique_ptr<Kelvor::ReadyEvent> ready;
    std::vector<Received> received;
    // Called for every packet the application receives, before it is recorded.
    std::function<void(SessionNode &, Kelvor::Packet *)> onPacket;

    Kelvor::KelvorGUID Guid() const { return guid; }
    unsigned short Port() const { return port; }
    Kelvor::SystemAddress Address() const { return Kelvor::SystemAddress("127.0.0.1", port); }
    bool Running() const { return running; }

    // Takes and records every waiting packet.
    void Pump();
    // Stops the peer: Shutdown(300) tells the others, Shutdown(0) does not.
    void Leave(bool tellOthers);

    std::vector<HostChange> HostChanges() const;
    size_t CountReceived(unsigned char id, Kelvor::KelvorGUID from = Kelvor::UNASSIGNED_KELVOR_GUID) const;
    std::vector<Kelvor::KelvorGUID> HostOrder() const;
    std::vector<Kelvor::KelvorGUID> Participants() const;

  private:
    Kelvor::KelvorGUID guid;
    unsigned short port;
    bool running;
};

// Pumps every node until done() holds or timeoutMs passes; false on time-out.
bool PumpUntil(const std::function<bool()> &done, unsigned int timeoutMs = 30000);
// Lets milliseconds pass with every node pumped: the gap between starting
// peers that the election's comparison of running times needs.
void PumpFor(unsigned int milliseconds);
// Connects from to to and waits until both applications saw the connection.
bool Connect(SessionNode &from, SessionNode &to, const char *password = nullptr);
// Whether the node's application received a packet of that identifier from
// that GUID; waits for it.
bool WaitForReceived(SessionNode &node, unsigned char id, Kelvor::KelvorGUID from = Kelvor::UNASSIGNED_KELVOR_GUID,
                     unsigned int timeoutMs = 30000);

// A message from one node to the other and an answer back, each node's
// application taking part: anything either node queued before (a close, a
// send) has been carried out by the time it returns true. Then the two are
// still connected.
bool RoundTrip(SessionNode &from, SessionNode &to);

// A message as bytes: the identifier then whatever the writer adds.
std::vector<unsigned char> Message(unsigned char id, const std::function<void(Kelvor::BitStream &)> &write = nullptr);
// Sends bytes reliable ordered on channel 0, as the plugins do.
void SendRaw(Kelvor::KelPeerInterface *from, const std::vector<unsigned char> &message, Kelvor::KelvorGUID to);

std::string GuidList(const std::vector<Kelvor::KelvorGUID> &guids);

} // namespace KelvorTest
