/*
 * A virtual child's power requests: every one is agreed to and completed at once (a wait-wake
 * too, since nothing can wake a device that is not on the wire). Sleeping and D3 stop the
 * virtual device's transfers, D0 lets it take them again. Up to DISPATCH_LEVEL, from the power
 * manager or the driver above.
 */
#include "bus.h"

namespace {

FunctionRecord *FunctionOf(FdoExtension *Child) { return static_cast<FunctionRecord *>(Child->DriverExtension); }

BOOLEAN IsSleepingState(SYSTEM_POWER_STATE State) { return State >= PowerSystemSleeping1 && State <= PowerSystemMaximum; }

/* The virtual device of a started child, or none. */
VirtualDevice *StartedDeviceOf(FdoExtension *Child)
{
    FunctionRecord *function = FunctionOf(Child);
    return function != NULL && function->StartedMark ? ORVACDCBUS_FindVirtualDevice(Child, function) : NULL;
}

NTSTATUS SetPower(FdoExtension *Child, PIO_STACK_LOCATION Stack, NTSTATUS Carried)
{
    const POWER_STATE state = Stack->Parameters.Power.State;
    if (Stack->Parameters.Power.Type == SystemPowerState) {
        if (IsSleepingState(state.SystemState))
            ORVACDCBUS_StopVirtualTransfers(StartedDeviceOf(Child));
        return STATUS_SUCCESS;
    }
    if (Stack->Parameters.Power.Type != DevicePowerState)
        return Carried;
    if (state.DeviceState == PowerDeviceD0) {
        VirtualDevice *device = ORVACDCBUS_FindVirtualDevice(Child, FunctionOf(Child));
        if (device != NULL)
            device->Stopped = 0;
    } else if (state.DeviceState == PowerDeviceD3) {
        ORVACDCBUS_StopVirtualTransfers(StartedDeviceOf(Child));
    }
    Child->DevicePowerState = state.DeviceState;
    Child->TargetDeviceState = state.DeviceState;
    return STATUS_SUCCESS;
}

NTSTATUS QueryPower(FdoExtension *Child, PIO_STACK_LOCATION Stack)
{
    const POWER_STATE state = Stack->Parameters.Power.State;
    if (Stack->Parameters.Power.Type == DevicePowerState) {
        Child->TargetDeviceState = state.DeviceState;
    } else if (Stack->Parameters.Power.Type == SystemPowerState && IsSleepingState(state.SystemState)) {
        VirtualDevice *device = StartedDeviceOf(Child);
        if (device != NULL)
            device->FailTransfers(device);
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

/* PoStartNextPowerIrp (through DriverGlobals, which the child holds a reference on) comes before
 * every completion. */
NTSTATUS ORVACDCBUS_VirtualPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (fdo->PnpState == ChildDeleted) {
        status = STATUS_DELETE_PENDING;
    } else {
        switch (stack->MinorFunction) {
        case IRP_MN_WAIT_WAKE:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_SET_POWER:
            status = SetPower(fdo, stack, status);
            break;
        case IRP_MN_QUERY_POWER:
            status = QueryPower(fdo, stack);
            break;
        default:
            break;
        }
    }
    if (fdo->Globals != NULL && fdo->Globals->PoStartNextPowerIrpFn != NULL)
        fdo->Globals->PoStartNextPowerIrpFn(Irp);
    return CompleteBusRequest(Irp, status);
}

}  /* extern "C" */
