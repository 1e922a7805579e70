#include "NetworkIDManager.h"

#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"

namespace Kelvor {

NetworkIDManager *NetworkIDManager::GetInstance() { return KelNew<NetworkIDManager>(_FILE_AND_LINE_); }

void NetworkIDManager::DestroyInstance(NetworkIDManager *manager) { KelDelete(manager, _FILE_AND_LINE_); }

NetworkIDManager::NetworkIDManager()
    : lastIssuedID(KelPeerInterface::Get64BitUniqueRandomNumber()), clearedObjects(nullptr) {
    for (NetworkIDObject *&head : idBuckets) head = nullptr;
}

NetworkIDManager::~NetworkIDManager() {
    // The objects' own destructors would otherwise reach for this manager.
    auto detachChain = [](NetworkIDObject *object) {
        while (object != nullptr) {
            NetworkIDObject *next = object->nextInBucket;
            object->networkIDManager = nullptr;
            object->networkID = UNASSIGNED_NETWORK_ID;
            object->nextInBucket = nullptr;
            object = next;
        }
    };
    for (NetworkIDObject *head : idBuckets) detachChain(head);
    detachChain(clearedObjects);
}

void NetworkIDManager::Clear() {
    // The chains move, whole, onto the list of hidden objects, so that
    // those objects can still leave this manager (or it them) safely.
    for (NetworkIDObject *&head : idBuckets) {
        if (head == nullptr) continue;
        NetworkIDObject *tail = head;
        while (tail->nextInBucket != nullptr) tail = tail->nextInBucket;
        tail->nextInBucket = clearedObjects;
        clearedObjects = head;
        head = nullptr;
    }
}

NetworkIDObject *NetworkIDManager::GET_BASE_OBJECT_FROM_ID(NetworkID id) const {
    for (NetworkIDObject *object = idBuckets[NetworkIDToHashIndex(id)]; object != nullptr;
         object = object->nextInBucket)
        if (object->GetNetworkID() == id) return object;
    return nullptr;
}

NetworkID NetworkIDManager::GetNewNetworkID() {
    for (;;) {
        ++lastIssuedID; // wraps from all ones to 0
        if (lastIssuedID == UNASSIGNED_NETWORK_ID) continue;
        if (GET_BASE_OBJECT_FROM_ID(lastIssuedID) == nullptr) return lastIssuedID;
    }
}

void NetworkIDManager::TrackNetworkIDObject(NetworkIDObject *object) {
    if (object == nullptr) return;
    // An object hidden by Clear comes back; one already in its chain stays
    // where it is (appending it again would close the chain into a loop).
    if (clearedObjects != nullptr) Unlink(&clearedObjects, object);
    NetworkIDObject **link = &idBuckets[NetworkIDToHashIndex(object->GetNetworkID())];
    for (; *link != nullptr; link = &(*link)->nextInBucket)
        if (*link == object) return;
    object->nextInBucket = nullptr;
    *link = object;
}

void NetworkIDManager::StopTrackingNetworkIDObject(NetworkIDObject *object) {
    if (object == nullptr) return;
    if (!Unlink(&idBuckets[NetworkIDToHashIndex(object->GetNetworkID())], object)) Unlink(&clearedObjects, object);
}

bool NetworkIDManager::Unlink(NetworkIDObject **head, NetworkIDObject *object) {
    for (NetworkIDObject **link = head; *link != nullptr; link = &(*link)->nextInBucket) {
        if (*link != object) continue;
        *link = object->nextInBucket;
        object->nextInBucket = nullptr;
        return true;
    }
    return false;
}

} // namespace Kelvor
