/* ORVAUSB_PassDown: the default dispatch routine of every major function without a hook. */
#include <framework/dispatch.h>

#include "request_completion.h"

extern "C" {

/* Any IRQL up to DISPATCH_LEVEL. The lower driver, or this routine, completes the request. */
NTSTATUS ORVAUSB_PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (Irp == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo == NULL)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    if (fdo->IoAcceptance == IoAcceptFail)
        return CompleteRequest(Irp, STATUS_DELETE_PENDING);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && fdo->DevicePowerState != PowerDeviceD0)
        return CompleteRequest(Irp, STATUS_DEVICE_NOT_READY);
    if (fdo->LowerDevice == NULL)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(fdo->LowerDevice, Irp);
}

}  /* extern "C" */
