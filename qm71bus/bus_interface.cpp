/*
 * The private bus interface: a driver above obtains it with a query-interface request and looks
 * up the child device of an interface number through it. Each handed-out interface has a
 * reference-counted context that holds the bus device; the bus device's FdoExtension counts the
 * interfaces while it exists.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

/* The bus device's FdoExtension while the framework has not yet deleted the device. */
FdoExtension *LiveFdoOf(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    return fdo != NULL && fdo->Globals != NULL ? fdo : NULL;
}

}  // namespace

extern "C" {

/* PASSIVE_LEVEL. The framework stores a success and passes the request on either way. */
NTSTATUS ORVACDCBUS_QueryInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    return ORVACDCBUS_QueryChildLookupInterface(Fdo, Irp, Stack);
}

/* The caller owns the first reference; it calls InterfaceDereference when it is done. */
NTSTATUS ORVACDCBUS_QueryChildLookupInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UNREFERENCED_PARAMETER(Irp);
    if (Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Stack->Parameters.QueryInterface.Size < CHILD_LOOKUP_INTERFACE_SIZE)
        return STATUS_BUFFER_TOO_SMALL;
    if (Stack->Parameters.QueryInterface.Version == 0 || Stack->Parameters.QueryInterface.Interface == NULL ||
        Stack->Parameters.QueryInterface.InterfaceSpecificData != NULL)
        return STATUS_INVALID_PARAMETER;
    const GUID *type = Stack->Parameters.QueryInterface.InterfaceType;
    if (type == NULL || RtlCompareMemory(type, &ChildLookupInterfaceGuid, sizeof(GUID)) != sizeof(GUID))
        return STATUS_UNSUCCESSFUL;
    auto *context = static_cast<LookupContext *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(LookupContext), LOOKUP_CONTEXT_POOL_TAG));
    if (context == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    context->References = 1;
    context->BusDevice = Fdo->DeviceObject;
    ObReferenceObject(context->BusDevice);
    InterlockedIncrement(&Fdo->InterfaceReferenceCount);
    auto *lookup = reinterpret_cast<ChildLookupInterface *>(Stack->Parameters.QueryInterface.Interface);
    *lookup = ChildLookupTemplate;
    lookup->Header.Context = context;
    return STATUS_SUCCESS;
}

/* Counts whatever has become of the bus device: its reference keeps the object. */
VOID NTAPI ORVACDCBUS_InterfaceReference(PVOID Context)
{
    InterlockedIncrement(&static_cast<LookupContext *>(Context)->References);
}

/* The last reference frees the context and drops the device reference; the FdoExtension's
 * count changes only while the framework still has the device. */
VOID NTAPI ORVACDCBUS_InterfaceDereference(PVOID Context)
{
    auto *context = static_cast<LookupContext *>(Context);
    if (InterlockedDecrement(&context->References) != 0)
        return;
    PDEVICE_OBJECT device = context->BusDevice;
    ExFreePoolWithTag(context, LOOKUP_CONTEXT_POOL_TAG);
    FdoExtension *fdo = LiveFdoOf(device);
    if (fdo != NULL)
        InterlockedDecrement(&fdo->InterfaceReferenceCount);
    ObDereferenceObject(device);
}

/* Up to DISPATCH_LEVEL. Walks the function ring without a lock; the deletion unlinks the list
 * and the record before freeing them. */
PDEVICE_OBJECT ORVACDCBUS_GetChildPdo(PVOID Context, LONG InterfaceNumber)
{
    auto *context = static_cast<LookupContext *>(Context);
    BusExtension *bus = context != NULL ? BusOf(context->BusDevice) : NULL;
    FunctionRecord *root = bus != NULL ? bus->FunctionList : NULL;
    if (root == NULL)
        return NULL;
    FunctionRecord *first = root->FirstChild;
    for (FunctionRecord *f = first; f != NULL; f = FunctionRing::After(first, f)) {
        if (f->ChildDevice == NULL || f->Interface == NULL || (LONG)f->Interface->InterfaceNumber != InterfaceNumber)
            continue;
        if (!NT_SUCCESS(ObReferenceObjectByPointer(f->ChildDevice, 0, NULL, KernelMode)))
            return NULL;
        return f->ChildDevice;
    }
    return NULL;
}

VOID ORVACDCBUS_DereferenceObject(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject != NULL && DeviceObject->DeviceExtension != NULL)
        ObDereferenceObject(DeviceObject);
}

}  /* extern "C" */
