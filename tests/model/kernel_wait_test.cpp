/* Signalling a dispatcher object hands it to the contexts waiting on it, at once and in the
 * order they began waiting: the signaller cannot take back what a waiter was given. */
#include "model_test.h"

#include <string>
#include <vector>

using qm71test::ModelTest;
using qm71test::Relative;

namespace {

// Checks who receives a signal, and when, for events, mutexes and timers of the kernel model. The
// tests first bring their waiters to a blocked state, then signal and look at the object before
// the waiters have run: a handed-over signal is already gone from the object at that point. This
// helper makes that check from the signaller's side, as a zero-timeout wait takes a signalled
// object and returns STATUS_TIMEOUT for one that is not available. The later tests cover the order
// of service, WaitAll taking everything or nothing, and notification objects that stay signalled.
NTSTATUS WaitZero(PVOID object)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

}  // namespace

using KernelWaitTest = ModelTest;

TEST_F(KernelWaitTest, ASignalGoesToTheWaiterAtOnceAndTheSignallerCannotTakeItBack)
{
    struct Objects {
        KEVENT sync, other;
        KMUTEX mutex;
        KTIMER timer;
    };
    // One way of signalling. The test body runs wait in a second thread, then signal, stateAfter
    // and takeBack in its own, all on the same Objects, and last compares what the wait returned
    // with waiterGets.
    struct Case {
        const char *what;
        /* What the waiter waits for, how the test signals, what the test then tries to take. */
        std::function<NTSTATUS(Objects &)> wait;
        std::function<void(Objects &)> signal;
        std::function<PVOID(Objects &)> takeBack;
        NTSTATUS waiterGets;
        // Adds up the states of the objects involved; 0 means nothing was left for the signaller
        // to take.
        std::function<LONG(Objects &)> stateAfter;
    };
    const Case cases[] = {
        {"synchronization event",
         [](Objects &o) { return KeWaitForSingleObject(&o.sync, Executive, KernelMode, FALSE, nullptr); },
         [](Objects &o) { EXPECT_EQ(KeSetEvent(&o.sync, IO_NO_INCREMENT, FALSE), 0); },
         [](Objects &o) -> PVOID { return &o.sync; }, STATUS_SUCCESS,
         [](Objects &o) { return KeReadStateEvent(&o.sync); }},
        {"mutex released by its owner",
         [](Objects &o) { return KeWaitForSingleObject(&o.mutex, Executive, KernelMode, FALSE, nullptr); },
         [](Objects &o) { KeReleaseMutex(&o.mutex, FALSE); },
         [](Objects &o) -> PVOID { return &o.mutex; }, STATUS_SUCCESS,
         [](Objects &o) { return KeReadStateMutex(&o.mutex); }},
        {"synchronization timer set with a due time already past",
         [](Objects &o) { return KeWaitForSingleObject(&o.timer, Executive, KernelMode, FALSE, nullptr); },
         [](Objects &o) {
             LARGE_INTEGER past;
             past.QuadPart = 1;   // an absolute time long gone
             // The timer expires inside this call, so the case needs no clock advance before the
             // state is checked.
             KeSetTimer(&o.timer, past, nullptr);
         },
         [](Objects &o) -> PVOID { return &o.timer; }, STATUS_SUCCESS,
         [](Objects &o) -> LONG { return KeReadStateTimer(&o.timer); }},
        {"WaitAny: the index of the object that satisfied it",
         [](Objects &o) {
             // The signalled object stands at index 1, so the wait must return STATUS_WAIT_1 and
             // not plain success.
             PVOID objects[2] = {&o.other, &o.sync};
             KWAIT_BLOCK blocks[2];
             return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
         },
         [](Objects &o) { KeSetEvent(&o.sync, IO_NO_INCREMENT, FALSE); },
         [](Objects &o) -> PVOID { return &o.sync; }, STATUS_WAIT_1,
         [](Objects &o) { return KeReadStateEvent(&o.sync); }},
        {"WaitAll: every object taken at once",
         [](Objects &o) {
             PVOID objects[2] = {&o.other, &o.sync};
             return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
         },
         [](Objects &o) {
             // This signal alone must not satisfy the wait. It stays on the object until the next
             // call completes the pair, and then both are taken together.
             KeSetEvent(&o.other, IO_NO_INCREMENT, FALSE);
             KeSetEvent(&o.sync, IO_NO_INCREMENT, FALSE);
         },
         [](Objects &o) -> PVOID { return &o.other; }, STATUS_SUCCESS,
         [](Objects &o) { return KeReadStateEvent(&o.other) + KeReadStateEvent(&o.sync); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so no signal or ownership carries over from the one before.
        Objects o;
        KeInitializeEvent(&o.sync, SynchronizationEvent, FALSE);
        KeInitializeEvent(&o.other, SynchronizationEvent, FALSE);
        KeInitializeMutex(&o.mutex, 0);
        KeInitializeTimerEx(&o.timer, SynchronizationTimer);
        // Needed for the mutex case, where the waiter must find the mutex taken. In the other
        // cases it merely stays owned until the end of the pass.
        KeWaitForSingleObject(&o.mutex, Executive, KernelMode, FALSE, nullptr);   // the test owns it
        // A marker that tells a wait still blocked from one that has returned.
        NTSTATUS got = STATUS_PENDING;
        ntm::Thread waiter = ntm::StartThread("waiter", [&] {
            got = c.wait(o);
            // Only the mutex case leaves the waiter as owner, and a mutex must be released by the
            // thread that owns it. In the other cases the owner is the test's thread and this is
            // skipped.
            if (got == STATUS_SUCCESS && KeReadStateMutex(&o.mutex) <= 0 && o.mutex.OwnerThread == KeGetCurrentThread())
                KeReleaseMutex(&o.mutex, FALSE);
        });
        // The waiter must be blocked before the signal; otherwise the signal would stay on the
        // object and the test could take it.
        ntm::RunUntilIdle();
        ASSERT_EQ(got, STATUS_PENDING);
        c.signal(o);
        EXPECT_EQ(c.stateAfter(o), 0) << "the object is left not signalled";
        // For the mutex this also proves that ownership moved: a test thread that still owned it
        // would get it again recursively instead of timing out.
        EXPECT_EQ(WaitZero(c.takeBack(o)), STATUS_TIMEOUT) << "the signaller took it back";
        waiter.Join();
        EXPECT_EQ(got, c.waiterGets);
        // True in every case but the mutex one, where the signal step already gave it up.
        // Releasing it here leaves it unowned before the object goes out of scope.
        if (o.mutex.OwnerThread == KeGetCurrentThread())
            KeReleaseMutex(&o.mutex, FALSE);
    }
}

TEST_F(KernelWaitTest, WaitersAreServedInTheOrderTheyBeganWaiting)
{
    KEVENT gate;
    KeInitializeEvent(&gate, SynchronizationEvent, FALSE);
    std::vector<std::string> order;
    /* Started in one order, waiting in the other. */
    ntm::Thread late = ntm::StartThread("late", [&] {
        // Stalling below DISPATCH_LEVEL lets the other thread run, so the one started first begins
        // its wait second.
        KeStallExecutionProcessor(10);
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
        order.push_back("late");
    });
    ntm::Thread early = ntm::StartThread("early", [&] {
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
        order.push_back("early");
    });
    // One millisecond is well past the 10 microsecond stall, so both threads are waiting when the
    // signals come.
    ntm::AdvanceTime(ntm::kMillisecond);
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);   // the first went to a waiter: this one goes to the next
    late.Join();
    early.Join();
    EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
    // Both signals went to waiters. Had the second been merged into the first, one join above
    // could not have finished.
    EXPECT_EQ(KeReadStateEvent(&gate), 0);
}

TEST_F(KernelWaitTest, WaitAllTakesNothingWhileAnObjectIsMissing)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    NTSTATUS all = STATUS_PENDING, any = STATUS_PENDING;
    ntm::Thread both = ntm::StartThread("both", [&] {
        PVOID objects[2] = {&a, &b};
        all = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    ntm::RunUntilIdle();
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    // The WaitAll waiter is blocked on both objects, yet the signal stays on the event, where
    // others can still use it.
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "taken while b is missing";
    /* A later waiter on a alone is served, since the WaitAll cannot be. */
    ntm::Thread one = ntm::StartThread("one", [&] {
        PVOID objects[1] = {&a};
        any = KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    one.Join();
    // This waiter consumed the signal on a, so the WaitAll is now short of both objects again.
    EXPECT_EQ(any, STATUS_WAIT_0);
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    // The same rule from the other side: b keeps its signal while a is missing.
    EXPECT_EQ(KeReadStateEvent(&b), 1);
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    // The last set completed the pair, and both signals were taken within that call, before the
    // waiting thread ran.
    EXPECT_EQ(KeReadStateEvent(&a) + KeReadStateEvent(&b), 0);
    both.Join();
    EXPECT_EQ(all, STATUS_SUCCESS);
}

TEST_F(KernelWaitTest, NotificationObjectsReleaseEveryWaiterAndStaySignalled)
{
    KEVENT event;
    KTIMER timer;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeTimer(&timer);
    int released = 0;
    std::vector<ntm::Thread> waiters;
    for (PVOID object : {(PVOID)&event, (PVOID)&event, (PVOID)&timer, (PVOID)&timer}) {
        // The object pointer is captured by value because the thread runs after the loop variable
        // has moved on; the counter is shared by reference.
        waiters.push_back(ntm::StartThread("waiter", [&released, object] {
            KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
            released++;
        }));
    }
    ntm::RunUntilIdle();
    // KeSetEvent returns the previous state: 0 here, and 1 when the event is set again below,
    // since releasing two waiters did not reset it.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    KeSetTimer(&timer, Relative(ntm::kMillisecond), nullptr);
    // The joins also let the clock reach the timer's due time, which frees the other two waiters.
    for (ntm::Thread &t : waiters)
        t.Join();
    EXPECT_EQ(released, 4);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(WaitZero(&event), STATUS_SUCCESS);
    EXPECT_EQ(WaitZero(&timer), STATUS_SUCCESS);
}

TEST_F(KernelWaitTest, ASynchronizationTimerExpiringOnTheClockReleasesOneWaiter)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    int released = 0;
    auto wait = [&] {
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        released++;
    };
    ntm::Thread a = ntm::StartThread("a", wait);
    ntm::Thread b = ntm::StartThread("b", wait);
    ntm::RunUntilIdle();
    KeSetTimer(&timer, Relative(10 * ntm::kMillisecond), nullptr);
    /* The clock interrupt comes while the test's context runs: the expiry goes to a waiter. */
    ntm::RunAtIrql(DISPATCH_LEVEL, [] {
        // 20000 microseconds are 20 ms, past the 10 ms due time. At DISPATCH_LEVEL the waiters
        // cannot run meanwhile, so the interrupt raised next finds them still blocked.
        KeStallExecutionProcessor(20000);
        ntm::ClockInterrupt();
    });
    EXPECT_FALSE(KeReadStateTimer(&timer));
    // The expiry was already given to a waiter that has not yet run, so the test cannot take it.
    EXPECT_EQ(WaitZero(&timer), STATUS_TIMEOUT);
    ntm::RunUntilIdle();
    EXPECT_EQ(released, 1);
    // One expiry serves one waiter, so the timer is set again for the other; otherwise one of the
    // joins would never return.
    KeSetTimer(&timer, Relative(10 * ntm::kMillisecond), nullptr);
    a.Join();
    b.Join();
    EXPECT_EQ(released, 2);
}
