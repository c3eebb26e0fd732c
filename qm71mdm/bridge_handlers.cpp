/*
 * The UART bridge's serial control-code handlers and their finishing routines: the bridge keeps
 * the UART's settings itself, so most codes become one vendor request on the request itself,
 * finished mapped (a refusal STATUS_INVALID_PARAMETER, other failures STATUS_DELETE_PENDING) or
 * forgiving (any failure STATUS_SUCCESS). Up to DISPATCH_LEVEL (GET_MODEMSTATUS also from the
 * status poller's DPC); the port's settings and the rate cache change under the main spin lock.
 */
#include "converters.h"

namespace {

/* ProvCapabilities the bridge's answer gains: total and interval time-outs. */
constexpr ULONG kTimeoutCapabilities = SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
constexpr ULONG kProviderSubType = 1;
/* The largest wLength of a control request. */
constexpr ULONG kMaximumRequestLength = 0xFFFF;
constexpr ULONG kPurgeMaskLimit = 0xF;
// The divisor travels in the request's 16-bit value.
constexpr ULONG kLargestDivisor = 0xFFFF;
/* EnableMdmStatusHeuristics: DCD and DSR always read as on. */
constexpr ULONG kHeuristicsCarrier = 0x1;
constexpr ULONG kHeuristicsDataSetReady = 0x2;
// Keeps the low six bits, so the lookup in the alternative map stays within entries 0 to 63.
constexpr UCHAR kAltModemStatusIndex = 0x3F;

// Views the raw bytes that the open stored, either the bridge's answer or the generic properties.
// Valid only after an open has filled them.
const SERIAL_COMMPROP *PropertiesOf(PortExtension *Port)
{
    return reinterpret_cast<const SERIAL_COMMPROP *>(BridgeContextOf(Port)->Properties);
}

/* One vendor OUT request without data on the request, finished as given. */
NTSTATUS SendValue(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete, UCHAR Request, USHORT Value,
                   ControlRequestFinisher *Finisher)
{
    *Complete = 0;
    return ORVAMODEM_VendorRequestOut(PortOf(DeviceObject), Irp, Request, Value, NULL, 0, 0, Finisher);
}

/* The packed line control of request 0x03: stop bits, parity, word length. */
USHORT PackLine(const SERIAL_LINE_CONTROL &Line)
{
    // Even parity (2), two stop bits (2) and eight data bits give 0x02 | 0x20 | 0x800 = 0x0822.
    // ORVAMODEM_BridgeSetLineControlDone unpacks the same layout, so the two must change together.
    return (USHORT)((Line.StopBits & 0x0F) | (Line.Parity & 0x0F) << 4 | Line.WordLength << 8);
}

/* A modem-control line unless the handflow hands it to a handshake; the line-state word stays. */
NTSTATUS SendModemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete, BOOLEAN Dtr, USHORT On, USHORT Off,
                          ULONG SetCode)
{
    // Refused while *Complete is still as the caller set it, so the request is finished with this
    // status and nothing goes to the device.
    if (ConverterLineRefused(PortOf(DeviceObject), Dtr ? LINE_STATE_DTR : LINE_STATE_RTS, FALSE, FALSE)) {
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    // The set and clear codes share one handler, and any code other than SetCode means off.
    const USHORT value = ConverterControlCode(Irp) == SetCode ? On : Off;
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_MODEM_CONTROL, value, ORVAMODEM_MapRequestStatus);
}

/* One more (or one less) immediate character outstanding, under the main spin lock. */
VOID CountImmediateChar(PortExtension *Port, BOOLEAN More)
{
    // The count goes up in the handler and down in the finishing routine, which can run on
    // different processors, so both changes need the lock.
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->ImmediateCharCount = More ? Port->ImmediateCharCount + 1 : Port->ImmediateCharCount - 1;
    KeReleaseSpinLock(&Port->MainLock, irql);
}

// Builds the value from single bytes, lowest first, so At needs no alignment: 10 02 00 00 reads as
// 0x210, or 528.
ULONG ReadUlong(const UCHAR *At) { return (ULONG)At[0] | (ULONG)At[1] << 8 | (ULONG)At[2] << 16 | (ULONG)At[3] << 24; }

}  // namespace

extern "C" {

/* Rates the device refused are refused locally while they stay in the cache; a divisor outside
 * 1 to 0xFFFF is never sent. */
NTSTATUS ORVAMODEM_BridgeSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(SERIAL_BAUD_RATE))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    const ULONG rate = ConverterBuffer<SERIAL_BAUD_RATE>(Irp)->BaudRate;
    // Zero is refused here, before it can become the divisor of BRIDGE_CLOCK / rate below. Other
    // rates are checked against what the bridge's properties say can be set.
    NTSTATUS status = rate != 0 ? ORVAMODEM_CheckBaudRate(rate, PropertiesOf(port)->SettableBaud)
                                : STATUS_INVALID_PARAMETER;
    // A caller that passes *Complete as 0 gets only the check of the rate; no request is sent for
    // it.
    if (!NT_SUCCESS(status) || !*Complete)
        return status;
    // The cache is consulted only for rates without a mask bit of their own. The lock keeps a
    // finishing baud-rate request from shifting the entries during the search.
    if (ORVAMODEM_BaudToMask(rate) == SERIAL_BAUD_USER) {
        KIRQL irql;
        KeAcquireSpinLock(&port->MainLock, &irql);
        const BOOLEAN rejected = ORVAMODEM_BridgeRateRejected(&BridgeContextOf(port)->RejectedRates, rate);
        KeReleaseSpinLock(&port->MainLock, irql);
        if (rejected)
            return STATUS_INVALID_PARAMETER;
    }
    // Halves the quotient and rounds up at one half: a quotient of 63 gives 32, and 62 gives 31. A
    // rate above BRIDGE_CLOCK gives a quotient of 0 and so a divisor of 0, which the next test
    // refuses. The upper bound keeps the cast to USHORT from cutting off bits and setting some
    // other rate.
    const ULONG divisor = (BRIDGE_CLOCK / rate + 1) >> 1;
    if (divisor == 0 || divisor > kLargestDivisor)
        return STATUS_INVALID_PARAMETER;
    *Complete = 0;
    // The rate rides along as the caller value, because the finishing routine could not get it
    // back exactly from the rounded divisor.
    return ORVAMODEM_VendorRequestOut(port, Irp, BRIDGE_REQUEST_BAUD_DIVISOR, (USHORT)divisor, NULL, 0, rate,
                                      ORVAMODEM_BridgeSetBaudRateDone);
}

NTSTATUS ORVAMODEM_BridgeSetBaudRateDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                         PVOID Buffer, ULONG Transferred)
{
    const NTSTATUS status = ORVAMODEM_MapRequestStatus(Port, Irp, Urb, Context, Buffer, Transferred);
    const ULONG rate = (ULONG)Context->CallerValue;
    KIRQL irql;
    // One lock covers both outcomes: the port's rate changes only once the device has taken it,
    // and a failed rate goes into the cache that the handler searches under this same lock. After
    // a failure the port goes on reporting its former rate.
    KeAcquireSpinLock(&Port->MainLock, &irql);
    if (NT_SUCCESS(status))
        Port->BaudRate = rate;
    else
        ORVAMODEM_BridgeRememberRejectedRate(&BridgeContextOf(Port)->RejectedRates, rate);
    KeReleaseSpinLock(&Port->MainLock, irql);
    return status;
}

NTSTATUS ORVAMODEM_BridgeSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(SERIAL_LINE_CONTROL))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    const SERIAL_LINE_CONTROL line = *ConverterBuffer<SERIAL_LINE_CONTROL>(Irp);
    const SERIAL_COMMPROP *properties = PropertiesOf(port);
    // The limits are those of the bridge's own properties, read at open, or the generic ones if
    // that read failed.
    if (!ORVAMODEM_LineControlAllowed(&line, properties->SettableData, properties->SettableStopParity))
        return STATUS_INVALID_PARAMETER;
    // The special device is sent no line-control request; the setting is only kept in the port,
    // and *Complete is left alone because the request is finished at once.
    if (ORVAMODEM_BridgeIsSpecialDevice(port->Fdo)) {
        ORVAMODEM_BridgeStoreLineControl(port, &line);
        return STATUS_SUCCESS;
    }
    *Complete = 0;
    // The packed word is passed twice, as the value on the wire and as the caller value from which
    // the finishing routine restores the setting.
    return ORVAMODEM_VendorRequestOut(port, Irp, BRIDGE_REQUEST_LINE_CONTROL, PackLine(line), NULL, 0, PackLine(line),
                                      ORVAMODEM_BridgeSetLineControlDone);
}

NTSTATUS ORVAMODEM_BridgeSetLineControlDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                            PVOID Buffer, ULONG Transferred)
{
    const NTSTATUS status = ORVAMODEM_MapRequestStatus(Port, Irp, Urb, Context, Buffer, Transferred);
    // The port's copy changes only after the device has accepted the setting, so a refusal leaves
    // the former one in force. The fields come back out of the packed word: 0x0822 gives StopBits
    // 2, Parity 2 and WordLength 8.
    if (NT_SUCCESS(status)) {
        const ULONG packed = (ULONG)Context->CallerValue;
        SERIAL_LINE_CONTROL line;
        line.StopBits = (UCHAR)(packed & 0x0F);
        line.Parity = (UCHAR)((packed >> 4) & 0x0F);
        line.WordLength = (UCHAR)(packed >> 8);
        ORVAMODEM_BridgeStoreLineControl(Port, &line);
    }
    return status;
}

// Shared by the special device's local path and the finishing routine. It takes the main spin lock
// itself, so a caller must not already hold it.
VOID ORVAMODEM_BridgeStoreLineControl(PortExtension *Port, const SERIAL_LINE_CONTROL *Line)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    ORVAMODEM_StoreLineControl(Port, Line);
    KeReleaseSpinLock(&Port->MainLock, irql);
}

/* The local break state is not changed. */
NTSTATUS ORVAMODEM_BridgeSetBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_BREAK, 1, ORVAMODEM_MapRequestStatus);
}

NTSTATUS ORVAMODEM_BridgeSetBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_BREAK, 0, ORVAMODEM_MapRequestStatus);
}

NTSTATUS ORVAMODEM_BridgeImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UCHAR character = 0;
    const NTSTATUS status = ConverterByteInput(Irp, &character);
    if (!NT_SUCCESS(status))
        return status;
    // Counted before the request is sent, since the finishing routine may run before the send
    // returns and would otherwise take the count down first.
    CountImmediateChar(PortOf(DeviceObject), TRUE);
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_IMMEDIATE_CHAR, character,
                     ORVAMODEM_BridgeImmediateCharDone);
}

NTSTATUS ORVAMODEM_BridgeImmediateCharDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                           PVOID Buffer, ULONG Transferred)
{
    // Runs for failed requests as well, so the count cannot stay raised. It has to come before the
    // transmit-empty check, which would otherwise still find this character outstanding.
    CountImmediateChar(Port, FALSE);
    KIRQL cancelIrql;
    // Lock order: the cancel spin lock outside, the port's second lock inside. The main lock has
    // already been released by CountImmediateChar. Taking these in another order elsewhere could
    // deadlock.
    IoAcquireCancelSpinLock(&cancelIrql);
    ORVAUSB_CallUnderSpinLock(&Port->SecondLock, ORVAMODEM_CheckTxEmpty, Port);
    IoReleaseCancelSpinLock(cancelIrql);
    // The code returns no data, so a byte count left by the transfer must not reach the caller.
    Irp->IoStatus.Information = 0;
    return ORVAMODEM_MapRequestStatus(Port, Irp, Urb, Context, Buffer, Transferred);
}

NTSTATUS ORVAMODEM_BridgeSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendModemControl(DeviceObject, Irp, Complete, TRUE, BRIDGE_MODEM_CONTROL_DTR_ON,
                            BRIDGE_MODEM_CONTROL_DTR_OFF, IOCTL_SERIAL_SET_DTR);
}

NTSTATUS ORVAMODEM_BridgeSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendModemControl(DeviceObject, Irp, Complete, FALSE, BRIDGE_MODEM_CONTROL_RTS_ON,
                            BRIDGE_MODEM_CONTROL_RTS_OFF, IOCTL_SERIAL_SET_RTS);
}

NTSTATUS ORVAMODEM_BridgeResetDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    // The special device is not reset, here or at open; the caller is simply told it worked. For
    // other devices a failed reset is forgiven by the finishing routine.
    if (ORVAMODEM_BridgeIsSpecialDevice(FdoOf(DeviceObject)))
        return STATUS_SUCCESS;
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_RESET, 0, ORVAMODEM_MapRequestStatusEx);
}

NTSTATUS ORVAMODEM_BridgeSetXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_XOFF, 0, ORVAMODEM_MapRequestStatus);
}

NTSTATUS ORVAMODEM_BridgeSetXon(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_XON, 0, ORVAMODEM_MapRequestStatus);
}

NTSTATUS ORVAMODEM_BridgeSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(SERIAL_CHARS))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    SERIAL_CHARS *chars = ConverterBuffer<SERIAL_CHARS>(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    // Copied under the lock and compared after it is released; the comparison needs only this one
    // byte.
    const UCHAR escape = port->EscapeChar;
    KeReleaseSpinLock(&port->MainLock, irql);
    // An escape character of 0 means none is set. Otherwise it must differ from both flow-control
    // characters, as a byte in the stream could not carry both meanings: with escape 0x11, an
    // XonChar of 0x11 is refused.
    if (escape != 0 && (escape == chars->XonChar || escape == chars->XoffChar))
        return STATUS_INVALID_PARAMETER;
    *Complete = 0;
    // The data is sent from the request's own buffer, which stays valid until the request is
    // finished, so the finishing routine can read the characters from it.
    return ORVAMODEM_VendorRequestOut(port, Irp, BRIDGE_REQUEST_SPECIAL_CHARS, 0, chars, sizeof(SERIAL_CHARS), 0,
                                      ORVAMODEM_BridgeSetCharsDone);
}

/* Buffer: the request's own SERIAL_CHARS. */
NTSTATUS ORVAMODEM_BridgeSetCharsDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                      PVOID Buffer, ULONG Transferred)
{
    const NTSTATUS status = ORVAMODEM_MapRequestStatus(Port, Irp, Urb, Context, Buffer, Transferred);
    // The port takes over the characters only after the device has them, so the two agree.
    if (NT_SUCCESS(status) && Buffer != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->MainLock, &irql);
        Port->Chars = *static_cast<const SERIAL_CHARS *>(Buffer);
        KeReleaseSpinLock(&Port->MainLock, irql);
    }
    return status;
}

NTSTATUS ORVAMODEM_BridgeSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    // The port's common handler judges the request first, and its failure goes back before the
    // device hears of it. Once that has passed, a refusal by the bridge is forgiven and the caller
    // sees success.
    NTSTATUS status = ORVAMODEM_SetHandflow(DeviceObject, Irp, Complete);
    if (!NT_SUCCESS(status))
        return status;
    *Complete = 0;
    return ORVAMODEM_VendorRequestOut(PortOf(DeviceObject), Irp, BRIDGE_REQUEST_FLOW_CONTROL, 0,
                                      Irp->AssociatedIrp.SystemBuffer, sizeof(SERIAL_HANDFLOW), 0,
                                      ORVAMODEM_MapRequestStatusEx);
}

NTSTATUS ORVAMODEM_BridgeGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterOutputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (ORVAMODEM_BridgeIsSpecialDevice(FdoOf(DeviceObject)))
        return STATUS_SUCCESS;
    *Complete = 0;
    return ORVAMODEM_VendorRequestIn(PortOf(DeviceObject), Irp, BRIDGE_REQUEST_MODEM_STATUS, 1,
                                     ORVAMODEM_BridgeModemStatusDone);
}

NTSTATUS ORVAMODEM_BridgeModemStatusDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                         PVOID Buffer, ULONG Transferred)
{
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Context);
    // The raw status is returned here, not the mapped one, so the caller sees the actual cause of
    // the failure.
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        return Irp->IoStatus.Status;
    // A transfer can succeed with no bytes; without this test a byte the device never sent would
    // be read as the line state.
    if (Transferred == 0 || Buffer == NULL)
        return STATUS_DEVICE_DATA_ERROR;
    UCHAR lines = *static_cast<const UCHAR *>(Buffer);
    // Translated before the heuristics, so the bits they force on are not fed through the map. A
    // byte of 0xB0, for example, selects entry 0x30.
    if (Port->AltModemStatus)
        lines = BridgeAltModemStatusMap[lines & kAltModemStatusIndex];
    // The two heuristics bits work independently, and a value of 3 forces both lines on. They only
    // add lines and never clear one the device reported.
    if (Port->EnableMdmStatusHeuristics & kHeuristicsCarrier)
        lines |= MODEM_STATUS_DCD;
    if (Port->EnableMdmStatusHeuristics & kHeuristicsDataSetReady)
        lines |= MODEM_STATUS_DSR;
    return ConverterReturnModemStatus(Irp, ORVAMODEM_UpdateModemStatus(Port->DeviceObject, Irp, lines));
}

NTSTATUS ORVAMODEM_BridgeGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterOutputLength(Irp) < sizeof(SERIAL_STATUS))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    // With the parameter at 0 the port answers from its own state and the device is not asked.
    if (BridgeContextOf(port)->SendRequestForCommStatus == 0)
        return ORVAMODEM_GetCommStatus(DeviceObject, Irp, Complete);
    *Complete = 0;
    return ORVAMODEM_VendorRequestIn(port, Irp, BRIDGE_REQUEST_COMM_STATUS, BRIDGE_COMM_STATUS_BYTES,
                                     ORVAMODEM_BridgeGetCommStatusDone);
}

/* The port's own status in every case; the device's merged in only from an answer of exactly
 * 19 bytes. The input count stays the port's. */
NTSTATUS ORVAMODEM_BridgeGetCommStatusDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                           PVOID Buffer, ULONG Transferred)
{
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Context);
    // Worked out before the port's status is fetched, because that call is given the same request
    // and may change its IoStatus.
    const BOOLEAN answered = NT_SUCCESS(Irp->IoStatus.Status) && Transferred == BRIDGE_COMM_STATUS_BYTES &&
                             Buffer != NULL;
    // The port's handler expects a completion flag; this local one satisfies it, as the request is
    // already being finished here.
    UCHAR complete = 1;
    const NTSTATUS status = ORVAMODEM_GetCommStatus(Port->DeviceObject, Irp, &complete);
    if (!NT_SUCCESS(status) || !answered)
        return status;
    const UCHAR *device = static_cast<const UCHAR *>(Buffer);
    SERIAL_STATUS *out = ConverterBuffer<SERIAL_STATUS>(Irp);
    // Errors and hold reasons are joined, so a condition seen by either side is reported. All
    // offsets lie within the 19 bytes already checked for; bytes 8 to 11, the device's input
    // count, are passed over.
    out->Errors |= ReadUlong(device);
    out->HoldReasons |= ReadUlong(device + 4);
    const ULONG outQueue = ReadUlong(device + 12);
    // The larger count wins and the two are not added: with 100 in the port, a device count of 260
    // gives 260, and one of 40 leaves 100.
    if (outQueue > out->AmountInOutQueue)
        out->AmountInOutQueue = outQueue;
    out->EofReceived = out->EofReceived || device[16] != 0;
    out->WaitForImmediate = out->WaitForImmediate || device[17] != 0;
    return status;
}

/* The request asks for the output length, at most what a control request can carry. */
NTSTATUS ORVAMODEM_BridgeGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    ULONG length = ConverterOutputLength(Irp);
    if (length < PORT_COMMPROP_BYTES)
        return STATUS_BUFFER_TOO_SMALL;
    // The length has to fit a 16-bit field; a longer one would be cut, so 0x10000 would ask for 0
    // bytes.
    if (length > kMaximumRequestLength)
        length = kMaximumRequestLength;
    *Complete = 0;
    return ORVAMODEM_VendorRequestIn(PortOf(DeviceObject), Irp, BRIDGE_PROPERTIES_REQUEST, length,
                                     ORVAMODEM_BridgeGetPropertiesDone);
}

/* The device's CurrentRxQueue is its MaxRxQueue, taken before that is cleared. */
NTSTATUS ORVAMODEM_BridgeGetPropertiesDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                           PVOID Buffer, ULONG Transferred)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Context);
    // Cleared first so that both failure returns below report no output; only the full success
    // path sets it again.
    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        return Irp->IoStatus.Status;
    if (Transferred < PORT_COMMPROP_BYTES || Buffer == NULL)
        return STATUS_DEVICE_DATA_ERROR;
    // The request asked for no more than the output length, which keeps this copy inside the
    // caller's buffer. Bytes beyond the fixed part are passed on too.
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Buffer, Transferred);
    SERIAL_COMMPROP *properties = ConverterBuffer<SERIAL_COMMPROP>(Irp);
    properties->CurrentRxQueue = properties->MaxRxQueue;
    properties->MaxTxQueue = 0;
    properties->MaxRxQueue = 0;
    properties->CurrentTxQueue = 0;
    // The device gives its highest rate as a number, while SERIAL_COMMPROP expects a mask bit.
    // This changes only the caller's copy, not the block stored at open.
    properties->MaxBaud = ORVAMODEM_BaudToMask(properties->MaxBaud);
    properties->ProvSubType = kProviderSubType;
    // Added to what the device reports, so its own capability bits stay.
    properties->ProvCapabilities |= kTimeoutCapabilities;
    Irp->IoStatus.Information = Transferred;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_BridgePurge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (ConverterInputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG mask = *ConverterBuffer<ULONG>(Irp);
    // The four purge flags fill bits 0 to 3, so 1 to 0xF is accepted. An empty mask and one with a
    // higher bit, such as 0x10, are both refused.
    if (mask == 0 || mask > kPurgeMaskLimit)
        return STATUS_INVALID_PARAMETER;
    PortExtension *port = PortOf(DeviceObject);
    *Complete = 0;
    // The request goes through the purge queue, with CurrentPurge holding the one being worked on.
    // It may therefore finish after this handler returns, which is why *Complete is cleared first.
    return ORVAMODEM_StartOrQueue(port, Irp, &port->PurgeQueue, &port->CurrentPurge, ORVAMODEM_BridgePurgeWorker);
}

NTSTATUS ORVAMODEM_BridgeLsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UCHAR escape = 0;
    const NTSTATUS status = ConverterByteInput(Irp, &escape);
    if (!NT_SUCCESS(status))
        return status;
    // The escape byte fits in the request's value, so no data stage is needed. A request too short
    // to hold it has been turned away above.
    return SendValue(DeviceObject, Irp, Complete, BRIDGE_REQUEST_LSRMST_INSERT, escape, ORVAMODEM_MapRequestStatus);
}

}  /* extern "C" */
