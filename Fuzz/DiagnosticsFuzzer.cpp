// The first byte chooses what the rest feeds:
//
//   even  MessageFilter::OnReceive, the rest a packet from one of three
//         systems (one per set, one in none), whose callbacks may delete
//         their set or move the sender, followed by a time-limit
//         examination at a time the input gives;
//   odd   the packet logger's callbacks, the rest message records and
//         datagrams (reliability, split fields, payload) and texts.
//
// Nothing may crash or read past the input, and every line the logger makes
// must read as 16 CSV fields, whatever the texts hold.
#include "InternalPacket.h"
#include "MessageFilter.h"
#include "MessageIdentifiers.h"
#include "PacketLogger.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Kelvor;

// Reads the input front to back; past its end every value is 0.
class Input {
  public:
    // The pointer is borrowed, so the input must outlive the reader. An instance is passed by
    // reference through a whole run, since the position is what ties one read to the next.
    Input(const uint8_t *input, size_t inputSize) : data(input), size(inputSize) {}
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    // Most significant byte first. With one byte left, 01, the missing three read as 0 and the
    // result is 0x01000000.
    uint32_t Word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
        return value;
    }
    // Asking for more than is left gives a shorter vector. The clamp also keeps the position from
    // passing the end, which the subtraction here and in Rest depends on.
    std::vector<unsigned char> Bytes(size_t most) {
        const size_t count = std::min(most, size - at);
        std::vector<unsigned char> bytes(data + at, data + at + count);
        at += count;
        return bytes;
    }
    std::string Text(size_t most) {
        const std::vector<unsigned char> bytes = Bytes(most);
        // The position has already moved past all the bytes taken, including those after the zero
        // that are dropped.
        return std::string(bytes.begin(), bytes.end()).c_str(); // up to a zero byte
    }
    std::vector<unsigned char> Rest() { return Bytes(size - at); }

  private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};

// ---------------------------------------------------------------- the filter

const SystemAddress FIRST("10.0.0.1", 1000), SECOND("10.0.0.2", 2000), THIRD("10.0.0.3", 3000);
// The callbacks are registered with a null user pointer, so they reach the filter through this
// one. It is set only while FuzzFilter runs, because the filter lives on that function's stack.
MessageFilter *filter = nullptr;
// Both callbacks read this byte, each in its own way: OnDisallowed by its remainder modulo 3,
// OnTimeout by bits 4 and 8. With 13, the first deletes the set (13 % 3 = 1) and the second both
// deletes it and moves the sender.
uint8_t callbackMode = 0;

void OnDisallowed(KelPeerInterface *, AddressOrGUID system, int setID, void *, unsigned char) {
    if (callbackMode % 3 == 1) filter->DeleteFilterSet(setID);
    if (callbackMode % 3 == 2) filter->SetSystemFilterSet(system, setID == 1 ? 2 : 1);
}

// The two bits are independent, so one call can delete the set and then move the system to the
// other one: 3 - setID turns 1 into 2 and 2 into 1.
void OnTimeout(KelPeerInterface *, AddressOrGUID system, int setID, void *) {
    if (callbackMode & 4) filter->DeleteFilterSet(setID);
    if (callbackMode & 8) filter->SetSystemFilterSet(system, 3 - setID);
}

void FuzzFilter(Input &in) {
    MessageFilter messageFilter;
    filter = &messageFilter;
    callbackMode = in.Byte();
    for (int set = 1; set <= 2; ++set) {
        messageFilter.SetActionOnDisallowedMessage(true, true, 0, set);
        messageFilter.SetDisallowedMessageCallback(set, nullptr, OnDisallowed);
        messageFilter.SetTimeoutCallback(set, nullptr, OnTimeout);
        // The limit runs from 0 to 2550 in steps of 10, separately for each set.
        messageFilter.SetFilterMaxTime(static_cast<int>(in.Byte()) * 10, true, 0, set);
    }
    messageFilter.SetAllowMessageID(true, ID_USER_PACKET_ENUM, ID_USER_PACKET_ENUM + 6, 1);
    messageFilter.SetAllowRPC4(true, "abc", 1);
    messageFilter.SetAllowRPC4(true, "", 1);
    // Set 2 takes its range from raw bytes, so it may be a single identifier or have its start
    // above its end.
    messageFilter.SetAllowMessageID(true, in.Byte(), in.Byte(), 2);
    messageFilter.SetSystemFilterSet(FIRST, 1, 0);
    messageFilter.SetSystemFilterSet(SECOND, 2, 0);

    // The sender and the time must be read before Rest, which leaves nothing behind it.
    const uint8_t from = in.Byte();
    const Time examined = in.Word();
    std::vector<unsigned char> bytes = in.Rest();
    Packet packet = Packet();
    packet.systemAddress = from % 3 == 0 ? FIRST : (from % 3 == 1 ? SECOND : THIRD);
    packet.guid = UNASSIGNED_KELVOR_GUID;
    // The packet only points into the vector, which has to stay alive until the calls below are
    // done. An empty packet gets a null pointer with length 0.
    packet.data = bytes.empty() ? nullptr : bytes.data();
    packet.length = static_cast<uint32_t>(bytes.size());
    packet.bitSize = packet.length * 8;
    messageFilter.OnReceive(&packet);
    messageFilter.UpdateAt(examined);
    // The second examination runs on whatever sets and members the callbacks of the first one
    // left. Its step of 5000 is larger than any limit set above.
    messageFilter.UpdateAt(examined + 5000);
    filter = nullptr;
}

// ---------------------------------------------------------------- the logger

// Checks every line and throws it away.
class CheckingLogger : public PacketLogger {
  public:
    void WriteLog(const char *line) override {
        if (std::strcmp(line, HEADER) == 0) return;
        // Counting starts at 1 because 16 fields have 15 separators. A doubled quote inside a
        // quoted field flips the state twice and so changes nothing: "a,""b" counts as one field.
        // A line that ends inside quotes also traps.
        int fields = 1;
        bool quoted = false;
        for (const char *c = line; *c != 0; ++c) {
            if (*c == '"') quoted = !quoted;
            if (*c == ',' && !quoted) ++fields;
        }
        if (fields != 16 || quoted) __builtin_trap();
    }
};

// Indexed with a byte modulo 8 in FuzzLogger, so the number of entries and that modulus must
// change together.
const PacketReliability RELIABILITIES[] = {DELIVER_UNRELIABLE,
                                           DELIVER_UNRELIABLE_SEQUENCED,
                                           DELIVER_RELIABLE,
                                           DELIVER_RELIABLE_ORDERED,
                                           DELIVER_RELIABLE_SEQUENCED,
                                           DELIVER_UNRELIABLE_RECEIPTED,
                                           DELIVER_RELIABLE_RECEIPTED,
                                           DELIVER_RELIABLE_ORDERED_RECEIPTED};

void FuzzLogger(Input &in) {
    CheckingLogger logger;
    const uint8_t switches = in.Byte();
    logger.SetPrintID(switches & 1);
    logger.SetLogDirectMessages(switches & 2);
    // The prefix and suffix take bytes from the input only when their bit is set; otherwise the
    // rounds start earlier in it.
    if (switches & 4) logger.SetPrefix(in.Text(300).c_str());
    if (switches & 8) logger.SetSuffix(in.Text(300).c_str());
    logger.LogHeader();
    // All four rounds run even when the input has ended. The zeros then pick case 0, an unreliable
    // record with no payload.
    for (int round = 0; round < 4; ++round) {
        switch (in.Byte() % 6) {
        case 0: {
            InternalPacket record;
            record.reliability = RELIABILITIES[in.Byte() % 8];
            record.messageNumber = in.Word();
            record.orderingIndex = in.Word();
            record.splitId = static_cast<SplitPacketIdType>(in.Word());
            record.splitIndex = in.Word();
            // The split id and index are filled in either way, so a record can carry them with a
            // count of 0, or an index beyond its count.
            record.splitCount = in.Byte() & 1 ? in.Word() : 0;
            // A length byte, then up to 255 bytes. A payload of 3 bytes followed by the byte 5
            // claims 24 - 5 = 19 bits, so its last byte is only partly used.
            std::vector<unsigned char> payload = in.Bytes(in.Byte());
            // The bit count never claims more than the payload holds.
            record.payloadBits = static_cast<BitSize_t>(payload.size() * 8) - (payload.empty() ? 0 : in.Byte() % 8);
            record.data = payload.empty() ? nullptr : payload.data();
            logger.OnInternalPacket(&record, in.Word(), FIRST, in.Word(), in.Byte() & 1);
            break;
        }
        case 1: {
            std::vector<unsigned char> datagram = in.Bytes(in.Byte());
            const char *data = datagram.empty() ? nullptr : reinterpret_cast<const char *>(datagram.data());
            const BitSize_t bits = static_cast<BitSize_t>(datagram.size() * 8);
            if (in.Byte() & 1) logger.OnDirectSocketSend(data, bits, SECOND);
            else logger.OnDirectSocketReceive(data, bits, SECOND);
            break;
        }
        case 2: logger.OnReliabilityLayerNotification(in.Text(700).c_str(), in.Word(), THIRD, in.Byte() & 1); break;
        case 3: logger.OnAck(in.Word(), FIRST, in.Word()); break;
        case 4: {
            std::vector<unsigned char> data = in.Bytes(in.Byte());
            logger.OnPushBackPacket(data.empty() ? nullptr : reinterpret_cast<const char *>(data.data()),
                                    static_cast<BitSize_t>(data.size() * 8), FIRST);
            break;
        }
        default: {
            // Kept in a variable so that it is read before the second text; the order of
            // evaluation within one argument list is not fixed.
            const std::string header = in.Text(600);
            logger.WriteMiscellaneous(header.c_str(), in.Text(4000).c_str());
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The selector byte must exist before it is read, and size - 1 would wrap around for an empty
    // input.
    if (size == 0) return 0;
    Input in(data + 1, size - 1);
    if (data[0] % 2 == 0) FuzzFilter(in);
    else FuzzLogger(in);
    return 0;
}
