/*
 * Asks Windows or POSIX whether standard output is a terminal, hiding their differently named
 * calls.
 */
#include "Terminal.h"

#include <cstdio>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace KelvorTool {

bool StandardOutputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

} // namespace KelvorTool
