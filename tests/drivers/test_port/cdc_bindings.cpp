/* The second test port driver's InterfaceBinding table: the CDC communication interface. */
#include "test_port.h"

#include "../../../qm71mdm/qm71mdm.h"

#include <cdc/cdc_class.h>

extern "C" const InterfaceBinding ModemInterfaceBindings[] = {
    /* match key    personality           match  bind  unbind */
    {&CdcMatchKey,  &TestPortPersonality, NULL,  NULL, NULL},  /* the communication interface */
    {NULL,          NULL,                 NULL,  NULL, NULL},  /* end of the table */
};
