// InternalPacket: the record of one message inside a reliability layer,
// queued for sending or received. Its first nine fields are the message
// header that goes on the wire (MessageHeaderFormat.h). Records come from a
// per-connection pool and are recycled, never freed one by one.
#pragma once

#include "KelvorExport.h"

#include "DS_MemoryPool.h"
#include "KelvorTime.h"
#include "KelvorTypes.h"
#include "PacketPriority.h"
#include "uint24_t.h"

#include <cstdint>
#include <new>

namespace Kelvor {

typedef uint24_t MessageNumberType;
typedef uint24_t OrderingIndexType;
typedef uint16_t SplitPacketIdType;
typedef uint32_t SplitPacketIndexType;

// Ordering channels 0 to 31.
const int NUMBER_OF_ORDERED_STREAMS = 32;
// The orderingChannel of a received split part that is neither ordered nor
// sequenced.
const unsigned char UNORDERED_SPLIT_CHANNEL = 255;
// messageNumber of a message that has none. A reliable message may carry
// this value as a real number (numbers wrap), so numberAssigned, never this
// value, tells whether a record has a number.
const uint32_t UNASSIGNED_MESSAGE_NUMBER = 0xFFFFFF;
// Payload bytes a record stores inline when the layer copies small messages.
const unsigned int INTERNAL_PACKET_INLINE_BYTES = 128;

// The payload of a split message, shared by all its parts; freed when the
// last part lets go of it.
struct InternalPacketRefCountedData {
    unsigned char *sharedBlock;
    uint32_t refCount;
};

// How a record holds its payload.
enum InternalPacketDataOwnership : unsigned char {
    IPDO_OWN_BLOCK = 0, // data is a heap block of its own
    IPDO_SHARED = 1,    // data is a slice of sharedData->sharedBlock
    IPDO_INLINE = 2     // data points at inlineData
};

struct InternalPacket {
    // ---- the transmitted header
    MessageNumberType messageNumber{UNASSIGNED_MESSAGE_NUMBER};
    OrderingIndexType orderingIndex{};
    OrderingIndexType sequencingIndex{};
    unsigned char orderingChannel = 0;
    SplitPacketIdType splitId = 0;
    SplitPacketIndexType splitIndex = 0;
    SplitPacketIndexType splitCount = 0; // 0: not split
    BitSize_t payloadBits = 0;
    PacketReliability reliability = DELIVER_UNRELIABLE;

    // ---- bookkeeping
    bool numberAssigned = false;
    // Output records only: made by the layer itself (send receipts, split
    // progress), never received from the network.
    bool generatedLocally = false;
    // A NAK named the datagram that last carried this reliable message.
    bool reportedMissing = false;
    TimeUS creationTime = 0;
    TimeUS resendDueTime = 0; // 0: not scheduled
    TimeUS resendInterval = 0;
    uint32_t headerBits = 0;
    unsigned char *data = nullptr; // (payloadBits + 7) / 8 bytes
    InternalPacketDataOwnership dataOwnership = IPDO_OWN_BLOCK;
    InternalPacketRefCountedData *sharedData = nullptr;
    unsigned char sendCount = 0;
    PacketPriority priority = PRIORITY_HIGH;
    uint32_t receiptNumber = 0;
    InternalPacket *resendPrev = nullptr;
    InternalPacket *resendNext = nullptr;
    InternalPacket *unreliablePrev = nullptr;
    InternalPacket *unreliableNext = nullptr;
    unsigned char inlineData[INTERNAL_PACKET_INLINE_BYTES];

    unsigned int PayloadBytes() const { return BitsToBytes(payloadBits); }
    static unsigned int BitsToBytes(BitSize_t bits) { return static_cast<unsigned int>((static_cast<uint64_t>(bits) + 7) / 8); }
};

inline bool IsReliable(PacketReliability r) {
    return r == DELIVER_RELIABLE || r == DELIVER_RELIABLE_ORDERED || r == DELIVER_RELIABLE_SEQUENCED ||
           r == DELIVER_RELIABLE_RECEIPTED || r == DELIVER_RELIABLE_ORDERED_RECEIPTED;
}
inline bool IsOrdered(PacketReliability r) {
    return r == DELIVER_RELIABLE_ORDERED || r == DELIVER_RELIABLE_ORDERED_RECEIPTED;
}
inline bool IsSequenced(PacketReliability r) {
    return r == DELIVER_UNRELIABLE_SEQUENCED || r == DELIVER_RELIABLE_SEQUENCED;
}
// Modes the layer forgets once sent: nothing acknowledges them.
inline bool IsForgottenAfterSend(PacketReliability r) {
    return r == DELIVER_UNRELIABLE || r == DELIVER_UNRELIABLE_SEQUENCED || r == DELIVER_UNRELIABLE_RECEIPTED;
}

// Hands out records initialised as a fresh message: no number, not split,
// no data, never sent. Pages hold the byte size of 8 records (a little fewer
// records, since every block also carries its page pointer). Up to
// RECYCLED_RECORDS_KEPT records given back are kept ready for the next Take,
// so a connection whose traffic comes in bursts does not give pages back to
// the heap and take them again with every burst.
class KELVOR_API InternalPacketPool {
  public:
    static constexpr int RECORDS_PER_PAGE = 8;
    static constexpr unsigned int RECYCLED_RECORDS_KEPT = 512;

    InternalPacketPool() { pool.SetPageSize(static_cast<int>(sizeof(InternalPacket)) * RECORDS_PER_PAGE); }
    ~InternalPacketPool() { Clear(_FILE_AND_LINE_); }
    InternalPacketPool(const InternalPacketPool &) = delete;
    InternalPacketPool &operator=(const InternalPacketPool &) = delete;

    // Null when memory could not be had.
    InternalPacket *Take(const char *file, unsigned int line) {
        void *block;
        if (recycled != nullptr) {
            block = recycled;
            recycled = recycled->next;
            --recycledCount;
        } else {
            block = pool.Allocate(file, line);
            if (block == nullptr) return nullptr;
        }
        ++outstanding;
        return new (block) InternalPacket;
    }
    // Recycles the record only; its payload is the caller's business.
    void Recycle(InternalPacket *packet, const char *file, unsigned int line) {
        if (packet == nullptr) return;
        --outstanding;
        if (recycledCount < RECYCLED_RECORDS_KEPT) {
            Recycled *kept = new (packet) Recycled;
            kept->next = recycled;
            recycled = kept;
            ++recycledCount;
            return;
        }
        pool.Release(packet, file, line);
    }
    // Frees every page. Records still handed out become invalid.
    void Clear(const char *file, unsigned int line) {
        recycled = nullptr;
        recycledCount = 0;
        pool.Clear(file, line);
        outstanding = 0;
    }
    // Records handed out and not yet recycled.
    unsigned int Outstanding() const { return outstanding; }

  private:
    struct Recycled {
        Recycled *next;
    };
    static_assert(sizeof(Recycled) <= sizeof(InternalPacket), "a kept record holds its link");

    DataStructures::MemoryPool<InternalPacket> pool;
    Recycled *recycled = nullptr;
    unsigned int recycledCount = 0;
    unsigned int outstanding = 0;
};

} // namespace Kelvor
