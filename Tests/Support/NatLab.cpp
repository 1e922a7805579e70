/*
 * Builds a small network of Linux namespaces joined by veth pairs, entirely through shell
 * commands. Build makes the router, the server and the open host, then BuildNat adds a NAT and its
 * client for each NatSpec and loads the nftables text that Ruleset writes. A NAT's position in
 * natNames fixes its addresses, so the address getters need only the index of its name. Each
 * namespace is recorded in spaces as soon as it exists, which lets TearDown clean up after a Build
 * that stopped half way.
 */
#include "NatLab.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace KelvorTest {

namespace {

// In the same /24 as the server's and the open host's addresses, which use it as their default
// gateway.
const char *const ROUTER_LAN_ADDRESS = "198.51.100.254";

std::string ToText(int value) { return std::to_string(value); }

// 203.0.113.(4k+1) on the router's side of NAT k's link, (4k+2) on the NAT's.
std::string LinkAddress(int index, int end) { return "203.0.113." + ToText(4 * (index + 1) + end); }

std::string ClientNetwork(int index) { return "10.0." + ToText(index + 1) + "."; }

} // namespace

const char *const NatLab::SERVER_ADDRESSES[4] = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"};
const char *const NatLab::OPEN_HOST_ADDRESS = "198.51.100.10";

#if defined(__linux__)


bool NatLab::Usable(std::string *why) {
    if (RunShellCommand("test \"$(id -u)\" = 0").status != 0) {
        *why = "building a NAT lab needs root";
        return false;
    }
    if (RunShellCommand("command -v ip && command -v nft").status != 0) {
        *why = "building a NAT lab needs iproute2 and nftables";
        return false;
    }
    // Entering a namespace needs a mount namespace of its own, which a
    // chroot without a mount point at / cannot give.
    const std::string pid = RunShellCommand("echo $PPID").output;
    // Cutting at the first character that is no digit drops the shell's newline: "4711\n" becomes
    // kvlab4711-probe.
    const std::string probe = "kvlab" + pid.substr(0, pid.find_first_not_of("0123456789")) + "-probe";
    const bool entered = RunShellCommand("ip netns add " + probe + " && ip netns exec " + probe + " true").status == 0;
    // Runs after a failure too, since the namespace may have been made but not entered.
    RunShellCommand("ip netns delete " + probe);
    if (!entered) *why = "network namespaces cannot be made or entered here";
    return entered;
}

#else

ShellResult RunShellCommand(const std::string &) { return ShellResult(); }

bool NatLab::Usable(std::string *why) {
    *why = "the NAT lab is built of Linux network namespaces";
    return false;
}

#endif

NatLab::NatLab() {
    // $PPID of the shell is this process: unique among tests running at once.
    const std::string pid = RunShellCommand("echo $PPID").output;
    // Two labs alive in one process would get the same prefix, and the second could not make its
    // namespaces.
    prefix = "kvlab" + pid.substr(0, pid.find_first_not_of("0123456789")) + "-";
}

NatLab::~NatLab() { TearDown(); }

std::string NatLab::PunchLossRule(int percent) {
    // Bit 264 less the 64 bits of the UDP header is bit 200, so the second match reads payload
    // byte 25. The random number runs from 0 to 99: a percent of 30 drops on 0 to 29.
    return "meta l4proto udp @th,64,8 13 @th,264,8 { 0, 1 } numgen random mod 100 < " + ToText(percent) + " drop";
}

std::string NatLab::In(const std::string &space, const std::string &command) {
    // Only the first simple command of a shell line enters the namespace. Redirections and
    // anything after && belong to the outer shell, unless the command is wrapped in sh -c.
    return "ip netns exec " + space + " " + command;
}

int NatLab::IndexOf(const std::string &nat) const {
    for (size_t i = 0; i < natNames.size(); ++i)
        if (natNames[i] == nat) return static_cast<int>(i);
    return -1;
}

std::string NatLab::ExternalAddress(const std::string &nat) const {
    const int index = IndexOf(nat);
    return index < 0 ? std::string() : LinkAddress(index, 2);
}

std::string NatLab::ClientAddress(const std::string &nat) const {
    const int index = IndexOf(nat);
    return index < 0 ? std::string() : ClientNetwork(index) + "2";
}

bool NatLab::Run(const std::string &command, std::string *error) {
    const ShellResult result = RunShellCommand(command);
    if (result.status == 0) return true;
    *error = command + "\nfailed (" + ToText(result.status) + "): " + result.output;
    return false;
}

bool NatLab::AddSpace(const std::string &space, std::string *error) {
    if (!Run("ip netns add " + space, error)) return false;
    // Recorded before the next command, so TearDown removes the namespace even if that one fails.
    spaces.push_back(space);
    return Run("ip -n " + space + " link set lo up", error);
}

// Stops at the first failure and leaves what it has made to TearDown. It expects natNames to be
// empty, so a second Build needs a TearDown before it.
bool NatLab::Build(const std::vector<NatSpec> &nats, std::string *error) {
    const ShellResult directory = RunShellCommand("mktemp -d /tmp/" + prefix + "XXXXXX");
    if (directory.status != 0) {
        *error = "mktemp failed: " + directory.output;
        return false;
    }
    // mktemp ends the path with a newline, which must not get into later commands.
    workDirectory = directory.output.substr(0, directory.output.find('\n'));
    const std::string router = Space("router"), server = Space("server"), open = Space("open");
    for (const std::string &space : {router, server, open})
        if (!AddSpace(space, error)) return false;

    // The router's side: one bridge for the server and the open host. Every
    // veth is made from inside the router, each end straight in its namespace.
    const std::string r = "ip -n " + router + " ";
    // The order matters: the bridge must exist before a link can join it. ip_forward is written
    // through sh -c so that the file is opened inside the router; a bare redirection would change
    // the host's own setting.
    for (const std::string &command :
         {r + "link add br0 type bridge", r + "link set br0 up",
          r + "addr add " + ROUTER_LAN_ADDRESS + "/24 dev br0",
          r + "link add srv type veth peer name eth0 netns " + server, r + "link set srv master br0 up",
          r + "link add opn type veth peer name eth0 netns " + open, r + "link set opn master br0 up",
          In(router, "sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'")})
        if (!Run(command, error)) return false;

    const std::string s = "ip -n " + server + " ";
    for (const char *address : SERVER_ADDRESSES)
        if (!Run(s + "addr add " + address + "/24 dev eth0", error)) return false;
    const std::string o = "ip -n " + open + " ";
    // Each link comes up before its default route, because the kernel refuses a gateway it cannot
    // reach yet.
    for (const std::string &command :
         {s + "link set eth0 up", s + "route add default via " + ROUTER_LAN_ADDRESS,
          o + "addr add " + OPEN_HOST_ADDRESS + "/24 dev eth0", o + "link set eth0 up",
          o + "route add default via " + ROUTER_LAN_ADDRESS})
        if (!Run(command, error)) return false;

    for (size_t i = 0; i < nats.size(); ++i) {
        // Added in step with i, so that IndexOf returns the index BuildNat used for the addresses.
        natNames.push_back(nats[i].name);
        if (!BuildNat(nats[i], static_cast<int>(i), error)) return false;
    }
    return true;
}

bool NatLab::BuildNat(const NatSpec &nat, int index, std::string *error) {
    const std::string router = Space("router"), box = Space("n-" + nat.name), client = Space("c-" + nat.name);
    if (!AddSpace(box, error) || !AddSpace(client, error)) return false;
    // Interface names are limited to 15 characters, so the link is named by number and the NAT's
    // name appears only in its namespaces.
    const std::string link = "n" + ToText(index + 1);
    const std::string external = LinkAddress(index, 2);
    const std::string inside = ClientNetwork(index);
    const std::string r = "ip -n " + router + " ", n = "ip -n " + box + " ", c = "ip -n " + client + " ";
    for (const std::string &command :
         {r + "link add " + link + " type veth peer name wan0 netns " + box,
          r + "addr add " + LinkAddress(index, 1) + "/30 dev " + link, r + "link set " + link + " up",
          n + "addr add " + external + "/30 dev wan0", n + "link set wan0 up",
          n + "route add default via " + LinkAddress(index, 1),
          n + "link add lan0 type veth peer name eth0 netns " + client, n + "addr add " + inside + "1/24 dev lan0",
          n + "link set lan0 up", c + "addr add " + inside + "2/24 dev eth0", c + "link set eth0 up",
          c + "route add default via " + inside + "1",
          In(box, "sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'"),
          In(box, "nft -f - <<'KELVOR_NAT_RULES'\n" + Ruleset(nat, external, inside + "2") + "KELVOR_NAT_RULES")})
        if (!Run(command, error)) return false;
    return true;
}

// One table per NAT: the translation in its nat chains; in forward, the
// cone NATs note which inside ports (and for which outside addresses) may
// be reached from outside; in input, UDP to the NAT's own outside address
// is dropped, so that a punch arriving before its way is open leaves no
// connection behind that would take a port its client needs.
std::string NatLab::Ruleset(const NatSpec &nat, const std::string &external, const std::string &client) {
    // translate goes into postrouting, admit into prerouting and note into forward; an empty admit
    // or note adds no rule.
    std::string translate, admit, note;
    switch (nat.kind) {
    case NatKind::FULL_CONE:
        translate = "oifname \"wan0\" masquerade";
        // The port is noted in forward, before masquerade rewrites the source. The match from
        // outside relies on masquerade keeping that port, which it does while the port is free:
        // after the client sends from 5000, a datagram from anyone to port 5000 goes to the
        // client.
        note = "iifname \"lan0\" meta l4proto udp update @cone { udp sport }";
        admit = "iifname \"wan0\" udp dport @cone dnat to " + client;
        break;
    case NatKind::ADDRESS_RESTRICTED:
        translate = "oifname \"wan0\" masquerade";
        // Stored as destination address and own port, then looked up as source address and
        // destination port when a datagram comes back.
        note = "iifname \"lan0\" meta l4proto udp update @addresscone { ip daddr . udp sport }";
        admit = "iifname \"wan0\" ip saddr . udp dport @addresscone dnat to " + client;
        break;
    case NatKind::PORT_RESTRICTED:
        // With no admit rule, only replies of a tracked connection get in, and those must come
        // from the exact address and port sent to.
        translate = "oifname \"wan0\" masquerade";
        break;
    case NatKind::SYMMETRIC:
        translate = "oifname \"wan0\" masquerade fully-random";
        break;
    case NatKind::SEQUENTIAL: {
        // A map from the counter to the port: arithmetic on the counter
        // would give the port in the wrong byte order.
        std::string ports;
        // Gives "0 : 30000, 1 : 30001" and so on to 30499, after which the counter starts again at
        // 30000. A nat chain sees only the first packet of a flow, so the counter moves once per
        // flow.
        for (int i = 0; i < 500; ++i) ports += (i > 0 ? ", " : "") + ToText(i) + " : " + ToText(30000 + i);
        translate = "oifname \"wan0\" meta l4proto udp snat to " + external + " : numgen inc mod 500 map { " + ports +
                    " }\n    oifname \"wan0\" masquerade";
        break;
    }
    }
    // Both sets are declared for every kind, but only the cone kinds fill them. Each update renews
    // the five minutes, so a port stays open that long after the client's last datagram.
    std::string rules = "table ip kelvornat {\n"
                        "  set cone { type inet_service; flags dynamic,timeout; timeout 5m; }\n"
                        "  set addresscone { type ipv4_addr . inet_service; flags dynamic,timeout; timeout 5m; }\n"
                        "  chain prerouting {\n    type nat hook prerouting priority dstnat; policy accept;\n";
    if (!admit.empty()) rules += "    " + admit + "\n";
    rules += "  }\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n    " +
             translate + "\n  }\n";
    // Datagrams that are translated to the client take the forward path and do not come through
    // here.
    rules += "  chain input {\n    type filter hook input priority filter; policy accept;\n"
             "    iifname \"wan0\" meta l4proto udp drop\n  }\n";
    rules += "  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
    // Stands before the rules of the NatSpec, so a datagram that one of them drops has still
    // opened its port.
    if (!note.empty()) rules += "    " + note + "\n";
    for (const std::string &rule : nat.forwardRules) rules += "    " + rule + "\n";
    rules += "  }\n}\n";
    return rules;
}

void NatLab::StopProcesses() {
    // With -r, xargs does not run kill when the namespace has no processes.
    for (const std::string &space : spaces) RunShellCommand("ip netns pids " + space + " | xargs -r kill -KILL");
}

void NatLab::TearDown() {
    // Processes go first, because a namespace whose name is deleted lives on while a process is
    // still in it.
    StopProcesses();
    for (const std::string &space : spaces) RunShellCommand("ip netns delete " + space);
    // Emptying the lists and the path makes a second call, such as the destructor's, do nothing.
    spaces.clear();
    natNames.clear();
    if (!workDirectory.empty()) RunShellCommand("rm -rf '" + workDirectory + "'");
    workDirectory.clear();
}

} // namespace KelvorTest
