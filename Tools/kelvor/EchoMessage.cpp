/*
 * Builds test messages whose bytes all follow from a sequence number, a size and a first byte, so
 * a receiver can rebuild the expected message instead of keeping a copy. One with room for the
 * header holds the first byte, a checksum in bytes 1 to 4, the sequence number in bytes 5 to 8 and
 * then filler; a shorter one is the first byte and filler. BuildEchoMessage and CheckEchoMessage
 * rely on the same layout, so a change to it must reach both. MessageSizes parses a size range and
 * derives each message's size from its sequence number.
 */
#include "EchoMessage.h"

#include "MessageIdentifiers.h"
#include "SuperFastHash.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace KelvorTool {

namespace {

// A small, fast mixing generator: good enough filler, and every value
// depends on the whole seed.
uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Each mixed state yields four bytes, lowest first, so byte 5 is the second state shifted right by
// 8. Shifting instead of copying memory gives the same filler whatever the host's byte order.
void FillFrom(uint32_t seed, unsigned char *data, size_t length) {
    uint32_t state = Mix(seed ^ 0x9e3779b9U);
    for (size_t i = 0; i < length; ++i) {
        if (i % 4 == 0) state = Mix(state + 0x6d2b79f5U);
        data[i] = static_cast<unsigned char>(state >> (8 * (i % 4)));
    }
}

void Write32(unsigned char *to, uint32_t value) {
    to[0] = static_cast<unsigned char>(value >> 24);
    to[1] = static_cast<unsigned char>(value >> 16);
    to[2] = static_cast<unsigned char>(value >> 8);
    to[3] = static_cast<unsigned char>(value);
}

uint32_t Read32(const unsigned char *from) {
    // The casts come before the shifts because a byte would otherwise be promoted to int, and 0x80
    // shifted by 24 reaches its sign bit.
    return (static_cast<uint32_t>(from[0]) << 24) | (static_cast<uint32_t>(from[1]) << 16) |
           (static_cast<uint32_t>(from[2]) << 8) | from[3];
}

// Covers the message from byte 5 on, leaving out the first byte and the checksum field itself. The
// length must be at least 5, or the unsigned subtraction wraps.
uint32_t ChecksumOf(const unsigned char *message, size_t length) {
    return Kelvor::SuperFastHash(reinterpret_cast<const char *>(message + 5), static_cast<int>(length - 5));
}

bool ParseSize(const std::string &text, size_t maxBytes, size_t *out) {
    // strtoull would accept signs and leading spaces, so they are refused here, and 12 digits
    // cannot overflow its result.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value < 1 || value > maxBytes) return false;
    *out = static_cast<size_t>(value);
    return true;
}

} // namespace

static_assert(ECHO_MESSAGE_ID == ID_USER_PACKET_ENUM, "echo messages are application messages");

// The size must be at least 1, since the first byte is written unconditionally; ParseSize refuses
// 0 for that reason too.
void BuildEchoMessage(uint32_t sequence, size_t size, std::vector<unsigned char> &out, unsigned char firstByte) {
    out.resize(size);
    out[0] = firstByte;
    if (size < ECHO_MESSAGE_HEADER_SIZE) {
        FillFrom(sequence, out.data() + 1, size - 1);
        return;
    }
    Write32(out.data() + 5, sequence);
    FillFrom(sequence, out.data() + ECHO_MESSAGE_HEADER_SIZE, size - ECHO_MESSAGE_HEADER_SIZE);
    // Comes last because the checksum covers the sequence number and the filler written above.
    Write32(out.data() + 1, ChecksumOf(out.data(), size));
}

// Returns an empty string for a match, otherwise the first problem found. The length is compared
// first because the later steps index by it. The checksum leaves out the first byte, so a wrong
// one is reported as byte 0.
std::string CheckEchoMessage(uint32_t sequence, size_t size, const unsigned char *data, size_t length,
                             unsigned char firstByte) {
    char problem[128];
    if (length != size) {
        std::snprintf(problem, sizeof(problem), "%zu bytes instead of %zu", length, size);
        return problem;
    }
    if (length >= ECHO_MESSAGE_HEADER_SIZE) {
        const uint32_t carried = Read32(data + 5);
        if (carried != sequence) {
            std::snprintf(problem, sizeof(problem), "carries sequence number %u", static_cast<unsigned>(carried));
            return problem;
        }
        if (Read32(data + 1) != ChecksumOf(data, length)) return "checksum does not match";
    }
    std::vector<unsigned char> expected;
    BuildEchoMessage(sequence, size, expected, firstByte);
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != expected[i]) {
            std::snprintf(problem, sizeof(problem), "byte %zu differs", i);
            return problem;
        }
    }
    return std::string();
}

bool MessageSizes::Parse(const std::string &text, size_t maxBytes, MessageSizes *out) {
    const size_t dash = text.find('-');
    size_t low = 0, high = 0;
    // A single number is a range of one size: "100" gives 100 to 100. Of "1-2-3" the part after
    // the first dash is "2-3", which ParseSize refuses.
    if (dash == std::string::npos) {
        if (!ParseSize(text, maxBytes, &low)) return false;
        high = low;
    } else if (!ParseSize(text.substr(0, dash), maxBytes, &low) || !ParseSize(text.substr(dash + 1), maxBytes, &high) ||
               high < low) {
        return false;
    }
    *out = MessageSizes(low, high);
    return true;
}

bool MessageSizes::ParseSpread(const std::string &text, Spread *out) {
    if (text == "log") *out = SPREAD_LOG;
    else if (text == "small") *out = SPREAD_SMALL;
    else return false;
    return true;
}

size_t MessageSizes::SizeOf(uint32_t sequence) const {
    if (smallest == largest) return smallest;
    const double u = static_cast<double>(Mix(sequence * 2654435761U + 12345U)) / 4294967296.0;
    // One more than the largest size, so that rounding down can still give the largest itself.
    const double low = static_cast<double>(smallest), high = static_cast<double>(largest) + 1.0;
    double size;
    // For sizes 1 to 127 and u = 0.5, the logarithmic spread gives 11 (the square root of 128,
    // rounded down) and the other one 3.
    if (spread == SPREAD_LOG) {
        // Uniform in the logarithm: as many messages between 1 and 10 bytes
        // as between 1000 and 10000, so both ends are reached often.
        size = std::floor(low * std::exp(u * (std::log(high) - std::log(low))));
    } else {
        // The inverse of the distribution function of density ~ size^-1.5.
        const double root = 1.0 / std::sqrt(low) - u * (1.0 / std::sqrt(low) - 1.0 / std::sqrt(high));
        size = std::floor(1.0 / (root * root));
    }
    // Rounding in the floating-point functions can land just outside the range, so both ends are
    // clamped.
    if (size <= static_cast<double>(smallest)) return smallest;
    if (size >= static_cast<double>(largest)) return largest;
    return static_cast<size_t>(size);
}

std::string MessageSizes::Describe() const {
    char text[64];
    if (smallest == largest) std::snprintf(text, sizeof(text), "%zu bytes", smallest);
    else
        std::snprintf(text, sizeof(text), "%zu to %zu bytes%s", smallest, largest,
                      spread == SPREAD_SMALL ? ", mostly small" : "");
    return text;
}

} // namespace KelvorTool
