#include "GetTime.h"
#include "KelSleep.h"
#include "KelThread.h"
#include "LocklessTypes.h"
#include "KelPlatform.h"
#include "SignaledEvent.h"
#include "SimpleMutex.h"
#include "WSAStartupSingleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using Kelvor::Time;

// One pair of times with the expected answers of both comparisons; both are false when the times
// are equal or exactly HALF apart.
struct TimeOrderCase {
    Time a;
    Time b;
    bool less;
    bool greater;
};

void PrintTo(const TimeOrderCase &c, std::ostream *out) { *out << std::hex << c.a << " vs " << c.b; }


class TimeOrder : public testing::TestWithParam<TimeOrderCase> {};

TEST_P(TimeOrder, ComparesAcrossTheWrap) {
    // The cases fit one rule on the distance b - a modulo 2^64: between 0 and HALF, a is earlier;
    // above HALF, a is later. For MAX_TIME and 0 the distance is 1, so MAX_TIME is earlier.
    EXPECT_EQ(Kelvor::LessThan(GetParam().a, GetParam().b), GetParam().less);
    EXPECT_EQ(Kelvor::GreaterThan(GetParam().a, GetParam().b), GetParam().greater);
}

const Time MAX_TIME = 0xFFFFFFFFFFFFFFFFull;
const Time HALF = 0x7FFFFFFFFFFFFFFFull; // 2^63 - 1

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeOrder,
    testing::Values(TimeOrderCase{MAX_TIME, 0, true, false},    // 0 comes right after the wrap
                    TimeOrderCase{0, MAX_TIME, false, true},    // so 0 is after the largest time
                    TimeOrderCase{5, 5, false, false}, TimeOrderCase{MAX_TIME, MAX_TIME, false, false},
                    TimeOrderCase{1, 2, true, false}, TimeOrderCase{2, 1, false, true},
                    TimeOrderCase{0, HALF - 1, true, false},    // just inside half the range
                    TimeOrderCase{0, HALF, false, false},       // exactly half: neither
                    TimeOrderCase{0, HALF + 1, false, true}));  // past half: b counts as earlier

TEST(TimeOrderMS, ComparesAcrossTheWrap) {
    EXPECT_TRUE(Kelvor::LessThanMS(0xFFFFFFF0u, 0x10u));
    EXPECT_TRUE(Kelvor::GreaterThanMS(0x10u, 0xFFFFFFF0u));
    EXPECT_FALSE(Kelvor::LessThanMS(7, 7));
    // The later time comes first. Unsigned subtraction carries over the wrap: 0x10 - 0xFFFFFFF0 is
    // 0x20, or 32 ms.
    EXPECT_EQ(Kelvor::ElapsedMS(0x10u, 0xFFFFFFF0u), 0x20u);
}

TEST(Clock, MillisecondsFollowMicroseconds) {
    const Kelvor::TimeUS before = Kelvor::GetTimeUS();
    // Taken between two microsecond readings, so its value must lie between theirs after division
    // by 1000. This holds only if both functions read the same clock and round down.
    const Time ms = Kelvor::GetTime();
    const Kelvor::TimeUS after = Kelvor::GetTimeUS();
    EXPECT_LE(before / 1000, ms);
    EXPECT_LE(ms, after / 1000);
    EXPECT_LE(before, after);
}

struct RecursiveLockState {
    Kelvor::SimpleMutex mutex;
    // Advanced by the test thread while it holds the mutex.
    std::atomic<int> step{0};
    // Stays at -1 until the other thread has got the mutex.
    std::atomic<int> stepSeenByOther{-1};
};

// Reads the step only once it owns the mutex, so the recorded value tells how far the test had
// come when the lock was released.
void LockAndRecordStep(void *argument) {
    RecursiveLockState *state = static_cast<RecursiveLockState *>(argument);
    state->mutex.Lock();
    state->stepSeenByOther = state->step.load();
    state->mutex.Unlock();
}

TEST(SimpleMutex, HolderMayLockAgainAndReleasesOnLastUnlock) {
    RecursiveLockState state;
    state.mutex.Lock();
    state.mutex.Lock(); // a non-recursive mutex deadlocks here
    state.mutex.Unlock();

    Kelvor::KelThread::Handle other = nullptr;
    ASSERT_EQ(Kelvor::KelThread::CreateJoinable(LockAndRecordStep, &state, Kelvor::KelThread::NormalPriority(), &other),
              0);
    // Still held once: the other thread must wait for the last Unlock. The
    // sleep only gives a wrong implementation the chance to show itself.
    state.step = 1;
    Kelvor::KelSleep(50);
    // Set before the last Unlock, so a thread that really waited must see 2. A mutex released by
    // the first Unlock would let it record 0 or 1.
    state.step = 2;
    state.mutex.Unlock();
    // Must come before the check and before state goes out of scope, because the thread uses both
    // the mutex and the counters in it.
    Kelvor::KelThread::Join(other);
    EXPECT_EQ(state.stepSeenByOther.load(), 2);
}

TEST(SimpleMutex, ScopedLockReleasesAtScopeEnd) {
    Kelvor::SimpleMutex mutex;
    { Kelvor::SimpleMutexLock hold(mutex); }
    // A second thread is needed here: the mutex is recursive, so this thread could lock it again
    // even if the scope had kept it.
    std::thread other([&] { Kelvor::SimpleMutexLock hold(mutex); });
    other.join(); // hangs if the scope kept the lock
}

TEST(SimpleMutex, KeepsCountersConsistentAcrossThreads) {
    Kelvor::SimpleMutex mutex;
    // Deliberately not atomic: only the mutex protects it, and a lost update would leave the total
    // below 4 * 20000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Kelvor::SimpleMutexLock hold(mutex);
                ++counter;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(SignaledEvent, IsInvalidUntilInitialisedAndAfterClose) {
    Kelvor::SignaledEvent event;
    EXPECT_FALSE(event.IsValid());
    event.SetEvent(); // ignored without a handle
    // Without a handle the wait fails instead of blocking.
    EXPECT_FALSE(event.WaitOnEvent(0));
    event.InitEvent();
    EXPECT_TRUE(event.IsValid());
    event.CloseEvent();
    EXPECT_FALSE(event.IsValid());
    event.CloseEvent(); // closing twice is harmless
}

TEST(SignaledEvent, ResetsItselfAfterOneWait) {
    Kelvor::SignaledEvent event;
    event.InitEvent();
    EXPECT_FALSE(event.WaitOnEvent(10)); // starts unsignalled: times out
    event.SetEvent();
    EXPECT_TRUE(event.WaitOnEvent(0));
    EXPECT_FALSE(event.WaitOnEvent(0)); // the wait consumed the signal
    event.SetEvent();
    event.SetEvent(); // signals do not accumulate
    EXPECT_TRUE(event.WaitOnEvent(0));
    EXPECT_FALSE(event.WaitOnEvent(0));
}

TEST(SignaledEvent, OneSignalWakesExactlyOneOfTwoWaiters) {
    Kelvor::SignaledEvent event;
    event.InitEvent();
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // Counts only waits that ended by a signal. The 30 second limit keeps a lost signal from
        // blocking the thread forever.
        if (event.WaitOnEvent(30000)) ++woken;
    };
    std::thread first(waiter), second(waiter);
    // May run before either thread is waiting. The signal then stays set until the first wait
    // takes it, so no start-up handshake is needed.
    event.SetEvent();
    while (woken.load() < 1) Kelvor::KelSleep(1);
    // Give a second, wrong wake-up the chance to happen before checking.
    Kelvor::KelSleep(50);
    EXPECT_EQ(woken.load(), 1);
    // Releases the remaining waiter, so the joins need not sit out its timeout.
    event.SetEvent();
    first.join();
    second.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(LocklessUint32, StartsAtZeroOrTheGivenValue) {
    Kelvor::LocklessUint32_t zero;
    EXPECT_EQ(zero.GetValue(), 0u);
    Kelvor::LocklessUint32_t seven(7);
    // Both operations return the new value, not the one before the change.
    EXPECT_EQ(seven.Increment(), 8u);
    EXPECT_EQ(seven.Decrement(), 7u);
    Kelvor::LocklessUint32_t wraps(0);
    EXPECT_EQ(wraps.Decrement(), 0xFFFFFFFFu);
}

TEST(LocklessUint32, ConcurrentIncrementsEachReturnADistinctValue) {
    const int threadCount = 4;
    const int perThread = 50000;
    Kelvor::LocklessUint32_t counter;
    // Sized before the threads start, so the outer vector never moves and each thread appends only
    // to its own element.
    std::vector<std::vector<uint32_t>> returned(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            returned[t].reserve(perThread);
            for (int i = 0; i < perThread; ++i) returned[t].push_back(counter.Increment());
        });
    for (std::thread &t : threads) t.join();
    // 4 * 50000 = 200000 increments, none lost.
    EXPECT_EQ(counter.GetValue(), static_cast<uint32_t>(threadCount * perThread));

    std::vector<uint32_t> all;
    for (const std::vector<uint32_t> &values : returned) all.insert(all.end(), values.begin(), values.end());
    std::sort(all.begin(), all.end());
    // Sorted, the results must be exactly 1 to 200000. Two threads given the same value would
    // shift the sequence, and ASSERT stops at the first mismatch instead of printing thousands.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1) << "duplicate or missing value";

    threads.clear();
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) counter.Decrement();
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(counter.GetValue(), 0u);
}

TEST(WSAStartupSingleton, CountsReferencesAndIgnoresAnExtraDeref) {
    // The count is process-wide, so the rest of the test makes sense only if nothing else holds a
    // reference at this point.
    ASSERT_EQ(WSAStartupSingleton::GetRefCount(), 0);
    WSAStartupSingleton::Deref(); // nothing to give back: no effect
    EXPECT_EQ(WSAStartupSingleton::GetRefCount(), 0);
    WSAStartupSingleton::AddRef();
    WSAStartupSingleton::AddRef();
    EXPECT_EQ(WSAStartupSingleton::GetRefCount(), 2);
    // With a reference held the socket library is usable.
    const Kelvor::Platform::SocketHandle socket =
        Kelvor::Platform::SocketOpen(Kelvor::Platform::SOCKET_KIND_DATAGRAM, 0);
    EXPECT_NE(socket, Kelvor::Platform::INVALID_SOCKET_HANDLE);
    // Closed while a reference is still held, since the last Deref ends the use of the socket
    // library.
    Kelvor::Platform::SocketClose(socket);
    WSAStartupSingleton::Deref();
    EXPECT_EQ(WSAStartupSingleton::GetRefCount(), 1);
    WSAStartupSingleton::Deref();
    EXPECT_EQ(WSAStartupSingleton::GetRefCount(), 0);
    // An extra Deref after real use must not push the count below 0, or the next AddRef would not
    // bring it to 1.
    WSAStartupSingleton::Deref();
    EXPECT_EQ(WSAStartupSingleton::GetRefCount(), 0);
    // A count that went back to 0 starts the library again.
    WSAStartupSingleton::AddRef();
    const Kelvor::Platform::SocketHandle again = Kelvor::Platform::SocketOpen(Kelvor::Platform::SOCKET_KIND_DATAGRAM, 0);
    EXPECT_NE(again, Kelvor::Platform::INVALID_SOCKET_HANDLE);
    Kelvor::Platform::SocketClose(again);
    WSAStartupSingleton::Deref();
}

void StoreArgument(void *argument) { *static_cast<int *>(argument) = 42; }

TEST(KelThread, JoinableThreadRunsAndIsJoined) {
    int result = 0;
    Kelvor::KelThread::Handle handle = nullptr;
    // Returns 0 on success and fills in the handle, which has to be passed to Join.
    ASSERT_EQ(Kelvor::KelThread::CreateJoinable(StoreArgument, &result, Kelvor::KelThread::NormalPriority(), &handle), 0);
    ASSERT_NE(handle, nullptr);
    // Waits for the thread, which writes into this stack frame, so result may be read afterwards.
    Kelvor::KelThread::Join(handle);
    EXPECT_EQ(result, 42);
    Kelvor::KelThread::Join(nullptr); // ignored
}

// Lives for the whole process: the detached thread may still be returning
// from SetEvent when the test ends.
Kelvor::SignaledEvent &DetachedDone() {
    static Kelvor::SignaledEvent event;
    return event;
}

// Takes the event from the function, not from its argument, so the detached thread holds no
// pointer into the test's frame.
void SignalDone(void *) { DetachedDone().SetEvent(); }

TEST(KelThread, DetachedThreadRuns) {
    // Must precede Create: SetEvent is ignored without a handle, so a fast thread's signal would
    // be lost and the wait would time out.
    DetachedDone().InitEvent();
    ASSERT_EQ(Kelvor::KelThread::Create(SignalDone, nullptr, Kelvor::KelThread::NormalPriority()), 0);
    EXPECT_TRUE(DetachedDone().WaitOnEvent(30000));
}

void RecordStackDepth(void *argument) {
    // Needs more than 1 MiB of stack, the default size for new threads on
    // Windows (kept well under 2 MiB: sanitizers use some of the stack too).
    volatile unsigned char big[1100 * 1024];
    // Touching both ends makes the thread really use all 1126400 bytes, and volatile keeps the
    // compiler from removing the accesses. On too small a stack the thread would crash here rather
    // than report a wrong sum.
    big[0] = 1;
    big[sizeof(big) - 1] = 2;
    *static_cast<int *>(argument) = big[0] + big[sizeof(big) - 1];
}

TEST(KelThread, ThreadsHaveATwoMebibyteStack) {
    int result = 0;
    Kelvor::KelThread::Handle handle = nullptr;
    ASSERT_EQ(Kelvor::KelThread::CreateJoinable(RecordStackDepth, &result, Kelvor::KelThread::NormalPriority(), &handle),
              0);
    Kelvor::KelThread::Join(handle);
    EXPECT_EQ(result, 3);
}

} // namespace
