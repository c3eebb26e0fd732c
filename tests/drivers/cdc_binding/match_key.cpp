/* The test interface class: create keeps the setting, start selects the bound configuration,
 * free releases the object. PASSIVE_LEVEL, from the framework's start and stop. */
#include "cdc_binding.h"

namespace {

/* Allocates the class object for the setting the framework binds. */
NTSTATUS CreateObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *object = static_cast<CdcBindingObject *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CdcBindingObject), CDC_BINDING_POOL_TAG));
    if (object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    object->Setting = Setting;
    *ClassObject = object;
    return STATUS_SUCCESS;
}

/* Selects the configuration the binding was made in. */
NTSTATUS StartObject(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->ConfigurationDescriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    return ORVAUSB_SelectConfiguration(DeviceObject, fdo->ConfigurationDescriptor);
}

/* Frees the object and clears the device's link to it. */
NTSTATUS FreeObject(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->ClassObject != NULL)
        ExFreePoolWithTag(fdo->ClassObject, CDC_BINDING_POOL_TAG);
    fdo->ClassObject = NULL;
    fdo->BoundMatchKey = NULL;
    return STATUS_SUCCESS;
}

}  // namespace

const InterfaceMatchKey CdcBindingMatchKey = {
    INTERFACE_MATCH_KEY_SIGNATURE,     /* Signature */
    CDC_COMMUNICATION_CLASS,           /* InterfaceClass */
    CDC_ABSTRACT_CONTROL_MODEL,        /* InterfaceSubClass */
    INTERFACE_MATCH_ANY,               /* InterfaceProtocol */
    ORVAUSB_OpNotSupported,            /* slot 0: unsupported */
    CreateObject,                      /* slot 1: create */
    StartObject,                       /* slot 2: start */
    FreeObject,                        /* slot 3: free */
    NULL,                              /* slot 4: get pipes */
    ORVAUSB_OpNotSupported,            /* slot 5: unsupported */
    NULL,                              /* slot 6: create-ex */
    NULL,                              /* slot 7: start-ex */
    NULL,                              /* slot 8: free-ex */
    NULL,                              /* slot 9: get-pipes-ex */
    INTERFACE_MATCH_KEY_END_SIGNATURE, /* EndSignature */
};
