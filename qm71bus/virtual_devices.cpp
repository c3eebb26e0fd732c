/*
 * Virtual USB devices of scenario 15. Until they can be created from the registry, no bus device
 * gets a collection, so there are no virtual children and nothing to destroy or release.
 */
#include "bus.h"

extern "C" {

NTSTATUS ORVACDCBUS_CreateVirtualDevices(FdoExtension *Fdo, BusExtension *Bus)
{
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Bus);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ORVACDCBUS_CreateVirtualChildPdos(VirtualDeviceCollection *Collection)
{
    UNREFERENCED_PARAMETER(Collection);
    return STATUS_SUCCESS;
}

VOID ORVACDCBUS_DestroyVirtualDevices(VirtualDeviceCollection *Collection) { UNREFERENCED_PARAMETER(Collection); }

VOID ORVACDCBUS_ReleaseVirtualCollection(VirtualDeviceCollection *Collection) { UNREFERENCED_PARAMETER(Collection); }

}  /* extern "C" */
