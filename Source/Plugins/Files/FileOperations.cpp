/*
 * Writes, measures, probes and removes files by path, and judges from its text alone whether a
 * name may be used as a path below some directory. Disk access goes through Platform and the C
 * file functions, and nothing is kept between calls. Writing does not check where a path leads, so
 * a name chosen by another system has to pass IsSafeRelativePath before it is joined to a
 * directory and written.
 */
#include "FileOperations.h"

#include "KelPlatform.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {
namespace FileOperations {

// Creates the missing directories by cutting a copy of the path at each slash in turn: for
// "a/b/c.txt" it makes "a", then "a/b", then writes the file. Null data means that the path itself
// is to be a directory. Starting at 1 keeps a leading slash from producing an empty prefix.
bool WriteFileWithDirectories(const char *path, const char *data, unsigned int length) {
    if (path == nullptr || path[0] == 0) return false;
    const size_t pathLength = std::strlen(path);
    if (pathLength >= MAX_WRITE_PATH) return false;

    char prefix[MAX_WRITE_PATH];
    std::memcpy(prefix, path, pathLength + 1);
    for (size_t i = 1; i < pathLength; ++i) {
        if (!IsSlash(static_cast<unsigned char>(path[i]))) continue;
        prefix[i] = 0;
        // A prefix that exists (or that this process may not create but
        // that is there, such as a drive root) is fine.
        if (!Platform::MakeDirectory(prefix) && !Platform::IsDirectory(prefix)) return false;
        prefix[i] = path[i];
    }

    if (data == nullptr) return Platform::MakeDirectory(path) || Platform::IsDirectory(path);
    std::FILE *file = Platform::OpenFile(path, "wb");
    if (file == nullptr) return false;
    const bool written = length == 0 || std::fwrite(data, 1, length, file) == length;
    // Closing flushes buffered bytes and can fail on a full disk, so its result counts too; it
    // runs even after a failed write.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

bool IsSlash(unsigned char character) { return character == '/' || character == '\\'; }

// The buffer needs room for one more character.
void AddSlash(char *path) {
    if (path == nullptr || path[0] == 0) return;
    const size_t length = std::strlen(path);
    if (path[length - 1] == '\\') {
        path[length - 1] = '/';
    } else if (path[length - 1] != '/') {
        path[length] = '/';
        path[length + 1] = 0;
    }
}

bool DirectoryExists(const char *path) { return path != nullptr && path[0] != 0 && Platform::IsDirectory(path); }

// The buffer needs room for two more characters.
void QuoteIfSpaces(char *text) {
    if (text == nullptr || std::strchr(text, ' ') == nullptr) return;
    const size_t length = std::strlen(text);
    std::memmove(text + 1, text, length);
    text[0] = '"';
    text[length + 1] = '"';
    text[length + 2] = 0;
}

// Returns 0 alike for an empty file, one that cannot be opened and one whose length does not fit
// in 32 bits.
unsigned int GetFileLength(const char *path) {
    std::FILE *file = Platform::OpenFile(path, "rb");
    if (file == nullptr) return 0;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    std::fclose(file);
    if (size < 0 || static_cast<unsigned long long>(size) > 0xFFFFFFFFull) return 0;
    return static_cast<unsigned int>(size);
}

bool FileExists(const char *path) {
    std::FILE *file = Platform::OpenFile(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

bool RemoveFile(const char *path) { return Platform::RemoveFile(path); }

namespace {

// A component made only of dots and spaces that holds two dots in a row:
// ".." itself, and the forms ("...", ".. ") that Windows trims to it.
bool IsParentLike(const char *component, size_t length) {
    bool twoDots = false;
    for (size_t i = 0; i < length; ++i) {
        if (component[i] != '.' && component[i] != ' ') return false;
        if (i > 0 && component[i] == '.' && component[i - 1] == '.') twoDots = true;
    }
    return twoDots;
}

} // namespace

bool IsSafeRelativePath(const char *path, size_t length) {
    if (path == nullptr || length == 0) return false;
    if (std::memchr(path, 0, length) != nullptr) return false;
    if (IsSlash(static_cast<unsigned char>(path[0]))) return false;
    if (length >= 2 && path[1] == ':') return false; // a drive, with or without a path after it
    size_t start = 0;
    // Runs one step past the end so that the last component, which no slash follows, is checked as
    // well: "a/.." is refused at i equal to 4.
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && !IsSlash(static_cast<unsigned char>(path[i]))) continue;
        if (IsParentLike(path + start, i - start)) return false;
        start = i + 1;
    }
    return true;
}

bool IsSafeRelativePath(const char *path) { return path != nullptr && IsSafeRelativePath(path, std::strlen(path)); }

} // namespace FileOperations
} // namespace Kelvor
