// kelvor connect: connects to an echoing server (kelvor serve), sends
// numbered messages, checks every echo byte for byte and in order, and
// prints round-trip figures.
#include "Commands.h"
#include "EchoMessage.h"
#include "Options.h"
#include "PasswordFile.h"
#include "PacketLogOption.h"
#include "Printing.h"
#include "Terminal.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "TwoWayAuthentication.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const CONNECT_USAGE =
    "usage: kelvor connect HOST PORT [--password TEXT] [--count N] [--size BYTES|MIN-MAX]\n"
    "                      [--spread log|small] [--window N] [--timeout MS]\n"
    "                      [--auth-file FILE --challenge ID] [--id BYTE] [--packet-log PREFIX]\n";

// 16 MiB, or 16777216 bytes. ParseSettings passes it on as the upper bound for --size and quotes
// it in the error text.
const size_t MAX_MESSAGE_SIZE = 16 * 1024 * 1024;
// Every round trip is kept for the percentiles: 4 bytes a message.
const long long MAX_COUNT = 10000000;
// Bounds the closing handshake in Disconnect separately from --timeout, which covers connecting
// and waiting for echoes.
const TimeMS DISCONNECT_WAIT_MS = 5000;
// Problems beyond this many are counted, not printed.
const unsigned MAX_PROBLEM_LINES = 5;

struct Settings {
    std::string host;
    unsigned short port = 0;
    std::string password;
    uint32_t count = 100;
    MessageSizes sizes = MessageSizes(100, 100);
    uint32_t window = 32;
    TimeMS timeoutMS = 10000;
    // With --challenge: the identifier to prove, its password from --auth-file.
    std::string challenge;
    PasswordFile passwords;
};

// 2 and a message on a usage error, else 0.
int ParseSettings(const Arguments &arguments, Settings *settings) {
    Options options(arguments, {"password", "count", "size", "spread", "window", "timeout", "auth-file", "challenge"});
    MessageSizes::Spread spread = MessageSizes::SPREAD_LOG;
    long long port = 0, count = 0, window = 0, timeout = 0;
    std::string problem;
    if (!options.Ok()) problem = options.Error();
    else if (options.Positional().size() != 2) problem = "needs HOST and PORT";
    else if (!Options::ParseNumber(options.Positional()[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (!options.Number("count", 0, MAX_COUNT, 100, &count) || !options.Number("window", 1, 100000, 32, &window) ||
             !options.Number("timeout", 1, 3600000, 10000, &timeout))
        problem = options.Error();
    else if (!MessageSizes::Parse(options.Text("size", "100"), MAX_MESSAGE_SIZE, &settings->sizes))
        problem = "--size must be BYTES or MIN-MAX, from 1 to " + std::to_string(MAX_MESSAGE_SIZE);
    else if (!MessageSizes::ParseSpread(options.Text("spread", "log"), &spread))
        problem = "--spread must be log or small";
    else if (options.Text("password", "").size() > 255) problem = "--password takes at most 255 bytes";
    else if (options.Has("auth-file") != options.Has("challenge")) problem = "--auth-file and --challenge go together";
    if (problem.empty() && options.Has("auth-file") &&
        settings->passwords.Load(options.Text("auth-file", ""), &problem) &&
        !settings->passwords.Has(options.Text("challenge", "")))
        problem = "--challenge " + options.Text("challenge", "") + " is not in " + options.Text("auth-file", "");
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor connect: %s\n%s", problem.c_str(), CONNECT_USAGE);
        return 2;
    }
    settings->challenge = options.Text("challenge", "");
    settings->sizes.SetSpread(spread);
    settings->host = options.Positional()[0];
    settings->port = static_cast<unsigned short>(port);
    settings->password = options.Text("password", "");
    settings->count = static_cast<uint32_t>(count);
    settings->window = static_cast<uint32_t>(window);
    settings->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

// Waits for the outcome of the connection attempt; prints it. The server's
// address when accepted, else unassigned.
SystemAddress AwaitConnection(KelPeerInterface *peer, const Settings &settings) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < settings.timeoutMS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const SystemAddress from = packet->systemAddress;
            const KelvorGUID guid = packet->guid;
            peer->DeallocatePacket(packet);
            if (id == ID_CONNECTION_REQUEST_ACCEPTED) {
                Line("connected to %s, guid %s, MTU %d", AddressText(from).c_str(), GuidText(guid).c_str(),
                     peer->GetMTUSize(from));
                return from;
            }
            if (id == ID_CONNECTION_ATTEMPT_FAILED) {
                Line("no answer from %s: the connection attempt failed", AddressText(from).c_str());
                return UNASSIGNED_SYSTEM_ADDRESS;
            }
            if (const char *refusal = RefusalText(id)) {
                Line("refused by %s: %s", AddressText(from).c_str(), refusal);
                return UNASSIGNED_SYSTEM_ADDRESS;
            }
        }
        KelSleep(1);
    }
    Line("no answer from %s:%u within %u ms", settings.host.c_str(), settings.port,
         static_cast<unsigned>(settings.timeoutMS));
    return UNASSIGNED_SYSTEM_ADDRESS;
}

double Milliseconds(TimeUS microseconds) { return static_cast<double>(microseconds) / 1000.0; }

// Sends the numbered messages, at most `window` unanswered at a time, and
// checks each echo as it comes back.
class EchoRun {
  public:
    EchoRun(KelPeerInterface *client, SystemAddress serverAddress, const Settings &runSettings, unsigned char id)
        : peer(client), server(serverAddress), settings(runSettings), messageId(id), sendTimes(runSettings.window) {}

    // True when every message came back intact and in order.
    bool Run();
    void PrintFigures() const;
    // The server closed or lost the connection during the run.
    bool ConnectionEnded() const { return connectionEnded; }

  private:
    void SendDue();
    // A line with the echoes so far and their rate, at most every interval.
    void ReportProgress(TimeMS now);
    // False when the connection ended.
    bool OnPacket(const Packet *packet, TimeUS now);
    void Problem(const std::string &text);

    KelPeerInterface *peer;
    SystemAddress server;
    const Settings &settings;
    const unsigned char messageId; // the first byte of every message
    std::vector<TimeUS> sendTimes; // of the messages in flight, by sequence number modulo the window
    std::vector<uint32_t> roundTrips; // microseconds
    std::vector<unsigned char> message;
    uint32_t sent = 0;
    uint32_t received = 0;
    unsigned long long bytesEchoed = 0;
    unsigned problems = 0;
    bool connectionEnded = false;
    TimeUS firstSend = 0;
    TimeUS lastEcho = 0;
    // Progress: every second for a person at a terminal, less often into a log.
    const TimeMS progressInterval = StandardOutputIsTerminal() ? 1000 : 5000;
    TimeMS lastReport = GetTimeMS();
    uint32_t receivedAtLastReport = 0;
    unsigned long long bytesAtLastReport = 0;
};

bool EchoRun::Run() {
    roundTrips.reserve(settings.count);
    TimeMS lastProgress = GetTimeMS();
    while (received < settings.count) {
        SendDue();
        bool progressed = false;
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const bool connected = OnPacket(packet, GetTimeUS());
            peer->DeallocatePacket(packet);
            if (!connected) return false;
            progressed = true;
        }
        const TimeMS now = GetTimeMS();
        ReportProgress(now);
        if (progressed) {
            lastProgress = now;
        } else if (ElapsedMS(now, lastProgress) >= settings.timeoutMS) {
            Line("no echo for %u ms: %u of %u messages came back", static_cast<unsigned>(settings.timeoutMS), received,
                 settings.count);
            return false;
        } else {
            KelSleep(1);
        }
    }
    return problems == 0;
}

void EchoRun::ReportProgress(TimeMS now) {
    const TimeMS elapsed = ElapsedMS(now, lastReport);
    if (elapsed < progressInterval) return;
    const double seconds = static_cast<double>(elapsed) / 1000.0;
    Line("progress: %u of %u echoed, %.0f messages/s, %.2f MB/s", received, settings.count,
         static_cast<double>(received - receivedAtLastReport) / seconds,
         static_cast<double>(bytesEchoed - bytesAtLastReport) / seconds / 1e6);
    lastReport = now;
    receivedAtLastReport = received;
    bytesAtLastReport = bytesEchoed;
}

void EchoRun::SendDue() {
    while (sent < settings.count && sent - received < settings.window) {
        BuildEchoMessage(sent, settings.sizes.SizeOf(sent), message, messageId);
        const TimeUS now = GetTimeUS();
        if (sent == 0) firstSend = now;
        sendTimes[sent % settings.window] = now;
        if (peer->Send(reinterpret_cast<const char *>(message.data()), static_cast<int>(message.size()),
                       PRIORITY_IMMEDIATE, DELIVER_RELIABLE_ORDERED, 0, server, false) == 0) {
            Problem("the peer refused to send message " + std::to_string(sent));
        }
        ++sent;
    }
}

bool EchoRun::OnPacket(const Packet *packet, TimeUS now) {
    if (packet->length == 0) return true;
    const unsigned char id = packet->data[0];
    if (id == ID_CONNECTION_LOST || id == ID_DISCONNECTION_NOTIFICATION) {
        Line("%s %s after %u of %u messages came back",
             id == ID_CONNECTION_LOST ? "lost connection to" : "disconnected by", AddressText(server).c_str(), received,
             settings.count);
        connectionEnded = true;
        return false;
    }
    if (id < ID_USER_PACKET_ENUM) return true;
    if (received >= sent) {
        Problem("an echo arrived for a message never sent (" + std::to_string(packet->length) + " bytes)");
        return true;
    }
    const uint32_t sequence = received++;
    const std::string problem =
        CheckEchoMessage(sequence, settings.sizes.SizeOf(sequence), packet->data, packet->length, messageId);
    if (!problem.empty()) Problem("message " + std::to_string(sequence) + " came back wrong: " + problem);
    const TimeUS roundTrip = now - sendTimes[sequence % settings.window];
    roundTrips.push_back(roundTrip > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(roundTrip));
    bytesEchoed += packet->length;
    lastEcho = now;
    return true;
}

// Problems 1 to 5 are printed, the sixth prints the notice instead, and later ones just raise the
// count that PrintFigures reports.
void EchoRun::Problem(const std::string &text) {
    if (++problems <= MAX_PROBLEM_LINES) Line("%s", text.c_str());
    else if (problems == MAX_PROBLEM_LINES + 1) Line("(further problems are counted, not shown)");
}

void EchoRun::PrintFigures() const {
    Line("%u of %u messages came back%s", received, settings.count,
         problems == 0 && received == settings.count ? " intact and in order"
                                                      : (", " + std::to_string(problems) + " wrong").c_str());
    // Without any echo, front(), back() and the percentiles would have no element to read.
    if (roundTrips.empty()) return;
    std::vector<uint32_t> sorted(roundTrips);
    std::sort(sorted.begin(), sorted.end());
    // Picks the element at fraction times size, rounded down and capped at the last index. For 100
    // round trips the median is index 50; for 10, p99 gives 9.9 and so index 9, the maximum.
    const auto at = [&sorted](double fraction) {
        return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())))];
    };
    // Runs from the first send to the last echo, leaving out connecting and closing. Zero stands
    // for no measurable time, and the two rates then print as 0 instead of dividing by it.
    const double seconds = lastEcho > firstSend ? static_cast<double>(lastEcho - firstSend) / 1e6 : 0.0;
    const double perSecond = seconds > 0 ? static_cast<double>(roundTrips.size()) / seconds : 0.0;
    // Decimal megabytes: 100 echoes of 100 bytes in 0.01 s are 10000 messages/s and 1.00 MB/s.
    const double megabytesPerSecond = seconds > 0 ? static_cast<double>(bytesEchoed) / seconds / 1e6 : 0.0;
    Line("round trip: min %.2f ms, median %.2f ms, p99 %.2f ms, max %.2f ms", Milliseconds(sorted.front()),
         Milliseconds(at(0.5)), Milliseconds(at(0.99)), Milliseconds(sorted.back()));
    Line("%.0f messages/s, %.2f MB/s each way, %.2f s in all", perSecond, megabytesPerSecond, seconds);
}

// Proves to the server that this side knows the password of the
// challenge's identifier; prints the outcome. The plugin reports a time-out
// 3 to 9 seconds after the challenge; the wait is bounded beyond that too.
bool Authenticate(KelPeerInterface *peer, TwoWayAuthentication *auth, SystemAddress server,
                  const Settings &settings) {
    const std::string shown = Printable(reinterpret_cast<const unsigned char *>(settings.challenge.data()),
                                        settings.challenge.size());
    const KelString identifier = KelString::NonVariadic(settings.challenge.c_str());
    if (!auth->Challenge(identifier, AddressOrGUID(peer->GetGuidFromSystemAddress(server)))) {
        Line("auth outgoing %s failure", shown.c_str());
        return false;
    }
    const TimeMS start = GetTimeMS();
    const TimeMS bound = settings.timeoutMS + 10000;
    while (ElapsedMS(GetTimeMS(), start) < bound) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const bool local = packet->generatedLocally;
            peer->DeallocatePacket(packet);
            const char *outcome = nullptr;
            if (local && id == ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS) outcome = "success";
            if (local && id == ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_FAILURE) outcome = "failure";
            if (local && id == ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT) outcome = "timeout";
            if (id == ID_CONNECTION_LOST || id == ID_DISCONNECTION_NOTIFICATION) {
                Line("auth outgoing %s failure: the connection to %s ended", shown.c_str(), AddressText(server).c_str());
                return false;
            }
            if (outcome == nullptr) continue;
            Line("auth outgoing %s %s", shown.c_str(), outcome);
            return outcome[0] == 's';
        }
        KelSleep(1);
    }
    Line("auth outgoing %s timeout", shown.c_str());
    return false;
}

// Closes with a disconnection notice and waits for the peer to confirm it.
bool Disconnect(KelPeerInterface *peer, SystemAddress server) {
    // Echoes may still be queued after a run that stopped early, so the loop discards everything
    // but the two ids that end a connection. A lost connection also ends the wait, but counts as
    // failure.
    peer->CloseConnection(server, true);
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < DISCONNECT_WAIT_MS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            peer->DeallocatePacket(packet);
            if (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST) {
                Line("%s %s", id == ID_DISCONNECTION_NOTIFICATION ? "disconnected from" : "lost connection to",
                     AddressText(server).c_str());
                return id == ID_DISCONNECTION_NOTIFICATION;
            }
        }
        KelSleep(1);
    }
    Line("no confirmation of the disconnection from %s within %u ms", AddressText(server).c_str(),
         static_cast<unsigned>(DISCONNECT_WAIT_MS));
    return false;
}

} // namespace

int ConnectCommand(const Arguments &arguments) {
    // Diagnostics: --id and --packet-log.
    Arguments rest = arguments;
    ConnectDiagnostics diagnostics;
    PacketLog packetLog;
    std::string problem;
    if (!diagnostics.Take(&rest, &problem)) {
        std::fprintf(stderr, "kelvor connect: %s\n%s", problem.c_str(), CONNECT_USAGE);
        return 2;
    }
    Settings settings;
    if (const int usage = ParseSettings(rest, &settings)) return usage;
    if (!diagnostics.packetLogPrefix.empty() && !packetLog.Open(diagnostics.packetLogPrefix, &problem)) {
        std::fprintf(stderr, "kelvor connect: %s\n", problem.c_str());
        return 1;
    }

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    TwoWayAuthentication *auth = nullptr;
    if (!settings.challenge.empty()) {
        auth = TwoWayAuthentication::GetInstance();
        for (const PasswordEntry &entry : settings.passwords.Entries())
            auth->AddPassword(KelString::NonVariadic(entry.identifier.c_str()),
                              KelString::NonVariadic(entry.password.c_str()));
        settings.passwords.Forget();
        peer->AttachPlugin(auth);
    }
    packetLog.Attach(peer);
    if (packetLog.IsOpen()) Line("%s", packetLog.Where().c_str());
    // Takes down what was attached above, once the peer has stopped.
    auto finish = [&](int exitStatus) {
        packetLog.Detach(peer);
        if (auth != nullptr) {
            peer->DetachPlugin(auth);
            TwoWayAuthentication::DestroyInstance(auth);
        }
        KelPeerInterface::DestroyInstance(peer);
        return exitStatus;
    };
    SocketDescriptor descriptor(0, nullptr);
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        std::fprintf(stderr, "kelvor connect: cannot open a UDP socket\n");
        return finish(1);
    }

    int status = 1;
    const ConnectOutcome outcome = peer->Connect(settings.host.c_str(), settings.port, settings.password.data(),
                                                 static_cast<int>(settings.password.size()));
    if (outcome == CONNECT_UNRESOLVED_HOST) {
        Line("cannot resolve %s", settings.host.c_str());
    } else if (outcome != CONNECT_STARTED) {
        Line("cannot connect to %s:%u (outcome %d)", settings.host.c_str(), settings.port,
             static_cast<int>(outcome));
    } else {
        Line("connecting to %s:%u", settings.host.c_str(), settings.port);
        const SystemAddress server = AwaitConnection(peer, settings);
        if (server != UNASSIGNED_SYSTEM_ADDRESS && auth != nullptr && !Authenticate(peer, auth, server, settings)) {
            Disconnect(peer, server);
        } else if (server != UNASSIGNED_SYSTEM_ADDRESS) {
            Line("sending %u messages of %s, up to %u at a time", settings.count, settings.sizes.Describe().c_str(),
                 settings.window);
            EchoRun run(peer, server, settings, diagnostics.messageId);
            const bool intact = run.Run();
            run.PrintFigures();
            KelvorStatistics statistics;
            if (peer->GetStatistics(server, &statistics) != nullptr)
                PrintStatistics("connection statistics:", statistics, 1);
            const bool disconnected = !run.ConnectionEnded() && Disconnect(peer, server);
            status = intact && disconnected ? 0 : 1;
        }
    }
    peer->Shutdown(300);
    return finish(status);
}


const CommandRegistration registration({"connect", "HOST PORT [--password TEXT] [--count N] [--size BYTES|MIN-MAX]\n"
            "          [--spread log|small] [--window N] [--timeout MS]\n"
            "          [--auth-file FILE --challenge ID] [--id BYTE] [--packet-log PREFIX]",
            "connect to a kelvor server, send N numbered messages (default 100 of\n"
            "100 bytes; MIN-MAX spreads sizes evenly over powers of two, or with\n"
            "--spread small mostly small ones), at most --window (32) unanswered,\n"
            "check every echo and print round-trip times; exit status 0 only when\n"
            "all came back intact and in order, then the connection's statistics.\n"
            "--timeout (10000) bounds the wait for the connection and for each echo.\n"
            "--challenge ID first proves to a kelvor serve --auth-file that this\n"
            "side knows ID's password, read from FILE (IDENTIFIER PASSWORD lines):\n"
            "prints \"auth outgoing ID success|failure|timeout\" and goes on only on\n"
            "success",
            ConnectCommand, 30, PrintConnectDiagnosticsHelp});

} // namespace KelvorTool
