// The base class of every object that carries a network identifier, the
// name by which all peers refer to the same object. An object is tracked by
// at most one NetworkIDManager at a time, which finds it by its identifier;
// the chains of the manager are linked through the objects themselves.
#pragma once

#include "KelvorExport.h"
#include "KelvorTypes.h"

namespace Kelvor {

class NetworkIDManager;

class KELVOR_API NetworkIDObject {
  public:
    NetworkIDObject();
    // Leaves the manager that tracks it, if any.
    virtual ~NetworkIDObject();
    NetworkIDObject(const NetworkIDObject &) = delete;
    NetworkIDObject &operator=(const NetworkIDObject &) = delete;

    // Moves the object to manager (null: to none). Given a manager, an
    // object without an identifier receives a fresh one and one that has an
    // identifier keeps it; without a manager the identifier becomes
    // UNASSIGNED_NETWORK_ID.
    virtual void SetNetworkIDManager(NetworkIDManager *manager);
    virtual NetworkIDManager *GetNetworkIDManager() const;
    virtual NetworkID GetNetworkID();
    // UNASSIGNED_NETWORK_ID leaves the manager; any other value re-files the
    // object in its manager under the new identifier.
    virtual void SetNetworkID(NetworkID id);
    // An owner that identifier lookups return in place of this object.
    virtual void SetParent(void *parent);
    virtual void *GetParent() const;

  private:
    friend class NetworkIDManager;

    NetworkID networkID;
    void *parent;
    NetworkIDManager *networkIDManager;
    NetworkIDObject *nextInBucket;
};

} // namespace Kelvor
