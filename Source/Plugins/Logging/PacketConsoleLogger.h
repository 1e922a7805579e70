/// \file
/// A packet logger meant to send its lines to a channel of the remote
/// console's log command parser ("PacketConsoleLogger"). The console is not
/// part of the library yet: the logger keeps the parser it is given and
/// writes nothing, with or without one, until it is.
#pragma once

#include "PacketLogger.h"

namespace Kelvor {

class LogCommandParser;

class KELVOR_API PacketConsoleLogger : public PacketLogger {
  public:
    static PacketConsoleLogger *GetInstance();
    static void DestroyInstance(PacketConsoleLogger *logger);

    PacketConsoleLogger();
    ~PacketConsoleLogger() override;

    /// The parser whose channel the lines are meant for (not owned; null for none).
    virtual void SetLogCommandParser(LogCommandParser *lcp);
    LogCommandParser *GetLogCommandParser() const { return logCommandParser; }

    /// Writes nothing: there is no console to write to yet.
    void WriteLog(const char *str) override;

  private:
    LogCommandParser *logCommandParser;
};

} // namespace Kelvor
