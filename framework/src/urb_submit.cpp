/*
 * Sending an URB: the time-out rule, the hop to a critical work item above PASSIVE_LEVEL,
 * the IRP the layer builds in its own pool, its completion, and the time-out that cancels it
 * (after the default time-out also logging the one event-log entry and failing the device).
 */
#include <framework/io_references.h>

#include "urb_internal.h"

namespace {

ULONG DefaultTimeoutMs(const FdoExtension *Fdo)
{
    return Fdo->FrameworkParameters != NULL ? Fdo->FrameworkParameters[CUSBDTimeoutInMsecParam].Value
                                            : (ULONG)FrameworkParameterTable[CUSBDTimeoutInMsecParam].Default;
}

/* Any IRQL up to DISPATCH_LEVEL. A request that was not sent: its URB says nothing, the caller
 * hears the reason with the completed flag 0. */
VOID ReportNotSent(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback, PVOID Context, NTSTATUS Reason)
{
    Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = Reason;
    ioStatus.Information = 0;
    Callback(DeviceObject, Urb, Context, &ioStatus, FALSE);
}

/* The last holder of the context frees the IRP and the context, then lets the request's I/O
 * reference go (which may let a removal proceed, so it comes last). */
VOID ReleaseUrbContext(UrbIrpContext *Context)
{
    if (InterlockedDecrement(&Context->References) != 0)
        return;
    PDEVICE_OBJECT device = Context->DeviceObject;
    ExFreePoolWithTag(Context->Irp, URB_IRP_POOL_TAG);
    ExFreePool(Context);
    ORVAUSB_ReleaseIo(device, NULL);
}

/* DISPATCH_LEVEL. The one entry of the framework in the system event log. */
VOID LogTimeout(PDEVICE_OBJECT DeviceObject)
{
    auto *entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(DeviceObject, (UCHAR)sizeof(IO_ERROR_LOG_PACKET)));
    if (entry == NULL)
        return;
    RtlZeroMemory(entry, sizeof *entry);
    entry->ErrorCode = ORVAUSB_IO_TIMEOUT_EVENT_CODE;
    IoWriteErrorLogEntry(entry);
}

/* Up to DISPATCH_LEVEL. Queues the submission to a critical work item, which holds an I/O
 * reference and a reference on the device object until it has run. */
NTSTATUS QueueSubmission(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback, PVOID Context,
                         LONGLONG Timeout, PIRP *IrpOut)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    NTSTATUS status = ORVAUSB_AcquireIo(DeviceObject, NULL);
    if (!NT_SUCCESS(status))
        return status;
    auto *record = static_cast<UrbSubmissionRecord *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UrbSubmissionRecord), fdo->PoolTag));
    if (record == NULL) {
        ORVAUSB_ReleaseIo(DeviceObject, NULL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ObReferenceObjectByPointer(DeviceObject, 0, NULL, KernelMode);
    if (!NT_SUCCESS(status)) {
        ExFreePool(record);
        ORVAUSB_ReleaseIo(DeviceObject, NULL);
        return status;
    }
    record->DeviceObject = DeviceObject;
    record->Urb = Urb;
    record->Callback = Callback;
    record->Context = Context;
    record->Timeout = Timeout;
    record->IrpOut = IrpOut;
    ExInitializeWorkItem(&record->WorkItem, ORVAUSB_SubmitUrbWorkItem, record);
    ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

PIRP ORVAUSB_AllocateLayerIrp(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice)
{
    const CCHAR stackSize = (CCHAR)(LowerDevice->StackSize + 1);
    if (stackSize <= 1)
        return NULL;
    const USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, URB_IRP_POOL_TAG));
    if (irp == NULL)
        return NULL;
    RtlZeroMemory(irp, size);
    IoInitializeIrp(irp, size, stackSize);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    return irp;
}

LONGLONG ORVAUSB_EffectiveUrbTimeout(const FdoExtension *Fdo, LONGLONG Timeout)
{
    LONGLONG timeout = Timeout > 0 ? Timeout : Fdo->UrbTimeout > 0 ? Fdo->UrbTimeout : 0;
    if (timeout > 0 && timeout < URB_MINIMUM_TIMEOUT)
        timeout = URB_MINIMUM_TIMEOUT;
    return timeout;
}

VOID ORVAUSB_SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback, PVOID Context,
                       LONGLONG Timeout, PIRP *IrpOut)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Callback == NULL || Urb == NULL)
        return;
    const LONGLONG timeout = ORVAUSB_EffectiveUrbTimeout(fdo, Timeout);
    NTSTATUS reason;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        if (ORVAUSB_SubmitUrbTimed(DeviceObject, Urb, Callback, Context, timeout, IrpOut, &reason))
            return;
    } else {
        reason = QueueSubmission(DeviceObject, Urb, Callback, Context, timeout, IrpOut);
        if (NT_SUCCESS(reason))
            return;
    }
    ReportNotSent(DeviceObject, Urb, Callback, Context, reason);
}

/* PASSIVE_LEVEL, critical work queue. The record's references go last, the device object's
 * after the I/O reference, so that nothing of the device is touched once it may be gone. */
VOID ORVAUSB_SubmitUrbWorkItem(PVOID Parameter)
{
    UrbSubmissionRecord record = *static_cast<UrbSubmissionRecord *>(Parameter);
    ExFreePool(Parameter);
    NTSTATUS reason;
    if (!ORVAUSB_SubmitUrbTimed(record.DeviceObject, record.Urb, record.Callback, record.Context, record.Timeout,
                                record.IrpOut, &reason))
        ReportNotSent(record.DeviceObject, record.Urb, record.Callback, record.Context, reason);
    ORVAUSB_ReleaseIo(record.DeviceObject, NULL);
    ObDereferenceObject(record.DeviceObject);
}

BOOLEAN ORVAUSB_SubmitUrbTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback, PVOID Context,
                               LONGLONG Timeout, PIRP *IrpOut, NTSTATUS *Status)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Urb == NULL || Callback == NULL) {
        *Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    if (fdo->DeviceFailed) {
        *Status = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    if (fdo->Removed) {
        *Status = STATUS_DEVICE_BUSY;
        return FALSE;
    }
    if (fdo->LowerDevice == NULL) {
        *Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    PIRP irp = ORVAUSB_AllocateLayerIrp(DeviceObject, fdo->LowerDevice);
    if (irp == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return FALSE;
    }
    auto *context = static_cast<UrbIrpContext *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UrbIrpContext),
                                                                       fdo->PoolTag));
    if (context == NULL) {
        ExFreePoolWithTag(irp, URB_IRP_POOL_TAG);
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return FALSE;
    }
    RtlZeroMemory(context, sizeof *context);
    NTSTATUS status = ORVAUSB_AcquireIo(DeviceObject, irp);
    if (!NT_SUCCESS(status)) {
        ExFreePool(context);
        ExFreePoolWithTag(irp, URB_IRP_POOL_TAG);
        *Status = status;
        return FALSE;
    }

    if (IrpOut != NULL)
        *IrpOut = irp;
    context->DeviceObject = DeviceObject;
    context->Urb = Urb;
    context->Callback = Callback;
    context->Context = Context;
    context->Irp = irp;
    context->Outcome = UrbInFlight;
    context->ExplicitTimeout = Timeout > 0;
    LONGLONG timeout = Timeout;
    if (timeout <= 0) {
        timeout = (LONGLONG)DefaultTimeoutMs(fdo) * TIMEOUT_UNITS_PER_MS;
        if (timeout > 0 && timeout < URB_MINIMUM_TIMEOUT)
            timeout = URB_MINIMUM_TIMEOUT;
    }

    ORVAUSB_SetNextUrbLocation(irp, Urb, ORVAUSB_UrbCompletion, context);

    KeInitializeTimer(&context->Timer);
    context->References = 1;
    if (timeout > 0) {
        KeInitializeDpc(&context->Dpc, ORVAUSB_UrbTimeoutDpc, context);
        context->References = 2;
        LARGE_INTEGER due;
        due.QuadPart = -timeout;
        KeSetTimer(&context->Timer, due, &context->Dpc);
    }
    IoCallDriver(fdo->LowerDevice, irp);
    *Status = STATUS_SUCCESS;
    return TRUE;
}

/* Any IRQL up to DISPATCH_LEVEL. The outcome is claimed before anything else, so a time-out
 * that fires now no longer counts against a request that has already come back. */
NTSTATUS ORVAUSB_UrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *context = static_cast<UrbIrpContext *>(Context);
    const LONG outcome = InterlockedCompareExchange(&context->Outcome, UrbFinished, UrbInFlight);
    if (KeCancelTimer(&context->Timer))
        InterlockedDecrement(&context->References);
    IO_STATUS_BLOCK ioStatus = Irp->IoStatus;
    if (ioStatus.Status == STATUS_CANCELLED && outcome == UrbTimedOut)
        ioStatus.Status = STATUS_IO_TIMEOUT;
    context->Callback(context->DeviceObject, context->Urb, context->Context, &ioStatus, TRUE);
    ReleaseUrbContext(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* DISPATCH_LEVEL. Cancels a request still in flight; after the default time-out also logs the
 * entry and marks the device failed for good. With EnableCUSBDTimeoutDbg set, every time-out
 * then breaks into the debugger. */
VOID ORVAUSB_UrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto *context = static_cast<UrbIrpContext *>(DeferredContext);
    BOOLEAN breakIn = FALSE;
    if (InterlockedCompareExchange(&context->Outcome, UrbTimedOut, UrbInFlight) == UrbInFlight) {
        FdoExtension *fdo = FdoOf(context->DeviceObject);
        if (!context->ExplicitTimeout) {
            LogTimeout(context->DeviceObject);
            fdo->DeviceFailed = TRUE;
        }
        breakIn = fdo->EnableCUSBDTimeoutDbg != 0;
        IoCancelIrp(context->Irp);
    }
    ReleaseUrbContext(context);
    /* Last, when nothing of the request is left to touch: the debugger holds the processor here. */
    if (breakIn)
        DbgBreakPoint();
}

}  /* extern "C" */
