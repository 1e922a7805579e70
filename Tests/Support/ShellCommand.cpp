#include "ShellCommand.h"

#include <cstdio>
#include <cstdlib>

namespace KelvorTest {

ShellResult RunShellCommand(const std::string &command) {
    ShellResult result;
#if defined(__linux__)
    // The shell reports the status on a last line of its own, so no
    // platform header is needed to decode it.
    const std::string wrapped = "{ " + command + "\n} 2>&1; echo \"@status $?\"";
    FILE *pipe = popen(wrapped.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) result.output.append(buffer, got);
    pclose(pipe);
    const size_t marker = result.output.rfind("@status ");
    if (marker != std::string::npos) {
        result.status = std::atoi(result.output.c_str() + marker + 8);
        result.output.erase(marker);
    }
#else
    (void)command;
#endif
    return result;
}

} // namespace KelvorTest
