// The first byte chooses what the rest feeds:
//
//   even  a telnet line editor, the rest as received segments (a length
//         byte, then that many bytes), with echo switched on and off;
//   odd   a console server with the Kelvor parser (without a peer, so that
//         nothing starts), the logger and a recording parser, over a
//         transport held in memory: the rest as events (users arriving and
//         leaving, lines, log lines), with or without a console password.
//
// Nothing may crash or read past the input; every line the editor completes
// holds 1 to 2047 printable characters; every line a parser is given, and
// every log line sent, stays within 2047 bytes, and a log line ends in
// "\r\n".
#include "ConsoleServer.h"
#include "ConsoleTestSupport.h"
#include "KelvorCommandParser.h"
#include "LogCommandParser.h"
#include "TelnetLineEditor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Kelvor;
using namespace KelvorTest;

// Reads the input front to back; past its end every value is 0.
class Input {
  public:
    Input(const uint8_t *input, size_t inputSize) : data(input), size(inputSize) {}
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::string Bytes(size_t most) {
        const size_t count = std::min(most, size - at);
        std::string bytes(reinterpret_cast<const char *>(data + at), count);
        at += count;
        return bytes;
    }
    // Up to a line feed (not kept), or the end.
    std::string Line() {
        std::string line;
        while (at < size && data[at] != '\n') line += static_cast<char>(data[at++]);
        if (at < size) ++at;
        return line;
    }

  private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

// ---------------------------------------------------------------- the line editor

struct DiscardingReply : TelnetLineEditor::Reply {
    void Send(const char *, size_t length) override { total += length; }
    size_t total = 0;
};

void FuzzLineEditor(Input &input) {
    TelnetLineEditor editor;
    DiscardingReply reply;
    while (!input.Done()) {
        const uint8_t header = input.Byte();
        if (header == 0xFF) {
            editor.SetEcho(!editor.Echo());
            continue;
        }
        const std::string segment = input.Bytes(header);
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(segment.data());
        size_t offset = 0;
        const size_t echoedBefore = reply.total;
        while (editor.Feed(bytes, segment.size(), &offset, reply)) {
            const size_t length = editor.LineLength();
            Check(length >= 1 && length <= TelnetLineEditor::LINE_SIZE - 1);
            Check(std::strlen(editor.Line()) == length);
            for (size_t i = 0; i < length; ++i)
                Check(editor.Line()[i] >= 32 && editor.Line()[i] <= 126);
            editor.ForgetLine();
        }
        Check(offset == segment.size());
        // Three bytes a key at most (a backspace), or one recall.
        Check(reply.total - echoedBefore <= std::max<size_t>(3 * segment.size(), 2 * TelnetLineEditor::LINE_SIZE));
    }
}

// ---------------------------------------------------------------- the console

// Checks what the console gives its parsers.
class CheckingParser : public RecordingParser {
  public:
    bool OnCommand(const char *command, unsigned count, char **parameters, TransportInterface *transport,
                   const SystemAddress &to, const char *original) override {
        Check(std::strlen(original) <= ConsoleServer::MAX_LINE_LENGTH);
        Check(count <= ConsoleServer::MAX_PARAMETERS && parameters[count] == nullptr);
        const bool result = RecordingParser::OnCommand(command, count, parameters, transport, to, original);
        originals.clear();
        return result;
    }
};

void FuzzConsole(Input &input, bool withPassword) {
    MemoryTransport transport;
    ConsoleServer console;
    KelvorCommandParser commands;
    LogCommandParser logger;
    CheckingParser parser;
    console.AddCommandParser(&commands);
    console.AddCommandParser(&logger);
    console.AddCommandParser(&parser);
    console.SetPrompt("> ");
    if (withPassword) console.SetPassword("pw");
    console.SetTransportProvider(&transport, 0);
    const SystemAddress users[] = {SystemAddress("10.0.0.1", 1000), SystemAddress("10.0.0.2", 2000)};

    while (!input.Done()) {
        const uint8_t event = input.Byte();
        const SystemAddress &user = users[event & 1];
        switch ((event >> 1) % 4) {
        case 0: transport.Arrive(user); break;
        case 1: transport.Leave(user); break;
        case 2: transport.Type(user, input.Line()); break;
        case 3: {
            const std::string channel = input.Bytes(input.Byte() % 8).c_str();
            const std::string text = input.Line();
            transport.Take(user);
            logger.WriteLog(channel.c_str(), "%s", text.c_str());
            const std::string sent = transport.Take(user);
            Check(sent.size() <= LogCommandParser::LINE_SIZE - 1);
            Check(sent.empty() || (sent.size() >= 2 && sent.compare(sent.size() - 2, 2, "\r\n") == 0));
            break;
        }
        }
        console.Update();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    Input input(data + 1, size - 1);
    if ((data[0] & 1) == 0) FuzzLineEditor(input);
    else FuzzConsole(input, (data[0] & 2) != 0);
    return 0;
}
