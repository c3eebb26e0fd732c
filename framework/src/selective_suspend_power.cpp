/*
 * The power requests of selective suspend: down to the suspend device state from the idle
 * callback, back to D0 for a resume (with retries while the device is started), and a power-up
 * asked for during a power-down sent as soon as the power-down has finished. SuspendPowerLock
 * guards the suspend power state and its marks; the power-settled event is set while no
 * suspend power request is in flight and the device is not left powered down.
 */
#include <framework/selective_suspend.h>
#include <framework/io_references.h>
#include <framework/power.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceSsRequest = 0x971, TraceSsDownDone = 0x972, TraceSsUpDone = 0x973, TraceSsRetry = 0x974 };

VOID SetSettled(FdoExtension *Fdo) { KeSetEvent(&Fdo->SsPowerSettledEvent, IO_NO_INCREMENT, FALSE); }

LONG PowerUpRetries(const FdoExtension *Fdo) { return (LONG)ORVAUSB_FrameworkParameter(Fdo, SSPwrUpRetriesParam); }

BOOLEAN RetriesAllowed(const FdoExtension *Fdo)
{
    const ULONG pnp = Fdo->PnpState;
    return pnp == PnpStarted || pnp == PnpStopPending || pnp == PnpRemovePending;
}

/* Under SuspendPowerLock: D0 is requested; state 3 and a fresh set of retries on success. */
NTSTATUS RequestPowerUpLocked(FdoExtension *Fdo, ULONG TraceCode)
{
    NTSTATUS status = ORVAUSB_RequestSsPower(Fdo, PowerDeviceD0, ORVAUSB_SsPowerUpDone, TraceCode);
    if (NT_SUCCESS(status)) {
        Fdo->SuspendPowerState = SsPowerUpRequested;
        Fdo->SsPowerUpRetriesLeft = PowerUpRetries(Fdo);
        KeClearEvent(&Fdo->SsPowerSettledEvent);
    } else {
        SetSettled(Fdo);   /* nothing is in flight: no one waits for a request that was never made */
    }
    return status;
}

/* The D0 request of a failed power-up again, through the routine found for the driver. */
BOOLEAN RetryPowerUp(FdoExtension *Fdo)
{
    if (!NT_SUCCESS(ORVAUSB_AcquirePowerIo(Fdo->DeviceObject, NULL)))
        return FALSE;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    ORVAUSB_TracePowerRequest(Fdo, TraceSsRetry, IRP_MN_SET_POWER, PowerDeviceD0, Fdo->SsPowerUpRetriesLeft, NULL);
    if (NT_SUCCESS(ORVAUSB_RequestPowerIrp(Fdo, Fdo->Pdo, IRP_MN_SET_POWER, state, ORVAUSB_SsPowerUpDone, Fdo, NULL)))
        return TRUE;
    ORVAUSB_ReleasePowerIo(Fdo->DeviceObject, NULL);
    return FALSE;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_RequestSsPower(FdoExtension *Fdo, DEVICE_POWER_STATE State, PREQUEST_POWER_COMPLETE Callback,
                                ULONG TraceCode)
{
    NTSTATUS status = ORVAUSB_AcquirePowerIo(Fdo->DeviceObject, NULL);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG last = Fdo->LastSsPowerRequest;
    Fdo->PreviousSsPowerRequest = last;
    Fdo->LastSsPowerRequest = State;
    const BOOLEAN up = State == PowerDeviceD0;
    if (up && Fdo->SsActiveFlags != 0)
        ORVAUSB_SsSetFlags(Fdo, SS_FLAG_POWER_UP_IN_FLIGHT);
    POWER_STATE state;
    state.DeviceState = State;
    ORVAUSB_TracePowerRequest(Fdo, TraceCode, IRP_MN_SET_POWER, State, TraceSsRequest, NULL);
    status = PoRequestPowerIrp(Fdo->Pdo, IRP_MN_SET_POWER, state, Callback, Fdo, NULL);
    if (!NT_SUCCESS(status)) {
        Fdo->LastSsPowerRequest = last;
        if (up)
            ORVAUSB_SsClearFlags(Fdo, SS_FLAG_POWER_UP_IN_FLIGHT);
        ORVAUSB_ReleasePowerIo(Fdo->DeviceObject, NULL);
    }
    return status;
}

NTSTATUS ORVAUSB_SsPowerDown(FdoExtension *Fdo, DEVICE_POWER_STATE State, ULONG TraceCode)
{
    KIRQL irql;
    KeAcquireSpinLock(&Fdo->SuspendPowerLock, &irql);
    NTSTATUS status = STATUS_CANCELLED;
    if (Fdo->SsStopMark) {
        SetSettled(Fdo);
    } else if (!Fdo->SsPowerDownBlocked) {
        status = ORVAUSB_RequestSsPower(Fdo, State, ORVAUSB_SsPowerDownDone, TraceCode);
        if (NT_SUCCESS(status)) {
            Fdo->SuspendPowerState = SsPowerDownRequested;
            KeClearEvent(&Fdo->SsPowerSettledEvent);
        }
    }
    KeReleaseSpinLock(&Fdo->SuspendPowerLock, irql);
    return status;
}

/* Context is the FdoExtension. The status of the power-down itself is not looked at. */
VOID ORVAUSB_SsPowerDownDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                             PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    auto *fdo = static_cast<FdoExtension *>(Context);
    ORVAUSB_TracePowerRequest(fdo, TraceSsDownDone, IRP_MN_SET_POWER, PowerState.DeviceState, (ULONG)IoStatus->Status,
                              NULL);
    KIRQL irql;
    KeAcquireSpinLock(&fdo->SuspendPowerLock, &irql);
    fdo->SsUpMark = FALSE;
    fdo->SuspendPowerState = SsPoweredDown;
    if (fdo->SsPowerUpAfterDown && !fdo->SsStopMark) {
        fdo->SsPowerUpAfterDown = FALSE;
        RequestPowerUpLocked(fdo, TraceSsDownDone);
    }
    if (fdo->SsStopMark)
        SetSettled(fdo);
    KeReleaseSpinLock(&fdo->SuspendPowerLock, irql);
    KeSetEvent(&fdo->SsPowerDownDoneEvent, IO_NO_INCREMENT, FALSE);
    ORVAUSB_ReleasePowerIo(fdo->DeviceObject, NULL);
}

NTSTATUS ORVAUSB_SsPowerUp(FdoExtension *Fdo, BOOLEAN Force, ULONG TraceCode)
{
    KIRQL irql;
    KeAcquireSpinLock(&Fdo->SuspendPowerLock, &irql);
    Fdo->SsPowerDownBlocked = TRUE;
    NTSTATUS status = STATUS_SUCCESS;
    switch (Fdo->SuspendPowerState) {
    case SsPowerIsUp:
    case SsPoweredDown:
        if (Fdo->SuspendPowerState == SsPowerIsUp && !Force)
            break;
        if (Fdo->SsStopMark) {
            SetSettled(Fdo);
            status = STATUS_CANCELLED;
        } else {
            status = RequestPowerUpLocked(Fdo, TraceCode);
        }
        break;
    case SsPowerDownRequested:
        Fdo->SsPowerUpAfterDown = TRUE;
        break;
    case SsPowerUpRequested:
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    KeReleaseSpinLock(&Fdo->SuspendPowerLock, irql);
    return status;
}

/* Context is the FdoExtension. A failure is retried while the device is started, stop-pending
 * or remove-pending; the final outcome reaches PowerIrpCompleted once. A device left down by
 * the final failure fails its held I/O with that status. */
VOID ORVAUSB_SsPowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                           PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto *fdo = static_cast<FdoExtension *>(Context);
    PDEVICE_OBJECT device = fdo->DeviceObject;
    PowerIrpCompletedHook *completed = fdo->Descriptor->PowerIrpCompleted;
    const NTSTATUS status = IoStatus->Status;
    ORVAUSB_TracePowerRequest(fdo, TraceSsUpDone, IRP_MN_SET_POWER, PowerDeviceD0, (ULONG)status, NULL);
    KIRQL irql;
    if (NT_SUCCESS(status)) {
        ORVAUSB_SsClearFlags(fdo, SS_FLAG_POWER_UP_IN_FLIGHT);
        fdo->LastSsPowerRequest = PowerDeviceUnspecified;
        fdo->SelectiveSuspendState = SsIdleState;
        if (completed != NULL)
            completed(device, STATUS_SUCCESS);
        KeAcquireSpinLock(&fdo->SuspendPowerLock, &irql);
        fdo->SsUpMark = TRUE;
        fdo->SuspendPowerState = SsPowerIsUp;
        SetSettled(fdo);
    } else {
        KeAcquireSpinLock(&fdo->SuspendPowerLock, &irql);
        BOOLEAN retry = RetriesAllowed(fdo) && fdo->SsPowerUpRetriesLeft > 0 && !fdo->SsStopMark;
        if (retry)
            fdo->SsPowerUpRetriesLeft--;
        KeReleaseSpinLock(&fdo->SuspendPowerLock, irql);
        if (!retry || !RetryPowerUp(fdo)) {
            if (completed != NULL)
                completed(device, status);
            ORVAUSB_SsClearFlags(fdo, SS_FLAG_POWER_UP_IN_FLIGHT);
            fdo->LastSsPowerRequest = fdo->PreviousSsPowerRequest;
            /* Only a D0 would have completed the idle request, and whoever waits for the resume
             * waits for it too: it is taken back while the power state still says a power-up
             * is under way, so its completion asks for none. */
            ORVAUSB_CancelIdleRequest(fdo);
            KeAcquireSpinLock(&fdo->SuspendPowerLock, &irql);
            fdo->SuspendPowerState = fdo->SsUpMark ? SsPowerIsUp : SsPoweredDown;
            /* The power-up has ended, even though the device may be left down: waiters go on. */
            SetSettled(fdo);
            KeReleaseSpinLock(&fdo->SuspendPowerLock, irql);
            /* Left down, nothing would ever reopen its held I/O: what waits there, and what
             * comes, fails with the power-up's status instead. */
            if (fdo->DevicePowerState != PowerDeviceD0)
                ORVAUSB_FailHeldIo(device, status);
        }
        KeAcquireSpinLock(&fdo->SuspendPowerLock, &irql);
    }
    if (fdo->SsStopMark)
        SetSettled(fdo);
    KeReleaseSpinLock(&fdo->SuspendPowerLock, irql);
    ORVAUSB_ReleasePowerIo(device, NULL);
}

VOID ORVAUSB_SsStopPowerRequests(FdoExtension *Fdo)
{
    KIRQL irql;
    KeAcquireSpinLock(&Fdo->SuspendPowerLock, &irql);
    Fdo->SsStopMark = TRUE;
    if (Fdo->SuspendPowerState == SsPowerIsUp || Fdo->SuspendPowerState == SsPoweredDown)
        SetSettled(Fdo);
    KeReleaseSpinLock(&Fdo->SuspendPowerLock, irql);
}

}  /* extern "C" */
