/*
 * The end of a receive stream: its pipe is aborted while transfers are outstanding (sent
 * again every 200 ms while the lower device answers busy), the stream is waited idle, and the
 * stream object is freed with everything it points to. The stream's preallocated IRP comes
 * from IoAllocateIrp; its URB, buffers and slots from pool.
 */
#include "urb_internal.h"

namespace {

constexpr LONGLONG kBusyRetryDelay = -200LL * TIMEOUT_UNITS_PER_MS;   /* relative */

VOID FreeIfAny(PVOID Block)
{
    if (Block != NULL)
        ExFreePool(Block);
}

/* PASSIVE_LEVEL. One abort request on the preallocated IRP and URB; returns IoCallDriver's
 * status once the request has come back (ORVAUSB_AbortPipeCompletion sets the event). */
NTSTATUS SendAbort(FdoExtension *Fdo, RxBulkStream *Stream)
{
    KeInitializeEvent(&Stream->AbortDoneEvent, NotificationEvent, FALSE);
    Stream->ShutdownFlag = FALSE;
    IoReuseIrp(Stream->Irp, STATUS_SUCCESS);
    IoSetNextIrpStackLocation(Stream->Irp);
    IoGetCurrentIrpStackLocation(Stream->Irp)->DeviceObject = Stream->DeviceObject;

    PURB urb = Stream->PipeUrb;
    ORVAUSB_BuildPipeRequest(Fdo, urb, URB_FUNCTION_ABORT_PIPE, Stream->Pipe != NULL ? Stream->Pipe->PipeHandle : NULL);

    ORVAUSB_SetNextUrbLocation(Stream->Irp, urb, ORVAUSB_AbortPipeCompletion, Stream);
    NTSTATUS status = IoCallDriver(Fdo->LowerDevice, Stream->Irp);
    KeWaitForSingleObject(&Stream->AbortDoneEvent, Executive, KernelMode, FALSE, NULL);
    return status;
}

VOID FreeStream(RxBulkStream *Stream)
{
    for (USHORT i = 0; i < Stream->SlotCount && i < RX_STREAM_MAX_SLOTS; i++) {
        RxBulkSlot *slot = Stream->Slots[i];
        if (slot == NULL)
            continue;
        for (PVOID buffer : slot->Buffers)
            FreeIfAny(buffer);
        ExFreePool(slot);
    }
    for (PVOID buffer : Stream->Buffers)
        FreeIfAny(buffer);
    FreeIfAny(Stream->PipeUrb);
    if (Stream->Irp != NULL)
        IoFreeIrp(Stream->Irp);
    PUSBD_PIPE_INFORMATION pipe = Stream->Pipe;
    ExFreePool(Stream);
    if (pipe != NULL)
        pipe->PipeFlags = 0;
}

}  // namespace

extern "C" {

/* Any IRQL up to DISPATCH_LEVEL. */
NTSTATUS ORVAUSB_AbortPipeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(&static_cast<RxBulkStream *>(Context)->AbortDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ORVAUSB_AbortPipeAndFreeStream(PDEVICE_OBJECT DeviceObject, RxBulkStream *Stream)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (Stream == NULL || Stream->DeviceObject != DeviceObject || fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    Stream->Running = FALSE;
    if (Stream->Outstanding != 0 && KeResetEvent(&Stream->IdleEvent) == 0 && fdo->LowerDevice != NULL &&
        Stream->Irp != NULL && Stream->PipeUrb != NULL) {
        while (SendAbort(fdo, Stream) == STATUS_DEVICE_BUSY) {
            LARGE_INTEGER delay;
            delay.QuadPart = kBusyRetryDelay;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        KeWaitForSingleObject(&Stream->IdleEvent, Executive, KernelMode, FALSE, NULL);
        KeWaitForSingleObject(&Stream->ShutdownEvent, Executive, KernelMode, FALSE, NULL);
    }
    FreeStream(Stream);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
