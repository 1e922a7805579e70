/*
 * Runs child programs for tests with fork and exec over one pipe, and builds temporary directories
 * and openssl certificates on top of that. Start stores the child's pid and the pipe's read end;
 * ReadMore takes bytes from the pipe into pending and moves whole lines on into output, which the
 * waiting methods search. Finish, Exited and Kill share pid and set it to -1 once the child is
 * reaped, so that no later call signals or waits for a number the system may have given to another
 * process. On Windows the same functions are stubs that start nothing.
 */
#include "HelperProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace KelvorTest {

std::string HelpersDirectory() {
#if defined(KELVOR_TEST_HELPERS_DIR)
    return KELVOR_TEST_HELPERS_DIR;
#else
    // Relative, so it resolves only when the tests run from the directory that holds Tests.
    return "Tests/Helpers";
#endif
}

#if defined(_WIN32)

bool HelperProcess::Supported() { return false; }
HelperProcess::~HelperProcess() {}
bool HelperProcess::Start(const std::vector<std::string> &, const std::string &) { return false; }
bool HelperProcess::WaitForLine(const std::string &, std::string *, int) { return false; }
int HelperProcess::WaitForPort(int) { return 0; }
int HelperProcess::Finish(int) { return -1; }
bool HelperProcess::Exited() { return true; }
void HelperProcess::Kill() {}
bool HelperProcess::ReadMore(int) { return false; }
int RunProgram(const std::vector<std::string> &, std::string *, int) { return -1; }
std::string FindProgram(const std::string &) { return std::string(); }
TemporaryDirectory::TemporaryDirectory() {}
TemporaryDirectory::~TemporaryDirectory() {}
bool TemporaryDirectory::Write(const std::string &, const std::string &) const { return false; }
bool TestCertificates::Make(const TemporaryDirectory &, std::string *error) {
    if (error) *error = "no helper programs on this platform";
    return false;
}

#else

namespace {
long long NowMs() {
    // The steady clock keeps deadlines right when the wall clock is set during a test.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

bool HelperProcess::Supported() { return true; }

HelperProcess::~HelperProcess() {
    // Kill also reaps, so neither a running child nor a zombie outlives the object. It does
    // nothing if the child was reaped before.
    Kill();
    if (pipe >= 0) close(pipe);
}

bool HelperProcess::Start(const std::vector<std::string> &arguments, const std::string &workingDirectory) {
    if (pid > 0 || arguments.empty()) return false;
    int ends[2];
    // With O_CLOEXEC neither end survives an exec, here or in a helper started later. The child
    // keeps just the copies dup2 makes on 1 and 2, which do not inherit the flag.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    std::vector<char *> argv;
    // The pointers borrow from arguments, and execvp wants them non-const and ended by a null
    // pointer.
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        dup2(ends[1], 1);
        dup2(ends[1], 2);
        // An empty standard input gives a program that reads it the end of file at once, instead
        // of the test's terminal.
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. Start has returned true by then, so the failure shows
        // as status 127 from Finish (126 for a bad working directory). _exit skips the exit
        // handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of the pipe. Closing it
    // before the check covers a failed fork as well.
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    pipe = ends[0];
    return true;
}

// False means the pipe is finished; a timeout returns true, so callers keep their own deadline.
// With "ab" in pending, a chunk "c\nde" moves "abc\n" to output and leaves "de" pending.
bool HelperProcess::ReadMore(int timeoutMs) {
    if (pipe < 0) return false;
    pollfd ready = {pipe, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) return true; // nothing yet: not the end
    char chunk[4096];
    const ssize_t got = read(pipe, chunk, sizeof(chunk));
    // Zero is the end of file, seen once every writer has closed. A pipe of -1 makes later calls
    // return false at once, and an unfinished line stays in pending for Finish.
    if (got <= 0) {
        close(pipe);
        pipe = -1;
        return false;
    }
    pending.append(chunk, static_cast<size_t>(got));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        output += pending.substr(0, end + 1);
        pending.erase(0, end + 1);
    }
    return true;
}

bool HelperProcess::WaitForLine(const std::string &prefix, std::string *line, int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    // Each call starts again from the first line of output, so a line that came before the call is
    // found too, and the same prefix gives the same line twice. Within one call, searched skips
    // lines already compared.
    size_t searched = 0;
    for (;;) {
        for (size_t start = searched; start < output.size();) {
            const size_t end = output.find('\n', start);
            if (end == std::string::npos) break;
            if (output.compare(start, prefix.size(), prefix) == 0) {
                if (line) *line = output.substr(start, end - start);
                return true;
            }
            start = end + 1;
            searched = start;
        }
        const long long left = deadline - NowMs();
        // A read that returns false has added nothing, so no unsearched line is lost by giving up
        // here.
        if (left <= 0 || !ReadMore(static_cast<int>(left < 200 ? left : 200))) return false;
    }
}

int HelperProcess::WaitForPort(int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        for (size_t start = 0; start < output.size();) {
            const size_t end = output.find('\n', start);
            if (end == std::string::npos) break;
            const std::string line = output.substr(start, end - start);
            if (line.compare(0, 5, "PORT ") == 0) return std::atoi(line.c_str() + 5);
            if (line.compare(0, 7, "ACCEPT ") == 0) {
                // The last colon is the one before the port, even when the host has colons itself:
                // "ACCEPT [::]:4433" gives 4433.
                const size_t colon = line.rfind(':');
                if (colon != std::string::npos) return std::atoi(line.c_str() + colon + 1);
            }
            start = end + 1;
        }
        const long long left = deadline - NowMs();
        if (left <= 0 || !ReadMore(static_cast<int>(left < 200 ? left : 200))) return 0;
    }
}

int HelperProcess::Finish(int timeoutMs) {
    // The status is given once: before Start, after Kill and after an earlier Finish the answer is
    // -1.
    if (pid <= 0 && !exitedOnItsOwn) return -1;
    const long long deadline = NowMs() + timeoutMs;
    // Stands as it is when Exited has already reaped the child, since the loop below is then
    // skipped.
    int status = exitStatus;
    for (; pid > 0;) {
        // Reading keeps a talkative program from blocking on a full pipe.
        while (pipe >= 0 && ReadMore(0) && !pending.empty()) {
        }
        // WNOHANG, because a blocking wait would stop the reading while the child waits for room
        // in the pipe.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (NowMs() >= deadline) {
            // Kill leaves pid at -1. Lines read until now stay in output.
            Kill();
            return -1;
        }
        ReadMore(20);
    }
    pid = -1;
    exitedOnItsOwn = false;
    // What it wrote last is read to the end of the pipe (bounded: a program
    // it started may hold the pipe open), the last unfinished line too.
    const long long drained = NowMs() + 2000;
    while (pipe >= 0 && ReadMore(20) && NowMs() < drained) {
    }
    output += pending;
    pending.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The status is kept, so that Finish after it still gives it and the
// program's last output.
bool HelperProcess::Exited() {
    if (pid <= 0) return true;
    // Keeps the pipe from filling up while a test polls Exited in a loop.
    ReadMore(0);
    if (waitpid(pid, &exitStatus, WNOHANG) != pid) return false;
    pid = -1;
    exitedOnItsOwn = true;
    return true;
}

void HelperProcess::Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait is for the child's end only. exitedOnItsOwn stays
    // false, which makes a later Finish return -1.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

int RunProgram(const std::vector<std::string> &arguments, std::string *output, int timeoutMs) {
    HelperProcess program;
    if (!program.Start(arguments)) return -1;
    const int status = program.Finish(timeoutMs);
    // Copied after Finish, which adds the last line without a newline. When Start fails, *output
    // is left untouched.
    if (output) *output = program.Output();
    return status;
}

std::string FindProgram(const std::string &name) {
    // A name with a slash is taken as a path and not searched for, as a shell does.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    // Added at the end, so a program in PATH wins over one in the sbin folders.
    directories += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= directories.size()) {
        const size_t end = directories.find(':', start);
        const std::string directory = directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = directory + "/" + name;
        // An empty entry, as between the colons of "/opt/bin::/usr/bin", is skipped and not read
        // as the current directory.
        if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::string();
}

TemporaryDirectory::TemporaryDirectory() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/kelvor-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ended by a zero.
    // If it fails, path stays empty and Valid is false.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    if (path.empty()) return;
    RunProgram({"rm", "-rf", path});
}

bool TemporaryDirectory::Write(const std::string &name, const std::string &contents) const {
    FILE *file = std::fopen(File(name).c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It stands first
    // so that the file is closed after a short write too.
    return std::fclose(file) == 0 && written;
}

bool TestCertificates::Make(const TemporaryDirectory &directory, std::string *error) {
    if (!directory.Valid() || FindProgram("openssl").empty()) {
        if (error) *error = "openssl is not installed";
        return false;
    }
    const std::string d = directory.Path() + "/";
    // -nodes leaves the key unencrypted, so a server can load it without asking for a passphrase.
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto run = [&](std::vector<std::string> arguments) {
        std::string text;
        const int status = RunProgram(arguments, &text);
        if (status != 0 && error) *error = "openssl failed: " + text;
        return status == 0;
    };
    auto selfSigned = [&](const std::string &name, const std::string &subject) {
        std::vector<std::string> arguments = {"openssl", "req", "-x509", "-days", "2", "-subj", subject};
        arguments.insert(arguments.end(), key.begin(), key.end());
        arguments.insert(arguments.end(), {"-keyout", d + name + ".key", "-out", d + name + ".pem"});
        return run(arguments);
    };
    // A server certificate for altNames, signed by the CA called ca.
    auto signedBy = [&](const std::string &ca, const std::string &name, const std::string &altNames) {
        std::vector<std::string> request = {"openssl", "req", "-new", "-subj", "/CN=kelvor test server"};
        request.insert(request.end(), key.begin(), key.end());
        request.insert(request.end(), {"-keyout", d + name + ".key", "-out", d + name + ".csr"});
        // Signing with x509 -req does not take extensions over from the request by default, so the
        // names go in through a file of their own.
        if (!run(request) || !directory.Write(name + ".ext", "subjectAltName=" + altNames + "\n")) return false;
        return run({"openssl", "x509", "-req", "-days", "2", "-in", d + name + ".csr", "-CA", d + ca + ".pem", "-CAkey",
                    d + ca + ".key", "-CAcreateserial", "-extfile", d + name + ".ext", "-out", d + name + ".pem"});
    };
    // Both CAs come first because signedBy reads their key and certificate. "wrong" differs from
    // "server" in its names and "untrusted" in its issuer, so each gives a client one reason to
    // refuse.
    if (!selfSigned("ca", "/CN=kelvor test CA") || !selfSigned("stranger", "/CN=kelvor untrusted CA") ||
        !signedBy("ca", "server", "DNS:localhost,IP:127.0.0.1") || !signedBy("ca", "wrong", "DNS:wrong.test") ||
        !signedBy("stranger", "untrusted", "DNS:localhost,IP:127.0.0.1"))
        return false;
    // Set only after all the files were made, so a failed Make leaves the fields as they were.
    caFile = d + "ca.pem";
    serverCertificate = d + "server.pem";
    serverKey = d + "server.key";
    wrongNameCertificate = d + "wrong.pem";
    wrongNameKey = d + "wrong.key";
    untrustedCertificate = d + "untrusted.pem";
    untrustedKey = d + "untrusted.key";
    return true;
}

#endif

} // namespace KelvorTest
