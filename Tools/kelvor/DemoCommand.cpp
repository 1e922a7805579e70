// kelvor demo: two peers in one process, over loopback.
#include "Commands.h"
#include "Printing.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <cstring>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// Waits up to a second for a packet with this identifier; others are released.
Packet *Await(KelPeerInterface *peer, unsigned char id) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < 1000) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            if (packet->length > 0 && packet->data[0] == id) return packet;
            peer->DeallocatePacket(packet);
        }
        KelSleep(1);
    }
    return nullptr;
}

} // namespace

int DemoCommand(const Arguments &arguments) {
    if (!arguments.empty()) {
        std::fprintf(stderr, "usage: kelvor demo\n");
        return 2;
    }
    KelPeerInterface *server = KelPeerInterface::GetInstance();
    KelPeerInterface *client = KelPeerInterface::GetInstance();
    SocketDescriptor serverSocket(0, "127.0.0.1"), clientSocket(0, "127.0.0.1");
    const char response[] = "Kelvor demo server: 0 of 8 players";
    server->SetMaximumIncomingConnections(8);
    server->SetOfflinePingResponse(response, static_cast<unsigned int>(std::strlen(response)));

    int status = 1;
    if (server->Startup(8, &serverSocket, 1) != STARTUP_OK || client->Startup(1, &clientSocket, 1) != STARTUP_OK) {
        Line("demo: could not start two peers on 127.0.0.1");
    } else {
        const SystemAddress serverAddress = server->GetMyBoundAddress();
        Line("server: started on %s, guid %s", AddressText(serverAddress).c_str(), GuidText(server->GetMyGUID()).c_str());
        Line("client: started on %s, guid %s", AddressText(client->GetMyBoundAddress()).c_str(),
             GuidText(client->GetMyGUID()).c_str());

        const TimeUS sent = GetTimeUS();
        client->Ping("127.0.0.1", serverAddress.GetPort(), false);
        Line("client: unconnected ping sent to %s", AddressText(serverAddress).c_str());

        if (Packet *ping = Await(server, ID_UNCONNECTED_PING)) {
            Line("server: ping from %s (guid %s), answered", AddressText(ping->systemAddress).c_str(),
                 GuidText(ping->guid).c_str());
            server->DeallocatePacket(ping);
        }
        if (Packet *pong = Await(client, ID_UNCONNECTED_PONG)) {
            Line("client: pong from %s after %.2f ms: \"%s\"", AddressText(pong->systemAddress).c_str(),
                 static_cast<double>(GetTimeUS() - sent) / 1000.0,
                 Printable(pong->data + 5, pong->length - 5).c_str());
            client->DeallocatePacket(pong);
            status = 0;
        } else {
            Line("client: no pong within a second");
        }
    }
    client->Shutdown(0);
    server->Shutdown(0);
    KelPeerInterface::DestroyInstance(client);
    KelPeerInterface::DestroyInstance(server);
    Line(status == 0 ? "demo: done" : "demo: failed");
    return status;
}

} // namespace KelvorTool
