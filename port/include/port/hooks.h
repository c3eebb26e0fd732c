/*
 * The port's hooks in the framework's life cycle: create, close and cleanup, start and stop,
 * device power, query-remove, relations, prepare-removal, surprise removal and the idle check;
 * and the open and close routines that every opener of the port (an application's create, the
 * mobile-broadband client) goes through. PASSIVE_LEVEL unless said.
 */
#pragma once

#include "extension.h"

extern "C" {

/* Per-major hooks; each owns and completes the request. Create and close run under the
 * FdoExtension's PowerMutex. */
DRIVER_DISPATCH ORVAMODEM_Create;
DRIVER_DISPATCH ORVAMODEM_Close;
DRIVER_DISPATCH ORVAMODEM_Cleanup;

/* After the framework has configured the device: binds the row's personality, starts it and gets
 * its data pipes. */
NTSTATUS ORVAMODEM_StartPort(PDEVICE_OBJECT DeviceObject);
/* Stops reception (under the open mutex) and the personality. */
NTSTATUS ORVAMODEM_StopPort(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVAMODEM_QueryDevicePower(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                    DEVICE_POWER_STATE DeviceState);
/* The DevicePowerNotify hook. */
VOID ORVAMODEM_DevicePowerChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy);
NTSTATUS ORVAMODEM_QueryRemovePort(PDEVICE_OBJECT DeviceObject);
/* The port reports no relations of its own: the request goes down. */
NTSTATUS ORVAMODEM_PassRelationsDown(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete);
/* At deletion, before the device is detached. */
VOID ORVAMODEM_PrepareRemoval(PDEVICE_OBJECT DeviceObject);
/* Drops the modem lines, ends a detachment wait, withdraws the names, stops the port and marks it
 * removed: later serial control codes get STATUS_DELETE_PENDING. */
VOID ORVAMODEM_SurpriseRemovePort(PDEVICE_OBJECT DeviceObject);
/* The FdoExtension's idle check when selective suspend is on; DISPATCH_LEVEL or below, no lock. */
BOOLEAN ORVAMODEM_IsPortIdle(FdoExtension *Fdo);
/* Work routine of a removal that waited for the last close: deletes the device. Context is its
 * work item, which it frees. */
IO_WORKITEM_ROUTINE ORVAMODEM_DeferredRemoveWork;

/* The per-open reset: ring emptied, counts, wait state, statistics and flow limits as new. */
VOID ORVAMODEM_ResetPortState(PDEVICE_OBJECT DeviceObject);
/* Under the open mutex: the first opener runs ORVAMODEM_FirstOpen, later ones count. */
NTSTATUS ORVAMODEM_OpenPort(PDEVICE_OBJECT DeviceObject);
VOID ORVAMODEM_ClosePort(PDEVICE_OBJECT DeviceObject);
/* The personality's data interface, reception and open, in the order the open-order flag gives;
 * a failure undoes exactly what was done. The caller holds the open mutex. */
NTSTATUS ORVAMODEM_FirstOpen(PDEVICE_OBJECT DeviceObject);
/* Reception stopped, then the personality closed. The caller holds the open mutex. */
VOID ORVAMODEM_LastClose(PDEVICE_OBJECT DeviceObject);

}  /* extern "C" */
