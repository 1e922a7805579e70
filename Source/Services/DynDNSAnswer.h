// What a dynamic-DNS client reads from the servers it asks: the address a
// check page shows, and the one-word answer of the update endpoint. Both
// read the bytes gathered so far from one connection; until the text is
// final (the connection closed, or its time is up) a text that could still
// grow into something else is left undecided, so a split answer is read as
// a whole.
#pragma once

#include <cstddef>

namespace Kelvor {

// Text of a result code of DynDNS (0 to 19); null for any other.
const char *DynDNSResultText(int code);

// The update endpoint's answer: the text after "Connection: close" and the
// CR, LF and space bytes that follow it, matched against the answer words as
// prefixes, in their fixed order. True once decided, with the result code in
// *code (11 without "Connection: close", 10 for an unknown word) and, for
// "good" followed by an address, that address in dotted form in address
// (else it is empty).
bool ReadUpdateAnswer(const char *text, size_t length, bool final, int *code, char *address, size_t addressSize);

// The check page: the address after "Current IP Address: ". True once
// decided; address is empty when the page shows none.
bool ReadCheckPage(const char *text, size_t length, bool final, char *address, size_t addressSize);

} // namespace Kelvor
