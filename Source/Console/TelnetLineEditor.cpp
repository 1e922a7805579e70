#include "TelnetLineEditor.h"

#include <cstring>

namespace Kelvor {

namespace {

const unsigned char BACKSPACE = 8;
const unsigned char TAB = 9;
const unsigned char LINE_FEED = 10;
const unsigned char ESCAPE = 27;

// The most bytes one key echoes (a backspace: 8, ' ', 8).
const size_t MAX_KEY_ECHO = 3;
// Echo is collected and sent in blocks of this size at most.
const size_t ECHO_BLOCK = 1024;

void Wipe(char *text, size_t size) {
    volatile char *bytes = text;
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

bool IsUpArrow(const unsigned char *data, size_t length) {
    return length == 3 && data[0] == ESCAPE && data[1] == '[' && data[2] == 'A';
}

} // namespace

TelnetLineEditor::TelnetLineEditor() { Reset(true); }

TelnetLineEditor::~TelnetLineEditor() {
    Wipe(lineBuffer, sizeof(lineBuffer));
    Wipe(lastLine, sizeof(lastLine));
}

void TelnetLineEditor::Reset(bool echoOn) {
    Wipe(lineBuffer, sizeof(lineBuffer));
    Wipe(lastLine, sizeof(lastLine));
    lineLength = 0;
    completedLength = 0;
    echo = echoOn;
}

bool TelnetLineEditor::Feed(const unsigned char *data, size_t length, size_t *offset, Reply &reply) {
    if (*offset == 0) {
        if (IsUpArrow(data, length)) {
            Recall(reply);
            *offset = length;
            return false;
        }
        if (length == 0 || data[0] > 126 || data[0] == TAB || data[0] == ESCAPE) {
            *offset = length;
            return false;
        }
    }
    char echoed[ECHO_BLOCK];
    size_t echoedLength = 0;
    bool completed = false;
    while (*offset < length && !completed) {
        size_t keyEcho = 0;
        completed = Key(data[(*offset)++], echoed + echoedLength, &keyEcho);
        echoedLength += keyEcho;
        if (echoedLength + MAX_KEY_ECHO > sizeof(echoed)) {
            reply.Send(echoed, echoedLength);
            echoedLength = 0;
        }
    }
    if (echoedLength > 0) reply.Send(echoed, echoedLength);
    return completed;
}

bool TelnetLineEditor::Key(unsigned char key, char *echoOut, size_t *echoLength) {
    *echoLength = 0;
    if (echo) {
        echoOut[(*echoLength)++] = static_cast<char>(key);
        // Backspace, space, backspace: the character goes from the screen too.
        if (key == BACKSPACE) {
            echoOut[(*echoLength)++] = ' ';
            echoOut[(*echoLength)++] = static_cast<char>(BACKSPACE);
        }
    }
    if (key == BACKSPACE) {
        if (lineLength > 0) lineBuffer[--lineLength] = '\0';
        return false;
    }
    if (key == LINE_FEED) {
        lineBuffer[lineLength] = '\0';
        completedLength = lineLength;
        lineLength = 0;
        if (completedLength == 0) return false;
        if (echo) std::memcpy(lastLine, lineBuffer, completedLength + 1);
        return true;
    }
    // Carriage returns and every other control byte are not part of a line;
    // beyond LINE_SIZE - 1 characters the rest of the line is dropped.
    if (key >= 32 && key <= 126 && lineLength < LINE_SIZE - 1) lineBuffer[lineLength++] = static_cast<char>(key);
    return false;
}

// A backspace for every character typed so far, then the last line, in one
// message; the last line becomes the line being typed. Nothing with echo
// off: what it would show is not to be shown.
void TelnetLineEditor::Recall(Reply &reply) {
    const size_t lastLength = std::strlen(lastLine);
    if (!echo || lastLength == 0) return;
    char out[2 * LINE_SIZE];
    std::memset(out, BACKSPACE, lineLength);
    std::memcpy(out + lineLength, lastLine, lastLength);
    reply.Send(out, lineLength + lastLength);
    std::memcpy(lineBuffer, lastLine, lastLength + 1);
    lineLength = lastLength;
}

void TelnetLineEditor::ForgetLine() {
    Wipe(lineBuffer, completedLength + 1);
    completedLength = 0;
}

} // namespace Kelvor
