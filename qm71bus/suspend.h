/*
 * Selective-suspend coordination across the children: the bus device suspends only when every
 * started child is idle, and the children's power requests wait for the bus device.
 */
#pragma once

#include <framework/framework.h>

extern "C" {

/* Up to DISPATCH_LEVEL. The bus device's is-idle check, in place of ORVAUSB_DefaultIsIdle. */
BOOLEAN ORVACDCBUS_IsBusIdle(FdoExtension *Fdo);
/* PASSIVE_LEVEL. The bus device's idle-timer work (an SsWorkRecord), in place of
 * ORVAUSB_IdleTimerWork; it ends its record as that routine does. */
VOID ORVACDCBUS_IdleTimerWork(PVOID Record);
/* The descriptor's device power notify and power-request-completed hooks. */
VOID ORVACDCBUS_DevicePowerChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy);
VOID ORVACDCBUS_PowerIrpDone(PDEVICE_OBJECT DeviceObject, NTSTATUS Status);
/* Up to DISPATCH_LEVEL. Completes every child's held device SET_POWER request with Status. */
VOID ORVACDCBUS_ReleaseChildPowerIrps(FdoExtension *Fdo, NTSTATUS Status, ULONG TraceCode);
/* Up to DISPATCH_LEVEL. Completes every child's held idle notification (Fdo: the bus device's). */
VOID ORVACDCBUS_CompleteChildIdleIrps(FdoExtension *Fdo);

}  /* extern "C" */
