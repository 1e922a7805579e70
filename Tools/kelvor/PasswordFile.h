// Passwords for the commands come from files, never from the command line
// (which other users of the machine can read) and are never printed.
#pragma once

#include <string>

namespace KelvorTool {

// The file's first line, without its line end. False, with why in *error
// (naming the file, never its contents), when it cannot be read or is empty.
bool ReadPasswordFile(const std::string &path, std::string *password, std::string *error);

} // namespace KelvorTool
