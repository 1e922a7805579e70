// A lab of NATs made of network namespaces, for tests that need real
// address translation between real processes.
//
//   server  198.51.100.1-.4 ----+
//                               |  198.51.100.0/24 (a bridge in the router)
//   open host  198.51.100.10 ---+
//                               |
//                             router --- 203.0.113.(4k+1)/30 --- NAT k  203.0.113.(4k+2)
//                                                                   |  10.0.k.0/24
//                                                                client k  10.0.k.2
//
// The server host has four addresses (a peer's and three more, as NAT type
// detection wants them); the open host has no NAT. Each NAT is an nftables
// ruleset of its own kind between its client and the router, and drops what
// reaches its own outside address unasked. The router forwards between its
// links and knows no route to the clients' networks, so a datagram sent to
// a client's inside address from elsewhere dies there, and one sent with a
// time-to-live of 2 from a client dies there too, as punchthrough expects.
// Nothing links the lab to the host's own network.
//
// Every namespace name carries the test process's id, so labs of tests
// running at once never meet; everything is removed by TearDown (and the
// destructor), whatever state the lab is in. Building needs root, iproute2
// and nftables; Usable says why a lab cannot be built here.
#pragma once

#include "ShellCommand.h"

#include <string>
#include <vector>

namespace KelvorTest {

enum class NatKind {
    FULL_CONE,          // a mapped port takes datagrams from anyone
    ADDRESS_RESTRICTED, // ... from any port of an address it has sent to
    PORT_RESTRICTED,    // ... only from the address and port it has sent to (plain masquerade)
    SYMMETRIC,          // a random external port for every new flow (masquerade fully-random)
    SEQUENTIAL,         // a new external port for every new flow, counting up by one from 30000
};

struct NatSpec {
    std::string name; // letters and digits, short
    NatKind kind;
    // nftables rules appended to the NAT's forward chain (both directions
    // pass it), e.g. NatLab::PunchLossRule.
    std::vector<std::string> forwardRules;
};

class NatLab {
  public:
    static const char *const SERVER_ADDRESSES[4];
    static const char *const OPEN_HOST_ADDRESS;

    NatLab();
    ~NatLab();
    NatLab(const NatLab &) = delete;
    NatLab &operator=(const NatLab &) = delete;

    // True when a lab can be built here; otherwise why not.
    static bool Usable(std::string *why);
    // A forward rule dropping that share of out-of-band punch datagrams
    // (identifier 13, sub-identifier 0 or 1; payload byte k is @th,(64+8k),8).
    static std::string PunchLossRule(int percent);

    // Builds the router, the server, the open host and, for each NatSpec, a
    // NAT with its client. False, with the command that failed and its
    // output in *error, when something could not be made.
    bool Build(const std::vector<NatSpec> &nats, std::string *error);
    // Kills every process still running in the lab's namespaces.
    void StopProcesses();
    // StopProcesses, then removes the namespaces and the work directory.
    void TearDown();

    // The command, to be run in that host's namespace.
    std::string InServer(const std::string &command) const { return In(Space("server"), command); }
    std::string InOpenHost(const std::string &command) const { return In(Space("open"), command); }
    std::string InClient(const std::string &nat, const std::string &command) const {
        return In(Space("c-" + nat), command);
    }
    std::string InNat(const std::string &nat, const std::string &command) const {
        return In(Space("n-" + nat), command);
    }

    std::string ExternalAddress(const std::string &nat) const;
    std::string ClientAddress(const std::string &nat) const;
    // A directory of the lab's own for files the processes share; removed
    // with the lab.
    const std::string &WorkDirectory() const { return workDirectory; }

  private:
    std::string Space(const std::string &role) const { return prefix + role; }
    static std::string In(const std::string &space, const std::string &command);
    int IndexOf(const std::string &nat) const;
    bool Run(const std::string &command, std::string *error);
    bool AddSpace(const std::string &space, std::string *error);
    bool BuildNat(const NatSpec &nat, int index, std::string *error);
    static std::string Ruleset(const NatSpec &nat, const std::string &external, const std::string &client);

    std::string prefix;
    std::vector<std::string> spaces;
    std::vector<std::string> natNames;
    std::string workDirectory;
};

} // namespace KelvorTest
