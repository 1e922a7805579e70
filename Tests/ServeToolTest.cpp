// kelvor serve's watch on the handshakes reaching it: only real connection
// requests are noted, and what a flood of sources can make it keep is bounded.
#include "HandshakeWatch.h"

#include "KelPeer.h"
#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kelvor;
using namespace KelvorTool;

namespace {

// Feeds hand-made datagrams from invented source addresses straight to the records that serve
// keeps of handshakes, without a socket or a running peer. Request builds a zero-filled datagram
// with an identifier and as much of the 16-byte magic as fits, either right or with one bit
// flipped in each byte. The first test checks which datagrams are noted at all; the second floods
// the notes, the followed handshakes and the remembered refusals and checks their limits.
std::vector<char> Request(unsigned char id, bool rightMagic, size_t length) {
    std::vector<char> datagram(length, 0);
    datagram[0] = static_cast<char>(id);
    // The length cuts the magic short: 12 bytes hold the identifier and 11 magic bytes, 1 byte
    // holds the identifier alone.
    for (size_t i = 0; i < 16 && 1 + i < length; ++i)
        datagram[1 + i] = static_cast<char>(OFFLINE_MESSAGE_DATA_ID[i] ^ (rightMagic ? 0 : 1));
    return datagram;
}

// Different numbers give different sources: the low 16 bits become the port and the rest is added
// to the IP field. 70000 gives port 4464 and adds 1.
SystemAddress Source(unsigned int n) {
    SystemAddress address("10.0.0.1", static_cast<unsigned short>(n));
    address.address.ip += n >> 16;
    return address;
}

TEST(ServeHandshakeWatch, OnlyConnectionRequestsAreNoted) {
    struct Case {
        const char *name;
        std::vector<char> datagram;
        bool noted;
    };
    const Case cases[] = {
        {"first request", Request(ID_OPEN_CONNECTION_REQUEST_1, true, 548), true},
        {"second request", Request(ID_OPEN_CONNECTION_REQUEST_2, true, 34), true},
        {"first request, wrong magic", Request(ID_OPEN_CONNECTION_REQUEST_1, false, 548), false},
        {"second request, wrong magic", Request(ID_OPEN_CONNECTION_REQUEST_2, false, 34), false},
        {"just the identifier", Request(ID_OPEN_CONNECTION_REQUEST_2, true, 1), false},
        {"cut inside the magic", Request(ID_OPEN_CONNECTION_REQUEST_1, true, 12), false},
        {"another offline message", Request(ID_UNCONNECTED_PING, true, 33), false},
    };
    for (const Case &c : cases) {
        HandshakeNotes notes;
        notes.Note(Source(1), c.datagram.data(), static_cast<int>(c.datagram.size()));
        EXPECT_EQ(notes.Take().size(), c.noted ? 1u : 0u) << c.name;
    }
}

TEST(ServeHandshakeWatch, AFloodOfSourcesIsBounded) {
    const std::vector<char> request = Request(ID_OPEN_CONNECTION_REQUEST_2, true, 34);
    const std::vector<char> junk = Request(ID_OPEN_CONNECTION_REQUEST_2, false, 34);
    HandshakeNotes notes;
    // Junk goes first, into the same notes, to show that it takes up no room before the real
    // requests come.
    for (unsigned int n = 0; n < 100000; ++n) notes.Note(Source(n), junk.data(), static_cast<int>(junk.size()));
    EXPECT_TRUE(notes.Take().empty());
    for (unsigned int n = 0; n < 100000; ++n) notes.Note(Source(n), request.data(), static_cast<int>(request.size()));
    EXPECT_EQ(notes.Take().size(), HandshakeNotes::MAXIMUM_NOTES);

    FollowedHandshakes followed;
    RefusalReports refusals;
    for (unsigned int n = 0; n < 20000; ++n) {
        const std::string key = std::to_string(n);
        followed.Follow(key, Source(n), 1000);
        refusals.ShouldReport(key, "banned", 1000);
    }
    EXPECT_EQ(followed.Size(), FollowedHandshakes::MAXIMUM_FOLLOWED);
    EXPECT_LE(refusals.Size(), RefusalReports::MAXIMUM_REMEMBERED);
    // One that is followed already stays followed, and a refusal is
    // printed once per interval.
    EXPECT_NE(followed.Follow("0", Source(0), 2000), nullptr);
    EXPECT_FALSE(refusals.ShouldReport("0", "banned", 2000));
    // The interval counts from the report at 1000; the refusal held back at 2000 does not extend
    // it.
    EXPECT_TRUE(refusals.ShouldReport("0", "banned", 1000 + RefusalReports::INTERVAL_MS));
}

} // namespace
