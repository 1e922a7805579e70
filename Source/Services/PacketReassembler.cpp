/*
 * Bytes from each read are appended to one queue, and Add then looks at the length prefix at its
 * front. An unfinished message stays in the queue, at times with a progress packet delivered; a
 * finished one is copied into a packet and consumed, and the loop goes on with the next prefix.
 * The queue therefore starts at a prefix whenever Add returns REASSEMBLY_OK.
 */
#include "PacketReassembler.h"

#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

namespace {
const uint64_t PREFIX_BYTES = 4;
} // namespace

// The last argument makes this a peek, so the prefix stays queued until Add consumes it. At least
// four bytes must be buffered. Bytes 0, 1, 0, 0 give 65536.
uint32_t PacketReassembler::PeekLength() const {
    unsigned char prefix[PREFIX_BYTES];
    const_cast<DataStructures::ByteQueue &>(buffer).ReadBytes(reinterpret_cast<char *>(prefix), PREFIX_BYTES, true);
    return (static_cast<uint32_t>(prefix[0]) << 24) | (static_cast<uint32_t>(prefix[1]) << 16) |
           (static_cast<uint32_t>(prefix[2]) << 8) | static_cast<uint32_t>(prefix[3]);
}

Packet *PacketReassembler::MakePacket(unsigned int length, const SystemAddress &from) const {
    Packet *packet = KelNew<Packet>(_FILE_AND_LINE_);
    if (packet == nullptr) return nullptr;
    // An empty message still asks for one byte, so a null result can be taken as lack of memory.
    packet->data = static_cast<unsigned char *>(kelMalloc_Ex(length > 0 ? length : 1, _FILE_AND_LINE_));
    if (packet->data == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        KelDelete(packet, _FILE_AND_LINE_);
        return nullptr;
    }
    packet->length = length;
    packet->bitSize = static_cast<BitSize_t>(length) * 8;
    packet->systemAddress = from;
    packet->guid = UNASSIGNED_KELVOR_GUID;
    packet->separateData = false;
    packet->generatedLocally = false;
    return packet;
}

// Parts received, part count and part length in host order, then the
// message's first part as far as it has arrived; the rest of the part is zero.
PacketReassembler::Result PacketReassembler::DeliverProgress(uint32_t messageLength, const SystemAddress &from,
                                                             Output &output) {
    Packet *packet = MakePacket(PROGRESS_BYTES, from);
    if (packet == nullptr) return REASSEMBLY_OUT_OF_MEMORY;
    const unsigned int buffered = buffer.GetBytesWritten();
    // Both divisions round down, and the buffered count includes the prefix: with 131072 bytes
    // buffered of a 200000-byte message the counts are 2, 3 and 65536.
    const uint32_t counts[3] = {buffered / PART_BYTES, messageLength / PART_BYTES, PART_BYTES};
    packet->data[0] = ID_DOWNLOAD_PROGRESS;
    std::memcpy(packet->data + 1, counts, sizeof(counts));
    unsigned char *part = packet->data + 13;
    std::memset(part, 0, PART_BYTES);
    // Add has already seen a whole prefix, so this cannot go below zero.
    uint64_t available = buffered - PREFIX_BYTES;
    if (available > messageLength) available = messageLength;
    if (available > PART_BYTES) available = PART_BYTES;
    // Past the prefix for the copy, then back.
    buffer.IncrementReadOffset(PREFIX_BYTES);
    if (available > 0) buffer.ReadBytes(reinterpret_cast<char *>(part), static_cast<unsigned int>(available), true);
    buffer.DecrementReadOffset(PREFIX_BYTES);
    output.Deliver(packet);
    return REASSEMBLY_OK;
}

PacketReassembler::Result PacketReassembler::Add(const char *data, unsigned int length, const SystemAddress &from,
                                                 uint32_t maximumMessageBytes, Output &output) {
    if (length > 0 && !buffer.WriteBytes(data, length, _FILE_AND_LINE_)) return REASSEMBLY_OUT_OF_MEMORY;
    uint64_t buffered = buffer.GetBytesWritten();
    if (buffered < PREFIX_BYTES) return REASSEMBLY_OK;
    uint32_t messageLength = PeekLength();
    if (maximumMessageBytes != 0 && messageLength > maximumMessageBytes) return REASSEMBLY_TOO_LARGE;

    // PREFIX_BYTES is 64 bits wide, so a length of 4294967295 gives 4294967299 here. Going from
    // 60000 to 70000 buffered bytes moves the quotient from 0 to 1 and yields a progress packet; a
    // read that crosses several multiples still yields one.
    if (buffered < messageLength + PREFIX_BYTES) {
        // Still arriving: a progress packet each time the buffer crosses a
        // multiple of 64 KiB.
        if (buffered / PART_BYTES != (buffered - length) / PART_BYTES)
            return DeliverProgress(messageLength, from, output);
        return REASSEMBLY_OK;
    }
    for (;;) {
        buffer.IncrementReadOffset(PREFIX_BYTES);
        Packet *packet = MakePacket(messageLength, from);
        // The prefix is already consumed here, so the stream cannot be resumed after this failure.
        if (packet == nullptr) return REASSEMBLY_OUT_OF_MEMORY;
        if (messageLength > 0) buffer.ReadBytes(reinterpret_cast<char *>(packet->data), messageLength, false);
        output.Deliver(packet);
        buffered -= messageLength + PREFIX_BYTES;
        if (buffered < PREFIX_BYTES) break;
        messageLength = PeekLength();
        // Messages completed earlier in this call have been delivered by now and stay delivered.
        if (maximumMessageBytes != 0 && messageLength > maximumMessageBytes) return REASSEMBLY_TOO_LARGE;
        if (buffered < messageLength + PREFIX_BYTES) break;
    }
    // A connection that received one large message does not keep its storage.
    if (buffered == 0 && buffer.GetAllocatedLength() > 4u * PART_BYTES * 16u) buffer.Clear(_FILE_AND_LINE_);
    return REASSEMBLY_OK;
}

} // namespace Kelvor
