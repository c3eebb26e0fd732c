/*
 * The data interface of the CDC modem personality: the class object's first union subordinate
 * (or the communication interface itself), its first setting with data endpoints selected at the
 * first open, the pipes taken through the bound key, and the receive filter that cuts a
 * byte-padding device's trailer. PASSIVE_LEVEL except the filter.
 */
#include "cdc_modem_internal.h"

#include <port/receive.h>

#include <framework/binding.h>

namespace {

const UCHAR kReceiveTrailer[MCPC_RECEIVE_TRAILER_LENGTH] = {0xDE, 0xAD, 0xBE, 0xEF};

/* The interface that carries the data. */
InterfaceNode *DataInterfaceOf(const CdcClassObject *Object)
{
    if (Object == NULL)
        return NULL;
    return Object->UnionSlaveCount != 0 && Object->UnionSlaves[0] != NULL ? Object->UnionSlaves[0]
                                                                          : Object->CommunicationInterface;
}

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

/* One ask of the bound key: both pipes are taken with the interface number, neither leaves only
 * the number, one without the other is no data interface. */
NTSTATUS TakePipesOnce(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PortExtension *Port)
{
    if (Fdo->BoundMatchKey == NULL || Fdo->BoundMatchKey->GetPipes == NULL)
        return STATUS_NO_SUCH_DEVICE;
    InterfacePipes pipes;
    RtlZeroMemory(&pipes, sizeof pipes);
    Fdo->BoundMatchKey->GetPipes(DeviceObject, &pipes);
    if (pipes.InterfaceInformation == NULL || (pipes.InPipe == NULL) != (pipes.OutPipe == NULL))
        return STATUS_NO_SUCH_DEVICE;
    Port->DataInterfaceNumber = pipes.InterfaceInformation->InterfaceNumber;
    if (pipes.InPipe != NULL) {
        Port->InPipe = pipes.InPipe;
        Port->OutPipe = pipes.OutPipe;
    }
    return STATUS_SUCCESS;
}

/* Asked once more while a pipe is missing. */
NTSTATUS TakePipes(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PortExtension *Port)
{
    NTSTATUS status = TakePipesOnce(DeviceObject, Fdo, Port);
    if (NT_SUCCESS(status) && (Port->InPipe == NULL || Port->OutPipe == NULL))
        status = TakePipesOnce(DeviceObject, Fdo, Port);
    return status;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_CdcGetDataPipes(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL || port == NULL)
        return STATUS_INVALID_PARAMETER;
    return TakePipes(DeviceObject, fdo, port);
}

/* Without an IN pipe after the second ask the data interface is not usable: STATUS_NO_SUCH_DEVICE.
 * The side buffer of an earlier open is replaced; on any failure none is left. */
NTSTATUS ORVAMODEM_CdcOpenDataInterface(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL || port == NULL)
        return STATUS_INVALID_PARAMETER;
    if (port->SideBuffer != NULL) {
        ExFreePoolWithTag(port->SideBuffer, PORT_POOL_TAG);
        port->SideBuffer = NULL;
    }
    CdcClassObject *object = ORVAMODEM_BoundCdcObject(fdo);
    InterfaceNode *data = DataInterfaceOf(object);
    AlternateSettingNode *setting = FirstDataSetting(data);
    if (setting == NULL)
        return STATUS_UNSUCCESSFUL;
    if (object->UnionSlaveCount > 1)
        port->InPipeNeedsReset = FALSE;
    NTSTATUS status = ORVAUSB_SelectAlternateSetting(DeviceObject, data->InterfaceNumber, setting->AlternateSetting);
    if (!NT_SUCCESS(status))
        return status;
    status = TakePipes(DeviceObject, fdo, port);
    if (!NT_SUCCESS(status))
        return status;
    if (port->InPipe == NULL)
        return STATUS_NO_SUCH_DEVICE;
    return ORVAMODEM_AllocateSideBuffer(DeviceObject);
}

NTSTATUS ORVAMODEM_CdcFilterRx(PortExtension *Port, PUCHAR Data, ULONG Length, PUCHAR *DataLeft, PULONG LengthLeft,
                               ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    *DataLeft = Data;
    *LengthLeft = Length;
    const PUSBD_PIPE_INFORMATION in = Port->InPipe;
    if (Port->ReceivePadding != 1 || in == NULL || in->PipeType != UsbdPipeTypeBulk || in->MaximumPacketSize == 0 ||
        Length < MCPC_RECEIVE_TRAILER_LENGTH + 1)
        return STATUS_SUCCESS;
    const ULONG remainder = Length % in->MaximumPacketSize;
    if (remainder < MCPC_RECEIVE_TRAILER_REMAINDER_FIRST || remainder > MCPC_RECEIVE_TRAILER_REMAINDER_LAST)
        return STATUS_SUCCESS;
    if (RtlCompareMemory(Data + Length - MCPC_RECEIVE_TRAILER_LENGTH, kReceiveTrailer, sizeof kReceiveTrailer) ==
        sizeof kReceiveTrailer)
        *LengthLeft = Length - MCPC_RECEIVE_TRAILER_LENGTH;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
