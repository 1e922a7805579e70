// Variable deltas: which variables a serialization writes after changes,
// losses and acknowledgements; the identical mode's cache and first sends;
// contexts reused or left behind; 70,000 variables; and, between real peers
// through the replica manager, a system joining late getting the full state.
#include "ReplicationFixtures.h"
#include "VariableDeltaSerializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Kelvor;
using namespace ReplicationTest;

namespace {

typedef VariableDeltaSerializer::SerializationContext Context;

const KelvorGUID REMOTE(1001), OTHER(1002);

// Positions written in a stream of count 32-bit variables, and their values.
struct Written {
    std::vector<uint32_t> positions;
    std::vector<int32_t> values;
};

Written Decode(VariableDeltaSerializer &serializer, BitStream &stream, size_t count) {
    Written written;
    VariableDeltaSerializer::DeserializationContext in;
    stream.ResetReadPointer();
    serializer.BeginDeserialize(&in, &stream);
    for (size_t i = 0; i < count; ++i) {
        int32_t value = 0;
        if (!serializer.DeserializeVariable(&in, value)) continue;
        written.positions.push_back(static_cast<uint32_t>(i));
        written.values.push_back(value);
    }
    serializer.EndDeserialize(&in);
    return written;
}

enum class Mode { UNRELIABLE, UNIQUE, IDENTICAL, FIRST_IDENTICAL };

// One serialization of vars to guid; the positions written.
std::vector<uint32_t> Send(VariableDeltaSerializer &serializer, Context &context, const std::vector<int32_t> &vars,
                           Mode mode, uint32_t receipt = 0, KelvorGUID guid = REMOTE, BitStream *out = nullptr) {
    BitStream local;
    BitStream &stream = out != nullptr ? *out : local;
    stream.Reset();
    switch (mode) {
    case Mode::UNRELIABLE: serializer.BeginUnreliableAckedSerialize(&context, guid, &stream, receipt); break;
    case Mode::UNIQUE: serializer.BeginUniqueSerialize(&context, guid, &stream); break;
    case Mode::IDENTICAL: serializer.BeginIdenticalSerialize(&context, false, &stream); break;
    case Mode::FIRST_IDENTICAL: serializer.BeginIdenticalSerialize(&context, true, &stream); break;
    }
    for (int32_t value : vars) serializer.SerializeVariable(&context, value);
    serializer.EndSerialize(&context);
    if (stream.GetNumberOfBitsUsed() == 0) return {};
    VariableDeltaSerializer reader;
    return Decode(reader, stream, vars.size()).positions;
}

typedef std::vector<uint32_t> Positions;

// After a send of variables 1 and 3 under receipt 2, what the next
// serialization (with no change) writes for each fate of that receipt.
TEST(VariableDeltaSerializer, ReceiptsDecideWhatIsWrittenAgain) {
    struct Row {
        const char *name;
        KelvorGUID guid;
        uint32_t receipt;
        bool arrived;
        Positions again;
    };
    const Row rows[] = {
        {"lost: exactly its variables again", REMOTE, 2, false, {1, 3}},
        {"acknowledged: nothing", REMOTE, 2, true, {}},
        {"an unknown receipt: nothing", REMOTE, 99, false, {}},
        {"another system's receipt: nothing", OTHER, 2, false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VariableDeltaSerializer serializer;
        Context context;
        std::vector<int32_t> vars{10, 11, 12, 13, 14};
        EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 1), (Positions{0, 1, 2, 3, 4}));
        serializer.OnMessageReceipt(REMOTE, 1, true);
        vars[1] = 21;
        vars[3] = 23;
        EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 2), (Positions{1, 3}));
        serializer.OnMessageReceipt(row.guid, row.receipt, row.arrived);
        BitStream stream;
        EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 3, REMOTE, &stream), row.again);
        // A serialization that wrote nothing leaves nothing and records nothing.
        if (row.again.empty()) {
            EXPECT_EQ(stream.GetNumberOfBitsUsed(), 0u);
            serializer.OnMessageReceipt(REMOTE, 3, false);
            EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 4), Positions{});
        }
    }
    VariableDeltaSerializer serializer;
    EXPECT_EQ(serializer.GetRemoteSystemVariableHistory(REMOTE), nullptr);
}

// Two serializations sent as one message under one receipt share its fate.
TEST(VariableDeltaSerializer, TwoSendsUnderOneReceiptMerge) {
    VariableDeltaSerializer serializer;
    Context context;
    std::vector<int32_t> vars{1, 2, 3, 4};
    Send(serializer, context, vars, Mode::UNRELIABLE, 1);
    serializer.OnMessageReceipt(REMOTE, 1, true);
    vars[0] = 9;
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 5), Positions{0});
    vars[2] = 9;
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 5), Positions{2});
    serializer.OnMessageReceipt(REMOTE, 5, false);
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 6), (Positions{0, 2}));
}

// A context used again starts at the first variable, and one reused for
// another system takes that system's history.
TEST(VariableDeltaSerializer, ReusedContextStartsAtTheFirstVariable) {
    VariableDeltaSerializer serializer;
    Context context;
    const std::vector<int32_t> vars{5, 6, 7};
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNIQUE), (Positions{0, 1, 2}));
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNIQUE), Positions{});
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNIQUE, 0, OTHER), (Positions{0, 1, 2}));
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNIQUE, 0, REMOTE), Positions{});
}

// Removing a history, or the serializer, while a context still holds it
// leaves the context pointing at nothing; it then writes every variable.
TEST(VariableDeltaSerializer, RemovedHistoryLeavesNoContextOnIt) {
    VariableDeltaSerializer serializer;
    Context context;
    const std::vector<int32_t> vars{1, 2, 3};
    Send(serializer, context, vars, Mode::UNIQUE);
    BitStream stream;
    serializer.BeginUnreliableAckedSerialize(&context, REMOTE, &stream, 7);
    serializer.RemoveRemoteSystemVariableHistory(REMOTE);
    EXPECT_EQ(context.history, nullptr);
    EXPECT_EQ(context.systemHistory, nullptr);
    for (int32_t value : vars) serializer.SerializeVariable(&context, value);
    serializer.EndSerialize(&context);
    VariableDeltaSerializer reader;
    EXPECT_EQ(Decode(reader, stream, vars.size()).positions, (Positions{0, 1, 2}));
    serializer.OnMessageReceipt(REMOTE, 7, false);

    auto gone = std::make_unique<VariableDeltaSerializer>();
    Context orphan;
    Send(*gone, orphan, vars, Mode::IDENTICAL);
    gone.reset();
    EXPECT_EQ(orphan.sharedHistory, nullptr);
    EXPECT_EQ(Send(serializer, orphan, vars, Mode::UNIQUE), (Positions{0, 1, 2}));
}

// In one tick every identical serialization gets the bytes of the first;
// a first send to a joining system gets the full state without touching
// the shared history or the tick's cache.
TEST(VariableDeltaSerializer, IdenticalCacheAndFirstSends) {
    VariableDeltaSerializer serializer;
    Context a, b, joiner;
    std::vector<int32_t> vars{1, 2, 3, 4};
    BitStream first, second;
    serializer.OnPreSerializeTick();
    EXPECT_EQ(Send(serializer, a, vars, Mode::IDENTICAL, 0, REMOTE, &first), (Positions{0, 1, 2, 3}));
    EXPECT_EQ(Send(serializer, b, vars, Mode::IDENTICAL, 0, REMOTE, &second), (Positions{0, 1, 2, 3}));
    EXPECT_EQ(std::vector<unsigned char>(first.GetData(), first.GetData() + first.GetNumberOfBytesUsed()),
              std::vector<unsigned char>(second.GetData(), second.GetData() + second.GetNumberOfBytesUsed()));

    serializer.OnPreSerializeTick();
    vars[2] = 30;
    BitStream full;
    EXPECT_EQ(Send(serializer, joiner, vars, Mode::FIRST_IDENTICAL, 0, REMOTE, &full), (Positions{0, 1, 2, 3}));
    VariableDeltaSerializer reader;
    EXPECT_EQ(Decode(reader, full, vars.size()).values, vars);
    EXPECT_EQ(Send(serializer, a, vars, Mode::IDENTICAL), Positions{2});
    EXPECT_EQ(Send(serializer, b, vars, Mode::IDENTICAL), Positions{2});

    serializer.OnPreSerializeTick();
    EXPECT_EQ(Send(serializer, a, vars, Mode::IDENTICAL), Positions{});
    vars[0] = 10;
    serializer.OnPreSerializeTick();
    EXPECT_EQ(Send(serializer, b, vars, Mode::IDENTICAL), Positions{0});
}

// 70,000 variables: a loss is repaired without the positions wrapping, the
// positions past what a send can record go in every unreliable send, and a
// reliable serialization still writes only what changed.
TEST(VariableDeltaSerializer, SeventyThousandVariables) {
    const size_t count = 70000;
    const uint32_t tracked = VariableDeltaSerializer::TRACKED_POSITIONS;
    std::vector<int32_t> vars(count);
    for (size_t i = 0; i < count; ++i) vars[i] = static_cast<int32_t>(i);
    Positions beyond;
    for (uint32_t i = tracked; i < count; ++i) beyond.push_back(i);
    auto below = [tracked](const Positions &positions) {
        Positions kept;
        for (uint32_t p : positions)
            if (p < tracked) kept.push_back(p);
        return kept;
    };
    auto above = [tracked](const Positions &positions) {
        Positions kept;
        for (uint32_t p : positions)
            if (p >= tracked) kept.push_back(p);
        return kept;
    };

    VariableDeltaSerializer serializer;
    Context context;
    EXPECT_EQ(Send(serializer, context, vars, Mode::UNRELIABLE, 1).size(), count);
    serializer.OnMessageReceipt(REMOTE, 1, true);
    vars[10] = -1;
    vars[60000] = -1;
    const Positions changed = Send(serializer, context, vars, Mode::UNRELIABLE, 2);
    EXPECT_EQ(below(changed), Positions{10});
    EXPECT_EQ(above(changed), beyond);
    serializer.OnMessageReceipt(REMOTE, 2, false);
    const Positions repaired = Send(serializer, context, vars, Mode::UNRELIABLE, 3);
    EXPECT_EQ(below(repaired), Positions{10});
    EXPECT_EQ(above(repaired), beyond);

    Context reliable;
    EXPECT_EQ(Send(serializer, reliable, vars, Mode::UNIQUE, 0, OTHER).size(), count);
    vars[5] = -5;
    vars[69999] = -5;
    EXPECT_EQ(Send(serializer, reliable, vars, Mode::UNIQUE, 0, OTHER), (Positions{5, 69999}));
}

// ---------------------------------------------------------------- between real peers

const size_t VARIABLES = 8;

// A replica whose state is VARIABLES integers sent as identical deltas; the
// initial state of each new system is a first send.
struct DeltaObject {
    std::vector<int32_t> vars = std::vector<int32_t>(VARIABLES, 0);
    VariableDeltaSerializer serializer;
    Context context;

    void Attach(TestReplica *replica) {
        replica->onTick = [this] { serializer.OnPreSerializeTick(); };
        replica->channelWriter = [this](SerializeParameters *sp) {
            serializer.BeginIdenticalSerialize(&context, sp->whenLastSerialized == 0, &sp->channelOutput[0]);
            for (int32_t value : vars) serializer.SerializeVariable(&context, value);
            serializer.EndSerialize(&context);
        };
    }
};

// What a receiving side holds of a DeltaObject.
void Follow(TestReplica *replica, std::vector<int32_t> *vars) {
    replica->channelReader = [replica, vars](DeserializeParameters *dp) {
        if (!dp->channelPresent[0]) return;
        VariableDeltaSerializer::DeserializationContext in;
        replica->side->events.push_back("delta");
        VariableDeltaSerializer reader;
        reader.BeginDeserialize(&in, &dp->channelInput[0]);
        for (int32_t &value : *vars) reader.DeserializeVariable(&in, value);
        reader.EndDeserialize(&in);
    };
}

TEST(VariableDeltaSerializer, SystemJoiningLateGetsTheFullState) {
    Side server, early, late;
    DeltaObject object;
    std::vector<int32_t> earlyVars(VARIABLES, -1), lateVars(VARIABLES, -1);
    early.onConstructed = [&](TestReplica *replica) { Follow(replica, &earlyVars); };
    late.onConstructed = [&](TestReplica *replica) { Follow(replica, &lateVars); };
    ASSERT_TRUE(Connect(early, server));
    TestReplica *replica = server.Make("delta");
    object.Attach(replica);
    for (size_t i = 0; i < VARIABLES; ++i) object.vars[i] = static_cast<int32_t>(100 + i);
    ASSERT_TRUE(Until({&server, &early}, [&] { return earlyVars == object.vars; }));

    // Changes while the late system joins: its download is the whole state
    // as it is then, the early one only hears of the changes.
    for (int step = 0; step < 3; ++step) {
        object.vars[static_cast<size_t>(step)] += 1000;
        ASSERT_TRUE(Until({&server, &early}, [&] { return earlyVars == object.vars; }));
    }
    ASSERT_TRUE(Connect(late, server));
    ASSERT_TRUE(Until({&server, &early, &late}, [&] { return lateVars == object.vars; }));
    object.vars[7] = 7;
    ASSERT_TRUE(Until({&server, &early, &late}, [&] { return earlyVars == object.vars && lateVars == object.vars; }));
}

} // namespace
