/// \file
/// The console over a peer's connections: lines travel as ID_TRANSPORT_STRING
/// messages (the identifier, the text, a zero byte; reliable ordered on
/// channel 0). It is also the plugin that takes those messages out of the
/// peer's traffic: attach it to the peer, and every connected system on
/// this host is a console user.
///
/// Systems connected from elsewhere are not served unless
/// SetAllowRemoteUsers(true): their lines are consumed and dropped, they get
/// no welcome, and broadcasts pass them by. A console open to them wants a
/// password (ConsoleServer::SetPassword).
#pragma once

#include "TransportInterface.h"

#include "DS_Queue.h"
#include "PluginInterface2.h"

namespace Kelvor {

class KELVOR_API KelvorTransport2 : public TransportInterface, public PluginInterface2 {
  public:
    /// The longest line text sent or kept; longer ones keep their first bytes.
    static constexpr unsigned int MAX_LINE_LENGTH = 2047;
    /// Lines held for the console at most; beyond that (a console not
    /// updated while its users keep typing) further lines are dropped.
    static constexpr unsigned int MAX_QUEUED_LINES = 1024;

    static KelvorTransport2 *GetInstance();
    static void DestroyInstance(KelvorTransport2 *transport);

    KelvorTransport2();
    ~KelvorTransport2() override;

    /// True: the transport works while it is attached to a started peer.
    bool Start(unsigned short port, bool serverMode) override;
    /// Forgets every queued user and line.
    void Stop() override;
    /// To one user, or with the unassigned address to every user.
    KELVOR_PRINTF_FORMAT(3, 4) void Send(SystemAddress systemAddress, const char *data, ...) override;
    /// Closes the connection with a notice; the user is reported lost once it is gone.
    void CloseConnection(SystemAddress systemAddress) override;
    Packet *Receive() override;
    void DeallocatePacket(Packet *packet) override;
    SystemAddress HasNewIncomingConnection() override;
    SystemAddress HasLostConnection() override;
    CommandParserInterface *GetCommandParser() override { return nullptr; }

    /// Whether systems connected from outside 127.0.0.0/8 are users (false
    /// by default). Decided for each message and connection as it comes.
    void SetAllowRemoteUsers(bool allow) { allowRemoteUsers = allow; }
    bool GetAllowRemoteUsers() const { return allowRemoteUsers; }

    // Plugin callbacks.
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;

  private:
    bool IsUser(const SystemAddress &address) const;
    void SendLine(const SystemAddress &to, const char *text, unsigned int length);
    void SendToEveryUser(const char *text, unsigned int length);

    DataStructures::Queue<SystemAddress> newConnections;
    DataStructures::Queue<SystemAddress> lostConnections;
    DataStructures::Queue<Packet *> lines;
    bool allowRemoteUsers;
};

} // namespace Kelvor
