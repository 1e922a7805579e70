/*
 * Turns a response that arrives in arbitrary pieces into one text of headers and decoded body, as
 * a state machine driven by Feed. While the head is being read, bytes gather until the empty line;
 * the parsed headers then choose a framing, and what is left of the same piece goes through the
 * body path. Both paths store through Append, which enforces the size bound and keeps a zero after
 * the text. An interim response resets the reader, and the loop goes straight on to the next head.
 * Completion or failure stops Feed, which returns the count of bytes it used.
 */
#include "HTTPResponseReader.h"

#include "KelMemoryOverride.h"

#include <cstring>

namespace Kelvor {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Gives 0 to 15, or -1 for any other character; the -1 is what ends the digits of a chunk size.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text [begin, end) equals name, whatever the case.
bool SameName(const char *begin, const char *end, const char *name) {
    // name must be passed in lower case, since only the text's side is lowered: "Content-Length"
    // as name would match nothing.
    const size_t length = std::strlen(name);
    if (static_cast<size_t>(end - begin) != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (Lower(begin[i]) != name[i]) return false;
    return true;
}

// The text [begin, end) holds word, whatever the case.
bool Contains(const char *begin, const char *end, const char *word) {
    // The word may stand anywhere in the text, so "gzip, chunked" holds "chunked". A text shorter
    // than the word holds nothing.
    const size_t length = std::strlen(word);
    for (const char *at = begin; at + length <= end; ++at)
        if (SameName(at, at + length, word)) return true;
    return false;
}

} // namespace

// The bound counts the header block and the decoded body together, without the terminating zero.
HTTPResponseReader::HTTPResponseReader(size_t most) : mostBytes(most) {}

HTTPResponseReader::~HTTPResponseReader() { kelFree_Ex(text, _FILE_AND_LINE_); }

void HTTPResponseReader::Reset() {
    const size_t most = mostBytes;
    const bool head = headRequest;
    // The text is released here, so pointers taken from Text() or into the header block must not
    // be used after a reset.
    kelFree_Ex(text, _FILE_AND_LINE_);
    text = nullptr;
    textLength = textCapacity = 0;
    state = READING_HEAD;
    framing = FRAMING_UNKNOWN;
    statusCode = 0;
    statusLineEnd = bodyOffset = 0;
    contentLength = -1;
    bodyLeft = 0;
    closes = false;
    chunkPart = CHUNK_SIZE;
    lineLength = trailerBytes = 0;
    failure = "";
    mostBytes = most;
    headRequest = head;
}

// Returns false so that a parser can end with "return Fail(...)". Just the pointer is stored, so
// the reason must outlive the reader, as a string literal does.
bool HTTPResponseReader::Fail(const char *reason) {
    state = FAILED;
    failure = reason;
    return false;
}

bool HTTPResponseReader::Append(const char *data, size_t length) {
    if (length == 0) return true;
    // textLength stays at or below mostBytes, so this subtraction cannot wrap, while adding the
    // two lengths first could.
    if (length > mostBytes - textLength) return Fail("the response is larger than allowed");
    if (textLength + length + 1 > textCapacity) {
        // Capacity doubles from 256: 1000 bytes into an empty text need 1001 with the zero, so it
        // goes 256, 512, 1024. The cap of mostBytes + 1 below still leaves enough room, because
        // the check above limits textLength + length to mostBytes.
        size_t capacity = textCapacity < 256 ? 256 : textCapacity * 2;
        while (capacity < textLength + length + 1) capacity *= 2;
        if (capacity > mostBytes + 1) capacity = mostBytes + 1;
        // The result goes into its own pointer first, so that text still holds the old block's
        // address for the destructor when growing fails.
        char *grown = static_cast<char *>(kelRealloc_Ex(text, capacity, _FILE_AND_LINE_));
        if (grown == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            return Fail("out of memory");
        }
        text = grown;
        textCapacity = capacity;
    }
    std::memcpy(text + textLength, data, length);
    textLength += length;
    text[textLength] = 0;
    return true;
}

size_t HTTPResponseReader::Feed(const char *data, size_t length) {
    size_t used = 0;
    while (used < length && (state == READING_HEAD || state == READING_BODY)) {
        // The state is looked at again on each pass, so one piece can hold an interim head, the
        // real head and the body.
        const size_t step = state == READING_HEAD ? FeedHead(data + used, length - used)
                                                  : FeedBody(data + used, length - used);
        used += step;
        // A step that used nothing would repeat forever with the same input, so the loop ends
        // here.
        if (step == 0 && state != COMPLETE && state != FAILED) break;
    }
    return used;
}

size_t HTTPResponseReader::FeedHead(const char *data, size_t length) {
    size_t skipped = 0;
    // Blank lines before a status line (left over from a response before) are passed over.
    while (textLength == 0 && skipped < length && (data[skipped] == '\r' || data[skipped] == '\n')) ++skipped;
    data += skipped;
    length -= skipped;
    if (length == 0) return skipped;

    const size_t before = textLength;
    // before is below MOST_HEAD_BYTES here, since reaching that size without an empty line fails
    // at the end of this method; room is therefore at least 1.
    const size_t room = MOST_HEAD_BYTES - before;
    const size_t taken = length < room ? length : room;
    if (!Append(data, taken)) return skipped + taken;
    if (statusLineEnd == 0) {
        const char *newline = static_cast<const char *>(std::memchr(text, '\n', textLength));
        if (newline != nullptr) {
            statusLineEnd = static_cast<size_t>(newline - text) + 1;
            // The status line is checked as soon as its newline is in, so a peer that speaks
            // something else fails before a whole header block has been gathered.
            if (!ParseStatusLine()) return skipped + taken;
        }
    }
    // The header block ends at the first empty line.
    const size_t from = before > 3 ? before - 3 : 0;
    // The search goes back three bytes because the empty line may be split across reads: if the
    // last read ended in "\r\n\r", the "\n" arriving now completes it. Earlier bytes have been
    // searched already.
    for (size_t i = from; i + 4 <= textLength; ++i) {
        if (std::memcmp(text + i, "\r\n\r\n", 4) != 0) continue;
        bodyOffset = i + 4;
        // What followed the header block is body, read as such below.
        const size_t bodyBytes = textLength - bodyOffset;
        // The body bytes are cut off the text again and not counted as used, so Feed passes them
        // to FeedBody. Left in place, they would skip the length count and the chunk decoding.
        textLength = bodyOffset;
        text[textLength] = 0;
        if (!ParseHeaders()) return skipped + taken - bodyBytes;
        StartBody();
        // Uses local counts alone, because StartBody may have reset the members for an interim
        // response.
        return skipped + taken - bodyBytes;
    }
    if (textLength >= MOST_HEAD_BYTES) Fail("the response's header block is too long");
    return skipped + taken;
}

// "HTTP/x.y NNN reason": the code is the three digits after the first blank.
bool HTTPResponseReader::ParseStatusLine() {
    const char *status = text;
    const size_t length = statusLineEnd;
    if (length < 12 || std::memcmp(status, "HTTP/", 5) != 0) return Fail("no HTTP status line");
    size_t at = 5;
    while (at < length && status[at] != ' ') ++at;
    if (at + 4 >= length) return Fail("no HTTP status line");
    int code = 0;
    // For "HTTP/1.1 200 OK" the blank is at 8, the digits at 9 to 11, and the character at 12 must
    // end the code, so "2000" is refused.
    for (size_t i = at + 1; i < at + 4; ++i) {
        if (status[i] < '0' || status[i] > '9') return Fail("no HTTP status line");
        code = code * 10 + (status[i] - '0');
    }
    const char after = status[at + 4];
    if ((after != ' ' && after != '\r' && after != '\n') || code < 100) return Fail("no HTTP status line");
    statusCode = code;
    // Until ParseHeaders runs, closes just records that the version is 1.0; ParseHeaders reads it
    // first and then sets the final value.
    closes = std::memcmp(status, "HTTP/1.0", 8) == 0;
    return true;
}

bool HTTPResponseReader::ParseHeaders() {
    const bool oldVersion = closes;
    bool keepAlive = false, close = false, chunked = false;
    // Leaves out the empty line's own CRLF, so the loop sees whole header lines; without headers,
    // end equals the first lineStart and the loop does not run.
    const char *end = text + bodyOffset - 2;
    for (const char *lineStart = text + statusLineEnd; lineStart < end;) {
        const char *lineEnd = static_cast<const char *>(std::memchr(lineStart, '\n', static_cast<size_t>(end - lineStart)));
        if (lineEnd == nullptr) lineEnd = end;
        const char *valueEnd = lineEnd > lineStart && lineEnd[-1] == '\r' ? lineEnd - 1 : lineEnd;
        const char *colon = static_cast<const char *>(std::memchr(lineStart, ':', static_cast<size_t>(valueEnd - lineStart)));
        if (colon != nullptr) {
            const char *value = colon + 1;
            while (value < valueEnd && IsBlank(*value)) ++value;
            const char *last = valueEnd;
            while (last > value && IsBlank(last[-1])) --last;
            if (SameName(lineStart, colon, "content-length")) {
                if (value == last) return Fail("an empty Content-Length");
                int64_t parsed = 0;
                for (const char *c = value; c < last; ++c) {
                    if (*c < '0' || *c > '9') return Fail("a Content-Length that is no number");
                    parsed = parsed * 10 + (*c - '0');
                    // Checked after each digit, so a long run of digits is refused as soon as it
                    // passes the bound instead of growing on.
                    if (static_cast<uint64_t>(parsed) > mostBytes) return Fail("the response is larger than allowed");
                }
                // Repeating the same length is accepted; two differing ones would leave the end of
                // the body ambiguous.
                if (contentLength >= 0 && contentLength != parsed) return Fail("two different Content-Lengths");
                contentLength = parsed;
            } else if (SameName(lineStart, colon, "transfer-encoding")) {
                chunked = chunked || Contains(value, last, "chunked");
            } else if (SameName(lineStart, colon, "connection")) {
                close = close || Contains(value, last, "close");
                keepAlive = keepAlive || Contains(value, last, "keep-alive");
            }
        }
        lineStart = lineEnd + 1;
    }
    // HTTP/1.0 closes unless asked to keep the connection; 1.1 keeps it unless told otherwise.
    closes = close || (oldVersion && !keepAlive);
    // Chunked coding wins over a Content-Length, which is then kept for ContentLength() but does
    // not measure the body.
    if (chunked) framing = FRAMING_CHUNKED;
    else if (contentLength >= 0) framing = FRAMING_LENGTH;
    else framing = FRAMING_UNTIL_CLOSE;
    return true;
}

void HTTPResponseReader::StartBody() {
    // 101 is left out because no further HTTP response follows it: the connection changes
    // protocol, so it completes below and later bytes stay unused.
    if (statusCode >= 100 && statusCode < 200 && statusCode != 101) {
        // An interim response: the real one follows on the same connection.
        const size_t most = mostBytes;
        const bool head = headRequest;
        Reset();
        mostBytes = most;
        headRequest = head;
        return;
    }
    const bool noBody = headRequest || statusCode == 101 || statusCode == 204 || statusCode == 304;
    if (noBody) {
        framing = FRAMING_NONE;
        state = COMPLETE;
        return;
    }
    // No byte count completes such a body: the state stays READING_BODY while bytes fit the bound,
    // and the caller must take the connection's end as the body's end.
    if (framing == FRAMING_UNTIL_CLOSE) closes = true;
    if (framing == FRAMING_LENGTH) {
        bodyLeft = static_cast<uint64_t>(contentLength);
        state = bodyLeft == 0 ? COMPLETE : READING_BODY;
        return;
    }
    state = READING_BODY;
}

size_t HTTPResponseReader::FeedBody(const char *data, size_t length) {
    if (framing == FRAMING_CHUNKED) return FeedChunked(data, length);
    if (framing == FRAMING_UNTIL_CLOSE) return Append(data, length) ? length : 0;
    // Bytes beyond the announced length are not taken, so they remain for the caller.
    const size_t taken = bodyLeft < length ? static_cast<size_t>(bodyLeft) : length;
    if (!Append(data, taken)) return 0;
    bodyLeft -= taken;
    if (bodyLeft == 0) state = COMPLETE;
    return taken;
}

// Cycles through size line, data and CRLF until a chunk of size 0, then reads the trailers. The
// position lives in members, so any read may end in the middle of any part.
size_t HTTPResponseReader::FeedChunked(const char *data, size_t length) {
    size_t i = 0;
    while (i < length && state == READING_BODY) {
        if (chunkPart == CHUNK_DATA) {
            const size_t taken = bodyLeft < length - i ? static_cast<size_t>(bodyLeft) : length - i;
            if (!Append(data + i, taken)) return i;
            i += taken;
            bodyLeft -= taken;
            if (bodyLeft == 0) {
                chunkPart = CHUNK_END;
                lineLength = 0;
            }
            continue;
        }
        const char c = data[i++];
        if (chunkPart == CHUNK_END) {
            // The CRLF after a chunk's data.
            if (c == '\r' && lineLength == 0) {
                // In this part lineLength is a flag: 1 means the CR has been seen, so a second CR
                // fails. A bare LF is accepted.
                lineLength = 1;
            } else if (c == '\n') {
                chunkPart = CHUNK_SIZE;
                lineLength = 0;
            } else {
                Fail("a chunk is not followed by CRLF");
            }
        } else if (chunkPart == TRAILERS) {
            // Trailer bytes are counted and dropped, not added to the text, so Append's bound does
            // not cover them and they need this one.
            if (++trailerBytes > MOST_HEAD_BYTES) {
                Fail("the trailers are too long");
            } else if (c == '\n') {
                // lineLength counts characters other than CR, so 0 at a newline means an empty
                // line, which ends the response. "0\r\n\r\n" thus completes without trailers.
                if (lineLength == 0) state = COMPLETE;
                lineLength = 0;
            } else if (c != '\r') {
                ++lineLength;
            }
        } else if (c != '\n') {
            // A chunk size line, which a read may have cut anywhere.
            if (lineLength + 1 >= sizeof(sizeLine)) {
                    Fail("a chunk size line is too long");
                    return i;
                }
            sizeLine[lineLength++] = c;
        } else {
            // Hexadecimal digits, then extensions after ';' (ignored).
            size_t at = 0;
            while (at < lineLength && IsBlank(sizeLine[at])) ++at;
            uint64_t size = 0;
            size_t digits = 0;
            for (; at < lineLength && HexDigit(sizeLine[at]) >= 0; ++at, ++digits) {
                // For "1a;x" this gives 1, then 1 * 16 + 10 = 26, and stops at ';'. Testing the
                // bound at each digit stops an overlong number early; the sum of the chunks is
                // bounded by Append.
                size = size * 16 + static_cast<uint64_t>(HexDigit(sizeLine[at]));
                if (size > mostBytes) {
                    Fail("the response is larger than allowed");
                    return i;
                }
            }
            while (at < lineLength && (IsBlank(sizeLine[at]) || sizeLine[at] == '\r')) ++at;
            // A line without digits is refused too, so an empty line cannot pass for the final
            // chunk of size 0.
            if (digits == 0 || (at < lineLength && sizeLine[at] != ';')) {
                    Fail("a chunk size is no number");
                    return i;
                }
            lineLength = 0;
            if (size == 0) {
                chunkPart = TRAILERS;
            } else {
                bodyLeft = size;
                chunkPart = CHUNK_DATA;
            }
        }
    }
    return i;
}

} // namespace Kelvor
