// What a plugin reaches through its Unified helpers when it is attached to a
// stream transport instead of a peer: the TCP interface of the services
// layer implements it. The peer layer knows only this interface, so
// PluginInterface2 needs nothing from the layers above it.
#pragma once

#include "KelvorTypes.h"

namespace Kelvor {

class TCPInterface;

class KELVOR_API StreamTransport {
  public:
    virtual ~StreamTransport() = default;

    // Queues the bytes for the connection (or, with broadcast, for every
    // connection but that one). False when nothing could be queued.
    virtual bool Send(const char *data, unsigned int length, const SystemAddress &systemAddress, bool broadcast) = 0;
    // The blocks, one after the other, as one send.
    virtual bool SendList(const char **data, const unsigned int *lengths, int numParameters,
                          const SystemAddress &systemAddress, bool broadcast) = 0;
    virtual Packet *AllocatePacket(unsigned int dataSize) = 0;
    // The packet comes out of the transport's Receive again.
    virtual void PushBackPacket(Packet *packet, bool pushAtHead) = 0;
    virtual void DeallocatePacket(Packet *packet) = 0;

    // The TCP interface behind this transport; null for any other kind.
    virtual TCPInterface *GetTCPInterface() = 0;
};

} // namespace Kelvor
