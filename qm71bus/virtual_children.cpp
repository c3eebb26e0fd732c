/*
 * The virtual children's creation, beside the real children in the bus relations, and their
 * plain dispatch entries. A virtual function moves into the bus device's function list once its
 * child exists, so that the relations, the identifiers and the removal of the bus device treat it
 * as a real one; its virtual device stays its model until the bus device stops.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

/* Moves the device's functions into the bus device's list: each function from the device's
 * function ring to the end of the bus device's, and every record (members too) from the device's
 * all-records ring to the end of the bus device's. */
VOID MoveFunctions(VirtualDevice *Device, FunctionRecord *BusRoot)
{
    FunctionRecord *root = Device->FunctionList;
    while (FunctionRecord *f = root->FirstChild) {
        FunctionRing::Remove(&root->FirstChild, f);
        FunctionRing::Append(&BusRoot->FirstChild, f);
        f->Parent = BusRoot;
    }
    while (root->AllNext != root) {
        FunctionRecord *r = root->AllNext;
        FunctionRecord *anchor = root;
        AllRecordsRing::Remove(&anchor, r);
        anchor = BusRoot;
        AllRecordsRing::Append(&anchor, r);
    }
}

}  // namespace

extern "C" {

/* The ring is walked without its lock: creation and destruction of the devices both run in the
 * bus device's serialised Plug and Play paths. A function whose child would have the instance
 * path of one already in the bus device's list gets none. */
NTSTATUS ORVACDCBUS_CreateVirtualChildPdos(VirtualDeviceCollection *Collection)
{
    if (Collection == NULL || Collection->Devices == NULL)
        return STATUS_SUCCESS;
    FunctionRecord *busRoot = Collection->Bus->FunctionList;
    if (busRoot == NULL || busRoot->FirstChild == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    VirtualDevice *first = Collection->Devices;
    for (VirtualDevice *d = first; d != NULL; d = d->Next != first ? d->Next : NULL) {
        FunctionRecord *root = d->FunctionList;
        if (root == NULL || root->FirstChild == NULL)
            continue;
        for (FunctionRecord *f = root->FirstChild; f != NULL; f = FunctionRing::After(root->FirstChild, f)) {
            ORVACDCBUS_DisableDuplicateFunction(busRoot->FirstChild, f);
            status = ORVACDCBUS_CreateVirtualChildPdo(d, f);
            if (!NT_SUCCESS(status))
                f->Disabled = 1;
        }
        MoveFunctions(d, busRoot);
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}

NTSTATUS ORVACDCBUS_CreateVirtualChildPdo(VirtualDevice *Device, FunctionRecord *Function)
{
    if (Device == NULL)
        return STATUS_INVALID_PARAMETER;
    return ORVACDCBUS_CreateChildDevice(Device->Bus, Function, VirtualDispatchTable, FALSE);
}

/* The status is read before the completion, after which the request is no longer ours. */
NTSTATUS ORVACDCBUS_VirtualDefault(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    const NTSTATUS status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ORVACDCBUS_VirtualDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoMarkIrpPending(Irp);
    CompleteBusRequest(Irp, STATUS_INVALID_PARAMETER);
    return STATUS_PENDING;
}

}  /* extern "C" */
