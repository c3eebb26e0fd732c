/* The UART bridge's constants: the AltModemStatus remap, UartBridgePersonality and its
 * SerialIoctlTable. */
#include "converters.h"

extern "C" {

/* Bits 0 to 5 of the device's status byte moved: 0 -> 1, 1 -> 4 (CTS), 2 -> 0, 3 -> 5 (DSR),
 * 4 -> 6 (RI), 5 -> 7 (DCD). */
const UCHAR BridgeAltModemStatusMap[64] = {
    0x00, 0x02, 0x10, 0x12, 0x01, 0x03, 0x11, 0x13,  /* 0x00-0x07 */
    0x20, 0x22, 0x30, 0x32, 0x21, 0x23, 0x31, 0x33,  /* 0x08-0x0F */
    0x40, 0x42, 0x50, 0x52, 0x41, 0x43, 0x51, 0x53,  /* 0x10-0x17 */
    0x60, 0x62, 0x70, 0x72, 0x61, 0x63, 0x71, 0x73,  /* 0x18-0x1F */
    0x80, 0x82, 0x90, 0x92, 0x81, 0x83, 0x91, 0x93,  /* 0x20-0x27 */
    0xA0, 0xA2, 0xB0, 0xB2, 0xA1, 0xA3, 0xB1, 0xB3,  /* 0x28-0x2F */
    0xC0, 0xC2, 0xD0, 0xD2, 0xC1, 0xC3, 0xD1, 0xD3,  /* 0x30-0x37 */
    0xE0, 0xE2, 0xF0, 0xF2, 0xE1, 0xE3, 0xF1, 0xF3,  /* 0x38-0x3F */
};

SerialIoctlHandler *const UartBridgeSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT] = {
    ORVAMODEM_BridgeSetBaudRate,     /* 0  IOCTL_SERIAL_SET_BAUD_RATE */
    ORVAMODEM_SetQueueSize,          /* 1  IOCTL_SERIAL_SET_QUEUE_SIZE */
    ORVAMODEM_BridgeSetLineControl,  /* 2  IOCTL_SERIAL_SET_LINE_CONTROL */
    ORVAMODEM_BridgeSetBreakOn,      /* 3  IOCTL_SERIAL_SET_BREAK_ON */
    ORVAMODEM_BridgeSetBreakOff,     /* 4  IOCTL_SERIAL_SET_BREAK_OFF */
    ORVAMODEM_BridgeImmediateChar,   /* 5  IOCTL_SERIAL_IMMEDIATE_CHAR */
    ORVAMODEM_SetTimeouts,           /* 6  IOCTL_SERIAL_SET_TIMEOUTS */
    ORVAMODEM_GetTimeouts,           /* 7  IOCTL_SERIAL_GET_TIMEOUTS */
    ORVAMODEM_BridgeSetDtr,          /* 8  IOCTL_SERIAL_SET_DTR */
    ORVAMODEM_BridgeSetDtr,          /* 9  IOCTL_SERIAL_CLR_DTR */
    ORVAMODEM_BridgeResetDevice,     /* 10 IOCTL_SERIAL_RESET_DEVICE */
    ORVAMODEM_BridgeSetRts,          /* 11 IOCTL_SERIAL_SET_RTS */
    ORVAMODEM_BridgeSetRts,          /* 12 IOCTL_SERIAL_CLR_RTS */
    ORVAMODEM_BridgeSetXoff,         /* 13 IOCTL_SERIAL_SET_XOFF */
    ORVAMODEM_BridgeSetXon,          /* 14 IOCTL_SERIAL_SET_XON */
    ORVAMODEM_GetWaitMask,           /* 15 IOCTL_SERIAL_GET_WAIT_MASK */
    ORVAMODEM_SetWaitMask,           /* 16 IOCTL_SERIAL_SET_WAIT_MASK */
    ORVAMODEM_WaitOnMask,            /* 17 IOCTL_SERIAL_WAIT_ON_MASK */
    ORVAMODEM_BridgePurge,           /* 18 IOCTL_SERIAL_PURGE */
    ORVAMODEM_GetBaudRate,           /* 19 IOCTL_SERIAL_GET_BAUD_RATE */
    ORVAMODEM_GetLineControl,        /* 20 IOCTL_SERIAL_GET_LINE_CONTROL */
    ORVAMODEM_GetChars,              /* 21 IOCTL_SERIAL_GET_CHARS */
    ORVAMODEM_BridgeSetChars,        /* 22 IOCTL_SERIAL_SET_CHARS */
    ORVAMODEM_GetHandflow,           /* 23 IOCTL_SERIAL_GET_HANDFLOW */
    ORVAMODEM_BridgeSetHandflow,     /* 24 IOCTL_SERIAL_SET_HANDFLOW */
    ORVAMODEM_BridgeGetModemStatus,  /* 25 IOCTL_SERIAL_GET_MODEMSTATUS */
    ORVAMODEM_BridgeGetCommStatus,   /* 26 IOCTL_SERIAL_GET_COMMSTATUS */
    ORVAMODEM_XoffCounter,           /* 27 IOCTL_SERIAL_XOFF_COUNTER */
    ORVAMODEM_BridgeGetProperties,   /* 28 IOCTL_SERIAL_GET_PROPERTIES */
    ORVAMODEM_GetDtrRts,             /* 29 IOCTL_SERIAL_GET_DTRRTS */
    ORVAMODEM_BridgeLsrMstInsert,    /* 30 IOCTL_SERIAL_LSRMST_INSERT */
    ORVAMODEM_ConfigSize,            /* 31 IOCTL_SERIAL_CONFIG_SIZE */
    ORVAMODEM_NotSupported,          /* 32 IOCTL_SERIAL_GET_COMMCONFIG */
    ORVAMODEM_NotSupported,          /* 33 IOCTL_SERIAL_SET_COMMCONFIG */
    ORVAMODEM_GetStats,              /* 34 IOCTL_SERIAL_GET_STATS */
    ORVAMODEM_ClearStats,            /* 35 IOCTL_SERIAL_CLEAR_STATS */
};

const PortPersonality UartBridgePersonality = {
    PORT_PERSONALITY_SIGNATURE,      /* Signature */
    UartBridgeSerialIoctlTable,      /* IoctlTable */
    SERIAL_IOCTL_SLOT_COUNT,         /* IoctlSlotCount */
    ORVAMODEM_BridgeStartDevice,     /* 1 start */
    NULL,                            /* 2 stop */
    ORVAMODEM_BridgeOpen,            /* 3 open */
    ORVAMODEM_BridgeClose,           /* 4 close */
    NULL,                            /* 5 build receive transfer */
    NULL,                            /* 6 receive filter */
    ORVAMODEM_ReturnSuccess,         /* 7 spare */
    NULL,                            /* 8 build transmit transfer */
    NULL,                            /* 9 transmit delivered length */
    ORVAMODEM_GetDataPipes,          /* 10 get data pipes */
    ORVAMODEM_OpenDataPipes,         /* 11 open data interface */
    ORVAMODEM_StartRx,               /* 12 start receive */
    ORVAMODEM_CheckRxSpace,          /* 13 check receive space */
    ORVAMODEM_RestartRx,             /* 14 restart receive */
    ORVAMODEM_KillRxIrp,             /* 15 stop receive */
    NULL,                            /* 16 send AT command */
    PORT_PERSONALITY_END_SIGNATURE,  /* EndSignature */
};

}  /* extern "C" */
