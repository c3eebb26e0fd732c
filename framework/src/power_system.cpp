/*
 * System power requests as the power policy owner turns them into device power requests: the
 * device state chosen for the system state, the device request made with PoRequestPowerIrp on
 * the PDO, the system request completed from its callback, and the completion routines on the
 * way up. A failing device SET_POWER is repeated a bounded number of times.
 */
#include <framework/power.h>
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/selective_suspend.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceSystemToDevice = 0x921, TraceSystemDone = 0x922, TraceDeviceRequestDone = 0x923 };

/* OsVersionCode from which EnableCR3840 completes a system wake before its device request. */
constexpr ULONG kOsVersionEarlyWake = 7;
constexpr ULONG kOsVersionIdleTimer = 4;   /* above it the idle timer restarts after D0 */
constexpr LONGLONG kPowerUpWaitStep = 10000;   /* 1 ms, in 100 ns units */
constexpr int kPowerUpWaitSteps = 1000;

ULONG OsVersion(const FdoExtension *Fdo) { return Fdo->Globals != NULL ? Fdo->Globals->OsVersionCode : 0; }

BOOLEAN RepeatsFailedSetPower(const FdoExtension *Fdo, UCHAR Minor)
{
    const ULONG pnp = Fdo->PnpState;
    return Minor == IRP_MN_SET_POWER && (pnp == PnpStarted || pnp == PnpStopPending || pnp == PnpRemovePending);
}

/* The device reached D0 through a system request: the idle timer runs again when it should. */
VOID RestartIdleTimerAfterD0(FdoExtension *Fdo, DEVICE_POWER_STATE State)
{
    const ULONG flags = Fdo->SsActiveFlags;
    if (State == PowerDeviceD0 && OsVersion(Fdo) > kOsVersionIdleTimer && (flags & SS_FLAG_IDLE_DETECTION) &&
        !(flags & SS_FLAG_TIMER_RESTARTED))
        ORVAUSB_StartIdleTimer(Fdo);
}

DEVICE_POWER_STATE ChooseDeviceState(FdoExtension *Fdo, SYSTEM_POWER_STATE System)
{
    if (System == PowerSystemWorking) {
        if (Fdo->EnableCR6394 != 0 && Fdo->PreviousSystemState == PowerSystemSleeping3)
            Fdo->Removed = TRUE;
        return PowerDeviceD0;
    }
    if (System == PowerSystemShutdown)
        return PowerDeviceD3;
    if (!Fdo->RemoteWakeupCapable && Fdo->OpenCount == 0)
        return PowerDeviceD3;
    return ORVAUSB_DeviceStateFor(Fdo, System);
}

/* Completes the system request it ended with Status and drops its reference. */
VOID FinishSystemRequest(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, NTSTATUS Status)
{
    ORVAUSB_CompletePowerIrp(FdoOf(DeviceObject), SystemIrp, Status);
    ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_SystemPowerToDevice(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, SYSTEM_POWER_STATE SystemState)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    const UCHAR minor = IoGetCurrentIrpStackLocation(SystemIrp)->MinorFunction;
    POWER_STATE device;
    device.DeviceState = ChooseDeviceState(fdo, SystemState);
    ORVAUSB_TracePowerRequest(fdo, TraceSystemToDevice, minor, device.DeviceState, SystemState, SystemIrp);

    if ((ULONG)SystemState > fdo->SystemPowerState && (ULONG)SystemState <= ORVAUSB_SystemWake(fdo) &&
        fdo->RemoteWakeupEnabled == 1)
        ORVAUSB_ArmWaitWake(fdo);

    if (minor == IRP_MN_QUERY_POWER && NT_SUCCESS(ORVAWH_QuerySystem98Gold())) {
        ORVAUSB_SystemPowerRequestDone(fdo->Pdo, minor, device, SystemIrp, &SystemIrp->IoStatus);
        return STATUS_SUCCESS;
    }
    if (fdo->Globals == NULL || fdo->Globals->PoRequestPowerIrpFn == NULL)
        return STATUS_NOT_IMPLEMENTED;
    fdo->PowerRequestRetriesLeft = (LONG)ORVAUSB_FrameworkParameter(fdo, SSPwrUpRetriesParam);

    if (OsVersion(fdo) >= kOsVersionEarlyWake && ORVAUSB_FrameworkParameter(fdo, EnableCR3840Param) != 0 &&
        SystemState == PowerSystemWorking) {
        ORVAUSB_CompletePowerIrp(fdo, SystemIrp, STATUS_SUCCESS);
        NTSTATUS status = fdo->Globals->PoRequestPowerIrpFn(fdo->Pdo, minor, device, ORVAUSB_DevicePowerRequestDone,
                                                            DeviceObject, NULL);
        if (!NT_SUCCESS(status)) {
            /* Nothing will call back: the device hears of the failure and the reference goes. */
            if (fdo->Descriptor->PowerIrpCompleted != NULL)
                fdo->Descriptor->PowerIrpCompleted(DeviceObject, status);
            ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
        }
        return STATUS_SUCCESS;
    }
    return fdo->Globals->PoRequestPowerIrpFn(fdo->Pdo, minor, device, ORVAUSB_SystemPowerRequestDone, SystemIrp, NULL);
}

/* The device request of a system request has finished; Context is the system request, held at
 * this device's stack location. */
VOID ORVAUSB_SystemPowerRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    auto *systemIrp = static_cast<PIRP>(Context);
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject;
    FdoExtension *fdo = FdoOf(device);
    const NTSTATUS status = IoStatus->Status;
    ORVAUSB_TracePowerRequest(fdo, TraceSystemDone, MinorFunction, PowerState.DeviceState, (ULONG)status, systemIrp);
    if (NT_SUCCESS(status)) {
        RestartIdleTimerAfterD0(fdo, PowerState.DeviceState);
        FinishSystemRequest(device, systemIrp, STATUS_SUCCESS);
        return;
    }
    if (RepeatsFailedSetPower(fdo, MinorFunction) && InterlockedDecrement(&fdo->PowerRequestRetriesLeft) >= 0 &&
        NT_SUCCESS(ORVAUSB_RequestPowerIrp(fdo, DeviceObject, MinorFunction, PowerState,
                                           ORVAUSB_SystemPowerRequestDone, systemIrp, NULL)))
        return;
    FinishSystemRequest(device, systemIrp, status);
}

/* The device request of a system wake completed early; Context is the device object. */
VOID ORVAUSB_DevicePowerRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    auto *device = static_cast<PDEVICE_OBJECT>(Context);
    FdoExtension *fdo = FdoOf(device);
    const NTSTATUS status = IoStatus->Status;
    ORVAUSB_TracePowerRequest(fdo, TraceDeviceRequestDone, MinorFunction, PowerState.DeviceState, (ULONG)status,
                              NULL);
    if (NT_SUCCESS(status)) {
        RestartIdleTimerAfterD0(fdo, PowerState.DeviceState);
        ORVAUSB_ReleasePowerIo(device, NULL);
        return;
    }
    if (RepeatsFailedSetPower(fdo, MinorFunction) && InterlockedDecrement(&fdo->PowerRequestRetriesLeft) >= 0 &&
        NT_SUCCESS(ORVAUSB_RequestPowerIrp(fdo, DeviceObject, MinorFunction, PowerState,
                                           ORVAUSB_DevicePowerRequestDone, device, NULL)))
        return;
    if (fdo->Descriptor->PowerIrpCompleted != NULL)
        fdo->Descriptor->PowerIrpCompleted(device, status);
    ORVAUSB_ReleasePowerIo(device, NULL);
}

/* Completion of a device SET_POWER for D0; Context is the device object. */
NTSTATUS ORVAUSB_SystemSetPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *device = static_cast<PDEVICE_OBJECT>(Context);
    const NTSTATUS status = Irp->IoStatus.Status;
    PowerContinuation *routine = NT_SUCCESS(status) ? ORVAUSB_DevicePowerUpWork : ORVAUSB_DevicePowerIrpDone;
    if (ORVAUSB_QueuePowerWork(device, Irp, PowerWorkCameUp, routine) == STATUS_PENDING)
        return STATUS_MORE_PROCESSING_REQUIRED;
    if (NT_SUCCESS(status)) {
        ORVAUSB_FinishPowerIrp(device, Irp, PowerWorkCameUp, status);
        ORVAUSB_ReleasePowerIo(device, NULL);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    ORVAUSB_StartNextPowerIrp(FdoOf(device), Irp);
    ORVAUSB_ReleasePowerIo(device, NULL);
    return STATUS_SUCCESS;
}

/* Completion of a system QUERY_POWER or SET_POWER on its way up; Context is the device object. */
NTSTATUS ORVAUSB_QueryPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *device = static_cast<PDEVICE_OBJECT>(Context);
    FdoExtension *fdo = FdoOf(device);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        if (Irp->PendingReturned)
            IoMarkIrpPending(Irp);
        ORVAUSB_StartNextPowerIrp(fdo, Irp);
        ORVAUSB_ReleasePowerIo(device, NULL);
        return STATUS_SUCCESS;
    }
    const SYSTEM_POWER_STATE system = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
    NTSTATUS status = ORVAUSB_SystemPowerToDevice(device, Irp, system);
    if (!NT_SUCCESS(status))
        FinishSystemRequest(device, Irp, status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* A system request that waits for a selective-suspend resume to settle or calls AfterSetPower;
 * mode 1, PASSIVE_LEVEL. The request then goes down with ORVAUSB_QueryPowerCompletion, which
 * starts the next power request. */
VOID ORVAUSB_PowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode)
{
    UNREFERENCED_PARAMETER(Mode);
    FdoExtension *fdo = FdoOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG flags = fdo->SsActiveFlags;
    if (fdo->SelectiveSuspendState != SsIdleState && fdo->IdleIrp != NULL && fdo->IdlePending != 0 &&
        ((flags & SS_FLAG_IO_IN_PROGRESS) || fdo->SuspendDeviceState == fdo->TargetDeviceState ||
         fdo->SuspendDeviceState == fdo->DevicePowerState)) {
        LARGE_INTEGER step;
        step.QuadPart = -kPowerUpWaitStep;
        for (int i = 0; i < kPowerUpWaitSteps && fdo->DevicePowerState != PowerDeviceD0 && fdo->IdleIrp != NULL; i++)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        if (fdo->DevicePowerState == PowerDeviceD0)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        BOOLEAN wasSuspended = FALSE;
        ORVAUSB_SsIoBegin(DeviceObject, fdo, fdo->Globals, &wasSuspended);
        ORVAUSB_SsFinishPendingResume(DeviceObject, fdo);
        ORVAUSB_SsIoEnd(fdo, fdo->Globals, wasSuspended, NULL);
    }
    if (fdo->SsConfiguredFlags != 0) {
        KeWaitForSingleObject(&fdo->SsPowerSettledEvent, Executive, KernelMode, FALSE, NULL);
        ORVAUSB_CancelIdleRequest(fdo);
        KeWaitForSingleObject(&fdo->IdleRequestDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        fdo->PreviousSystemState = fdo->SystemPowerState;
        fdo->SystemPowerState = stack->Parameters.Power.State.SystemState;
        if (fdo->Descriptor->AfterSetPower != NULL)
            fdo->Descriptor->AfterSetPower(DeviceObject, Irp);
    }
    /* The dispatcher marked the request as ending a suspension with bits 4 and 11 together:
     * both go, or the device would never count as idle again. */
    if (fdo->SsActiveFlags & SS_FLAG_POWER_ENDING_SUSPEND)
        ORVAUSB_SsClearFlags(fdo, SS_FLAG_POWER_ENDING_SUSPEND | SS_FLAG_IO_IN_PROGRESS);
    ORVAUSB_PassPowerDown(DeviceObject, Irp, ORVAUSB_QueryPowerCompletion);
}

}  /* extern "C" */
