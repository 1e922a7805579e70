// A network namespace of the benchmark's own with only its loopback
// interface, where an nftables rule drops a share of the UDP datagrams at
// random: the lossy variant of the bulk scenario runs inside it. The
// namespace, and with it the rule, is removed when this object goes, and
// also when the program is interrupted.
#pragma once

#include <string>
#include <vector>

namespace KelvorBench {

class LossyNetwork {
  public:
    LossyNetwork() = default;
    LossyNetwork(const LossyNetwork &) = delete;
    LossyNetwork &operator=(const LossyNetwork &) = delete;
    ~LossyNetwork() { Remove(); }

    // Why the namespace cannot be made here (not root, no ip or nft), or
    // empty when it can.
    static std::string Unavailable();
    // Creates the namespace with `percent` % random UDP loss; false (and
    // `problem` says why) when that failed, with nothing left behind.
    bool Create(unsigned int percent, std::string *problem);
    // The command prefix that runs a program inside the namespace.
    std::vector<std::string> Prefix() const;
    void Remove();

  private:
    std::string name;
};

} // namespace KelvorBench
