// The ban list on a clock of the test's own: how long bans last (64-bit end
// times, however long the ban), how exact addresses and patterns match
// among thousands of bans, and the bound on the bans the peer makes itself.
#include "BanList.h"

#include <gtest/gtest.h>

#include <string>

using namespace Kelvor;

namespace {

const Time DAY_MS = 24ull * 3600 * 1000;
// Past 2^32 ms: the clock a host shows after 50 days up.
const Time START = 5000000000ull;

std::string Address(unsigned int n) {
    return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
           std::to_string(n & 255);
}

TEST(BanListTime, ABanLastsExactlyItsLength) {
    struct Case {
        const char *name;
        TimeMS length;
        Time lookedAt; // after the ban was made
        bool banned;
    };
    const Case cases[] = {
        {"one second, just before its end", 1000, 1000, true},
        {"one second, after its end", 1000, 1001, false},
        {"just over 2^31 ms, before its end", 0x80000010u, 0x80000000u, true},
        {"thirty days, after twenty-five", static_cast<TimeMS>(30 * DAY_MS), 25 * DAY_MS, true},
        {"thirty days, after thirty and a bit", static_cast<TimeMS>(30 * DAY_MS), 30 * DAY_MS + 1, false},
        {"forty-nine days, after forty-eight", static_cast<TimeMS>(49 * DAY_MS), 48 * DAY_MS, true},
        {"for good, ten years on", 0, 3650 * DAY_MS, true},
    };
    for (const Case &c : cases) {
        BanList bans;
        bans.Add("192.0.2.1", c.length, START);
        EXPECT_TRUE(bans.IsBanned("192.0.2.1", START)) << c.name;
        EXPECT_EQ(bans.IsBanned("192.0.2.1", START + c.lookedAt), c.banned) << c.name;
        EXPECT_EQ(bans.Size(), c.banned ? 1u : 0u) << c.name << ": a ban that ran out is dropped";
    }
}

TEST(BanListLookup, ExactAddressesAndPatternsAmongThousands) {
    BanList bans;
    for (unsigned int n = 0; n < 3000; ++n) bans.Add(Address(n * 7).c_str(), 0, START);
    bans.Add("172.16.*", 0, START);
    bans.Add("192.168.1.5", 0, START);
    bans.Add("192.168.1.5", 60000, START); // the same address: a new end time, not a second entry
    EXPECT_EQ(bans.Size(), 3002u);
    for (unsigned int n = 0; n < 3000 * 7; ++n) ASSERT_EQ(bans.IsBanned(Address(n).c_str(), START), n % 7 == 0) << n;
    EXPECT_TRUE(bans.IsBanned("172.16.0.9", START));
    EXPECT_FALSE(bans.IsBanned("172.17.0.9", START));
    EXPECT_FALSE(bans.IsBanned("192.168.1.5", START + 60001));
    bans.Remove(Address(14).c_str());
    bans.Remove("172.16.*");
    EXPECT_FALSE(bans.IsBanned(Address(14).c_str(), START));
    EXPECT_FALSE(bans.IsBanned("172.16.0.9", START));
    EXPECT_TRUE(bans.IsBanned(Address(21).c_str(), START));
}

TEST(BanListLookup, BansThatRanOutLeaveWithoutBeingLookedUp) {
    BanList bans;
    for (unsigned int n = 0; n < 10000; ++n) bans.Add(Address(n).c_str(), 100, START + n);
    // Ten thousand later bans, each made after the earlier ones ran out.
    for (unsigned int n = 0; n < 10000; ++n) bans.Add(Address(20000 + n).c_str(), 0, START + 20000);
    EXPECT_LE(bans.Size(), 10000u + 64u) << "the expired bans were swept";
}

TEST(BanListAutomatic, ThePeersOwnBansAreBounded) {
    BanList bans;
    bans.Add("10.0.0.1", 0, START);
    for (unsigned int n = 0; n < 3 * BanList::MAXIMUM_AUTOMATIC_BANS; ++n)
        bans.AddAutomatic(Address(n).c_str(), 10000, START);
    EXPECT_EQ(bans.AutomaticCount(), BanList::MAXIMUM_AUTOMATIC_BANS);
    EXPECT_LE(bans.Size(), BanList::MAXIMUM_AUTOMATIC_BANS + 1);
    EXPECT_TRUE(bans.IsBanned("10.0.0.1", START + 20000)) << "the application's ban is never replaced";
    // Once the first ones run out, new ones are made again; the
    // application's own bans are never counted nor limited.
    bans.AddAutomatic("192.0.2.7", 10000, START + 10001);
    EXPECT_TRUE(bans.IsBanned("192.0.2.7", START + 10001));
    for (unsigned int n = 0; n < 5000; ++n) bans.Add(Address(100000 + n).c_str(), 0, START);
    EXPECT_TRUE(bans.IsBanned(Address(104999).c_str(), START + 10001));
}

} // namespace
