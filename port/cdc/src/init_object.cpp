/*
 * The set-up every CdcClassObject creation ends with: the Header descriptor's version, the
 * object's device and communication interface, the data interfaces that the Union descriptor
 * names (at most CDC_MAXIMUM_UNION_SLAVES, read only within its bLength), and the union
 * configuration. PASSIVE_LEVEL, in the framework's binding; no lock.
 */
#include "cdc_internal.h"

namespace {

constexpr ULONG kBcdCdcOffset = 3;
constexpr ULONG kFirstSubordinateOffset = 4;

/* The interface of this number in the configuration node, or in the device's selected
 * configuration when there is no node. */
InterfaceNode *FindInterface(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Configuration, ULONG Number)
{
    if (Configuration == NULL) {
        FdoExtension *fdo = FdoOf(DeviceObject);
        Configuration = fdo != NULL && fdo->Tree != NULL ? fdo->Tree->SelectedConfiguration : NULL;
    }
    return FindTreeNode(Configuration != NULL ? Configuration->Interfaces : NULL,
                        [&](InterfaceNode *node) { return node->InterfaceNumber == Number; });
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_InitObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject *Object,
                            BOOLEAN UnionRequired)
{
    if (Object == NULL || Setting == NULL || Setting->Interface == NULL)
        return STATUS_INVALID_PARAMETER;
    PUSB_COMMON_DESCRIPTOR header = FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, CDC_HEADER_SUBTYPE,
                                                             CDC_HEADER_MINIMUM_LENGTH);
    if (header == NULL || WordAt(header, kBcdCdcOffset) < CDC_MINIMUM_BCD)
        return STATUS_UNSUCCESSFUL;
    Object->DeviceObject = DeviceObject;
    Object->CommunicationInterface = Setting->Interface;
    KeInitializeSpinLock(&Object->NotificationLock);

    /* bControlInterface (byte 3) is not looked at. */
    PUSB_COMMON_DESCRIPTOR unionDescriptor = FindFunctionalDescriptor(Setting, CDC_CS_INTERFACE, CDC_UNION_SUBTYPE, 0);
    ULONG count = unionDescriptor != NULL && unionDescriptor->bLength >= CDC_UNION_HEADER_LENGTH
                      ? unionDescriptor->bLength - CDC_UNION_HEADER_LENGTH
                      : 0;
    if (count == 0 && UnionRequired)
        return STATUS_UNSUCCESSFUL;
    if (count > CDC_MAXIMUM_UNION_SLAVES)
        count = CDC_MAXIMUM_UNION_SLAVES;
    Object->UnionSlaveCount = count;
    for (ULONG i = 0; i < count; i++) {
        UCHAR number = ByteAt(unionDescriptor, kFirstSubordinateOffset + i);
        InterfaceNode *slave = FindInterface(DeviceObject, Setting->Interface->Configuration, number);
        if (slave == NULL) {
            if (UnionRequired)
                return STATUS_UNSUCCESSFUL;
            Object->UnionSlaveCount = 0;
            RtlZeroMemory(Object->UnionSlaves, sizeof Object->UnionSlaves);
            break;
        }
        Object->UnionSlaves[i] = slave;
    }
    return ORVACDC_BuildUnionConfiguration(DeviceObject, Object);
}

}  /* extern "C" */
