// Whether the tool's standard output is a terminal (a person watching), so
// long runs can report progress more often than into a log.
#pragma once

namespace KelvorTool {

bool StandardOutputIsTerminal();

} // namespace KelvorTool
