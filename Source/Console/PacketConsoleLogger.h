/// \file
/// A packet logger whose lines go to the remote console: to the channel
/// "PacketConsoleLogger" of a LogCommandParser, whose subscribers receive
/// them. The peer produces lines on its own threads; like its base, this
/// logger queues them there and writes them on the thread that calls the
/// peer's Receive, where the console runs.
#pragma once

#include "ThreadsafePacketLogger.h"

namespace Kelvor {

class LogCommandParser;

class KELVOR_API PacketConsoleLogger : public ThreadsafePacketLogger {
  public:
    /// The channel the lines go to.
    static const char *const CHANNEL_NAME;

    static PacketConsoleLogger *GetInstance();
    static void DestroyInstance(PacketConsoleLogger *logger);

    PacketConsoleLogger();
    ~PacketConsoleLogger() override;

    /// The parser whose channel gets the lines (not owned; null for none).
    /// The channel is added to it when it has none of that name.
    virtual void SetLogCommandParser(LogCommandParser *lcp);
    LogCommandParser *GetLogCommandParser() const { return logCommandParser; }

    /// Sends the line to the channel; nothing without a parser.
    void WriteLog(const char *str) override;

  private:
    LogCommandParser *logCommandParser;
};

} // namespace Kelvor
