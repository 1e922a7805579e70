// Records private to the two halves of ReliabilityLayer.
#pragma once

#include "DS_List.h"
#include "GetTime.h"
#include "InternalPacket.h"

#include <cstdint>

namespace Kelvor {

// The parts of one split message received so far, in an array indexed by
// splitIndex (null where a part is missing) that grows only as far as the
// parts that actually arrived, and what every further part must agree on.
struct SplitPacketChannel {
    SplitPacketIdType splitId = 0;
    DataStructures::List<InternalPacket *> parts;
    unsigned int held = 0;
    uint64_t bitsHeld = 0;
    // Bytes this message counts against the split buffer limit: its parts'
    // payloads and records, and the part array.
    uint64_t bytesCharged = 0;
    unsigned int chargedPartSlots = 0;
    InternalPacket *part0 = nullptr;

    uint32_t splitCount = 0;
    PacketReliability reliability = DELIVER_UNRELIABLE;
    unsigned char orderingChannel = 0;
    OrderingIndexType orderingIndex;
    OrderingIndexType sequencingIndex;
};

// What a received record costs while the layer holds it.
inline uint64_t HeldRecordCost(const InternalPacket *packet) {
    return static_cast<uint64_t>(packet->PayloadBytes()) + sizeof(InternalPacket);
}


} // namespace Kelvor
