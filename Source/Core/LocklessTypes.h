// An unsigned 32-bit counter changed only atomically.
#pragma once

#include "KelvorExport.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API LocklessUint32_t {
  public:
    LocklessUint32_t() : value(0) {}
    explicit LocklessUint32_t(uint32_t initial) : value(initial) {}

    uint32_t Increment(); // returns the new value
    uint32_t Decrement(); // returns the new value
    uint32_t GetValue() const;

  private:
    uint32_t value;
};

} // namespace Kelvor
