/*
 * Keeps hash chains of address-to-slot nodes in which an address appears at most once, because
 * Reference removes an existing entry before it appends the new one. Init must succeed with a
 * nonzero count before anything can be stored; until then, and after Clear, Find returns -1 and
 * Reference fails.
 */
#include "RemoteSystemLookup.h"

namespace Kelvor {

bool RemoteSystemLookup::Init(unsigned int slotCount) {
    Clear();
    if (slotCount == 0) return true;
    bucketCount = slotCount * 8;
    buckets = KelNewArray<Node *>(bucketCount, _FILE_AND_LINE_);
    if (buckets == nullptr) {
        bucketCount = 0;
        return false;
    }
    for (unsigned int i = 0; i < bucketCount; ++i) buckets[i] = nullptr;
    nodes.SetPageSize(static_cast<int>(sizeof(Node)) * 64);
    return true;
}

void RemoteSystemLookup::Clear() {
    for (unsigned int i = 0; i < bucketCount; ++i) {
        for (Node *node = buckets[i]; node != nullptr;) {
            Node *next = node->next;
            nodes.Release(node, _FILE_AND_LINE_);
            node = next;
        }
    }
    KelDeleteArray(buckets, _FILE_AND_LINE_);
    buckets = nullptr;
    bucketCount = 0;
    nodes.Clear(_FILE_AND_LINE_);
}

// Callers test bucketCount first, as the modulo needs a nonzero divisor. Ten slots give 80
// buckets, and a hash of 1234 lands in bucket 34.
unsigned int RemoteSystemLookup::BucketOf(const SystemAddress &address) const {
    return SystemAddress::ToInteger(address) % bucketCount;
}

int RemoteSystemLookup::Find(const SystemAddress &address) const {
    if (bucketCount == 0) return -1;
    for (const Node *node = buckets[BucketOf(address)]; node != nullptr; node = node->next)
        if (node->address == address) return static_cast<int>(node->slot);
    return -1;
}

// link holds the address of the pointer that leads to the current node, so a bucket's head and a
// later node are unlinked the same way. A negative onlySlot accepts any slot.
void RemoteSystemLookup::RemoveWhere(const SystemAddress &address, int onlySlot) {
    if (bucketCount == 0) return;
    Node **link = &buckets[BucketOf(address)];
    while (*link != nullptr) {
        Node *node = *link;
        if (node->address == address && (onlySlot < 0 || node->slot == static_cast<unsigned int>(onlySlot))) {
            *link = node->next;
            nodes.Release(node, _FILE_AND_LINE_);
            return;
        }
        link = &node->next;
    }
}

void RemoteSystemLookup::Remove(const SystemAddress &address) { RemoveWhere(address, -1); }

bool RemoteSystemLookup::Reference(unsigned int slot, const SystemAddress &oldAddress,
                                   const SystemAddress &newAddress) {
    if (bucketCount == 0) return false;
    // The old entry goes only if it still names this slot, since another slot may have taken over
    // that address. Both removals come before the allocation, so they stand even when it fails.
    RemoveWhere(oldAddress, static_cast<int>(slot));
    RemoveWhere(newAddress, -1);
    Node *node = nodes.Allocate(_FILE_AND_LINE_);
    if (node == nullptr) return false;
    node->address = newAddress;
    node->slot = slot;
    node->next = nullptr;
    // Appended at the tail, as chains keep their order of insertion.
    Node **link = &buckets[BucketOf(newAddress)];
    while (*link != nullptr) link = &(*link)->next;
    *link = node;
    return true;
}

} // namespace Kelvor
