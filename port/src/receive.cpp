/*
 * The receive engine's transfers: the one IN transfer prepared, claimed and submitted, its
 * completion (the personality's filter, the AT-command engine's share, insertion, then re-arm or
 * pause), the start, check and restart operations, and the stop of reception. The ring insertion
 * is in receive_ring.cpp; the data pipes and the IN-pipe reset in receive_pipes.cpp.
 */
#include <port/receive.h>

#include <framework/sync_calls.h>
#include <framework/usb_requests.h>

namespace {

constexpr LONGLONG kStopWaitSlice = -10 * TIMEOUT_UNITS_PER_MS;   /* 10 ms, relative */
constexpr char kStopLabel[] = "ORVAMODEM_KillRxIrp";
/* The space the engine wants before it re-arms or restarts: more than two packets. */
constexpr ULONG kPacketsOfSlack = 2;

VOID SetArmed(PortExtension *Port, BOOLEAN Armed)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Port->ReceiveArmed = Armed;
    IoReleaseCancelSpinLock(irql);
}

/* Fills the receive URB for the next transfer (the caller holds the claim): the personality's
 * own, one packet into the side buffer on an interrupt pipe or when no whole packet fits, else as
 * many whole packets as the ring takes at its write position (the insertion's own rule, so a
 * transfer never brings more than the ring accepts). */
NTSTATUS PrepareRxUrb(PortExtension *Port)
{
    PUSBD_PIPE_INFORMATION in = Port->InPipe;
    if (in == NULL)
        return STATUS_NO_SUCH_DEVICE;
    PURB urb = Port->ReceiveUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.PipeHandle = in->PipeHandle;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

    const PortPersonality *p = Port->Personality;
    if (p != NULL && p->BuildReceive != NULL && p->BuildReceive(Port, urb))
        return STATUS_SUCCESS;
    const ULONG packet = in->MaximumPacketSize;
    if (packet == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG packets = 0;
    PUCHAR at = NULL;
    if (in->PipeType != UsbdPipeTypeInterrupt) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->MainLock, &irql);
        ULONG room = RingSpaceAtWrite(Port->Ring).Contiguous;
        at = Port->Ring->Write;
        KeReleaseSpinLock(&Port->MainLock, irql);
        if (room > in->MaximumTransferSize)
            room = in->MaximumTransferSize;
        packets = room / packet;
        if (packets != 0 && PortOsVersion(Port->Fdo) == OS_VERSION_LEGACY)
            packets = 1;
    }
    if (packets == 0) {
        if (Port->SideBuffer == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        at = Port->SideBuffer;
        packets = 1;
    }
    transfer.TransferBuffer = at;
    transfer.TransferBufferLength = packets * packet;
    if (in->PipeType != UsbdPipeTypeInterrupt) {
        Port->PacketsRequested = packets;
        Port->PacketParity ^= packets;
    }
    return STATUS_SUCCESS;
}

/* The caller holds the claim. Prepares and sends the transfer, after an IN-pipe reset when one
 * is due. A failure before anything went down releases the claim; once the transfer (or the reset
 * that precedes it) has gone down, its completion owns the claim and the outcome, and only a
 * submission that ended cancelled is reported (it left nothing armed). */
NTSTATUS ArmReceive(PDEVICE_OBJECT DeviceObject, PortExtension *Port)
{
    NTSTATUS status = PrepareRxUrb(Port);
    if (!NT_SUCCESS(status)) {
        SetArmed(Port, FALSE);
        return status;
    }
    if (Port->InPipeNeedsReset) {
        /* The reset's completion submits the transfer or, failing, releases the claim. (No other
         * reset can be under way: a reset holds the claim until its completion.) */
        Port->InPipeNeedsReset = FALSE;
        ORVAMODEM_ResetRxPipe(DeviceObject);
        return STATUS_SUCCESS;
    }
    status = ORVAMODEM_SubmitRxUrb(DeviceObject, ORVAMODEM_ProcessRx);
    return status == STATUS_CANCELLED ? status : STATUS_SUCCESS;
}

/* The free space reported when nothing was inserted (main spin lock taken). */
ULONG FreeSpaceOf(PortExtension *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const ULONG held = RingBytesHeld(Port->Ring);
    KeReleaseSpinLock(&Port->MainLock, irql);
    return Port->RingSize - held;
}

/* Counts the packets of a short bulk transfer; on OsVersionCode 1 a transfer that ends an odd
 * number of packets early leaves the pipe to be reset. */
VOID CheckShortTransfer(PortExtension *Port, ULONG Length)
{
    const ULONG packet = Port->InPipe->MaximumPacketSize;
    if (packet == 0)
        return;
    ULONG received = (Length + packet - 1) / packet;
    if (received < Port->PacketsRequested && Length % packet == 0)
        received++;   /* a zero-length packet ended the transfer */
    if (received < Port->PacketsRequested && ((Port->PacketsRequested - received) & 1) != 0 &&
        PortOsVersion(Port->Fdo) == OS_VERSION_LEGACY)
        Port->InPipeNeedsReset = TRUE;
}

VOID ForgetDataPipes(PortExtension *Port)
{
    if (Port->SideBuffer != NULL)
        ExFreePoolWithTag(Port->SideBuffer, PORT_POOL_TAG);
    Port->SideBuffer = NULL;
    Port->InPipe = NULL;
    Port->OutPipe = NULL;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_BuildRxUrb(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN armedAlready = port->ReceiveArmed;
    port->ReceiveArmed = TRUE;
    IoReleaseCancelSpinLock(irql);
    if (armedAlready)
        return STATUS_SUCCESS;
    return ArmReceive(DeviceObject, port);
}

NTSTATUS ORVAMODEM_SubmitRxUrb(PDEVICE_OBJECT DeviceObject, PIO_COMPLETION_ROUTINE Routine)
{
    PortExtension *port = PortOf(DeviceObject);
    PIRP irp = port->ReceiveIrp;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN stopping = port->ReceiveStopInProgress;
    if (!stopping)
        port->ReceiveSubmitted = TRUE;
    IoReleaseCancelSpinLock(irql);
    port->ReceiveCompletion = Routine;
    if (stopping) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        ORVAMODEM_RxIrpDone(DeviceObject, irp, DeviceObject);
        KeSetEvent(&port->ReceiveStoppedEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_CANCELLED;
    }
    ORVAMODEM_ReinitializeIrp(port->Fdo, irp);
    ORVAUSB_SetNextUrbLocation(irp, port->ReceiveUrb, ORVAMODEM_RxIrpDone, DeviceObject);
    return IoCallDriver(port->Fdo->LowerDevice, irp);
}

NTSTATUS ORVAMODEM_RxIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Context);
    PortExtension *port = PortOf(device);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    port->ReceiveSubmitted = FALSE;
    IoReleaseCancelSpinLock(irql);
    if (port->ReceiveCompletion(device, Irp, Context) != STATUS_MORE_PROCESSING_REQUIRED)
        KeSetEvent(&port->ReceiveStoppedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ORVAMODEM_ProcessRx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    PortExtension *port = PortOf(DeviceObject);
    FdoExtension *fdo = port->Fdo;
    PURB urb = port->ReceiveUrb;
    const USBD_STATUS usbd = urb->UrbHeader.Status;
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    port->DataReceivedSinceReadCheck = TRUE;
    KeReleaseSpinLock(&port->MainLock, irql);
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && UsbdUnderrun(usbd))
        status = STATUS_SUCCESS;

    const BOOLEAN mbn = PortInMbnMode(port);
    if (mbn && !NT_SUCCESS(status) && port->At.CommandInFlight) {
        port->At.ResponseLength = 0;
        KeSetEvent(&port->At.ResponseEvent, IO_NO_INCREMENT, FALSE);
    }
    if (port->InPipe == NULL) {
        SetArmed(port, FALSE);
        return STATUS_SUCCESS;
    }

    PUCHAR data = NULL;
    ULONG length = 0;
    if (NT_SUCCESS(status)) {
        data = static_cast<PUCHAR>(urb->UrbBulkOrInterruptTransfer.TransferBuffer);
        length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        const PortPersonality *p = port->Personality;
        if (p != NULL && p->ReceiveFilter != NULL) {
            status = p->ReceiveFilter(port, data, length, &data, &length, 0);
        } else if (port->InPipe->PipeType == UsbdPipeTypeInterrupt) {
            if (length > 0) {
                port->LastInterruptFirstByte = data[0];
                data++;
                length--;
            }
        } else {
            CheckShortTransfer(port, length);
        }
    }

    ULONG free;
    if (!NT_SUCCESS(status)) {
        free = FreeSpaceOf(port);
    } else if (mbn) {
        status = ORVAMODEM_CollectMbnRx(port, data, length);
        free = FreeSpaceOf(port);
    } else if (port->At.CommandInFlight && length > 0) {
        BOOLEAN consumed = FALSE;
        status = ORVAMODEM_CollectAtResponse(port, data, length, &consumed);
        free = consumed ? FreeSpaceOf(port) : ORVAMODEM_InsertRing(port, data, length);
    } else {
        free = ORVAMODEM_InsertRing(port, data, length);
    }

    const BOOLEAN halted = UsbdHaltGroup(usbd);
    const BOOLEAN goOn = (NT_SUCCESS(status) || halted) && free > kPacketsOfSlack * port->InPipe->MaximumPacketSize;
    port->LastInStatus = usbd;
    if (halted)
        port->InPipeNeedsReset = TRUE;
    if (status == STATUS_CANCELLED) {
        SetArmed(port, FALSE);
        return STATUS_CANCELLED;
    }
    if (goOn && !fdo->Removed) {
        /* The engine still holds the claim. A failure before anything went down released it. */
        NTSTATUS armed = ArmReceive(DeviceObject, port);
        return armed == STATUS_SUCCESS ? STATUS_MORE_PROCESSING_REQUIRED : armed;
    }
    SetArmed(port, FALSE);
    if (!fdo->Removed && port->EnableCR3027 != 0 && UsbdGoneGroup(usbd))
        port->EnableSurpriseRemovalHeuristics |= SURPRISE_REMOVAL_DEVICE_GONE;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_StartRx(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || port->InPipe == NULL)
        return STATUS_NO_SUCH_DEVICE;
    if (port->ReceiveStarted)
        return STATUS_SUCCESS;
    return ORVAMODEM_RestartRx(DeviceObject);
}

NTSTATUS ORVAMODEM_CheckRxSpace(PDEVICE_OBJECT DeviceObject, ULONG BytesInRing)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || port->Fdo->Removed || port->InPipe == NULL)
        return STATUS_UNSUCCESSFUL;
    const ULONG slack = kPacketsOfSlack * port->InPipe->MaximumPacketSize;
    /* A ring of two packets or less restarts only once a read has emptied it. */
    const BOOLEAN room = port->RingSize > slack ? BytesInRing < port->RingSize - slack : BytesInRing == 0;
    return room ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ORVAMODEM_RestartRx(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_INVALID_PARAMETER;
    KeClearEvent(&port->ReceiveStoppedEvent);
    NTSTATUS status = ORVAMODEM_BuildRxUrb(DeviceObject);
    if (NT_SUCCESS(status)) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        port->ReceiveStarted = TRUE;
        IoReleaseCancelSpinLock(irql);
    }
    return status;
}

NTSTATUS ORVAMODEM_KillRxIrp(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_SUCCESS;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (port->ReceiveStopping) {
        IoReleaseCancelSpinLock(irql);
        return STATUS_SUCCESS;
    }
    /* Armed: a transfer is outstanding or about to go down (its submission sees the stop). */
    const BOOLEAN cancel = port->ReceiveArmed;
    if (cancel) {
        port->ReceiveStopping = TRUE;
        port->ReceiveStopInProgress = TRUE;
    } else {
        port->ReceiveStarted = FALSE;
    }
    IoReleaseCancelSpinLock(irql);

    if (cancel) {
        NTSTATUS waited;
        do {
            IoAcquireCancelSpinLock(&irql);
            const BOOLEAN submitted = port->ReceiveSubmitted;
            IoReleaseCancelSpinLock(irql);
            if (submitted)
                IoCancelIrp(port->ReceiveIrp);
            LARGE_INTEGER slice;
            slice.QuadPart = kStopWaitSlice;
            waited = ORVAUSB_WaitForObject(&port->ReceiveStoppedEvent, &slice, port->Fdo->DebugLevel, kStopLabel);
        } while (waited == STATUS_TIMEOUT);
        IoAcquireCancelSpinLock(&irql);
        port->ReceiveStopInProgress = FALSE;
        port->ReceiveStarted = FALSE;
        port->ReceiveStopping = FALSE;
        IoReleaseCancelSpinLock(irql);
    }
    ForgetDataPipes(port);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
