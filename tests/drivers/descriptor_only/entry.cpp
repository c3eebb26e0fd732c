/* The descriptor-only driver's entry points: each hands over to the framework with its descriptor. */
#include "descriptor_only.h"

/* PASSIVE_LEVEL. */
NTSTATUS DescriptorOnlyAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&DescriptorOnlyDescriptor, DriverObject, Pdo);
}

/* Never called. */
NTSTATUS DescriptorOnlyReserved1(void) { return STATUS_SUCCESS; }

/* Never called. */
VOID DescriptorOnlyReserved2(void) {}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* PASSIVE_LEVEL. */
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVAUSB_DriverEntry(&DescriptorOnlyDescriptor, DriverObject, RegistryPath);
}
