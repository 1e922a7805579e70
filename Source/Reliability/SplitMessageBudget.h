// The bytes that the connections sharing it (a peer's) may hold for
// incomplete split messages, all together. Each connection has its own
// bound as well; without this one, a peer with many slots could be made to
// hold that bound once per slot (256 MB x 32 slots is 8 GB). Charged and
// refunded by the reliability layers as parts arrive and messages complete,
// fail or go with their connection.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kelvor {

class SplitMessageBudget {
  public:
    explicit SplitMessageBudget(uint64_t limit) : limitBytes(limit) {}
    SplitMessageBudget(const SplitMessageBudget &) = delete;
    SplitMessageBudget &operator=(const SplitMessageBudget &) = delete;

    // Takes bytes from the budget; false (and nothing taken) when they
    // would exceed the limit.
    bool Take(uint64_t bytes) {
        uint64_t used = usedBytes.load();
        do {
            if (bytes > limitBytes.load() || used > limitBytes.load() - bytes) return false;
        } while (!usedBytes.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void Give(uint64_t bytes) { usedBytes -= bytes; }

    // A lower limit applies to what arrives from then on; nothing held is dropped.
    void SetLimit(uint64_t bytes) { limitBytes = bytes; }
    uint64_t GetLimit() const { return limitBytes; }
    uint64_t Used() const { return usedBytes; }

  private:
    std::atomic<uint64_t> limitBytes;
    std::atomic<uint64_t> usedBytes{0};
};

} // namespace Kelvor
