// CloudClient: the client side of the cloud key/value store. It builds the
// requests (post, release, get, unsubscribe) for a CloudServer and decodes
// its replies; it keeps no state of its own. Replies pass through to the
// application, which hands ID_CLOUD_GET_RESPONSE packets to OnGetReponse and
// ID_CLOUD_SUBSCRIPTION_NOTIFICATION packets to OnSubscriptionNotification.
//
// Every request goes to one server, HIGH priority, reliable ordered on
// channel 0, so a server handles one client's requests in the order sent.
#pragma once

#include "KelvorExport.h"

#include "CloudCommon.h"
#include "PluginInterface2.h"

namespace Kelvor {

// What the application does with decoded replies.
class KELVOR_API CloudClientCallback {
  public:
    virtual ~CloudClientCallback() = default;
    // *deallocateRows starts true: leave it so and the rows are freed after
    // the call; set it false to keep them (free them through the allocator).
    virtual void OnGetResult(CloudQueryResult *result, bool *deallocateRows) {
        (void)result;
        (void)deallocateRows;
    }
    // wasUpdated: posted or changed (true), released or its uploader left (false).
    virtual void OnRowNotification(CloudQueryRow *row, bool wasUpdated, bool *deallocateRow) {
        (void)row;
        (void)wasUpdated;
        (void)deallocateRow;
    }
};

class KELVOR_API CloudClient : public PluginInterface2 {
  public:
    static CloudClient *GetInstance();
    static void DestroyInstance(CloudClient *client);

    CloudClient();
    ~CloudClient() override;

    // The allocator and callback used when a decoder is given none (null
    // allocator: the one built in).
    void SetDefaultCallbacks(CloudAllocator *allocator, CloudClientCallback *callback);

    // Uploads, or replaces, this client's value under the key.
    void Post(const CloudKey *key, const unsigned char *data, uint32_t dataLength, KelvorGUID server);
    // Removes this client's values under the keys.
    void Release(const DataStructures::List<CloudKey> &keys, KelvorGUID server);
    // Asks for the rows of the query's keys (only those of the specific
    // systems when given); a row list stands for the rows' uploaders.
    bool Get(const CloudQuery *query, KelvorGUID server);
    bool Get(const CloudQuery *query, const DataStructures::List<KelvorGUID> &specificSystems, KelvorGUID server);
    bool Get(const CloudQuery *query, const DataStructures::List<CloudQueryRow *> &specificSystems,
             KelvorGUID server);
    void Unsubscribe(const DataStructures::List<CloudKey> &keys, KelvorGUID server);
    void Unsubscribe(const DataStructures::List<CloudKey> &keys, const DataStructures::List<KelvorGUID> &specificSystems,
                     KelvorGUID server);
    void Unsubscribe(const DataStructures::List<CloudKey> &keys,
                     const DataStructures::List<CloudQueryRow *> &specificSystems, KelvorGUID server);

    // Decodes a get response and hands it to the callback (the default when
    // null). False, and no call, when there is no callback at all, the
    // packet is not a get response, or it does not decode (its rows are
    // freed then).
    bool OnGetReponse(Packet *packet, CloudClientCallback *callback = nullptr, CloudAllocator *allocator = nullptr);
    // Decodes into the caller's result; false when the packet is not a get
    // response or does not decode. The rows read are in result either way:
    // free them with the allocator used (DeallocateWithDefaultAllocator for
    // the default one).
    bool OnGetReponse(CloudQueryResult *result, Packet *packet, CloudAllocator *allocator = nullptr);
    // Decodes a notification and hands it to the callback, as above.
    bool OnSubscriptionNotification(Packet *packet, CloudClientCallback *callback = nullptr,
                                    CloudAllocator *allocator = nullptr);
    // Decodes into the caller's row; false when it does not decode (the row
    // then holds no data).
    bool OnSubscriptionNotification(bool *wasUpdated, CloudQueryRow *row, Packet *packet,
                                    CloudAllocator *allocator = nullptr);

    // Frees every row and its data, and empties the rows and the query's keys.
    void DeallocateWithDefaultAllocator(CloudQueryResult *result);
    // Frees the row's data.
    void DeallocateWithDefaultAllocator(CloudQueryRow *row);

    // Every packet passes on: the application routes the replies.
    ReceiveVerdict OnReceive(Packet *packet) override;

  private:
    CloudAllocator *AllocatorOr(CloudAllocator *allocator) { return allocator != nullptr ? allocator : defaultAllocator; }
    void Send(const BitStream &message, KelvorGUID server);

    CloudClientCallback *defaultCallback;
    CloudAllocator *defaultAllocator;
    CloudAllocator builtInAllocator;
};

} // namespace Kelvor
