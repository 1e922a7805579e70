#include "UDPProxyCommon.h"

namespace Kelvor {

const char *UDPProxyMessageName(int subIdentifier) {
    static const char *const names[] = {
        "UDPPROXY_READY",           "UDPPROXY_READY_NOTICE",      "UDPPROXY_SERVER_LIST_EMPTY",
        "UDPPROXY_TARGET_NOT_CONNECTED", "UDPPROXY_SERVERS_EXHAUSTED", "UDPPROXY_ALREADY_FORWARDING",
        "UDPPROXY_CLIENT_REQUEST",  "UDPPROXY_PROBE_SERVERS",     "UDPPROXY_PROBE_RESULTS",
        "UDPPROXY_SERVER_REQUEST",  "UDPPROXY_SERVER_REPLY",      "UDPPROXY_LOGIN",
        "UDPPROXY_LOGIN_ACCEPTED",  "UDPPROXY_LOGIN_DUPLICATE",   "UDPPROXY_LOGIN_NO_PASSWORD",
        "UDPPROXY_LOGIN_BAD_PASSWORD"};
    if (subIdentifier < 0 || subIdentifier >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "unknown";
    return names[subIdentifier];
}

} // namespace Kelvor
