// Static helpers over the platform's sockets, for the parts of the library
// that work with socket handles directly.
#pragma once

#include "KelvorExport.h"

#include "KelvorTypes.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API SocketLayer {
  public:
    // The host's IPv4 addresses (address field only), the rest unassigned.
    static void GetMyIP(SystemAddress addresses[10]);
    // The first local address of the family (2 IPv4, 23 IPv6, 0 any) as
    // dotted text into ip (at least 16 bytes); false when there is none.
    static bool GetFirstBindableIP(char ip[65], int ipProto);
    // The socket's bound address; unassigned on failure.
    static void GetSystemAddress(intptr_t socket, SystemAddress *systemAddressOut);
    static unsigned short GetLocalPort(intptr_t socket);
    // The usual buffer sizes, blocking mode and broadcast.
    static void SetSocketOptions(intptr_t socket, bool blockingSocket, bool setBroadcast);
    // The network mask of the interface with address ip, as text, or empty.
    static void GetSubNetForSocketAndIp(intptr_t socket, const char *ip, char subnetMask[65]);
};

} // namespace Kelvor
