// printf-style formatting into buffers the caller need not manage.
#pragma once

#include "KelvorExport.h"

#include "KelPrintfFormat.h"

namespace Kelvor {

// Formats into the next of 4 buffers of 8096 bytes (at most 8095 characters
// are kept), cycling through them, so the results of the calling thread's
// last 4 calls stay valid. The buffers belong to the calling thread: threads
// may format at the same time, and a result lives at most as long as its
// thread.
KELVOR_API char *FormatString(const char *format, ...) KELVOR_PRINTF_FORMAT(1, 2);

// Formats into the caller's buffer, at most 511 characters and a NUL (the
// buffer needs 512 bytes), and returns it.
KELVOR_API char *FormatStringTS(char *output, const char *format, ...) KELVOR_PRINTF_FORMAT(2, 3);

} // namespace Kelvor
