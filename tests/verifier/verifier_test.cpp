/* Each verifier rule catches a small, deliberately broken driver. */
#include "model_test.h"
#include "scripted_driver.h"

using namespace qm71test;

namespace {

/* A one-device driver whose broken behaviour a test installs. */
class VerifierTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        driver_ = LoadScriptedDriver("broken");
        device_ = CreateScriptedDevice(driver_, nullptr, L"\\Device\\Broken");
    }
    void TearDown() override
    {
        delete device_;
        ModelTest::TearDown();
    }
    NTSTATUS Send(UCHAR major)
    {
        return ntm::SendIrpSync(device_->self, ntm::BuildIrp(device_->self, major));
    }

    PDRIVER_OBJECT driver_ = nullptr;
    ScriptedDevice *device_ = nullptr;
};

PIRP g_held;

VOID NoOpCancel(PDEVICE_OBJECT, PIRP irp) { IoReleaseCancelSpinLock(irp->CancelIrql); }

NTSTATUS CompleteTwice(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace

TEST_F(VerifierTest, WaitAtDispatchLevelWithATimeout)
{
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        LARGE_INTEGER t = Relative(ntm::kMillisecond);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
        KeLowerIrql(old);
        return Complete(irp, STATUS_SUCCESS);
    };
    EXPECT_VERIFIER_STOP(ntm::Rule::WaitAtDispatchWithTimeout, Send(IRP_MJ_READ));
    EXPECT_EQ(ntm::Stops().back().driver, "\\Driver\\broken");
}

TEST_F(VerifierTest, RoutineCalledAboveItsIrql)
{
    struct Case {
        const char *what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"paged pool at DISPATCH_LEVEL", [] { ExAllocatePoolWithTag(PagedPool, 8, 'tseT'); }},
        {"IoCreateDevice at DISPATCH_LEVEL",
         [this] {
             PDEVICE_OBJECT d;
             IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
         }},
        {"KeDelayExecutionThread at DISPATCH_LEVEL",
         [] {
             LARGE_INTEGER t = Relative(1);
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         }},
        {"KeSetEvent with Wait TRUE at DISPATCH_LEVEL",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             KeSetEvent(&e, IO_NO_INCREMENT, TRUE);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_VERIFIER_STOP(ntm::Rule::IrqlTooHigh, ntm::RunAtIrql(DISPATCH_LEVEL, c.call));
    }
}

TEST_F(VerifierTest, IrpCompletedTwice)
{
    device_->handlers[IRP_MJ_READ] = CompleteTwice;
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpCompletedTwice, Send(IRP_MJ_READ));
}

TEST_F(VerifierTest, IrpCompletedWithItsCancelRoutineSet)
{
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, NoOpCancel);
        return Complete(irp, STATUS_SUCCESS);
    };
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpCompletedWithCancelRoutine, Send(IRP_MJ_READ));
}

TEST_F(VerifierTest, PendingReturnedWithoutIoMarkIrpPending)
{
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
        g_held = irp;
        return STATUS_PENDING;
    };
    ntm::StartThread("later", [] { Complete(g_held, STATUS_SUCCESS); });
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpPendingNotMarked, Send(IRP_MJ_READ));
}

TEST_F(VerifierTest, MarkedPendingButReturnedSuccess)
{
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    };
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpMarkedNotPending, Send(IRP_MJ_READ));
}

TEST_F(VerifierTest, StackLocationOverrun)
{
    /* Sending the IRP on from its last location needs a location the IRP does not have. */
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); };
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpStackOverrun, Send(IRP_MJ_READ));
}

TEST_F(VerifierTest, SpinLockRules)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_VERIFIER_STOP(ntm::Rule::SpinLockRecursive, KeAcquireSpinLock(&lock, &old));

    KeInitializeSpinLock(&lock);
    KeAcquireSpinLock(&lock, &old);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    EXPECT_VERIFIER_STOP(ntm::Rule::SpinLockHeldAcrossWait,
                         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr));

    KeInitializeSpinLock(&lock);
    KeAcquireSpinLock(&lock, &old);
    bool stopped = false;
    ntm::Thread other = ntm::StartThread("other", [&] {
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        try {
            KeReleaseSpinLockFromDpcLevel(&lock);
        } catch (...) {
            stopped = true;
            throw;
        }
    });
    KeReleaseSpinLock(&lock, old);
    EXPECT_VERIFIER_STOP(ntm::Rule::SpinLockNotOwner, other.Join());
    EXPECT_TRUE(stopped);
}

TEST_F(VerifierTest, SpinLockReleasedBelowDispatchLevel)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_VERIFIER_STOP(ntm::Rule::SpinLockWrongIrql, KeReleaseSpinLock(&lock, old));
}

TEST_F(VerifierTest, PoolFreedTwiceOrWithTheWrongTag)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
    EXPECT_VERIFIER_STOP(ntm::Rule::PoolWrongTag, ExFreePoolWithTag(p, 'gorW'));
    ExFreePool(p);   // without a tag any tag is accepted
    EXPECT_VERIFIER_STOP(ntm::Rule::PoolDoubleFree, ExFreePool(p));
}

TEST_F(VerifierTest, PoolHoldingASetTimerIsFreed)
{
    auto *timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'tseT'));
    KeInitializeTimer(timer);
    KeSetTimer(timer, Relative(ntm::kSecond), nullptr);
    EXPECT_VERIFIER_STOP(ntm::Rule::PoolFreeWithActiveObject, ExFreePool(timer));
    KeCancelTimer(timer);
    ExFreePool(timer);
}

TEST_F(VerifierTest, WorkItemQueuedTwice)
{
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, [](PVOID) {}, nullptr);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    EXPECT_VERIFIER_STOP(ntm::Rule::WorkItemQueuedTwice, ExQueueWorkItem(&item, DelayedWorkQueue));
    ntm::RunUntilIdle();
}

TEST_F(VerifierTest, DriverUnloadLeavesPoolBehind)
{
    PDRIVER_OBJECT leaky = ntm::LoadDriver("leaky", [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
        d->DriverUnload = [](PDRIVER_OBJECT) {};
        ExAllocatePoolWithTag(NonPagedPool, 40, 'kaeL');
        return STATUS_SUCCESS;
    });
    ASSERT_NE(leaky, nullptr);
    try {
        ntm::UnloadDriver(leaky);
        ADD_FAILURE() << "no stop";
    } catch (const ntm::VerifierStop &stop) {
        EXPECT_EQ(stop.Report().rule, ntm::Rule::PoolLeak);
        EXPECT_NE(std::string(stop.what()).find("'Leak'"), std::string::npos) << stop.what();
        EXPECT_NE(std::string(stop.what()).find("\\Driver\\leaky"), std::string::npos) << stop.what();
    }
}

TEST_F(VerifierTest, DriverEntryFailsLeavingADevice)
{
    EXPECT_VERIFIER_STOP(ntm::Rule::DeviceObjectLeak,
                         ntm::LoadDriver("half", [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
                             PDEVICE_OBJECT device;
                             IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
                             return STATUS_INSUFFICIENT_RESOURCES;
                         }));
}

TEST_F(VerifierTest, DeviceDeletedWhileAttached)
{
    ScriptedDevice *upper = CreateScriptedDevice(driver_, device_->self);
    EXPECT_VERIFIER_STOP(ntm::Rule::DeleteAttachedDevice, IoDeleteDevice(upper->self));
    delete upper;
}

TEST_F(VerifierTest, MutexReleasedByAnotherContext)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    ntm::Thread other = ntm::StartThread("other", [&] { KeReleaseMutex(&mutex, FALSE); });
    EXPECT_VERIFIER_STOP(ntm::Rule::MutexNotOwner, other.Join());
}

TEST_F(VerifierTest, DispatchRoutineReturnsAtRaisedIrql)
{
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    EXPECT_VERIFIER_STOP(ntm::Rule::IrqlNotLowered, Send(IRP_MJ_READ));
}

TEST_F(VerifierTest, ObjectDereferencedMoreThanReferenced)
{
    ObReferenceObject(device_->self);
    ObDereferenceObject(device_->self);
    ObDereferenceObject(device_->self);   // drops the creation reference: legal, the device is not deleted
    EXPECT_VERIFIER_STOP(ntm::Rule::ObjectReferenceUnderflow, ObDereferenceObject(device_->self));
}

TEST_F(VerifierTest, DriverAllocatedIrpCompletedPastItsLastLocation)
{
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
    PIRP irp = IoAllocateIrp(device_->self->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpDriverCompletedToTop, IoCallDriver(device_->self, irp));
    IoFreeIrp(irp);
}

TEST_F(VerifierTest, WaitOnMoreObjectsThanTheThreadsOwnWaitBlocksWithoutAnArray)
{
    KEVENT events[THREAD_WAIT_OBJECTS + 1];
    PVOID objects[THREAD_WAIT_OBJECTS + 1];
    for (int i = 0; i <= THREAD_WAIT_OBJECTS; i++) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    EXPECT_EQ(KeWaitForMultipleObjects(THREAD_WAIT_OBJECTS, objects, WaitAll, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_SUCCESS);
    KWAIT_BLOCK blocks[THREAD_WAIT_OBJECTS + 1];
    EXPECT_EQ(KeWaitForMultipleObjects(THREAD_WAIT_OBJECTS + 1, objects, WaitAny, Executive, KernelMode, FALSE,
                                       nullptr, blocks),
              STATUS_WAIT_0);
    EXPECT_VERIFIER_STOP(ntm::Rule::InvalidParameter,
                         KeWaitForMultipleObjects(THREAD_WAIT_OBJECTS + 1, objects, WaitAny, Executive, KernelMode,
                                                  FALSE, nullptr, nullptr));
    EXPECT_NE(ntm::Stops().back().detail.find("MAXIMUM_WAIT_OBJECTS_EXCEEDED"), std::string::npos);
}

namespace {

/* A well-behaved driver stacked above the broken one, so that the broken routine is reached
 * through a driver's IoCallDriver rather than the I/O manager's. */
class StackedVerifierTest : public VerifierTest {
protected:
    void SetUp() override
    {
        VerifierTest::SetUp();
        upperDriver_ = LoadScriptedDriver("upper");
        upper_ = CreateScriptedDevice(upperDriver_, device_->self);
    }
    void TearDown() override
    {
        if (ntm::Stops().empty()) {
            DeleteScriptedDevice(upper_);
            DeleteScriptedDevice(device_);
            device_ = nullptr;
        } else {
            delete upper_;
        }
        VerifierTest::TearDown();
    }
    NTSTATUS SendThroughUpper(UCHAR major) { return ntm::SendIrpSync(upper_->self, ntm::BuildIrp(upper_->self, major)); }

    PDRIVER_OBJECT upperDriver_ = nullptr;
    ScriptedDevice *upper_ = nullptr;
};

NTSTATUS MarkIfPendingReturned(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS ChangeTheStatus(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    return STATUS_SUCCESS;
}

}  // namespace

TEST_F(StackedVerifierTest, WhatADispatchRoutineReturnsIsCheckedAtEveryIoCallDriver)
{
    struct Case {
        const char *what;
        Handler broken;
        ntm::Rule rule;
    };
    const Case cases[] = {
        {"kept without completing, returned success",
         [](PDEVICE_OBJECT, PIRP irp) {
             g_held = irp;
             return STATUS_SUCCESS;
         },
         ntm::Rule::IrpPendingNotMarked},
        {"kept without completing, returned STATUS_PENDING without the mark",
         [](PDEVICE_OBJECT, PIRP irp) {
             g_held = irp;
             return STATUS_PENDING;
         },
         ntm::Rule::IrpPendingNotMarked},
        {"completed with one status, returned another",
         [](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_DEVICE_BUSY);
             return STATUS_SUCCESS;
         },
         ntm::Rule::IrpReturnedWrongStatus},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_held = nullptr;
        device_->handlers[IRP_MJ_READ] = c.broken;
        EXPECT_VERIFIER_STOP(c.rule, SendThroughUpper(IRP_MJ_READ));
        EXPECT_EQ(ntm::Stops().back().driver, "\\Driver\\broken");
        if (g_held != nullptr) {
            /* Finish the kept request so that the next case starts clean. */
            ntm::RunAtIrql(PASSIVE_LEVEL, [] { Complete(g_held, STATUS_SUCCESS); });
            ntm::RunUntilIdle();
        }
    }
}

TEST_F(StackedVerifierTest, LegalReturnsPassTheDispatchTimeChecks)
{
    /* The lower driver pends and completes later; the upper one marks from its completion routine,
     * or returns what it saw at its own location while a routine above changes the final status. */
    device_->handlers[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        g_held = irp;
        return STATUS_PENDING;
    };
    upper_->handlers[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, MarkIfPendingReturned, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(upper_->lower, irp);
    };
    ntm::StartThread("completer", [] { Complete(g_held, STATUS_SUCCESS); });
    EXPECT_EQ(SendThroughUpper(IRP_MJ_READ), STATUS_SUCCESS);

    PDRIVER_OBJECT topDriver = LoadScriptedDriver("top");
    ScriptedDevice *top = CreateScriptedDevice(topDriver, upper_->self);
    device_->handlers[IRP_MJ_WRITE] = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
    top->handlers[IRP_MJ_WRITE] = [top](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, ChangeTheStatus, nullptr, TRUE, TRUE, TRUE);
        IoCallDriver(top->lower, irp);
        return STATUS_DEVICE_BUSY;   // the status it completes with
    };
    EXPECT_EQ(ntm::SendIrpSync(top->self, ntm::BuildIrp(top->self, IRP_MJ_WRITE)), STATUS_DEVICE_BUSY);
    DeleteScriptedDevice(top);
}

TEST_F(StackedVerifierTest, IrpPassedOnWithItsCancelRoutineStillSet)
{
    upper_->handlers[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, NoOpCancel);
        return PassDown(upper_, irp);
    };
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpCalledWithCancelRoutine, SendThroughUpper(IRP_MJ_READ));
    EXPECT_EQ(ntm::Stops().back().driver, "\\Driver\\upper");
}

TEST_F(VerifierTest, DriverAllocatedIrpTakenBackAndCompletedAgainIsCompletedTwice)
{
    device_->handlers[IRP_MJ_READ] = CompleteTwice;
    PIRP irp = IoAllocateIrp(device_->self->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
        TRUE, TRUE);
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpCompletedTwice, IoCallDriver(device_->self, irp));
    EXPECT_NE(ntm::Stops().back().detail.find("took it back"), std::string::npos) << ntm::Stops().back().Text();
    IoFreeIrp(irp);
}
