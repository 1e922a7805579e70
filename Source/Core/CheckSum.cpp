#include "CheckSum.h"

namespace Kelvor {

void CheckSum::Clear() {
    // Nothing depends on the starting state; these are the customary
    // constants of this kind of cipher feedback.
    running = 55665;
    multiplier = 52845;
    addend = 22719;
    sum = 0;
}

void CheckSum::Add(unsigned char value) {
    const unsigned char cipher = static_cast<unsigned char>(value ^ (running >> 8));
    // Computed in 32 unsigned bits: the product exceeds the range of int.
    running = static_cast<uint16_t>((static_cast<uint32_t>(cipher) + running) * multiplier + addend);
    sum += cipher;
}

void CheckSum::Add(unsigned short value) {
    Add(static_cast<unsigned char>(value));
    Add(static_cast<unsigned char>(value >> 8));
}

void CheckSum::Add(unsigned int value) {
    for (int shift = 0; shift < 32; shift += 8) Add(static_cast<unsigned char>(value >> shift));
}

void CheckSum::Add(const unsigned char *buffer, unsigned int length) {
    if (buffer == nullptr) return;
    for (unsigned int i = 0; i < length; ++i) Add(buffer[i]);
}

} // namespace Kelvor
