// Helpers of the TCP tests: started interfaces, waits on a condition with a
// generous bound, collecting received bytes, and the real servers (nginx, the
// Python helpers) started on 127.0.0.1.
#pragma once

#include "HelperProcess.h"
#include "KelPlatform.h"
#include "PeerTestSupport.h"
#include "TCPInterface.h"

#include <functional>
#include <string>
#include <vector>

namespace KelvorTest {

// WaitUntil (PeerTestSupport.h) polls a condition with a generous bound.

// A started TCPInterface (or derived class), destroyed with the object.
template <class Interface = Kelvor::TCPInterface>
class Started {
  public:
    // A server listening on 127.0.0.1 (port chosen by the system) with
    // maxIncoming slots, or a client (maxIncoming 0) with slots slots.
    explicit Started(unsigned short maxIncoming = 0, unsigned short slots = 8)
        : interface(Interface::GetInstance()) {
        started = interface->Start(0, maxIncoming, maxIncoming != 0 ? maxIncoming : slots,
                                   Kelvor::TCPInterface::NORMAL_PRIORITY, 2, "127.0.0.1");
    }
    ~Started() { Interface::DestroyInstance(interface); }
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;

    Interface *operator->() const { return interface; }
    Interface *Get() const { return interface; }
    bool Ok() const { return started; }
    unsigned short Port() const { return interface->GetListenPort(); }

  private:
    Interface *interface;
    bool started = false;
};

// The next event of a kind, waited for.
Kelvor::SystemAddress WaitForNewIncoming(Kelvor::TCPInterface *tcp, int timeoutMs = 30000);
Kelvor::SystemAddress WaitForCompleted(Kelvor::TCPInterface *tcp, int timeoutMs = 30000);
Kelvor::SystemAddress WaitForFailed(Kelvor::TCPInterface *tcp, int timeoutMs = 30000);
Kelvor::SystemAddress WaitForLost(Kelvor::TCPInterface *tcp, int timeoutMs = 30000);

// Receives until *bytes holds at least count bytes from any connection
// (packets are released); false when they did not come in time.
bool ReceiveBytes(Kelvor::TCPInterface *tcp, size_t count, std::string *bytes, int timeoutMs = 60000);

// A port on 127.0.0.1 that was free a moment ago, for servers that cannot
// be told to take port 0 (nginx).
unsigned short FreePort();

// A listener on 127.0.0.1 whose backlog is full and that never accepts:
// connects to it hang. Hangs() is false where the system does not let them
// hang (the test then skips).
class HangingListener {
  public:
    HangingListener();
    ~HangingListener();
    HangingListener(const HangingListener &) = delete;
    HangingListener &operator=(const HangingListener &) = delete;

    bool Hangs() const { return hangs; }
    unsigned short Port() const { return port; }

  private:
    Kelvor::Platform::SocketHandle listener;
    std::vector<Kelvor::Platform::SocketHandle> fillers;
    unsigned short port = 0;
    bool hangs = false;
};

// The bytes 0, 1, 2, ... (mod 251, so that no block repeats at a power of two).
std::string Pattern(size_t length, unsigned int seed = 0);

// nginx serving a directory of its own over plain HTTP, from a configuration
// in a temporary directory (no daemon, its own pid file), on a free port.
class NginxServer {
  public:
    NginxServer() = default;
    ~NginxServer() = default;
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // False, with the reason, when nginx is not installed or did not start.
    bool Start(std::string *error);
    // A file served as http://127.0.0.1:Port()/name.
    bool Serve(const std::string &name, const std::string &contents) const;
    unsigned short Port() const { return port; }

  private:
    TemporaryDirectory directory;
    HelperProcess process;
    unsigned short port = 0;
};

// A Python helper of Tests/Helpers, started with its arguments; its port is
// what it printed. Empty error and a running process on success.
bool StartPythonHelper(HelperProcess *process, const std::string &script, const std::vector<std::string> &arguments,
                       int *port, std::string *error);

} // namespace KelvorTest
