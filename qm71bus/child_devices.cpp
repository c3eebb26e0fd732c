/*
 * The child devices of the bus device. Until they exist, no function gets a child: the bus
 * relations report none and removal has none to remove.
 */
#include "bus.h"

extern "C" {

NTSTATUS ORVACDCBUS_CreateChildPdos(BusExtension *Bus)
{
    return Bus != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

VOID ORVACDCBUS_RemoveChildren(PDEVICE_OBJECT DeviceObject) { UNREFERENCED_PARAMETER(DeviceObject); }

}  /* extern "C" */
