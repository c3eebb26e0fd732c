/*
 * Synchronous forwarding to the lower device, the labelled timed wait, the queued
 * passive-level forwarding of a prepared request, and two routines for work under a lock.
 */
#pragma once

#include "extension.h"

struct PassiveForwardBlock;

/* Receives the block when the work item runs, and then owns it. */
typedef VOID PassiveForwardCallback(PassiveForwardBlock *Block);

/* A request to send at PASSIVE_LEVEL from a critical work item (non-paged pool, driver tag). */
struct PassiveForwardBlock {
    WORK_QUEUE_ITEM WorkItem;           /* ORVAUSB_WorkItemPassDown, parameter this block */
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;                           /* its next stack location already prepared */
    PassiveForwardCallback *Callback;   /* optional */
};

typedef BOOLEAN LockedRoutine(PVOID Context);

extern "C" {

/* PASSIVE_LEVEL. Sends a prepared request to the lower device and waits for it; returns its
 * final status. The request stays with the caller, who completes or frees it. */
NTSTATUS ORVAUSB_CallDriverSync(PDEVICE_OBJECT LowerDevice, PIRP Irp);
/* PASSIVE_LEVEL. Copies the current stack location to the next, then ORVAUSB_CallDriverSync. */
NTSTATUS ORVAUSB_ForwardIrpSync(PDEVICE_OBJECT LowerDevice, PIRP Irp);
/* Completion routine of the synchronous calls: sets the event in Context. */
IO_COMPLETION_ROUTINE ORVAUSB_SyncIrpCompletion;

/* The labelled timed wait: a poll (a zero time-out) at up to DISPATCH_LEVEL, any other wait at
 * PASSIVE_LEVEL only (else STATUS_NONCONTINUABLE_EXCEPTION, nothing waited). The label names
 * the waiting routine for debugging; no output is produced. */
NTSTATUS ORVAUSB_WaitForObject(PVOID Object, PLARGE_INTEGER Timeout, ULONG DebugLevel, PCSTR Label);

/* DISPATCH_LEVEL or below. Allocates a forwarding block for a request whose next stack location
 * is prepared and queues it on the critical work queue. */
NTSTATUS ORVAUSB_QueuePassiveForward(PDEVICE_OBJECT DeviceObject, PIRP Irp, PassiveForwardCallback *Callback);
/* The work routine of a forwarding block: sends the request to the lower device, or ends it with
 * STATUS_DEVICE_BUSY when the device is not started. */
VOID ORVAUSB_WorkItemPassDown(PVOID Parameter);

/* Runs Routine(Context) with the spin lock held and returns its result. */
BOOLEAN ORVAUSB_CallUnderSpinLock(PKSPIN_LOCK Lock, LockedRoutine *Routine, PVOID Context);
/* The caller holds the system cancel spin lock acquired into *SavedIrql. Cancels the request:
 * FALSE when it has no cancel routine (the lock still held); else runs the routine, which
 * releases the lock, takes the lock again into *SavedIrql and returns TRUE. */
BOOLEAN ORVAUSB_CancelIrpLocked(PIRP Irp, PKIRQL SavedIrql);

}  /* extern "C" */
