// The smallest complete use of the library: a server and a client in one
// process. The client connects, sends one reliable ordered message, the
// server sends it back, and both close cleanly.
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <cstring>

using namespace Kelvor;

namespace {

// Applications number their own messages from ID_USER_PACKET_ENUM on, so that they cannot be
// mistaken for the library's notifications in the switch below.
const unsigned char ID_GREETING = ID_USER_PACKET_ENUM;

// Handles what arrived at one peer; returns true once the echo came back.
bool Pump(KelPeerInterface *peer, const char *name) {
    bool done = false;
    // One call empties the queue. The cases leave the switch with break, never with return, so
    // that each packet reaches DeallocatePacket.
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        switch (packet->data[0]) {
        case ID_NEW_INCOMING_CONNECTION:
            std::printf("%s: %s connected\n", name, packet->systemAddress.ToString(true, ':'));
            break;
        case ID_CONNECTION_REQUEST_ACCEPTED: {
            std::printf("%s: connected to %s, sending a greeting\n", name, packet->systemAddress.ToString(true, ':'));
            // The first byte must equal ID_GREETING, or the receiver's switch drops the message in
            // default. The escape ends at 'h', which is no hex digit; a text starting with a to f
            // would be read into it. sizeof counts the identifier, 13 characters and the
            // terminator, 15 bytes, so the receiver can print the text with %s.
            const char greeting[] = "\x86hello, server";
            peer->Send(greeting, sizeof(greeting), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress,
                       false);
            break;
        }
        case ID_GREETING:
            std::printf("%s: got \"%s\" from %s\n", name, reinterpret_cast<const char *>(packet->data + 1),
                        packet->systemAddress.ToString(true, ':'));
            // The name decides the role: a peer not called "server" takes the greeting as the
            // returned echo and does not send it on, so the message makes one round trip.
            if (std::strcmp(name, "server") == 0) {
                // Echo it back on the same terms.
                peer->Send(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length),
                           PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, packet->systemAddress, false);
            } else {
                done = true;
            }
            break;
        case ID_DISCONNECTION_NOTIFICATION:
            std::printf("%s: %s disconnected\n", name, packet->systemAddress.ToString(true, ':'));
            break;
        default:
            break;
        }
        peer->DeallocatePacket(packet);
    }
    return done;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::printf("usage: sample_echo_over_loopback\n"
                    "Starts a server and a client in this process on 127.0.0.1, sends one reliable ordered\n"
                    "message from the client, echoes it back and closes both; exits 0 when the echo came back.\n");
        return help ? 0 : 2;
    }
    KelPeerInterface *server = KelPeerInterface::GetInstance();
    KelPeerInterface *client = KelPeerInterface::GetInstance();

    SocketDescriptor serverSocket(0, "127.0.0.1"), clientSocket(0, "127.0.0.1");
    server->SetMaximumIncomingConnections(4);
    if (server->Startup(4, &serverSocket, 1) != STARTUP_OK || client->Startup(1, &clientSocket, 1) != STARTUP_OK) {
        std::printf("could not start the peers\n");
        return 1;
    }
    // Both sockets asked for port 0, any free one, so the server's port is known only after
    // Startup.
    const unsigned short port = server->GetMyBoundAddress().GetPort();
    client->Connect("127.0.0.1", port, nullptr, 0);

    bool echoed = false;
    const TimeMS start = GetTimeMS();
    // One thread serves both peers in turn and gives up after 5000 ms. The loop ends at the first
    // true result, so no later Pump can reset echoed.
    while (!echoed && ElapsedMS(GetTimeMS(), start) < 5000) {
        Pump(server, "server");
        echoed = Pump(client, "client");
        KelSleep(1);
    }

    client->CloseConnection(SystemAddress("127.0.0.1", port), true);
    // The server is read for about 200 ms more, 100 rounds of 2 ms, so that the client's departure
    // can arrive and be printed before the peers shut down.
    for (int i = 0; i < 100; ++i) {
        Pump(server, "server");
        KelSleep(2);
    }
    client->Shutdown(100);
    server->Shutdown(100);
    KelPeerInterface::DestroyInstance(client);
    KelPeerInterface::DestroyInstance(server);
    return echoed ? 0 : 1;
}
