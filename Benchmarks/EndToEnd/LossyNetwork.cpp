/*
 * Sets up and tears down a lossy network namespace by running ip and nft through the shell and
 * judging each step by its exit status. Unavailable comes first and tells whether this can work
 * here; Create then builds the namespace and Remove deletes it. The name is kept in the object and
 * in a process-wide buffer that the signal handler reads, so one namespace at a time is covered on
 * interruption.
 */
#include "LossyNetwork.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KelvorBench {

namespace {

// The namespace of this process, for the signal handler's clean-up.
char activeName[64];

// Returns the command's exit status, or -1 when it could not be launched; its output is discarded.
int Run(const std::string &command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

void RemoveOnSignal(int signalNumber) {
    if (activeName[0] != '\0') {
        // Only async-signal-safe calls here: a child runs the removal.
        const pid_t child = fork();
        if (child == 0) {
            execlp("ip", "ip", "netns", "delete", activeName, static_cast<char *>(nullptr));
            _exit(127);
        }
        if (child > 0) {
            int status;
            waitpid(child, &status, 0);
        }
    }
    // Raising the signal again with its default action makes the process end by that signal, as
    // its parent expects.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

} // namespace

std::string LossyNetwork::Unavailable() {
    if (geteuid() != 0) return "needs root";
    if (Run("command -v ip") != 0) return "needs ip (iproute2)";
    if (Run("command -v nft") != 0) return "needs nft (nftables)";
    // Entering a namespace needs a mount namespace of its own, which some
    // environments (a chroot without a mount point at /) cannot give.
    static int enterable = -1;
    // The value -1 means not probed yet; the answer is then kept for later calls.
    if (enterable < 0) {
        const std::string probe = "kelvor-bench-probe-" + std::to_string(getpid());
        enterable = Run("ip netns add " + probe) == 0 && Run("ip netns exec " + probe + " true") == 0;
        Run("ip netns delete " + probe);
    }
    if (!enterable) return "cannot enter network namespaces here";
    return std::string();
}

bool LossyNetwork::Create(unsigned int percent, std::string *problem) {
    name = "kelvor-bench-" + std::to_string(getpid());
    if (Run("ip netns add " + name) != 0) {
        *problem = "could not create a network namespace";
        // With the name empty, the destructor will not delete a namespace this object did not
        // create.
        name.clear();
        return false;
    }
    // The name is stored before the handlers are installed, so they find it from the start.
    std::snprintf(activeName, sizeof(activeName), "%s", name.c_str());
    signal(SIGINT, RemoveOnSignal);
    signal(SIGTERM, RemoveOnSignal);
    const std::string inside = "ip netns exec " + name + " ";
    const char *const steps[] = {
        "ip link set lo up",
        "nft add table inet kelvor_bench",
        "nft add chain inet kelvor_bench input '{ type filter hook input priority 0; }'",
    };
    for (const char *step : steps) {
        if (Run(inside + step) != 0) {
            *problem = std::string("could not set up the namespace: ") + step;
            Remove();
            return false;
        }
    }
    // The generator yields 0 to 99, so a percent of 2 drops the values 0 and 1. The quotes keep
    // the shell from reading < as a redirection.
    const std::string rule = "nft add rule inet kelvor_bench input meta l4proto udp numgen random mod 100 '<' " +
                             std::to_string(percent) + " drop";
    if (Run(inside + rule) != 0) {
        *problem = "could not add the drop rule";
        Remove();
        return false;
    }
    return true;
}

std::vector<std::string> LossyNetwork::Prefix() const { return {"ip", "netns", "exec", name}; }

void LossyNetwork::Remove() {
    if (name.empty()) return;
    // Processes still inside would keep the namespace alive, so they are killed before its name is
    // deleted.
    Run("ip netns pids " + name + " | xargs -r kill -KILL");
    Run("ip netns delete " + name);
    name.clear();
    activeName[0] = '\0';
}

} // namespace KelvorBench
