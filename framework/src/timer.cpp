/*
 * FwTimer: a kernel timer and DPC that run a DISPATCH_LEVEL callback, re-armed after each
 * expiry when periodic, and a passive layer that runs a callback from a work item. InFlight
 * counts armed expiries, queued DPCs and running callbacks, so that a cancel can wait until
 * nothing of the timer runs any more; Busy counts the passive layer's queued or running item.
 */
#include <framework/timer.h>

namespace {

constexpr ULONG kCancelSpinMicroseconds = 10;
constexpr ULONG kCancelSettleMicroseconds = 100;
constexpr LONGLONG kPassiveSettle100ns = -100LL * 10000;  /* 100 ms, relative */

VOID SetTimerLayer(FwTimer *Timer, ULONG PeriodMs)
{
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)PeriodMs * 10000;
    InterlockedIncrement(&Timer->InFlight);
    if (KeSetTimer(&Timer->Timer, due, &Timer->Dpc))
        InterlockedDecrement(&Timer->InFlight);
}

VOID InitTimerLayer(FwTimer *Timer, FwTimerCallback *DpcCallback, PVOID DpcContext, FdoExtension *Owner)
{
    KeInitializeTimer(&Timer->Timer);
    KeInitializeDpc(&Timer->Dpc, ORVAUSB_TimerDpc, Timer);
    Timer->DpcPeriodic = FALSE;
    Timer->InFlight = 0;
    Timer->DpcPeriodMs = 0;
    Timer->DpcCallback = DpcCallback;
    Timer->DpcContext = DpcContext;
    Timer->Owner = Owner;
    Timer->NoRearm = FALSE;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_InitTimer(FwTimer *Timer, FwTimerCallback *Callback, PVOID Context, FdoExtension *Owner)
{
    InitTimerLayer(Timer, ORVAUSB_TimerQueueWork, Timer, Owner);
    ExInitializeWorkItem(&Timer->WorkItem, ORVAUSB_TimerWorkItem, Timer);
    KeInitializeEvent(&Timer->IdleEvent, NotificationEvent, TRUE);
    Timer->Busy = 0;
    Timer->PassivePeriodic = FALSE;
    Timer->PassivePeriodMs = 0;
    Timer->Callback = Callback;
    Timer->Context = Context;
    Timer->PassiveOwner = Owner;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_InitDpcTimer(FwTimer *Timer, FwTimerCallback *DpcCallback, PVOID DpcContext, FdoExtension *Owner)
{
    InitTimerLayer(Timer, DpcCallback, DpcContext, Owner);
    KeInitializeEvent(&Timer->IdleEvent, NotificationEvent, TRUE);
    Timer->Busy = 0;
    Timer->Callback = NULL;
    return STATUS_SUCCESS;
}

VOID ORVAUSB_ArmTimer(FwTimer *Timer, ULONG PeriodMs, BOOLEAN Periodic)
{
    if (Timer->NoRearm)
        return;
    Timer->DpcPeriodic = Periodic;
    Timer->DpcPeriodMs = PeriodMs;
    SetTimerLayer(Timer, PeriodMs);
}

VOID ORVAUSB_ArmPassiveTimer(FwTimer *Timer, ULONG PeriodMs, BOOLEAN Periodic)
{
    Timer->PassivePeriodic = Periodic;
    Timer->PassivePeriodMs = PeriodMs;
    ORVAUSB_ArmTimer(Timer, PeriodMs, FALSE);
}

/* DISPATCH_LEVEL. InFlight already counts this run (the expiry that queued it). */
VOID ORVAUSB_TimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    FwTimer *timer = static_cast<FwTimer *>(DeferredContext);
    timer->DpcCallback(timer, timer->DpcContext);
    if (timer->DpcPeriodic && !timer->NoRearm)
        SetTimerLayer(timer, timer->DpcPeriodMs);
    InterlockedDecrement(&timer->InFlight);
}

/* DISPATCH_LEVEL. Queues the passive layer's work item unless it is still queued or running:
 * one work item cannot be queued twice, and an expiry meanwhile adds nothing to the run. */
VOID ORVAUSB_TimerQueueWork(FwTimer *Timer, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    if (InterlockedCompareExchange(&Timer->Busy, 1, 0) != 0)
        return;
    KeClearEvent(&Timer->IdleEvent);
    ExQueueWorkItem(&Timer->WorkItem, DelayedWorkQueue);
}

/* PASSIVE_LEVEL. */
VOID ORVAUSB_TimerWorkItem(PVOID Parameter)
{
    FwTimer *timer = static_cast<FwTimer *>(Parameter);
    timer->Callback(timer, timer->Context);
    if (timer->PassivePeriodic)
        ORVAUSB_ArmTimer(timer, timer->PassivePeriodMs, FALSE);
    InterlockedDecrement(&timer->Busy);
    KeSetEvent(&timer->IdleEvent, IO_NO_INCREMENT, FALSE);
}

VOID ORVAUSB_CancelTimer(FwTimer *Timer)
{
    Timer->DpcPeriodic = FALSE;
    if (KeCancelTimer(&Timer->Timer))
        InterlockedDecrement(&Timer->InFlight);
    /* A DPC queued but not yet running (possibly on this processor, which a spin at
     * DISPATCH_LEVEL would never let run) is taken back too. */
    if (KeRemoveQueueDpc(&Timer->Dpc))
        InterlockedDecrement(&Timer->InFlight);
    /* A callback running on another processor may still re-arm: wait until nothing is left. */
    while (Timer->InFlight > 0) {
        KeStallExecutionProcessor(kCancelSpinMicroseconds);
        if (KeCancelTimer(&Timer->Timer))
            InterlockedDecrement(&Timer->InFlight);
    }
    KeStallExecutionProcessor(kCancelSettleMicroseconds);
}

VOID ORVAUSB_CancelTimerAndWait(FwTimer *Timer)
{
    Timer->PassivePeriodic = FALSE;
    ORVAUSB_CancelTimer(Timer);
    if (Timer->Busy != 0) {
        KeWaitForSingleObject(&Timer->IdleEvent, Executive, KernelMode, FALSE, NULL);
        LARGE_INTEGER settle;
        settle.QuadPart = kPassiveSettle100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
    }
}

}  /* extern "C" */
