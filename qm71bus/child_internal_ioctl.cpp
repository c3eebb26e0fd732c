/*
 * A child's internal device-control requests (the USB requests of the driver above). Until the
 * child filters them, each goes to the bus device unchanged, which sends it to the hub; an
 * orphan completes it with STATUS_DELETE_PENDING. Up to DISPATCH_LEVEL.
 */
#include "bus.h"

extern "C" {

NTSTATUS ORVACDCBUS_ChildInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVACDCBUS_ForwardToParent(DeviceObject, Irp);
}

}  /* extern "C" */
