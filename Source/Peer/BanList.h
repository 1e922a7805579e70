// The peer's list of banned IP addresses. Entries are dotted-decimal texts of
// up to 15 characters that may contain '*' ("10.1.*" bans every address
// beginning "10.1."), each with an end time or none. Used by application
// threads and the update thread alike, under one mutex.
//
// The receive path asks for every datagram from an address while any ban
// exists, so the lookup is cheap however many bans there are: exact
// addresses sit in a list sorted by their text (a binary search), and only
// the wildcard patterns, which applications add by hand and few, are walked.
// Bans that ran out are dropped when met and, in bulk, whenever the list has
// doubled since the last sweep. Bans the peer makes by itself (senders that
// skip the handshake) are bounded: a flood of spoofed addresses cannot grow
// the list past MAXIMUM_AUTOMATIC_BANS.
#pragma once

#include "DS_List.h"
#include "DS_OrderedList.h"
#include "KelvorTime.h"
#include "SimpleMutex.h"

#include <atomic>

namespace Kelvor {

struct BanStruct {
    char IP[16];
    // When the ban ends (milliseconds of GetTime, 64 bits: no ban is too
    // long to hold); 0 = never.
    Time timeout;
    bool automatic; // made by the peer, not the application
};

int BanTextComparison(const char *const &ip, BanStruct *const &ban);

class BanList {
  public:
    static constexpr unsigned int MAXIMUM_AUTOMATIC_BANS = 4096;

    BanList() = default;
    ~BanList();
    BanList(const BanList &) = delete;
    BanList &operator=(const BanList &) = delete;

    // IP null, empty or longer than 15 characters: ignored. An existing
    // identical entry gets the new end time; milliseconds 0 bans for good.
    void Add(const char *IP, TimeMS milliseconds, Time now);
    // A ban of the peer's own making, for one exact address. While
    // MAXIMUM_AUTOMATIC_BANS of them are in force a further one is not
    // made; it never shortens a ban the application made.
    void AddAutomatic(const char *IP, TimeMS milliseconds, Time now);
    void Remove(const char *IP);
    void Clear();
    // Whether IP matches an entry; entries whose time is up are dropped on the way.
    bool IsBanned(const char *IP, Time now);
    unsigned int Size();
    unsigned int AutomaticCount();
    // Lock-free look for the receive path, which asks for every datagram: a
    // ban added on another thread at this moment may be seen a datagram late.
    bool IsEmpty() const { return count.load(std::memory_order_relaxed) == 0; }

    // Whether IP matches the pattern: equal texts, or at the first difference
    // both still have characters and the pattern holds '*'.
    static bool PatternMatches(const char *pattern, const char *IP);

  private:
    typedef DataStructures::OrderedList<const char *, BanStruct *, BanTextComparison> ExactBans;

    static bool ValidText(const char *IP);
    static bool Expired(const BanStruct *ban, Time now) { return ban->timeout != 0 && ban->timeout < now; }
    void Set(const char *IP, TimeMS milliseconds, Time now, bool automatic);
    void Delete(BanStruct *ban);
    // Drops every ban that ran out; the first when the list has doubled
    // since the last sweep.
    void SweepWhenGrown(Time now);
    void Sweep(Time now);
    void PublishCount() { count.store(exact.Size() + patterns.Size(), std::memory_order_relaxed); }

    ExactBans exact;
    DataStructures::List<BanStruct *> patterns;
    unsigned int automaticBans = 0;
    unsigned int sweepAtSize = 64;
    SimpleMutex mutex;
    std::atomic<unsigned int> count{0};
};

} // namespace Kelvor
