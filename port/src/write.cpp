/*
 * The write path: the write hook, the write queue's start and next routines, the pieces (at most
 * the OUT pipe's maximum transfer each, carried by the write request itself; a final whole number
 * of packets followed by a zero-length packet or shortened by a byte; the personality's own
 * framing or the byte padding), their completion, the write DPCs and the transmit-empty check.
 *
 * A sending write has two holders: the transmission (0x1, let go by the write-complete DPC) and
 * the total timer (0x4). The time-out DPC that cancels the write keeps 0x4 until its IoCancelIrp
 * has returned, so the write cannot complete (and go) while that call still uses it.
 */
#include <port/dispatch.h>
#include <port/modem_status.h>
#include <port/personality.h>
#include <port/read_write.h>

#include <framework/usb_requests.h>

namespace {

constexpr ULONG kPaddingBufferBytes = 8192;
constexpr ULONG kPaddedPairBytes = 4;       /* pad, pad, data, data */
constexpr ULONG kPaddingOverhead = 2;       /* the two pad bytes of each group */
constexpr ULONG kCr10011CtsFollowsNetwork = 0x80000000u;
constexpr ULONG kCr10011RetryBits = 0x3F;
constexpr ULONG kWriteHeuristicsShorten = 0x1;
constexpr ULONG kWriteHeuristicsZeroLength = 0x2;

UCHAR MajorOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->MajorFunction; }
ULONG WriteLengthOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length; }

BOOLEAN ZeroLengthPacketsAllowed(const PortExtension *Port)
{
    return (Port->EnableWriteHeuristics & kWriteHeuristicsZeroLength) && OsVersionInPortRange(PortOsVersion(Port->Fdo));
}

/* A piece of Length bytes ends in a whole packet (any packet size, interrupt pipes included). */
BOOLEAN WholePackets(ULONG Length, const USBD_PIPE_INFORMATION *Pipe)
{
    return Pipe->MaximumPacketSize != 0 && Length % Pipe->MaximumPacketSize == 0;
}

/* The OUT transfer URB's common part; without an OUT pipe only the personality can build. */
VOID StartTransmitUrb(PortExtension *Port, PURB Urb)
{
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    if (Port->OutPipe == NULL)
        return;
    Urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    Urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    Urb->UrbBulkOrInterruptTransfer.PipeHandle = Port->OutPipe->PipeHandle;
    Urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
}

/* The user bytes a padded piece delivered when Transferred of its bytes went out: two per whole
 * group, and those of a cut group past its two pad bytes. */
ULONG PaddedBytesDelivered(ULONG Consumed, ULONG Transferred)
{
    const ULONG groups = Transferred / kPaddedPairBytes;
    const ULONG rest = Transferred % kPaddedPairBytes;
    ULONG delivered = groups * (kPaddedPairBytes - kPaddingOverhead) + (rest > kPaddingOverhead ? rest - kPaddingOverhead : 0);
    return delivered < Consumed ? delivered : Consumed;
}

/* Finishes the write: all bytes written so far, and the write-complete DPC. */
NTSTATUS FinishWrite(PortExtension *Port, PIRP Write, NTSTATUS Status)
{
    Write->IoStatus.Status = Status;
    Write->IoStatus.Information = (ULONG_PTR)(Port->WriteNext - static_cast<PUCHAR>(Write->AssociatedIrp.SystemBuffer));
    KeInsertQueueDpc(&Port->WriteCompleteDpc, NULL, NULL);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Called with the cancel spin lock held (acquired into CancelIrql), which it releases. Lets go of
 * Bit for the current write with the status the write carries. */
VOID ReleaseWrite(PortExtension *Port, KIRQL CancelIrql, PKTIMER TotalTimer, ULONG Bit)
{
    PIRP write = Port->CurrentWrite;
    ORVAMODEM_CompleteCurrentIrp(Port, NULL, CancelIrql, write != NULL ? write->IoStatus.Status : STATUS_SUCCESS,
                                 &Port->CurrentWrite, &Port->WriteQueue, NULL, TotalTimer, ORVAMODEM_StartWrite,
                                 ORVAMODEM_NextWrite, Bit);
}

VOID ClearWriteReference(PortExtension *Port, PIRP Write, ULONG Bit)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    ORVAMODEM_SetReferenceWord(Write, ORVAMODEM_ReferenceWord(Write) & ~(ULONG_PTR)Bit);
    KeReleaseSpinLock(&Port->MainLock, irql);
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVAMODEM_QueueTransferRequest(DeviceObject, Irp, WriteLengthOf(Irp), TRUE);
}

/* The status of the first write handled is the result. */
NTSTATUS ORVAMODEM_StartWrite(PortExtension *Port)
{
    NTSTATUS first = STATUS_PENDING;
    BOOLEAN firstDone = FALSE;
    PIRP write = Port->CurrentWrite;
    while (write != NULL) {
        const ULONG length = WriteLengthOf(write);
        KIRQL irql;
        KeAcquireSpinLock(&Port->MainLock, &irql);
        const ULONG M = Port->Timeouts.WriteTotalTimeoutMultiplier, K = Port->Timeouts.WriteTotalTimeoutConstant;
        const BOOLEAN timed = M != 0 || K != 0;
        if (timed)
            Port->WriteTotalTimeout = ORVAMODEM_RelativeDueTime((ULONGLONG)M * length + K);
        ORVAMODEM_SetReferenceWord(write, 0);
        KeReleaseSpinLock(&Port->MainLock, irql);

        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        if (Port->EnableCR10011 & kCr10011CtsFollowsNetwork)
            Port->WriteTimeoutRetriesLeft = Port->EnableCR10011 & kCr10011RetryBits;
        const PortPersonality *p = Port->Personality;
        NTSTATUS status;
        if (write->Cancel)
            status = STATUS_CANCELLED;
        else if (Port->Fdo->Removed)
            status = STATUS_DELETE_PENDING;
        else if (Port->Fdo->NotStarted || (Port->OutPipe == NULL && (p == NULL || p->BuildTransmit == NULL)))
            status = STATUS_CANCELLED;
        else
            status = STATUS_PENDING;
        if (status == STATUS_PENDING) {
            if (!firstDone)
                IoMarkIrpPending(write);
            if (timed) {
                LARGE_INTEGER due;
                due.QuadPart = Port->WriteTotalTimeout;
                KeSetTimer(&Port->WriteTotalTimer, due, &Port->WriteTimeoutDpc);
                KeAcquireSpinLock(&Port->MainLock, &irql);
                ORVAMODEM_SetReferenceWord(write, ORVAMODEM_ReferenceWord(write) | SERIAL_REF_TOTAL_TIMER);
                KeReleaseSpinLock(&Port->MainLock, irql);
            }
            Port->WriteTimedOut = FALSE;
            ORVAMODEM_TransmitWrite(Port, cancelIrql);
            return firstDone ? first : STATUS_PENDING;
        }
        IoReleaseCancelSpinLock(cancelIrql);
        write->IoStatus.Status = status;
        write->IoStatus.Information = 0;
        if (!firstDone)
            first = status;
        firstDone = TRUE;
        ORVAMODEM_NextWrite(Port, &Port->CurrentWrite, &Port->WriteQueue, &write, TRUE);
    }
    return first;
}

NTSTATUS ORVAMODEM_TransmitWrite(PortExtension *Port, KIRQL CancelIrql)
{
    PIRP write = Port->CurrentWrite;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->WriteLength = WriteLengthOf(write);
    Port->WriteBytesLeft = Port->WriteLength;
    Port->WriteNext = static_cast<PUCHAR>(write->AssociatedIrp.SystemBuffer);
    ORVAMODEM_SetReferenceWord(write, ORVAMODEM_ReferenceWord(write) | SERIAL_REF_PROCESSING);
    KeReleaseSpinLock(&Port->MainLock, irql);
    Port->TransmittedSinceEmptyCheck = TRUE;
    IoReleaseCancelSpinLock(CancelIrql);

    NTSTATUS status = ORVAMODEM_BuildTxUrb(Port->DeviceObject, write, Port->TransmitUrb, Port->WriteNext,
                                           Port->WriteBytesLeft);
    if (status == STATUS_MORE_PROCESSING_REQUIRED)
        return STATUS_PENDING;
    if (!NT_SUCCESS(status))
        FinishWrite(Port, write, status);
    else
        IoCallDriver(Port->Fdo->LowerDevice, write);
    return STATUS_PENDING;
}

NTSTATUS ORVAMODEM_BuildTxUrb(PDEVICE_OBJECT DeviceObject, PIRP Write, PURB Urb, PUCHAR Data, ULONG Length)
{
    PortExtension *port = PortOf(DeviceObject);
    const PortPersonality *p = port->Personality;
    const BOOLEAN ownFraming = p != NULL && p->BuildTransmit != NULL;
    StartTransmitUrb(port, Urb);
    if (port->OutPipe == NULL && !ownFraming)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    if (ownFraming) {
        status = p->BuildTransmit(port, Write, Urb, Data, Length);
    } else if (port->BytePadding != 0) {
        status = ORVAMODEM_BuildPaddedTxUrb(port, Write, Urb, Data, Length);
    } else {
        struct _URB_BULK_OR_INTERRUPT_TRANSFER &transfer = Urb->UrbBulkOrInterruptTransfer;
        const ULONG n = Length < port->OutPipe->MaximumTransferSize ? Length : port->OutPipe->MaximumTransferSize;
        transfer.TransferBuffer = Data;
        transfer.TransferBufferLength = n;
        if (n == Length && WholePackets(n, port->OutPipe)) {
            if (ZeroLengthPacketsAllowed(port))
                port->ZeroLengthPacketDue = TRUE;
            else if ((port->EnableWriteHeuristics & kWriteHeuristicsShorten) && n > 1)
                transfer.TransferBufferLength = n - 1;   /* the last byte follows as a short piece */
        }
    }
    if (status == STATUS_MORE_PROCESSING_REQUIRED || !NT_SUCCESS(status))
        return status;
    ORVAUSB_SetNextUrbLocation(Write, Urb, ORVAMODEM_WriteUrbDone, port);   /* the request carries the piece */
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_BuildZeroLengthUrb(PDEVICE_OBJECT DeviceObject, PIRP Write, PURB Urb)
{
    PortExtension *port = PortOf(DeviceObject);
    const PortPersonality *p = port->Personality;
    StartTransmitUrb(port, Urb);
    NTSTATUS status = STATUS_SUCCESS;
    if (p != NULL && p->BuildTransmit != NULL)
        status = p->BuildTransmit(port, Write, Urb, NULL, 0);
    else if (port->BytePadding != 0)
        status = ORVAMODEM_BuildPaddedTxUrb(port, Write, Urb, NULL, 0);
    port->ZeroLengthPacketDue = FALSE;
    if (status == STATUS_MORE_PROCESSING_REQUIRED || !NT_SUCCESS(status))
        return status;
    ORVAUSB_SetNextUrbLocation(Write, Urb, ORVAMODEM_WriteUrbDone, port);   /* the request carries the piece */
    return STATUS_SUCCESS;
}

/* Groups of pad, pad and two data bytes (a last single byte: pad, pad, data) while they fit the
 * pipe's maximum transfer and the padding buffer. */
NTSTATUS ORVAMODEM_BuildPaddedTxUrb(PortExtension *Port, PIRP Write, PURB Urb, PUCHAR Data, ULONG Length)
{
    UNREFERENCED_PARAMETER(Write);
    PUCHAR out = Port->PaddingBuffer;
    if (out == NULL || Port->OutPipe == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    ULONG limit = Port->OutPipe->MaximumTransferSize;
    if (limit > kPaddingBufferBytes)
        limit = kPaddingBufferBytes;
    ULONG consumed = 0, padded = 0;
    while (consumed < Length) {
        const ULONG data = Length - consumed >= 2 ? 2 : 1;
        if (padded + kPaddingOverhead + data > limit)
            break;
        out[padded++] = Port->PadByte;
        out[padded++] = Port->PadByte;
        for (ULONG i = 0; i < data; i++)
            out[padded++] = Data[consumed++];
    }
    if (Length != 0 && consumed == 0)
        return STATUS_INVALID_PARAMETER;   /* not even one group fits a transfer */
    Port->PaddingDataConsumed = consumed;
    Port->PaddedLength = padded;
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = out;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = padded;
    if (!Port->ZeroLengthPacketDue && ZeroLengthPacketsAllowed(Port) && WholePackets(padded, Port->OutPipe))
        Port->ZeroLengthPacketDue = TRUE;
    return STATUS_SUCCESS;
}

/* A halted piece resets the OUT pipe first (the reset's completion goes on with the write); a
 * reset that cannot start leaves the write to finish with the piece's status. */
NTSTATUS ORVAMODEM_WriteUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *port = static_cast<PortExtension *>(Context);
    if (Irp != port->CurrentWrite)
        return STATUS_MORE_PROCESSING_REQUIRED;
    const USBD_STATUS usbd = port->TransmitUrb->UrbHeader.Status;
    port->LastOutStatus = usbd;
    const NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && PortPipeHalted(usbd) &&
        status != STATUS_DEVICE_DATA_ERROR && status != STATUS_DEVICE_NOT_CONNECTED && port->OutPipe != NULL &&
        ORVAMODEM_StartOutReset(port->Fdo))
        return STATUS_MORE_PROCESSING_REQUIRED;
    return ORVAMODEM_ContinueWrite(port->DeviceObject, Irp, port);
}

NTSTATUS ORVAMODEM_ContinueWrite(PDEVICE_OBJECT DeviceObject, PIRP Write, PortExtension *Port)
{
    PURB urb = Port->TransmitUrb;
    NTSTATUS status = Write->IoStatus.Status;
    const BOOLEAN cancelled = Write->Cancel || status == STATUS_CANCELLED;
    if (cancelled && Port->WriteTimedOut)
        status = STATUS_TIMEOUT;
    /* A piece still pending at the stack has delivered nothing. */
    const ULONG transferred =
        USBD_PENDING(urb->UrbHeader.Status) ? 0 : urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    const PortPersonality *p = Port->Personality;
    if (p != NULL && p->TransmitDelivered != NULL)
        p->TransmitDelivered(Port, Write, urb);
    else if (Port->BytePadding != 0)
        Write->IoStatus.Information = PaddedBytesDelivered(Port->PaddingDataConsumed, transferred);
    else
        Write->IoStatus.Information = transferred;
    const ULONG delivered = (ULONG)Write->IoStatus.Information;

    Port->LastOutStatus = USBD_STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const ULONG counted = delivered < Port->WriteBytesLeft ? delivered : Port->WriteBytesLeft;
    Port->WriteNext += counted;
    Port->Stats.TransmittedCount += counted;
    Port->WriteBytesLeft -= counted;
    const ULONG left = Port->WriteBytesLeft;
    KeReleaseSpinLock(&Port->MainLock, irql);
    if (!NT_SUCCESS(status))
        return FinishWrite(Port, Write, status);
    if (left == 0 && status != STATUS_TIMEOUT)
        status = STATUS_SUCCESS;

    if (status != STATUS_TIMEOUT && (left != 0 || Port->ZeroLengthPacketDue)) {
        const NTSTATUS built = Port->ZeroLengthPacketDue
                                   ? ORVAMODEM_BuildZeroLengthUrb(DeviceObject, Write, urb)
                                   : ORVAMODEM_BuildTxUrb(DeviceObject, Write, urb, Port->WriteNext, left);
        if (built == STATUS_MORE_PROCESSING_REQUIRED)
            return built;
        if (NT_SUCCESS(built)) {
            IoCallDriver(Port->Fdo->LowerDevice, Write);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        status = built;
    }
    return FinishWrite(Port, Write, status);
}

/* A write the time-out DPC has cancelled keeps that DPC's hold until its IoCancelIrp returned. */
VOID ORVAMODEM_WriteCompleteDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ReleaseWrite(port, irql, &port->WriteTotalTimer, SERIAL_REF_PROCESSING);
}

VOID ORVAMODEM_WriteTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP write = port->CurrentWrite;
    if (write == NULL) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    KIRQL mainIrql;
    KeAcquireSpinLock(&port->MainLock, &mainIrql);
    const ULONG left = port->WriteBytesLeft;
    const ULONG_PTR word = ORVAMODEM_ReferenceWord(write);
    const BOOLEAN cts = (port->ReportedModemStatus & SERIAL_CTS_STATE) != 0;
    KeReleaseSpinLock(&port->MainLock, mainIrql);
    if (left == 0) {
        if ((word & SERIAL_REF_PROCESSING) == 0) {
            ReleaseWrite(port, irql, NULL, SERIAL_REF_TOTAL_TIMER);
            return;
        }
        ClearWriteReference(port, write, SERIAL_REF_TOTAL_TIMER);
        IoReleaseCancelSpinLock(irql);
        return;
    }
    if (port->EnableCR10011 & kCr10011CtsFollowsNetwork) {
        /* Renewed while CTS is off, until the retries run out (a count already at 0 renews no more). */
        const ULONG retries = port->WriteTimeoutRetriesLeft;
        port->WriteTimeoutRetriesLeft = retries != 0 ? retries - 1 : 0;
        if (retries > 1 && !cts) {
            LARGE_INTEGER due;
            due.QuadPart = port->WriteTotalTimeout;
            KeSetTimer(&port->WriteTotalTimer, due, &port->WriteTimeoutDpc);
            IoReleaseCancelSpinLock(irql);
            return;
        }
    }
    port->WriteTimedOut = TRUE;
    IoReleaseCancelSpinLock(irql);
    IoCancelIrp(write);
    IoAcquireCancelSpinLock(&irql);
    ReleaseWrite(port, irql, NULL, SERIAL_REF_TOTAL_TIMER);
}

VOID ORVAMODEM_NextWrite(PortExtension *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *NewCurrent, BOOLEAN Complete)
{
    KIRQL irql;
    for (;;) {
        PIRP old = *Current;
        if (old != NULL && MajorOf(old) == IRP_MJ_WRITE) {
            IoAcquireCancelSpinLock(&irql);
            Port->QueuedOutputCount -= WriteLengthOf(old);
            IoReleaseCancelSpinLock(irql);
        }
        PIRP next = NULL;
        ORVAMODEM_NextIrp(Port, Current, Queue, &next, Complete);
        if (next == NULL)
            break;
        if (MajorOf(next) != IRP_MJ_FLUSH_BUFFERS) {
            *NewCurrent = next;
            return;
        }
        next->IoStatus.Status = STATUS_SUCCESS;
        next->IoStatus.Information = 0;
    }
    *NewCurrent = NULL;
    IoAcquireCancelSpinLock(&irql);
    ORVAUSB_CallUnderSpinLock(&Port->SecondLock, ORVAMODEM_CheckTxEmpty, Port);
    IoReleaseCancelSpinLock(irql);
}

BOOLEAN ORVAMODEM_CheckTxEmpty(PVOID Context)
{
    auto *port = static_cast<PortExtension *>(Context);
    if ((port->WaitMask & SERIAL_EV_TXEMPTY) && port->TransmittedSinceEmptyCheck && port->ImmediateCharCount == 0 &&
        port->CurrentWrite == NULL && IsListEmpty(&port->WriteQueue))
        ORVAMODEM_SignalEvents(port, SERIAL_EV_TXEMPTY, TRUE);
    port->TransmittedSinceEmptyCheck = FALSE;
    return FALSE;
}

}  /* extern "C" */
