// Standard input, read line by line on a thread of its own so that a
// command's loop never blocks on it (kelvor chat, kelvor console).
#pragma once

#include <string>

namespace KelvorTool {

class InputLines {
  public:
    // The reader of this process's standard input, started at the first call.
    // It may still wait for a line when the command ends, so it is made once
    // and never destroyed.
    static InputLines &Get();
    // The next line (without its line end), if one came; *ended once the
    // input is over and every line was taken.
    virtual bool Next(std::string *line, bool *ended) = 0;

  protected:
    InputLines() = default;
    virtual ~InputLines() = default;
};

} // namespace KelvorTool
