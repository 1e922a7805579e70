#include "LinePacket.h"

#include "KelMemoryOverride.h"

#include <cstring>

namespace Kelvor {

Packet *MakeLinePacket(const SystemAddress &user, const unsigned char *text, size_t length) {
    Packet *packet = KelNew<Packet>(_FILE_AND_LINE_);
    if (packet == nullptr) return nullptr;
    packet->data = KelNewArray<unsigned char>(length + 1, _FILE_AND_LINE_);
    if (packet->data == nullptr) {
        KelDelete(packet, _FILE_AND_LINE_);
        return nullptr;
    }
    if (length > 0) std::memcpy(packet->data, text, length);
    packet->data[length] = 0;
    packet->systemAddress = user;
    packet->guid = UNASSIGNED_KELVOR_GUID;
    packet->length = static_cast<uint32_t>(length);
    packet->bitSize = static_cast<BitSize_t>(length * 8);
    packet->separateData = true;
    packet->generatedLocally = false;
    return packet;
}

void FreeLinePacket(Packet *packet) {
    if (packet == nullptr) return;
    if (packet->data != nullptr) {
        volatile unsigned char *bytes = packet->data;
        for (uint32_t i = 0; i < packet->length; ++i) bytes[i] = 0;
        KelDeleteArray(packet->data, _FILE_AND_LINE_);
    }
    KelDelete(packet, _FILE_AND_LINE_);
}

} // namespace Kelvor
