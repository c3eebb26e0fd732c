/*
 * Leaving selective suspend: the resume (one at a time through the resume gate, with the
 * minimum time in suspend on OsVersionCode 5), disabling for a request, a stop or a removal,
 * the completion of a resume that reopens I/O (exactly one path takes the resume token), and
 * the four steps the dispatchers run around a request.
 */
#include <framework/selective_suspend.h>
#include <framework/io_references.h>
#include <framework/power.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceResume = 0x941, TraceDisable = 0x942, TraceCompleteResume = 0x943 };

constexpr ULONG kGateStallMicroseconds = 50;
constexpr ULONG kSuspendStallMicroseconds = 50;
constexpr LONGLONG kSuspendWaitExtra = 10000;        /* 1 ms, in 100 ns units */
constexpr LONGLONG kSuspendWaitCap = 100 * 10000;     /* 100 ms */
constexpr LONGLONG kUnitsPerMicrosecond = 10;

ULONG OsVersion(const FdoExtension *Fdo) { return Fdo->Globals != NULL ? Fdo->Globals->OsVersionCode : 0; }

/* The dispatch steps do nothing during system shutdown, below OsVersionCode 5 or with the flags 0. */
BOOLEAN StepsApply(const FdoExtension *Fdo)
{
    return Fdo->SystemPowerState != PowerSystemShutdown && OsVersion(Fdo) >= OS_VERSION_SELECTIVE_SUSPEND &&
           Fdo->SsActiveFlags != 0;
}

BOOLEAN TakeResumeToken(FdoExtension *Fdo)
{
    return Fdo->ResumePending && InterlockedCompareExchange(&Fdo->ResumeToken, 0, 1) == 1;
}

/* On OsVersionCode 5 a device leaves suspension only after MinSSElapsedTimeInMS: the rest of
 * it plus 1 ms, at most 100 ms, spent in stalls. */
VOID WaitMinimumTimeInSuspend(FdoExtension *Fdo)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const LONGLONG elapsed = now.QuadPart - Fdo->SuspendTime.QuadPart;
    if (elapsed >= Fdo->MinSsElapsedTime)
        return;
    LONGLONG wait = Fdo->MinSsElapsedTime - elapsed + kSuspendWaitExtra;
    if (wait > kSuspendWaitCap)
        wait = kSuspendWaitCap;
    for (LONGLONG waited = 0; waited < wait; waited += kSuspendStallMicroseconds * kUnitsPerMicrosecond)
        KeStallExecutionProcessor(kSuspendStallMicroseconds);
}

VOID WaitFor(PKEVENT Event) { KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL); }

}  // namespace

extern "C" {

VOID ORVAUSB_SsSetFlags(FdoExtension *Fdo, ULONG Bits)
{
    InterlockedOr(reinterpret_cast<LONG volatile *>(&Fdo->SsActiveFlags), (LONG)Bits);
}

VOID ORVAUSB_SsClearFlags(FdoExtension *Fdo, ULONG Bits)
{
    InterlockedAnd(reinterpret_cast<LONG volatile *>(&Fdo->SsActiveFlags), (LONG)~Bits);
}

VOID ORVAUSB_SsResume(FdoExtension *Fdo)
{
    if (Fdo->SsActiveFlags == 0)
        return;
    while (InterlockedIncrement(&Fdo->ResumeGate) > 1) {
        InterlockedDecrement(&Fdo->ResumeGate);
        KeStallExecutionProcessor(kGateStallMicroseconds);
    }
    const ULONG old = Fdo->SelectiveSuspendState;
    ORVAUSB_TraceEvent(Fdo, TraceSsEventKind, TraceResume, old, NULL, Fdo->SsActiveFlags);
    if (old != SsIdleState)
        Fdo->SelectiveSuspendState = SsResuming;
    if (old == SsSuspended && Fdo->LastSsPowerRequest == Fdo->SuspendDeviceState &&
        Fdo->DevicePowerState != PowerDeviceD0 && Fdo->SuspendTime.QuadPart != 0 &&
        OsVersion(Fdo) == OS_VERSION_MINIMUM_SUSPEND_TIME)
        WaitMinimumTimeInSuspend(Fdo);
    ORVAUSB_SsPowerUp(Fdo, FALSE, TraceResume);
    const ULONG flags = Fdo->SsActiveFlags;
    if (!((flags & SS_FLAG_IO_IN_PROGRESS) && !(flags & SS_FLAG_NORMAL_POWER_UP)))
        ORVAUSB_CancelIdleRequest(Fdo);
    InterlockedDecrement(&Fdo->ResumeGate);
}

VOID ORVAUSB_SsDisable(FdoExtension *Fdo, ULONG Reason)
{
    if (OsVersion(Fdo) < OS_VERSION_SELECTIVE_SUSPEND || Fdo->SsActiveFlags == 0)
        return;
    ORVAUSB_TraceEvent(Fdo, TraceSsEventKind, TraceDisable, Reason, NULL, Fdo->SsActiveFlags);
    ORVAUSB_SsSetFlags(Fdo, Reason);
    ORVAUSB_SsResume(Fdo);
    if (Fdo->SsActiveFlags & SS_FLAGS_DISABLING) {
        ORVAUSB_CancelTimer(&Fdo->IdleTimer);
        WaitFor(&Fdo->IdleTimerUsersEvent);
        WaitFor(&Fdo->IdleRequestDoneEvent);
        WaitFor(&Fdo->IdleDoneEvent);
        WaitFor(&Fdo->SsPowerSettledEvent);
    }
    if (!(Fdo->SsActiveFlags & SS_FLAG_IO_IN_PROGRESS))
        ORVAUSB_SsClearFlags(Fdo, Reason);
    if (!(Fdo->SsActiveFlags & SS_FLAGS_DISABLING))
        InterlockedExchange(reinterpret_cast<LONG volatile *>(&Fdo->SsActiveFlags), 0);
}

VOID ORVAUSB_SsCompleteResume(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    ORVAUSB_TraceEvent(Fdo, TraceSsEventKind, TraceCompleteResume, Fdo->SelectiveSuspendState, NULL, 0);
    ORVAUSB_NotifyDevicePower(DeviceObject, PowerDeviceD0, TRUE);
    Fdo->ResumePending = FALSE;
    ORVAUSB_SetAcceptance(Fdo, ORVAUSB_AcceptanceAfterPowerUp(Fdo));
    ORVAUSB_ReleaseHeldIrps(DeviceObject);
}

VOID ORVAUSB_SsRestoreAtStart(FdoExtension *Fdo)
{
    if (OsVersion(Fdo) < OS_VERSION_SELECTIVE_SUSPEND)
        return;
    InterlockedExchange(reinterpret_cast<LONG volatile *>(&Fdo->SsActiveFlags), (LONG)Fdo->SsConfiguredFlags);
    Fdo->SelectiveSuspendState = SsIdleState;
    Fdo->LastSsPowerRequest = PowerDeviceUnspecified;
    Fdo->PreviousSsPowerRequest = PowerDeviceUnspecified;
    Fdo->SsActivityCount = 0;
    Fdo->SuspendTime.QuadPart = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Fdo->SuspendPowerLock, &irql);
    Fdo->SsStopMark = FALSE;
    Fdo->SsPowerDownBlocked = FALSE;
    Fdo->SsPowerUpAfterDown = FALSE;
    KeReleaseSpinLock(&Fdo->SuspendPowerLock, irql);
    const ULONG flags = Fdo->SsActiveFlags;
    if ((flags & SS_FLAG_IDLE_DETECTION) && !(flags & SS_FLAG_TIMER_RESTARTED))
        ORVAUSB_StartIdleTimer(Fdo);
}

VOID ORVAUSB_SsIoBegin(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN *WasSuspended)
{
    UNREFERENCED_PARAMETER(Globals);
    *WasSuspended = FALSE;
    if (!StepsApply(Fdo))
        return;
    if (Fdo->SelectiveSuspendState != SsIdleState && Fdo->DevicePowerState == Fdo->SuspendDeviceState &&
        Fdo->LastSsPowerRequest == Fdo->SuspendDeviceState) {
        *WasSuspended = TRUE;
        ORVAUSB_SsDisable(Fdo, SS_DISABLE_FOR_REQUEST);
    } else if (Fdo->DevicePowerState == PowerDeviceD0) {
        if (TakeResumeToken(Fdo))
            ORVAUSB_SsCompleteResume(DeviceObject, Fdo);
        else if (Fdo->LastSsPowerRequest != Fdo->SuspendDeviceState && Fdo->IdlePending != 0 &&
                 !(Fdo->SsActiveFlags & SS_FLAG_NORMAL_POWER_UP))
            ORVAUSB_SsResume(Fdo);
    }
}

VOID ORVAUSB_SsFinishPendingResume(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    if (StepsApply(Fdo) && Fdo->DevicePowerState == PowerDeviceD0 && TakeResumeToken(Fdo))
        ORVAUSB_SsCompleteResume(DeviceObject, Fdo);
}

VOID ORVAUSB_SsIoEnd(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Globals);
    UNREFERENCED_PARAMETER(Irp);
    if (WasSuspended && StepsApply(Fdo))
        ORVAUSB_SsClearFlags(Fdo, SS_FLAG_IO_IN_PROGRESS);
}

VOID ORVAUSB_SsRearm(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Globals);
    UNREFERENCED_PARAMETER(Irp);
    if (!WasSuspended || !StepsApply(Fdo))
        return;
    InterlockedExchange(reinterpret_cast<LONG volatile *>(&Fdo->SsActiveFlags), (LONG)Fdo->SsConfiguredFlags);
    const ULONG flags = Fdo->SsActiveFlags;
    if ((flags & SS_FLAG_IDLE_DETECTION) && !(flags & SS_FLAG_TIMER_RESTARTED))
        ORVAUSB_StartIdleTimer(Fdo);
}

BOOLEAN ORVAUSB_SsResumeInProgress(FdoExtension *Fdo)
{
    return Fdo->ResumePending;
}

}  /* extern "C" */
