// What a connection's reliability layer tells the code that watches it: each
// message it sends or hands over, each acknowledgement, and each problem with
// the remote system's datagrams. The peer's plugins are such observers
// (PluginInterface2 derives from this class), so the layer reaches them
// without knowing the peer above it. Calls come on the thread that drives the
// layer.
#pragma once

#include "KelvorExport.h"
#include "KelvorTypes.h"

namespace Kelvor {

struct InternalPacket;

class KELVOR_API ReliabilityLayerObserver {
  public:
    virtual ~ReliabilityLayerObserver() = default;

    // A datagram or message from systemAddress was malformed or refused
    // (isError), or a notable event happened; text is a fixed string.
    virtual void OnReliabilityLayerNotification(const char * /*text*/, BitSize_t /*bitsUsed*/, SystemAddress,
                                                bool /*isError*/) {}
    // A message was put into a datagram (isSend 1) or taken out of one (0).
    virtual void OnInternalPacket(InternalPacket *, unsigned /*frameNumber*/, SystemAddress, TimeMS,
                                  int /*isSend*/) {}
    // The reliable message with this number was acknowledged.
    virtual void OnAck(unsigned /*messageNumber*/, SystemAddress, TimeMS) {}
};

} // namespace Kelvor
