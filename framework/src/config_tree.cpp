/*
 * The ConfigurationTree of a device: one node per configuration (read and normalised), per
 * interface (in the order of its alternate-setting-0 descriptors), per alternate setting
 * (ascending) and per endpoint, and the routines that free them. Built and freed at
 * PASSIVE_LEVEL in the start and deletion paths; read without a lock. A build that fails
 * leaves nothing behind.
 */
#include "descriptor_internal.h"

namespace {

template <typename NodeType>
NodeType *AllocateNode()
{
    auto *node = static_cast<NodeType *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NodeType), FRAMEWORK_POOL_TAG));
    if (node != NULL)
        RtlZeroMemory(node, sizeof(NodeType));
    return node;
}

VOID SetStatus(NTSTATUS *Out, NTSTATUS Status)
{
    if (Out != NULL)
        *Out = Status;
}

VOID FreeEndpointNode(EndpointNode *Node)
{
    if (Node->PipeInformation != NULL)
        ExFreePool(Node->PipeInformation);
    ExFreePool(Node);
}

/* The endpoints of a setting: every endpoint descriptor of 7 bytes or more up to the next
 * interface descriptor; a shorter endpoint descriptor ends the list. */
NTSTATUS BuildEndpoints(AlternateSettingNode *Setting, PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    ULONG count = 0;
    for (PUSB_COMMON_DESCRIPTOR at = ORVAUSB_NextDescriptor(Configuration, Setting->Descriptor, DESCRIPTOR_MATCH_ANY);
         at != NULL && at->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE;
         at = ORVAUSB_NextDescriptor(Configuration, at, DESCRIPTOR_MATCH_ANY)) {
        if (at->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE)
            continue;
        if (at->bLength < ENDPOINT_DESCRIPTOR_LENGTH)
            break;
        EndpointNode *endpoint = AllocateNode<EndpointNode>();
        if (endpoint == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        endpoint->PipeInformation = static_cast<PUSBD_PIPE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(USBD_PIPE_INFORMATION), FRAMEWORK_POOL_TAG));
        if (endpoint->PipeInformation == NULL) {
            ExFreePool(endpoint);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(endpoint->PipeInformation, sizeof(USBD_PIPE_INFORMATION));
        endpoint->Setting = Setting;
        endpoint->Descriptor = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(at);
        endpoint->Index = count++;
        endpoint->RequestedMaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        InsertTreeNode(&Setting->Endpoints, endpoint, (EndpointNode *)NULL);
    }
    return count == Setting->NumEndpoints ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

/* Inserts Setting in ascending order; a second setting of the same value is refused. */
NTSTATUS InsertSetting(InterfaceNode *Interface, AlternateSettingNode *Setting)
{
    AlternateSettingNode *next = FindTreeNode(
        Interface->Settings, [&](AlternateSettingNode *s) { return s->AlternateSetting >= Setting->AlternateSetting; });
    if (next != NULL && next->AlternateSetting == Setting->AlternateSetting)
        return STATUS_UNSUCCESSFUL;
    InsertTreeNode(&Interface->Settings, Setting, next);
    Interface->NumAlternateSettings++;
    return STATUS_SUCCESS;
}

BOOLEAN IsFillerInterface(PUSB_INTERFACE_DESCRIPTOR Descriptor)
{
    return Descriptor->bInterfaceClass == FILLER_INTERFACE_CLASS &&
           Descriptor->bInterfaceSubClass == FILLER_INTERFACE_SUBCLASS &&
           Descriptor->bInterfaceProtocol == FILLER_INTERFACE_PROTOCOL;
}

/* Remote wakeup as the configuration read last decides it; the capable mark is only ever set. */
VOID NoteRemoteWakeup(FdoExtension *Fdo, PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    if (Fdo->AllowRemoteWakeup != 0 && (Configuration->bmAttributes & CONFIGURATION_REMOTE_WAKEUP) != 0) {
        Fdo->RemoteWakeupEnabled = 1;
        Fdo->RemoteWakeupCapable = TRUE;
    } else {
        Fdo->RemoteWakeupEnabled = 0;
    }
}

}  // namespace

extern "C" {

TreeNodeLinks *ORVAUSB_UnlinkFirstNode(TreeNodeLinks **List)
{
    if (List == NULL || *List == NULL)
        return NULL;
    TreeNodeLinks *first = *List;
    if (first->Next == first) {
        *List = NULL;
    } else {
        first->Previous->Next = first->Next;
        first->Next->Previous = first->Previous;
        *List = first->Next;
    }
    first->Next = first;
    first->Previous = first;
    return first;
}

AlternateSettingNode *ORVAUSB_BuildAlternateSetting(PDEVICE_OBJECT DeviceObject, InterfaceNode *Interface,
                                                    PUSB_INTERFACE_DESCRIPTOR Descriptor, NTSTATUS *Status)
{
    if (Interface == NULL || Interface->Configuration == NULL || Descriptor == NULL) {
        SetStatus(Status, STATUS_INVALID_PARAMETER);
        return NULL;
    }
    AlternateSettingNode *setting = AllocateNode<AlternateSettingNode>();
    if (setting == NULL) {
        SetStatus(Status, STATUS_INSUFFICIENT_RESOURCES);
        return NULL;
    }
    setting->Interface = Interface;
    setting->Descriptor = Descriptor;
    setting->AlternateSetting = Descriptor->bAlternateSetting;
    setting->NumEndpoints = Descriptor->bNumEndpoints;
    NTSTATUS status = BuildEndpoints(setting, Interface->Configuration->Descriptor);
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeAlternateSetting(DeviceObject, setting);
        setting = NULL;
    }
    SetStatus(Status, status);
    return setting;
}

InterfaceNode *ORVAUSB_BuildInterfaceNode(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG Position,
                                          ConfigurationNode *Configuration, NTSTATUS *Status)
{
    if (Configuration == NULL || Configuration->Descriptor == NULL) {
        SetStatus(Status, STATUS_INVALID_PARAMETER);
        return NULL;
    }
    InterfaceNode *node = AllocateNode<InterfaceNode>();
    if (node == NULL) {
        SetStatus(Status, STATUS_INSUFFICIENT_RESOURCES);
        return NULL;
    }
    node->Configuration = Configuration;
    node->InterfaceNumber = InterfaceNumber;
    node->Position = Position;
    FdoExtension *fdo = FdoOf(DeviceObject);
    const BOOLEAN fillers = fdo != NULL && fdo->FakeMissingInterfaces;

    NTSTATUS status = STATUS_SUCCESS;
    for (PUSB_INTERFACE_DESCRIPTOR d =
             ORVAUSB_FindInterfaceDescriptor(Configuration->Descriptor, NULL, (LONG)InterfaceNumber, DESCRIPTOR_MATCH_ANY);
         d != NULL && NT_SUCCESS(status);
         d = ORVAUSB_FindInterfaceDescriptor(Configuration->Descriptor, d, (LONG)InterfaceNumber, DESCRIPTOR_MATCH_ANY)) {
        if (fillers && IsFillerInterface(d))
            node->Fake = TRUE;
        AlternateSettingNode *setting = ORVAUSB_BuildAlternateSetting(DeviceObject, node, d, &status);
        if (setting == NULL)
            break;
        status = InsertSetting(node, setting);
        if (!NT_SUCCESS(status))
            ORVAUSB_FreeAlternateSetting(DeviceObject, setting);
    }
    if (NT_SUCCESS(status) && (node->Settings == NULL || node->Settings->AlternateSetting != 0))
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeInterfaceNode(DeviceObject, node);
        node = NULL;
    }
    SetStatus(Status, status);
    return node;
}

ConfigurationNode *ORVAUSB_BuildConfigurationNode(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, LONG Index,
                                                  ConfigurationTree *Tree, NTSTATUS *Status)
{
    if (Fdo == NULL || Tree == NULL) {
        SetStatus(Status, STATUS_INVALID_PARAMETER);
        return NULL;
    }
    ConfigurationNode *node = AllocateNode<ConfigurationNode>();
    if (node == NULL) {
        SetStatus(Status, STATUS_INSUFFICIENT_RESOURCES);
        return NULL;
    }
    node->Tree = Tree;
    node->Index = Index;
    NTSTATUS status = ORVAUSB_ReadConfigurationDescriptor(DeviceObject, Index, &node->Descriptor);
    if (NT_SUCCESS(status)) {
        node->ConfigurationValue = node->Descriptor->bConfigurationValue;
        node->NumInterfaces = node->Descriptor->bNumInterfaces;
        NoteRemoteWakeup(Fdo, node->Descriptor);

        /* One interface node per alternate-setting-0 descriptor, exactly as many as announced. */
        PUSB_INTERFACE_DESCRIPTOR previous = NULL;
        for (ULONG position = 0; position < node->NumInterfaces && NT_SUCCESS(status); position++) {
            PUSB_INTERFACE_DESCRIPTOR d =
                ORVAUSB_FindInterfaceDescriptor(node->Descriptor, previous, DESCRIPTOR_MATCH_ANY, 0);
            if (d == NULL) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            previous = d;
            InterfaceNode *interfaceNode =
                ORVAUSB_BuildInterfaceNode(DeviceObject, d->bInterfaceNumber, position, node, &status);
            if (interfaceNode != NULL)
                InsertTreeNode(&node->Interfaces, interfaceNode, (InterfaceNode *)NULL);
        }
        if (NT_SUCCESS(status) &&
            ORVAUSB_FindInterfaceDescriptor(node->Descriptor, previous, DESCRIPTOR_MATCH_ANY, 0) != NULL)
            status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeConfigurationNode(DeviceObject, node);
        node = NULL;
    }
    SetStatus(Status, status);
    return node;
}

ConfigurationTree *ORVAUSB_BuildConfigurationTree(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, NTSTATUS *Status)
{
    if (Fdo == NULL) {
        SetStatus(Status, STATUS_INVALID_PARAMETER);
        return NULL;
    }
    ConfigurationTree *tree = AllocateNode<ConfigurationTree>();
    if (tree == NULL) {
        SetStatus(Status, STATUS_INSUFFICIENT_RESOURCES);
        return NULL;
    }
    NTSTATUS status = ORVAUSB_ReadDeviceDescriptor(DeviceObject);
    if (NT_SUCCESS(status)) {
        tree->DeviceDescriptor = Fdo->DeviceDescriptor;
        tree->NumConfigurations = Fdo->DeviceDescriptor->bNumConfigurations;
        tree->DeviceObject = DeviceObject;
        for (ULONG index = 1; index <= tree->NumConfigurations; index++) {
            ConfigurationNode *node = ORVAUSB_BuildConfigurationNode(DeviceObject, Fdo, (LONG)index, tree, &status);
            if (node == NULL)
                break;
            InsertTreeNode(&tree->Configurations, node, (ConfigurationNode *)NULL);
        }
    }
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeConfigurationTree(DeviceObject, tree);
        ExFreePool(tree);
        tree = NULL;
    }
    SetStatus(Status, status);
    return tree;
}

VOID ORVAUSB_FreeAlternateSetting(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Node)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Node == NULL)
        return;
    while (EndpointNode *endpoint = UnlinkFirstTreeNode(&Node->Endpoints))
        FreeEndpointNode(endpoint);
    if (Node->InterfaceInformation != NULL)
        ExFreePool(Node->InterfaceInformation);
    ExFreePool(Node);
}

VOID ORVAUSB_FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, InterfaceNode *Node)
{
    if (Node == NULL)
        return;
    while (AlternateSettingNode *setting = UnlinkFirstTreeNode(&Node->Settings))
        ORVAUSB_FreeAlternateSetting(DeviceObject, setting);
    if (Node->Auxiliary != NULL)
        ExFreePool(Node->Auxiliary);
    ExFreePool(Node);
}

VOID ORVAUSB_FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Node)
{
    if (Node == NULL)
        return;
    while (InterfaceNode *interfaceNode = UnlinkFirstTreeNode(&Node->Interfaces))
        ORVAUSB_FreeInterfaceNode(DeviceObject, interfaceNode);
    if (Node->Descriptor != NULL) {
        FdoExtension *fdo = FdoOf(DeviceObject);
        if (fdo != NULL && fdo->ConfigurationDescriptor == Node->Descriptor)
            fdo->ConfigurationDescriptor = NULL;
        ExFreePool(Node->Descriptor);
    }
    if (Node->SelectionUrb != NULL)
        ExFreePool(Node->SelectionUrb);
    ExFreePool(Node);
}

VOID ORVAUSB_FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, ConfigurationTree *Tree)
{
    if (Tree == NULL)
        return;
    Tree->SelectedConfiguration = NULL;
    while (ConfigurationNode *node = UnlinkFirstTreeNode(&Tree->Configurations))
        ORVAUSB_FreeConfigurationNode(DeviceObject, node);
}

}  /* extern "C" */
