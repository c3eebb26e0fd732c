/*
 * Choice of a configuration and binding of an interface: the tree is built once, then the
 * descriptor's hook, the Configuration value or the indexes in turn pick a configuration, whose
 * interfaces and alternate settings are walked in order until a row of the driver's binding
 * table accepts one and its class object is created and bound. PASSIVE_LEVEL, in the start path
 * (serialised by the Plug and Play manager) or in class and driver calls; no lock.
 */
#include "descriptor_internal.h"

namespace {

ConfigurationNode *NodeOfIndex(ConfigurationTree *Tree, LONG Index)
{
    return FindTreeNode(Tree != NULL ? Tree->Configurations : NULL,
                        [&](ConfigurationNode *node) { return node->Index == Index; });
}

/* Whether the key itself accepts the setting: the class exactly, subclass and protocol unless
 * the key takes any. */
BOOLEAN KeyAccepts(const InterfaceMatchKey *Key, const USB_INTERFACE_DESCRIPTOR *Descriptor)
{
    return Key->InterfaceClass == Descriptor->bInterfaceClass &&
           (Key->InterfaceSubClass < 0 || Key->InterfaceSubClass == Descriptor->bInterfaceSubClass) &&
           (Key->InterfaceProtocol < 0 || Key->InterfaceProtocol == Descriptor->bInterfaceProtocol);
}

/* Undoes a create whose bind callback failed: the class's free, then whatever it left. */
VOID UndoCreate(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, const InterfaceMatchKey *Key)
{
    if (Key->Free != NULL)
        Key->Free(DeviceObject);
    Fdo->BoundBinding = NULL;
    Fdo->BoundMatchKey = NULL;
    if (Fdo->ClassObject != NULL) {
        ExFreePool(Fdo->ClassObject);
        Fdo->ClassObject = NULL;
    }
}

/* Creates and binds the class object of the row that accepts Setting. */
NTSTATUS BindSetting(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, AlternateSettingNode *Setting)
{
    const InterfaceBinding *row = ORVAUSB_FindInterfaceBinding(DeviceObject, Setting);
    if (row == NULL)
        return STATUS_UNSUCCESSFUL;
    const InterfaceMatchKey *key = row->MatchKey;
    if (key->Create == NULL)
        return STATUS_UNSUCCESSFUL;
    PVOID object = NULL;
    NTSTATUS status = key->Create(DeviceObject, Setting, &object);
    if (!NT_SUCCESS(status))
        return status;
    /* Recorded before the bind callback, so that the class's free finds what it frees. */
    Fdo->BoundBinding = row;
    Fdo->BoundMatchKey = key;
    Fdo->ClassObject = object;
    if (row->Bind != NULL) {
        status = row->Bind(Fdo, row, Setting);
        if (!NT_SUCCESS(status))
            UndoCreate(DeviceObject, Fdo, key);
    }
    return status;
}

/* After a binding on a device whose tree has a selected configuration: the bound interface is
 * recorded there and remote wakeup follows the selected configuration. */
VOID NoteBindingInSelection(FdoExtension *Fdo, ConfigurationNode *Bound, InterfaceNode *Interface)
{
    ConfigurationNode *selected = Fdo->Tree->SelectedConfiguration;
    if (selected == NULL)
        return;
    selected->BoundInterface = Interface;
    if (Fdo->AllowRemoteWakeup != 0 && Bound == selected &&
        (selected->Descriptor->bmAttributes & CONFIGURATION_REMOTE_WAKEUP) != 0) {
        Fdo->RemoteWakeupEnabled = 1;
        Fdo->RemoteWakeupCapable = TRUE;
    } else {
        Fdo->RemoteWakeupEnabled = 0;
    }
}

/* The Configuration value when present, then indexes 1 to bNumConfigurations, until one binds:
 * its status, the last failure, or STATUS_DEVICE_CONFIGURATION_ERROR when nothing was tried. */
NTSTATUS BindFirstConfiguration(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    NTSTATUS status = STATUS_DEVICE_CONFIGURATION_ERROR;
    const ParameterValue *configured =
        Fdo->FrameworkParameters != NULL ? &Fdo->FrameworkParameters[ConfigurationParam] : NULL;
    if (configured != NULL && configured->Present) {
        status = ORVAUSB_BindConfiguration(DeviceObject, (LONG)configured->Value);
        if (NT_SUCCESS(status))
            return status;
    }
    for (ULONG index = 1; index <= Fdo->Tree->NumConfigurations; index++) {
        status = ORVAUSB_BindConfiguration(DeviceObject, (LONG)index);
        if (NT_SUCCESS(status))
            return status;
    }
    return status;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_OpNotSupported(PDEVICE_OBJECT DeviceObject)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return STATUS_UNSUCCESSFUL;
}

const InterfaceBinding *ORVAUSB_FindInterfaceBinding(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->Descriptor == NULL || fdo->Descriptor->InterfaceBindings == NULL)
        return NULL;
    for (const InterfaceBinding *row = fdo->Descriptor->InterfaceBindings; row->MatchKey != NULL; row++) {
        if (row->Match != NULL) {
            if (row->Match(fdo, row, Setting) >= 0)
                return row;
        } else if (Setting != NULL && Setting->Descriptor != NULL && KeyAccepts(row->MatchKey, Setting->Descriptor)) {
            return row;
        }
    }
    return NULL;
}

NTSTATUS ORVAUSB_BindConfiguration(PDEVICE_OBJECT DeviceObject, LONG Index)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    ConfigurationNode *node = fdo != NULL ? NodeOfIndex(fdo->Tree, Index) : NULL;
    if (node == NULL || node->Interfaces == NULL)
        return STATUS_UNSUCCESSFUL;
    fdo->ConfigurationDescriptor = node->Descriptor;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    InterfaceNode *firstInterface = node->Interfaces;
    for (InterfaceNode *i = firstInterface; i != NULL; i = NextTreeNode(firstInterface, i)) {
        AlternateSettingNode *firstSetting = i->Settings;
        for (AlternateSettingNode *s = firstSetting; s != NULL; s = NextTreeNode(firstSetting, s)) {
            status = BindSetting(DeviceObject, fdo, s);
            if (NT_SUCCESS(status)) {
                NoteBindingInSelection(fdo, node, i);
                return status;
            }
        }
    }
    fdo->ConfigurationDescriptor = NULL;
    return status;
}

#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_SelectConfigurationByNumber(FdoExtension *Fdo)
{
    if (Fdo == NULL || Fdo->Tree == NULL)
        return STATUS_INVALID_PARAMETER;
    return BindFirstConfiguration(Fdo->DeviceObject, Fdo);
}
#endif

NTSTATUS ORVAUSB_ChooseConfiguration(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->Tree == NULL) {
        NTSTATUS status;
        fdo->Tree = ORVAUSB_BuildConfigurationTree(DeviceObject, fdo, &status);
        if (fdo->Tree == NULL)
            return status;
    }
    if (fdo->Descriptor != NULL && fdo->Descriptor->ChooseConfiguration != NULL)
        return fdo->Descriptor->ChooseConfiguration(fdo);
    return BindFirstConfiguration(DeviceObject, fdo);
}

}  /* extern "C" */
