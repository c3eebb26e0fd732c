/*
 * Selective-suspend coordination across the children: the bus device suspends only when every
 * started child holds an idle notification; it then sends its own idle notification to the hub,
 * calls the children's idle callbacks from its own and powers down after them. A child's D0
 * request waits until the bus device is powered, and the bus device's own wait-wake request
 * stands for the children's held WAIT_WAKE requests.
 *
 * Locks: each function's spin lock guards its idle fields; the system cancel spin lock the
 * cancel routines of held idle and wait-wake requests (always taken before a function's lock);
 * the bus device's IdleLock the parent idle status. Held requests are taken by atomic exchange,
 * so of dispatch, release, completion and cancel exactly one completes each.
 */
#pragma once

#include <framework/framework.h>

struct BusExtension;
struct FunctionRecord;

/* ChildIdleState: the idle state of a function. */
enum ChildIdleState {
    ChildIdleNone = 0,
    ChildIdleHeld = 1,             /* notification held, callback not yet called */
    ChildIdleCalling = 2,          /* callback being called */
    ChildIdleAtD2 = 3,             /* the child has been set to PowerDeviceD2 */
    ChildIdleNotSuspended = 4,     /* callback called, the child not yet at its suspend state */
    ChildIdleParentFailed = 5,     /* the bus device's own idle request failed */
    ChildIdleCompleted = 6,        /* notification completed */
    ChildIdleCancelDeferred = 7,   /* cancelled while the bus device was suspending */
};

/* The priority boost of a held child request completed by its cancel routine. */
#define CHILD_CANCEL_BOOST 2

extern "C" {

/* ---- Idle notifications (suspend.cpp) ---- */

/* ORVACDCBUS_SubmitChildIdle (declared with the child's code table): a refusal is completed by
 * the caller; an accepted notification is held (STATUS_PENDING, *Complete cleared) and may let
 * the bus device send its own. */
/* DISPATCH_LEVEL, cancel spin lock held (released here). Cancel routine of a held notification. */
DRIVER_CANCEL ORVACDCBUS_CancelChildIdle;
/* Up to DISPATCH_LEVEL. The bus device's is-idle check, in place of ORVAUSB_DefaultIsIdle. */
BOOLEAN ORVACDCBUS_IsBusIdle(FdoExtension *Fdo);
/* PASSIVE_LEVEL. The bus device's idle-timer work (an SsWorkRecord), in place of
 * ORVAUSB_IdleTimerWork; it ends its record as that routine does. */
VOID ORVACDCBUS_IdleTimerWork(PVOID Record);
/* PASSIVE_LEVEL, called by the hub: the children's callbacks, then the bus device's suspend. */
VOID ORVACDCBUS_ParentIdleCallback(PVOID Fdo);
/* Completion routine of the bus device's own idle request (context its FdoExtension). */
IO_COMPLETION_ROUTINE ORVACDCBUS_ParentIdleDone;
/* Up to DISPATCH_LEVEL, no lock held. Completes every child's held idle notification (Fdo: the
 * bus device's), or one function's, with the status its idle state gives. */
VOID ORVACDCBUS_CompleteChildIdleIrps(FdoExtension *Fdo);
VOID ORVACDCBUS_CompleteChildIdleIrp(FdoExtension *Child, FunctionRecord *Function);

/* The descriptor's device power notify and power-request-completed hooks (PASSIVE_LEVEL, or
 * DISPATCH_LEVEL from a power-request callback). */
VOID ORVACDCBUS_DevicePowerChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy);
VOID ORVACDCBUS_PowerIrpDone(PDEVICE_OBJECT DeviceObject, NTSTATUS Status);

/* ---- Held device power requests (held_power.cpp); up to DISPATCH_LEVEL ---- */

/* Holds a child's SET_POWER (marked pending), completing the function's earlier one first. */
VOID ORVACDCBUS_HoldChildPowerIrp(FdoExtension *Child, FunctionRecord *Function, PIRP Irp);
/* Completes the function's held SET_POWER with Status; a success records its state. */
VOID ORVACDCBUS_CompleteChildPowerIrp(FdoExtension *Child, FunctionRecord *Function, ULONG TraceCode, NTSTATUS Status);
/* Completes every child's held device SET_POWER request with Status (Fdo: the bus device's). */
VOID ORVACDCBUS_ReleaseChildPowerIrps(FdoExtension *Fdo, NTSTATUS Status, ULONG TraceCode);
/* Whether the bus device is ready for its children's D0: powered in the working state and not in
 * a selective suspend, or shutting down. */
BOOLEAN ORVACDCBUS_BusReady(const FdoExtension *BusFdo);

/* ---- The bus device's wait-wake for the children (parent_wait_wake.cpp) ---- */

/* Up to DISPATCH_LEVEL. The framework's arm with ORVACDCBUS_ParentWakeDone as its callback;
 * nothing while one is requested or armed. */
NTSTATUS ORVACDCBUS_ArmParentWaitWake(FdoExtension *Fdo);
/* Power-request callback of that request (context the bus FdoExtension). */
REQUEST_POWER_COMPLETE ORVACDCBUS_ParentWakeDone;
/* The bus device's WaitWakeDoneHook: a WAIT_WAKE the framework armed for the bus device itself
 * ends the children's held ones too. */
VOID ORVACDCBUS_FrameworkWakeDone(FdoExtension *Fdo, PIO_STATUS_BLOCK IoStatus);
/* Up to DISPATCH_LEVEL, no lock held. Completes every function's held WAIT_WAKE with Status
 * (STATUS_CANCELLED for one already cancelled) and Information. */
VOID ORVACDCBUS_CompleteChildWaitWakes(FdoExtension *Fdo, NTSTATUS Status, ULONG_PTR Information);
/* DISPATCH_LEVEL, cancel spin lock held (released here). Cancel routine of a held WAIT_WAKE:
 * also cancels the bus device's own, whose end completes the other children's. */
DRIVER_CANCEL ORVACDCBUS_CancelChildWaitWake;

}  /* extern "C" */
