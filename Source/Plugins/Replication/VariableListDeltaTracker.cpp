#include "VariableListDeltaTracker.h"

#include "KelMemoryOverride.h"

#include <cstring>

namespace Kelvor {

namespace {

unsigned int BytesOf(BitSize_t bits) { return (bits + 7) / 8; }

unsigned char *CopyOf(const unsigned char *bytes, BitSize_t bits) {
    const unsigned int length = BytesOf(bits);
    unsigned char *copy = static_cast<unsigned char *>(kelMalloc_Ex(length > 0 ? length : 1, _FILE_AND_LINE_));
    if (copy != nullptr && length > 0) std::memcpy(copy, bytes, length);
    return copy;
}

// The same bits: whole bytes, then the used bits of a last partial byte.
bool SameBits(const unsigned char *a, const unsigned char *b, BitSize_t bits) {
    const unsigned int whole = bits / 8;
    if (whole > 0 && std::memcmp(a, b, whole) != 0) return false;
    const unsigned int rest = bits % 8;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

VariableListDeltaTracker::VariableLastValueNode::VariableLastValueNode(const unsigned char *bytes, BitSize_t bits)
    : lastBytes(CopyOf(bytes, bits)), lastLength(bits), mustResend(false) {}

VariableListDeltaTracker::~VariableListDeltaTracker() {
    for (VariableLastValueNode &node : lastValues) kelFree_Ex(node.lastBytes, _FILE_AND_LINE_);
}

bool VariableListDeltaTracker::Track(const BitStream &value) {
    const uint32_t position = writePosition++;
    const BitSize_t bits = value.GetNumberOfBitsUsed();
    if (position >= lastValues.Size()) {
        // Filed at exactly its position, whatever happened to earlier ones,
        // so that later variables keep theirs.
        VariableLastValueNode node(value.GetData(), bits);
        node.mustResend = node.lastBytes == nullptr;
        VariableLastValueNode unknown;
        unknown.mustResend = true;
        // Push grows the list by doubling; Replace fills a gap an earlier
        // failure left, growing to exactly the position.
        const bool filed = position == lastValues.Size() ? lastValues.Push(node, _FILE_AND_LINE_)
                                                         : lastValues.Replace(node, unknown, position, _FILE_AND_LINE_);
        if (!filed) kelFree_Ex(node.lastBytes, _FILE_AND_LINE_);
        return true;
    }
    VariableLastValueNode &node = lastValues[position];
    if (!node.mustResend && node.lastBytes != nullptr && node.lastLength == bits &&
        SameBits(node.lastBytes, value.GetData(), bits))
        return false;
    if (node.lastLength != bits || node.lastBytes == nullptr) {
        unsigned char *copy = CopyOf(value.GetData(), bits);
        if (copy == nullptr) {
            node.mustResend = true; // unknown what the other side has: send until it can be kept
            return true;
        }
        kelFree_Ex(node.lastBytes, _FILE_AND_LINE_);
        node.lastBytes = copy;
        node.lastLength = bits;
    } else if (bits > 0) {
        std::memcpy(node.lastBytes, value.GetData(), BytesOf(bits));
    }
    node.mustResend = false;
    return true;
}

void VariableListDeltaTracker::FlagDirtyFromBitArray(const unsigned char *bits, uint32_t positionCount) {
    const uint32_t last = positionCount < lastValues.Size() ? positionCount : lastValues.Size();
    for (uint32_t i = 0; i < last; ++i)
        if (bits[i / 8] & (0x80 >> (i % 8))) lastValues[i].mustResend = true;
}

} // namespace Kelvor
