/*
 * Framework device objects. For now AddDevice creates nothing (a driver built on the
 * framework gets no device yet) and deletion has nothing to undo; device creation, naming,
 * interfaces and deletion replace them here.
 */
#include <framework/device.h>

extern "C" {

/* PASSIVE_LEVEL. */
NTSTATUS ORVAUSB_AddDevice(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(Pdo);
    return STATUS_NOT_IMPLEMENTED;
}

/* PASSIVE_LEVEL. */
NTSTATUS ORVAUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
