/*
 * The CDC modem personality's serial control-code handlers: line coding, the control lines and
 * breaks go to the device as CDC class requests on the application's request, which the
 * control-request layer completes; the immediate character is a one-byte bulk OUT transfer on
 * it. A device without the line requests (no class object, or ACM capabilities without bit 1)
 * hears nothing and the request succeeds without storing a line setting. Below DISPATCH_LEVEL;
 * settings and the line-state word change under the main spin lock.
 */
#include "cdc_modem_internal.h"

#include <port/control_codes.h>
#include <port/control_requests.h>
#include <port/immediate_char.h>

namespace {

ULONG InputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength; }

/* The DTR and RTS bits of the line-state word. */
USHORT ControlLines(PortExtension *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const USHORT lines = (USHORT)(Port->LineState & (LINE_STATE_DTR | LINE_STATE_RTS));
    KeReleaseSpinLock(&Port->MainLock, irql);
    return lines;
}

/* Stores the new rate or line settings and sends SET_LINE_CODING with all of them on the request;
 * the request completes with STATUS_SUCCESS once sent, whatever the device answers. */
NTSTATUS SendLineCoding(PortExtension *Port, PIRP Irp, PUCHAR Complete, const ULONG *Rate,
                        const SERIAL_LINE_CONTROL *Line)
{
    auto *coding = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CDC_LINE_CODING_LENGTH, PORT_POOL_TAG));
    if (coding == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    if (Rate != NULL)
        Port->BaudRate = *Rate;
    if (Line != NULL)
        ORVAMODEM_StoreLineControl(Port, Line);
    const ULONG rate = Port->BaudRate;
    coding[0] = (UCHAR)rate;
    coding[1] = (UCHAR)(rate >> 8);
    coding[2] = (UCHAR)(rate >> 16);
    coding[3] = (UCHAR)(rate >> 24);
    coding[4] = Port->StopBitsCode;   /* the serial stop-bits and parity codes are the CDC ones */
    coding[5] = Port->ParityCode;
    coding[6] = Port->WordLength;
    KeReleaseSpinLock(&Port->MainLock, irql);
    *Complete = 0;
    return ORVAMODEM_ClassRequest(Port, Irp, CDC_SET_LINE_CODING, 0, coding, CDC_LINE_CODING_LENGTH,
                                  ORVAMODEM_LineCodingDone);
}

/* SET_CONTROL_LINE_STATE with Lines on the request; a refusal by the device completes it with
 * success. */
NTSTATUS SendControlLines(PortExtension *Port, PIRP Irp, PUCHAR Complete, USHORT Lines)
{
    if (!CdcTakesLineRequests(ORVAMODEM_BoundCdcObject(Port->Fdo)))
        return STATUS_SUCCESS;
    *Complete = 0;
    return ORVAMODEM_ClassRequest(Port, Irp, CDC_SET_CONTROL_LINE_STATE, Lines, NULL, 0, ORVAMODEM_MapRequestStatusEx);
}

/* The generic handler changes the line in the line-state word (or refuses); then the device hears
 * both lines. */
NTSTATUS ChangeControlLine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete, SerialIoctlHandler *Generic)
{
    NTSTATUS status = Generic(DeviceObject, Irp, Complete);
    if (!NT_SUCCESS(status))
        return status;
    PortExtension *port = PortOf(DeviceObject);
    return SendControlLines(port, Irp, Complete, ControlLines(port));
}

/* SEND_BREAK, or with EnableCR1147 the local break bit only. The request completes with the
 * device's answer. */
NTSTATUS SendBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete, USHORT Value)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port->EnableCR1147 != 0)
        return ORVAMODEM_SetBreak(DeviceObject, Irp, Complete);
    *Complete = 0;
    return ORVAMODEM_ClassRequest(port, Irp, CDC_SEND_BREAK, Value, NULL, 0, NULL);
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_CdcSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (InputLength(Irp) < sizeof(SERIAL_BAUD_RATE))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = static_cast<SERIAL_BAUD_RATE *>(Irp->AssociatedIrp.SystemBuffer)->BaudRate;
    if (rate == 0)
        return STATUS_INVALID_PARAMETER;
    PortExtension *port = PortOf(DeviceObject);
    if (!CdcTakesLineRequests(ORVAMODEM_BoundCdcObject(port->Fdo)))
        return STATUS_SUCCESS;
    return SendLineCoding(port, Irp, Complete, &rate, NULL);
}

NTSTATUS ORVAMODEM_CdcSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (InputLength(Irp) < sizeof(SERIAL_LINE_CONTROL))
        return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_LINE_CONTROL line = *static_cast<SERIAL_LINE_CONTROL *>(Irp->AssociatedIrp.SystemBuffer);
    PortExtension *port = PortOf(DeviceObject);
    NTSTATUS status = ORVAMODEM_CheckLineControl(port, &line);
    if (!NT_SUCCESS(status))
        return status;
    if (!CdcTakesLineRequests(ORVAMODEM_BoundCdcObject(port->Fdo)))
        return STATUS_SUCCESS;
    return SendLineCoding(port, Irp, Complete, NULL, &line);
}

NTSTATUS ORVAMODEM_CdcSetBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendBreak(DeviceObject, Irp, Complete, CDC_BREAK_START);
}

NTSTATUS ORVAMODEM_CdcSetBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendBreak(DeviceObject, Irp, Complete, CDC_BREAK_END);
}

NTSTATUS ORVAMODEM_CdcImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (InputLength(Irp) < sizeof(UCHAR))
        return STATUS_BUFFER_TOO_SMALL;
    return ORVAMODEM_SendImmediateTransfer(PortOf(DeviceObject), Irp, Complete,
                                           static_cast<const UCHAR *>(Irp->AssociatedIrp.SystemBuffer), sizeof(UCHAR));
}

/* SET_DTR and CLR_DTR: refused under DTR handshake (the generic handler). */
NTSTATUS ORVAMODEM_CdcSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return ChangeControlLine(DeviceObject, Irp, Complete, ORVAMODEM_SetDtr);
}

/* SET_RTS and CLR_RTS: refused under RTS handshake or transmit toggle (the generic handler). */
NTSTATUS ORVAMODEM_CdcSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return ChangeControlLine(DeviceObject, Irp, Complete, ORVAMODEM_SetRts);
}

/* The first handflow after the port was created always sends the line state; a later one only
 * when it changed DTR or RTS. */
NTSTATUS ORVAMODEM_CdcSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    PortExtension *port = PortOf(DeviceObject);
    const USHORT before = ControlLines(port);
    NTSTATUS status = ORVAMODEM_SetHandflow(DeviceObject, Irp, Complete);
    if (!NT_SUCCESS(status))
        return status;
    const USHORT after = ControlLines(port);
    if (after == before && port->LineStateSent)
        return STATUS_SUCCESS;
    port->LineStateSent = TRUE;
    return SendControlLines(port, Irp, Complete, after);
}

}  /* extern "C" */
