// Feeds hostile datagrams into a reliability layer while it carries a normal
// exchange with another layer over the in-process test link.
//
// Input: a series of records, each a step count byte (how many link steps
// run before the datagram), a length byte, then that many bytes, which are
// handed to layer B as if layer A had sent them.
//
// Checked on every input:
//   - nothing crashes, and the memory the library holds stays within what
//     its limits allow (a budget through the allocation hooks);
//   - the layer's own accounting stays within its limits;
//   - unless a hostile datagram could pass for the other side's protocol
//     state (an ACK with ranges, or a data datagram with a reliable message,
//     which no receiver can tell from genuine ones) or B gave up on the
//     connection, the exchange completes: every message of A arrives at B
//     once, whole and in order, and every message of B arrives at A.
#include "BitStream.h"
#include "DatagramHeaderFormat.h"
#include "DatagramRangeList.h"
#include "KelMemoryOverride.h"
#include "MessageHeaderFormat.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// ---------------------------------------------------------------- memory budget

const size_t MEMORY_BUDGET = 96u << 20;
size_t liveBytes = 0;

struct BlockHeader {
    size_t size;
    size_t pad; // keeps the user block aligned like malloc's
};

void *BudgetMalloc(size_t size, const char *, unsigned int) {
    Check(liveBytes + size <= MEMORY_BUDGET);
    BlockHeader *h = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
    if (h == nullptr) return nullptr;
    h->size = size;
    liveBytes += size;
    return h + 1;
}
void BudgetFree(void *p, const char *, unsigned int) {
    if (p == nullptr) return;
    BlockHeader *h = static_cast<BlockHeader *>(p) - 1;
    liveBytes -= h->size;
    std::free(h);
}
void *BudgetRealloc(void *p, size_t size, const char *file, unsigned int line) {
    if (p == nullptr) return BudgetMalloc(size, file, line);
    BlockHeader *h = static_cast<BlockHeader *>(p) - 1;
    void *fresh = BudgetMalloc(size, file, line);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, p, h->size < size ? h->size : size);
    BudgetFree(p, file, line);
    return fresh;
}

// ---------------------------------------------------------------- the normal exchange

const unsigned int MESSAGES_A = 24;
const unsigned int MESSAGES_B = 8;

std::vector<unsigned char> ExchangeMessage(int side, unsigned int index) {
    static const unsigned int sizes[] = {12, 300, 2000, 40, 5000, 1};
    const unsigned int size = sizes[index % 6] + 4;
    std::vector<unsigned char> bytes(size);
    for (unsigned int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(index * 31 + i * 7 + side);
    bytes[0] = ID_USER_PACKET_ENUM;
    bytes[1] = 'K';
    bytes[2] = static_cast<unsigned char>(side);
    bytes[3] = static_cast<unsigned char>(index);
    return bytes;
}

// Whether a datagram could be taken for genuine protocol state of A's.
bool CouldForge(const unsigned char *data, size_t size) {
    std::vector<unsigned char> copy(data, data + size);
    BitStream in(copy.data(), static_cast<unsigned int>(size), false);
    DatagramHeaderFormat header;
    if (size <= 2 || !header.Deserialize(&in)) return false;
    if (header.isNak) return false; // NAKs only cause resends
    if (header.isAck) {
        DatagramRangeList ranges;
        return DeserializeRangeList(ranges, &in) && ranges.Size() > 0;
    }
    for (;;) {
        InternalPacket packet;
        if (ReadMessageHeader(&in, &packet) != MESSAGE_HEADER_OK) return false;
        if (IsReliable(packet.reliability)) return true;
        if (packet.PayloadBytes() * 8 > in.GetNumberOfUnreadBits()) return false;
        in.IgnoreBytes(packet.PayloadBytes());
    }
}

// The exchange's own messages a side received, in order (hostile ones skipped).
std::vector<unsigned int> Genuine(ReliabilityLink &link, int side, int from) {
    std::vector<unsigned int> indices;
    for (const ReliabilityLink::Message &m : link.Received(side)) {
        if (m.generatedLocally || m.bytes.size() < 5 || m.bytes[1] != 'K' || m.bytes[2] != from) continue;
        if (m.bytes != ExchangeMessage(from, m.bytes[3])) continue; // hostile look-alike
        indices.push_back(m.bytes[3]);
    }
    return indices;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    SetMalloc_Ex(BudgetMalloc);
    SetRealloc_Ex(BudgetRealloc);
    SetFree_Ex(BudgetFree);
    {
        LinkConditions conditions;
        ReliabilityLink link(conditions);
        ReliabilityLayer &target = link.Layer(ReliabilityLink::B);
        target.SetSplitMessageLimits(4u << 20, 64);
        target.SetOutOfOrderLimits(256, 4u << 20);

        for (unsigned int i = 0; i < MESSAGES_A; ++i) {
            const std::vector<unsigned char> m = ExchangeMessage(ReliabilityLink::A, i);
            link.Send(ReliabilityLink::A, m.data(), static_cast<unsigned int>(m.size()), DELIVER_RELIABLE_ORDERED);
        }
        for (unsigned int i = 0; i < MESSAGES_B; ++i) {
            const std::vector<unsigned char> m = ExchangeMessage(ReliabilityLink::B, i);
            link.Send(ReliabilityLink::B, m.data(), static_cast<unsigned int>(m.size()), DELIVER_RELIABLE);
        }

        bool forged = false;
        unsigned int hostile = 0;
        for (size_t at = 0; at + 2 <= size;) {
            const unsigned int steps = data[at] % 8;
            const size_t length = data[at + 1];
            at += 2;
            const size_t take = length < size - at ? length : size - at;
            for (unsigned int s = 0; s < steps; ++s) link.Step();
            forged |= CouldForge(data + at, take);
            link.Inject(ReliabilityLink::B, data + at, static_cast<unsigned int>(take));
            at += take;
            ++hostile;
            Check(target.GetSplitBytesBuffered() <= (4u << 20));
            Check(target.GetOutOfOrderBytesBuffered() <= (4u << 20));
        }

        const bool settled = link.RunUntil(
            [&] {
                return !link.Layer(ReliabilityLink::A).IsOutgoingDataWaiting() &&
                       !link.Layer(ReliabilityLink::B).IsOutgoingDataWaiting();
            },
            120000000);
        Check(target.GetOutstandingRecordCount() < 2000 + 400 * hostile);

        const bool gaveUp = link.Layer(ReliabilityLink::A).IsDeadConnection() || target.IsDeadConnection();
        if (!forged && !gaveUp) {
            Check(settled);
            const std::vector<unsigned int> atB = Genuine(link, ReliabilityLink::B, ReliabilityLink::A);
            Check(atB.size() == MESSAGES_A);
            for (unsigned int i = 0; i < MESSAGES_A; ++i) Check(atB[i] == i);
            Check(Genuine(link, ReliabilityLink::A, ReliabilityLink::B).size() == MESSAGES_B);
        }
    }
    Check(liveBytes == 0); // everything the layers took went back
    SetMalloc_Ex(_KelMalloc_Ex);
    SetRealloc_Ex(_KelRealloc_Ex);
    SetFree_Ex(_KelFree_Ex);
    return 0;
}
