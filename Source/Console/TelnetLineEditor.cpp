#include "TelnetLineEditor.h"

#include <cstring>

namespace Kelvor {

namespace {

const unsigned char BACKSPACE = 8;
const unsigned char TAB = 9;
const unsigned char LINE_FEED = 10;
const unsigned char ESCAPE = 27;

void Wipe(char *text, size_t size) {
    volatile char *bytes = text;
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

} // namespace

TelnetLineEditor::Segment TelnetLineEditor::Classify(const unsigned char *data, size_t length) {
    if (length == 3 && data[0] == ESCAPE && data[1] == '[' && data[2] == 'A') return Segment::RECALL;
    if (length == 0 || data[0] > 126 || data[0] == TAB || data[0] == ESCAPE) return Segment::IGNORED;
    return Segment::KEYS;
}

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

bool TelnetLineEditor::Recall(char *out, size_t *outLength) {
    *outLength = 0;
    const size_t lastLength = std::strlen(lastLine);
    if (!echo || lastLength == 0) return false;
    std::memset(out, BACKSPACE, lineLength);
    std::memcpy(out + lineLength, lastLine, lastLength);
    *outLength = lineLength + lastLength;
    std::memcpy(lineBuffer, lastLine, lastLength + 1);
    lineLength = lastLength;
    return true;
}

void TelnetLineEditor::ForgetLine() {
    Wipe(lineBuffer, completedLength + 1);
    completedLength = 0;
}

} // namespace Kelvor
