/* CdcModemPersonality, the modem build's personality of a CDC communication interface, and the
 * CdcNotificationClientTable its start registers in the class object. */
#include "qm71mdm.h"

extern "C" {

const PortPersonality CdcModemPersonality = {
    PORT_PERSONALITY_SIGNATURE,       /* Signature */
    CdcSerialIoctlTable,              /* IoctlTable */
    SERIAL_IOCTL_SLOT_COUNT,          /* IoctlSlotCount */
    ORVAMODEM_CdcStartDevice,         /* 1 start */
    ORVAMODEM_CdcStopDevice,          /* 2 stop */
    ORVAMODEM_CdcOpen,                /* 3 open */
    ORVAMODEM_CdcClose,               /* 4 close */
    NULL,                             /* 5 build receive transfer */
    ORVAMODEM_CdcFilterRx,            /* 6 receive filter */
    ORVAMODEM_ReturnSuccess,          /* 7 spare */
    NULL,                             /* 8 build transmit transfer */
    NULL,                             /* 9 transmit delivered length */
    ORVAMODEM_CdcGetDataPipes,        /* 10 get data pipes */
    ORVAMODEM_CdcOpenDataInterface,   /* 11 open data interface */
    ORVAMODEM_StartRx,                /* 12 start receive */
    ORVAMODEM_CheckRxSpace,           /* 13 check receive space */
    ORVAMODEM_RestartRx,              /* 14 restart receive */
    ORVAMODEM_KillRxIrp,              /* 15 stop receive */
    ORVAMODEM_SendAtCmd,              /* 16 send AT command */
    PORT_PERSONALITY_END_SIGNATURE,   /* EndSignature */
};

const CdcNotificationClientTable CdcModemNotificationClient = {
    CDC_CLIENT_TABLE_SIGNATURE,       /* Signature */
    ORVAMODEM_CdcNetworkConnection,   /* 1 NETWORK_CONNECTION */
    ORVAMODEM_NoOperation,            /* 2 RESPONSE_AVAILABLE: encapsulated responses are not fetched */
    NULL,                             /* 3 AUX_JACK_HOOK_STATE */
    NULL,                             /* 4 RING_DETECT */
    ORVAMODEM_CdcSerialState,         /* 5 SERIAL_STATE */
    NULL,                             /* 6 CALL_STATE_CHANGE */
    NULL,                             /* 7 LINE_STATE_CHANGE */
    NULL,                             /* 8 CONNECTION_SPEED_CHANGE */
    NULL,                             /* 9 object: NETWORK_CONNECTION */
    NULL,                             /* 10 object: RESPONSE_AVAILABLE */
    NULL,                             /* 11 object: AUX_JACK_HOOK_STATE */
    NULL,                             /* 12 object: RING_DETECT */
    NULL,                             /* 13 object: SERIAL_STATE */
    NULL,                             /* 14 object: CALL_STATE_CHANGE */
    NULL,                             /* 15 object: LINE_STATE_CHANGE */
    NULL,                             /* 16 object: CONNECTION_SPEED_CHANGE */
    NULL,                             /* 17 any other notification */
    CDC_CLIENT_TABLE_END_SIGNATURE,   /* EndSignature */
};

}  /* extern "C" */
