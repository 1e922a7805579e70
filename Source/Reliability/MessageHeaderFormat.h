// The header of one message inside a data datagram, and the sizes derived
// from it. Every field after the first byte starts on a byte boundary, so a
// message occupies whole bytes:
//
//   reliability (3 bits) | split flag (1 bit) | 4 zero bits
//   payloadBits (16 bits, most significant byte first)
//   messageNumber (3 bytes)                  reliable modes
//   sequencingIndex (3 bytes)                sequenced modes
//   orderingIndex (3 bytes), channel (1)     ordered and sequenced modes
//   splitCount (4), splitId (2), splitIndex (4), most significant first, when split
//   payload
//
// The receipt modes travel as their plain modes (5 as 0, 6 as 2, 7 as 3):
// receipts never cross the network.
#pragma once

#include "BitStream.h"
#include "DatagramHeaderFormat.h"
#include "InternalPacket.h"

namespace Kelvor {

// Largest header: a split DELIVER_RELIABLE_SEQUENCED message.
const BitSize_t MAX_MESSAGE_HEADER_BITS = 184;
// Bytes of the connection MTU taken by the IP and UDP headers.
const int UDP_HEADER_ALLOWANCE = 28;
// The MTU range the layer works with: larger datagrams would no longer fit a
// part's length in the 16-bit length field, smaller ones leave no room.
const int MINIMUM_LAYER_MTU = 576;
const int MAXIMUM_LAYER_MTU = 1492;

inline int ClampLayerMTU(int mtu) {
    return mtu < MINIMUM_LAYER_MTU ? MINIMUM_LAYER_MTU : (mtu > MAXIMUM_LAYER_MTU ? MAXIMUM_LAYER_MTU : mtu);
}

// For a connection MTU: the bytes of messages one datagram may carry (the
// datagram less the data header allowance), and the largest payload that is
// sent without splitting (that, less the largest message header).
inline unsigned int MaxDatagramPayloadBytes(int mtu) {
    return static_cast<unsigned int>(ClampLayerMTU(mtu) - UDP_HEADER_ALLOWANCE) -
           DatagramHeaderFormat::GetDataHeaderByteLength();
}
inline unsigned int MaxUnsplitPayloadBytes(int mtu) {
    return MaxDatagramPayloadBytes(mtu) - (MAX_MESSAGE_HEADER_BITS + 7) / 8;
}

// The mode a message travels as.
PacketReliability TransmittedReliability(PacketReliability reliability);

// Header length in bits for sizing; equals what the header occupies.
BitSize_t GetMessageHeaderLengthBits(const InternalPacket *packet);

// Writes the header and the payload; returns the bits the stream grew by.
BitSize_t WriteMessage(BitStream *out, const InternalPacket *packet);

// Result of reading the header of the next message.
enum MessageHeaderReadResult {
    MESSAGE_HEADER_OK,
    MESSAGE_HEADER_END,     // fewer than 32 bits left: the datagram ends here
    MESSAGE_HEADER_INVALID  // cut off, zero length, channel 32 or more, split index not below count
};

// Reads one header into packet (transmitted fields only). On success the
// stream stands at the payload, (payloadBits + 7) / 8 bytes of which must
// follow.
MessageHeaderReadResult ReadMessageHeader(BitStream *in, InternalPacket *packet);

} // namespace Kelvor
