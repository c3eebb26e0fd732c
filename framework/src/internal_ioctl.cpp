/*
 * Internal USB control codes other than URB submission (the port-status query, a port cycle):
 * sent on an IRP of the layer's own pool, with no time-out, no failed-mark test and no I/O
 * reference; the callback hears the outcome. The bus build sends the port-status query only,
 * and always into a SyncWaitRecord.
 */
#include "urb_internal.h"

extern "C" {

NTSTATUS ORVAUSB_SendInternalIoctl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument1,
                                   UrbDoneCallback *Callback, PVOID Context)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Callback == NULL)
        return STATUS_INVALID_PARAMETER;
    IO_STATUS_BLOCK refused;
    refused.Information = 0;
    refused.Status = STATUS_SUCCESS;
    PIRP irp = NULL;
    InternalIoctlContext *context = NULL;
    if (fdo->Removed)
        refused.Status = STATUS_DEVICE_BUSY;
    else if (fdo->LowerDevice == NULL)
        refused.Status = STATUS_INVALID_PARAMETER;
    else if ((irp = ORVAUSB_AllocateLayerIrp(DeviceObject, fdo->LowerDevice)) == NULL)
        refused.Status = STATUS_INSUFFICIENT_RESOURCES;
    else if ((context = static_cast<InternalIoctlContext *>(
                  ExAllocatePoolWithTag(NonPagedPool, sizeof(InternalIoctlContext), fdo->PoolTag))) == NULL)
        refused.Status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(refused.Status)) {
        if (irp != NULL)
            ExFreePoolWithTag(irp, URB_IRP_POOL_TAG);
        Callback(DeviceObject, static_cast<PURB>(Argument1), Context, &refused, FALSE);
        return refused.Status;
    }

    RtlZeroMemory(context, sizeof *context);
    context->References = 1;
    context->DeviceObject = DeviceObject;
    context->Argument = Argument1;
    context->Callback = Callback;
    context->Context = Context;
    KeInitializeTimer(&context->Timer);

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.Others.Argument1 = Argument1;
    IoSetCompletionRoutine(irp, ORVAUSB_InternalIoctlCompletion, context, TRUE, TRUE, TRUE);
    return IoCallDriver(fdo->LowerDevice, irp);
}

#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_SubmitInternalIoctl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument1,
                                     SyncWaitRecord *Record)
{
    if (Record == NULL)
        return STATUS_INVALID_PARAMETER;
    if (IoControlCode != IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        IO_STATUS_BLOCK refused;
        refused.Status = STATUS_INVALID_PARAMETER;
        refused.Information = 0;
        ORVAUSB_SignalSyncWait(DeviceObject, static_cast<PURB>(Argument1), Record, &refused, FALSE);
        return refused.Status;
    }
    return ORVAUSB_SendInternalIoctl(DeviceObject, IoControlCode, Argument1, ORVAUSB_SignalSyncWait, Record);
}
#else
NTSTATUS ORVAUSB_SubmitInternalIoctl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument1,
                                     UrbDoneCallback *Callback, PVOID Context)
{
    return ORVAUSB_SendInternalIoctl(DeviceObject, IoControlCode, Argument1, Callback, Context);
}
#endif

/* Any IRQL up to DISPATCH_LEVEL. Hands the outcome to the callback and frees the IRP and the
 * context, which are the layer's own. */
NTSTATUS ORVAUSB_InternalIoctlCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *context = static_cast<InternalIoctlContext *>(Context);
    KeCancelTimer(&context->Timer);
    IO_STATUS_BLOCK ioStatus = Irp->IoStatus;
    context->Callback(context->DeviceObject, static_cast<PURB>(context->Argument), context->Context, &ioStatus, TRUE);
    if (InterlockedDecrement(&context->References) == 0) {
        ExFreePoolWithTag(Irp, URB_IRP_POOL_TAG);
        ExFreePool(context);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  /* extern "C" */
