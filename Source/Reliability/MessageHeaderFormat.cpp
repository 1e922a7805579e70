#include "MessageHeaderFormat.h"

namespace Kelvor {

namespace {

// Which fields a transmitted reliability carries.
bool CarriesMessageNumber(unsigned int r) { return r == 2 || r == 3 || r == 4 || r == 6 || r == 7; }
bool CarriesSequencingIndex(unsigned int r) { return r == 1 || r == 4; }
bool CarriesOrderingIndex(unsigned int r) { return r == 1 || r == 3 || r == 4 || r == 7; }
// On reading, the numbers of modes 5 to 7 (which are never sent) are not read.
bool ReadsMessageNumber(unsigned int r) { return r == 2 || r == 3 || r == 4; }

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

BitSize_t GetMessageHeaderLengthBits(const InternalPacket *packet) {
    const unsigned int r = static_cast<unsigned int>(packet->reliability);
    BitSize_t bits = 8 + 16;
    if (CarriesMessageNumber(r)) bits += 24;
    if (CarriesSequencingIndex(r)) bits += 24;
    if (CarriesOrderingIndex(r)) bits += 24 + 8;
    if (packet->splitCount > 0) bits += 32 + 16 + 32;
    return bits;
}

// Every field after the first byte is whole bytes, so the header is built in
// a small array and appended with the payload in two copies: this is on the
// path of every message sent and received.
namespace {

const unsigned int MAX_HEADER_BYTES = MAX_MESSAGE_HEADER_BITS / 8;

void Put24(unsigned char *p, unsigned int &n, uint32_t v) { // least significant byte first
    p[n++] = static_cast<unsigned char>(v);
    p[n++] = static_cast<unsigned char>(v >> 8);
    p[n++] = static_cast<unsigned char>(v >> 16);
}
void PutBig(unsigned char *p, unsigned int &n, uint32_t v, unsigned int bytes) { // most significant byte first
    for (unsigned int i = bytes; i > 0; --i) p[n++] = static_cast<unsigned char>(v >> (8 * (i - 1)));
}
uint32_t Get24(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}
uint32_t GetBig(const unsigned char *p, unsigned int bytes) {
    uint32_t v = 0;
    for (unsigned int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

} // namespace

BitSize_t WriteMessage(BitStream *out, const InternalPacket *packet) {
    const BitSize_t start = out->GetNumberOfBitsUsed();
    const unsigned int r = static_cast<unsigned int>(TransmittedReliability(packet->reliability));
    const bool split = packet->splitCount > 0;

    unsigned char header[MAX_HEADER_BYTES];
    unsigned int n = 0;
    header[n++] = static_cast<unsigned char>((r << 5) | (split ? 0x10 : 0));
    PutBig(header, n, packet->payloadBits & 0xFFFF, 2);
    if (CarriesMessageNumber(r)) Put24(header, n, packet->messageNumber);
    if (CarriesSequencingIndex(r)) Put24(header, n, packet->sequencingIndex);
    if (CarriesOrderingIndex(r)) {
        Put24(header, n, packet->orderingIndex);
        header[n++] = packet->orderingChannel;
    }
    if (split) {
        PutBig(header, n, packet->splitCount, 4);
        PutBig(header, n, packet->splitId, 2);
        PutBig(header, n, packet->splitIndex, 4);
    }
    out->AlignWriteToByteBoundary();
    out->Write(reinterpret_cast<const char *>(header), n);
    out->Write(reinterpret_cast<const char *>(packet->data), packet->PayloadBytes());
    return out->GetNumberOfBitsUsed() - start;
}

MessageHeaderReadResult ReadMessageHeader(BitStream *in, InternalPacket *packet) {
    if (in->GetNumberOfUnreadBits() < MINIMUM_MESSAGE_BITS) return MESSAGE_HEADER_END;
    in->AlignReadToByteBoundary();
    const unsigned char *p = in->GetData() + in->GetReadOffset() / 8;
    const unsigned int available = in->GetNumberOfUnreadBits() / 8;
    unsigned int n = 0;
    // Takes `bytes` more header bytes; false when the datagram ends first.
    auto take = [&](unsigned int bytes) {
        if (available - n < bytes) return false;
        n += bytes;
        return true;
    };

    if (!take(3)) return MESSAGE_HEADER_INVALID;
    const unsigned int r = p[0] >> 5;
    const bool split = (p[0] & 0x10) != 0;
    packet->reliability = static_cast<PacketReliability>(r);
    packet->payloadBits = GetBig(p + 1, 2);

    packet->messageNumber = UNASSIGNED_MESSAGE_NUMBER;
    if (ReadsMessageNumber(r)) {
        if (!take(3)) return MESSAGE_HEADER_INVALID;
        packet->messageNumber = Get24(p + n - 3);
    }
    if (CarriesSequencingIndex(r)) {
        if (!take(3)) return MESSAGE_HEADER_INVALID;
        packet->sequencingIndex = Get24(p + n - 3);
    }
    packet->orderingChannel = 0;
    if (CarriesOrderingIndex(r)) {
        if (!take(4)) return MESSAGE_HEADER_INVALID;
        packet->orderingIndex = Get24(p + n - 4);
        packet->orderingChannel = p[n - 1];
    }
    packet->splitCount = 0;
    if (split) {
        if (!take(10)) return MESSAGE_HEADER_INVALID;
        packet->splitCount = GetBig(p + n - 10, 4);
        packet->splitId = static_cast<SplitPacketIdType>(GetBig(p + n - 6, 2));
        packet->splitIndex = GetBig(p + n - 4, 4);
    }
    in->SetReadOffset(in->GetReadOffset() + n * 8);

    if (packet->payloadBits == 0) return MESSAGE_HEADER_INVALID;
    if (packet->orderingChannel >= NUMBER_OF_ORDERED_STREAMS) return MESSAGE_HEADER_INVALID;
    if (split && packet->splitIndex >= packet->splitCount) return MESSAGE_HEADER_INVALID;
    return MESSAGE_HEADER_OK;
}

} // namespace Kelvor
