/*
 * ORVAUSB_HandlePower and the endings every power path shares: pass down (with or without a
 * completion routine), failure, continuation in a work item and finish. Each request holds a
 * power reference from the handler until its handling ends; the kernel power routines are
 * the ones found through the support driver, or the kernel's own when a lookup found none.
 */
#include <framework/power.h>
#include <framework/io_references.h>
#include <framework/selective_suspend.h>
#include <framework/trace_ring.h>

namespace {

/* Trace labels of this file. */
enum : ULONG { TraceHandlePower = 0x901, TraceQueueWork = 0x902 };

BOOLEAN SelectiveSuspendBusy(const FdoExtension *Fdo)
{
    return Fdo->SsActiveFlags != 0 && Fdo->SelectiveSuspendState != SsIdleState;
}

/* A device query (case D) or the query of a system state S mapped to D: the answer of the
 * QueryDevicePower hook under PowerMutex, and on success the new target recorded. */
NTSTATUS QueryAndRecordTarget(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, SYSTEM_POWER_STATE System,
                              DEVICE_POWER_STATE Device)
{
    ORVAUSB_AcquirePowerMutex(Fdo);
    NTSTATUS status = ORVAUSB_AskDevicePower(DeviceObject, Fdo, System, Device);
    ORVAUSB_ReleasePowerMutex(Fdo);
    return status;
}

NTSTATUS QueryDevice(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PIRP Irp, DEVICE_POWER_STATE Device)
{
    NTSTATUS status = QueryAndRecordTarget(DeviceObject, Fdo, (SYSTEM_POWER_STATE)Fdo->SystemPowerState, Device);
    if (!NT_SUCCESS(status))
        return ORVAUSB_FailPowerIrp(DeviceObject, Irp, status);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Device == PowerDeviceD0)
        return ORVAUSB_PassPowerDown(DeviceObject, Irp, ORVAUSB_StartNextPowerCompletion);
    if (Fdo->RemoteWakeupEnabled == 1 && Device > ORVAUSB_DeviceWake(Fdo))
        ORVAUSB_CancelWaitWake(Fdo);
    return ORVAUSB_QueuePowerWorkOrFail(DeviceObject, Irp, ORVAUSB_PowerDownContinue);
}

NTSTATUS QuerySystem(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PIRP Irp, SYSTEM_POWER_STATE System)
{
    Fdo->SystemStateInProgress = System;
    NTSTATUS status = QueryAndRecordTarget(DeviceObject, Fdo, System, ORVAUSB_DeviceStateFor(Fdo, System));
    if (!NT_SUCCESS(status))
        return ORVAUSB_FailPowerIrp(DeviceObject, Irp, status);
    if ((ULONG)System > Fdo->SystemPowerState && Fdo->RemoteWakeupEnabled == 1) {
        if ((ULONG)System <= ORVAUSB_SystemWake(Fdo))
            ORVAUSB_ArmWaitWake(Fdo);
        else
            ORVAUSB_CancelWaitWake(Fdo);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (SelectiveSuspendBusy(Fdo)) {
        status = ORVAUSB_QueuePowerWorkOrFail(DeviceObject, Irp, ORVAUSB_PowerUpDone);
        if (status == STATUS_PENDING)
            ORVAUSB_SsResume(Fdo);
        return status;
    }
    return ORVAUSB_PassPowerDown(DeviceObject, Irp, ORVAUSB_QueryPowerCompletion);
}

NTSTATUS SetDevice(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PIRP Irp, DEVICE_POWER_STATE Device)
{
    Fdo->TargetDeviceState = Device;
    if (Device == PowerDeviceD0)
        return ORVAUSB_PassPowerDown(DeviceObject, Irp, ORVAUSB_SystemSetPowerCompletion);
    return ORVAUSB_QueuePowerWorkOrFail(DeviceObject, Irp, ORVAUSB_DevicePowerDownWork);
}

NTSTATUS SetSystem(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PIRP Irp, SYSTEM_POWER_STATE System)
{
    Fdo->SystemStateInProgress = System;
    Fdo->TargetDeviceState = ORVAUSB_DeviceStateFor(Fdo, System);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (SelectiveSuspendBusy(Fdo)) {
        NTSTATUS status = ORVAUSB_QueuePowerWorkOrFail(DeviceObject, Irp, ORVAUSB_PowerUpDone);
        if (status == STATUS_PENDING)
            ORVAUSB_SsResume(Fdo);
        return status;
    }
    if (Fdo->Descriptor->AfterSetPower != NULL)
        return ORVAUSB_QueuePowerWorkOrFail(DeviceObject, Irp, ORVAUSB_PowerUpDone);
    Fdo->PreviousSystemState = Fdo->SystemPowerState;
    Fdo->SystemPowerState = System;
    if (System == PowerSystemShutdown)
        ORVAUSB_CancelWaitWake(Fdo);
    return ORVAUSB_PassPowerDown(DeviceObject, Irp, ORVAUSB_QueryPowerCompletion);
}

}  // namespace

extern "C" {

VOID ORVAUSB_StartNextPowerIrp(FdoExtension *Fdo, PIRP Irp)
{
    DriverGlobals *globals = Fdo != NULL ? Fdo->Globals : NULL;
    if (globals != NULL && globals->PoStartNextPowerIrpFn != NULL)
        globals->PoStartNextPowerIrpFn(Irp);
    else
        PoStartNextPowerIrp(Irp);
}

NTSTATUS ORVAUSB_CallPowerDriver(FdoExtension *Fdo, PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    DriverGlobals *globals = Fdo != NULL ? Fdo->Globals : NULL;
    if (globals != NULL && globals->PoCallDriverFn != NULL)
        return globals->PoCallDriverFn(LowerDevice, Irp);
    return PoCallDriver(LowerDevice, Irp);
}

NTSTATUS ORVAUSB_RequestPowerIrp(FdoExtension *Fdo, PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE State, PREQUEST_POWER_COMPLETE Callback, PVOID Context, PIRP *Irp)
{
    DriverGlobals *globals = Fdo != NULL ? Fdo->Globals : NULL;
    if (globals != NULL && globals->PoRequestPowerIrpFn != NULL)
        return globals->PoRequestPowerIrpFn(DeviceObject, MinorFunction, State, Callback, Context, Irp);
    return PoRequestPowerIrp(DeviceObject, MinorFunction, State, Callback, Context, Irp);
}

VOID ORVAUSB_SetDevicePowerState(FdoExtension *Fdo, DEVICE_POWER_STATE State)
{
    POWER_STATE state;
    state.DeviceState = State;
    DriverGlobals *globals = Fdo->Globals;
    if (globals != NULL && globals->PoSetPowerStateFn != NULL)
        globals->PoSetPowerStateFn(Fdo->DeviceObject, DevicePowerState, state);
    else
        PoSetPowerState(Fdo->DeviceObject, DevicePowerState, state);
}

VOID ORVAUSB_CompletePowerIrp(FdoExtension *Fdo, PIRP Irp, NTSTATUS Status)
{
    ORVAUSB_StartNextPowerIrp(Fdo, Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS ORVAUSB_PassPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE Completion)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (Completion == NULL)
        ORVAUSB_StartNextPowerIrp(fdo, Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    if (Completion != NULL) {
        IoSetCompletionRoutine(Irp, Completion, DeviceObject, TRUE, TRUE, TRUE);
        IoMarkIrpPending(Irp);
        ORVAUSB_CallPowerDriver(fdo, fdo->LowerDevice, Irp);
        return STATUS_PENDING;
    }
    NTSTATUS status = ORVAUSB_CallPowerDriver(fdo, fdo->LowerDevice, Irp);
    ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
    return status;
}

NTSTATUS ORVAUSB_FailPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status)
{
    ORVAUSB_CompletePowerIrp(FdoOf(DeviceObject), Irp, Status);
    ORVAUSB_ReleasePowerIo(DeviceObject, NULL);
    return Status;
}

NTSTATUS ORVAUSB_QueuePowerWork(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode, PowerContinuation *Routine)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    auto *record = static_cast<PowerWorkRecord *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerWorkRecord), fdo->PoolTag));
    if (record == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ObReferenceObjectByPointer(DeviceObject, 0, NULL, KernelMode);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(record, fdo->PoolTag);
        return status;
    }
    record->DeviceObject = DeviceObject;
    record->Irp = Irp;
    record->Mode = Mode;
    record->Routine = Routine;
    ExInitializeWorkItem(&record->WorkItem, ORVAUSB_PowerWorkItem, record);
    if (Mode == PowerWorkGoingDown)
        IoMarkIrpPending(Irp);
    ORVAUSB_TraceIrp(fdo, TraceQueueWork, Irp, Mode);
    ExQueueWorkItem(&record->WorkItem, DelayedWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS ORVAUSB_QueuePowerWorkOrFail(PDEVICE_OBJECT DeviceObject, PIRP Irp, PowerContinuation *Routine)
{
    NTSTATUS status = ORVAUSB_QueuePowerWork(DeviceObject, Irp, PowerWorkGoingDown, Routine);
    if (status != STATUS_PENDING)
        return ORVAUSB_FailPowerIrp(DeviceObject, Irp, status);
    return STATUS_PENDING;
}

/* PASSIVE_LEVEL, delayed work queue. The continuation ends the request; the record is freed. */
VOID ORVAUSB_PowerWorkItem(PVOID Parameter)
{
    auto *record = static_cast<PowerWorkRecord *>(Parameter);
    PDEVICE_OBJECT device = record->DeviceObject;
    PIRP irp = record->Irp;
    ULONG mode = record->Mode;
    PowerContinuation *routine = record->Routine;
    ExFreePoolWithTag(record, FdoOf(device)->PoolTag);
    routine(device, irp, mode);
    ObDereferenceObject(device);
}

VOID ORVAUSB_FinishPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode, NTSTATUS Status)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    ORVAUSB_StartNextPowerIrp(fdo, Irp);
    Irp->IoStatus.Status = Status;
    if (Mode == PowerWorkCameUp || !NT_SUCCESS(Status)) {
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    ORVAUSB_CallPowerDriver(fdo, fdo->LowerDevice, Irp);
}

/* Completion of a device QUERY_POWER for D0. */
NTSTATUS ORVAUSB_StartNextPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *device = static_cast<PDEVICE_OBJECT>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    ORVAUSB_StartNextPowerIrp(FdoOf(device), Irp);
    ORVAUSB_ReleasePowerIo(device, NULL);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_HandlePower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->LowerDevice == NULL) {
        ORVAUSB_CompletePowerIrp(fdo, Irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_POWER) {
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ORVAUSB_AcquirePowerIo(DeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        ORVAUSB_CompletePowerIrp(fdo, Irp, status);
        return status;
    }
    ORVAUSB_TraceIrp(fdo, TraceHandlePower, Irp, fdo->DevicePowerState);
    ULONG type;
    RtlCopyMemory(&type, &stack->Parameters.Power.Type, sizeof type);   /* any minor code's parameters */
    const BOOLEAN deviceType = type == DevicePowerState;
    const POWER_STATE state = stack->Parameters.Power.State;
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return ORVAUSB_HandleWaitWake(DeviceObject, Irp);
    case IRP_MN_POWER_SEQUENCE:
        return ORVAUSB_FailPowerIrp(DeviceObject, Irp, STATUS_INVALID_PARAMETER);
    case IRP_MN_QUERY_POWER:
        return deviceType ? QueryDevice(DeviceObject, fdo, Irp, state.DeviceState)
                          : QuerySystem(DeviceObject, fdo, Irp, state.SystemState);
    case IRP_MN_SET_POWER:
        return deviceType ? SetDevice(DeviceObject, fdo, Irp, state.DeviceState)
                          : SetSystem(DeviceObject, fdo, Irp, state.SystemState);
    default:
        return ORVAUSB_PassPowerDown(DeviceObject, Irp, NULL);
    }
}

}  /* extern "C" */
