// kelvor demo: a server and two clients in one process, over loopback. The
// clients connect, client A's chat lines go through the server to client B
// reliable and ordered, client B streams position updates unreliable and
// sequenced, client A sends one message with a delivery receipt; then both
// connections close with a disconnection notice, one from each end.
#include "Commands.h"
#include "Printing.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// The first byte of each demo message. Starting at ID_USER_PACKET_ENUM keeps these ids clear of
// the library's own, and the default case in OnPacket depends on that split.
enum DemoMessage : unsigned char {
    ID_DEMO_CHAT = ID_USER_PACKET_ENUM,
    ID_DEMO_POSITION,
    ID_DEMO_CONFIRM,
};

const int CHAT_LINES = 10;
// An update's number travels in a single byte, 0 to 19 here, so this must stay small enough to
// fit.
const int POSITION_UPDATES = 20;
const TimeMS STEP_LIMIT_MS = 2000;

// The values index peers, connected, disconnected and ROLE_NAMES. Loops from CLIENT_A up to ROLES
// cover just the clients, so the server has to stay first.
enum Role { SERVER = 0, CLIENT_A = 1, CLIENT_B = 2, ROLES = 3 };
const char *const ROLE_NAMES[ROLES] = {"server", "client A", "client B"};

// Runs all three peers on the calling thread. Each step sends something and then calls PumpUntil,
// which receives for every peer and passes packets to OnPacket. The handlers record what arrived
// in the counters and flags below, and the step's condition watches those. Nothing is received
// outside PumpUntil, so a step that skipped it would see no change.
class Demo {
  public:
    Demo();
    ~Demo();
    int Run();

  private:
    bool Start();
    // Polls every peer until done() holds; false after the limit, which
    // fails the demo when the step was required.
    bool PumpUntil(const char *what, const std::function<bool()> &done, TimeMS limitMS = STEP_LIMIT_MS,
                   bool required = true);
    void OnPacket(Role role, const Packet *packet);
    void OnServerMessage(const Packet *packet);
    void OnClientMessage(Role role, const Packet *packet);
    std::string NameOf(const KelvorGUID &guid) const;

    bool ConnectBoth();
    bool ReliableOrdered();
    bool UnreliableSequenced();
    bool Receipted();
    bool DisconnectBoth();
    void PrintSummary() const;

    KelPeerInterface *peers[ROLES];
    // Set by Start once the server's port is known; the client steps need it.
    SystemAddress serverAddress;
    bool connected[ROLES] = {};
    int incoming = 0;
    bool disconnected[ROLES] = {};
    bool closedByServer = false; // who ended client B's connection, for the wording
    // Counts across both closings: 1 after client A's, 2 after client B's. DisconnectBoth waits
    // for these exact values.
    int serverSawDisconnections = 0;
    int chatForwarded = 0;
    int chatReceived = 0;
    bool chatInOrder = true;
    int positionsReceived = 0;
    // Starts below 0 so that the first update, number 0, counts as newer.
    int lastPosition = -1;
    bool positionsSequenced = true;
    uint32_t receipt = 0;
    bool receiptAcked = false;
    bool confirmSeen = false;
    // Never reset. It is set when a required wait times out or a connection is lost, and Run then
    // reports failure even if every step returned true.
    bool failed = false;
};

Demo::Demo() {
    // The loop variable is a reference to the pointer, so the assignment fills the array itself.
    for (KelPeerInterface *&peer : peers) peer = KelPeerInterface::GetInstance();
}

// Covers all three peers even when Start gave up partway, so Start can return without cleaning up.
Demo::~Demo() {
    for (KelPeerInterface *peer : peers) {
        peer->Shutdown(0);
        KelPeerInterface::DestroyInstance(peer);
    }
}

bool Demo::Start() {
    // Port 0 lets the system pick a free port, so the demo needs no fixed one.
    SocketDescriptor socket(0, "127.0.0.1");
    peers[SERVER]->SetMaximumIncomingConnections(8);
    if (peers[SERVER]->Startup(8, &socket, 1) != STARTUP_OK) return false;
    for (int role = CLIENT_A; role < ROLES; ++role) {
        SocketDescriptor clientSocket(0, "127.0.0.1");
        if (peers[role]->Startup(1, &clientSocket, 1) != STARTUP_OK) return false;
    }
    // Must follow Startup, because the port is chosen there.
    serverAddress = peers[SERVER]->GetMyBoundAddress();
    for (int role = SERVER; role < ROLES; ++role)
        Line("%s: started on %s, guid %s", ROLE_NAMES[role], AddressText(peers[role]->GetMyBoundAddress()).c_str(),
             GuidText(peers[role]->GetMyGUID()).c_str());
    return true;
}

// Tests done() before anything else, so a condition that already holds returns at once without
// receiving.
bool Demo::PumpUntil(const char *what, const std::function<bool()> &done, TimeMS limitMS, bool required) {
    const TimeMS start = GetTimeMS();
    while (!done()) {
        if (ElapsedMS(GetTimeMS(), start) >= limitMS) {
            if (required) {
                Line("demo: %s did not happen within %u ms", what, static_cast<unsigned>(limitMS));
                failed = true;
            }
            return false;
        }
        // Every peer is served whichever one the step waits for: a chat line reaches client B only
        // if the server's queue is handled here as well.
        for (int role = SERVER; role < ROLES; ++role) {
            for (Packet *packet = peers[role]->Receive(); packet != nullptr; packet = peers[role]->Receive()) {
                // The handlers read data[0] without a check of their own, so empty packets are
                // stopped here.
                if (packet->length > 0) OnPacket(static_cast<Role>(role), packet);
                peers[role]->DeallocatePacket(packet);
            }
        }
        KelSleep(1);
    }
    return true;
}

// Every peer lives in this process, so a GUID can be matched against the peers' own. Any other is
// printed as a number.
std::string Demo::NameOf(const KelvorGUID &guid) const {
    for (int role = SERVER; role < ROLES; ++role)
        if (peers[role]->GetMyGUID() == guid) return ROLE_NAMES[role];
    return "guid " + GuidText(guid);
}

void Demo::OnPacket(Role role, const Packet *packet) {
    const char *me = ROLE_NAMES[role];
    switch (packet->data[0]) {
    case ID_CONNECTION_REQUEST_ACCEPTED:
        connected[role] = true;
        Line("%s: connected to the server at %s, MTU %d", me, AddressText(packet->systemAddress).c_str(),
             peers[role]->GetMTUSize(packet->systemAddress));
        break;
    case ID_NEW_INCOMING_CONNECTION:
        ++incoming;
        Line("%s: new connection from %s (%s), MTU %d", me, AddressText(packet->systemAddress).c_str(),
             NameOf(packet->guid).c_str(), peers[role]->GetMTUSize(packet->systemAddress));
        break;
    // Both ends get this notice whichever side closed, so each closing is recorded once for the
    // server and once for the client.
    case ID_DISCONNECTION_NOTIFICATION:
        if (role == SERVER) {
            ++serverSawDisconnections;
            if (closedByServer) Line("server: closed the connection to %s", NameOf(packet->guid).c_str());
            else Line("server: %s disconnected", NameOf(packet->guid).c_str());
        } else {
            disconnected[role] = true;
            if (role == CLIENT_B && closedByServer) Line("%s: the server closed the connection", me);
            else Line("%s: disconnected from the server", me);
        }
        break;
    case ID_CONNECTION_LOST:
        failed = true;
        Line("%s: lost the connection to %s", me, NameOf(packet->guid).c_str());
        break;
    case ID_SND_RECEIPT_ACKED:
    case ID_SND_RECEIPT_LOSS: {
        uint32_t number = 0;
        // The receipt number follows the id byte, so it needs 5 bytes in all. It is copied with
        // memcpy because data + 1 need not be aligned for a uint32_t.
        if (packet->length >= 5) std::memcpy(&number, packet->data + 1, sizeof(number));
        const bool acked = packet->data[0] == ID_SND_RECEIPT_ACKED;
        // A notice for another receipt is printed but leaves the state of the awaited one alone.
        if (number == receipt) receiptAcked = acked;
        Line("%s: %s for receipt %u", me, acked ? "ID_SND_RECEIPT_ACKED" : "ID_SND_RECEIPT_LOSS",
             static_cast<unsigned>(number));
        break;
    }
    default:
        // Library notices that the demo does not use end here.
        if (packet->data[0] < ID_USER_PACKET_ENUM) break;
        if (role == SERVER) OnServerMessage(packet);
        else OnClientMessage(role, packet);
        break;
    }
}

void Demo::OnServerMessage(const Packet *packet) {
    switch (packet->data[0]) {
    case ID_DEMO_CHAT:
        // Passed on to client B as it came: reliable and ordered.
        peers[SERVER]->Send(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length),
                            PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, peers[CLIENT_B]->GetMyGUID(), false);
        ++chatForwarded;
        break;
    case ID_DEMO_POSITION:
        // One byte of id and one of position.
        if (packet->length >= 2) {
            const int position = packet->data[1];
            // A gap is fine, a repeat or a step back is not: 3, 5, 6 keeps the flag, while 3, 5, 5
            // or 3, 5, 4 clears it.
            if (position <= lastPosition) positionsSequenced = false;
            lastPosition = position;
            ++positionsReceived;
        }
        break;
    case ID_DEMO_CONFIRM:
        confirmSeen = true;
        Line("server: receipted message from %s: \"%s\"", NameOf(packet->guid).c_str(),
             Printable(packet->data + 1, packet->length - 1).c_str());
        break;
    default:
        break;
    }
}

void Demo::OnClientMessage(Role role, const Packet *packet) {
    // Only client B expects chat, and a message needs at least one byte of text after the id.
    if (role != CLIENT_B || packet->data[0] != ID_DEMO_CHAT || packet->length < 2) return;
    const std::string text = Printable(packet->data + 1, packet->length - 1);
    char expected[32];
    std::snprintf(expected, sizeof(expected), "chat line %d", chatReceived + 1);
    if (text != expected) chatInOrder = false;
    ++chatReceived;
    if (chatReceived == 1 || chatReceived == CHAT_LINES)
        Line("client B: chat from client A via the server: \"%s\"", text.c_str());
}

bool Demo::ConnectBoth() {
    // Both attempts are started before any waiting, so they proceed side by side.
    for (int role = CLIENT_A; role < ROLES; ++role) {
        if (peers[role]->Connect("127.0.0.1", serverAddress.GetPort(), nullptr, 0) != CONNECT_STARTED) {
            Line("%s: could not start connecting", ROLE_NAMES[role]);
            return false;
        }
    }
    // Acceptance at each client and the server's two incoming notices are separate packets, so all
    // of them are awaited before anyone sends.
    return PumpUntil("connecting both clients",
                     [this] { return connected[CLIENT_A] && connected[CLIENT_B] && incoming == 2; });
}

bool Demo::ReliableOrdered() {
    Line("client A: sending %d chat lines, reliable ordered, for the server to pass on to client B", CHAT_LINES);
    for (int line = 1; line <= CHAT_LINES; ++line) {
        char message[32];
        message[0] = static_cast<char>(ID_DEMO_CHAT);
        const int length = 1 + std::snprintf(message + 1, sizeof(message) - 1, "chat line %d", line);
        peers[CLIENT_A]->Send(message, length, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
    }
    return PumpUntil("delivering the chat lines", [this] { return chatReceived == CHAT_LINES; });
}

// Sequenced updates may be dropped but never arrive older than one already
// delivered, so only the ordering is checked, not the count.
bool Demo::UnreliableSequenced() {
    Line("client B: sending %d position updates, unreliable sequenced, on channel 1", POSITION_UPDATES);
    for (int position = 0; position < POSITION_UPDATES; ++position) {
        const char message[2] = {static_cast<char>(ID_DEMO_POSITION), static_cast<char>(position)};
        peers[CLIENT_B]->Send(message, 2, PRIORITY_HIGH, DELIVER_UNRELIABLE_SEQUENCED, 1, serverAddress, false);
    }
    // Not required, since the last update may itself be dropped. The step then waits out its 300
    // ms without setting failed, and the result is ignored.
    PumpUntil(
        "the last position update", [this] { return lastPosition == POSITION_UPDATES - 1; }, 300, false);
    Line("server: %d of %d position updates arrived, %s", positionsReceived, POSITION_UPDATES,
         positionsSequenced ? "each newer than the one before" : "SOME OUT OF SEQUENCE");
    return positionsSequenced;
}

bool Demo::Receipted() {
    const std::string message = std::string(1, static_cast<char>(ID_DEMO_CONFIRM)) + "please confirm";
    // Kept before any pumping, so OnPacket can match the notice to it.
    receipt = peers[CLIENT_A]->Send(message.data(), static_cast<int>(message.size()), PRIORITY_HIGH,
                                    DELIVER_RELIABLE_RECEIPTED, 0, serverAddress, false);
    Line("client A: sent a reliable receipted message, receipt %u", static_cast<unsigned>(receipt));
    // The receipt arrives at client A and the message at the server, in either order, so both are
    // awaited.
    return PumpUntil("the delivery receipt", [this] { return receiptAcked && confirmSeen; });
}

bool Demo::DisconnectBoth() {
    Line("client A: closing its connection with a disconnection notice");
    peers[CLIENT_A]->CloseConnection(serverAddress, true);
    // The first closing has to be complete before the second begins, or the server's count could
    // not tell the two apart.
    if (!PumpUntil("client A's disconnection",
                   [this] { return disconnected[CLIENT_A] && serverSawDisconnections == 1; }))
        return false;
    Line("server: closing client B's connection with a disconnection notice");
    // Set after client A's notice has been handled and before client B's can be, because OnPacket
    // picks its wording by this flag.
    closedByServer = true;
    peers[SERVER]->CloseConnection(peers[CLIENT_B]->GetMyGUID(), true);
    return PumpUntil("client B's disconnection",
                     [this] { return disconnected[CLIENT_B] && serverSawDisconnections == 2; });
}

// Must be called while the clients are still connected, since the pings and the connection count
// are read from the live peers.
void Demo::PrintSummary() const {
    Line("summary: reliable ordered %d of %d chat lines %s; unreliable sequenced %d of %d updates; receipt %u %s",
         chatReceived, CHAT_LINES, chatInOrder ? "in order" : "OUT OF ORDER", positionsReceived, POSITION_UPDATES,
         static_cast<unsigned>(receipt), receiptAcked ? "acknowledged" : "NOT acknowledged");
    Line("summary: average ping client A %d ms, client B %d ms; the server holds %u connections",
         peers[CLIENT_A]->GetAveragePing(serverAddress), peers[CLIENT_B]->GetAveragePing(serverAddress),
         peers[SERVER]->NumberOfConnections());
}

int Demo::Run() {
    if (!Start()) {
        Line("demo: could not start three peers on 127.0.0.1");
        return 1;
    }
    // Each step needs what the earlier ones set up, so the first failure skips the rest, including
    // the summary and the orderly closing. The destructor then shuts the peers down.
    const bool ran = ConnectBoth() && ReliableOrdered() && UnreliableSequenced() && Receipted();
    if (ran) PrintSummary();
    const bool closed = ran && DisconnectBoth();
    // chatInOrder and failed are tested here because neither makes a step return false by itself.
    return ran && closed && chatInOrder && !failed ? 0 : 1;
}

} // namespace

int DemoCommand(const Arguments &arguments) {
    if (!arguments.empty()) {
        std::fprintf(stderr, "usage: kelvor demo\n");
        return 2;
    }
    const TimeMS start = GetTimeMS();
    int status;
    {
        // The inner block destroys the demo, and so shuts its peers down, before the elapsed time
        // is read. The time printed includes that.
        Demo demo;
        status = demo.Run();
    }
    Line(status == 0 ? "demo: done in %u ms" : "demo: FAILED after %u ms",
         static_cast<unsigned>(ElapsedMS(GetTimeMS(), start)));
    return status;
}


const CommandRegistration registration({"demo", "",
            "a server and two clients in one process connect over loopback, exchange\n"
            "messages in several delivery modes and disconnect",
            DemoCommand, 10, nullptr});

} // namespace KelvorTool
