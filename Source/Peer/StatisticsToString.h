// The text form of a connection's statistics, at three levels of detail.
#pragma once

#include "KelvorExport.h"

#include "KelvorStatistics.h"

#include <cstddef>

namespace Kelvor {

// Renders s into buffer (at most bufferSize bytes, always terminated):
// verbosity 0 three lines, 1 a summary, anything else every counter.
// Returns the length the whole text needs (without its terminator), so a
// result of bufferSize or more means it was cut short.
KELVOR_API size_t StatisticsToString(const KelvorStatistics *s, char *buffer, size_t bufferSize, int verbosityLevel);

} // namespace Kelvor
