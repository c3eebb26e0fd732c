/*
 * Virtual USB devices of scenario 15. Until they can be created from the registry, no bus device
 * has a collection, so there is nothing to destroy or release.
 */
#include "bus.h"

extern "C" {

VOID ORVACDCBUS_DestroyVirtualDevices(VirtualDeviceCollection *Collection) { UNREFERENCED_PARAMETER(Collection); }

VOID ORVACDCBUS_ReleaseVirtualCollection(VirtualDeviceCollection *Collection) { UNREFERENCED_PARAMETER(Collection); }

}  /* extern "C" */
