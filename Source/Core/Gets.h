#pragma once

#include "KelvorExport.h"

namespace Kelvor {

// Reads one line of at most size - 1 characters from standard input into
// buffer and returns it. A line break at the start empties the line; up to
// two line-break characters ("\n" or "\r") at the end are removed. At the
// end of input the buffer holds the empty string.
KELVOR_API char *Gets(char *buffer, int size);

} // namespace Kelvor
