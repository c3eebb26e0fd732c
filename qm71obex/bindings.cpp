/* The OBEX build's InterfaceBinding table: any CDC communication interface, as an OBEX port. */
#include "qm71obex.h"

#include <cdc/cdc_class.h>

extern "C" const InterfaceBinding ObexInterfaceBindings[] = {
    /* match key    personality           match  bind  unbind */
    {&CdcMatchKey,  &ObexPortPersonality, NULL,  NULL, NULL},   /* a CDC communication interface */
    {NULL,          NULL,                 NULL,  NULL, NULL},   /* end of the table */
};
