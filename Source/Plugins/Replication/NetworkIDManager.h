// Hands out network identifiers and finds objects by them. Identifiers run
// upwards from a random 64-bit start, skipping those in use and
// UNASSIGNED_NETWORK_ID; they are not coordinated between peers (the replica
// manager sends them in its messages). Objects sit in 1024 chains by the low
// 10 bits of their identifier; the chains are linked through the objects, so
// tracking allocates nothing and the manager owns no object.
#pragma once

#include "KelvorExport.h"
#include "KelvorTypes.h"
#include "NetworkIDObject.h"

#include <type_traits>

namespace Kelvor {

class KELVOR_API NetworkIDManager {
  public:
    static constexpr unsigned int BUCKET_COUNT = 1024;

    static NetworkIDManager *GetInstance();
    static void DestroyInstance(NetworkIDManager *manager);

    NetworkIDManager();
    // Detaches every object it still tracks (also those hidden by Clear):
    // they are left with no manager and no identifier rather than pointing
    // at a manager that is gone.
    virtual ~NetworkIDManager();
    NetworkIDManager(const NetworkIDManager &) = delete;
    NetworkIDManager &operator=(const NetworkIDManager &) = delete;

    // Forgets every object for lookups. The objects are not told: they keep
    // their identifiers and still name this manager.
    void Clear();

    // The first object tracked under id, or null.
    NetworkIDObject *GET_BASE_OBJECT_FROM_ID(NetworkID id) const;
    // The object tracked under id as T (a pointer type), or null: its parent
    // when it has one, else the object itself. A class derived from
    // NetworkIDObject is checked, so an object of another class gives null.
    template <class T>
    T GET_OBJECT_FROM_ID(NetworkID id) const {
        NetworkIDObject *object = GET_BASE_OBJECT_FROM_ID(id);
        if (object == nullptr) return nullptr;
        if (void *parent = object->GetParent()) return static_cast<T>(parent);
        typedef typename std::remove_cv<typename std::remove_pointer<T>::type>::type Target;
        if constexpr (std::is_base_of<NetworkIDObject, Target>::value) return dynamic_cast<T>(object);
        else return reinterpret_cast<T>(object);
    }

    // The next identifier not in use (never UNASSIGNED_NETWORK_ID).
    NetworkID GetNewNetworkID();
    static unsigned int NetworkIDToHashIndex(NetworkID id) { return static_cast<unsigned int>(id % BUCKET_COUNT); }

    // Appends the object to the chain of its identifier. Identifiers are not
    // checked for duplicates: a lookup finds the one tracked first.
    void TrackNetworkIDObject(NetworkIDObject *object);
    // Unlinks the object (matched by address); nothing when not tracked.
    void StopTrackingNetworkIDObject(NetworkIDObject *object);

  protected:
    // The last identifier GetNewNetworkID considered.
    NetworkID lastIssuedID;

  private:
    static bool Unlink(NetworkIDObject **head, NetworkIDObject *object);

    NetworkIDObject *idBuckets[BUCKET_COUNT];
    // Objects that Clear hid from lookups, still naming this manager.
    NetworkIDObject *clearedObjects;
};

} // namespace Kelvor
