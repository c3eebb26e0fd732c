/*
 * Power handling of framework devices. The kernel power routines are the ones found through
 * the support driver when DriverGlobals was created, or the kernel's own when a lookup found
 * none. For now the handlers pass every request on; the policy (system-to-device mapping,
 * device transitions, wait-wake) replaces them here.
 */
#include <framework/power.h>

extern "C" {

VOID ORVAUSB_StartNextPowerIrp(FdoExtension *Fdo, PIRP Irp)
{
    DriverGlobals *globals = Fdo != NULL ? Fdo->Globals : NULL;
    if (globals != NULL && globals->PoStartNextPowerIrpFn != NULL)
        globals->PoStartNextPowerIrpFn(Irp);
    else
        PoStartNextPowerIrp(Irp);
}

NTSTATUS ORVAUSB_CallPowerDriver(FdoExtension *Fdo, PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    DriverGlobals *globals = Fdo != NULL ? Fdo->Globals : NULL;
    if (globals != NULL && globals->PoCallDriverFn != NULL)
        return globals->PoCallDriverFn(LowerDevice, Irp);
    return PoCallDriver(LowerDevice, Irp);
}

VOID ORVAUSB_CompletePowerIrp(FdoExtension *Fdo, PIRP Irp, NTSTATUS Status)
{
    ORVAUSB_StartNextPowerIrp(Fdo, Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

/* DISPATCH_LEVEL or below. Owns the request: the lower driver completes it. */
NTSTATUS ORVAUSB_HandlePower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->LowerDevice == NULL) {
        ORVAUSB_CompletePowerIrp(fdo, Irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ORVAUSB_StartNextPowerIrp(fdo, Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return ORVAUSB_CallPowerDriver(fdo, fdo->LowerDevice, Irp);
}

/* OsVersionCode 1. Owns the request: the lower driver completes it. */
NTSTATUS ORVAUSB_HandleLegacyPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->LowerDevice == NULL) {
        ORVAUSB_CompletePowerIrp(fdo, Irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(fdo->LowerDevice, Irp);
}

}  /* extern "C" */
