// An HTTP/1.x client as a plugin of a TCPInterface: the application hands it
// complete request texts for any host; it opens connections as needed, sends
// one request at a time on each, reads the response (by Content-Length, by
// chunked transfer coding, or to the connection's end) and queues it for
// GetResponse. A request goes out only on a connection to its own host's
// address, over TLS when it asked for it (the server's certificate and name
// checked), and never over plaintext then.
//
// The plugin learns of connections through the TCP interface's event polls
// and of data through its Receive, so the application keeps calling both.
// TransmitRequest, GetResponse, IsBusy and HasResponse may be called from
// another thread than the one that runs the TCP interface.
#pragma once

#include "DS_List.h"
#include "DS_Queue.h"
#include "KelString.h"
#include "PluginInterface2.h"
#include "SimpleMutex.h"

#include <cstddef>

namespace Kelvor {

class HTTPResponseReader;

class KELVOR_API HTTPConnection2 : public PluginInterface2 {
  public:
    static HTTPConnection2 *GetInstance();
    static void DestroyInstance(HTTPConnection2 *instance);

    HTTPConnection2();
    ~HTTPConnection2() override;

    // Queues requestText (the whole request) for host:port, connecting when
    // needed: to host's address (resolved now, '|' may give a port there),
    // or to useAddress, which must be connected already. secure makes the
    // connection TLS, checked against host. False, with nothing queued, when
    // the plugin is not attached, host does not resolve, useAddress has no
    // connection, or secure is asked of a build without TLS. With ipVersion
    // 6 the request waits for a connection made by the application.
    bool TransmitRequest(const char *requestText, const char *host, unsigned short port = 80, bool secure = false,
                         int ipVersion = 4, SystemAddress useAddress = UNASSIGNED_SYSTEM_ADDRESS,
                         void *userData = nullptr);
    // Takes a finished request (the last finished one takes its place):
    // responseText is the status line and headers as received, then the
    // body (decoded when it was chunked); contentOffset is where the body
    // starts, -1 when there is none. A response that cannot be read (no
    // HTTP, a broken chunk, longer than allowed) leaves responseText empty,
    // as does a connection that ended before any byte of a response.
    bool GetResponse(KelString &requestText, KelString &host, KelString &responseText,
                     SystemAddress &connectedAddress, int &contentOffset);
    // The same, with the request's userData and the response's length in
    // bytes (a binary body may hold zero bytes, where KelString's own length
    // would stop).
    bool GetResponse(KelString &requestText, KelString &host, KelString &responseText,
                     SystemAddress &connectedAddress, int &contentOffset, void **userData,
                     unsigned int *responseLength = nullptr);
    bool IsBusy() const;
    bool HasResponse() const;

    // The longest response kept (64 MiB by default); the connection of a
    // longer one is closed and its request finishes with an empty response.
    void SetMaximumResponseBytes(size_t bytes);

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnNewConnection(const SystemAddress &systemAddress, KelvorGUID guid, bool isIncoming) override;
    void OnFailedConnectionAttempt(Packet *packet, PI2_FailedConnectionAttemptReason failedConnectionAttemptReason) override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

  private:
    struct Request {
        KelString requestText, host;
        SystemAddress resolvedAddress, connectedAddress;
        unsigned short port = 0;
        int ipVersion = 4;
        bool secure = false;
        void *userData = nullptr;
        HTTPResponseReader *response = nullptr;
        // The finished response, copied out of the reader.
        KelString responseText;
        unsigned int responseLength = 0;
        int contentOffset = -1;
        // The connection has ended, but the TCP interface still held
        // packets then, which may be its last bytes: it finishes once they
        // have been read.
        bool connectionEnded = false;
    };
    // A connect under way; at most one per address.
    struct PendingConnect {
        SystemAddress address;
        bool secure = false;
    };

    void DeleteRequest(Request *request);
    bool IsConnectedTo(const SystemAddress &address) const;
    DataStructures::List<SystemAddress> Connections() const;
    bool HasUsableConnection(const Request &request) const;
    void SendNextOn(const SystemAddress &connection);
    void StartNeededConnects();
    void Activate(Request *request, const SystemAddress &connection);
    void Finish(unsigned int activeIndex, bool readable);

    mutable SimpleMutex mutex; // guards everything below
    DataStructures::Queue<Request *> waitingRequests;
    DataStructures::List<Request *> activeRequests;
    DataStructures::List<Request *> finishedRequests;
    DataStructures::List<PendingConnect> pendingConnects;
    size_t maximumResponseBytes;
};

} // namespace Kelvor
