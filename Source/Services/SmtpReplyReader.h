// Reads SMTP replies out of a connection's bytes, however the reads split
// them. A reply is one or more lines: "NNN-text" for every line but the last,
// "NNN text" or "NNN" for the last, all with the same code, each ended by
// CR LF (a bare LF is taken too). A reply counts only once its last line has
// arrived, and its code decides it: a code that merely appears in the text
// ("550 5.1.1 <user250@x>") means nothing.
//
// What a server sends is bounded: a reply longer than the buffer, or a line
// longer than MOST_LINE_BYTES, is garbled, as is a line that does not start
// with a code of 2xx to 5xx.
#pragma once

#include <cstddef>

namespace Kelvor {

class SmtpReplyReader {
  public:
    enum Result {
        REPLY_INCOMPLETE, // more bytes are needed
        REPLY_READY,      // Code() and Text() hold the reply
        REPLY_GARBLED     // the bytes are no SMTP reply; nothing more is read
    };

    static const size_t MOST_REPLY_BYTES = 65536;
    static const size_t MOST_LINE_BYTES = 2048;

    SmtpReplyReader() = default;
    SmtpReplyReader(const SmtpReplyReader &) = delete;
    SmtpReplyReader &operator=(const SmtpReplyReader &) = delete;

    // Forgets every byte and the garbled state.
    void Clear();
    // Bytes that arrived, kept after those not yet read.
    void Add(const char *bytes, size_t length);
    // The next reply. A ready reply stays in Code() and Text() until the
    // next call, which drops it.
    Result Next();

    int Code() const { return code; }
    // The reply's lines as they arrived; TextLength() bytes, then a zero.
    const char *Text() const { return buffer; }
    size_t TextLength() const { return replyLength; }
    // Bytes after the ready reply (or all of them, with none ready).
    bool HasUnreadBytes() const { return used > replyLength; }
    // The ready reply has a line whose text, after the code and its
    // separator, starts with keyword as a word ("STARTTLS", "AUTH").
    // With alsoWord, that line must also hold alsoWord as a word after it
    // ("AUTH LOGIN PLAIN" offers "AUTH" with "PLAIN").
    bool Offers(const char *keyword, const char *alsoWord = nullptr) const;

  private:
    Result Garbled();

    char buffer[MOST_REPLY_BYTES + 1] = {0};
    size_t used = 0;
    size_t replyLength = 0; // of the ready reply, dropped by the next Next
    int code = 0;
    bool garbled = false;
};

} // namespace Kelvor
