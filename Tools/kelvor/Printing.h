// Output helpers shared by the commands: one line per event, flushed at once
// so the lines interleave sensibly with other processes' output.
#pragma once

#include "KelvorTypes.h"

#include <string>

namespace KelvorTool {

void Line(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The bytes as text, with anything unprintable escaped as \xNN.
std::string Printable(const unsigned char *data, size_t length);

std::string AddressText(const Kelvor::SystemAddress &address);
std::string GuidText(const Kelvor::KelvorGUID &guid);

} // namespace KelvorTool
