// Ready events between two and three real peers: setting, unsetting,
// forcing and leaving; and the rules of one system's own state.
#include "SessionTestSupport.h"

#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

const int EVENT = 1;

// One system alone: what its own state does as its wait list changes.
TEST(ReadyEventRules, ANewSetEventWaitsForItsWaitListToChange) {
    ReadyEvent ready; // unattached: nothing is sent
    const KelvorGUID other(42);

    EXPECT_TRUE(ready.SetEvent(EVENT, true));
    EXPECT_TRUE(ready.IsEventSet(EVENT));
    EXPECT_FALSE(ready.IsEventCompleted(EVENT)) << "set, not yet all set, even with nobody to wait for";
    EXPECT_FALSE(ready.SetEvent(EVENT, true)) << "already set";

    EXPECT_TRUE(ready.AddToWaitList(EVENT, other));
    EXPECT_FALSE(ready.AddToWaitList(EVENT, other));
    EXPECT_EQ(ready.GetReadyStatus(EVENT, other), READY_WAITING);
    EXPECT_FALSE(ready.IsEventCompleted(EVENT));
    EXPECT_TRUE(ready.RemoveFromWaitList(EVENT, other));
    EXPECT_TRUE(ready.IsEventCompleted(EVENT)) << "re-evaluated: nobody left unset";

    EXPECT_TRUE(ready.SetEvent(EVENT, false));
    EXPECT_FALSE(ready.IsEventSet(EVENT));
    EXPECT_FALSE(ready.IsEventCompleted(EVENT));
    EXPECT_FALSE(ready.SetEvent(EVENT, false));

    ready.ForceCompletion(EVENT);
    EXPECT_TRUE(ready.IsEventCompleted(EVENT));
    EXPECT_FALSE(ready.IsEventSet(EVENT)) << "forced is neither set nor all set";
    EXPECT_FALSE(ready.SetEvent(EVENT, true)) << "forced is final";
    EXPECT_FALSE(ready.IsEventCompletionProcessing(EVENT));

    EXPECT_EQ(ready.GetReadyStatus(7, other), READY_UNKNOWN_EVENT);
    EXPECT_FALSE(ready.RemoveFromWaitList(7, other));
    EXPECT_TRUE(ready.DeleteEvent(EVENT));
    EXPECT_FALSE(ready.HasEvent(EVENT));
}

// Two systems, each waiting for the other: both complete, one unsetting
// takes both back, and setting again completes both again.
TEST(ReadyEvent, TwoSystemsCompleteTogetherAndFallBackTogether) {
    SessionNode a(WITH_READY), b(WITH_READY);
    ASSERT_TRUE(Connect(a, b));
    ASSERT_TRUE(a.ready->AddToWaitList(EVENT, b.Guid()));
    ASSERT_TRUE(b.ready->AddToWaitList(EVENT, a.Guid()));
    ASSERT_TRUE(a.ready->SetEvent(EVENT, true));
    ASSERT_TRUE(b.ready->SetEvent(EVENT, true));
    ASSERT_TRUE(PumpUntil([&] { return a.ready->IsEventCompleted(EVENT) && b.ready->IsEventCompleted(EVENT); }));
    EXPECT_EQ(a.ready->GetReadyStatus(EVENT, b.Guid()), READY_ALL_SET);
    EXPECT_GT(a.CountReceived(ID_READY_EVENT_ALL_SET, b.Guid()), 0u) << "state messages reach the application";

    ASSERT_TRUE(b.ready->SetEvent(EVENT, false));
    ASSERT_TRUE(PumpUntil([&] {
        return !a.ready->IsEventCompleted(EVENT) && a.ready->GetReadyStatus(EVENT, b.Guid()) == READY_WAITING;
    }));
    EXPECT_TRUE(a.ready->IsEventSet(EVENT));

    ASSERT_TRUE(b.ready->SetEvent(EVENT, true));
    ASSERT_TRUE(PumpUntil([&] { return a.ready->IsEventCompleted(EVENT) && b.ready->IsEventCompleted(EVENT); }));
}

// b was set before a had the event at all; a's query on adding b fetches
// the state that went by unheard.
TEST(ReadyEvent, AddingASystemAsksForItsState) {
    SessionNode a(WITH_READY), b(WITH_READY);
    ASSERT_TRUE(Connect(a, b));
    ASSERT_TRUE(b.ready->SetEvent(EVENT, true));
    ASSERT_TRUE(b.ready->AddToWaitList(EVENT, a.Guid()));
    ASSERT_TRUE(RoundTrip(b, a)) << "b's state has reached a, which had no such event";
    EXPECT_FALSE(a.ready->HasEvent(EVENT));

    ASSERT_TRUE(a.ready->AddToWaitList(EVENT, b.Guid()));
    ASSERT_TRUE(PumpUntil([&] { return a.ready->GetReadyStatus(EVENT, b.Guid()) == READY_SET; }));
}

// a waits for b and c; c never gets ready. While b is all set and c is not
// the completion is under way; c leaving completes it.
TEST(ReadyEvent, TheLastSystemNotReadyLeavingCompletesTheEvent) {
    SessionNode a(WITH_READY), b(WITH_READY), c(WITH_READY);
    ASSERT_TRUE(Connect(b, a));
    ASSERT_TRUE(Connect(c, a));
    ASSERT_TRUE(a.ready->AddToWaitList(EVENT, b.Guid()));
    ASSERT_TRUE(a.ready->AddToWaitList(EVENT, c.Guid()));
    ASSERT_TRUE(b.ready->AddToWaitList(EVENT, a.Guid()));
    ASSERT_TRUE(c.ready->AddToWaitList(EVENT, a.Guid()));
    ASSERT_TRUE(a.ready->SetEvent(EVENT, true));
    ASSERT_TRUE(b.ready->SetEvent(EVENT, true));
    ASSERT_TRUE(PumpUntil([&] { return a.ready->IsEventCompletionProcessing(EVENT); }));
    EXPECT_FALSE(a.ready->IsEventCompleted(EVENT));
    EXPECT_EQ(a.ready->GetReadyStatus(EVENT, c.Guid()), READY_WAITING);

    c.Leave(true);
    ASSERT_TRUE(PumpUntil([&] { return a.ready->IsEventCompleted(EVENT) && b.ready->IsEventCompleted(EVENT); }));
    EXPECT_FALSE(a.ready->IsInWaitList(EVENT, c.Guid()));
    EXPECT_FALSE(a.ready->IsEventCompletionProcessing(EVENT));
}

// Three systems, each waiting for the other two (added as "every connected
// system"): one forces, the others follow without passing it on.
TEST(ReadyEvent, ForcingCompletesOnEverySystemThatWaitsForTheForcer) {
    SessionNode a(WITH_READY), b(WITH_READY), c(WITH_READY);
    ASSERT_TRUE(Connect(b, a));
    ASSERT_TRUE(Connect(c, a));
    ASSERT_TRUE(Connect(c, b));
    for (SessionNode *node : {&a, &b, &c}) {
        ASSERT_TRUE(node->ready->AddToWaitList(EVENT, UNASSIGNED_KELVOR_GUID));
        EXPECT_EQ(node->ready->GetRemoteWaitListSize(EVENT), 2u);
    }
    EXPECT_TRUE(a.ready->IsInWaitList(EVENT, b.Guid()) && a.ready->IsInWaitList(EVENT, c.Guid()));
    // The queries of adding are answered before a forces: an answer would
    // be one more forced state.
    ASSERT_TRUE(RoundTrip(b, a) && RoundTrip(c, a) && RoundTrip(c, b));

    a.ready->ForceCompletion(EVENT);
    ASSERT_TRUE(PumpUntil([&] { return b.ready->IsEventCompleted(EVENT) && c.ready->IsEventCompleted(EVENT); }));
    for (SessionNode *node : {&a, &b, &c}) EXPECT_FALSE(node->ready->IsEventSet(EVENT));
    ASSERT_TRUE(RoundTrip(b, c));
    EXPECT_EQ(c.CountReceived(ID_READY_EVENT_FORCE_ALL_SET, a.Guid()), 1u);
    EXPECT_EQ(c.CountReceived(ID_READY_EVENT_FORCE_ALL_SET, b.Guid()), 0u) << "forcing is not passed on";
}

} // namespace
