/// \file
/// A diagnostic plugin that writes one comma-separated line for every
/// datagram, message, acknowledgement and reliability-layer notice that
/// passes through the peer it is attached to. This class prints the lines to
/// standard output; PacketFileLogger, ThreadsafePacketLogger,
/// PacketOutputWindowLogger and PacketConsoleLogger send them elsewhere.
///
/// Lines never carry a message's bytes beyond its identifier: a connection
/// request's password, for one, never reaches a log.
///
/// Columns (LogHeader writes their names):
///
///   Clock, S|R, Typ, Reliable#, Frm #, PktID, BitLn, Time, Local IP:Port,
///   RemoteIP:Port, SPID, SPIN, SPCO, OI, Suffix, Miscellaneous
///
///   S|R       the prefix, then Snd, Rcv, RcvErr, RcvWrn or Lcl
///   Typ       Raw (an offline datagram), Nrm or Tms (a message, plain or
///             timestamped), Ack, PBP (a packet pushed into the receive
///             queue), a reliability-layer notice, or a heading of
///             WriteMiscellaneous
///   PktID     the identifier by name (SetPrintID(false): by number);
///             "(SPLIT PACKET)" for a part of a split message
///   Reliable# N/A for a message sent without a reliable number
///
/// The Clock column is always empty. A text field holding a comma, a double
/// quote or a line break (a notice, a prefix, a note of WriteMiscellaneous)
/// is quoted as CSV quotes it, so every line reads as 16 fields.
///
/// Threads: the peer calls the logger on its update thread (every message
/// and notice) and on the application's threads (offline sends such as Ping,
/// SendOutOfBand and AdvertiseSystem, and PushBackPacket). This class and the
/// file, console and output-window loggers write on the calling thread;
/// ThreadsafePacketLogger hands the lines to the thread that calls Receive.
/// Set the prefix, the suffix and the switches before attaching the logger.
#pragma once

#include "KelvorExport.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

#include <cstddef>

namespace Kelvor {

class KELVOR_API PacketLogger : public PluginInterface2 {
  public:
    /// Room for one line, whatever its texts: the variable ones are cut to
    /// fit (prefix and suffix at PREFIX_SIZE - 1 characters, a notice or a
    /// user identifier name at MAX_TEXT_FIELD characters).
    static constexpr size_t LINE_SIZE = 4096;
    static constexpr size_t PREFIX_SIZE = 256;
    static constexpr size_t MAX_TEXT_FIELD = 512;
    /// The header line (with its own line break, after which WriteLog adds another).
    static const char *const HEADER;

    static PacketLogger *GetInstance();
    static void DestroyInstance(PacketLogger *logger);

    PacketLogger();
    ~PacketLogger() override;

    // ------------------------------------------------------------ plugin callbacks

    bool UsesReliabilityLayer() const override { return true; }
    void OnDirectSocketSend(const char *data, BitSize_t bitsUsed, SystemAddress remoteSystemAddress) override;
    void OnDirectSocketReceive(const char *data, BitSize_t bitsUsed, SystemAddress remoteSystemAddress) override;
    void OnReliabilityLayerNotification(const char *errorMessage, BitSize_t bitsUsed,
                                        SystemAddress remoteSystemAddress, bool isError) override;
    void OnInternalPacket(InternalPacket *internalPacket, unsigned frameNumber, SystemAddress remoteSystemAddress,
                          TimeMS time, int isSend) override;
    void OnAck(unsigned messageNumber, SystemAddress remoteSystemAddress, TimeMS time) override;
    void OnPushBackPacket(const char *data, BitSize_t bitsUsed, SystemAddress remoteSystemAddress) override;

    // ------------------------------------------------------------ lines

    /// A formatted line into `into` (LINE_SIZE characters): the identifier
    /// text is chosen from the byte (see the file comment), then as below.
    virtual void FormatLine(char *into, const char *dir, const char *type, unsigned int reliableMessageNumber,
                            unsigned int frame, unsigned char messageIdentifier, BitSize_t bitLen,
                            unsigned long long time, const SystemAddress &local, const SystemAddress &remote,
                            unsigned int splitPacketId, unsigned int splitPacketIndex, unsigned int splitPacketCount,
                            unsigned int orderingIndex);
    /// A formatted line with the identifier as text. A reliable number of
    /// 0xFFFFFFFF prints as N/A; the split and ordering fields print signed
    /// (0xFFFFFFFF as -1).
    virtual void FormatLine(char *into, const char *dir, const char *type, unsigned int reliableMessageNumber,
                            unsigned int frame, const char *idToPrint, BitSize_t bitLen, unsigned long long time,
                            const SystemAddress &local, const SystemAddress &remote, unsigned int splitPacketId,
                            unsigned int splitPacketIndex, unsigned int splitPacketCount, unsigned int orderingIndex);
    /// Writes the header line.
    virtual void LogHeader();
    /// Where every line ends up; this class prints it and a line break to standard output.
    virtual void WriteLog(const char *str);
    /// A line of the application's or a debug sink's own: "Lcl", the heading,
    /// the time and this host's address, and the text in the last column.
    virtual void WriteMiscellaneous(const char *header, const char *text);
    /// Identifiers by name (the default) or by number.
    virtual void SetPrintID(bool print);
    /// Kept for applications that set it: acknowledgement lines are written either way.
    virtual void SetPrintAcks(bool print);
    /// Text put directly before the direction of formatted lines (at most 255 characters kept).
    virtual void SetPrefix(const char *prefix);
    /// Text of the Suffix column of formatted lines (at most 255 characters kept).
    virtual void SetSuffix(const char *suffix);
    /// Every line passes here on its way to WriteLog.
    virtual void AddToLog(const char *str);
    /// The name of an application identifier (134 and up): its decimal value
    /// unless overridden. The text must stay valid until the next call on
    /// the same thread.
    virtual const char *UserIDTOString(unsigned char id);

    /// Whether offline datagrams are logged (Raw lines; on by default).
    void SetLogDirectMessages(bool send) { logDirectMessages = send; }
    /// The identifier's name: the library's own (0 to 133) or UserIDTOString's.
    const char *IDTOString(unsigned char id);
    /// The name of one of the library's identifiers (0 to 133), or null.
    static const char *BaseIDTOString(unsigned char id);

  protected:
    /// This host's address as the remote system sees it, for sends and the
    /// like; the unassigned address when not attached.
    SystemAddress LocalAddressFor(const SystemAddress &remote) const;
    /// This host's own first address, for receipts, notices and notes.
    SystemAddress LocalAddress() const;
    /// The line of WriteMiscellaneous into `into` (LINE_SIZE characters).
    void FormatMiscellaneous(char *into, const char *header, const char *text) const;

    bool printId;
    bool printAcks;
    bool logDirectMessages;
    char prefix[PREFIX_SIZE];
    char suffix[PREFIX_SIZE];

  private:
    void LogMessageRecord(const InternalPacket &packet, unsigned frameNumber, const SystemAddress &remote, TimeMS time,
                          bool isSend);
};

} // namespace Kelvor
