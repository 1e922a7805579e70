// An application built against an installed Kelvor. It checks that the
// headers and the library agree on the version, then starts two peers on
// loopback, one with a plugin of its own, connects them and sends one
// message built with a BitStream. Exits 0 when all of it worked.
#include "BitStream.h"
#include "KelPeerInterface.h"
#include "KelvorVersion.h"
#include "MessageIdentifiers.h"
#include "PluginInterface2.h"

#include <cstdio>
#include <cstring>

using namespace Kelvor;

namespace {

// A plugin defined outside the library: its base class, virtual calls and
// type information come from the library.
class ConnectionCounter : public PluginInterface2 {
  public:
    void OnNewConnection(const SystemAddress &, KelvorGUID, bool) override { ++connections; }
    int connections = 0;
};

bool Fail(const char *what) {
    std::printf("consumer: %s\n", what);
    return false;
}

bool Exchange(KelPeerInterface *server, KelPeerInterface *client, ConnectionCounter &counter) {
    SocketDescriptor serverSocket(0, "127.0.0.1"), clientSocket(0, "127.0.0.1");
    server->AttachPlugin(&counter);
    server->SetMaximumIncomingConnections(1);
    if (server->Startup(1, &serverSocket, 1) != STARTUP_OK) return Fail("the server did not start");
    if (client->Startup(1, &clientSocket, 1) != STARTUP_OK) return Fail("the client did not start");
    if (client->Connect("127.0.0.1", server->GetMyBoundAddress().GetPort(), nullptr, 0) != CONNECT_STARTED)
        return Fail("the connection attempt did not start");

    bool sent = false;
    for (int round = 0; round < 200; ++round) { // at most 200 waits of 100 ms
        client->WaitForPacket(sent ? 0 : 100);
        for (Packet *p = client->Receive(); p != nullptr; client->DeallocatePacket(p), p = client->Receive()) {
            if (p->data[0] != ID_CONNECTION_REQUEST_ACCEPTED) continue;
            BitStream message;
            message.Write(static_cast<MessageID>(ID_USER_PACKET_ENUM));
            message.Write(static_cast<uint32_t>(0xC0FFEE));
            client->Send(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, p->systemAddress, false);
            sent = true;
        }
        if (!sent) continue;
        server->WaitForPacket(100);
        for (Packet *p = server->Receive(); p != nullptr; server->DeallocatePacket(p), p = server->Receive()) {
            if (p->data[0] != ID_USER_PACKET_ENUM) continue;
            BitStream in(p->data, p->length, false);
            MessageID id = 0;
            uint32_t value = 0;
            in.Read(id);
            const bool intact = in.Read(value) && value == 0xC0FFEE;
            server->DeallocatePacket(p);
            if (!intact) return Fail("the message arrived changed");
            if (counter.connections != 1) return Fail("the plugin did not see the connection");
            return true;
        }
    }
    return Fail("the message did not arrive within 20 s");
}

} // namespace

int main() {
    const LibraryVersion version = GetVersion();
    if (version.majorNumber != KELVOR_VERSION_MAJOR || version.minorNumber != KELVOR_VERSION_MINOR ||
        std::strcmp(GetVersionText(), KELVOR_VERSION_TEXT) != 0) {
        std::printf("consumer: headers %s, library %s\n", KELVOR_VERSION_TEXT, GetVersionText());
        return 1;
    }
    KelPeerInterface *server = KelPeerInterface::GetInstance();
    KelPeerInterface *client = KelPeerInterface::GetInstance();
    ConnectionCounter counter;
    const bool ok = Exchange(server, client, counter);
    client->Shutdown(100);
    server->Shutdown(100);
    server->DetachPlugin(&counter);
    KelPeerInterface::DestroyInstance(client);
    KelPeerInterface::DestroyInstance(server);
    if (ok) std::printf("consumer: Kelvor %s connected two peers and delivered a message\n", GetVersionText());
    return ok ? 0 : 1;
}
