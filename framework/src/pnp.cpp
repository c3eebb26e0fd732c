/*
 * Plug and Play handling of framework devices. For now the handlers pass every request on
 * to the lower device and stop-and-unpublish marks the device removed; the state machine
 * (start, stop, query and cancel pairs, surprise removal and removal) replaces them here.
 */
#include <framework/device.h>
#include <framework/dispatch.h>
#include <framework/pnp.h>

extern "C" {

/* PASSIVE_LEVEL. Owns the request: the lower driver completes it. */
NTSTATUS ORVAUSB_HandlePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVAUSB_PassDown(DeviceObject, Irp);
}

/* PASSIVE_LEVEL, OsVersionCode 1. Owns the request: the lower driver completes it. */
NTSTATUS ORVAUSB_HandleLegacyPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVAUSB_PassDown(DeviceObject, Irp);
}

/* PASSIVE_LEVEL. */
NTSTATUS ORVAUSB_StopAndUnpublish(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    fdo->Removed = TRUE;
    ORVAUSB_UnpublishDevice(fdo);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
