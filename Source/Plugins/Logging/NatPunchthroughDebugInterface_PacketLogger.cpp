#include "NatPunchthroughDebugInterface_PacketLogger.h"

#include "PacketLogger.h"

namespace Kelvor {

void NatPunchthroughDebugInterface_PacketLogger::OnClientMessage(const char *msg) {
    if (logger != nullptr) logger->WriteMiscellaneous("Nat", msg);
}

void NatPunchthroughServerDebugInterface_PacketLogger::OnServerMessage(const char *msg) {
    if (logger != nullptr) logger->WriteMiscellaneous("Nat", msg);
}

} // namespace Kelvor
