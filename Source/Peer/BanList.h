// The peer's list of banned IP addresses. Entries are dotted-decimal texts of
// up to 15 characters that may contain '*' ("10.1.*" bans every address
// beginning "10.1."), each with an end time or none. Used by application
// threads and the update thread alike, under one mutex.
#pragma once

#include "DS_List.h"
#include "KelvorTime.h"
#include "SimpleMutex.h"

#include <atomic>

namespace Kelvor {

struct BanStruct {
    char IP[16];
    TimeMS timeout; // when the ban ends; 0 = never
};

class BanList {
  public:
    BanList() = default;
    ~BanList();
    BanList(const BanList &) = delete;
    BanList &operator=(const BanList &) = delete;

    // IP null, empty or longer than 15 characters: ignored. An existing
    // identical entry gets the new end time; milliseconds 0 bans for good.
    void Add(const char *IP, TimeMS milliseconds, TimeMS now);
    void Remove(const char *IP);
    void Clear();
    // Whether IP matches an entry; entries whose time is up are dropped on the way.
    bool IsBanned(const char *IP, TimeMS now);
    unsigned int Size();
    // Lock-free look for the receive path, which asks for every datagram: a
    // ban added on another thread at this moment may be seen a datagram late.
    bool IsEmpty() const { return count.load(std::memory_order_relaxed) == 0; }

    // Whether IP matches the pattern: equal texts, or at the first difference
    // both still have characters and the pattern holds '*'.
    static bool PatternMatches(const char *pattern, const char *IP);

  private:
    static bool ValidText(const char *IP);
    int IndexOf(const char *IP) const;
    void PublishCount() { count.store(entries.Size(), std::memory_order_relaxed); }

    DataStructures::List<BanStruct *> entries;
    SimpleMutex mutex;
    std::atomic<unsigned int> count{0};
};

} // namespace Kelvor
