/*
 * Gives the tests two kinds of peer to talk to. One is a Python script run as a child process,
 * which StartHelper starts and whose printed lines LinesWithPrefix and WaitForLines pick out, to
 * be decoded with FromHex or ParseJson. The other is InProcessScriptServer, which plays its steps
 * on a thread of its own and shares the recorded lines with the test through a mutex. A helper
 * must have printed its port before a client can connect, and the script server's thread must be
 * joined before its TCP interface is destroyed.
 */
#include "InternetTestSupport.h"

#include "KelSleep.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace KelvorTest {

std::string SystemPython() {
    FILE *probe = std::fopen("/usr/bin/python3", "rb");
    if (probe != nullptr) {
        std::fclose(probe);
        return "/usr/bin/python3";
    }
    return FindProgram("python3");
}

bool HasAiosmtpd() {
    // An empty path ends the test before RunProgram; otherwise the import's exit status is the
    // answer.
    const std::string python = SystemPython();
    return !python.empty() && RunProgram({python, "-c", "import aiosmtpd.controller"}) == 0;
}

bool StartHelper(HelperProcess *process, const std::string &script, const std::vector<std::string> &arguments,
                 int *port, std::string *error) {
    const std::string python = SystemPython();
    if (python.empty()) {
        *error = "python3 is not installed";
        return false;
    }
    std::vector<std::string> command = {python, HelpersDirectory() + "/" + script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!process->Start(command)) {
        *error = "cannot run " + script;
        return false;
    }
    *port = process->WaitForPort();
    // Port 0 stands for a helper that never reported one. The process object then stays with the
    // caller, and what it printed goes into the message.
    if (*port == 0) {
        *error = script + " did not start: " + process->Output();
        return false;
    }
    return true;
}

std::vector<std::string> LinesWithPrefix(const std::string &output, const std::string &prefix) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < output.size();) {
        const size_t end = output.find('\n', start);
        // A last line without its newline is left out, since the process may still be writing it:
        // "REQUEST ab\nREQUEST c" gives just "REQUEST ab".
        if (end == std::string::npos) break;
        if (output.compare(start, prefix.size(), prefix) == 0) lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> WaitForLines(HelperProcess &process, const std::string &prefix, size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The whole output is searched again in each round, so the result counts lines from the
        // process's start, not from this call. The deadline is tested after the search, so even a
        // timeout of 0 looks once.
        std::vector<std::string> lines = LinesWithPrefix(process.Output(), prefix);
        if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
        // Reads what the process printed meanwhile (no line starts so).
        if (!process.WaitForLine("\x7f", nullptr, 20)) Kelvor::KelSleep(1);
    }
}

std::string ToHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, because a negative char would index before the table. Byte 0xAB gives 10 and 11,
    // so "ab".
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string FromHex(const std::string &hex) {
    // Expects a hex digit. Setting bit 0x20 folds upper case into lower: 'F' becomes 'f', and 'f'
    // - 'a' + 10 is 15.
    auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
    return bytes;
}

namespace {

// Recursive descent over the text, with at as the one shared position, which never moves back.
// After a failure the output may be partly filled.
class JsonReader {
  public:
    explicit JsonReader(const std::string &t) : text(t) {}

    bool Value(Json *out) {
        Skip();
        if (at >= text.size()) return false;
        const char c = text[at];
        // The opening character is only looked at here; Object, Array and String take it
        // themselves.
        if (c == '{') return Object(out);
        if (c == '[') return Array(out);
        if (c == '"') {
            out->kind = Json::STRING;
            return String(&out->text);
        }
        for (const char *word : {"true", "false", "null"}) {
            const std::string w = word;
            if (text.compare(at, w.size(), w) == 0) {
                at += w.size();
                // null gets the same kind as a missing field, so the two cannot be told apart
                // later.
                out->kind = w == "null" ? Json::NONE : Json::BOOLEAN;
                out->boolean = w == "true";
                return true;
            }
        }
        return false;
    }
    bool AtEnd() {
        Skip();
        return at == text.size();
    }

  private:
    void Skip() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
    }
    bool Take(char c) {
        Skip();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Strings hold hex and plain words only: escapes other than \" and \\ are not needed.
    bool String(std::string *out) {
        if (!Take('"')) return false;
        while (at < text.size() && text[at] != '"') {
            // Drops the backslash and keeps the next character, so an escaped quote does not end
            // the string.
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            out->push_back(text[at++]);
        }
        return Take('"');
    }
    bool Object(Json *out) {
        out->kind = Json::OBJECT;
        Take('{');
        // The empty object is handled first because the loop demands a name after each comma; a
        // trailing comma is thus an error.
        if (Take('}')) return true;
        do {
            std::string name;
            Json value;
            if (!String(&name) || !Take(':') || !Value(&value)) return false;
            out->fields[name] = value;
        } while (Take(','));
        return Take('}');
    }
    bool Array(Json *out) {
        out->kind = Json::ARRAY;
        Take('[');
        if (Take(']')) return true;
        do {
            Json value;
            if (!Value(&value)) return false;
            out->items.push_back(value);
        } while (Take(','));
        return Take(']');
    }

    const std::string &text;
    size_t at = 0;
};

} // namespace

const Json &Json::operator[](const std::string &name) const {
    // One shared empty value answers for missing names, so lookups can be chained without checks
    // and never insert.
    static const Json none;
    const auto found = fields.find(name);
    return found != fields.end() ? found->second : none;
}

bool ParseJson(const std::string &text, Json *out) {
    JsonReader reader(text);
    *out = Json();
    return reader.Value(out) && reader.AtEnd();
}

std::string TestSecret(size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::string secret;
    // The subtraction leaves out the terminating zero, so the index stays within the 62 letters
    // and digits.
    for (size_t i = 0; i < length; ++i) secret.push_back(alphabet[source() % (sizeof(alphabet) - 1)]);
    return secret;
}

using namespace Kelvor;

InProcessScriptServer::InProcessScriptServer(std::vector<std::string> s)
    : tcp(TCPInterface::GetInstance()), steps(std::move(s)) {
    if (tcp->Start(0, 1, 1, TCPInterface::NORMAL_PRIORITY, 2, "127.0.0.1")) port = tcp->GetListenPort();
    // Started last, when tcp, port and steps are set, as Run uses them at once. If Start failed,
    // port stays 0 and the thread just waits for stopping.
    thread = std::thread([this] { Run(); });
}

InProcessScriptServer::~InProcessScriptServer() {
    // The flag ends Run's loops, the join waits for that, and only then may the interface go.
    stopping.store(true);
    thread.join();
    TCPInterface::DestroyInstance(tcp);
}

std::vector<std::string> InProcessScriptServer::Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

// Reads one line into lines; false when the client is gone or the server stops.
bool InProcessScriptServer::ReadLine(SystemAddress client, std::string *pending) {
    for (;;) {
        // pending carries bytes over between calls: one packet may hold several lines or part of
        // one. Buffered lines are handed out before a lost connection is looked at.
        const size_t end = pending->find('\n');
        if (end != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(pending->substr(0, end + 1));
            pending->erase(0, end + 1);
            return true;
        }
        if (stopping.load() || tcp->HasLostConnection() == client) return false;
        Packet *packet = tcp->Receive();
        if (packet == nullptr) {
            KelSleep(1);
            continue;
        }
        pending->append(reinterpret_cast<const char *>(packet->data), packet->length);
        tcp->DeallocatePacket(packet);
    }
}

void InProcessScriptServer::Run() {
    SystemAddress client = UNASSIGNED_SYSTEM_ADDRESS;
    while (!stopping.load() && client == UNASSIGNED_SYSTEM_ADDRESS) {
        client = tcp->HasNewIncomingConnection();
        if (client == UNASSIGNED_SYSTEM_ADDRESS) KelSleep(1);
    }
    std::string pending;
    for (const std::string &step : steps) {
        // The five characters of "send:" are cut off and the rest goes out unchanged, so a step
        // must bring its own line end.
        if (step.compare(0, 5, "send:") == 0) {
            tcp->Send(step.data() + 5, static_cast<unsigned int>(step.size() - 5), client, false);
        } else if (step == "line") {
            if (!ReadLine(client, &pending)) return;
        } else if (step == "data") {
            do {
                // Lines keep their line ends, so a lone dot is compared as ".\r\n". After a
                // successful ReadLine there is at least one line for back().
                if (!ReadLine(client, &pending)) return;
            } while (Lines().back() != ".\r\n");
        }
    }
    // The script is over: what else comes is still recorded.
    while (ReadLine(client, &pending)) {
    }
}

} // namespace KelvorTest
