// Programs a test runs beside itself: the Python servers of Tests/Helpers,
// nginx, openssl. They run on POSIX systems only (Supported() is false in
// the Windows build, whose tests skip them), are started by the test and
// killed by their pid when the object goes, so a failing test leaves none
// behind.
#pragma once

#include <string>
#include <vector>

namespace KelvorTest {

class HelperProcess {
  public:
    static bool Supported();

    HelperProcess() = default;
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    // Runs arguments[0] (looked up in PATH) with the rest as its arguments,
    // in workingDirectory when given; its standard output and error come
    // back through ReadLine.
    bool Start(const std::vector<std::string> &arguments, const std::string &workingDirectory = "");
    // Reads until a line starting with prefix arrives (true, the line in
    // *line) or the program ends or timeoutMs passes (false).
    bool WaitForLine(const std::string &prefix, std::string *line, int timeoutMs = 30000);
    // The port in the first line "PORT n" (the Python helpers) or
    // "ACCEPT host:n" (openssl s_server); 0 when none came.
    int WaitForPort(int timeoutMs = 30000);
    // Every line read so far.
    const std::string &Output() const { return output; }
    // Waits for the program to end, reading what it writes; its exit status,
    // or -1 when it was killed or did not end in time (it is killed then).
    int Finish(int timeoutMs = 30000);
    // True once the program has ended (it is not waited for); Finish then
    // gives its status and reads the rest of its output.
    bool Exited();
    void Kill();

  private:
    bool ReadMore(int timeoutMs);

    int pid = -1;
    // Exited saw the program end: Finish gives exitStatus.
    bool exitedOnItsOwn = false;
    int exitStatus = 0;
    int pipe = -1;
    std::string pending; // read, not yet a whole line
    std::string output;
};

// Runs a program to its end; its exit status, -1 when it could not run or
// took longer than timeoutMs. What it wrote goes to *output when given.
int RunProgram(const std::vector<std::string> &arguments, std::string *output = nullptr, int timeoutMs = 60000);

// The program's path, found in PATH or the sbin folders (nginx lives
// there, which a user's PATH may lack); empty when it is not installed.
std::string FindProgram(const std::string &name);

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    bool Valid() const { return !path.empty(); }
    const std::string &Path() const { return path; }
    std::string File(const std::string &name) const { return path + "/" + name; }
    bool Write(const std::string &name, const std::string &contents) const;

  private:
    std::string path;
};

// Certificates made with openssl for the TLS tests: a test CA, a server
// certificate it signed for localhost and 127.0.0.1, one it signed for
// wrong.test, and a server certificate for localhost from a CA that no one
// trusts. All keys are EC P-256, which openssl makes in milliseconds.
struct TestCertificates {
    std::string caFile;
    std::string serverCertificate, serverKey;
    std::string wrongNameCertificate, wrongNameKey;
    std::string untrustedCertificate, untrustedKey;

    // False (with the reason in *error) when openssl is missing or failed.
    bool Make(const TemporaryDirectory &directory, std::string *error);
};

// The directory of the helper scripts (Tests/Helpers).
std::string HelpersDirectory();

} // namespace KelvorTest
