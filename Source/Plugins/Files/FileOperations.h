// Small file-system helpers of the file transfer family. Paths may use '/' or
// '\\' as separators on every platform.
#pragma once

#include "KelvorExport.h"

#include <cstddef>

namespace Kelvor {
namespace FileOperations {

// The longest path WriteFileWithDirectories takes, terminator included.
const unsigned int MAX_WRITE_PATH = 260;

// Creates every directory along path (each prefix before a separator after
// the first character), then, when data is null, path itself as a directory,
// else the file at path with exactly length bytes of data (truncating one
// that exists). False for a null, empty or too long path, a directory that
// cannot be made, or a file that cannot be opened or fully written.
KELVOR_API bool WriteFileWithDirectories(const char *path, const char *data, unsigned int length);

// A forward slash or a backslash.
KELVOR_API bool IsSlash(unsigned char character);

// For a non-empty path: a final backslash becomes a forward slash, and a
// forward slash is appended when the last character is neither. The buffer
// needs room for one more character.
KELVOR_API void AddSlash(char *path);

KELVOR_API bool DirectoryExists(const char *path);

// When text contains a space, wraps it in double quotes in place (the buffer
// needs room for two more characters).
KELVOR_API void QuoteIfSpaces(char *text);

// The file's size, or 0 when it cannot be opened (or does not fit 32 bits).
KELVOR_API unsigned int GetFileLength(const char *path);
// Whether the file can be opened for reading.
KELVOR_API bool FileExists(const char *path);
// Deletes a file; false when it could not.
KELVOR_API bool RemoveFile(const char *path);

// Whether a name received from another system may be used as a path below a
// local root directory: not empty, no leading '/' or '\\', no drive prefix
// ("C:"), no NUL within length, and no component (split on both separators)
// that is ".." or any other run of only dots and spaces holding "..", which
// some systems read as "..". A name that passes stays under the root it is
// joined to. Everything that writes or deletes files named by a remote system
// checks its names with this.
KELVOR_API bool IsSafeRelativePath(const char *path);
KELVOR_API bool IsSafeRelativePath(const char *path, size_t length);

} // namespace FileOperations
} // namespace Kelvor
