/*
 * The device-presence check: a device whose port no longer reports it connected is reported
 * gone once through its DeviceGoneRoutine. The watchdog timer runs the check when a routine
 * is installed (no driver of the package installs one or arms the watchdog).
 */
#include <framework/device.h>

#include "urb_internal.h"

extern "C" {

VOID ORVAUSB_CheckDevicePresent(FdoExtension *Fdo)
{
    if (Fdo == NULL || Fdo->DeviceGoneReported)
        return;
    ULONG portStatus = 0;
    NTSTATUS status = ORVAUSB_QueryPortStatus(Fdo->DeviceObject, &portStatus);
    if (NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED) != 0)
        return;
    if (Fdo->DeviceGoneRoutine != NULL)
        Fdo->DeviceGoneRoutine(Fdo);
    Fdo->DeviceGoneReported = TRUE;
}

/* PASSIVE_LEVEL, from the watchdog's work item. */
VOID ORVAUSB_WatchdogTimerCallback(FwTimer *Timer, PVOID Context)
{
    UNREFERENCED_PARAMETER(Timer);
    FdoExtension *fdo = static_cast<FdoExtension *>(Context);
    if (fdo != NULL && fdo->DeviceGoneRoutine != NULL)
        ORVAUSB_CheckDevicePresent(fdo);
}

}  /* extern "C" */
