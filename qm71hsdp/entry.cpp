/* The diagnostic-serial build's entry points: each hands over to the framework with the diagnostic-serial descriptor. */
#include "qm71hsdp.h"

extern "C" {

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVAUSB_DriverEntry(&SerialDriverDescriptor, DriverObject, RegistryPath);
}

NTSTATUS ORVAMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&SerialDriverDescriptor, DriverObject, Pdo);
}

}  /* extern "C" */
