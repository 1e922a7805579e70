// Where the library's own messages go. A few texts are printed on purpose and
// stay on standard output (BitStream::PrintBits, the Print functions of
// strings and containers); every other message the library makes (a failed
// send, the seed a generator was given, a refused address change) goes
// through one process-wide hook that the application can set.
#pragma once

#include "KelvorExport.h"

#include "KelPrintfFormat.h"

namespace Kelvor {

enum LogLevel { LOG_LEVEL_DEBUG = 0, LOG_LEVEL_INFO = 1, LOG_LEVEL_WARNING = 2, LOG_LEVEL_ERROR = 3 };

// Receives one message: its level and its text exactly as it would have been
// printed without a handler, trailing line break included. It may be called
// on any of the library's threads (the update thread, a socket's receive
// thread, or an application thread inside a library call), several at once,
// so it must be thread-safe; it must not call back into the peer that logs.
typedef void (*LogHandler)(LogLevel level, const char *text);

// Sets the hook for the whole process; null restores the default, which
// writes every text to standard output as it stands. Safe to call at any
// time from any thread: a message being logged meanwhile goes to the old
// hook or to the new one.
KELVOR_API void SetLogHandler(LogHandler handler);
KELVOR_API LogHandler GetLogHandler();

// Formats one message (printf-style; at most 1023 characters are kept) and
// hands it to the hook. For the library's own use.
KELVOR_API void LogMessage(LogLevel level, const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);

} // namespace Kelvor
