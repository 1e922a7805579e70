/*
 * Runs queued GET and POST commands one after another, each over its own TCP connection, through a
 * phase machine that Update steps from idle to connecting, connected, awaiting response, closing
 * and back to idle. Get and Post only check and queue; Update opens the connection, sends the
 * command and later does the real close. ProcessTCPPacket feeds received bytes to the response
 * reader between those steps and decides when a response is bad or complete. The phase,
 * serverAddress and ignoringConnection tie the two together, so the application has to keep
 * calling both, after Init has supplied the interface.
 */
#include "HTTPConnection.h"

#include "HTTPResponseReader.h"
#include "KelMemoryOverride.h"
#include "TCPInterface.h"

#include <cstring>

namespace Kelvor {

namespace {

// A CR or LF in a text placed in the request line or a header would end
// that line and let the text add lines of its own.
bool SafeInHeader(const char *text) { return text == nullptr || std::strpbrk(text, "\r\n") == nullptr; }

// Packets of the connection itself: the same address and, when both name
// one, the same slot.
bool SameConnection(const SystemAddress &a, const SystemAddress &b) {
    // An unassigned slot matches whatever the other side names: slots 3 and 5 at one address
    // differ, but 3 and unassigned agree.
    return a == b && (a.systemIndex == UNASSIGNED_PLAYER_INDEX || b.systemIndex == UNASSIGNED_PLAYER_INDEX ||
                      a.systemIndex == b.systemIndex);
}

} // namespace

HTTPConnection *HTTPConnection::GetInstance() { return KelNew<HTTPConnection>(_FILE_AND_LINE_); }

void HTTPConnection::DestroyInstance(HTTPConnection *instance) { KelDelete(instance, _FILE_AND_LINE_); }

HTTPConnection::HTTPConnection()
    : tcp(nullptr), port(0), phase(HTTP_IDLE), response(KelNew<HTTPResponseReader>(_FILE_AND_LINE_)),
      ignoringConnection(false) {}

HTTPConnection::~HTTPConnection() {
    // The interface itself is not deleted here; only this client's connection on it is closed.
    if (tcp != nullptr && serverAddress != UNASSIGNED_SYSTEM_ADDRESS) tcp->CloseConnection(serverAddress);
    KelDelete(response, _FILE_AND_LINE_);
}

void HTTPConnection::Init(TCPInterface *tcpInterface, const char *hostText, unsigned short hostPort) {
    tcp = tcpInterface;
    host = KelString::NonVariadic(hostText != nullptr ? hostText : "");
    port = hostPort;
}

// The limit is fixed when a reader is constructed, so a new reader replaces the old one. Text
// already collected for a response in progress is lost with it, so set the limit before sending
// commands.
void HTTPConnection::SetMaximumResponseBytes(size_t bytes) {
    if (response == nullptr) return;
    KelDelete(response, _FILE_AND_LINE_);
    response = KelNew<HTTPResponseReader>(_FILE_AND_LINE_, bytes);
}

bool HTTPConnection::Get(const char *path) { return Queue(path, nullptr, nullptr, false); }

bool HTTPConnection::Post(const char *path, const char *body, const char *contentType) {
    return Queue(path, body, contentType, true);
}

bool HTTPConnection::Queue(const char *path, const char *body, const char *contentType, bool post) {
    // The body is not checked, because it follows the blank line and its extent is given by
    // Content-Length. A null content type, as Get passes, counts as acceptable.
    if (!SafeInHeader(path) || !SafeInHeader(host.C_String()) || !SafeInHeader(contentType)) {
        ReportBadResponse(0, KelString::NonVariadic("refused: a CR or LF in the path, host or content type"));
        return false;
    }
    OutgoingCommand command;
    command.path = KelString::NonVariadic(path != nullptr ? path : "");
    command.body = KelString::NonVariadic(body != nullptr ? body : "");
    command.contentType = KelString::NonVariadic(contentType != nullptr ? contentType : "");
    command.post = post;
    return commandQueue.Push(command, _FILE_AND_LINE_);
}

void HTTPConnection::ReportBadResponse(int code, const KelString &text) {
    BadResponse bad;
    bad.code = code;
    bad.text = text;
    failedResponses.Push(bad, _FILE_AND_LINE_);
}

void HTTPConnection::SendCurrentCommand() {
    KelString request;
    if (currentCommand.post) {
        // Content-Length is taken from the same string that is sent, so the two agree: a body of
        // "a=1" announces 3. The texts go in through %s, so a percent sign in a path or body is
        // not read as a format.
        request.Set("POST %s HTTP/1.0\r\nHost: %s:%i\r\nContent-Type: %s\r\nContent-Length: %u\r\n\r\n%s",
                    currentCommand.path.C_String(), host.C_String(), static_cast<int>(port),
                    currentCommand.contentType.C_String(),
                    static_cast<unsigned int>(currentCommand.body.GetLength()), currentCommand.body.C_String());
    } else {
        request.Set("GET %s HTTP/1.0\r\nHost: %s:%i\r\n\r\n", currentCommand.path.C_String(), host.C_String(),
                    static_cast<int>(port));
    }
    // The reader must be empty before the request leaves, or the new status line would be appended
    // to the previous response and not be recognised.
    response->Reset();
    ignoringConnection = false;
    tcp->Send(request.C_String(), static_cast<unsigned int>(request.GetLength()), serverAddress, false);
}

void HTTPConnection::Update() {
    if (tcp == nullptr) return;
    // The interface hands out one event per call, so each kind of event is drained in a loop
    // before the phase is acted on.
    for (SystemAddress a = tcp->HasCompletedConnectionAttempt(); a != UNASSIGNED_SYSTEM_ADDRESS;
         a = tcp->HasCompletedConnectionAttempt()) {
        phase = HTTP_CONNECTED;
        serverAddress = a;
    }
    for (SystemAddress a = tcp->HasFailedConnectionAttempt(); a != UNASSIGNED_SYSTEM_ADDRESS;
         a = tcp->HasFailedConnectionAttempt()) {
        // The command the connection was for ends, reported, rather than
        // being tried again for ever.
        if (phase == HTTP_CONNECTING && !commandQueue.IsEmpty()) {
            // A command stays queued until its connection is up, so while connecting the front of
            // the queue is the one this attempt was made for.
            commandQueue.Pop();
            ReportBadResponse(0, KelString::NonVariadic("no connection to the server"));
        }
        CloseConnection();
    }
    // Losing the connection is also a normal end of a response, since an HTTP/1.0 server may mark
    // the end of the body by closing. The closing phase therefore still delivers the collected
    // text.
    for (SystemAddress a = tcp->HasLostConnection(); a != UNASSIGNED_SYSTEM_ADDRESS; a = tcp->HasLostConnection())
        CloseConnection();

    switch (phase) {
    case HTTP_IDLE:
        if (!commandQueue.IsEmpty()) {
            phase = HTTP_CONNECTING;
            tcp->Connect(host.C_String(), port, false);
        }
        break;
    case HTTP_CLOSING:
        // Packets not yet taken by the application may hold the tail of the response. The phase
        // stays at closing until they are gone, and ProcessTCPPacket goes on feeding them
        // meanwhile.
        if (tcp->ReceiveHasPackets()) break;
        // A bad response has already been reported and set ignoringConnection, so it is not
        // delivered a second time here. An empty response, as after a failed connect, is dropped.
        // What is queued is the head and body together, URL-decoded.
        if (!ignoringConnection && response->TextLength() > 0) {
            KelString text;
            text.AppendBytes(response->Text(), static_cast<unsigned int>(response->TextLength()));
            text.URLDecode();
            completedResponses.Push(text, _FILE_AND_LINE_);
        }
        response->Reset();
        ignoringConnection = false;
        if (serverAddress != UNASSIGNED_SYSTEM_ADDRESS) tcp->CloseConnection(serverAddress);
        // Clearing the address makes ProcessTCPPacket ignore late packets of this connection until
        // a new one is established.
        serverAddress = UNASSIGNED_SYSTEM_ADDRESS;
        phase = HTTP_IDLE;
        break;
    case HTTP_CONNECTED:
        // The connection came up with nothing to send, so it is closed rather than kept open.
        if (commandQueue.IsEmpty()) {
            CloseConnection();
            break;
        }
        currentCommand = commandQueue.Pop();
        SendCurrentCommand();
        phase = HTTP_AWAITING_RESPONSE;
        break;
    default:
        break;
    }
}

void HTTPConnection::ProcessTCPPacket(Packet *packet) {
    if (packet == nullptr || ignoringConnection || serverAddress == UNASSIGNED_SYSTEM_ADDRESS ||
        !SameConnection(packet->systemAddress, serverAddress) || response == nullptr)
        return;
    // Closing is accepted as well as awaiting, because the last packets may be handed over after
    // the loss of the connection was noticed.
    if (phase != HTTP_AWAITING_RESPONSE && phase != HTTP_CLOSING) return;
    response->Feed(reinterpret_cast<const char *>(packet->data), packet->length);

    // The status is read from a whole status line, however the packets cut it.
    const bool refused = response->HasStatusLine() && (response->StatusCode() > 299 || response->StatusCode() == 0);
    // A status of 204 passes, 301 or 404 is refused and reported with its own code, and a status
    // line without a usable code counts as 0 and is refused too. A response the reader gives up on
    // is reported with code 0.
    if (refused || response->GetState() == HTTPResponseReader::FAILED) {
        // Once the head is complete only the head is reported; before that, everything received so
        // far is.
        const size_t shown = response->HeadComplete() ? response->BodyOffset() : response->TextLength();
        KelString text;
        text.AppendBytes(response->Text(), static_cast<unsigned int>(shown));
        ReportBadResponse(refused ? response->StatusCode() : 0, text);
        // What follows is the body of the failure, not a response of its own.
        ignoringConnection = true;
        CloseConnection();
        return;
    }
    // A response whose end the reader can recognise finishes here, without waiting for the server
    // to close.
    if (phase == HTTP_AWAITING_RESPONSE && response->GetState() == HTTPResponseReader::COMPLETE) CloseConnection();
}

bool HTTPConnection::HasRead() const { return !completedResponses.IsEmpty(); }

KelString HTTPConnection::Read() {
    if (completedResponses.IsEmpty()) return KelString();
    const KelString text = completedResponses.Pop();
    const char *start = std::strpbrk(text.C_String(), "\x01\x02\x03%");
    return start != nullptr ? KelString::NonVariadic(start) : text;
}

bool HTTPConnection::HasBadResponse(int *code, KelString *data) {
    if (failedResponses.IsEmpty()) return false;
    // The code has to be peeked before the pop below, which removes the entry; the other way round
    // it would come from the next bad response.
    if (code != nullptr) *code = failedResponses.Peek().code;
    if (data != nullptr) *data = failedResponses.Pop().text;
    return true;
}

// Only marks the connection. The TCP close happens in Update, once no received packets are
// waiting.
void HTTPConnection::CloseConnection() { phase = HTTP_CLOSING; }

// Judged by the phase alone, so a command just queued does not count until Update has begun its
// connect.
bool HTTPConnection::IsBusy() const { return phase != HTTP_IDLE; }

int HTTPConnection::GetState() const { return phase; }

SystemAddress HTTPConnection::GetServerAddress() const { return serverAddress; }

} // namespace Kelvor
