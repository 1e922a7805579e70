#include "DatagramHeaderFormat.h"

namespace Kelvor {

void DatagramHeaderFormat::Serialize(BitStream *out) const {
    out->Write1(); // valid
    if (isAck) {
        out->Write1();
        out->Write(hasBAndAS);
        out->AlignWriteToByteBoundary();
        if (hasBAndAS) out->Write(AS);
        return;
    }
    out->Write0();
    if (isNak) {
        out->Write1();
        out->AlignWriteToByteBoundary();
        return;
    }
    out->Write0();
    out->Write(isPair);
    out->Write(continuousSend);
    out->Write(needsBAndAS);
    out->AlignWriteToByteBoundary();
    out->Write(datagramNumber);
}

bool DatagramHeaderFormat::Deserialize(BitStream *in) {
    isAck = isNak = isPair = hasBAndAS = continuousSend = needsBAndAS = false;
    isValid = false;
    if (!in->Read(isValid) || !isValid) return false;
    if (!in->Read(isAck)) return false;
    if (isAck) {
        if (!in->Read(hasBAndAS)) return false;
        in->AlignReadToByteBoundary();
        if (hasBAndAS && !in->Read(AS)) return false;
        return true;
    }
    if (!in->Read(isNak)) return false;
    if (isNak) {
        in->AlignReadToByteBoundary();
        return true;
    }
    if (!in->Read(isPair) || !in->Read(continuousSend) || !in->Read(needsBAndAS)) return false;
    in->AlignReadToByteBoundary();
    return in->Read(datagramNumber);
}

} // namespace Kelvor
