/*
 * The class object of a Mobile Direct Line Model interface (the diagnostic serial function): it is
 * created only for the MDLM functional descriptor that carries the diagnostic GUID, as the small
 * device-management form of the CdcClassObject with the Union descriptor optional, and its pipes
 * are the MDLM interface's own endpoints whatever a Union names. It has no notification pipe to
 * start. Create and release run at PASSIVE_LEVEL in the framework's binding; no lock.
 */
#include "cdc_internal.h"

namespace {

/* bGUID at bytes 5-20: an MDLM descriptor shorter than 21 bytes has none. */
constexpr ULONG kMdlmGuidOffset = 5;
constexpr ULONG kMdlmGuidLength = 16;
constexpr ULONG kMdlmMinimumLength = kMdlmGuidOffset + kMdlmGuidLength;

/* {CC9F29C2-89D4-6640-892B-10C341DD98A9} as it stands in bGUID. */
const UCHAR kDiagnosticMdlmGuid[kMdlmGuidLength] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                                    0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};

}  // namespace

extern "C" {

/* The descriptor search keeps the whole MDLM descriptor inside wTotalLength. */
NTSTATUS ORVACDC_CreateMdlmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject)
{
    if (ClassObject == NULL || Setting == NULL || Setting->Descriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    *ClassObject = NULL;
    if (Setting->Descriptor->bInterfaceSubClass != CDC_SUBCLASS_MDLM)
        return STATUS_UNSUCCESSFUL;
    PUSB_COMMON_DESCRIPTOR mdlm = FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, CDC_MDLM_SUBTYPE,
                                                           kMdlmMinimumLength);
    if (mdlm == NULL ||
        RtlCompareMemory(reinterpret_cast<PUCHAR>(mdlm) + kMdlmGuidOffset, kDiagnosticMdlmGuid, kMdlmGuidLength) !=
            kMdlmGuidLength)
        return STATUS_UNSUCCESSFUL;
    auto *object = static_cast<CdcClassObject *>(AllocateZeroed(DeviceObject, CDC_SMALL_OBJECT_SIZE));
    if (object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ORVACDC_InitObject(DeviceObject, Setting, object, FALSE);
    if (!NT_SUCCESS(status)) {
        ExFreePool(object);
        return status;
    }
    *ClassObject = object;
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDC_StartMdlmObject(PDEVICE_OBJECT DeviceObject)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDC_ReleaseMdlmObject(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    PVOID object = fdo->ClassObject;
    fdo->ClassObject = NULL;
    if (object != NULL)
        ExFreePool(object);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDC_GetMdlmPipes(PDEVICE_OBJECT DeviceObject, InterfacePipes *Pipes)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    auto *object = static_cast<CdcClassObject *>(fdo != NULL ? fdo->ClassObject : NULL);
    return FillInterfacePipes(object != NULL ? object->CommunicationInterface : NULL, Pipes);
}

}  /* extern "C" */
