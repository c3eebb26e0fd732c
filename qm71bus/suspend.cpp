/*
 * Selective-suspend coordination of the bus device: the children's held idle notifications,
 * the is-idle check and idle-timer work that send the bus device's own idle request once every
 * started child holds one, its callback calling the children's callbacks before the bus device
 * powers down, its completion, and the bus device's power hooks.
 */
#include "suspend_parts.h"

namespace {

/* Trace labels of this file. */
enum : ULONG {
    TraceSubmitChildIdle = 0xB11,
    TraceCancelChildIdle = 0xB12,
    TraceCompleteChildIdle = 0xB13,
    TraceParentIdleCallback = 0xB14,
    TraceParentIdleDone = 0xB15,
    TraceParentIdleSubmit = 0xB16,
    TraceDevicePowerChanged = 0xB17,
    TracePowerIrpDone = 0xB18,
};

/* The selective-suspend flags that keep the bus device from idling. */
constexpr ULONG kBusNotIdleFlags = SS_FLAG_IO_IN_PROGRESS | SS_FLAG_TIMER_RESTARTED | SS_FLAG_STOP | SS_FLAG_REMOVAL |
                                   SS_FLAG_POWER_UP_IN_FLIGHT | SS_FLAG_POWER_ENDING_SUSPEND;
static_assert(kBusNotIdleFlags == 0xF90, "the flags that block idling");

BOOLEAN HandsetGone(NTSTATUS Status)
{
    return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_DEVICE_NOT_CONNECTED;
}

VOID SetParentIdleStatus(FdoExtension *BusFdo, BusExtension *Bus, NTSTATUS Status)
{
    KIRQL irql;
    KeAcquireSpinLock(&BusFdo->IdleLock, &irql);
    Bus->ParentIdleStatus = Status;
    KeReleaseSpinLock(&BusFdo->IdleLock, irql);
}

/* The handset is gone (the parent idle status says so): no notification is accepted any more,
 * every held one fails with that status (a deferred cancel is still a cancel) and every held
 * WAIT_WAKE is cancelled. */
VOID EndForGoneHandset(FdoExtension *BusFdo, BusExtension *Bus)
{
    Bus->SuspendStateCode = SuspendStateDeviceGone;
    ForEachChildFunction(Bus, [](FunctionRecord *function, FdoExtension *) {
        KIRQL irql;
        KeAcquireSpinLock(&function->Lock, &irql);
        if (function->HeldIdleIrp != NULL && function->IdleState != ChildIdleCancelDeferred)
            function->IdleState = ChildIdleParentFailed;
        KeReleaseSpinLock(&function->Lock, irql);
    });
    ORVACDCBUS_CompleteChildIdleIrps(BusFdo);
    if (Bus->HeldWaitWakeCount > 0)
        ORVACDCBUS_CompleteChildWaitWakes(BusFdo, STATUS_CANCELLED, 0);
}

/* PASSIVE_LEVEL. The bus device's own idle request; a handset that is gone ends every held
 * child request. */
VOID SubmitParentIdle(FdoExtension *BusFdo, BusExtension *Bus)
{
    NTSTATUS status = ORVAUSB_SubmitIdleRequest(BusFdo, ORVACDCBUS_ParentIdleDone, ORVACDCBUS_ParentIdleCallback);
    ORVAUSB_TraceEvent(BusFdo, TraceSsEventKind, TraceParentIdleSubmit, BusFdo->SelectiveSuspendState, NULL,
                       (ULONG)status);
    SetParentIdleStatus(BusFdo, Bus, status);
    if (HandsetGone(status))
        EndForGoneHandset(BusFdo, Bus);
}

/* The children's held D0 requests are released with success while the bus device is in D0. */
VOID ReleaseHeldPowerInD0(FdoExtension *BusFdo, BusExtension *Bus)
{
    if (BusFdo->DevicePowerState == PowerDeviceD0 && Bus->HeldPowerCount > 0)
        ORVACDCBUS_ReleaseChildPowerIrps(BusFdo, STATUS_SUCCESS, TraceParentIdleCallback);
}

/* A suspend that does not happen: the last suspend power request restored, the children's
 * notifications completed, held D0 requests released and held WAIT_WAKEs cancelled. */
VOID EndSuspendAttempt(FdoExtension *BusFdo, BusExtension *Bus, ULONG LastRequest)
{
    BusFdo->LastSsPowerRequest = LastRequest;
    ORVACDCBUS_CompleteChildIdleIrps(BusFdo);
    ReleaseHeldPowerInD0(BusFdo, Bus);
    if (Bus->HeldWaitWakeCount > 0)
        ORVACDCBUS_CompleteChildWaitWakes(BusFdo, STATUS_CANCELLED, 0);
}

VOID AbandonSuspend(FdoExtension *BusFdo, BusExtension *Bus, ULONG LastRequest)
{
    BusFdo->SelectiveSuspendState = SsIdleState;
    EndSuspendAttempt(BusFdo, Bus, LastRequest);
}

/* Under the cancel spin lock: takes back the cancel routine of a held notification (unless
 * EnableCR9111 leaves it); FALSE when the notification was already cancelled. */
BOOLEAN FreezeHeldNotification(BusExtension *Bus, FunctionRecord *Function)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    BOOLEAN live = TRUE;
    PIRP irp = Function->HeldIdleIrp;
    if (irp != NULL) {
        if (Bus->EnableCR9111 == 0)
            IoSetCancelRoutine(irp, NULL);
        live = !irp->Cancel;
    }
    IoReleaseCancelSpinLock(irql);
    return live;
}

/* One child's idle callback, called with no lock held. Returns FALSE when the walk must end
 * (the function holds a notification that is no longer waiting for its callback). */
BOOLEAN CallChildIdleCallback(FunctionRecord *Function, FdoExtension *Child, PULONG Called, PLONG NotYetSuspended)
{
    KIRQL irql;
    KeAcquireSpinLock(&Function->Lock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = Function->IdleCallbackInfo;
    if (info != NULL && info->IdleCallback != NULL && info->IdleContext != NULL && Function->IdleState == ChildIdleHeld) {
        Function->IdleState = ChildIdleCalling;
        Function->IdleCallbackInfo = NULL;
        USB_IDLE_CALLBACK callback = info->IdleCallback;
        PVOID context = info->IdleContext;
        KeReleaseSpinLock(&Function->Lock, irql);
        (*Called)++;
        callback(context);
        if (Child->DevicePowerState != Child->SuspendDeviceState) {
            (*NotYetSuspended)++;
            KeAcquireSpinLock(&Function->Lock, &irql);
            if (Function->IdleState != ChildIdleCancelDeferred)
                Function->IdleState = ChildIdleNotSuspended;
            KeReleaseSpinLock(&Function->Lock, irql);
        }
        return TRUE;
    }
    const BOOLEAN stale = Function->HeldIdleIrp != NULL && Function->IdleState != ChildIdleHeld;
    KeReleaseSpinLock(&Function->Lock, irql);
    return !stale;
}

/* The status a notification completes with, from its function's idle state. */
NTSTATUS StatusOfIdleState(BusExtension *Bus, FdoExtension *Child, LONG State)
{
    switch (State) {
    case ChildIdleHeld:
    case ChildIdleCalling:
    case ChildIdleNotSuspended:
    case ChildIdleCancelDeferred:
        return STATUS_CANCELLED;
    case ChildIdleAtD2:
        return Child->PnpState == ChildSurpriseRemoved || Bus->SuspendStateCode == SuspendStateDeviceGone
                   ? STATUS_DELETE_PENDING
                   : STATUS_SUCCESS;
    case ChildIdleParentFailed:
        return Bus->ParentIdleStatus < 0 ? Bus->ParentIdleStatus : STATUS_UNSUCCESSFUL;
    default:
        return STATUS_SUCCESS;
    }
}

/* Whether the bus device releases its children's held D0 requests when it reaches D0. */
BOOLEAN ReleasesHeldPowerAtD0(FdoExtension *BusFdo, BusExtension *Bus)
{
    return PowerStateVariantOn(BusFdo) || (BusFdo->SsConfiguredFlags != 0 && Bus->HeldPowerCount > 0);
}

BOOLEAN SomeChildStarted(const BusExtension *Bus) { return Bus->StartedChildren > 0; }

}  // namespace

extern "C" {

/* The notification is held and its cancel routine installed inside one hold of the cancel spin
 * lock, which the cancel routine and the completion also hold. */
NTSTATUS ORVACDCBUS_SubmitChildIdle(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    BusExtension *bus = BusOf(Child->Pdo);
    auto *function = static_cast<FunctionRecord *>(Child->DriverExtension);
    if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO))
        return STATUS_INVALID_PARAMETER;
    if (bus == NULL || function == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    auto *info = static_cast<PUSB_IDLE_CALLBACK_INFO>(Stack->Parameters.DeviceIoControl.Type3InputBuffer);
    ORVAUSB_TraceChildIrp(Child, Irp, Child->DeviceObject, TraceSubmitChildIdle);

    KIRQL irql;
    KeAcquireSpinLock(&function->Lock, &irql);
    NTSTATUS refusal = STATUS_SUCCESS;
    if (bus->SuspendStateCode != SuspendStateStarted || Child->PnpState != ChildStarted)
        refusal = STATUS_INVALID_DEVICE_STATE;
    else if (InterlockedCompareExchange(&function->IdleBusy, 1, 0) != 0)
        refusal = STATUS_DEVICE_BUSY;
    else if (info == NULL) {
        InterlockedExchange(&function->IdleBusy, 0);
        refusal = STATUS_INVALID_PARAMETER;
    } else {
        function->IdleCallbackInfo = info;
    }
    KeReleaseSpinLock(&function->Lock, irql);
    if (refusal != STATUS_SUCCESS)
        return refusal;

    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    IoSetCancelRoutine(Irp, ORVACDCBUS_CancelChildIdle);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        KeAcquireSpinLock(&function->Lock, &irql);
        function->IdleCallbackInfo = NULL;
        InterlockedExchange(&function->IdleBusy, 0);
        KeReleaseSpinLock(&function->Lock, irql);
        IoReleaseCancelSpinLock(cancelIrql);
        return STATUS_CANCELLED;
    }
    *Complete = FALSE;
    KeAcquireSpinLock(&function->Lock, &irql);
    function->IdleState = ChildIdleHeld;
    IoMarkIrpPending(Irp);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&function->HeldIdleIrp), Irp);
    KeReleaseSpinLock(&function->Lock, irql);
    InterlockedIncrement(&bus->HeldIdleCount);
    IoReleaseCancelSpinLock(cancelIrql);

    if (bus->NeverStartedChildren != 0 && bus->IdleSettleTicks != 0)
        bus->IdleSettleTicks++;
    if (ORVACDCBUS_IsBusIdle(bus->BusFdo))
        SubmitParentIdle(bus->BusFdo, bus);
    return STATUS_PENDING;
}

/* A cancel while the bus device is suspending is deferred to the completion of every held
 * notification after the resume. */
VOID ORVACDCBUS_CancelChildIdle(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *child = FdoOf(DeviceObject);
    auto *function = child != NULL ? static_cast<FunctionRecord *>(child->DriverExtension) : NULL;
    FdoExtension *busFdo = child != NULL ? FdoOf(child->Pdo) : NULL;
    BusExtension *bus = BusOfFdo(busFdo);
    if (function == NULL || bus == NULL || function->HeldIdleIrp != Irp) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        return;
    }
    ORVAUSB_TraceChildIrp(child, Irp, DeviceObject, TraceCancelChildIdle);
    const ULONG ss = busFdo->SelectiveSuspendState;
    if (busFdo->DevicePowerState == PowerDeviceD0 && ss != SsIdleState && ss != SsIdleRequestPending &&
        busFdo->SuspendDeviceState == busFdo->LastSsPowerRequest) {
        SetIdleState(function, ChildIdleCancelDeferred);
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        ORVAUSB_SsResume(busFdo);
        return;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&function->HeldIdleIrp), NULL);
    KIRQL irql;
    KeAcquireSpinLock(&function->Lock, &irql);
    InterlockedExchange(&function->IdleBusy, 0);
    function->IdleCallbackInfo = NULL;
    function->IdleState = ChildIdleCompleted;
    KeReleaseSpinLock(&function->Lock, irql);
    InterlockedDecrement(&bus->HeldIdleCount);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    ORVAUSB_SsResume(busFdo);
    IoCompleteRequest(Irp, CHILD_CANCEL_BOOST);
}

/* Always resets the activity bookkeeping and takes one settle tick off, as the default check
 * does its own bookkeeping. */
BOOLEAN ORVACDCBUS_IsBusIdle(FdoExtension *Fdo)
{
    BusExtension *bus = BusOfFdo(Fdo);
    if (bus == NULL)
        return FALSE;
    const LONG started = (LONG)bus->ChildCount - bus->UnstartedChildren;
    const ULONG flags = Fdo->SsActiveFlags;
    const BOOLEAN idle = SelectiveSuspendActive(Fdo) && Fdo->OpenCount == 0 && bus->HeldIdleCount != 0 &&
                         bus->HeldIdleCount == started && (flags & kBusNotIdleFlags) == 0 &&
                         Fdo->SsActivityCount <= 1 && (bus->NeverStartedChildren == 0 || bus->IdleSettleTicks == 0);
    if (bus->IdleSettleTicks != 0)
        bus->IdleSettleTicks--;
    if (flags & SS_FLAG_TIMER_RESTARTED)
        ORVAUSB_SsClearFlags(Fdo, SS_FLAG_TIMER_RESTARTED);
    else
        InterlockedExchange(&Fdo->SsActivityCount, 0);
    return idle;
}

VOID ORVACDCBUS_IdleTimerWork(PVOID Record)
{
    auto *record = static_cast<SsWorkRecord *>(Record);
    FdoExtension *fdo = record->Fdo;
    BusExtension *bus = BusOfFdo(fdo);
    if (bus != NULL) {
        if (bus->NeverStartedChildren != 0 && bus->IdleSettleTicks != 0)
            bus->IdleSettleTicks++;
        if (fdo->DevicePowerState == PowerDeviceD0 && fdo->TargetDeviceState == PowerDeviceD0 &&
            bus->HeldPowerCount == 0 && ORVACDCBUS_IsBusIdle(fdo))
            SubmitParentIdle(fdo, bus);
    }
    ORVAUSB_EndSsWork(record, &fdo->IdleTimerUsersEvent);
}

/* Every child's callback runs first; the bus device suspends only when each of them reached its
 * suspend device state, and otherwise gives the children their notifications back. */
VOID ORVACDCBUS_ParentIdleCallback(PVOID Context)
{
    auto *fdo = static_cast<FdoExtension *>(Context);
    BusExtension *bus = BusOfFdo(fdo);
    if (bus == NULL || fdo->IdleIrp == NULL || fdo->IdleInfo == NULL)
        return;
    ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TraceParentIdleCallback, fdo->SelectiveSuspendState, NULL, 0);
    if (fdo->SelectiveSuspendState == SsIdleRequestPending)
        fdo->SelectiveSuspendState = SsPoweringDown;
    const ULONG last = fdo->LastSsPowerRequest;
    fdo->LastSsPowerRequest = fdo->SuspendDeviceState;

    InterlockedExchange(&bus->NotYetSuspendedCount, 0);
    ULONG called = 0;
    LONG notYet = 0;
    BOOLEAN walkFailed = FALSE;
    FunctionRecord *first = bus->FunctionList != NULL ? bus->FunctionList->FirstChild : NULL;
    for (FunctionRecord *f = first; f != NULL && fdo->SelectiveSuspendState == SsPoweringDown;
         f = FunctionRing::After(first, f)) {
        FdoExtension *child = FdoOf(f->ChildDevice);
        if (child == NULL)
            continue;
        if (!FreezeHeldNotification(bus, f) || !CallChildIdleCallback(f, child, &called, &notYet)) {
            walkFailed = TRUE;
            break;
        }
    }
    InterlockedExchangeAdd(&bus->NotYetSuspendedCount, notYet);

    if (walkFailed || fdo->SelectiveSuspendState != SsPoweringDown) {
        AbandonSuspend(fdo, bus, last);
        return;
    }
    if (called == 0) {
        fdo->SelectiveSuspendState = SsIdleState;
        fdo->LastSsPowerRequest = last;
        ReleaseHeldPowerInD0(fdo, bus);
        return;
    }
    if (bus->NotYetSuspendedCount != 0) {
        fdo->SelectiveSuspendState = SsIdleState;
        InterlockedExchange(&bus->NotYetSuspendedCount, 0);
        EndSuspendAttempt(fdo, bus, last);
        return;
    }
    if (fdo->PnpState == PnpStarted && fdo->RemoteWakeupEnabled != 0 && bus->HeldWaitWakeCount > 0 &&
        fdo->PowerIoCount <= 1)
        ORVACDCBUS_ArmParentWaitWake(fdo);
    if (fdo->SelectiveSuspendState != SsPoweringDown) {
        AbandonSuspend(fdo, bus, last);
    } else {
        ORVAUSB_IdleCallback(fdo);
        if (fdo->SelectiveSuspendState != SsSuspended)
            EndSuspendAttempt(fdo, bus, last);
    }
    if (bus->HeldPowerCount > 0)
        ORVAUSB_SsResume(fdo);
}

/* The request is the bus device's own: released here as the framework's completion does. */
NTSTATUS ORVACDCBUS_ParentIdleDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *fdo = static_cast<FdoExtension *>(Context);
    BusExtension *bus = BusOfFdo(fdo);
    const NTSTATUS status = Irp->IoStatus.Status;
    ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TraceParentIdleDone, fdo->SelectiveSuspendState, NULL, (ULONG)status);
    if (bus != NULL)
        SetParentIdleStatus(fdo, bus, status);
    if (fdo->SelectiveSuspendState != SsIdleState)
        fdo->SelectiveSuspendState = SsIdleRequestCompleted;
    if (status == STATUS_DELETE_PENDING)
        ORVAUSB_SsSetFlags(fdo, SS_FLAG_REMOVAL);
    ORVAUSB_SsPowerUp(fdo, FALSE, TraceParentIdleDone);
    if (bus != NULL && HandsetGone(status))
        EndForGoneHandset(fdo, bus);
    else if (bus != NULL && fdo->WaitWakeSucceeded == 0 && status != STATUS_CANCELLED)
        ORVACDCBUS_CompleteChildIdleIrps(fdo);
    ORVAUSB_ReleaseIdleRequest(fdo, Irp);
    if (SelectiveSuspendActive(fdo) && fdo->PnpState == PnpStarted && status != STATUS_DELETE_PENDING &&
        status != STATUS_INVALID_DEVICE_STATE && status != STATUS_POWER_STATE_INVALID)
        ORVAUSB_StartIdleTimer(fdo);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID ORVACDCBUS_CompleteChildIdleIrps(FdoExtension *Fdo)
{
    BusExtension *bus = BusOfFdo(Fdo);
    if (bus == NULL)
        return;
    ForEachChildFunction(bus, [bus](FunctionRecord *function, FdoExtension *child) {
        KIRQL irql;
        KeAcquireSpinLock(&function->Lock, &irql);
        if (bus->ParentIdleStatus < 0 && function->IdleState != ChildIdleHeld &&
            function->IdleState != ChildIdleCancelDeferred)
            function->IdleState = ChildIdleParentFailed;
        KeReleaseSpinLock(&function->Lock, irql);
        ORVACDCBUS_CompleteChildIdleIrp(child, function);
    });
    SetParentIdleStatus(Fdo, bus, STATUS_SUCCESS);
}

VOID ORVACDCBUS_CompleteChildIdleIrp(FdoExtension *Child, FunctionRecord *Function)
{
    FdoExtension *busFdo = FdoOf(Child->Pdo);
    BusExtension *bus = BusOfFdo(busFdo);
    if (bus == NULL)
        return;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    auto *irp = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&Function->HeldIdleIrp), NULL));
    if (irp == NULL) {
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    InterlockedExchange(&Function->IdleBusy, 0);
    IoSetCancelRoutine(irp, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&Function->Lock, &irql);
    const NTSTATUS status = StatusOfIdleState(bus, Child, Function->IdleState);
    Function->IdleState = ChildIdleCompleted;
    Function->IdleCallbackInfo = NULL;
    KeReleaseSpinLock(&Function->Lock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    InterlockedDecrement(&bus->HeldIdleCount);
    ORVAUSB_TraceChildIrp(Child, irp, Child->DeviceObject, TraceCompleteChildIdle);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* The bus device's new device power state is stored; D0 ends what waited for it. */
VOID ORVACDCBUS_DevicePowerChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy)
{
    UNREFERENCED_PARAMETER(Busy);
    FdoExtension *fdo = FdoOf(DeviceObject);
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL)
        return;
    ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TraceDevicePowerChanged, fdo->SelectiveSuspendState, NULL,
                       DeviceState);
    const ULONG before = fdo->DevicePowerState;
    fdo->DevicePowerState = DeviceState;
    if (DeviceState != PowerDeviceD0)
        return;
    if (before == PowerDeviceD0 && !fdo->ResumePending) {
        if (ReleasesHeldPowerAtD0(fdo, bus))
            ORVACDCBUS_ReleaseChildPowerIrps(fdo, STATUS_SUCCESS, TraceDevicePowerChanged);
        if (SelectiveSuspendActive(fdo) && SomeChildStarted(bus))
            ORVACDCBUS_CompleteChildIdleIrps(fdo);
        return;
    }
    if (!SomeChildStarted(bus))
        return;
    if (ReleasesHeldPowerAtD0(fdo, bus))
        ORVACDCBUS_ReleaseChildPowerIrps(fdo, STATUS_SUCCESS, TraceDevicePowerChanged);
    if (fdo->SsActiveFlags & SS_FLAG_POWER_UP_IN_FLIGHT)
        ORVACDCBUS_CompleteChildIdleIrps(fdo);
}

VOID ORVACDCBUS_PowerIrpDone(PDEVICE_OBJECT DeviceObject, NTSTATUS Status)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL)
        return;
    ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TracePowerIrpDone, fdo->SelectiveSuspendState, NULL, (ULONG)Status);
    if (!NT_SUCCESS(Status)) {
        if (fdo->LastSsPowerRequest == PowerDeviceD0)
            ORVACDCBUS_ReleaseChildPowerIrps(fdo, Status, TracePowerIrpDone);
        if (fdo->SsActiveFlags & SS_FLAG_POWER_UP_IN_FLIGHT)
            ORVACDCBUS_CompleteChildIdleIrps(fdo);
    } else if (fdo->DevicePowerState == PowerDeviceD0) {
        ORVACDCBUS_ReleaseChildPowerIrps(fdo, STATUS_SUCCESS, TracePowerIrpDone);
    }
}

}  /* extern "C" */
