// kelvor http: one HTTP or HTTPS request through HTTPConnection2, with the
// status line and headers on standard error and the body on standard output
// (or in a file).
#include "Commands.h"
#include "Options.h"

#include "GetTime.h"
#include "HTTPConnection2.h"
#include "KelSleep.h"
#include "TCPInterface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const USAGE = "usage: kelvor http URL [--ca-file F] [--post DATA|@FILE] [--out FILE] [--timeout MS]";

// Filled by ParseUrl. The port is set even when the text names none; portGiven records the
// difference, which decides what the Host header shows.
struct Url {
    bool secure = false;
    std::string host;
    unsigned short port = 0;
    bool portGiven = false;
    std::string path;
};

// http[s]://HOST[:PORT][/PATH]. False for anything else, and for control
// characters, which would end the request line.
bool ParseUrl(const std::string &text, Url *url) {
    // Read as unsigned char, so bytes from 0x80 up do not turn negative and count as control
    // characters. The limit of 0x21 refuses the space as well, which would split the request line.
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7F) return false;
    std::string rest;
    if (text.compare(0, 7, "http://") == 0) {
        rest = text.substr(7);
    } else if (text.compare(0, 8, "https://") == 0) {
        url->secure = true;
        rest = text.substr(8);
    } else {
        return false;
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    url->path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = authority.rfind(':');
    url->host = authority.substr(0, colon);
    url->port = url->secure ? 443 : 80;
    if (colon != std::string::npos) {
        long long port = 0;
        if (!Options::ParseNumber(authority.substr(colon + 1), 1, 65535, &port)) return false;
        url->port = static_cast<unsigned short>(port);
        url->portGiven = true;
    }
    return !url->host.empty() && url->host.find('@') == std::string::npos;
}

// Appends to contents, so the caller clears it first. fread returns 0 both at the end and on an
// error; ferror tells them apart, and on failure contents may hold a part of the file.
bool ReadFile(const std::string &path, std::string *contents) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) contents->append(buffer, got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

std::string RequestText(const Url &url, bool post, const std::string &body, bool bodyFromFile) {
    std::string host = url.host;
    if (url.portGiven) host += ":" + std::to_string(url.port);
    std::string text = (post ? "POST " : "GET ") + url.path + " HTTP/1.1\r\nHost: " + host +
                       "\r\nUser-Agent: kelvor\r\nAccept: */*\r\nConnection: close\r\n";
    if (post) {
        text += std::string("Content-Type: ") +
                (bodyFromFile ? "application/octet-stream" : "application/x-www-form-urlencoded") +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

// "kelvor http: WHAT TEXT" on standard error.
void Report(const char *what, const std::string &text) {
    std::fprintf(stderr, "kelvor http: %s %s\n", what, text.c_str());
    std::fflush(stderr);
}

// The three-digit code of a status line, 0 when there is none.
int StatusCode(const std::string &response) {
    if (response.compare(0, 5, "HTTP/") != 0) return 0;
    const size_t space = response.find(' ');
    // Makes sure three characters follow the space. In "HTTP/1.1 200 OK" the space is at 8, so the
    // code is taken from 9 to 11; text that is no number gives 0 through atoi.
    if (space == std::string::npos || space + 4 > response.size()) return 0;
    return std::atoi(response.substr(space + 1, 3).c_str());
}

// What Fetch hands back. A negative contentOffset means that no body was located, and HttpCommand
// then treats the whole text as headers.
struct Response {
    std::string text;
    int contentOffset = -1;
    SystemAddress connected;
};

// Drives the interface until the response is there, the request was
// dropped (its connection failed) or the time is up.
bool Fetch(TCPInterface *tcp, HTTPConnection2 *http, long long timeoutMs, Response *response) {
    // One deadline over connecting, the TLS handshake and the response together.
    const Time deadline = GetTime() + static_cast<Time>(timeoutMs);
    bool told = false;
    while (GetTime() < deadline) {
        for (SystemAddress a = tcp->HasCompletedConnectionAttempt(); a != UNASSIGNED_SYSTEM_ADDRESS;
             a = tcp->HasCompletedConnectionAttempt()) {
            // Limits the "connected to" line to one, while the loop goes on emptying the queue of
            // completed attempts.
            if (!told) {
                std::fprintf(stderr, "connected to %s%s\n", a.ToString(true, ':'),
                             tcp->IsTLSConnection(a) ? " over TLS" : "");
                std::fflush(stderr);
            }
            told = true;
        }
        // Failed and lost connections are drained without a report here; GetResponse and IsBusy
        // below tell how the request ended, and HttpCommand prints the reason.
        while (tcp->HasFailedConnectionAttempt() != UNASSIGNED_SYSTEM_ADDRESS) {
        }
        while (tcp->HasLostConnection() != UNASSIGNED_SYSTEM_ADDRESS) {
        }
        for (Packet *p = tcp->Receive(); p != nullptr; p = tcp->Receive()) tcp->DeallocatePacket(p);
        KelString request, host, text;
        void *userData = nullptr;
        unsigned int length = 0;
        if (http->GetResponse(request, host, text, response->connected, response->contentOffset, &userData,
                              &length)) {
            // Assigned with its length, so a zero byte in a binary body does not cut the response
            // short.
            response->text.assign(text.C_String(), length);
            return true;
        }
        // Asked after GetResponse, so a response that is ready counts even when the connection is
        // already over. The caller calls IsBusy again to tell a dropped request from a timeout.
        if (!http->IsBusy()) return false;
        KelSleep(1);
    }
    return false;
}

// An empty outPath means standard output, which is flushed but left open.
bool WriteBody(const std::string &body, const std::string &outPath) {
    FILE *out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(body.data(), 1, body.size(), out) == body.size();
    // Buffered data may reach the disk only now, so a full disk can show up here rather than in
    // fwrite. This runs even after a short write, so the file is closed either way.
    const bool closed = outPath.empty() ? std::fflush(out) == 0 : std::fclose(out) == 0;
    return written && closed;
}

} // namespace

int HttpCommand(const Arguments &arguments) {
    Options options(arguments, {"ca-file", "post", "out", "timeout"});
    long long timeout = 10000;
    Url url;
    // The order matters: the URL is read from Positional()[0] only after the count is known to be
    // one.
    if (!options.Ok() || options.Positional().size() != 1 || !options.Number("timeout", 1, 3600000, 10000, &timeout) ||
        !ParseUrl(options.Positional()[0], &url)) {
        // Without an option error and with exactly one argument, the URL is what failed. With no
        // argument or several, the usage line alone is printed.
        if (!options.Error().empty())
            std::fprintf(stderr, "kelvor http: %s\n", options.Error().c_str());
        else if (options.Positional().size() == 1)
            std::fprintf(stderr, "kelvor http: not an http:// or https:// URL: %s\n", options.Positional()[0].c_str());
        std::fprintf(stderr, "%s\n", USAGE);
        return 2;
    }
    const bool post = options.Has("post");
    std::string body = options.Text("post", "");
    const bool bodyFromFile = !body.empty() && body[0] == '@';
    if (bodyFromFile) {
        const std::string path = body.substr(1);
        // ReadFile appends, so the "@FILE" text has to go first or it would be sent ahead of the
        // contents.
        body.clear();
        if (!ReadFile(path, &body)) {
            Report("cannot read", path);
            return 1;
        }
    }
    if (url.secure && !TCPInterface::IsTLSAvailable()) {
        std::fprintf(stderr, "kelvor http: this build has no TLS, so https:// is not possible\n");
        return 1;
    }

    TCPInterface *tcp = TCPInterface::GetInstance();
    HTTPConnection2 *http = HTTPConnection2::GetInstance();
    // Stays 1 unless a 2xx response was received and its body written, so the failure branches
    // below need not set it.
    int status = 1;
    const std::string caFile = options.Text("ca-file", "");
    // The branches are chained instead of returning early, so every outcome reaches the two
    // DestroyInstance calls at the end.
    if (!tcp->Start(0, 0, 1)) {
        std::fprintf(stderr, "kelvor http: cannot start the TCP interface\n");
    } else if (!caFile.empty() && !tcp->SetTLSTrust(caFile.c_str(), nullptr)) {
        char reason[256];
        tcp->GetLastConnectionFailure(reason, sizeof(reason));
        std::fprintf(stderr, "kelvor http: cannot load %s: %s\n", caFile.c_str(), reason);
    } else {
        // Either stage may use the whole timeout, but the deadline in Fetch still bounds the two
        // together.
        tcp->SetConnectTimeout(static_cast<unsigned int>(timeout));
        tcp->SetTLSHandshakeTimeout(static_cast<unsigned int>(timeout));
        // The plugin has to be attached before it transmits, and it is detached again before
        // either object is destroyed.
        tcp->AttachPlugin(http);
        const std::string request = RequestText(url, post, body, bodyFromFile);
        Response response;
        if (!http->TransmitRequest(request.c_str(), url.host.c_str(), url.port, url.secure)) {
            Report("cannot resolve", url.host);
        } else if (!Fetch(tcp, http, timeout, &response)) {
            char reason[256];
            tcp->GetLastConnectionFailure(reason, sizeof(reason));
            // Still busy means that Fetch ran out of time; otherwise the request was dropped and
            // the TCP interface's last failure is the reason.
            if (http->IsBusy())
                std::fprintf(stderr, "kelvor http: no response within %lld ms\n", timeout);
            else
                std::fprintf(stderr, "kelvor http: no connection: %s\n", reason[0] != 0 ? reason : "refused");
        } else if (response.text.empty()) {
            std::fprintf(stderr, "kelvor http: %s sent no response\n", response.connected.ToString(true, ':'));
        } else {
            // Splits the text in two: with an offset of 120 in 500 bytes, 120 go to standard error
            // and 380 are the body.
            const size_t headEnd = response.contentOffset >= 0 ? static_cast<size_t>(response.contentOffset)
                                                                : response.text.size();
            std::fwrite(response.text.data(), 1, headEnd, stderr);
            const std::string responseBody = response.text.substr(headEnd);
            const std::string outPath = options.Text("out", "");
            const int code = StatusCode(response.text);
            // The body is written whatever the status code, so the page sent with a 404 can still
            // be read although the command exits with 1.
            if (!WriteBody(responseBody, outPath)) {
                Report("cannot write", outPath.empty() ? "the body" : outPath);
            } else {
                if (!outPath.empty())
                    std::fprintf(stderr, "wrote %zu bytes to %s\n", responseBody.size(), outPath.c_str());
                if (code >= 200 && code <= 299)
                    status = 0;
                else
                    std::fprintf(stderr, "kelvor http: the server answered %d\n", code);
            }
        }
        tcp->DetachPlugin(http);
    }
    HTTPConnection2::DestroyInstance(http);
    TCPInterface::DestroyInstance(tcp);
    return status;
}

const CommandRegistration registration({"http", "URL [--ca-file F] [--post DATA|@FILE] [--out FILE] [--timeout MS]",
                                        "fetch a URL (http:// or https://, the server's certificate checked,\n"
                                        "against F when given): headers on stderr, the body on stdout or in\n"
                                        "FILE; with --post, POST DATA or the contents of FILE; exits 0 on a\n"
                                        "2xx status",
                                        HttpCommand, 50, nullptr});

} // namespace KelvorTool
