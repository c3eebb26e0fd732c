/*
 * The port's hooks in the framework's life cycle: create, close and cleanup, start and stop,
 * device power, query-remove, relations, prepare-removal, surprise removal and the idle check;
 * and the open and close routines that every opener of the port (an application's create, the
 * mobile-broadband client) goes through. PASSIVE_LEVEL unless said.
 */
#pragma once

#include "extension.h"

struct CdcClassObject;

extern "C" {

/* Per-major hooks; each owns and completes the request. Create and close run under the
 * FdoExtension's PowerMutex. */
DRIVER_DISPATCH ORVAMODEM_Create;
DRIVER_DISPATCH ORVAMODEM_Close;
DRIVER_DISPATCH ORVAMODEM_Cleanup;

/* After the framework has configured the device and started the bound class object: binds the
 * row's personality, starts it, gets its data pipes, registers the port with the support driver
 * and sets up the MCPC link. A failed personality start calls no stop; a later failure does. */
NTSTATUS ORVAMODEM_StartPort(PDEVICE_OBJECT DeviceObject);
/* Stops reception (under the open mutex), the status poller, tells a mobile-broadband client,
 * ends the support driver's registration and stops the personality. */
NTSTATUS ORVAMODEM_StopPort(PDEVICE_OBJECT DeviceObject);
/* The personality of the bound InterfaceBinding row becomes the port's (null without one). */
const PortPersonality *ORVAMODEM_BindPersonality(PDEVICE_OBJECT DeviceObject);
/* The bound CDC class object when it is an MCPC one, else null. */
CdcClassObject *ORVAMODEM_BoundMcpcObject(FdoExtension *Fdo);
NTSTATUS ORVAMODEM_QueryDevicePower(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                    DEVICE_POWER_STATE DeviceState);
/* The DevicePowerNotify hook, under the PowerMutex: an open port is closed and stopped before it
 * leaves D0 and started and reopened when it is back; the busy flag is not read here. */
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
/* Work routine of a removal that waited for the last close: deletes the device. Context is the
 * port's removal work item, which it frees. */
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
