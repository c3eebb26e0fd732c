/* The diagnostic-serial build's InterfaceBinding table: the MDLM interface with the diagnostic
 * GUID, as a high-speed serial port. */
#include "qm71hsdp.h"

#include <cdc/cdc_class.h>

extern "C" const InterfaceBinding SerialInterfaceBindings[] = {
    /* match key     personality                  match  bind  unbind */
    {&MdlmMatchKey,  &HighSpeedSerialPersonality, NULL,  NULL, NULL},   /* the diagnostic MDLM interface */
    {NULL,           NULL,                        NULL,  NULL, NULL},   /* end of the table */
};
