/* The line-control check both converters make against the masks their properties allow. */
#include "converters.h"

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

BOOLEAN Allowed(ULONG Bit, ULONG Mask) { return Bit != 0 && (Bit & Mask) != 0; }

}  // namespace

extern "C" {

BOOLEAN ORVAMODEM_ConverterLineAllowed(const SERIAL_LINE_CONTROL *Line, ULONG SettableData, ULONG SettableStopParity)
{
    return Allowed(ORVAMODEM_DataBitsToMask(Line->WordLength), SettableData) &&
           Allowed(ORVAMODEM_ParityToMask(Line->Parity), SettableStopParity) &&
           Allowed(StopBitsToMask(Line->StopBits), SettableStopParity);
}

}  /* extern "C" */
