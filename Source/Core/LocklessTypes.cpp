/*
 * Forwards every counter operation to the platform layer's 32-bit atomics; even plain reads are
 * atomic loads.
 */
#include "LocklessTypes.h"

#include "KelPlatform.h"

namespace Kelvor {

uint32_t LocklessUint32_t::Increment() { return Platform::AtomicIncrement32(&value); }
uint32_t LocklessUint32_t::Decrement() { return Platform::AtomicDecrement32(&value); }
uint32_t LocklessUint32_t::GetValue() const { return Platform::AtomicLoad32(&value); }

} // namespace Kelvor
