// What the commands that work through a kelvor server (punch, nat-type,
// call, download...) share: their peer, on a system-chosen port of every interface, and its
// connection to the server, with one line for the outcome.
#pragma once

#include "KelPeerInterface.h"

#include <string>

namespace KelvorTool {

// Starts the peer; false (with a message naming the command) when it cannot.
bool StartClientPeer(Kelvor::KelPeerInterface *peer, unsigned int maxConnections, unsigned short maxIncoming,
                     const char *command);

// Connects to host:port (with the server's password, if any) and waits up
// to timeoutMS for the outcome. Prints "connected to [<what> ]IP:PORT" or
// why not; returns the server's address, or the unassigned address.
Kelvor::SystemAddress ConnectToServer(Kelvor::KelPeerInterface *peer, const std::string &host, unsigned short port,
                                      Kelvor::TimeMS timeoutMS, const char *what, const std::string &password = "");

} // namespace KelvorTool
