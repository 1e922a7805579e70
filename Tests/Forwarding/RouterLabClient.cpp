// A client of the routers in the forwarding lab (ForwardingLabTest.cpp),
// run in a client namespace behind a NAT. Connected to every router given
// (kelvor serve --router), it is either the endpoint, which writes its guid
// to a file and echoes what reaches it, or the source, which routes to the
// endpoint, connects through the router and sends numbered messages that
// must all come back, across a re-route when the router in use stops.
//
//   RouterLabClient endpoint GUID_FILE ROUTER...
//   RouterLabClient source GUID ECHOES STOP_FILE ROUTER...
//
// ROUTER is IP:PORT. The source writes the router it was routed through
// (IP:PORT) into STOP_FILE once half the echoes came back, so that the test
// can stop that router; it then expects a re-route. One line per event;
// exit 0 when all went as it should.
#include "BitStream.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "Router2.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Kelvor;

namespace {

// Bounds two different waits: the whole of ConnectAll, and in Endpoint and Source the time since
// the last event, so a long run that keeps making progress is never cut off.
const TimeMS GIVE_UP_MS = 60000;
const unsigned char ECHO_ID = ID_USER_PACKET_ENUM;

// Flushes after each line, because stdout into a pipe or file is block-buffered and a waiting
// reader would otherwise see the events only at exit.
void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Text(const SystemAddress &address) { return address.ToString(true, ':'); }

// Starts all the connections before waiting, so the handshakes overlap and share one time limit.
// Success is judged by connection state alone; packets received meanwhile are discarded, so a
// failed attempt shows up only as the time-out.
bool ConnectAll(KelPeerInterface *peer, const std::vector<SystemAddress> &routers) {
    for (const SystemAddress &router : routers) {
        if (peer->Connect(router.ToString(false), router.GetPort(), nullptr, 0) != CONNECT_STARTED) return false;
    }
    const TimeMS start = GetTimeMS();
    for (;;) {
        bool all = true;
        for (const SystemAddress &router : routers) all = all && peer->GetConnectionState(router) == LINK_CONNECTED;
        if (all) return true;
        if (ElapsedMS(GetTimeMS(), start) > GIVE_UP_MS) return false;
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) peer->DeallocatePacket(packet);
        KelSleep(1);
    }
}

// Returns 0 only when the source says goodbye with a disconnection notice; a lost source, a minute
// of silence or an unwritable guid file gives 1.
int Endpoint(KelPeerInterface *peer, const std::string &guidFile) {
    // Written under another name and renamed when complete, so whoever waits for the guid file
    // never reads a half-written one.
    FILE *file = std::fopen((guidFile + ".partial").c_str(), "w");
    if (file == nullptr) return 1;
    std::fprintf(file, "%s\n", peer->GetMyGUID().ToString());
    std::fclose(file);
    std::rename((guidFile + ".partial").c_str(), guidFile.c_str());
    Say("endpoint ready");
    unsigned long echoed = 0;
    KelvorGUID source = UNASSIGNED_KELVOR_GUID; // whoever connects through a router
    TimeMS lastEvent = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), lastEvent) < GIVE_UP_MS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            // The id and guid are copied out because they are still needed after the packet has
            // been deallocated below.
            const KelvorGUID from = packet->guid;
            // Any packet counts as an event here, not just an echo request.
            lastEvent = GetTimeMS();
            if (id == ECHO_ID) {
                // The bytes go back unchanged and are addressed by guid, so the echo follows the
                // source when a re-route changes its address.
                peer->Send(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length), PRIORITY_HIGH,
                           DELIVER_RELIABLE_ORDERED, 0, from, false);
                ++echoed;
            } else if (id == ID_NEW_INCOMING_CONNECTION) {
                source = from;
                Say("connection from " + Text(packet->systemAddress));
            } else if (id == ID_ROUTER_2_REROUTED) {
                Say("rerouted by " + Text(packet->systemAddress));
            }
            peer->DeallocatePacket(packet);
            // Only the source's departure ends the run. A router that disconnects or is lost has
            // another guid and is ignored, which matters because the test stops one on purpose.
            if (source != UNASSIGNED_KELVOR_GUID && from == source &&
                (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST)) {
                Say("source left after " + std::to_string(echoed) + " echoes");
                return id == ID_DISCONNECTION_NOTIFICATION ? 0 : 1;
            }
        }
        KelSleep(1);
    }
    Say("nothing for a minute");
    return 1;
}

// Returns 0 only if all echoes came back and a re-route was seen on the way. Drives everything
// from one loop: drain the packets, then send the next message if the previous one has been
// answered.
int Source(KelPeerInterface *peer, Router2 *router, const std::string &endpointText, unsigned long echoes,
           const std::string &stopFile) {
    const KelvorGUID endpoint(std::strtoull(endpointText.c_str(), nullptr, 10));
    if (!router->EstablishRouting(endpoint)) {
        Say("cannot start routing");
        return 1;
    }
    SystemAddress through;
    unsigned long sent = 0, received = 0;
    bool connected = false, rerouted = false;
    // Moved forward only by echoes, so routing plus connecting, and later a whole re-route, must
    // each fit into GIVE_UP_MS.
    TimeMS lastEvent = GetTimeMS();
    while (received < echoes) {
        if (ElapsedMS(GetTimeMS(), lastEvent) > GIVE_UP_MS) {
            Say("stuck after " + std::to_string(received) + " echoes");
            return 1;
        }
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const SystemAddress from = packet->systemAddress;
            BitStream in(packet->data, packet->length, false);
            in.IgnoreBytes(1);
            KelvorGUID guid;
            unsigned short port = 0;
            // The guid and port are read only for these two messages; one too short to hold both
            // leaves named false and is passed over.
            const bool named = (id == ID_ROUTER_2_FORWARDING_ESTABLISHED || id == ID_ROUTER_2_REROUTED) &&
                               in.Read(guid) && in.Read(port);
            if (id == ID_ROUTER_2_FORWARDING_ESTABLISHED && named) {
                // This is the address of the router's own connection, not the forwarding port, so
                // it matches the ROUTER form the test knows.
                through = from;
                Say("routed through " + Text(from) + " port " + std::to_string(port));
                // Connecting to the forwarding port on the router's IP reaches the endpoint, so
                // the acceptance carries the endpoint's guid.
                peer->Connect(from.ToString(false), port, nullptr, 0);
            } else if (id == ID_ROUTER_2_REROUTED && named) {
                // No Connect here: the existing connection moves to the new router, so connected
                // stays true and sending simply goes on.
                through = from;
                rerouted = true;
                Say("rerouted through " + Text(from) + " port " + std::to_string(port));
            } else if (id == ID_CONNECTION_REQUEST_ACCEPTED && packet->guid == endpoint) {
                connected = true;
                Say("connected to the endpoint through " + Text(from));
            } else if (id == ECHO_ID && packet->guid == endpoint) {
                ++received;
                lastEvent = GetTimeMS();
                // True once at most, since received grows by one. With 100 echoes it fires at the
                // 50th, leaving 50 in which the re-route must happen; with 1 echo the half is 0
                // and no file is written.
                if (received == echoes / 2) {
                    FILE *file = std::fopen((stopFile + ".partial").c_str(), "w");
                    if (file != nullptr) {
                        std::fprintf(file, "%s\n", Text(through).c_str());
                        std::fclose(file);
                        std::rename((stopFile + ".partial").c_str(), stopFile.c_str());
                    }
                    Say("half the echoes came back; stop " + Text(through));
                }
            } else if (id == ID_ROUTER_2_FORWARDING_NO_PATH || (id == ID_CONNECTION_LOST && packet->guid == endpoint) ||
                       id == ID_CONNECTION_ATTEMPT_FAILED) {
                Say(id == ID_ROUTER_2_FORWARDING_NO_PATH ? "no path" : "lost the endpoint");
                peer->DeallocatePacket(packet);
                return 1;
            }
            peer->DeallocatePacket(packet);
        }
        // One message in flight at a time; numbered, so every echo is checked.
        if (connected && sent == received && sent < echoes) {
            // The number goes out high byte first: message 258 carries 0, 0, 1, 2 after the
            // identifier.
            unsigned char message[5] = {ECHO_ID, static_cast<unsigned char>(sent >> 24),
                                        static_cast<unsigned char>(sent >> 16), static_cast<unsigned char>(sent >> 8),
                                        static_cast<unsigned char>(sent)};
            peer->Send(reinterpret_cast<const char *>(message), 5, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, endpoint,
                       false);
            ++sent;
        }
        KelSleep(1);
    }
    Say(std::to_string(received) + " of " + std::to_string(echoes) + " echoes came back" +
        (rerouted ? ", rerouted once" : ""));
    // Sends the notification that lets the endpoint finish with 0.
    peer->CloseConnection(endpoint, true);
    return rerouted ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    // Index of the first ROUTER argument. Requiring argc to be above it guarantees at least one
    // router and also that the fixed arguments read below exist.
    const int firstRouter = role == "endpoint" ? 3 : 5;
    if ((role != "endpoint" && role != "source") || argc <= firstRouter) {
        std::fprintf(stderr, "usage: RouterLabClient endpoint GUID_FILE ROUTER... | source GUID ECHOES STOP_FILE ROUTER...\n");
        return 2;
    }
    std::vector<SystemAddress> routers;
    for (int i = firstRouter; i < argc; ++i) {
        SystemAddress router;
        if (!router.FromString(argv[i], ':')) return 2;
        routers.push_back(router);
    }
    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    Router2 *router = Router2::GetInstance();
    peer->AttachPlugin(router);
    // Port 0 lets the system pick a free port.
    SocketDescriptor descriptor(0, nullptr);
    // The endpoint needs this: the source's connection through the router arrives as an incoming
    // one.
    peer->SetMaximumIncomingConnections(4);
    int status = 1;
    if (peer->Startup(8, &descriptor, 1) == STARTUP_OK && ConnectAll(peer, routers)) {
        Say("connected to " + std::to_string(routers.size()) + " routers, guid " + peer->GetMyGUID().ToString());
        status = role == "endpoint" ? Endpoint(peer, argv[2])
                                    : Source(peer, router, argv[2], std::strtoul(argv[3], nullptr, 10), argv[4]);
        // Allows up to 500 ms for pending messages to leave, among them the source's disconnection
        // notice.
        peer->Shutdown(500);
    } else {
        Say("cannot reach the routers");
    }
    // The plugin is detached before it is destroyed, so the peer never holds a pointer to a dead
    // one.
    peer->DetachPlugin(router);
    Router2::DestroyInstance(router);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}
