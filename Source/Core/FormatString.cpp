/*
 * Both functions leave the work to vsnprintf, which cuts text that is too long and still
 * terminates it; a negative result, its sign of an error, becomes the empty string.
 */
#include "FormatString.h"

#include <cstdarg>
#include <cstdio>

namespace Kelvor {

namespace {

const int RING_SIZE = 4;
const int BUFFER_BYTES = 8096;
const int TS_BUFFER_BYTES = 512;

// One ring per thread: calls on different threads never share a buffer.
thread_local char ring[RING_SIZE][BUFFER_BYTES];
thread_local int lastUsed = 0;

} // namespace

char *FormatString(const char *format, ...) {
    // Advancing before use makes slot 1 the first one a thread fills.
    lastUsed = (lastUsed + 1) % RING_SIZE;
    char *text = ring[lastUsed];
    va_list arguments;
    va_start(arguments, format);
    if (std::vsnprintf(text, BUFFER_BYTES, format, arguments) < 0) text[0] = 0;
    va_end(arguments);
    return text;
}

char *FormatStringTS(char *output, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (std::vsnprintf(output, TS_BUFFER_BYTES, format, arguments) < 0) output[0] = 0;
    va_end(arguments);
    return output;
}

} // namespace Kelvor
