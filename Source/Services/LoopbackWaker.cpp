/*
 * A bound UDP socket sends itself one byte to end a socket wait. The wakePending flag, shared by
 * Wake and Drain, keeps repeated wakes down to one datagram until the waiting thread has drained.
 * Open must succeed first; without a socket Wake does nothing.
 */
#include "LoopbackWaker.h"

#include <cstring>

namespace Kelvor {

namespace {
// 127.0.0.1 in network byte order, whatever the host's order.
uint32_t LoopbackAddress() {
    const unsigned char bytes[4] = {127, 0, 0, 1};
    uint32_t address;
    static_assert(sizeof(address) == sizeof(bytes), "an IPv4 address is four bytes");
    std::memcpy(&address, bytes, sizeof(address));
    return address;
}
} // namespace

bool LoopbackWaker::Open() {
    Close();
    socket = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
    if (socket == Platform::INVALID_SOCKET_HANDLE) return false;
    const Platform::IPv4Endpoint local{LoopbackAddress(), 0};
    // Port 0 lets the system pick a free port, and reading the endpoint back gives Wake its
    // target. Non-blocking mode lets Drain stop once the socket is empty.
    if (!Platform::SocketBind(socket, local) || !Platform::SocketLocalEndpoint(socket, &self) ||
        !Platform::SocketSetNonBlocking(socket, true)) {
        Close();
        return false;
    }
    wakePending.store(false);
    return true;
}

void LoopbackWaker::Close() {
    Platform::SocketClose(socket);
    socket = Platform::INVALID_SOCKET_HANDLE;
}

void LoopbackWaker::Wake() {
    // exchange returns the old value, so of several threads waking at once one sends.
    if (socket == Platform::INVALID_SOCKET_HANDLE || wakePending.exchange(true)) return;
    const char byte = 0;
    Platform::SocketSendTo(socket, &byte, 1, self);
}

void LoopbackWaker::Drain() {
    // Cleared first: a wake that comes while draining sends a new datagram,
    // which the next wait sees.
    wakePending.store(false);
    char buffer[64];
    for (int i = 0; i < 64; ++i) {
        Platform::IPv4Endpoint from;
        if (Platform::SocketReceiveFrom(socket, buffer, sizeof(buffer), &from) < 0) return;
    }
}

} // namespace Kelvor
