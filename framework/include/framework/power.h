/*
 * The power handling of framework devices: the handlers drivers place in their Power and
 * LegacyPower hooks, the translation of system power requests into device power requests,
 * the device transitions under PowerMutex with I/O held and reopened, the wait-wake slot and
 * PowerHeuristics. The framework is the power policy owner of every device it creates.
 */
#pragma once

#include "extension.h"

/* Modes of a power continuation: the request is on its way down, or it came back up. */
enum PowerWorkMode { PowerWorkGoingDown = 1, PowerWorkCameUp = 2 };

typedef VOID PowerContinuation(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode);

/* A power continuation queued on the delayed work queue (non-paged pool, the device's tag);
 * the device object is referenced while it is queued. */
struct PowerWorkRecord {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    ULONG Mode;
    PowerContinuation *Routine;
};

/* PowerHeuristics: mode and wake value, then one device-state nibble per system state from
 * working to hibernate; 0 keeps the capability, 1 to 4 give D0 to D3. */
#define POWER_HEURISTICS_MODE(h) ((h) & 0xFu)
#define POWER_HEURISTICS_WAKE(h) (((h) >> 4) & 0xFu)
#define POWER_HEURISTICS_STATE(h, system) (((h) >> (8 + 4 * ((system) - PowerSystemWorking))) & 0xFu)

/* A framework parameter of the device, or its default while the device has no parameters. */
inline ULONG ORVAUSB_FrameworkParameter(const FdoExtension *Fdo, FrameworkParameterIndex Index)
{
    return Fdo->FrameworkParameters != NULL ? Fdo->FrameworkParameters[Index].Value
                                            : (ULONG)FrameworkParameterTable[Index].Default;
}

extern "C" {

/* IRP_MJ_POWER on OsVersionCode other than 1, run inside ORVAUSB_DispatchPower (PASSIVE_LEVEL
 * for a DO_POWER_PAGABLE device). Owns the request; holds a power reference until it ends. */
DRIVER_DISPATCH ORVAUSB_HandlePower;
/* The reduced form on OsVersionCode 1: bookkeeping of the target state, then passed down. */
DRIVER_DISPATCH ORVAUSB_HandleLegacyPower;
/* PASSIVE_LEVEL. The query of a legacy power request (IRP_MJ_POWER, or the old Plug and Play
 * codes whose parameters begin with the state type and the state): hook or default rule, and
 * the target state recorded. Does not complete the request. */
NTSTATUS ORVAUSB_LegacySetPowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* DISPATCH_LEVEL or below. Starts the next power request and completes this one with Status. */
VOID ORVAUSB_CompletePowerIrp(FdoExtension *Fdo, PIRP Irp, NTSTATUS Status);
/* Starts the next power request through the routine found for the driver, or the kernel's. */
VOID ORVAUSB_StartNextPowerIrp(FdoExtension *Fdo, PIRP Irp);
/* Sends a power request to a lower device through the routine found for the driver, or the kernel's. */
NTSTATUS ORVAUSB_CallPowerDriver(FdoExtension *Fdo, PDEVICE_OBJECT LowerDevice, PIRP Irp);
/* DISPATCH_LEVEL or below. PoRequestPowerIrp through the routine found for the driver, or the
 * kernel's; PoSetPowerState likewise for a device power state. */
NTSTATUS ORVAUSB_RequestPowerIrp(FdoExtension *Fdo, PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE State, PREQUEST_POWER_COMPLETE Callback, PVOID Context, PIRP *Irp);
VOID ORVAUSB_SetDevicePowerState(FdoExtension *Fdo, DEVICE_POWER_STATE State);

/* Completion and callbacks of the system-to-device translation. */
NTSTATUS ORVAUSB_SystemPowerToDevice(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, SYSTEM_POWER_STATE SystemState);
REQUEST_POWER_COMPLETE ORVAUSB_SystemPowerRequestDone;
REQUEST_POWER_COMPLETE ORVAUSB_DevicePowerRequestDone;
IO_COMPLETION_ROUTINE ORVAUSB_SystemSetPowerCompletion;
IO_COMPLETION_ROUTINE ORVAUSB_QueryPowerCompletion;
IO_COMPLETION_ROUTINE ORVAUSB_StartNextPowerCompletion;

/* DISPATCH_LEVEL or below. Queues Routine for the request at PASSIVE_LEVEL (delayed work queue)
 * and marks a request on its way down pending: STATUS_PENDING, or the failure (nothing queued). */
NTSTATUS ORVAUSB_QueuePowerWork(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode, PowerContinuation *Routine);
VOID ORVAUSB_PowerWorkItem(PVOID Parameter);

/* Continuations, PASSIVE_LEVEL; each ends the request and drops its power reference. */
PowerContinuation ORVAUSB_PowerUpDone;
PowerContinuation ORVAUSB_PowerDownContinue;
PowerContinuation ORVAUSB_DevicePowerDownWork;
PowerContinuation ORVAUSB_DevicePowerUpWork;
PowerContinuation ORVAUSB_DevicePowerIrpDone;

/* Ends a power request: starts the next one, then completes it (mode 2 or a failure) or
 * passes it down without completion routine. Does not drop the reference. */
VOID ORVAUSB_FinishPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Mode, NTSTATUS Status);
/* PASSIVE_LEVEL. I/O acceptance to hold, then waits until every reference left is a power one. */
VOID ORVAUSB_HoldIoAndDrain(PDEVICE_OBJECT DeviceObject);
/* Calls the DevicePowerNotify hook, with InPowerNotify holding Busy while it runs. */
VOID ORVAUSB_NotifyDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State, BOOLEAN Busy);
/* Acceptance after a power-up: fail after an S3 wake with EnableCR6394 while selective suspend
 * is idle, else pass. */
ULONG ORVAUSB_AcceptanceAfterPowerUp(const FdoExtension *Fdo);

/* Wait-wake. Arm: DISPATCH_LEVEL or below, STATUS_DEVICE_BUSY while an armed request is in
 * flight or the slot holds one. Cancel: DISPATCH_LEVEL or below; completes the request when the
 * completion routine has handed it over. */
NTSTATUS ORVAUSB_ArmWaitWake(FdoExtension *Fdo);
#ifdef ORVAUSB_BUS_VARIANT
/* The bus form of the arm: the same flags and slot, with Callback (context Fdo) in place of
 * ORVAUSB_WaitWakeDone. */
NTSTATUS ORVAUSB_ArmWaitWakeWith(FdoExtension *Fdo, PREQUEST_POWER_COMPLETE Callback);
/* The first step of such a callback, as the framework's own takes it: the request is no longer
 * requested, and a failed one that never reached the handler leaves the slot. */
VOID ORVAUSB_EndArmedWaitWake(FdoExtension *Fdo, NTSTATUS Status);
#endif
VOID ORVAUSB_CancelWaitWake(FdoExtension *Fdo);
IO_COMPLETION_ROUTINE ORVAUSB_WaitWakeCompletion;
REQUEST_POWER_COMPLETE ORVAUSB_WaitWakeDone;
/* The WAIT_WAKE case of ORVAUSB_HandlePower; the caller holds the request's power reference. */
NTSTATUS ORVAUSB_HandleWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* The shared endings. Pass down: with a completion routine the request is marked pending and
 * STATUS_PENDING returned (the completion path drops the reference); without one the next power
 * request is started and the reference dropped. Fail: completed with Status, reference dropped. */
NTSTATUS ORVAUSB_PassPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE Completion);
NTSTATUS ORVAUSB_FailPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
/* A continuation for a request on its way down; a request that cannot be queued fails. */
NTSTATUS ORVAUSB_QueuePowerWorkOrFail(PDEVICE_OBJECT DeviceObject, PIRP Irp, PowerContinuation *Routine);

/* PASSIVE_LEVEL. PowerMutex, which serialises device transitions, the query hook and
 * PowerIrpCompleted (recursive for its owner). */
VOID ORVAUSB_AcquirePowerMutex(FdoExtension *Fdo);
VOID ORVAUSB_ReleasePowerMutex(FdoExtension *Fdo);
/* Under PowerMutex. The QueryDevicePower hook, or without it STATUS_DEVICE_BUSY for a state other
 * than D0 while the device is open; on success a new target is recorded and DevicePowerChanged told. */
NTSTATUS ORVAUSB_AskDevicePower(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, SYSTEM_POWER_STATE System,
                                DEVICE_POWER_STATE Device);
/* The capabilities' device state of a system state, and the wake pair (unspecified without
 * capabilities). */
DEVICE_POWER_STATE ORVAUSB_DeviceStateFor(const FdoExtension *Fdo, SYSTEM_POWER_STATE System);
ULONG ORVAUSB_DeviceWake(const FdoExtension *Fdo);
ULONG ORVAUSB_SystemWake(const FdoExtension *Fdo);
/* DISPATCH_LEVEL or below. Sets IoAcceptance under ExtensionLock (which ends a failure of
 * held I/O); a device whose I/O fails (removal) keeps failing it. */
VOID ORVAUSB_SetAcceptance(FdoExtension *Fdo, ULONG Acceptance);

/* PowerHeuristics applied to the capabilities (from their query at start): STATUS_SUCCESS with
 * the capabilities replaced, or STATUS_INVALID_PARAMETER with them unchanged. */
NTSTATUS ORVAUSB_CheckPowerHeuristics(ULONG PowerHeuristics, PDEVICE_CAPABILITIES Capabilities);
/* The state nibbles on a copy of the capabilities; FALSE when the table is refused. */
BOOLEAN ORVAUSB_RemapDeviceStates(ULONG PowerHeuristics, PDEVICE_CAPABILITIES Copy);

}  /* extern "C" */
