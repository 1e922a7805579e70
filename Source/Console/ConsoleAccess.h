// Who may use a console without further setting: systems on this host.
#pragma once

#include "KelvorTypes.h"

namespace Kelvor {

// True for an address of the loopback network, 127.0.0.0/8.
inline bool IsLoopbackNetwork(const SystemAddress &address) {
    // The address is kept in network order: its first byte is the first octet.
    return address.GetIPVersion() == 4 && reinterpret_cast<const unsigned char *>(&address.address.ip)[0] == 127;
}

} // namespace Kelvor
