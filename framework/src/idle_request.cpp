/*
 * The USB idle request: built and sent at PASSIVE_LEVEL with its callback information, the
 * callback that powers the device down when the USB stack is ready to suspend it, and the
 * completion. IdleLock guards the request, its information and the pending flag together; of
 * completion and canceller, the slot exchange and the reference count decide which one frees
 * the request, exactly once, and the done event is set whenever it is freed.
 */
#include <framework/selective_suspend.h>
#include <framework/power.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceSubmit = 0x961, TraceCallback = 0x962, TraceIdleCompleted = 0x963, TraceCancelIdle = 0x964 };

/* Completion and canceller each hold one reference while the request is sent. */
constexpr LONG kIdleRequestReferences = 2;

PVOID volatile *IdleSlot(FdoExtension *Fdo) { return reinterpret_cast<PVOID volatile *>(&Fdo->IdleIrp); }

VOID SetIdleRequestDone(FdoExtension *Fdo) { KeSetEvent(&Fdo->IdleRequestDoneEvent, IO_NO_INCREMENT, FALSE); }

/* Under IdleLock: the request and its information out of the extension, the pending flag clear. */
VOID TakeIdleRequestLocked(FdoExtension *Fdo, PIRP *Irp, PVOID *Info)
{
    *Irp = static_cast<PIRP>(InterlockedExchangePointer(IdleSlot(Fdo), NULL));
    *Info = Fdo->IdleInfo;
    Fdo->IdleInfo = NULL;
    InterlockedExchange(&Fdo->IdlePending, 0);
}

/* Drops the completion's share of Irp; TRUE when it was freed here (the done event is due). */
BOOLEAN ReleaseIdleIrp(FdoExtension *Fdo, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&Fdo->IdleLock, &irql);
    PVOID info = Fdo->IdleInfo;
    Fdo->IdleInfo = NULL;
    const BOOLEAN inSlot = InterlockedCompareExchangePointer(IdleSlot(Fdo), NULL, Irp) == Irp;
    InterlockedExchange(&Fdo->IdlePending, 0);
    KeReleaseSpinLock(&Fdo->IdleLock, irql);
    if (info != NULL)
        ExFreePoolWithTag(info, Fdo->PoolTag);
    if (inSlot || InterlockedDecrement(&Fdo->IdleIrpReferences) == 0) {
        IoFreeIrp(Irp);
        return TRUE;
    }
    return FALSE;
}

BOOLEAN EndsIdleState(const FdoExtension *Fdo, NTSTATUS Status)
{
    const ULONG suspend = Fdo->SuspendDeviceState;
    return Status == STATUS_POWER_STATE_INVALID || Status == STATUS_INVALID_DEVICE_STATE ||
           Fdo->TargetDeviceState > suspend || Fdo->DevicePowerState > suspend ||
           Fdo->DevicePowerState == PowerDeviceD0 || Fdo->LastSsPowerRequest == PowerDeviceD0;
}

NTSTATUS SubmitIdle(FdoExtension *Fdo, PIO_COMPLETION_ROUTINE Completion, USB_IDLE_CALLBACK Callback)
{
    if (Fdo->DevicePowerState != PowerDeviceD0)
        return STATUS_POWER_STATE_INVALID;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || Fdo->LowerDevice == NULL)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&Fdo->IdleLock, &irql);
    if (InterlockedExchange(&Fdo->IdlePending, 1) != 0) {
        KeReleaseSpinLock(&Fdo->IdleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&Fdo->IdleRequestDoneEvent);
    auto *info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), Fdo->PoolTag));
    PIRP irp = info != NULL ? IoAllocateIrp(Fdo->LowerDevice->StackSize, FALSE) : NULL;
    if (irp == NULL) {
        if (info != NULL)
            ExFreePoolWithTag(info, Fdo->PoolTag);
        SetIdleRequestDone(Fdo);
        InterlockedExchange(&Fdo->IdlePending, 0);
        KeReleaseSpinLock(&Fdo->IdleLock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = Callback != NULL ? Callback : ORVAUSB_IdleCallback;
    info->IdleContext = Fdo;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    IoSetCompletionRoutine(irp, Completion != NULL ? Completion : ORVAUSB_IdleRequestCompletion, Fdo, TRUE, TRUE,
                           TRUE);
    InterlockedExchangePointer(IdleSlot(Fdo), irp);
    Fdo->IdleInfo = info;
    InterlockedExchange(&Fdo->IdleIrpReferences, kIdleRequestReferences);
    KeReleaseSpinLock(&Fdo->IdleLock, irql);

    if ((Fdo->SsIsIdle != NULL && !Fdo->SsIsIdle(Fdo)) || Fdo->DevicePowerState != PowerDeviceD0) {
        PIRP taken;
        PVOID takenInfo;
        KeAcquireSpinLock(&Fdo->IdleLock, &irql);
        TakeIdleRequestLocked(Fdo, &taken, &takenInfo);
        KeReleaseSpinLock(&Fdo->IdleLock, irql);
        ExFreePoolWithTag(takenInfo, Fdo->PoolTag);
        /* A canceller that took the request first left this share to drop. */
        if (taken != NULL || InterlockedDecrement(&Fdo->IdleIrpReferences) == 0)
            IoFreeIrp(taken != NULL ? taken : irp);
        SetIdleRequestDone(Fdo);
        return STATUS_UNSUCCESSFUL;
    }
    ORVAUSB_CancelTimer(&Fdo->IdleTimer);
    KeAcquireSpinLock(&Fdo->SuspendPowerLock, &irql);
    Fdo->SsPowerDownBlocked = FALSE;
    KeReleaseSpinLock(&Fdo->SuspendPowerLock, irql);
    Fdo->SelectiveSuspendState = SsIdleRequestPending;
    ORVAUSB_TraceEvent(Fdo, TraceSsStateKind, TraceSubmit, SsIdleRequestPending, NULL, (ULONG_PTR)irp);
    NTSTATUS status = IoCallDriver(Fdo->LowerDevice, irp);
    if (!NT_SUCCESS(status))
        Fdo->SelectiveSuspendState = SsIdleState;
    return status;
}

}  // namespace

extern "C" {

#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_SubmitIdleRequest(FdoExtension *Fdo, PIO_COMPLETION_ROUTINE Completion, USB_IDLE_CALLBACK Callback)
{
    return SubmitIdle(Fdo, Completion, Callback);
}
#else
NTSTATUS ORVAUSB_SubmitIdleRequest(FdoExtension *Fdo)
{
    return SubmitIdle(Fdo, NULL, NULL);
}
#endif

VOID ORVAUSB_IdleCallback(PVOID Context)
{
    auto *fdo = static_cast<FdoExtension *>(Context);
    if (fdo->PnpState != PnpStarted)
        return;
    ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TraceCallback, fdo->SelectiveSuspendState, NULL, 0);
    if (fdo->RemoteWakeupEnabled == 1)
        ORVAUSB_ArmWaitWake(fdo);
    switch (fdo->SelectiveSuspendState) {
    case SsIdleRequestPending:
        fdo->SelectiveSuspendState = SsPoweringDown;
        fdo->LastSsPowerRequest = fdo->SuspendDeviceState;
        break;
    case SsPoweringDown:
        break;
    default:
        fdo->SelectiveSuspendState = SsIdleState;
        return;
    }
    KeClearEvent(&fdo->SsPowerDownDoneEvent);
    NTSTATUS status = ORVAUSB_SsPowerDown(fdo, (DEVICE_POWER_STATE)fdo->SuspendDeviceState, TraceCallback);
    if (!NT_SUCCESS(status))
        fdo->SelectiveSuspendState = SsIdleState;
    else if (status == STATUS_PENDING)
        KeWaitForSingleObject(&fdo->SsPowerDownDoneEvent, Executive, KernelMode, FALSE, NULL);
    if (fdo->SelectiveSuspendState == SsPoweringDown) {
        fdo->SelectiveSuspendState = SsSuspended;
        KeQuerySystemTime(&fdo->SuspendTime);
        ORVAUSB_TraceEvent(fdo, TraceSsStateKind, TraceCallback, SsSuspended, NULL, 0);
    }
}

/* The request is this driver's own: it is freed here or by the canceller, never completed on. */
NTSTATUS ORVAUSB_IdleRequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *fdo = static_cast<FdoExtension *>(Context);
    const NTSTATUS status = Irp->IoStatus.Status;
    ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TraceIdleCompleted, fdo->SelectiveSuspendState, NULL, (ULONG)status);
    if (fdo->SelectiveSuspendState != SsIdleState)
        fdo->SelectiveSuspendState = SsIdleRequestCompleted;
    if (status == STATUS_DELETE_PENDING) {
        ORVAUSB_SsSetFlags(fdo, SS_FLAG_REMOVAL);
        ORVAUSB_SsStopPowerRequests(fdo);
    }
    ORVAUSB_SsPowerUp(fdo, FALSE, TraceIdleCompleted);
    if (EndsIdleState(fdo, status))
        fdo->SelectiveSuspendState = SsIdleState;
    const BOOLEAN freed = ReleaseIdleIrp(fdo, Irp);
    if (fdo->ResumePending)
        ORVAUSB_QueueIdleDoneWork(fdo);
    if (fdo->SsActiveFlags != 0 && fdo->PnpState == PnpStarted && status != STATUS_DELETE_PENDING &&
        status != STATUS_INVALID_DEVICE_STATE && status != STATUS_POWER_STATE_INVALID)
        ORVAUSB_StartIdleTimer(fdo);
    if (freed)
        SetIdleRequestDone(fdo);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID ORVAUSB_ReleaseIdleRequest(FdoExtension *Fdo, PIRP Irp)
{
    if (ReleaseIdleIrp(Fdo, Irp))
        SetIdleRequestDone(Fdo);
}

VOID ORVAUSB_CancelIdleRequest(FdoExtension *Fdo)
{
    auto *irp = static_cast<PIRP>(InterlockedExchangePointer(IdleSlot(Fdo), NULL));
    if (irp == NULL)
        return;
    ORVAUSB_TraceEvent(Fdo, TraceSsEventKind, TraceCancelIdle, Fdo->SelectiveSuspendState, NULL, (ULONG_PTR)irp);
    IoCancelIrp(irp);
    if (InterlockedDecrement(&Fdo->IdleIrpReferences) == 0) {
        IoFreeIrp(irp);
        SetIdleRequestDone(Fdo);
    }
}

}  /* extern "C" */
