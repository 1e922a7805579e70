// The kelvor tool's commands. Each takes the arguments after its name and
// returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace KelvorTool {

typedef std::vector<std::string> Arguments;

int ServeCommand(const Arguments &arguments);
int ConnectCommand(const Arguments &arguments);
int PingCommand(const Arguments &arguments);
int DemoCommand(const Arguments &arguments);

} // namespace KelvorTool
