/*
 * The names an application reaches the port by: COM naming with the SERIALCOMM value and the
 * COM-port interface, their withdrawal, and the clean-stop marker. PASSIVE_LEVEL.
 */
#pragma once

#include "extension.h"

extern "C" {

/* From the device-added hook unless DisableCommPortRegistration is set; its result is not used. */
NTSTATUS ORVAMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject);
/* The UnpublishDevice hook, also run at deletion and surprise removal: deletes the port's links
 * and frees their names, so a later call finds nothing. */
VOID ORVAMODEM_UnpublishPort(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVAMODEM_DeleteSerialCommValue(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVAMODEM_DisableComInterface(PortExtension *Port);
/* After a successful creation with EnableCR10797 set; its status is the creation's result. */
NTSTATUS ORVAMODEM_CheckCleanStop(FdoExtension *Fdo);
/* At a clean removal with EnableCR10797 set: the clean-stop marker says so. */
NTSTATUS ORVAMODEM_MarkCleanStop(FdoExtension *Fdo);

}  /* extern "C" */
