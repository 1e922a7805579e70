// A chat server and client over Kelvor.
//
//   chat server PORT                  relays every line to everyone else (port 0: any free port)
//   chat client HOST PORT NAME        sends each line typed as "NAME: line"; Ctrl-D (end of input) leaves
//
// The peers run their own threads; the main thread sleeps in WaitForPacket
// until something arrives, and the client's input thread sends straight
// from where it reads (Send may be called from any thread).
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

using namespace Kelvor;

namespace {

const unsigned char ID_CHAT_LINE = ID_USER_PACKET_ENUM; // then the line's text, without a terminator

std::atomic<bool> stopRequested{false};
extern "C" void RequestStop(int) { stopRequested = true; }

std::string Address(const SystemAddress &address) {
    char text[64];
    address.ToString(true, text, ':'); // "127.0.0.1:60000"
    return text;
}

void SendLine(KelPeerInterface *peer, const std::string &text, const AddressOrGUID &to, bool toAllButThat) {
    std::string message(1, static_cast<char>(ID_CHAT_LINE));
    message += text;
    peer->Send(message.data(), static_cast<int>(message.size()), PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, to,
               toAllButThat);
}

std::string LineOf(const Packet *packet) {
    return std::string(reinterpret_cast<const char *>(packet->data) + 1, packet->length - 1);
}

int RunServer(unsigned short port) {
    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    SocketDescriptor socket(port, nullptr);
    if (peer->Startup(32, &socket, 1) != STARTUP_OK) {
        std::printf("could not listen on port %u\n", port);
        KelPeerInterface::DestroyInstance(peer);
        return 1;
    }
    peer->SetMaximumIncomingConnections(32);
    std::printf("chat server on port %u; Ctrl-C stops it\n", peer->GetMyBoundAddress().GetPort());
    std::fflush(stdout);

    while (!stopRequested) {
        peer->WaitForPacket(500); // wakes at once when a packet arrives
        for (Packet *p = peer->Receive(); p != nullptr; peer->DeallocatePacket(p), p = peer->Receive()) {
            switch (p->data[0]) {
            case ID_NEW_INCOMING_CONNECTION: std::printf("%s joined\n", Address(p->systemAddress).c_str()); break;
            case ID_DISCONNECTION_NOTIFICATION: std::printf("%s left\n", Address(p->systemAddress).c_str()); break;
            case ID_CONNECTION_LOST: std::printf("%s was lost\n", Address(p->systemAddress).c_str()); break;
            case ID_CHAT_LINE: SendLine(peer, LineOf(p), p->systemAddress, true); break; // to all but its sender
            default: break;
            }
        }
        std::fflush(stdout);
    }
    peer->Shutdown(300); // tells the clients, waiting up to 300 ms for them to hear it
    KelPeerInterface::DestroyInstance(peer);
    std::printf("server stopped\n");
    return 0;
}

// Why a connection attempt ended, or null when the packet is no such answer.
const char *RefusalText(unsigned char id) {
    switch (id) {
    case ID_CONNECTION_ATTEMPT_FAILED: return "no answer";
    case ID_NO_FREE_INCOMING_CONNECTIONS: return "the server is full";
    case ID_CONNECTION_BANNED: return "banned";
    case ID_INVALID_PASSWORD: return "wrong password";
    case ID_INCOMPATIBLE_PROTOCOL_VERSION: return "another protocol version";
    case ID_IP_RECENTLY_CONNECTED: return "connected too recently";
    default: return nullptr;
    }
}

int RunClient(const char *host, unsigned short port, const std::string &name) {
    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    SocketDescriptor socket; // any free port
    if (peer->Startup(1, &socket, 1) != STARTUP_OK || peer->Connect(host, port, nullptr, 0) != CONNECT_STARTED) {
        std::printf("could not start connecting to %s\n", host);
        KelPeerInterface::DestroyInstance(peer);
        return 1;
    }

    std::atomic<bool> inputEnded{false};
    std::thread input;
    SystemAddress server;
    const char *refusal = nullptr;
    bool connected = false;
    while (refusal == nullptr && !inputEnded && !stopRequested) {
        peer->WaitForPacket(500);
        for (Packet *p = peer->Receive(); p != nullptr; peer->DeallocatePacket(p), p = peer->Receive()) {
            if (p->data[0] == ID_CONNECTION_REQUEST_ACCEPTED && !connected) {
                connected = true;
                server = p->systemAddress;
                std::printf("connected to %s; type a line to send it, Ctrl-D to leave\n", Address(server).c_str());
                input = std::thread([&] {
                    for (std::string line; std::getline(std::cin, line);) SendLine(peer, name + ": " + line, server, false);
                    inputEnded = true;
                });
            } else if (p->data[0] == ID_CHAT_LINE) {
                std::printf("%s\n", LineOf(p).c_str());
            } else if (p->data[0] == ID_DISCONNECTION_NOTIFICATION || p->data[0] == ID_CONNECTION_LOST) {
                refusal = "the server closed the connection";
            } else if (!connected && RefusalText(p->data[0]) != nullptr) {
                refusal = RefusalText(p->data[0]);
            }
        }
        std::fflush(stdout);
    }

    if (refusal != nullptr) std::printf("%s: %s\n", connected ? "disconnected" : "could not connect", refusal);
    // Lines sent before leave before the disconnection notice: both are in order on channel 0.
    if (connected && refusal == nullptr) peer->CloseConnection(server, true);
    peer->Shutdown(300);
    if (input.joinable()) {
        if (!inputEnded) std::printf("press Enter or Ctrl-D to finish\n");
        input.join(); // Send after Shutdown is refused harmlessly
    }
    KelPeerInterface::DestroyInstance(peer);
    return refusal == nullptr ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    if (argc == 3 && std::strcmp(argv[1], "server") == 0) return RunServer(static_cast<unsigned short>(std::atoi(argv[2])));
    if (argc == 5 && std::strcmp(argv[1], "client") == 0)
        return RunClient(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), argv[4]);
    std::printf("usage: chat server PORT\n       chat client HOST PORT NAME\n");
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
