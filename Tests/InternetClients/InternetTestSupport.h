// Helpers of the internet clients' tests: the Python servers of Tests/Helpers
// (aiosmtpd among them, which Debian installs for /usr/bin/python3 only),
// reading what they print, and test-only secrets.
#pragma once

#include "HelperProcess.h"
#include "TCPInterface.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KelvorTest {

// /usr/bin/python3 where it exists, else python3 from PATH; empty when none.
std::string SystemPython();
// True when SystemPython() can import aiosmtpd.
bool HasAiosmtpd();
// Starts a helper of Tests/Helpers with SystemPython(); its port is what it
// printed. False, with the reason, when it did not start.
bool StartHelper(HelperProcess *process, const std::string &script, const std::vector<std::string> &arguments,
                 int *port, std::string *error);

// Every line of the process's output that starts with prefix, once there are
// count of them or timeoutMs has passed (fewer then).
std::vector<std::string> WaitForLines(HelperProcess &process, const std::string &prefix, size_t count,
                                      int timeoutMs = 30000);
// The lines of the output so far that start with prefix.
std::vector<std::string> LinesWithPrefix(const std::string &output, const std::string &prefix);

std::string ToHex(const std::string &bytes);
std::string FromHex(const std::string &hex);

// A value of the JSON the helpers print: objects, arrays, strings, true,
// false and null (numbers are not used).
struct Json {
    enum Kind { NONE, OBJECT, ARRAY, STRING, BOOLEAN };
    Kind kind = NONE;
    std::string text;
    bool boolean = false;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // A field, or a value of kind NONE.
    const Json &operator[](const std::string &name) const;
    // A string field decoded from hex.
    std::string Hex(const std::string &name) const { return FromHex((*this)[name].text); }
};
bool ParseJson(const std::string &text, Json *out);

// Letters and digits from the system's random source: credentials that
// exist for one test only.
std::string TestSecret(size_t length = 24);

// A server in this process that plays a script on the first connection it
// accepts, with the steps of Tests/Helpers/smtp_script_server.py ("send:TEXT"
// with the text as it stands, "line", "data"). For builds where no helper
// program runs (Windows under Wine); elsewhere the tests use the real servers.
class InProcessScriptServer {
  public:
    explicit InProcessScriptServer(std::vector<std::string> steps);
    ~InProcessScriptServer();
    InProcessScriptServer(const InProcessScriptServer &) = delete;
    InProcessScriptServer &operator=(const InProcessScriptServer &) = delete;

    unsigned short Port() const { return port; }
    // The lines the client sent so far.
    std::vector<std::string> Lines();

  private:
    void Run();
    bool ReadLine(Kelvor::SystemAddress client, std::string *pending);

    Kelvor::TCPInterface *tcp;
    unsigned short port = 0;
    std::vector<std::string> steps;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace KelvorTest
