/* Forcing a race: at a chosen point the work another processor would do runs beside the
 * context that reached it, entering windows that a plain run of one context at a time never does. */
#include "model_test.h"

#include <string>
#include <vector>

using qm71test::ModelTest;
using qm71test::Relative;

namespace {

/* A two-step operation with a window between its steps: under the lock it goes Busy, drops the
 * lock, and (after what it does unlocked) goes Idle again under the lock. Whoever looks under the
 * lock while it is Busy has entered the window. */
struct Windowed {
    KSPIN_LOCK lock;
    bool busy = false;
    int entered = 0;   // looks that found it Busy
    int looks = 0;

    Windowed() { KeInitializeSpinLock(&lock); }

    /* DISPATCH_LEVEL, as a DPC or a routine called under another lock would run it. */
    void Operate()
    {
        KeAcquireSpinLockAtDpcLevel(&lock);
        busy = true;
        KeReleaseSpinLockFromDpcLevel(&lock);
        KeAcquireSpinLockAtDpcLevel(&lock);
        busy = false;
        KeReleaseSpinLockFromDpcLevel(&lock);
    }

    /* Any IRQL up to DISPATCH_LEVEL. */
    void Look()
    {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        looks++;
        entered += busy ? 1 : 0;
        KeReleaseSpinLock(&lock, old);
    }
};

Windowed *g_windowed;

VOID LookDpc(PKDPC, PVOID, PVOID, PVOID) { g_windowed->Look(); }
VOID LookWork(PVOID) { g_windowed->Look(); }
VOID LookCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_windowed->Look();
}

}  // namespace

using ForceTest = ModelTest;

TEST_F(ForceTest, EachKindOfWorkEntersAWindowThatAPlainRunNeverEnters)
{
    Windowed w;
    g_windowed = &w;
    KTIMER timer;
    KDPC timerDpc, queuedDpc;
    WORK_QUEUE_ITEM item;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&timerDpc, LookDpc, nullptr);
    KeInitializeDpc(&queuedDpc, LookDpc, nullptr);
    ExInitializeWorkItem(&item, LookWork, nullptr);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);   // held at its allocator's own location

    struct Case {
        const char *what;
        std::function<void()> pending;       // made pending, at DISPATCH_LEVEL, right before the operation
        std::function<ntm::ForcedWork()> work;
        std::function<void()> after;         // lets a plain run's pending work happen
    };
    const Case cases[] = {
        {"a due timer", [&] { KeSetTimer(&timer, Relative(ntm::kSecond), &timerDpc); },
         [&] { return ntm::forced::TimerExpiry(&timer); }, [] { ntm::AdvanceTime(2 * ntm::kSecond); }},
        {"a queued DPC", [&] { KeInsertQueueDpc(&queuedDpc, nullptr, nullptr); },
         [&] { return ntm::forced::Dpc(&queuedDpc); }, [] {}},
        {"a device completion",
         [] { ntm::ScheduleDeviceEvent(ntm::Now() + ntm::kMillisecond, [] { g_windowed->Look(); }); },
         [] { return ntm::forced::DeviceEvent(); }, [] { ntm::AdvanceTime(ntm::kSecond); }},
        {"a cancel",
         [&] {
             KIRQL irql;
             IoAcquireCancelSpinLock(&irql);
             irp->Cancel = FALSE;
             IoSetCancelRoutine(irp, LookCancel);
             IoReleaseCancelSpinLock(irql);
         },
         [&] { return ntm::forced::Cancel(irp); }, [&] { IoCancelIrp(irp); }},
        {"a queued work item", [&] { ExQueueWorkItem(&item, DelayedWorkQueue); },
         [] { return ntm::forced::WorkItem(DelayedWorkQueue); }, [] { ntm::RunUntilIdle(); }},
        {"a test callback", [] {}, [] { return ntm::forced::Call([] { g_windowed->Look(); }); },
         [] { g_windowed->Look(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* The operation runs at DISPATCH_LEVEL: what is pending (the DPC queue until the IRQL
         * drops, the rest until the test's context waits) comes after it in a plain run. */
        w.looks = w.entered = 0;
        ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
            c.pending();
            w.Operate();
        });
        c.after();
        EXPECT_EQ(w.looks, 1);
        EXPECT_EQ(w.entered, 0) << "a plain run entered the window";

        w.looks = w.entered = 0;
        ntm::Forcing forcing = ntm::ForceAtSpinLockRelease(&w.lock, c.work());
        ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
            c.pending();
            w.Operate();
        });
        EXPECT_TRUE(forcing.Ran());
        EXPECT_EQ(w.looks, 1);
        EXPECT_EQ(w.entered, 1) << "the forced work did not enter the window";
        ntm::RunUntilIdle();
    }
    EXPECT_GE(ntm::Now(), ntm::kSecond);   // the forced expiry moved the clock to the timer's due time
    IoFreeIrp(irp);
}

TEST_F(ForceTest, TheHeldContextGoesOnWhenTheForcedWorkWaitsAndKeepsItsLocksAndDpcs)
{
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    std::vector<std::string> order;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<std::vector<std::string> *>(context)->push_back("held context's DPC");
    }, &order);
    ntm::Forcing forcing = ntm::ForceAtSpinLockRelease(&inner, ntm::forced::Call([&] {
        order.push_back("forced work begins");
        KIRQL old;
        KeAcquireSpinLock(&outer, &old);   // the held context has it: spun on, the held context goes on
        order.push_back("forced work has the lock");
        KeReleaseSpinLock(&outer, old);
        KeStallExecutionProcessor(10);
        order.push_back("forced work ends");
    }));
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeAcquireSpinLockAtDpcLevel(&inner);
    KeReleaseSpinLockFromDpcLevel(&inner);   // the point
    order.push_back("held context goes on");
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    order.push_back("held context releases its lock");
    KeReleaseSpinLock(&outer, old);
    ntm::AdvanceTime(ntm::kMillisecond);
    EXPECT_TRUE(forcing.Ran());
    EXPECT_EQ(order, (std::vector<std::string>{"forced work begins", "held context goes on",
                                               "held context releases its lock", "held context's DPC",
                                               "forced work has the lock", "forced work ends"}));
}

TEST_F(ForceTest, ACallPointIsReachedAtTheNthCallOfTheNamedRoutine)
{
    KEVENT events[3];
    std::vector<std::string> order;
    for (KEVENT &e : events)
        KeInitializeEvent(&e, NotificationEvent, FALSE);
    ntm::Forcing forcing = ntm::ForceAtCall("KeSetEvent", ntm::forced::Call([&] {
        order.push_back(std::string("forced, event 1 ") + (KeReadStateEvent(&events[1]) ? "set" : "not set yet"));
    }), 2);
    for (int i = 0; i < 3; i++) {
        KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
        order.push_back("set " + std::to_string(i));
    }
    EXPECT_TRUE(forcing.Ran());
    EXPECT_EQ(order, (std::vector<std::string>{"set 0", "forced, event 1 not set yet", "set 1", "set 2"}));

    ntm::Forcing never = ntm::ForceAtCall("KeSetEvent", ntm::forced::Call([] {}), 5);
    ntm::ClearForcing();
    for (KEVENT &e : events)
        KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    EXPECT_FALSE(never.Ran());
}

TEST_F(ForceTest, AStopInTheForcedWorkReachesTheTest)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    ntm::ForceAtSpinLockRelease(&lock, ntm::forced::Call([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 8, 'tseT');
    }));
    EXPECT_VERIFIER_STOP(ntm::Rule::IrqlTooHigh, {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    });
}
