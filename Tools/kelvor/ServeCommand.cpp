// kelvor serve: a peer that answers pings until SIGINT or SIGTERM.
#include "Commands.h"
#include "Options.h"
#include "Printing.h"

#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

void ReportPacket(const Packet *packet) {
    switch (packet->data[0]) {
    case ID_UNCONNECTED_PING:
    case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
        Line("ping from %s (guid %s), answered", AddressText(packet->systemAddress).c_str(),
             GuidText(packet->guid).c_str());
        break;
    default:
        Line("message %u (%u bytes) from %s", packet->data[0], packet->length,
             AddressText(packet->systemAddress).c_str());
        break;
    }
}

} // namespace

int ServeCommand(const Arguments &arguments) {
    Options options(arguments, {"port", "bind", "ping-response", "max-connections"});
    long long port = 0, maxConnections = 32;
    std::string problem;
    if (!options.Ok()) problem = options.Error();
    else if (!options.Positional().empty()) problem = "unexpected argument '" + options.Positional()[0] + "'";
    else if (!options.Has("port")) problem = "--port is required";
    else if (!options.Number("port", 1, 65535, 0, &port) ||
             !options.Number("max-connections", 1, 65535, 32, &maxConnections))
        problem = options.Error();
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor serve: %s\n", problem.c_str());
        std::fprintf(stderr, "usage: kelvor serve --port P [--bind ADDR] [--ping-response TEXT] [--max-connections N]\n");
        return 2;
    }
    const std::string bind = options.Text("bind", "");
    const std::string response = options.Text("ping-response", "");

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    SocketDescriptor descriptor(static_cast<unsigned short>(port), bind.empty() ? nullptr : bind.c_str());
    peer->SetMaximumIncomingConnections(static_cast<unsigned short>(maxConnections));
    peer->SetOfflinePingResponse(response.data(), static_cast<unsigned int>(response.size()));
    const StartupOutcome outcome = peer->Startup(static_cast<unsigned int>(maxConnections), &descriptor, 1);
    if (outcome != STARTUP_OK) {
        std::fprintf(stderr, "kelvor serve: cannot start on %s port %lld (%s)\n", bind.empty() ? "all interfaces" : bind.c_str(),
                     port, outcome == STARTUP_PORT_IN_USE ? "port in use or address not local" : "startup failed");
        KelPeerInterface::DestroyInstance(peer);
        return 1;
    }

    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    const std::string where = bind.empty() ? "all interfaces, port " + std::to_string(peer->GetMyBoundAddress().GetPort())
                                           : AddressText(peer->GetMyBoundAddress());
    Line("serving on %s, guid %s, up to %lld connections", where.c_str(), GuidText(peer->GetMyGUID()).c_str(),
         maxConnections);

    while (!stopRequested) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            if (packet->length > 0) ReportPacket(packet);
            peer->DeallocatePacket(packet);
        }
        KelSleep(5);
    }

    Line("shutting down");
    peer->Shutdown(300);
    KelPeerInterface::DestroyInstance(peer);
    Line("stopped");
    return 0;
}

} // namespace KelvorTool
