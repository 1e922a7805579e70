/*
 * Reads standard input on a detached thread that queues whole lines under a mutex, from which Next
 * takes one at a time without waiting for input.
 */
#include "InputLines.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace KelvorTool {

namespace {

class StandardInputLines : public InputLines {
  public:
    StandardInputLines() { std::thread([this] { Read(); }).detach(); }

    bool Next(std::string *line, bool *ended) override {
        std::lock_guard<std::mutex> hold(mutex);
        *ended = lines.empty() && finished;
        if (lines.empty()) return false;
        *line = lines.front();
        lines.pop_front();
        return true;
    }

  private:
    void Read() {
        char buffer[4096];
        std::string line;
        while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
            line += buffer;
            // No line feed means a line longer than the buffer or an unended last one, so the
            // piece is kept and the next read is added to it.
            if (line.empty() || line.back() != '\n') continue;
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::lock_guard<std::mutex> hold(mutex);
            lines.push_back(line);
            line.clear();
        }
        std::lock_guard<std::mutex> hold(mutex);
        if (!line.empty()) lines.push_back(line);
        // Set under the same lock as the last push, so Next cannot report the end before that line
        // is queued.
        finished = true;
    }

    std::mutex mutex;
    std::deque<std::string> lines;
    bool finished = false;
};

} // namespace

InputLines &InputLines::Get() {
    static InputLines *lines = new StandardInputLines();
    return *lines;
}

} // namespace KelvorTool
