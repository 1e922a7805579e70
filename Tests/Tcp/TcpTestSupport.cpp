/*
 * Lets TCP tests wait for network activity and run against real peers on loopback. The waits hand
 * WaitUntil a condition that polls a TCPInterface, so a test blocks until something arrives or its
 * time bound runs out. Servers run as child processes and count as started once their port accepts
 * or has been reported; otherwise the start returns false with a reason in *error.
 * NginxServer::Start takes its port from FreePort and must run before Serve, because it makes the
 * directory Serve writes to.
 */
#include "TcpTestSupport.h"

#include "KelPlatform.h"
#include "KelSleep.h"


namespace KelvorTest {

using namespace Kelvor;

namespace {
// Poll is a pointer to member, so one loop serves all four kinds of event. The result of WaitUntil
// is dropped: after a timeout the last poll has left address unassigned, and callers detect that
// by comparing with UNASSIGNED_SYSTEM_ADDRESS.
SystemAddress WaitForEvent(TCPInterface *tcp, SystemAddress (TCPInterface::*poll)(), int timeoutMs) {
    SystemAddress address;
    WaitUntil(
        [&] {
            address = (tcp->*poll)();
            return address != UNASSIGNED_SYSTEM_ADDRESS;
        },
        timeoutMs);
    return address;
}
} // namespace

SystemAddress WaitForNewIncoming(TCPInterface *tcp, int timeoutMs) {
    return WaitForEvent(tcp, &TCPInterface::HasNewIncomingConnection, timeoutMs);
}
SystemAddress WaitForCompleted(TCPInterface *tcp, int timeoutMs) {
    return WaitForEvent(tcp, &TCPInterface::HasCompletedConnectionAttempt, timeoutMs);
}
SystemAddress WaitForFailed(TCPInterface *tcp, int timeoutMs) {
    return WaitForEvent(tcp, &TCPInterface::HasFailedConnectionAttempt, timeoutMs);
}
SystemAddress WaitForLost(TCPInterface *tcp, int timeoutMs) {
    return WaitForEvent(tcp, &TCPInterface::HasLostConnection, timeoutMs);
}

// Appends without clearing, so count is a total that includes what *bytes already held: with 10
// bytes there and count 15, one packet of 8 gives 18 and ends the wait. The queue is drained on
// every poll, so more than count bytes may be returned.
bool ReceiveBytes(TCPInterface *tcp, size_t count, std::string *bytes, int timeoutMs) {
    return WaitUntil(
        [&] {
            for (Packet *p = tcp->Receive(); p != nullptr; p = tcp->Receive()) {
                bytes->append(reinterpret_cast<const char *>(p->data), p->length);
                tcp->DeallocatePacket(p);
            }
            return bytes->size() >= count;
        },
        timeoutMs);
}

// Binds to port 0 so that the system picks a port, then reads the choice back. Returns 0 if any
// step fails.
unsigned short FreePort() {
    Platform::SocketHandle socket = Platform::SocketOpen(Platform::SOCKET_KIND_STREAM, 0);
    SystemAddress loopback("127.0.0.1");
    Platform::IPv4Endpoint local{loopback.address.ip, 0}, bound{0, 0};
    unsigned short port = 0;
    if (socket != Platform::INVALID_SOCKET_HANDLE && Platform::SocketBind(socket, local) &&
        Platform::SocketLocalEndpoint(socket, &bound)) {
        SystemAddress address;
        // The endpoint holds the port in network order. On a little-endian machine 8080 (0x1F90)
        // would read as 36895 (0x901F) without this conversion.
        address.SetPortNetworkOrder(bound.port);
        port = address.GetPort();
    }
    Platform::SocketClose(socket);
    return port;
}

// An early return leaves hangs false, so a failed setup looks the same as a system where connects
// do not wait.
HangingListener::HangingListener() : listener(Platform::SocketOpen(Platform::SOCKET_KIND_STREAM, 0)) {
    // A backlog of 0 holds one connection or two; once full, the system drops
    // further connection requests and their connects wait.
    SystemAddress loopback("127.0.0.1");
    Platform::IPv4Endpoint local{loopback.address.ip, 0}, bound{0, 0};
    if (!Platform::SocketBind(listener, local) || !Platform::SocketListen(listener, 0) ||
        !Platform::SocketLocalEndpoint(listener, &bound))
        return;
    SystemAddress address;
    address.SetPortNetworkOrder(bound.port);
    port = address.GetPort();
    Platform::SocketHandle probe = Platform::INVALID_SOCKET_HANDLE;
    for (int i = 0; i < 4; ++i) {
        probe = Platform::SocketOpen(Platform::SOCKET_KIND_STREAM, 0);
        // Non-blocking, or the first connect that has to wait would stall the constructor itself.
        Platform::SocketSetNonBlocking(probe, true);
        Platform::SocketConnect(probe, bound);
        // Kept open until the destructor, so that the fillers go on occupying the backlog.
        fillers.push_back(probe);
    }
    // Only a connect seen to wait proves anything.
    bool writable = false;
    // Polls only the last of the four connects, the one most likely to find the backlog full. A
    // socket becomes writable when its connect finishes, so still not writable after 300 ms means
    // it is waiting.
    Platform::SocketPoll(&probe, 1, nullptr, &writable, true, 300);
    hangs = !writable;
}

HangingListener::~HangingListener() {
    for (Platform::SocketHandle s : fillers) Platform::SocketClose(s);
    Platform::SocketClose(listener);
}

// Seed shifts the sequence: seed 250 gives 250, 0, 1 and so on, which lets a test tell two streams
// apart.
std::string Pattern(size_t length, unsigned int seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i + seed) % 251);
    return bytes;
}

bool NginxServer::Start(std::string *error) {
    const std::string nginx = FindProgram("nginx");
    if (nginx.empty()) {
        *error = "nginx is not installed";
        return false;
    }
    if (!directory.Valid()) {
        *error = "no temporary directory";
        return false;
    }
    const std::string d = directory.Path();
    RunProgram({"mkdir", "-p", d + "/www", d + "/temp"});
    // A port that was free may be taken before nginx binds it: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort();
        // With daemon and master process off, nginx stays a single foreground process, so Exited
        // and Kill act on the server itself.
        const std::string configuration =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
            "error_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
            "http {\n  access_log off;\n  client_body_temp_path " + d + "/temp;\n  proxy_temp_path " + d +
            "/temp;\n  fastcgi_temp_path " + d + "/temp;\n  uwsgi_temp_path " + d + "/temp;\n  scgi_temp_path " + d +
            "/temp;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + d +
            "/www;\n  }\n}\n";
        if (!directory.Write("nginx.conf", configuration)) {
            *error = "cannot write the nginx configuration";
            return false;
        }
        if (!process.Start({nginx, "-p", d, "-c", d + "/nginx.conf"})) {
            *error = "cannot run nginx";
            return false;
        }
        // Ready when it accepts; a failed bind ends the process instead.
        TCPInterface *probe = TCPInterface::GetInstance();
        probe->Start(0, 0, 1);
        bool accepting = false;
        // Ends early if nginx exits, so a lost port costs little of the 30 seconds. The result of
        // WaitUntil cannot tell the two endings apart, hence the separate accepting flag.
        WaitUntil(
            [&] {
                const SystemAddress connected = probe->Connect("127.0.0.1", port, true);
                if (connected != UNASSIGNED_SYSTEM_ADDRESS) {
                    probe->CloseConnection(connected);
                    accepting = true;
                }
                return accepting || process.Exited();
            },
            30000);
        TCPInterface::DestroyInstance(probe);
        if (accepting) return true;
        process.Kill();
    }
    *error = "nginx did not start: " + process.Output();
    return false;
}

bool NginxServer::Serve(const std::string &name, const std::string &contents) const {
    return directory.Write("www/" + name, contents);
}

// Port 0 from WaitForPort means that the helper reported none, and its output then becomes part of
// the error.
bool StartPythonHelper(HelperProcess *process, const std::string &script, const std::vector<std::string> &arguments,
                       int *port, std::string *error) {
    const std::string python = FindProgram("python3");
    if (python.empty()) {
        *error = "python3 is not installed";
        return false;
    }
    std::vector<std::string> command = {python, HelpersDirectory() + "/" + script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!process->Start(command)) {
        *error = "cannot run " + script;
        return false;
    }
    *port = process->WaitForPort();
    if (*port == 0) {
        *error = script + " did not start: " + process->Output();
        return false;
    }
    return true;
}

} // namespace KelvorTest
