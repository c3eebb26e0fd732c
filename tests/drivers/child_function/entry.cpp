/* The child function driver's entry points: each hands over to the framework with its descriptor. */
#include "child_function.h"

/* PASSIVE_LEVEL. */
NTSTATUS ChildFunctionAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&ChildFunctionDescriptor, DriverObject, Pdo);
}

/* Never called. */
NTSTATUS ChildFunctionReserved1(void) { return STATUS_SUCCESS; }

/* Never called. */
VOID ChildFunctionReserved2(void) {}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* PASSIVE_LEVEL. */
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVAUSB_DriverEntry(&ChildFunctionDescriptor, DriverObject, RegistryPath);
}
