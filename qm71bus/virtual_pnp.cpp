/*
 * A virtual child's Plug and Play requests: the states and answers of a real child, without
 * waking the bus device or counting its starts, with the bus information, capabilities and texts
 * answered from the bus device and the virtual device, and the removal events failing the
 * virtual device's pending transfers. The removal of a child marked missing ends the bus device's
 * virtual devices; one without a parent touches nothing of the bus side. PASSIVE_LEVEL, one
 * request at a time per child, from the Plug and Play manager.
 */
#include "bus.h"

namespace {

FunctionRecord *FunctionOf(FdoExtension *Child) { return static_cast<FunctionRecord *>(Child->DriverExtension); }

/* Clears the started mark; when it was set and no child is counted as started, the bus device's
 * no-started-children event is signalled. */
VOID ClearStartedMark(BusExtension *Bus, FdoExtension *Child)
{
    FunctionRecord *function = FunctionOf(Child);
    const BOOLEAN wasStarted = function != NULL && function->StartedMark != 0;
    SetChildStartedMark(Child, 0);
    if (wasStarted && Bus->StartedChildren == 0)
        KeSetEvent(&Bus->NoStartedChildrenEvent, IO_NO_INCREMENT, FALSE);
}

/* A PNP_BUS_INFORMATION of its own (non-paged pool, the bus device's tag) replaces and frees
 * what the request held. */
NTSTATUS QueryBusInformation(FdoExtension *Child, BusExtension *Bus, PIRP Irp)
{
    auto *information = static_cast<PPNP_BUS_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PNP_BUS_INFORMATION), Child->PoolTag));
    if (information == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    information->BusTypeGuid = VirtualBusTypeGuid;
    information->LegacyBusType = PNPBus;
    information->BusNumber = Bus->BusFdo->InstanceNumber;
    auto *held = reinterpret_cast<PVOID>(Irp->IoStatus.Information);
    if (held != NULL)
        ExFreePool(held);
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(information);
    return STATUS_SUCCESS;
}

/* The child's removal: a child marked missing is deleted and takes the bus device's virtual
 * devices with it; the request is completed here, after which the extension is not read. */
NTSTATUS RemoveVirtualChild(PDEVICE_OBJECT DeviceObject, BusExtension *Bus, FdoExtension *Child, PIRP Irp)
{
    ClearStartedMark(Bus, Child);
    if (!ChildIsMissing(Child)) {
        EnterChildState(Child, ChildAdded);
        NoteChildRemoved(Child);
        return CompleteBusRequest(Irp, STATUS_SUCCESS);
    }
    EnterChildState(Child, ChildDeleted);
    ORVACDCBUS_DeleteChildPdo(DeviceObject);
    ORVACDCBUS_EndVirtualDevices(Bus);
    return CompleteBusRequest(Irp, STATUS_SUCCESS);
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_VirtualPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BusExtension *bus = fdo->Pdo != NULL ? BusOf(fdo->Pdo) : NULL;
    if (fdo->PnpState == ChildDeleted || bus == NULL)
        return ORVACDCBUS_OrphanPnp(DeviceObject, Irp, stack->MinorFunction);

    NTSTATUS status = Irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        EnterChildState(fdo, ChildStarted);
        NoteChildStarted(fdo);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = ORVACDCBUS_AnswerChildPnp(bus, fdo, Irp, stack);
        if (NT_SUCCESS(status) && FunctionOf(fdo) != NULL && FunctionOf(fdo)->StartedMark)
            ORVACDCBUS_StopVirtualDevice(fdo, FunctionOf(fdo));
        break;
    case IRP_MN_REMOVE_DEVICE:
        return RemoveVirtualChild(DeviceObject, bus, fdo, Irp);
    case IRP_MN_STOP_DEVICE:
        ClearStartedMark(bus, fdo);
        EnterChildState(fdo, ChildStopped);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = ORVACDCBUS_QueryVirtualRelations(fdo, Irp, stack);
        break;
    case IRP_MN_QUERY_BUS_INFORMATION:
        status = QueryBusInformation(fdo, bus, Irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = ORVACDCBUS_QueryVirtualCapabilities(fdo, Irp, stack);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (fdo->Globals->OsVersionCode != OS_VERSION_LEGACY)
            status = ORVACDCBUS_QueryVirtualText(fdo, Irp, stack->Parameters.QueryDeviceText.DeviceTextType,
                                                 stack->Parameters.QueryDeviceText.LocaleId);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        ORVACDCBUS_StopVirtualDevice(fdo, FunctionOf(fdo));
        status = ORVACDCBUS_AnswerChildPnp(bus, fdo, Irp, stack);
        fdo->ChildWords[CHILD_MISSING_WORD] = 1;
        break;
    case IRP_MN_QUERY_INTERFACE:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        break;
    default:
        status = ORVACDCBUS_AnswerChildPnp(bus, fdo, Irp, stack);
        break;
    }
    return CompleteBusRequest(Irp, status);
}

NTSTATUS ORVACDCBUS_QueryVirtualRelations(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    switch (Stack->Parameters.QueryDeviceRelations.Type) {
    case RemovalRelations:
        ORVACDCBUS_StopVirtualTransfers(ORVACDCBUS_FindVirtualDevice(Child, FunctionOf(Child)));
        return Irp->IoStatus.Status;
    case TargetDeviceRelation:
        return ORVACDCBUS_QueryTargetRelation(Child, Irp, Stack);
    default:
        return Irp->IoStatus.Status;
    }
}

/* The bus device's own record, kept from its start, stands in for what its stack would fill. */
NTSTATUS ORVACDCBUS_QueryVirtualCapabilities(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UNREFERENCED_PARAMETER(Irp);
    if (Child->Globals->OsVersionCode == OS_VERSION_LEGACY)
        return STATUS_SUCCESS;
    PDEVICE_CAPABILITIES capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    FdoExtension *bus = FdoOf(Child->Pdo);
    if (Child->LowerDevice == NULL || bus == NULL || bus->Capabilities == NULL || capabilities == NULL)
        return STATUS_UNSUCCESSFUL;
    *capabilities = *bus->Capabilities;
    ORVACDCBUS_AdjustChildCapabilities(Child, capabilities);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_QueryVirtualText(FdoExtension *Child, PIRP Irp, DEVICE_TEXT_TYPE TextType, LCID Locale)
{
    FunctionRecord *function = FunctionOf(Child);
    const BOOLEAN held = Irp->IoStatus.Information != 0;
    if (TextType == DeviceTextLocationInformation && held)
        return STATUS_SUCCESS;
    if ((TextType != DeviceTextLocationInformation && TextType != DeviceTextDescription) || held || function == NULL)
        return Irp->IoStatus.Status;
    VirtualDevice *device = ORVACDCBUS_FindVirtualDevice(Child, function);
    if (device == NULL)
        return STATUS_UNSUCCESSFUL;
    const UCHAR index =
        TextType == DeviceTextLocationInformation ? device->DeviceDescriptor->iProduct : function->StringIndex;
    if (index == 0)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_STRING_DESCRIPTOR string = device->ReadString(device, index, (USHORT)Locale, &status);
    if (string == NULL)
        return STATUS_SUCCESS;
    PWSTR text = NULL;
    status = ORVACDCBUS_StringDescriptorText(string, &text);
    ExFreePool(string);
    if (NT_SUCCESS(status))
        Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
    return status;
}

}  /* extern "C" */
