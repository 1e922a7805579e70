// A server or client process of a run: this program started again with a
// role on its command line, talking to the orchestrator through a pipe each
// way (lines of text).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace KelvorBench {

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // Runs `arguments` (argv[0] included) with pipes on its standard input
    // and output.
    bool Start(const std::vector<std::string> &arguments);
    // The next line, or false at its end or after timeoutMS.
    bool ReadLine(std::string *line, int timeoutMS);
    bool WriteLine(const std::string &line);
    // Waits for the process to end; true when it exited with status 0.
    bool Finish(int timeoutMS);
    void Kill();

  private:
    int pid = -1;
    int input = -1;  // its standard input
    int output = -1; // its standard output
    std::string buffered;
};

// "result a=1 b=2" as {a: 1, b: 2}.
std::map<std::string, double> ParseResult(const std::string &line);

} // namespace KelvorBench
