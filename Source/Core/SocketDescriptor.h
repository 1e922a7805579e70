// The caller's description of one UDP socket for a peer to bind.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Kelvor {

struct SocketDescriptor {
    SocketDescriptor() : SocketDescriptor(0, nullptr) {}
    // hostAddress: local IPv4 address in dotted decimal; null or empty binds all interfaces.
    SocketDescriptor(unsigned short localPort, const char *localHostAddress)
        : port(localPort), hostAddress{0}, family(2), remotePortForConsoles(0), blocking(true), socketProtocol(0) {
        if (localHostAddress) std::snprintf(hostAddress, sizeof(hostAddress), "%s", localHostAddress);
    }

    uint16_t port;            // 0 lets the system choose
    char hostAddress[32];     // empty: all interfaces
    int16_t family;           // only 2 (IPv4) is accepted
    uint16_t remotePortForConsoles;
    bool blocking;            // not consulted: peer sockets always block
    uint32_t socketProtocol;  // protocol argument when the socket is created
};

} // namespace Kelvor
