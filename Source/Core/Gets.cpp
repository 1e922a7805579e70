#include "Gets.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {
bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
} // namespace

char *Gets(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return buffer;
    // fgets leaves the buffer untouched at the end of input; make it empty.
    if (std::fgets(buffer, size, stdin) == nullptr) {
        buffer[0] = 0;
        return buffer;
    }
    if (IsLineBreak(buffer[0])) buffer[0] = 0;
    const size_t length = std::strlen(buffer);
    if (length > 0 && IsLineBreak(buffer[length - 1])) buffer[length - 1] = 0;
    if (length > 1 && IsLineBreak(buffer[length - 2])) buffer[length - 2] = 0;
    return buffer;
}

} // namespace Kelvor
