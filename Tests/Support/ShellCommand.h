// Running a shell command from a test: the tests that start the kelvor tool,
// make network namespaces or read what a program printed.
#pragma once

#include <string>

namespace KelvorTest {

struct ShellResult {
    int status = -1;
    std::string output; // standard output and error together
};

// Runs a command through /bin/sh and collects its output and exit status.
// Where there is no shell (the Windows build) the status stays -1.
ShellResult RunShellCommand(const std::string &command);

} // namespace KelvorTest
