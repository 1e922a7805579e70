/// \file
/// The console over telnet: plain telnet clients connect over TCP, the
/// server echoes their typing (it announces IAC WILL ECHO), edits their line
/// with backspace, recalls the last line with the up arrow and hands every
/// complete line to the console. Several lines arriving at once (pasted or
/// piped input) all come out, in order.
///
/// It listens on 127.0.0.1 unless SetBindAddress names another address
/// before Start: a console reachable from elsewhere also wants a password
/// (ConsoleServer::SetPassword), since telnet carries everything in clear.
#pragma once

#include "TransportInterface.h"

#include "DS_List.h"
#include "DS_Queue.h"
#include "KelvorTime.h"

namespace Kelvor {

class TCPInterface;
class TelnetLineEditor;

class KELVOR_API TelnetTransport : public TransportInterface {
  public:
    /// Users served at once.
    static constexpr unsigned short MAX_USERS = 64;
    /// The longest text Send sends, prefix and suffix included.
    static constexpr unsigned int MAX_SEND_LENGTH = 2047;

    static TelnetTransport *GetInstance();
    static void DestroyInstance(TelnetTransport *transport);

    TelnetTransport();
    ~TelnetTransport() override;

    /// Listens on port (0: one the system chooses, see GetListenPort) of the
    /// bind address; false when the TCP interface cannot start. serverMode
    /// is not used.
    bool Start(unsigned short port, bool serverMode) override;
    void Stop() override;
    KELVOR_PRINTF_FORMAT(3, 4) void Send(SystemAddress systemAddress, const char *data, ...) override;
    void CloseConnection(SystemAddress systemAddress) override;
    Packet *Receive() override;
    void DeallocatePacket(Packet *packet) override;
    SystemAddress HasNewIncomingConnection() override;
    SystemAddress HasLostConnection() override;
    CommandParserInterface *GetCommandParser() override { return nullptr; }
    /// Echo off also keeps the user's lines out of the up arrow's reach.
    void SetEcho(const SystemAddress &systemAddress, bool on) override;

    /// The address Start listens on: "127.0.0.1" until set; null, "" or
    /// "0.0.0.0" for every interface. Takes effect at the next Start.
    void SetBindAddress(const char *address);
    /// The port listened on; 0 when not started.
    unsigned short GetListenPort() const;
    /// Users connected now.
    unsigned int GetUserCount() const { return clients.Size(); }

    /// Texts put before and after every text sent (null clears).
    void SetSendPrefix(const char *prefix);
    void SetSendSuffix(const char *suffix);

  private:
    struct TelnetClient {
        SystemAddress address;
        TelnetLineEditor *editor;
        // The user's end is closed: what it sent last is still handled (and
        // answered) before the console hears that the user left.
        bool leaving;
        TimeMS leftAt;
    };
    // A connection closed on this side, kept open until what was sent to it
    // ("Goodbye!") has left.
    struct Closing {
        SystemAddress address;
        TimeMS since;
    };

    TelnetClient *FindClient(const SystemAddress &address);
    TelnetClient *Admit(const SystemAddress &address);
    TelnetClient *AdmitPendingUntil(const SystemAddress &address);
    void RemoveClient(const SystemAddress &address);
    void ReleaseSegment();
    Packet *NextLineInSegment();
    void FinishClosing();
    void FinishLeaving();
    bool IsClosing(const SystemAddress &address) const;
    bool StopClosing(const SystemAddress &address);

    TCPInterface *tcp;
    DataStructures::List<TelnetClient> clients;
    // Users taken from the TCP interface (whose typing arrived before they
    // were asked for) and users this side closed, until they are reported.
    DataStructures::Queue<SystemAddress> arrived;
    DataStructures::Queue<SystemAddress> closed;
    DataStructures::List<Closing> closing;
    // The received bytes being worked through, and how far.
    Packet *segment;
    unsigned int segmentOffset;
    char *sendPrefix;
    char *sendSuffix;
    char *bindAddress;
    bool echoForNewUsers;
};

} // namespace Kelvor
