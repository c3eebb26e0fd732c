/*
 * A child's power requests. A child has no hardware of its own: it records the states the driver
 * above asks for and completes them at once, except a D0 that must wait for the bus device and
 * a WAIT_WAKE, which it holds while the bus device's own wait-wake stands for it. PASSIVE_LEVEL
 * or DISPATCH_LEVEL, from the power manager or a driver above; one SET_POWER or QUERY_POWER at a
 * time per child. Every power request a child completes gets PoStartNextPowerIrp once.
 */
#include "suspend_parts.h"

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceChildPower = 0xB41, TraceReleaseAtDispatch = 0xB42, TraceHoldWaitWake = 0xB43 };

PVOID volatile *HeldWakeSlot(FunctionRecord *Function)
{
    return reinterpret_cast<PVOID volatile *>(&Function->HeldWaitWakeIrp);
}

VOID ReleaseWhenReady(FdoExtension *BusFdo)
{
    if (ORVACDCBUS_BusReady(BusFdo))
        ORVACDCBUS_ReleaseChildPowerIrps(BusFdo, STATUS_SUCCESS, TraceReleaseAtDispatch);
}

/* An orphan reads nothing of the bus side: set and query requests succeed, the rest fail. */
NTSTATUS OrphanPower(FdoExtension *Child, PIRP Irp, UCHAR Minor)
{
    if (Minor == IRP_MN_SET_POWER || Minor == IRP_MN_QUERY_POWER)
        return CompleteChildPowerRequest(Child, Irp, STATUS_SUCCESS);
    return CompleteChildPowerRequest(Child, Irp, STATUS_DELETE_PENDING);
}

/* Whether the bus device is in a selective suspend (its last suspend request is its suspend state). */
BOOLEAN BusInSelectiveSuspend(const FdoExtension *BusFdo)
{
    return SelectiveSuspendActive(BusFdo) && BusFdo->SuspendDeviceState == BusFdo->LastSsPowerRequest;
}

/* A D0 that waits for the bus device: held (TRUE) or not. */
BOOLEAN HoldChildD0(FdoExtension *Child, FunctionRecord *Function, FdoExtension *BusFdo, PIRP Irp)
{
    BOOLEAN held = FALSE;
    if (PowerStateVariantOn(BusFdo) && BusFdo->DevicePowerState != PowerDeviceD0 && !BusInSelectiveSuspend(BusFdo)) {
        ORVACDCBUS_HoldChildPowerIrp(Child, Function, Irp);
        held = TRUE;
        Child->TargetDeviceState = PowerDeviceD0;
        Child->LastSsPowerRequest = PowerDeviceD0;
        if (BusFdo->DevicePowerState == PowerDeviceD0 || BusFdo->SystemStateInProgress == PowerSystemShutdown)
            ORVACDCBUS_ReleaseChildPowerIrps(BusFdo, STATUS_SUCCESS, TraceReleaseAtDispatch);
    }
    if (!SelectiveSuspendActive(BusFdo))
        return held;
    if (!held)
        ORVACDCBUS_HoldChildPowerIrp(Child, Function, Irp);
    ORVAUSB_SsPowerUp(BusFdo, FALSE, TraceChildPower);
    if (Child->LastSsPowerRequest == Child->SuspendDeviceState &&
        (BusFdo->LastSsPowerRequest == PowerDeviceD0 || BusFdo->LastSsPowerRequest == PowerDeviceUnspecified)) {
        if (ORVACDCBUS_BusReady(BusFdo))
            ORVACDCBUS_ReleaseChildPowerIrps(BusFdo, STATUS_SUCCESS, TraceReleaseAtDispatch);
        else
            ORVAUSB_SsResume(BusFdo);
    }
    return TRUE;
}

NTSTATUS SetChildDevicePower(FdoExtension *Child, FunctionRecord *Function, FdoExtension *BusFdo, PIRP Irp,
                             DEVICE_POWER_STATE State)
{
    if (State == PowerDeviceD0 && HoldChildD0(Child, Function, BusFdo, Irp))
        return STATUS_PENDING;
    if (State == PowerDeviceD2)
        SetIdleState(Function, ChildIdleAtD2);
    if (State != Child->DevicePowerState)
        SetChildPowerState(Child, State);
    Child->DevicePowerState = State;
    Child->TargetDeviceState = State;
    Child->LastSsPowerRequest = State;
    return CompleteChildPowerRequest(Child, Irp, STATUS_SUCCESS);
}

/* Takes a WAIT_WAKE back from the function (its cancel routine too); FALSE when another path
 * has it. */
BOOLEAN TakeBackWaitWake(FunctionRecord *Function, PIRP Irp)
{
    if (InterlockedCompareExchangePointer(HeldWakeSlot(Function), NULL, Irp) != Irp)
        return FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(Irp, NULL);
    IoReleaseCancelSpinLock(irql);
    return TRUE;
}

/* A request the function keeps no trace of. */
VOID ForgetWaitWake(FunctionRecord *Function)
{
    InterlockedExchange(&Function->WaitWakeDispatch, 0);
    InterlockedExchange(&Function->WaitWakeBusy, 0);
}

/* The busy flag is tested and set in one exchange, so two dispatches of one function never both
 * hold a request. */
NTSTATUS HoldChildWaitWake(FdoExtension *Child, FunctionRecord *Function, FdoExtension *BusFdo, PIRP Irp,
                           PIO_STACK_LOCATION Stack)
{
    if (BusFdo->RemoteWakeupEnabled == 0)
        return CompleteChildPowerRequest(Child, Irp, STATUS_INVALID_PARAMETER);
    if (BusFdo->DevicePowerState > ORVAUSB_DeviceWake(BusFdo) ||
        (ULONG)Stack->Parameters.WaitWake.PowerState > ORVAUSB_SystemWake(BusFdo))
        return CompleteChildPowerRequest(Child, Irp, STATUS_INVALID_DEVICE_STATE);
    if (InterlockedExchange(&Function->WaitWakeBusy, 1) != 0)
        return CompleteChildPowerRequest(Child, Irp, STATUS_DEVICE_BUSY);

    ORVAUSB_TraceChildIrp(Child, Irp, Child->DeviceObject, TraceHoldWaitWake);
    IoMarkIrpPending(Irp);
    InterlockedExchangePointer(HeldWakeSlot(Function), Irp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(Irp, ORVACDCBUS_CancelChildWaitWake);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        InterlockedCompareExchangePointer(HeldWakeSlot(Function), NULL, Irp);
        IoReleaseCancelSpinLock(irql);
        ForgetWaitWake(Function);
        CompleteChildPowerRequest(Child, Irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    IoReleaseCancelSpinLock(irql);

    if (InterlockedExchange(&Function->WaitWakeDispatch, 1) != 0) {
        if (TakeBackWaitWake(Function, Irp)) {
            ForgetWaitWake(Function);
            CompleteChildPowerRequest(Child, Irp, STATUS_CANCELLED);
        }
        return STATUS_PENDING;
    }
    InterlockedExchange(&Function->WaitWakeDispatch, 0);
    InterlockedIncrement(&BusOfFdo(BusFdo)->HeldWaitWakeCount);
    if (BusFdo->PowerIoCount <= 1)
        ORVACDCBUS_ArmParentWaitWake(BusFdo);
    return STATUS_PENDING;
}

}  // namespace

extern "C" {

/* The held D0 requests of every child are released before and after, whenever the bus device is
 * ready; the request's own status is returned (STATUS_PENDING while it is held). */
NTSTATUS ORVACDCBUS_ChildPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR minor = stack->MinorFunction;
    FdoExtension *busFdo = FdoOf(fdo->Pdo);
    auto *function = static_cast<FunctionRecord *>(fdo->DriverExtension);
    if (busFdo == NULL || function == NULL)
        return OrphanPower(fdo, Irp, minor);
    if (fdo->PnpState == ChildDeleted)
        return CompleteChildPowerRequest(fdo, Irp, STATUS_DELETE_PENDING);
    ORVAUSB_TraceChildIrp(fdo, Irp, DeviceObject, TraceChildPower);
    ReleaseWhenReady(busFdo);

    NTSTATUS status = Irp->IoStatus.Status;
    const POWER_STATE state = stack->Parameters.Power.State;
    switch (minor) {
    case IRP_MN_QUERY_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState)
            fdo->TargetDeviceState = state.DeviceState;
        else
            fdo->SystemStateInProgress = state.SystemState;
        status = CompleteChildPowerRequest(fdo, Irp, STATUS_SUCCESS);
        break;
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            fdo->PreviousSystemState = fdo->SystemPowerState;
            fdo->SystemPowerState = state.SystemState;
            fdo->SystemStateInProgress = state.SystemState;
            status = CompleteChildPowerRequest(fdo, Irp, STATUS_SUCCESS);
        } else if (stack->Parameters.Power.Type == DevicePowerState) {
            status = SetChildDevicePower(fdo, function, busFdo, Irp, state.DeviceState);
        } else {
            StartNextChildPowerIrp(fdo, Irp);
            status = CompleteBusRequest(Irp, status);
        }
        break;
    case IRP_MN_WAIT_WAKE:
        status = HoldChildWaitWake(fdo, function, busFdo, Irp, stack);
        break;
    default:
        StartNextChildPowerIrp(fdo, Irp);
        status = CompleteBusRequest(Irp, status);
        break;
    }
    ReleaseWhenReady(busFdo);
    return status;
}

}  /* extern "C" */
