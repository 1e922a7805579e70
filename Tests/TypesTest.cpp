#include "KelvorTypes.h"
#include "MessageIdentifiers.h"
#include "PacketPriority.h"
#include "SuperFastHash.h"
#include "TestSupport.h"
#include "uint24_t.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace Kelvor;

namespace {

// A host name that can never resolve and is refused before any query leaves
// the machine: a DNS label is at most 63 characters.
const std::string UNRESOLVABLE_HOST = std::string(70, 'x') + ".example";

SystemAddress Address(const char *text, unsigned short port) { return SystemAddress(text, port); }

// ---------------------------------------------------------------- SystemAddress text

TEST(SystemAddressText, UnassignedPrintsItsNameWithoutPort) {
    SystemAddress unassigned;
    EXPECT_STREQ("UNASSIGNED_SYSTEM_ADDRESS", unassigned.ToString(true));
    EXPECT_STREQ("UNASSIGNED_SYSTEM_ADDRESS", unassigned.ToString(false));
    EXPECT_TRUE(unassigned == UNASSIGNED_SYSTEM_ADDRESS);
    // A new address also starts without a system index, not with 0, which could be taken for a
    // real one.
    EXPECT_EQ(UNASSIGNED_PLAYER_INDEX, unassigned.systemIndex);
}

TEST(SystemAddressText, DottedDecimalWithOptionalPortAndDelimiter) {
    EXPECT_STREQ("0.0.0.0|1", Address("0.0.0.0", 1).ToString(true));
    EXPECT_STREQ("10.0.0.5|60000", Address("10.0.0.5", 60000).ToString(true));
    EXPECT_STREQ("10.0.0.5", Address("10.0.0.5", 60000).ToString(false));
    EXPECT_STREQ("10.0.0.5:60000", Address("10.0.0.5", 60000).ToString(true, ':'));
    // The longest dotted form with a port has 21 characters, so the buffer needs at least 22
    // bytes.
    char dest[SystemAddress::TEXT_SIZE];
    Address("255.255.255.255", 65535).ToString(true, dest);
    EXPECT_STREQ("255.255.255.255|65535", dest);
}

TEST(SystemAddressText, RotatingBuffersKeepTheLastEightResults) {
    std::vector<const char *> texts;
    // The addresses are temporaries, gone before the texts are read, so the returned pointers must
    // refer to storage outside the object. They are compared only after all eight calls, which
    // shows that none has been overwritten.
    for (unsigned short port = 1; port <= 8; ++port) texts.push_back(Address("1.2.3.4", port).ToString(true));
    for (unsigned short port = 1; port <= 8; ++port)
        EXPECT_EQ("1.2.3.4|" + std::to_string(port), texts[port - 1]) << "result " << port;
}

// ---------------------------------------------------------------- SystemAddress parsing

struct ParseCase {
    const char *text;
    // Used for parsing only; the expected text always has '|', the default of ToString.
    char delimiter;
    // The expected return value of FromString.
    bool ok;
    const char *expected; // ToString(true) after parsing into 9.9.9.9|5000
};

void PrintTo(const ParseCase &c, std::ostream *out) { *out << '"' << c.text << "\" delimiter '" << c.delimiter << "'"; }

class SystemAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SystemAddressParse, FromString) {
    const ParseCase &c = GetParam();
    SystemAddress address("9.9.9.9", 5000);
    EXPECT_EQ(c.ok, address.FromString(c.text, c.delimiter));
    EXPECT_STREQ(c.expected, address.ToString(true));
    EXPECT_EQ(address.GetPort(), address.hostOrderPort) << "both port copies agree";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemAddressParse,
    ::testing::Values(
        ParseCase{"192.168.0.1|1234", '|', true, "192.168.0.1|1234"},
        ParseCase{"192.168.0.1", '|', true, "192.168.0.1|5000"},      // port unchanged
        ParseCase{"1.2.3.4:80", ':', true, "1.2.3.4|80"},
        ParseCase{"1.2.3.4:80", '|', true, "1.2.3.4|80"},             // any character ends the address
        ParseCase{"1.2.3.4|65537", '|', true, "1.2.3.4|1"},           // port truncated to 16 bits
        ParseCase{"1.2.3.4|123456789012", '|', true, "1.2.3.4|722"},  // 10 digits: 1234567890 mod 65536
        ParseCase{"1.2.3.4|", '|', true, "1.2.3.4|5000"},             // nothing after the delimiter
        // Text that is no dotted quad (nor a host name) is refused.
        ParseCase{"1.2.3.4abc", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"|80", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"cafe", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1.2.3.4|80x", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"}, // 'x' makes it a name
        ParseCase{"255.255.255.255", '|', true, "255.255.255.255|5000"},
        ParseCase{"0.0.0.0|7", '|', true, "0.0.0.0|7"},
        ParseCase{"010.001.000.099", '|', true, "10.1.0.99|5000"},    // leading zeros are decimal
        ParseCase{"localhost", '|', true, "127.0.0.1|5000"},
        ParseCase{"LocalHost|99", '|', true, "127.0.0.1|99"},
        ParseCase{"localhost:81", ':', true, "127.0.0.1|81"},
        ParseCase{"localhost|", '|', true, "127.0.0.1|5000"},
        ParseCase{"localhostx", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"}, // another name, resolved
        ParseCase{"localhost:http", ':', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        // Malformed dotted decimal: refused, never read as 255.255.255.255.
        ParseCase{"1.2.3", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1.2.3.4.5", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1.2.3.4.", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{".1.2.3", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1..2.3", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"256.1.1.1", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"999.999.999.999|80", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1234.1.1.1", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1.2.3.4444", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"....", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"},
        ParseCase{"1.2.3.4.5.6.7.8.9.10.11.12|80", '|', false, "UNASSIGNED_SYSTEM_ADDRESS"}));

TEST(SystemAddressParseFailures, UnresolvableHostNameAndNullGiveUnassigned) {
    SystemAddress address("9.9.9.9", 5000);
    EXPECT_FALSE(address.FromString(UNRESOLVABLE_HOST.c_str()));
    EXPECT_TRUE(address == UNASSIGNED_SYSTEM_ADDRESS);
    // A name that merely begins with "localhost" is resolved, not loopback.
    SystemAddress longer("9.9.9.9", 5000);
    EXPECT_FALSE(longer.FromString(("localhost." + UNRESOLVABLE_HOST).c_str()));
    EXPECT_TRUE(longer == UNASSIGNED_SYSTEM_ADDRESS);

    SystemAddress other("9.9.9.9", 5000);
    EXPECT_FALSE(other.FromString(nullptr));
    EXPECT_TRUE(other == UNASSIGNED_SYSTEM_ADDRESS);
}

TEST(SystemAddressParseFailures, ExplicitPortOverridesTextAndFailsToUnassigned) {
    SystemAddress address;
    EXPECT_TRUE(address.FromStringExplicitPort("10.1.2.3|99", 7000));
    EXPECT_STREQ("10.1.2.3|7000", address.ToString(true));
    // ':' is not the default delimiter, but it still ends the address, and the port after it gives
    // way to the explicit one.
    EXPECT_TRUE(address.FromStringExplicitPort("10.1.2.3:12345", 7000));
    EXPECT_STREQ("10.1.2.3|7000", address.ToString(true));

    // Covers too few parts, a part above 255 and a name that cannot be resolved.
    for (const char *bad : {"10.1.2", "10.1.2.300", UNRESOLVABLE_HOST.c_str()}) {
        SystemAddress target("9.9.9.9", 5000);
        EXPECT_FALSE(target.FromStringExplicitPort(bad, 7000)) << bad;
        EXPECT_TRUE(target == UNASSIGNED_SYSTEM_ADDRESS) << bad;
        // Neither the old 5000 nor the requested 7000 may remain after a failure.
        EXPECT_EQ(0, target.GetPort()) << bad;
    }
}

TEST(SystemAddressParseFailures, ConstructorsStartFromPortZero) {
    // Nothing is there to keep in a new object, so text without a port gives port 0.
    EXPECT_STREQ("1.2.3.4|0", SystemAddress("1.2.3.4").ToString(true));
    EXPECT_STREQ("1.2.3.4|80", SystemAddress("1.2.3.4|80").ToString(true));
    EXPECT_TRUE(SystemAddress("1.2.3") == UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(UNASSIGNED_PLAYER_INDEX, SystemAddress("1.2.3.4|80").systemIndex);
}

// ---------------------------------------------------------------- SystemAddress fields

TEST(SystemAddressFields, LayoutAndNetworkOrderPort) {
    // Checked at compile time. The first 16 bytes mirror the IPv4 socket address: family 2, port
    // 2, IP 4 and zero padding 8. Adding or reordering a field before these offsets stops the
    // build.
    static_assert(offsetof(SystemAddress, address) == 0, "socket address first");
    static_assert(offsetof(SystemAddress, hostOrderPort) == 16, "then the host-order port");
    static_assert(offsetof(SystemAddress, systemIndex) == 18, "then the system index");
    static_assert(offsetof(IPv4SocketAddress, port) == 2 && offsetof(IPv4SocketAddress, ip) == 4,
                  "family, port, address");

    // 0x1F90 is 8080. Its two bytes differ, so a missing or doubled byte swap gives a different
    // port.
    SystemAddress address("1.2.3.4", 0x1F90);
    EXPECT_EQ(2, address.address.family);
    // Looks at the raw bytes: the port is stored high byte first, whatever the order of the host.
    EXPECT_EQ("1f 90", KelvorTest::Hex(&address.address.port, 2));
    EXPECT_EQ("01 02 03 04", KelvorTest::Hex(&address.address.ip, 4));
    EXPECT_EQ("00 00 00 00 00 00 00 00", KelvorTest::Hex(address.address.zero, 8));
    EXPECT_EQ(0x1F90, address.hostOrderPort);
    EXPECT_EQ(0x1F90, address.GetPort());

    SystemAddress copy;
    // The value goes in as it comes out, still in network order. The setter must also refresh
    // hostOrderPort, or the two copies would disagree.
    copy.SetPortNetworkOrder(address.GetPortNetworkOrder());
    EXPECT_EQ(0x1F90, copy.GetPort());
    EXPECT_EQ(0x1F90, copy.hostOrderPort);

    SystemAddress target("5.6.7.8", 1);
    // Takes over the port alone; the IP address stays 5.6.7.8.
    target.CopyPort(address);
    EXPECT_STREQ("5.6.7.8|8080", target.ToString(true));
    EXPECT_EQ(4, target.GetIPVersion());
    EXPECT_EQ(0u, target.GetIPPROTO());
    // A fixed size smaller than the object, whose systemIndex alone starts at byte 18, so it
    // cannot stand in for sizeof when copying memory.
    EXPECT_EQ(7u, SystemAddress::size());
}

TEST(SystemAddressFields, LoopbackAndLanClassification) {
    struct Case {
        const char *text;
        bool loopback;
        bool lan;
    };
    const Case cases[] = {{"0.0.0.0", true, false},    {"127.0.0.1", true, false},   {"127.0.0.2", false, false},
                          {"10.20.30.40", false, true}, {"192.1.2.3", false, true},   {"172.16.0.1", false, false},
                          {"8.8.8.8", false, false}};
    for (const Case &c : cases) {
        SystemAddress address(c.text, 1);
        EXPECT_EQ(c.loopback, address.IsLoopback()) << c.text;
        EXPECT_EQ(c.lan, address.IsLANAddress()) << c.text;
    }
}

TEST(SystemAddressFields, SetToLoopbackKeepsThePort) {
    SystemAddress address("8.8.8.8", 4321);
    // Asking for version 6 leaves an IPv4 address as it was; without an argument the address
    // changes and the port stays.
    address.SetToLoopback(6);
    EXPECT_STREQ("8.8.8.8|4321", address.ToString(true));
    address.SetToLoopback();
    EXPECT_STREQ("127.0.0.1|4321", address.ToString(true));
}

// ---------------------------------------------------------------- equality, order, hash

TEST(SystemAddressIdentity, EqualityAndHashIgnoreSystemIndexAndHostOrderPort) {
    SystemAddress a("10.1.2.3", 4000);
    SystemAddress b = a;
    // Neither field changed here takes part in identity: comparison and hash use the network-order
    // port and the IP inside address.
    b.systemIndex = 17;
    b.hostOrderPort = 1; // a stale debugging copy must not matter
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_EQ(SystemAddress::ToInteger(a), SystemAddress::ToInteger(b));
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);

    EXPECT_TRUE(a.EqualsExcludingPort(SystemAddress("10.1.2.3", 9)));
    EXPECT_FALSE(a == SystemAddress("10.1.2.3", 9));
}

// Rebuilds the hash by hand: the two port bytes first, starting from 2, then the four IP bytes
// continuing from that result. Literal byte arrays keep the expected value tied to network order.
// Swapping the two steps or hashing other fields would change every stored or compared hash.
TEST(SystemAddressIdentity, HashIsSuperFastHashOfPortThenAddressBytes) {
    SystemAddress a("1.2.3.4", 0x1F90);
    const unsigned char port[2] = {0x1F, 0x90};
    const unsigned char ip[4] = {1, 2, 3, 4};
    const uint32_t h = SuperFastHashIncremental(reinterpret_cast<const char *>(port), 2, 2);
    EXPECT_EQ(SuperFastHashIncremental(reinterpret_cast<const char *>(ip), 4, h), SystemAddress::ToInteger(a));
}

TEST(SystemAddressIdentity, OrderComparesSwappedPortThenAddressBytes) {
    // Port 1 is stored 00 01, read little-endian as 0x0100; port 256 is
    // stored 01 00, read as 0x0001, so it sorts first.
    EXPECT_TRUE(Address("1.1.1.1", 256) < Address("1.1.1.1", 1));
    EXPECT_TRUE(Address("9.9.9.9", 256) < Address("1.1.1.1", 1)) << "the port decides first";
    // Equal ports: the address bytes read little-endian, so the last octet weighs most.
    EXPECT_TRUE(Address("2.0.0.1", 5) < Address("1.0.0.2", 5));
    EXPECT_TRUE(Address("1.0.0.2", 5) > Address("2.0.0.1", 5));

    // A total order consistent with ==.
    std::vector<SystemAddress> all;
    // Five addresses with four ports each give 20 values and 400 ordered pairs, including each
    // value with itself.
    for (const char *ip : {"1.0.0.2", "2.0.0.1", "10.0.0.1", "255.255.255.255", "0.0.0.0"})
        for (unsigned short port : {0, 1, 256, 65535}) all.push_back(Address(ip, port));
    for (const SystemAddress &x : all) {
        for (const SystemAddress &y : all) {
            // Exactly one relation must hold for each pair. A sum of 0 would mean two values that
            // cannot be ordered, and 2 a contradiction such as x < y together with x == y; either
            // would upset sorted containers.
            const int relations = (x < y) + (x > y) + (x == y);
            EXPECT_EQ(1, relations) << x.ToString() << " vs " << y.ToString();
        }
    }
}

// ---------------------------------------------------------------- KelvorGUID

TEST(KelvorGuid, TextForms) {
    KelvorGUID unassigned;
    // An index alone does not make a GUID assigned: text and comparison look at the value only.
    unassigned.systemIndex = 3;
    EXPECT_STREQ("UNASSIGNED_KELVOR_GUID", unassigned.ToString());
    EXPECT_TRUE(unassigned == UNASSIGNED_KELVOR_GUID);

    EXPECT_STREQ("0", KelvorGUID(0).ToString());
    // The largest value that still prints as a number; one more is the value reserved for
    // unassigned.
    EXPECT_STREQ("18446744073709551614", KelvorGUID(0xFFFFFFFFFFFFFFFEull).ToString());
    char dest[KelvorGUID::TEXT_SIZE];
    KelvorGUID(1234567890123ull).ToString(dest);
    EXPECT_STREQ("1234567890123", dest);
}

TEST(KelvorGuid, FromString) {
    struct Case {
        const char *text;
        uint64_t value;
    };
    // Reads leading digits and stops at the first other character. Text without digits gives 0 and
    // still succeeds, so the return value does not tell "abc" from "0". The largest 64-bit number
    // is the unassigned value, so parsing it yields an unassigned GUID.
    const Case cases[] = {{"abc", 0},
                          {"", 0},
                          {"42", 42},
                          {"123abc", 123},
                          {"18446744073709551614", 0xFFFFFFFFFFFFFFFEull},
                          {"18446744073709551615", KelvorGUID::UNASSIGNED_VALUE},
                          {"99999999999999999999", KelvorGUID::UNASSIGNED_VALUE}}; // too large: saturates
    for (const Case &c : cases) {
        KelvorGUID guid(7);
        EXPECT_TRUE(guid.FromString(c.text)) << c.text;
        EXPECT_EQ(c.value, guid.value) << c.text;
    }
    KelvorGUID guid(7);
    EXPECT_FALSE(guid.FromString(nullptr));
    EXPECT_EQ(7u, guid.value);

    KelvorGUID roundTrip;
    // The top bit is set, so a signed conversion in either direction would break the round trip.
    ASSERT_TRUE(roundTrip.FromString(KelvorGUID(0x8000000000000001ull).ToString()));
    EXPECT_EQ(0x8000000000000001ull, roundTrip.value);
}

TEST(KelvorGuid, ComparesValuesAsUnsignedAndIgnoresSystemIndex) {
    // The second value would be negative as a signed number and would then sort first.
    KelvorGUID a(1), b(0x8000000000000000ull);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    KelvorGUID c(1);
    c.systemIndex = 9;
    EXPECT_TRUE(a == c);
    // Folds the upper and lower halves together with XOR, here to 0x88888888, so both halves
    // influence the result.
    EXPECT_EQ(0x12345678u ^ 0x9ABCDEF0u, KelvorGUID::ToUint32(KelvorGUID(0x123456789ABCDEF0ull)));
    EXPECT_EQ(8u, KelvorGUID::size());
}

// ---------------------------------------------------------------- AddressOrGUID

TEST(AddressOrGuid, EqualityMatchesOnAnyAssignedField) {
    // Two targets are equal if their GUIDs are assigned and match, or their addresses are assigned
    // and match.
    const SystemAddress address("10.0.0.1", 1000);
    AddressOrGUID byAddress(address);
    AddressOrGUID both;
    both.guid = KelvorGUID(5);
    both.systemAddress = address;
    EXPECT_TRUE(byAddress == both) << "the unassigned GUID is skipped, the addresses match";
    EXPECT_TRUE(both == byAddress);

    AddressOrGUID byGuid(KelvorGUID(5));
    EXPECT_TRUE(byGuid == both);
    // These two have no assigned field in common, although each equals both. Equality is therefore
    // not transitive, and a chain of equal targets does not make its ends equal.
    EXPECT_FALSE(byGuid == byAddress);

    AddressOrGUID undefined, otherUndefined;
    EXPECT_TRUE(undefined.IsUndefined());
    EXPECT_FALSE(undefined == otherUndefined) << "two undefined targets are not equal";
}

TEST(AddressOrGuid, GuidTakesPrecedenceInTextAndHash) {
    const SystemAddress address("10.0.0.1", 1000);
    AddressOrGUID target(address);
    EXPECT_STREQ("10.0.0.1|1000", target.ToString(true));
    // Without a GUID the hash comes from the address, and with one from the GUID alone. Targets
    // that compare equal through their addresses can therefore have different hashes.
    EXPECT_EQ(SystemAddress::ToInteger(address), AddressOrGUID::ToInteger(target));

    target.guid = KelvorGUID(77);
    EXPECT_STREQ("77", target.ToString(true));
    EXPECT_EQ(KelvorGUID::ToUint32(KelvorGUID(77)), AddressOrGUID::ToInteger(target));

    // The old GUID must go, because it takes precedence and would hide the new address in text and
    // hash.
    target = SystemAddress("10.0.0.2", 2000);
    EXPECT_TRUE(target.guid == UNASSIGNED_KELVOR_GUID) << "assigning an address clears the GUID";
    EXPECT_STREQ("10.0.0.2", target.ToString(false));
}

TEST(AddressOrGuid, FromPacket) {
    // The empty braces initialise every member, so the fields not set below hold no leftover
    // values.
    Packet packet{};
    packet.systemAddress = SystemAddress("1.2.3.4", 5);
    packet.guid = KelvorGUID(99);
    AddressOrGUID target(&packet);
    EXPECT_TRUE(target.guid == KelvorGUID(99));
    EXPECT_TRUE(target.systemAddress == packet.systemAddress);
    // The cast selects the packet constructor, which accepts null and gives an undefined target.
    EXPECT_TRUE(AddressOrGUID(static_cast<const Packet *>(nullptr)).IsUndefined());
}

// ---------------------------------------------------------------- uint24_t

TEST(Uint24, EveryResultWrapsModulo2To24) {
    // Only the low 24 bits are kept, so the leading 1 of 0x1234567 is dropped.
    EXPECT_EQ(0x234567u, uint24_t(0x1234567u).val);
    EXPECT_EQ(0u, (uint24_t(0xFFFFFF) + 1).val);
    EXPECT_EQ(0u, (uint24_t(0xFFFFFF) + uint24_t(1)).val);
    EXPECT_EQ(0xFFFFFFu, (uint24_t(0) - 1).val);
    EXPECT_EQ(0xFFFFFFu, (uint24_t(0) - uint24_t(1)).val);
    // The mask is reduced to 24 bits first, to 0x00FFFF, and that clears the top byte of 0xABFF00.
    EXPECT_EQ(0x00FF00u, (uint24_t(0xABFF00) & 0xFF00FFFFu).val);
    EXPECT_EQ(0x000001u, (uint24_t(0xFFFFFF) / uint24_t(0xFFFFFF)).val);

    uint24_t n(0xFFFFFF);
    // The postfix forms return the old value, while the object itself wraps from 0xFFFFFF to 0.
    uint24_t before = n++;
    EXPECT_EQ(0xFFFFFFu, before.val);
    EXPECT_EQ(0u, n.val);
    before = n--;
    EXPECT_EQ(0u, before.val);
    EXPECT_EQ(0xFFFFFFu, n.val);
    EXPECT_EQ(0u, (++n).val);

    n = 0x1000005u;
    EXPECT_EQ(5u, n.val);
    // 5 + 0xFFFFFF is 0x1000004, which wraps to 4.
    n += 0xFFFFFF;
    EXPECT_EQ(4u, n.val);
    // Converts implicitly to a 32-bit integer, with the upper eight bits zero.
    const uint32_t widened = n;
    EXPECT_EQ(4u, widened);
}

TEST(Uint24, ComparisonsArePlainUnsigned) {
    // Unlike a sequence number comparison, where 0 would follow 0xFFFFFF, the larger number is
    // simply greater. Code that needs wrap-around order must work it out itself.
    EXPECT_TRUE(uint24_t(0xFFFFFF) > uint24_t(0)) << "no wrap-around rule";
    EXPECT_TRUE(uint24_t(0) < uint24_t(1));
    EXPECT_TRUE(uint24_t(7) == 7);
    EXPECT_TRUE(uint24_t(7) != uint24_t(8));
    EXPECT_TRUE(uint24_t(0xFFFFFF) == -1) << "integer operands are taken modulo 2^24";
}

// ---------------------------------------------------------------- enumerations on the wire

TEST(WireEnumerations, ValuesSpreadOverTheTableKeepTheirNumbers) {
    // A few anchors across the table: an identifier added or dropped in
    // between shifts every later value and shows here.
    EXPECT_EQ(0, ID_CONNECTED_PING);
    EXPECT_EQ(16, ID_CONNECTION_REQUEST_ACCEPTED);
    EXPECT_EQ(27, ID_TIMESTAMP);
    EXPECT_EQ(57, ID_AUTOPATCHER_RESTART_APPLICATION);
    EXPECT_EQ(82, ID_FCM2_NEW_HOST);
    EXPECT_EQ(93, ID_SQLite3_EXEC);
    EXPECT_EQ(109, ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS);
    EXPECT_EQ(126, ID_FCM2_UPDATE_USER_CONTEXT);
    EXPECT_EQ(133, ID_RESERVED_9);
    // Comes directly after the last reserved identifier, so an identifier added before it moves
    // this boundary too.
    EXPECT_EQ(134, ID_USER_PACKET_ENUM);
    EXPECT_EQ(4, PRIORITY_COUNT);
    EXPECT_EQ(7, DELIVER_RELIABLE_ORDERED_RECEIPTED);
    // One past the last delivery mode, so the valid modes are 0 to 7.
    EXPECT_EQ(8, DELIVER_MODE_COUNT);
}

TEST(HostStrings, NonNumericMeansALetterOutsideHexDigits) {
    // One letter that cannot be part of a numeric address is enough to make the text a name.
    EXPECT_TRUE(NonNumericHostString("example.com"));
    EXPECT_TRUE(NonNumericHostString("ABC"));
    EXPECT_FALSE(NonNumericHostString("1.2.3.4"));
    // The letters a to f also occur in IPv6 addresses, so they do not mark a name. Case matters:
    // "abcdef" gives false, while "ABC" above gives true.
    EXPECT_FALSE(NonNumericHostString("fe80::1"));
    EXPECT_FALSE(NonNumericHostString("abcdef"));
    // Null is answered with false instead of being read.
    EXPECT_FALSE(NonNumericHostString(nullptr));
}

} // namespace
