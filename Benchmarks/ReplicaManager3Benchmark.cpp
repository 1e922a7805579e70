// The replica manager's own cost: one Update (construction queries and a
// serialization pass) with 100 connections and 1,000 replicas, per query
// mode, with the replicas' state unchanged or all of it changed; and the
// memory a replica costs with its records on 100 connections, for shared
// and per-connection state.
//
// The connections are not real remote systems: the peer (in polling mode,
// driven from this thread) drops what is sent to them after looking their
// address up, so the figures are those of the manager, the records and the
// messages it builds, not of the transport.
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"
#include "ReplicaManager3.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <vector>

using namespace Kelvor;

namespace {

const unsigned int CONNECTIONS = 100;
const unsigned int REPLICAS = 1000;

class BenchReplica : public Replica3 {
  public:
    explicit BenchReplica(RM3SerializeOutcome serializeOutcome) : outcome(serializeOutcome) {}

    void WriteAllocationIdentifier(Connection_RM3 *, BitStream *bs) const override { bs->Write(static_cast<uint8_t>(1)); }
    RM3ConstructionDecision QueryConstruction(Connection_RM3 *, ReplicaManager3 *) override {
        return RM3CD_SEND_CONSTRUCTION;
    }
    // Asked again every update: the dearest answer for query mode 1.
    RM3DestructionDecision QueryDestruction(Connection_RM3 *, ReplicaManager3 *) override { return RM3DD_NO_ACTION; }
    bool QueryRemoteConstruction(Connection_RM3 *) override { return false; }
    void SerializeConstruction(BitStream *bs, Connection_RM3 *) override { bs->Write(state); }
    bool DeserializeConstruction(BitStream *, Connection_RM3 *) override { return false; }
    void SerializeDestruction(BitStream *, Connection_RM3 *) override {}
    bool DeserializeDestruction(BitStream *, Connection_RM3 *) override { return false; }
    RM3PopAction QueryActionOnPopConnection(Connection_RM3 *) const override { return RM3PA_KEEP_REPLICA; }
    void DeallocReplica(Connection_RM3 *) override {}
    RM3SerializeQuery QuerySerialization(Connection_RM3 *) override { return RM3SQ_CALL_SERIALIZE; }
    RM3SerializeOutcome Serialize(SerializeParameters *sp) override {
        sp->channelOutput[0].Write(state);
        return outcome;
    }
    void Deserialize(DeserializeParameters *) override {}

    int32_t state = 0;

  private:
    RM3SerializeOutcome outcome;
};

class BenchConnection : public Connection_RM3 {
  public:
    BenchConnection(const SystemAddress &address, KelvorGUID remote, RM3QueryMode queryMode,
                    const std::vector<std::unique_ptr<BenchReplica>> *all)
        : Connection_RM3(address, remote), mode(queryMode), replicas(all) {}
    Replica3 *AllocReplica(BitStream *, ReplicaManager3 *) override { return nullptr; }
    RM3QueryMode QueryConstructionMode() const override { return mode; }
    void QueryReplicaList(DataStructures::List<Replica3 *> &newReplicas, DataStructures::List<Replica3 *> &) override {
        if (listed) return;
        listed = true;
        for (const auto &replica : *replicas) newReplicas.Push(replica.get(), _FILE_AND_LINE_);
    }

  private:
    RM3QueryMode mode;
    const std::vector<std::unique_ptr<BenchReplica>> *replicas;
    bool listed = false;
};

class BenchManager : public ReplicaManager3 {
  public:
    Connection_RM3 *AllocConnection(const SystemAddress &, KelvorGUID) const override { return nullptr; }
    void DeallocConnection(Connection_RM3 *connection) const override { delete connection; }
};

NetworkIDManager &Identifiers() {
    static NetworkIDManager ids; // seeding one takes milliseconds: made once
    return ids;
}

// A manager on a started polling peer with its connections validated and
// every replica constructed to every connection.
class Scene {
  public:
    Scene() : peer(KelPeerInterface::GetInstance()) {
        peer->SetPollingMode(true);
        SocketDescriptor socket(0, "127.0.0.1");
        peer->Startup(1, &socket, 1);
        BitStream cycle;
        peer->RunUpdateCycle(cycle); // makes this the driving thread: sends go straight to their connection
        manager.SetNetworkIDManager(&Identifiers());
        manager.SetAutoSerializeInterval(0);
        peer->AttachPlugin(&manager);
    }

    void Populate(RM3QueryMode mode, RM3SerializeOutcome outcome) {
        for (unsigned int i = 0; i < REPLICAS; ++i) {
            replicas.push_back(std::make_unique<BenchReplica>(outcome));
            manager.Reference(replicas.back().get());
        }
        for (unsigned int i = 0; i < CONNECTIONS; ++i) {
            const SystemAddress address("10.0.0.1", static_cast<unsigned short>(20000 + i));
            const KelvorGUID guid(i + 1);
            manager.PushConnection(new BenchConnection(address, guid, mode, &replicas));
            // The remote system's half of the handshake.
            unsigned char validation[2] = {ID_REPLICA_MANAGER_SCOPE_CHANGE, 0};
            Packet packet{};
            packet.systemAddress = address;
            packet.guid = guid;
            packet.data = validation;
            packet.length = 2;
            packet.bitSize = 16;
            Plugin().OnReceive(&packet);
        }
        Plugin().Update(); // every replica constructed everywhere
    }

    ~Scene() {
        peer->DetachPlugin(&manager);
        replicas.clear();
        peer->Shutdown(0);
        KelPeerInterface::DestroyInstance(peer);
    }

    PluginInterface2 &Plugin() { return manager; }

    KelPeerInterface *peer;
    BenchManager manager;
    std::vector<std::unique_ptr<BenchReplica>> replicas;
};

// Arguments: query mode, whether every replica's state changes each update.
void BM_Update(benchmark::State &state) {
    Scene scene;
    scene.Populate(static_cast<RM3QueryMode>(state.range(0)), RM3SO_BROADCAST_IDENTICALLY);
    const bool changing = state.range(1) != 0;
    for (auto _ : state) {
        if (changing)
            for (auto &replica : scene.replicas) ++replica->state;
        scene.Plugin().Update();
    }
    state.SetItemsProcessed(state.iterations() * CONNECTIONS * REPLICAS);
    state.SetLabel(std::string("mode ") + std::to_string(state.range(0)) + (changing ? ", all changed" : ", unchanged"));
}
BENCHMARK(BM_Update)
    ->ArgsProduct({{RM3QM_QUERY_CONSTRUCTION, RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION, RM3QM_CONNECTION_LISTS}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Heap held per replica once it is constructed to every connection and one
// pass has stored what was sent. Argument: the serialize outcome.
void BM_MemoryPerReplica(benchmark::State &state) {
    const RM3SerializeOutcome outcome = static_cast<RM3SerializeOutcome>(state.range(0));
    double bytesPerReplica = 0;
    for (auto _ : state) {
        Scene scene;
        const size_t before = mallinfo2().uordblks;
        scene.Populate(RM3QM_QUERY_CONSTRUCTION_AND_DESTRUCTION, outcome);
        for (auto &replica : scene.replicas) ++replica->state;
        scene.Plugin().Update();
        bytesPerReplica = static_cast<double>(mallinfo2().uordblks - before) / REPLICAS;
    }
    state.counters["bytes_per_replica"] = bytesPerReplica;
    state.counters["bytes_per_record"] = bytesPerReplica / CONNECTIONS;
    state.SetLabel(outcome == RM3SO_UNIQUE_PER_CONNECTION ? "per-connection state" : "shared state");
}
BENCHMARK(BM_MemoryPerReplica)
    ->Arg(RM3SO_BROADCAST_IDENTICALLY)
    ->Arg(RM3SO_UNIQUE_PER_CONNECTION)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
