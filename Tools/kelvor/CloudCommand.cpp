// kelvor cloud: a client of a cloud key/value server (kelvor serve --cloud).
// get prints the rows under a key; post uploads a value and holds it, since
// a value lives while its uploader stays connected; watch subscribes to a
// key and prints every change.
#include "Commands.h"
#include "Options.h"
#include "Printing.h"

#include "CloudClient.h"
#include "GetTime.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const CLOUD_USAGE =
    "usage: kelvor cloud HOST PORT get PRIMARY SECONDARY [--first N] [--max M] [--timeout MS]\n"
    "       kelvor cloud HOST PORT post PRIMARY SECONDARY VALUE [--timeout MS]\n"
    "       kelvor cloud HOST PORT watch PRIMARY SECONDARY [--timeout MS]\n";

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

struct Request {
    std::string host;
    unsigned short port = 0;
    std::string action;
    CloudKey key;
    std::string value;
    uint32_t firstRow = 0;
    uint32_t maxRows = 0;
    TimeMS timeoutMS = 5000;
};

// 0 when the arguments make a request, else 2 (the problem printed).
int ParseRequest(const Arguments &arguments, Request *request) {
    Options options(arguments, {"first", "max", "timeout"});
    const std::vector<std::string> &words = options.Positional();
    long long port = 0, secondary = 0, first = 0, max = 0, timeout = 0;
    std::string problem;
    const std::string action = words.size() > 2 ? words[2] : "";
    const size_t wanted = action == "post" ? 6 : 5;
    if (!options.Ok()) problem = options.Error();
    else if (words.size() < 3) problem = "needs HOST, PORT and get, post or watch";
    else if (action != "get" && action != "post" && action != "watch") problem = "unknown action '" + action + "'";
    else if (words.size() != wanted)
        problem = action == "post" ? "post needs PRIMARY, SECONDARY and VALUE" : action + " needs PRIMARY and SECONDARY";
    else if (!Options::ParseNumber(words[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (!Options::ParseNumber(words[4], 0, 4294967295LL, &secondary))
        problem = "SECONDARY must be a number from 0 to 4294967295";
    else if (words[3].size() > 65535) problem = "PRIMARY takes at most 65535 bytes";
    else if (action != "get" && (options.Has("first") || options.Has("max")))
        problem = "--first and --max go with get";
    else if (!options.Number("first", 0, 4294967295LL, 0, &first) || !options.Number("max", 0, 4294967295LL, 0, &max) ||
             !options.Number("timeout", 1, 3600000, 5000, &timeout))
        problem = options.Error();
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor cloud: %s\n%s", problem.c_str(), CLOUD_USAGE);
        return 2;
    }
    request->host = words[0];
    request->port = static_cast<unsigned short>(port);
    request->action = action;
    request->key = CloudKey(KelString::NonVariadic(words[3].c_str()), static_cast<uint32_t>(secondary));
    if (action == "post") request->value = words[5];
    request->firstRow = static_cast<uint32_t>(first);
    request->maxRows = static_cast<uint32_t>(max);
    request->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

std::string KeyText(const CloudKey &key) {
    return Printable(reinterpret_cast<const unsigned char *>(key.primary.C_String()), key.primary.GetLength()) + "/" +
           std::to_string(key.secondary);
}

std::string ValueText(const CloudQueryRow &row) {
    return "\"" + Printable(row.data, row.data != nullptr ? row.length : 0) + "\"";
}

std::string RowText(const CloudQueryRow &row) {
    return "client " + GuidText(row.clientGuid) + " (" + AddressText(row.clientAddress) + "): " + ValueText(row);
}

class CloudSession {
  public:
    CloudSession(KelPeerInterface *client, const Request &what) : peer(client), request(what) {}

    // Connects; false (said why) when the server cannot be reached.
    bool Connect();
    int Run();

  private:
    int Get();
    int Post();
    int Watch();
    // The next get response, decoded into result; false (said why) when none
    // comes within the time-out or the connection ends.
    bool AwaitResult(CloudQueryResult *result);
    // Prints notifications until interrupted or the connection ends.
    int FollowUntilInterrupted(bool printNotifications);
    // A packet that ended the connection: says so.
    bool Ended(const Packet *packet);
    void Send(CloudQuery &query, const DataStructures::List<KelvorGUID> &specific) {
        cloud.Get(&query, specific, server);
    }

    KelPeerInterface *peer;
    const Request &request;
    CloudClient cloud;
    KelvorGUID server;
    SystemAddress serverAddress;
};

bool CloudSession::Connect() {
    if (peer->Connect(request.host.c_str(), request.port, nullptr, 0) != CONNECT_STARTED) {
        Line("cannot reach %s port %u: the address does not resolve", request.host.c_str(), request.port);
        return false;
    }
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < request.timeoutMS) {
        Packet *packet = peer->Receive();
        if (packet == nullptr) {
            peer->WaitForPacket(10);
            continue;
        }
        const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
        const SystemAddress from = packet->systemAddress;
        const KelvorGUID guid = packet->guid;
        peer->DeallocatePacket(packet);
        if (id == ID_CONNECTION_REQUEST_ACCEPTED) {
            server = guid;
            serverAddress = from;
            peer->AttachPlugin(&cloud);
            Line("connected to %s, guid %s", AddressText(from).c_str(), GuidText(guid).c_str());
            return true;
        }
        if (const char *refusal = RefusalText(id)) {
            Line("cannot reach %s port %u: %s", request.host.c_str(), request.port, refusal);
            return false;
        }
    }
    Line("cannot reach %s port %u: no answer within %u ms", request.host.c_str(), request.port,
         static_cast<unsigned>(request.timeoutMS));
    return false;
}

int CloudSession::Run() {
    int status = request.action == "get" ? Get() : request.action == "post" ? Post() : Watch();
    if (peer->GetConnectionState(server) == LINK_CONNECTED) peer->CloseConnection(server, true);
    peer->DetachPlugin(&cloud);
    return status;
}

bool CloudSession::Ended(const Packet *packet) {
    const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
    if (id != ID_CONNECTION_LOST && id != ID_DISCONNECTION_NOTIFICATION) return false;
    Line("%s %s", id == ID_CONNECTION_LOST ? "lost connection to" : "disconnected by", AddressText(serverAddress).c_str());
    return true;
}

bool CloudSession::AwaitResult(CloudQueryResult *result) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < request.timeoutMS && !interrupted) {
        Packet *packet = peer->Receive();
        if (packet == nullptr) {
            peer->WaitForPacket(10);
            continue;
        }
        const bool ended = Ended(packet);
        const bool answered = !ended && packet->length > 0 && packet->data[0] == ID_CLOUD_GET_RESPONSE;
        const bool decoded = answered && cloud.OnGetReponse(result, packet);
        peer->DeallocatePacket(packet);
        if (ended) return false;
        if (answered) {
            if (!decoded) Line("the server's answer did not decode");
            return decoded;
        }
    }
    if (!interrupted) Line("no answer from %s within %u ms", AddressText(serverAddress).c_str(),
                           static_cast<unsigned>(request.timeoutMS));
    return false;
}

int CloudSession::Get() {
    CloudQuery query;
    query.keys.Insert(request.key, _FILE_AND_LINE_);
    query.firstRow = request.firstRow;
    query.maxRows = request.maxRows;
    Send(query, DataStructures::List<KelvorGUID>());
    CloudQueryResult result;
    const bool answered = AwaitResult(&result);
    if (answered) {
        Line("%u row%s under %s", result.rows.Size(), result.rows.Size() == 1 ? "" : "s", KeyText(request.key).c_str());
        for (unsigned int i = 0; i < result.rows.Size(); ++i) Line("row %s", RowText(*result.rows[i]).c_str());
    }
    cloud.DeallocateWithDefaultAllocator(&result);
    return answered ? 0 : 1;
}

// The post is confirmed by asking for this client's own row after it: the
// server handles one client's requests in order.
int CloudSession::Post() {
    cloud.Post(&request.key, reinterpret_cast<const unsigned char *>(request.value.data()),
               static_cast<uint32_t>(request.value.size()), server);
    CloudQuery query;
    query.keys.Insert(request.key, _FILE_AND_LINE_);
    DataStructures::List<KelvorGUID> self;
    self.Insert(peer->GetMyGUID(), _FILE_AND_LINE_);
    Send(query, self);
    CloudQueryResult result;
    if (!AwaitResult(&result)) {
        cloud.DeallocateWithDefaultAllocator(&result);
        return 1;
    }
    const bool stored = result.rows.Size() == 1 && result.rows[0]->length == request.value.size();
    cloud.DeallocateWithDefaultAllocator(&result);
    if (!stored) {
        Line("%s did not store %s (refused by a filter or over its upload limit)", AddressText(serverAddress).c_str(),
             KeyText(request.key).c_str());
        return 1;
    }
    Line("posted %s (%u bytes) to %s; it lives while this client stays connected: interrupt to release it",
         KeyText(request.key).c_str(), static_cast<unsigned>(request.value.size()), AddressText(serverAddress).c_str());
    const int status = FollowUntilInterrupted(false);
    if (status == 0) Line("released %s by disconnecting", KeyText(request.key).c_str());
    return status;
}

int CloudSession::Watch() {
    CloudQuery query;
    query.keys.Insert(request.key, _FILE_AND_LINE_);
    query.subscribe = true;
    Send(query, DataStructures::List<KelvorGUID>());
    CloudQueryResult result;
    if (!AwaitResult(&result)) {
        cloud.DeallocateWithDefaultAllocator(&result);
        return 1;
    }
    Line("watching %s on %s: %u row%s now", KeyText(request.key).c_str(), AddressText(serverAddress).c_str(),
         result.rows.Size(), result.rows.Size() == 1 ? "" : "s");
    for (unsigned int i = 0; i < result.rows.Size(); ++i) Line("row %s", RowText(*result.rows[i]).c_str());
    cloud.DeallocateWithDefaultAllocator(&result);
    return FollowUntilInterrupted(true);
}

int CloudSession::FollowUntilInterrupted(bool printNotifications) {
    while (!interrupted) {
        Packet *packet = peer->Receive();
        if (packet == nullptr) {
            peer->WaitForPacket(50);
            continue;
        }
        const bool ended = Ended(packet);
        if (printNotifications && !ended && packet->length > 0 && packet->data[0] == ID_CLOUD_SUBSCRIPTION_NOTIFICATION) {
            bool wasUpdated = false;
            CloudQueryRow row;
            if (cloud.OnSubscriptionNotification(&wasUpdated, &row, packet))
                Line("%s %s by %s", wasUpdated ? "updated" : "released", KeyText(row.key).c_str(), RowText(row).c_str());
            cloud.DeallocateWithDefaultAllocator(&row);
        }
        peer->DeallocatePacket(packet);
        if (ended) return 1;
    }
    return 0;
}

} // namespace

int CloudCommand(const Arguments &arguments) {
    Request request;
    const int usage = ParseRequest(arguments, &request);
    if (usage != 0) return usage;

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    SocketDescriptor descriptor(0, nullptr);
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        std::fprintf(stderr, "kelvor cloud: cannot open a UDP socket\n");
        KelPeerInterface::DestroyInstance(peer);
        return 1;
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    int status = 1;
    {
        CloudSession session(peer, request);
        if (session.Connect()) status = session.Run();
    }
    peer->Shutdown(300);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"cloud", "HOST PORT get|post|watch PRIMARY SECONDARY [VALUE] [options]",
            "a client of a cloud key/value server (kelvor serve --cloud):\n"
            "  get PRIMARY SECONDARY [--first N] [--max M]  prints every row under\n"
            "      the key: the uploading client's GUID and its value\n"
            "  post PRIMARY SECONDARY VALUE  stores VALUE under the key and stays\n"
            "      connected until interrupted (a value lives while its uploader\n"
            "      is connected)\n"
            "  watch PRIMARY SECONDARY  prints each change: updated or released,\n"
            "      and the value\n"
            "--timeout MS bounds connecting and each answer (default 5000)",
            CloudCommand, 50, nullptr});

} // namespace KelvorTool
