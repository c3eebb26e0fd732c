/*
 * The wait-wake slot: one WAIT_WAKE in flight per device, shared by the dispatch path, its
 * completion routine, the power-request callback and the canceller, and changed only by
 * atomic exchanges. The slot decides who owns the request (a request is installed only into
 * an empty slot, so a second one never displaces the first); the cancel hand-off flag decides
 * which of completion and canceller completes it.
 */
#include <framework/power.h>
#include <framework/io_references.h>
#include <framework/selective_suspend.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceArm = 0x931, TraceCancel = 0x932, TraceWakeDone = 0x933 };

PVOID volatile *Slot(FdoExtension *Fdo) { return reinterpret_cast<PVOID volatile *>(&Fdo->WaitWakeIrp); }

/* Takes the request out of the slot when the slot holds it. */
BOOLEAN TakeBack(FdoExtension *Fdo, PIRP Irp)
{
    return InterlockedCompareExchangePointer(Slot(Fdo), NULL, Irp) == Irp;
}

NTSTATUS Refuse(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PIRP Irp, NTSTATUS Status)
{
    TakeBack(Fdo, Irp);
    return ORVAUSB_FailPowerIrp(DeviceObject, Irp, Status);
}

BOOLEAN SelectiveSuspendOffOrIdle(const FdoExtension *Fdo)
{
    return Fdo->SsActiveFlags == 0 || Fdo->SelectiveSuspendState == SsIdleState;
}

/* An armed WAIT_WAKE has ended: no longer requested; after a failure the slot still holds it only
 * when it never reached the handler (busy is clear then), and a request the handler adopted
 * since is left alone. */
VOID EndArmedWaitWake(FdoExtension *Fdo, NTSTATUS Status)
{
    InterlockedExchange(&Fdo->WaitWakeRequested, 0);
    if (!NT_SUCCESS(Status) && InterlockedCompareExchange(&Fdo->WaitWakeBusy, 0, 0) == 0)
        InterlockedExchangePointer(Slot(Fdo), NULL);
}

NTSTATUS ArmWaitWake(FdoExtension *Fdo, PREQUEST_POWER_COMPLETE Callback)
{
    if (InterlockedExchange(&Fdo->WaitWakeRequested, 1) != 0)
        return STATUS_DEVICE_BUSY;
    if (InterlockedCompareExchangePointer(Slot(Fdo), NULL, NULL) != NULL) {
        InterlockedExchange(&Fdo->WaitWakeRequested, 0);
        return STATUS_DEVICE_BUSY;
    }
    InterlockedExchange(&Fdo->WaitWakeCancelHandOff, 0);
    InterlockedExchange(&Fdo->WaitWakeBusy, 0);
    InterlockedExchange(&Fdo->WaitWakeSucceeded, 0);
    POWER_STATE state;
    state.SystemState = (SYSTEM_POWER_STATE)ORVAUSB_SystemWake(Fdo);
    ORVAUSB_TracePowerRequest(Fdo, TraceArm, IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, state.SystemState, NULL);
    NTSTATUS status = PoRequestPowerIrp(Fdo->Pdo, IRP_MN_WAIT_WAKE, state, Callback, Fdo, &Fdo->WaitWakeIrp);
    if (!NT_SUCCESS(status))
        InterlockedExchange(&Fdo->WaitWakeRequested, 0);
    return status;
}

/* The framework's own end of an armed WAIT_WAKE. */
VOID FinishWaitWake(FdoExtension *Fdo, NTSTATUS Status)
{
    EndArmedWaitWake(Fdo, Status);
    if (!NT_SUCCESS(Status))
        return;
    if (Fdo->DevicePowerState == PowerDeviceD0)
        return;
    const ULONG last = Fdo->LastSsPowerRequest;
    const ULONG state = Fdo->SelectiveSuspendState;
    const BOOLEAN suspendRequested = last == Fdo->SuspendDeviceState;
    if (last == PowerDeviceD0 || Fdo->SsActiveFlags == 0 || (state == SsIdleState && suspendRequested) ||
        (state == SsSuspended && suspendRequested))
        ORVAUSB_SsPowerUp(Fdo, FALSE, TraceWakeDone);
    if (Fdo->RemoteWakeupEnabled == 1 && Fdo->DevicePowerState != PowerDeviceD0 &&
        Fdo->LastSsPowerRequest != PowerDeviceD0 && Fdo->LastSsPowerRequest != PowerDeviceUnspecified &&
        SelectiveSuspendOffOrIdle(Fdo) && Fdo->PowerIoCount <= 1)
        ORVAUSB_ArmWaitWake(Fdo);
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_HandleWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    const ULONG system = IoGetCurrentIrpStackLocation(Irp)->Parameters.WaitWake.PowerState;
    if (fdo->RemoteWakeupEnabled == 0)
        return Refuse(DeviceObject, fdo, Irp, STATUS_INVALID_PARAMETER);
    if (fdo->DevicePowerState > ORVAUSB_DeviceWake(fdo) || system > ORVAUSB_SystemWake(fdo))
        return Refuse(DeviceObject, fdo, Irp, STATUS_INVALID_DEVICE_STATE);
    PVOID held = InterlockedCompareExchangePointer(Slot(fdo), Irp, NULL);
    if (held != NULL && held != Irp) {
        /* Another one is armed: it stays, this one is refused. */
        return ORVAUSB_FailPowerIrp(DeviceObject, Irp, STATUS_CANCELLED);
    }
    if (InterlockedExchange(&fdo->WaitWakeBusy, 1) == 0)
        return ORVAUSB_PassPowerDown(DeviceObject, Irp, ORVAUSB_WaitWakeCompletion);
    /* A cancel came first: it finds the slot empty or this request in it. */
    if (TakeBack(fdo, Irp))
        return ORVAUSB_FailPowerIrp(DeviceObject, Irp, STATUS_CANCELLED);
    return ORVAUSB_PassPowerDown(DeviceObject, Irp, NULL);
}

NTSTATUS ORVAUSB_ArmWaitWake(FdoExtension *Fdo)
{
    return ArmWaitWake(Fdo, ORVAUSB_WaitWakeDone);
}

#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_ArmWaitWakeWith(FdoExtension *Fdo, PREQUEST_POWER_COMPLETE Callback)
{
    return ArmWaitWake(Fdo, Callback);
}

VOID ORVAUSB_EndArmedWaitWake(FdoExtension *Fdo, NTSTATUS Status)
{
    EndArmedWaitWake(Fdo, Status);
}
#endif

VOID ORVAUSB_CancelWaitWake(FdoExtension *Fdo)
{
    InterlockedExchange(&Fdo->WaitWakeBusy, 1);
    auto *irp = static_cast<PIRP>(InterlockedExchangePointer(Slot(Fdo), NULL));
    if (irp == NULL)
        return;
    ORVAUSB_TracePowerRequest(Fdo, TraceCancel, IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, 0, irp);
    IoCancelIrp(irp);
    if (InterlockedExchange(&Fdo->WaitWakeCancelHandOff, 1) != 0) {
        /* The completion routine has given the request up: the canceller completes it. */
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

/* Completion of a WAIT_WAKE passed down; Context is the device object. */
NTSTATUS ORVAUSB_WaitWakeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *device = static_cast<PDEVICE_OBJECT>(Context);
    FdoExtension *fdo = FdoOf(device);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status))
        InterlockedExchange(&fdo->WaitWakeSucceeded, 1);
    NTSTATUS result = STATUS_SUCCESS;
    if (TakeBack(fdo, Irp) || InterlockedExchange(&fdo->WaitWakeCancelHandOff, 1) != 0)
        PoStartNextPowerIrp(Irp);
    else
        result = STATUS_MORE_PROCESSING_REQUIRED;   /* the canceller completes it */
    ORVAUSB_ReleasePowerIo(device, NULL);
    return result;
}

/* The armed WAIT_WAKE has ended; Context is the FdoExtension. A wake of a device that is not
 * in D0 powers it up through selective suspend, then wait-wake is armed again when it may be;
 * in the bus build the device's WaitWakeDoneHook then hears the outcome. */
VOID ORVAUSB_WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                          PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto *fdo = static_cast<FdoExtension *>(Context);
    ORVAUSB_TracePowerRequest(fdo, TraceWakeDone, IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, (ULONG)IoStatus->Status,
                              NULL);
    FinishWaitWake(fdo, IoStatus->Status);
#ifdef ORVAUSB_BUS_VARIANT
    if (fdo->WaitWakeDoneHook != NULL)
        fdo->WaitWakeDoneHook(fdo, IoStatus);
#endif
}

}  /* extern "C" */
