// kelvor serve: accepts connections, sends every application message back to
// its sender, and prints one line per event, until SIGINT or SIGTERM (with
// --once: until its first connection has ended).
#include "Commands.h"
#include "HandshakeWatch.h"
#include "Options.h"
#include "PasswordFile.h"
#include "Printing.h"
#include "ServeRole.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// The signal handler may interrupt the program at almost any point, so it does no more than set
// this flag. The type makes the write whole, and volatile makes the main loop read it afresh.
volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// The connection requests seen on the socket's receive thread (HandshakeWatch.h).
HandshakeNotes handshakeNotes;

// Runs on the socket's receive thread: only notes the datagram, keeps it.
bool NoteHandshakeDatagram(KVS2RecvStruct *datagram) {
    // Shared between two threads: the receive thread adds here and Server::Poll takes the notes
    // out on the main thread. Judging the handshake is left to the main thread.
    handshakeNotes.Note(datagram->systemAddress, datagram->data, datagram->bytesRead);
    return true;
}

// The address without its port, the form in which --ban entries are given and IsBanned is asked.
std::string IpText(const SystemAddress &address) {
    char text[64];
    address.ToString(false, text, ':');
    return text;
}

// What was echoed to one connected system, kept by guid from its arrival until it ends, for the
// closing line.
struct Connection {
    SystemAddress address;
    unsigned long long messages = 0;
    unsigned long long bytes = 0;
};

// How long a handshake is followed before it is dropped without a line. The test is "greater
// than", so one first seen at 1000 is still kept at 16000 and goes at 16001.
const TimeMS HANDSHAKE_GIVE_UP_MS = 15000;

// ServeCommand owns the roles and Server borrows them by reference. Their order matters: it is the
// order in which packets are offered.
typedef std::vector<std::unique_ptr<ServeRole>> Roles;

// One Poll is one pass of the main loop: handshake notes from the receive thread, then waiting
// packets, then the roles' own work, then the handshakes still pending. Packets go to the roles
// first, and what none of them claims is echoed or printed here. The peer and the roles must
// outlive this object.
class Server {
  public:
    Server(KelPeerInterface *serverPeer, unsigned int connectionLimit, bool stopAfterFirst, Roles &servedRoles)
        : peer(serverPeer), maxConnections(connectionLimit), once(stopAfterFirst), roles(servedRoles) {}

    // False once the server should stop; status is then the exit status.
    bool Poll();
    // Polled every millisecond while anything is going on, so echoes and
    // handshake states are seen promptly; at leisure otherwise.
    bool Busy() const { return !pending.Empty() || !connections.empty(); }
    int Status() const { return status; }

  private:
    // The first role to return true claims the packet, and the roles after it do not see it.
    // Application messages are offered too, so a role can keep one from being echoed.
    bool OfferToRoles(Packet *packet) {
        for (const auto &role : roles)
            if (role->OnPacket(packet)) return true;
        return false;
    }
    void OnPacket(Packet *packet);
    void Echo(const Packet *packet);
    // A connection ended: by a disconnection notice (clean) or lost.
    void Ended(const Packet *packet, bool clean);
    void OnHandshakeNote(const HandshakeNote &note, TimeMS now);
    void FollowHandshakes(TimeMS now);
    // Prints a refusal unless this address had the same one moments ago (the
    // client keeps retrying until it hears the answer).
    void ReportRefusal(const SystemAddress &address, const std::string &why, TimeMS now);

    KelPeerInterface *peer;
    unsigned int maxConnections;
    bool once;
    Roles &roles;
    bool finished = false;
    int status = 0;
    std::map<KelvorGUID, Connection> connections;
    FollowedHandshakes pending;
    RefusalReports refusals;
};

bool Server::Poll() {
    // One clock reading serves the whole pass, so notes and time limits are judged against the
    // same moment.
    const TimeMS now = GetTimeMS();
    // Notes go before packets: if a handshake finishes within the same pass,
    // ID_NEW_INCOMING_CONNECTION then finds the entry that the note created and forgets it.
    for (const HandshakeNote &note : handshakeNotes.Take()) OnHandshakeNote(note, now);
    for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        // The length test comes first because the roles and OnPacket read data[0] unchecked. The
        // packet is released right after, so neither may keep a pointer into it.
        if (packet->length > 0 && !OfferToRoles(packet)) OnPacket(packet);
        peer->DeallocatePacket(packet);
    }
    for (const auto &role : roles) role->Update();
    // Comes after the packets, so that connections just reported are no longer pending.
    FollowHandshakes(now);
    return !finished;
}

void Server::OnPacket(Packet *packet) {
    const unsigned char id = packet->data[0];
    // Ids from ID_USER_PACKET_ENUM upwards belong to the application; those below are the
    // library's own notices.
    if (id >= ID_USER_PACKET_ENUM) {
        Echo(packet);
        return;
    }
    switch (id) {
    case ID_NEW_INCOMING_CONNECTION: {
        // Assigning replaces an entry left under the same guid, so the counters of a new
        // connection start at zero.
        connections[packet->guid] = Connection{packet->systemAddress};
        // The key must be the same AddressText form that OnHandshakeNote uses, or the entry would
        // not be found.
        pending.Forget(AddressText(packet->systemAddress));
        Line("connection from %s, guid %s, MTU %d (%u of %u connected)", AddressText(packet->systemAddress).c_str(),
             GuidText(packet->guid).c_str(), peer->GetMTUSize(packet->systemAddress), peer->NumberOfConnections(),
             maxConnections);
        break;
    }
    case ID_DISCONNECTION_NOTIFICATION:
        Ended(packet, true);
        break;
    case ID_CONNECTION_LOST:
        Ended(packet, false);
        break;
    // Nothing is sent from here; the case just reports the ping.
    case ID_UNCONNECTED_PING:
    case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
        Line("ping from %s (guid %s), answered", AddressText(packet->systemAddress).c_str(),
             GuidText(packet->guid).c_str());
        break;
    // Shows notices that no role claimed by their number, so that they do not vanish unseen.
    default:
        Line("message %u (%u bytes) from %s", id, packet->length, AddressText(packet->systemAddress).c_str());
        break;
    }
}

// Application messages go back to their sender as they came, reliable and
// ordered. A packet does not say which ordering channel it came on, so all
// echoes share channel 0: one sender's ordered messages stay in order.
void Server::Echo(const Packet *packet) {
    peer->Send(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length), PRIORITY_IMMEDIATE,
               DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(packet), false);
    // The echo has gone out by now even if the sender has no entry; without one, it is just not
    // counted. Lengths include the message id byte: messages of 10 and 20 bytes give 2 messages,
    // 30 bytes.
    const auto found = connections.find(packet->guid);
    if (found == connections.end()) return;
    ++found->second.messages;
    found->second.bytes += packet->length;
}

void Server::Ended(const Packet *packet, bool clean) {
    const auto found = connections.find(packet->guid);
    // A system without an entry is still reported, with zero counts.
    const unsigned long long messages = found == connections.end() ? 0 : found->second.messages;
    const unsigned long long bytes = found == connections.end() ? 0 : found->second.bytes;
    // The counts were copied out above because erasing makes the iterator invalid.
    if (found != connections.end()) connections.erase(found);
    const std::string address = AddressText(packet->systemAddress);
    const std::string what = clean ? address + " disconnected" : "lost connection to " + address;
    Line("%s (guid %s) after echoing %llu messages, %llu bytes (%u of %u connected)", what.c_str(),
         GuidText(packet->guid).c_str(), messages, bytes, peer->NumberOfConnections(), maxConnections);
    // With --once the first ending settles the exit status: 0 for a clean disconnection, 1 for a
    // lost connection. Poll returns false at the end of this pass, after the packets still waiting
    // have been handled.
    if (once) {
        finished = true;
        status = clean ? 0 : 1;
    }
}

// Each request of a handshake starts or refreshes the follow-up of its
// sender; the first request (5) comes earliest, the second (7) is where the
// peer decides on a free slot.
void Server::OnHandshakeNote(const HandshakeNote &note, TimeMS now) {
    // Checked before anything else, so a banned sender is not entered among the pending
    // handshakes.
    if (peer->IsBanned(IpText(note.sender).c_str())) {
        ReportRefusal(note.sender, "banned", now);
        return;
    }
    const LinkState state = peer->GetConnectionState(note.sender);
    if (state == LINK_CONNECTED) return; // a late duplicate of a finished handshake
    const std::string key = AddressText(note.sender);
    // Fullness is judged at the second request, and just for a sender that holds no slot: one
    // already connecting has its place and must not be called refused. With 2 of 2 connected, a
    // third system's second request prints "server full (2 of 2 connected)".
    if (note.id == ID_OPEN_CONNECTION_REQUEST_2 && (state == LINK_NONE || state == LINK_CLOSED) &&
        peer->NumberOfConnections() >= peer->GetMaximumIncomingConnections()) {
        // Large enough: even two ten-digit counts make 48 characters and the terminator.
        char why[64];
        std::snprintf(why, sizeof(why), "server full (%u of %u connected)", peer->NumberOfConnections(),
                      peer->GetMaximumIncomingConnections());
        ReportRefusal(note.sender, why, now);
        // The refusal has been reported, so following this handshake further would only wait for
        // the time limit.
        pending.Forget(key);
        return;
    }
    pending.Follow(key, note.sender, now);
}

// A wrong password shows as a slot closing silently; a slot that goes
// without ever connecting is reported as an abandoned handshake.
void Server::FollowHandshakes(TimeMS now) {
    // The iterator is advanced at the bottom, because an entry may be erased on the way. The peer
    // gives no event for these endings, so they are read from how the link state changes between
    // passes.
    for (auto it = pending.All().begin(); it != pending.All().end();) {
        PendingHandshake &handshake = it->second;
        const SystemAddress &address = handshake.address;
        const LinkState state = peer->GetConnectionState(address);
        bool done = false;
        if (state == LINK_CONNECTING) {
            // Remembered across passes: once the slot is gone, this flag is what tells a failed
            // handshake from one that has not reached a slot yet.
            handshake.slotSeen = true;
        } else if (state == LINK_CLOSING_SILENTLY) {
            handshake.slotSeen = true;
            // Noted now and reported when the slot has gone. A wrong password typically runs
            // connecting, closing silently, no slot; the third state prints the refusal and
            // removes the entry.
            handshake.refusedPassword = true;
        } else if (state == LINK_CONNECTED) {
            done = true; // ID_NEW_INCOMING_CONNECTION reports it
        } else if (handshake.slotSeen) {
            if (handshake.refusedPassword) ReportRefusal(address, "wrong password", now);
            else Line("handshake from %s ended before it connected", it->first.c_str());
            done = true;
        }
        // Drops what no state change has settled, such as a sender whose first request was never
        // followed by a second.
        if (!done && ElapsedMS(now, handshake.firstSeen) > HANDSHAKE_GIVE_UP_MS) done = true;
        // erase returns the next entry, so the loop goes on correctly; the references taken above
        // are dead from here on.
        it = done ? pending.All().erase(it) : std::next(it);
    }
}

void Server::ReportRefusal(const SystemAddress &address, const std::string &why, TimeMS now) {
    if (refusals.ShouldReport(AddressText(address), why, now))
        Line("refused %s: %s", AddressText(address).c_str(), why.c_str());
}

// Every connection's statistics, one block each.
void PrintConnectionStatistics(KelPeerInterface *peer) {
    // The three lists run in parallel: index i is the same connection in each. The guids are
    // needed for the call but not printed.
    DataStructures::List<SystemAddress> addresses;
    DataStructures::List<KelvorGUID> guids;
    DataStructures::List<KelvorStatistics> statistics;
    peer->GetStatisticsList(addresses, guids, statistics);
    if (addresses.Size() == 0) Line("statistics: no connections");
    for (unsigned int i = 0; i < addresses.Size(); ++i)
        PrintStatistics("statistics for " + AddressText(addresses[i]) + ":", statistics[i], 1);
}

const char *const SERVE_USAGE =
    "usage: kelvor serve --port P [--bind ADDR] [--max-connections N] [--password-file FILE]\n"
    "                    [--ban IP[,IP...]] [--ping-response TEXT] [--stats SECONDS] [--once]\n"
    "                    [role options: kelvor serve --help]\n";

// Serve's own options and those of every role.
Options ParseServeOptions(const Arguments &arguments) {
    // The parser must know beforehand which options take a value, so the roles' names are gathered
    // before anything is parsed. Putting an option into the wrong set would change how the
    // argument after it is read.
    std::set<std::string> values{"port", "bind", "ping-response", "max-connections", "password-file", "ban", "stats"};
    std::set<std::string> flags{"once"};
    for (const ServeRoleInfo &role : AllServeRoles()) {
        values.insert(role.valueOptions.begin(), role.valueOptions.end());
        flags.insert(role.flagOptions.begin(), role.flagOptions.end());
    }
    return Options(arguments, values, flags);
}

// The roles the options ask for; false (with *problem) on a bad value.
bool ChooseRoles(Options &options, Roles *roles, std::string *problem) {
    // Wanted has three answers: true takes the role, false with an empty problem leaves it out,
    // and false with a text stops the search. The problem must therefore be empty on entry. A role
    // left out is destroyed at the end of its turn.
    for (const ServeRoleInfo &info : AllServeRoles()) {
        std::unique_ptr<ServeRole> role = info.make();
        if (role->Wanted(options, problem)) roles->push_back(std::move(role));
        else if (!problem->empty()) return false;
    }
    return true;
}

} // namespace

// Returns 2 for bad options, 1 if a role or the peer cannot start, and otherwise the server's
// status. The order is fixed: options, peer settings, roles attached, Startup, the loop, then the
// roles stopped before the peer is shut down.
int ServeCommand(const Arguments &arguments) {
    Options options = ParseServeOptions(arguments);
    Roles roles;
    long long port = 0, maxConnections = 32, statsSeconds = 0;
    std::string problem;
    // The chain stops at the first problem, and the steps after it run only while there is none,
    // so one message is printed and no role loads its files for a command line already refused.
    if (!options.Ok()) problem = options.Error();
    else if (!options.Positional().empty()) problem = "unexpected argument '" + options.Positional()[0] + "'";
    else if (!options.Has("port")) problem = "--port is required (0 lets the system choose)";
    else if (!options.Number("port", 0, 65535, 0, &port) ||
             !options.Number("max-connections", 1, 65535, 32, &maxConnections) ||
             !options.Number("stats", 1, 86400, 0, &statsSeconds))
        problem = options.Error();
    std::string password;
    if (problem.empty()) ReadConnectionPassword(options, &password, &problem);
    if (problem.empty()) ChooseRoles(options, &roles, &problem);
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor serve: %s\n%s", problem.c_str(), SERVE_USAGE);
        return 2;
    }
    const std::string bind = options.Text("bind", "");
    const std::string response = options.Text("ping-response", "");
    const std::string bans = options.Text("ban", "");

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    // The cast cannot cut the port, as 0 to 65535 was enforced above. A null address stands for
    // all interfaces.
    SocketDescriptor descriptor(static_cast<unsigned short>(port), bind.empty() ? nullptr : bind.c_str());
    peer->SetMaximumIncomingConnections(static_cast<unsigned short>(maxConnections));
    peer->SetOfflinePingResponse(response.data(), static_cast<unsigned int>(response.size()));
    peer->SetIncomingPassword(password.data(), static_cast<int>(password.size()));
    // Splits at commas and skips empty pieces. For "a,,b" the pieces are 0 to 1 (added), 2 to 2
    // (skipped) and 3 to 4 (added); start then becomes 5, past the size of 4, and the loop ends.
    for (size_t start = 0; start < bans.size();) {
        size_t end = bans.find(',', start);
        if (end == std::string::npos) end = bans.size();
        if (end > start) peer->AddToBanList(bans.substr(start, end - start).c_str());
        start = end + 1;
    }
    // Installed before Startup, so that the first datagram is already noted.
    peer->SetIncomingDatagramEventHandler(NoteHandshakeDatagram);
    // Serve's own socket comes first and roles may append theirs. The array is passed on after the
    // last role has had its turn, because growing the vector can move it.
    std::vector<SocketDescriptor> sockets{descriptor};
    for (size_t i = 0; i < roles.size(); ++i) {
        roles[i]->AddSockets(&sockets);
        std::string why;
        // On failure the roles attached earlier are stopped in reverse: if role 2 fails, 1 and
        // then 0. The failing role gets no Stop, so it must leave no plugin attached and release
        // the rest in its destructor.
        if (!roles[i]->Attach(peer, &why)) {
            std::fprintf(stderr, "kelvor serve: %s\n", why.c_str());
            while (i-- > 0) roles[i]->Stop(peer);
            KelPeerInterface::DestroyInstance(peer);
            return 1;
        }
    }
    const StartupOutcome outcome = peer->Startup(static_cast<unsigned int>(maxConnections), sockets.data(),
                                                 static_cast<unsigned int>(sockets.size()));
    if (outcome != STARTUP_OK) {
        // By now each role has attached, so each gets its Stop, and before the peer is destroyed.
        for (const auto &role : roles) role->Stop(peer);
        std::fprintf(stderr, "kelvor serve: cannot start on %s:%lld (%s)\n", bind.empty() ? "0.0.0.0" : bind.c_str(), port,
                     outcome == STARTUP_PORT_IN_USE          ? "port in use"
                     : outcome == STARTUP_BAD_SOCKET_ADDRESS ? "address not local"
                                                             : "startup failed");
        KelPeerInterface::DestroyInstance(peer);
        return 1;
    }

    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    // The port is asked of the peer rather than taken from the option, because with --port 0 the
    // system has chosen it.
    const std::string where = bind.empty()
                                  ? "0.0.0.0:" + std::to_string(peer->GetMyBoundAddress().GetPort()) + " (all interfaces)"
                                  : AddressText(peer->GetMyBoundAddress());
    Line("serving on %s, guid %s, up to %lld connections%s", where.c_str(), GuidText(peer->GetMyGUID()).c_str(),
         maxConnections, password.empty() ? "" : ", password required");

    // After the "serving on" line, so the roles' lines follow it, and after Startup, when ports
    // are known.
    for (const auto &role : roles) role->Started(peer);

    Server server(peer, static_cast<unsigned int>(maxConnections), options.Has("once"), roles);
    TimeMS lastStatistics = GetTimeMS();
    // The signal flag is tested before Poll, and a Poll that returns false ends the loop without
    // another sleep.
    while (!stopRequested && server.Poll()) {
        // The first block comes after one full interval, not at once. The longest interval, 86400
        // seconds, is 86400000 ms and fits in 32 bits.
        if (statsSeconds > 0 && ElapsedMS(GetTimeMS(), lastStatistics) >= static_cast<TimeMS>(statsSeconds) * 1000) {
            lastStatistics = GetTimeMS();
            PrintConnectionStatistics(peer);
        }
        KelSleep(server.Busy() ? 1 : 5);
    }

    Line("shutting down");
    // Roles detach their plugins while the peer is still alive; their destructors run later, when
    // this function returns and the peer is gone.
    for (const auto &role : roles) role->Stop(peer);
    peer->Shutdown(300);
    peer->SetIncomingDatagramEventHandler(nullptr);
    KelPeerInterface::DestroyInstance(peer);
    Line("stopped");
    // 0 after a signal, unless --once had already recorded a lost connection.
    return server.Status();
}


// Built during static initialization, which makes the command known before main runs. Being const,
// the name stays private to this source, so other registrations can share it.
const CommandRegistration registration({"serve", "--port P [--bind ADDR] [--max-connections N] [--password-file FILE]\n"
            "        [--ban IP[,IP...]] [--ping-response TEXT] [--stats SECONDS] [--once]",
            "accept connections and send every application message back to its\n"
            "sender; one line per event; runs until interrupted (--once: until the\n"
            "first connection ends); port 0 lets the system choose; --stats prints\n"
            "every connection's statistics at that interval",
            ServeCommand, 20, PrintServeRoles});

} // namespace KelvorTool
