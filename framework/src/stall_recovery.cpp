/*
 * UrbRequest: an URB whose failure by an endpoint stall is followed by recovery (CLEAR_FEATURE
 * ENDPOINT_HALT from a critical work item) before the request is reported finished, in one of
 * three ways: the submitter's own wait, the caller's SyncWaitRecord, or the caller's callback.
 * The caller always sees the request's own status. The request holds an I/O reference until it
 * is finished, recovery included, so that removal waits for both. The bus build has no callback
 * mode, and its recovery's work routine is ORVAUSB_ClearHaltWorker itself.
 */
#include <framework/io_references.h>

#include "urb_internal.h"

namespace {

constexpr USHORT kEndpointHaltFeature = 0;      /* ENDPOINT_HALT */
constexpr USHORT kDefaultHaltIndex = 0x80;      /* without pipe information */
constexpr ULONG kUsbdCodeBits = 0x0FFFFFFF;
constexpr ULONG kUsbdDeviceGoneCode = 0x7000;
constexpr ULONG kUsbdStallPidCode = 0x4;

/* The top two bits of an NTSTATUS or USBD status: 3 is the error severity (NTSTATUS) and the
 * halted state (USBD). */
constexpr ULONG kSeverityShift = 30;
constexpr ULONG kSeverityError = 3;

BOOLEAN ErrorSeverity(ULONG Status) { return (Status >> kSeverityShift) == kSeverityError; }
BOOLEAN HaltedState(ULONG UsbdStatus) { return (UsbdStatus >> kSeverityShift) == kSeverityError; }

/* What a request that was never sent (or refused before it was) reports, in every mode. */
NTSTATUS FailRequest(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback, PVOID Context,
                     UrbRequest *Request, NTSTATUS Status)
{
    if (Urb != NULL)
        Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    if (Callback != NULL) {
        IO_STATUS_BLOCK ioStatus;
        ioStatus.Status = Status;
        ioStatus.Information = 0;
        Callback(DeviceObject, Urb, Context, &ioStatus, FALSE);
    }
    if (Request != NULL)
        ExFreePool(Request);
    return Status;
}

NTSTATUS ClearHaltAndResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);
VOID RecoverFromStall(PVOID Parameter);

/* The work routine of stall recovery: in the bus build ORVAUSB_ClearHaltWorker itself. */
#ifdef ORVAUSB_BUS_VARIANT
constexpr PWORKER_THREAD_ROUTINE StallWorkRoutine = ORVAUSB_ClearHaltWorker;
#else
constexpr PWORKER_THREAD_ROUTINE StallWorkRoutine = ORVAUSB_UnStallWorkItem;
#endif

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_SubmitUnStallRequest(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback,
                                      PVOID Context, LONGLONG Timeout)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    const ULONG mode = Callback != NULL ? UrbModeCallback : Context != NULL ? UrbModeCallerRecord : UrbModeInternalWait;
    /* The own wait cannot happen above PASSIVE_LEVEL: refuse before anything is sent. */
    if (mode == UrbModeInternalWait && KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_NONCONTINUABLE_EXCEPTION;
    if (Urb == NULL)
        return FailRequest(DeviceObject, Urb, Callback, Context, NULL, STATUS_INVALID_PARAMETER);
    auto *request = static_cast<UrbRequest *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UrbRequest), fdo->PoolTag));
    if (request == NULL)
        return FailRequest(DeviceObject, Urb, Callback, Context, NULL, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(request, sizeof *request);
    request->Mode = mode;
    request->DeviceObject = DeviceObject;
    request->Urb = Urb;
    request->Callback = Callback;

    SyncWaitRecord *own = NULL;
    PIRP *irpOut = NULL;
    if (mode == UrbModeCallback) {
        request->Context = Context;
    } else if (mode == UrbModeCallerRecord) {
        request->Context = Context;
        irpOut = &static_cast<SyncWaitRecord *>(Context)->Irp;
    } else {
        own = static_cast<SyncWaitRecord *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SyncWaitRecord), fdo->PoolTag));
        if (own == NULL)
            return FailRequest(DeviceObject, Urb, Callback, Context, request, STATUS_INSUFFICIENT_RESOURCES);
        ORVAUSB_InitSyncWaitRecord(own, DeviceObject);
        request->Context = own;
        irpOut = &own->Irp;
    }
    NTSTATUS status = ORVAUSB_AcquireIo(DeviceObject, NULL);
    if (!NT_SUCCESS(status)) {
        if (own != NULL)
            ExFreePool(own);
        return FailRequest(DeviceObject, Urb, Callback, Context, request, status);
    }

    ORVAUSB_SubmitUrb(DeviceObject, Urb, ORVAUSB_UnStallCompletion, request, Timeout, irpOut);
    if (mode != UrbModeInternalWait)
        return STATUS_PENDING;
    status = ORVAUSB_WaitForCompletion(own, fdo->DebugLevel, "ORVAUSB_CallUSBD_UnStall_Async_Timed");
    ExFreePool(own);
    ExFreePool(request);
    return status;
}

#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, SyncWaitRecord *Record,
                                              LONGLONG Timeout)
{
    return ORVAUSB_SubmitUnStallRequest(DeviceObject, Urb, NULL, Record, Timeout);
}
#else
NTSTATUS ORVAUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback,
                                              PVOID Context, LONGLONG Timeout)
{
    return ORVAUSB_SubmitUnStallRequest(DeviceObject, Urb, Callback, Context, Timeout);
}
#endif

/* Any IRQL up to DISPATCH_LEVEL. Records the outcome (a wait record is not signalled yet) and
 * decides on recovery. */
VOID ORVAUSB_UnStallCompletion(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                               BOOLEAN Completed)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Urb);
    auto *request = static_cast<UrbRequest *>(Context);
    request->IoStatus = *IoStatus;
    request->Completed = Completed;
    if (request->Mode != UrbModeCallback)
        static_cast<SyncWaitRecord *>(request->Context)->IoStatus = *IoStatus;
    ORVAUSB_CheckStall(request);
}

BOOLEAN ORVAUSB_NeedsStallRecovery(NTSTATUS Status, USBD_STATUS UsbdStatus)
{
    const ULONG usbd = (ULONG)UsbdStatus;
    if (!ErrorSeverity((ULONG)Status))
        return FALSE;
    if (usbd == (ULONG)USBD_STATUS_DEVICE_GONE || (usbd & kUsbdCodeBits) == kUsbdDeviceGoneCode)
        return FALSE;
    return HaltedState(usbd) || usbd == (ULONG)USBD_STATUS_STALL_PID || (usbd & kUsbdCodeBits) == kUsbdStallPidCode;
}

/* Any IRQL up to DISPATCH_LEVEL. Queues recovery (STATUS_PENDING) or finishes the request now. */
NTSTATUS ORVAUSB_CheckStall(UrbRequest *Request)
{
    PDEVICE_OBJECT device = Request->DeviceObject;
    FdoExtension *fdo = FdoOf(device);
    if (ORVAUSB_NeedsStallRecovery(Request->IoStatus.Status, Request->Urb->UrbHeader.Status)) {
        auto *record = static_cast<StallRecord *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(StallRecord), fdo->PoolTag));
        if (record != NULL) {
            ObReferenceObject(device);
            record->DeviceObject = device;
            record->Pipe = NULL;
            record->Request = Request;
            ExInitializeWorkItem(&record->WorkItem, StallWorkRoutine, record);
            ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
            return STATUS_PENDING;
        }
    }
    ORVAUSB_FinishUnStallRequest(Request);
    return STATUS_SUCCESS;
}

#ifdef ORVAUSB_BUS_VARIANT
VOID ORVAUSB_ClearHaltWorker(PVOID Parameter) { RecoverFromStall(Parameter); }
#else
/* PASSIVE_LEVEL, critical work queue. */
VOID ORVAUSB_UnStallWorkItem(PVOID Parameter) { RecoverFromStall(Parameter); }
#endif

/* Reports the request's own outcome, frees what is not the waiter's to free, and lets the
 * request's I/O reference go last. */
VOID ORVAUSB_FinishUnStallRequest(UrbRequest *Request)
{
    PDEVICE_OBJECT device = Request->DeviceObject;
    switch (Request->Mode) {
    case UrbModeCallerRecord:
        KeSetEvent(&static_cast<SyncWaitRecord *>(Request->Context)->Event, IO_NO_INCREMENT, FALSE);
        ExFreePool(Request);
        break;
    case UrbModeCallback:
        Request->Callback(device, Request->Urb, Request->Context, &Request->IoStatus, Request->Completed);
        ExFreePool(Request);
        break;
    default:
        KeSetEvent(&static_cast<SyncWaitRecord *>(Request->Context)->Event, IO_NO_INCREMENT, FALSE);
        break;
    }
    ORVAUSB_ReleaseIo(device, NULL);
}

#ifndef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_ClearHaltWorker(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe)
{
    return ClearHaltAndResetPipe(DeviceObject, Pipe);
}
#endif

}  /* extern "C" */

namespace {

NTSTATUS ClearHaltAndResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), fdo->PoolTag));
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(URB));
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    urb->UrbControlFeatureRequest.FeatureSelector = kEndpointHaltFeature;
    urb->UrbControlFeatureRequest.Index = Pipe != NULL ? Pipe->EndpointAddress : kDefaultHaltIndex;
    NTSTATUS status = ORVAUSB_CallUSBD(DeviceObject, urb);
    if (NT_SUCCESS(status) && Pipe != NULL) {
        RtlZeroMemory(urb, sizeof(URB));
        ORVAUSB_BuildPipeRequest(fdo, urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe->PipeHandle);
        status = ORVAUSB_CallUSBD(DeviceObject, urb);
    }
    ExFreePool(urb);
    return status;
}

/* PASSIVE_LEVEL, critical work queue. The recovery's record is freed first; the request's I/O
 * reference and the device reference are dropped only once the request is finished. */
VOID RecoverFromStall(PVOID Parameter)
{
    StallRecord record = *static_cast<StallRecord *>(Parameter);
    ExFreePool(Parameter);
    ClearHaltAndResetPipe(record.DeviceObject, record.Pipe);
    ORVAUSB_FinishUnStallRequest(record.Request);
    ObDereferenceObject(record.DeviceObject);
}

}  // namespace
