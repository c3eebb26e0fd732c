/*
 * The read loop of the notification pipe: one interrupt IN transfer outstanding on the
 * object's own IRP and URB, sent straight to the lower device without the framework's
 * time-outs; a pipe reset first after a start and after each transaction error within the
 * NotifyIoRetries budget. Each completion calls the object's next routine; the loop ends (the
 * stopped event is set) on a failed read or reset, a cancelled read, the stopping flag or the
 * framework's removed mark. Up to DISPATCH_LEVEL; the IRP is always the object's, so every
 * completion returns STATUS_MORE_PROCESSING_REQUIRED.
 */
#include "cdc_internal.h"

namespace {

constexpr ULONG kUsbdCodeBits = 0x0FFFFFFF;
constexpr ULONG kUsbdXactErrorCode = 0x11;
constexpr ULONG kUsbdDataUnderrunCode = 0x9;

BOOLEAN UsbdCodeIs(LONG UsbdStatus, ULONG Code) { return ((ULONG)UsbdStatus & kUsbdCodeBits) == Code; }

/* Reinitialises the object's IRP and prepares its next location for the URB. The caller holds
 * the spin lock. */
VOID PrepareIrp(CdcClassObject *Object, PURB Urb, PIO_COMPLETION_ROUTINE Completion)
{
    PIRP irp = Object->NotificationIrp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = Object->DeviceObject;
    ORVAUSB_SetNextUrbLocation(irp, Urb, Completion, Object);
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_RestartNotification(CdcClassObject *Object, BOOLEAN ResetFirst)
{
    PURB urb = Object->NotificationUrb;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &transfer = urb->UrbBulkOrInterruptTransfer;
    RtlZeroMemory(urb, sizeof transfer);
    transfer.Hdr.Length = (USHORT)sizeof transfer;
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = Object->NotificationPipe.PipeHandle;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    transfer.TransferBuffer = Object->NotificationBuffer;
    transfer.TransferBufferLength = Object->NotificationPipe.MaximumPacketSize;
    return ResetFirst ? ORVACDC_ResetNotificationPipe(Object, ORVACDC_NotificationDone)
                      : ORVACDC_ReadNotification(Object, ORVACDC_NotificationDone);
}

/* At DISPATCH_LEVEL the reset goes down from a critical work item (STATUS_PENDING). */
NTSTATUS ORVACDC_ResetNotificationPipe(CdcClassObject *Object, CdcNotificationStep *Next)
{
    FdoExtension *fdo = FdoOfObject(Object);
    PURB urb = Object->PipeResetUrb;
    ORVAUSB_BuildPipeRequest(fdo, urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Object->NotificationPipe.PipeHandle);

    PIRP irp = Object->NotificationIrp;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    PrepareIrp(Object, urb, ORVACDC_ResetNotificationPipeDone);
    Object->NextRoutine = Next;
    KeReleaseSpinLock(&Object->NotificationLock, irql);

    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        return IoCallDriver(fdo->LowerDevice, irp);
    NTSTATUS status = ORVAUSB_QueuePassiveForward(Object->DeviceObject, irp, NULL);
    if (NT_SUCCESS(status))
        return STATUS_PENDING;
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    ORVACDC_ResetNotificationPipeDone(fdo->LowerDevice, irp, Object);
    return STATUS_INSUFFICIENT_RESOURCES;
}

/* A failed reset ends the loop; the event is the last thing touched. */
NTSTATUS ORVACDC_ResetNotificationPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *object = static_cast<CdcClassObject *>(Context);
    if (NT_SUCCESS(Irp->IoStatus.Status))
        ORVACDC_ReadNotification(object, object->NextRoutine);
    else
        KeSetEvent(&object->StoppedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Stopping or removed: the read is not sent and its completion runs at once (STATUS_CANCELLED). */
NTSTATUS ORVACDC_ReadNotification(CdcClassObject *Object, CdcNotificationStep *Next)
{
    FdoExtension *fdo = FdoOfObject(Object);
    PIRP irp = Object->NotificationIrp;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    const BOOLEAN ending = Object->Stopping || fdo->Removed;
    if (ending)
        IoReuseIrp(irp, STATUS_CANCELLED);
    else
        PrepareIrp(Object, Object->NotificationUrb, ORVACDC_ReadNotificationIrpDone);
    Object->NextRoutine = Next;
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    if (ending) {
        ORVACDC_ReadNotificationIrpDone(fdo->LowerDevice, irp, Object);
        return STATUS_CANCELLED;
    }
    return IoCallDriver(fdo->LowerDevice, irp);
}

/* The loop goes on while the next routine answers STATUS_MORE_PROCESSING_REQUIRED; otherwise
 * the stopped event is set, the last thing touched. */
NTSTATUS ORVACDC_ReadNotificationIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto *object = static_cast<CdcClassObject *>(Context);
    if (object->NextRoutine(DeviceObject, Irp, object) != STATUS_MORE_PROCESSING_REQUIRED)
        KeSetEvent(&object->StoppedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The retry budget counts consecutive transaction errors only. */
NTSTATUS ORVACDC_NotificationDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, CdcClassObject *Object)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PURB urb = Object->NotificationUrb;
    const LONG usbd = urb->UrbHeader.Status;
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status) && UsbdCodeIs(usbd, kUsbdXactErrorCode) && Object->NotificationRetries != 0) {
        Object->NotificationRetries--;
        ORVACDC_RestartNotification(Object, TRUE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && UsbdCodeIs(usbd, kUsbdDataUnderrunCode))
        status = STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (length > Object->NotificationPipe.MaximumPacketSize)
            length = Object->NotificationPipe.MaximumPacketSize;
        ORVACDC_DispatchNotification(Object, Object->NotificationBuffer, length);
    }
    Object->LastNotificationStatus = usbd;
    if (!NT_SUCCESS(status))
        return STATUS_SUCCESS;
    Object->NotificationRetries = FrameworkParameterOf(FdoOfObject(Object), NotifyIoRetriesParam);
    ORVACDC_RestartNotification(Object, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  /* extern "C" */
