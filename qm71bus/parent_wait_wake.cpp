/*
 * The bus device's wait-wake on behalf of its children: a child's WAIT_WAKE is held in its
 * function, the bus device arms its own through the framework's arm with another callback, and
 * however the bus device's request ends (its callback here or, for one the framework armed for
 * the bus device itself, the framework's with this file's hook) the children's held requests end
 * with it. Cancelling one child's request cancels the bus device's, and so the others'.
 */
#include "suspend_parts.h"

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceParentWakeDone = 0xB31, TraceCompleteChildWake = 0xB32, TraceCancelChildWake = 0xB33 };

PVOID volatile *HeldSlot(FunctionRecord *Function)
{
    return reinterpret_cast<PVOID volatile *>(&Function->HeldWaitWakeIrp);
}

/* The status the children's held requests get from the bus device's: a success while the bus
 * device is bound for D0 anyway is reported as a cancellation. */
NTSTATUS ChildWakeStatus(const FdoExtension *BusFdo, NTSTATUS Status)
{
    return NT_SUCCESS(Status) && BusFdo->TargetDeviceState == PowerDeviceD0 ? STATUS_CANCELLED : Status;
}

BOOLEAN OutOfD0(const FdoExtension *BusFdo)
{
    return BusFdo->DevicePowerState != PowerDeviceD0 && BusFdo->LastSsPowerRequest != PowerDeviceD0;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_ArmParentWaitWake(FdoExtension *Fdo)
{
    return ORVAUSB_ArmWaitWakeWith(Fdo, ORVACDCBUS_ParentWakeDone);
}

/* The "requested" flag is cleared, as the framework's callback does; "busy" stays the
 * framework's hand-off between its handler and canceller. */
VOID ORVACDCBUS_ParentWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                               PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto *fdo = static_cast<FdoExtension *>(Context);
    BusExtension *bus = BusOfFdo(fdo);
    const NTSTATUS status = IoStatus->Status;
    ORVAUSB_TracePowerRequest(fdo, TraceParentWakeDone, IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, (ULONG)status, NULL);
    ORVAUSB_EndArmedWaitWake(fdo, status);
    if ((NT_SUCCESS(status) || fdo->DevicePowerState == fdo->SuspendDeviceState) && OutOfD0(fdo) &&
        (!SelectiveSuspendActive(fdo) || fdo->SelectiveSuspendState == SsSuspended))
        ORVAUSB_SsPowerUp(fdo, TRUE, TraceParentWakeDone);
    if (bus == NULL)
        return;
    ORVACDCBUS_CompleteChildWaitWakes(fdo, ChildWakeStatus(fdo, status), IoStatus->Information);
    if (OutOfD0(fdo) && fdo->PowerIoCount <= 1 && fdo->RemoteWakeupEnabled != 0 && bus->HeldWaitWakeCount > 0)
        ORVACDCBUS_ArmParentWaitWake(fdo);
}

VOID ORVACDCBUS_FrameworkWakeDone(FdoExtension *Fdo, PIO_STATUS_BLOCK IoStatus)
{
    BusExtension *bus = BusOfFdo(Fdo);
    if (bus != NULL && bus->HeldWaitWakeCount > 0)
        ORVACDCBUS_CompleteChildWaitWakes(Fdo, ChildWakeStatus(Fdo, IoStatus->Status), IoStatus->Information);
}

VOID ORVACDCBUS_CompleteChildWaitWakes(FdoExtension *Fdo, NTSTATUS Status, ULONG_PTR Information)
{
    BusExtension *bus = BusOfFdo(Fdo);
    if (bus == NULL)
        return;
    ForEachChildFunction(bus, [bus, Status, Information](FunctionRecord *function, FdoExtension *child) {
        auto *irp = static_cast<PIRP>(InterlockedExchangePointer(HeldSlot(function), NULL));
        if (irp == NULL)
            return;
        InterlockedExchange(&function->WaitWakeBusy, 0);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        const BOOLEAN cancelled = IoSetCancelRoutine(irp, NULL) != NULL && irp->Cancel;
        IoReleaseCancelSpinLock(irql);
        InterlockedDecrement(&bus->HeldWaitWakeCount);
        ORVAUSB_TraceChildIrp(child, irp, child->DeviceObject, TraceCompleteChildWake);
        irp->IoStatus.Information = Information;
        irp->IoStatus.Status = cancelled ? STATUS_CANCELLED : Status;
        StartNextChildPowerIrp(child, irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
}

VOID ORVACDCBUS_CancelChildWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *child = FdoOf(DeviceObject);
    auto *function = child != NULL ? static_cast<FunctionRecord *>(child->DriverExtension) : NULL;
    FdoExtension *busFdo = child != NULL ? FdoOf(child->Pdo) : NULL;
    BusExtension *bus = BusOfFdo(busFdo);
    if (function == NULL || bus == NULL ||
        InterlockedCompareExchangePointer(HeldSlot(function), NULL, Irp) != Irp) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        return;
    }
    InterlockedExchange(&function->WaitWakeBusy, 0);
    InterlockedDecrement(&bus->HeldWaitWakeCount);
    ORVAUSB_TraceChildIrp(child, Irp, DeviceObject, TraceCancelChildWake);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    CompleteChildPowerRequest(child, Irp, STATUS_CANCELLED, CHILD_CANCEL_BOOST);
    ORVAUSB_CancelWaitWake(busFdo);
}

}  /* extern "C" */
