/*
 * The OUT pipe's requests: the reset after a halted piece (and at start and for the AT-command
 * engine, without going on with a write), one at a time, sent at PASSIVE_LEVEL (from a critical
 * work item above APC_LEVEL, the port device object referenced until the reset has completed);
 * and the synchronous abort the AT-command engine uses.
 */
#include <port/read_write.h>

#include <framework/sync_calls.h>
#include <framework/usb_requests.h>

namespace {

/* Ends the reset here, as its completion would: the request failed with Status. */
NTSTATUS FailOutReset(FdoExtension *Fdo, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    ORVAMODEM_ResetTxPipeDone(NULL, Irp, Fdo);
    return Status;
}

/* The reset, when one can start: *Handed tells whether its completion has run or will run. */
NTSTATUS SendOutReset(FdoExtension *Fdo, BOOLEAN *Handed)
{
    *Handed = FALSE;
    PortExtension *port = Fdo != NULL ? static_cast<PortExtension *>(Fdo->DriverExtension) : NULL;
    if (port == NULL || port->OutPipe == NULL)
        return STATUS_INVALID_PARAMETER;
    if (InterlockedIncrement(&port->OutResetsUnderWay) > 1) {
        InterlockedDecrement(&port->OutResetsUnderWay);
        return STATUS_UNSUCCESSFUL;
    }
    *Handed = TRUE;
    ORVAUSB_BuildPipeRequest(Fdo, port->OutResetUrb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                             port->OutPipe->PipeHandle);
    PIRP irp = port->OutResetIrp;
    ORVAMODEM_ReinitializeIrp(Fdo, irp);
    ORVAUSB_SetNextUrbLocation(irp, port->OutResetUrb, ORVAMODEM_ResetTxPipeDone, Fdo);
    if (KeGetCurrentIrql() <= APC_LEVEL)
        return IoCallDriver(Fdo->LowerDevice, irp);

    NTSTATUS status = ObReferenceObjectByPointer(port->DeviceObject, 0, NULL, KernelMode);
    if (!NT_SUCCESS(status))
        return FailOutReset(Fdo, irp, status);
    InterlockedIncrement(&port->ResetWorkReferences);
    status = ORVAUSB_QueuePassiveForward(port->DeviceObject, irp, NULL);
    if (!NT_SUCCESS(status))
        return FailOutReset(Fdo, irp, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_PENDING;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_ResetTxPipe(FdoExtension *Fdo)
{
    BOOLEAN handed;
    return SendOutReset(Fdo, &handed);
}

BOOLEAN ORVAMODEM_StartOutReset(FdoExtension *Fdo)
{
    BOOLEAN handed;
    SendOutReset(Fdo, &handed);
    return handed;
}

/* Goes on with the current write (which carries the halted piece's status) unless the reset was
 * asked for without continuation. */
NTSTATUS ORVAMODEM_ResetTxPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    auto *fdo = static_cast<FdoExtension *>(Context);
    auto *port = static_cast<PortExtension *>(fdo->DriverExtension);
    PDEVICE_OBJECT device = port->DeviceObject;
    if (port->ResetWithoutContinuation)
        port->ResetWithoutContinuation = FALSE;
    else if (port->CurrentWrite != NULL)
        ORVAMODEM_ContinueWrite(device, port->CurrentWrite, port);
    InterlockedDecrement(&port->OutResetsUnderWay);
    if (port->ResetWorkReferences > 0) {
        InterlockedDecrement(&port->ResetWorkReferences);
        ObDereferenceObject(device);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* PASSIVE_LEVEL waits for the abort; above it the abort completes on its own. */
NTSTATUS ORVAMODEM_AbortTxPipe(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || port->OutPipe == NULL)
        return STATUS_INVALID_PARAMETER;
    PIRP irp = ORVAMODEM_AllocateIrp(port->Fdo, NULL);
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), PORT_POOL_TAG));
    if (irp == NULL || urb == NULL) {
        if (irp != NULL)
            ExFreePoolWithTag(irp, PORT_POOL_TAG);
        if (urb != NULL)
            ExFreePoolWithTag(urb, PORT_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->AbortIrp = irp;
    port->AbortUrb = urb;
    ORVAUSB_BuildPipeRequest(port->Fdo, urb, URB_FUNCTION_ABORT_PIPE, port->OutPipe->PipeHandle);
    ORVAUSB_SetNextUrbLocation(irp, urb, ORVAMODEM_AbortTxPipeDone, port);
    KeInitializeEvent(&port->AbortEvent, NotificationEvent, FALSE);
    const NTSTATUS status = IoCallDriver(port->Fdo->LowerDevice, irp);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        KeWaitForSingleObject(&port->AbortEvent, Executive, KernelMode, FALSE, NULL);
    return status;
}

NTSTATUS ORVAMODEM_AbortTxPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    auto *port = static_cast<PortExtension *>(Context);
    PIRP irp = port->AbortIrp;
    PURB urb = port->AbortUrb;
    port->AbortIrp = NULL;
    port->AbortUrb = NULL;
    ExFreePoolWithTag(urb, PORT_POOL_TAG);
    ExFreePoolWithTag(irp, PORT_POOL_TAG);
    KeSetEvent(&port->AbortEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  /* extern "C" */
