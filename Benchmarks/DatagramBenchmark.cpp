// Building and parsing data datagrams: the header, then message headers and
// payloads, as the reliability layer writes and reads them. A datagram
// holds as many 32-byte reliable ordered messages as fit a 1492-byte MTU.
#include "BitStream.h"
#include "DatagramHeaderFormat.h"
#include "InternalPacket.h"
#include "KelPeer.h"
#include "MessageHeaderFormat.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace Kelvor;

namespace {

const unsigned int PAYLOAD_BYTES = 32;
const int MTU = 1492;

// Every packet points at the same payload buffer, which the caller owns and must keep alive as
// long as the returned messages are used.
std::vector<InternalPacket> Messages(unsigned char *payload) {
    std::vector<InternalPacket> messages;
    BitSize_t bits = 0;
    // The room is kept in bits because message headers are measured in bits and need not end on a
    // whole byte.
    const BitSize_t room = static_cast<BitSize_t>(MaxDatagramPayloadBytes(MTU)) * 8;
    for (uint32_t i = 0;; ++i) {
        InternalPacket packet;
        packet.reliability = DELIVER_RELIABLE_ORDERED;
        packet.messageNumber = i;
        packet.orderingIndex = i;
        packet.orderingChannel = 0;
        packet.payloadBits = PAYLOAD_BYTES * 8;
        packet.data = payload;
        // The size is added before the test, so the message that would overflow the room is never
        // stored and the batch fits.
        bits += GetMessageHeaderLengthBits(&packet) + packet.payloadBits;
        if (bits > room) break;
        messages.push_back(packet);
    }
    return messages;
}

void Build(BitStream &out, const std::vector<InternalPacket> &messages, uint32_t number) {
    // Resetting lets one stream serve every iteration. The header goes first because the parser
    // expects it ahead of the messages.
    out.Reset();
    DatagramHeaderFormat header;
    header.datagramNumber = number;
    header.isValid = true;
    header.Serialize(&out);
    for (const InternalPacket &message : messages) WriteMessage(&out, &message);
}

void BM_BuildDataDatagram(benchmark::State &state) {
    std::vector<unsigned char> payload(PAYLOAD_BYTES, 9);
    const std::vector<InternalPacket> messages = Messages(payload.data());
    BitStream out(MAXIMUM_MTU_SIZE);
    uint32_t number = 0;
    for (auto _ : state) {
        // The number advances on each pass, so successive datagrams differ in their header.
        Build(out, messages, number++);
        benchmark::DoNotOptimize(out.GetData());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
    state.counters["messages/datagram"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_BuildDataDatagram);

void BM_ParseDataDatagram(benchmark::State &state) {
    std::vector<unsigned char> payload(PAYLOAD_BYTES, 9);
    const std::vector<InternalPacket> messages = Messages(payload.data());
    BitStream datagram(MAXIMUM_MTU_SIZE);
    // The datagram is built once, outside the timed loop, so only parsing is measured.
    Build(datagram, messages, 7);
    std::vector<unsigned char> read(PAYLOAD_BYTES);
    for (auto _ : state) {
        // A new stream per pass starts reading at the first bit again.
        BitStream in(datagram.GetData(), datagram.GetNumberOfBytesUsed(), false);
        DatagramHeaderFormat header;
        if (!header.Deserialize(&in)) state.SkipWithError("the header did not parse");
        unsigned int count = 0;
        InternalPacket packet;
        // Any status other than OK ends the loop, including the one met when the datagram is used
        // up. The payload has to be consumed before the next header can be read, since both sit in
        // one sequential stream.
        while (ReadMessageHeader(&in, &packet) == MESSAGE_HEADER_OK) {
            in.Read(read.data(), packet.PayloadBytes());
            ++count;
        }
        // An early stop in the loop would look like faster parsing, so the count is compared with
        // what was built.
        if (count != messages.size()) state.SkipWithError("a message was lost in parsing");
        benchmark::DoNotOptimize(read.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}
BENCHMARK(BM_ParseDataDatagram);

} // namespace
