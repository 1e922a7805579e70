/*
 * Formats bytes as lowercase two-digit hex with single spaces between them; no bytes give an empty
 * string.
 */
#include "TestSupport.h"

#include <cstdio>

namespace KelvorTest {

std::string Hex(const void *data, size_t length) {
    std::string text;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; ++i) {
        // Holds a space, two digits and the terminating zero.
        char pair[4];
        std::snprintf(pair, sizeof(pair), i ? " %02x" : "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

} // namespace KelvorTest
