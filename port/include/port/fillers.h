/*
 * The two routines that fill slots without a job of their own, one form per slot signature:
 * ORVAMODEM_NoOperation does nothing, ORVAMODEM_ReturnSuccess returns STATUS_SUCCESS.
 */
#pragma once

#include "extension.h"

VOID ORVAMODEM_NoOperation(void);
VOID ORVAMODEM_NoOperation(DriverGlobals *Globals);
VOID ORVAMODEM_NoOperation(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
VOID ORVAMODEM_NoOperation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ORVAMODEM_NoOperation(PVOID Context, USHORT Index);

NTSTATUS ORVAMODEM_ReturnSuccess(void);
NTSTATUS ORVAMODEM_ReturnSuccess(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS ORVAMODEM_ReturnSuccess(DriverGlobals *Globals);
NTSTATUS ORVAMODEM_ReturnSuccess(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVAMODEM_ReturnSuccess(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
NTSTATUS ORVAMODEM_ReturnSuccess(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete);
