// Sends one e-mail message, with files attached if wanted, to a mail server
// that speaks SMTP. Each Send makes a private TCPInterface, holds one
// connection for the length of the call, walks through the dialogue and
// blocks its caller until the server has accepted the message or something
// failed; the result is null or a static error text.
//
// Every server reply is read to its final line and decided on its code:
// 2xx and 3xx go on, anything else ends the call with "Failed on error code
// NNN". The body goes out with CR LF line ends and every line that starts
// with a dot gets a second one, so a receiver gives back the text as it was.
// Texts put into commands and headers are cut at their first CR or LF.
//
// A password is sent only inside TLS: the server must offer STARTTLS, the
// upgrade must pass the certificate and name checks of
// TCPInterface::StartTLS, and only then does AUTH PLAIN go out. Otherwise
// the call fails before any secret leaves. Builds without TLS can send only
// without a password.
#pragma once

#include "KelString.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"
#include "Rand.h"

namespace Kelvor {

class FileList;
class SmtpReplyReader;
class TCPInterface;

class KELVOR_API EmailSender {
  public:
    static EmailSender *GetInstance();
    static void DestroyInstance(EmailSender *instance);

    EmailSender();
    ~EmailSender();
    EmailSender(const EmailSender &) = delete;
    EmailSender &operator=(const EmailSender &) = delete;

    // Sends the message; null when the server accepted it, else a static
    // text that says why not (the caller does not free it). sender and
    // recipient are the envelope addresses (null for "<>"); senderName,
    // recipientName and subject the From, To and Subject headers (null for
    // none); body the message text; attachedFiles the files to attach (each
    // node's filename, data and dataLength; null or empty for none). With
    // doPrintf every server reply is printed to standard output, and nothing
    // else. password, when given, authenticates sender (or the user of
    // SetAuthenticationUser) with AUTH PLAIN after STARTTLS.
    const char *Send(const char *hostAddress, unsigned short hostPort, const char *sender, const char *recipient,
                     const char *senderName, const char *recipientName, const char *subject, const char *body,
                     FileList *attachedFiles, bool doPrintf, const char *password);

    // Reads the next reply of the connection to serverAddress, to its final
    // line, within 5000 ms: null when its code is 2xx or 3xx, else the error
    // text. Bytes after the reply are kept for the next call; Send starts
    // afresh.
    const char *GetResponse(TCPInterface *tcpInterface, const SystemAddress &serverAddress, bool doPrintf);

    // ------------------------------------------------------------ settings

    // The name this client gives in EHLO ("localhost" by default); cut at its
    // first CR or LF.
    void SetEhloName(const char *name);
    // Who authenticates with the password; null (the default) for sender.
    void SetAuthenticationUser(const char *user);
    // The certificates STARTTLS trusts: a PEM file and/or a directory of
    // them; both null for the system's trust store (the default).
    void SetTLSTrust(const char *trustFile, const char *trustDirectory);
    // Why the last STARTTLS failed (a failed certificate check, say), for
    // the user; empty when it did not fail.
    const char *GetTLSFailureReason() const { return tlsFailure; }

  private:
    const char *Converse(TCPInterface *tcp, const char *hostAddress, unsigned short hostPort, const char *sender,
                         const char *recipient, const char *senderName, const char *recipientName, const char *subject,
                         const char *body, FileList *attachedFiles, bool doPrintf, const char *password);
    const char *ReadReply(TCPInterface *tcp, const SystemAddress &server, bool doPrintf, unsigned int waitMs,
                          const char *timeoutText);
    const char *Authenticate(TCPInterface *tcp, const SystemAddress &server, const char *hostAddress,
                             const char *sender, const char *password, bool doPrintf);
    const char *SendContent(TCPInterface *tcp, const SystemAddress &server, const char *senderName,
                            const char *recipientName, const char *subject, const char *body, FileList *attachedFiles);

    KelvorRandom random; // only for the MIME boundary
    SmtpReplyReader *reader;
    KelString ehloName;
    KelString authenticationUser;
    KelString trustFile, trustDirectory;
    char tlsFailure[256];
};

} // namespace Kelvor
