// SuperFastHash: a fast 32-bit non-cryptographic hash. Its values travel
// between systems (address hashes, file checksums), so the algorithm is fixed
// bit for bit.
#pragma once

#include "KelvorExport.h"

#include <cstdint>
#include <cstdio>

namespace Kelvor {

// Hash of length bytes: the length seeds the hash and the data is fed through
// SuperFastHashIncremental in blocks of 65536 bytes, each block's result
// seeding the next. 0 for an empty input.
KELVOR_API uint32_t SuperFastHash(const char *data, int length);

// One run of the hash over length bytes starting from lastHash. 0 for a
// length <= 0 or null data.
KELVOR_API uint32_t SuperFastHashIncremental(const char *data, int length, unsigned int lastHash);

// SuperFastHash of a whole file's bytes, as if it were one buffer. 0 when the
// file cannot be opened or read.
KELVOR_API uint32_t SuperFastHashFile(const char *filename);
KELVOR_API uint32_t SuperFastHashFilePtr(FILE *fp);

} // namespace Kelvor
