/* The image's entry point. */
#include "bus.h"

// Forwards the system's load call to ORVACDCBUS_DriverEntry and returns its status as the load
// result.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* PASSIVE_LEVEL. */
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVACDCBUS_DriverEntry(DriverObject, RegistryPath);
}
