/*
 * The serial control-code handlers the OBEX and diagnostic-serial builds have of their own: the
 * rate and line settings are checked against the build's FixedCommProp and kept locally, the
 * modem status is the line-state word itself, the properties are the build's constant. Below
 * DISPATCH_LEVEL; settings are read and written under the main spin lock.
 */
#include <port/cdc_modem.h>
#include <port/control_codes.h>
#include <port/fixed_port.h>
#include <port/modem_status.h>

#include <framework/strings.h>

namespace {

/* The StopBits codes a line may carry: 1, 1.5 and 2 stop bits. */
constexpr UCHAR kLastStopBitsCode = STOP_BITS_2;

ULONG InputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_FixedSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (InputLength(Irp) < sizeof(SERIAL_BAUD_RATE))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = static_cast<SERIAL_BAUD_RATE *>(Irp->AssociatedIrp.SystemBuffer)->BaudRate;
    NTSTATUS status = ORVAMODEM_CheckBaudRate(rate, FixedCommProp.SettableBaud);
    if (NT_SUCCESS(status) && *Complete != 0) {
        PortExtension *port = PortOf(DeviceObject);
        KIRQL irql;
        KeAcquireSpinLock(&port->MainLock, &irql);
        port->BaudRate = rate;
        KeReleaseSpinLock(&port->MainLock, irql);
    }
    return status;
}

NTSTATUS ORVAMODEM_FixedSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(SERIAL_LINE_CONTROL))
        return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_LINE_CONTROL line = *static_cast<SERIAL_LINE_CONTROL *>(Irp->AssociatedIrp.SystemBuffer);
    if ((ORVAMODEM_DataBitsToMask(line.WordLength) & FixedCommProp.SettableData) == 0 ||
        (ORVAMODEM_ParityToMask(line.Parity) & FixedCommProp.SettableStopParity) == 0 ||
        line.StopBits > kLastStopBitsCode)
        return STATUS_INVALID_PARAMETER;
    PortExtension *port = PortOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    ORVAMODEM_StoreLineControl(port, &line);
    KeReleaseSpinLock(&port->MainLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_FixedImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return ORVAMODEM_CdcImmediateChar(DeviceObject, Irp, Complete);
}

/* DTR and RTS (bits 0 and 1) go in whole, where the update keeps change bits. */
NTSTATUS ORVAMODEM_FixedGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (OutputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    const UCHAR lines = (UCHAR)port->LineState;
    KeReleaseSpinLock(&port->MainLock, irql);
    const ULONG status = ORVAMODEM_UpdateModemStatus(DeviceObject, Irp, lines);
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &status, sizeof status);
    Irp->IoStatus.Information = sizeof status;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_FixedGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Complete);
    const ULONG length = OutputLength(Irp);
    if (length < FIXED_COMMPROP_REPORTED_BYTES)
        return STATUS_BUFFER_TOO_SMALL;
    Irp->IoStatus.Information = ORVAUSB_CopyToBufferAt(Irp->AssociatedIrp.SystemBuffer, length, 0, &FixedCommProp,
                                                       FIXED_COMMPROP_REPORTED_BYTES);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
