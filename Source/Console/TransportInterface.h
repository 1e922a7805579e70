/// \file
/// How the console server reaches its users: a transport accepts them, hands
/// their typed lines to the console and carries the console's answers back.
/// TelnetTransport serves telnet clients over TCP, KelvorTransport2 carries
/// lines over a peer's connections; an application may bring its own.
#pragma once

#include "KelvorExport.h"

#include "KelPrintfFormat.h"
#include "KelvorTypes.h"

namespace Kelvor {

class CommandParserInterface;

class KELVOR_API TransportInterface {
  public:
    TransportInterface() = default;
    virtual ~TransportInterface() = default;
    TransportInterface(const TransportInterface &) = delete;
    TransportInterface &operator=(const TransportInterface &) = delete;

    /// Begins accepting users; false when it cannot.
    virtual bool Start(unsigned short port, bool serverMode) = 0;
    /// Drops every user and stops accepting them.
    virtual void Stop() = 0;
    /// Formats data with the further arguments, printf-style, and sends the
    /// text to one user. Text that is not a format of the caller's own (a
    /// user's input, a log line) goes as the argument of "%s".
    KELVOR_PRINTF_FORMAT(3, 4) virtual void Send(SystemAddress systemAddress, const char *data, ...) = 0;
    /// Ends one user's connection. The user is then reported by
    /// HasLostConnection, as a user who left by themselves is.
    virtual void CloseConnection(SystemAddress systemAddress) = 0;
    /// The next complete input line, or null: systemAddress is the user,
    /// data the line's text followed by a zero byte, length counts the text.
    virtual Packet *Receive() = 0;
    /// Releases a line from Receive.
    virtual void DeallocatePacket(Packet *packet) = 0;
    /// The next new user, or UNASSIGNED_SYSTEM_ADDRESS.
    virtual SystemAddress HasNewIncomingConnection() = 0;
    /// The next departed user, or UNASSIGNED_SYSTEM_ADDRESS.
    virtual SystemAddress HasLostConnection() = 0;
    /// A parser that the transport brings along, or null.
    virtual CommandParserInterface *GetCommandParser() = 0;
    /// Whether what the user types is shown back to them (on by default).
    /// The console turns it off while it waits for a password. The
    /// unassigned address sets what users start with. Transports that do not
    /// echo ignore it.
    virtual void SetEcho(const SystemAddress &systemAddress, bool on) {
        (void)systemAddress;
        (void)on;
    }
};

} // namespace Kelvor
