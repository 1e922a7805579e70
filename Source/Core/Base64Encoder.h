// Base64 encoding (standard alphabet and padding) in lines of 76 characters,
// as mail bodies want it.
#pragma once

#include "KelvorExport.h"

namespace Kelvor {

// "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
KELVOR_API const char *Base64Map();

// Encodes length bytes into output: "\r\n" after every 76 data characters
// (padding not counted), "\r\n" after the last group, then a NUL. Returns the
// characters written, the final "\r\n" included and the NUL excluded. An
// output of length * 2 + 6 bytes always suffices. A negative length encodes
// nothing.
KELVOR_API int Base64Encoding(const unsigned char *input, int length, char *output);

// The same without any line break, not even a final one, for texts that
// must stay on one line (an HTTP header, an SMTP command): exactly
// 4 * ((length + 2) / 3) characters and a NUL. A negative length encodes
// nothing.
KELVOR_API int Base64EncodingOneLine(const unsigned char *input, int length, char *output);

// Base64Encoding into a block of length * 2 + 6 bytes allocated through the memory
// hooks; the caller frees *output with kelFree_Ex. When the block cannot be
// had, *output is null and the result 0.
KELVOR_API int Base64Encoding(const unsigned char *input, int length, char **output);

} // namespace Kelvor
