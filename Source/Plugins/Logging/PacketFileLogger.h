/// \file
/// A packet logger that writes its lines into a CSV file: StartLog opens
/// "<prefix>_<clock>.csv" and writes the header; each line is flushed as it
/// is written, so the file is complete up to the last line even if the
/// process ends abruptly.
#pragma once

#include "PacketLogger.h"
#include "SimpleMutex.h"

#include <cstdio>

namespace Kelvor {

class KELVOR_API PacketFileLogger : public PacketLogger {
  public:
    static PacketFileLogger *GetInstance();
    static void DestroyInstance(PacketFileLogger *logger);

    PacketFileLogger();
    /// Flushes and closes the file.
    ~PacketFileLogger() override;

    /// Opens (in text mode, for writing) the file named "<prefix>_<n>.csv",
    /// n being the current GetTimeMS() as a signed number, or
    /// "PacketLog_<n>.csv" when prefix is null, and writes the header. A log
    /// already open is closed first. False when the file could not be
    /// opened (no log is open then).
    bool StartLog(const char *filenamePrefix);
    /// StartLog with the clock value of the name given.
    bool StartLogAt(const char *filenamePrefix, TimeMS clock);
    /// Flushes and closes the log; lines are dropped until the next StartLog.
    void StopLog();
    /// Whether a log is open.
    bool IsLogging() const;
    /// The name of the file open or last opened ("" before the first StartLog).
    const char *GetFileName() const { return fileName; }

    /// Appends the line and a line break, and flushes; nothing without a log.
    void WriteLog(const char *str) override;

  private:
    static constexpr size_t FILE_NAME_SIZE = 512;

    // StartLog may be called while the peer's threads write lines.
    mutable SimpleMutex fileMutex;
    std::FILE *packetLogFile;
    char fileName[FILE_NAME_SIZE];
};

} // namespace Kelvor
