/*
 * FwTimer: the framework timer. Its timer layer is a kernel timer and DPC that run a
 * DISPATCH_LEVEL callback, optionally re-armed after each expiry, with a count of armed
 * expiries and running callbacks; its passive layer runs a callback from a work item.
 */
#pragma once

#include <ntddk.h>

struct FdoExtension;
struct FwTimer;

typedef VOID FwTimerCallback(FwTimer *Timer, PVOID Context);

struct FwTimer {
    /* timer layer */
    KTIMER Timer;
    KDPC Dpc;                     /* ORVAUSB_TimerDpc, context this FwTimer */
    BOOLEAN DpcPeriodic;          /* re-arm after each expiry */
    LONG InFlight;                /* armed expiries plus queued or running DPC callbacks */
    ULONG DpcPeriodMs;
    FwTimerCallback *DpcCallback; /* runs at DISPATCH_LEVEL */
    PVOID DpcContext;
    FdoExtension *Owner;
    BOOLEAN NoRearm;              /* once set, arming does nothing */
    /* passive layer */
    WORK_QUEUE_ITEM WorkItem;     /* ORVAUSB_TimerWorkItem, parameter this FwTimer */
    KEVENT IdleEvent;             /* signalled while no work item is queued or running */
    LONG Busy;                    /* queued or running work items */
    BOOLEAN PassivePeriodic;
    ULONG PassivePeriodMs;
    FwTimerCallback *Callback;    /* runs at PASSIVE_LEVEL */
    PVOID Context;
    FdoExtension *PassiveOwner;
};

extern "C" {

/* Initialises both layers with a passive callback; nothing is armed. Returns STATUS_SUCCESS. */
NTSTATUS ORVAUSB_InitTimer(FwTimer *Timer, FwTimerCallback *Callback, PVOID Context, FdoExtension *Owner);
/* Initialises the timer layer alone with a DISPATCH_LEVEL callback (the idle timer's form). */
NTSTATUS ORVAUSB_InitDpcTimer(FwTimer *Timer, FwTimerCallback *DpcCallback, PVOID DpcContext, FdoExtension *Owner);

/* DISPATCH_LEVEL or below. Arms the timer layer to expire after PeriodMs, again after each
 * expiry when Periodic is set; does nothing once NoRearm is set. */
VOID ORVAUSB_ArmTimer(FwTimer *Timer, ULONG PeriodMs, BOOLEAN Periodic);
/* DISPATCH_LEVEL or below. Arms the passive layer: its callback runs PeriodMs from now and,
 * when Periodic is set, again PeriodMs after each run has ended. */
VOID ORVAUSB_ArmPassiveTimer(FwTimer *Timer, ULONG PeriodMs, BOOLEAN Periodic);

KDEFERRED_ROUTINE ORVAUSB_TimerDpc;
/* The passive layer's DPC callback and work routine. */
VOID ORVAUSB_TimerQueueWork(FwTimer *Timer, PVOID Context);
VOID ORVAUSB_TimerWorkItem(PVOID Parameter);

/* DISPATCH_LEVEL or below; never from the timer's own callbacks. Stops re-arming, takes back
 * a queued expiry or DPC and returns once no callback of the timer layer runs. */
VOID ORVAUSB_CancelTimer(FwTimer *Timer);
/* PASSIVE_LEVEL. ORVAUSB_CancelTimer, then waits until the passive layer is idle. */
VOID ORVAUSB_CancelTimerAndWait(FwTimer *Timer);

}  /* extern "C" */
