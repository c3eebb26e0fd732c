/*
 * FixedSerialIoctlTable: the handler of each serial control code in the OBEX and diagnostic-serial
 * builds (slot = function number - 1): DefaultSerialIoctlTable with the rate, line, immediate
 * character, modem status and properties slots their own. DTR, RTS, break, handflow and the rest
 * only change the port's local state.
 */
#include <port/control_codes.h>
#include <port/fillers.h>
#include <port/fixed_port.h>

extern "C" SerialIoctlHandler *const FixedSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT] = {
    ORVAMODEM_FixedSetBaudRate,      /* 0  IOCTL_SERIAL_SET_BAUD_RATE */
    ORVAMODEM_SetQueueSize,          /* 1  IOCTL_SERIAL_SET_QUEUE_SIZE */
    ORVAMODEM_FixedSetLineControl,   /* 2  IOCTL_SERIAL_SET_LINE_CONTROL */
    ORVAMODEM_SetBreak,              /* 3  IOCTL_SERIAL_SET_BREAK_ON */
    ORVAMODEM_SetBreak,              /* 4  IOCTL_SERIAL_SET_BREAK_OFF */
    ORVAMODEM_FixedImmediateChar,    /* 5  IOCTL_SERIAL_IMMEDIATE_CHAR */
    ORVAMODEM_SetTimeouts,           /* 6  IOCTL_SERIAL_SET_TIMEOUTS */
    ORVAMODEM_GetTimeouts,           /* 7  IOCTL_SERIAL_GET_TIMEOUTS */
    ORVAMODEM_SetDtr,                /* 8  IOCTL_SERIAL_SET_DTR */
    ORVAMODEM_SetDtr,                /* 9  IOCTL_SERIAL_CLR_DTR */
    ORVAMODEM_ReturnSuccess,         /* 10 IOCTL_SERIAL_RESET_DEVICE */
    ORVAMODEM_SetRts,                /* 11 IOCTL_SERIAL_SET_RTS */
    ORVAMODEM_SetRts,                /* 12 IOCTL_SERIAL_CLR_RTS */
    ORVAMODEM_SetXoffXon,            /* 13 IOCTL_SERIAL_SET_XOFF */
    ORVAMODEM_SetXoffXon,            /* 14 IOCTL_SERIAL_SET_XON */
    ORVAMODEM_GetWaitMask,           /* 15 IOCTL_SERIAL_GET_WAIT_MASK */
    ORVAMODEM_SetWaitMask,           /* 16 IOCTL_SERIAL_SET_WAIT_MASK */
    ORVAMODEM_WaitOnMask,            /* 17 IOCTL_SERIAL_WAIT_ON_MASK */
    ORVAMODEM_Purge,                 /* 18 IOCTL_SERIAL_PURGE */
    ORVAMODEM_GetBaudRate,           /* 19 IOCTL_SERIAL_GET_BAUD_RATE */
    ORVAMODEM_GetLineControl,        /* 20 IOCTL_SERIAL_GET_LINE_CONTROL */
    ORVAMODEM_GetChars,              /* 21 IOCTL_SERIAL_GET_CHARS */
    ORVAMODEM_SetChars,              /* 22 IOCTL_SERIAL_SET_CHARS */
    ORVAMODEM_GetHandflow,           /* 23 IOCTL_SERIAL_GET_HANDFLOW */
    ORVAMODEM_SetHandflow,           /* 24 IOCTL_SERIAL_SET_HANDFLOW */
    ORVAMODEM_FixedGetModemStatus,   /* 25 IOCTL_SERIAL_GET_MODEMSTATUS */
    ORVAMODEM_GetCommStatus,         /* 26 IOCTL_SERIAL_GET_COMMSTATUS */
    ORVAMODEM_XoffCounter,           /* 27 IOCTL_SERIAL_XOFF_COUNTER */
    ORVAMODEM_FixedGetProperties,    /* 28 IOCTL_SERIAL_GET_PROPERTIES */
    ORVAMODEM_GetDtrRts,             /* 29 IOCTL_SERIAL_GET_DTRRTS */
    ORVAMODEM_LsrMstInsert,          /* 30 IOCTL_SERIAL_LSRMST_INSERT */
    ORVAMODEM_ConfigSize,            /* 31 IOCTL_SERIAL_CONFIG_SIZE */
    ORVAMODEM_NotSupported,          /* 32 IOCTL_SERIAL_GET_COMMCONFIG */
    ORVAMODEM_NotSupported,          /* 33 IOCTL_SERIAL_SET_COMMCONFIG */
    ORVAMODEM_GetStats,              /* 34 IOCTL_SERIAL_GET_STATS */
    ORVAMODEM_ClearStats,            /* 35 IOCTL_SERIAL_CLEAR_STATS */
};
