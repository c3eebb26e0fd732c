/*
 * The KLSI converter's serial control-code handlers: line settings, modem lines and flow control
 * as vendor requests on the request itself, the modem lines read from the device (also by the
 * status poller) and the variant's properties. Up to DISPATCH_LEVEL; settings change under the
 * port's main spin lock; a handler that sends a request clears the complete flag and hands it on.
 */
#include "converters.h"

namespace {

/* The strict handflow check refuses these. */
constexpr ULONG kStrictRefusedHandshake = SERIAL_DTR_HANDSHAKE | SERIAL_OUT_HANDSHAKEMASK;
// Any of the low five FlowReplace bits set makes the strict check fail.
constexpr ULONG kStrictRefusedFlowLowBits = 0x1F;
// Upper limit for the masked RTS field in the strict check: 0x00 and 0x40 pass, while 0x80
// (handshake) and 0xC0 (transmit toggle) are refused.
constexpr ULONG kFlowRtsControl = 0x40;
/* The converter's flow modes (request 5). */
constexpr USHORT kFlowNone = 0;
constexpr USHORT kFlowRtsCts = 1;
constexpr USHORT kFlowDtrDsr = 2;

/* Sets or clears a line-state bit and sends the line state, unless a handshake owns the line. */
NTSTATUS ChangeLine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete, ULONG Bit, ULONG SetCode)
{
    // One function serves both directions: the last argument is TRUE only for the set code, so the
    // clear code that shares the handler asks for the opposite. A refusal returns before the
    // complete flag is touched, and no request is sent.
    if (ConverterLineRefused(PortOf(DeviceObject), Bit, TRUE, ConverterControlCode(Irp) == SetCode)) {
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    *Complete = 0;
    return ORVAMODEM_KlsiSendLineState(DeviceObject, Irp);
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_KlsiSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(SERIAL_BAUD_RATE))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    const ULONG rate = ConverterBuffer<SERIAL_BAUD_RATE>(Irp)->BaudRate;
    const KlsiVariant *variant = KlsiContextOf(port)->Variant;
    // Valid codes are list indexes below RateCount, so a result equal to RateCount means the
    // variant lacks the rate. 230400 sits at index 12: it is refused where the count is 12 and
    // accepted by the variant with 13.
    if (ORVAMODEM_KlsiRateCode(variant, rate) == variant->RateCount)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    // The new rate is stored before the send, which is handed only the port and not the rate. The
    // lock is dropped before the request goes out.
    KeAcquireSpinLock(&port->MainLock, &irql);
    port->BaudRate = rate;
    KeReleaseSpinLock(&port->MainLock, irql);
    *Complete = 0;
    return ORVAMODEM_KlsiSendSetData(port, Irp, NULL);
}

/* The data mask follows the word length; SuppressDataMasking is not consulted here. */
NTSTATUS ORVAMODEM_KlsiSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(SERIAL_LINE_CONTROL))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    const SERIAL_LINE_CONTROL line = *ConverterBuffer<SERIAL_LINE_CONTROL>(Irp);
    const KlsiCommProp *properties = KlsiContextOf(port)->Variant->Properties;
    // The limits come from the variant's own properties template, so 7 data bits are refused under
    // V1, which offers only 8, and accepted under V2 and V3.
    if (!ORVAMODEM_LineControlAllowed(&line, properties->SettableData, properties->SettableStopParity))
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    port->WordLength = line.WordLength;
    port->StopBitsCode = line.StopBits;
    port->ParityCode = line.Parity;
    // A word length of 7 gives 0x80 - 1 = 0x7F, and 8 gives 0xFF. The shift relies on the check
    // above having bounded WordLength.
    port->DataMask = (UCHAR)((1u << line.WordLength) - 1);
    KeReleaseSpinLock(&port->MainLock, irql);
    *Complete = 0;
    return ORVAMODEM_KlsiSendSetData(port, Irp, NULL);
}

NTSTATUS ORVAMODEM_KlsiSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return ChangeLine(DeviceObject, Irp, Complete, LINE_STATE_DTR, IOCTL_SERIAL_SET_DTR);
}

NTSTATUS ORVAMODEM_KlsiSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return ChangeLine(DeviceObject, Irp, Complete, LINE_STATE_RTS, IOCTL_SERIAL_SET_RTS);
}

// Both lines travel in one value, so changing DTR also resends the current RTS. The complete flag
// is not a parameter here: callers clear it before handing over the request.
NTSTATUS ORVAMODEM_KlsiSendLineState(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortExtension *port = PortOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    const USHORT value = (USHORT)(port->LineState & (LINE_STATE_DTR | LINE_STATE_RTS));
    KeReleaseSpinLock(&port->MainLock, irql);
    return ORVAMODEM_VendorRequestOut(port, Irp, KLSI_REQUEST_LINE_STATE, value, NULL, 0, 0, ORVAMODEM_MapRequestStatus);
}

NTSTATUS ORVAMODEM_KlsiSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(SERIAL_HANDFLOW))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    const KlsiContext *context = KlsiContextOf(port);
    // Copied out before the same request is passed to the common handler below, so the mode is
    // worked out from the caller's original input.
    const SERIAL_HANDFLOW flow = *ConverterBuffer<SERIAL_HANDFLOW>(Irp);
    // Strict mode refuses every handshake bit tested below, so a request that passes here always
    // ends with kFlowNone.
    if (context->StrictSetHandflow &&
        ((flow.ControlHandShake & kStrictRefusedHandshake) != 0 || (flow.FlowReplace & SERIAL_RTS_MASK) > kFlowRtsControl ||
         (flow.FlowReplace & kStrictRefusedFlowLowBits) != 0))
        return STATUS_INVALID_PARAMETER;
    // RTS/CTS takes precedence: a request with both CTS and DTR handshaking selects mode 1, not 2.
    USHORT mode = kFlowNone;
    if ((flow.FlowReplace & SERIAL_RTS_HANDSHAKE) != 0 || (flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0)
        mode = kFlowRtsCts;
    else if ((flow.ControlHandShake & (SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE)) != 0)
        mode = kFlowDtrDsr;
    // The common handler goes first; if it fails, its status is returned and the device is sent
    // nothing.
    NTSTATUS status = ORVAMODEM_SetHandflow(DeviceObject, Irp, Complete);
    if (!NT_SUCCESS(status))
        return status;
    *Complete = 0;
    // The flag is already cleared, so the request must still be sent to the device; the line state
    // takes the place of the flow request.
    if (context->SuppressSetFlowControl)
        return ORVAMODEM_KlsiSendLineState(DeviceObject, Irp);
    return ORVAMODEM_VendorRequestOut(port, Irp, KLSI_REQUEST_FLOW, mode, NULL, 0, 0, ORVAMODEM_MapRequestStatus);
}

// Only starts the read; ORVAMODEM_KlsiModemStatusDone supplies the answer when the transfer
// finishes. The output length is therefore checked now, before anything is sent.
NTSTATUS ORVAMODEM_KlsiGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterOutputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    *Complete = 0;
    return ORVAMODEM_VendorRequestIn(PortOf(DeviceObject), Irp, KLSI_REQUEST_STATUS, KLSI_STATUS_BYTES,
                                     ORVAMODEM_KlsiModemStatusDone);
}

NTSTATUS ORVAMODEM_KlsiModemStatusDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                       PVOID Buffer, ULONG Transferred)
{
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Context);
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        return Irp->IoStatus.Status;
    // A transfer can succeed with no data; it is reported as an error because there is no status
    // byte to read.
    if (Transferred == 0 || Buffer == NULL)
        return STATUS_DEVICE_DATA_ERROR;
    // Only the first byte returned is used, and bits outside the modem lines are dropped before
    // the port's status is updated.
    const UCHAR lines = (UCHAR)(static_cast<PUCHAR>(Buffer)[0] & MODEM_STATUS_LINES);
    return ConverterReturnModemStatus(Irp, ORVAMODEM_UpdateModemStatus(Port->DeviceObject, Irp, lines));
}

/* One frame of its own: length 1, the character, zero filler. */
NTSTATUS ORVAMODEM_KlsiImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(UCHAR))
        return STATUS_BUFFER_TOO_SMALL;
    // Built locally, since the context's frame buffer may belong to a write in progress. The
    // character 'A' gives 01 00 41 and then 61 zero bytes, and all 64 are sent.
    UCHAR frame[KLSI_FRAME_BYTES] = {};
    frame[0] = 1;
    frame[KLSI_FRAME_HEADER_BYTES] = *ConverterBuffer<UCHAR>(Irp);
    return ORVAMODEM_SendImmediateTransfer(PortOf(DeviceObject), Irp, Complete, frame, sizeof frame);
}

/* MaxBaud with SERIAL_BAUD_USER reads as that bit alone on the systems with COM naming. */
NTSTATUS ORVAMODEM_KlsiGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    const ULONG length = ConverterOutputLength(Irp);
    if (length < PORT_COMMPROP_BYTES)
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    PVOID out = Irp->AssociatedIrp.SystemBuffer;
    Irp->IoStatus.Information = ORVAUSB_CopyToBufferAt(out, length, 0, KlsiContextOf(port)->Variant->Properties,
                                                       PORT_COMMPROP_BYTES);
    auto *properties = static_cast<SERIAL_COMMPROP *>(out);
    // Only the caller's copy is changed, never the shared template. V3's 0x10038400 becomes
    // 0x10000000, while 0x00020000 of V1 and V2 lacks the bit and stays as it is.
    if (OsVersionInPortRange(PortOsVersion(port->Fdo)) && (properties->MaxBaud & SERIAL_BAUD_USER) != 0)
        properties->MaxBaud = SERIAL_BAUD_USER;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
