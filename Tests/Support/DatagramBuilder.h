// Builds and parses connected datagrams by hand, for tests that speak the
// reliability layer's wire format directly.
#pragma once

#include "DatagramHeaderFormat.h"
#include "InternalPacket.h"
#include "PacketPriority.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace KelvorTest {

// One message of a data datagram.
struct WireMessage {
    PacketReliability reliability = DELIVER_UNRELIABLE;
    uint32_t messageNumber = 0;
    uint32_t orderingIndex = 0;
    uint32_t sequencingIndex = 0;
    unsigned char channel = 0;
    uint32_t splitCount = 0;
    uint32_t splitIndex = 0;
    uint16_t splitId = 0;
    std::vector<unsigned char> payload;
    Kelvor::BitSize_t bits = 0; // 0: 8 bits per payload byte
};

WireMessage Reliable(uint32_t number, std::vector<unsigned char> payload);
WireMessage Ordered(uint32_t number, uint32_t orderingIndex, std::vector<unsigned char> payload, unsigned char channel = 0);
WireMessage Sequenced(PacketReliability reliability, uint32_t number, uint32_t orderingIndex, uint32_t sequencingIndex,
                      std::vector<unsigned char> payload, unsigned char channel = 0);
WireMessage Unreliable(std::vector<unsigned char> payload);

std::vector<char> DataDatagram(uint32_t datagramNumber, const std::vector<WireMessage> &messages,
                               bool continuousSend = false, bool needsBAndAS = false);
std::vector<char> AckDatagram(const std::vector<std::pair<uint32_t, uint32_t>> &ranges);
std::vector<char> NakDatagram(const std::vector<std::pair<uint32_t, uint32_t>> &ranges);
// Appends raw bytes after a message list (hostile tails).
std::vector<char> Concat(std::vector<char> a, const std::vector<unsigned char> &tail);

// A sent datagram, read back.
struct ParsedDatagram {
    Kelvor::DatagramHeaderFormat header;
    bool valid = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // ACK and NAK
    std::vector<WireMessage> messages;                 // data
};
ParsedDatagram ParseDatagram(const char *data, int length);

} // namespace KelvorTest
