#include "Printing.h"

#include <cstdarg>
#include <cstdio>

namespace KelvorTool {

void Line(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Printable(const unsigned char *data, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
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

} // namespace KelvorTool
