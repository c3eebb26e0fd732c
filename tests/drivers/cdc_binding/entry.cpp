/* The CDC binding driver's entry points: each hands over to the framework with its descriptor. */
#include "cdc_binding.h"

/* PASSIVE_LEVEL. */
NTSTATUS CdcBindingAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&CdcBindingDescriptor, DriverObject, Pdo);
}

/* Never called. */
NTSTATUS CdcBindingReserved1(void) { return STATUS_SUCCESS; }

/* Never called. */
VOID CdcBindingReserved2(void) {}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* PASSIVE_LEVEL. */
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVAUSB_DriverEntry(&CdcBindingDescriptor, DriverObject, RegistryPath);
}
