// A 24-bit unsigned counter for message and datagram numbers. Every value it
// produces is reduced modulo 2^24, so counting past 0xFFFFFF wraps to 0.
// Comparisons are plain unsigned comparisons of the stored values; ordering
// across the wrap is the congestion controller's business.
#pragma once

#include "KelvorExport.h"

#include <cstdint>
#include <type_traits>

namespace Kelvor {

// Stores the number in 32 bits and keeps it within 24 by masking on the way in: construction and
// assignment from uint32_t mask, the step operators mask, and binary arithmetic returns through
// the masking constructor. Because val is thus already in range, comparisons and the conversion to
// uint32_t use it unmasked. Code that writes val directly has to keep its top 8 bits zero itself.
struct KELVOR_API uint24_t {
    static constexpr uint32_t MASK = 0xFFFFFFu;

    uint32_t val; // top 8 bits always zero

    constexpr uint24_t() : val(0) {}
    constexpr uint24_t(const uint24_t &other) = default;
    // Not explicit, so integers convert silently, and values out of range are reduced: 0x1000005
    // becomes 5.
    constexpr uint24_t(uint32_t value) : val(value & MASK) {}

    uint24_t &operator=(const uint24_t &other) = default;
    uint24_t &operator=(uint32_t value) {
        val = value & MASK;
        return *this;
    }

    constexpr operator uint32_t() const { return val; }

    uint24_t &operator++() {
        val = (val + 1) & MASK;
        return *this;
    }
    uint24_t operator++(int) {
        uint24_t before(*this);
        ++*this;
        return before;
    }
    uint24_t &operator--() {
        // From 0 the subtraction wraps to 0xFFFFFFFF in 32 bits, and the mask leaves 0xFFFFFF.
        val = (val - 1) & MASK;
        return *this;
    }
    uint24_t operator--(int) {
        uint24_t before(*this);
        --*this;
        return before;
    }

    // The sum of two 24-bit values is below 2^25, so it cannot overflow 32 bits before the
    // constructor masks it.
    constexpr uint24_t operator+(const uint24_t &other) const { return uint24_t(val + other.val); }
    // A negative difference wraps: 2 - 5 is 0xFFFFFFFD in 32 bits and 0xFFFFFD after masking,
    // which is the forward distance from 5 to 2 modulo 2^24.
    constexpr uint24_t operator-(const uint24_t &other) const { return uint24_t(val - other.val); }
    constexpr uint24_t operator/(const uint24_t &other) const { return uint24_t(val / other.val); }
    constexpr uint24_t operator&(const uint24_t &other) const { return uint24_t(val & other.val); }
    uint24_t &operator+=(const uint24_t &other) { return *this = *this + other; }
    uint24_t &operator-=(const uint24_t &other) { return *this = *this - other; }

    constexpr bool operator==(const uint24_t &other) const { return val == other.val; }
    constexpr bool operator!=(const uint24_t &other) const { return val != other.val; }
    constexpr bool operator<(const uint24_t &other) const { return val < other.val; }
    constexpr bool operator>(const uint24_t &other) const { return val > other.val; }

    // Integer operands behave as if converted to uint24_t first. Without these
    // overloads `n + 1` or `n == 0` would be ambiguous between the members
    // above and the built-in operators reached through the conversion.
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr uint24_t operator+(T other) const { return *this + uint24_t(static_cast<uint32_t>(other)); }
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr uint24_t operator-(T other) const { return *this - uint24_t(static_cast<uint32_t>(other)); }
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr uint24_t operator/(T other) const { return *this / uint24_t(static_cast<uint32_t>(other)); }
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr uint24_t operator&(T mask) const { return *this & uint24_t(static_cast<uint32_t>(mask)); }
    // A negative step works through the wrap: n += -1 adds 0xFFFFFF, so 5 becomes 0x1000004 and is
    // masked to 4.
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    uint24_t &operator+=(T other) { return *this = *this + other; }
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    uint24_t &operator-=(T other) { return *this = *this - other; }
    // The operand is reduced before the comparison: n == -1 is true for 0xFFFFFF, and n ==
    // 0x1000000 is true for 0.
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr bool operator==(T other) const { return *this == uint24_t(static_cast<uint32_t>(other)); }
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr bool operator!=(T other) const { return *this != uint24_t(static_cast<uint32_t>(other)); }
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr bool operator<(T other) const { return *this < uint24_t(static_cast<uint32_t>(other)); }
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr bool operator>(T other) const { return *this > uint24_t(static_cast<uint32_t>(other)); }
};

// The value occupies a full 32-bit word, so an array of these takes four bytes per element, not
// three.
static_assert(sizeof(uint24_t) == 4, "uint24_t is stored in 32 bits");

} // namespace Kelvor
