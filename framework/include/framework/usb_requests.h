/*
 * The USB request layer: every URB and internal USB control code of the framework and of the
 * drivers built on it leaves the device here, on an IRP the layer allocates itself, towards
 * the device's lower device. It applies the time-out rule, marks a device failed after the
 * default time-out (one event-log entry), recovers from endpoint stalls in a work item and
 * offers synchronous calls, the port-status query and the abort of a receive stream's pipe.
 * Every routine takes the framework device object as its first argument.
 */
#pragma once

#include "extension.h"

#include <usb.h>
#include <usbioctl.h>

/* The event-log code written once when a request runs into the default time-out; the message
 * table of every driver image holds the text "I/O timeout detected." for it. */
#define ORVAUSB_IO_TIMEOUT_EVENT_CODE ((NTSTATUS)0xC0100002L)

/* Every framework USB request gets at least 50 ms (100-ns units). */
#define URB_MINIMUM_TIMEOUT 500000LL
/* EnableCUSBDTimeout is taken as at most this many milliseconds. */
#define URB_MAXIMUM_EXPLICIT_TIMEOUT_MS 120000u
/* 100-ns units per millisecond, for the registry's milliseconds. */
#define TIMEOUT_UNITS_PER_MS 10000LL

/* The pipe-request URB (abort, reset) as the system of the device expects it: zeroed, of 32 bytes
 * on OsVersionCode 1 and of the full request size otherwise, for Pipe. */
#define PIPE_REQUEST_LEGACY_LENGTH 32
inline VOID ORVAUSB_BuildPipeRequest(const FdoExtension *Fdo, PURB Urb, USHORT Function, USBD_PIPE_HANDLE Pipe)
{
    RtlZeroMemory(Urb, sizeof(struct _URB_PIPE_REQUEST));
    const BOOLEAN legacy = Fdo->Globals != NULL && Fdo->Globals->OsVersionCode == OS_VERSION_LEGACY;
    Urb->UrbPipeRequest.Hdr.Length = legacy ? (USHORT)PIPE_REQUEST_LEGACY_LENGTH : (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    Urb->UrbPipeRequest.Hdr.Function = Function;
    Urb->UrbPipeRequest.PipeHandle = Pipe;
}

/* Sets up a request's next stack location to carry Urb down as IOCTL_INTERNAL_USB_SUBMIT_URB, with
 * Routine(Context) as its completion on success, error and cancel. */
inline VOID ORVAUSB_SetNextUrbLocation(PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Routine, PVOID Context)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
}

/* Completion of an asynchronous framework USB request: the URB (or an internal control code's
 * argument), the caller's context, the final status block and Completed, which is 1 when the
 * request went down and came back and 0 when it was never sent. May run at DISPATCH_LEVEL. */
typedef VOID UrbDoneCallback(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                             BOOLEAN Completed);

/* The wait record of the synchronous calls (on the stack or in pool; owned by whoever made it). */
struct SyncWaitRecord {
    IO_STATUS_BLOCK IoStatus;   /* STATUS_PENDING until the request is finished */
    KEVENT Event;               /* notification, not signalled */
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;                   /* the request's IRP once it has been sent */
};

/* How an UrbRequest reports its end. */
enum UrbCompletionMode {
    UrbModeInternalWait = 0,    /* the submitting routine waits on a record of its own */
    UrbModeCallerRecord = 1,    /* the caller's SyncWaitRecord is signalled */
    UrbModeCallback = 2,        /* the caller's UrbDoneCallback is called */
};

/* One ORVAUSB_CallUSBD_UnStall_Async_Timed request (non-paged pool, driver tag). It lives until
 * ORVAUSB_FinishUnStallRequest (or the mode-0 caller) frees it, across stall recovery. */
struct UrbRequest {
    ULONG Mode;                 /* UrbCompletionMode */
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    UrbDoneCallback *Callback;  /* mode 2 */
    PVOID Context;              /* mode 2: the caller's context; modes 0 and 1: the SyncWaitRecord */
    IO_STATUS_BLOCK IoStatus;   /* copied from the IRP at completion */
    BOOLEAN Completed;          /* the completed flag the request came back with */
};

#define RX_STREAM_MAX_SLOTS 32

/* One transfer slot of a receive stream: three pool buffers. */
struct RxBulkSlot {
    PVOID Buffers[3];
};

/* A receive stream of the port driver's bulk receive, as far as this layer uses it. Nothing
 * constructs one yet; ORVAUSB_AbortPipeAndFreeStream frees it and everything it points to. */
struct RxBulkStream {
    PDEVICE_OBJECT DeviceObject;         /* the device it belongs to */
    volatile ULONG Outstanding;          /* transfers outstanding */
    PUSBD_PIPE_INFORMATION Pipe;         /* the pipe's information record (not owned) */
    PVOID Buffers[2];                    /* pool */
    PIRP Irp;                            /* preallocated: lower stack size plus one location */
    PURB PipeUrb;                        /* preallocated pipe-request URB */
    KEVENT IdleEvent;                    /* signalled while no transfer is outstanding */
    KEVENT AbortDoneEvent;               /* set by the abort request's completion */
    KEVENT ShutdownEvent;                /* waited on at shutdown */
    BOOLEAN Running;
    BOOLEAN ShutdownFlag;                /* cleared at shutdown */
    USHORT SlotCount;
    RxBulkSlot *Slots[RX_STREAM_MAX_SLOTS];
};

extern "C" {

/* PASSIVE_LEVEL. Sends the URB with the device's time-out rule and waits for its final status;
 * no stall recovery. STATUS_NONCONTINUABLE_EXCEPTION above PASSIVE_LEVEL (nothing sent),
 * STATUS_INVALID_PARAMETER without extension or URB. */
NTSTATUS ORVAUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb);
/* PASSIVE_LEVEL. As ORVAUSB_CallUSBD, with stall recovery finished before it returns; the result
 * is the request's own status. The call the descriptor and control-request routines use. */
NTSTATUS ORVAUSB_CallUSBD_UnStall_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb);
/* Up to DISPATCH_LEVEL with a callback (mode 2) or a caller's SyncWaitRecord (mode 1), which
 * then return STATUS_PENDING; with neither (mode 0) PASSIVE_LEVEL only, waiting for the final
 * status. Timeout in 100-ns units (0: the device's rule). A request never sent gives its reason
 * (in mode 2 also through the callback, Completed 0). The bus build has no callback mode and
 * its callers pass Timeout 0. */
#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, SyncWaitRecord *Record,
                                              LONGLONG Timeout);
#else
NTSTATUS ORVAUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback,
                                              PVOID Context, LONGLONG Timeout);
#endif
/* PASSIVE_LEVEL. IOCTL_INTERNAL_USB_GET_PORT_STATUS into *PortStatus (USBD_PORT_* bits), no
 * time-out; returns the final status. The bus build's form returns a truth value: TRUE when the
 * query succeeded and the port reports the device connected. */
#ifdef ORVAUSB_BUS_VARIANT
BOOLEAN ORVAUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);
#else
NTSTATUS ORVAUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);
#endif

/* Up to DISPATCH_LEVEL. The front of every URB submission: applies the time-out rule and sends
 * (above PASSIVE_LEVEL from a critical work item). Every outcome reaches Callback; without an
 * extension, a callback or an URB it returns at once and calls nothing. *IrpOut, when given,
 * receives the IRP once it is built. */
VOID ORVAUSB_SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback, PVOID Context,
                       LONGLONG Timeout, PIRP *IrpOut);
/* PASSIVE_LEVEL. Builds and sends the IRP: TRUE and *Status 0 when sent; FALSE and the reason
 * (the device's failed or removed mark, an allocation) when not, the callback not called. A
 * Timeout of 0 or less takes CUSBDTimeoutInMsec (0 there: no timer). */
BOOLEAN ORVAUSB_SubmitUrbTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, UrbDoneCallback *Callback, PVOID Context,
                               LONGLONG Timeout, PIRP *IrpOut, NTSTATUS *Status);
/* Up to DISPATCH_LEVEL. Sends an internal control code with Argument1, no time-out; returns
 * IoCallDriver's status, or the failure (through Callback, Completed 0, after the removal mark;
 * STATUS_INVALID_PARAMETER without extension or callback, which is then not called). The bus
 * build's form serves IOCTL_INTERNAL_USB_GET_PORT_STATUS only and ends in the caller's record:
 * the final status block is stored and its event set, also for a request never sent. */
#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_SubmitInternalIoctl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument1,
                                     SyncWaitRecord *Record);
#else
NTSTATUS ORVAUSB_SubmitInternalIoctl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument1,
                                     UrbDoneCallback *Callback, PVOID Context);
#endif

/* PASSIVE_LEVEL (else STATUS_NONCONTINUABLE_EXCEPTION). Waits until the record holds a final
 * status and returns it. The label names the waiting routine; no output is produced. */
NTSTATUS ORVAUSB_WaitForCompletion(SyncWaitRecord *Record, ULONG DebugLevel, PCSTR Label);
/* Prepares a wait record for DeviceObject: STATUS_PENDING, event not signalled, no IRP. */
VOID ORVAUSB_InitSyncWaitRecord(SyncWaitRecord *Record, PDEVICE_OBJECT DeviceObject);
/* The UrbDoneCallback whose context is a SyncWaitRecord: stores the status block, sets the event. */
UrbDoneCallback ORVAUSB_SignalSyncWait;

/* PASSIVE_LEVEL. CLEAR_FEATURE(ENDPOINT_HALT) to the pipe's endpoint (0x80 without pipe
 * information), then, with pipe information, a pipe reset; returns the last status. In the bus
 * build it is the work routine of stall recovery itself: Parameter is the recovery's record,
 * freed first, and the request it names is finished after the two steps. */
#ifdef ORVAUSB_BUS_VARIANT
VOID ORVAUSB_ClearHaltWorker(PVOID Parameter);
#else
NTSTATUS ORVAUSB_ClearHaltWorker(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);
#endif

/* PASSIVE_LEVEL. Aborts the stream's pipe while transfers are outstanding (re-sent every 200 ms
 * while the lower device answers busy), waits for the stream to go idle and frees it with its
 * buffers, slots, IRP and URB. STATUS_INVALID_PARAMETER, nothing freed, for no stream, a stream
 * of another device or a device without extension. */
NTSTATUS ORVAUSB_AbortPipeAndFreeStream(PDEVICE_OBJECT DeviceObject, RxBulkStream *Stream);
/* The completion routine of that abort request (context: the stream): sets the stream's
 * abort-completion event and keeps the preallocated IRP. */
IO_COMPLETION_ROUTINE ORVAUSB_AbortPipeCompletion;

}  /* extern "C" */
