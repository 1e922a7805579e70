// CloudServer: the server side of the cloud key/value store. Connected
// clients post binary values under two-part keys, release them, query them
// with paging and subscribe to them; a value lives while its uploader stays
// connected. Each client holds at most one value per key, so a key maps to
// one row per uploading client.
//
// Any connected system may post, read and watch any key: that is the design.
// An application that wants otherwise installs a CloudServerQueryFilter,
// which sees every request before it is carried out and may veto it.
//
// Servers registered with AddServer form one logical store: each keeps the
// values of its own clients, tells the others which keys it holds and which
// its clients watch, forwards queries to the servers holding their keys
// (answering with what has arrived after 3 to 4 seconds when one stays
// silent) and forwards changes to the servers watching them. Server commands
// from systems that are not registered are ignored.
//
// Bad input is dropped whole: a request that does not decode, claims more
// bytes than it carries, or names more key and system pairs than
// MAX_KEY_SYSTEM_PAIRS changes nothing and gets no reply; the sender stays
// connected.
#pragma once

#include "KelvorExport.h"

#include "CloudCommon.h"
#include "DS_Hash.h"
#include "DS_List.h"
#include "DS_OrderedList.h"
#include "KelMemoryOverride.h"
#include "PluginInterface2.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace Kelvor {

// Vetoes requests; each returns true to let the request through. A request
// is dropped silently at the first filter that returns false.
class KELVOR_API CloudServerQueryFilter {
  public:
    virtual ~CloudServerQueryFilter() = default;
    virtual bool AllowPost(KelvorGUID clientGuid, SystemAddress clientAddress, const CloudKey *key,
                           uint32_t dataLength, const unsigned char *data) = 0;
    virtual bool AllowRelease(KelvorGUID clientGuid, SystemAddress clientAddress,
                              const DataStructures::List<CloudKey> &keys) = 0;
    virtual bool AllowGet(KelvorGUID clientGuid, SystemAddress clientAddress, const DataStructures::List<CloudKey> &keys,
                          const DataStructures::List<KelvorGUID> &specificSystems) = 0;
    virtual bool AllowUnsubscribe(KelvorGUID clientGuid, SystemAddress clientAddress,
                                  const DataStructures::List<CloudKey> &keys,
                                  const DataStructures::List<KelvorGUID> &specificSystems) = 0;
};

class KELVOR_API CloudServer : public PluginInterface2, public CloudAllocator {
  public:
    // Sub-identifiers after ID_CLOUD_SERVER_TO_SERVER_COMMAND.
    enum ServerCommand {
        SERVER_GET_REQUEST = 0,
        SERVER_GET_RESPONSE = 1,
        SERVER_KEY_LISTS = 2,
        SERVER_UPLOADED_KEY_ADDED = 3,
        SERVER_SUBSCRIBED_KEY_ADDED = 4,
        SERVER_UPLOADED_KEY_REMOVED = 5,
        SERVER_SUBSCRIBED_KEY_REMOVED = 6,
        SERVER_DATA_CHANGED = 7
    };

    // Values up to this many bytes are kept inside their record.
    static constexpr unsigned int INLINE_DATA_BYTES = 32;
    // How long a query waits for other servers, and how often that is checked.
    static constexpr unsigned int GET_REQUEST_TIMEOUT_MS = 3000;
    static constexpr unsigned int GET_TIMEOUT_SCAN_INTERVAL_MS = 1000;
    // A get or unsubscribe request may name at most this many keys times
    // specific systems; each pair costs the server a lookup, and with
    // subscribing a record.
    static constexpr unsigned int MAX_KEY_SYSTEM_PAIRS = 65536;

    static CloudServer *GetInstance();
    static void DestroyInstance(CloudServer *server);

    CloudServer();
    ~CloudServer() override;
    CloudServer(const CloudServer &) = delete;
    CloudServer &operator=(const CloudServer &) = delete;

    // Total bytes one client may hold on this server; 0 = no limit.
    void SetMaxUploadBytesPerClient(uint64_t bytes);
    // Stored for the application; no operation consults it.
    void SetMaxBytesPerDownload(uint64_t bytes);
    // The host to record as serverAddress in rows, for a server reached
    // through a forwarding address.
    void ForceExternalSystemAddress(SystemAddress address);

    // Joins a connected system to this store (ignored when not connected or
    // already known); RemoveServer forgets it without a message.
    void AddServer(KelvorGUID guid);
    void RemoveServer(KelvorGUID guid);
    void GetRemoteServers(DataStructures::List<KelvorGUID> &remoteServers) const;

    // Filters are not owned; adding one already present does nothing.
    void AddQueryFilter(CloudServerQueryFilter *filter);
    void RemoveQueryFilter(CloudServerQueryFilter *filter);
    void RemoveAllQueryFilters();

    // Forgets every key, value, subscription, server and waiting query.
    void Clear();

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    void OnClosedConnection(const SystemAddress &address, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;
    void OnKelPeerShutdown() override;

  private:
    // Keys, rows and subscribers grow with what clients send: ordered trees,
    // so no request costs more than a logarithm per key or system it names.
    struct CloudKeyLess {
        bool operator()(const CloudKey &a, const CloudKey &b) const { return CloudKeyComp(a, b) < 0; }
    };
    template <class Key, class Less = std::less<Key>>
    using OrderedSet = std::set<Key, Less, KelAllocator<Key>>;
    template <class Key, class Value, class Less = std::less<Key>>
    using OrderedMap = std::map<Key, Value, Less, KelAllocator<std::pair<const Key, Value>>>;
    typedef OrderedSet<KelvorGUID> GuidSet;
    typedef OrderedSet<CloudKey, CloudKeyLess> KeySet;

    // One client's row under one key; a placeholder (not uploaded) while
    // only specific subscribers name it.
    struct CloudData {
        CloudData();
        ~CloudData();
        // Frees the value and its block.
        void FreeValue();
        // Frees the value; the row is no longer uploaded.
        void Clear();
        bool IsUnused() const { return !isUploaded && specificSubscribers.empty(); }

        unsigned char inlineData[INLINE_DATA_BYTES];
        unsigned char *allocatedData;
        unsigned char *dataPtr;
        uint32_t dataLength;
        bool isUploaded;
        SystemAddress serverAddress;
        SystemAddress clientAddress;
        KelvorGUID serverGuid;
        KelvorGUID clientGuid;
        GuidSet specificSubscribers;
    };

    // One key: its rows by uploader and who watches all of them.
    struct CloudDataList {
        CloudDataList() : uploaderCount(0), subscriberCount(0), collected(false) {}
        bool IsUploaded() const { return uploaderCount > 0; }
        bool IsUnused() const { return entries.empty() && allSubscribers.empty(); }

        uint32_t uploaderCount;
        uint32_t subscriberCount;
        CloudKey key;
        OrderedMap<KelvorGUID, CloudData *> entries; // by uploader
        GuidSet allSubscribers;
        bool collected; // scratch: its rows are already in the answer being built
    };

    struct KeySubscriberID {
        CloudKey key;
        GuidSet specificSystems; // empty: every row of the key
    };

    struct RemoteCloudClient {
        RemoteCloudClient() : uploadedBytes(0) {}
        bool IsUnused() const { return uploadedKeys.empty() && subscribedKeys.empty(); }

        KeySet uploadedKeys;
        OrderedMap<CloudKey, KeySubscriberID *, CloudKeyLess> subscribedKeys;
        uint64_t uploadedBytes;
    };

    struct RemoteServer {
        RemoteServer() : selected(false), gotKeyLists(false) {}

        KelvorGUID guid;
        KeySet subscribedKeys;
        KeySet uploadedKeys;
        bool selected;
        bool gotKeyLists;
    };
    static int ServerComp(const KelvorGUID &key, RemoteServer *const &data);

    struct CloudQueryWithAddresses {
        CloudQuery query;
        DataStructures::List<KelvorGUID> specificSystems;
    };

    struct BufferedGetResponseFromServer {
        BufferedGetResponseFromServer() : gotResult(false) {}

        KelvorGUID server;
        CloudQueryResult result;
        bool gotResult;
    };
    static int ResponseComp(const KelvorGUID &key, BufferedGetResponseFromServer *const &data);

    // A query waiting for other servers.
    struct GetRequest {
        GetRequest() : startTime(0), requestId(0) {}
        bool AllRemoteServersHaveResponded() const;

        CloudQueryWithAddresses query;
        Time startTime;
        uint32_t requestId;
        KelvorGUID requester;
        DataStructures::OrderedList<KelvorGUID, BufferedGetResponseFromServer *, ResponseComp> responses;
    };
    static int GetRequestComp(const uint32_t &key, GetRequest *const &data);

    // A row of the answer: the entry and the key it was found under.
    struct KeyEntryPair {
        CloudData *entry;
        const CloudKey *key;
    };

    static uint32_t HashClient(const KelvorGUID &guid) { return KelvorGUID::ToUint32(guid); }
    typedef DataStructures::Hash<KelvorGUID, RemoteCloudClient *, 2048, HashClient> ClientMap;

    // -------------------------------------------------------- client requests (CloudServer.cpp)
    void OnPostRequest(Packet *packet);
    void OnReleaseRequest(Packet *packet);
    void OnGetRequest(Packet *packet);
    void OnUnsubscribeRequest(Packet *packet);
    void StoreValue(Packet *packet, const CloudKey &key, const unsigned char *data, uint32_t length,
                    unsigned char *block);
    void FillAddresses(CloudData *entry, const Packet *packet);
    // The client's value under the key goes; subscribers and servers hear of it.
    void ReleaseKey(KelvorGUID clientGuid, RemoteCloudClient *client, const CloudKey &key);
    void Subscribe(KelvorGUID clientGuid, const CloudQueryWithAddresses &request);
    void UnsubscribeFromKey(KelvorGUID clientGuid, RemoteCloudClient *client, const CloudKey &key,
                            const DataStructures::List<KelvorGUID> &specificSystems);
    bool PassesPairLimit(unsigned int keyCount, unsigned int systemCount) const;
    static void RemoveDuplicateSystems(DataStructures::List<KelvorGUID> &systems);
    void RemoveSpecificSubscriber(CloudDataList *list, KelvorGUID system, KelvorGUID subscriber);

    // -------------------------------------------------------- answers and federation (CloudServerFederation.cpp)
    void OnServerCommand(Packet *packet);
    void OnServerGetRequest(Packet *packet, BitStream &in);
    void OnServerGetResponse(Packet *packet, BitStream &in);
    void OnServerKeyLists(Packet *packet, BitStream &in);
    void OnServerKeyChange(Packet *packet, BitStream &in, unsigned char command);
    void OnServerDataChanged(BitStream &in);
    void CollectLocalRows(const CloudQueryWithAddresses &query, DataStructures::List<KeyEntryPair> &rows) const;
    void ProcessAndTransmitGetRequest(GetRequest *request);
    void SelectServersWithUploadedKeys(const DataStructures::List<CloudKey> &keys,
                                       DataStructures::List<RemoteServer *> &selected);
    void SendKeyLists(KelvorGUID server);
    void SendToServers(ServerCommand command, const CloudKey &key);
    void NotifySubscribers(const GuidSet &subscribers, bool wasUpdated, const CloudQueryRow &row);
    void NotifyServers(bool wasUpdated, const CloudQueryRow &row);
    void NotifyChange(const CloudDataList *list, const CloudData *entry, bool wasUpdated);
    void AnswerAndDropRequest(unsigned int pendingIndex);
    void DeleteRequest(GetRequest *request);
    void ForgetServer(KelvorGUID guid);
    void ForgetClient(KelvorGUID guid);

    // -------------------------------------------------------- records
    RemoteCloudClient *FindClient(KelvorGUID guid);
    RemoteCloudClient *GetOrAllocateClient(KelvorGUID guid);
    void DeleteClientIfUnused(KelvorGUID guid, RemoteCloudClient *client);
    CloudDataList *FindDataList(const CloudKey &key) const;
    CloudDataList *GetOrAllocateCloudDataList(const CloudKey &key);
    void DeleteDataListIfUnused(CloudDataList *list);
    static CloudData *FindEntry(const CloudDataList *list, KelvorGUID clientGuid);
    CloudData *GetOrAllocateEntry(CloudDataList *list, KelvorGUID clientGuid);
    void DeleteEntryIfUnused(CloudDataList *list, CloudData *entry);
    RemoteServer *FindServer(KelvorGUID guid) const;
    static CloudQueryRow RowOf(const CloudKey &key, const CloudData *entry);

    uint64_t uploadLimitPerClient;
    uint64_t downloadLimit;
    OrderedMap<CloudKey, CloudDataList *, CloudKeyLess> keyLists;
    ClientMap clients;
    DataStructures::OrderedList<KelvorGUID, RemoteServer *, ServerComp> servers;
    DataStructures::OrderedList<uint32_t, GetRequest *, GetRequestComp> pendingGets;
    Time nextGetTimeoutScan;
    uint32_t nextGetRequestId;
    DataStructures::List<CloudServerQueryFilter *> filters;
    SystemAddress forcedAddress;
};

} // namespace Kelvor
