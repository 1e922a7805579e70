/// \file
/// Debug sinks of the NAT punchthrough client and facilitator that write
/// each text to a packet logger, as a "Nat" line of WriteMiscellaneous:
///
///   NatPunchthroughDebugInterface_PacketLogger sink(logger);
///   punchthroughClient->SetDebugInterface(&sink);
#pragma once

#include "KelvorExport.h"
#include "NatPunchthroughClient.h"
#include "NatPunchthroughServer.h"

namespace Kelvor {

class PacketLogger;

/// For NatPunchthroughClient::SetDebugInterface.
class KELVOR_API NatPunchthroughDebugInterface_PacketLogger : public NatPunchthroughDebugInterface {
  public:
    explicit NatPunchthroughDebugInterface_PacketLogger(PacketLogger *packetLogger = nullptr)
        : logger(packetLogger) {}
    void OnClientMessage(const char *msg) override;

    PacketLogger *logger; ///< where the texts go (not owned); null writes nothing
};

/// For NatPunchthroughServer::SetDebugInterface.
class KELVOR_API NatPunchthroughServerDebugInterface_PacketLogger : public NatPunchthroughServerDebugInterface {
  public:
    explicit NatPunchthroughServerDebugInterface_PacketLogger(PacketLogger *packetLogger = nullptr)
        : logger(packetLogger) {}
    void OnServerMessage(const char *msg) override;

    PacketLogger *logger; ///< where the texts go (not owned); null writes nothing
};

} // namespace Kelvor
