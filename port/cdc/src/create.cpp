/*
 * Creation of a CdcClassObject by the communication interface's subclass: the subclass's
 * required functional descriptors are looked up before anything is allocated, the object is
 * allocated and its subclass fields set, and the common set-up runs; any failure frees the
 * object. PASSIVE_LEVEL, in the framework's binding (start path); no lock.
 */
#include "cdc_internal.h"

namespace {

/* Ethernet Networking descriptor fields. */
constexpr ULONG kEthernetStatisticsOffset = 4;
constexpr ULONG kMaxSegmentSizeOffset = 8;
constexpr ULONG kNumberMCFiltersOffset = 10;
constexpr ULONG kNumberPowerFiltersOffset = 12;
/* bmCapabilities of the ACM descriptor. */
constexpr ULONG kAcmCapabilitiesOffset = 3;
/* A functional descriptor with a subtype has at least three bytes. */
constexpr ULONG kSubtypedLength = 3;

/* A new zeroed object of Size bytes for the device. */
CdcClassObject *AllocateObject(PDEVICE_OBJECT DeviceObject, SIZE_T Size)
{
    return static_cast<CdcClassObject *>(AllocateZeroed(DeviceObject, Size));
}

/* The common set-up of a filled object; on failure the object is freed. */
NTSTATUS FinishObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject *Object,
                      BOOLEAN UnionRequired, CdcClassObject **Result)
{
    NTSTATUS status = ORVACDC_InitObject(DeviceObject, Setting, Object, UnionRequired);
    if (!NT_SUCCESS(status)) {
        ExFreePool(Object);
        return status;
    }
    *Result = Object;
    return STATUS_SUCCESS;
}

/* An object whose only required descriptor is (Type, Subtype); Main keeps it. */
NTSTATUS CreateWithDescriptor(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, UCHAR Subtype,
                              BOOLEAN KeepAsMain, SIZE_T Size, BOOLEAN UnionRequired, CdcClassObject **Object)
{
    PUSB_COMMON_DESCRIPTOR descriptor = FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, Subtype, kSubtypedLength);
    if (descriptor == NULL)
        return STATUS_UNSUCCESSFUL;
    CdcClassObject *object = AllocateObject(DeviceObject, Size);
    if (object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (KeepAsMain)
        object->MainDescriptor = descriptor;
    return FinishObject(DeviceObject, Setting, object, UnionRequired, Object);
}

/* The MCPC descriptor of a subtype: type 0x44 first, then CS_INTERFACE. */
PUSB_COMMON_DESCRIPTOR FindMcpcDescriptor(AlternateSettingNode *Setting, UCHAR Subtype)
{
    PUSB_COMMON_DESCRIPTOR found = FindFunctionalDescriptor(Setting, CDC_MCPC_DESCRIPTOR_TYPE, Subtype, kSubtypedLength);
    return found != NULL ? found : FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, Subtype, kSubtypedLength);
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_CreateAcmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object)
{
    PUSB_COMMON_DESCRIPTOR acm = FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, CDC_ACM_SUBTYPE,
                                                          CDC_ACM_MINIMUM_LENGTH);
    if (acm == NULL)
        return STATUS_UNSUCCESSFUL;
    CdcClassObject *object = AllocateObject(DeviceObject, sizeof(CdcClassObject));
    if (object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    object->MainDescriptor = acm;
    object->AcmCapabilities = ByteAt(acm, kAcmCapabilitiesOffset);
    return FinishObject(DeviceObject, Setting, object, TRUE, Object);
}

/* The MAC address is read before the common set-up, which selects the configuration. */
NTSTATUS ORVACDC_CreateEcmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, ULONG Variant,
                                 CdcClassObject **Object)
{
    PUSB_COMMON_DESCRIPTOR ethernet = FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, CDC_ETHERNET_SUBTYPE,
                                                               CDC_ETHERNET_MINIMUM_LENGTH);
    if (ethernet == NULL)
        return STATUS_UNSUCCESSFUL;
    CdcClassObject *object = AllocateObject(DeviceObject, sizeof(CdcClassObject));
    if (object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    object->EthernetDescriptor = ethernet;
    object->EthernetStatistics = (ULONG)WordAt(ethernet, kEthernetStatisticsOffset) |
                                 (ULONG)WordAt(ethernet, kEthernetStatisticsOffset + 2) << 16;
    object->MaxSegmentSize = WordAt(ethernet, kMaxSegmentSizeOffset);
    object->NumberMCFilters = WordAt(ethernet, kNumberMCFiltersOffset);
    object->NumberPowerFilters = ByteAt(ethernet, kNumberPowerFiltersOffset);
    object->EcmFlag = 1;
    NTSTATUS status = ORVACDC_ReadMacAddress(DeviceObject, object);
    if (!NT_SUCCESS(status)) {
        ExFreePool(object);
        return status;
    }
    status = FinishObject(DeviceObject, Setting, object, TRUE, Object);
    if (NT_SUCCESS(status))
        object->EcmVariant = Variant;
    return status;
}

NTSTATUS ORVACDC_CreateWhcmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object)
{
    return CreateWithDescriptor(DeviceObject, Setting, CDC_WHCM_SUBTYPE, TRUE, sizeof(CdcClassObject), TRUE, Object);
}

NTSTATUS ORVACDC_CreateDmmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object)
{
    return CreateWithDescriptor(DeviceObject, Setting, CDC_DMM_SUBTYPE, FALSE, CDC_SMALL_OBJECT_SIZE, FALSE, Object);
}

NTSTATUS ORVACDC_CreateObexObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object)
{
    return CreateWithDescriptor(DeviceObject, Setting, CDC_OBEX_SUBTYPE, FALSE, CDC_SMALL_OBJECT_SIZE, TRUE, Object);
}

/* Main descriptor: an ACM descriptor when one follows the interface, else the WHCM-subtype
 * MCPC descriptor, else none. */
NTSTATUS ORVACDC_CreateVendorObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object)
{
    PUSB_COMMON_DESCRIPTOR control = FindMcpcDescriptor(Setting, CDC_WHCM_SUBTYPE);
    PUSB_COMMON_DESCRIPTOR lineModel = FindMcpcDescriptor(Setting, CDC_MDLM_SUBTYPE);
    if (control == NULL && lineModel == NULL)
        return STATUS_UNSUCCESSFUL;
    CdcClassObject *object = AllocateObject(DeviceObject, sizeof(CdcClassObject));
    if (object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    object->MainDescriptor = control;
    PUSB_COMMON_DESCRIPTOR acm = FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, CDC_ACM_SUBTYPE,
                                                          CDC_ACM_MINIMUM_LENGTH);
    if (acm != NULL) {
        object->MainDescriptor = acm;
        object->AcmCapabilities = ByteAt(acm, kAcmCapabilitiesOffset);
    }
    NTSTATUS status = FinishObject(DeviceObject, Setting, object, FALSE, Object);
    if (NT_SUCCESS(status)) {
        object->McpcFlag = 1;
        object->ModeActive = 0;
        object->LinkActive = 0;
        object->StatusNotificationFlag = 0;
    }
    return status;
}

NTSTATUS ORVACDC_CreateObjectEx(PDEVICE_OBJECT DeviceObject, PVOID CallerValue, AlternateSettingNode *Setting,
                                PVOID *ClassObject)
{
    if (ClassObject == NULL)
        return STATUS_INVALID_PARAMETER;
    *ClassObject = NULL;
    if (FdoOf(DeviceObject) == NULL || Setting == NULL || Setting->Descriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    CdcClassObject *object = NULL;
    NTSTATUS status;
    switch (Setting->Descriptor->bInterfaceSubClass) {
    case CDC_SUBCLASS_ACM:
        status = ORVACDC_CreateAcmObject(DeviceObject, Setting, &object);
        break;
    case CDC_SUBCLASS_ECM:
        status = ORVACDC_CreateEcmObject(DeviceObject, Setting, 0, &object);
        break;
    case CDC_SUBCLASS_VENDOR_ECM:
        status = ORVACDC_CreateEcmObject(DeviceObject, Setting, 2, &object);
        break;
    case CDC_SUBCLASS_WHCM:
        status = ORVACDC_CreateWhcmObject(DeviceObject, Setting, &object);
        break;
    case CDC_SUBCLASS_DMM:
        status = ORVACDC_CreateDmmObject(DeviceObject, Setting, &object);
        break;
    case CDC_SUBCLASS_OBEX:
        status = ORVACDC_CreateObexObject(DeviceObject, Setting, &object);
        break;
    case CDC_SUBCLASS_MCPC:
        status = ORVACDC_CreateVendorObject(DeviceObject, Setting, &object);
        break;
    default:
        /* Among them the Mobile Direct Line Model, which the diagnostic build keys itself. */
        return STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        object->CallerValue = CallerValue;
        *ClassObject = object;
    }
    return status;
}

NTSTATUS ORVACDC_CreateObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject)
{
    return ORVACDC_CreateObjectEx(DeviceObject, NULL, Setting, ClassObject);
}

}  /* extern "C" */
