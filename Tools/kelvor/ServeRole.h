// Roles the serve command can take on beside echoing: a plugin it attaches,
// the options that ask for it, and its share of each loop round. Each role
// is one file (Serve<Name>.cpp) that registers itself with a
// ServeRoleRegistration, so roles added side by side never touch the same
// code.
#pragma once

#include "Options.h"

#include "KelPeerInterface.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace KelvorTool {

class ServeRole {
  public:
    virtual ~ServeRole() = default;
    // Whether the options ask for this role. On a bad value returns false
    // and says why in *error (serve then exits with 2).
    virtual bool Wanted(Options &options, std::string *error) = 0;
    // Sockets it needs beside the first one (which serve already lists).
    virtual void AddSockets(std::vector<Kelvor::SocketDescriptor> *) {}
    // Before Startup: attach plugins, change settings. False (with *error)
    // stops serve with exit status 1.
    virtual bool Attach(Kelvor::KelPeerInterface *peer, std::string *error) = 0;
    // After Startup: one line saying what it serves.
    virtual void Started(Kelvor::KelPeerInterface *) {}
    // A packet that reached the application; true when the role handled it,
    // so serve neither echoes nor reports it.
    virtual bool OnPacket(Kelvor::Packet *) { return false; }
    // Every loop round (at least every 5 ms).
    virtual void Update() {}
    // Before the peer shuts down: detach what Attach attached.
    virtual void Stop(Kelvor::KelPeerInterface *peer) = 0;
};

struct ServeRoleInfo {
    const char *synopsis;    // its options, e.g. "[--rpc]"
    const char *description; // what it adds, in lines of at most 72 characters
    std::vector<std::string> valueOptions;
    std::vector<std::string> flagOptions;
    std::unique_ptr<ServeRole> (*make)();
    // Roles attach (and their plugins see packets) by ascending order, in
    // registration order among equals; a role that decides what the others
    // may see goes first.
    int order = 0;
};

struct ServeRoleRegistration {
    explicit ServeRoleRegistration(const ServeRoleInfo &info);
};

const std::vector<ServeRoleInfo> &AllServeRoles();
// The roles' options and descriptions, for serve's help.
void PrintServeRoles(FILE *to);

} // namespace KelvorTool
