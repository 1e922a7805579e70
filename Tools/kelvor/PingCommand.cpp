// kelvor ping: one unconnected ping, and the answer.
#include "Commands.h"
#include "Options.h"
#include "Printing.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <cstdio>

namespace KelvorTool {

using namespace Kelvor;

int PingCommand(const Arguments &arguments) {
    Options options(arguments, {"timeout"});
    long long port = 0, timeout = 1000;
    if (!options.Ok() || options.Positional().size() != 2 ||
        !Options::ParseNumber(options.Positional()[1], 1, 65535, &port) ||
        !options.Number("timeout", 1, 600000, 1000, &timeout)) {
        if (!options.Error().empty()) std::fprintf(stderr, "kelvor ping: %s\n", options.Error().c_str());
        std::fprintf(stderr, "usage: kelvor ping HOST PORT [--timeout MS]\n");
        return 2;
    }
    const std::string host = options.Positional()[0];

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    SocketDescriptor descriptor(0, nullptr);
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        std::fprintf(stderr, "kelvor ping: cannot open a UDP socket\n");
        KelPeerInterface::DestroyInstance(peer);
        return 1;
    }

    int status = 1;
    const TimeUS sent = GetTimeUS();
    if (!peer->Ping(host.c_str(), static_cast<unsigned short>(port), false)) {
        std::fprintf(stderr, "kelvor ping: cannot resolve %s\n", host.c_str());
    } else {
        Packet *pong = nullptr;
        while (pong == nullptr && GetTimeUS() - sent < static_cast<TimeUS>(timeout) * 1000) {
            for (Packet *packet = peer->Receive(); packet != nullptr && pong == nullptr; packet = peer->Receive()) {
                if (packet->length >= 5 && packet->data[0] == ID_UNCONNECTED_PONG) pong = packet;
                else peer->DeallocatePacket(packet);
            }
            if (pong == nullptr) KelSleep(1);
        }
        if (pong != nullptr) {
            const double milliseconds = static_cast<double>(GetTimeUS() - sent) / 1000.0;
            Line("pong from %s: round trip %.2f ms, guid %s, response \"%s\"", AddressText(pong->systemAddress).c_str(),
                 milliseconds, GuidText(pong->guid).c_str(), Printable(pong->data + 5, pong->length - 5).c_str());
            peer->DeallocatePacket(pong);
            status = 0;
        } else {
            Line("no pong from %s:%lld within %lld ms", host.c_str(), port, timeout);
        }
    }
    peer->Shutdown(0);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}


const CommandRegistration registration({"ping", "HOST PORT [--timeout MS]",
            "send an unconnected ping and print the answer",
            PingCommand, 40, nullptr});

} // namespace KelvorTool
