/*
 * Runs a server and a set of clients in one process over loopback and checks that connections,
 * echoed messages and disconnections add up. Start must succeed before RunRound; the peers then
 * stay up from round to round while the counters begin afresh. A round connects, exchanges
 * messages, disconnects and looks for leftover slots, and its waiting loops call Pump to move
 * packets at both ends. The packet handlers update the counters those loops watch and record what
 * goes wrong in the round's result.
 */
#include "StressTest.h"

#include "GetTime.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "Printing.h"

#include <cstdio>

namespace KelvorStress {

using namespace Kelvor;

namespace {

// Unanswered messages each client keeps in flight.
const uint32_t WINDOW = 8;
// Sizes from one byte to several datagrams, small ones the most common.
const size_t SMALLEST_MESSAGE = 1;
const size_t LARGEST_MESSAGE = 8000;
// Bounds on the waits of a phase; they only end a run that is failing.
const TimeMS PHASE_LIMIT_MS = 30000;
const size_t MAX_PROBLEMS_KEPT = 10;

// Keeps a badly failing run from filling memory: the first 10 problems are stored, the 11th is
// replaced by "(and more)", and later ones are dropped.
void AddProblem(RoundResult &result, const std::string &text) {
    if (result.problems.size() < MAX_PROBLEMS_KEPT) result.problems.push_back(text);
    else if (result.problems.size() == MAX_PROBLEMS_KEPT) result.problems.push_back("(and more)");
}

bool LinkIsGone(LinkState state) { return state == LINK_NONE || state == LINK_CLOSED; }

} // namespace

// The clients get their places here, but their peers are created in Start.
StressTest::StressTest(const StressSettings &stressSettings)
    : settings(stressSettings), sizes(SMALLEST_MESSAGE, LARGEST_MESSAGE), clients(stressSettings.clients) {}

StressTest::~StressTest() {
    for (Client &client : clients) {
        // Start may have stopped halfway, which leaves the remaining clients without a peer.
        if (client.peer == nullptr) continue;
        client.peer->Shutdown(0);
        KelPeerInterface::DestroyInstance(client.peer);
    }
    if (server != nullptr) {
        server->Shutdown(0);
        KelPeerInterface::DestroyInstance(server);
    }
}

bool StressTest::Start() {
    server = KelPeerInterface::GetInstance();
    SocketDescriptor serverSocket(0, "127.0.0.1");
    server->SetMaximumIncomingConnections(static_cast<unsigned short>(settings.clients));
    // The clients share this host's address and all connect at once.
    server->SetUnverifiedConnectionLimit(settings.clients);
    if (server->Startup(settings.clients, &serverSocket, 1) != STARTUP_OK) {
        KelvorTool::Line("stress: cannot start the server on 127.0.0.1");
        return false;
    }
    // The server asked for port 0, so its real port is known only after Startup, and the clients
    // need it to connect.
    serverAddress = server->GetMyBoundAddress();
    for (Client &client : clients) {
        client.peer = KelPeerInterface::GetInstance();
        SocketDescriptor clientSocket(0, "127.0.0.1");
        if (client.peer->Startup(1, &clientSocket, 1) != STARTUP_OK) {
            // A client's number is its distance from the start of the vector, so the third one
            // prints as 2.
            KelvorTool::Line("stress: cannot start client %u", static_cast<unsigned>(&client - clients.data()));
            return false;
        }
    }
    return true;
}

RoundResult StressTest::RunRound() {
    RoundResult result;
    // Only the started peer is carried over. The flags and message counts return to their initial
    // values, so numbering starts again.
    for (Client &client : clients) client = Client{client.peer};
    serverIncoming = serverDisconnected = 0;
    Connect(result);
    // Messages are exchanged only if every client got through. Disconnect and CheckSlots run
    // regardless, so a partly connected round is still wound down and judged.
    if (result.connected == settings.clients) Exchange(result);
    Disconnect(result);
    CheckSlots(result);
    return result;
}

void StressTest::Connect(RoundResult &result) {
    // Microseconds give the reported connect time; the separate millisecond clock below only
    // enforces the phase limit.
    const TimeUS start = GetTimeUS();
    for (Client &client : clients) {
        const ConnectOutcome outcome = client.peer->Connect("127.0.0.1", serverAddress.GetPort(), nullptr, 0);
        if (outcome != CONNECT_STARTED) AddProblem(result, "Connect returned " + std::to_string(outcome));
    }
    const TimeMS begun = GetTimeMS();
    unsigned connected = 0;
    while (ElapsedMS(GetTimeMS(), begun) < PHASE_LIMIT_MS) {
        connected = 0;
        for (const Client &client : clients) connected += client.connected ? 1 : 0;
        // The two ends report a connection separately, so the phase is over only when both counts
        // are full.
        if (connected == settings.clients && serverIncoming == settings.clients) break;
        // Sleeps only when no packet was waiting, so a busy phase is not slowed down.
        if (!Pump(result, false)) KelSleep(1);
    }
    result.connected = connected;
    result.connectSeconds = static_cast<double>(GetTimeUS() - start) / 1e6;
    if (connected != settings.clients || serverIncoming != settings.clients)
        AddProblem(result, std::to_string(connected) + " clients and " + std::to_string(serverIncoming) +
                               " server connections after " + std::to_string(PHASE_LIMIT_MS) + " ms");
}

void StressTest::Exchange(RoundResult &result) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < settings.seconds * 1000U)
        if (!Pump(result, true)) KelSleep(1);

    // Every message sent must come back before the clients leave.
    const TimeMS draining = GetTimeMS();
    for (;;) {
        uint64_t missing = 0;
        // Sent minus received is what a client still waits for: 100 sent and 97 back leaves 3.
        // Nothing new is sent in this loop, so the total can only fall.
        for (const Client &client : clients) missing += client.sent - client.received;
        if (missing == 0) break;
        if (ElapsedMS(GetTimeMS(), draining) >= PHASE_LIMIT_MS) {
            result.messagesMissing = missing;
            AddProblem(result, std::to_string(missing) + " messages not echoed within " +
                                   std::to_string(PHASE_LIMIT_MS) + " ms");
            break;
        }
        if (!Pump(result, false)) KelSleep(1);
    }
}

void StressTest::Disconnect(RoundResult &result) {
    // Closes the connections but leaves the peers started, as the next round uses them again.
    for (Client &client : clients)
        if (client.connected) client.peer->CloseConnection(serverAddress, true);
    const TimeMS start = GetTimeMS();
    for (;;) {
        unsigned disconnected = 0, expected = 0;
        for (const Client &client : clients) {
            disconnected += client.disconnected ? 1 : 0;
            expected += client.connected ? 1 : 0;
        }
        // Stored on every pass, so the result has the latest figures whether the loop ends
        // normally or at the limit.
        result.disconnected = disconnected;
        result.serverSawDisconnected = serverDisconnected;
        // expected counts the clients that connected in this round, because connected stays set
        // after a disconnection. A lost connection counts as ended on both sides.
        if (disconnected == expected && serverDisconnected >= serverIncoming) break;
        if (ElapsedMS(GetTimeMS(), start) >= PHASE_LIMIT_MS) {
            AddProblem(result, std::to_string(disconnected) + " of " + std::to_string(expected) +
                                   " clients and " + std::to_string(serverDisconnected) + " of " +
                                   std::to_string(serverIncoming) + " server connections saw the disconnection");
            break;
        }
        if (!Pump(result, false)) KelSleep(1);
    }
}

// Both ends must have let go of every connection: the server's count is
// back to zero and neither side still holds a slot for the other.
void StressTest::CheckSlots(RoundResult &result) {
    result.connectionsLeft = server->NumberOfConnections();
    if (result.connectionsLeft != 0)
        AddProblem(result, "the server still counts " + std::to_string(result.connectionsLeft) + " connections");
    for (const Client &client : clients) {
        const LinkState onServer = server->GetConnectionState(client.peer->GetMyGUID());
        const LinkState onClient = client.peer->GetConnectionState(serverAddress);
        // LINK_CLOSED on the server with LINK_NONE on the client passes, provided the client
        // counts no connections. Any other state at either end makes this a slot not closed.
        if (LinkIsGone(onServer) && LinkIsGone(onClient) && client.peer->NumberOfConnections() == 0) continue;
        ++result.slotsNotClosed;
        AddProblem(result, "client " + std::to_string(&client - clients.data()) + ": link state " +
                               std::to_string(onServer) + " on the server, " + std::to_string(onClient) +
                               " on the client");
    }
}

// Empties the server's queue, then each client's, and tells whether any packet came, so callers
// know when to sleep. With keepSending false the server still echoes and clients still receive,
// which lets Exchange drain.
bool StressTest::Pump(RoundResult &result, bool keepSending) {
    bool any = false;
    for (Packet *packet = server->Receive(); packet != nullptr; packet = server->Receive()) {
        // The handlers read data[0] unchecked, so empty packets are kept from them here but still
        // released.
        if (packet->length > 0) OnServerPacket(packet, result);
        server->DeallocatePacket(packet);
        any = true;
    }
    for (Client &client : clients) {
        // Sending comes before this client's packets are read, so an echo taken in this pass makes
        // room for a message in the next.
        if (keepSending && client.connected && !client.disconnected) SendDue(client);
        for (Packet *packet = client.peer->Receive(); packet != nullptr; packet = client.peer->Receive()) {
            if (packet->length > 0) OnClientPacket(client, packet, result);
            client.peer->DeallocatePacket(packet);
            any = true;
        }
    }
    return any;
}

void StressTest::SendDue(Client &client) {
    // Fills the window up again: with 20 sent and 15 received, 5 are in flight, so 3 more go out
    // and sent ends at 23.
    while (client.sent - client.received < WINDOW) {
        // The size is derived from the sequence number alone, so OnClientPacket can work out what
        // to expect without keeping sent messages.
        KelvorTool::BuildEchoMessage(client.sent, sizes.SizeOf(client.sent), message);
        client.peer->Send(reinterpret_cast<const char *>(message.data()), static_cast<int>(message.size()),
                          PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, serverAddress, false);
        ++client.sent;
    }
}

void StressTest::OnServerPacket(const Packet *packet, RoundResult &result) {
    const unsigned char id = packet->data[0];
    // Application messages go back unchanged to their sender, reliably and in order, which the
    // sequence check in OnClientPacket depends on.
    if (id >= ID_USER_PACKET_ENUM) {
        server->Send(reinterpret_cast<const char *>(packet->data), static_cast<int>(packet->length), PRIORITY_HIGH,
                     DELIVER_RELIABLE_ORDERED, 0, AddressOrGUID(packet), false);
    } else if (id == ID_NEW_INCOMING_CONNECTION) {
        ++serverIncoming;
    } else if (id == ID_DISCONNECTION_NOTIFICATION) {
        ++serverDisconnected;
    } else if (id == ID_CONNECTION_LOST) {
        // Counted like a normal disconnection, or Disconnect would wait for it until the limit,
        // but also recorded as a problem.
        ++serverDisconnected;
        AddProblem(result, "the server lost the connection to " + KelvorTool::AddressText(packet->systemAddress));
    }
}

void StressTest::OnClientPacket(Client &client, const Packet *packet, RoundResult &result) {
    const unsigned char id = packet->data[0];
    const std::string name = "client " + std::to_string(&client - clients.data());
    if (id >= ID_USER_PACKET_ENUM) {
        // Keeps received from passing sent; otherwise sent minus received would no longer be the
        // number in flight for SendDue and Exchange.
        if (client.received >= client.sent) {
            ++result.messagesWrong;
            AddProblem(result, name + ": an echo of a message never sent");
            return;
        }
        // Echoes arrive in order, so the count received so far is also the number of the message
        // now due: the first echo is checked as message 0.
        const uint32_t sequence = client.received++;
        const std::string problem =
            KelvorTool::CheckEchoMessage(sequence, sizes.SizeOf(sequence), packet->data, packet->length);
        if (!problem.empty()) {
            ++result.messagesWrong;
            AddProblem(result, name + ": message " + std::to_string(sequence) + " came back wrong: " + problem);
        }
        // An echo that failed the check counts here too, since it did come back; one that was
        // never sent has already returned above.
        ++result.messagesEchoed;
        result.bytesEchoed += packet->length;
        return;
    }
    switch (id) {
    case ID_CONNECTION_REQUEST_ACCEPTED:
        // Not cleared when the connection ends, because Disconnect uses it to tell how many
        // clients should leave.
        client.connected = true;
        break;
    case ID_DISCONNECTION_NOTIFICATION:
        client.disconnected = true;
        break;
    case ID_CONNECTION_LOST:
        // Also stops Pump from sending more for this client.
        client.disconnected = true;
        AddProblem(result, name + ": lost its connection");
        break;
    default:
        if (const char *refusal = KelvorTool::RefusalText(id)) AddProblem(result, name + ": refused: " + refusal);
        break;
    }
}

} // namespace KelvorStress
