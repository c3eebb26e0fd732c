/* Synchronous forwarding, the labelled wait, passive forwarding, cancel under the cancel lock, the trace ring. */
#include "framework_fixture.h"

namespace fwtest {
namespace {

using SyncCallTest = FrameworkTest;

/* The hook forwards the read synchronously and then finishes it itself, whether the lower
 * driver completes at once or later. */
TEST_F(SyncCallTest, ForwardingWaitsForAPendingOrSynchronousLowerDriver)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    NTSTATUS seen = STATUS_PENDING;
    ULONG_PTR seenInformation = 0;
    hooks_[IRP_MJ_READ] = [&](PDEVICE_OBJECT d, PIRP irp) {
        seen = ORVAUSB_ForwardIrpSync(Fdo(d)->LowerDevice, irp);
        seenInformation = irp->IoStatus.Information;
        return CompleteIrp(irp, seen, irp->IoStatus.Information + 1);
    };
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending below" : "synchronous below");
        seen = STATUS_PENDING;
        PIRP held = nullptr;
        Lower(device)->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
            if (!pending)
                return CompleteIrp(irp, STATUS_BUFFER_OVERFLOW, 10);
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        };
        auto read = Send(device, IRP_MJ_READ);
        if (pending) {
            EXPECT_FALSE(read->done);
            EXPECT_EQ(seen, STATUS_PENDING);
            ntm::ScheduleDeviceEvent(ntm::Now() + 5 * ntm::kMillisecond,
                                     [&] { CompleteIrp(held, STATUS_BUFFER_OVERFLOW, 10); });
            ntm::RunUntil([&] { return read->done; });
        }
        EXPECT_EQ(seen, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(seenInformation, 10u);
        EXPECT_EQ(read->status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(read->information, 11u);
    }
}

struct WaitCase {
    const char *name;
    KIRQL irql;
    bool hasTimeout;
    LONGLONG timeout;
    bool signalled;
    NTSTATUS status;
};

TEST_F(SyncCallTest, TheLabelledWaitPollsAboveButWaitsOnlyAtPassiveLevel)
{
    const WaitCase cases[] = {
        {"passive, no time-out, signalled", PASSIVE_LEVEL, false, 0, true, STATUS_SUCCESS},
        {"passive, 10 ms, not signalled", PASSIVE_LEVEL, true, -10 * ntm::kMillisecond, false, STATUS_TIMEOUT},
        {"dispatch, poll, not signalled", DISPATCH_LEVEL, true, 0, false, STATUS_TIMEOUT},
        {"dispatch, poll, signalled", DISPATCH_LEVEL, true, 0, true, STATUS_SUCCESS},
        {"dispatch, 1 s", DISPATCH_LEVEL, true, -ntm::kSecond, true, STATUS_NONCONTINUABLE_EXCEPTION},
        {"dispatch, no time-out", DISPATCH_LEVEL, false, 0, true, STATUS_NONCONTINUABLE_EXCEPTION},
        {"apc, 1 s", APC_LEVEL, true, -ntm::kSecond, true, STATUS_NONCONTINUABLE_EXCEPTION},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, c.signalled ? TRUE : FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = c.timeout;
        NTSTATUS status = STATUS_PENDING;
        LONGLONG before = ntm::Now();
        ntm::RunAtIrql(c.irql, [&] {
            status = ORVAUSB_WaitForObject(&event, c.hasTimeout ? &timeout : nullptr, 0, "ORVAUSB_CallUSBD");
        });
        EXPECT_EQ(status, c.status);
        if (c.status == STATUS_NONCONTINUABLE_EXCEPTION) {
            EXPECT_EQ(ntm::Now(), before);
        }
    }
}

/* A request sent from a work item at PASSIVE_LEVEL reaches the lower device; the forwarding
 * block is freed before the request goes. */
TEST_F(SyncCallTest, PassiveForwardingSendsThePreparedRequestFromAWorkItem)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::DeviceControl}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    hooks_[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT d, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoMarkIrpPending(irp);
        NTSTATUS status = STATUS_SUCCESS;
        ntm::RunAtIrql(DISPATCH_LEVEL, [&] { status = ORVAUSB_QueuePassiveForward(d, irp, nullptr); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        return STATUS_PENDING;
    };
    KIRQL below = HIGH_LEVEL;
    Lower(device)->handlers[IRP_MJ_DEVICE_CONTROL] = [&below](PDEVICE_OBJECT, PIRP irp) {
        below = KeGetCurrentIrql();
        return CompleteIrp(irp, STATUS_SUCCESS, 3);
    };
    auto request = Send(device, IRP_MJ_DEVICE_CONTROL);
    EXPECT_TRUE(request->done);
    EXPECT_EQ(request->status, STATUS_SUCCESS);
    EXPECT_EQ(request->information, 3u);
    EXPECT_EQ(below, PASSIVE_LEVEL);
}

struct CompletionRecord {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    PIRP ownIrp = nullptr;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *r = static_cast<CompletionRecord *>(context);
    r->calls++;
    r->status = irp->IoStatus.Status;
    if (irp == r->ownIrp) {
        IoFreeIrp(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

/* A device that is not started takes no request: the prepared completion routine sees
 * STATUS_DEVICE_BUSY; a request from above is then completed, the driver's own is not. */
TEST_F(SyncCallTest, PassiveForwardingToADeviceNotStartedEndsBusy)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::DeviceControl}));
    PlugOptions startHeld;
    startHeld.holdStart = true;
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, startHeld);
    CompletionRecord fromAbove, own;
    hooks_[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT d, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordCompletion, &fromAbove, TRUE, TRUE, TRUE);
        IoMarkIrpPending(irp);
        ORVAUSB_QueuePassiveForward(d, irp, nullptr);
        return STATUS_PENDING;
    };
    Lower(device)->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        ADD_FAILURE() << "a request reached a device that is not started";
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    auto request = Send(device, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(request->status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(fromAbove.calls, 1);
    EXPECT_EQ(fromAbove.status, STATUS_DEVICE_BUSY);

    own.ownIrp = IoAllocateIrp(Fdo(device)->LowerDevice->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own.ownIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(own.ownIrp, RecordCompletion, &own, TRUE, TRUE, TRUE);
    ASSERT_EQ(ORVAUSB_QueuePassiveForward(device, own.ownIrp, nullptr), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_EQ(own.calls, 1);
    EXPECT_EQ(own.status, STATUS_DEVICE_BUSY);
}

/* With a callback, the block goes to it (which owns and frees it) before the request is sent. */
TEST_F(SyncCallTest, PassiveForwardingHandsTheBlockToItsCallback)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::DeviceControl}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    static int s_callbacks;
    s_callbacks = 0;
    hooks_[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT d, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoMarkIrpPending(irp);
        ORVAUSB_QueuePassiveForward(d, irp, [](PassiveForwardBlock *block) {
            s_callbacks++;
            ExFreePoolWithTag(block, FRAMEWORK_POOL_TAG);
        });
        return STATUS_PENDING;
    };
    EXPECT_EQ(Send(device, IRP_MJ_DEVICE_CONTROL)->status, STATUS_SUCCESS);
    EXPECT_EQ(s_callbacks, 1);
}

TEST_F(SyncCallTest, CancelUnderTheCancelLockRunsTheCancelRoutineOnlyWhenThereIsOne)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    PIRP pending = nullptr;
    Lower(device)->handlers[IRP_MJ_READ] = [&pending](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pending = irp;
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP i) {
            IoReleaseCancelSpinLock(i->CancelIrql);
            CompleteIrp(i, STATUS_CANCELLED);
        });
        return STATUS_PENDING;
    };
    auto read = Send(device, IRP_MJ_READ);
    ASSERT_NE(pending, nullptr);

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    EXPECT_TRUE(ORVAUSB_CancelIrpLocked(pending, &irql));
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(irql);
    ntm::RunUntilIdle();
    EXPECT_EQ(read->status, STATUS_CANCELLED);

    Lower(device)->handlers[IRP_MJ_READ] = [&pending](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pending = irp;
        return STATUS_PENDING;
    };
    auto second = Send(device, IRP_MJ_READ);
    IoAcquireCancelSpinLock(&irql);
    EXPECT_FALSE(ORVAUSB_CancelIrpLocked(pending, &irql));
    EXPECT_TRUE(pending->Cancel);
    IoReleaseCancelSpinLock(irql);
    EXPECT_FALSE(second->done);
    CompleteIrp(pending, STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_EQ(second->status, STATUS_SUCCESS);
}

TEST_F(SyncCallTest, TheRoutineUnderASpinLockRunsAtDispatchLevel)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    struct Context {
        KIRQL irql;
        BOOLEAN answer;
    } context{PASSIVE_LEVEL, 7};
    BOOLEAN result = ORVAUSB_CallUnderSpinLock(&lock, [](PVOID c) {
        auto *ctx = static_cast<Context *>(c);
        ctx->irql = KeGetCurrentIrql();
        return ctx->answer;
    }, &context);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(context.irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncCallTest, TheTraceRingWrapsAfter256Records)
{
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(Descriptor({})));
    FdoExtension *fdo = Fdo(device);
    for (ULONGLONG i = 0; i <= POWER_TRACE_ENTRIES; i++)
        ORVAUSB_TraceIrp(fdo, 1, nullptr, i);
    EXPECT_EQ(fdo->TraceNext, 1u);
    EXPECT_EQ(fdo->TraceBlock->Records[0].Value, (ULONGLONG)POWER_TRACE_ENTRIES);
    EXPECT_EQ(fdo->TraceBlock->Records[1].Value, 1u);
    EXPECT_EQ(fdo->TraceBlock->Records[0].Kind, (ULONG)TraceIrpKind);
    EXPECT_EQ(fdo->TraceBlock->Records[0].EventCode, 23u);  // no request
    PIRP irp = ntm::BuildIrp(device, IRP_MJ_POWER, IRP_MN_SET_POWER);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type = SystemPowerState;
    IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState = PowerSystemSleeping3;
    ORVAUSB_TraceIrp(fdo, 2, irp, 0);
    EXPECT_EQ(fdo->TraceBlock->Records[1].EventCode, 6u);  // SET_POWER S3
    EXPECT_EQ(fdo->TraceBlock->Stacks[1].MinorFunction, IRP_MN_SET_POWER);
    IoSkipCurrentIrpStackLocation(irp);
    ntm::SendIrpSync(device, irp);

    /* A request at no driver's stack location (not sent yet) is recorded without one. */
    PIRP own = IoAllocateIrp(device->StackSize, FALSE);
    ORVAUSB_TraceIrp(fdo, 3, own, 0);
    EXPECT_EQ(fdo->TraceBlock->Records[2].EventCode, 24u);  // other request
    EXPECT_EQ(fdo->TraceBlock->Stacks[2].MajorFunction, 0u);
    IoFreeIrp(own);
}

}  // namespace
}  // namespace fwtest
