// Wakes a thread that waits on sockets: a UDP socket bound to 127.0.0.1
// that sends itself a datagram. It works wherever sockets do (select on
// Windows takes only sockets, so a pipe would not), and takes part in the
// wait like any other socket.
#pragma once

#include "KelPlatform.h"

#include <atomic>

namespace Kelvor {

class LoopbackWaker {
  public:
    LoopbackWaker() = default;
    ~LoopbackWaker() { Close(); }
    LoopbackWaker(const LoopbackWaker &) = delete;
    LoopbackWaker &operator=(const LoopbackWaker &) = delete;

    bool Open();
    void Close();
    // The socket to wait on for reading.
    Platform::SocketHandle Socket() const { return socket; }
    // Any thread: makes the waiting thread's wait return. Cheap when a wake
    // is already on its way.
    void Wake();
    // The waiting thread, once woken: takes the datagrams, so the next wait
    // waits again.
    void Drain();

  private:
    Platform::SocketHandle socket = Platform::INVALID_SOCKET_HANDLE;
    Platform::IPv4Endpoint self{0, 0};
    std::atomic<bool> wakePending{false};
};

} // namespace Kelvor
