/*
 * Device power transitions: D0 to Dx only in ORVAUSB_DevicePowerDownWork and back only in
 * ORVAUSB_DevicePowerUpWork, both at PASSIVE_LEVEL under PowerMutex; I/O is held and drained
 * before the device leaves D0 and reopened when it is back, unless the power-up ends a
 * selective suspension (the selective-suspend steps reopen it then). A transition that meets
 * the system state shutdown stops the device and marks it removed.
 */
#include <framework/power.h>
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/selective_suspend.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceDeviceDown = 0x911, TraceDeviceUp = 0x912, TraceDeviceUpFailed = 0x913 };

BOOLEAN DeviceOpen(const FdoExtension *Fdo) { return Fdo->OpenCount != 0; }

BOOLEAN SelectiveSuspendEndsHere(const FdoExtension *Fdo)
{
    const ULONG state = Fdo->SelectiveSuspendState;
    return Fdo->DevicePowerState == Fdo->SuspendDeviceState && Fdo->SsActiveFlags != 0 &&
           !(Fdo->SsActiveFlags & SS_FLAG_NORMAL_POWER_UP) && (state == SsSuspended || state == SsResuming) &&
           Fdo->IdlePending != 0;
}

/* Under PowerMutex: the transition meets the system's shutdown. */
VOID StopForShutdown(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    if (Fdo->SystemPowerState != PowerSystemShutdown)
        return;
    ORVAUSB_CancelWaitWake(Fdo);
    ORVAUSB_StopDevice(DeviceObject);
    Fdo->Removed = TRUE;
}

/* Under PowerMutex: a driver with a DevicePowerNotify hook hears of the change, which ends
 * any pending resume. */
VOID NotifyTransition(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, DEVICE_POWER_STATE State, BOOLEAN Busy)
{
    if (Fdo->Descriptor->DevicePowerNotify == NULL)
        return;
    InterlockedExchange(&Fdo->ResumeToken, 0);
    Fdo->ResumePending = FALSE;
    ORVAUSB_NotifyDevicePower(DeviceObject, State, Busy);
}

}  // namespace

extern "C" {

VOID ORVAUSB_AcquirePowerMutex(FdoExtension *Fdo)
{
    KeWaitForSingleObject(&Fdo->PowerMutex, Executive, KernelMode, FALSE, NULL);
}

VOID ORVAUSB_ReleasePowerMutex(FdoExtension *Fdo) { KeReleaseMutex(&Fdo->PowerMutex, FALSE); }

NTSTATUS ORVAUSB_AskDevicePower(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, SYSTEM_POWER_STATE System,
                                DEVICE_POWER_STATE Device)
{
    const DriverDescriptor *descriptor = Fdo->Descriptor;
    NTSTATUS status;
    if (descriptor->QueryDevicePower != NULL)
        status = descriptor->QueryDevicePower(DeviceObject, System, Device);
    else
        status = Device != PowerDeviceD0 && DeviceOpen(Fdo) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && (ULONG)Device != Fdo->TargetDeviceState) {
        Fdo->TargetDeviceState = Device;
        if (descriptor->DevicePowerChanged != NULL)
            descriptor->DevicePowerChanged(DeviceObject, Device);
    }
    return status;
}

DEVICE_POWER_STATE ORVAUSB_DeviceStateFor(const FdoExtension *Fdo, SYSTEM_POWER_STATE System)
{
    if (Fdo->Capabilities == NULL || System < PowerSystemUnspecified || System >= PowerSystemMaximum)
        return PowerDeviceUnspecified;
    return Fdo->Capabilities->DeviceState[System];
}

ULONG ORVAUSB_DeviceWake(const FdoExtension *Fdo)
{
    return Fdo->Capabilities != NULL ? (ULONG)Fdo->Capabilities->DeviceWake : (ULONG)PowerDeviceUnspecified;
}

ULONG ORVAUSB_SystemWake(const FdoExtension *Fdo)
{
    return Fdo->Capabilities != NULL ? (ULONG)Fdo->Capabilities->SystemWake : (ULONG)PowerSystemUnspecified;
}

VOID ORVAUSB_SetAcceptance(FdoExtension *Fdo, ULONG Acceptance)
{
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Fdo->ExtensionLock);
    if (Fdo->IoAcceptance != IoAcceptFail) {
        Fdo->IoAcceptance = Acceptance;
        Fdo->HeldIoFailure = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&Fdo->ExtensionLock, irql);
}

ULONG ORVAUSB_AcceptanceAfterPowerUp(const FdoExtension *Fdo)
{
    if (Fdo->EnableCR6394 != 0 && Fdo->PreviousSystemState == PowerSystemSleeping3 &&
        Fdo->SelectiveSuspendState == SsIdleState)
        return IoAcceptFail;
    return IoAcceptPass;
}

VOID ORVAUSB_HoldIoAndDrain(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    ORVAUSB_SetAcceptance(fdo, IoAcceptHold);
    KeWaitForSingleObject(&fdo->PowerDrainEvent, Executive, KernelMode, FALSE, NULL);
}

VOID ORVAUSB_NotifyDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State, BOOLEAN Busy)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo->Descriptor->DevicePowerNotify == NULL)
        return;
    fdo->InPowerNotify = Busy;
    fdo->Descriptor->DevicePowerNotify(DeviceObject, State, Busy);
    fdo->InPowerNotify = 0;
}

/* A device query for a state below D0, in mode 1. */
VOID ORVAUSB_PowerDownContinue(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode)
{
    ORVAUSB_HoldIoAndDrain(DeviceObject);
    ORVAUSB_FinishPowerIrp(DeviceObject, Irp, Mode, STATUS_SUCCESS);
    ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
}

/* A device SET_POWER below D0, in mode 1: the state changes, then the request goes down. */
VOID ORVAUSB_DevicePowerDownWork(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    const DEVICE_POWER_STATE state = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    ORVAUSB_TracePowerRequest(fdo, TraceDeviceDown, IRP_MN_SET_POWER, state, fdo->DevicePowerState, Irp);
    fdo->PreviousDeviceState = fdo->DevicePowerState;
    if ((ULONG)state == fdo->DevicePowerState) {
        ORVAUSB_AcquirePowerMutex(fdo);
        if ((ULONG)state != fdo->TargetDeviceState && !fdo->ResumePending && fdo->ResumeToken == 0)
            ORVAUSB_NotifyDevicePower(DeviceObject, state, FALSE);
        fdo->TargetDeviceState = state;
    } else {
        if (fdo->DevicePowerState == PowerDeviceD0)
            ORVAUSB_HoldIoAndDrain(DeviceObject);
        ORVAUSB_AcquirePowerMutex(fdo);
        NotifyTransition(DeviceObject, fdo, state, FALSE);
        StopForShutdown(DeviceObject, fdo);
        fdo->TargetDeviceState = state;
        fdo->DevicePowerState = state;
        ORVAUSB_SetDevicePowerState(fdo, state);
    }
    ORVAUSB_FinishPowerIrp(DeviceObject, Irp, Mode, STATUS_SUCCESS);
    ORVAUSB_ReleasePowerMutex(fdo);
    ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
}

/* A device SET_POWER for D0 that succeeded below, in mode 2. */
VOID ORVAUSB_DevicePowerUpWork(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    ORVAUSB_TracePowerRequest(fdo, TraceDeviceUp, IRP_MN_SET_POWER, PowerDeviceD0, fdo->DevicePowerState, Irp);
    fdo->PreviousDeviceState = fdo->DevicePowerState;
    ORVAUSB_AcquirePowerMutex(fdo);
    BOOLEAN reopened = FALSE;
    if (fdo->DevicePowerState == PowerDeviceD0) {
        if (fdo->TargetDeviceState != PowerDeviceD0 && !fdo->ResumePending && fdo->ResumeToken == 0)
            ORVAUSB_NotifyDevicePower(DeviceObject, PowerDeviceD0, DeviceOpen(fdo));
        if (!fdo->ResumePending) {
            ORVAUSB_SetAcceptance(fdo, ORVAUSB_AcceptanceAfterPowerUp(fdo));
            reopened = TRUE;
        }
        fdo->TargetDeviceState = PowerDeviceD0;
        ORVAUSB_FinishPowerIrp(DeviceObject, Irp, Mode, STATUS_SUCCESS);
        const ULONG flags = fdo->SsActiveFlags;
        if ((flags & SS_FLAG_NORMAL_POWER_UP) && !(flags & SS_FLAG_IO_IN_PROGRESS))
            ORVAUSB_NotifyDevicePower(DeviceObject, PowerDeviceD0, DeviceOpen(fdo));
        if ((flags & (SS_FLAG_NORMAL_POWER_UP | SS_FLAG_IO_IN_PROGRESS)) && (flags & (SS_FLAG_STOP | SS_FLAG_REMOVAL)))
            ORVAUSB_SsResume(fdo);
    } else {
        if (SelectiveSuspendEndsHere(fdo)) {
            InterlockedExchange(&fdo->ResumeToken, 1);
            fdo->ResumePending = TRUE;
        } else {
            NotifyTransition(DeviceObject, fdo, PowerDeviceD0, DeviceOpen(fdo));
            StopForShutdown(DeviceObject, fdo);
        }
        fdo->TargetDeviceState = PowerDeviceD0;
        fdo->DevicePowerState = PowerDeviceD0;
        ORVAUSB_SetDevicePowerState(fdo, PowerDeviceD0);
        if (!fdo->ResumePending) {
            ORVAUSB_SetAcceptance(fdo, ORVAUSB_AcceptanceAfterPowerUp(fdo));
            reopened = TRUE;
        }
        ORVAUSB_FinishPowerIrp(DeviceObject, Irp, Mode, STATUS_SUCCESS);
    }
    ORVAUSB_ReleasePowerMutex(fdo);
    if (reopened)
        ORVAUSB_ReleaseHeldIrps(DeviceObject);
    ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
}

/* A device SET_POWER for D0 that failed below, in mode 2: the device state stays. A
 * selective-suspend power-up reports its own final failure once its retries are spent. */
VOID ORVAUSB_DevicePowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    const NTSTATUS status = Irp->IoStatus.Status;
    ORVAUSB_TracePowerRequest(fdo, TraceDeviceUpFailed, IRP_MN_SET_POWER, PowerDeviceD0, (ULONG)status, Irp);
    ORVAUSB_AcquirePowerMutex(fdo);
    if (fdo->Descriptor->PowerIrpCompleted != NULL && !(fdo->SsActiveFlags & SS_FLAG_POWER_UP_IN_FLIGHT))
        fdo->Descriptor->PowerIrpCompleted(DeviceObject, status);
    ORVAUSB_FinishPowerIrp(DeviceObject, Irp, Mode, status);
    ORVAUSB_ReleasePowerMutex(fdo);
    ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
}

}  /* extern "C" */
