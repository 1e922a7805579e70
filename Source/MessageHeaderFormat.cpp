/*
 * Writes one message of a datagram, header and payload, and reads the header back. WriteMessage
 * and ReadMessageHeader must agree on the order and width of every field, and
 * GetMessageHeaderLengthBits must add up the same fields. The small predicates decide from the
 * reliability number which optional fields are present. Receipt variants go out as their plain
 * counterparts, so the receiver cannot tell that a receipt was asked for.
 */
#include "MessageHeaderFormat.h"

namespace Kelvor {

namespace {

// Which fields a transmitted reliability carries.
bool CarriesMessageNumber(unsigned int r) { return r == 2 || r == 3 || r == 4 || r == 6 || r == 7; }
// Both modes listed here also carry an ordering index and channel.
bool CarriesSequencingIndex(unsigned int r) { return r == 1 || r == 4; }
bool CarriesOrderingIndex(unsigned int r) { return r == 1 || r == 3 || r == 4 || r == 7; }
// On reading, the numbers of modes 5 to 7 (which are never sent) are not read.
bool ReadsMessageNumber(unsigned int r) { return r == 2 || r == 3 || r == 4; }

// The smallest message: one byte of flags, two of length and one of payload.
const BitSize_t MINIMUM_MESSAGE_BITS = 32;

} // namespace

PacketReliability TransmittedReliability(PacketReliability reliability) {
    switch (reliability) {
    case DELIVER_UNRELIABLE_RECEIPTED: return DELIVER_UNRELIABLE;
    case DELIVER_RELIABLE_RECEIPTED: return DELIVER_RELIABLE;
    case DELIVER_RELIABLE_ORDERED_RECEIPTED: return DELIVER_RELIABLE_ORDERED;
    default: return reliability;
    }
}

// Takes the reliability untranslated, which is why the predicates also list 6 and 7. Reliability 3
// gives 24 + 24 + 32 = 80 bits, and 160 when split.
BitSize_t GetMessageHeaderLengthBits(const InternalPacket *packet) {
    const unsigned int r = static_cast<unsigned int>(packet->reliability);
    BitSize_t bits = 8 + 16;
    if (CarriesMessageNumber(r)) bits += 24;
    if (CarriesSequencingIndex(r)) bits += 24;
    if (CarriesOrderingIndex(r)) bits += 24 + 8;
    if (packet->splitCount > 0) bits += 32 + 16 + 32;
    return bits;
}

// The count returned includes the alignment padding and the payload.
BitSize_t WriteMessage(BitStream *out, const InternalPacket *packet) {
    const BitSize_t start = out->GetNumberOfBitsUsed();
    const unsigned char r = static_cast<unsigned char>(TransmittedReliability(packet->reliability));
    const bool split = packet->splitCount > 0;

    out->AlignWriteToByteBoundary();
    out->WriteBits(&r, 3, true);
    out->Write(split);
    out->AlignWriteToByteBoundary();
    // The length has 16 bits and counts bits, so a payload must not exceed 65535 of them.
    out->Write(static_cast<unsigned short>(packet->payloadBits & 0xFFFF));
    if (CarriesMessageNumber(r)) out->Write(packet->messageNumber);
    if (CarriesSequencingIndex(r)) out->Write(packet->sequencingIndex);
    if (CarriesOrderingIndex(r)) {
        out->Write(packet->orderingIndex);
        out->Write(packet->orderingChannel);
    }
    if (split) {
        out->Write(static_cast<unsigned int>(packet->splitCount));
        out->Write(static_cast<unsigned short>(packet->splitId));
        out->Write(static_cast<unsigned int>(packet->splitIndex));
    }
    out->WriteAlignedBytes(packet->data, packet->PayloadBytes());
    return out->GetNumberOfBitsUsed() - start;
}

// Leaves the stream at the payload, which the caller has to read. Index fields the mode does not
// carry keep their old values, and after an invalid result the packet may be partly filled.
MessageHeaderReadResult ReadMessageHeader(BitStream *in, InternalPacket *packet) {
    // A remainder too short for any message counts as the end, not as an error.
    if (in->GetNumberOfUnreadBits() < MINIMUM_MESSAGE_BITS) return MESSAGE_HEADER_END;

    in->AlignReadToByteBoundary();
    unsigned char r = 0;
    bool split = false;
    unsigned short payloadBits = 0;
    if (!in->ReadBits(&r, 3, true) || !in->Read(split)) return MESSAGE_HEADER_INVALID;
    in->AlignReadToByteBoundary();
    if (!in->Read(payloadBits)) return MESSAGE_HEADER_INVALID;
    packet->reliability = static_cast<PacketReliability>(r);
    packet->payloadBits = payloadBits;

    packet->messageNumber = UNASSIGNED_MESSAGE_NUMBER;
    if (ReadsMessageNumber(r) && !in->Read(packet->messageNumber)) return MESSAGE_HEADER_INVALID;
    in->AlignReadToByteBoundary();
    if (CarriesSequencingIndex(r) && !in->Read(packet->sequencingIndex)) return MESSAGE_HEADER_INVALID;
    // Gives modes without a channel a value that passes the range check below.
    packet->orderingChannel = 0;
    if (CarriesOrderingIndex(r) && (!in->Read(packet->orderingIndex) || !in->Read(packet->orderingChannel)))
        return MESSAGE_HEADER_INVALID;
    packet->splitCount = 0;
    if (split) {
        unsigned int splitCount = 0, splitIndex = 0;
        unsigned short splitId = 0;
        if (!in->Read(splitCount) || !in->Read(splitId) || !in->Read(splitIndex)) return MESSAGE_HEADER_INVALID;
        packet->splitCount = splitCount;
        packet->splitId = splitId;
        packet->splitIndex = splitIndex;
    }

    if (packet->payloadBits == 0) return MESSAGE_HEADER_INVALID;
    if (packet->orderingChannel >= NUMBER_OF_ORDERED_STREAMS) return MESSAGE_HEADER_INVALID;
    // Also rejects a split message with a count of zero, since no index is below zero.
    if (split && packet->splitIndex >= packet->splitCount) return MESSAGE_HEADER_INVALID;
    return MESSAGE_HEADER_OK;
}

} // namespace Kelvor
