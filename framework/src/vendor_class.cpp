/*
 * The framework's vendor interface class: a vendor-specific interface with an IN and an OUT
 * pipe (in the bus build any interface, with whatever pipes it has), bound through a row's match
 * callback. Create selects the setting, start picks the pipes from what the selection returned,
 * free undoes create. PASSIVE_LEVEL.
 */
#include "descriptor_internal.h"

namespace {

/* What the builds' vendor classes differ in: the endpoints a setting needs, whether a setting
 * without the two pipes starts, the kind its pipes report. */
#ifdef ORVAUSB_BUS_VARIANT
constexpr BOOLEAN kNeedsBothPipes = FALSE;
BOOLEAN HasEnoughEndpoints(const AlternateSettingNode *) { return TRUE; }
#else
constexpr BOOLEAN kNeedsBothPipes = TRUE;
BOOLEAN HasEnoughEndpoints(const AlternateSettingNode *Setting) { return Setting->NumEndpoints >= VENDOR_MINIMUM_ENDPOINTS; }
#endif

BOOLEAN IsInPipe(const USBD_PIPE_INFORMATION *Pipe) { return (Pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0; }

/* The pipes of an interface entry: the first IN pipe, replaced by a later bulk IN pipe when it
 * is an interrupt pipe, and the first OUT pipe. The walk ends early only once both are taken
 * and the IN pipe is bulk, so the order of the endpoints does not change the choice. */
VOID ChoosePipes(PUSBD_INTERFACE_INFORMATION Information, PUSBD_PIPE_INFORMATION *In, PUSBD_PIPE_INFORMATION *Out)
{
    *In = NULL;
    *Out = NULL;
    ULONG room = Information->Length >= InterfaceInformationSize(0)
                     ? (Information->Length - InterfaceInformationSize(0)) / sizeof(USBD_PIPE_INFORMATION)
                     : 0;
    ULONG pipes = Information->NumberOfPipes < room ? Information->NumberOfPipes : room;
    for (ULONG i = 0; i < pipes; i++) {
        PUSBD_PIPE_INFORMATION pipe = &Information->Pipes[i];
        if (IsInPipe(pipe)) {
            if (*In == NULL || ((*In)->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk))
                *In = pipe;
        } else if (*Out == NULL) {
            *Out = pipe;
        }
        if (*In != NULL && *Out != NULL && (*In)->PipeType == UsbdPipeTypeBulk)
            break;
    }
}

VendorClassObject *VendorObjectOf(FdoExtension *Fdo)
{
    return Fdo != NULL ? static_cast<VendorClassObject *>(Fdo->ClassObject) : NULL;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_CreateVendorObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject)
{
    if (ClassObject == NULL || Setting == NULL || Setting->Interface == NULL ||
        Setting->Interface->Configuration == NULL)
        return STATUS_INVALID_PARAMETER;
    *ClassObject = NULL;
    if (!HasEnoughEndpoints(Setting))
        return STATUS_UNSUCCESSFUL;
    InterfaceNode *interfaceNode = Setting->Interface;
    NTSTATUS status = ORVAUSB_SelectConfiguration(DeviceObject, interfaceNode->Configuration->Descriptor);
    if (NT_SUCCESS(status))
        status = ORVAUSB_SelectAlternateSetting(DeviceObject, interfaceNode->InterfaceNumber, Setting->AlternateSetting);
    if (!NT_SUCCESS(status))
        return status;
    auto *object = static_cast<VendorClassObject *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VendorClassObject), FRAMEWORK_POOL_TAG));
    if (object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(object, sizeof *object);
    object->DeviceObject = DeviceObject;
    object->Interface = interfaceNode;
#ifdef ORVAUSB_BUS_VARIANT
    object->InterfaceClass = Setting->Descriptor != NULL ? Setting->Descriptor->bInterfaceClass : 0;
#endif
    *ClassObject = object;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_StartVendorObject(PDEVICE_OBJECT DeviceObject)
{
    VendorClassObject *object = VendorObjectOf(FdoOf(DeviceObject));
    if (object == NULL)
        return STATUS_UNSUCCESSFUL;
    object->InPipe = NULL;
    object->OutPipe = NULL;
    AlternateSettingNode *current = object->Interface != NULL ? object->Interface->CurrentSetting : NULL;
    if (current == NULL)
        return kNeedsBothPipes ? STATUS_NO_SUCH_DEVICE : STATUS_UNSUCCESSFUL;
    if (current->InterfaceInformation == NULL && kNeedsBothPipes)
        return STATUS_NO_SUCH_DEVICE;
    if (current->InterfaceInformation != NULL)
        ChoosePipes(current->InterfaceInformation, &object->InPipe, &object->OutPipe);
    object->InterfaceDescriptor = current->Descriptor;
    object->InterfaceInformation = current->InterfaceInformation;
    if (!kNeedsBothPipes)
        return STATUS_SUCCESS;
    return object->InPipe != NULL && object->OutPipe != NULL ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS ORVAUSB_FreeVendorObject(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->ClassObject != NULL)
        ExFreePool(fdo->ClassObject);
    fdo->ClassObject = NULL;
    fdo->BoundMatchKey = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_GetVendorPipes(PDEVICE_OBJECT DeviceObject, InterfacePipes *Pipes)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Pipes == NULL)
        return STATUS_INVALID_PARAMETER;
    VendorClassObject *object = VendorObjectOf(fdo);
#ifdef ORVAUSB_BUS_VARIANT
    Pipes->Kind = object != NULL ? object->InterfaceClass : 0;
#else
    Pipes->Kind = VENDOR_PIPES_KIND;
#endif
    Pipes->InterfaceInformation = object != NULL ? object->InterfaceInformation : NULL;
    Pipes->InPipe = object != NULL ? object->InPipe : NULL;
    Pipes->OutPipe = object != NULL ? object->OutPipe : NULL;
    return object != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  /* extern "C" */
