/// \file
/// The peer's operations as console commands: Startup, Connect,
/// CloseConnection, the ban list, pings, GetConnectionList and more, each
/// answered with its result. Numbers are typed in decimal, bools as 1 or 0,
/// addresses as IP|PORT. GetIncomingPassword answers only the password's
/// length; passwords typed as commands (Connect, SetIncomingPassword) cross
/// the transport as typed, which is one reason the transports serve only
/// users on this host unless told otherwise.
#pragma once

#include "CommandParserInterface.h"

namespace Kelvor {

class KelPeerInterface;

class KELVOR_API KelvorCommandParser : public CommandParserInterface {
  public:
    static KelvorCommandParser *GetInstance();
    static void DestroyInstance(KelvorCommandParser *parser);

    KelvorCommandParser();
    ~KelvorCommandParser() override;

    /// "Kelvor".
    const char *GetName() const override;
    void SendHelp(TransportInterface *transport, const SystemAddress &systemAddress) override;
    /// Runs the command on the peer and answers; false (answering nothing)
    /// while no peer is set.
    bool OnCommand(const char *command, unsigned numParameters, char **parameterList, TransportInterface *transport,
                   const SystemAddress &systemAddress, const char *originalString) override;

    /// The peer the commands act on (not owned; null for none).
    void SetKelPeerInterface(KelPeerInterface *kelPeer) { peer = kelPeer; }

  private:
    KelPeerInterface *peer;
};

} // namespace Kelvor
