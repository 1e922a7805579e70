// The benchmark's messages. Every message says what it is, carries its
// sequence number in its stream and the time it was sent, and ends with a
// checksum of everything before it, so a corrupted, lost, repeated or
// reordered message fails the run:
//
//   byte 0       kind (ID_USER_PACKET_ENUM and up, so Kelvor hands it to the application)
//   bytes 1-4    sequence number, little-endian
//   bytes 5-12   send time, nanoseconds of the monotonic clock (shared by all processes)
//   bytes 13-    filler drawn from the sequence number
//   last 4       checksum of the bytes before it
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KelvorBench {

enum class Kind : unsigned char {
    STATE = 134,   // the unreliable sequenced state update
    EVENT = 135,   // a reliable ordered message
    CONTROL = 136, // start, done, stop and bulk acknowledgements
};

// Control message sequence numbers: what the control says.
enum Control : uint32_t { CONTROL_START = 1, CONTROL_DONE = 2, CONTROL_STOP = 3, CONTROL_FINISHED = 4 };
// A bulk acknowledgement carries CONTROL_BULK_ACK_BASE plus the message number.
const uint32_t CONTROL_BULK_ACK_BASE = 0x100;

const size_t MESSAGE_OVERHEAD = 17;
const size_t MINIMUM_MESSAGE_SIZE = MESSAGE_OVERHEAD;

uint64_t NowNanoseconds();

// Writes message `sequence` of `size` bytes (>= MINIMUM_MESSAGE_SIZE) into out.
void BuildMessage(Kind kind, uint32_t sequence, size_t size, std::vector<unsigned char> &out);

struct MessageView {
    Kind kind;
    uint32_t sequence;
    uint64_t sentAt;
};

// Empty when the bytes are an intact message (the view filled in), else
// what is wrong with them.
std::string ReadMessage(const unsigned char *data, size_t length, MessageView *view);

// Checks one stream of a connection as messages arrive: reliable ordered
// streams must count up by exactly one, sequenced streams must only rise
// (gaps are allowed there: that guarantee may drop).
class StreamCheck {
  public:
    explicit StreamCheck(bool ordered) : mustBeContiguous(ordered) {}
    // Empty when `sequence` may come next, else the problem.
    std::string Accept(uint32_t sequence);
    uint32_t Received() const { return received; }
    // Sequenced messages that never came (their successors did).
    uint32_t Skipped() const { return skipped; }

  private:
    bool mustBeContiguous;
    bool any = false;
    uint32_t last = 0;
    uint32_t received = 0;
    uint32_t skipped = 0;
};

} // namespace KelvorBench
