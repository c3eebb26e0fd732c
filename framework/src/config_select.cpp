/*
 * Configuration and alternate-setting selection through the ConfigurationTree: the request is
 * built from the tree's nodes and normalised descriptor, sent through the stall-recovering
 * synchronous call, and what the system returns (configuration handle, interface information,
 * pipe information) is kept in the FdoExtension and the tree. PASSIVE_LEVEL, no lock: the
 * start and stop paths and class calls are serialised by the Plug and Play manager.
 */
#include <framework/usb_requests.h>

#include <usbdlib.h>

#include "descriptor_internal.h"

namespace {

/* The select-configuration request without interface entries, and one entry without pipes. */
constexpr ULONG kSelectConfigurationHeadSize = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr ULONG kSelectInterfaceHeadSize = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
constexpr ULONG kMaximumUrbSize = 0xFFFF;

/* OsVersionCode 1's record behind a configuration handle, and the record it points at. */
constexpr ULONGLONG kLegacyConfigMark = 0x464E4F43;  /* "CONF" */
constexpr ULONGLONG kLegacyInterfaceMark = 0x43414658; /* "XFAC" */

ConfigurationNode *NodeOfValue(ConfigurationTree *Tree, UCHAR ConfigurationValue)
{
    return FindTreeNode(Tree != NULL ? Tree->Configurations : NULL,
                        [&](ConfigurationNode *node) { return node->ConfigurationValue == ConfigurationValue; });
}

InterfaceNode *InterfaceOfNumber(ConfigurationNode *Configuration, ULONG InterfaceNumber)
{
    return FindTreeNode(Configuration != NULL ? Configuration->Interfaces : NULL,
                        [&](InterfaceNode *node) { return node->InterfaceNumber == InterfaceNumber; });
}

AlternateSettingNode *SettingOfValue(InterfaceNode *Interface, ULONG AlternateSetting)
{
    return FindTreeNode(Interface != NULL ? Interface->Settings : NULL,
                        [&](AlternateSettingNode *node) { return node->AlternateSetting == AlternateSetting; });
}

/* The pipe records an entry really holds: its NumberOfPipes as far as its Length covers them. */
ULONG PipesIn(const USBD_INTERFACE_INFORMATION *Entry)
{
    if (Entry->Length < InterfaceInformationSize(0))
        return 0;
    ULONG room = (Entry->Length - InterfaceInformationSize(0)) / sizeof(USBD_PIPE_INFORMATION);
    return Entry->NumberOfPipes < room ? Entry->NumberOfPipes : room;
}

/* Gives Setting a copy of Entry (second pool tag) in place of the one it had, and each
 * endpoint node the returned pipe of its index (zero where the entry has none). */
NTSTATUS KeepInterfaceInformation(AlternateSettingNode *Setting, const USBD_INTERFACE_INFORMATION *Entry)
{
    if (Setting->InterfaceInformation != NULL) {
        ExFreePool(Setting->InterfaceInformation);
        Setting->InterfaceInformation = NULL;
    }
    const ULONG pipes = PipesIn(Entry);
    EndpointNode *first = Setting->Endpoints;
    for (EndpointNode *e = first; e != NULL; e = NextTreeNode(first, e)) {
        if (e->Index < pipes)
            *e->PipeInformation = Entry->Pipes[e->Index];
        else
            RtlZeroMemory(e->PipeInformation, sizeof(USBD_PIPE_INFORMATION));
    }
    if (Entry->Length == 0)
        return STATUS_INVALID_PARAMETER;
    auto *copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, Entry->Length, FRAMEWORK_STRING_TAG));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, Entry, Entry->Length);
    Setting->InterfaceInformation = copy;
    return STATUS_SUCCESS;
}

/* Stores every returned interface entry of a successful selection of Configuration. */
NTSTATUS StoreReturnedInterfaces(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Configuration, PURB Urb, ULONG Size)
{
    NTSTATUS result = STATUS_SUCCESS;
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&Urb->UrbSelectConfiguration.Interface);
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Size;
    for (ULONG i = 0; i < Configuration->NumInterfaces; i++) {
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        if ((ULONG_PTR)(end - cursor) < InterfaceInformationSize(0) || entry->Length < InterfaceInformationSize(0) ||
            (ULONG_PTR)(end - cursor) < entry->Length)
            return NT_SUCCESS(result) ? STATUS_UNSUCCESSFUL : result;
        NTSTATUS status = ORVAUSB_StoreInterfaceInformation(
            DeviceObject, InterfaceOfNumber(Configuration, entry->InterfaceNumber), entry);
        if (NT_SUCCESS(result) && !NT_SUCCESS(status))
            result = status;
        cursor += entry->Length;
    }
    return result;
}

}  // namespace

extern "C" {

VOID ORVAUSB_FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Entry, AlternateSettingNode *Setting)
{
    if (Entry == NULL || Setting == NULL || Setting->Descriptor == NULL)
        return;
    FdoExtension *fdo = Setting->Interface != NULL ? FdoOfConfiguration(Setting->Interface->Configuration) : NULL;
    const BOOLEAN unlimitedTransfers = fdo != NULL && fdo->EnableCR3329 != 0;
    EndpointNode *first = Setting->Endpoints;
    ULONG pipe = 0;
    for (EndpointNode *e = first; e != NULL && pipe < Entry->NumberOfPipes; e = NextTreeNode(first, e), pipe++) {
        const UCHAR type = e->Descriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        if (unlimitedTransfers && (type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS))
            e->RequestedMaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        Entry->Pipes[pipe].MaximumTransferSize = e->RequestedMaximumTransferSize;
    }
    Entry->Length = (USHORT)InterfaceInformationSize(Setting->Descriptor->bNumEndpoints);
    Entry->InterfaceNumber = Setting->Descriptor->bInterfaceNumber;
    Entry->AlternateSetting = Setting->Descriptor->bAlternateSetting;
}

PURB ORVAUSB_BuildSelectConfigurationUrb(ConfigurationNode *Configuration, PULONG Size)
{
    if (Size != NULL)
        *Size = 0;
    if (Configuration == NULL || Size == NULL)
        return NULL;
    ULONG size = kSelectConfigurationHeadSize;
    ULONG count = 0;
    InterfaceNode *first = Configuration->Interfaces;
    for (InterfaceNode *i = first; i != NULL && count < Configuration->NumInterfaces; i = NextTreeNode(first, i), count++)
        size += InterfaceInformationSize(i->Settings->NumEndpoints);
    *Size = size;
    if (size > kMaximumUrbSize)
        return NULL;
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_POOL_TAG));
    if (urb == NULL)
        return NULL;
    RtlZeroMemory(urb, size);
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    count = 0;
    for (InterfaceNode *i = first; i != NULL && count < Configuration->NumInterfaces; i = NextTreeNode(first, i), count++) {
        AlternateSettingNode *setting = i->Settings;
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        entry->Length = (USHORT)InterfaceInformationSize(setting->NumEndpoints);
        entry->InterfaceNumber = (UCHAR)i->InterfaceNumber;
        entry->AlternateSetting = (UCHAR)setting->AlternateSetting;
        entry->NumberOfPipes = setting->NumEndpoints;
        ORVAUSB_FillInterfaceInformation(entry, setting);
        cursor += InterfaceInformationSize(setting->NumEndpoints);
    }
    return urb;
}

NTSTATUS ORVAUSB_StoreInterfaceInformation(PDEVICE_OBJECT DeviceObject, InterfaceNode *Interface,
                                           PUSBD_INTERFACE_INFORMATION Entry)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Interface == NULL || Entry == NULL)
        return STATUS_UNSUCCESSFUL;
    AlternateSettingNode *setting = SettingOfValue(Interface, Entry->AlternateSetting);
    if (setting == NULL)
        return STATUS_UNSUCCESSFUL;
    Interface->CurrentSetting = setting;
    NTSTATUS status = KeepInterfaceInformation(setting, Entry);
    ULONG endpoints = 0;
    for (EndpointNode *e = setting->Endpoints; e != NULL; e = NextTreeNode(setting->Endpoints, e))
        endpoints++;
    if (NT_SUCCESS(status) && endpoints < setting->NumEndpoints)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

/* Writes into the system's private record only after checking both marks and the pointer
 * between them; OsVersionCode 1 only. */
VOID ORVAUSB_PatchLegacyConfigRecord(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE Handle,
                                     PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (OsVersionOf(fdo) != OS_VERSION_LEGACY || Handle == NULL || Configuration == NULL)
        return;
    PUSB_INTERFACE_DESCRIPTOR first =
        ORVAUSB_FindInterfaceDescriptor(Configuration, NULL, DESCRIPTOR_MATCH_ANY, DESCRIPTOR_MATCH_ANY);
    if (first == NULL || first->bNumEndpoints != 0 || Configuration->bNumInterfaces <= 1)
        return;
    auto *config = static_cast<ULONGLONG *>(Handle);
    if (config[0] != kLegacyConfigMark)
        return;
    auto *record = reinterpret_cast<PUCHAR>((ULONG_PTR)config[2]);
    if (record == NULL || *reinterpret_cast<ULONGLONG *>(record) != kLegacyInterfaceMark || record[12] == 0)
        return;
    RtlCopyMemory(record + 8, first, 8);
    record[16] = reinterpret_cast<PUCHAR>(first)[8];
}

/* A handle held for another configuration does not count: that configuration is selected. */
NTSTATUS ORVAUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Configuration == NULL)
        return STATUS_INVALID_PARAMETER;
    ConfigurationNode *node = NodeOfValue(fdo->Tree, Configuration->bConfigurationValue);
    if (node == NULL)
        return STATUS_UNSUCCESSFUL;
    if (fdo->ConfigurationHandle != NULL && fdo->Tree->SelectedConfiguration == node)
        return STATUS_SUCCESS;

    ULONG size = 0;
    PURB urb = ORVAUSB_BuildSelectConfigurationUrb(node, &size);
    if (urb == NULL)
        return size > kMaximumUrbSize ? STATUS_NO_MEMORY : STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = Configuration;
    NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(DeviceObject, urb);
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        fdo->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        fdo->Tree->SelectedConfiguration = node;
        if (node->SelectionUrb != NULL) {
            ExFreePool(node->SelectionUrb);
            node->SelectionUrb = NULL;
        }
        ORVAUSB_PatchLegacyConfigRecord(DeviceObject, fdo->ConfigurationHandle, Configuration);
        status = StoreReturnedInterfaces(DeviceObject, node, urb, size);
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS ORVAUSB_SelectAlternateSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    InterfaceNode *interfaceNode =
        InterfaceOfNumber(fdo->Tree != NULL ? fdo->Tree->SelectedConfiguration : NULL, InterfaceNumber);
    AlternateSettingNode *setting = SettingOfValue(interfaceNode, AlternateSetting);
    if (setting == NULL)
        return STATUS_UNSUCCESSFUL;
    AlternateSettingNode *current = interfaceNode->CurrentSetting;
    if (current == setting)
        return STATUS_SUCCESS;
    if (current != NULL) {
        for (EndpointNode *e = current->Endpoints; e != NULL; e = NextTreeNode(current->Endpoints, e)) {
            if (e->InUse)
                return STATUS_DEVICE_BUSY;
        }
    }

    const ULONG size = kSelectInterfaceHeadSize + InterfaceInformationSize(setting->NumEndpoints);
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_POOL_TAG));
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    struct _URB_SELECT_INTERFACE &select = urb->UrbSelectInterface;
    select.ConfigurationHandle = fdo->ConfigurationHandle;
    select.Interface.InterfaceNumber = (UCHAR)interfaceNode->InterfaceNumber;
    select.Interface.AlternateSetting = (UCHAR)setting->AlternateSetting;
    select.Interface.Length = (USHORT)InterfaceInformationSize(setting->NumEndpoints);
    select.Interface.NumberOfPipes = setting->NumEndpoints;
    ORVAUSB_FillInterfaceInformation(&select.Interface, setting);
    NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(DeviceObject, urb);
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        fdo->ConfigurationHandle = select.ConfigurationHandle;
        if (current != NULL && current->InterfaceInformation != NULL) {
            ExFreePool(current->InterfaceInformation);
            current->InterfaceInformation = NULL;
        }
        status = KeepInterfaceInformation(setting, &select.Interface);
        interfaceNode->CurrentSetting = setting;
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS ORVAUSB_DeselectConfiguration(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    URB urb;
    RtlZeroMemory(&urb, sizeof urb);
    urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION);
    urb.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(DeviceObject, &urb);
    fdo->ConfigurationHandle = NULL;
    return status;
}

}  /* extern "C" */
