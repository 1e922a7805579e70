// The line a telnet user is typing: keys edit it (backspace, line feed,
// printable characters), the up arrow recalls the last line, and what is
// typed is echoed back unless echo is off. One per connected user.
#pragma once

#include <cstddef>

namespace Kelvor {

class TelnetLineEditor {
  public:
    static constexpr size_t LINE_SIZE = 2048;
    // The most bytes one key echoes (a backspace: 8, ' ', 8).
    static constexpr size_t MAX_KEY_ECHO = 3;
    // The most bytes Recall sends: a backspace per typed character, then the line.
    static constexpr size_t MAX_RECALL = 2 * (LINE_SIZE - 1);

    enum class Segment {
        KEYS,   // typed text, to go through Key byte by byte
        RECALL, // the up arrow, alone in its segment
        IGNORED // other escape sequences, tab, telnet commands, bytes above 126
    };
    // What a received segment is, judged as a whole.
    static Segment Classify(const unsigned char *data, size_t length);

    TelnetLineEditor();
    ~TelnetLineEditor();
    TelnetLineEditor(const TelnetLineEditor &) = delete;
    TelnetLineEditor &operator=(const TelnetLineEditor &) = delete;

    // A new user on this connection: nothing typed, nothing to recall.
    void Reset(bool echoOn);
    void SetEcho(bool on) { echo = on; }
    bool Echo() const { return echo; }

    // One key. Its echo goes into echoOut (MAX_KEY_ECHO bytes), its length
    // into *echoLength (0 with echo off). True when the key completed a
    // non-empty line (Line() until the next key); a line typed with echo off
    // is not kept for recall.
    bool Key(unsigned char key, char *echoOut, size_t *echoLength);
    // The up arrow: false when there is nothing to recall (or echo is off).
    // Otherwise out (MAX_RECALL bytes) gets a backspace per character typed
    // so far and the last line, *outLength their count, and the last line
    // becomes the line being typed.
    bool Recall(char *out, size_t *outLength);

    const char *Line() const { return lineBuffer; }
    size_t LineLength() const { return completedLength; }
    // Overwrites the completed line (it may have been a password).
    void ForgetLine();

  private:
    char lineBuffer[LINE_SIZE];
    char lastLine[LINE_SIZE];
    size_t lineLength;
    size_t completedLength;
    bool echo;
};

} // namespace Kelvor
