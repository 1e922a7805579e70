// Reads one HTTP/1.x response from a connection's bytes, however the reads
// split it: the status line, the header block, then the body by its
// Content-Length, by the chunked transfer coding, or up to the connection's
// end. Header names are matched without regard to case and only inside the
// header block; chunk sizes stop at ';' (extensions); a chunk size line or
// CRLF split across reads is carried over. Interim 1xx responses are passed
// over. Everything a server controls is bounded: the header block, a chunk
// size line, the trailers and the whole text.
//
// The text kept is the header block as received followed by the body
// (decoded when chunked), so a caller sees the status and headers of every
// response.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kelvor {

class HTTPResponseReader {
  public:
    enum State {
        READING_HEAD,
        READING_BODY,
        COMPLETE, // the whole response is in Text()
        FAILED    // the bytes are no HTTP response, or exceed the bounds
    };
    enum Framing {
        FRAMING_UNKNOWN,   // the header block is not complete yet
        FRAMING_NONE,      // no body (HEAD, 1xx, 204, 304)
        FRAMING_LENGTH,    // Content-Length
        FRAMING_CHUNKED,   // Transfer-Encoding: chunked
        FRAMING_UNTIL_CLOSE // neither: the body ends with the connection
    };

    static const size_t MOST_HEAD_BYTES = 65536;
    static const size_t DEFAULT_MOST_BYTES = 64u * 1024u * 1024u;

    explicit HTTPResponseReader(size_t mostBytes = DEFAULT_MOST_BYTES);
    ~HTTPResponseReader();
    HTTPResponseReader(const HTTPResponseReader &) = delete;
    HTTPResponseReader &operator=(const HTTPResponseReader &) = delete;

    // Forgets the response; the bound stays.
    void Reset();
    // The response answers a HEAD request: it has no body whatever its headers say.
    void SetNoBody(bool noBody) { headRequest = noBody; }

    // Takes bytes that arrived; returns how many belong to this response
    // (fewer than length only once it is complete or has failed).
    size_t Feed(const char *data, size_t length);

    State GetState() const { return state; }
    Framing GetFraming() const { return framing; }
    // The status line has arrived: StatusCode is its three-digit code, or 0
    // when the line is no HTTP status line.
    bool HasStatusLine() const { return statusLineEnd != 0; }
    int StatusCode() const { return statusCode; }
    bool HeadComplete() const { return bodyOffset != 0; }
    // Where the body starts in Text(); 0 while the head is incomplete.
    size_t BodyOffset() const { return bodyOffset; }
    // The Content-Length header's value, -1 without one.
    int64_t ContentLength() const { return contentLength; }
    // The server ends the connection after this response (Connection: close,
    // or HTTP/1.0 without keep-alive, or a body that runs to the end).
    bool ConnectionCloses() const { return closes; }
    const char *FailureReason() const { return failure; }

    // The text so far; it holds length bytes and a terminating zero after them.
    const char *Text() const { return text != nullptr ? text : ""; }
    size_t TextLength() const { return textLength; }

  private:
    enum BodyPart { CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILERS };

    size_t FeedHead(const char *data, size_t length);
    size_t FeedBody(const char *data, size_t length);
    size_t FeedChunked(const char *data, size_t length);
    bool ParseStatusLine();
    bool ParseHeaders();
    void StartBody();
    bool Append(const char *data, size_t length);
    bool Fail(const char *reason);

    size_t mostBytes;
    bool headRequest = false;
    State state = READING_HEAD;
    Framing framing = FRAMING_UNKNOWN;
    int statusCode = 0;
    size_t statusLineEnd = 0;
    size_t bodyOffset = 0;
    int64_t contentLength = -1;
    uint64_t bodyLeft = 0; // of a Content-Length body, or of the current chunk
    bool closes = false;
    BodyPart chunkPart = CHUNK_SIZE;
    char sizeLine[1024]; // a chunk size line being read
    size_t lineLength = 0;
    size_t trailerBytes = 0;
    const char *failure = "";

    char *text = nullptr;
    size_t textLength = 0;
    size_t textCapacity = 0;
};

} // namespace Kelvor
