/* The modem build's InterfaceBinding table: the first interface setting a row accepts is bound,
 * and the port's start hook runs that row's personality. */
#include "qm71mdm.h"

#include "converters.h"

extern "C" const InterfaceBinding ModemInterfaceBindings[] = {
    /* match key      personality             match                  bind                  unbind */
    {&CdcMatchKey,    &CdcModemPersonality,   NULL,                  NULL,                 NULL},                   /* 1 a CDC communication interface */
    {&VendorMatchKey, &KlsiPersonality,       ORVAMODEM_KlsiMatch,   ORVAMODEM_KlsiBind,   ORVAMODEM_KlsiUnbind},   /* 2 a KLSI converter */
    {&VendorMatchKey, &UartBridgePersonality, ORVAMODEM_BridgeMatch, ORVAMODEM_BridgeBind, ORVAMODEM_BridgeUnbind}, /* 3 a UART bridge */
    {NULL,            NULL,                   NULL,                  NULL,                 NULL},                   /* end of the table */
};
