#include "SmtpReplyReader.h"

#include <cstring>

namespace Kelvor {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The line's start could still begin a reply line: a code of 2xx to 5xx,
// then a separator, as far as the bytes go.
bool PlausibleStart(const char *line, size_t length) {
    if (length > 0 && (line[0] < '2' || line[0] > '5')) return false;
    for (size_t i = 1; i < 3 && i < length; ++i)
        if (!IsDigit(line[i])) return false;
    if (length > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\r' && line[3] != '\n') return false;
    return true;
}

int CodeOf(const char *line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

// Whether text (up to end) holds word as a whole word, without regard to case.
bool HasWord(const char *text, const char *end, const char *word) {
    const size_t length = std::strlen(word);
    for (const char *at = text; at + length <= end; ++at) {
        if (at != text && !IsSpace(at[-1]) && at[-1] != '=') continue;
        size_t i = 0;
        while (i < length && (at[i] | 0x20) == (word[i] | 0x20)) ++i;
        if (i < length) continue;
        const char after = at + length < end ? at[length] : ' ';
        if (IsSpace(after) || after == '\r' || after == '\n' || after == '=') return true;
    }
    return false;
}

} // namespace

void SmtpReplyReader::Clear() {
    used = 0;
    replyLength = 0;
    code = 0;
    garbled = false;
    buffer[0] = 0;
}

void SmtpReplyReader::Add(const char *bytes, size_t length) {
    if (garbled || length == 0) return;
    // A reply (with what follows it) that does not fit is no reply this
    // reader takes; Next reports it once the buffer is full.
    const size_t room = MOST_REPLY_BYTES - used;
    const size_t taken = length < room ? length : room;
    std::memcpy(buffer + used, bytes, taken);
    used += taken;
    buffer[used] = 0;
    if (taken < length) garbled = true;
}

SmtpReplyReader::Result SmtpReplyReader::Garbled() {
    garbled = true;
    replyLength = 0;
    return REPLY_GARBLED;
}

SmtpReplyReader::Result SmtpReplyReader::Next() {
    if (replyLength > 0) {
        std::memmove(buffer, buffer + replyLength, used - replyLength);
        used -= replyLength;
        buffer[used] = 0;
        replyLength = 0;
    }
    // Lines before a full buffer are still read: a reply that fits is taken.
    int replyCode = 0;
    for (size_t start = 0; start < used;) {
        const char *line = buffer + start;
        const char *newline = static_cast<const char *>(std::memchr(line, '\n', used - start));
        const size_t length = newline != nullptr ? static_cast<size_t>(newline - line) : used - start;
        if (!PlausibleStart(line, length) || length > MOST_LINE_BYTES) return Garbled();
        if (newline == nullptr) break;
        const size_t textLength = length > 0 && line[length - 1] == '\r' ? length - 1 : length;
        if (textLength < 3) return Garbled();
        const int lineCode = CodeOf(line);
        if (replyCode != 0 && lineCode != replyCode) return Garbled();
        replyCode = lineCode;
        start += length + 1;
        if (textLength == 3 || line[3] != '-') {
            code = replyCode;
            replyLength = start;
            return REPLY_READY;
        }
    }
    return garbled ? Garbled() : REPLY_INCOMPLETE;
}

bool SmtpReplyReader::Offers(const char *keyword, const char *alsoWord) const {
    const size_t keywordLength = std::strlen(keyword);
    for (size_t start = 0; start < replyLength;) {
        const char *line = buffer + start;
        const char *newline = static_cast<const char *>(std::memchr(line, '\n', replyLength - start));
        const char *end = newline != nullptr ? newline : buffer + replyLength;
        start = static_cast<size_t>(end - buffer) + 1;
        const char *text = line + 4;
        if (end - line < 4 || static_cast<size_t>(end - text) < keywordLength) continue;
        size_t i = 0;
        while (i < keywordLength && (text[i] | 0x20) == (keyword[i] | 0x20)) ++i;
        if (i < keywordLength) continue;
        const char after = text + keywordLength < end ? text[keywordLength] : ' ';
        if (!IsSpace(after) && after != '\r' && after != '=') continue;
        if (alsoWord == nullptr || HasWord(text + keywordLength, end, alsoWord)) return true;
    }
    return false;
}

} // namespace Kelvor
