// The first bytes of every datagram on a connection. The first bit is always
// 1, which tells connected traffic apart from offline messages (their first
// byte is an identifier below 0x80). Bits from the most significant of byte 0:
//
//   ACK   1 1 hasBAndAS 0 0 0 0 0 | AS (4-byte float) when hasBAndAS | range list
//   NAK   1 0 1 0 0 0 0 0         | range list
//   data  1 0 0 isPair continuousSend needsBAndAS 0 0 | datagramNumber (3 bytes,
//         least significant first) | messages
#pragma once

#include "BitStream.h"
#include "CCKelvorSlidingWindow.h"

namespace Kelvor {

struct DatagramHeaderFormat {
    DatagramSequenceNumberType datagramNumber;
    float AS = 0; // data arrival rate; carried by an ACK only with hasBAndAS
    bool isAck = false;
    bool isNak = false;
    bool isPair = false;
    bool hasBAndAS = false;
    bool continuousSend = false;
    bool needsBAndAS = false;
    bool isValid = false; // set by reading: the first bit was 1

    // Room reserved for the data header when sizing datagrams: flags, the
    // datagram number and one float. The header actually written is 4 bytes.
    static constexpr unsigned int GetDataHeaderByteLength() { return 2 + 3 + sizeof(float); }

    void Serialize(BitStream *out) const;
    // Reads a header. False when the first bit is 0 (isValid false) or when
    // the datagram ends inside the header: a data datagram without its
    // number, an ACK announcing AS without carrying it.
    bool Deserialize(BitStream *in);
};

} // namespace Kelvor
