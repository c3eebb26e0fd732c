/*
 * The data interface of the CDC modem personality: the class object's first union subordinate
 * (or the communication interface itself), its first setting with data endpoints selected at the
 * first open, the pipes taken through the bound key, and the receive filter that cuts a
 * byte-padding device's trailer. PASSIVE_LEVEL except the filter.
 */
#include "cdc_modem_internal.h"

#include <port/data_interface.h>

#include <framework/binding.h>

namespace {

const UCHAR kReceiveTrailer[MCPC_RECEIVE_TRAILER_LENGTH] = {0xDE, 0xAD, 0xBE, 0xEF};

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

/* The power-up reopen of an open port keeps the IN pipe as it was. */
NTSTATUS ORVAMODEM_CdcOpenDataInterface(PDEVICE_OBJECT DeviceObject)
{
    return ORVAMODEM_OpenBulkDataInterface(DeviceObject, TRUE);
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
