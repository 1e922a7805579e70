// Restores the message boundaries of one connection's byte stream. Each
// message is a 4-byte length n (most significant byte first), then n bytes.
// Finished messages come out as packets of their own, in order; while a big
// message is arriving, every 64 KiB it crosses also yields a progress packet
// in the ID_DOWNLOAD_PROGRESS layout. Lengths are handled in 64 bits, so no
// prefix can wrap around.
#pragma once

#include "DS_ByteQueue.h"
#include "KelvorTypes.h"

#include <cstdint>

namespace Kelvor {

class PacketReassembler {
  public:
    // The packets made here: the record and its data are two blocks of the
    // allocation hooks (separateData false), as TCPInterface::AllocatePacket
    // makes them and TCPInterface::DeallocatePacket frees them.
    class Output {
      public:
        virtual ~Output() = default;
        virtual void Deliver(Packet *packet) = 0;
    };

    enum Result {
        REASSEMBLY_OK,
        REASSEMBLY_TOO_LARGE, // a prefix above the largest message allowed
        REASSEMBLY_OUT_OF_MEMORY
    };

    // Bytes of a progress packet: identifier, three 32-bit counts, a part.
    static const unsigned int PART_BYTES = 65536;
    static const unsigned int PROGRESS_BYTES = 13 + PART_BYTES;

    // Appends what one read brought (from a connection) and delivers what it
    // completes. maximumMessageBytes 0 allows any length. After a result
    // other than REASSEMBLY_OK the stream is broken: the caller drops the
    // connection.
    Result Add(const char *data, unsigned int length, const SystemAddress &from, uint32_t maximumMessageBytes,
               Output &output);

    unsigned int BufferedBytes() const { return buffer.GetBytesWritten(); }

  private:
    uint32_t PeekLength() const;
    Packet *MakePacket(unsigned int length, const SystemAddress &from) const;
    Result DeliverProgress(uint32_t messageLength, const SystemAddress &from, Output &output);

    DataStructures::ByteQueue buffer;
};

} // namespace Kelvor
