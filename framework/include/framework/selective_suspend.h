/*
 * Selective suspend of framework devices: the idle timer and its replaceable hooks, the USB
 * idle request with its callback, the suspend power requests with their retries, the resume
 * with its gate and minimum time in suspend, disabling, and the steps the dispatchers run
 * around a request to wake a suspended device and re-arm the idle detection.
 */
#pragma once

#include "extension.h"

#include <usbioctl.h>

/* Bits of the selective-suspend flags. Bits 4 and 7 to 11 each keep the device from being idle. */
#define SS_FLAG_IDLE_DETECTION 0x1u          /* bit 0: the idle timer runs */
#define SS_FLAG_DEFAULT_RESUME 0x2u          /* bit 1 */
#define SS_FLAG_RESUME_BITS 0xEu             /* bits 1 to 3 */
#define SS_FLAG_NORMAL_POWER_UP 0x8u         /* bit 3: a power-up never ends a suspension */
#define SS_FLAG_IO_IN_PROGRESS 0x10u         /* bit 4 */
#define SS_FLAG_TIMER_RESTARTED 0x80u        /* bit 7 */
#define SS_FLAG_STOP 0x100u                  /* bit 8 */
#define SS_FLAG_REMOVAL 0x200u               /* bit 9 */
#define SS_FLAG_POWER_UP_IN_FLIGHT 0x400u    /* bit 10 */
#define SS_FLAG_POWER_ENDING_SUSPEND 0x800u  /* bit 11 */
#define SS_FLAGS_NOT_IDLE (SS_FLAG_IO_IN_PROGRESS | SS_FLAG_TIMER_RESTARTED | SS_FLAG_STOP | SS_FLAG_REMOVAL | \
                           SS_FLAG_POWER_UP_IN_FLIGHT | SS_FLAG_POWER_ENDING_SUSPEND)
#define SS_FLAGS_DISABLING (SS_FLAG_IO_IN_PROGRESS | SS_FLAG_STOP | SS_FLAG_REMOVAL)

/* The reasons of ORVAUSB_SsDisable: its flag bit. */
#define SS_DISABLE_FOR_REQUEST SS_FLAG_IO_IN_PROGRESS
#define SS_DISABLE_FOR_STOP SS_FLAG_STOP
#define SS_DISABLE_FOR_REMOVAL SS_FLAG_REMOVAL

/* OsVersionCode from which selective suspend exists, and the one with the minimum time in suspend. */
#define OS_VERSION_SELECTIVE_SUSPEND 5
#define OS_VERSION_MINIMUM_SUSPEND_TIME 5

/* SelectiveSuspendState */
enum SelectiveSuspendStateCode {
    SsIdleState = 0,
    SsIdleRequestPending = 1,
    SsPoweringDown = 2,
    SsSuspended = 3,
    SsResuming = 4,
    SsIdleRequestCompleted = 5,
};

/* The suspend power state, under SuspendPowerLock. */
enum SuspendPowerStateCode {
    SsPowerIsUp = 0,
    SsPowerDownRequested = 1,
    SsPoweredDown = 2,
    SsPowerUpRequested = 3,
};

/* The record of the idle-timer and idle-done work (non-paged pool, the device's tag): a hook
 * that replaces ORVAUSB_IdleTimerWork or ORVAUSB_IdleDoneWork gets it as its parameter, and
 * ends as they do (dereferences the device object, frees the record, sets its event). */
struct SsWorkRecord {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;   /* referenced while queued */
    FdoExtension *Fdo;
};

extern "C" {

/* Idle detection. StartIdleTimer and the DPC run at DISPATCH_LEVEL or below; the work routines
 * at PASSIVE_LEVEL. */
VOID ORVAUSB_StartIdleTimer(FdoExtension *Fdo);
VOID ORVAUSB_IdleTimerDpc(FwTimer *Timer, PVOID DeviceObject);
VOID ORVAUSB_IdleTimerWork(PVOID Record);
BOOLEAN ORVAUSB_DefaultIsIdle(FdoExtension *Fdo);
/* Frees a work record after its routine ran: the device object dereferenced, then Event set. */
VOID ORVAUSB_EndSsWork(SsWorkRecord *Record, PKEVENT Event);

/* PASSIVE_LEVEL. Sends the USB idle notification to the lower device; the bus form names its
 * own completion routine and idle callback (null: the framework's). */
#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_SubmitIdleRequest(FdoExtension *Fdo, PIO_COMPLETION_ROUTINE Completion, USB_IDLE_CALLBACK Callback);
#else
NTSTATUS ORVAUSB_SubmitIdleRequest(FdoExtension *Fdo);
#endif
/* PASSIVE_LEVEL, called by the USB stack: requests the suspend device state and waits for it. */
VOID ORVAUSB_IdleCallback(PVOID Fdo);
IO_COMPLETION_ROUTINE ORVAUSB_IdleRequestCompletion;
/* DISPATCH_LEVEL or below. Cancels the idle request; of completion and canceller, the last one
 * frees the request. */
VOID ORVAUSB_CancelIdleRequest(FdoExtension *Fdo);
/* The idle request's end for a completion routine of the bus form: the callback information
 * freed, the request freed by the last of completion and canceller, the done event set. */
VOID ORVAUSB_ReleaseIdleRequest(FdoExtension *Fdo, PIRP Irp);

/* Resume follow-up after an idle request has completed. */
VOID ORVAUSB_QueueIdleDoneWork(FdoExtension *Fdo);
VOID ORVAUSB_IdleDoneWork(PVOID Record);

/* PASSIVE_LEVEL or DISPATCH_LEVEL. Leaves suspension: one at a time through the resume gate;
 * on OsVersionCode 5 a busy wait for the minimum time in suspend. */
VOID ORVAUSB_SsResume(FdoExtension *Fdo);
/* PASSIVE_LEVEL. Resumes the device and, for a request, stop or removal, waits until no
 * selective-suspend work is left; flags 0 afterwards unless a request is still in progress. */
VOID ORVAUSB_SsDisable(FdoExtension *Fdo, ULONG Reason);
/* Reopens I/O after the power-up that ended a suspension; the caller took the resume token. */
VOID ORVAUSB_SsCompleteResume(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo);
/* The configured flags become the active ones at start, the idle timer starts when they ask
 * for it and the idle bookkeeping is reset. DISPATCH_LEVEL or below. */
VOID ORVAUSB_SsRestoreAtStart(FdoExtension *Fdo);

/* Suspend power requests (DISPATCH_LEVEL or below). */
NTSTATUS ORVAUSB_RequestSsPower(FdoExtension *Fdo, DEVICE_POWER_STATE State, PREQUEST_POWER_COMPLETE Callback,
                                ULONG TraceCode);
NTSTATUS ORVAUSB_SsPowerDown(FdoExtension *Fdo, DEVICE_POWER_STATE State, ULONG TraceCode);
NTSTATUS ORVAUSB_SsPowerUp(FdoExtension *Fdo, BOOLEAN Force, ULONG TraceCode);
REQUEST_POWER_COMPLETE ORVAUSB_SsPowerDownDone;
REQUEST_POWER_COMPLETE ORVAUSB_SsPowerUpDone;
/* Refuses every later suspend power request (surprise removal, a deleted idle request). */
VOID ORVAUSB_SsStopPowerRequests(FdoExtension *Fdo);

/* The dispatchers' steps. DISPATCH_LEVEL or below; nothing during system shutdown, below
 * OsVersionCode 5 or with the flags 0. Before a request: resumes a suspended device
 * (*WasSuspended set) or completes a pending resume. */
VOID ORVAUSB_SsIoBegin(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, DriverGlobals *Globals,
                       BOOLEAN *WasSuspended);
/* Reopens I/O after a resume whose power-up has finished, when no one has yet. */
VOID ORVAUSB_SsFinishPendingResume(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo);
/* Around the driver's hook, and after it; both touch nothing unless WasSuspended is set. */
VOID ORVAUSB_SsIoEnd(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp);
VOID ORVAUSB_SsRearm(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp);
/* TRUE while a resume has powered the device up but not yet reopened I/O: requests then go on
 * to the hook instead of the hold queue. */
BOOLEAN ORVAUSB_SsResumeInProgress(FdoExtension *Fdo);

/* The selective-suspend flags changed atomically (they are read at DISPATCH_LEVEL). */
VOID ORVAUSB_SsSetFlags(FdoExtension *Fdo, ULONG Bits);
VOID ORVAUSB_SsClearFlags(FdoExtension *Fdo, ULONG Bits);

}  /* extern "C" */
