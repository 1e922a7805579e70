#include "NetworkIDObject.h"

#include "NetworkIDManager.h"

namespace Kelvor {

NetworkIDObject::NetworkIDObject()
    : networkID(UNASSIGNED_NETWORK_ID), parent(nullptr), networkIDManager(nullptr), nextInBucket(nullptr) {}

NetworkIDObject::~NetworkIDObject() {
    if (networkIDManager != nullptr) networkIDManager->StopTrackingNetworkIDObject(this);
}

void NetworkIDObject::SetNetworkIDManager(NetworkIDManager *manager) {
    if (manager == networkIDManager) return;
    if (networkIDManager != nullptr) networkIDManager->StopTrackingNetworkIDObject(this);
    networkIDManager = manager;
    if (manager == nullptr) {
        networkID = UNASSIGNED_NETWORK_ID;
        return;
    }
    if (networkID == UNASSIGNED_NETWORK_ID) networkID = manager->GetNewNetworkID();
    manager->TrackNetworkIDObject(this);
}

NetworkIDManager *NetworkIDObject::GetNetworkIDManager() const { return networkIDManager; }

NetworkID NetworkIDObject::GetNetworkID() { return networkID; }

void NetworkIDObject::SetNetworkID(NetworkID id) {
    if (id == networkID) return;
    if (id == UNASSIGNED_NETWORK_ID) {
        SetNetworkIDManager(nullptr);
        return;
    }
    // Re-filed under the new identifier's bucket.
    if (networkIDManager != nullptr) networkIDManager->StopTrackingNetworkIDObject(this);
    networkID = id;
    if (networkIDManager != nullptr) networkIDManager->TrackNetworkIDObject(this);
}

void NetworkIDObject::SetParent(void *owner) { parent = owner; }

void *NetworkIDObject::GetParent() const { return parent; }

} // namespace Kelvor
