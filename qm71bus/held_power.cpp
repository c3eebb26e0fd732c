/*
 * The children's held device power requests: a child's SET_POWER to D0 waits in its function
 * until the bus device is ready, and is then completed with the bus device's outcome. Up to
 * DISPATCH_LEVEL, no lock; the held request is taken by atomic exchange, so of the dispatch, the
 * bus device's power hooks and its removal exactly one completes it.
 */
#include "suspend_parts.h"

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceHoldChildPower = 0xB21, TraceReplaceHeldPower = 0xB22 };

PVOID volatile *HeldSlot(FunctionRecord *Function)
{
    return reinterpret_cast<PVOID volatile *>(&Function->HeldSetPowerIrp);
}

}  // namespace

extern "C" {

BOOLEAN ORVACDCBUS_BusReady(const FdoExtension *BusFdo)
{
    return (BusFdo->DevicePowerState == PowerDeviceD0 && BusFdo->SystemPowerState == PowerSystemWorking &&
            (!SelectiveSuspendActive(BusFdo) || BusFdo->SelectiveSuspendState == SsIdleState)) ||
           BusFdo->SystemStateInProgress == PowerSystemShutdown;
}

/* The held-power count rises before the request can be taken, so that it never goes below 0. */
VOID ORVACDCBUS_HoldChildPowerIrp(FdoExtension *Child, FunctionRecord *Function, PIRP Irp)
{
    BusExtension *bus = BusOf(Child->Pdo);
    ORVACDCBUS_CompleteChildPowerIrp(Child, Function, TraceReplaceHeldPower, STATUS_SUCCESS);
    ORVAUSB_TraceChildIrp(Child, Irp, Child->DeviceObject, TraceHoldChildPower);
    IoMarkIrpPending(Irp);
    InterlockedIncrement(&bus->HeldPowerCount);
    InterlockedExchangePointer(HeldSlot(Function), Irp);
}

/* A failure leaves the child's power states as they were and tells the power manager nothing. */
VOID ORVACDCBUS_CompleteChildPowerIrp(FdoExtension *Child, FunctionRecord *Function, ULONG TraceCode, NTSTATUS Status)
{
    auto *irp = static_cast<PIRP>(InterlockedExchangePointer(HeldSlot(Function), NULL));
    if (irp == NULL)
        return;
    BusExtension *bus = BusOf(Child->Pdo);
    if (bus != NULL)
        InterlockedDecrement(&bus->HeldPowerCount);
    ORVAUSB_TraceChildIrp(Child, irp, Child->DeviceObject, TraceCode);
    if (NT_SUCCESS(Status)) {
        const ULONG state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
        Child->TargetDeviceState = state;
        if (state != Child->DevicePowerState)
            SetChildPowerState(Child, state);
        Child->DevicePowerState = state;
    }
    CompleteChildPowerRequest(Child, irp, Status);
}

VOID ORVACDCBUS_ReleaseChildPowerIrps(FdoExtension *Fdo, NTSTATUS Status, ULONG TraceCode)
{
    BusExtension *bus = BusOfFdo(Fdo);
    if (bus == NULL)
        return;
    ForEachChildFunction(bus, [Status, TraceCode](FunctionRecord *function, FdoExtension *child) {
        if (function->HeldSetPowerIrp != NULL)
            ORVACDCBUS_CompleteChildPowerIrp(child, function, TraceCode, Status);
    });
}

}  /* extern "C" */
