/*
 * The port's per-major hooks for device control, internal device control, query and set
 * information, flush and the legacy Plug and Play path; the error-abort gate; and the private
 * control codes (the wait for the port's detachment, the port's identity string) and the internal
 * codes that set and clear the telephony mark. Hooks run in the caller's thread below
 * DISPATCH_LEVEL and own the request they are given (complete it or hand it on).
 */
#pragma once

#include "extension.h"

/* The private device-control codes (FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS),
 * answered while the identity codes are on. */
#define IOCTL_PORT_WAIT_DETACH 0x222004u
#define IOCTL_PORT_GET_IDENTITY 0x223414u
/* The internal codes sent from outside the package (FILE_DEVICE_UNKNOWN). */
#define IOCTL_PORT_TSP_ACTIVE 0x222400u
#define IOCTL_PORT_TSP_INACTIVE 0x222404u

/* A serial control code: device type FILE_DEVICE_SERIAL_PORT, METHOD_BUFFERED, FILE_ANY_ACCESS once
 * the function number (bits 2 to 13) is masked out. */
#define SERIAL_CODE_FUNCTION_MASK 0x3FFCu
#define SERIAL_CODE_BASE 0x1B0000u
#define SERIAL_CODE_FUNCTION_SHIFT 2

/* The value an ended detachment wait returns. */
#define PORT_DETACHED_VALUE 1u

extern "C" {

DRIVER_DISPATCH ORVAMODEM_DispatchDeviceControl;
DRIVER_DISPATCH ORVAMODEM_DispatchInternalControl;
DRIVER_DISPATCH ORVAMODEM_QueryInformation;
DRIVER_DISPATCH ORVAMODEM_SetInformation;
DRIVER_DISPATCH ORVAMODEM_FlushBuffers;
/* OsVersionCode 1: the Plug and Play hook, the framework's legacy handler. */
DRIVER_DISPATCH ORVAMODEM_DispatchLegacyPnp;

/* A handler of the gate: called when the request may go on. */
typedef NTSTATUS ErrorAbortHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* While SERIAL_ERROR_ABORT is in force and an error is recorded, completes every request but
 * IOCTL_SERIAL_GET_COMMSTATUS with STATUS_CANCELLED and returns that; otherwise the handler's
 * result, or 0 without one. */
NTSTATUS ORVAMODEM_ErrorAbortGate(ErrorAbortHandler *Handler, PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* The write queue's start routine for a flush: completes it and takes the next request. */
NTSTATUS ORVAMODEM_StartFlush(PortExtension *Port);

/* Device-control codes outside the SerialIoctlTable; STATUS_NOT_SUPPORTED for one it does not take. */
NTSTATUS ORVAMODEM_DispatchPrivateIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete);
NTSTATUS ORVAMODEM_IdentityIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete);
/* DISPATCH_LEVEL or below; takes the cancel and main spin locks. Ends the held detachment wait:
 * Status 0 (STATUS_SUCCESS) is a detachment (the value 1 returned), any other status the wait's
 * completion status. 0 when none is held; STATUS_PENDING when its cancel routine completes it. */
NTSTATUS ORVAMODEM_CompleteIdentityWait(PortExtension *Port, NTSTATUS Status);
DRIVER_CANCEL ORVAMODEM_CancelIdentityWait;

}  /* extern "C" */
