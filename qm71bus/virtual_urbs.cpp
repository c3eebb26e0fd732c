/*
 * A virtual child's internal device-control requests: the code table, the URB check against
 * VirtualUrbTable with the chain rules of a real child, and the answers from the virtual
 * device's model. Data transfers are queued on the virtual device until they are failed or
 * cancelled. A URB is outside input: every length is checked before a field behind it is read
 * or written. Up to DISPATCH_LEVEL, no lock but the transfer ring's; an orphan completes every
 * request with STATUS_DELETE_PENDING.
 */
#include "bus.h"

namespace {

constexpr ULONG kSelectConfigurationHead = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr ULONG kPipeTypeMask = 0x03;

FunctionRecord *FunctionOf(FdoExtension *Child) { return static_cast<FunctionRecord *>(Child->DriverExtension); }

VirtualDevice *DeviceOf(FdoExtension *Child) { return ORVACDCBUS_FindVirtualDevice(Child, FunctionOf(Child)); }

/* One interface entry of a selection answered from the virtual tree; *PipeHandle counts the
 * pipes across entries. The entry's Length must hold its pipes before any field is written. */
NTSTATUS SelectVirtualEntry(PURB Urb, ConfigurationNode *Configuration, PUSBD_INTERFACE_INFORMATION Entry, ULONG_PTR Room,
                            ULONG InterfaceHandle, ULONG *PipeHandle)
{
    InterfaceNode *node = ORVACDCBUS_FindInterfaceNode(NULL, Configuration, Entry->InterfaceNumber);
    AlternateSettingNode *setting = FindTreeNode(node != NULL ? node->Settings : NULL, [&](AlternateSettingNode *s) {
        return s->AlternateSetting == Entry->AlternateSetting;
    });
    if (setting == NULL || !ORVACDCBUS_InterfaceEntryFits(Entry, Room) || Entry->NumberOfPipes > setting->NumEndpoints)
        return ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_INVALID_PARAMETER);
    const PUSB_INTERFACE_DESCRIPTOR d = setting->Descriptor;
    Entry->Class = d->bInterfaceClass;
    Entry->SubClass = d->bInterfaceSubClass;
    Entry->Protocol = d->bInterfaceProtocol;
    Entry->Reserved = 0;
    Entry->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>((ULONG_PTR)InterfaceHandle);
    EndpointNode *first = setting->Endpoints;
    for (EndpointNode *e = first; e != NULL; e = NextTreeNode(first, e)) {
        if (e->Index >= Entry->NumberOfPipes)
            continue;
        USBD_PIPE_INFORMATION &pipe = Entry->Pipes[e->Index];
        pipe.MaximumPacketSize = e->Descriptor->wMaxPacketSize;
        pipe.EndpointAddress = e->Descriptor->bEndpointAddress;
        pipe.Interval = e->Descriptor->bInterval;
        pipe.PipeType = static_cast<USBD_PIPE_TYPE>(e->Descriptor->bmAttributes & kPipeTypeMask);
        pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>((ULONG_PTR)(*PipeHandle + e->Index));
    }
    *PipeHandle += Entry->NumberOfPipes;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

/* The handler's result is completed here while its complete flag is still set. */
NTSTATUS ORVACDCBUS_VirtualInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo->Pdo == NULL || FunctionOf(fdo) == NULL)
        return CompleteBusRequest(Irp, STATUS_DELETE_PENDING);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ChildIoctlHandler *handler =
        ORVACDCBUS_FindIoctlHandler(VirtualIoctlTable, CHILD_IOCTL_COUNT, stack->Parameters.DeviceIoControl.IoControlCode,
                                    ORVACDCBUS_VirtualUnsupported);
    BOOLEAN complete = TRUE;
    NTSTATUS status = handler(fdo, Irp, stack, &complete);
    if (complete)
        CompleteBusRequest(Irp, status);
    return status;
}

NTSTATUS ORVACDCBUS_VirtualUnsupported(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(Complete);
    return STATUS_UNSUCCESSFUL;
}

/* A refused chain had a link, so the head holds the transfer length. An entry without a
 * handler, and a handler that lets the request go on, end with STATUS_INVALID_PARAMETER. */
NTSTATUS ORVACDCBUS_VirtualSubmitUrb(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    auto *urb = static_cast<PURB>(Stack->Parameters.Others.Argument1);
    const ChildUrbEntry *entry = ORVACDCBUS_EntryOfUrb(VirtualUrbTable, urb);
    if (entry == NULL)
        return STATUS_NOT_SUPPORTED;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    BOOLEAN serialized = FALSE;
    if ((entry->Flags & CHILD_URB_NOT_LINKED) == 0 &&
        !ORVACDCBUS_CheckUrbChain(urb, urb->UrbHeader.Length, ORVACDCBUS_CheckLinkedVirtualUrb, &serialized)) {
        urb->UrbControlTransfer.TransferBufferLength = 0;
        urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_NOT_SUPPORTED;
    }
    if (entry->Handler == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = entry->Handler(Child, Irp, urb, Complete);
    return !*Complete || status != STATUS_MORE_PROCESSING_REQUIRED ? status : STATUS_INVALID_PARAMETER;
}

BOOLEAN ORVACDCBUS_CheckLinkedVirtualUrb(PURB Urb, PULONG Function, const ChildUrbEntry **Entry)
{
    return ORVACDCBUS_CheckLinkedUrbIn(VirtualUrbTable, Urb, Function, Entry);
}

NTSTATUS ORVACDCBUS_SetUrbStatus(PURB Urb, USBD_STATUS Status)
{
    Urb->UrbHeader.Status = Status;
    if (Status == USBD_STATUS_SUCCESS)
        return STATUS_SUCCESS;
    return Status == USBD_STATUS_INVALID_PARAMETER ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
}

/* The handles are the model's own numbers; each entry is checked whole before it is filled. */
NTSTATUS ORVACDCBUS_VirtualSelectConfiguration(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    struct _URB_SELECT_CONFIGURATION &select = Urb->UrbSelectConfiguration;
    FunctionRecord *function = FunctionOf(Child);
    ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_SUCCESS);
    if (select.ConfigurationDescriptor == NULL) {
        if (function->SelectedConfiguration != NULL)
            ExFreePool(function->SelectedConfiguration);
        function->SelectedConfiguration = NULL;
        select.ConfigurationHandle = NULL;
        return STATUS_SUCCESS;
    }
    VirtualDevice *device = DeviceOf(Child);
    if (device == NULL)
        return ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_INVALID_PARAMETER);
    NTSTATUS status = ORVACDCBUS_KeepSelectedConfiguration(function, select.ConfigurationDescriptor, Child->PoolTag);
    if (!NT_SUCCESS(status))
        return ORVACDCBUS_UrbStatusFromNtStatus(Urb, status);
    select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>((ULONG_PTR)VIRTUAL_CONFIGURATION_HANDLE);

    PUCHAR cursor = reinterpret_cast<PUCHAR>(&select.Interface);
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Urb->UrbHeader.Length;
    ULONG interfaceHandle = VIRTUAL_FIRST_INTERFACE_HANDLE;
    ULONG pipeHandle = VIRTUAL_FIRST_PIPE_HANDLE;
    while (NT_SUCCESS(status) && cursor < end && (ULONG_PTR)(end - cursor) > VIRTUAL_SELECTION_ENTRY_ROOM) {
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        status = SelectVirtualEntry(Urb, device->Tree->SelectedConfiguration, entry, (ULONG_PTR)(end - cursor),
                                    interfaceHandle++, &pipeHandle);
        if (NT_SUCCESS(status))
            cursor += entry->Length;
    }
    return status;
}

NTSTATUS ORVACDCBUS_VirtualSelectInterface(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Complete);
    return STATUS_UNSUCCESSFUL;
}

/* Every pipe of the device is aborted: its pending transfers are failed. */
NTSTATUS ORVACDCBUS_VirtualAbortPipe(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    VirtualDevice *device = DeviceOf(Child);
    if (device == NULL)
        return STATUS_UNSUCCESSFUL;
    device->FailTransfers(device);
    return ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_SUCCESS);
}

/* The request is the virtual device's from here: queued, or completed at once. One that cannot
 * be queued (no memory, or already cancelled) is completed with that status. */
NTSTATUS ORVACDCBUS_VirtualTransfer(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    *Complete = FALSE;
    VirtualDevice *device = DeviceOf(Child);
    if (device == NULL)
        return CompleteBusRequest(Irp, STATUS_UNSUCCESSFUL);
    if (Child->PnpState == ChildRemovePending || Child->PnpState == ChildSurpriseRemoved || device->Stopped) {
        Urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        Irp->IoStatus.Information = 0;
        return CompleteBusRequest(Irp, STATUS_UNSUCCESSFUL);
    }
    IoMarkIrpPending(Irp);
    Urb->UrbHeader.Status = USBD_STATUS_PENDING;
    NTSTATUS status = device->QueueTransfer(device, Irp);
    if (status != STATUS_PENDING) {
        Urb->UrbHeader.Status = status == STATUS_CANCELLED ? USBD_STATUS_CANCELED : USBD_STATUS_NO_MEMORY;
        Irp->IoStatus.Information = 0;
        CompleteBusRequest(Irp, status);
    }
    return STATUS_PENDING;
}

/* The device descriptor with one configuration and the function's own configuration, from the
 * virtual device; other types are refused. */
NTSTATUS ORVACDCBUS_VirtualGetDescriptor(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    VirtualDevice *device = DeviceOf(Child);
    if (device == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ORVACDCBUS_AnswerDescriptorRequest(Urb, device->DeviceDescriptor, FunctionOf(Child));
    return status != STATUS_MORE_PROCESSING_REQUIRED ? status : STATUS_INVALID_PARAMETER;
}

NTSTATUS ORVACDCBUS_VirtualSucceed(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    return ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_SUCCESS);
}

/* The HID requests that carry output (SET_REPORT, SET_IDLE) are agreed to; nothing is kept. */
NTSTATUS ORVACDCBUS_VirtualClassInterface(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    const UCHAR request = Urb->UrbControlVendorClassRequest.Request;
    if (request == HID_SET_REPORT_REQUEST || request == HID_SET_IDLE_REQUEST)
        return ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_SUCCESS);
    return ORVACDCBUS_SetUrbStatus(Urb, VIRTUAL_URB_STATUS_UNSUCCESSFUL);
}

NTSTATUS ORVACDCBUS_VirtualGetConfiguration(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    return ORVACDCBUS_UrbGetConfiguration(Child, Irp, Urb, Complete);
}

/* Only the HID report descriptor is answered; any other type, or no device, copies nothing. */
NTSTATUS ORVACDCBUS_VirtualGetInterfaceDescriptor(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_SUCCESS);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST &request = Urb->UrbControlDescriptorRequest;
    VirtualDevice *device = DeviceOf(Child);
    if (device == NULL || request.DescriptorType != HID_REPORT_DESCRIPTOR_TYPE)
        return STATUS_SUCCESS;
    PUCHAR report = NULL;
    ULONG length = 0;
    if (!NT_SUCCESS(device->ReadReport(device, &report, &length))) {
        ORVACDCBUS_SetUrbStatus(Urb, USBD_STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = ORVACDCBUS_AnswerUrb(Urb, &request.TransferBufferLength, request.TransferBuffer,
                                           request.TransferBufferMDL, report, length);
    ExFreePool(report);
    return status;
}

NTSTATUS ORVACDCBUS_VirtualRefuseUrb(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    return ORVACDCBUS_SetUrbStatus(Urb, VIRTUAL_URB_STATUS_NOT_SUPPORTED);
}

}  /* extern "C" */
