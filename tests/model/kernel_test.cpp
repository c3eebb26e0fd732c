/* The kernel model's processor, clock, waits, timers, DPCs and work queues. */
#include "model_test.h"

#include <chrono>
#include <string>
#include <vector>

using qm71test::ModelTest;
using qm71test::Relative;

namespace {

// Drives the kernel model from a test that is itself one of the scheduled contexts, and checks
// waits, timers, DPCs, work items and pool limits against exact outcomes. Started threads get to
// run when the test waits, stalls, joins or calls RunUntilIdle, so results can be compared as
// ordered logs. Time is virtual, in 100 ns units, and the comparisons with ntm::Now() need a clock
// that starts at zero. Runs that can make no progress are expected to end in an ntm::VerifierStop.
// Callbacks write to the test's locals, which must outlive them.
struct Trace {
    std::vector<std::string> lines;
    void Add(const std::string &s) { lines.push_back(s); }
};

}  // namespace

using KernelTest = ModelTest;

TEST_F(KernelTest, ThirtySecondTimeoutExpiresOnTheVirtualClockWithoutRealWait)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(30 * ntm::kSecond);
    auto start = std::chrono::steady_clock::now();
    NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    auto real = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_GE(ntm::Now(), 30 * ntm::kSecond);
    // A fiftieth of a second is 20 ms, a little more than one 15.625 ms tick, so the wait may end
    // on the first tick after its due time but no later.
    EXPECT_LT(ntm::Now(), 30 * ntm::kSecond + ntm::kSecond / 50);   // within one clock tick
    // Real time is measured apart from the virtual clock: 30 virtual seconds must pass in under
    // two real ones.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(real).count(), 2000);
}

TEST_F(KernelTest, ApplicationThreadRunsOnlyWhenTheTestWaits)
{
    KEVENT ready;
    KeInitializeEvent(&ready, NotificationEvent, FALSE);
    Trace trace;
    ntm::Thread t = ntm::StartThread("app", [&] {
        trace.Add("thread runs");
        KeSetEvent(&ready, IO_NO_INCREMENT, FALSE);
        trace.Add("thread set the event");
    });
    trace.Add("test before wait");
    // Blocking here is what first lets the thread run. The expected log also shows that KeSetEvent
    // does not switch to the waiter: the thread logs its next line before the test resumes.
    EXPECT_EQ(KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    trace.Add("test after wait");
    t.Join();
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"test before wait", "thread runs", "thread set the event",
                                                     "test after wait"}));
}

TEST_F(KernelTest, SynchronizationEventReleasesOneWaiterAtATime)
{
    KEVENT gate;
    KeInitializeEvent(&gate, SynchronizationEvent, FALSE);
    int passed = 0;
    ntm::Thread a = ntm::StartThread("a", [&] {
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
        passed++;
    });
    ntm::Thread b = ntm::StartThread("b", [&] {
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
        passed++;
    });
    // Lets both threads reach their wait; without this the first KeSetEvent could come before
    // anyone waits.
    ntm::RunUntilIdle();
    EXPECT_EQ(passed, 0);
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    ntm::RunUntilIdle();
    EXPECT_EQ(passed, 1);
    // The released waiter consumed the signal, so the event is back to not signalled and the other
    // thread stays blocked.
    EXPECT_EQ(KeReadStateEvent(&gate), 0);
    // The second waiter needs a signal of its own, and needs it before the joins, which would
    // otherwise wait for a thread that cannot finish.
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    a.Join();
    b.Join();
    EXPECT_EQ(passed, 2);
}

TEST_F(KernelTest, MutexIsRecursiveForItsOwnerAndExcludesOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    // The owner's second wait succeeds at once and deepens the ownership, so two releases are
    // needed before another thread can take the mutex.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    bool otherGotIt = false;
    ntm::Thread t = ntm::StartThread("other", [&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        otherGotIt = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    ntm::RunUntilIdle();
    KeReleaseMutex(&mutex, FALSE);
    ntm::RunUntilIdle();
    EXPECT_FALSE(otherGotIt);   // still held once
    KeReleaseMutex(&mutex, FALSE);
    t.Join();
    EXPECT_TRUE(otherGotIt);
}

TEST_F(KernelTest, TimerReturnValuesAndExpiryOnTheTick)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    // The return value tells whether the timer was already queued: FALSE for this first set, TRUE
    // for the next, which replaces the pending due time.
    EXPECT_FALSE(KeSetTimer(&timer, Relative(50 * ntm::kMillisecond), nullptr));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(50 * ntm::kMillisecond), nullptr));   // was queued
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    /* 50 ms falls between ticks of 15.625 ms: the timer fires on the fourth tick. */
    EXPECT_EQ(ntm::Now(), 4 * 156250);
    // KeInitializeTimer makes a notification timer, so the wait that just succeeded did not reset
    // it.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));   // already expired
    KeSetTimer(&timer, Relative(ntm::kSecond), nullptr);
    EXPECT_TRUE(KeCancelTimer(&timer));

    /* A relative time beyond what the clock can reach waits, it does not expire at once. */
    for (LONGLONG longest : {MAXLONGLONG, MAXLONGLONG - ntm::Now() + 1}) {
        LARGE_INTEGER due;
        due.QuadPart = -longest;
        KeSetTimer(&timer, due, nullptr);
        // Gives a due time that wrapped round into the past the chance to expire and be seen.
        ntm::AdvanceTime(ntm::kSecond);
        EXPECT_FALSE(KeReadStateTimer(&timer));
        EXPECT_TRUE(KeCancelTimer(&timer));
    }
}

struct DpcLog {
    std::vector<std::string> order;
    KIRQL irql = PASSIVE_LEVEL;
    int runs = 0;
};

// The context must be the DpcLog given to KeInitializeDpc. The IRQL is sampled inside the routine,
// since by the time the test looks it has dropped again.
static VOID RecordDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *log = static_cast<DpcLog *>(context);
    log->irql = KeGetCurrentIrql();
    log->runs++;
    log->order.push_back("dpc");
}

TEST_F(KernelTest, DpcQueuedBelowDispatchRunsAtOnceAndAboveItWhenTheIrqlDrops)
{
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    // At PASSIVE_LEVEL nothing holds the DPC back, so it has run before KeInsertQueueDpc returns
    // and the log can be checked without waiting.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(log.irql, DISPATCH_LEVEL);

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Taking the lock raises the IRQL to DISPATCH_LEVEL, which keeps queued DPCs pending until the
    // release lowers it.
    KeAcquireSpinLock(&lock, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));   // already queued
    log.order.push_back("still holding the lock");
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(log.runs, 2);
    EXPECT_EQ(log.order, (std::vector<std::string>{"dpc", "still holding the lock", "dpc"}));

    KeAcquireSpinLock(&lock, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The DPC must be removed before the lock is released, because the release would run it and
    // make the count 3.
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(log.runs, 2);
}

TEST_F(KernelTest, PeriodicTimerDpcFiresEveryPeriodUntilCancelled)
{
    DpcLog log;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    KeInitializeTimer(&timer);
    // The due time is in 100 ns units, but the period is in milliseconds.
    KeSetTimerEx(&timer, Relative(100 * ntm::kMillisecond), 100, &dpc);
    ntm::AdvanceTime(ntm::kSecond);
    // Expiry happens on ticks. A period counted from the due time gives 10 runs by 1000 ms; one
    // counted from the tick that served it takes 7 ticks, 109.375 ms, and gives 9 runs by 984.375
    // ms. Both are accepted.
    EXPECT_GE(log.runs, 9);
    EXPECT_LE(log.runs, 10);
    // A periodic timer is queued again after each expiry, so cancelling it returns TRUE, unlike
    // the expired one-shot timer above.
    EXPECT_TRUE(KeCancelTimer(&timer));
    int runs = log.runs;
    ntm::AdvanceTime(ntm::kSecond);
    EXPECT_EQ(log.runs, runs);
}

TEST_F(KernelTest, StallBelowDispatchLetsOtherContextsRun)
{
    bool ran = false;
    ntm::Thread t = ntm::StartThread("other", [&] { ran = true; });
    KeStallExecutionProcessor(50);
    EXPECT_TRUE(ran);
    // 50 microseconds are 500 units of 100 ns: a stall moves the clock by its exact length, not to
    // the next tick.
    EXPECT_EQ(ntm::Now(), 500);
    t.Join();
}

// Adds one instead of storing a flag, so a work item run twice would show as 2.
static VOID SetFlagWork(PVOID context) { *static_cast<int *>(context) += 1; }

struct Handoff {
    KEVENT first, second;
    std::vector<std::string> order;
};

// Keeps its worker thread blocked until SecondItem sets the second event. It is queued twice, so
// both instances must be released by that one signal.
static VOID FirstItem(PVOID context)
{
    auto *h = static_cast<Handoff *>(context);
    h->order.push_back("first waits");
    KeWaitForSingleObject(&h->second, Executive, KernelMode, FALSE, nullptr);
    h->order.push_back("first done");
    KeSetEvent(&h->first, IO_NO_INCREMENT, FALSE);
}

static VOID SecondItem(PVOID context)
{
    auto *h = static_cast<Handoff *>(context);
    h->order.push_back("second runs");
    KeSetEvent(&h->second, IO_NO_INCREMENT, FALSE);
}

TEST_F(KernelTest, WorkItemWaitingForAnotherOnTheSameQueueDoesNotDeadlock)
{
    Handoff h;
    KeInitializeEvent(&h.first, NotificationEvent, FALSE);
    // Has to be a notification event: SecondItem sets it once, and a synchronization event would
    // release just one of the two waiting items.
    KeInitializeEvent(&h.second, NotificationEvent, FALSE);
    WORK_QUEUE_ITEM a, b, c;
    ExInitializeWorkItem(&a, FirstItem, &h);
    ExInitializeWorkItem(&b, FirstItem, &h);
    ExInitializeWorkItem(&c, SecondItem, &h);
    /* Two items block the two initial workers; the third needs a worker that joins. */
    ExQueueWorkItem(&a, DelayedWorkQueue);
    ExQueueWorkItem(&b, DelayedWorkQueue);
    ExQueueWorkItem(&c, DelayedWorkQueue);
    KeWaitForSingleObject(&h.first, Executive, KernelMode, FALSE, nullptr);
    // The first event is set by whichever FirstItem finishes first; this lets the other one finish
    // before the log is compared.
    ntm::RunUntilIdle();
    EXPECT_EQ(h.order, (std::vector<std::string>{"first waits", "first waits", "second runs", "first done",
                                                "first done"}));
    int count = 0;
    WORK_QUEUE_ITEM d;
    ExInitializeWorkItem(&d, SetFlagWork, &count);
    ExQueueWorkItem(&d, CriticalWorkQueue);
    ntm::RunUntilIdle();
    EXPECT_EQ(count, 1);
}

TEST_F(KernelTest, WaitTimeoutIsRelativeOrAbsolute)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER absolute;
    // A positive timeout is an absolute system time, so it must be built from KeQuerySystemTime
    // and not from ntm::Now().
    KeQuerySystemTime(&absolute);
    absolute.QuadPart += 2 * ntm::kSecond;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_GE(ntm::Now(), 2 * ntm::kSecond);
    // A zero timeout tests the object without blocking: it times out while the event is clear and
    // succeeds once it is set.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
}

TEST_F(KernelTest, DeadlockIsReportedNamingWhatEachContextWaitsFor)
{
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    // The thread waits on an event that nobody sets, so its handle is not kept: a join could never
    // return.
    ntm::StartThread("stuck", [&] { KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr); });
    try {
        KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
        ADD_FAILURE() << "the wait returned";
    } catch (const ntm::VerifierStop &stop) {
        EXPECT_EQ(stop.Report().rule, ntm::Rule::Deadlock);
        std::string text = stop.what();
        EXPECT_NE(text.find("[test waits for KEVENT@"), std::string::npos) << text;
        EXPECT_NE(text.find("[stuck waits for KEVENT@"), std::string::npos) << text;
    }
}

// Queues itself again from inside its own run, so the DPC queue never empties.
static VOID RearmForever(PKDPC dpc, PVOID, PVOID, PVOID) { KeInsertQueueDpc(dpc, nullptr, nullptr); }

TEST_F(KernelTest, DpcThatRequeuesItselfForeverIsALivelock)
{
    KDPC dpc;
    KeInitializeDpc(&dpc, RearmForever, nullptr);
    // The insert is made below DISPATCH_LEVEL, so the DPC is run within this call and the stop is
    // raised out of it.
    EXPECT_VERIFIER_STOP(ntm::Rule::Livelock, KeInsertQueueDpc(&dpc, nullptr, nullptr));
}

TEST_F(KernelTest, StallLoopAtDispatchIsALivelock)
{
    // At DISPATCH_LEVEL the stall cannot hand the processor to another context, so the loop's sole
    // way out is the stop.
    EXPECT_VERIFIER_STOP(ntm::Rule::Livelock, ntm::RunAtIrql(DISPATCH_LEVEL, [] {
                             for (;;)
                                 KeStallExecutionProcessor(1000);
                         }));
}

TEST_F(KernelTest, OnlyPeriodicTimersRunningWhileEveryoneWaitsIsADeadlock)
{
    DpcLog log;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    KeInitializeTimer(&timer);
    KeSetTimerEx(&timer, Relative(ntm::kSecond), 1000, &dpc);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    EXPECT_VERIFIER_STOP(ntm::Rule::Deadlock, KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr));
    // The timer keeps the clock moving, so the deadlock cannot be seen at once: over 1000
    // one-second periods of virtual time pass first.
    EXPECT_GT(log.runs, 1000);
    // The timer and its DPC live in this stack frame and must not stay queued after it.
    KeCancelTimer(&timer);
}

/* A block the pool could never hold is refused like any failed allocation; one at the limit is not. */
TEST_F(KernelTest, PoolRefusesABlockAboveItsPerBlockLimit)
{
    constexpr ULONG tag = ntm::MakeTag("Big ");
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 0xFFFFFFFFu, tag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, ntm::kPoolBlockLimit + 1, tag), nullptr);
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, ntm::kPoolBlockLimit, tag);
    ASSERT_NE(block, nullptr);
    // Counts the block at the limit alone: the two refused requests left nothing charged to the
    // tag.
    EXPECT_EQ(ntm::PoolBlocksInUse(tag), 1u);
    ExFreePoolWithTag(block, tag);
    EXPECT_EQ(ntm::PoolBlocksInUse(tag), 0u);
}
