// A small HTTP/1.0 client for one server: GET and POST commands are queued
// and sent one per TCP connection, and each response is collected as text.
// It is not a plugin: the application calls Update regularly and hands it
// every packet its TCPInterface receives (ProcessTCPPacket). Update takes the
// TCP interface's connection events, so that interface serves this client only.
//
// A response with a status above 299 is reported through HasBadResponse,
// and the rest of it is ignored. A command whose path, host or content type
// holds a CR or LF (which would let it add header lines of its own) is
// refused: it is not sent, and a bad response with code 0 reports it. So is
// a command whose connection could not be made.
#pragma once

#include "DS_Queue.h"
#include "KelString.h"
#include "KelvorTypes.h"

#include <cstddef>

namespace Kelvor {

class TCPInterface;
class HTTPResponseReader;
struct Packet;

class KELVOR_API HTTPConnection {
  public:
    enum HTTPConnectionPhase {
        HTTP_IDLE = 0,
        HTTP_CLOSING = 1,
        HTTP_CONNECTING = 2,
        HTTP_CONNECTED = 3,
        HTTP_AWAITING_RESPONSE = 4
    };

    static HTTPConnection *GetInstance();
    static void DestroyInstance(HTTPConnection *instance);

    HTTPConnection();
    // Closes the TCP connection when there is one.
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection &) = delete;
    HTTPConnection &operator=(const HTTPConnection &) = delete;

    void Init(TCPInterface *tcp, const char *host, unsigned short port = 80);
    // Queue a command; false when it was refused (see above).
    bool Get(const char *path);
    bool Post(const char *path, const char *body, const char *contentType);

    // Drives the connection; call it regularly.
    void Update();
    // One packet received by the TCP interface; packets of other connections
    // are ignored.
    void ProcessTCPPacket(Packet *packet);

    bool HasRead() const;
    // The oldest response, from its first byte that is 0x01, 0x02, 0x03 or
    // '%' (the whole response when it has none); empty when none is queued.
    KelString Read();
    // False when no bad response is queued. Else stores the oldest one's code
    // (leaving it queued) when code is given, and takes it out and stores its
    // text when data is given.
    bool HasBadResponse(int *code, KelString *data);

    void CloseConnection();
    bool IsBusy() const;
    int GetState() const;
    SystemAddress GetServerAddress() const;

    // The longest response kept (64 MiB by default); a longer one is a bad
    // response with code 0.
    void SetMaximumResponseBytes(size_t bytes);

  private:
    struct OutgoingCommand {
        KelString path, body, contentType;
        bool post = false;
    };
    struct BadResponse {
        KelString text;
        int code = 0;
    };

    bool Queue(const char *path, const char *body, const char *contentType, bool post);
    void SendCurrentCommand();
    void ReportBadResponse(int code, const KelString &text);

    TCPInterface *tcp;
    KelString host;
    unsigned short port;
    DataStructures::Queue<OutgoingCommand> commandQueue;
    OutgoingCommand currentCommand;
    SystemAddress serverAddress;
    DataStructures::Queue<BadResponse> failedResponses;
    HTTPConnectionPhase phase;
    HTTPResponseReader *response;
    // After a bad response the rest of that connection's bytes are not read.
    bool ignoringConnection;
    DataStructures::Queue<KelString> completedResponses;
};

} // namespace Kelvor
