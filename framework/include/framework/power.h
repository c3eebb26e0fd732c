/*
 * The power handling of framework devices: the handlers drivers place in their Power and
 * LegacyPower hooks, and the completion of a power request with a status.
 */
#pragma once

#include "extension.h"

extern "C" {

/* IRP_MJ_POWER on OsVersionCode other than 1, run inside ORVAUSB_DispatchPower; owns the request. */
DRIVER_DISPATCH ORVAUSB_HandlePower;
/* The reduced form on OsVersionCode 1. */
DRIVER_DISPATCH ORVAUSB_HandleLegacyPower;
/* DISPATCH_LEVEL or below. Starts the next power request and completes this one with Status. */
VOID ORVAUSB_CompletePowerIrp(FdoExtension *Fdo, PIRP Irp, NTSTATUS Status);
/* Starts the next power request through the routine found for the driver, or the kernel's. */
VOID ORVAUSB_StartNextPowerIrp(FdoExtension *Fdo, PIRP Irp);
/* Sends a power request to a lower device through the routine found for the driver, or the kernel's. */
NTSTATUS ORVAUSB_CallPowerDriver(FdoExtension *Fdo, PDEVICE_OBJECT LowerDevice, PIRP Irp);

}  /* extern "C" */
