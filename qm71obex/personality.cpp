/* ObexPortPersonality: a CDC OBEX interface as a plain serial port (lines fixed at start, no
 * notification reads, no class requests). */
#include "qm71obex.h"

extern "C" const PortPersonality ObexPortPersonality = {
    PORT_PERSONALITY_SIGNATURE,         /* Signature */
    FixedSerialIoctlTable,              /* IoctlTable */
    SERIAL_IOCTL_SLOT_COUNT,            /* IoctlSlotCount */
    ORVAMODEM_ObexStartDevice,          /* 1 start */
    NULL,                               /* 2 stop */
    ORVAMODEM_ReturnSuccess,            /* 3 open */
    ORVAMODEM_ObexClose,                /* 4 close */
    NULL,                               /* 5 build receive transfer */
    NULL,                               /* 6 receive filter */
    ORVAMODEM_ReturnSuccess,            /* 7 spare */
    NULL,                               /* 8 build transmit transfer */
    NULL,                               /* 9 transmit delivered length */
    ORVAMODEM_CdcGetDataPipes,          /* 10 get data pipes: both or neither */
    ORVAMODEM_FixedOpenDataInterface,   /* 11 open data interface */
    ORVAMODEM_StartRx,                  /* 12 start receive */
    ORVAMODEM_CheckRxSpace,             /* 13 check receive space */
    ORVAMODEM_RestartRx,                /* 14 restart receive */
    ORVAMODEM_KillRxIrp,                /* 15 stop receive */
    NULL,                               /* 16 send AT command */
    PORT_PERSONALITY_END_SIGNATURE,     /* EndSignature */
};
