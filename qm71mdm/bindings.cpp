/* The modem build's InterfaceBinding table: the first interface setting a row accepts is bound,
 * and the port's start hook runs that row's personality. */
#include "qm71mdm.h"

extern "C" const InterfaceBinding ModemInterfaceBindings[] = {
    /* match key    personality           match  bind  unbind */
    {&CdcMatchKey,  &CdcModemPersonality, NULL,  NULL, NULL},   /* 1 a CDC communication interface */
    {NULL,          NULL,                 NULL,  NULL, NULL},   /* end of the table */
};
