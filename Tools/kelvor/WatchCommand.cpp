// kelvor watch: connects to a `kelvor serve --objects` and follows its
// objects through a replica manager, printing a line per construction,
// change and destruction, then how many objects it holds.
//
// Only the server it connected to may construct, move or destroy objects
// here: whatever another system sends is refused.
#include "Commands.h"
#include "MovingObject.h"
#include "Options.h"
#include "Printing.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"
#include "ReplicaManager3.h"

#include <cstdio>
#include <set>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// Bounds AwaitServer only; the time given with --seconds starts counting after the connection is
// made.
const TimeMS CONNECT_TIMEOUT_MS = 10000;

class Watcher;

// The local copy of one server object. AllocReplica creates it, DeserializeConstruction fills it
// and Deserialize moves it; it sends no state of its own. The constructor and destructor keep it
// listed in Watcher::objects, whose size is the count printed at the end.
class WatchedObject : public Replica3 {
  public:
    explicit WatchedObject(Watcher *owner);
    ~WatchedObject() override;

    void WriteAllocationIdentifier(Connection_RM3 *, BitStream *bs) const override {
        bs->Write(MOVING_OBJECT_ALLOCATION_ID);
    }
    RM3ConstructionDecision QueryConstruction(Connection_RM3 *, ReplicaManager3 *) override {
        return RM3CD_NEVER_CONSTRUCT;
    }
    bool QueryRemoteConstruction(Connection_RM3 *source) override;
    void SerializeConstruction(BitStream *, Connection_RM3 *) override {}
    bool DeserializeConstruction(BitStream *bs, Connection_RM3 *) override {
        // Reads follow the order of the data, number and then position. If either is cut short the
        // construction is rejected and no line is printed.
        if (!bs->Read(number) || !ReadPosition(bs, &position)) return false;
        Line("constructed object %u at (%.1f, %.1f)", number, position.x, position.y);
        return true;
    }
    void SerializeDestruction(BitStream *, Connection_RM3 *) override {}
    bool DeserializeDestruction(BitStream *, Connection_RM3 *source) override {
        // QueryRemoteConstruction admits objects only from the server, so the creating system is
        // the server, and a destruction sent by another system is refused here.
        if (source->GetKelvorGUID() != creatingSystemGUID) return false;
        Line("destroyed object %u", number);
        return true;
    }
    // Leaves the choice to the library's client-side policy, since this end holds only copies of
    // the server's objects.
    RM3PopAction QueryActionOnPopConnection(Connection_RM3 *dropped) const override {
        return QueryActionOnPopConnection_Client(dropped);
    }
    // The object was made with new in AllocReplica, so it deletes itself, and the caller must not
    // touch it afterwards. The destructor takes it off the watcher's list.
    void DeallocReplica(Connection_RM3 *) override { delete this; }
    RM3SerializeQuery QuerySerialization(Connection_RM3 *) override { return RM3SQ_NEVER_SERIALIZE; }
    RM3SerializeOutcome Serialize(SerializeParameters *) override { return RM3SO_NEVER_FOR_THIS_CONNECTION; }
    void Deserialize(DeserializeParameters *dp) override {
        // Skips updates that come from a system other than the creator, or that carry nothing on
        // channel 0, the one channel read here.
        if (dp->sourceConnection->GetKelvorGUID() != creatingSystemGUID || !dp->channelPresent[0]) return;
        // Reading into a copy leaves position intact when the update is cut short. An update that
        // repeats the position prints nothing: from (1, 2), another (1, 2) is dropped, while (1,
        // 3) is stored and printed.
        ObjectPosition now = position;
        if (!ReadPosition(&dp->channelInput[0], &now) || (now.x == position.x && now.y == position.y)) return;
        position = now;
        Line("object %u moved to (%.1f, %.1f)", number, position.x, position.y);
    }

  private:
    // Not owned. The watcher has to outlive the object, whose destructor erases itself from the
    // watcher's set.
    Watcher *watcher;
    uint32_t number = 0;
    ObjectPosition position;
};

class ServerConnection : public Connection_RM3 {
  public:
    ServerConnection(const SystemAddress &address, KelvorGUID remote, Watcher *owner)
        : Connection_RM3(address, remote), watcher(owner) {}
    Replica3 *AllocReplica(BitStream *bs, ReplicaManager3 *) override {
        unsigned char kind = 0;
        // Null declines an object whose kind is absent or unknown. Only the kind is judged here;
        // the sender is checked in QueryRemoteConstruction, which needs the object to exist.
        if (!bs->Read(kind) || kind != MOVING_OBJECT_ALLOCATION_ID) return nullptr;
        return new WatchedObject(watcher);
    }

  private:
    Watcher *watcher;
};

// The manager, with the one server it accepts objects from.
class Watcher : public ReplicaManager3 {
  public:
    Connection_RM3 *AllocConnection(const SystemAddress &address, KelvorGUID guid) const override {
        // The override has to be const, yet new objects add themselves to the watcher's set, so
        // const is cast away. That is well defined because WatchCommand's watcher is not a const
        // object.
        return new ServerConnection(address, guid, const_cast<Watcher *>(this));
    }
    void DeallocConnection(Connection_RM3 *connection) const override { delete connection; }

    // Unassigned until AwaitServer sees the connection accepted, so before that no real system
    // passes the check in QueryRemoteConstruction.
    KelvorGUID server = UNASSIGNED_KELVOR_GUID;
    // The objects alive now, not owned by the set.
    std::set<WatchedObject *> objects;
};

WatchedObject::WatchedObject(Watcher *owner) : watcher(owner) { watcher->objects.insert(this); }

WatchedObject::~WatchedObject() { watcher->objects.erase(this); }

bool WatchedObject::QueryRemoteConstruction(Connection_RM3 *source) {
    return source->GetKelvorGUID() == watcher->server;
}

const char *const WATCH_USAGE = "usage: kelvor watch HOST PORT [--seconds S]\n";

// Waits for the answer to the connection attempt; the server's address, or
// unassigned.
SystemAddress AwaitServer(KelPeerInterface *peer, Watcher *watcher) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < CONNECT_TIMEOUT_MS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const SystemAddress from = packet->systemAddress;
            const KelvorGUID guid = packet->guid;
            peer->DeallocatePacket(packet);
            if (id == ID_CONNECTION_REQUEST_ACCEPTED) {
                // Set before the next Receive, so that objects the server sends straight after
                // accepting already pass the source check.
                watcher->server = guid;
                Line("connected to %s, guid %s", AddressText(from).c_str(), GuidText(guid).c_str());
                return from;
            }
            if (id == ID_CONNECTION_ATTEMPT_FAILED) {
                Line("no answer from %s", AddressText(from).c_str());
                return UNASSIGNED_SYSTEM_ADDRESS;
            }
            if (const char *refusal = RefusalText(id)) {
                Line("refused by %s: %s", AddressText(from).c_str(), refusal);
                return UNASSIGNED_SYSTEM_ADDRESS;
            }
        }
        KelSleep(1);
    }
    // A timeout prints nothing here; the caller prints its own line for an unassigned result.
    return UNASSIGNED_SYSTEM_ADDRESS;
}

// Follows the objects until the time is up (true) or the connection ends.
bool Follow(KelPeerInterface *peer, const SystemAddress &server, TimeMS milliseconds) {
    const TimeMS start = GetTimeMS();
    while (ElapsedMS(GetTimeMS(), start) < milliseconds) {
        // The packets are only searched for the end of the connection, since object lines come
        // from WatchedObject's callbacks. Receive must still be called steadily, because attached
        // plugins do their work there.
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            peer->DeallocatePacket(packet);
            if (id == ID_CONNECTION_LOST || id == ID_DISCONNECTION_NOTIFICATION) {
                Line("%s %s", id == ID_CONNECTION_LOST ? "lost connection to" : "disconnected by",
                     AddressText(server).c_str());
                return false;
            }
        }
        KelSleep(2);
    }
    return true;
}

} // namespace

int WatchCommand(const Arguments &arguments) {
    Options options(arguments, {"seconds"});
    long long port = 0, seconds = 10;
    // The tests run in order and stop at the first failure, so the port is parsed only once two
    // positional arguments are known to exist. Not every failure sets an error text, so that line
    // is conditional while the usage is printed for them all.
    if (!options.Ok() || options.Positional().size() != 2 ||
        !Options::ParseNumber(options.Positional()[1], 1, 65535, &port) ||
        !options.Number("seconds", 1, 86400, 10, &seconds)) {
        if (!options.Error().empty()) std::fprintf(stderr, "kelvor watch: %s\n", options.Error().c_str());
        std::fprintf(stderr, "%s", WATCH_USAGE);
        return 2;
    }
    const std::string host = options.Positional()[0];

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    NetworkIDManager ids;
    Watcher watcher;
    watcher.SetNetworkIDManager(&ids);
    // The peer now holds a pointer to a local variable, so the plugin has to be detached before
    // this function returns.
    peer->AttachPlugin(&watcher);
    SocketDescriptor descriptor(0, nullptr);
    // Failure is the default; only staying connected for the whole time turns it into 0.
    int status = 1;
    if (peer->Startup(1, &descriptor, 1) != STARTUP_OK) {
        std::fprintf(stderr, "kelvor watch: cannot open a UDP socket\n");
    } else if (peer->Connect(host.c_str(), static_cast<unsigned short>(port), nullptr, 0) != CONNECT_STARTED) {
        Line("cannot connect to %s port %lld", host.c_str(), port);
    } else {
        const SystemAddress server = AwaitServer(peer, &watcher);
        if (server == UNASSIGNED_SYSTEM_ADDRESS) {
            Line("cannot connect to %s port %lld", host.c_str(), port);
        } else {
            // At most 86400 seconds, so the product is no more than 86400000 and fits in 32 bits.
            const bool stayed = Follow(peer, server, static_cast<TimeMS>(seconds) * 1000);
            // Counted before the connection is closed and the plugin detached, so this end's own
            // teardown cannot change the figure.
            Line("objects: %u", static_cast<unsigned>(watcher.objects.size()));
            // When Follow returned false the connection has already ended, and there is nothing to
            // close.
            if (stayed) peer->CloseConnection(server, true);
            status = stayed ? 0 : 1;
        }
    }
    peer->DetachPlugin(&watcher);
    peer->Shutdown(300);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"watch", "HOST PORT [--seconds S]",
                                        "connect to a `kelvor serve --objects` and follow its objects for S\n"
                                        "seconds (default 10): one line per construction, move and\n"
                                        "destruction, then \"objects: N\"; exit status 1 when it cannot\n"
                                        "connect or the connection ends early",
                                        WatchCommand, 45, nullptr});

} // namespace KelvorTool
