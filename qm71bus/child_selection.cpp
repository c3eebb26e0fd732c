/*
 * A child's configuration and interface selection. The child's configuration is its function's
 * view of the one the bus device selected: selecting it selects each requested interface on the
 * real device with SELECT_INTERFACE and hands back the bus device's configuration handle;
 * deselecting it returns only the function's interfaces to setting 0. The synchronous USB calls
 * run at PASSIVE_LEVEL, in the child's dispatch; the configuration tree is the bus device's.
 */
#include "bus.h"
#include "function_parts.h"

#include <usbdlib.h>

namespace {

constexpr ULONG kSelectInterfaceHead = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
constexpr ULONG kSelectConfigurationHead = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
/* A configuration selection holds at least one interface entry's fixed part. */
constexpr ULONG kSelectConfigurationMinimum = kSelectConfigurationHead + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
constexpr ULONG kInterfaceEntryHead = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);

FunctionRecord *FunctionOf(FdoExtension *Child) { return static_cast<FunctionRecord *>(Child->DriverExtension); }

/* Whether any pipe of the setting has a transfer in progress. */
BOOLEAN SettingInUse(AlternateSettingNode *Setting)
{
    EndpointNode *first = Setting != NULL ? Setting->Endpoints : NULL;
    return FindTreeNode(first, [](EndpointNode *e) { return e->InUse != 0; }) != NULL;
}

/* CLEAR_FEATURE(ENDPOINT_HALT) to every endpoint of the setting; the first failure ends it. */
NTSTATUS ClearSettingHalts(PDEVICE_OBJECT BusDevice, AlternateSettingNode *Setting)
{
    struct _URB_CONTROL_FEATURE_REQUEST urb;
    NTSTATUS status = STATUS_SUCCESS;
    EndpointNode *first = Setting != NULL ? Setting->Endpoints : NULL;
    for (EndpointNode *e = first; e != NULL && NT_SUCCESS(status); e = NextTreeNode(first, e))
        status = ORVACDCBUS_ClearEndpointHalt(BusDevice, &urb, e->Descriptor->bEndpointAddress);
    return status;
}

/* Deselection: the function's interfaces (its first, then each member's first) go back to
 * setting 0, stopping at the first failure, which is the result. */
NTSTATUS DeselectFunction(PDEVICE_OBJECT BusDevice, FunctionRecord *Function)
{
    if (Function->SelectedConfiguration != NULL)
        ExFreePool(Function->SelectedConfiguration);
    Function->SelectedConfiguration = NULL;
    NTSTATUS status = ORVAUSB_SelectAlternateSetting(BusDevice, Function->Interface->InterfaceNumber, 0);
    FunctionRecord *first = Function->FirstChild;
    for (FunctionRecord *m = first; m != NULL && NT_SUCCESS(status); m = FunctionRing::After(first, m)) {
        if (m->Interface != NULL)
            status = ORVAUSB_SelectAlternateSetting(BusDevice, m->Interface->InterfaceNumber, 0);
    }
    return status;
}

/* The MCPC step of a selection: FALSE when another child owns the function's MCPC interface. */
BOOLEAN ClaimMcpcSelection(FunctionRecord *Function)
{
    auto *arbitration = Function->Interface != NULL ? static_cast<McpcArbitration *>(Function->Interface->Auxiliary) : NULL;
    if (arbitration == NULL)
        return TRUE;
    BOOLEAN claimed = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&arbitration->Lock, &irql);
    if (Function->Kind == FunctionCdcCommunication && Function->McpcEntryMark && arbitration->PerFunctionMode == 1) {
        if (arbitration->Owner == NULL)
            arbitration->State = Function->StartedMark ? McpcSelectedStarted : McpcSelectedUnstarted;
        else if (arbitration->Owner == Function)
            arbitration->State = McpcSelectedStarted;
        else
            claimed = FALSE;
    }
    KeReleaseSpinLock(&arbitration->Lock, irql);
    return claimed;
}

}  // namespace

extern "C" {

BOOLEAN ORVACDCBUS_InterfaceEntryFits(const USBD_INTERFACE_INFORMATION *Entry, ULONG_PTR Room)
{
    if (Room < kInterfaceEntryHead)
        return FALSE;
    const ULONGLONG needed = kInterfaceEntryHead + (ULONGLONG)Entry->NumberOfPipes * sizeof(USBD_PIPE_INFORMATION);
    return Entry->Length <= Room && Entry->Length >= needed;
}

NTSTATUS ORVACDCBUS_KeepSelectedConfiguration(FunctionRecord *Function, const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                              ULONG Tag)
{
    const ULONG total = Configuration->wTotalLength;
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return STATUS_INVALID_PARAMETER;
    auto *copy = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, total, Tag));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, Configuration, total);
    if (Function->SelectedConfiguration != NULL)
        ExFreePool(Function->SelectedConfiguration);
    Function->SelectedConfiguration = copy;
    return STATUS_SUCCESS;
}

/* Above PASSIVE_LEVEL the selection cannot be made here: the request goes on, and the
 * serializer sends it from a work item at PASSIVE_LEVEL (the hub selects the setting the child
 * names, on the bus device's configuration handle the child was given). */
NTSTATUS ORVACDCBUS_UrbSelectInterface(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    PUSBD_INTERFACE_INFORMATION entry = &Urb->UrbSelectInterface.Interface;
    if (!ORVACDCBUS_InterfaceEntryFits(entry, Urb->UrbHeader.Length - kSelectInterfaceHead)) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_MORE_PROCESSING_REQUIRED;
    return ORVACDCBUS_SelectChildInterface(Child->Pdo, Urb, entry);
}

/* A success leaves the URB status pending; the handle given back is the bus device's. */
NTSTATUS ORVACDCBUS_UrbSelectConfiguration(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    struct _URB_SELECT_CONFIGURATION &select = Urb->UrbSelectConfiguration;
    FunctionRecord *function = FunctionOf(Child);
    PDEVICE_OBJECT busDevice = Child->Pdo;
    FdoExtension *bus = FdoOf(busDevice);
    if (select.ConfigurationDescriptor == NULL) {
        NTSTATUS status = DeselectFunction(busDevice, function);
        select.ConfigurationHandle = NULL;
        return ORVACDCBUS_UrbStatusFromNtStatus(Urb, status);
    }

    const BOOLEAN otherValue =
        select.ConfigurationDescriptor->bConfigurationValue != function->Interface->Configuration->ConfigurationValue;
    if (otherValue || Urb->UrbHeader.Length < kSelectConfigurationMinimum) {
        if (otherValue)
            select.ConfigurationHandle = NULL;
        Urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    if (!ClaimMcpcSelection(function))
        return ORVACDCBUS_UrbStatusFromNtStatus(Urb, STATUS_DEVICE_BUSY);
    NTSTATUS status = ORVACDCBUS_KeepSelectedConfiguration(function, select.ConfigurationDescriptor, bus->PoolTag);
    if (!NT_SUCCESS(status))
        return ORVACDCBUS_UrbStatusFromNtStatus(Urb, status);

    /* Every entry down to the last fixed part, a trailing interface without pipes included. */
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&select.Interface);
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Urb->UrbHeader.Length;
    const BOOLEAN clearHalts = BusOf(busDevice)->DisableCR7900 == 0;
    while (NT_SUCCESS(status) && (ULONG_PTR)(end - cursor) >= kInterfaceEntryHead) {
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        if (!ORVACDCBUS_InterfaceEntryFits(entry, (ULONG_PTR)(end - cursor))) {
            Urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = ORVACDCBUS_SelectChildInterface(busDevice, Urb, entry);
        if (NT_SUCCESS(status) && clearHalts) {
            InterfaceNode *node = ORVACDCBUS_FindInterfaceNode(busDevice, NULL, entry->InterfaceNumber);
            status = ClearSettingHalts(busDevice, node != NULL ? node->CurrentSetting : NULL);
        }
        cursor += entry->Length;
    }
    select.ConfigurationHandle = bus->ConfigurationHandle;
    return status;
}

/* The caller's pipe records (as far as its Length holds them) are sent with the request, and
 * each one's MaximumTransferSize is kept in the tree; what the system returns becomes the
 * tree's record of the setting and is copied back, at most the caller's Length. */
NTSTATUS ORVACDCBUS_SelectChildInterface(PDEVICE_OBJECT BusDevice, PURB Urb, PUSBD_INTERFACE_INFORMATION Interface)
{
    FdoExtension *bus = FdoOf(BusDevice);
    InterfaceNode *node = ORVACDCBUS_FindInterfaceNode(BusDevice, NULL, Interface->InterfaceNumber);
    AlternateSettingNode *setting = FindTreeNode(node != NULL ? node->Settings : NULL, [&](AlternateSettingNode *s) {
        return s->AlternateSetting == Interface->AlternateSetting;
    });
    if (setting == NULL) {
        Urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    if (SettingInUse(node->CurrentSetting))
        return STATUS_DEVICE_BUSY;

    const ULONG pipes = setting->NumEndpoints;
    const ULONG size = kSelectInterfaceHead + (ULONG)GET_USBD_INTERFACE_SIZE(pipes);
    auto *request = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, bus->PoolTag));
    if (request == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(request, size);
    request->UrbHeader.Length = (USHORT)size;
    request->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    struct _URB_SELECT_INTERFACE &select = request->UrbSelectInterface;
    select.ConfigurationHandle = bus->ConfigurationHandle;
    select.Interface.Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes);
    select.Interface.InterfaceNumber = (UCHAR)node->InterfaceNumber;
    select.Interface.AlternateSetting = (UCHAR)setting->AlternateSetting;
    select.Interface.NumberOfPipes = pipes;
    const ULONG given = (Interface->Length - kInterfaceEntryHead) / sizeof(USBD_PIPE_INFORMATION);
    EndpointNode *first = setting->Endpoints;
    for (EndpointNode *e = first; e != NULL; e = NextTreeNode(first, e)) {
        if (e->Index >= pipes)
            continue;
        if (e->Index < given && e->Index < Interface->NumberOfPipes) {
            select.Interface.Pipes[e->Index] = Interface->Pipes[e->Index];
            e->RequestedMaximumTransferSize = Interface->Pipes[e->Index].MaximumTransferSize;
        } else {
            select.Interface.Pipes[e->Index].MaximumTransferSize = e->RequestedMaximumTransferSize;
        }
    }

    NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(BusDevice, request);
    if (NT_SUCCESS(status) && USBD_ERROR(request->UrbHeader.Status))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        bus->ConfigurationHandle = select.ConfigurationHandle;
        AlternateSettingNode *previous = node->CurrentSetting;
        if (previous != NULL && previous != setting && previous->InterfaceInformation != NULL) {
            ExFreePool(previous->InterfaceInformation);
            previous->InterfaceInformation = NULL;
        }
        select.Interface.InterfaceNumber = (UCHAR)node->InterfaceNumber;
        status = ORVAUSB_StoreInterfaceInformation(BusDevice, node, &select.Interface);
        const USHORT callerLength = Interface->Length;
        RtlCopyMemory(Interface, &select.Interface,
                      callerLength < select.Interface.Length ? callerLength : select.Interface.Length);
        Interface->Length = callerLength;
    }
    ExFreePool(request);
    return status;
}

NTSTATUS ORVACDCBUS_ClearEndpointHalt(PDEVICE_OBJECT BusDevice, struct _URB_CONTROL_FEATURE_REQUEST *UrbBuffer,
                                      UCHAR EndpointAddress)
{
    RtlZeroMemory(UrbBuffer, sizeof *UrbBuffer);
    UrbBuffer->Hdr.Length = (USHORT)sizeof *UrbBuffer;
    UrbBuffer->Hdr.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    UrbBuffer->FeatureSelector = USB_FEATURE_ENDPOINT_STALL;
    UrbBuffer->Index = EndpointAddress;
    return ORVAUSB_CallUSBD(BusDevice, reinterpret_cast<PURB>(UrbBuffer));
}

}  /* extern "C" */
