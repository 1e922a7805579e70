// Output helpers shared by the commands: one line per event, flushed at once
// so the lines interleave sensibly with other processes' output.
#pragma once

#include "KelPrintfFormat.h"
#include "KelvorStatistics.h"
#include "KelvorTypes.h"

#include <string>

namespace KelvorTool {

void Line(const char *format, ...) KELVOR_PRINTF_FORMAT(1, 2);

// The bytes as text, with anything unprintable escaped as \xNN.
std::string Printable(const unsigned char *data, size_t length);

std::string AddressText(const Kelvor::SystemAddress &address);
std::string GuidText(const Kelvor::KelvorGUID &guid);

// What a connection attempt's failure packet means ("wrong password",
// "banned", ...), or null when id is not one of them.
const char *RefusalText(unsigned char id);

// A connection's statistics under a heading, one indented line each.
void PrintStatistics(const std::string &heading, const Kelvor::KelvorStatistics &statistics, int verbosity);

} // namespace KelvorTool
