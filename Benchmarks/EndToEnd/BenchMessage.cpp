#include "BenchMessage.h"

#include <chrono>
#include <cstring>

namespace KelvorBench {

namespace {

const size_t HEADER_SIZE = 13; // kind, sequence number, send time
const size_t CHECKSUM_SIZE = 4;
const uint64_t MIX = 0x9E3779B97F4A7C15ull;

void Put32(unsigned char *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
void Put64(unsigned char *out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint32_t Get32(const unsigned char *in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}
uint64_t Get64(const unsigned char *in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// Four independent multiply-xor lanes over 8-byte words: fast enough that
// checking a megabyte costs far less than carrying it, and any changed,
// moved or missing byte changes the result.
uint32_t Checksum(const unsigned char *data, size_t length) {
    uint64_t lane[4] = {1, 2, 3, 4};
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        for (int l = 0; l < 4; ++l) {
            uint64_t word;
            std::memcpy(&word, data + i + 8 * l, 8);
            lane[l] = (lane[l] ^ word) * MIX;
            lane[l] ^= lane[l] >> 29;
        }
    }
    uint64_t tail = length;
    for (; i < length; ++i) tail = (tail ^ data[i]) * 0x100000001B3ull;
    uint64_t sum = tail;
    for (int l = 0; l < 4; ++l) sum = (sum ^ lane[l]) * MIX + static_cast<uint64_t>(l);
    return static_cast<uint32_t>(sum ^ (sum >> 32));
}

} // namespace

uint64_t NowNanoseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void BuildMessage(Kind kind, uint32_t sequence, size_t size, std::vector<unsigned char> &out) {
    if (size < MINIMUM_MESSAGE_SIZE) size = MINIMUM_MESSAGE_SIZE;
    out.resize(size);
    unsigned char *bytes = out.data();
    bytes[0] = static_cast<unsigned char>(kind);
    Put32(bytes + 1, sequence);
    const size_t end = size - CHECKSUM_SIZE;
    // The filler differs from message to message, so parts of one message
    // put into another do not pass the checksum by accident.
    uint64_t word = (sequence + 1) * MIX;
    size_t i = HEADER_SIZE;
    for (; i + 8 <= end; i += 8) {
        word += MIX;
        std::memcpy(bytes + i, &word, 8);
    }
    for (; i < end; ++i) bytes[i] = static_cast<unsigned char>(i ^ sequence);
    // The clock is read after the filler is written, so filling a large
    // message does not count as time on the way.
    Put64(bytes + 5, NowNanoseconds());
    Put32(bytes + end, Checksum(bytes, end));
}

std::string ReadMessage(const unsigned char *data, size_t length, MessageView *view) {
    if (length < MINIMUM_MESSAGE_SIZE) return "a message of " + std::to_string(length) + " bytes is too short";
    const size_t end = length - CHECKSUM_SIZE;
    if (Get32(data + end) != Checksum(data, end)) return "checksum does not match (" + std::to_string(length) + " bytes)";
    if (data[0] < static_cast<unsigned char>(Kind::STATE) || data[0] > static_cast<unsigned char>(Kind::CONTROL))
        return "unknown message kind " + std::to_string(data[0]);
    view->kind = static_cast<Kind>(data[0]);
    view->sequence = Get32(data + 1);
    view->sentAt = Get64(data + 5);
    if (view->sentAt > NowNanoseconds()) return "send time lies in the future";
    return std::string();
}

std::string StreamCheck::Accept(uint32_t sequence) {
    if (any) {
        if (sequence == last) return "message " + std::to_string(sequence) + " arrived twice";
        if (sequence < last)
            return "message " + std::to_string(sequence) + " arrived after " + std::to_string(last);
        if (sequence != last + 1) {
            if (mustBeContiguous)
                return "messages " + std::to_string(last + 1) + " to " + std::to_string(sequence - 1) + " were lost";
            skipped += sequence - last - 1;
        }
    } else if (sequence != 0) {
        if (mustBeContiguous) return "the first message was " + std::to_string(sequence) + ", not 0";
        skipped += sequence;
    }
    any = true;
    last = sequence;
    ++received;
    return std::string();
}

} // namespace KelvorBench
