/* The KLSI converter's constants: the three SERIAL_COMMPROP templates, the rate lists (a rate's
 * index is its rate code), the variants, KlsiPersonality and its SerialIoctlTable. */
#include "converters.h"

namespace {

/* What the three templates share. */
constexpr USHORT kPacketLength = 0x64;
constexpr USHORT kPacketVersion = 0x0100;
constexpr ULONG kQueueBytes = 0x1000;
constexpr ULONG kProviderCapabilities = 0xC7;
constexpr ULONG kSettableParameters = 0x0F;
constexpr ULONG kSettableBaud = 0x10067F60;
/* "KLSI USB Serial V<generation>.0": twenty characters that fill the template, no terminator. */
#define KLSI_PROVIDER_TEXT(generation) \
    {L'K', L'L', L'S', L'I', L' ', L'U', L'S', L'B', L' ', L'S', L'e', L'r', L'i', L'a', L'l', L' ', L'V', generation, L'.', L'0'}

const ULONG kRates[] = {
    115200,  /* 0 */
    57600,   /* 1 */
    38400,   /* 2 */
    28800,   /* 3 */
    19200,   /* 4 */
    14400,   /* 5 */
    9600,    /* 6 */
    7200,    /* 7 */
    4800,    /* 8 */
    2400,    /* 9 */
    1200,    /* 10 */
    600,     /* 11 */
    230400,  /* 12: protocol 4 only */
};
constexpr ULONG kCommonRateCount = 12;
constexpr ULONG kV3RateCount = 13;

}  // namespace

extern "C" {

const KlsiCommProp KlsiPropertiesV1 = {
    kPacketLength,          /* PacketLength */
    kPacketVersion,         /* PacketVersion */
    1,                      /* ServiceMask */
    0,                      /* Reserved1 */
    kQueueBytes,            /* MaxTxQueue */
    kQueueBytes,            /* MaxRxQueue */
    0x00020000,             /* MaxBaud */
    1,                      /* ProvSubType */
    kProviderCapabilities,  /* ProvCapabilities */
    kSettableParameters,    /* SettableParams */
    kSettableBaud,          /* SettableBaud */
    0x0008,                 /* SettableData: 8 data bits */
    0x0101,                 /* SettableStopParity: 1 stop bit, no parity */
    kQueueBytes,            /* CurrentTxQueue */
    kQueueBytes,            /* CurrentRxQueue */
    0,                      /* ProvSpec1 */
    0,                      /* ProvSpec2 */
    KLSI_PROVIDER_TEXT(L'1'),  /* ProvChar: "KLSI USB Serial V1.0" */
};

const KlsiCommProp KlsiPropertiesV2 = {
    kPacketLength,          /* PacketLength */
    kPacketVersion,         /* PacketVersion */
    1,                      /* ServiceMask */
    0,                      /* Reserved1 */
    kQueueBytes,            /* MaxTxQueue */
    kQueueBytes,            /* MaxRxQueue */
    0x00020000,             /* MaxBaud */
    1,                      /* ProvSubType */
    kProviderCapabilities,  /* ProvCapabilities */
    kSettableParameters,    /* SettableParams */
    kSettableBaud,          /* SettableBaud */
    0x000F,                 /* SettableData: 5 to 8 */
    0x0F05,                 /* SettableStopParity: 1 or 2 stop bits; no, odd, even or mark parity */
    kQueueBytes,            /* CurrentTxQueue */
    kQueueBytes,            /* CurrentRxQueue */
    0,                      /* ProvSpec1 */
    0,                      /* ProvSpec2 */
    KLSI_PROVIDER_TEXT(L'2'),  /* ProvChar: "KLSI USB Serial V2.0" */
};

const KlsiCommProp KlsiPropertiesV3 = {
    kPacketLength,          /* PacketLength */
    kPacketVersion,         /* PacketVersion */
    1,                      /* ServiceMask */
    0,                      /* Reserved1 */
    kQueueBytes,            /* MaxTxQueue */
    kQueueBytes,            /* MaxRxQueue */
    0x10038400,             /* MaxBaud */
    1,                      /* ProvSubType */
    kProviderCapabilities,  /* ProvCapabilities */
    kSettableParameters,    /* SettableParams */
    kSettableBaud,          /* SettableBaud */
    0x000F,                 /* SettableData */
    0x0F05,                 /* SettableStopParity */
    kQueueBytes,            /* CurrentTxQueue */
    kQueueBytes,            /* CurrentRxQueue */
    0,                      /* ProvSpec1 */
    0,                      /* ProvSpec2 */
    KLSI_PROVIDER_TEXT(L'3'),  /* ProvChar: "KLSI USB Serial V3.0" */
};

const KlsiVariant KlsiVariantV1 = {&KlsiPropertiesV1, kRates, kCommonRateCount};  /* any other protocol */
const KlsiVariant KlsiVariantV2 = {&KlsiPropertiesV2, kRates, kCommonRateCount};  /* protocol 2 */
const KlsiVariant KlsiVariantV3 = {&KlsiPropertiesV3, kRates, kV3RateCount};      /* protocol 4 */

SerialIoctlHandler *const KlsiSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT] = {
    ORVAMODEM_KlsiSetBaudRate,      /* 0  IOCTL_SERIAL_SET_BAUD_RATE */
    ORVAMODEM_SetQueueSize,         /* 1  IOCTL_SERIAL_SET_QUEUE_SIZE */
    ORVAMODEM_KlsiSetLineControl,   /* 2  IOCTL_SERIAL_SET_LINE_CONTROL */
    ORVAMODEM_SetBreak,             /* 3  IOCTL_SERIAL_SET_BREAK_ON */
    ORVAMODEM_SetBreak,             /* 4  IOCTL_SERIAL_SET_BREAK_OFF */
    ORVAMODEM_KlsiImmediateChar,    /* 5  IOCTL_SERIAL_IMMEDIATE_CHAR */
    ORVAMODEM_SetTimeouts,          /* 6  IOCTL_SERIAL_SET_TIMEOUTS */
    ORVAMODEM_GetTimeouts,          /* 7  IOCTL_SERIAL_GET_TIMEOUTS */
    ORVAMODEM_KlsiSetDtr,           /* 8  IOCTL_SERIAL_SET_DTR */
    ORVAMODEM_KlsiSetDtr,           /* 9  IOCTL_SERIAL_CLR_DTR */
    ORVAMODEM_ReturnSuccess,        /* 10 IOCTL_SERIAL_RESET_DEVICE */
    ORVAMODEM_KlsiSetRts,           /* 11 IOCTL_SERIAL_SET_RTS */
    ORVAMODEM_KlsiSetRts,           /* 12 IOCTL_SERIAL_CLR_RTS */
    ORVAMODEM_SetXoffXon,           /* 13 IOCTL_SERIAL_SET_XOFF */
    ORVAMODEM_SetXoffXon,           /* 14 IOCTL_SERIAL_SET_XON */
    ORVAMODEM_GetWaitMask,          /* 15 IOCTL_SERIAL_GET_WAIT_MASK */
    ORVAMODEM_SetWaitMask,          /* 16 IOCTL_SERIAL_SET_WAIT_MASK */
    ORVAMODEM_WaitOnMask,           /* 17 IOCTL_SERIAL_WAIT_ON_MASK */
    ORVAMODEM_Purge,                /* 18 IOCTL_SERIAL_PURGE */
    ORVAMODEM_GetBaudRate,          /* 19 IOCTL_SERIAL_GET_BAUD_RATE */
    ORVAMODEM_GetLineControl,       /* 20 IOCTL_SERIAL_GET_LINE_CONTROL */
    ORVAMODEM_GetChars,             /* 21 IOCTL_SERIAL_GET_CHARS */
    ORVAMODEM_SetChars,             /* 22 IOCTL_SERIAL_SET_CHARS */
    ORVAMODEM_GetHandflow,          /* 23 IOCTL_SERIAL_GET_HANDFLOW */
    ORVAMODEM_KlsiSetHandflow,      /* 24 IOCTL_SERIAL_SET_HANDFLOW */
    ORVAMODEM_KlsiGetModemStatus,   /* 25 IOCTL_SERIAL_GET_MODEMSTATUS */
    ORVAMODEM_GetCommStatus,        /* 26 IOCTL_SERIAL_GET_COMMSTATUS */
    ORVAMODEM_XoffCounter,          /* 27 IOCTL_SERIAL_XOFF_COUNTER */
    ORVAMODEM_KlsiGetProperties,    /* 28 IOCTL_SERIAL_GET_PROPERTIES */
    ORVAMODEM_GetDtrRts,            /* 29 IOCTL_SERIAL_GET_DTRRTS */
    ORVAMODEM_LsrMstInsert,         /* 30 IOCTL_SERIAL_LSRMST_INSERT */
    ORVAMODEM_ConfigSize,           /* 31 IOCTL_SERIAL_CONFIG_SIZE */
    ORVAMODEM_NotSupported,         /* 32 IOCTL_SERIAL_GET_COMMCONFIG */
    ORVAMODEM_NotSupported,         /* 33 IOCTL_SERIAL_SET_COMMCONFIG */
    ORVAMODEM_GetStats,             /* 34 IOCTL_SERIAL_GET_STATS */
    ORVAMODEM_ClearStats,           /* 35 IOCTL_SERIAL_CLEAR_STATS */
};

const PortPersonality KlsiPersonality = {
    PORT_PERSONALITY_SIGNATURE,      /* Signature */
    KlsiSerialIoctlTable,            /* IoctlTable */
    SERIAL_IOCTL_SLOT_COUNT,         /* IoctlSlotCount */
    ORVAMODEM_KlsiStartDevice,       /* 1 start */
    NULL,                            /* 2 stop */
    ORVAMODEM_KlsiOpen,              /* 3 open */
    ORVAMODEM_KlsiClose,             /* 4 close */
    ORVAMODEM_KlsiBuildRxUrb,        /* 5 build receive transfer */
    ORVAMODEM_KlsiDecodeRx,          /* 6 receive filter */
    ORVAMODEM_ReturnSuccess,         /* 7 spare */
    ORVAMODEM_KlsiBuildTxUrb,        /* 8 build transmit transfer */
    ORVAMODEM_KlsiTxDelivered,       /* 9 transmit delivered length */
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
