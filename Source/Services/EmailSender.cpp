#include "EmailSender.h"

#include "Base64Encoder.h"
#include "FileList.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelSleep.h"
#include "SmtpReplyReader.h"
#include "TCPInterface.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

const unsigned int GREETING_WAIT_MS = 3000;
const unsigned int REPLY_WAIT_MS = 5000;
// Connecting and the TLS handshake are bounded like a reply.
const unsigned int CONNECT_WAIT_MS = 5000;
// How often a reply that has not come yet is looked for.
const unsigned int POLL_MS = 5;
// After QUIT, the time given to the server's last words.
const unsigned int QUIT_WAIT_MS = 30;
const int BOUNDARY_LENGTH = 60;
// The largest attachment: its Base64 text must fit an int.
const uint32_t MOST_ATTACHMENT_BYTES = 1u << 30;

const char *const TEXT_START_FAILED = "Unknown error starting TCP";
const char *const TEXT_CONNECT_FAILED = "Failed to connect to host";
const char *const TEXT_NO_GREETING = "Timeout while waiting for initial data from server.";
const char *const TEXT_TIMED_OUT = "Timed out";
const char *const TEXT_LOST = "Connection to server lost.";
const char *const TEXT_PASSWORD_NEEDED = "Password needed";
const char *const TEXT_BAD_REPLY = "Bad reply from server";
const char *const TEXT_NO_MEMORY = "Not enough memory for the message";
const char *const TEXT_NO_TLS_BUILD = "This build has no TLS, so the password is not sent";
const char *const TEXT_NO_STARTTLS = "The server offers no STARTTLS, so the password is not sent";
const char *const TEXT_TRUST_FAILED = "Cannot load the trusted certificates, so the password is not sent";
const char *const TEXT_TLS_FAILED = "TLS with the server failed, so the password is not sent";
const char *const TEXT_NO_AUTH_PLAIN = "The server offers no AUTH PLAIN";

// "Failed on error code NNN" for every failing code, made once at compile
// time, so every result stays a static text.
struct FailureTexts {
    static const int FIRST = 400, COUNT = 200;
    char text[COUNT][sizeof("Failed on error code 000")];
};

constexpr FailureTexts MakeFailureTexts() {
    FailureTexts texts{};
    const char prefix[] = "Failed on error code ";
    for (int code = 0; code < FailureTexts::COUNT; ++code) {
        char *out = texts.text[code];
        int at = 0;
        for (; prefix[at] != 0; ++at) out[at] = prefix[at];
        const int value = FailureTexts::FIRST + code;
        out[at++] = static_cast<char>('0' + value / 100);
        out[at++] = static_cast<char>('0' + value / 10 % 10);
        out[at++] = static_cast<char>('0' + value % 10);
        out[at] = 0;
    }
    return texts;
}

constexpr FailureTexts FAILURE_TEXTS = MakeFailureTexts();

// Null for a reply that lets the dialogue go on.
const char *VerdictOf(int code) {
    if (code >= 200 && code < 400) return nullptr;
    if (code >= FailureTexts::FIRST && code < FailureTexts::FIRST + FailureTexts::COUNT)
        return FAILURE_TEXTS.text[code - FailureTexts::FIRST];
    return TEXT_BAD_REPLY;
}

// The text up to its first CR or LF, so that it can never start a new
// command or header line.
KelString OneLine(const char *text) {
    if (text == nullptr) return KelString();
    return KelString::NonVariadic(text).SubStr(0, static_cast<unsigned int>(std::strcspn(text, "\r\n")));
}

// A file name for name="..." in a MIME header: one line, and neither quote
// nor backslash, which would end or bend the quoted text.
KelString AttachmentName(const char *filename) {
    KelString name = OneLine(filename);
    for (unsigned int i = 0; i < name.GetLength(); ++i)
        if (name[i] == '"' || name[i] == '\\') name.SetChar(i, '_');
    return name;
}

void Wipe(char *bytes, size_t length) {
    volatile char *out = bytes;
    for (size_t i = 0; i < length; ++i) out[i] = 0;
}

bool SendText(TCPInterface *tcp, const SystemAddress &server, const char *text, size_t length) {
    return length <= UINT_MAX && tcp->Send(text, static_cast<unsigned int>(length), server, false);
}

bool SendText(TCPInterface *tcp, const SystemAddress &server, const KelString &text) {
    return SendText(tcp, server, text.C_String(), text.GetLength());
}

// The body as it goes out: CR LF line ends, a second dot at the start of
// every line that starts with one (the receiver drops it again), and CR LF
// after the last line. out holds 2 * length + 2 bytes; returns the bytes
// written.
size_t StuffBody(const char *body, size_t length, char *out) {
    size_t written = 0;
    bool lineStart = true;
    for (size_t i = 0; i < length; ++i) {
        const char c = body[i];
        if (lineStart && c == '.') out[written++] = '.';
        if (c == '\n' && (i == 0 || body[i - 1] != '\r')) out[written++] = '\r';
        out[written++] = c;
        lineStart = c == '\n';
    }
    out[written++] = '\r';
    out[written++] = '\n';
    return written;
}

} // namespace

EmailSender *EmailSender::GetInstance() { return KelNew<EmailSender>(_FILE_AND_LINE_); }

void EmailSender::DestroyInstance(EmailSender *instance) { KelDelete(instance, _FILE_AND_LINE_); }

EmailSender::EmailSender() : reader(KelNew<SmtpReplyReader>(_FILE_AND_LINE_)), ehloName("localhost") {
    tlsFailure[0] = 0;
}

EmailSender::~EmailSender() { KelDelete(reader, _FILE_AND_LINE_); }

void EmailSender::SetEhloName(const char *name) { ehloName = OneLine(name); }

void EmailSender::SetAuthenticationUser(const char *user) {
    authenticationUser = user != nullptr ? KelString::NonVariadic(user) : KelString();
}

void EmailSender::SetTLSTrust(const char *file, const char *directory) {
    trustFile = file != nullptr ? KelString::NonVariadic(file) : KelString();
    trustDirectory = directory != nullptr ? KelString::NonVariadic(directory) : KelString();
}

const char *EmailSender::Send(const char *hostAddress, unsigned short hostPort, const char *sender,
                              const char *recipient, const char *senderName, const char *recipientName,
                              const char *subject, const char *body, FileList *attachedFiles, bool doPrintf,
                              const char *password) {
    tlsFailure[0] = 0;
    if (reader == nullptr) return TEXT_NO_MEMORY;
    reader->Clear();
    TCPInterface *tcp = TCPInterface::GetInstance();
    if (tcp == nullptr) return TEXT_START_FAILED;
    const char *result = Converse(tcp, hostAddress, hostPort, sender, recipient, senderName, recipientName, subject,
                                  body, attachedFiles, doPrintf, password);
    tcp->Stop();
    TCPInterface::DestroyInstance(tcp);
    reader->Clear();
    return result;
}

const char *EmailSender::Converse(TCPInterface *tcp, const char *hostAddress, unsigned short hostPort,
                                  const char *sender, const char *recipient, const char *senderName,
                                  const char *recipientName, const char *subject, const char *body,
                                  FileList *attachedFiles, bool doPrintf, const char *password) {
    if (!tcp->Start(0, 0, 0, TCPInterface::NORMAL_PRIORITY, 2, nullptr)) return TEXT_START_FAILED;
    tcp->SetConnectTimeout(CONNECT_WAIT_MS);
    tcp->SetTLSHandshakeTimeout(CONNECT_WAIT_MS);
    const SystemAddress server = tcp->Connect(hostAddress, hostPort, true);
    if (server == UNASSIGNED_SYSTEM_ADDRESS) return TEXT_CONNECT_FAILED;

    const char *error = ReadReply(tcp, server, doPrintf, GREETING_WAIT_MS, TEXT_NO_GREETING);
    if (error != nullptr) return error;
    SendText(tcp, server, KelString("EHLO %s\r\n", ehloName.C_String()));
    if ((error = GetResponse(tcp, server, doPrintf)) != nullptr) return error;
    if (password != nullptr && (error = Authenticate(tcp, server, hostAddress, sender, password, doPrintf)) != nullptr)
        return error;

    const KelString from = OneLine(sender), to = OneLine(recipient);
    SendText(tcp, server, KelString("MAIL From: <%s>\r\n", from.C_String()));
    if ((error = GetResponse(tcp, server, doPrintf)) != nullptr)
        return reader->Code() == 530 && password == nullptr ? TEXT_PASSWORD_NEEDED : error;
    SendText(tcp, server, KelString("RCPT TO: <%s>\r\n", to.C_String()));
    if ((error = GetResponse(tcp, server, doPrintf)) != nullptr) return error;
    SendText(tcp, server, KelString("DATA\r\n"));
    if ((error = GetResponse(tcp, server, doPrintf)) != nullptr) return error;
    if ((error = SendContent(tcp, server, senderName, recipientName, subject, body, attachedFiles)) != nullptr)
        return error;
    SendText(tcp, server, KelString("\r\n.\r\n"));
    if ((error = GetResponse(tcp, server, doPrintf)) != nullptr) return error;

    SendText(tcp, server, KelString("QUIT\r\n"));
    KelSleep(QUIT_WAIT_MS);
    for (Packet *packet = tcp->Receive(); packet != nullptr; packet = tcp->Receive()) {
        if (doPrintf) std::printf("%s", reinterpret_cast<const char *>(packet->data));
        tcp->DeallocatePacket(packet);
    }
    return nullptr;
}

const char *EmailSender::GetResponse(TCPInterface *tcpInterface, const SystemAddress &serverAddress, bool doPrintf) {
    return ReadReply(tcpInterface, serverAddress, doPrintf, REPLY_WAIT_MS, TEXT_TIMED_OUT);
}

const char *EmailSender::ReadReply(TCPInterface *tcp, const SystemAddress &server, bool doPrintf, unsigned int waitMs,
                                   const char *timeoutText) {
    if (reader == nullptr || tcp == nullptr) return TEXT_NO_MEMORY;
    const TimeMS start = GetTimeMS();
    bool lost = false;
    for (;;) {
        const SmtpReplyReader::Result result = reader->Next();
        if (result == SmtpReplyReader::REPLY_READY) {
            if (doPrintf) {
                std::printf("%.*s", static_cast<int>(reader->TextLength()), reader->Text());
                std::fflush(stdout);
            }
            return VerdictOf(reader->Code());
        }
        if (result == SmtpReplyReader::REPLY_GARBLED) return TEXT_BAD_REPLY;
        bool received = false;
        for (Packet *packet = tcp->Receive(); packet != nullptr; packet = tcp->Receive()) {
            if (packet->systemAddress == server)
                reader->Add(reinterpret_cast<const char *>(packet->data), packet->length);
            tcp->DeallocatePacket(packet);
            received = true;
        }
        if (received) continue;
        // The connection's last bytes come before the news of its loss, so
        // they have been read by now.
        if (lost) return TEXT_LOST;
        if (tcp->HasLostConnection() == server) {
            lost = true;
            continue;
        }
        if (static_cast<TimeMS>(GetTimeMS() - start) >= waitMs) return timeoutText;
        KelSleep(POLL_MS);
    }
}

// STARTTLS, a fresh EHLO inside TLS, then AUTH PLAIN. Every check comes
// before the password leaves.
const char *EmailSender::Authenticate(TCPInterface *tcp, const SystemAddress &server, const char *hostAddress,
                                      const char *sender, const char *password, bool doPrintf) {
    if (!TCPInterface::IsTLSAvailable()) return TEXT_NO_TLS_BUILD;
    if (!reader->Offers("STARTTLS")) return TEXT_NO_STARTTLS;
    if ((!trustFile.IsEmpty() || !trustDirectory.IsEmpty()) &&
        !tcp->SetTLSTrust(trustFile.IsEmpty() ? nullptr : trustFile.C_String(),
                          trustDirectory.IsEmpty() ? nullptr : trustDirectory.C_String())) {
        tcp->GetLastConnectionFailure(tlsFailure, sizeof(tlsFailure));
        return TEXT_TRUST_FAILED;
    }
    SendText(tcp, server, KelString("STARTTLS\r\n"));
    const char *error = GetResponse(tcp, server, doPrintf);
    if (error != nullptr) return error;
    // Plaintext after the reply would be taken as if it had come through
    // TLS: a server that sends any is not trusted with the password.
    if (reader->HasUnreadBytes() || tcp->ReceiveHasPackets()) return TEXT_BAD_REPLY;
    if (!tcp->StartTLS(server, hostAddress)) {
        tcp->GetLastConnectionFailure(tlsFailure, sizeof(tlsFailure));
        return TEXT_TLS_FAILED;
    }
    // Plaintext that arrived before the handshake began, and so after the check.
    if (tcp->ReceiveHasPackets()) return TEXT_BAD_REPLY;
    reader->Clear();
    SendText(tcp, server, KelString("EHLO %s\r\n", ehloName.C_String()));
    if ((error = GetResponse(tcp, server, doPrintf)) != nullptr) return error;
    if (!reader->Offers("AUTH", "PLAIN")) return TEXT_NO_AUTH_PLAIN;

    // RFC 4616: no authorization identity, NUL, the user, NUL, the password.
    const char *user =
        !authenticationUser.IsEmpty() ? authenticationUser.C_String() : (sender != nullptr ? sender : "");
    const size_t userLength = std::strlen(user), passwordLength = std::strlen(password);
    const size_t plainLength = 2 + userLength + passwordLength;
    if (plainLength > INT_MAX / 2) return TEXT_NO_MEMORY;
    const size_t commandLength = 11 + 4 * ((plainLength + 2) / 3) + 3;
    char *plain = static_cast<char *>(kelMalloc_Ex(plainLength, _FILE_AND_LINE_));
    char *command = static_cast<char *>(kelMalloc_Ex(commandLength, _FILE_AND_LINE_));
    if (plain == nullptr || command == nullptr) {
        kelFree_Ex(plain, _FILE_AND_LINE_);
        kelFree_Ex(command, _FILE_AND_LINE_);
        return TEXT_NO_MEMORY;
    }
    plain[0] = 0;
    std::memcpy(plain + 1, user, userLength);
    plain[1 + userLength] = 0;
    std::memcpy(plain + 2 + userLength, password, passwordLength);
    std::memcpy(command, "AUTH PLAIN ", 11);
    const int encoded = Base64EncodingOneLine(reinterpret_cast<const unsigned char *>(plain),
                                              static_cast<int>(plainLength), command + 11);
    std::memcpy(command + 11 + encoded, "\r\n", 3);
    SendText(tcp, server, command, 11 + static_cast<size_t>(encoded) + 2);
    Wipe(plain, plainLength);
    Wipe(command, commandLength);
    kelFree_Ex(plain, _FILE_AND_LINE_);
    kelFree_Ex(command, _FILE_AND_LINE_);
    return GetResponse(tcp, server, doPrintf);
}

const char *EmailSender::SendContent(TCPInterface *tcp, const SystemAddress &server, const char *senderName,
                                     const char *recipientName, const char *subject, const char *body,
                                     FileList *attachedFiles) {
    if (subject != nullptr) SendText(tcp, server, KelString("Subject: %s\r\n", OneLine(subject).C_String()));
    if (senderName != nullptr) SendText(tcp, server, KelString("From: %s\r\n", OneLine(senderName).C_String()));
    if (recipientName != nullptr) SendText(tcp, server, KelString("To: %s\r\n", OneLine(recipientName).C_String()));

    const bool attaching = attachedFiles != nullptr && attachedFiles->files.Size() > 0;
    char boundary[BOUNDARY_LENGTH + 1] = {0};
    if (attaching) {
        random.SeedMT(GetTimeMS());
        for (int i = 0; i < BOUNDARY_LENGTH; ++i) boundary[i] = Base64Map()[random.RandomMT() & 63];
    }
    SendText(tcp, server, KelString("MIME-version: 1.0\r\n"));
    if (attaching) {
        SendText(tcp, server, KelString("Content-type: multipart/mixed; BOUNDARY=\"%s\"\r\n\r\n", boundary));
        SendText(tcp, server, KelString("This is a multi-part message in MIME format.\r\n\r\n--%s\r\n", boundary));
    }
    SendText(tcp, server, KelString("Content-Type: text/plain; charset=\"US-ASCII\"\r\n\r\n"));

    const size_t bodyLength = body != nullptr ? std::strlen(body) : 0;
    if (bodyLength > (static_cast<size_t>(-1) - 2) / 2) return TEXT_NO_MEMORY;
    char *stuffed = static_cast<char *>(kelMalloc_Ex(2 * bodyLength + 2, _FILE_AND_LINE_));
    if (stuffed == nullptr) return TEXT_NO_MEMORY;
    SendText(tcp, server, stuffed, StuffBody(body != nullptr ? body : "", bodyLength, stuffed));
    kelFree_Ex(stuffed, _FILE_AND_LINE_);

    for (unsigned int i = 0; attaching && i < attachedFiles->files.Size(); ++i) {
        const FileListNode &file = attachedFiles->files[i];
        const uint32_t length = file.data != nullptr ? file.dataLength : 0;
        if (length > MOST_ATTACHMENT_BYTES) return TEXT_NO_MEMORY;
        char *encoded = nullptr;
        const int encodedLength =
            Base64Encoding(reinterpret_cast<const unsigned char *>(file.data), static_cast<int>(length), &encoded);
        if (encoded == nullptr) return TEXT_NO_MEMORY;
        const KelString name = AttachmentName(file.filename.C_String());
        SendText(tcp, server, KelString("\r\n--%s\r\n", boundary));
        SendText(tcp, server,
                 KelString("Content-Type: APPLICATION/Octet-Stream; SizeOnDisk=%i; name=\"%s\"\r\n"
                           "Content-Transfer-Encoding: BASE64\r\nContent-Description: %s\r\n\r\n",
                           static_cast<int>(length), name.C_String(), name.C_String()));
        SendText(tcp, server, encoded, static_cast<size_t>(encodedLength));
        kelFree_Ex(encoded, _FILE_AND_LINE_);
    }
    if (attaching) SendText(tcp, server, KelString("\r\n--%s--\r\n", boundary));
    return nullptr;
}

} // namespace Kelvor
