// Network identifiers: how objects get, keep and lose them, how managers
// find them, and what is left when a manager goes first.
#include "NetworkIDManager.h"
#include "NetworkIDObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Kelvor;

namespace {

// A manager whose next identifier a test can choose.
class SeededManager : public NetworkIDManager {
  public:
    // Sets the starting point of the search for a fresh identifier: the next one issued is the
    // first free value after this, so 41 leads to 42.
    void SetLastIssued(NetworkID id) { lastIssuedID = id; }
};

// Both classes are empty and differ only in type, which is what the typed lookups below have to
// tell apart.
class Thing : public NetworkIDObject {};
class OtherThing : public NetworkIDObject {};

struct Case {
    const char *name;
    // Gets two managers that no other case has used. Objects made inside it are gone before the
    // managers are.
    std::function<void(SeededManager &first, SeededManager &second)> run;
};

const Case CASES[] = {
    {"an object without an identifier gets a fresh one, one with an identifier keeps it",
     [](SeededManager &first, SeededManager &) {
         first.SetLastIssued(41);
         Thing fresh, named;
         // Set while the object has no manager yet, so joining one later has to file it under 7
         // instead of issuing a number.
         named.SetNetworkID(7);
         fresh.SetNetworkIDManager(&first);
         named.SetNetworkIDManager(&first);
         EXPECT_EQ(fresh.GetNetworkID(), 42u);
         EXPECT_EQ(named.GetNetworkID(), 7u);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(42), &fresh);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(7), &named);
     }},
    {"moving to another manager keeps the identifier; only the new manager finds it",
     [](SeededManager &first, SeededManager &second) {
         Thing thing;
         thing.SetNetworkIDManager(&first);
         const NetworkID id = thing.GetNetworkID();
         thing.SetNetworkIDManager(&second);
         EXPECT_EQ(thing.GetNetworkID(), id);
         EXPECT_EQ(thing.GetNetworkIDManager(), &second);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(id), nullptr);
         EXPECT_EQ(second.GET_BASE_OBJECT_FROM_ID(id), &thing);
     }},
    {"the unassigned identifier detaches the object",
     [](SeededManager &first, SeededManager &) {
         Thing thing;
         thing.SetNetworkIDManager(&first);
         const NetworkID id = thing.GetNetworkID();
         thing.SetNetworkID(UNASSIGNED_NETWORK_ID);
         EXPECT_EQ(thing.GetNetworkIDManager(), nullptr);
         EXPECT_EQ(thing.GetNetworkID(), UNASSIGNED_NETWORK_ID);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(id), nullptr);
     }},
    {"a new identifier files the object under it only (into another bucket)",
     [](SeededManager &first, SeededManager &) {
         Thing thing;
         thing.SetNetworkID(5);
         thing.SetNetworkIDManager(&first);
         // The final + 1 is what changes the bucket. A whole multiple of BUCKET_COUNT added to 5
         // would stay in the bucket of 5, as the next case relies on.
         thing.SetNetworkID(5 + 3 * NetworkIDManager::BUCKET_COUNT + 1);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(5), nullptr);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(5 + 3 * NetworkIDManager::BUCKET_COUNT + 1), &thing);
     }},
    {"objects of one bucket are told apart; a duplicate identifier finds the first tracked",
     [](SeededManager &first, SeededManager &) {
         Thing a, b, c;
         a.SetNetworkID(3);
         // Shares the bucket of 3 but not the identifier, so a lookup that stopped at the bucket's
         // first object would return the wrong one.
         b.SetNetworkID(3 + NetworkIDManager::BUCKET_COUNT);
         c.SetNetworkID(3);
         a.SetNetworkIDManager(&first);
         b.SetNetworkIDManager(&first);
         c.SetNetworkIDManager(&first);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(3 + NetworkIDManager::BUCKET_COUNT), &b);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(3), &a);
         // Both holders of 3 were tracked all along. Once the earlier one leaves, the same lookup
         // reaches c.
         a.SetNetworkIDManager(nullptr);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(3), &c);
         // Tracking an object twice leaves one entry, not a loop.
         first.TrackNetworkIDObject(&b);
         // One stop has to be enough: a second entry for b would still be found afterwards, and a
         // damaged chain could lose c.
         first.StopTrackingNetworkIDObject(&b);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(3 + NetworkIDManager::BUCKET_COUNT), nullptr);
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(3), &c);
     }},
    {"lookups return the parent when one is set, and only objects of the asked class",
     [](SeededManager &first, SeededManager &) {
         Thing thing, owner;
         OtherThing other;
         thing.SetNetworkIDManager(&first);
         other.SetNetworkIDManager(&first);
         EXPECT_EQ(first.GET_OBJECT_FROM_ID<Thing *>(thing.GetNetworkID()), &thing);
         // The identifier is in use here, so the null comes from the class check and not from a
         // failed search.
         EXPECT_EQ(first.GET_OBJECT_FROM_ID<Thing *>(other.GetNetworkID()), nullptr);
         thing.SetParent(&owner);
         EXPECT_EQ(first.GET_OBJECT_FROM_ID<Thing *>(thing.GetNetworkID()), &owner);
         EXPECT_EQ(first.GET_OBJECT_FROM_ID<Thing *>(12345), nullptr);
     }},
    {"after all ones comes 0, or the first free identifier after it",
     [](SeededManager &first, SeededManager &) {
         // The next value would be all ones, which is reserved as the unassigned identifier, so
         // the search wraps to 0.
         first.SetLastIssued(UNASSIGNED_NETWORK_ID - 1);
         EXPECT_EQ(first.GetNewNetworkID(), 0u);
         Thing zero, one;
         zero.SetNetworkID(0);
         // Issuing 0 above reserved nothing; only tracked objects block a value. With 0 and 1
         // held, the search from the same start passes all ones, 0 and 1 and ends at 2.
         one.SetNetworkID(1);
         zero.SetNetworkIDManager(&first);
         one.SetNetworkIDManager(&first);
         first.SetLastIssued(UNASSIGNED_NETWORK_ID - 1);
         EXPECT_EQ(first.GetNewNetworkID(), 2u);
         // Starting on the reserved value itself wraps directly to 0. The 2 issued just before is
         // given again because no object took it.
         first.SetLastIssued(UNASSIGNED_NETWORK_ID);
         EXPECT_EQ(first.GetNewNetworkID(), 2u);
     }},
    {"after Clear nothing is found though the objects still name the manager; they can still leave",
     [](SeededManager &first, SeededManager &second) {
         // Held by pointer so that the object can be destroyed in the middle of the case, while
         // its manager is still alive.
         auto kept = std::make_unique<Thing>();
         auto moved = std::make_unique<Thing>();
         kept->SetNetworkIDManager(&first);
         moved->SetNetworkIDManager(&first);
         const NetworkID id = kept->GetNetworkID();
         first.Clear();
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(id), nullptr);
         EXPECT_EQ(kept->GetNetworkIDManager(), &first);
         EXPECT_EQ(kept->GetNetworkID(), id);
         // Leaving has to work for an object the old manager no longer finds, and the new manager
         // must file it normally.
         moved->SetNetworkIDManager(&second);
         EXPECT_EQ(second.GET_BASE_OBJECT_FROM_ID(moved->GetNetworkID()), moved.get());
         kept.reset(); // leaves the manager's hidden objects
         EXPECT_EQ(first.GET_BASE_OBJECT_FROM_ID(id), nullptr);
     }},
};

TEST(NetworkIDManager, Cases) {
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so tracked objects and the last issued identifier do not carry
        // over. Declared outside run, they outlive its objects; the test below covers the opposite
        // order.
        SeededManager first, second;
        c.run(first, second);
    }
}

// The objects outlive their manager: it leaves them detached, and their own
// destructors (checked by ASan) touch nothing of it. Objects that Clear hid
// are detached too.
TEST(NetworkIDManager, DestroyedFirstDetachesItsObjects) {
    // Declared ahead of the manager and destroyed at the end of the test, long after
    // DestroyInstance.
    Thing tracked, hidden, untracked;
    NetworkIDManager *manager = NetworkIDManager::GetInstance();
    hidden.SetNetworkIDManager(manager);
    // Must stand between the two joins: it hides the object already there, while the one that
    // joins afterwards stays findable. The manager then goes with one object of each sort.
    manager->Clear();
    tracked.SetNetworkIDManager(manager);
    NetworkIDManager::DestroyInstance(manager);
    for (Thing *thing : {&tracked, &hidden}) {
        EXPECT_EQ(thing->GetNetworkIDManager(), nullptr);
        EXPECT_EQ(thing->GetNetworkID(), UNASSIGNED_NETWORK_ID);
    }
    NetworkIDManager other;
    // The object lost its identifier with the first manager, so it gets a fresh one here. As other
    // is declared later, it is also destroyed first, with tracked still attached.
    tracked.SetNetworkIDManager(&other);
    EXPECT_EQ(other.GET_BASE_OBJECT_FROM_ID(tracked.GetNetworkID()), &tracked);
    EXPECT_EQ(untracked.GetNetworkIDManager(), nullptr);
}

} // namespace
