// kelvor nat-type: asks a detection server (kelvor serve --facilitator
// --detect ...) which kind of NAT stands between this host and it.
#include "Commands.h"
#include "Options.h"
#include "Printing.h"
#include "ServerConnection.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "NatTypeDetectionClient.h"
#include "NatTypeDetectionCommon.h"

#include <cstdio>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// The detected type, or -1 when none came within the time.
int AwaitNatType(KelPeerInterface *peer, const SystemAddress &server, TimeMS timeoutMS) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < timeoutMS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const bool result = id == ID_NAT_TYPE_DETECTION_RESULT && packet->generatedLocally && packet->length >= 2;
            const int type = result ? packet->data[1] : -1;
            const bool lost = packet->systemAddress == server &&
                              (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST);
            peer->DeallocatePacket(packet);
            if (result) return type;
            if (lost) {
                Line("lost connection to %s", AddressText(server).c_str());
                return -1;
            }
        }
        KelSleep(1);
    }
    Line("no result from %s within %u ms", AddressText(server).c_str(), static_cast<unsigned>(timeoutMS));
    return -1;
}

} // namespace

int NatTypeCommand(const Arguments &arguments) {
    Options options(arguments, {"timeout"});
    long long port = 0, timeout = 0;
    if (!options.Ok() || options.Positional().size() != 2 ||
        !Options::ParseNumber(options.Positional()[1], 1, 65535, &port) ||
        !options.Number("timeout", 1, 3600000, 10000, &timeout)) {
        if (!options.Error().empty()) std::fprintf(stderr, "kelvor nat-type: %s\n", options.Error().c_str());
        std::fprintf(stderr, "usage: kelvor nat-type HOST PORT [--timeout MS]\n");
        return 2;
    }
    const TimeMS timeoutMS = static_cast<TimeMS>(timeout);

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    NatTypeDetectionClient *client = NatTypeDetectionClient::GetInstance();
    peer->AttachPlugin(client);
    int type = -1;
    if (StartClientPeer(peer, 2, 0, "nat-type")) {
        const SystemAddress server = ConnectToServer(peer, options.Positional()[0], static_cast<unsigned short>(port),
                                                     timeoutMS, "detection server");
        if (server != UNASSIGNED_SYSTEM_ADDRESS) {
            client->DetectNATType(server);
            type = AwaitNatType(peer, server, timeoutMS);
        }
        peer->Shutdown(300);
    }
    peer->DetachPlugin(client);
    NatTypeDetectionClient::DestroyInstance(client);
    KelPeerInterface::DestroyInstance(peer);

    if (type < 0) {
        Line("NAT type: no result");
        return 1;
    }
    const NATTypeDetectionResult result = static_cast<NATTypeDetectionResult>(type);
    Line("NAT type: %s (%s)", NATTypeDetectionResultToString(result), NATTypeDetectionResultToStringFriendly(result));
    // Unknown: the server could not tell (its probe sockets are not bound).
    return result == NAT_TYPE_UNKNOWN ? 1 : 0;
}

const CommandRegistration registration({"nat-type", "HOST PORT [--timeout MS]",
                                        "ask a detection server (kelvor serve --facilitator --detect ...)\n"
                                        "which kind of NAT this host is behind: 'NAT type: Port restricted\n"
                                        "(Moderate)' and the like, or 'NAT type: no result'. --timeout\n"
                                        "(10000) bounds the connection and the detection each",
                                        NatTypeCommand, 60, nullptr});

} // namespace KelvorTool
