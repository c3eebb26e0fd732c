/* The bus driver's entry points into the framework, and the descriptor's hooks that have
 * nothing to do. */
#include "bus.h"

extern "C" {

NTSTATUS ORVACDCBUS_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // The framework receives the descriptor by address, and BusDescriptor has static storage, so
    // the pointer stays valid while the driver is loaded.
    return ORVAUSB_DriverEntry(&BusDescriptor, DriverObject, RegistryPath);
}

// The system's AddDevice signature has no room for a descriptor, so this wrapper supplies the same
// one that ORVACDCBUS_DriverEntry passes.
NTSTATUS ORVACDCBUS_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&BusDescriptor, DriverObject, Pdo);
}

// Succeeds without reading either argument, so it keeps no pointer to RegistryPath.
NTSTATUS ORVACDCBUS_DriverInit(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_GlobalsCreated(DriverGlobals *Globals)
{
    UNREFERENCED_PARAMETER(Globals);
    return STATUS_SUCCESS;
}

VOID ORVACDCBUS_GlobalsFreed(DriverGlobals *Globals) { UNREFERENCED_PARAMETER(Globals); }

// Agrees to every pairing of system and device state, since neither value is examined.
NTSTATUS ORVACDCBUS_QueryDevicePower(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                     DEVICE_POWER_STATE DeviceState)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(SystemState);
    UNREFERENCED_PARAMETER(DeviceState);
    return STATUS_SUCCESS;
}

VOID ORVACDCBUS_IgnorePowerChange(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(DeviceState);
}

/* Never called. */
NTSTATUS ORVACDCBUS_Reserved1(void) { return STATUS_SUCCESS; }

/* Never called. */
VOID ORVACDCBUS_Reserved2(void) {}

/* PASSIVE_LEVEL, from the framework's binding. */
NTSTATUS ORVACDCBUS_MatchAnyInterface(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting)
{
    // Row and Setting are not compared or dereferenced, so a binding row using this matcher
    // accepts whatever interface it is offered.
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Row);
    UNREFERENCED_PARAMETER(Setting);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
