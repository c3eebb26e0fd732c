/*
 * A child's power requests. Until the children's power handling with the bus device's wait-wake
 * and suspend exists, a child records the state it is set to and agrees to every query and
 * change; an orphan agrees too and refuses the rest. PASSIVE_LEVEL or DISPATCH_LEVEL, from the
 * power manager or a driver above.
 */
#include "bus.h"

extern "C" {

/* Every set and query request gets PoStartNextPowerIrp (through DriverGlobals, which the child
 * holds a reference on) before its completion. */
NTSTATUS ORVACDCBUS_ChildPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    const UCHAR minor = stack->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
        if (minor == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
            fdo->DevicePowerState = stack->Parameters.Power.State.DeviceState;
        else if (minor == IRP_MN_SET_POWER)
            fdo->SystemPowerState = stack->Parameters.Power.State.SystemState;
        status = STATUS_SUCCESS;
        if (fdo->Globals != NULL && fdo->Globals->PoStartNextPowerIrpFn != NULL)
            fdo->Globals->PoStartNextPowerIrpFn(Irp);
    } else if (fdo->Pdo == NULL) {
        status = STATUS_DELETE_PENDING;
    }
    return CompleteBusRequest(Irp, status);
}

}  /* extern "C" */
