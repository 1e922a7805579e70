/*
 * Sends ready-made HTTP request texts over TCP connections that are reused while their servers
 * allow it, and keeps each response until GetResponse fetches it. A request moves from the waiting
 * list to the active one when a connection to its address and of its kind is free, and to the
 * finished one when its response ends. TransmitRequest and the connection callbacks start this
 * movement, OnReceive completes it, and Update finishes responses whose connection ended while
 * packets were still unread. One mutex guards the lists and the pending connects; the private
 * helpers that change them expect their caller to hold it.
 */
#include "HTTPConnection2.h"

#include "HTTPResponseReader.h"
#include "KelMemoryOverride.h"
#include "TCPInterface.h"

#include <cstring>

namespace Kelvor {

namespace {

// The same connection: the same address and, when both name one, the same
// slot (two connections to one server:port are two connections).
bool SameConnection(const SystemAddress &a, const SystemAddress &b) {
    // Equal addresses in slots 2 and 7 are two connections, while an unassigned slot on either
    // side matches by address alone.
    return a == b && (a.systemIndex == UNASSIGNED_PLAYER_INDEX || b.systemIndex == UNASSIGNED_PLAYER_INDEX ||
                      a.systemIndex == b.systemIndex);
}

} // namespace

HTTPConnection2 *HTTPConnection2::GetInstance() { return KelNew<HTTPConnection2>(_FILE_AND_LINE_); }

void HTTPConnection2::DestroyInstance(HTTPConnection2 *instance) { KelDelete(instance, _FILE_AND_LINE_); }

HTTPConnection2::HTTPConnection2() : maximumResponseBytes(HTTPResponseReader::DEFAULT_MOST_BYTES) {}

HTTPConnection2::~HTTPConnection2() {
    // A request is in just one of the three lists at a time, so deleting the contents of each
    // frees every request once.
    SimpleMutexLock lock(mutex);
    while (!waitingRequests.IsEmpty()) DeleteRequest(waitingRequests.Pop());
    for (unsigned int i = 0; i < activeRequests.Size(); ++i) DeleteRequest(activeRequests[i]);
    for (unsigned int i = 0; i < finishedRequests.Size(); ++i) DeleteRequest(finishedRequests[i]);
}

// Frees the reader along with the request. Finish sets the request's reader to null after taking
// it, so a finished request does not free it again.
void HTTPConnection2::DeleteRequest(Request *request) {
    if (request == nullptr) return;
    KelDelete(request->response, _FILE_AND_LINE_);
    KelDelete(request, _FILE_AND_LINE_);
}

void HTTPConnection2::SetMaximumResponseBytes(size_t bytes) {
    SimpleMutexLock lock(mutex);
    // Applies to requests activated from now on; readers already at work keep the limit they were
    // made with.
    maximumResponseBytes = bytes;
}

DataStructures::List<SystemAddress> HTTPConnection2::Connections() const {
    DataStructures::List<SystemAddress> list;
    if (tcpInterface == nullptr) return list;
    const unsigned short room = tcpInterface->GetConnectionCount();
    // The extra element keeps the array from having size zero when there are no connections.
    SystemAddress *addresses = KelNewArray<SystemAddress>(static_cast<size_t>(room) + 1, _FILE_AND_LINE_);
    if (addresses == nullptr) return list;
    // Goes in as the capacity of the array and comes back as the count to read.
    unsigned short count = room;
    tcpInterface->GetConnectionList(addresses, &count);
    // Connections made since the count was taken are not in the list.
    for (unsigned short i = 0; i < count && i < room; ++i) list.Push(addresses[i], _FILE_AND_LINE_);
    KelDeleteArray(addresses, _FILE_AND_LINE_);
    return list;
}

bool HTTPConnection2::IsConnectedTo(const SystemAddress &address) const {
    const DataStructures::List<SystemAddress> connections = Connections();
    for (unsigned int i = 0; i < connections.Size(); ++i)
        if (connections[i] == address) return true;
    return false;
}

// Returns true once the request is queued, which does not mean that it was sent or that a
// connection exists. On false nothing stays queued.
bool HTTPConnection2::TransmitRequest(const char *requestText, const char *host, unsigned short port, bool secure,
                                      int ipVersion, SystemAddress useAddress, void *userData) {
    if (tcpInterface == nullptr || requestText == nullptr || host == nullptr) return false;
    // A caller asking for TLS never gets plaintext instead.
    if (secure && !TCPInterface::IsTLSAvailable()) return false;
    Request *request = KelNew<Request>(_FILE_AND_LINE_);
    if (request == nullptr) return false;
    request->requestText = KelString::NonVariadic(requestText);
    request->host = KelString::NonVariadic(host);
    request->port = port;
    request->ipVersion = ipVersion;
    request->secure = secure;
    request->userData = userData;
    if (useAddress == UNASSIGNED_SYSTEM_ADDRESS) {
        if (!request->resolvedAddress.FromString(host, '|', ipVersion)) {
            DeleteRequest(request);
            return false;
        }
    } else {
        // An address given by the caller must be connected at this moment; otherwise the request
        // is refused rather than a connection being made to it.
        if (!IsConnectedTo(useAddress)) {
            DeleteRequest(request);
            return false;
        }
        request->resolvedAddress = useAddress;
    }
    // The port argument replaces whatever port the address carried, also for an address the caller
    // gave.
    request->resolvedAddress.SetPortHostOrder(port);
    // Without a slot the request is bound to an address, not to one connection, so whichever
    // matching connection becomes free first can carry it.
    request->resolvedAddress.systemIndex = UNASSIGNED_PLAYER_INDEX;

    // The request is built and its host resolved before the lock is taken, so a slow lookup does
    // not hold up the callbacks.
    SimpleMutexLock lock(mutex);
    if (!waitingRequests.Push(request, _FILE_AND_LINE_)) {
        DeleteRequest(request);
        return false;
    }
    // An idle connection to the address takes it now; otherwise it waits for
    // one, which is made when none is there or on its way.
    const DataStructures::List<SystemAddress> connections = Connections();
    // SendNextOn picks the oldest matching request, so an earlier one may go out here while the
    // new one keeps waiting.
    for (unsigned int i = 0; i < connections.Size(); ++i)
        if (connections[i] == request->resolvedAddress) SendNextOn(connections[i]);
    StartNeededConnects();
    return true;
}

// A connection the request may use: to its address, TLS exactly when asked.
bool HTTPConnection2::HasUsableConnection(const Request &request) const {
    const DataStructures::List<SystemAddress> connections = Connections();
    // A busy connection counts as usable too. Of three requests to one address, the second and
    // third therefore wait their turn on the first one's connection instead of opening more.
    for (unsigned int i = 0; i < connections.Size(); ++i)
        if (connections[i] == request.resolvedAddress &&
            tcpInterface->IsTLSConnection(connections[i]) == request.secure)
            return true;
    return false;
}

// The caller has already taken the request out of the waiting list; from here the active list
// holds it.
void HTTPConnection2::Activate(Request *request, const SystemAddress &connection) {
    request->connectedAddress = connection;
    request->response = KelNew<HTTPResponseReader>(_FILE_AND_LINE_, maximumResponseBytes);
    // The answer to HEAD may announce a Content-Length but carries no body. Without this the
    // reader would wait for bytes that never come.
    if (request->response != nullptr)
        request->response->SetNoBody(std::strncmp(request->requestText.C_String(), "HEAD ", 5) == 0);
    activeRequests.Push(request, _FILE_AND_LINE_);
    tcpInterface->Send(request->requestText.C_String(), static_cast<unsigned int>(request->requestText.GetLength()),
                       connection, false);
}

// The oldest waiting request for this connection's own address and kind
// goes out on it, unless the connection is busy. A request for another host
// never does: it would carry that host's headers to this one.
void HTTPConnection2::SendNextOn(const SystemAddress &connection) {
    // One request at a time per connection: OnReceive assigns incoming bytes by connection alone
    // and could not tell two responses apart.
    for (unsigned int i = 0; i < activeRequests.Size(); ++i)
        if (SameConnection(activeRequests[i]->connectedAddress, connection)) return;
    const bool secure = tcpInterface->IsTLSConnection(connection);
    for (unsigned int i = 0; i < waitingRequests.Size(); ++i) {
        Request *request = waitingRequests[i];
        // The kind must match as well as the address, so a request that asked for TLS does not go
        // out on a plaintext connection.
        if (request->resolvedAddress != connection || request->secure != secure) continue;
        waitingRequests.RemoveAtIndex(i);
        Activate(request, connection);
        return;
    }
}

// One connect per address at a time, for the waiting requests that have no
// connection of their kind. A connection is made to the numeric address the
// request resolved, so the connection and the request agree on where it goes;
// TLS checks the certificate against the request's host name.
void HTTPConnection2::StartNeededConnects() {
    for (unsigned int i = 0; i < waitingRequests.Size(); ++i) {
        Request *request = waitingRequests[i];
        if (request->ipVersion == 6) continue;
        bool pending = false;
        // Pending connects are matched by address without regard to TLS, because the callbacks
        // report only an address. A plaintext and a TLS request to the same address thus connect
        // one after the other; the second attempt starts when the outcome of the first calls this
        // method again.
        for (unsigned int p = 0; p < pendingConnects.Size() && !pending; ++p)
            pending = pendingConnects[p].address == request->resolvedAddress;
        if (pending || HasUsableConnection(*request)) continue;
        PendingConnect connect;
        connect.address = request->resolvedAddress;
        connect.secure = request->secure;
        // Recorded before the attempt starts, so that the callback with its outcome finds the
        // entry.
        pendingConnects.Push(connect, _FILE_AND_LINE_);
        char numeric[SystemAddress::TEXT_SIZE];
        request->resolvedAddress.ToString(false, numeric);
        const unsigned short port = request->resolvedAddress.GetPort();
        if (request->secure)
            tcpInterface->ConnectTLS(numeric, port, false, request->host.C_String());
        else
            tcpInterface->Connect(numeric, port, false);
    }
}

// Moves a request from active to finished, with its text when readable is true and the reader has
// not failed, else without any. The list entry at activeIndex is gone afterwards, so callers leave
// their loop or walk it backwards.
void HTTPConnection2::Finish(unsigned int activeIndex, bool readable) {
    Request *request = activeRequests[activeIndex];
    activeRequests.RemoveAtIndex(activeIndex);
    HTTPResponseReader *response = request->response;
    request->response = nullptr;
    // Stays -1 when there is no content. With a 120-byte head, a text of 150 bytes gives offset
    // 120 and a text of exactly 120 gives -1; if the head never completed, the whole text counts
    // as content and the offset is 0.
    request->contentOffset = -1;
    if (response != nullptr && readable && response->GetState() != HTTPResponseReader::FAILED &&
        response->TextLength() > 0) {
        request->responseText.AppendBytes(response->Text(), static_cast<unsigned int>(response->TextLength()));
        request->responseLength = static_cast<unsigned int>(response->TextLength());
        if (!response->HeadComplete())
            request->contentOffset = 0;
        else if (response->BodyOffset() < response->TextLength())
            request->contentOffset = static_cast<int>(response->BodyOffset());
    }
    KelDelete(response, _FILE_AND_LINE_);
    finishedRequests.Push(request, _FILE_AND_LINE_);
}

ReceiveVerdict HTTPConnection2::OnReceive(Packet *packet) {
    if (tcpInterface == nullptr || packet == nullptr) return VERDICT_PASS_ON;
    SystemAddress closeAfter = UNASSIGNED_SYSTEM_ADDRESS;
    {
        SimpleMutexLock lock(mutex);
        for (unsigned int i = 0; i < activeRequests.Size(); ++i) {
            Request *request = activeRequests[i];
            if (!SameConnection(request->connectedAddress, packet->systemAddress)) continue;
            HTTPResponseReader *response = request->response;
            // The reader could not be allocated when the request was activated, so the response
            // cannot be followed: the request finishes empty and its connection is closed.
            if (response == nullptr) {
                Finish(i, false);
                closeAfter = packet->systemAddress;
                break;
            }
            // The reader may stop before the packet ends. If it uses 200 bytes of a 260-byte
            // packet, the other 60 belong to no request, and the connection is closed instead of
            // reused.
            const size_t used = response->Feed(reinterpret_cast<const char *>(packet->data), packet->length);
            const HTTPResponseReader::State state = response->GetState();
            if (state == HTTPResponseReader::COMPLETE) {
                // A connection whose server ends it, or that sent more than the
                // response, carries no further request.
                const bool reusable = !response->ConnectionCloses() && used == packet->length;
                const SystemAddress connection = request->connectedAddress;
                Finish(i, true);
                if (reusable)
                    SendNextOn(connection);
                else
                    closeAfter = connection;
            } else if (state == HTTPResponseReader::FAILED) {
                closeAfter = request->connectedAddress;
                Finish(i, false);
            }
            // At most one active request uses a connection, and Finish may have changed the list,
            // so the search ends at the first match.
            break;
        }
    }
    // Outside the lock: closing calls this plugin's OnClosedConnection.
    if (closeAfter != UNASSIGNED_SYSTEM_ADDRESS) tcpInterface->CloseConnection(closeAfter);
    return VERDICT_PASS_ON;
}

void HTTPConnection2::OnNewConnection(const SystemAddress &systemAddress, KelvorGUID, bool) {
    if (tcpInterface == nullptr) return;
    SimpleMutexLock lock(mutex);
    // The attempt is over, so its entry goes first; otherwise StartNeededConnects below would
    // still take it as pending and hold back a connect of the other kind to this address.
    for (unsigned int i = 0; i < pendingConnects.Size(); ++i) {
        if (pendingConnects[i].address != systemAddress) continue;
        pendingConnects.RemoveAtIndex(i);
        break;
    }
    // Runs even when no pending entry matched, so a connection opened by other users of the
    // interface can also carry a waiting request for its address.
    SendNextOn(systemAddress);
    StartNeededConnects();
}

void HTTPConnection2::OnFailedConnectionAttempt(Packet *packet, PI2_FailedConnectionAttemptReason) {
    if (tcpInterface == nullptr || packet == nullptr || packet->systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return;
    SimpleMutexLock lock(mutex);
    unsigned int index = 0;
    while (index < pendingConnects.Size() && pendingConnects[index].address != packet->systemAddress) ++index;
    // Not a connect of this plugin: its requests are not concerned.
    if (index == pendingConnects.Size()) return;
    // Copied because the entry is removed before the loop compares against it.
    const PendingConnect failed = pendingConnects[index];
    pendingConnects.RemoveAtIndex(index);
    // The loop takes out all waiting requests that relied on this attempt, same address and same
    // kind. Those of the other kind stay and get an attempt of their own below. Walking backwards
    // keeps the indexes still to be visited valid after a removal.
    for (unsigned int i = waitingRequests.Size(); i > 0; --i) {
        Request *request = waitingRequests[i - 1];
        if (request->resolvedAddress != failed.address || request->secure != failed.secure) continue;
        waitingRequests.RemoveAtIndex(i - 1);
        DeleteRequest(request);
    }
    StartNeededConnects();
}

void HTTPConnection2::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID, PI2_LostConnectionReason) {
    if (tcpInterface == nullptr || systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return;
    SimpleMutexLock lock(mutex);
    // What arrived is what the response is. The TCP interface queues a
    // connection's data before its end, but the application may take the
    // event first: while packets wait, the response waits for them.
    const bool unread = tcpInterface->ReceiveHasPackets();
    for (unsigned int i = activeRequests.Size(); i > 0; --i) {
        if (!SameConnection(activeRequests[i - 1]->connectedAddress, systemAddress)) continue;
        if (unread)
            activeRequests[i - 1]->connectionEnded = true;
        else
            Finish(i - 1, true);
    }
    // Requests that were waiting for a turn on the closed connection now need a new one.
    StartNeededConnects();
}

void HTTPConnection2::Update() {
    if (tcpInterface == nullptr) return;
    SimpleMutexLock lock(mutex);
    // Checked again on each call: a marked response is closed off only when no packet is left that
    // could belong to it.
    if (tcpInterface->ReceiveHasPackets()) return;
    bool finished = false;
    for (unsigned int i = activeRequests.Size(); i > 0; --i) {
        if (!activeRequests[i - 1]->connectionEnded) continue;
        // With the connection gone, a body without a stated length ends here and is delivered as
        // it stands.
        Finish(i - 1, true);
        finished = true;
    }
    if (finished) StartNeededConnects();
}

bool HTTPConnection2::GetResponse(KelString &requestText, KelString &host, KelString &responseText,
                                  SystemAddress &connectedAddress, int &contentOffset) {
    return GetResponse(requestText, host, responseText, connectedAddress, contentOffset, nullptr, nullptr);
}

bool HTTPConnection2::GetResponse(KelString &requestText, KelString &host, KelString &responseText,
                                  SystemAddress &connectedAddress, int &contentOffset, void **userData,
                                  unsigned int *responseLength) {
    // Only the removal from the list needs the lock. After it the request is in no list, so its
    // fields can be read and it can be deleted without holding up the callbacks.
    Request *request;
    {
        SimpleMutexLock lock(mutex);
        if (finishedRequests.Size() == 0) return false;
        request = finishedRequests[0];
        // The last entry fills the gap, so responses do not come out in the order they finished:
        // with A, B and C queued, the calls return A, C, B. Callers match them by request text or
        // userData.
        finishedRequests[0] = finishedRequests[finishedRequests.Size() - 1];
        finishedRequests.RemoveFromEnd();
    }
    requestText = request->requestText;
    host = request->host;
    responseText = request->responseText;
    connectedAddress = request->connectedAddress;
    contentOffset = request->contentOffset;
    // The pointer is handed back as it was given to TransmitRequest; this class neither reads nor
    // frees what it points to.
    if (userData != nullptr) *userData = request->userData;
    if (responseLength != nullptr) *responseLength = request->responseLength;
    DeleteRequest(request);
    return true;
}

bool HTTPConnection2::IsBusy() const {
    SimpleMutexLock lock(mutex);
    // Finished responses that have not been fetched do not count as busy; HasResponse tells of
    // those.
    return !waitingRequests.IsEmpty() || activeRequests.Size() > 0;
}

bool HTTPConnection2::HasResponse() const {
    SimpleMutexLock lock(mutex);
    return finishedRequests.Size() > 0;
}

} // namespace Kelvor
