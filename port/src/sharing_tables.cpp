/* The sharing interface's constants: its type, the interface a query copies out, and the AT
 * operations a connected client is handed. */
#include <port/sharing.h>

/* {92F05664-5C55-47CC-B59B-A3D20CEE87DC} */
extern "C" const GUID PortSharingInterfaceGuid = {
    0x92F05664, 0x5C55, 0x47CC, {0xB5, 0x9B, 0xA3, 0xD2, 0x0C, 0xEE, 0x87, 0xDC}};

extern "C" const PortSharingInterface PortSharingInterfaceTemplate = {
    sizeof(PortSharingInterface),        /* Size */
    PORT_SHARING_INTERFACE_VERSION,      /* Version */
    NULL,                                /* Context: the query's */
    ORVAMODEM_InterfaceReference,        /* InterfaceReference */
    ORVAMODEM_InterfaceDereference,      /* InterfaceDereference */
    ORVAMODEM_SharingRegister,           /* Register */
    ORVAMODEM_SharingOpen,               /* Open */
    ORVAMODEM_SharingClose,              /* Close */
};

extern "C" const AtCommandOps PortAtCommandOps = {
    AT_COMMAND_OPS_MARK,                 /* Mark */
    sizeof(AtCommandOps),                /* Size */
    ORVAMODEM_AtSendCommand,             /* SendCommand */
    ORVAMODEM_AtAbort,                   /* Abort */
    ORVAMODEM_AtOpenPort,                /* OpenPort */
    ORVAMODEM_AtClosePort,               /* ClosePort */
    AT_COMMAND_OPS_END_MARK,             /* EndMark */
    0,                                   /* Zero */
};
