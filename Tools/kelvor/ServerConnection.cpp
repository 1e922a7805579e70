/*
 * Gives client commands a started peer and a connection to one server. A command calls
 * StartClientPeer first and then ConnectToServer on the same peer, which starts the attempt and
 * polls until it is accepted, refused, failed or out of time. Only acceptance returns an address
 * other than the unassigned one. While waiting it takes and releases the packets the peer
 * receives, so those with other ids are dropped.
 */
#include "ServerConnection.h"

#include "Printing.h"

#include "GetTime.h"
#include "MessageIdentifiers.h"

#include <cstdio>

namespace KelvorTool {

using namespace Kelvor;

bool StartClientPeer(KelPeerInterface *peer, unsigned int maxConnections, unsigned short maxIncoming,
                     const char *command) {
    SocketDescriptor descriptor(0, nullptr);
    peer->SetMaximumIncomingConnections(maxIncoming);
    if (peer->Startup(maxConnections, &descriptor, 1) == STARTUP_OK) return true;
    std::fprintf(stderr, "kelvor %s: cannot open a UDP socket\n", command);
    return false;
}

SystemAddress ConnectToServer(KelPeerInterface *peer, const std::string &host, unsigned short port, TimeMS timeoutMS,
                              const char *what, const std::string &password) {
    // An empty password becomes null with length 0.
    const ConnectOutcome outcome =
        peer->Connect(host.c_str(), port, password.empty() ? nullptr : password.data(), static_cast<int>(password.size()));
    if (outcome != CONNECT_STARTED) {
        Line("cannot connect to %s port %u (%s)", host.c_str(), port,
             outcome == CONNECT_UNRESOLVED_HOST ? "unresolved host" : "bad address");
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < timeoutMS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            // Id and address are copied out because the packet is released before they are used.
            // An empty packet counts as id 0, so data[0] is not read.
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const SystemAddress from = packet->systemAddress;
            peer->DeallocatePacket(packet);
            if (id == ID_CONNECTION_REQUEST_ACCEPTED) {
                if (what != nullptr) Line("connected to %s %s", what, AddressText(from).c_str());
                else Line("connected to %s", AddressText(from).c_str());
                return from;
            }
            if (id == ID_CONNECTION_ATTEMPT_FAILED) {
                Line("no answer from %s: the connection attempt failed", AddressText(from).c_str());
                return UNASSIGNED_SYSTEM_ADDRESS;
            }
            if (const char *refusal = RefusalText(id)) {
                Line("refused by %s: %s", AddressText(from).c_str(), refusal);
                return UNASSIGNED_SYSTEM_ADDRESS;
            }
        }
        // Waiting in short steps keeps the loop from spinning while the deadline is still checked.
        peer->WaitForPacket(10);
    }
    Line("no answer from %s port %u within %u ms", host.c_str(), port, static_cast<unsigned>(timeoutMS));
    return UNASSIGNED_SYSTEM_ADDRESS;
}

} // namespace KelvorTool
