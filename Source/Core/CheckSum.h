// A running checksum: each byte is first enciphered against a 16-bit state
// that depends on every earlier byte, and the enciphered bytes are summed, so
// reordered bytes give a different result.
#pragma once

#include "KelvorExport.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API CheckSum {
  public:
    CheckSum() { Clear(); }

    void Clear();

    void Add(unsigned char value);
    // Multi-byte values are added least significant byte first.
    void Add(unsigned short value);
    void Add(unsigned int value);
    void Add(const unsigned char *buffer, unsigned int length);

    uint32_t Get() const { return sum; }

  private:
    uint16_t running;
    uint16_t multiplier;
    uint16_t addend;
    uint32_t sum;
};

} // namespace Kelvor
