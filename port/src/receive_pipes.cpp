/*
 * The data pipes of reception: found through the bound interface class, opened with the
 * one-packet side buffer, and the IN-pipe reset that precedes the first transfer after an open and
 * follows a halted one. The reset is sent at PASSIVE_LEVEL: from a critical work item when the
 * engine runs above APC_LEVEL.
 */
#include <port/receive.h>

#include <framework/binding.h>
#include <framework/sync_calls.h>
#include <framework/usb_requests.h>

extern "C" {

NTSTATUS ORVAMODEM_GetDataPipes(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || fdo->BoundMatchKey == NULL || fdo->BoundMatchKey->GetPipes == NULL)
        return STATUS_NO_SUCH_DEVICE;
    InterfacePipes pipes;
    RtlZeroMemory(&pipes, sizeof pipes);
    fdo->BoundMatchKey->GetPipes(DeviceObject, &pipes);
    if (pipes.InterfaceInformation == NULL || pipes.InPipe == NULL || pipes.OutPipe == NULL)
        return STATUS_NO_SUCH_DEVICE;
    port->DataInterfaceNumber = pipes.InterfaceInformation->InterfaceNumber;
    port->InPipe = pipes.InPipe;
    port->OutPipe = pipes.OutPipe;
    return STATUS_SUCCESS;
}

/* A side buffer left from an earlier open is replaced, not leaked. */
NTSTATUS ORVAMODEM_OpenDataPipes(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_INVALID_PARAMETER;
    if (port->SideBuffer != NULL) {
        ExFreePoolWithTag(port->SideBuffer, PORT_POOL_TAG);
        port->SideBuffer = NULL;
    }
    if (port->InPipe == NULL || port->OutPipe == NULL) {
        NTSTATUS status = ORVAMODEM_GetDataPipes(DeviceObject);
        if (!NT_SUCCESS(status))
            return status;
    }
    return ORVAMODEM_AllocateSideBuffer(DeviceObject, TRUE);
}

NTSTATUS ORVAMODEM_AllocateSideBuffer(PDEVICE_OBJECT DeviceObject, BOOLEAN KeepPipeAtPowerUp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (port->SideBuffer != NULL) {
        ExFreePoolWithTag(port->SideBuffer, PORT_POOL_TAG);
        port->SideBuffer = NULL;
    }
    const ULONG packet = port->InPipe->MaximumPacketSize;
    if (packet == 0)
        return STATUS_INVALID_PARAMETER;
    port->SideBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, packet, PORT_POOL_TAG));
    if (port->SideBuffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(port->SideBuffer, packet);
    /* The power-up reopen of an open port keeps the pipe as it was. */
    if (KeepPipeAtPowerUp && fdo->InPowerNotify == 1)
        port->InPipeNeedsReset = FALSE;
    return STATUS_SUCCESS;
}

/* The caller holds the receive claim; the reset's completion submits the prepared transfer. */
NTSTATUS ORVAMODEM_ResetRxPipe(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    FdoExtension *fdo = port->Fdo;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (port->InPipeResetInProgress) {
        IoReleaseCancelSpinLock(irql);
        return STATUS_CANCELLED;
    }
    port->InPipeResetInProgress = TRUE;
    IoReleaseCancelSpinLock(irql);

    ORVAUSB_BuildPipeRequest(fdo, port->InResetUrb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                             port->InPipe->PipeHandle);
    PIRP irp = port->InResetIrp;
    ORVAMODEM_ReinitializeIrp(fdo, irp);
    ORVAUSB_SetNextUrbLocation(irp, port->InResetUrb, ORVAMODEM_ResetRxPipeDone, DeviceObject);
    port->ReceiveCompletion = ORVAMODEM_ProcessRx;

    if (KeGetCurrentIrql() > APC_LEVEL) {
        NTSTATUS status = ORVAUSB_QueuePassiveForward(DeviceObject, irp, NULL);
        if (NT_SUCCESS(status))
            return STATUS_PENDING;
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        ORVAMODEM_ResetRxPipeDone(DeviceObject, irp, DeviceObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = IoCallDriver(fdo->LowerDevice, irp);
    if (status == STATUS_CANCELLED) {
        IoAcquireCancelSpinLock(&irql);
        const BOOLEAN submitted = port->ReceiveSubmitted;
        IoReleaseCancelSpinLock(irql);
        if (submitted)
            return STATUS_SUCCESS;
    }
    return status;
}

/* A failed reset pauses reception and leaves the reset due for the next restart, unless the
 * device is gone. */
NTSTATUS ORVAMODEM_ResetRxPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Context);
    PortExtension *port = PortOf(device);
    const NTSTATUS status = Irp->IoStatus.Status;
    const BOOLEAN failed = !NT_SUCCESS(status) && status != STATUS_CANCELLED;
    if (failed && !UsbdGoneGroup(port->InResetUrb->UrbHeader.Status))
        port->InPipeNeedsReset = TRUE;   /* before the claim goes, so the next claimer sees it */
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    port->InPipeResetInProgress = FALSE;
    if (failed)
        port->ReceiveArmed = FALSE;
    IoReleaseCancelSpinLock(irql);
    if (failed) {
        KeSetEvent(&port->ReceiveStoppedEvent, IO_NO_INCREMENT, FALSE);
    } else {
        ORVAMODEM_SubmitRxUrb(device, port->ReceiveCompletion);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  /* extern "C" */
