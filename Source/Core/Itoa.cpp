#include "Itoa.h"

#include <algorithm>

namespace Kelvor {

char *Itoa(int value, char *result, int base) {
    if (base < 2 || base > 16) {
        *result = 0;
        return result;
    }
    // The magnitude in unsigned arithmetic, which holds that of INT_MIN too.
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    const unsigned int radix = static_cast<unsigned int>(base);
    char *out = result;
    do {
        *out++ = "0123456789abcdef"[magnitude % radix];
        magnitude /= radix;
    } while (magnitude != 0);
    if (value < 0 && base == 10) *out++ = '-';
    std::reverse(result, out);
    *out = 0;
    return result;
}

} // namespace Kelvor
