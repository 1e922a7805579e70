#include "TelnetTransport.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "LinePacket.h"
#include "TCPInterface.h"
#include "TelnetLineEditor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

// Telnet's IAC WILL ECHO (RFC 857): the server shows what the user types.
const char WILL_ECHO[] = {static_cast<char>(255), static_cast<char>(251), 1};

// Received segments worked through per Receive when they hold no line, so
// that one call never runs on while a client keeps sending.
const unsigned int SEGMENTS_PER_RECEIVE = 64;

// How long a closed connection stays open at most for its last bytes to
// leave (a user who stopped reading holds it no longer).
const TimeMS CLOSE_WAIT_MS = 5000;

// How long a user whose end closed may wait for its last lines to be
// handled while other users' typing keeps the transport busy.
const TimeMS LEAVE_WAIT_MS = 5000;

char *CopyText(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t length = std::strlen(text);
    char *copy = KelNewArray<char>(length + 1, _FILE_AND_LINE_);
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

void ReplaceText(char **field, const char *text) {
    KelDeleteArray(*field, _FILE_AND_LINE_);
    *field = CopyText(text);
}

} // namespace

TelnetTransport *TelnetTransport::GetInstance() { return KelNew<TelnetTransport>(_FILE_AND_LINE_); }

void TelnetTransport::DestroyInstance(TelnetTransport *transport) { KelDelete(transport, _FILE_AND_LINE_); }

TelnetTransport::TelnetTransport()
    : tcp(nullptr), segment(nullptr), segmentOffset(0), sendPrefix(nullptr), sendSuffix(nullptr),
      bindAddress(CopyText("127.0.0.1")), echoForNewUsers(true) {}

TelnetTransport::~TelnetTransport() {
    Stop();
    KelDeleteArray(sendPrefix, _FILE_AND_LINE_);
    KelDeleteArray(sendSuffix, _FILE_AND_LINE_);
    KelDeleteArray(bindAddress, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- lifecycle

bool TelnetTransport::Start(unsigned short port, bool) {
    if (tcp == nullptr) tcp = TCPInterface::GetInstance();
    if (tcp == nullptr) return false;
    // Piped input closes its end after the last line: the answers must
    // still get through.
    tcp->SetKeepHalfOpenConnections(true);
    return tcp->Start(port, MAX_USERS, 0, TCPInterface::NORMAL_PRIORITY, 2, bindAddress);
}

void TelnetTransport::Stop() {
    if (tcp == nullptr) return;
    ReleaseSegment();
    closing.Clear(false, _FILE_AND_LINE_);
    tcp->Stop();
    for (unsigned int i = 0; i < clients.Size(); ++i) KelDelete(clients[i].editor, _FILE_AND_LINE_);
    clients.Clear(false, _FILE_AND_LINE_);
    arrived.Clear(_FILE_AND_LINE_);
    closed.Clear(_FILE_AND_LINE_);
    TCPInterface::DestroyInstance(tcp);
    tcp = nullptr;
}

void TelnetTransport::SetBindAddress(const char *address) {
    const bool everyInterface = address == nullptr || address[0] == '\0' || std::strcmp(address, "0.0.0.0") == 0;
    ReplaceText(&bindAddress, everyInterface ? nullptr : address);
}

unsigned short TelnetTransport::GetListenPort() const { return tcp != nullptr ? tcp->GetListenPort() : 0; }

void TelnetTransport::SetSendPrefix(const char *prefix) { ReplaceText(&sendPrefix, prefix); }

void TelnetTransport::SetSendSuffix(const char *suffix) { ReplaceText(&sendSuffix, suffix); }

// ---------------------------------------------------------------- sending

void TelnetTransport::Send(SystemAddress systemAddress, const char *data, ...) {
    if (tcp == nullptr || data == nullptr || data[0] == '\0') return;
    char text[MAX_SEND_LENGTH + 1];
    size_t length = 0;
    auto append = [&](const char *part) {
        if (part == nullptr) return;
        const size_t room = MAX_SEND_LENGTH - length;
        const size_t size = strnlen(part, room);
        std::memcpy(text + length, part, size);
        length += size;
    };
    append(sendPrefix);
    va_list arguments;
    va_start(arguments, data);
    const int formatted = std::vsnprintf(text + length, sizeof(text) - length, data, arguments);
    va_end(arguments);
    if (formatted > 0) {
        const size_t room = MAX_SEND_LENGTH - length;
        length += static_cast<size_t>(formatted) < room ? static_cast<size_t>(formatted) : room;
    }
    append(sendSuffix);
    if (length > 0) tcp->Send(text, static_cast<unsigned int>(length), systemAddress, false);
}

// The TCP interface drops what is still queued for a connection it closes,
// so the close waits for the last answer to leave. The user is gone for the
// console at once: the TCP interface reports no loss for a connection
// closed on this side, so this side reports it.
void TelnetTransport::CloseConnection(SystemAddress systemAddress) {
    if (tcp == nullptr) return;
    if (FindClient(systemAddress) == nullptr) {
        if (!StopClosing(systemAddress)) tcp->CloseConnection(systemAddress);
        return;
    }
    RemoveClient(systemAddress);
    closed.Push(systemAddress, _FILE_AND_LINE_);
    if (!closing.Push(Closing{systemAddress, GetTimeMS()}, _FILE_AND_LINE_)) tcp->CloseConnection(systemAddress);
}

void TelnetTransport::FinishClosing() {
    const TimeMS now = GetTimeMS();
    for (unsigned int i = 0; i < closing.Size();) {
        const Closing &entry = closing[i];
        if (tcp->GetOutgoingDataBufferSize(entry.address) == 0 || ElapsedMS(now, entry.since) >= CLOSE_WAIT_MS) {
            tcp->CloseConnection(entry.address);
            closing.RemoveAtIndexFast(i);
        } else {
            ++i;
        }
    }
}

bool TelnetTransport::IsClosing(const SystemAddress &address) const {
    for (unsigned int i = 0; i < closing.Size(); ++i)
        if (closing[i].address == address) return true;
    return false;
}

// Whether the address was waiting to close (it is closed now).
bool TelnetTransport::StopClosing(const SystemAddress &address) {
    for (unsigned int i = 0; i < closing.Size(); ++i) {
        if (closing[i].address != address) continue;
        tcp->CloseConnection(address);
        closing.RemoveAtIndexFast(i);
        return true;
    }
    return false;
}

void TelnetTransport::SetEcho(const SystemAddress &systemAddress, bool on) {
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS) {
        echoForNewUsers = on;
        return;
    }
    if (TelnetClient *client = FindClient(systemAddress)) client->editor->SetEcho(on);
}

// ---------------------------------------------------------------- users

SystemAddress TelnetTransport::HasNewIncomingConnection() {
    if (tcp == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    if (!arrived.IsEmpty()) return arrived.Pop();
    const SystemAddress address = tcp->HasNewIncomingConnection();
    if (address != UNASSIGNED_SYSTEM_ADDRESS) Admit(address);
    return address;
}

SystemAddress TelnetTransport::HasLostConnection() {
    if (tcp == nullptr) return UNASSIGNED_SYSTEM_ADDRESS;
    FinishClosing();
    FinishLeaving();
    if (!closed.IsEmpty()) return closed.Pop();
    for (SystemAddress address = tcp->HasLostConnection(); address != UNASSIGNED_SYSTEM_ADDRESS;
         address = tcp->HasLostConnection()) {
        // A user who left while being closed was reported already; the
        // close still waits for the answers queued before it.
        if (IsClosing(address)) continue;
        TelnetClient *client = FindClient(address);
        if (client == nullptr) return address;
        client->leaving = true;
        client->leftAt = GetTimeMS();
    }
    FinishLeaving();
    return closed.IsEmpty() ? UNASSIGNED_SYSTEM_ADDRESS : closed.Pop();
}

// A leaving user's last lines are handled once nothing received waits any
// more: its data was queued before the end of its stream was.
void TelnetTransport::FinishLeaving() {
    const bool allHandled = segment == nullptr && !tcp->ReceiveHasPackets();
    const TimeMS now = GetTimeMS();
    for (unsigned int i = 0; i < clients.Size();) {
        const TelnetClient &client = clients[i];
        if (!client.leaving || (!allHandled && ElapsedMS(now, client.leftAt) < LEAVE_WAIT_MS)) {
            ++i;
            continue;
        }
        const SystemAddress address = client.address;
        RemoveClient(address);
        closed.Push(address, _FILE_AND_LINE_);
        if (!closing.Push(Closing{address, now}, _FILE_AND_LINE_)) tcp->CloseConnection(address);
    }
}

// A reconnecting address keeps its one record, started afresh: the user on
// it now is not the one who typed what it held.
TelnetTransport::TelnetClient *TelnetTransport::Admit(const SystemAddress &address) {
    tcp->Send(WILL_ECHO, sizeof(WILL_ECHO), address, false);
    TelnetClient *client = FindClient(address);
    if (client != nullptr) {
        client->editor->Reset(echoForNewUsers);
        client->leaving = false;
        return client;
    }
    TelnetLineEditor *editor = KelNew<TelnetLineEditor>(_FILE_AND_LINE_);
    if (editor == nullptr) return nullptr;
    editor->Reset(echoForNewUsers);
    if (!clients.Push(TelnetClient{address, editor, false, 0}, _FILE_AND_LINE_)) {
        KelDelete(editor, _FILE_AND_LINE_);
        return nullptr;
    }
    return &clients[clients.Size() - 1];
}

// Typing can arrive before its connection was asked for: the connections
// the TCP interface holds are taken in, up to this one, and reported later.
TelnetTransport::TelnetClient *TelnetTransport::AdmitPendingUntil(const SystemAddress &address) {
    for (SystemAddress next = tcp->HasNewIncomingConnection(); next != UNASSIGNED_SYSTEM_ADDRESS;
         next = tcp->HasNewIncomingConnection()) {
        TelnetClient *client = Admit(next);
        arrived.Push(next, _FILE_AND_LINE_);
        if (next == address) return client;
    }
    return nullptr;
}

TelnetTransport::TelnetClient *TelnetTransport::FindClient(const SystemAddress &address) {
    for (unsigned int i = 0; i < clients.Size(); ++i)
        if (clients[i].address == address) return &clients[i];
    return nullptr;
}

void TelnetTransport::RemoveClient(const SystemAddress &address) {
    for (unsigned int i = 0; i < clients.Size(); ++i) {
        if (clients[i].address != address) continue;
        KelDelete(clients[i].editor, _FILE_AND_LINE_);
        clients.RemoveAtIndexFast(i);
        return;
    }
}

// ---------------------------------------------------------------- receiving

namespace {

// Echo and recall go to the user as the bytes they are, never through a format.
class RawReply : public TelnetLineEditor::Reply {
  public:
    RawReply(TCPInterface *tcpInterface, const SystemAddress &user) : tcp(tcpInterface), to(user) {}
    void Send(const char *bytes, size_t length) override {
        if (length > 0) tcp->Send(bytes, static_cast<unsigned int>(length), to, false);
    }

  private:
    TCPInterface *tcp;
    SystemAddress to;
};

} // namespace

Packet *TelnetTransport::Receive() {
    if (tcp == nullptr) return nullptr;
    FinishClosing();
    for (unsigned int taken = 0;;) {
        if (segment != nullptr) {
            if (Packet *line = NextLineInSegment()) return line;
            ReleaseSegment();
        }
        if (taken == SEGMENTS_PER_RECEIVE) return nullptr;
        segment = tcp->Receive();
        if (segment == nullptr) {
            FinishLeaving();
            return nullptr;
        }
        ++taken;
        segmentOffset = 0;
        if (FindClient(segment->systemAddress) != nullptr) continue;
        // Typing from a user nobody was told of yet: it waits until the
        // console had the chance to greet them (or is dropped, for a
        // connection that is gone).
        if (AdmitPendingUntil(segment->systemAddress) != nullptr) return nullptr;
        ReleaseSegment();
    }
}

// Works through the segment from where the last line ended: the next
// complete line, or null at the segment's end (or when its user left).
Packet *TelnetTransport::NextLineInSegment() {
    for (;;) {
        TelnetClient *client = FindClient(segment->systemAddress);
        if (client == nullptr) return nullptr;
        RawReply reply(tcp, client->address);
        size_t offset = segmentOffset;
        const bool completed = client->editor->Feed(segment->data, segment->length, &offset, reply);
        segmentOffset = static_cast<unsigned int>(offset);
        if (!completed) return nullptr;
        Packet *line = MakeLinePacket(client->address, reinterpret_cast<const unsigned char *>(client->editor->Line()),
                                      client->editor->LineLength());
        client->editor->ForgetLine();
        if (line != nullptr) return line;
    }
}

void TelnetTransport::ReleaseSegment() {
    if (segment == nullptr) return;
    // What was typed may have been a password: it does not stay in memory.
    volatile unsigned char *bytes = segment->data;
    for (unsigned int i = 0; bytes != nullptr && i < segment->length; ++i) bytes[i] = 0;
    tcp->DeallocatePacket(segment);
    segment = nullptr;
    segmentOffset = 0;
}

void TelnetTransport::DeallocatePacket(Packet *packet) { FreeLinePacket(packet); }

} // namespace Kelvor
