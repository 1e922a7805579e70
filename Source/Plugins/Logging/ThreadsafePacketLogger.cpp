#include "ThreadsafePacketLogger.h"

#include "KelMemoryOverride.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

ThreadsafePacketLogger *ThreadsafePacketLogger::GetInstance() {
    return KelNew<ThreadsafePacketLogger>(_FILE_AND_LINE_);
}

void ThreadsafePacketLogger::DestroyInstance(ThreadsafePacketLogger *logger) { KelDelete(logger, _FILE_AND_LINE_); }

ThreadsafePacketLogger::ThreadsafePacketLogger() : droppedLines(0), droppedLinesNoted(0) {}

ThreadsafePacketLogger::~ThreadsafePacketLogger() {
    for (char *line = PopLine(); line != nullptr; line = PopLine()) kelFree_Ex(line, _FILE_AND_LINE_);
}

void ThreadsafePacketLogger::AddToLog(const char *str) {
    if (str == nullptr) return;
    const size_t size = std::strlen(str) + 1;
    char *copy = static_cast<char *>(kelMalloc_Ex(size, _FILE_AND_LINE_));
    if (copy == nullptr) {
        SimpleMutexLock hold(queueMutex);
        ++droppedLines;
        return;
    }
    std::memcpy(copy, str, size);
    {
        SimpleMutexLock hold(queueMutex);
        if (lines.Size() < MAX_QUEUED_LINES && lines.Push(copy, _FILE_AND_LINE_)) return;
        ++droppedLines;
    }
    kelFree_Ex(copy, _FILE_AND_LINE_);
}

char *ThreadsafePacketLogger::PopLine() {
    SimpleMutexLock hold(queueMutex);
    return lines.IsEmpty() ? nullptr : lines.Pop();
}

void ThreadsafePacketLogger::Update() {
    // Only the lines queued so far: producers that keep queueing while this
    // runs do not keep the caller here.
    unsigned int queued;
    uint64_t dropped;
    {
        SimpleMutexLock hold(queueMutex);
        queued = lines.Size();
        dropped = droppedLines - droppedLinesNoted;
        droppedLinesNoted = droppedLines;
    }
    for (unsigned int i = 0; i < queued; ++i) {
        char *line = PopLine();
        if (line == nullptr) break;
        WriteLog(line);
        kelFree_Ex(line, _FILE_AND_LINE_);
    }
    if (dropped == 0) return;
    char text[64];
    std::snprintf(text, sizeof(text), "%llu lines dropped: the queue was full",
                  static_cast<unsigned long long>(dropped));
    char line[LINE_SIZE];
    FormatMiscellaneous(line, "Logger", text);
    WriteLog(line);
}

uint64_t ThreadsafePacketLogger::GetDroppedLineCount() const {
    SimpleMutexLock hold(queueMutex);
    return droppedLines;
}

} // namespace Kelvor
