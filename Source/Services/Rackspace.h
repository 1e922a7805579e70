// A client for version 1.0 of the cloud-servers REST interface: it
// authenticates with an account's user name and API key, then lists,
// creates, changes and deletes servers, their addresses, flavors, images and
// shared IP groups. Every request is an HTTP/1.1 message on a TLS connection
// of its own (the server's certificate and name checked against the trust
// settings of the TCPInterface, see TCPInterface::SetTLSTrust), through a
// TCPInterface that the application owns; the reply is gathered until the
// service closes the connection and handed, with a result taken from its
// HTTP status, to the application's callbacks. Replies are not parsed: a
// callback gets the whole reply text.
//
// The application connects the two halves: every packet its
// TCPInterface::Receive returns goes to OnReceive, every address that
// HasLostConnection returns to OnClosedConnection; the packets stay the
// application's. A connection's packets come before the news of its loss,
// so taking every waiting packet before each lost connection hands each
// reply over whole (a closed connection may send pending requests, and
// their replies may be quick). Each request is told apart by its connection (address and
// slot), so requests in flight to one service never mix their replies.
//
// Requests made while an authentication is in flight wait for it and go out
// once it succeeds (status 204). Requests and their texts are never logged:
// they carry the API key, the token and, for some, an administrator password.
#pragma once

#include "DS_List.h"
#include "KelString.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"

namespace Kelvor {

class TCPInterface;

enum RackspaceEventType {
    RET_Success_200,
    RET_Success_201,
    RET_Success_202,
    RET_Success_203,
    RET_Success_204,
    RET_Cloud_Servers_Fault_500,
    RET_Service_Unavailable_503,
    RET_Unauthorized_401,
    RET_Bad_Request_400,
    RET_Over_Limit_413,
    RET_Bad_Media_Type_415,
    RET_Item_Not_Found_404,
    RET_Build_In_Progress_409,
    RET_Resize_Not_Allowed_403,
    RET_Connection_Closed_Without_Reponse, // the reply holds no "HTTP/1.1 "
    RET_Unknown_Failure,                   // any other status
};

enum RackspaceOperationType {
    RO_CONNECT_AND_AUTHENTICATE,
    RO_LIST_SERVERS,
    RO_LIST_SERVERS_WITH_DETAILS,
    RO_CREATE_SERVER,
    RO_GET_SERVER_DETAILS,
    RO_UPDATE_SERVER_NAME_OR_PASSWORD,
    RO_DELETE_SERVER,
    RO_LIST_SERVER_ADDRESSES,
    RO_SHARE_SERVER_ADDRESS,
    RO_DELETE_SERVER_ADDRESS,
    RO_REBOOT_SERVER,
    RO_REBUILD_SERVER,
    RO_RESIZE_SERVER,
    RO_CONFIRM_RESIZED_SERVER,
    RO_REVERT_RESIZED_SERVER,
    RO_LIST_FLAVORS,
    RO_GET_FLAVOR_DETAILS,
    RO_LIST_IMAGES,
    RO_CREATE_IMAGE,
    RO_GET_IMAGE_DETAILS,
    RO_DELETE_IMAGE,
    RO_LIST_SHARED_IP_GROUPS,
    RO_LIST_SHARED_IP_GROUPS_WITH_DETAILS,
    RO_CREATE_SHARED_IP_GROUP,
    RO_GET_SHARED_IP_GROUP_DETAILS,
    RO_DELETE_SHARED_IP_GROUP,
};

// One request: waiting for an authentication (pending), or sent and
// gathering its reply on its connection.
struct KELVOR_API RackspaceOperation {
    RackspaceOperationType type = RO_CONNECT_AND_AUTHENTICATE;
    SystemAddress connectionAddress; // its systemIndex names the connection's slot
    bool isPendingAuthentication = false;
    KelString incomingStream;
    KelString httpCommand;
    KelString operationPath;
    KelString xml;
};

// The application's callbacks: one per request type, each given the result
// and the whole reply text (headers included), and one for a connection that
// could not be made (nothing was sent on it). Each does nothing unless
// overridden.
class KELVOR_API Rackspace2EventCallback {
  public:
    virtual ~Rackspace2EventCallback() = default;
    // The reply of a successful authentication holds the authentication
    // token (X-Auth-Token) and the storage token: secrets, not to be logged.
    virtual void OnAuthenticationResult(RackspaceEventType, const char * /*replyText*/) {}
    virtual void OnListServersResult(RackspaceEventType, const char *) {}
    virtual void OnListServersWithDetailsResult(RackspaceEventType, const char *) {}
    virtual void OnCreateServerResult(RackspaceEventType, const char *) {}
    virtual void OnGetServerDetailsResult(RackspaceEventType, const char *) {}
    virtual void OnUpdateServerNameOrPasswordResult(RackspaceEventType, const char *) {}
    virtual void OnDeleteServerResult(RackspaceEventType, const char *) {}
    virtual void OnListServerAddressesResult(RackspaceEventType, const char *) {}
    virtual void OnShareServerAddressResult(RackspaceEventType, const char *) {}
    virtual void OnDeleteServerAddressResult(RackspaceEventType, const char *) {}
    virtual void OnRebootServerResult(RackspaceEventType, const char *) {}
    virtual void OnRebuildServerResult(RackspaceEventType, const char *) {}
    virtual void OnResizeServerResult(RackspaceEventType, const char *) {}
    virtual void OnConfirmResizedServerResult(RackspaceEventType, const char *) {}
    virtual void OnRevertResizedServerResult(RackspaceEventType, const char *) {}
    virtual void OnListFlavorsResult(RackspaceEventType, const char *) {}
    virtual void OnGetFlavorDetailsResult(RackspaceEventType, const char *) {}
    virtual void OnListImagesResult(RackspaceEventType, const char *) {}
    virtual void OnCreateImageResult(RackspaceEventType, const char *) {}
    virtual void OnGetImageDetailsResult(RackspaceEventType, const char *) {}
    virtual void OnDeleteImageResult(RackspaceEventType, const char *) {}
    virtual void OnListSharedIPGroupsResult(RackspaceEventType, const char *) {}
    virtual void OnListSharedIPGroupsWithDetailsResult(RackspaceEventType, const char *) {}
    virtual void OnCreateSharedIPGroupResult(RackspaceEventType, const char *) {}
    virtual void OnGetSharedIPGroupDetailsResult(RackspaceEventType, const char *) {}
    virtual void OnDeleteSharedIPGroupResult(RackspaceEventType, const char *) {}
    // hostText: the authentication domain, or the management URL.
    virtual void OnConnectionAttemptFailure(RackspaceOperationType, const char * /*hostText*/) {}
};

class KELVOR_API Rackspace {
  public:
    // The service's HTTPS port, for authentication unless set otherwise and
    // for management URLs that name no port.
    static const unsigned short DEFAULT_PORT = 443;
    // A reply longer than this is cut off: its request ends at once as
    // RET_Unknown_Failure with what came, and its connection is closed.
    static const size_t MOST_REPLY_BYTES = 16u * 1024u * 1024u;

    static Rackspace *GetInstance();
    static void DestroyInstance(Rackspace *instance);

    Rackspace() = default;
    virtual ~Rackspace() = default;
    Rackspace(const Rackspace &) = delete;
    Rackspace &operator=(const Rackspace &) = delete;

    // Connects (blocking, TLS) to authenticationDomain and sends the
    // authentication request; returns that connection's address. With an
    // authentication already in flight, returns its address and sends
    // nothing. Unassigned, with nothing sent, when a text holds CR, LF or a
    // control byte, or the connection fails (OnConnectionAttemptFailure).
    SystemAddress Authenticate(TCPInterface *tcpInterface, const char *authenticationDomain, const char *userName,
                               const char *apiKey);

    // The requests. Each goes out at once on a connection of its own, or
    // after the authentication in flight. Texts are escaped for XML in
    // bodies and percent-encoded in paths.
    void ListServers();
    void ListServersWithDetails();
    void CreateServer(const char *name, const char *imageId, const char *flavorId);
    void GetServerDetails(const char *serverId);
    // Sends nothing when both are empty.
    void UpdateServerNameOrPassword(const char *serverId, const char *newName, const char *newPassword);
    void DeleteServer(const char *serverId);
    void ListServerAddresses(const char *serverId);
    void ShareServerAddress(const char *serverId, const char *ipAddress);
    void DeleteServerAddress(const char *serverId, const char *ipAddress);
    void RebootServer(const char *serverId, const char *rebootType);
    void RebuildServer(const char *serverId, const char *imageId);
    void ResizeServer(const char *serverId, const char *flavorId);
    void ConfirmResizedServer(const char *serverId);
    void RevertResizedServer(const char *serverId);
    void ListFlavors();
    void GetFlavorDetails(const char *flavorId);
    void ListImages();
    void CreateImage(const char *serverId, const char *imageName);
    void GetImageDetails(const char *imageId);
    void DeleteImage(const char *imageId);
    void ListSharedIPGroups();
    void ListSharedIPGroupsWithDetails();
    // optionalServerId: null or empty for none.
    void CreateSharedIPGroup(const char *name, const char *optionalServerId);
    void GetSharedIPGroupDetails(const char *groupId);
    void DeleteSharedIPGroup(const char *groupId);

    // The feed from the application's TCPInterface.
    void OnReceive(Packet *packet);
    void OnClosedConnection(SystemAddress systemAddress);

    // Registered once each, not owned; called in registration order.
    void AddEventCallback(Rackspace2EventCallback *callback);
    void RemoveEventCallback(Rackspace2EventCallback *callback);
    void ClearEventCallbacks();

    // "Success_200", ..., "Unknown_Failure"; "Unknown event type (bug)" for
    // any other value.
    static const char *EventTypeToString(RackspaceEventType eventType);

    bool HasOperationOfType(RackspaceOperationType type) const;
    // The first operation of that type in the list, or -1.
    int GetOperationOfTypeIndex(RackspaceOperationType type) const;
    // The operations pending or in flight, in the order they were added.
    unsigned int GetOperationCount() const { return operations.Size(); }
    const RackspaceOperation &GetOperation(unsigned int index) const { return operations[index]; }

    // ------------------------------------------------------------ settings

    // The XML namespace of request bodies (the xmlns attribute); empty until
    // set.
    void SetXmlNamespace(const char *xmlNamespace);
    // The port Authenticate connects to (DEFAULT_PORT unless set).
    void SetAuthenticationPort(unsigned short port) { authenticationPort = port; }

    // From the last successful authentication: the management URL, and its
    // domain (with ":port" when the URL names one) and path.
    const KelString &GetServerManagementURL() const { return serverManagementUrl; }
    const KelString &GetServerManagementDomain() const { return serverManagementDomain; }
    const KelString &GetServerManagementPath() const { return serverManagementPath; }

  protected:
    void AddOperation(RackspaceOperationType type, const char *httpCommand, const KelString &operationPath,
                      const KelString &xml);
    // Connects and sends; false (the callbacks told) when the connection
    // could not be made.
    bool ExecuteOperation(RackspaceOperation &operation);
    // Ends an operation taken out of the list: its result to the callbacks.
    void Finish(const RackspaceOperation &operation, RackspaceEventType result);
    void ReadAuthenticationReply(const KelString &reply);
    void SendPendingOperations();
    void TellConnectionFailure(RackspaceOperationType type, const char *host);
    // A TLS connection (blocking) that no operation in flight shares.
    SystemAddress ConnectUnique(const char *host, unsigned short port);
    bool InFlightOn(const SystemAddress &address) const;

    DataStructures::List<Rackspace2EventCallback *> eventCallbacks;
    TCPInterface *tcpInterface = nullptr;
    DataStructures::List<RackspaceOperation> operations;
    KelString serverManagementUrl, serverManagementDomain, serverManagementPath;
    KelString storageUrl, storageDomain, storagePath;
    KelString cdnManagementUrl, cdnManagementDomain, cdnManagementPath;
    KelString storageToken, authToken, userName, apiKey;
    // Where requests connect: the management domain without its port.
    KelString serverManagementHost;
    unsigned short serverManagementPort = DEFAULT_PORT;
    unsigned short authenticationPort = DEFAULT_PORT;
    KelString xmlNamespace;
};

} // namespace Kelvor
