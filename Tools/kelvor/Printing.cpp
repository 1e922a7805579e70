/*
 * Formats and prints the commands' standard output, and turns addresses, guids, raw bytes and
 * failure ids into text for it. PrintStatistics() goes through Line() too, so its rows are ended
 * and flushed like the others.
 */
#include "Printing.h"

#include "StatisticsToString.h"

#include <cstring>

#include "MessageIdentifiers.h"

#include <cstdarg>
#include <cstdio>

namespace KelvorTool {

void Line(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    // Callers leave the newline out of their format. The flush matters when output goes to a pipe
    // or file, where stdout is normally held back in blocks.
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Printable(const unsigned char *data, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        // The backslash is escaped too, as \x5c, so literal text resembling an escape cannot be
        // mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

std::string AddressText(const Kelvor::SystemAddress &address) { return address.ToString(true, ':'); }

std::string GuidText(const Kelvor::KelvorGUID &guid) { return guid.ToString(); }

const char *RefusalText(unsigned char id) {
    switch (id) {
    case ID_CONNECTION_ATTEMPT_FAILED: return "no answer";
    case ID_ALREADY_CONNECTED: return "already connected";
    case ID_NO_FREE_INCOMING_CONNECTIONS: return "server full";
    case ID_CONNECTION_BANNED: return "banned";
    case ID_INVALID_PASSWORD: return "wrong password";
    case ID_INCOMPATIBLE_PROTOCOL_VERSION: return "incompatible protocol version";
    case ID_IP_RECENTLY_CONNECTED: return "connected too recently, try again";
    default: return nullptr;
    }
}

void PrintStatistics(const std::string &heading, const Kelvor::KelvorStatistics &statistics, int verbosity) {
    char text[4096];
    Kelvor::StatisticsToString(&statistics, text, sizeof(text), verbosity);
    Line("%s", heading.c_str());
    const char *line = text;
    while (*line != 0) {
        const char *end = std::strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        // The precision limits the output to this row, as the buffer has no terminator at the
        // newline.
        Line("  %.*s", static_cast<int>(length), line);
        // Steps over the newline only if there was one; otherwise line lands on the terminator and
        // the loop ends. For "a\nb" it advances by 2, then by 1.
        line += length + (end != nullptr ? 1 : 0);
    }
}

} // namespace KelvorTool
