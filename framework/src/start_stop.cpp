/*
 * Start and stop of a framework device: configuration (the driver's hook or the framework's
 * own choice and binding), the bound class object's start and free, the driver's start and stop
 * hooks, and deselection; stop-and-unpublish and the removal's stop and pass-down. The start
 * and stop bodies run only on a change of NotStarted. PASSIVE_LEVEL, serialised by the Plug and
 * Play manager; nothing here takes a lock.
 */
#include <framework/binding.h>
#include <framework/device.h>
#include <framework/pnp.h>

namespace {

/* The bound interface's release: the class object's free, whose result replaces *Status, then
 * the row's unbind callback. */
VOID ReleaseBinding(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, NTSTATUS *Status)
{
    const InterfaceMatchKey *key = Fdo->BoundMatchKey;
    if (key != NULL && key->Free != NULL)
        *Status = key->Free(DeviceObject);
    if (Fdo->BoundBinding != NULL && Fdo->BoundBinding->Unbind != NULL)
        Fdo->BoundBinding->Unbind(Fdo);
}

/* A start step can only succeed or fail: one left pending has not started anything. */
NTSTATUS StepResult(NTSTATUS Status) { return Status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : Status; }

}  // namespace

extern "C" {

/* A step left pending counts as failed. A failure after a binding releases it once (class free
 * and unbind) before the stop, which skips the release on a device that never started. */
NTSTATUS ORVAUSB_StartDevice(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (!fdo->NotStarted)
        return STATUS_SUCCESS;
    const DriverDescriptor *descriptor = fdo->Descriptor;

    /* What an earlier start bound was released by its stop: this start binds afresh. */
    fdo->BoundBinding = NULL;
    fdo->BoundMatchKey = NULL;
    NTSTATUS status = StepResult(descriptor->ConfigureDevice != NULL ? descriptor->ConfigureDevice(DeviceObject)
                                                                     : ORVAUSB_ChooseConfiguration(DeviceObject));
    if (NT_SUCCESS(status) && fdo->BoundMatchKey != NULL && fdo->BoundMatchKey->Start != NULL)
        status = StepResult(fdo->BoundMatchKey->Start(DeviceObject));
    if (NT_SUCCESS(status) && descriptor->StartDevice != NULL)
        status = StepResult(descriptor->StartDevice(DeviceObject));
    if (NT_SUCCESS(status)) {
        fdo->NotStarted = FALSE;
        return STATUS_SUCCESS;
    }
    NTSTATUS ignored = STATUS_SUCCESS;
    ReleaseBinding(DeviceObject, fdo, &ignored);
    ORVAUSB_StopDevice(DeviceObject);
    return status;
}

/* The interface-information copies stay with the configuration tree, which frees them. */
NTSTATUS ORVAUSB_StopDevice(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->WatchdogTimer.Owner != NULL)
        ORVAUSB_CancelTimerAndWait(&fdo->WatchdogTimer);
    NTSTATUS status = STATUS_SUCCESS;
    if (!fdo->NotStarted) {
        const DriverDescriptor *descriptor = fdo->Descriptor;
        if (descriptor->StopDevice != NULL)
            status = descriptor->StopDevice(DeviceObject);
        ReleaseBinding(DeviceObject, fdo, &status);
        fdo->NotStarted = TRUE;
    }
    if (fdo->ConfigurationHandle != NULL) {
        fdo->ConfigurationHandle = NULL;
        if (!fdo->Removed && fdo->SystemPowerState != PowerSystemShutdown)
            status = ORVAUSB_DeselectConfiguration(DeviceObject);
    }
    return status;
}

NTSTATUS ORVAUSB_StopAndUnpublish(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    ORVAUSB_StopDevice(DeviceObject);
    fdo->Removed = TRUE;
    ORVAUSB_UnpublishDevice(fdo);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_RemoveAndPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    ORVAUSB_StopDevice(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status;
    if (fdo->LowerDevice != NULL) {
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(fdo->LowerDevice, Irp);
    } else {
        status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    fdo->Removed = TRUE;
    ORVAUSB_UnpublishDevice(fdo);
    return status;
}

}  /* extern "C" */
