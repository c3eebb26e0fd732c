/* The port's device power hooks. PASSIVE_LEVEL, under the FdoExtension's PowerMutex. */
#include <port/hooks.h>

extern "C" {

/* D0 is always granted; a lower state is refused while the device sleeps for system suspend, and
 * while the port is open unless low power while open is allowed. */
NTSTATUS ORVAMODEM_QueryDevicePower(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                    DEVICE_POWER_STATE DeviceState)
{
    UNREFERENCED_PARAMETER(SystemState);
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (DeviceState == PowerDeviceD0 || port == NULL)
        return STATUS_SUCCESS;
    if (port->EnableSuspendHibernateHeuristics & SUSPEND_HIBERNATE_SYSTEM_SLEEP)
        return STATUS_DEVICE_BUSY;
    if (fdo->OpenCount == 0 || (port->EnableSuspendHibernateHeuristics & SUSPEND_HIBERNATE_LOW_POWER_WHILE_OPEN))
        return STATUS_SUCCESS;
    return STATUS_DEVICE_BUSY;
}

VOID ORVAMODEM_DevicePowerChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(DeviceState);
    UNREFERENCED_PARAMETER(Busy);
}

}  /* extern "C" */
