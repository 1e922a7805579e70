// kelvor call: connects to a server that answers remote procedure calls
// (kelvor serve --rpc), calls one function by name and prints the outcome.
#include "Commands.h"
#include "Options.h"
#include "Printing.h"
#include "ServerConnection.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "KelString.h"
#include "MessageIdentifiers.h"
#include "RPC4.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const CALL_USAGE =
    "usage: kelvor call HOST PORT NAME [--blocking|--signal] [--ints N[,N...]] [--text S] [--timeout MS]\n";

const TimeMS DISCONNECT_WAIT_MS = 5000;
// A name no server registers: calling it blocking is a round trip that
// comes back (as the remote error) only after the server has handled
// everything sent before it on the same channel.
const char *const ROUND_TRIP_NAME = "";

enum CallKind { CALL_PLAIN, CALL_BLOCKING, CALL_SIGNAL };

struct Settings {
    std::string host;
    unsigned short port = 0;
    std::string name;
    CallKind kind = CALL_PLAIN;
    std::vector<int32_t> ints;
    bool hasText = false;
    std::string text;
    TimeMS timeoutMS = 10000;
};

// A comma list of 32-bit integers; empty items are skipped.
bool ParseInts(const std::string &list, std::vector<int32_t> *ints) {
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        long long value = 0;
        if (end > start) {
            if (!Options::ParseNumber(list.substr(start, end - start), INT32_MIN, INT32_MAX, &value)) return false;
            ints->push_back(static_cast<int32_t>(value));
        }
        start = end + 1;
    }
    return true;
}

// 2 and a message on a usage error, else 0.
int ParseSettings(const Arguments &arguments, Settings *settings) {
    Options options(arguments, {"ints", "text", "timeout"}, {"blocking", "signal"});
    long long port = 0, timeout = 0;
    std::string problem;
    if (!options.Ok()) problem = options.Error();
    else if (options.Positional().size() != 3) problem = "needs HOST, PORT and NAME";
    else if (!Options::ParseNumber(options.Positional()[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (options.Has("blocking") && options.Has("signal")) problem = "--blocking and --signal exclude each other";
    else if (!options.Number("timeout", 1, 3600000, 10000, &timeout)) problem = options.Error();
    else if (!ParseInts(options.Text("ints", ""), &settings->ints))
        problem = "--ints takes whole numbers from " + std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX) +
                  ", separated by commas";
    else if (options.Text("text", "").size() > KelString::MAX_PLAIN_LENGTH)
        problem = "--text takes at most " + std::to_string(KelString::MAX_PLAIN_LENGTH) + " bytes";
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor call: %s\n%s", problem.c_str(), CALL_USAGE);
        return 2;
    }
    settings->host = options.Positional()[0];
    settings->port = static_cast<unsigned short>(port);
    settings->name = options.Positional()[2];
    settings->kind = options.Has("blocking") ? CALL_BLOCKING : options.Has("signal") ? CALL_SIGNAL : CALL_PLAIN;
    settings->hasText = options.Has("text");
    settings->text = options.Text("text", "");
    settings->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

std::string HexBytes(const BitStream &stream) {
    std::string text;
    char byte[4];
    for (unsigned int i = 0; i < stream.GetNumberOfBytesUsed(); ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", stream.GetData()[i]);
        text += byte;
    }
    return text.empty() ? "(empty)" : text;
}

// What the packets that a blocking call gave back say.
struct GivenBack {
    bool notRegistered = false; // the remote error for the name called
    bool roundTripAnswered = false; // the remote error for ROUND_TRIP_NAME
    bool ended = false;             // the connection closed or was lost
};

bool IsRemoteErrorFor(const Packet *packet, const std::string &name) {
    return packet->length >= 3 && packet->data[0] == ID_RPC_REMOTE_ERROR &&
           std::memchr(packet->data + 2, 0, packet->length - 2) != nullptr &&
           name == reinterpret_cast<const char *>(packet->data + 2);
}

// Reads (and releases) the packets waiting, printing what explains a failure.
GivenBack ReadGivenBack(KelPeerInterface *peer, const std::string &name, const SystemAddress &server) {
    GivenBack seen;
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
        if (!seen.notRegistered && IsRemoteErrorFor(packet, name)) {
            Line("not registered: %s", Printable(packet->data + 2, name.size()).c_str());
            seen.notRegistered = true;
        } else if (IsRemoteErrorFor(packet, ROUND_TRIP_NAME)) {
            seen.roundTripAnswered = true;
        } else if (!seen.ended && (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST)) {
            Line("%s %s", id == ID_DISCONNECTION_NOTIFICATION ? "disconnected by" : "lost connection to",
                 AddressText(server).c_str());
            seen.ended = true;
        }
        peer->DeallocatePacket(packet);
    }
    return seen;
}

// Closes with a disconnection notice and waits for the peer to confirm it.
void Disconnect(KelPeerInterface *peer, SystemAddress server) {
    peer->CloseConnection(server, true);
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < DISCONNECT_WAIT_MS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            peer->DeallocatePacket(packet);
            if (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST) return;
        }
        peer->WaitForPacket(10);
    }
}

// Makes the call and prints its outcome; the exit status.
int Call(KelPeerInterface *peer, RPC4 *rpc, const Settings &settings, const SystemAddress &server, bool *ended) {
    BitStream parameters;
    for (int32_t value : settings.ints) parameters.Write(value);
    if (settings.hasText) KelString::Serialize(settings.text.c_str(), &parameters);
    BitStream *given = settings.ints.empty() && !settings.hasText ? nullptr : &parameters;
    const char *name = settings.name.c_str();
    const std::string where = AddressText(server);

    rpc->SetBlockingTimeout(settings.timeoutMS);
    BitStream reply;
    if (settings.kind == CALL_BLOCKING) {
        if (rpc->CallBlocking(name, given, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, server, &reply)) {
            Line("reply: %s", HexBytes(reply).c_str());
            return 0;
        }
        const GivenBack seen = ReadGivenBack(peer, settings.name, server);
        *ended = seen.ended;
        if (!seen.notRegistered && !seen.ended) Line("no reply within %u ms", static_cast<unsigned>(settings.timeoutMS));
        return 1;
    }

    if (settings.kind == CALL_SIGNAL)
        rpc->Signal(name, given, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, server, false, false);
    else rpc->Call(name, given, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, server, false);
    // Nothing answers a plain call or a signal that worked: a blocking
    // round trip behind it on the same channel shows that the server has
    // handled it, and brings any error for it first.
    const bool roundTrip = rpc->CallBlocking(ROUND_TRIP_NAME, nullptr, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0,
                                             server, &reply);
    const GivenBack seen = ReadGivenBack(peer, settings.name, server);
    *ended = seen.ended;
    if (seen.notRegistered || seen.ended) return 1;
    if (!roundTrip && !seen.roundTripAnswered) {
        Line("no reply within %u ms", static_cast<unsigned>(settings.timeoutMS));
        return 1;
    }
    Line("%s %s on %s", settings.kind == CALL_SIGNAL ? "signalled" : "called", name, where.c_str());
    return 0;
}

} // namespace

int CallCommand(const Arguments &arguments) {
    Settings settings;
    if (const int usage = ParseSettings(arguments, &settings)) return usage;

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    RPC4 *rpc = RPC4::GetInstance();
    peer->AttachPlugin(rpc);
    SocketDescriptor descriptor(0, nullptr);
    int status = 1;
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        std::fprintf(stderr, "kelvor call: cannot open a UDP socket\n");
    } else {
        const SystemAddress server = ConnectToServer(peer, settings.host, settings.port, settings.timeoutMS, nullptr);
        if (server != UNASSIGNED_SYSTEM_ADDRESS) {
            bool ended = false;
            status = Call(peer, rpc, settings, server, &ended);
            if (!ended) Disconnect(peer, server);
        }
        peer->Shutdown(300);
    }
    peer->DetachPlugin(rpc);
    RPC4::DestroyInstance(rpc);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"call", "HOST PORT NAME [--blocking|--signal] [--ints N[,N...]] [--text S]\n"
            "       [--timeout MS]",
            "connect to a kelvor serve --rpc and call the function NAME: plain (the\n"
            "default), blocking (prints \"reply: \" and the answer's bytes in hex) or\n"
            "as a signal; parameters are the --ints as big-endian 32-bit integers,\n"
            "then the --text as a length-prefixed string; --timeout (10000 ms)\n"
            "bounds the connection and the answer; exits 1 when NAME is not\n"
            "registered there or no answer came",
            CallCommand, 45, nullptr});

} // namespace KelvorTool
