/*
 * Formats each message on the caller's stack, then passes it to the atomically stored handler or
 * standard output.
 */
#include "LogHandler.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace Kelvor {

namespace {

std::atomic<LogHandler> currentHandler{nullptr};

} // namespace

void SetLogHandler(LogHandler handler) { currentHandler.store(handler); }

LogHandler GetLogHandler() { return currentHandler.load(); }

void LogMessage(LogLevel level, const char *format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // Loaded once, so a concurrent SetLogHandler(nullptr) cannot clear it between the test and the
    // call.
    const LogHandler handler = currentHandler.load();
    if (handler != nullptr) handler(level, text);
    else std::fputs(text, stdout);
}

} // namespace Kelvor
