/*
 * Routes a plugin's sends and packet handling to the attached peer if there is one, otherwise to
 * the stream transport, otherwise back to the plugin itself. On that last route a message to the
 * plugin's own GUID is copied into a heap packet and run through OnReceive and Update before the
 * call returns. The route is chosen afresh on each call from the stored pointers, so a packet must
 * be freed on the same route that allocated it.
 */
#include "PluginInterface2.h"

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "StreamTransport.h"

#include <cstring>

namespace Kelvor {

PluginInterface2::PluginInterface2() : peerInterface(nullptr), tcpInterface(nullptr), streamTransport(nullptr) {}

PluginInterface2::~PluginInterface2() = default;

// Both pointers change together: streamTransport carries the traffic, while tcpInterface is the
// typed view for GetTCPInterface and stays null for a transport that is not TCP. Neither is owned,
// so the transport has to outlive its use here.
void PluginInterface2::SetTCPInterface(StreamTransport *transport) {
    streamTransport = transport;
    tcpInterface = transport != nullptr ? transport->GetTCPInterface() : nullptr;
}

KelvorGUID PluginInterface2::GetMyGUIDUnified() const {
    return peerInterface != nullptr ? peerInterface->GetMyGUID() : UNASSIGNED_KELVOR_GUID;
}

// Only the GUID is compared. The callers have already ruled out a peer, so GetMyGUIDUnified yields
// UNASSIGNED_KELVOR_GUID, and a target counts as self when its GUID is unassigned too.
bool PluginInterface2::IsSelfTarget(const AddressOrGUID &systemIdentifier, bool broadcast) const {
    return !broadcast && systemIdentifier.guid == GetMyGUIDUnified();
}

void PluginInterface2::SendUnified(const BitStream *bitStream, PacketPriority priority, PacketReliability reliability,
                                   char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast) {
    if (peerInterface != nullptr) {
        peerInterface->Send(bitStream, priority, reliability, orderingChannel, systemIdentifier, broadcast);
        return;
    }
    if (bitStream == nullptr) return;
    SendUnified(reinterpret_cast<const char *>(bitStream->GetData()),
                static_cast<int>(bitStream->GetNumberOfBytesUsed()), priority, reliability, orderingChannel,
                systemIdentifier, broadcast);
}

void PluginInterface2::SendUnified(const char *data, const int length, PacketPriority priority,
                                   PacketReliability reliability, char orderingChannel,
                                   const AddressOrGUID systemIdentifier, bool broadcast) {
    if (peerInterface != nullptr) {
        peerInterface->Send(data, length, priority, reliability, orderingChannel, systemIdentifier, broadcast);
        return;
    }
    if (streamTransport != nullptr) {
        // The stream is given the systemAddress alone; GUID, priority, reliability and channel are
        // dropped. The length is checked before the cast because -1 would turn into 4294967295.
        if (data != nullptr && length >= 0)
            streamTransport->Send(data, static_cast<unsigned int>(length), systemIdentifier.systemAddress, broadcast);
        return;
    }
    if (!IsSelfTarget(systemIdentifier, broadcast) || data == nullptr || length < 0) return;
    // No transport: the message is handed to this plugin in a packet of its
    // own, which it may keep (and then deallocates through
    // DeallocPacketUnified, as any kept packet): the caller's bytes are
    // neither lent nor kept past the call.
    Packet *packet = AllocatePacketUnified(static_cast<unsigned>(length));
    if (packet == nullptr) return;
    if (length > 0) std::memcpy(packet->data, data, static_cast<size_t>(length));
    if (OnReceive(packet) != VERDICT_KEEP) DeallocPacketUnified(packet);
    // Called by hand, as no peer's Receive drives it on this route, and called even when the
    // plugin kept the packet.
    Update();
}

bool PluginInterface2::SendListUnified(const char **data, const int *lengths, const int numParameters,
                                       PacketPriority priority, PacketReliability reliability, char orderingChannel,
                                       const AddressOrGUID systemIdentifier, bool broadcast) {
    if (peerInterface != nullptr)
        return peerInterface->SendList(data, lengths, numParameters, priority, reliability, orderingChannel,
                                       systemIdentifier, broadcast) != 0;
    if (streamTransport != nullptr) return SendListToStream(data, lengths, numParameters, systemIdentifier, broadcast);
    if (!IsSelfTarget(systemIdentifier, broadcast) || data == nullptr || lengths == nullptr) return false;
    size_t total = 0;
    // Pieces of zero or negative length are skipped both here and in the copy below; the two loops
    // must agree, or the copies would not fill the block exactly. Lengths 3, 0, -1 and 5 give a
    // total of 8, with copies at offsets 0 and 3.
    for (int i = 0; i < numParameters; ++i)
        if (lengths[i] > 0) total += static_cast<size_t>(lengths[i]);
    // The total has to fit SendUnified's int length, hence the cap at 2147483647. A list with no
    // bytes in it reports false.
    if (total == 0 || total > 0x7FFFFFFFu) return false;
    char *block = static_cast<char *>(kelMalloc_Ex(total, _FILE_AND_LINE_));
    if (block == nullptr) return false;
    size_t offset = 0;
    for (int i = 0; i < numParameters; ++i) {
        if (lengths[i] <= 0) continue;
        std::memcpy(block + offset, data[i], static_cast<size_t>(lengths[i]));
        offset += static_cast<size_t>(lengths[i]);
    }
    // With neither transport set this takes the loopback branch, which copies the bytes, so the
    // block can be freed right after.
    SendUnified(block, static_cast<int>(total), priority, reliability, orderingChannel, systemIdentifier, broadcast);
    kelFree_Ex(block, _FILE_AND_LINE_);
    return true;
}

bool PluginInterface2::SendListToStream(const char **data, const int *lengths, int numParameters,
                                        const AddressOrGUID &systemIdentifier, bool broadcast) {
    if (data == nullptr || lengths == nullptr || numParameters <= 0) return false;
    // The stream's lengths are unsigned: a negative one is the caller's
    // mistake and sends nothing, rather than a huge block.
    const int inlineCount = 16;
    unsigned int inlineLengths[inlineCount];
    // Up to 16 lengths are converted on the stack; a longer list gets a heap array, and the
    // pointer comparison at the end decides whether there is one to free.
    unsigned int *unsignedLengths = inlineLengths;
    if (numParameters > inlineCount) {
        unsignedLengths = static_cast<unsigned int *>(
            kelMalloc_Ex(sizeof(unsigned int) * static_cast<size_t>(numParameters), _FILE_AND_LINE_));
        if (unsignedLengths == nullptr) return false;
    }
    bool valid = true;
    for (int i = 0; i < numParameters; ++i) {
        // One negative length rejects the whole list, where the loopback path of SendListUnified
        // would skip that piece: 4, -1, 2 sends nothing.
        valid = valid && lengths[i] >= 0;
        unsignedLengths[i] = lengths[i] >= 0 ? static_cast<unsigned int>(lengths[i]) : 0;
    }
    const bool sent = valid && streamTransport->SendList(data, unsignedLengths, numParameters,
                                                         systemIdentifier.systemAddress, broadcast);
    if (unsignedLengths != inlineLengths) kelFree_Ex(unsignedLengths, _FILE_AND_LINE_);
    return sent;
}

Packet *PluginInterface2::AllocatePacketUnified(unsigned dataSize) {
    if (peerInterface != nullptr) return peerInterface->AllocatePacket(dataSize);
    if (streamTransport != nullptr) return streamTransport->AllocatePacket(dataSize);
    Packet *packet = KelNew<Packet>(_FILE_AND_LINE_);
    if (packet == nullptr) return nullptr;
    // At least one byte is requested, so null can only mean failure and an empty packet still has
    // a data pointer.
    packet->data = static_cast<unsigned char *>(kelMalloc_Ex(dataSize > 0 ? dataSize : 1, _FILE_AND_LINE_));
    if (packet->data == nullptr) {
        KelDelete(packet, _FILE_AND_LINE_);
        return nullptr;
    }
    packet->length = dataSize;
    packet->bitSize = static_cast<BitSize_t>(dataSize) * 8;
    packet->separateData = true;
    packet->guid = UNASSIGNED_KELVOR_GUID;
    packet->systemAddress = UNASSIGNED_SYSTEM_ADDRESS;
    packet->generatedLocally = false;
    return packet;
}

// pushAtHead matters only to a peer or stream transport. Without one the packet is delivered at
// once, so a plugin that pushes back from inside OnReceive re-enters it.
void PluginInterface2::PushBackPacketUnified(Packet *packet, bool pushAtHead) {
    if (peerInterface != nullptr) {
        peerInterface->PushBackPacket(packet, pushAtHead);
        return;
    }
    if (streamTransport != nullptr) {
        streamTransport->PushBackPacket(packet, pushAtHead);
        return;
    }
    if (packet == nullptr) return;
    // Without a transport the plugin is the packet's only reader: unless it
    // keeps the packet, nobody else would free it.
    if (OnReceive(packet) != VERDICT_KEEP) DeallocPacketUnified(packet);
    Update();
}

void PluginInterface2::DeallocPacketUnified(Packet *packet) {
    if (peerInterface != nullptr) {
        peerInterface->DeallocatePacket(packet);
        return;
    }
    if (streamTransport != nullptr) {
        streamTransport->DeallocatePacket(packet);
        return;
    }
    if (packet == nullptr) return;
    // The data goes first because its pointer is read from the packet. This route expects the two
    // separate allocations made by the heap path of AllocatePacketUnified.
    kelFree_Ex(packet->data, _FILE_AND_LINE_);
    KelDelete(packet, _FILE_AND_LINE_);
}

} // namespace Kelvor
