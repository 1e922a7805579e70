// Fuzzes what a replica manager does with the replication messages of
// connected systems: construction and destruction batches, serialized
// state, validation and download brackets, time-stamped or not, in worlds
// 0 and 3, against a manager that already holds objects of its own. The
// input is a sequence of packets, each
//   flags (bit 0: which of two connected systems sent it), length (16 bits,
//   most significant byte first), that many bytes.
// Checked on every input:
//   - nothing crashes, leaks or reads past a packet (the sanitizers);
//   - every live object is a replica referenced in a world of the manager
//     and found there by its identifier: a refused or destroyed object is
//     gone, no object is left half made;
//   - every object a connection counts as constructed is one of them.
#include "NetworkIDManager.h"
#include "ReplicaManager3.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

using namespace Kelvor;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::set<Replica3 *> *liveObjects = nullptr;

class FuzzReplica : public Replica3 {
  public:
    explicit FuzzReplica(bool acceptsDestruction) : acceptDestruction(acceptsDestruction) { liveObjects->insert(this); }
    ~FuzzReplica() override { liveObjects->erase(this); }

    void WriteAllocationIdentifier(Connection_RM3 *, BitStream *bs) const override { bs->Write(static_cast<uint8_t>(1)); }
    RM3ConstructionDecision QueryConstruction(Connection_RM3 *, ReplicaManager3 *) override {
        return RM3CD_SEND_CONSTRUCTION;
    }
    bool QueryRemoteConstruction(Connection_RM3 *) override { return true; }
    void SerializeConstruction(BitStream *bs, Connection_RM3 *) override { bs->Write(value); }
    bool DeserializeConstruction(BitStream *bs, Connection_RM3 *) override {
        // Odd values are refused, so both outcomes are reached.
        return bs->Read(value) && (value & 1) == 0;
    }
    void SerializeDestruction(BitStream *, Connection_RM3 *) override {}
    bool DeserializeDestruction(BitStream *bs, Connection_RM3 *) override {
        uint8_t ignored = 0;
        bs->Read(ignored);
        return acceptDestruction;
    }
    RM3PopAction QueryActionOnPopConnection(Connection_RM3 *) const override { return RM3PA_DELETE_REPLICA; }
    void DeallocReplica(Connection_RM3 *) override { delete this; }
    RM3SerializeQuery QuerySerialization(Connection_RM3 *) override { return RM3SQ_CALL_SERIALIZE; }
    RM3SerializeOutcome Serialize(SerializeParameters *sp) override {
        sp->channelOutput[0].Write(value);
        return RM3SO_BROADCAST_IDENTICALLY;
    }
    void Deserialize(DeserializeParameters *dp) override {
        for (unsigned int c = 0; c < RM3_NUM_OUTPUT_BITSTREAM_CHANNELS; ++c)
            if (dp->channelPresent[c]) dp->channelInput[c].Read(value);
    }
    void PostDeserializeConstruction(BitStream *bs, Connection_RM3 *) override { bs->Read(value); }

  private:
    bool acceptDestruction;
    int32_t value = 0;
};

class FuzzConnection : public Connection_RM3 {
  public:
    FuzzConnection(const SystemAddress &address, KelvorGUID remote, bool grouping)
        : Connection_RM3(address, remote), group(grouping) {}
    Replica3 *AllocReplica(BitStream *bs, ReplicaManager3 *) override {
        uint8_t kind = 0;
        if (!bs->Read(kind) || kind == 0) return nullptr;
        return new FuzzReplica(kind != 2);
    }
    bool QueryGroupDownloadMessages() const override { return group; }

  private:
    bool group;
};

class FuzzManager : public ReplicaManager3 {
  public:
    Connection_RM3 *AllocConnection(const SystemAddress &address, KelvorGUID guid) const override {
        return new FuzzConnection(address, guid, guid.value == 2);
    }
    void DeallocConnection(Connection_RM3 *connection) const override { delete connection; }
};

const KelvorGUID SENDERS[2] = {KelvorGUID(1), KelvorGUID(2)};
const unsigned char WORLDS[2] = {0, 3};

void CheckConsistent(FuzzManager &manager, NetworkIDManager *ids[2]) {
    size_t referenced = 0;
    for (int w = 0; w < 2; ++w) {
        const unsigned char world = WORLDS[w];
        for (unsigned int i = 0; i < manager.GetReplicaCount(world); ++i) {
            Replica3 *replica = manager.GetReplicaAtIndex(i, world);
            Check(liveObjects->count(replica) == 1);
            Check(replica->GetWorldId() == world);
            Check(ids[w]->GET_BASE_OBJECT_FROM_ID(replica->GetNetworkID()) == replica);
            ++referenced;
        }
        for (unsigned int c = 0; c < manager.GetConnectionCount(world); ++c) {
            DataStructures::List<Replica3 *> constructed;
            manager.GetConnectionAtIndex(c, world)->GetConstructedReplicas(constructed);
            for (Replica3 *replica : constructed) Check(replica->GetReplicaManager() == &manager);
        }
    }
    Check(referenced == liveObjects->size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::set<Replica3 *> live;
    liveObjects = &live;
    {
        // Made once (seeding one takes a few milliseconds); each input
        // leaves them empty again.
        static NetworkIDManager world0, world3;
        NetworkIDManager *ids[2] = {&world0, &world3};
        FuzzManager manager;
        manager.AddWorld(3);
        for (int w = 0; w < 2; ++w) {
            manager.SetNetworkIDManager(ids[w], WORLDS[w]);
            for (const KelvorGUID &sender : SENDERS) {
                SystemAddress address("127.0.0.1", static_cast<unsigned short>(1000 + sender.value));
                manager.PushConnection(manager.AllocConnection(address, sender), WORLDS[w]);
            }
            // Objects of its own, identifiers 1 to 6; half refuse destruction.
            for (NetworkID id = 1; id <= 6; ++id) {
                FuzzReplica *replica = new FuzzReplica(id % 2 == 0);
                replica->SetNetworkID(id);
                manager.Reference(replica, WORLDS[w]);
            }
        }

        PluginInterface2 &plugin = manager;
        size_t at = 0;
        for (int packets = 0; packets < 64 && at + 3 <= size; ++packets) {
            const uint8_t flags = data[at];
            const size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
            at += 3;
            if (length > size - at) break;
            Packet packet;
            packet.systemAddress = SystemAddress("127.0.0.1", static_cast<unsigned short>(1001 + (flags & 1)));
            packet.guid = SENDERS[flags & 1];
            packet.data = const_cast<unsigned char *>(data + at);
            packet.length = static_cast<uint32_t>(length);
            packet.bitSize = static_cast<BitSize_t>(length * 8);
            packet.separateData = false;
            packet.generatedLocally = (flags & 2) != 0;
            // Without a peer nothing is held: every packet is handled at once.
            Check(plugin.OnReceive(&packet) != VERDICT_KEEP);
            at += length;
            CheckConsistent(manager, ids);
        }
        for (int w = 0; w < 2; ++w)
            while (manager.GetConnectionCount(WORLDS[w]) > 0)
                manager.DeallocConnection(manager.PopConnection(0u, WORLDS[w]));
        manager.Clear(true);
    }
    const std::set<Replica3 *> remaining(live);
    for (Replica3 *replica : remaining) delete replica;
    liveObjects = nullptr;
    return 0;
}
