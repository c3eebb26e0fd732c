/*
 * The routing entries: while a driver object has framework devices, each of its major
 * functions lands here and is routed to the same entry of the device's own DispatchTable.
 */
#include <framework/dispatch.h>

#include "request_completion.h"

namespace {

/* A request without a framework extension, or with fewer stack locations left than the
 * device's stack needs, is completed with STATUS_INVALID_PARAMETER. */
NTSTATUS RouteMajor(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Major)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || (signed char)Irp->CurrentLocation < (signed char)DeviceObject->StackSize)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    return fdo->DispatchTable[Major](DeviceObject, Irp);
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_RouteByMajorCode(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    return fdo->DispatchTable[IoGetCurrentIrpStackLocation(Irp)->MajorFunction](DeviceObject, Irp);
}

#define ORVAUSB_ROUTE_MAJOR(NN, n) \
    NTSTATUS ORVAUSB_RouteMajor##NN(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return RouteMajor(DeviceObject, Irp, n); }

ORVAUSB_ROUTE_MAJOR(00, 0)
ORVAUSB_ROUTE_MAJOR(01, 1)
ORVAUSB_ROUTE_MAJOR(02, 2)
ORVAUSB_ROUTE_MAJOR(03, 3)
ORVAUSB_ROUTE_MAJOR(04, 4)
ORVAUSB_ROUTE_MAJOR(05, 5)
ORVAUSB_ROUTE_MAJOR(06, 6)
ORVAUSB_ROUTE_MAJOR(07, 7)
ORVAUSB_ROUTE_MAJOR(08, 8)
ORVAUSB_ROUTE_MAJOR(09, 9)
ORVAUSB_ROUTE_MAJOR(10, 10)
ORVAUSB_ROUTE_MAJOR(11, 11)
ORVAUSB_ROUTE_MAJOR(12, 12)
ORVAUSB_ROUTE_MAJOR(13, 13)
ORVAUSB_ROUTE_MAJOR(14, 14)
ORVAUSB_ROUTE_MAJOR(15, 15)
ORVAUSB_ROUTE_MAJOR(16, 16)
ORVAUSB_ROUTE_MAJOR(17, 17)
ORVAUSB_ROUTE_MAJOR(18, 18)
ORVAUSB_ROUTE_MAJOR(19, 19)
ORVAUSB_ROUTE_MAJOR(20, 20)
ORVAUSB_ROUTE_MAJOR(21, 21)
ORVAUSB_ROUTE_MAJOR(22, 22)
ORVAUSB_ROUTE_MAJOR(23, 23)
ORVAUSB_ROUTE_MAJOR(24, 24)
ORVAUSB_ROUTE_MAJOR(25, 25)
ORVAUSB_ROUTE_MAJOR(26, 26)
ORVAUSB_ROUTE_MAJOR(27, 27)

}  /* extern "C" */
