/* The modem build's entry points: each hands over to the framework with the modem descriptor. */
#include "qm71mdm.h"

extern "C" {

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVAUSB_DriverEntry(&ModemDriverDescriptor, DriverObject, RegistryPath);
}

NTSTATUS ORVAMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&ModemDriverDescriptor, DriverObject, Pdo);
}

}  /* extern "C" */
