/*
 * Idle detection: the periodic idle timer (the timer layer of an FwTimer) asks the is-idle hook
 * at DISPATCH_LEVEL and, when the device is idle in D0, queues the idle-timer work, which asks
 * again at PASSIVE_LEVEL and sends the idle request. The idle-done work follows a completed
 * idle request and finishes a pending resume. Each hook is replaceable in the FdoExtension.
 */
#include <framework/selective_suspend.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceTimerStart = 0x951, TraceTimerIdle = 0x952, TraceIdleDone = 0x953 };

/* The device is in D0 and bound for it, both work hooks exist, the is-idle hook says idle and
 * no idle request is under way. */
BOOLEAN ReadyForIdleRequest(FdoExtension *Fdo)
{
    return Fdo->DevicePowerState == PowerDeviceD0 && Fdo->TargetDeviceState == PowerDeviceD0 &&
           Fdo->SsIsIdle != NULL && Fdo->SsIdleTimerWork != NULL && Fdo->SsIsIdle(Fdo) &&
           Fdo->SelectiveSuspendState == SsIdleState;
}

/* A work record for Routine, the device object referenced; FALSE (nothing queued) on failure. */
BOOLEAN QueueSsWork(FdoExtension *Fdo, PWORKER_THREAD_ROUTINE Routine)
{
    auto *record = static_cast<SsWorkRecord *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SsWorkRecord), Fdo->PoolTag));
    if (record == NULL)
        return FALSE;
    if (!NT_SUCCESS(ObReferenceObjectByPointer(Fdo->DeviceObject, 0, NULL, KernelMode))) {
        ExFreePoolWithTag(record, Fdo->PoolTag);
        return FALSE;
    }
    record->DeviceObject = Fdo->DeviceObject;
    record->Fdo = Fdo;
    ExInitializeWorkItem(&record->WorkItem, Routine, record);
    ExQueueWorkItem(&record->WorkItem, DelayedWorkQueue);
    return TRUE;
}

}  // namespace

extern "C" {

VOID ORVAUSB_StartIdleTimer(FdoExtension *Fdo)
{
    ORVAUSB_SsSetFlags(Fdo, SS_FLAG_TIMER_RESTARTED);
    Fdo->SelectiveSuspendState = SsIdleState;
    ORVAUSB_TraceEvent(Fdo, TraceSsStateKind, TraceTimerStart, SsIdleState, NULL, Fdo->SsIdleIntervalMs);
    ORVAUSB_ArmTimer(&Fdo->IdleTimer, Fdo->SsIdleIntervalMs, TRUE);
}

/* DISPATCH_LEVEL, each period; the context is the device object. */
VOID ORVAUSB_IdleTimerDpc(FwTimer *Timer, PVOID DeviceObject)
{
    FdoExtension *fdo = FdoOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (KeReadStateEvent(&fdo->IdleTimerUsersEvent) == 0)
        return;   /* the work of an earlier period is still queued */
    KeClearEvent(&fdo->IdleTimerUsersEvent);
    if (fdo->SsStopMark) {
        Timer->DpcPeriodic = FALSE;
    } else if (ReadyForIdleRequest(fdo)) {
        ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TraceTimerIdle, fdo->SelectiveSuspendState, NULL, 0);
        if (QueueSsWork(fdo, fdo->SsIdleTimerWork))
            return;   /* the event stays clear until the work has run */
    }
    KeSetEvent(&fdo->IdleTimerUsersEvent, IO_NO_INCREMENT, FALSE);
}

/* PASSIVE_LEVEL, delayed work queue. */
VOID ORVAUSB_IdleTimerWork(PVOID Record)
{
    auto *record = static_cast<SsWorkRecord *>(Record);
    FdoExtension *fdo = record->Fdo;
    if (ReadyForIdleRequest(fdo)) {
#ifdef ORVAUSB_BUS_VARIANT
        ORVAUSB_SubmitIdleRequest(fdo, NULL, NULL);
#else
        ORVAUSB_SubmitIdleRequest(fdo);
#endif
    }
    ORVAUSB_EndSsWork(record, &fdo->IdleTimerUsersEvent);
}

VOID ORVAUSB_EndSsWork(SsWorkRecord *Record, PKEVENT Event)
{
    PDEVICE_OBJECT device = Record->DeviceObject;
    ULONG tag = Record->Fdo->PoolTag;
    ExFreePoolWithTag(Record, tag);
    KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(device);
}

/* Any IRQL up to DISPATCH_LEVEL. The first check after the timer (re)started keeps the count. */
BOOLEAN ORVAUSB_DefaultIsIdle(FdoExtension *Fdo)
{
    const ULONG flags = Fdo->SsActiveFlags;
    const BOOLEAN idle = flags != 0 && !(flags & SS_FLAGS_NOT_IDLE) && Fdo->OpenCount == 0 &&
                         Fdo->SsActivityCount <= 1;
    if (flags & SS_FLAG_TIMER_RESTARTED)
        ORVAUSB_SsClearFlags(Fdo, SS_FLAG_TIMER_RESTARTED);
    else
        InterlockedExchange(&Fdo->SsActivityCount, 0);
    return idle;
}

VOID ORVAUSB_QueueIdleDoneWork(FdoExtension *Fdo)
{
    KeClearEvent(&Fdo->IdleDoneEvent);
    if (Fdo->SsIdleDoneWork == NULL || !QueueSsWork(Fdo, Fdo->SsIdleDoneWork))
        KeSetEvent(&Fdo->IdleDoneEvent, IO_NO_INCREMENT, FALSE);
}

/* PASSIVE_LEVEL, delayed work queue. */
VOID ORVAUSB_IdleDoneWork(PVOID Record)
{
    auto *record = static_cast<SsWorkRecord *>(Record);
    FdoExtension *fdo = record->Fdo;
    ORVAUSB_TraceEvent(fdo, TraceSsEventKind, TraceIdleDone, fdo->SelectiveSuspendState, NULL, fdo->ResumePending);
    if (!(fdo->SsActiveFlags & SS_FLAG_TIMER_RESTARTED) && fdo->ResumePending)
        ORVAUSB_SsFinishPendingResume(record->DeviceObject, fdo);
    ORVAUSB_EndSsWork(record, &fdo->IdleDoneEvent);
}

}  /* extern "C" */
