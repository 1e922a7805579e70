/*
 * Runs another program as a child and exchanges text lines with it over two pipes. Start forks and
 * wires the pipes to the child's standard input and output, after which ReadLine and WriteLine
 * work on the parent's ends. Finish or Kill then reaps the process and sets pid to -1, which turns
 * later calls of either into no-ops. ParseResult turns a result line into named numbers.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace KelvorBench {

namespace {
long long MillisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

ChildProcess::~ChildProcess() {
    Kill();
    if (input >= 0) close(input);
    if (output >= 0) close(output);
}

bool ChildProcess::Start(const std::vector<std::string> &arguments) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps children started later from inheriting these ends and holding a
    // sibling's pipe open.
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they survive the exec.
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        execvp(argv[0], argv.data());
        // Reached only when the exec failed. Unlike exit, _exit does not flush stdio buffers
        // copied from the parent.
        _exit(127);
    }
    close(toChild[0]);
    // While the parent held this write end, reading would never report the end of the child's
    // output.
    close(fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
    return pid > 0;
}

bool ChildProcess::ReadLine(std::string *line, int timeoutMS) {
    const long long deadline = MillisecondsNow() + timeoutMS;
    for (;;) {
        // Lines already buffered are handed out before the deadline is looked at, as one read may
        // bring several.
        const size_t end = buffered.find('\n');
        if (end != std::string::npos) {
            *line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return true;
        }
        const long long left = deadline - MillisecondsNow();
        if (left <= 0 || output < 0) return false;
        pollfd ready = {output, POLLIN, 0};
        // A timeout and an interrupted wait both go back to the deadline check.
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t got = read(output, chunk, sizeof(chunk));
        if (got <= 0) return false;
        buffered.append(chunk, static_cast<size_t>(got));
    }
}

bool ChildProcess::WriteLine(const std::string &line) {
    const std::string text = line + "\n";
    return input >= 0 && write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool ChildProcess::Finish(int timeoutMS) {
    if (pid <= 0) return false;
    const long long deadline = MillisecondsNow() + timeoutMS;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (MillisecondsNow() >= deadline) {
            Kill();
            return false;
        }
        usleep(2000);
    }
    // Once reaped, the pid may be reused by the system, so Kill must not signal it.
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ChildProcess::Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::map<std::string, double> ParseResult(const std::string &line) {
    std::map<std::string, double> figures;
    std::istringstream words(line);
    std::string word;
    words >> word; // "result"
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) figures[word.substr(0, equals)] = std::atof(word.c_str() + equals + 1);
    }
    return figures;
}

} // namespace KelvorBench
