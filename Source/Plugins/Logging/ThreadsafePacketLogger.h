/// \file
/// A packet logger whose lines are written by the thread that calls the
/// peer's Receive: the peer's update thread and the application's threads
/// (Ping, SendOutOfBand, AdvertiseSystem, PushBackPacket) only queue a copy
/// of each line, and the plugin's Update writes every queued line, in the
/// order queued, through WriteLog. Derive from it and override WriteLog to
/// send the lines somewhere that is not safe to reach from several threads.
///
/// The queue holds at most MAX_QUEUED_LINES lines: beyond that (an
/// application that stopped calling Receive while traffic goes on) lines are
/// dropped and counted, and the next Update notes how many.
#pragma once

#include "DS_Queue.h"
#include "PacketLogger.h"
#include "SimpleMutex.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API ThreadsafePacketLogger : public PacketLogger {
  public:
    static constexpr unsigned int MAX_QUEUED_LINES = 65536;

    static ThreadsafePacketLogger *GetInstance();
    static void DestroyInstance(ThreadsafePacketLogger *logger);

    ThreadsafePacketLogger();
    /// Frees the lines still queued without writing them.
    ~ThreadsafePacketLogger() override;

    /// Writes every queued line through WriteLog (the thread that calls Receive).
    void Update() override;
    /// Queues a copy of the line (any thread).
    void AddToLog(const char *str) override;

    /// Lines dropped so far because the queue was full.
    uint64_t GetDroppedLineCount() const;

  private:
    char *PopLine();

    mutable SimpleMutex queueMutex;
    DataStructures::Queue<char *> lines;
    uint64_t droppedLines;
    uint64_t droppedLinesNoted;
};

} // namespace Kelvor
