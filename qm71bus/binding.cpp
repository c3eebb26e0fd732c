/* The bus driver's binding table: the framework's vendor class (its bus forms) on the first
 * interface of the chosen configuration, whatever it is, which selects that configuration. */
#include "bus.h"

const InterfaceBinding BusBindings[] = {
    /* MatchKey        Personality  Match                          Bind  Unbind */
    {&VendorMatchKey,  NULL,        ORVACDCBUS_MatchAnyInterface,  NULL, NULL},
    {NULL,             NULL,        NULL,                          NULL, NULL},   /* end */
};
