// kelvor mail: one e-mail message through EmailSender, its body read from
// standard input, files attached if asked, and a password (read from a
// file, never from the command line) sent only after STARTTLS.
#include "Commands.h"
#include "Options.h"
#include "Printing.h"

#include "EmailSender.h"
#include "FileList.h"
#include "TCPInterface.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const USAGE =
    "usage: kelvor mail --server HOST:PORT --from A --to B [--subject S] [--attach FILE[,FILE...]]"
    " [--user U --password-file F] [--ca-file F] [--replies] < body";

// "host:587" gives port 587 and "host" alone gives 25. The split is at the last colon, and an
// empty host is refused.
bool ParseServer(const std::string &text, std::string *host, unsigned short *port) {
    const size_t colon = text.rfind(':');
    *host = text.substr(0, colon);
    long long number = 25;
    if (colon != std::string::npos && !Options::ParseNumber(text.substr(colon + 1), 1, 65535, &number)) return false;
    *port = static_cast<unsigned short>(number);
    return !host->empty();
}

std::vector<std::string> SplitList(const std::string &text) {
    std::vector<std::string> items;
    // Empty items are skipped, so "a.txt,,b.txt," gives two names and an empty text none. The loop
    // may run with start equal to the size, after a trailing comma, where substr still returns an
    // empty string. A file name containing a comma cannot be given.
    for (size_t start = 0; start <= text.size();) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) items.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// Cuts at either kind of slash, so "out/a.txt" is attached as "a.txt" and the sender's directories
// stay out of the message.
std::string BaseName(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Stops at the end or at a read error without telling them apart, and leaves closing the file to
// the caller.
std::string ReadAll(FILE *from) {
    std::string text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), from)) > 0;) text.append(buffer, got);
    return text;
}

// The first line of the file; false when it cannot be read.
bool ReadPassword(const std::string &path, std::string *password) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    *password = ReadAll(file);
    std::fclose(file);
    // Drops the line end an editor adds, and whatever follows it: "abc\r\n" becomes "abc". An
    // empty file gives an empty password and still counts as read.
    const size_t end = password->find_first_of("\r\n");
    if (end != std::string::npos) password->erase(end);
    return true;
}

// The volatile pointer keeps the compiler from dropping these writes as useless, since the string
// is not read afterwards. The length stays as it was.
void Wipe(std::string &secret) {
    volatile char *bytes = &secret[0];
    for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
}

} // namespace

int MailCommand(const Arguments &arguments) {
    Options options(arguments, {"server", "from", "to", "subject", "attach", "user", "password-file", "ca-file"},
                    {"replies"});
    std::string host;
    unsigned short port = 0;
    const bool credentialsGiven = options.Has("user") || options.Has("password-file");
    // The user and the password file must come together or not at all. ParseServer stands last
    // because it also fills host and port, which matter only once the rest is in order.
    if (!options.Ok() || !options.Positional().empty() || !options.Has("server") || !options.Has("from") ||
        !options.Has("to") || (credentialsGiven && !(options.Has("user") && options.Has("password-file"))) ||
        !ParseServer(options.Text("server", ""), &host, &port)) {
        if (!options.Error().empty())
            std::fprintf(stderr, "kelvor mail: %s\n", options.Error().c_str());
        else if (credentialsGiven)
            std::fprintf(stderr, "kelvor mail: --user and --password-file go together\n");
        std::fprintf(stderr, "%s\n", USAGE);
        return 2;
    }
    const std::string from = options.Text("from", ""), to = options.Text("to", "");

    FileList files;
    for (const std::string &path : SplitList(options.Text("attach", ""))) {
        // Whether AddFile could read the file is judged by the list growing. The old size is also
        // the index of the new entry, used for the line printed below.
        const unsigned int before = files.files.Size();
        files.AddFile(path.c_str(), BaseName(path).c_str(), FileListNodeContext());
        if (files.files.Size() == before) {
            std::fprintf(stderr, "kelvor mail: cannot read %s\n", path.c_str());
            // Returns before anything is sent or the sender exists, so one unreadable attachment
            // stops the whole message and there is nothing to release.
            return 1;
        }
        Line("attaching %s (%u bytes)", BaseName(path).c_str(), files.files[before].dataLength);
    }
    std::string password;
    // Read ahead of the body, so a wrong path is reported at once and not after the user has typed
    // a message.
    if (credentialsGiven && !ReadPassword(options.Text("password-file", ""), &password)) {
        std::fprintf(stderr, "kelvor mail: cannot read the password file %s\n",
                     options.Text("password-file", "").c_str());
        return 1;
    }
    // Reads to the end of input before connecting, so the server is not kept waiting while the
    // body is typed.
    const std::string body = ReadAll(stdin);

    EmailSender *sender = EmailSender::GetInstance();
    const std::string caFile = options.Text("ca-file", "");
    // The certificate file and the user name are settings of the sender, so they are made before
    // Send, which uses the connection they apply to.
    if (!caFile.empty()) sender->SetTLSTrust(caFile.c_str(), nullptr);
    if (credentialsGiven) sender->SetAuthenticationUser(options.Text("user", "").c_str());
    const std::string subject = options.Text("subject", "");
    Line("sending to %s:%u from %s to %s%s", host.c_str(), static_cast<unsigned int>(port), from.c_str(), to.c_str(),
         credentialsGiven ? ", authenticating after STARTTLS" : "");
    // Null stands for what was not asked for: no subject, no files, no password. An empty
    // --subject is still passed on as an empty string. The result is null on success and an error
    // text otherwise.
    const char *error = sender->Send(host.c_str(), port, from.c_str(), to.c_str(), from.c_str(), to.c_str(),
                                     options.Has("subject") ? subject.c_str() : nullptr, body.c_str(),
                                     files.files.Size() > 0 ? &files : nullptr, options.Has("replies"),
                                     credentialsGiven ? password.c_str() : nullptr);
    // Done before the result is looked at, so the password is overwritten after success and
    // failure alike.
    if (!password.empty()) Wipe(password);
    int status = 0;
    if (error == nullptr) {
        Line("accepted by %s:%u", host.c_str(), static_cast<unsigned int>(port));
    } else {
        std::fprintf(stderr, "kelvor mail: %s\n", error);
        // The TLS reason belongs to the sender, so it has to be printed before DestroyInstance
        // below.
        if (sender->GetTLSFailureReason()[0] != 0)
            std::fprintf(stderr, "kelvor mail: TLS: %s\n", sender->GetTLSFailureReason());
        status = 1;
    }
    EmailSender::DestroyInstance(sender);
    return status;
}

// The help text states the default port, the first-line rule for the password and the exit status;
// keep it in step with ParseServer, ReadPassword and MailCommand.
const CommandRegistration registration(
    {"mail",
     "--server HOST:PORT --from A --to B [--subject S] [--attach FILE[,FILE...]] [--user U --password-file F] "
     "[--ca-file F] [--replies] < body",
     "send one e-mail message read from standard input to an SMTP server\n"
     "(port 25 when none is given), with files attached; with --user the\n"
     "password (the first line of F) is sent only after STARTTLS, the\n"
     "server's certificate checked (against F with --ca-file); --replies\n"
     "prints the server's replies; exits 0 when the server accepted it",
     MailCommand, 55, nullptr});

} // namespace KelvorTool
