// kelvor mesh: one member of a fully connected mesh. It connects to the
// peers it is given, and to every system their connection graphs announce,
// follows the host election and, with --ready, a ready event over everyone
// it is connected to. One line per event; at the end the host order.
#include "Commands.h"
#include "Options.h"
#include "PasswordFile.h"
#include "Printing.h"

#include "ConnectionGraph2.h"
#include "FullyConnectedMesh2.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelString.h"
#include "MessageIdentifiers.h"
#include "ReadyEvent.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// A signal handler may portably write just this kind of variable; volatile makes the loop in
// MeshCommand read it anew each time.
volatile std::sig_atomic_t stopRequested = 0;

// Sets the flag and nothing more, as printing or releasing objects is not allowed in a handler;
// the loop does the rest once it wakes.
void RequestStop(int) { stopRequested = 1; }

const char *const MESH_USAGE =
    "usage: kelvor mesh --port P [--bind ADDR] [--peers HOST:PORT[,HOST:PORT...]] [--password-file FILE]\n"
    "                   [--ready ID] [--max-connections N] [--for SECONDS] [--timeout MS]\n";

struct PeerAddress {
    std::string host;
    unsigned short port;
};

// "HOST:PORT[,HOST:PORT...]"; false on anything else.
bool ParsePeers(const std::string &text, std::vector<PeerAddress> *peers) {
    size_t start = 0;
    // An empty item is an error here. For "a:1," the second round starts at 4, the size of the
    // text, and finds an item without a colon. On failure peers may already hold the items before
    // the bad one.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        // The last colon separates the port, so a host may contain colons itself: "::1:5000" gives
        // "::1" and 5000.
        const size_t colon = item.rfind(':');
        long long port = 0;
        if (colon == std::string::npos || colon == 0 ||
            !Options::ParseNumber(item.substr(colon + 1), 1, 65535, &port))
            return false;
        peers->push_back({item.substr(0, colon), static_cast<unsigned short>(port)});
        start = end + 1;
    }
    return !peers->empty();
}

// An empty list gives an empty text. Poll compares these texts to see whether the host order
// changed.
std::string GuidsText(const DataStructures::List<KelvorGUID> &guids) {
    std::string text;
    for (unsigned int i = 0; i < guids.Size(); ++i) text += (i == 0 ? "" : " ") + GuidText(guids[i]);
    return text;
}

// The previous host a local ID_FCM2_NEW_HOST names in its bytes 1-8.
KelvorGUID PreviousHost(const Packet *packet) {
    KelvorGUID previous;
    // One identifier byte and eight of GUID make nine; a shorter packet yields the default GUID
    // instead of a read past its end.
    if (packet->length < 9) return previous;
    BitStream bytes(packet->data, packet->length, false);
    bytes.IgnoreBytes(1);
    bytes.Read(previous);
    return previous;
}

// Turns packets and plugin state into printed lines. Start is called once, then Poll over and
// over, then PrintOrder. It remembers the last ready state and host order printed, so that Poll
// reports changes alone. It owns neither the peer nor the plugins, which must outlive its last
// use.
class MeshMember {
  public:
    MeshMember(KelPeerInterface *meshPeer, FullyConnectedMesh2 &meshPlugin, ReadyEvent &readyPlugin, bool useReady,
               int readyEvent)
        : peer(meshPeer), mesh(meshPlugin), ready(readyPlugin), withReady(useReady), eventId(readyEvent) {}

    void Start() {
        if (withReady) {
            ready.SetEvent(eventId, true);
            // The state printed here is the starting point Poll compares with, so the first line
            // appears whether or not the event is complete.
            readyComplete = ready.IsEventCompleted(eventId);
            Line("ready %d %s", eventId, readyComplete ? "complete" : "waiting");
        }
    }

    // Takes every waiting packet, then reports what changed.
    void Poll() {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            // OnPacket reads the first byte, so an empty packet is skipped, yet it is still handed
            // back below.
            if (packet->length > 0) OnPacket(packet);
            peer->DeallocatePacket(packet);
        }
        // Looked at after all waiting packets are handled, so a state that flips and flips back
        // within one batch prints nothing. As the two differ here, inverting the stored value
        // makes it the current one.
        if (withReady && ready.IsEventCompleted(eventId) != readyComplete) {
            readyComplete = !readyComplete;
            Line("ready %d %s", eventId, readyComplete ? "complete" : "waiting");
        }
        DataStructures::List<KelvorGUID> order;
        mesh.GetHostOrder(order);
        const std::string text = GuidsText(order);
        // The stored text starts out empty, so nothing is printed until there is an order to show.
        if (text != lastOrder) {
            lastOrder = text;
            Line("order %s", text.c_str());
        }
    }

    // Prints the order last seen by Poll even if it has not changed, so it also closes the output.
    void PrintOrder() const { Line("order %s", lastOrder.c_str()); }

  private:
    void OnPacket(Packet *packet) {
        const unsigned char id = packet->data[0];
        const std::string address = AddressText(packet->systemAddress);
        switch (id) {
        case ID_CONNECTION_REQUEST_ACCEPTED:
        case ID_NEW_INCOMING_CONNECTION:
            Line("connected %s guid %s", address.c_str(), GuidText(packet->guid).c_str());
            // Done for connections opened from either side, so the ready event waits for each
            // system that connects.
            if (withReady) ready.AddToWaitList(eventId, packet->guid);
            break;
        case ID_DISCONNECTION_NOTIFICATION:
            Line("disconnected %s guid %s", address.c_str(), GuidText(packet->guid).c_str());
            break;
        case ID_CONNECTION_LOST:
            Line("lost %s guid %s", address.c_str(), GuidText(packet->guid).c_str());
            break;
        case ID_FCM2_NEW_HOST:
            Line("host %s previous %s", GuidText(packet->guid).c_str(), GuidText(PreviousHost(packet)).c_str());
            break;
        default:
            // RefusalText gives null for identifiers that are no refusal, and those packets are
            // passed over silently.
            if (const char *why = RefusalText(id)) Line("cannot connect to %s: %s", address.c_str(), why);
            break;
        }
    }

    KelPeerInterface *peer;
    FullyConnectedMesh2 &mesh;
    ReadyEvent &ready;
    bool withReady;
    int eventId;
    bool readyComplete = false;
    std::string lastOrder;
};

} // namespace

int MeshCommand(const Arguments &arguments) {
    Options options(arguments, {"port", "bind", "peers", "password-file", "ready", "max-connections", "for", "timeout"});
    // A zero in seconds means no time limit and a zero in timeout leaves the peer's own setting
    // alone. Neither can be typed, as --for starts at 1 and --timeout at 100.
    long long port = 0, readyEvent = 0, maxConnections = 16, seconds = 0, timeout = 0;
    std::vector<PeerAddress> peers;
    std::string problem;
    // The first problem found is the one reported, and the Number calls fill in the values as they
    // are checked.
    if (!options.Ok()) problem = options.Error();
    else if (!options.Positional().empty()) problem = "unexpected argument '" + options.Positional()[0] + "'";
    else if (!options.Has("port")) problem = "--port is required (0 lets the system choose)";
    else if (!options.Number("port", 0, 65535, 0, &port) ||
             !options.Number("ready", -2147483648LL, 2147483647LL, 0, &readyEvent) ||
             !options.Number("max-connections", 1, 65535, 16, &maxConnections) ||
             !options.Number("for", 1, 86400, 0, &seconds) || !options.Number("timeout", 100, 600000, 0, &timeout))
        problem = options.Error();
    else if (options.Has("peers") && !ParsePeers(options.Text("peers", ""), &peers))
        problem = "--peers takes HOST:PORT[,HOST:PORT...]";
    std::string password;
    // The password file is looked at only when the options are in order, and a problem with it
    // ends in the same report.
    if (problem.empty()) ReadConnectionPassword(options, &password, &problem);
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor mesh: %s\n%s", problem.c_str(), MESH_USAGE);
        return 2;
    }
    const std::string bind = options.Text("bind", "");

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    ConnectionGraph2 *graph = ConnectionGraph2::GetInstance();
    FullyConnectedMesh2 *mesh = FullyConnectedMesh2::GetInstance();
    ReadyEvent *ready = ReadyEvent::GetInstance();
    peer->AttachPlugin(graph);
    peer->AttachPlugin(mesh);
    peer->AttachPlugin(ready);
    // One password serves three uses: the connections the mesh opens by itself, the incoming ones,
    // and the Connect calls to the peers given.
    mesh->SetConnectOnNewRemoteConnection(true, KelString::NonVariadic(password.c_str()));
    peer->SetMaximumIncomingConnections(static_cast<unsigned short>(maxConnections));
    peer->SetIncomingPassword(password.data(), static_cast<int>(password.size()));
    if (timeout > 0) peer->SetTimeoutTime(static_cast<TimeMS>(timeout), UNASSIGNED_SYSTEM_ADDRESS);
    SocketDescriptor descriptor(static_cast<unsigned short>(port), bind.empty() ? nullptr : bind.c_str());
    const StartupOutcome outcome = peer->Startup(static_cast<unsigned int>(maxConnections), &descriptor, 1);
    // Shared by the failed start and the normal end. Plugins are detached in the reverse order of
    // attaching and before they are destroyed, and the peer goes last.
    auto release = [&] {
        peer->DetachPlugin(ready);
        peer->DetachPlugin(mesh);
        peer->DetachPlugin(graph);
        ReadyEvent::DestroyInstance(ready);
        FullyConnectedMesh2::DestroyInstance(mesh);
        ConnectionGraph2::DestroyInstance(graph);
        KelPeerInterface::DestroyInstance(peer);
    };
    if (outcome != STARTUP_OK) {
        std::fprintf(stderr, "kelvor mesh: cannot start on %s port %lld (%s)\n",
                     bind.empty() ? "all interfaces" : bind.c_str(), port,
                     outcome == STARTUP_PORT_IN_USE ? "port in use or address not local" : "startup failed");
        release();
        return 1;
    }

    // Installed once startup has succeeded; from here on an interruption ends the loop and still
    // prints the order.
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    // Shows the address actually bound, which is how the user learns the port when --port was 0.
    Line("listening on %s", AddressText(peer->GetMyBoundAddress()).c_str());
    Line("guid %s", GuidText(peer->GetMyGUID()).c_str());
    MeshMember member(peer, *mesh, *ready, options.Has("ready"), static_cast<int>(readyEvent));
    // Called before the first Connect, so the line with the starting ready state comes ahead of
    // any connection made or refused.
    member.Start();
    // A peer that cannot be reached is reported and the member runs on, since others can still
    // connect to it.
    for (const PeerAddress &target : peers) {
        const ConnectOutcome connecting = peer->Connect(target.host.c_str(), target.port, password.data(),
                                                        static_cast<int>(password.size()));
        if (connecting == CONNECT_UNRESOLVED_HOST) Line("cannot connect to %s: unknown host", target.host.c_str());
        else if (connecting != CONNECT_STARTED && connecting != CONNECT_ALREADY_PENDING &&
                 connecting != CONNECT_ALREADY_CONNECTED)
            Line("cannot connect to %s:%u", target.host.c_str(), target.port);
    }

    // Sleeps until a packet arrives; wakes at least every 100 ms to notice a
    // signal or the end of --for.
    const TimeMS start = GetTimeMS();
    // The largest --for, 86400 seconds, gives 86400000 ms, which fits in 32 bits.
    while (!stopRequested && (seconds == 0 || ElapsedMS(GetTimeMS(), start) < static_cast<TimeMS>(seconds) * 1000)) {
        peer->WaitForPacket(100);
        // Runs even when the wait ended without a packet, so the ready state and the host order
        // are looked at in each round.
        member.Poll();
    }

    member.PrintOrder();
    peer->Shutdown(500);
    // The member still refers to the plugins destroyed here, so it must not be used after this.
    release();
    return 0;
}

const CommandRegistration registration({"mesh", "--port P [--bind ADDR] [--peers HOST:PORT[,HOST:PORT...]]\n"
            "        [--password-file FILE] [--ready ID] [--max-connections N] [--for SECONDS] [--timeout MS]",
            "join a fully connected mesh: connect to the peers given and to every\n"
            "system they announce, print each host the election picks ('host G\n"
            "previous G') and, with --ready, whether the ready event ID is complete\n"
            "over everyone connected; prints the host order ('order G G ...') as it\n"
            "changes and at the end (after --for, or when interrupted); --timeout\n"
            "sets how soon a silent peer counts as lost",
            MeshCommand, 50, nullptr});

} // namespace KelvorTool
