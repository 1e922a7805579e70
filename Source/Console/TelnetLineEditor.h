// The line a telnet user is typing. Received segments are worked through
// here: keys edit the line (backspace, line feed, printable characters),
// the up arrow recalls the last line, and what is typed is echoed back
// unless echo is off. One per connected user.
#pragma once

#include <cstddef>

namespace Kelvor {

class TelnetLineEditor {
  public:
    static constexpr size_t LINE_SIZE = 2048;

    // Where the bytes sent back to the user go (echo, recall).
    class Reply {
      public:
        virtual ~Reply() = default;
        virtual void Send(const char *bytes, size_t length) = 0;
    };

    TelnetLineEditor();
    ~TelnetLineEditor();
    TelnetLineEditor(const TelnetLineEditor &) = delete;
    TelnetLineEditor &operator=(const TelnetLineEditor &) = delete;

    // A new user on this connection: nothing typed, nothing to recall.
    void Reset(bool echoOn);
    void SetEcho(bool on) { echo = on; }
    bool Echo() const { return echo; }

    // Works through a received segment from *offset. The segment is judged
    // whole when its work starts (*offset 0): the three bytes of the up arrow
    // alone recall the last line; a segment starting with a tab, an escape
    // or a byte above 126 (other keys, telnet commands) is ignored; any
    // other holds keys. True when a key completed a non-empty line (Line(),
    // until the next call), *offset then pointing past it; false once the
    // segment is worked through. A line typed with echo off is not kept
    // for recall.
    bool Feed(const unsigned char *data, size_t length, size_t *offset, Reply &reply);

    const char *Line() const { return lineBuffer; }
    size_t LineLength() const { return completedLength; }
    // Overwrites the completed line (it may have been a password).
    void ForgetLine();

  private:
    bool Key(unsigned char key, char *echoOut, size_t *echoLength);
    void Recall(Reply &reply);

    char lineBuffer[LINE_SIZE];
    char lastLine[LINE_SIZE];
    size_t lineLength;
    size_t completedLength;
    bool echo;
};

} // namespace Kelvor
