/*
 * The union configuration: the selected configuration must carry the communication interface
 * and the data interfaces of its Union descriptor. When nothing is selected yet, the class
 * selects the configuration itself with a filtered copy of its descriptor and the configuration
 * node keeps the request; the interface entries of the kept request (one per interface, found by
 * interface number) are then stored for the communication and union interfaces. PASSIVE_LEVEL,
 * in the framework's binding; no lock.
 */
#include "cdc_internal.h"

#include <usbdlib.h>

namespace {

constexpr ULONG kSelectConfigurationHeadSize = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr ULONG kInterfaceEntryHeadSize = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
constexpr ULONG kConfigurationHeaderLength = 9;

/* The entry for interface Number among the first Count interface entries of a select-
 * configuration URB, walked within the URB's Length; none when there is none. */
PUSBD_INTERFACE_INFORMATION FindInterfaceEntry(PURB Urb, ULONG Count, ULONG Number)
{
    if (Urb == NULL || Urb->UrbHeader.Length < kSelectConfigurationHeadSize)
        return NULL;
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&Urb->UrbSelectConfiguration.Interface);
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Urb->UrbHeader.Length;
    for (ULONG i = 0; i < Count; i++) {
        if ((ULONG_PTR)(end - cursor) < kInterfaceEntryHeadSize)
            return NULL;
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        if (entry->Length < kInterfaceEntryHeadSize || (ULONG_PTR)(end - cursor) < entry->Length)
            return NULL;
        if (entry->InterfaceNumber == Number)
            return entry;
        cursor += entry->Length;
    }
    return NULL;
}

/* Fills the entry of Interface with its first alternate setting. */
VOID FillEntryOf(PURB Urb, ConfigurationNode *Configuration, InterfaceNode *Interface)
{
    if (Interface == NULL)
        return;
    PUSBD_INTERFACE_INFORMATION entry = FindInterfaceEntry(Urb, Configuration->NumInterfaces, Interface->InterfaceNumber);
    if (entry != NULL)
        ORVAUSB_FillInterfaceInformation(entry, Interface->Settings);
}

/* Selects the communication interface's configuration; on success the node is the device's
 * current configuration and keeps the URB. */
NTSTATUS SelectUnionConfiguration(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, CdcClassObject *Object)
{
    ConfigurationNode *node = Object->CommunicationInterface->Configuration;
    if (node == NULL || node->Descriptor == NULL || node->Descriptor->wTotalLength < kConfigurationHeaderLength)
        return STATUS_INVALID_PARAMETER;
    ULONG size = 0;
    PURB urb = ORVAUSB_BuildSelectConfigurationUrb(node, &size);
    if (urb == NULL)
        return STATUS_NO_MEMORY;
    FillEntryOf(urb, node, Object->CommunicationInterface);
    for (ULONG i = 0; i < Object->UnionSlaveCount; i++)
        FillEntryOf(urb, node, Object->UnionSlaves[i]);

    PUSB_CONFIGURATION_DESCRIPTOR copy = NULL;
    NTSTATUS status = ORVACDC_FilterDescriptors(&copy, node->Descriptor, OsVersionCodeOf(Fdo));
    if (NT_SUCCESS(status)) {
        urb->UrbSelectConfiguration.ConfigurationDescriptor = copy;
        urb->UrbHeader.Length = (USHORT)size;
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        status = ORVAUSB_CallUSBD_UnStall_Timed(DeviceObject, urb);
        /* A request that succeeded with a failing URB status selected nothing. */
        if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status))
            status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        Fdo->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        Fdo->Tree->SelectedConfiguration = node;
        ORVAUSB_PatchLegacyConfigRecord(DeviceObject, Fdo->ConfigurationHandle, copy);
        urb->UrbSelectConfiguration.ConfigurationDescriptor = NULL;   /* the copy goes now */
        FreeAndClear(&node->SelectionUrb);
        node->SelectionUrb = urb;
    } else {
        ExFreePool(urb);
    }
    FreeAndClear(&copy);
    return status;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_BuildUnionConfiguration(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->Tree == NULL || Object == NULL || Object->CommunicationInterface == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->ConfigurationHandle == NULL) {
        NTSTATUS status = SelectUnionConfiguration(DeviceObject, fdo, Object);
        if (!NT_SUCCESS(status))
            return status;
    }
    /* The framework's own selection keeps no URB: nothing is found there. */
    ConfigurationNode *current = fdo->Tree->SelectedConfiguration;
    PURB kept = current != NULL ? current->SelectionUrb : NULL;
    const ULONG count = current != NULL ? current->NumInterfaces : 0;
    PUSBD_INTERFACE_INFORMATION entry =
        FindInterfaceEntry(kept, count, Object->CommunicationInterface->InterfaceNumber);
    if (entry == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ORVAUSB_StoreInterfaceInformation(DeviceObject, Object->CommunicationInterface, entry);
    for (ULONG i = 0; i < Object->UnionSlaveCount && NT_SUCCESS(status); i++) {
        entry = FindInterfaceEntry(kept, count, Object->UnionSlaves[i]->InterfaceNumber);
        status = entry != NULL ? ORVAUSB_StoreInterfaceInformation(DeviceObject, Object->UnionSlaves[i], entry)
                               : STATUS_UNSUCCESSFUL;
    }
    return status;
}

}  /* extern "C" */
