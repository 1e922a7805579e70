// kelvor serve --objects N [--churn MS]: the server replicates N objects
// moving about a square to every client (kelvor watch follows them), and
// with --churn destroys the oldest one and makes a new one every MS.
//
// The server alone has authority: it refuses objects clients construct,
// destructions they send and state they send for its objects.
#include "MovingObject.h"
#include "Options.h"
#include "Printing.h"
#include "ServeRole.h"

#include "GetTime.h"
#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"
#include "ReplicaManager3.h"

#include <deque>
#include <memory>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const TimeMS MOVE_INTERVAL_MS = 100;

class ServedObject : public Replica3 {
  public:
    explicit ServedObject(uint32_t objectNumber) : number(objectNumber) {
        // A spread of start points and speeds that differs per object.
        uint32_t seed = objectNumber * 2654435761u + 12345u;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return static_cast<float>((seed >> 8) & 0xFFFF) / 65535.0f;
        };
        position.x = next() * MOVING_OBJECT_FIELD_SIZE;
        position.y = next() * MOVING_OBJECT_FIELD_SIZE;
        vx = (next() - 0.5f) * 20.0f;
        vy = (next() - 0.5f) * 20.0f;
    }

    uint32_t Number() const { return number; }

    // One step of seconds along its course, bouncing off the edges.
    void Move(float seconds) {
        auto step = [seconds](float &at, float &speed) {
            at += speed * seconds;
            if (at < 0) {
                at = -at;
                speed = -speed;
            }
            if (at > MOVING_OBJECT_FIELD_SIZE) {
                at = 2 * MOVING_OBJECT_FIELD_SIZE - at;
                speed = -speed;
            }
        };
        step(position.x, vx);
        step(position.y, vy);
    }

    void WriteAllocationIdentifier(Connection_RM3 *, BitStream *bs) const override {
        bs->Write(MOVING_OBJECT_ALLOCATION_ID);
    }
    RM3ConstructionDecision QueryConstruction(Connection_RM3 *destination, ReplicaManager3 *) override {
        return QueryConstruction_ServerConstruction(destination, true);
    }
    bool QueryRemoteConstruction(Connection_RM3 *source) override {
        return QueryRemoteConstruction_ServerConstruction(source, true);
    }
    void SerializeConstruction(BitStream *bs, Connection_RM3 *) override {
        bs->Write(number);
        WritePosition(bs, position);
    }
    bool DeserializeConstruction(BitStream *, Connection_RM3 *) override { return false; }
    void SerializeDestruction(BitStream *, Connection_RM3 *) override {}
    bool DeserializeDestruction(BitStream *, Connection_RM3 *) override { return false; } // only the server destroys
    RM3PopAction QueryActionOnPopConnection(Connection_RM3 *dropped) const override {
        return QueryActionOnPopConnection_Server(dropped);
    }
    void DeallocReplica(Connection_RM3 *) override { delete this; }
    RM3SerializeQuery QuerySerialization(Connection_RM3 *destination) override {
        return QuerySerialization_ServerSerializable(destination, true);
    }
    RM3SerializeOutcome Serialize(SerializeParameters *sp) override {
        WritePosition(&sp->channelOutput[0], position);
        return RM3SO_BROADCAST_IDENTICALLY;
    }
    void Deserialize(DeserializeParameters *) override {} // clients do not move server objects

  private:
    uint32_t number;
    ObjectPosition position;
    float vx = 0, vy = 0;
};

// Clients construct nothing here.
class WatcherConnection : public Connection_RM3 {
  public:
    WatcherConnection(const SystemAddress &address, KelvorGUID remote) : Connection_RM3(address, remote) {}
    Replica3 *AllocReplica(BitStream *, ReplicaManager3 *) override { return nullptr; }
};

class ObjectsManager : public ReplicaManager3 {
  public:
    Connection_RM3 *AllocConnection(const SystemAddress &address, KelvorGUID guid) const override {
        return new WatcherConnection(address, guid);
    }
    void DeallocConnection(Connection_RM3 *connection) const override { delete connection; }
};

class ServeObjects : public ServeRole {
  public:
    bool Wanted(Options &options, std::string *error) override {
        if (!options.Has("objects")) {
            if (options.Has("churn")) *error = "--churn needs --objects";
            return false;
        }
        long long count = 0, churn = 0;
        if (!options.Number("objects", 1, 10000, 0, &count) || !options.Number("churn", 0, 3600000, 0, &churn)) {
            *error = options.Error();
            return false;
        }
        objectCount = static_cast<unsigned int>(count);
        churnMS = static_cast<TimeMS>(churn);
        return true;
    }

    bool Attach(KelPeerInterface *peer, std::string *) override {
        manager.SetNetworkIDManager(&ids);
        manager.SetAutoSerializeInterval(MOVE_INTERVAL_MS);
        peer->AttachPlugin(&manager);
        return true;
    }

    void Started(KelPeerInterface *) override {
        for (unsigned int i = 0; i < objectCount; ++i) Add();
        lastMove = lastChurn = GetTimeMS();
        if (churnMS > 0)
            Line("serving %u moving objects, re-creating one every %u ms", objectCount, static_cast<unsigned>(churnMS));
        else
            Line("serving %u moving objects", objectCount);
    }

    // The replication messages that reach the application are the
    // manager's business, not events to print.
    bool OnPacket(Packet *packet) override {
        const unsigned int at = packet->length > 9 && packet->data[0] == ID_TIMESTAMP ? 9 : 0;
        const unsigned char id = packet->data[at];
        return id >= ID_REPLICA_MANAGER_CONSTRUCTION && id <= ID_REPLICA_MANAGER_DOWNLOAD_COMPLETE;
    }

    void Update() override {
        const TimeMS now = GetTimeMS();
        const TimeMS moved = ElapsedMS(now, lastMove);
        if (moved >= MOVE_INTERVAL_MS) {
            for (ServedObject *object : objects) object->Move(static_cast<float>(moved) / 1000.0f);
            lastMove = now;
        }
        if (churnMS > 0 && ElapsedMS(now, lastChurn) >= churnMS && !objects.empty()) {
            lastChurn = now;
            ServedObject *oldest = objects.front();
            objects.pop_front();
            const uint32_t gone = oldest->Number();
            oldest->BroadcastDestruction();
            delete oldest;
            Add();
            Line("re-created object %u as object %u", gone, objects.back()->Number());
        }
    }

    void Stop(KelPeerInterface *peer) override {
        peer->DetachPlugin(&manager);
        for (ServedObject *object : objects) delete object;
        objects.clear();
    }

  private:
    void Add() {
        ServedObject *object = new ServedObject(nextNumber++);
        if (!manager.Reference(object)) {
            delete object;
            return;
        }
        objects.push_back(object);
    }

    unsigned int objectCount = 0;
    TimeMS churnMS = 0;
    NetworkIDManager ids;
    ObjectsManager manager;
    std::deque<ServedObject *> objects;
    uint32_t nextNumber = 1;
    TimeMS lastMove = 0, lastChurn = 0;
};

const ServeRoleRegistration registration({"[--objects N [--churn MS]]",
                                          "replicate N objects moving about a square to every client (kelvor\n"
                                          "watch follows them); --churn destroys the oldest and makes a new one\n"
                                          "every MS milliseconds",
                                          {"objects", "churn"},
                                          {},
                                          [] { return std::unique_ptr<ServeRole>(new ServeObjects()); }});

} // namespace

} // namespace KelvorTool
