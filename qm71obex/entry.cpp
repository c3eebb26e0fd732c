/* The OBEX build's entry points: each hands over to the framework with the OBEX descriptor. */
#include "qm71obex.h"

extern "C" {

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVAUSB_DriverEntry(&ObexDriverDescriptor, DriverObject, RegistryPath);
}

NTSTATUS ORVAMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&ObexDriverDescriptor, DriverObject, Pdo);
}

}  /* extern "C" */
