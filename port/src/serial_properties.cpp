/*
 * The generic SERIAL_COMMPROP and the conversions of line settings and baud rates into the
 * SERIAL_* capability bits, with the baud-rate check the personalities share. Pure logic; any
 * IRQL up to DISPATCH_LEVEL, no lock.
 */
#include <port/control_codes.h>

namespace {

/* The SERIAL_STOPBITS_* bit of a stop-bits code, 0 for any other. */
ULONG StopBitsToMask(UCHAR StopBits)
{
    switch (StopBits) {
    case STOP_BIT_1: return SERIAL_STOPBITS_10;
    case STOP_BITS_1_5: return SERIAL_STOPBITS_15;
    case STOP_BITS_2: return SERIAL_STOPBITS_20;
    default: return 0;
    }
}

BOOLEAN BitAllowed(ULONG Bit, ULONG Mask) { return Bit != 0 && (Bit & Mask) != 0; }

/* A standard rate and its SERIAL_BAUD_* bit. */
struct BaudBit {
    ULONG Rate;
    ULONG Bit;
};

const BaudBit kBaudBits[] = {
    {75, SERIAL_BAUD_075},      {110, SERIAL_BAUD_110},     {134, SERIAL_BAUD_134_5},  {150, SERIAL_BAUD_150},
    {300, SERIAL_BAUD_300},     {600, SERIAL_BAUD_600},     {1200, SERIAL_BAUD_1200},  {1800, SERIAL_BAUD_1800},
    {2400, SERIAL_BAUD_2400},   {4800, SERIAL_BAUD_4800},   {7200, SERIAL_BAUD_7200},  {9600, SERIAL_BAUD_9600},
    {14400, SERIAL_BAUD_14400}, {19200, SERIAL_BAUD_19200}, {38400, SERIAL_BAUD_38400}, {56000, SERIAL_BAUD_56K},
    {128000, SERIAL_BAUD_128K}, {115200, SERIAL_BAUD_115200}, {57600, SERIAL_BAUD_57600},
};

/* The standard rate of a SERIAL_BAUD_* bit, or 0 for a bit without one. */
ULONG RateOfBit(ULONG Bit)
{
    for (const BaudBit &b : kBaudBits) {
        if (b.Bit == Bit)
            return b.Rate;
    }
    return 0;
}

/* Every standard rate's bit up to Maximum. */
ULONG BitsUpTo(ULONG Maximum)
{
    ULONG bits = 0;
    for (const BaudBit &b : kBaudBits) {
        if (b.Rate <= Maximum)
            bits |= b.Bit;
    }
    return bits;
}

}  // namespace

extern "C" {

VOID ORVAMODEM_FillProperties(PortExtension *Port, PVOID Buffer)
{
    static_assert(sizeof(SERIAL_COMMPROP) == PORT_COMMPROP_BYTES, "the generic SERIAL_COMMPROP is 64 bytes");
    auto *p = static_cast<PSERIAL_COMMPROP>(Buffer);
    RtlZeroMemory(p, PORT_COMMPROP_BYTES);
    p->PacketLength = (USHORT)PORT_COMMPROP_BYTES;
    p->PacketVersion = PORT_COMMPROP_VERSION;
    p->ServiceMask = SERIAL_SP_SERIALCOMM;
    p->MaxBaud = SERIAL_BAUD_USER;
    p->ProvSubType = SERIAL_SP_RS232;
    p->ProvCapabilities = PORT_PROVIDER_CAPABILITIES;
    p->SettableParams = PORT_SETTABLE_PARAMETERS;
    p->SettableBaud = PORT_SETTABLE_BAUD;
    p->SettableData = (USHORT)PORT_SETTABLE_DATA;
    p->SettableStopParity = (USHORT)PORT_SETTABLE_STOP_PARITY;
    p->CurrentRxQueue = Port->RingSize;
}

ULONG ORVAMODEM_LineStateOf(const SERIAL_HANDFLOW *Handflow)
{
    ULONG state = 0;
    const ULONG dtr = Handflow->ControlHandShake & SERIAL_DTR_MASK;
    if (dtr == SERIAL_DTR_CONTROL || dtr == SERIAL_DTR_HANDSHAKE)
        state |= LINE_STATE_DTR;
    const ULONG rts = Handflow->FlowReplace & SERIAL_RTS_MASK;
    if (rts == SERIAL_RTS_CONTROL || rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE)
        state |= LINE_STATE_RTS;
    return state;
}

ULONG ORVAMODEM_DataBitsToMask(UCHAR WordLength)
{
    switch (WordLength) {
    case 5: return SERIAL_DATABITS_5;
    case 6: return SERIAL_DATABITS_6;
    case 7: return SERIAL_DATABITS_7;
    case 8: return SERIAL_DATABITS_8;
    case 16: return SERIAL_DATABITS_16;
    default: return 0;
    }
}

BOOLEAN ORVAMODEM_LineControlAllowed(const SERIAL_LINE_CONTROL *Line, ULONG SettableData, ULONG SettableStopParity)
{
    return BitAllowed(ORVAMODEM_DataBitsToMask(Line->WordLength), SettableData) &&
           BitAllowed(ORVAMODEM_ParityToMask(Line->Parity), SettableStopParity) &&
           BitAllowed(StopBitsToMask(Line->StopBits), SettableStopParity);
}

ULONG ORVAMODEM_ParityToMask(UCHAR Parity)
{
    switch (Parity) {
    case NO_PARITY: return SERIAL_PARITY_NONE;
    case ODD_PARITY: return SERIAL_PARITY_ODD;
    case EVEN_PARITY: return SERIAL_PARITY_EVEN;
    case MARK_PARITY: return SERIAL_PARITY_MARK;
    case SPACE_PARITY: return SERIAL_PARITY_SPACE;
    default: return 0;
    }
}

ULONG ORVAMODEM_BaudToMask(ULONG Rate)
{
    for (const BaudBit &b : kBaudBits) {
        if (b.Rate == Rate)
            return b.Bit;
    }
    return SERIAL_BAUD_USER;
}

/* A single-bit mask is a maximum: every standard rate up to it (SERIAL_BAUD_USER alone: any
 * rate). Otherwise the rate's own bit, or SERIAL_BAUD_USER for a non-standard one, must be set. */
NTSTATUS ORVAMODEM_CheckBaudRate(ULONG Rate, ULONG SettableBaud)
{
    if (Rate == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG allowed = SettableBaud;
    if (SettableBaud != 0 && (SettableBaud & (SettableBaud - 1)) == 0) {
        if (SettableBaud == SERIAL_BAUD_USER)
            return STATUS_SUCCESS;
        const ULONG maximum = RateOfBit(SettableBaud);
        if (Rate > maximum)
            return STATUS_INVALID_PARAMETER;
        allowed = BitsUpTo(maximum);
    }
    return (ORVAMODEM_BaudToMask(Rate) & allowed) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  /* extern "C" */
