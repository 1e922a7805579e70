// The update thread's map from a remote system's address to its slot in the
// peer's table: maximumNumberOfPeers x 8 buckets, each a chain of pooled
// nodes, so finding the slot of an incoming datagram's sender costs a hash
// and a short walk instead of a scan of every slot.
#pragma once

#include "DS_MemoryPool.h"
#include "KelvorTypes.h"

namespace Kelvor {

class RemoteSystemLookup {
  public:
    RemoteSystemLookup() = default;
    ~RemoteSystemLookup() { Clear(); }
    RemoteSystemLookup(const RemoteSystemLookup &) = delete;
    RemoteSystemLookup &operator=(const RemoteSystemLookup &) = delete;

    // Sizes the table for this many slots; false when memory could not be had.
    bool Init(unsigned int slotCount);
    void Clear();

    // The slot referenced under this address, or -1.
    int Find(const SystemAddress &address) const;
    // References slot under newAddress: drops the slot's entry for
    // oldAddress (when it points at this slot) and any entry for newAddress.
    bool Reference(unsigned int slot, const SystemAddress &oldAddress, const SystemAddress &newAddress);
    // Drops the first entry for this address.
    void Remove(const SystemAddress &address);

  private:
    struct Node {
        SystemAddress address;
        unsigned int slot;
        Node *next;
    };

    unsigned int BucketOf(const SystemAddress &address) const;
    void RemoveWhere(const SystemAddress &address, int onlySlot);

    Node **buckets = nullptr;
    unsigned int bucketCount = 0;
    DataStructures::MemoryPool<Node> nodes;
};

} // namespace Kelvor
