/*
 * The USB request layer's own records and internal pieces: the context of each IRP the layer
 * sends, the work records of the passive hop and of stall recovery, and the routines the
 * layer's files share.
 */
#pragma once

#include <framework/usb_requests.h>

/* Pool tag of the IRPs the layer builds in its own pool ("Irp "). */
#define URB_IRP_POOL_TAG ' prI'

/* How an URB's IRP ended, decided once between the completion routine and the time-out DPC. */
enum UrbOutcome {
    UrbInFlight = 0,
    UrbFinished = 1,            /* the completion routine came first */
    UrbTimedOut = 2,            /* the time-out DPC came first and cancels the IRP */
};

/* One IRP sent with an URB (non-paged pool, driver tag). The completion routine and the time-out
 * DPC each hold a reference; whichever drops the last frees the IRP and the context and releases
 * the request's I/O reference. */
struct UrbIrpContext {
    LONG References;
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    UrbDoneCallback *Callback;
    PVOID Context;
    KTIMER Timer;                /* always initialised */
    KDPC Dpc;                    /* ORVAUSB_UrbTimeoutDpc */
    BOOLEAN ExplicitTimeout;     /* from the caller or EnableCUSBDTimeout, not CUSBDTimeoutInMsec */
    PIRP Irp;
    LONG Outcome;                /* UrbOutcome, interlocked */
};

/* One IRP sent with an internal control code (non-paged pool, driver tag); no time-out. */
struct InternalIoctlContext {
    LONG References;             /* always 1 */
    PDEVICE_OBJECT DeviceObject;
    PVOID Argument;
    UrbDoneCallback *Callback;
    PVOID Context;
    KTIMER Timer;                /* initialised, never set */
};

/* An URB submitted above PASSIVE_LEVEL, sent from a critical work item. It holds an I/O
 * reference and a reference on the device object until the work item has run. */
struct UrbSubmissionRecord {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    UrbDoneCallback *Callback;
    PVOID Context;
    LONGLONG Timeout;
    PIRP *IrpOut;
};

/* Stall recovery of one UrbRequest, run from a critical work item. */
struct StallRecord {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    PUSBD_PIPE_INFORMATION Pipe;   /* always none: the stalled pipe is not known */
    UrbRequest *Request;
};

extern "C" {

/* Allocates a zeroed IRP for the lower device's stack plus the layer's own location, steps to
 * the own location and returns it; the caller fills the next location. Frees with ExFreePool. */
PIRP ORVAUSB_AllocateLayerIrp(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice);

IO_COMPLETION_ROUTINE ORVAUSB_UrbCompletion;
KDEFERRED_ROUTINE ORVAUSB_UrbTimeoutDpc;
VOID ORVAUSB_SubmitUrbWorkItem(PVOID Parameter);
IO_COMPLETION_ROUTINE ORVAUSB_InternalIoctlCompletion;
/* The sending of every internal control code (both builds' ORVAUSB_SubmitInternalIoctl and the
 * port-status query), as the port build's ORVAUSB_SubmitInternalIoctl describes it. */
NTSTATUS ORVAUSB_SendInternalIoctl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument1,
                                   UrbDoneCallback *Callback, PVOID Context);

/* The time-out an URB is sent with: the caller's, else EnableCUSBDTimeout, at least 50 ms;
 * 0 when neither is given (CUSBDTimeoutInMsec then applies when it is sent). */
LONGLONG ORVAUSB_EffectiveUrbTimeout(const FdoExtension *Fdo, LONGLONG Timeout);

/* PASSIVE_LEVEL. The port-status query of both builds' ORVAUSB_GetPortStatus: the bits into
 * *PortStatus, and the query's final status. */
NTSTATUS ORVAUSB_QueryPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);

/* ORVAUSB_CallUSBD_UnStall_Async_Timed of both builds, with its port-build arguments. */
NTSTATUS ORVAUSB_SubmitUnStallRequest(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback,
                                      PVOID Context, LONGLONG Timeout);
UrbDoneCallback ORVAUSB_UnStallCompletion;
/* Whether a request that ended with Status and the URB's UsbdStatus gets stall recovery. */
BOOLEAN ORVAUSB_NeedsStallRecovery(NTSTATUS Status, USBD_STATUS UsbdStatus);
NTSTATUS ORVAUSB_CheckStall(UrbRequest *Request);
VOID ORVAUSB_UnStallWorkItem(PVOID Parameter);
VOID ORVAUSB_FinishUnStallRequest(UrbRequest *Request);

}  /* extern "C" */
