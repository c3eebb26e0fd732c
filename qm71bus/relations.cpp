/*
 * The bus relations: the children are created when they may be and reported, after whatever a
 * driver above already placed in the request, which then always travels down to the hub.
 * PASSIVE_LEVEL, from the framework's relations handling.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

constexpr ULONG kTestModeReportsNoChildren = 1;

/* Alone in its instance ring: a bus device in no ring is not alone. The ring link is read
 * without the registry's mutex. */
BOOLEAN AloneInInstance(const BusExtension *Bus) { return Bus->InstanceNext == Bus; }

/* Whether the children may be created now, and creates them. */
NTSTATUS CreateChildrenWhenAllowed(BusExtension *Bus)
{
    if (Bus->MultipleInstancePolicy != 0)
        return ORVACDCBUS_CreateChildPdos(Bus);
    if (Bus->ChildCount == 0 && AloneInInstance(Bus))
        return ORVACDCBUS_CreateChildPdos(Bus);
    return STATUS_SUCCESS;
}

/* The objects of the list already in the request (the references it holds carry over), then
 * every child, referenced. The old block is freed. */
NTSTATUS ReportChildren(BusExtension *Bus, PIRP Irp)
{
    auto *placed = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
    const ULONG earlier = placed != NULL ? placed->Count : 0;
    const SIZE_T size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) +
                        ((SIZE_T)earlier + Bus->ChildCount) * sizeof(PDEVICE_OBJECT);
    auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, size, Bus->BusFdo->PoolTag));
    if (relations == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG count = 0;
    for (ULONG i = 0; i < earlier; i++)
        relations->Objects[count++] = placed->Objects[i];
    FunctionRecord *first = Bus->FunctionList != NULL ? Bus->FunctionList->FirstChild : NULL;
    ULONG reported = 0;
    for (FunctionRecord *f = first; f != NULL && reported < Bus->ChildCount; f = FunctionRing::After(first, f)) {
        if (f->ChildDevice == NULL)
            continue;
        ObReferenceObject(f->ChildDevice);
        NoteChildReported(FdoOf(f->ChildDevice));
        relations->Objects[count++] = f->ChildDevice;
        reported++;
    }
    relations->Count = count;
    if (placed != NULL)
        ExFreePool(placed);
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_QueryBusRelations(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    if (Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    *Complete = FALSE;
    BusExtension *bus = static_cast<BusExtension *>(Fdo->DriverExtension);
    if (bus != NULL && Stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
        NTSTATUS status = STATUS_SUCCESS;
        if (NT_SUCCESS(bus->StartStatus) && bus->TestMode != kTestModeReportsNoChildren)
            status = CreateChildrenWhenAllowed(bus);
        if (NT_SUCCESS(status) && bus->ChildCount != 0) {
            status = ReportChildren(bus, Irp);
            if (!NT_SUCCESS(status))
                return CompleteBusRequest(Irp, status);
        }
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Fdo->LowerDevice, Irp);
}

}  /* extern "C" */
