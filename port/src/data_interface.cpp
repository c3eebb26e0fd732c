/*
 * The data interface of a port bound to a CDC class object and its opening at the first open:
 * the setting with the data endpoints selected, the pipes taken, the one-packet side buffer made.
 * PASSIVE_LEVEL, under the open mutex.
 */
#include <port/data_interface.h>
#include <port/personality.h>
#include <port/receive.h>

#include <framework/binding.h>

namespace {

/* The first setting (ascending) with a bulk or isochronous endpoint. */
AlternateSettingNode *FirstDataSetting(InterfaceNode *Interface)
{
    if (Interface == NULL)
        return NULL;
    return FindTreeNode(Interface->Settings, [](AlternateSettingNode *Setting) {
        return FindTreeNode(Setting->Endpoints, [](EndpointNode *Endpoint) {
                   const UCHAR type = Endpoint->Descriptor != NULL
                                          ? (UCHAR)(Endpoint->Descriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK)
                                          : 0;
                   return type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS;
               }) != NULL;
    });
}

/* The personality's get-data-pipes, asked once more while a pipe is missing. */
NTSTATUS TakeDataPipes(PDEVICE_OBJECT DeviceObject, PortExtension *Port)
{
    PersonalityDeviceOperation *get = Port->Personality != NULL ? Port->Personality->GetDataPipes : NULL;
    if (get == NULL)
        return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = get(DeviceObject);
    if (NT_SUCCESS(status) && (Port->InPipe == NULL || Port->OutPipe == NULL))
        status = get(DeviceObject);
    return status;
}

}  // namespace

extern "C" {

InterfaceNode *ORVAMODEM_DataInterfaceOf(const CdcClassObject *Object)
{
    if (Object == NULL)
        return NULL;
    return Object->UnionSlaveCount != 0 && Object->UnionSlaves[0] != NULL ? Object->UnionSlaves[0]
                                                                          : Object->CommunicationInterface;
}

NTSTATUS ORVAMODEM_SelectBulkAlternate(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL || port == NULL)
        return STATUS_INVALID_PARAMETER;
    CdcClassObject *object = ORVAMODEM_BoundCdcObject(fdo);
    InterfaceNode *data = ORVAMODEM_DataInterfaceOf(object);
    AlternateSettingNode *setting = FirstDataSetting(data);
    if (setting == NULL)
        return STATUS_UNSUCCESSFUL;
    if (object->UnionSlaveCount > 1)
        port->InPipeNeedsReset = FALSE;
    return ORVAUSB_SelectAlternateSetting(DeviceObject, data->InterfaceNumber, setting->AlternateSetting);
}

NTSTATUS ORVAMODEM_OpenBulkDataInterface(PDEVICE_OBJECT DeviceObject, BOOLEAN KeepPipeAtPowerUp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL || port == NULL)
        return STATUS_INVALID_PARAMETER;
    if (port->SideBuffer != NULL) {
        ExFreePoolWithTag(port->SideBuffer, PORT_POOL_TAG);
        port->SideBuffer = NULL;
    }
    NTSTATUS status = ORVAMODEM_SelectBulkAlternate(DeviceObject);
    if (!NT_SUCCESS(status))
        return status;
    status = TakeDataPipes(DeviceObject, port);
    if (!NT_SUCCESS(status))
        return status;
    if (port->InPipe == NULL)
        return STATUS_NO_SUCH_DEVICE;
    return ORVAMODEM_AllocateSideBuffer(DeviceObject, KeepPipeAtPowerUp);
}

}  /* extern "C" */
