// The diagnostics options that serve and connect share: --packet-log PREFIX
// writes a line for every datagram and message of the peer (PREFIX_<clock>.csv,
// or standard output with "-"); connect's --id BYTE is the first byte of the
// messages it sends.
#pragma once

#include "Commands.h"

#include "KelPeerInterface.h"

#include <cstdio>
#include <string>

namespace Kelvor {
class PacketLogger;
}

namespace KelvorTool {

class PacketLog {
  public:
    PacketLog() = default;
    ~PacketLog();
    PacketLog(const PacketLog &) = delete;
    PacketLog &operator=(const PacketLog &) = delete;

    // Opens the log for prefix ("-": standard output); false, with the
    // reason in *error, when the file cannot be written.
    bool Open(const std::string &prefix, std::string *error);
    bool IsOpen() const { return logger != nullptr; }
    // Attach before Startup, detach after Shutdown: the log then holds the
    // handshake and the disconnection too.
    void Attach(Kelvor::KelPeerInterface *peer);
    void Detach(Kelvor::KelPeerInterface *peer);
    // "packet log: FILE" or "packet log on standard output".
    std::string Where() const;

  private:
    Kelvor::PacketLogger *logger = nullptr;
    std::string fileName;
};

// connect's --id BYTE and --packet-log PREFIX, taken out of its arguments
// before the others are parsed (so a value that is itself "--id" or
// "--packet-log" is read as the option).
struct ConnectDiagnostics {
    unsigned char messageId = 134; // ID_USER_PACKET_ENUM
    std::string packetLogPrefix;   // empty: no log

    // False, with the reason in *error, on a bad value.
    bool Take(Arguments *arguments, std::string *error);
};

// The lines connect's help adds for them.
void PrintConnectDiagnosticsHelp(FILE *to);

} // namespace KelvorTool
