/*
 * The generic serial control-code handlers: they validate, store and report the serial settings
 * of the PortExtension and talk to no device. Settings are read and written under the main spin
 * lock, taken only around the handler's own reads and writes; the wait mask, the statistics and
 * the escape character are accessed without it. Each handler checks the buffer lengths first.
 */
#include <port/control_codes.h>
#include <port/modem_status.h>
#include <port/queues.h>

namespace {

// Each handler checks its request, copies the input to a local, and then reads or changes the
// port's settings inside a MainLockHold; the small getters and the set/clear pairs share
// ReturnSetting, ReturnUlong and ChangeBit. Handlers that finish at once return the final status
// and leave Complete alone. Wait-mask, wait and purge requests clear Complete and pass the request
// to ORVAMODEM_StartOrQueue, whose status they return. Break, XOFF, DTR and RTS are only bits in
// port words here, which the status handlers later translate into serial reasons and states.
constexpr ULONG kEventMaskLimit = 0x1FFF;    /* the last event bit is SERIAL_EV_EVENT2 */
// The four purge flags, abort and clear for each direction, fill the low four bits.
constexpr ULONG kPurgeMaskLimit = 0xF;
constexpr UCHAR kFullDataMask = 0xFF;

// The helpers read the current stack location, so they are valid only while the request is at this
// driver's level.
ULONG InputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}
ULONG CodeOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode; }
// Neither length nor null is checked here, so a handler tests the buffer length before it
// dereferences the result.
template <typename T>
T *BufferOf(PIRP Irp)
{
    return static_cast<T *>(Irp->AssociatedIrp.SystemBuffer);
}

/* The main spin lock for one handler's reads or writes. */
class MainLockHold {
public:
    // The lock is taken on construction and the earlier IRQL kept for the release, so every return
    // path restores it. Code inside a hold runs at DISPATCH_LEVEL, and because the spin lock is
    // not recursive it must not construct a second hold or call something that takes the main
    // lock.
    explicit MainLockHold(PortExtension *Port) : port_(Port), irql_(KeAcquireSpinLockRaiseToDpc(&Port->MainLock)) {}
    ~MainLockHold() { KeReleaseSpinLock(&port_->MainLock, irql_); }
    // A copy would release the same lock twice.
    MainLockHold(const MainLockHold &) = delete;
    MainLockHold &operator=(const MainLockHold &) = delete;

private:
    PortExtension *port_;
    KIRQL irql_;
};

/* Copies a setting into the output under the main spin lock; Information is its size. */
template <typename T>
NTSTATUS ReturnSetting(PortExtension *Port, PIRP Irp, const T &Setting)
{
    // Setting is a reference into the port, so a caller reads nothing by passing it; the value is
    // first read inside the hold below.
    if (OutputLength(Irp) < sizeof(T))
        return STATUS_BUFFER_TOO_SMALL;
    T copy;
    {
        // The inner scope ends the hold before the output buffer is written.
        MainLockHold hold(Port);
        copy = Setting;
    }
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &copy, sizeof copy);
    Irp->IoStatus.Information = sizeof copy;
    return STATUS_SUCCESS;
}

/* A 32-bit answer; Information 4. */
NTSTATUS ReturnUlong(PIRP Irp, ULONG Value)
{
    if (OutputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &Value, sizeof Value);
    Irp->IoStatus.Information = sizeof Value;
    return STATUS_SUCCESS;
}

/* A handflow test that refuses a line change (the line belongs to a handshake mode). */
typedef BOOLEAN LineRefusal(const SERIAL_HANDFLOW &Handflow);

// The DTR mode is a field of two bits, so the masked value is compared as a whole instead of
// testing one bit.
BOOLEAN DtrHandshake(const SERIAL_HANDFLOW &Handflow)
{
    return (Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
}

BOOLEAN RtsHandshakeOrToggle(const SERIAL_HANDFLOW &Handflow)
{
    // Handshake and toggle are separate values of one RTS field. Toggle has both bits of the field
    // set, so a test for the handshake bit alone could not tell them apart.
    const ULONG rts = Handflow.FlowReplace & SERIAL_RTS_MASK;
    return rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE;
}

/* Sets Bit of Word when the request's code is SetCode, clears it otherwise, under the main spin
 * lock; refused (nothing changed) when Refused says so of the handflow in the same hold. */
NTSTATUS ChangeBit(PortExtension *Port, PIRP Irp, ULONG *Word, ULONG Bit, ULONG SetCode, LineRefusal *Refused = NULL)
{
    // The hold spans both the refusal test and the change, so a new handflow cannot slip in
    // between them.
    MainLockHold hold(Port);
    if (Refused != NULL && Refused(Port->Handflow))
        return STATUS_INVALID_PARAMETER;
    if (CodeOf(Irp) == SetCode)
        *Word |= Bit;
    else
        *Word &= ~Bit;
    return STATUS_SUCCESS;
}

/* A flow limit is a count of bytes the ring can hold, unless the heuristics allow more. */
BOOLEAN FlowLimitValid(const PortExtension *Port, LONG Limit)
{
    // This must come before the cast: -1 would become 0xFFFFFFFF, which the heuristics bit would
    // let through. With a ring of 4096 bytes, 4096 passes and 4097 needs that bit.
    if (Limit < 0)
        return FALSE;
    return (ULONG)Limit <= Port->RingSize || (Port->EnableXonXoffProcessingHeuristics & XONXOFF_LIMITS_ABOVE_RING) != 0;
}

// Pairs a hold bit of the port with the reason reported for it; ORVAMODEM_GetCommStatus walks both
// tables.
struct HoldReason {
    ULONG Bit;
    ULONG Reason;
};
const HoldReason kTransmitHoldReasons[] = {
    {TX_HOLD_CTS, SERIAL_TX_WAITING_FOR_CTS}, {TX_HOLD_DSR, SERIAL_TX_WAITING_FOR_DSR},
    {TX_HOLD_DCD, SERIAL_TX_WAITING_FOR_DCD}, {TX_HOLD_XON, SERIAL_TX_WAITING_FOR_XON},
    {TX_HOLD_BREAK, SERIAL_TX_WAITING_ON_BREAK},
};
const HoldReason kReceiveHoldReasons[] = {
    {RX_HOLD_DSR, SERIAL_RX_WAITING_FOR_DSR},
    {RX_HOLD_XOFF_SENT, SERIAL_TX_WAITING_XOFF_SENT},
};

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_SetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(SERIAL_BAUD_RATE))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = BufferOf<SERIAL_BAUD_RATE>(Irp)->BaudRate;
    // Zero is the only rate refused here; other values are stored as given.
    if (rate == 0)
        return STATUS_INVALID_PARAMETER;
    PortExtension *port = PortOf(DeviceObject);
    MainLockHold hold(port);
    port->BaudRate = rate;
    return STATUS_SUCCESS;
}

/* The sizes are ignored. */
NTSTATUS ORVAMODEM_SetQueueSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Complete);
    return InputLength(Irp) < sizeof(SERIAL_QUEUE_SIZE) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_SetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(SERIAL_LINE_CONTROL))
        return STATUS_BUFFER_TOO_SMALL;
    // The copy makes the check and the store work on the same values, and the buffer is not
    // touched under the lock.
    const SERIAL_LINE_CONTROL line = *BufferOf<SERIAL_LINE_CONTROL>(Irp);
    PortExtension *port = PortOf(DeviceObject);
    // The check runs before the hold is taken, and a refused line control leaves all the old
    // settings in place.
    NTSTATUS status = ORVAMODEM_CheckLineControl(port, &line);
    if (!NT_SUCCESS(status))
        return status;
    MainLockHold hold(port);
    ORVAMODEM_StoreLineControl(port, &line);
    return STATUS_SUCCESS;
}

// The limits come from the same ORVAMODEM_FillProperties that answers the properties request, so
// what is accepted follows what the port advertises.
NTSTATUS ORVAMODEM_CheckLineControl(PortExtension *Port, const SERIAL_LINE_CONTROL *Line)
{
    SERIAL_COMMPROP properties;
    ORVAMODEM_FillProperties(Port, &properties);
    return ORVAMODEM_LineControlAllowed(Line, properties.SettableData, properties.SettableStopParity)
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
}

// Takes no lock itself; ORVAMODEM_SetLineControl calls it inside its hold so that the fields
// change together. The line control must have been checked first, since the word length is used as
// a shift count.
VOID ORVAMODEM_StoreLineControl(PortExtension *Port, const SERIAL_LINE_CONTROL *Line)
{
    Port->WordLength = Line->WordLength;
    Port->StopBitsCode = Line->StopBits;
    Port->ParityCode = Line->Parity;
    // Seven data bits give (1 << 7) - 1 = 0x7F and eight give 0xFF. With masking suppressed the
    // full mask is used whatever the word length.
    Port->DataMask = Port->SuppressDataMasking != 0 ? kFullDataMask : (UCHAR)((1u << Line->WordLength) - 1);
}

NTSTATUS ORVAMODEM_SetBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    // Break is kept as a transmit hold, which ORVAMODEM_GetCommStatus reports as waiting on break.
    // No handflow mode refuses it.
    return ChangeBit(port, Irp, &port->TransmitHold, TX_HOLD_BREAK, IOCTL_SERIAL_SET_BREAK_ON);
}

/* Counts the character as transmitted; nothing is sent. */
NTSTATUS ORVAMODEM_ImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(UCHAR))
        return STATUS_BUFFER_TOO_SMALL;
    PortOf(DeviceObject)->Stats.TransmittedCount++;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_SetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(SERIAL_TIMEOUTS))
        return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_TIMEOUTS timeouts = *BufferOf<SERIAL_TIMEOUTS>(Irp);
    // Only the combination of all three at MAXULONG is refused; a MAXULONG interval with both
    // totals zero is stored.
    if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
        timeouts.ReadTotalTimeoutConstant == MAXULONG)
        return STATUS_INVALID_PARAMETER;
    PortExtension *port = PortOf(DeviceObject);
    MainLockHold hold(port);
    port->Timeouts = timeouts;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_GetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    return ReturnSetting(port, Irp, port->Timeouts);
}

/* Refused while the handflow hands DTR to the handshake. */
NTSTATUS ORVAMODEM_SetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    return ChangeBit(port, Irp, &port->LineState, LINE_STATE_DTR, IOCTL_SERIAL_SET_DTR, DtrHandshake);
}

/* Refused while the handflow hands RTS to the handshake or the transmit toggle. */
NTSTATUS ORVAMODEM_SetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    return ChangeBit(port, Irp, &port->LineState, LINE_STATE_RTS, IOCTL_SERIAL_SET_RTS, RtsHandshakeOrToggle);
}

NTSTATUS ORVAMODEM_SetXoffXon(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    // XOFF sets the hold and the other code lifts it, as if the character had come from the far
    // end; the status then shows waiting for XON.
    return ChangeBit(port, Irp, &port->TransmitHold, TX_HOLD_XON, IOCTL_SERIAL_SET_XOFF);
}

NTSTATUS ORVAMODEM_GetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    return ReturnUlong(Irp, PortOf(DeviceObject)->WaitMask);
}

NTSTATUS ORVAMODEM_SetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (InputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    // Checked before queuing, so a bad mask fails at once: 0x1000 passes, 0x2000 does not. A zero
    // mask is valid.
    if (*BufferOf<ULONG>(Irp) & ~kEventMaskLimit)
        return STATUS_INVALID_PARAMETER;
    PortExtension *port = PortOf(DeviceObject);
    *Complete = 0;
    // Setting the mask and waiting on it share one queue, one current slot and one start routine,
    // so the two kinds of request are serialised against each other.
    return ORVAMODEM_StartOrQueue(port, Irp, &port->MaskQueue, &port->CurrentMask, ORVAMODEM_StartMaskIrp);
}

NTSTATUS ORVAMODEM_WaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    // The wait's answer is a 32-bit event mask, so room for it is required before the request may
    // be queued.
    if (OutputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    *Complete = 0;
    return ORVAMODEM_StartOrQueue(port, Irp, &port->MaskQueue, &port->CurrentMask, ORVAMODEM_StartMaskIrp);
}

NTSTATUS ORVAMODEM_Purge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (InputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG mask = *BufferOf<ULONG>(Irp);
    // At least one flag is needed and none outside the low four bits: 0x5 passes, 0 and 0x10 fail.
    if (mask == 0 || (mask & ~kPurgeMaskLimit) != 0)
        return STATUS_INVALID_PARAMETER;
    PortExtension *port = PortOf(DeviceObject);
    *Complete = 0;
    // Purges have their own queue and current slot, apart from the mask requests. Complete is
    // cleared only on this path; the failures above leave it as the caller set it.
    return ORVAMODEM_StartOrQueue(port, Irp, &port->PurgeQueue, &port->CurrentPurge, ORVAMODEM_PurgeWorker);
}

NTSTATUS ORVAMODEM_GetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    return ReturnSetting(port, Irp, port->BaudRate);
}

NTSTATUS ORVAMODEM_GetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (OutputLength(Irp) < sizeof(SERIAL_LINE_CONTROL))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    // The three values are separate port fields, so ReturnSetting does not fit. Reading them in
    // one hold keeps the answer from mixing an old and a new line control.
    SERIAL_LINE_CONTROL line;
    {
        MainLockHold hold(port);
        line.StopBits = port->StopBitsCode;
        line.Parity = port->ParityCode;
        line.WordLength = port->WordLength;
    }
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &line, sizeof line);
    Irp->IoStatus.Information = sizeof line;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_GetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    return ReturnSetting(port, Irp, port->Chars);
}

/* Refused when the escape character is one of the new flow-control characters. */
NTSTATUS ORVAMODEM_SetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(SERIAL_CHARS))
        return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_CHARS chars = *BufferOf<SERIAL_CHARS>(Irp);
    PortExtension *port = PortOf(DeviceObject);
    MainLockHold hold(port);
    // An escape character of zero means none is set, so it never conflicts. With escape 0x11, an
    // XonChar of 0x11 is refused and the old characters stay.
    if (port->EscapeChar != 0 && (port->EscapeChar == chars.XonChar || port->EscapeChar == chars.XoffChar))
        return STATUS_INVALID_PARAMETER;
    port->Chars = chars;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_GetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    PortExtension *port = PortOf(DeviceObject);
    return ReturnSetting(port, Irp, port->Handflow);
}

/* Validates the handflow, stores it and lets the line state follow its DTR and RTS modes. The
 * personalities' handlers that send the line state to the device call this one first. */
NTSTATUS ORVAMODEM_SetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(SERIAL_HANDFLOW))
        return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_HANDFLOW flow = *BufferOf<SERIAL_HANDFLOW>(Irp);
    PortExtension *port = PortOf(DeviceObject);
    // The DTR field with both bits set is no defined mode. The flow limits are checked against the
    // ring before the lock is taken.
    if ((flow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 || (flow.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
        (flow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || !FlowLimitValid(port, flow.XonLimit) ||
        !FlowLimitValid(port, flow.XoffLimit))
        return STATUS_INVALID_PARAMETER;
    MainLockHold hold(port);
    // Error-character replacement cannot be combined with an escape character. The test sits in
    // the same hold as the store and before it, so a refusal changes nothing.
    if (port->EscapeChar != 0 && (flow.FlowReplace & SERIAL_ERROR_CHAR) != 0)
        return STATUS_INVALID_PARAMETER;
    port->Handflow = flow;
    // Both line bits are cleared first so that a line the new modes do not raise goes off; the
    // word's other bits survive.
    port->LineState = (port->LineState & ~(LINE_STATE_DTR | LINE_STATE_RTS)) | ORVAMODEM_LineStateOf(&flow);
    return STATUS_SUCCESS;
}

/* The line bits of the reported status go through the modem-status update, whose byte is the
 * answer: the change bits of an earlier update are cleared by it. */
NTSTATUS ORVAMODEM_GetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    // Tested before the update rather than left to ReturnUlong, as a short buffer must not use up
    // the change bits.
    if (OutputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    ULONG reported;
    {
        // The hold has to end here because ORVAMODEM_UpdateModemStatus takes the main spin lock
        // itself.
        MainLockHold hold(port);
        reported = port->ReportedModemStatus;
    }
    // Feeding the current line bits back in asks for no line change; the masking keeps old change
    // bits out of the input.
    const UCHAR status = ORVAMODEM_UpdateModemStatus(DeviceObject, Irp, (UCHAR)(reported & MODEM_STATUS_LINES));
    return ReturnUlong(Irp, status);
}

/* Reports and clears the error word; the input count is kept for the purge heuristics. */
NTSTATUS ORVAMODEM_GetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (OutputLength(Irp) < sizeof(SERIAL_STATUS))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    SERIAL_STATUS status;
    // Hold reasons are ORed in below and need a zero start, and the whole structure, padding
    // included, is copied to the caller.
    RtlZeroMemory(&status, sizeof status);
    {
        MainLockHold hold(port);
        // Reading and clearing in one hold means an error recorded under the lock is reported once
        // and not lost.
        status.Errors = port->ErrorWord;
        port->ErrorWord = 0;
        status.AmountInInQueue = RingBytesHeld(port->Ring);
        port->LastReportedInQueue = status.AmountInInQueue;
        status.AmountInOutQueue = port->QueuedOutputCount;
        // The part of the current write already gone is taken off the queued count: with 100
        // queued and a 60-byte write that has 20 left, 40 are subtracted and 60 reported. With no
        // bytes left nothing is subtracted.
        if (port->CurrentWrite != NULL && port->WriteBytesLeft != 0)
            status.AmountInOutQueue -= port->WriteLength - port->WriteBytesLeft;
        status.EofReceived = FALSE;
        status.WaitForImmediate = port->ImmediateCharCount != 0;
        // Several holds can be active at once, and each adds its reason to the same word.
        for (const HoldReason &r : kTransmitHoldReasons) {
            if (port->TransmitHold & r.Bit)
                status.HoldReasons |= r.Reason;
        }
        for (const HoldReason &r : kReceiveHoldReasons) {
            if (port->ReceiveHold & r.Bit)
                status.HoldReasons |= r.Reason;
        }
    }
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &status, sizeof status);
    Irp->IoStatus.Information = sizeof status;
    return STATUS_SUCCESS;
}

/* Validated and completed at once; never queued. */
NTSTATUS ORVAMODEM_XoffCounter(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(SERIAL_XOFF_COUNTER))
        return STATUS_BUFFER_TOO_SMALL;
    // Counter is signed, so negative counts are refused along with zero.
    return BufferOf<SERIAL_XOFF_COUNTER>(Irp)->Counter <= 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_GetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    // ORVAMODEM_FillProperties is given no length, so this test is what guarantees room for the
    // answer.
    if (OutputLength(Irp) < PORT_COMMPROP_BYTES)
        return STATUS_BUFFER_TOO_SMALL;
    ORVAMODEM_FillProperties(PortOf(DeviceObject), Irp->AssociatedIrp.SystemBuffer);
    Irp->IoStatus.Information = PORT_COMMPROP_BYTES;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_GetDtrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (OutputLength(Irp) < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    PortExtension *port = PortOf(DeviceObject);
    ULONG state;
    {
        MainLockHold hold(port);
        // The word also carries other line bits, which the mask keeps out; DTR and RTS already sit
        // at the positions the serial interface defines.
        state = port->LineState & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    }
    return ReturnUlong(Irp, state);
}

/* The byte becomes the escape character, unchecked against the flow-control characters. */
NTSTATUS ORVAMODEM_LsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (InputLength(Irp) < sizeof(UCHAR))
        return STATUS_BUFFER_TOO_SMALL;
    if (Irp->AssociatedIrp.SystemBuffer == NULL)
        return STATUS_INVALID_PARAMETER;
    // Storing zero turns the escape character off, which also lifts the refusals in
    // ORVAMODEM_SetChars and ORVAMODEM_SetHandflow.
    PortOf(DeviceObject)->EscapeChar = *BufferOf<UCHAR>(Irp);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_ConfigSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Complete);
    // The answer is a size of zero, yet the caller still needs a four-byte buffer and gets
    // Information 4.
    return ReturnUlong(Irp, 0);
}

/* STATUS_NOT_SUPPORTED reaches the caller unchanged. */
NTSTATUS ORVAMODEM_NotSupported(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ORVAMODEM_GetStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    if (OutputLength(Irp) < sizeof(SERIALPERF_STATS))
        return STATUS_BUFFER_TOO_SMALL;
    // The whole block is copied, including the transmitted count that ORVAMODEM_ImmediateChar
    // raises.
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &PortOf(DeviceObject)->Stats, sizeof(SERIALPERF_STATS));
    Irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_ClearStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    // Only the counters are reset; the error word is cleared by ORVAMODEM_GetCommStatus instead.
    RtlZeroMemory(&PortOf(DeviceObject)->Stats, sizeof(SERIALPERF_STATS));
    return STATUS_SUCCESS;
}

}  /* extern "C" */
