/*
 * The immediate character as a bulk OUT transfer on the request itself, and its completion. The
 * URB and the copy of the data are one pool block, the port's in-flight mark is the held request
 * and that block, changed under the main spin lock.
 */
#include <port/immediate_char.h>

#include <framework/usb_requests.h>

namespace {

constexpr ULONG kImmediateUrbBytes = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_SendImmediateTransfer(PortExtension *Port, PIRP Irp, PUCHAR Complete, const UCHAR *Data,
                                         ULONG Length)
{
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kImmediateUrbBytes + Length, PORT_POOL_TAG));
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, kImmediateUrbBytes);
    PUCHAR copy = reinterpret_cast<PUCHAR>(urb) + kImmediateUrbBytes;
    RtlCopyMemory(copy, Data, Length);

    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    NTSTATUS refusal = STATUS_SUCCESS;
    if (Port->OutPipe == NULL)
        refusal = STATUS_CANCELLED;   /* as a write: the pipe is gone (closed, powered down) */
    else if (Port->ImmediateIrp != NULL)
        refusal = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(refusal)) {
        Port->ImmediateIrp = Irp;
        Port->ImmediateUrb = urb;
    }
    const USBD_PIPE_HANDLE pipe = Port->OutPipe != NULL ? Port->OutPipe->PipeHandle : NULL;
    KeReleaseSpinLock(&Port->MainLock, irql);
    if (!NT_SUCCESS(refusal)) {
        ExFreePoolWithTag(urb, PORT_POOL_TAG);
        return refusal;
    }

    struct _URB_BULK_OR_INTERRUPT_TRANSFER &transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = (USHORT)kImmediateUrbBytes;
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = pipe;
    transfer.TransferFlags = 0;
    transfer.TransferBuffer = copy;
    transfer.TransferBufferLength = Length;
    Port->Stats.TransmittedCount++;
    *Complete = 0;
    ORVAUSB_SetNextUrbLocation(Irp, urb, ORVAMODEM_ImmediateCharDone, Port);
    IoMarkIrpPending(Irp);
    IoCallDriver(Port->Fdo->LowerDevice, Irp);
    return STATUS_PENDING;
}

NTSTATUS ORVAMODEM_ImmediateCharDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *port = static_cast<PortExtension *>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    PURB urb = port->ImmediateIrp == Irp ? port->ImmediateUrb : NULL;
    if (urb != NULL) {
        port->ImmediateIrp = NULL;
        port->ImmediateUrb = NULL;
    }
    KeReleaseSpinLock(&port->MainLock, irql);
    if (urb != NULL)
        ExFreePoolWithTag(urb, PORT_POOL_TAG);
    Irp->IoStatus.Information = 0;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
