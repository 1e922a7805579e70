#pragma once

#include "KelvorExport.h"

namespace Kelvor {

// Writes value in a base from 2 to 16 with lower-case digits and returns
// result; any other base writes the empty string. Only base 10 shows a minus
// sign: in other bases a negative value gives the digits of its magnitude.
// result needs 34 bytes for base 2, 12 for base 10.
KELVOR_API char *Itoa(int value, char *result, int base);

} // namespace Kelvor
