// The decoders of TCP input: PacketizedTCP's reassembly and the HTTP
// response reader, as HTTPConnection2 and HTTPConnection drive it. The first
// byte chooses the decoder, the second seeds how the rest is cut into reads.
// However the reads cut a stream, what comes out must be the same as when it
// arrives in one piece, and nothing may pass its bounds.
#include "HTTPResponseReader.h"
#include "KelMemoryOverride.h"
#include "KelString.h"
#include "PacketReassembler.h"
#include "TCPInterface.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Kelvor;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// Read sizes from 1 to 64 KiB, drawn from the seed.
std::vector<size_t> Cuts(uint8_t seed, size_t total) {
    std::vector<size_t> cuts;
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < total;) {
        state = state * 1103515245u + 12345u;
        const size_t size = (state >> 8) % 3 == 0 ? 1 + (state >> 16) % 7 : 1 + (state >> 12) % 65536;
        cuts.push_back(size < total - at ? size : total - at);
        at += cuts.back();
    }
    return cuts;
}

struct Collected : PacketReassembler::Output {
    explicit Collected(TCPInterface *t) : tcp(t) {}
    void Deliver(Packet *packet) override {
        const bool progress = packet->length == PacketReassembler::PROGRESS_BYTES && packet->data[0] == 30;
        if (!progress) messages.emplace_back(reinterpret_cast<char *>(packet->data), packet->length);
        tcp->DeallocatePacket(packet);
    }
    TCPInterface *tcp;
    std::vector<std::string> messages;
};

void FuzzReassembly(const uint8_t *data, size_t size, uint8_t seed) {
    static TCPInterface *tcp = TCPInterface::GetInstance();
    const uint32_t limit = seed & 1 ? 0 : 1u << 16;
    const SystemAddress from("127.0.0.1", 1);
    PacketReassembler whole, split;
    Collected inOne(tcp), inPieces(tcp);
    const PacketReassembler::Result one =
        whole.Add(reinterpret_cast<const char *>(data), static_cast<unsigned int>(size), from, limit, inOne);
    PacketReassembler::Result pieces = PacketReassembler::REASSEMBLY_OK;
    size_t at = 0;
    for (size_t cut : Cuts(seed, size)) {
        pieces = split.Add(reinterpret_cast<const char *>(data + at), static_cast<unsigned int>(cut), from, limit,
                           inPieces);
        at += cut;
        if (pieces != PacketReassembler::REASSEMBLY_OK) break;
    }
    Require(one == pieces);
    Require(inOne.messages == inPieces.messages);
    size_t payload = 0;
    for (const std::string &message : inOne.messages) payload += 4 + message.size();
    Require(payload <= size);
    if (one == PacketReassembler::REASSEMBLY_OK) Require(whole.BufferedBytes() == size - payload);
}

void RequireConsistent(const HTTPResponseReader &reader, size_t most) {
    Require(reader.TextLength() <= most);
    Require(reader.BodyOffset() <= reader.TextLength());
    Require(reader.Text()[reader.TextLength()] == 0);
    if (reader.HasStatusLine() && reader.GetState() != HTTPResponseReader::FAILED)
        Require(reader.StatusCode() >= 100 && reader.StatusCode() <= 999);
}

// HTTPConnection2: one reader per response on a kept connection, the bytes
// after a finished response starting the next.
void FuzzResponses(const uint8_t *data, size_t size, uint8_t seed) {
    const size_t most = 1u << 20;
    HTTPResponseReader whole(most), split(most);
    whole.SetNoBody(seed & 2);
    split.SetNoBody(seed & 2);
    const size_t used = whole.Feed(reinterpret_cast<const char *>(data), size);
    Require(used <= size);
    RequireConsistent(whole, most);
    size_t at = 0;
    for (size_t cut : Cuts(seed, size)) {
        at += split.Feed(reinterpret_cast<const char *>(data + at), cut);
        RequireConsistent(split, most);
        if (split.GetState() == HTTPResponseReader::COMPLETE || split.GetState() == HTTPResponseReader::FAILED) break;
    }
    Require(split.GetState() == whole.GetState());
    // A failure may be seen a few bytes later or earlier, but a response
    // read whole is the same however it came.
    if (whole.GetState() != HTTPResponseReader::COMPLETE) return;
    Require(split.TextLength() == whole.TextLength());
    Require(std::memcmp(split.Text(), whole.Text(), whole.TextLength()) == 0);
    Require(split.BodyOffset() == whole.BodyOffset());
    Require(split.StatusCode() == whole.StatusCode());
    Require(at == used);
}

// HTTPConnection: the status decided as soon as its line is whole, a small
// bound, and the text URL-decoded when the connection ends.
void FuzzOneResponse(const uint8_t *data, size_t size, uint8_t seed) {
    const size_t most = 4096;
    HTTPResponseReader reader(most);
    size_t at = 0;
    int status = -1;
    for (size_t cut : Cuts(seed, size)) {
        reader.Feed(reinterpret_cast<const char *>(data + at), cut);
        at += cut;
        RequireConsistent(reader, most);
        // Once a final status is read it stays; an interim 1xx gives way to
        // the response after it.
        if (reader.HasStatusLine() && (status < 0 || (status >= 100 && status < 200))) status = reader.StatusCode();
        if (reader.HasStatusLine()) Require(reader.StatusCode() == status);
        if (reader.GetState() != HTTPResponseReader::READING_HEAD && reader.GetState() != HTTPResponseReader::READING_BODY)
            break;
    }
    KelString text;
    text.AppendBytes(reader.Text(), static_cast<unsigned int>(reader.TextLength()));
    text.URLDecode();
    Require(text.GetLength() <= reader.TextLength());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t selector = data[0] % 3, seed = data[1];
    data += 2;
    size -= 2;
    if (selector == 0)
        FuzzReassembly(data, size, seed);
    else if (selector == 1)
        FuzzResponses(data, size, seed);
    else
        FuzzOneResponse(data, size, seed);
    return 0;
}
