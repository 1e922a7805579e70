/*
 * Client for an HTTP service that manages servers, one TLS connection per request. Each public
 * request method builds a path and perhaps an XML body and hands them to AddOperation, which sends
 * at once or holds the request while an authentication is in flight. The application feeds packets
 * to OnReceive and closes to OnClosedConnection; the close marks the reply as complete, and only
 * then is the status read and the callbacks told. The operations list is the shared state: replies
 * are matched to its entries by address and slot, so entries are removed before callbacks run.
 */
#include "Rackspace.h"

#include "KelMemoryOverride.h"
#include "TCPInterface.h"

#include <cstdlib>
#include <cstring>

namespace Kelvor {

namespace {

const char *const XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The same connection: the same address and the same slot, since two
// connections to one service share the address.
bool SameConnection(const SystemAddress &a, const SystemAddress &b) { return a == b && a.systemIndex == b.systemIndex; }

// Texts that go into a request's header lines must stay on their line.
bool SafeForHeader(const char *text) {
    // Null is refused here, which lets Authenticate read the first character of the domain after
    // this check.
    if (text == nullptr) return false;
    // Read as unsigned, so bytes from 0x80 up do not turn negative and get caught by the lower
    // bound.
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text); *at != 0; ++at)
        if (*at < 0x20 || *at == 0x7F) return false;
    return true;
}

// A path argument: RFC 3986's unreserved characters as they are, every other
// byte as %XX, so that no argument can add a segment, a query or a line.
KelString PathPart(const char *text) {
    static const char HEX[] = "0123456789ABCDEF";
    KelString out;
    // Null is treated as an empty argument.
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text != nullptr ? text : ""); *at != 0;
         ++at) {
        const unsigned char c = *at;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // The high four bits pick the first digit and the low four the second: a slash, 0x2F,
            // becomes %2F. The array has no terminating zero, so its length is passed.
            const char escaped[3] = {'%', HEX[c >> 4], HEX[c & 15]};
            out.AppendBytes(escaped, 3);
        }
    }
    return out;
}

// " name=\"value\"", the value escaped for XML.
void AppendAttribute(KelString &xml, const char *name, const char *value) {
    xml += " ";
    xml += name;
    xml += "=\"";
    // A null value gives an attribute with an empty value; the attribute is not left out.
    for (const char *at = value != nullptr ? value : ""; *at != 0; ++at) {
        switch (*at) {
        case '&': xml += "&amp;"; break;
        case '<': xml += "&lt;"; break;
        case '>': xml += "&gt;"; break;
        // The value stands between double quotes, so these are escaped while an apostrophe can
        // stay.
        case '"': xml += "&quot;"; break;
        default: xml += *at; break;
        }
    }
    xml += "\"";
}

// Null and the empty string both mean that an optional argument was not given.
bool Empty(const char *text) { return text == nullptr || text[0] == 0; }

// The status after "HTTP/1.1 " (at most 31 digits) as a result.
RackspaceEventType ResultOf(const KelString &reply) {
    // A reply without this exact text, an empty one included, counts as closed without a response.
    const unsigned int at = reply.Find("HTTP/1.1 ");
    if (at == KelString::NOT_FOUND) return RET_Connection_Closed_Without_Reponse;
    // The searched text is 9 characters long, so this points at the first digit of the status.
    const char *digits = reply.C_String() + at + 9;
    char status[32];
    size_t length = 0;
    while (length < 31 && digits[length] >= '0' && digits[length] <= '9') {
        status[length] = digits[length];
        ++length;
    }
    status[length] = 0;
    // Thirty-one digits overflow any integer: only a short status can match.
    const long code = length > 0 && length <= 3 ? std::strtol(status, nullptr, 10) : 0;
    switch (code) {
    case 200: return RET_Success_200;
    case 201: return RET_Success_201;
    case 202: return RET_Success_202;
    case 203: return RET_Success_203;
    case 204: return RET_Success_204;
    case 500: return RET_Cloud_Servers_Fault_500;
    case 503: return RET_Service_Unavailable_503;
    case 401: return RET_Unauthorized_401;
    case 400: return RET_Bad_Request_400;
    case 413: return RET_Over_Limit_413;
    case 415: return RET_Bad_Media_Type_415;
    case 404: return RET_Item_Not_Found_404;
    case 409: return RET_Build_In_Progress_409;
    case 403: return RET_Resize_Not_Allowed_403;
    default: return RET_Unknown_Failure;
    }
}

// The text after "name" (which ends in ": ") up to the first CR or LF;
// empty when the name is missing.
KelString HeaderValue(const KelString &reply, const char *name) {
    // The search covers the whole reply and takes the first match.
    const unsigned int at = reply.Find(name);
    if (at == KelString::NOT_FOUND) return KelString();
    const char *value = reply.C_String() + at + std::strlen(name);
    // strcspn stops at the end of the text too, so a value on an unfinished last line is taken
    // whole.
    return KelString::NonVariadic(value).SubStr(0, static_cast<unsigned int>(std::strcspn(value, "\r\n")));
}

// "host:port" into the host and the port; a domain without a valid port
// keeps the default.
void SplitDomain(const KelString &domain, KelString &host, unsigned short *port) {
    const char *text = domain.C_String();
    const char *colon = std::strrchr(text, ':');
    *port = Rackspace::DEFAULT_PORT;
    host = domain;
    if (colon == nullptr) return;
    char *end = nullptr;
    // Everything after the last colon must be a number: "host:8443" gives port 8443, while
    // "host:80x" stays whole as the host with the default port.
    const long value = std::strtol(colon + 1, &end, 10);
    // The outputs already hold the defaults, so each rejected form can just return.
    if (end == colon + 1 || *end != 0 || value < 1 || value > 65535) return;
    *port = static_cast<unsigned short>(value);
    host = domain.SubStr(0, static_cast<unsigned int>(colon - text));
}

} // namespace

// Not a shared object: each call makes a new one, to be released through DestroyInstance.
Rackspace *Rackspace::GetInstance() { return KelNew<Rackspace>(_FILE_AND_LINE_); }

void Rackspace::DestroyInstance(Rackspace *instance) { KelDelete(instance, _FILE_AND_LINE_); }

// The value is read while a request body is built, so it has to be set before the request method
// is called. A request already waiting for authentication keeps the namespace it was built with.
void Rackspace::SetXmlNamespace(const char *value) {
    xmlNamespace = value != nullptr ? KelString::NonVariadic(value) : KelString();
}

// ---------------------------------------------------------------- callbacks

void Rackspace::AddEventCallback(Rackspace2EventCallback *callback) {
    // Adding a callback twice has no effect, so it hears each result once. Only the pointer is
    // kept: the object must live until it is removed.
    if (callback != nullptr && eventCallbacks.GetIndexOf(callback) == DataStructures::MAX_UNSIGNED_LONG)
        eventCallbacks.Push(callback, _FILE_AND_LINE_);
}

void Rackspace::RemoveEventCallback(Rackspace2EventCallback *callback) {
    // The list answers MAX_UNSIGNED_LONG for an unknown callback, and then nothing is removed.
    const unsigned int index = eventCallbacks.GetIndexOf(callback);
    if (index != DataStructures::MAX_UNSIGNED_LONG) eventCallbacks.RemoveAtIndex(index);
}

void Rackspace::ClearEventCallbacks() { eventCallbacks.Clear(true, _FILE_AND_LINE_); }

const char *Rackspace::EventTypeToString(RackspaceEventType eventType) {
    // There is no default case, so a compiler can warn when a new event type is not listed; the
    // text after the switch covers values outside the enumeration.
    switch (eventType) {
    case RET_Success_200: return "Success_200";
    case RET_Success_201: return "Success_201";
    case RET_Success_202: return "Success_202";
    case RET_Success_203: return "Success_203";
    case RET_Success_204: return "Success_204";
    case RET_Cloud_Servers_Fault_500: return "Cloud_Servers_Fault_500";
    case RET_Service_Unavailable_503: return "Service_Unavailable_503";
    case RET_Unauthorized_401: return "Unauthorized_401";
    case RET_Bad_Request_400: return "Bad_Request_400";
    case RET_Over_Limit_413: return "Over_Limit_413";
    case RET_Bad_Media_Type_415: return "Bad_Media_Type_415";
    case RET_Item_Not_Found_404: return "Item_Not_Found_404";
    case RET_Build_In_Progress_409: return "Build_In_Progress_409";
    case RET_Resize_Not_Allowed_403: return "Resize_Not_Allowed_403";
    case RET_Connection_Closed_Without_Reponse: return "Connection_Closed_Without_Reponse";
    case RET_Unknown_Failure: return "Unknown_Failure";
    }
    return "Unknown event type (bug)";
}

// Used when no connection could be made, so there is no reply and Finish is not involved. The host
// text is the authentication domain for a login and the full management URL for other requests.
void Rackspace::TellConnectionFailure(RackspaceOperationType type, const char *host) {
    for (unsigned int i = 0; i < eventCallbacks.Size(); ++i) eventCallbacks[i]->OnConnectionAttemptFailure(type, host);
}

// ---------------------------------------------------------------- operations

bool Rackspace::HasOperationOfType(RackspaceOperationType type) const { return GetOperationOfTypeIndex(type) >= 0; }

// Gives the first match in list order, or -1. Pending requests count as well as sent ones.
int Rackspace::GetOperationOfTypeIndex(RackspaceOperationType type) const {
    for (unsigned int i = 0; i < operations.Size(); ++i)
        if (operations[i].type == type) return static_cast<int>(i);
    return -1;
}

SystemAddress Rackspace::Authenticate(TCPInterface *tcp, const char *authenticationDomain, const char *user,
                                      const char *key) {
    // One authentication at a time: a second call gets the address of the one in flight, and its
    // own arguments are ignored.
    const int inFlight = GetOperationOfTypeIndex(RO_CONNECT_AND_AUTHENTICATE);
    if (inFlight >= 0) return operations[static_cast<unsigned int>(inFlight)].connectionAddress;
    // Each goes into a header line of the request: a line end would add lines.
    if (tcp == nullptr || !SafeForHeader(authenticationDomain) || !SafeForHeader(user) || !SafeForHeader(key) ||
        authenticationDomain[0] == 0)
        return UNASSIGNED_SYSTEM_ADDRESS;
    // Stored before connecting, because ConnectUnique works on the member.
    tcpInterface = tcp;
    // NonVariadic takes the text as it is, so a percent sign in the name or the key is not read as
    // a format.
    userName = KelString::NonVariadic(user);
    apiKey = KelString::NonVariadic(key);

    const SystemAddress address = ConnectUnique(authenticationDomain, authenticationPort);
    if (address == UNASSIGNED_SYSTEM_ADDRESS) {
        TellConnectionFailure(RO_CONNECT_AND_AUTHENTICATE, authenticationDomain);
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    const KelString request("GET /v1.0 HTTP/1.1\nHost: %s\nX-Auth-User: %s\nX-Auth-Key: %s\n\n", authenticationDomain,
                            userName.C_String(), apiKey.C_String());
    tcp->Send(request.C_String(), static_cast<unsigned int>(request.GetLength()), address, false);
    RackspaceOperation operation;
    operation.type = RO_CONNECT_AND_AUTHENTICATE;
    operation.connectionAddress = address;
    // From here until its connection closes, this entry makes AddOperation hold back new requests.
    operations.Push(operation, _FILE_AND_LINE_);
    return address;
}

void Rackspace::AddOperation(RackspaceOperationType type, const char *httpCommand, const KelString &operationPath,
                             const KelString &xml) {
    RackspaceOperation operation;
    operation.type = type;
    operation.httpCommand = httpCommand;
    operation.operationPath = operationPath;
    operation.xml = xml;
    // Decided once, when the request is made. A held request has no connection yet and must be
    // skipped wherever operations are matched by address.
    operation.isPendingAuthentication = HasOperationOfType(RO_CONNECT_AND_AUTHENTICATE);
    // A pending one goes out when the authentication succeeds.
    if (operation.isPendingAuthentication || ExecuteOperation(operation)) operations.Push(operation, _FILE_AND_LINE_);
}

// Held requests are passed over, since their address does not name a connection.
bool Rackspace::InFlightOn(const SystemAddress &address) const {
    for (unsigned int i = 0; i < operations.Size(); ++i)
        if (!operations[i].isPendingAuthentication && SameConnection(operations[i].connectionAddress, address))
            return true;
    return false;
}

// A slot whose connection has closed can be taken again before the
// application has fed that close: the new connection would then look like
// the old one. Such a connection is held, unused, while another is made,
// and closed after; so no two operations in flight ever share a connection's
// address and slot.
SystemAddress Rackspace::ConnectUnique(const char *host, unsigned short port) {
    // An empty host is refused without trying to connect; callers see the same result as for a
    // failed connection.
    if (tcpInterface == nullptr || host == nullptr || host[0] == 0) return UNASSIGNED_SYSTEM_ADDRESS;
    DataStructures::List<SystemAddress> held;
    SystemAddress address;
    for (;;) {
        address = tcpInterface->ConnectTLS(host, port, true);
        if (address == UNASSIGNED_SYSTEM_ADDRESS || !InFlightOn(address)) break;
        // Kept open so that its slot stays taken and the next attempt has to get another. If slot
        // 3 still belongs to an unfinished operation, the connection that got slot 3 is held, the
        // next one, say in slot 4, is used, and the held one is closed after the loop.
        held.Push(address, _FILE_AND_LINE_);
    }
    for (unsigned int i = 0; i < held.Size(); ++i) tcpInterface->CloseConnection(held[i]);
    return address;
}

// Connects and sends, and writes the address into the operation it is given. The list is left
// alone: the caller stores the operation on true and drops it on false, after the callbacks have
// heard of the failure.
bool Rackspace::ExecuteOperation(RackspaceOperation &operation) {
    const SystemAddress address = ConnectUnique(serverManagementHost.C_String(), serverManagementPort);
    operation.connectionAddress = address;
    if (address == UNASSIGNED_SYSTEM_ADDRESS) {
        TellConnectionFailure(operation.type, serverManagementUrl.C_String());
        return false;
    }
    // Host carries the domain with its port as the service gave it, while the connection used the
    // host alone. The operation path is passed as an argument, so its %XX escapes are not read as
    // formats.
    KelString request("%s %s/%s HTTP/1.1\nHost: %s\nContent-Type: application/xml\nContent-Length: %i\n"
                      "Accept: application/xml\nX-Auth-Token: %s\n",
                      operation.httpCommand.C_String(), serverManagementPath.C_String(),
                      operation.operationPath.C_String(), serverManagementDomain.C_String(),
                      static_cast<int>(operation.xml.GetLength()), authToken.C_String());
    // The first line end closes the headers, and those after the body are not part of
    // Content-Length. Without a body, the single line end below closes the headers instead.
    if (!operation.xml.IsEmpty()) {
        request += "\n";
        request += operation.xml;
        request += "\n";
    }
    request += "\n";
    tcpInterface->Send(request.C_String(), static_cast<unsigned int>(request.GetLength()), address, false);
    return true;
}

// ---------------------------------------------------------------- replies

void Rackspace::OnReceive(Packet *packet) {
    if (packet == nullptr) return;
    // Text: a zero byte ends what is taken of the packet.
    const void *zero = std::memchr(packet->data, 0, packet->length);
    const size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(zero) - packet->data) : packet->length;
    // At most one operation can match, because ConnectUnique keeps addresses and slots apart. A
    // packet from any other connection is ignored.
    for (unsigned int i = 0; i < operations.Size(); ++i) {
        RackspaceOperation &operation = operations[i];
        if (operation.isPendingAuthentication || !SameConnection(operation.connectionAddress, packet->systemAddress))
            continue;
        // Pieces are only gathered here; the status is not looked at before the connection closes.
        // A reply of exactly MOST_REPLY_BYTES still fits.
        if (operation.incomingStream.GetLength() + length <= MOST_REPLY_BYTES) {
            operation.incomingStream.AppendBytes(reinterpret_cast<const char *>(packet->data),
                                                 static_cast<unsigned int>(length));
            return;
        }
        // Too long a reply: what came is all the callbacks get.
        const RackspaceOperation overflowed = operation;
        // Removed before the callbacks run, as they may add requests. The close reported later
        // then finds no operation, so no second result is given. The piece that did not fit is
        // left out of the reply.
        operations.RemoveAtIndex(i);
        if (tcpInterface != nullptr) tcpInterface->CloseConnection(overflowed.connectionAddress);
        Finish(overflowed, RET_Unknown_Failure);
        return;
    }
}

void Rackspace::OnClosedConnection(SystemAddress systemAddress) {
    if (systemAddress == UNASSIGNED_SYSTEM_ADDRESS) return;
    // This connection's operations are taken out first: a pending request
    // sent below may get a connection with the same address and slot.
    DataStructures::List<RackspaceOperation> closed;
    // The index moves on only when nothing was removed, since a removal brings the next entry to
    // the same place.
    for (unsigned int i = 0; i < operations.Size();) {
        if (!operations[i].isPendingAuthentication && SameConnection(operations[i].connectionAddress, systemAddress)) {
            closed.Push(operations[i], _FILE_AND_LINE_);
            operations.RemoveAtIndex(i);
        } else {
            ++i;
        }
    }
    for (unsigned int i = 0; i < closed.Size(); ++i) {
        const RackspaceEventType result = ResultOf(closed[i].incomingStream);
        // Only 204 counts as a successful login, not the other success codes. After any other
        // result the held requests stay in the list until a later authentication succeeds.
        if (closed[i].type == RO_CONNECT_AND_AUTHENTICATE && result == RET_Success_204) {
            ReadAuthenticationReply(closed[i].incomingStream);
            // Held requests go out before the authentication callback runs, so a request made
            // inside that callback comes after them.
            SendPendingOperations();
        }
        Finish(closed[i], result);
    }
}

// Replaces everything the previous login gave. A header missing from the reply leaves its field
// empty. The scheme is split off and not used.
void Rackspace::ReadAuthenticationReply(const KelString &reply) {
    KelString scheme;
    serverManagementUrl = HeaderValue(reply, "X-Server-Management-Url: ");
    serverManagementUrl.SplitURI(scheme, serverManagementDomain, serverManagementPath);
    // The domain is kept whole for the Host header, while the host and port parts are what
    // ExecuteOperation connects to.
    SplitDomain(serverManagementDomain, serverManagementHost, &serverManagementPort);
    storageUrl = HeaderValue(reply, "X-Storage-Url: ");
    storageUrl.SplitURI(scheme, storageDomain, storagePath);
    cdnManagementUrl = HeaderValue(reply, "X-CDN-Management-Url: ");
    cdnManagementUrl.SplitURI(scheme, cdnManagementDomain, cdnManagementPath);
    authToken = HeaderValue(reply, "X-Auth-Token: ");
    storageToken = HeaderValue(reply, "X-Storage-Token: ");
}

// Runs after the authentication has left the list, so requests added by callbacks meanwhile are
// not held back by it.
void Rackspace::SendPendingOperations() {
    for (unsigned int i = 0; i < operations.Size();) {
        if (!operations[i].isPendingAuthentication) {
            ++i;
            continue;
        }
        // A copy: the callbacks of a failed connection may add requests.
        RackspaceOperation operation = operations[i];
        operation.isPendingAuthentication = false;
        if (ExecuteOperation(operation)) {
            // Writes back the address that ExecuteOperation put into the copy; without it no reply
            // would match this entry.
            operations[i] = operation;
            ++i;
        } else {
            // Requests that callbacks added went to the end of the list, so the index still names
            // the failed one.
            operations.RemoveAtIndex(i);
        }
    }
}

// The operation must already be out of the list, in a copy the caller holds, since callbacks may
// change the list. The reply text belongs to that copy and is valid only during the callback.
void Rackspace::Finish(const RackspaceOperation &operation, RackspaceEventType result) {
    const char *reply = operation.incomingStream.C_String();
    for (unsigned int i = 0; i < eventCallbacks.Size(); ++i) {
        Rackspace2EventCallback *callback = eventCallbacks[i];
        // Each operation type has its own callback, so a new type needs a case here or its result
        // reaches nobody.
        switch (operation.type) {
        case RO_CONNECT_AND_AUTHENTICATE: callback->OnAuthenticationResult(result, reply); break;
        case RO_LIST_SERVERS: callback->OnListServersResult(result, reply); break;
        case RO_LIST_SERVERS_WITH_DETAILS: callback->OnListServersWithDetailsResult(result, reply); break;
        case RO_CREATE_SERVER: callback->OnCreateServerResult(result, reply); break;
        case RO_GET_SERVER_DETAILS: callback->OnGetServerDetailsResult(result, reply); break;
        case RO_UPDATE_SERVER_NAME_OR_PASSWORD: callback->OnUpdateServerNameOrPasswordResult(result, reply); break;
        case RO_DELETE_SERVER: callback->OnDeleteServerResult(result, reply); break;
        case RO_LIST_SERVER_ADDRESSES: callback->OnListServerAddressesResult(result, reply); break;
        case RO_SHARE_SERVER_ADDRESS: callback->OnShareServerAddressResult(result, reply); break;
        case RO_DELETE_SERVER_ADDRESS: callback->OnDeleteServerAddressResult(result, reply); break;
        case RO_REBOOT_SERVER: callback->OnRebootServerResult(result, reply); break;
        case RO_REBUILD_SERVER: callback->OnRebuildServerResult(result, reply); break;
        case RO_RESIZE_SERVER: callback->OnResizeServerResult(result, reply); break;
        case RO_CONFIRM_RESIZED_SERVER: callback->OnConfirmResizedServerResult(result, reply); break;
        case RO_REVERT_RESIZED_SERVER: callback->OnRevertResizedServerResult(result, reply); break;
        case RO_LIST_FLAVORS: callback->OnListFlavorsResult(result, reply); break;
        case RO_GET_FLAVOR_DETAILS: callback->OnGetFlavorDetailsResult(result, reply); break;
        case RO_LIST_IMAGES: callback->OnListImagesResult(result, reply); break;
        case RO_CREATE_IMAGE: callback->OnCreateImageResult(result, reply); break;
        case RO_GET_IMAGE_DETAILS: callback->OnGetImageDetailsResult(result, reply); break;
        case RO_DELETE_IMAGE: callback->OnDeleteImageResult(result, reply); break;
        case RO_LIST_SHARED_IP_GROUPS: callback->OnListSharedIPGroupsResult(result, reply); break;
        case RO_LIST_SHARED_IP_GROUPS_WITH_DETAILS:
            callback->OnListSharedIPGroupsWithDetailsResult(result, reply);
            break;
        case RO_CREATE_SHARED_IP_GROUP: callback->OnCreateSharedIPGroupResult(result, reply); break;
        case RO_GET_SHARED_IP_GROUP_DETAILS: callback->OnGetSharedIPGroupDetailsResult(result, reply); break;
        case RO_DELETE_SHARED_IP_GROUP: callback->OnDeleteSharedIPGroupResult(result, reply); break;
        }
    }
}

// ---------------------------------------------------------------- the requests

namespace {

// The declaration, then "<element xmlns=\"...\"".
KelString OpenElement(const char *element, const KelString &xmlNamespace) {
    // The start tag is left open so that callers can append attributes; each caller has to close
    // it.
    KelString xml = XML_DECLARATION;
    xml += "<";
    xml += element;
    AppendAttribute(xml, "xmlns", xmlNamespace.C_String());
    return xml;
}

} // namespace

// A request without a body passes an empty string, and ExecuteOperation then announces a length of
// 0.
void Rackspace::ListServers() { AddOperation(RO_LIST_SERVERS, "GET", KelString("servers"), KelString()); }

void Rackspace::ListServersWithDetails() {
    AddOperation(RO_LIST_SERVERS_WITH_DETAILS, "GET", KelString("servers/detail"), KelString());
}

// The arguments are not checked here: a null one is sent as an empty attribute, and judging it is
// left to the service.
void Rackspace::CreateServer(const char *name, const char *imageId, const char *flavorId) {
    KelString xml = OpenElement("server", xmlNamespace);
    AppendAttribute(xml, "name", name);
    AppendAttribute(xml, "imageId", imageId);
    AppendAttribute(xml, "flavorId", flavorId);
    xml += "></server>";
    AddOperation(RO_CREATE_SERVER, "POST", KelString("servers"), xml);
}

void Rackspace::GetServerDetails(const char *serverId) {
    // The id is escaped before it enters the path: "12/34" gives "servers/12%2F34", which stays
    // one segment.
    AddOperation(RO_GET_SERVER_DETAILS, "GET", KelString("servers/%s", PathPart(serverId).C_String()), KelString());
}

void Rackspace::UpdateServerNameOrPassword(const char *serverId, const char *newName, const char *newPassword) {
    // With nothing to change, no request is made and no callback follows.
    if (Empty(newName) && Empty(newPassword)) return;
    KelString xml = OpenElement("server", xmlNamespace);
    // Only the values given are sent, so leaving out the password does not send an empty one.
    if (!Empty(newName)) AppendAttribute(xml, "name", newName);
    if (!Empty(newPassword)) AppendAttribute(xml, "adminPass", newPassword);
    xml += " />";
    AddOperation(RO_UPDATE_SERVER_NAME_OR_PASSWORD, "PUT", KelString("servers/%s", PathPart(serverId).C_String()), xml);
}

void Rackspace::DeleteServer(const char *serverId) {
    AddOperation(RO_DELETE_SERVER, "DELETE", KelString("servers/%s", PathPart(serverId).C_String()), KelString());
}

void Rackspace::ListServerAddresses(const char *serverId) {
    AddOperation(RO_LIST_SERVER_ADDRESSES, "GET", KelString("servers/%s/ips", PathPart(serverId).C_String()),
                 KelString());
}

// Both arguments are escaped separately. Digits and dots pass unchanged, so an IPv4 address keeps
// its form, while each colon of an IPv6 address becomes %3A.
void Rackspace::ShareServerAddress(const char *serverId, const char *ipAddress) {
    AddOperation(RO_SHARE_SERVER_ADDRESS, "PUT",
                 KelString("servers/%s/ips/public/%s", PathPart(serverId).C_String(), PathPart(ipAddress).C_String()),
                 KelString());
}

void Rackspace::DeleteServerAddress(const char *serverId, const char *ipAddress) {
    AddOperation(RO_DELETE_SERVER_ADDRESS, "DELETE",
                 KelString("servers/%s/ips/public/%s", PathPart(serverId).C_String(), PathPart(ipAddress).C_String()),
                 KelString());
}

// The reboot, rebuild, resize, confirm and revert requests all post to the same action path, and
// the element name in the body tells them apart. The reboot type is escaped but not checked
// against a list.
void Rackspace::RebootServer(const char *serverId, const char *rebootType) {
    KelString xml = OpenElement("reboot", xmlNamespace);
    AppendAttribute(xml, "type", rebootType);
    xml += "/>";
    AddOperation(RO_REBOOT_SERVER, "POST", KelString("servers/%s/action", PathPart(serverId).C_String()), xml);
}

void Rackspace::RebuildServer(const char *serverId, const char *imageId) {
    KelString xml = OpenElement("rebuild", xmlNamespace);
    AppendAttribute(xml, "imageId", imageId);
    xml += "/>";
    AddOperation(RO_REBUILD_SERVER, "POST", KelString("servers/%s/action", PathPart(serverId).C_String()), xml);
}

void Rackspace::ResizeServer(const char *serverId, const char *flavorId) {
    KelString xml = OpenElement("resize", xmlNamespace);
    AppendAttribute(xml, "flavorId", flavorId);
    xml += "/>";
    AddOperation(RO_RESIZE_SERVER, "POST", KelString("servers/%s/action", PathPart(serverId).C_String()), xml);
}

// The body is one empty element that carries just the namespace; the server is named by the path
// alone.
void Rackspace::ConfirmResizedServer(const char *serverId) {
    KelString xml = OpenElement("confirmResize", xmlNamespace);
    xml += " />";
    AddOperation(RO_CONFIRM_RESIZED_SERVER, "POST", KelString("servers/%s/action", PathPart(serverId).C_String()), xml);
}

// Differs from ConfirmResizedServer only in the element name and in the operation type that picks
// the callback.
void Rackspace::RevertResizedServer(const char *serverId) {
    KelString xml = OpenElement("revertResize", xmlNamespace);
    xml += " />";
    AddOperation(RO_REVERT_RESIZED_SERVER, "POST", KelString("servers/%s/action", PathPart(serverId).C_String()), xml);
}

void Rackspace::ListFlavors() { AddOperation(RO_LIST_FLAVORS, "GET", KelString("flavors"), KelString()); }

void Rackspace::GetFlavorDetails(const char *flavorId) {
    AddOperation(RO_GET_FLAVOR_DETAILS, "GET", KelString("flavors/%s", PathPart(flavorId).C_String()), KelString());
}

void Rackspace::ListImages() { AddOperation(RO_LIST_IMAGES, "GET", KelString("images"), KelString()); }

// The server id goes into the body here, so it is escaped as XML and not as a path segment.
void Rackspace::CreateImage(const char *serverId, const char *imageName) {
    KelString xml = OpenElement("image", xmlNamespace);
    AppendAttribute(xml, "name", imageName);
    AppendAttribute(xml, "serverId", serverId);
    xml += "/>";
    AddOperation(RO_CREATE_IMAGE, "POST", KelString("images"), xml);
}

void Rackspace::GetImageDetails(const char *imageId) {
    AddOperation(RO_GET_IMAGE_DETAILS, "GET", KelString("images/%s", PathPart(imageId).C_String()), KelString());
}

void Rackspace::DeleteImage(const char *imageId) {
    AddOperation(RO_DELETE_IMAGE, "DELETE", KelString("images/%s", PathPart(imageId).C_String()), KelString());
}

void Rackspace::ListSharedIPGroups() {
    AddOperation(RO_LIST_SHARED_IP_GROUPS, "GET", KelString("shared_ip_groups"), KelString());
}

void Rackspace::ListSharedIPGroupsWithDetails() {
    AddOperation(RO_LIST_SHARED_IP_GROUPS_WITH_DETAILS, "GET", KelString("shared_ip_groups/detail"), KelString());
}

// Without a server id, null or empty, the group element is sent with no server inside it.
void Rackspace::CreateSharedIPGroup(const char *name, const char *optionalServerId) {
    KelString xml = OpenElement("sharedIpGroup", xmlNamespace);
    AppendAttribute(xml, "name", name);
    // Closes the start tag but not the element, because a server element may have to go inside.
    xml += ">";
    if (!Empty(optionalServerId)) {
        xml += "<server";
        AppendAttribute(xml, "id", optionalServerId);
        xml += "/>";
    }
    xml += "</sharedIpGroup>";
    AddOperation(RO_CREATE_SHARED_IP_GROUP, "POST", KelString("shared_ip_groups"), xml);
}

void Rackspace::GetSharedIPGroupDetails(const char *groupId) {
    AddOperation(RO_GET_SHARED_IP_GROUP_DETAILS, "GET", KelString("shared_ip_groups/%s", PathPart(groupId).C_String()),
                 KelString());
}

// Like the other deletions, this names its target in the path and sends no body.
void Rackspace::DeleteSharedIPGroup(const char *groupId) {
    AddOperation(RO_DELETE_SHARED_IP_GROUP, "DELETE", KelString("shared_ip_groups/%s", PathPart(groupId).C_String()),
                 KelString());
}

} // namespace Kelvor
