// Helpers shared by the test programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KelvorTest {

// Hex text of a byte range, "12 34 ab", for readable expectations.
std::string Hex(const void *data, size_t length);

} // namespace KelvorTest
