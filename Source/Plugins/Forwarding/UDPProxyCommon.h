/// \file
/// What the UDP proxy's coordinator, servers and clients share: the
/// sub-identifiers after ID_UDP_PROXY_GENERAL and the limits every side keeps.
#pragma once

#include "KelvorExport.h"

namespace Kelvor {

enum UDPProxyMessages {
    UDPPROXY_READY = 0,                 ///< coordinator to requester: the forwarding is open
    UDPPROXY_READY_NOTICE = 1,          ///< coordinator to target: the same
    UDPPROXY_SERVER_LIST_EMPTY = 2,     ///< no proxy server is logged in
    UDPPROXY_TARGET_NOT_CONNECTED = 3,  ///< an endpoint is not connected to the coordinator
    UDPPROXY_SERVERS_EXHAUSTED = 4,     ///< every server was asked and none could forward
    UDPPROXY_ALREADY_FORWARDING = 5,    ///< the pair has a forwarding, or a request for one
    UDPPROXY_CLIENT_REQUEST = 6,        ///< client to coordinator
    UDPPROXY_PROBE_SERVERS = 7,         ///< coordinator to both endpoints: ping these servers
    UDPPROXY_PROBE_RESULTS = 8,         ///< client to coordinator: the pings
    UDPPROXY_SERVER_REQUEST = 9,        ///< coordinator to proxy server: open a forwarding
    UDPPROXY_SERVER_REPLY = 10,         ///< proxy server to coordinator: the outcome
    UDPPROXY_LOGIN = 11,                ///< proxy server to coordinator, with the password
    UDPPROXY_LOGIN_ACCEPTED = 12,
    UDPPROXY_LOGIN_DUPLICATE = 13,
    UDPPROXY_LOGIN_NO_PASSWORD = 14,
    UDPPROXY_LOGIN_BAD_PASSWORD = 15
};

/// The most servers one ping request names: the coordinator sends no more,
/// and a client takes no more from anyone.
const unsigned int UDPPROXY_MAX_PING_SERVERS = 64;
/// The ping a client reports for a server that did not answer.
const unsigned short UDPPROXY_UNANSWERED_PING = 1000;

/// "UDPPROXY_READY", ...; "unknown" for other values.
KELVOR_API const char *UDPProxyMessageName(int subIdentifier);

} // namespace Kelvor
